#ifndef BRIMVALE_TOOLS_RELEASE_CHECK_H
#define BRIMVALE_TOOLS_RELEASE_CHECK_H

#include <stdint.h>
#include <stdio.h>

#include "base/containers.h"
#include "base/string_buffer.h"

struct zel_signing_key;
class http_fetch_remote_manifest_data;
struct release_check_response;
struct release_check_body;

// Every fixed value of the release check.
enum {
    // A list fresh for longer than this keeps players from a new release
    // for too long; a signed list this close to its expiry needs renewing.
    release_check_long_list_cache_s = 3600,
    release_check_expiry_warning_days = 7,
    // Builds never change under their name: a day is the least worth
    // caching them for.
    release_check_short_build_cache_s = 86400,
    // Cache columns longer than this are cut in the table.
    release_check_cache_column = 36,
};

// Where a release is served, as a launcher reaches it: one host, with plain
// HTTP on port 80 or HTTPS on 443 (the CA files a launcher trusts are the
// process's, registered before init_ssl). Several origins are checked one
// by one.
struct release_check_server {
    const char* host;
    int port;
    int use_tls;
    const char* root_path;  // URL path of the download area, no trailing slash
};

// Audits a served release as a launcher sees it, through the launcher's own
// HTTP client, inflater and list parser, and writes nothing to disk: the
// list (status, framing, a Content-Encoding label, how caches may keep it),
// its signature, and every listed build, compressed copy and patch, fetched
// whole and checked against its listed size and SHA-256. Prints a table, row by row, and then the
// problems (what stops launchers) and warnings (what may, behind a cache or
// later) to out. The library's own reports go to the process log; when
// report_descriptor reads that log back, they join the notes they explain.
class release_check {
public:
    release_check();
    ~release_check();
    release_check(const release_check&) = delete;
    release_check& operator=(const release_check&) = delete;

    // key: verify the signature and the signed list's version and expiry
    // under it (must outlive run); null checks the release as an unsigned
    // launcher takes it. The number of problems found (0: launchers can
    // take the release).
    int run(const release_check_server& server, const zel_signing_key* key, FILE* out);
    int problems() const { return problems_.count(); }
    int warnings() const { return warnings_.count(); }

    // A descriptor open for reading on the process log's file, or -1.
    int report_descriptor;

private:
    // One GET of root_path + "/" + name into body; the response is filled
    // in whatever happened.
    void fetch(const char* name, int max_body, release_check_body* body, release_check_response* result);
    void print_row(const char* result, const release_check_response& r, const char* name);
    void note(quon_pointer_array& notes, const char* name, const char* text);
    // The same, followed by what the library reported since the last fetch.
    void note_with_reports(const char* name, const char* text);
    void note_with_reports(quon_pointer_array& notes, const char* name, const char* text);
    void collect_reports();
    // Each 1 when the rows after it can be checked.
    int check_list(release_check_body* list, int64_t* list_fresh);
    void check_signature(const release_check_body& list, int64_t list_fresh);
    void check_builds(int64_t list_fresh);
    // One listed file fetched whole and checked against its listed size and
    // SHA-256, and its row printed. A build's faults are problems; those of
    // a compressed copy or patch (transfer) warnings. short_lived, when not
    // null, counts a file that caches may not keep for long.
    void check_file(const char* name, int64_t size, const char* hash, bool transfer, int* short_lived);
    void report();

    const release_check_server* server_;
    const zel_signing_key* key_;
    FILE* out_;
    // The launcher's parser over the list, holding the listed builds until
    // run ends.
    http_fetch_remote_manifest_data* remote_;
    quon_pointer_array problems_;
    quon_pointer_array warnings_;
    int64_t report_offset_;
    quon_string_buffer reports_;  // the reports of the last fetch or parse
};

#endif
