#ifndef BRIMVALE_LAUNCHER_BOOT_SEQUENCE_H
#define BRIMVALE_LAUNCHER_BOOT_SEQUENCE_H

#include "base/containers.h"
#include "updater/file_manifest.h"

// The boot sequencer decides when and what to boot. It runs on the GUI
// thread, one step per 20 ms tick.

// The local manifest the boot reads, and the names of its images that are
// on disk with their listed size, in the manifest's order; the boot order
// is launcher/boot_choice.h's. The names belong to the manifest's entries.
extern zel_file_manifest boot_manifest;
extern quon_pointer_array executable_list;

// What a step asks of the window it runs in.
struct boot_sequence_hooks {
    void* context;
    // Start an update run; the updater lock is already in updater_lock_fd
    // (start_update_run_under_lock took it).
    void (*start_updater)(void* context);
    // Stop ticking and close the launcher, which ends the process normally.
    // The two lines are the opening lines of the block the log just got,
    // for the player to read before the window goes.
    void (*give_up)(void* context, const char* first_line, const char* second_line);
};

// One tick: advances *tick_ms by 20, retries the updater lock while it is
// not held (giving up past 3000 ms), and once the update run has finished,
// more than 1000 ms have passed and the options screen is closed, makes
// the one boot attempt of the process: newest image first, passing over the
// one bootname.txt names (its start was never confirmed) while another is
// left to try. A lock that no process can take (its file cannot be opened
// for writing, or is no regular file) means no run can happen: the boot
// attempt then waits for nothing but the time and the options screen.
// Returns only if no exec succeeded.
void run_boot_sequence_step(int* tick_ms, int options_mode, const boot_sequence_hooks& hooks);

// Fills executable_list from the local manifest: the entries present on
// disk with their listed size.
void build_executable_list();

// Records name as the image booted last, flushed to disk before the exec so
// the record survives a client that takes the machine down. 1 when written,
// 0 (after a log line) when the file could not be written.
int write_crash_detect_file(const char* name);

#endif
