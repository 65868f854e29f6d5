#include "updater/update_run.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "base/containers.h"
#include "base/directory_listing.h"
#include "base/file_utils.h"
#include "base/log.h"
#include "base/string_buffer.h"
#include "base/threads.h"
#include "updater/fetch_choice.h"
#include "updater/file_updater.h"
#include "updater/remote_manifest.h"
#include "updater/signing.h"
#include "updater/update_server.h"

namespace {

update_progress_sink progress_sink = nullptr;
int server_tls = 0;
update_flag_source beta_source = nullptr;
update_flag_source verbose_source = nullptr;

// The second in which the last percentage line was printed; survives
// between runs and is touched only by the thread running the update.
int64_t last_percentage_second = 0;

// Keeps the first thing a run ran into as the outcome's failure.
void note_failure(update_run_outcome* outcome, const char* before, const char* what = "", const char* after = "")
{
    if (outcome->failure.length() > 0)
        return;
    outcome->failure.append(before);
    outcome->failure.append(what);
    outcome->failure.append(after);
}

const char* const unreachable_sentence = "Could not reach the update server.";

int beta_mode()
{
    return beta_source ? beta_source() : 0;
}

int verbose_mode()
{
    return verbose_source ? verbose_source() : 0;
}

void run_message(const char* text)
{
    if (verbosity_level > 0)
        log_printf("%s\n", text);
    fflush(nullptr);
}

void fetch_progress(void*, int received, int total)
{
    if (verbosity_level > 0)
        log_printf(received != total ? "." : ".\n");
    fflush(nullptr);
}

void updater_message(void*, const char* text)
{
    if (verbosity_level > 0)
        log_printf("%s\n", text);
}

void file_progress(void*, int received, int total)
{
    if (!verbose_mode() || verbosity_level <= 0)
        return;
    if (received != total) {
        log_printf(".");
        fflush(nullptr);
    } else {
        log_printf(".\n");
    }
}

void overall_progress(void* window, double done, double total)
{
    if (total <= 0)
        total = 1.0;
    double percent = done * 100.0 / total;
    if (progress_sink)
        progress_sink(window, percent);
    int64_t now = quon_gettimeofday_seconds();
    if (now == last_percentage_second)
        return;
    if (!verbose_mode() && verbosity_level > 0)
        log_printf("%5.1f%% complete.\n", percent);
    last_percentage_second = now;
}

void named_message(const char* before, const char* name, const char* after)
{
    quon_string_buffer text;
    text.append(before);
    text.append(name);
    text.append(after);
    run_message(text.c_str());
}

// With several hosts: why host gave no list, and which one is asked next.
void next_host_message(const zel_update_hosts& hosts, int host, const char* why)
{
    quon_string_buffer text;
    text.append("Update server '");
    text.append(hosts.name(host));
    text.append("' gave no list (");
    zel_append_reason(text, why);
    text.append("); trying '");
    text.append(hosts.name(host + 1));
    text.append("'.");
    run_message(text.c_str());
}

// manifest_version holds "N\n"; a file that is missing or not of that form
// counts as no version yet.
const int version_file_buffer_size = 64;

int64_t read_accepted_version(const char* path)
{
    FILE* file = quon_fopen(path, "rb");
    if (!file)
        return 0;
    char line[version_file_buffer_size];
    int got = fget_line(file, line, sizeof(line));
    quon_fclose(file);
    int64_t value = 0;
    quon_string_buffer header;
    header.append(zel_version_line_prefix);
    header.append(got > 0 ? line : "");
    if (zel_parse_signed_header_line(header.c_str(), &value) != zel_header_version) {
        named_message("Ignoring '", path, "': it holds no list version.");
        return 0;
    }
    return value;
}

int record_accepted_version(const char* path, int64_t version)
{
    quon_string_buffer temporary;
    FILE* file = quon_open_replacement(path, temporary);
    if (!file)
        return 0;
    fprintf(file, "%lld\n", (long long)version);
    return quon_commit_replacement(file, temporary.c_str(), path);
}

// A verified list may still be an old one replayed (a rollback to builds
// with known faults) or one kept from players past its time (a freeze):
// 1 to go on, 0 after saying which.
int accept_signed_list(const http_fetch_remote_manifest_data& remote, const char* version_path,
                       int64_t* accepted_before, update_run_outcome* outcome)
{
    char text[256];
    char expiry[32];
    if (!zel_format_expiry(remote.manifest_expires(), expiry, sizeof(expiry)))
        snprintf(expiry, sizeof(expiry), "%lld", (long long)remote.manifest_expires());
    if (remote.manifest_expires() <= quon_gettimeofday_seconds()) {
        snprintf(text, sizeof(text), "Refusing update list version %lld - it expired at %s, aborting update.",
                 (long long)remote.manifest_version(), expiry);
        run_message(text);
        note_failure(outcome, "The list of builds was refused: it expired at ", expiry, ".");
        return 0;
    }
    *accepted_before = read_accepted_version(version_path);
    if (remote.manifest_version() < *accepted_before) {
        snprintf(text, sizeof(text),
                 "Refusing update list version %lld - version %lld was accepted before and a list never goes "
                 "back, aborting update.",
                 (long long)remote.manifest_version(), (long long)*accepted_before);
        run_message(text);
        note_failure(outcome, "The list of builds was refused: it is older than one taken before.");
        return 0;
    }
    if (verbose_mode()) {
        snprintf(text, sizeof(text), "Signed update list version %lld, valid until %s.",
                 (long long)remote.manifest_version(), expiry);
        run_message(text);
    }
    return 1;
}

// The facts the choice of files needs: each listed entry with the size of
// the regular file under its name, -1 for none. A name the choice refuses
// is never joined to the destination or looked up.
zel_fetch_choice* gather_choices(const http_fetch_remote_manifest_data& remote, const char* destination_path,
                                 int* count)
{
    *count = 0;
    for (const zel_file_manifest_entry* entry = remote.first_entry(); entry; entry = entry->next)
        (*count)++;
    zel_fetch_choice* choices = new (std::nothrow) zel_fetch_choice[*count > 0 ? *count : 1];
    if (!choices)
        return nullptr;
    // A list may name far more files than the destination holds; the ones
    // its listing lacks need no failing stat each.
    quon_directory_listing on_disk(destination_path);
    quon_string_buffer path;
    int i = 0;
    for (const zel_file_manifest_entry* entry = remote.first_entry(); entry; entry = entry->next, i++) {
        zel_fetch_choice& choice = choices[i];
        choice.remote = entry;
        choice.size_on_disk = -1;
        if (!entry->name || !*entry->name || !zel_manifest_name_is_safe(entry->name) ||
            !on_disk.may_exist(entry->name))
            continue;
        zel_join_path(path, destination_path, entry->name);
        quon_file_info info;
        if (quon_filename_get_file_info(path.c_str(), &info) && info.is_regular_file)
            choice.size_on_disk = info.size;
    }
    return choices;
}

// Why the local manifest does not vouch for an entry (verbose only): the
// two entries side by side, or the lack of one.
void explain_manifest_difference(const zel_fetch_choice& choice)
{
    const zel_file_manifest_entry* remote = choice.remote;
    char line[96];
    quon_string_buffer text;
    if (!choice.local) {
        named_message("File '", remote->name, "' missing, should update.");
        return;
    }
    snprintf(line, sizeof(line), "Expected %8d, ", (int)remote->size);
    text.append(line);
    text.append(remote->hash);
    run_message(text.c_str());
    snprintf(line, sizeof(line), "Previous %8d, ", (int)choice.local->size);
    text.assign(line);
    text.append(choice.local->hash);
    text.append(" - file '");
    text.append(remote->name);
    text.append("'");
    run_message(text.c_str());
}

// What the comparison says about one entry, in the order the checks run:
// its name, the file on disk, the local manifest, then the verdict.
void explain_choice(const zel_fetch_choice& choice, const char* destination_path, bool verbose)
{
    const char* name = choice.remote->name;
    switch (choice.reason) {
    case zel_keep_no_name:
        run_message("Error in run_executable_updater(), got null filename?");
        return;
    case zel_keep_refused_name: {
        // The name is the server's: shown safely, it cannot drive the
        // terminal of whoever reads the log.
        quon_string_buffer text;
        text.append("Refusing file '");
        text.append_printable(name);
        text.append("' from the server - ");
        text.append(zel_unsafe_name_reason(name));
        run_message(text.c_str());
        return;
    }
    default:
        break;
    }
    if (!verbose)
        return;
    if (choice.size_on_disk < 0) {
        quon_string_buffer path;
        zel_join_path(path, destination_path, name);
        named_message("No backing file for '", path.c_str(), "'.");
    } else if (choice.reason == zel_fetch_wrong_size) {
        named_message("File '", name, "' had different expected size, forcing update.");
        return;
    }
    if (choice.reason != zel_keep_up_to_date)
        explain_manifest_difference(choice);
    if (choice.reason == zel_keep_up_to_date)
        named_message("File '", name, "' up to date.");
    else if (choice.reason == zel_fetch_current_beta)
        named_message("Found first beta file '", name, "'.");
    else if (choice.reason == zel_fetch_current)
        named_message("Found first file '", name, "'.");
}

void report_files_to_update(int count)
{
    if (count == 0) {
        run_message("Everything appears to be up to date already.");
    } else if (count == 1) {
        run_message("One file to update.");
    } else {
        char text[64];
        snprintf(text, sizeof(text), "%d files to update.", count);
        run_message(text);
    }
}

}  // namespace

void set_update_progress_sink(update_progress_sink sink)
{
    progress_sink = sink;
}

void set_update_server_tls(int use_tls)
{
    server_tls = use_tls;
}

void set_update_flag_sources(update_flag_source beta_test_mode, update_flag_source verbose)
{
    beta_source = beta_test_mode;
    verbose_source = verbose;
}

int run_executable_updater(void* window, const char* server_name, const char* root_path,
                           const char* remote_file_list, const char* local_manifest_path,
                           const char* destination_path, const char* temporary_file_path)
{
    update_run_outcome outcome;
    return run_executable_updater(window, server_name, root_path, remote_file_list, local_manifest_path,
                                  destination_path, temporary_file_path, &outcome);
}

namespace {

void print_banner(const char* server_name, const char* root_path, const char* remote_file_list,
                  const char* local_manifest_path, const char* destination_path, const char* temporary_file_path)
{
    log_printf("Filesystem updater -------\n");
    log_printf("Server name:       %s\n", server_name);
    log_printf("Root path:         %s\n", root_path);
    log_printf("Remote file list:  %s\n", remote_file_list);
    log_printf("Local manifest:    %s\n", local_manifest_path);
    log_printf("Destination path:  %s\n", destination_path);
    log_printf("Temporary file:    %s\n", temporary_file_path);
}

// Fetches root_path + "/" + remote_file_list into remote from the first of
// server_name's hosts that gives one (its index to *list_host) and, with a
// release key, judges it against the version recorded at version_path
// (whose value goes to *accepted_before). 1 when the list is taken; 0 after
// saying why not.
int fetch_list(http_fetch_remote_manifest_data& remote, const char* server_name, const char* root_path,
               const char* remote_file_list, const char* version_path, int64_t* accepted_before,
               int* list_host, update_run_outcome* outcome)
{
    remote.callback_context = nullptr;
    remote.progress_callback = fetch_progress;
    if (zel_update_signing_required() && !zel_update_signing_key()) {
        run_message("The update signing key built into this program is not an Ed25519 key, so no list can be "
                    "trusted, aborting update.");
        note_failure(outcome, "The update signing key built into this launcher is not usable.");
        return 0;
    }
    remote.signing_key = zel_update_signing_key();
    remote.use_tls = server_tls;
    zel_update_hosts hosts;
    if (!hosts.parse(server_name)) {
        run_message("No update server host is set, aborting update.");
        note_failure(outcome, unreachable_sentence);
        return 0;
    }
    quon_string_buffer url;
    url.append(root_path);
    url.append_char('/');
    url.append(remote_file_list);
    // The first host that gives a list the run can take; the reason a
    // reachable one gave none tells a player more than that another one
    // could not be reached.
    *list_host = -1;
    quon_transfer_failure list_failure;
    for (int host = 0; host < hosts.count() && *list_host < 0; host++) {
        bool last = host + 1 == hosts.count();
        int records = remote.fetch(hosts.name(host), url.c_str());
        if (records < 0) {
            if (!remote.failure().unreachable())
                list_failure.note(remote.failure().text());
            if (last)
                named_message("Error fetching update file '", remote_file_list,
                              "' from remote server, aborting update.");
            else
                next_host_message(hosts, host, remote.failure().text());
            continue;
        }
        if (verbose_mode()) {
            char text[80];
            snprintf(text, sizeof(text), "Retrieved %d records from remote server.", records);
            run_message(text);
        }
        if (zel_update_signing_required() && !accept_signed_list(remote, version_path, accepted_before, outcome)) {
            if (!last)
                next_host_message(hosts, host, "its list was refused");
            continue;
        }
        *list_host = host;
    }
    if (*list_host < 0) {
        if (list_failure.noted())
            note_failure(outcome, "Could not get the list of builds: ", list_failure.text());
        else
            note_failure(outcome, unreachable_sentence);
        return 0;
    }
    if (hosts.count() > 1)
        named_message("Using update server '", hosts.name(*list_host), "'.");
    return 1;
}

// Readies the updater: its callbacks, the destination, the temporary file,
// with a release key the taken list's version, and the local manifest. 1,
// or 0 after saying what is unusable.
int prepare_updater(zel_file_updater& updater, void* window, const char* local_manifest_path,
                    const char* destination_path, const char* temporary_file_path, const char* version_path,
                    int64_t version, int64_t accepted_before, int list_host, update_run_outcome* outcome)
{
    updater.callback_context = window;
    updater.verbose = verbose_mode();
    updater.message_callback = updater_message;
    updater.file_progress_callback = file_progress;
    updater.overall_progress_callback = overall_progress;
    updater.delay_ms = 0;
    updater.use_tls = server_tls;
    updater.first_host = list_host;
    if (!updater.set_destination_path(destination_path)) {
        named_message("Unable to set download target directory, to '", destination_path, "', aborting update.");
        note_failure(outcome, "The folder ", destination_path, " cannot be written.");
        return 0;
    }
    if (!updater.set_temporary_file(temporary_file_path)) {
        named_message("Unable to access temporary download file '", temporary_file_path, "', aborting update.");
        note_failure(outcome, "The file ", temporary_file_path, " cannot be written.");
        return 0;
    }
    if (zel_update_signing_required()) {
        // Recorded before anything is fetched, so no later start can be
        // talked back below it; equal versions need no write.
        if (version > accepted_before && !record_accepted_version(version_path, version)) {
            named_message("Unable to record the update list's version in '", version_path, "', aborting update.");
            note_failure(outcome, "The file ", version_path, " cannot be written.");
            return 0;
        }
        updater.verify_hashes = 1;
    }
    if (!updater.load_manifest(local_manifest_path))
        named_message("Unable to load local manifest file '", local_manifest_path, "', creating new.");
    return 1;
}

// Chooses the files to fetch, says what it made of every entry, and puts
// the picks in server order into update_list. The number of picks, or -1
// when the list's entries found no memory.
int choose_files(const http_fetch_remote_manifest_data& remote, const zel_file_manifest& local,
                 const char* destination_path, quon_pointer_array& update_list)
{
    int count = 0;
    zel_fetch_choice* choices = gather_choices(remote, destination_path, &count);
    if (!choices)
        return -1;
    int picks = zel_choose_files(choices, count, local, beta_mode() != 0);
    bool verbose = verbose_mode();
    for (int i = 0; i < count; i++) {
        explain_choice(choices[i], destination_path, verbose);
        if (zel_fetch_reason_fetches(choices[i].reason))
            update_list.add((void*)choices[i].remote);
    }
    delete[] choices;
    return picks;
}

// Downloads the picks and notes the first failure in words for a player.
void fetch_files(zel_file_updater& updater, const char* server_name, const char* root_path,
                 const char* destination_path, quon_pointer_array& update_list, update_run_outcome* outcome)
{
    last_percentage_second = quon_gettimeofday_seconds();
    if (updater.download_files(server_name, root_path, update_list) != 0)
        note_failure(outcome, "The folder ", destination_path, " cannot be written.");
    if (updater.first_failure().unreachable()) {
        note_failure(outcome, unreachable_sentence);
    } else if (updater.first_failed_name()[0]) {
        quon_string_buffer why;
        why.append(" failed: ");
        why.append(updater.first_failure().text());
        note_failure(outcome, "The download of ", updater.first_failed_name(), why.c_str());
    }
}

}  // namespace

int run_executable_updater(void* window, const char* server_name, const char* root_path,
                           const char* remote_file_list, const char* local_manifest_path,
                           const char* destination_path, const char* temporary_file_path,
                           update_run_outcome* outcome)
{
    outcome->list_taken = false;
    outcome->list_cut_short = false;
    outcome->files_to_fetch = 0;
    outcome->files_placed = 0;
    outcome->failure.clear();
    if (verbose_mode() && verbosity_level > 2)
        print_banner(server_name, root_path, remote_file_list, local_manifest_path, destination_path,
                     temporary_file_path);

    http_fetch_remote_manifest_data remote;
    quon_string_buffer version_path;
    zel_join_path(version_path, destination_path, manifest_version_name);
    int64_t accepted_before = 0;
    int list_host = 0;
    if (!fetch_list(remote, server_name, root_path, remote_file_list, version_path.c_str(), &accepted_before,
                    &list_host, outcome))
        return 0;
    outcome->list_taken = true;
    outcome->list_cut_short = remote.cut_short();

    zel_file_updater updater;
    if (!prepare_updater(updater, window, local_manifest_path, destination_path, temporary_file_path,
                         version_path.c_str(), remote.manifest_version(), accepted_before, list_host, outcome))
        return 0;
    updater.set_transfer_lines(remote.transfer_lines(), remote.transfer_line_count());
    quon_pointer_array update_list;
    int picks = choose_files(remote, updater.manifest(), destination_path, update_list);
    if (picks < 0) {
        run_message("Error in run_executable_updater(), out of memory for the list's entries?");
        note_failure(outcome, "The launcher ran out of memory.");
        return 0;
    }
    // A partial download kept from an earlier start is of no use to a run
    // with nothing to fetch.
    if (picks == 0)
        updater.discard_partial_download();
    report_files_to_update(picks);
    if (picks > 0)
        fetch_files(updater, server_name, root_path, destination_path, update_list, outcome);
    outcome->files_to_fetch = picks;
    outcome->files_placed = updater.files_placed();
    return 1;
}
