#ifndef BRIMVALE_LAUNCHER_STARTUP_H
#define BRIMVALE_LAUNCHER_STARTUP_H

#include <atomic>

#include "base/string_buffer.h"
#include "updater/update_run.h"

class launcher_mw;

// Compiled-in constants.
extern const char* const launcher_version;           // "1.105-g64-rc1": window, launcher.cfg, client argv
extern const char* const config_directory_name;      // "Brimvale"
// The update server's host names (UPDATE_SERVER_HOST, launcher/
// update_server_build.h); set by main() before start-up, read afterwards.
extern const char* update_server_host;

// Process-wide paths, filled by start-up and fixed afterwards (the updater
// thread reads them).
extern quon_string_buffer manifest_path;    // <config>/executables/update_manifest.lst
extern quon_string_buffer executables_dir;  // <config>/executables
extern quon_string_buffer bootname_path;    // <config>/bootname.txt
extern quon_string_buffer lock_path;        // <config>/executables/lock.tmp

// Descriptor of the updater lock; negative while not held. Written only on
// the GUI thread, and only while no update run is active.
extern int updater_lock_fd;
// Set once an updater thread has been created; never cleared.
extern std::atomic<int> updater_started;
// Cleared when an updater thread starts, set when its update run returns.
extern std::atomic<int> updater_finished;
// Set by -v; read by the update run.
extern std::atomic<int> verbose_printing;

// The launcher's start-up: configuration directory, log, TLS, GL probe,
// launcher.cfg, paths, command line, window, updater lock and thread. It
// returns with the window shown or ends the process with exit().
void OnInit();
// The application's exit hook: the exit banner. Returns 0.
int launcher_on_exit();
// The last line of the give-up screen: what this process's update run ran
// into when it failed, or else where the log is. Appended to line.
void give_up_detail(quon_string_buffer& line);

// Takes the updater lock without waiting into updater_lock_fd and, when it
// was free, starts an update run under it through start_run(context): the
// one way a run begins, so none ever works without the lock. late marks a
// start after OnInit's in the log (above 1). 1 when a run started; 0 when
// another process holds the lock or it cannot be taken (updater_lock_fd is
// then negative).
int start_update_run_under_lock(void (*start_run)(void* context), void* context, bool late);

// start_updater_thread for the launcher window given as an opaque context,
// the form start_update_run_under_lock and the boot sequencer take.
void start_window_updater(void* window);
// Starts the detached updater thread for one update run; the caller holds
// the updater lock in updater_lock_fd. Exits the process with status 1
// when the thread cannot be created.
void start_updater_thread(launcher_mw* window);
// The thread body: one update run, then updater_finished and the lock
// released. Returns 0.
int updater_thread_main(void* window);

#endif
