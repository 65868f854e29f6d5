/*
 * Locates the build and source trees and the programs tests run, then starts child processes, each
 * in a process group of its own. start() prepares the standard streams, the environment and the
 * argument pointers before forking, so the child makes only async-signal-safe calls before exec. A
 * close-on-exec pipe tells the parent whether chdir or exec failed. reap() is the one place that
 * collects the exit status and closes the pidfd; wait(), running(), stop() and the destructor all
 * go through it, so a child is reaped once. Start failures go both into reason() and into a test
 * failure.
 */
#include "tests/support/e2e_process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

// The process's own environment, copied into the child unless clear_env is set.
extern char** environ;

// ---------------------------------------------------------------- locations

std::string e2e_build_dir()
{
    // A variable that is set but empty counts as unset.
    const char* configured = getenv("BRIMVALE_BUILD_DIR");
    if (configured && *configured)
        return configured;
    char self[PATH_MAX];
    // readlink does not terminate its result, so one byte is kept spare and the length builds the
    // string; the folder is everything before the last slash.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return ".";
    std::string path(self, length);
    return path.substr(0, path.rfind('/'));
}

std::string e2e_source_dir()
{
    const char* configured = getenv("BRIMVALE_SOURCE_DIR");
    if (configured && *configured)
        return configured;
    // __FILE__ holds the path given to the compiler; the tree is what precedes the suffix when the
    // path ends with it, else the current directory.
    std::string here = __FILE__;
    const std::string suffix = "/tests/support/e2e.cpp";
    if (here.size() > suffix.size() && here.compare(here.size() - suffix.size(), suffix.size(), suffix) == 0)
        return here.substr(0, here.size() - suffix.size());
    return ".";
}

std::string e2e_launcher_path()
{
    return e2e_build_dir() + "/brimvale-launcher";
}

std::string e2e_fake_client_path()
{
    return e2e_build_dir() + "/fake_client";
}

std::string e2e_find_program(const std::string& name)
{
    if (name.empty())
        return "";
    // A name holding a slash is taken as a path and never searched.
    if (name.find('/') != std::string::npos)
        return e2e_is_executable_file(name) ? name : "";
    const char* path = getenv("PATH");
    // nginx lives in /usr/sbin, which a normal user's PATH often lacks.
    std::string folders = std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
    // Splits on ':' and skips empty segments, such as those from an unset PATH or '::'. Example:
    // PATH "/opt/x" gives "/opt/x:/usr/sbin:/sbin:/usr/bin:/bin", tried left to right, so a PATH
    // entry wins over the fixed folders.
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        std::string folder = folders.substr(start, end - start);
        if (!folder.empty() && e2e_is_executable_file(folder + "/" + name))
            return folder + "/" + name;
        start = end + 1;
    }
    return "";
}

// ---------------------------------------------------------------- processes

e2e_command& e2e_command::set(const std::string& name, const std::string& value)
{
    // An existing entry is replaced in place and keeps its position; only a new name is appended
    // and taken off unset_env.
    for (auto& variable : set_env)
        if (variable.first == name) {
            variable.second = value;
            return *this;
        }
    set_env.emplace_back(name, value);
    unset_env.erase(std::remove(unset_env.begin(), unset_env.end(), name), unset_env.end());
    return *this;
}

e2e_command& e2e_command::unset(const std::string& name)
{
    // Drops any earlier set() of the name, so the removal wins; the name may appear more than once
    // in unset_env, which start() only searches.
    set_env.erase(std::remove_if(set_env.begin(), set_env.end(),
                                 [&](const std::pair<std::string, std::string>& v) { return v.first == name; }),
                  set_env.end());
    unset_env.push_back(name);
    return *this;
}

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
// Defined here for system headers that lack it.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// In the child between fork and exec: async-signal-safe calls only.
void mark_all_close_on_exec(int limit)
{
#ifdef SYS_close_range
    // One call marks every descriptor from 3 up. When that call is not available or fails, each
    // descriptor below limit is marked one by one. Descriptors 0 to 2 are left alone.
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
#endif
    for (int fd = 3; fd < limit; fd++)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void place_descriptor(int fd, int target)
{
    // The descriptors were opened with O_CLOEXEC. dup2 gives its copy a cleared flag, but when fd
    // already has the target number dup2 does nothing, so the flag is cleared directly.
    if (fd == target)
        fcntl(fd, F_SETFD, 0);
    else
        dup2(fd, target);
}

struct child_failure {
    // Written to the report pipe only when the child cannot reach exec, so stage is then 1 or 2.
    int stage;  // 1 chdir, 2 exec
    int error;
};

}  // namespace

int e2e_process::start(const e2e_command& command)
{
    // Refused while a pid is recorded, even after that child ended.
    if (pid_ > 0) {
        reason_ = "e2e_process::start() called twice";
        ADD_FAILURE() << reason_;
        return 0;
    }
    if (command.argv.empty()) {
        reason_ = "e2e_process::start() with an empty argv";
        ADD_FAILURE() << reason_;
        return 0;
    }
    name_ = command.program.empty() ? command.argv[0] : command.program;
    std::string program = e2e_find_program(name_);
    if (program.empty()) {
        reason_ = "cannot start '" + name_ + "': no such executable (PATH and /usr/sbin searched)";
        ADD_FAILURE() << reason_;
        return 0;
    }

    stdout_path_ = command.stdout_path;
    stderr_path_ = command.stderr_path;
    // A capture folder is made only when at least one stream has no caller path.
    if (stdout_path_.empty() || stderr_path_.empty()) {
        capture_dir_.reset(new temp_dir);
        if (stdout_path_.empty())
            stdout_path_ = capture_dir_->file("stdout");
        if (stderr_path_.empty())
            stderr_path_ = capture_dir_->file("stderr");
    }
    const std::string input = command.stdin_path.empty() ? "/dev/null" : command.stdin_path;
    int in_fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    int out_fd = open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // -1 here stands for a stderr merged into stdout, so the check below does not count it as a
    // failed open.
    int err_fd = stderr_path_ == stdout_path_ ? -1
                                              : open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in_fd < 0 || out_fd < 0 || (err_fd < 0 && stderr_path_ != stdout_path_)) {
        reason_ = "cannot open the standard streams of '" + name_ + "' (" + input + ", " + stdout_path_ + ", " +
                  stderr_path_ + "): " + e2e_errno_text(errno);
        for (int fd : {in_fd, out_fd, err_fd})
            if (fd >= 0)
                close(fd);
        ADD_FAILURE() << reason_;
        return 0;
    }

    std::vector<std::string> environment;
    // True for inherited entries whose name is in set_env or unset_env. The set_env values are
    // appended afterwards, so each set name appears once.
    auto overridden = [&](const std::string& entry) {
        std::string name = entry.substr(0, entry.find('='));
        for (const auto& variable : command.set_env)
            if (variable.first == name)
                return true;
        return std::find(command.unset_env.begin(), command.unset_env.end(), name) != command.unset_env.end();
    };
    if (!command.clear_env)
        for (char** entry = environ; entry && *entry; entry++)
            if (!overridden(*entry))
                environment.push_back(*entry);
    for (const auto& variable : command.set_env)
        environment.push_back(variable.first + "=" + variable.second);

    // The child must not allocate, so every pointer array is built before the fork. The pointers
    // stay valid in the child because command and environment are still alive there.
    std::vector<char*> argv_pointers, env_pointers;
    for (const auto& argument : command.argv)
        argv_pointers.push_back(const_cast<char*>(argument.c_str()));
    argv_pointers.push_back(nullptr);
    for (const auto& entry : environment)
        env_pointers.push_back(const_cast<char*>(entry.c_str()));
    env_pointers.push_back(nullptr);
    const char* directory = command.working_dir.empty() ? nullptr : command.working_dir.c_str();
    struct rlimit files;
    // Bounds the fallback loop in mark_all_close_on_exec. Example: a soft limit of 1024 gives
    // 1024; an unlimited or larger limit gives 65536.
    int descriptor_limit = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? (int)files.rlim_cur : 65536;

    int report[2];
    // Both ends are close-on-exec. A successful exec closes the child's write end, so the parent's
    // read sees end-of-file.
    if (pipe2(report, O_CLOEXEC) != 0) {
        reason_ = "pipe2: " + e2e_errno_text(errno);
        ADD_FAILURE() << reason_;
        return 0;
    }
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        // A test that dies abnormally must not leave servers behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl, the death signal would never come. A changed parent
        // shows that it did, so the child quits.
        if (getppid() != parent)
            _exit(127);
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        // The signal mask is inherited across exec, so the child clears it.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals stay ignored across an exec; the child starts clean.
        for (int sig = 1; sig < NSIG; sig++) {
            struct sigaction action;
            if (sig != SIGKILL && sig != SIGSTOP && sigaction(sig, nullptr, &action) == 0 &&
                action.sa_handler == SIG_IGN) {
                action.sa_handler = SIG_DFL;
                sigaction(sig, &action, nullptr);
            }
        }
        place_descriptor(in_fd, 0);
        place_descriptor(out_fd, 1);
        // With merged streams, stderr becomes a copy of descriptor 1.
        place_descriptor(err_fd >= 0 ? err_fd : 1, 2);
        mark_all_close_on_exec(descriptor_limit);
        // Runs after the blanket marking, so the passed descriptors stay open under their numbers
        // across the exec.
        for (int fd : command.pass_fds)
            fcntl(fd, F_SETFD, 0);
        child_failure failure = {0, 0};
        if (directory && chdir(directory) != 0)
            failure = {1, errno};
        else {
            execve(program.c_str(), argv_pointers.data(), env_pointers.data());
            failure = {2, errno};
        }
        // Reached only when chdir or exec failed; the exit code is 127 either way.
        ssize_t ignored = write(report[1], &failure, sizeof failure);
        (void)ignored;
        _exit(127);
    }
    // Saved before the close calls below can change errno.
    int fork_error = errno;
    // The parent must drop its write end, else the read below would never see end-of-file after a
    // successful exec.
    close(report[1]);
    for (int fd : {in_fd, out_fd, err_fd})
        if (fd >= 0)
            close(fd);
    if (child < 0) {
        close(report[0]);
        reason_ = "fork: " + e2e_errno_text(fork_error);
        ADD_FAILURE() << reason_;
        return 0;
    }
    // Either side may win the race; both set the group so that a signal to
    // it right after start reaches the child.
    setpgid(child, child);
    pid_ = child;

    child_failure failure = {0, 0};
    ssize_t got;
    // Blocks until the child either execs (read returns 0) or reports a failure (read returns the
    // struct).
    do
        got = read(report[0], &failure, sizeof failure);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got > 0) {
        // The failed child exits at once, so a blocking reap collects it before the failure is
        // reported.
        reap(true);
        reason_ = failure.stage == 1 ? "cannot enter '" + command.working_dir + "' for '" + name_ + "': "
                                     : "cannot exec '" + program + "': ";
        reason_ += e2e_errno_text(failure.error);
        ADD_FAILURE() << reason_;
        return 0;
    }
    // The pidfd lets wait() poll for the end. When the call fails it stays -1, and wait() sleeps
    // in short steps instead.
    pidfd_ = (int)syscall(SYS_pidfd_open, child, 0);
    return 1;
}

bool e2e_process::reap(bool block)
{
    // Once the child has ended, the status is kept and waitpid is not called again for a pid that
    // may since have been reused.
    if (ended_)
        return true;
    if (pid_ <= 0)
        return false;
    int status = 0;
    pid_t got;
    do
        got = waitpid(pid_, &status, block ? 0 : WNOHANG);
    while (got < 0 && errno == EINTR);
    if (got == 0)
        return false;
    ended_ = true;
    // A waitpid error other than EINTR also counts as ended, with status 0.
    status_ = got == pid_ ? status : 0;
    if (pidfd_ >= 0) {
        close(pidfd_);
        pidfd_ = -1;
    }
    return true;
}

int e2e_process::wait(int timeout_ms)
{
    if (pid_ <= 0)
        return -1;
    long deadline = e2e_now_ms() + timeout_ms;
    while (!reap(false)) {
        long left = deadline - e2e_now_ms();
        if (left <= 0) {
            // SIGKILL goes to the group and to the child itself; the blocking reap then collects
            // the status.
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            reap(true);
            timed_out_ = true;
            waited_ms_ = timeout_ms;
            return 0;
        }
        if (pidfd_ >= 0) {
            struct pollfd ready = {pidfd_, POLLIN, 0};
            // The pidfd becomes readable when the child ends. Each turn waits at most a second, so
            // the deadline is rechecked.
            poll(&ready, 1, (int)std::min(left, 1000L));
        } else {
            // Without a pidfd, sleeps 5 ms or whatever time is left, if less.
            struct timespec pause = {0, std::min(left, 5L) * 1000000L};
            nanosleep(&pause, nullptr);
        }
    }
    return 1;
}

bool e2e_process::running()
{
    // The reap does not block: a child that has just ended is collected here and reported as not
    // running.
    return pid_ > 0 && !reap(false);
}

int e2e_process::send_signal(int sig)
{
    return running() && kill(pid_, sig) == 0;
}

int e2e_process::signal_group(int sig)
{
    return running() && kill(-pid_, sig) == 0;
}

void e2e_process::stop(int grace_ms)
{
    if (!running())
        return;
    signal_group(SIGTERM);
    long deadline = e2e_now_ms() + grace_ms;
    // Checks every 2 ms until the child is reaped or grace_ms has passed.
    while (!reap(false) && e2e_now_ms() < deadline) {
        struct timespec pause = {0, 2 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    if (!ended_) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        reap(true);
    }
}

e2e_process::~e2e_process()
{
    if (running()) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        reap(true);
    }
    if (pidfd_ >= 0)
        close(pidfd_);
}

bool e2e_process::exited() const
{
    return ended_ && WIFEXITED(status_);
}

int e2e_process::exit_status() const
{
    // -1 while the child runs, or when a signal ended it.
    return ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int e2e_process::term_signal() const
{
    return ended_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

std::string e2e_process::stdout_text() const
{
    // Only a file inside the private capture folder is read. A caller-given path yields "", even
    // when the other stream was captured.
    return capture_dir_ && stdout_path_.compare(0, capture_dir_->path().size(), capture_dir_->path()) == 0
               ? read_file(stdout_path_)
               : "";
}

std::string e2e_process::stderr_text() const
{
    return capture_dir_ && stderr_path_.compare(0, capture_dir_->path().size(), capture_dir_->path()) == 0
               ? read_file(stderr_path_)
               : "";
}

std::string e2e_process::describe() const
{
    std::string text = "'" + name_ + "' (pid " + std::to_string(pid_) + ")";
    if (pid_ <= 0)
        return text + " was not started" + (reason_.empty() ? "" : ": " + reason_);
    if (timed_out_)
        text += " timed out after " + std::to_string(waited_ms_) + " ms and was killed";
    else if (!ended_)
        text += " is running";
    else if (WIFEXITED(status_))
        text += " exited with status " + std::to_string(WEXITSTATUS(status_));
    else if (WIFSIGNALED(status_))
        text += " was killed by signal " + std::to_string(WTERMSIG(status_)) + " (" + strsignal(WTERMSIG(status_)) +
                ")";
    // Appended only when stderr was captured; e2e_report_tail sets how much of its end is kept.
    std::string errors = stderr_text();
    if (!errors.empty())
        text += "\n--- its standard error ---\n" + e2e_tail(errors, e2e_report_tail);
    return text;
}

bool e2e_wait_until(const std::function<bool()>& condition, int timeout_ms, int step_ms)
{
    long deadline = e2e_now_ms() + timeout_ms;
    for (;;) {
        if (condition())
            return true;
        long left = deadline - e2e_now_ms();
        // At the deadline the condition is evaluated one last time, and its answer is the result.
        if (left <= 0)
            return condition();
        // Sleeps step_ms or the time left, whichever is shorter.
        struct timespec pause = {0, std::min<long>(left, step_ms) * 1000000L};
        nanosleep(&pause, nullptr);
    }
}
