#ifndef BRIMVALE_TESTS_SUPPORT_E2E_DATA_H
#define BRIMVALE_TESTS_SUPPORT_E2E_DATA_H

// The launcher's data directory in a temporary HOME, its manifests, and
// what the fake client records of its starts.

#include <string>
#include <vector>

#include "tests/support/e2e_process.h"
#include "tests/support/test_support.h"

// ---------------------------------------------------------------- fake client

// One start of the fake client, as recorded in $HOME/fake_client_runs.txt.
// The file holds one line per start: tab-separated fields "pid=N",
// "cwd=PATH", "argc=N", then "arg=TEXT" per argument and "fd=N:TARGET" per
// descriptor above 2 that was open when it started; in every value a
// backslash, tab and newline are written as "\\", "\t" and "\n". A client
// whose argv[0] contains "crash" raises SIGSEGV after recording; one whose
// argv[0] contains "hang" waits for a signal after recording.
struct e2e_client_run {
    long pid = 0;
    std::string cwd;
    std::vector<std::string> argv;
    std::vector<int> fds;
    std::vector<std::string> fd_targets;  // parallel to fds
};

// Every start recorded in the file, oldest first; empty when it is absent.
// A line that does not parse is a test failure and is left out.
std::vector<e2e_client_run> e2e_read_client_runs(const std::string& path);

// ---------------------------------------------------------------- data directory

// One manifest line's worth: what the launcher records for a file.
struct e2e_manifest_entry {
    std::string name;
    std::string hash;  // lowercase hex
    long size = 0;
};

// A temporary HOME, removed with everything in it by the destructor, and
// the launcher's paths inside it. Nothing is created until asked for.
class e2e_home {
public:
    const std::string& path() const { return dir_.path(); }
    std::string data_dir() const { return path() + "/.Brimvale"; }
    std::string data_file(const std::string& name) const { return data_dir() + "/" + name; }
    std::string executables_dir() const { return data_dir() + "/executables"; }
    std::string executable(const std::string& name) const { return executables_dir() + "/" + name; }
    std::string log_path() const { return data_file("vostel_launcher_log.txt"); }
    std::string manifest_path() const { return executables_dir() + "/update_manifest.lst"; }
    std::string bootname_path() const { return data_file("bootname.txt"); }
    std::string config_path() const { return data_file("launcher.cfg"); }
    std::string log_text() const { return read_file(log_path()); }
    // Where the fake client records its starts.
    std::string runs_path() const { return path() + "/fake_client_runs.txt"; }
    std::vector<e2e_client_run> runs() const { return e2e_read_client_runs(runs_path()); }

    // Creates the data directory and executables/ (mode 0700). 1 on success.
    int make_executables_dir() const;
    // Copies build/fake_client to executables/name (mode 0700, directories
    // made as needed) and returns its entry; an empty name (and a test
    // failure) when that failed.
    e2e_manifest_entry install_fake_client(const std::string& name) const;
    // Writes content to executables/name and returns its entry.
    e2e_manifest_entry install_file(const std::string& name, const std::string& content) const;

private:
    temp_dir dir_;
};

// The environment a launcher test wants: HOME, DISPLAY, the X11 backend of
// the toolkit without accessibility or desktop-session services, and none
// of the caller's Wayland, X authority or session-bus variables. The
// working directory is home. Add or override variables afterwards.
e2e_command e2e_launcher_command(const e2e_home& home, const std::string& display,
                                 const std::vector<std::string>& arguments = {});

// SHA-256 as lowercase hex; "" (and a test failure) when the file cannot be
// read.
std::string e2e_sha256(const std::string& bytes);
std::string e2e_sha256_file(const std::string& path);
// name with the SHA-256 and size of the file at path.
e2e_manifest_entry e2e_entry_for_file(const std::string& path, const std::string& name);

// The local manifest file exactly as the launcher writes it: the four
// comment lines, an empty line, then "%s %10d %s\n" (hash, size, name) per
// entry in the order given.
std::string e2e_local_manifest_text(const std::vector<e2e_manifest_entry>& entries);
int e2e_write_local_manifest(const std::string& path, const std::vector<e2e_manifest_entry>& entries);
// The entry lines alone, "%s %10d %s\n" each, as both manifests hold them.
std::string e2e_manifest_lines(const std::vector<e2e_manifest_entry>& entries);
// The server's manifest: the same entry lines (no header), gzip-compressed.
// write_ creates the file's folder chain. 1 on success.
std::string e2e_gzip(const std::string& bytes);
// The text of one whole gzip member (a zlib or raw stream fails), or a
// "(...)" note of what is wrong with it: what a published list holds.
std::string e2e_gunzip(const std::string& bytes);
int e2e_write_remote_manifest(const std::string& path, const std::vector<e2e_manifest_entry>& entries);

// Creates every missing directory of path (mode 0700). 1 on success.
int e2e_make_dirs(const std::string& path);

#endif
