#ifndef BRIMVALE_UPDATER_REMOTE_MANIFEST_H
#define BRIMVALE_UPDATER_REMOTE_MANIFEST_H

#include <stdint.h>
#include <zlib.h>

#include "base/string_buffer.h"
#include "http/transfer_failure.h"
#include "updater/file_manifest.h"
#include "updater/signing.h"
#include "updater/transfer_line.h"

enum {
    // Compressed copy and patch lines kept of one list, past which further
    // ones are ignored (with one warning): a build has one copy and up to 3
    // patches, so this serves a list of a thousand builds, and a hostile
    // list holds at most about 4 MiB of them.
    remote_manifest_transfer_lines_max = 4096,
    // The inflated manifest may not pass this many bytes; a small hostile
    // body that inflates without end is abandoned here.
    remote_manifest_inflated_limit = 64 * 1024 * 1024,
    // A signed list that does not match its signature is fetched once more,
    // with its signature, after this pause: a cache may hold the two at
    // different ages, one of them about to be replaced.
    remote_manifest_signature_retry_ms = 2000,
};

class quon_http_downloader;

typedef void (*remote_manifest_progress_callback)(void* context, int received, int total);

// Downloads the server's compressed list of files into memory, inflating
// (gzip or zlib, recognised by its header) as the body arrives, and parses
// it line by line into manifest entries. Nothing is written to disk. The
// object owns its entries; the caller walks them in place after a fetch.
class http_fetch_remote_manifest_data {
public:
    http_fetch_remote_manifest_data();
    ~http_fetch_remote_manifest_data();
    http_fetch_remote_manifest_data(const http_fetch_remote_manifest_data&) = delete;
    http_fetch_remote_manifest_data& operator=(const http_fetch_remote_manifest_data&) = delete;

    // GET path from server_name (HTTP on port 80, or HTTPS on 443 with
    // use_tls). The number of entries (0 or more), or -1 on failure. A list whose compressed data the server cut
    // short (a clean close or too short a length) leaves the entries that
    // arrived whole, and fails when there are none.
    int fetch(const char* server_name, const char* path);

    zel_file_manifest_entry* first_entry() const { return entries_; }
    int count() const { return count_; }
    // The list's compressed copy and patch lines (updater/transfer_line.h),
    // in list order, whichever files they name; a malformed one is left out
    // with one warning for the whole list, never failing it.
    const zel_transfer_line* transfer_lines() const { return transfer_lines_; }
    int transfer_line_count() const { return transfer_count_; }

    // Set before fetch; both may stay empty. Counts are compressed bytes.
    void* callback_context;
    remote_manifest_progress_callback progress_callback;
    // HTTPS on port 443 instead of HTTP on port 80.
    int use_tls;

    // Null (the default): the list is taken as served. A key, which must
    // outlive fetch: fetch first GETs path + ".sig" (exactly 64 bytes),
    // then holds the compressed body whole (at most
    // zel_signed_manifest_limit bytes) and inflates nothing of it unless the
    // signature verifies under the key; when it does not, both are fetched
    // once more after remote_manifest_signature_retry_ms. The list must then carry its
    // version and expiry lines before its first entry and give every file
    // a SHA-256; each refusal is reported once (softfail, quon_updater) and
    // makes fetch return -1.
    const zel_signing_key* signing_key;
    // The signed list's "# manifest-version" and "# manifest-expires"
    // values after a successful signed fetch (expiry in Unix seconds); 0
    // otherwise.
    int64_t manifest_version() const { return version_; }
    int64_t manifest_expires() const { return expires_; }
    // Why the last fetch failed ("it does not match its signature.", or the
    // downloader's reason); nothing noted after a success.
    const quon_transfer_failure& failure() const { return failure_; }
    // The last fetch's list ended before its compressed data did (the
    // warning says so): what fetch returned is only the entries that
    // arrived whole.
    bool cut_short() const { return cut_short_; }

    // Downloader callbacks (and test entry points): a slice of the
    // compressed body, and the byte counts after each slice.
    int download_data_callback(const char* bytes, int length);
    void download_progress_callback(int received, int total);
    // The line splitter over inflated text: 1 to go on, 0 after a line
    // that does not parse (every entry is then destroyed).
    int add_downloaded_data(const char* bytes, int length);
    // Judges the list once its body is in: at the end of the compressed
    // stream a last line without its newline is parsed like any other; a
    // stream cut short is reported, and counts as a failure when no entry
    // of it arrived whole. What fetch returns: the count or -1.
    int finish_list();
    // Empties the list and readies the inflater; 1 on success.
    int reset();
    void end_inflater();

    // Signed mode's downloader callbacks: the compressed body is kept, not
    // inflated, until it is verified.
    int hold_signed_data(const char* bytes, int length);

private:
    void destroy_entries();
    // Keeps line when it is a transfer line; says once per list what was
    // left out.
    void take_transfer_line(const char* line);
    int fetch_signed(const char* server_name, const char* path);
    // One GET of the signature and one of the list, held; 1 when both came.
    int fetch_signed_pair(const char* server_name, const char* path, const char* signature_path,
                          unsigned char* signature);
    // The header lines a signed list opens with: 1 to go on, 0 (reported)
    // to refuse the list. entry is the line's entry or null.
    int check_signed_line(const char* line, const zel_file_manifest_entry* entry);
    // Keeps why (or the failed downloader's reason) unless a reason is
    // known already: a refusing callback says why before the downloader
    // sees the transfer stop.
    void note_failure(const char* why);
    void note_download_failure(const quon_http_downloader& downloader);

    quon_string_buffer line_;
    zel_file_manifest_entry* entries_;
    zel_file_manifest_entry** tail_;
    int32_t count_;
    z_stream inflater_;
    bool inflater_ready_;
    int64_t inflated_total_;
    // The body arrived but could not be inflated or did not parse.
    bool content_refused_;
    bool cut_short_;
    // Signed mode: the held compressed body, and what the header said.
    char* held_;
    int held_length_;
    int held_capacity_;
    // The held list's Content-Encoding label, "" when it had none.
    quon_string_buffer held_encoding_;
    int64_t version_;
    int64_t expires_;
    bool seen_entry_;
    zel_transfer_line* transfer_lines_;
    int transfer_count_;
    int transfer_capacity_;
    bool transfer_warned_;
    quon_transfer_failure failure_;
};

#endif
