#ifndef BRIMVALE_TOOLS_RELEASE_PUBLISHER_H
#define BRIMVALE_TOOLS_RELEASE_PUBLISHER_H

#include <stdint.h>
#include <stdio.h>

#include "base/containers.h"
#include "tools/publish_deltas.h"

class release_signer;

// Every fixed size of the publishing tool.
enum {
    release_copy_buffer_size = 65536,
    release_gzip_buffer_size = 16384,
    // The list's size field is a 32-bit signed int in the launcher.
    release_max_file_size = 2147483647,
    // The launcher reads its local manifest back in lines of at most 1023
    // characters ("%s %10d %s": a 64-digit hash, the padded size, the name);
    // a longer line would be cut and the file fetched again by every run.
    release_max_local_manifest_line = 1022,
    // Hex digits of a SHA-256 digest.
    release_hash_length = 64,
    // A signed list is valid for this many days unless told otherwise, and
    // for at most the second figure.
    release_default_expiry_days = 30,
    release_max_expiry_days = 3650,
};

typedef void (*release_message_callback)(void* context, const char* text);

// Why a file of this name cannot be published, or null when it can: a name
// the launcher refuses (control characters, a ".." part), one its line
// parser would read back differently (a leading blank), one with a
// character other than letters, digits, ".", "_", "-" and "+" (web servers
// and caches do not all serve those as written), one of the files the
// launcher keeps beside its executables, or one too long for its local
// manifest. The text names no file; the caller adds it.
const char* release_name_problem(const char* name);

struct zel_file_manifest_entry;

// Turns a folder of client builds into an update server's download area:
// every regular file of the folder is copied into the document root's
// download directory and listed in the gzip-compressed manifest there, in
// descending byte order of the names so that the newest ordinary and the
// newest beta build come first. Subdirectories are skipped: the launcher
// fetches only the first ordinary and the first beta entry of the list, so
// files below them would never reach a player.
//
// Nothing in the document root changes until every file has been read and
// staged beside its final name; then the files are renamed into place and
// the list last, so a server never serves a half-copied file or a list
// naming a file that is not there yet. Copies get mode 0644 and nothing of
// the source but its content.
class release_publisher {
public:
    release_publisher();
    ~release_publisher();
    release_publisher(const release_publisher&) = delete;
    release_publisher& operator=(const release_publisher&) = delete;

    // Checks document_root (an existing directory, whose download directory
    // is not source_dir) and lists source_dir, writing nothing. The number of
    // files to publish (at least 1), or -1 after reporting every problem
    // found: a folder that cannot be read, an entry that is not a regular
    // file or cannot be opened, a refused name, a file above
    // release_max_file_size, an empty folder. Call once.
    int scan(const char* source_dir, const char* document_root);
    // Creates the download directory (0755) as needed, copies the scanned
    // files that are not in place already (compare_with_published), hashing
    // them as they are read, and writes the list. 1 on
    // success; 0 after a report, with the previous files and list left as
    // they were unless the failure came while renaming (the report says
    // what is left).
    int publish();
    // Makes publish sign what it writes (call after scan, before publish;
    // signer must outlive publish): the list opens with the lines
    // "# manifest-version N" and "# manifest-expires YYYY-MM-DDTHH:MM:SSZ"
    // (now plus expires_in_days, 1 to release_max_expiry_days), and its
    // compressed bytes, exactly as written, are signed into the list's name
    // + ".sig" beside it, with the signer's public key in hex and a newline
    // in the list's name + ".pub". version 0 picks the larger of the current Unix
    // time and one above the version of the list already published. 1, or
    // 0 after a report: a version below the published one (launchers that
    // took that one would refuse this), or a bad expiry.
    int sign_with(const release_signer* signer, int64_t version, int expires_in_days);
    // Compares the scanned release with what the document root already
    // serves, reading only (call after scan and sign_with, before publish).
    // A published build never changes: caches and players keep its first
    // bytes. So a scanned name that the download directory holds with other
    // bytes, or that the published list gives another size or SHA-256, is
    // refused; one it holds with the same bytes is kept as it is, not copied
    // again. An unsigned release over a signed one (a signature beside the
    // list, or a list with a version line) is refused unless allow_unsigned:
    // every launcher built with a key would stop updating. So is a signed
    // release over one whose signature the new key does not verify, unless
    // allow_new_key: launchers built with the old key would refuse it. 1, or
    // 0 after reporting every problem.
    int compare_with_published(bool allow_unsigned, bool allow_new_key = false);
    // What a signed publish wrote, valid after sign_with.
    int64_t signed_version() const { return version_; }
    int64_t signed_expires() const { return expires_; }

    // The scanned files in list order, valid after scan (hash after a
    // successful publish).
    int count() const { return files_.count(); }
    const char* name(int index) const;
    const char* hash(int index) const;
    int64_t size(int index) const;
    int64_t total_bytes() const;
    // The directory the files go to, after scan.
    const char* download_dir() const;

    // What compare_with_published found, valid after it: whether the
    // published list named the file already, and whether the download
    // directory holds its bytes already (publish then leaves it alone).
    bool listed_before(int index) const;
    bool already_in_place(int index) const;
    // The list the document root serves now, read by scan: whether there
    // is one, its version (0 for an unsigned list), and its first ordinary
    // and first beta build (null for none).
    bool has_published_list() const { return published_found_; }
    int64_t published_version() const { return published_version_; }
    const char* published_current(bool beta) const;
    // Builds the published list names that the scanned release does not.
    int dropped_count() const { return dropped_.count(); }
    const char* dropped_name(int index) const;

    // The builds' compressed copies and patches that publish makes and
    // lists, planned by compare_with_published.
    const release_deltas& deltas() const { return deltas_; }

    // Reports: errors (the run fails) and notices (a skipped entry). Texts
    // are whole sentences without a newline. Either may stay empty.
    void* callback_context;
    release_message_callback error_callback;
    release_message_callback notice_callback;

private:
    struct file;

    void error(const char* text);
    void notice(const char* text);
    // Report "BEFORE 'PATH'AFTER" as an error, the path shown as a
    // terminal can show it; 0, for the caller to return.
    int error_about(const char* before, const char* path, const char* after);
    // The same for a failed system call: "BEFORE 'PATH': errno's text.",
    // then consequence when it is not empty.
    int system_error(const char* before, const char* path, const char* consequence = "");
    file* at(int index) const { return (file*)files_.get(index); }
    static int compare_names_descending(const void* a, const void* b);
    int check_document_root(const char* document_root);
    void read_published_list();
    // Adds the source folder's entry name to the files, or skips it with a
    // notice; 0 after reporting why it cannot be published.
    int take_source_file(const char* name);
    int compare_file(file* item);
    int make_download_dir();
    int stage_file(file* item);
    // Copies in to the staged copy out (closing it), hashing the bytes as
    // they go; 1 with item's hash and size set, 0 after a report.
    int copy_and_hash(file* item, FILE* in, FILE* out, int64_t expected_size);
    int stage_manifest();
    // The list's lines, gzip-compressed, into out; false when that failed.
    bool write_list(FILE* out) const;
    int stage_signature();
    // Whether the published list and its signature are there and the
    // signature verifies with the public key in hex.
    bool published_list_verifies(const char* public_key_hex) const;
    // Refuses (or, with allow_new_key, announces) signing with a key other
    // than the one that signed the published list; 0 after a refusal.
    int check_key_rotation(bool allow_new_key);
    // Renames the staged files, the signature and the list into place.
    int move_into_place();
    void discard_staged();
    // Plans the copies and patches (staged false) or makes them (true).
    int run_deltas(bool staged);

    quon_pointer_array files_;
    char* source_dir_;
    char* download_dir_;
    char* manifest_path_;
    char* staged_manifest_;
    // Signing: null unless sign_with was called.
    const release_signer* signer_;
    int64_t version_;
    int64_t expires_;
    char* signature_path_;
    char* staged_signature_;
    // The public key of the last signed publish, in hex, beside the list:
    // what names the old key when a new one signs.
    char* key_record_path_;
    char* staged_key_record_;
    // The list already published (owned entries, in its order), and the
    // entries of it that the new release leaves out (not owned).
    zel_file_manifest_entry* published_;
    bool published_found_;
    int64_t published_version_;
    quon_pointer_array dropped_;
    release_deltas deltas_;
};

#endif
