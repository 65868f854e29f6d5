#ifndef BRIMVALE_UPDATER_FILE_UPDATER_H
#define BRIMVALE_UPDATER_FILE_UPDATER_H

#include <stddef.h>
#include <stdint.h>

#include "base/containers.h"
#include "base/string_buffer.h"
#include "http/transfer_failure.h"
#include "updater/download_policy.h"
#include "updater/file_manifest.h"
#include "updater/partial_download.h"
#include "updater/transfer_choice.h"
#include "updater/update_server.h"

class quon_http_downloader;

typedef void (*zel_file_progress_callback)(void* context, int received, int total);
typedef void (*zel_overall_progress_callback)(void* context, double done, double total);
typedef void (*zel_message_callback)(void* context, const char* text);

// Room for the reason download_one_file gives for a failed download.
enum { download_failure_size = 160 };

// The request path of a listed file: root_path, "/" unless name begins
// with one, then name with "%", "?" and "#" escaped, so that a server reads
// the named file and not a query or fragment of another.
void zel_file_request_path(quon_string_buffer& url, const char* root_path, const char* name);

// Why zel_manifest_name_is_safe refuses name, as the text after
// "... - ": its control characters, or else its way out of the directory.
const char* zel_unsafe_name_reason(const char* name);

// Owns the local manifest for one update run and replaces files one by
// one: each is downloaded into the temporary file, checked, flushed to disk
// and renamed onto its final name. The manifest records a file only after
// its rename, so it never vouches for a version that did not reach its
// place. Texts go to message_callback as whole lines without a newline;
// informational ones only while verbose is set.
//
// Downloads survive what networks and players do to them: the temporary
// file keeps what arrived, with a record beside it (updater/partial_download.h)
// synced every zel_download_sync_interval bytes, so the next try, or the
// next start, asks only for the rest; a transfer that breaks off is tried
// again, and a server that fails hands over to the next host (see
// updater/download_policy.h for the rules).
class zel_file_updater {
public:
    zel_file_updater();
    ~zel_file_updater();
    zel_file_updater(const zel_file_updater&) = delete;
    zel_file_updater& operator=(const zel_file_updater&) = delete;

    // 1 when the directory exists or was created (0700) and is writable.
    int set_destination_path(const char* path);
    // 1 when the temporary file (and its parent directories) could be
    // created or emptied. A partial download its record vouches for is kept
    // instead of emptied. Whatever stands there that is not a regular file
    // of its own (a link, a FIFO) is replaced, never followed; a directory
    // fails.
    int set_temporary_file(const char* path);
    // 1 when the manifest file was read (then pruned against the
    // destination); 0 when it did not open or a line failed to parse.
    int load_manifest(const char* path);
    // Downloads every entry of the list (zel_file_manifest_entry pointers,
    // the caller's) from server_name, which may name several hosts
    // (zel_update_hosts), starting with the one at first_host. 0 after the
    // loop ran, however many files failed; 1 no temporary file set; 2 no
    // destination set; 5 either unwritable. Ends the process with status 1
    // if the manifest cannot be saved.
    int download_files(const char* server_name, const char* root_path, quon_pointer_array& list);
    // The entry's file into the temporary file, with every try the rules
    // allow: 1 when exactly the listed size arrived complete (and, with
    // verify_hashes, hashes to the entry's listed SHA-256), else 0 with
    // failure (failure_size above 0, download_failure_size is enough) set
    // to why, the text that follows "Unable to update file '...' - ". What
    // arrived of a body that broke off or stalled stays for the next start;
    // anything else is emptied, so that it holds no disk space. Reports
    // nothing itself but the tries: the caller says the outcome after the
    // byte count.
    int download_one_file(const char* root_path, const zel_file_manifest_entry* entry, char* failure,
                          size_t failure_size);
    // Removes a partial download and its record: the run needs none.
    void discard_partial_download();
    // The list's compressed copy and patch lines, for download_files: a
    // file they make smaller is fetched that way first (the caller keeps
    // the lines for the run). Without them every file is fetched whole.
    void set_transfer_lines(const zel_transfer_line* lines, int count);

    zel_file_manifest& manifest() { return manifest_; }
    // Files download_files moved into place so far.
    int files_placed() const { return files_placed_; }

    // The first file that download_files did not update ("" while every
    // file was updated) and why, in words for a player: the reason of its
    // "Unable to update file" line, or the downloader's more telling one
    // where that line says only "download failed.".
    const char* first_failed_name() const { return failed_name_.c_str(); }
    const quon_transfer_failure& first_failure() const { return first_failure_; }

    void* callback_context;
    zel_file_progress_callback file_progress_callback;
    zel_overall_progress_callback overall_progress_callback;
    zel_message_callback message_callback;
    int verbose;
    int delay_ms;
    // Set for a signed list: a download whose SHA-256 differs from the
    // entry's hash is refused before it replaces anything.
    // Copies and patches are always checked against their lines, and what
    // they make against the entry's SHA-256, whatever this says.
    int verify_hashes;
    // HTTPS on port 443 instead of HTTP on port 80.
    int use_tls;
    // Which of download_files' hosts to ask first: the one that gave the
    // list.
    int first_host;

    // Downloader progress and syncs, public for their callbacks.
    void on_file_progress(int received, int total);
    int on_file_synced(int durable);

private:
    // Where a download goes and how it is judged: the entry's file into the
    // temporary file, or a copy or patch into the transfer file.
    struct download_target {
        zel_partial_download* partial;
        const char* path;
        // Whether a whole download must hash to its entry's SHA-256, and
        // the reason given when it does not.
        bool hashed;
        const char* hash_refusal;
        // Whether a whole download is synced before it is judged whole: a
        // file about to take its place is; a copy or patch, decoded at once
        // and never placed, need not be.
        bool synced;
    };

    void message(const char* text);
    // "Unable to update file 'NAME' - REASON", the one line a file that is
    // not updated gets.
    void unable_to_update(const char* name, const char* reason);
    void info(const char* text);
    int check_temporary_file();
    void report_progress();
    void save_manifest_if_due();
    void save_manifest_on_completion();
    void bail_out();
    void replace_file(const zel_file_manifest_entry* entry, const char* path);
    // One request for the entry's file from host, resuming at offset when
    // above 0; what the downloader saw stays in *downloader.
    int try_download(quon_http_downloader* downloader, int host, const char* url,
                     const zel_file_manifest_entry* entry, const download_target& target, int offset);
    // The checks of a whole file before it may take its place.
    int check_whole_file(const zel_file_manifest_entry* entry, const download_target& target, char* failure,
                         size_t failure_size);
    // How a try went: 1 when the whole file arrived and checks out; else 0
    // with *result and failure set. joined: bytes of the file came from an
    // earlier try or start.
    int judge_try(const quon_http_downloader& downloader, int ok, const zel_file_manifest_entry* entry,
                  const download_target& target, bool joined, zel_try_result* result, char* failure,
                  size_t failure_size);
    // download_one_file into target.
    int fetch_into(const char* root_path, const zel_file_manifest_entry* entry, const download_target& target,
                   char* failure, size_t failure_size);
    // The transfer the lines offer for entry now: the base's facts are
    // taken from the local manifest and the disk.
    zel_transfer_plan plan_transfer(const zel_file_manifest_entry* entry);
    // The entry made in the temporary file from the copy or patch of line:
    // fetched into the transfer file, checked, decoded and checked again.
    // 1 when the temporary file holds the entry, else 0 with failure set.
    int fetch_by_transfer(const char* root_path, const zel_file_manifest_entry* entry,
                          const zel_transfer_line& line, char* failure, size_t failure_size);
    // The one line a copy or patch that failed gets.
    void say_falling_back(const zel_file_manifest_entry* entry, const zel_transfer_line& line, const char* next,
                          const char* why);
    // The entry into the temporary file, by the smallest way that works:
    // patch, copy, then the whole file. Counts the bytes of each way tried.
    int fetch_entry(const char* root_path, const zel_file_manifest_entry* entry, int64_t planned, char* failure,
                    size_t failure_size);
    // "Resuming 'NAME' at N of M bytes" and what follows.
    void say_resuming(const zel_file_manifest_entry* entry, int offset, const char* why);
    // The one line each further try gets: where it resumes, that it starts
    // over, or which host it moves to and why.
    void say_next_try(const zel_file_manifest_entry* entry, const zel_download_tries& tries, zel_next_step step,
                      int offset, int from_host, const char* why);

    zel_file_manifest manifest_;
    char* manifest_filename_;
    char* temporary_file_;
    char* destination_path_;
    zel_partial_download partial_;
    // Copies and patches arrive here, beside the temporary file, resumed
    // and retried like it; the file is there only while it is of use.
    quon_string_buffer transfer_file_;
    zel_partial_download transfer_partial_;
    // The record that the download under way syncs.
    zel_partial_download* active_partial_;
    const zel_transfer_line* transfer_lines_;
    int transfer_count_;
    zel_update_hosts hosts_;
    int current_host_;
    // The file being downloaded, for the record synced beside it.
    const zel_file_manifest_entry* current_entry_;
    // What the last download_one_file learnt from its downloader.
    quon_string_buffer download_detail_;
    bool download_unreachable_;
    quon_string_buffer failed_name_;
    quon_transfer_failure first_failure_;
    int manifest_dirty_;
    int64_t last_save_time_;
    double current_file_bytes_;
    double total_bytes_;
    double finished_bytes_;
    int files_placed_;
};

#endif
