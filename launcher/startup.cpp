#include "launcher/startup.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <wx/app.h>
#include <wx/image.h>

#include "base/ascii.h"
#include "base/config_dir.h"
#include "base/file_utils.h"
#include "base/log.h"
#include "base/threads.h"
#include "base/words.h"
#include "gui/app.h"
#include "gui/gl_probe.h"
#include "launcher/launcher_config.h"
#include "launcher/launcher_window.h"
#include "net/ssl_startup.h"
#include "updater/update_run.h"

const char* const launcher_version = "1.105-g64-rc1";
const char* const config_directory_name = "Brimvale";
const char* update_server_host = "";

quon_string_buffer manifest_path;
quon_string_buffer executables_dir;
quon_string_buffer bootname_path;
quon_string_buffer lock_path;

int updater_lock_fd = -1;
std::atomic<int> updater_started(0);
std::atomic<int> updater_finished(0);
std::atomic<int> verbose_printing(0);

namespace {

// What this process's last update run did; written by the updater thread,
// read on the GUI thread once updater_finished says the run is over.
update_run_outcome last_update_run;

const char* const log_file_name = "/vostel_launcher_log.txt";
const int launcher_width = 480;
const int launcher_height = 300;

void log_if(int threshold, const char* text)
{
    if (verbosity_level > threshold)
        log_printf("%s", text);
}

// The builds and what the updater keeps beside them live in this folder of
// the configuration directory.
const char* const executables_folder = "executables";

void fill_path(quon_string_buffer& path, const char* suffix)
{
    path.clear();
    path.append(quon_client_get_config_directory());
    path.append(suffix);
}

void fill_executables_path(quon_string_buffer& path, const char* name)
{
    path.clear();
    path.append(quon_client_get_config_directory());
    path.append_char('/');
    path.append(executables_folder);
    if (name) {
        path.append_char('/');
        path.append(name);
    }
}

void print_help(const char* executable_name)
{
    log_if(0, "Syntax:\n");
    if (verbosity_level > 0)
        log_printf("%s [-h] [-b] [-u] [-v]\n", executable_name);
    log_if(0, "\n");
    log_if(0, "Options are:\n");
    log_if(0, "  -h   - this help screen\n");
    log_if(0, "  -b   - switch to beta test mode\n");
    log_if(0, "  -u   - switch out of beta test mode\n");
    log_if(0, "  -v   - more verbose debug printing\n");
    log_if(0, "\n");
}

void parse_command_line()
{
    int count = quon_wx::Get()->GetNarrowArgumentCount();
    char** arguments = quon_wx::Get()->GetNarrowArguments();
    quon_string_buffer executable_name;
    quon_string_buffer argument;
    for (int i = 0; i < count; i++) {
        // The bytes as typed, matched as ASCII with every other character
        // replaced by its look-alike. Decoding them through the locale
        // first would turn a non-ASCII switch into an empty one in the "C"
        // locale and lose one that is not valid UTF-8 altogether.
        argument.clear();
        quon_append_utf8_as_ascii(arguments[i], argument);
        if (i == 0) {
            executable_name.assign(argument.c_str());
            if (verbosity_level > 0)
                log_printf("Executable name '%s'.\n", argument.c_str());
            continue;
        }
        if (word_in_list(argument.c_str(), "-h --help")) {
            print_help(executable_name.c_str());
            exit(0);
        } else if (word_in_list(argument.c_str(), "-b --beta")) {
            log_if(0, "Forcing beta test mode.\n");
            set_beta_test_enable(1);
        } else if (word_in_list(argument.c_str(), "-u --unbeta")) {
            log_if(0, "Forcing non-beta test mode.\n");
            set_beta_test_enable(0);
        } else if (word_in_list(argument.c_str(), "-v --verbose")) {
            log_if(0, "Setting verbose printing mode.\n");
            verbose_printing = 1;
        } else {
            if (verbosity_level > 0)
                log_printf("Sorry, unknown command line option '%s'.  Use '-h' for a list.\n", argument.c_str());
            exit(1);
        }
    }
}

}  // namespace

void OnInit()
{
    quon_string_buffer reason;
    if (!quon_client_cd_to_config_directory(config_directory_name, reason)) {
        printf("Sorry, unable to set up or get access to the configuration/data directory.\n");
        printf("Reason:  %s\n", reason.c_str());
        exit(1);
    }

    quon_string_buffer log_path;
    log_path.append(quon_client_get_config_directory());
    log_path.append(log_file_name);
    open_logfile(log_path.c_str());
    log_if(2, "--------------------------- LAUNCHER START --------------------------\n");

    if (!init_ssl()) {
        log_if(0, "Boot failed, SSL startup is broken.\n");
        exit(1);
    }
    autodetect_gl_config();
    load_system_config();

    fill_executables_path(manifest_path, zel_local_manifest_name);
    fill_executables_path(executables_dir, nullptr);
    fill_path(bootname_path, "/bootname.txt");

    parse_command_line();

    wxImage::AddHandler(new wxPNGHandler);
    LoadSplashBitmap();

    launcher_frame* frame = new launcher_frame("Brimvale Launcher", wxDefaultPosition,
                                               wxSize(launcher_width, launcher_height));
    wx_center_window(frame);
    frame->Show(true);
    wxTheApp->SetTopWindow(frame);

    fill_executables_path(lock_path, zel_updater_lock_name);
    quon_recursive_mkdir(lock_path.c_str(), 0700, nullptr);
    if (!start_update_run_under_lock(start_window_updater, frame->window(), false))
        log_if(1, "OnInit(), unable to get updater file lock.\n");
}

int launcher_on_exit()
{
    log_if(2, "--------------------------- LAUNCHER EXIT --------------------------\n");
    return 0;
}

void give_up_detail(quon_string_buffer& line)
{
    // A run still going on is writing its failure; only a finished run's
    // may be read.
    const char* failure = updater_started && updater_finished.load(std::memory_order_acquire)
                              ? last_update_run.failure.c_str()
                              : "";
    if (failure[0]) {
        line.append(failure);
        return;
    }
    line.append("See the log: ");
    // "~" keeps the line short enough to read whole under a long home.
    const char* directory = quon_client_get_config_directory();
    const char* home = getenv("HOME");
    size_t home_length = home ? strlen(home) : 0;
    if (home_length > 1 && strncmp(directory, home, home_length) == 0 && directory[home_length] == '/') {
        line.append_char('~');
        directory += home_length;
    }
    line.append(directory);
    line.append(log_file_name);
}

int start_update_run_under_lock(void (*start_run)(void* context), void* context, bool late)
{
    updater_lock_fd = quon_lock_file(lock_path.c_str());
    if (updater_lock_fd < 0)
        return 0;
    if (late)
        log_if(1, "OnTimer(), late start of updater thread.\n");
    start_run(context);
    return 1;
}

void start_window_updater(void* window)
{
    start_updater_thread((launcher_mw*)window);
}

void start_updater_thread(launcher_mw* window)
{
    updater_finished.store(0, std::memory_order_release);
    if (!quon_thread_create("executable updater", updater_thread_main, window)) {
        log_if(0, "Launcher failed to spawn download thread, aborting.\n");
        exit(1);
    }
    updater_started = 1;
    window->UpdateStatusText();
}

int updater_thread_main(void* window)
{
    quon_string_buffer temporary_path;
    fill_executables_path(temporary_path, zel_temporary_file_name);
    run_executable_updater(window, update_server_host, update_download_root, remote_manifest_name,
                           manifest_path.c_str(), executables_dir.c_str(), temporary_path.c_str(),
                           &last_update_run);
    // The lock is released before the run is marked finished: record locks
    // belong to the process, so a new run started on the GUI thread the
    // moment it sees the flag would otherwise take the lock a second time
    // and lose it again when this descriptor is closed. updater_lock_fd
    // keeps its value; the boot sequencer only asks whether it is negative.
    quon_unlock_file(updater_lock_fd);
    updater_finished.store(1, std::memory_order_release);
    return 0;
}
