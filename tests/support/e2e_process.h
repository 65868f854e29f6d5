#ifndef BRIMVALE_TESTS_SUPPORT_E2E_PROCESS_H
#define BRIMVALE_TESTS_SUPPORT_E2E_PROCESS_H

// Where the programs under test are, and child processes that a test
// starts, waits for and stops.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/e2e_common.h"
#include "tests/support/test_support.h"

// ---------------------------------------------------------------- locations

// The build tree: BRIMVALE_BUILD_DIR (ctest sets it), else the folder of the
// running test executable, which CMake puts in the build root.
std::string e2e_build_dir();
// The source tree: BRIMVALE_SOURCE_DIR, else where this file was compiled.
std::string e2e_source_dir();
// build/brimvale-launcher and build/fake_client.
std::string e2e_launcher_path();
std::string e2e_fake_client_path();
// The program's path: name itself when it holds a "/", else the first
// executable of that name in PATH, /usr/sbin or /sbin; "" when none.
std::string e2e_find_program(const std::string& name);

// ---------------------------------------------------------------- processes

// What to start. Built in place: e2e_command c({"prog", "arg"}); c.set(...).
struct e2e_command {
    e2e_command() = default;
    explicit e2e_command(std::vector<std::string> arguments) : argv(std::move(arguments)) {}

    // The child's argument vector, argv[0] included, as it will see it.
    std::vector<std::string> argv;
    // The file to execute: a path, or a name looked up as e2e_find_program
    // does. Empty: argv[0].
    std::string program;
    // Variables added to (or replacing those of) the inherited environment,
    // and variables removed from it. With clear_env nothing is inherited.
    std::vector<std::pair<std::string, std::string>> set_env;
    std::vector<std::string> unset_env;
    bool clear_env = false;
    // Empty: the caller's working directory.
    std::string working_dir;
    // Empty: standard input is /dev/null.
    std::string stdin_path;
    // Empty: captured in a private file, read back with stdout_text() and
    // stderr_text(). A path is truncated first; stderr_path may equal
    // stdout_path to merge the two streams in order.
    std::string stdout_path;
    std::string stderr_path;
    // Descriptors the child keeps under their own numbers. Every other
    // descriptor above 2 is closed across the exec, whatever its flags.
    std::vector<int> pass_fds;

    e2e_command& set(const std::string& name, const std::string& value);
    e2e_command& unset(const std::string& name);
};

// One child process in a process group of its own. It is not copyable; the
// destructor kills a child still running (its whole group) and reaps it,
// and the child gets SIGKILL should the test process die first.
class e2e_process {
public:
    e2e_process() = default;
    ~e2e_process();
    e2e_process(const e2e_process&) = delete;
    e2e_process& operator=(const e2e_process&) = delete;

    // Starts the command. 1 when the program is running; 0 when it could not
    // be started (program missing, exec refused, a capture file unusable),
    // which is added as a test failure with reason(). One start per object.
    int start(const e2e_command& command);
    // Waits up to timeout_ms for the child to end. 1 when it ended; 0 when
    // time ran out: the group was then killed with SIGKILL and reaped, and
    // timed_out() and describe() say so. -1 when nothing was started.
    int wait(int timeout_ms);
    // True while the child has not ended (an ended child is reaped here).
    bool running();
    // Sends sig to the child alone (1) or to its whole group. 0 when there
    // is no running child or kill() failed.
    int send_signal(int sig);
    int signal_group(int sig);
    // SIGTERM to the group, up to grace_ms for the child to end, then
    // SIGKILL to the group. Nothing for a child that already ended.
    void stop(int grace_ms = e2e_stop_grace_ms);

    pid_t pid() const { return pid_; }
    // After the end: exited() with exit_status(), or term_signal() non-zero.
    bool exited() const;
    int exit_status() const;
    int term_signal() const;
    bool timed_out() const { return timed_out_; }
    // The captured streams (empty when they went to a caller's path).
    std::string stdout_text() const;
    std::string stderr_text() const;
    // "'prog' (pid 42) exited with status 1", "... was killed by signal 11
    // (Segmentation fault)", "... timed out after 500 ms and was killed",
    // "... is running", followed by the tail of the captured standard error.
    std::string describe() const;
    const std::string& reason() const { return reason_; }

private:
    bool reap(bool block);

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int status_ = 0;
    bool ended_ = false;
    bool timed_out_ = false;
    int waited_ms_ = 0;
    std::string name_;
    std::string stdout_path_;
    std::string stderr_path_;
    std::string reason_;
    std::unique_ptr<temp_dir> capture_dir_;
};

// Polls condition every step_ms until it holds (true) or timeout_ms passed
// (false). The condition is evaluated once more at the deadline.
bool e2e_wait_until(const std::function<bool()>& condition, int timeout_ms, int step_ms = 10);

#endif
