#include "launcher/boot_sequence.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "base/file_utils.h"
#include "base/log.h"
#include "base/process.h"
#include "base/string_buffer.h"
#include "launcher/boot_choice.h"
#include "launcher/launcher_config.h"
#include "launcher/startup.h"
#include "updater/signing.h"

zel_file_manifest boot_manifest;
quon_pointer_array executable_list(13);

namespace {

const int tick_step_ms = 20;
// The boot attempt waits for the first tick above this.
const int boot_delay_ms = 1000;
// Another launcher holding the lock longer than this makes us give up.
const int lock_wait_limit_ms = 3000;
// bootname.txt is read into this many bytes (1023 characters).
const int bootname_buffer_size = 1024;

bool boot_attempted = false;
// No process can hold the updater lock here (the executables directory is
// read-only, say): nobody is updating and nobody can, so the images there
// boot without an update run.
bool update_impossible = false;

// The opening lines of the blocks the launcher gives up with, which the
// window shows too.
const char* const lock_busy_lines[2] = {
    "Sorry, it looks like there's another version of the launcher downloading",
    "updates right now.  Please try again when it's finished.",
};
const char* const no_images_lines[2] = {
    "Sorry, no executables found - cannot start game.",
    "This launcher will attempt to download one if you restart it.",
};
const char* const none_started_lines[2] = {
    "Sorry, no valid executables found - cannot start game.",
    "If this message continues to occur, please notify the game admin.",
};

// Anything but a regular file at bootname.txt (a FIFO would block the read,
// a device feed it) records no previous boot; the next start replaces it.
void read_previous_image(char* name, int size)
{
    name[0] = 0;
    FILE* file = quon_fopen_read_regular(bootname_path.c_str());
    if (!file) {
        int error = errno;
        // A link to nowhere is something there, unlike no file at all.
        bool nothing_there = error == ENOENT && !quon_is_own_regular_file(bootname_path.c_str()) && errno == ENOENT;
        if (!nothing_there && verbosity_level > 0)
            log_printf("Crash detect file '%s' %s%s; no previous boot is recorded.\n", bootname_path.c_str(),
                       error == EINVAL ? "is not a regular file" : "cannot be read: ",
                       error == EINVAL ? "" : strerror(error));
        return;
    }
    if (fget_line(file, name, size) <= 0)
        name[0] = 0;
    quon_fclose(file);
}

void log_if(int threshold, const char* text)
{
    if (verbosity_level > threshold)
        log_printf("%s", text);
}

void log_line_if(int threshold, const char* line)
{
    if (verbosity_level > threshold)
        log_printf("%s\n", line);
}

// With a release key, an image is run only while it still hashes to the
// SHA-256 its manifest entry records, so a file damaged or replaced on disk
// after its download is passed over like one whose exec fails. Each image
// is hashed (and a mismatch reported) once per boot attempt.
quon_void_pointer_map image_checks;
void* const image_intact = (void*)1;
void* const image_damaged = (void*)2;

// A damaged image leaves the local manifest, so that the next update run
// finds it missing and fetches it again. The manifest is rewritten only
// under the updater lock: a run of another launcher would otherwise save
// its own copy over this one.
void forget_damaged_image(const char* name)
{
    int lock = quon_lock_file(lock_path.c_str());
    if (lock < 0)
        return;
    zel_file_manifest manifest;
    if (manifest.load_file(manifest_path.c_str()) > 0 && manifest.remove_entry(name) &&
        manifest.save_file(manifest_path.c_str()) && verbosity_level > 0)
        log_printf("Image '%s' is taken off the local manifest, so the next update fetches it again.\n", name);
    quon_unlock_file(lock);
}

bool image_matches_manifest(const char* name)
{
    if (!zel_update_signing_required())
        return true;
    void* known = image_checks.find(name);
    if (known)
        return known == image_intact;
    const zel_file_manifest_entry* entry = boot_manifest.find_entry(name);
    quon_string_buffer path;
    zel_join_path(path, executables_dir.c_str(), name);
    char digest[zel_sha256_hex_length + 1];
    bool intact = entry && zel_sha256_file_hex(path.c_str(), digest) && strcmp(digest, entry->hash) == 0;
    image_checks.add(intact ? image_intact : image_damaged, name);
    if (!intact) {
        if (verbosity_level > 0)
            log_printf("Image '%s' does not match the SHA-256 its manifest records, skipping.\n", name);
        forget_damaged_image(name);
    }
    return intact;
}

// With a release key, the image whose start failed last time is passed
// over only for one that is intact: the others are hashed in boot order
// until one matches its manifest entry, and those that do not are marked.
// True when it marked any.
bool mark_damaged_stand_ins(boot_image* images, const boot_step* steps, int count, const char* previous)
{
    if (!zel_update_signing_required())
        return false;
    bool marked = false;
    for (int i = 0; i < count; i++) {
        if (strcmp(steps[i].name, previous) == 0)
            continue;
        if (image_matches_manifest(steps[i].name))
            break;
        images[steps[i].image].damaged = true;
        marked = true;
    }
    return marked;
}

// Records name in bootname.txt and replaces the process with it; returns
// only when that image could not be started.
void start_image(const char* name)
{
    if (!image_matches_manifest(name))
        return;
    write_crash_detect_file(name);

    quon_string_buffer path;
    path.append(executables_dir.c_str());
    path.append_char('/');
    path.append(name);
    if (verbosity_level > 2)
        log_printf("Trying executable '%s'.\n", path.c_str());
    char* argv[] = {const_cast<char*>(name), const_cast<char*>("-l"), const_cast<char*>(launcher_version), nullptr};
    quon_boot_exec(path.c_str(), argv);
    if (verbosity_level > 0) {
        log_printf("Boot exec for filename '%s' failed.\n", path.c_str());
        log_printf("Trying next in line.\n");
    }
}

}  // namespace

void build_executable_list()
{
    executable_list.clear();
    if (boot_manifest.load_file(manifest_path.c_str()) <= 0)
        return;
    if (boot_manifest.remove_missing_files(executables_dir.c_str()) <= 0)
        return;
    for (zel_file_manifest_entry* entry = boot_manifest.first_entry(); entry; entry = entry->next)
        executable_list.add(entry->name);
}

int write_crash_detect_file(const char* name)
{
    quon_string_buffer temporary;
    FILE* file = quon_open_replacement(bootname_path.c_str(), temporary);
    if (file) {
        fprintf(file, "%s\n", name);
        if (quon_commit_replacement(file, temporary.c_str(), bootname_path.c_str()))
            return 1;
    }
    if (verbosity_level > 0)
        log_printf("write_crash_detect_file(), unable to open file '%s' for writing.\n", bootname_path.c_str());
    return 0;
}

namespace {

// While no update run holds the updater lock: take it and start one, or
// find that no process can ever hold it, or give up on the launcher that
// holds it past lock_wait_limit_ms.
void retry_updater_lock(int tick_ms, const boot_sequence_hooks& hooks)
{
    if (start_update_run_under_lock(hooks.start_updater, hooks.context, true))
        return;
    // Only a regular file can hold the lock; what stands there instead
    // stays until the player removes it, and no launcher can update.
    quon_file_info lock_file;
    const char* impossible = nullptr;
    if (quon_filename_get_file_info(lock_path.c_str(), &lock_file) && !lock_file.is_regular_file)
        impossible = "is not a regular file, so no update can run until it is removed";
    else if (!quon_file_lockable(lock_path.c_str()))
        impossible = "cannot be opened, so no update can run";
    if (impossible) {
        update_impossible = true;
        if (verbosity_level > 0)
            log_printf("Updater lock file '%s' %s; booting what is there.\n", lock_path.c_str(), impossible);
        return;
    }
    if (tick_ms <= lock_wait_limit_ms)
        return;
    log_if(0, "\n");
    log_line_if(0, lock_busy_lines[0]);
    log_line_if(0, lock_busy_lines[1]);
    log_if(0, "\n");
    hooks.give_up(hooks.context, lock_busy_lines[0], lock_busy_lines[1]);
}

// Carries out the boot order: returns only when no image was started.
void start_in_order(boot_image* images, boot_step* steps, int count, const char* previous)
{
    image_checks.clear();
    for (int i = 0; i < count; i++) {
        if (steps[i].kind == boot_pass_over_failed && mark_damaged_stand_ins(images, steps, count, previous)) {
            // What the hashes found changes kinds, never the order.
            choose_boot_order(images, count, previous, get_beta_test_enable() != 0, steps);
            break;
        }
    }
    for (int i = 0; i < count; i++) {
        const boot_step& step = steps[i];
        if (step.kind == boot_pass_over_damaged)
            continue;
        if (step.kind != boot_try && verbosity_level > 0)
            log_printf("Previous boot of image '%s' failed.\n", step.name);
        if (step.kind == boot_pass_over_failed) {
            log_if(0, "Skipping, will try older images.\n");
            continue;
        }
        if (step.kind == boot_retry_failed)
            log_if(0, "No other images, retrying.\n");
        start_image(step.name);
    }
}

// The one boot attempt of the process: the images of the local manifest in
// the boot order, each started in turn until one execs. Returns only when
// none did, after giving up.
void attempt_boot(const boot_sequence_hooks& hooks)
{
    build_executable_list();
    char previous[bootname_buffer_size];
    read_previous_image(previous, sizeof(previous));

    int count = executable_list.count();
    boot_image* images = new (std::nothrow) boot_image[count > 0 ? count : 1];
    boot_step* steps = new (std::nothrow) boot_step[count > 0 ? count : 1];
    if (!images || !steps) {
        log_if(0, "Error in run_boot_sequence(), out of memory for the list of images?\n");
        count = 0;
    }
    for (int i = 0; i < count; i++)
        images[i] = boot_image{(const char*)executable_list.get(i), false};
    count = choose_boot_order(images, count, previous, get_beta_test_enable() != 0, steps);

    if (count == 0) {
        log_if(0, "\n");
        log_line_if(0, no_images_lines[0]);
        log_line_if(0, no_images_lines[1]);
        log_if(0, "If this message continues to occur, please notify the game admin.\n");
        log_if(0, "\n");
    }
    if (verbosity_level > 2)
        log_printf("Loaded %d entries from current manifest file '%s'.\n", count, manifest_path.c_str());
    for (int i = 0; i < count; i++)
        if (verbosity_level > 1)
            log_printf("Got executable filename '%s'.\n", steps[i].name);

    start_in_order(images, steps, count, previous);
    delete[] images;
    delete[] steps;

    log_line_if(0, none_started_lines[0]);
    log_line_if(0, none_started_lines[1]);
    // The screen shows the first block the log got.
    const char* const* why = count == 0 ? no_images_lines : none_started_lines;
    hooks.give_up(hooks.context, why[0], why[1]);
}

}  // namespace

void run_boot_sequence_step(int* tick_ms, int options_mode, const boot_sequence_hooks& hooks)
{
    *tick_ms += tick_step_ms;
    if (updater_lock_fd < 0 && !update_impossible) {
        retry_updater_lock(*tick_ms, hooks);
        return;
    }
    if (boot_attempted || *tick_ms <= boot_delay_ms ||
        (!update_impossible && !updater_finished.load(std::memory_order_acquire)) || options_mode)
        return;
    boot_attempted = true;
    attempt_boot(hooks);
}
