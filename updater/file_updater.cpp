#include "updater/file_updater.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_utils.h"
#include "base/log.h"
#include "base/string_buffer.h"
#include "base/threads.h"
#include "http/http_downloader.h"
#include "updater/signing.h"
#include "updater/update_files.h"
#include "updater/zstd_decoder.h"

namespace {

// A changed manifest is saved at the first progress report more than this
// many seconds after the last save.
const int manifest_save_interval_s = 10;
// Manifests with more entries than this announce the check.
const int large_manifest_entries = 100;

char* replace_string(char* old, const char* text)
{
    free(old);
    return text ? strdup(text) : nullptr;
}

void file_progress_trampoline(void* context, int received, int total)
{
    ((zel_file_updater*)context)->on_file_progress(received, total);
}

int file_synced_trampoline(void* context, int durable)
{
    return ((zel_file_updater*)context)->on_file_synced(durable);
}

// What a try that did not bring the whole file ran into, for the rules of
// updater/download_policy.h.
zel_try_result classify_try(const quon_http_downloader& downloader)
{
    switch (downloader.failure_kind()) {
    case quon_http_failed_unreachable:
    case quon_http_failed_tls:
        return zel_try_server_failed;
    case quon_http_failed_status:
        return downloader.status() >= 500 && downloader.status() <= 599 ? zel_try_server_failed : zel_try_refused;
    case quon_http_failed_range:
        return zel_try_range_refused;
    case quon_http_failed_connection_lost:
        return downloader.transferred() > 0 ? zel_try_broken : zel_try_server_failed;
    case quon_http_failed_idle:
    case quon_http_failed_too_slow:
        return zel_try_stalled;
    case quon_http_no_failure:
        // A clean close before the listed size.
        return downloader.transferred() > 0 ? zel_try_broken : zel_try_refused;
    default:
        return zel_try_refused;
    }
}

// Whether what the temporary file holds after a failed try is still the
// start of the file: bytes a later try or start can build on.
bool keeps_partial(zel_try_result result, const quon_http_downloader& downloader)
{
    return result == zel_try_broken || result == zel_try_stalled || result == zel_try_server_failed ||
           downloader.failure_kind() == quon_http_failed_status;
}

}  // namespace

void zel_file_request_path(quon_string_buffer& url, const char* root_path, const char* name)
{
    url.assign(root_path);
    if (name[0] != '/')
        url.append_char('/');
    // "%", "?" and "#" would otherwise be read as an escape, a query and a
    // fragment, and another file than the named one fetched.
    for (const char* p = name; *p; p++) {
        if (*p == '%')
            url.append("%25");
        else if (*p == '?')
            url.append("%3f");
        else if (*p == '#')
            url.append("%23");
        else
            url.append_char(*p);
    }
}

const char* zel_unsafe_name_reason(const char* name)
{
    for (const char* p = name; p && *p; p++)
        if ((unsigned char)*p < 32 || *p == 127)
            return "its name holds control characters.";
    return "its name leaves the download directory.";
}

zel_file_updater::zel_file_updater()
    : callback_context(nullptr),
      file_progress_callback(nullptr),
      overall_progress_callback(nullptr),
      message_callback(nullptr),
      verbose(0),
      delay_ms(0),
      verify_hashes(0),
      use_tls(0),
      first_host(0),
      manifest_filename_(nullptr),
      temporary_file_(nullptr),
      destination_path_(nullptr),
      active_partial_(&partial_),
      transfer_lines_(nullptr),
      transfer_count_(0),
      current_host_(0),
      current_entry_(nullptr),
      download_unreachable_(false),
      manifest_dirty_(0),
      last_save_time_(0),
      current_file_bytes_(0),
      total_bytes_(0),
      finished_bytes_(0),
      files_placed_(0)
{
}

zel_file_updater::~zel_file_updater()
{
    free(manifest_filename_);
    free(temporary_file_);
    free(destination_path_);
}

void zel_file_updater::message(const char* text)
{
    if (message_callback)
        message_callback(callback_context, text);
}

void zel_file_updater::unable_to_update(const char* name, const char* reason)
{
    quon_string_buffer text;
    text.append("Unable to update file '");
    text.append(name);
    text.append("' - ");
    text.append(reason);
    message(text.c_str());
    if (failed_name_.length() > 0)
        return;
    failed_name_.assign(name);
    first_failure_.note(download_detail_.length() > 0 ? download_detail_.c_str() : reason, download_unreachable_);
}

void zel_file_updater::info(const char* text)
{
    if (verbose)
        message(text);
}

int zel_file_updater::set_destination_path(const char* path)
{
    destination_path_ = replace_string(destination_path_, path);
    return path && quon_create_and_check_writeable_directory(path, 0700, nullptr);
}

int zel_file_updater::check_temporary_file()
{
    if (!temporary_file_ || !quon_recursive_mkdir(temporary_file_, 0700, nullptr))
        return 0;
    return partial_.check();
}

int zel_file_updater::set_temporary_file(const char* path)
{
    temporary_file_ = replace_string(temporary_file_, path);
    if (path) {
        partial_.set_path(path);
        transfer_file_.assign(path);
        transfer_file_.append(zel_transfer_file_suffix);
        transfer_partial_.set_path(transfer_file_.c_str());
        // Made only when a copy or patch is fetched; what stands there from
        // an earlier start is kept when its record vouches for it, else
        // replaced. A run that cannot use it fetches files whole.
        struct stat info;
        if (lstat(transfer_file_.c_str(), &info) == 0)
            transfer_partial_.check();
    }
    return check_temporary_file();
}

void zel_file_updater::discard_partial_download()
{
    partial_.discard();
    transfer_partial_.remove();
}

void zel_file_updater::set_transfer_lines(const zel_transfer_line* lines, int count)
{
    transfer_lines_ = lines;
    transfer_count_ = lines && count > 0 ? count : 0;
}

int zel_file_updater::load_manifest(const char* path)
{
    manifest_filename_ = replace_string(manifest_filename_, path);
    int loaded = manifest_.load_file(path);
    if (loaded < 0)
        return 0;
    quon_string_buffer text;
    char number[64];
    if (verbose) {
        snprintf(number, sizeof(number), "%d", loaded);
        text.append("Loaded ");
        text.append(number);
        text.append(" entries from current manifest file '");
        text.append(path);
        text.append("'.");
        message(text.c_str());
    }
    if (loaded > large_manifest_entries) {
        snprintf(number, sizeof(number), "Checking %d files for updates...", loaded);
        message(number);
    }
    int kept = manifest_.remove_missing_files(destination_path_);
    if (kept < loaded && verbose) {
        snprintf(number, sizeof(number), "%d", kept);
        text.assign("Some files were deleted.  Only ");
        text.append(number);
        text.append(" entries remain.");
        message(text.c_str());
    }
    return 1;
}

int zel_file_updater::download_files(const char* server_name, const char* root_path, quon_pointer_array& list)
{
    if (!temporary_file_) {
        message("No temporary download filename set.");
        return 1;
    }
    if (!check_temporary_file()) {
        message("Temporary file unwriteable.");
        return 5;
    }
    if (!destination_path_) {
        message("No destination path set to store downloaded files.");
        return 2;
    }
    if (!quon_create_and_check_writeable_directory(destination_path_, 0700, nullptr)) {
        message("Download base path appears to be unwriteable.");
        return 5;
    }
    if (!hosts_.parse(server_name)) {
        message("No update server host named.");
        return 2;
    }
    current_host_ = first_host >= 0 && first_host < hosts_.count() ? first_host : 0;
    // The totals count the bytes each file is planned to take: its patch's
    // or copy's when it has one.
    int64_t* planned = new int64_t[(size_t)list.count() + 1];
    for (int i = 0; i < list.count(); i++) {
        const zel_file_manifest_entry* entry = (const zel_file_manifest_entry*)list.get(i);
        zel_transfer_plan plan = plan_transfer(entry);
        planned[i] = plan.patch ? plan.patch->fetch_size : plan.copy ? plan.copy->fetch_size : entry->size;
        total_bytes_ += (double)planned[i];
    }
    manifest_dirty_ = 0;
    last_save_time_ = quon_gettimeofday_seconds();

    quon_string_buffer path;
    quon_string_buffer text;
    for (int i = 0; i < list.count(); i++) {
        const zel_file_manifest_entry* entry = (const zel_file_manifest_entry*)list.get(i);
        zel_join_path(path, destination_path_, entry->name);
        text.assign("Updating file '");
        text.append(entry->name);
        text.append("'.");
        info(text.c_str());
        download_detail_.clear();
        download_unreachable_ = false;

        if (!zel_manifest_name_is_safe(entry->name)) {
            unable_to_update(entry->name, zel_unsafe_name_reason(entry->name));
            continue;
        }
        if (!quon_recursive_mkdir(path.c_str(), 0700, nullptr)) {
            unable_to_update(entry->name, "cannot create directory.");
            continue;
        }
        char failure[download_failure_size];
        int ok = fetch_entry(root_path, entry, planned[i], failure, sizeof(failure));
        if (verbose) {
            char received[80];
            snprintf(received, sizeof(received), "Received %10.0f / %10.0f bytes.", finished_bytes_, total_bytes_);
            message(received);
        }
        if (ok)
            replace_file(entry, path.c_str());
        else
            unable_to_update(entry->name, failure);
        if (delay_ms > 0)
            quon_sleep_mseconds(delay_ms);
    }
    delete[] planned;
    // A cut copy or patch waits, with its record, for the next start;
    // nothing else of the transfer file is of use after the run.
    if (!transfer_partial_.has_record())
        transfer_partial_.remove();
    save_manifest_on_completion();
    return 0;
}

zel_transfer_plan zel_file_updater::plan_transfer(const zel_file_manifest_entry* entry)
{
    zel_transfer_plan none = {nullptr, nullptr};
    if (transfer_count_ == 0 || !destination_path_)
        return none;
    zel_base_record* bases = new zel_base_record[(size_t)transfer_count_];
    quon_string_buffer path;
    for (int i = 0; i < transfer_count_; i++) {
        const zel_transfer_line& line = transfer_lines_[i];
        bases[i] = {nullptr, 0, -1};
        if (line.kind != zel_transfer_patch || strcmp(line.name, entry->name) != 0)
            continue;
        const zel_file_manifest_entry* recorded = manifest_.find_entry(line.base_name);
        if (!recorded)
            continue;
        bases[i].recorded_hash = recorded->hash;
        bases[i].recorded_size = recorded->size;
        // The base as it is, never through a link: the decoder maps it.
        struct stat info;
        zel_join_path(path, destination_path_, line.base_name);
        if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            bases[i].size_on_disk = info.st_size;
    }
    zel_transfer_plan plan =
        zel_choose_transfer(entry->name, entry->size, entry->hash, transfer_lines_, bases, transfer_count_);
    delete[] bases;
    return plan;
}

int zel_file_updater::fetch_entry(const char* root_path, const zel_file_manifest_entry* entry, int64_t planned,
                                  char* failure, size_t failure_size)
{
    // Planned again: a file placed earlier in the run may be a base now, or
    // no longer be one.
    zel_transfer_plan plan = plan_transfer(entry);
    const zel_transfer_line* ways[] = {plan.patch, plan.copy};
    int64_t first = plan.patch ? plan.patch->fetch_size : plan.copy ? plan.copy->fetch_size : entry->size;
    total_bytes_ += (double)(first - planned);
    bool counted = true;  // the next way's bytes are in the totals already
    for (int i = 0; i < 2; i++) {
        if (!ways[i])
            continue;
        if (!counted)
            total_bytes_ += (double)ways[i]->fetch_size;
        counted = false;
        int ok = fetch_by_transfer(root_path, entry, *ways[i], failure, failure_size);
        finished_bytes_ += (double)ways[i]->fetch_size;
        current_file_bytes_ = 0;
        if (ok)
            return 1;
        // The downloader's reason says more than "download failed.".
        say_falling_back(entry, *ways[i], i == 0 && plan.copy ? "the compressed copy" : "the whole file",
                         download_detail_.length() > 0 ? download_detail_.c_str() : failure);
        failure[0] = 0;
        download_detail_.clear();
        download_unreachable_ = false;
    }
    if (!counted)
        total_bytes_ += entry->size;
    int ok = download_one_file(root_path, entry, failure, failure_size);
    finished_bytes_ += entry->size;
    return ok;
}

void zel_file_updater::say_falling_back(const zel_file_manifest_entry* entry, const zel_transfer_line& line,
                                        const char* next, const char* why)
{
    quon_string_buffer text;
    text.append(line.kind == zel_transfer_patch ? "Patch '" : "Compressed copy '");
    text.append(line.fetch_name);
    text.append("' of '");
    text.append(entry->name);
    text.append("' failed (");
    zel_append_reason(text, why);
    text.append("); falling back to ");
    text.append(next);
    text.append(".");
    message(text.c_str());
}

int zel_file_updater::fetch_by_transfer(const char* root_path, const zel_file_manifest_entry* entry,
                                        const zel_transfer_line& line, char* failure, size_t failure_size)
{
    // The copy or patch is a file of the list's own, checked whole against
    // its line before a byte of it is decoded, signed list or not.
    zel_file_manifest_entry fetched(line.fetch_name, line.fetch_sha256, (int32_t)line.fetch_size);
    download_target target = {&transfer_partial_, transfer_file_.c_str(), true, "its SHA-256 differs from the list.",
                              false};
    int ok = fetch_into(root_path, &fetched, target, failure, failure_size);
    current_entry_ = nullptr;
    if (!ok)
        return 0;

    // The temporary file is written afresh: no record may vouch for what
    // it held.
    int output = partial_.start_over() ? quon_open_regular_file_rdwr(temporary_file_) : -1;
    if (output < 0) {
        snprintf(failure, failure_size, "cannot write new version.");
        transfer_partial_.discard();
        return 0;
    }
    quon_string_buffer base_path;
    if (line.kind == zel_transfer_patch)
        zel_join_path(base_path, destination_path_, line.base_name);
    zel_zstd_decoder decoder;
    ok = decoder.begin(output, entry->size, entry->hash, line.kind == zel_transfer_patch ? base_path.c_str() : nullptr,
                       line.base_size) &&
         decoder.decode_file(transfer_file_.c_str());
    if (!ok)
        snprintf(failure, failure_size, "%s", decoder.failure());
    else if (fdatasync(output) != 0)
        snprintf(failure, failure_size, "cannot write new version.");
    close(output);
    // Its bytes are used, or of no further use.
    transfer_partial_.discard();
    if (!ok || failure[0]) {
        partial_.discard();
        return 0;
    }
    return 1;
}

void zel_file_updater::replace_file(const zel_file_manifest_entry* entry, const char* path)
{
    // rename() replaces a file or a link atomically, so the old version
    // stays in place until the new one takes its name; anything else under
    // that name has to go first, and normally cannot.
    // A whole file that cannot take its place stays in the temporary file,
    // synced, for the next start to place after asking for its last byte.
    struct stat info;
    if (lstat(path, &info) == 0 && !S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode) && quon_unlink(path) != 0 &&
        errno != ENOENT) {
        partial_.record(entry, entry->size);
        unable_to_update(entry->name, "cannot remove old version.");
        return;
    }
    if (rename(temporary_file_, path) != 0) {
        partial_.record(entry, entry->size);
        unable_to_update(entry->name, "cannot write new version.");
        return;
    }
    quon_fsync_directory_of(path);
    partial_.forget();
    manifest_.add_or_update(entry);
    manifest_dirty_ = 1;
    files_placed_++;
    report_progress();
}

void zel_file_updater::say_resuming(const zel_file_manifest_entry* entry, int offset, const char* why)
{
    char text[160];
    snprintf(text, sizeof(text), "' at %d of %d bytes%s", offset, (int)entry->size, why);
    quon_string_buffer line;
    line.append("Resuming '");
    line.append(entry->name);
    line.append(text);
    message(line.c_str());
}

int zel_file_updater::try_download(quon_http_downloader* downloader, int host, const char* url,
                                   const zel_file_manifest_entry* entry, const download_target& target, int offset)
{
    downloader->context = this;
    downloader->progress_callback = file_progress_trampoline;
    downloader->sync_interval = zel_download_sync_interval;
    downloader->sync_callback = file_synced_trampoline;
    // A body longer than the listed size is abandoned as soon as it passes.
    downloader->max_body_bytes = entry->size < 0 ? 0 : entry->size;
    downloader->resume_offset = offset;
    downloader->resume_total = entry->size;
    const char* name = hosts_.name(host);
    if (!downloader->set_connection(name, zel_update_server_port(use_tls), use_tls))
        return 0;
    return downloader->download(name, url, target.path);
}

int zel_file_updater::check_whole_file(const zel_file_manifest_entry* entry, const download_target& target,
                                       char* failure, size_t failure_size)
{
    quon_file_info info;
    if (!quon_filename_get_file_info(target.path, &info) || info.size != (int64_t)entry->size ||
        (target.synced && !quon_fsync_path(target.path))) {
        snprintf(failure, failure_size, "cannot write new version.");
        return 0;
    }
    if (!target.hashed)
        return 1;
    // What was written is what is checked, and then renamed.
    char digest[zel_sha256_hex_length + 1];
    if (!zel_sha256_file_hex(target.path, digest)) {
        snprintf(failure, failure_size, "cannot read the new version back to check it.");
        return 0;
    }
    if (strcmp(digest, entry->hash) != 0) {
        snprintf(failure, failure_size, "%s", target.hash_refusal);
        return 0;
    }
    return 1;
}

int zel_file_updater::judge_try(const quon_http_downloader& downloader, int ok, const zel_file_manifest_entry* entry,
                                const download_target& target, bool joined, zel_try_result* result, char* failure,
                                size_t failure_size)
{
    *result = zel_try_refused;
    if (downloader.failure_kind() == quon_http_failed_body_limit) {
        snprintf(failure, failure_size, "server sent more than the listed %d bytes.", (int)entry->size);
    } else if (!ok) {
        snprintf(failure, failure_size, "download failed.");
        *result = classify_try(downloader);
        download_detail_.assign(downloader.failure());
        download_unreachable_ = downloader.server_unreachable();
    } else if (downloader.expected_length() >= 0 && downloader.expected_length() != entry->size) {
        snprintf(failure, failure_size, "server announced %d bytes, the listed size is %d.",
                 downloader.expected_length(), (int)entry->size);
    } else if (downloader.received() != entry->size) {
        snprintf(failure, failure_size, "download incomplete, got %d of %d bytes.", downloader.received(),
                 (int)entry->size);
        *result = classify_try(downloader);
    } else if (check_whole_file(entry, target, failure, failure_size)) {
        return 1;
    } else if (joined && target.hashed) {
        // A joined file that does not check out is fetched once more whole:
        // the join, not the file, may be wrong.
        *result = zel_try_range_refused;
    }
    return 0;
}

void zel_file_updater::say_next_try(const zel_file_manifest_entry* entry, const zel_download_tries& tries,
                                    zel_next_step step, int offset, int from_host, const char* why)
{
    quon_string_buffer line;
    if (step == zel_step_retry) {
        char count[64];
        snprintf(count, sizeof(count), ", try %d of %d.", tries.breaks + 1, zel_download_retries + 1);
        say_resuming(entry, offset, count);
        return;
    }
    if (step == zel_step_start_over) {
        line.append("Starting '");
        line.append(entry->name);
        line.append("' over: what the server sent does not continue what arrived before.");
    } else {
        line.append("Update server '");
        line.append(hosts_.name(from_host));
        line.append("' failed for '");
        line.append(entry->name);
        line.append("' (");
        zel_append_reason(line, why);
        line.append("); trying '");
        line.append(hosts_.name((from_host + 1) % hosts_.count()));
        line.append("'.");
    }
    message(line.c_str());
}

int zel_file_updater::download_one_file(const char* root_path, const zel_file_manifest_entry* entry, char* failure,
                                        size_t failure_size)
{
    download_target target = {&partial_, temporary_file_, verify_hashes != 0,
                              "its SHA-256 differs from the signed list, refused.", true};
    return fetch_into(root_path, entry, target, failure, failure_size);
}

int zel_file_updater::fetch_into(const char* root_path, const zel_file_manifest_entry* entry,
                                 const download_target& target, char* failure, size_t failure_size)
{
    failure[0] = 0;
    current_entry_ = entry;
    active_partial_ = target.partial;
    zel_partial_download& partial = *target.partial;
    quon_string_buffer url;
    zel_file_request_path(url, root_path, entry->name);
    quon_string_buffer start;
    start.append("Starting download of file '");
    start.append(url.c_str());
    start.append("'.");
    info(start.c_str());

    int offset = partial.resumable_bytes(entry);
    if (offset > 0)
        say_resuming(entry, offset, " left by an earlier start.");
    // Bytes of this file came from an earlier try or start: a wrong hash
    // may then mean a wrong join rather than a wrong file.
    bool joined = offset > 0;
    zel_download_tries tries;
    tries.host_count = hosts_.count();
    int host = current_host_;
    for (;;) {
        quon_http_downloader downloader;
        int ok = try_download(&downloader, host, url.c_str(), entry, target, offset);
        zel_try_result result;
        if (judge_try(downloader, ok, entry, target, joined, &result, failure, failure_size)) {
            current_host_ = host;
            return 1;
        }
        // What the temporary file holds now: the answer's bytes once one
        // was written to it, else what it held before.
        int held = downloader.resumed() || downloader.status() == 200 ? downloader.received() : offset;
        zel_next_try next = zel_decide_next_try(result, &tries);
        if (next.step == zel_step_give_up) {
            // What is kept is synced and recorded whole: the next start
            // asks for no byte of it again.
            if (!keeps_partial(result, downloader))
                partial.discard();
            else if (held > 0 && quon_fsync_path(target.path))
                partial.record(entry, held);
            return 0;
        }
        offset = next.step == zel_step_start_over || tries.ranges_refused ? 0 : held;
        say_next_try(entry, tries, next.step, offset, host, downloader.failure()[0] ? downloader.failure() : failure);
        if (next.step == zel_step_next_host)
            host = (host + 1) % hosts_.count();
        quon_sleep_mseconds(next.delay_ms);
        joined = joined || offset > 0;
        failure[0] = 0;
        download_detail_.clear();
        download_unreachable_ = false;
    }
}

void zel_file_updater::on_file_progress(int received, int total)
{
    if (file_progress_callback)
        file_progress_callback(callback_context, received, total);
    if (received == total) {
        current_file_bytes_ = 0;
        return;
    }
    current_file_bytes_ = received;
    report_progress();
}

int zel_file_updater::on_file_synced(int durable)
{
    // Until its first sync a file written afresh needs no record: none is
    // a record of no byte.
    if (durable == 0)
        return active_partial_->start_over();
    return current_entry_ ? active_partial_->record(current_entry_, durable) : 1;
}

void zel_file_updater::report_progress()
{
    save_manifest_if_due();
    if (overall_progress_callback)
        overall_progress_callback(callback_context, finished_bytes_ + current_file_bytes_, total_bytes_);
}

void zel_file_updater::save_manifest_if_due()
{
    int64_t now = quon_gettimeofday_seconds();
    if (!manifest_dirty_) {
        last_save_time_ = now;
        return;
    }
    if (last_save_time_ + manifest_save_interval_s >= now)
        return;
    info("Saving file manifest.");
    if (!manifest_.save_file(manifest_filename_))
        bail_out();
    manifest_dirty_ = 0;
    last_save_time_ = now;
}

void zel_file_updater::save_manifest_on_completion()
{
    if (!manifest_dirty_)
        return;
    info("Saving file manifest due to completion.");
    if (!manifest_.save_file(manifest_filename_))
        bail_out();
    manifest_dirty_ = 0;
    last_save_time_ = quon_gettimeofday_seconds();
}

void zel_file_updater::bail_out()
{
    message("Error - unable to save manifest file.  Bailing out.");
    // This runs on the updater thread: end the process without running the
    // static destructors the GUI thread may still be using.
    fflush(nullptr);
    _exit(1);
}
