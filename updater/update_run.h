#ifndef BRIMVALE_UPDATER_UPDATE_RUN_H
#define BRIMVALE_UPDATER_UPDATE_RUN_H

#include "base/string_buffer.h"
#include "updater/update_files.h"

// Where the overall download percentage goes: the launcher hands it to its
// window; window is the opaque pointer given to run_executable_updater.
// Called on the thread running the update.
typedef void (*update_progress_sink)(void* window, double percent);
void set_update_progress_sink(update_progress_sink sink);

// Every later run speaks HTTPS on port 443 (1) or plain HTTP on port 80
// (0, the default) to the update server. Set before the first run.
void set_update_server_tls(int use_tls);

// Reads the two settings the run consults as it goes (beta-test mode and
// the verbose flag); both may change on another thread during a run.
typedef int (*update_flag_source)();
void set_update_flag_sources(update_flag_source beta_test_mode, update_flag_source verbose);

// One update run: fetches root_path + "/" + remote_file_list from
// server_name (HTTP on port 80, or HTTPS, see set_update_server_tls),
// compares it with the local manifest and the
// files under destination_path, downloads the current ordinary build (and
// the current beta build in beta-test mode) and any listed file whose size
// on disk is wrong, each through temporary_file_path. 1 when the run
// reached the comparison stage, 0 when it stopped before: the list was not
// fetched, or the destination or the temporary file is unusable.
//
// server_name may name several hosts, separated by commas: the list comes
// from the first that gives one the run can take, the files from that host
// on, each moving to the next host when a server fails it (no connection,
// or a 5xx status). With several hosts the log names the one used.
//
// With a release key set (zel_set_update_signing_key), the list must also
// be signed by it, give every file a SHA-256, carry a version no lower than
// the one recorded under manifest_version_name and an expiry not yet
// passed; a list refused for any of these ends the run with 0 and nothing
// on disk changed. A taken list's version is recorded before the
// downloads, and a file that does not hash to its listed SHA-256 is
// refused alone, as a failed download is.
int run_executable_updater(void* window, const char* server_name, const char* root_path,
                           const char* remote_file_list, const char* local_manifest_path,
                           const char* destination_path, const char* temporary_file_path);

// What a run did, for a caller that judges it by more than reaching the
// comparison: brimvale-update's exit status, the launcher's give-up screen.
struct update_run_outcome {
    bool list_taken;     // the server's list was fetched (and, with a key, accepted)
    bool list_cut_short; // the list taken ended early: only its whole entries were compared
    int files_to_fetch;  // the files the comparison chose
    int files_placed;    // of those, the ones that reached their place
    // What the run ran into, as one sentence for a player: "Could not reach
    // the update server.", "The download of NAME failed: REASON." for the
    // first file it could not update, or what stopped the run before that;
    // empty when nothing failed.
    quon_string_buffer failure;
};
// The same run, filling *outcome (false, zeros and "" until it gets that
// far). Written by the thread running the update: another thread reads it
// only after that run has returned.
int run_executable_updater(void* window, const char* server_name, const char* root_path,
                           const char* remote_file_list, const char* local_manifest_path,
                           const char* destination_path, const char* temporary_file_path,
                           update_run_outcome* outcome);

#endif
