/*
 * Checks the file helpers against real files under a temp_dir directory, mostly through
 * table-driven cases that plant a file, link, FIFO or directory at a path and then check the
 * result, errno, the entries left behind and the captured log lines. Cases that need another
 * process, such as lock exclusion, permission checks as an unprivileged user or a file size limit,
 * go through run_in_child, whose exit status carries the body's result back. cwd_guard and
 * umask_guard restore process-wide state that some cases change, so later tests start from the
 * working directory and umask they expect.
 */
#include "base/file_utils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

// User and group id a child takes when run_in_child drops root; any id other than 0 makes
// directory permission bits apply to it.
const uid_t unprivileged_id = 65534;

// Runs body in a forked child and returns its exit status (-1 if it did not
// exit). With drop_root, a root test process first becomes an unprivileged
// user, for whom permission bits mean something. The child ends with _exit
// so that no fixture of the parent is torn down twice.
int run_in_child(const std::function<int()>& body, bool drop_root = false)
{
    // Flushes every stdio stream before forking; otherwise text still buffered in the parent would
    // be copied into the child and written a second time.
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        // setgroups must come first and setgid before setuid, since once the user id is no longer
        // 0 the process may change neither its groups nor its group id. Any failure exits with 99,
        // which no caller expects, so the test fails instead of running the body as root.
        if (drop_root && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(unprivileged_id) != 0 || setuid(unprivileged_id) != 0))
            _exit(99);
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return -1;
    // A child killed by a signal gives -1, so it never matches an expected 0 or 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Names in path without "." and "..", in readdir order; a path that cannot be opened gives an
// empty list. Comparisons against a one-name list do not depend on that order.
std::vector<std::string> directory_entries(const std::string& path)
{
    std::vector<std::string> names;
    DIR* directory = opendir(path.c_str());
    if (!directory)
        return names;
    while (struct dirent* entry = readdir(directory))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(directory);
    return names;
}

bool is_directory(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

int permission_bits(const std::string& path)
{
    struct stat status;
    // The mask 07777 keeps the set-id and sticky bits with the rwx bits; -1 for a path stat cannot
    // reach, which never equals an expected mode.
    return stat(path.c_str(), &status) == 0 ? (int)(status.st_mode & 07777) : -1;
}

bool is_close_on_exec(int descriptor)
{
    int flags = fcntl(descriptor, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC);
}

// Restores the working directory at scope end for tests that chdir to exercise relative or empty
// paths; a failed getcwd or chdir shows as a test failure.
struct cwd_guard {
    char saved[4096];
    cwd_guard() { EXPECT_TRUE(getcwd(saved, sizeof(saved))); }
    ~cwd_guard() { EXPECT_EQ(chdir(saved), 0); }
};

// umask is process-wide, so the previous mask is put back when the scope ends.
struct umask_guard {
    mode_t saved;
    explicit umask_guard(mode_t mask) : saved(umask(mask)) {}
    ~umask_guard() { umask(saved); }
};

}  // namespace

TEST(fget_line, returns_lines_and_lengths)
{
    struct expected_line {
        int result;
        std::string text;
    };
    // With the 1024-byte buffer, 1022 characters return 1023 without a warning; 1023 characters
    // fill it, return 1024 and warn once; longer lines keep the first 1023 and skip the rest, so
    // the next call still returns "next".
    const std::string a1022(1022, 'a'), a1023(1023, 'a'), b2000(2000, 'b');
    struct {
        const char* name;
        std::string content;
        std::vector<expected_line> lines;
        int overflow_warnings;
    } rows[] = {
        {"empty file", "", {}, 0},
        {"only a newline", "\n", {{1, ""}}, 0},
        {"last line without newline", "one\ntwo", {{4, "one"}, {4, "two"}}, 0},
        {"CR LF reads as line and empty line", "a\r\nbc\r\n", {{2, "a"}, {1, ""}, {3, "bc"}, {1, ""}}, 0},
        {"bare CR ends a line", "a\rb", {{2, "a"}, {2, "b"}}, 0},
        {"NUL ends a line", std::string("a\0b\n", 4), {{2, "a"}, {2, "b"}}, 0},
        {"1022 characters fit", a1022 + "\nnext\n", {{1023, a1022}, {5, "next"}}, 0},
        {"1023 characters fill the buffer", a1023 + "\nnext\n", {{1024, a1023}, {5, "next"}}, 1},
        {"1024 characters lose the last", a1023 + "z\nnext\n", {{1024, a1023}, {5, "next"}}, 1},
        {"2000 characters are cut", b2000 + "\nnext", {{1024, std::string(1023, 'b')}, {5, "next"}}, 1},
        {"overlong line at end of file", b2000, {{1024, std::string(1023, 'b')}}, 1},
    };
    temp_dir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log_capture log;
        std::string path = dir.file("lines.txt");
        write_file(path, row.content);
        FILE* file = quon_fopen(path.c_str(), "rb");
        ASSERT_TRUE(file);
        char buffer[1024];
        for (const expected_line& line : row.lines) {
            EXPECT_EQ(fget_line(file, buffer, sizeof(buffer)), line.result);
            EXPECT_EQ(std::string(buffer), line.text);
        }
        // After the last expected line a further call, and a repeated one, must return 0 and leave
        // the buffer as it was.
        strcpy(buffer, "untouched");
        EXPECT_EQ(fget_line(file, buffer, sizeof(buffer)), 0);
        EXPECT_STREQ(buffer, "untouched");
        EXPECT_EQ(fget_line(file, buffer, sizeof(buffer)), 0);
        quon_fclose(file);
        // Counts only the first of the two overflow messages, so the total equals the number of
        // overflowing lines.
        EXPECT_EQ(log.count("quon_core.softfail Warning in fget_line(), string overflow.  String was:\n"),
                  row.overflow_warnings);
    }
}

TEST(fget_line, overflow_report_names_the_stored_text)
{
    temp_dir dir;
    std::string path = dir.file("small.txt");
    write_file(path, "abcdefgh\n\nxyz\n");
    log_capture log;
    FILE* file = quon_fopen(path.c_str(), "rb");
    ASSERT_TRUE(file);
    char buffer[4];
    // Capacity 4 keeps "abc" of "abcdefgh" and returns 3 + 1 = 4; the first report names "abc".
    EXPECT_EQ(fget_line(file, buffer, sizeof(buffer)), 4);
    EXPECT_STREQ(buffer, "abc");
    // An empty line never counts as an overflow, even in a tiny buffer.
    char tiny[1];
    EXPECT_EQ(fget_line(file, tiny, sizeof(tiny)), 1);
    // This call reads "xyz": capacity 1 keeps none of it, so it returns 0 + 1 = 1 and gives the
    // second report, whose text line is empty.
    EXPECT_EQ(fget_line(file, tiny, sizeof(tiny)), 1);
    EXPECT_STREQ(tiny, "");
    quon_fclose(file);
    EXPECT_EQ(log.text(),
              "quon_core.softfail Warning in fget_line(), string overflow.  String was:\n"
              "quon_core.softfail abc\n"
              "quon_core.softfail Warning in fget_line(), string overflow.  String was:\n"
              "quon_core.softfail \n");
}

TEST(recursive_mkdir, creates_what_precedes_a_separator)
{
    struct {
        const char* name;
        const char* path;
        std::vector<std::string> created;
        std::vector<std::string> absent;
    } rows[] = {
        {"last component is a file name", "x/y", {"x"}, {"x/y"}},
        {"trailing slash creates all", "a/b/c/", {"a", "a/b", "a/b/c"}, {}},
        {"doubled separators are skipped", "d//e/", {"d", "d/e"}, {}},
        {"backslashes separate too", "p\\q\\r", {"p", "p/q"}, {"p/q/r"}},
        {"existing ancestors are fine", "a/b/n/", {"a/b/n"}, {}},
        {"no separator creates nothing", "plain", {}, {"plain"}},
    };
    // The rows share one directory and run in order: "existing ancestors are fine" relies on a/b
    // made by the second row.
    temp_dir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = dir.path() + "/" + row.path;
        EXPECT_EQ(quon_recursive_mkdir(path.c_str(), 0700, nullptr), 1);
        for (const std::string& made : row.created) {
            EXPECT_TRUE(is_directory(dir.file(made))) << made;
            EXPECT_EQ(permission_bits(dir.file(made)), 0700) << made;
        }
        for (const std::string& missing : row.absent)
            EXPECT_FALSE(file_exists(dir.file(missing))) << missing;
    }

    // Relative paths, and a leading backslash standing for the root.
    cwd_guard cwd;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(quon_recursive_mkdir("rel/sub/", 0700), 1);
    EXPECT_TRUE(is_directory(dir.file("rel/sub")));
    // Replaces the leading "/" of the absolute directory with a backslash and ends with one, so
    // "root" itself is created as well.
    std::string backslashed = "\\" + dir.path().substr(1) + "\\root\\";
    EXPECT_EQ(quon_recursive_mkdir(backslashed.c_str(), 0700), 1);
    EXPECT_TRUE(is_directory(dir.file("root")));
}

TEST(recursive_mkdir, reports_the_failing_path)
{
    temp_dir dir;
    write_file(dir.file("f"), "not a directory");
    log_capture log;

    quon_string_buffer error;
    std::string through_file = dir.file("f/g/h");
    errno = 0;
    EXPECT_EQ(quon_recursive_mkdir(through_file.c_str(), 0700, &error), 0);
    // Creating f/g under the regular file f fails with ENOTDIR, and the error buffer receives that
    // first failing prefix rather than the whole path.
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(std::string(error.c_str()), dir.file("f/g"));

    // A path too long for a buffer must not create its cut-off prefix, and
    // the cut is reported once.
    std::string huge = dir.path() + "/" + std::string(6000, 'q') + "/";
    errno = 0;
    EXPECT_EQ(quon_recursive_mkdir(huge.c_str(), 0700, nullptr), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // Only "f" remains, so no shortened directory of q characters was made.
    EXPECT_TRUE(directory_entries(dir.path()) == std::vector<std::string>{"f"});

    EXPECT_EQ(quon_recursive_mkdir(nullptr, 0700, nullptr), 0);
    // The log must hold exactly one overflow report, quoting the path's first 100 characters,
    // followed by the null-path sanity message.
    EXPECT_EQ(log.text(), "quon_core.softfail String Buffer overflow, first few chars were ->" + huge.substr(0, 100) +
                              "<-\n"
                              "quon_core.sanity Error in quon_recursive_mkdir(), NULL path.\n");
}

TEST(writeable_directory, creates_the_directory_and_leaves_no_probe)
{
    temp_dir dir;
    std::string nested = dir.file("n/m");
    // The 0755 is ignored: both n and m come out 0700, and the empty listing shows the probe file
    // was removed.
    EXPECT_EQ(quon_create_and_check_writeable_directory(nested.c_str(), 0755, nullptr), 1);
    EXPECT_EQ(permission_bits(dir.file("n")), 0700);
    EXPECT_EQ(permission_bits(nested), 0700);
    EXPECT_TRUE(directory_entries(nested).empty());

    // The empty path is the working directory.
    cwd_guard cwd;
    ASSERT_EQ(chdir(nested.c_str()), 0);
    EXPECT_EQ(quon_create_and_check_writeable_directory("", 0700, nullptr), 1);
    EXPECT_TRUE(directory_entries(nested).empty());
}

TEST(writeable_directory, fails_where_nothing_can_be_created)
{
    temp_dir dir;
    write_file(dir.file("file"), "x");
    quon_string_buffer error;
    std::string under_file = dir.file("file/sub");
    EXPECT_EQ(quon_create_and_check_writeable_directory(under_file.c_str(), 0700, &error), 0);
    EXPECT_EQ(std::string(error.c_str()), under_file);

    // Without write permission (root ignores the bits, so the check runs as
    // an unprivileged user): the probe's name lands in the error buffer and
    // nothing is left behind.
    std::string locked = dir.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    std::string error_file = dir.file("error.txt");
    // Opens dir to every user so the unprivileged child can write error.txt beside locked, which
    // itself stays 0555.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    // The exit status is the function's result, so 0 means locked was reported unusable; the error
    // text returns through error.txt because the child's memory ends with it.
    int status = run_in_child(
        [&] {
            quon_string_buffer probe_error;
            int result = quon_create_and_check_writeable_directory(locked.c_str(), 0700, &probe_error);
            write_file(error_file, probe_error.c_str());
            return result;
        },
        true);
    EXPECT_EQ(status, 0);
    std::string probe = read_file(error_file);
    // The reported probe path is locked + "/xx" + six characters + ".qqq", 3 + 6 + 4 = 13
    // characters longer than locked; each of the six is a digit or a letter from a to v.
    ASSERT_EQ(probe.size(), locked.size() + 13) << probe;
    EXPECT_EQ(probe.substr(0, locked.size() + 3), locked + "/xx");
    for (size_t i = locked.size() + 3; i < locked.size() + 9; i++)
        EXPECT_TRUE((probe[i] >= '0' && probe[i] <= '9') || (probe[i] >= 'a' && probe[i] <= 'v')) << probe;
    EXPECT_EQ(probe.substr(locked.size() + 9), ".qqq");
    EXPECT_TRUE(directory_entries(locked).empty());

    log_capture log;
    std::string huge = dir.file(std::string(6000, 'w'));
    errno = 0;
    EXPECT_EQ(quon_create_and_check_writeable_directory(huge.c_str(), 0700, nullptr), 0);
    // A path too long for the buffer fails with ENAMETOOLONG after exactly one overflow report,
    // and no entry beginning with w, the cut path's last name, may appear.
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(log.count("quon_core.softfail String Buffer overflow, first few chars were ->" + huge.substr(0, 100) +
                        "<-\n"),
              1);
    for (const std::string& name : directory_entries(dir.path()))
        EXPECT_NE(name[0], 'w') << "a cut path was created";

    log.clear();
    EXPECT_EQ(quon_create_and_check_writeable_directory(nullptr, 0700, nullptr), 0);
    EXPECT_EQ(log.text(), "quon_core.sanity Error in quon_create_and_check_writeable_directory(), NULL path.\n");
}

TEST(lock_file, excludes_other_processes_until_released)
{
    temp_dir dir;
    std::string path = dir.file("lock.tmp");
    // The lock belongs to a process, so only a forked child can show exclusion; its exit status is
    // 1 when it got the lock and 0 when not.
    auto other_process_locks = [&] { return run_in_child([&] { return quon_lock_file(path.c_str()) >= 0; }); };

    int held = quon_lock_file(path.c_str());
    ASSERT_GE(held, 0);
    EXPECT_EQ(permission_bits(path), 0600);
    // The client that replaces the launcher by exec must not inherit it.
    EXPECT_TRUE(is_close_on_exec(held));
    // Refused to the child while held here, granted once quon_unlock_file has released it.
    EXPECT_EQ(other_process_locks(), 0);
    EXPECT_EQ(quon_unlock_file(held), 1);
    EXPECT_EQ(other_process_locks(), 1);

    // A lock held by another process goes away when that process ends.
    int ready[2], finish[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(finish), 0);
    // Flushed before forking for the same reason as in run_in_child.
    fflush(nullptr);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    // The holder locks, reports 'y' or 'n' through ready, then blocks reading finish, so the lock
    // stays held while the parent checks it; it never unlocks, leaving only its exit to release
    // the lock.
    if (holder == 0) {
        char byte = quon_lock_file(path.c_str()) >= 0 ? 'y' : 'n';
        if (write(ready[1], &byte, 1) != 1 || read(finish[0], &byte, 1) < 0)
            _exit(2);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    errno = 0;
    // The non-waiting attempt fails at once; lockf may report either EAGAIN or EACCES for a lock
    // held elsewhere.
    EXPECT_EQ(quon_lock_file(path.c_str()), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << errno;
    // The byte on finish lets the holder exit; once waitpid has reaped it, this process can take
    // the lock.
    ASSERT_EQ(write(finish[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    for (int descriptor : {ready[0], ready[1], finish[0], finish[1]})
        close(descriptor);
    int again = quon_lock_file(path.c_str());
    EXPECT_GE(again, 0);
    EXPECT_EQ(quon_unlock_file(again), 1);

    EXPECT_EQ(quon_unlock_file(-1), 0);
    // A missing parent directory makes the open fail.
    EXPECT_EQ(quon_lock_file(dir.file("missing/lock.tmp").c_str()), -1);
    // Only a regular file is a lock; a FIFO is not waited on.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("directory").c_str(), 0700), 0);
    EXPECT_EQ(quon_lock_file(dir.file("fifo").c_str()), -1);
    // EINVAL shows the FIFO was refused rather than opened.
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(quon_lock_file(dir.file("directory").c_str()), -1);
}

// What may stand at a path that must be written as a file of our own; none
// of it is followed, written through or waited on.
TEST(regular_file, what_is_planted_is_replaced_and_never_followed)
{
    temp_dir dir;
    const std::string path = dir.file("download.tmp");
    const std::string outside = dir.file("outside");
    // Each row plants something at path before quon_fopen_regular_file runs; outside is rewritten
    // with "kept" before every row, so any write through a link or second name would show there.
    struct {
        const char* name;
        std::function<int()> plant;
    } rows[] = {
        {"nothing", [] { return 0; }},
        {"an old file", [&] { return write_file(path, "old body"), 0; }},
        {"a link to another file", [&] { return symlink(outside.c_str(), path.c_str()); }},
        {"a dangling link", [&] { return symlink(dir.file("nowhere").c_str(), path.c_str()); }},
        {"a FIFO without a reader", [&] { return mkfifo(path.c_str(), 0600); }},
        {"a second name of another file", [&] { return link(outside.c_str(), path.c_str()); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(outside, "kept");
        ASSERT_EQ(row.plant(), 0);
        FILE* file = quon_fopen_regular_file(path.c_str());
        ASSERT_NE(file, nullptr) << strerror(errno);
        EXPECT_TRUE(is_close_on_exec(fileno(file)));
        EXPECT_EQ(fputs("new", file), 1);
        fclose(file);
        struct stat info;
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // A link count of 1 shows the hard-link row got a new file instead of the shared one.
        EXPECT_EQ(info.st_nlink, 1u);
        EXPECT_EQ(read_file(path), "new");
        EXPECT_EQ(read_file(outside), "kept");
        // The dangling link must not have been followed into creating its target.
        EXPECT_FALSE(file_exists(dir.file("nowhere")));
        // Removing path gives the next row an empty name to plant on.
        ASSERT_EQ(unlink(path.c_str()), 0);
    }

    // The variant for mapping: the same file of its own, readable as well.
    write_file(outside, "kept");
    ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
    int descriptor = quon_open_regular_file_rdwr(path.c_str());
    ASSERT_GE(descriptor, 0) << strerror(errno);
    EXPECT_TRUE(is_close_on_exec(descriptor));
    char back[4] = {};
    EXPECT_EQ(write(descriptor, "new", 3), 3);
    // Reading back at offset 0 what was just written shows the descriptor allows both reading and
    // writing.
    EXPECT_EQ(pread(descriptor, back, 3, 0), 3);
    EXPECT_STREQ(back, "new");
    close(descriptor);
    EXPECT_EQ(read_file(outside), "kept");
    ASSERT_EQ(unlink(path.c_str()), 0);

    // A directory at path is kept, so both variants fail with EISDIR.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(quon_open_regular_file_rdwr(path.c_str()), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(quon_fopen_regular_file(path.c_str()), nullptr);
    EXPECT_EQ(errno, EISDIR);
    ASSERT_EQ(rmdir(path.c_str()), 0);

    // The plain variant only refuses: a link stays a link, a FIFO a FIFO.
    ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
    EXPECT_EQ(quon_fopen_write_nofollow(path.c_str()), nullptr);
    EXPECT_EQ(errno, ELOOP);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(quon_fopen_write_nofollow(path.c_str()), nullptr);
    EXPECT_EQ(errno, ENXIO);
    ASSERT_EQ(unlink(path.c_str()), 0);
    write_file(path, "old body");
    FILE* file = quon_fopen_write_nofollow(path.c_str());
    ASSERT_NE(file, nullptr);
    fclose(file);
    // On a regular file the plain variant truncates like "wb", so the old body is gone.
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(read_file(outside), "kept");
}

// Reading a file someone else may have replaced: only a regular file is
// opened, through a link if need be, and nothing else is waited on.
TEST(read_regular, opens_regular_files_only_and_never_waits)
{
    temp_dir dir;
    const std::string path = dir.file("bootname.txt");
    write_file(dir.file("target"), "a2\n");
    struct {
        const char* name;
        std::function<int()> plant;
        // The link to /dev/null shows a device is refused even through a link; a dangling link
        // fails with ENOENT just like an empty name.
        int error;  // 0: opens and reads "a2\n"
    } rows[] = {
        {"a regular file", [&] { return write_file(path, "a2\n"), 0; }, 0},
        {"a link to a regular file", [&] { return symlink(dir.file("target").c_str(), path.c_str()); }, 0},
        {"a FIFO without a writer", [&] { return mkfifo(path.c_str(), 0600); }, EINVAL},
        {"a directory", [&] { return mkdir(path.c_str(), 0700); }, EINVAL},
        {"a link to a device", [&] { return symlink("/dev/null", path.c_str()); }, EINVAL},
        {"a dangling link", [&] { return symlink(dir.file("nowhere").c_str(), path.c_str()); }, ENOENT},
        {"nothing", [] { return 0; }, ENOENT},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(row.plant(), 0);
        FILE* file = quon_fopen_read_regular(path.c_str());
        if (row.error) {
            EXPECT_EQ(file, nullptr);
            EXPECT_EQ(errno, row.error);
        } else {
            ASSERT_NE(file, nullptr) << strerror(errno);
            EXPECT_TRUE(is_close_on_exec(fileno(file)));
            char line[16];
            // fget_line returns the stored length plus 1, so "a2\n" gives 3.
            EXPECT_EQ(fget_line(file, line, sizeof(line)), 3);
            EXPECT_STREQ(line, "a2");
            fclose(file);
        }
        // Clears what the row planted: rmdir for the directory row, unlink for every other entry.
        if (rmdir(path.c_str()) != 0)
            unlink(path.c_str());
    }
}

TEST(file_info, reports_type_size_and_time)
{
    temp_dir dir;
    write_file(dir.file("file"), "12345");
    // utimbuf holds the access time, then the modification time, so the file and link rows expect
    // 1234567890.
    struct utimbuf times = {1000000000, 1234567890};
    ASSERT_EQ(utime(dir.file("file").c_str(), &times), 0);
    ASSERT_EQ(symlink(dir.file("file").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct {
        const char* name;
        int exists, is_directory, is_regular_file;
        int64_t size, modification_time;
    } rows[] = {
        {"file", 1, 0, 1, 5, 1234567890},
        {"link", 1, 0, 1, 5, 1234567890},
        {"fifo", 1, 0, 0, 0, -1},
        {"", 1, 1, 0, -1, -1},
        {"missing", 0, 0, 0, -1, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Sentinel values show whether the call wrote info; for a missing path they must survive.
        quon_file_info info = {7, 7, -7, -7};
        // An empty row name stands for the directory itself.
        std::string path = *row.name ? dir.file(row.name) : dir.path();
        EXPECT_EQ(quon_filename_get_file_info(path.c_str(), &info), row.exists);
        if (!row.exists) {
            EXPECT_EQ(info.is_directory, 7);
            EXPECT_EQ(info.size, -7);
            continue;
        }
        EXPECT_EQ(info.is_directory, row.is_directory);
        EXPECT_EQ(info.is_regular_file, row.is_regular_file);
        // A negative size or time in a row skips that comparison.
        if (row.size >= 0) {
            EXPECT_EQ(info.size, row.size);
        }
        if (row.modification_time >= 0) {
            EXPECT_EQ(info.modification_time, row.modification_time);
        }
    }
    log_capture log;
    // A null info is misuse: 0 and a sanity message naming the null destination.
    EXPECT_EQ(quon_filename_get_file_info(dir.file("file").c_str(), nullptr), 0);
    EXPECT_EQ(log.text(), "quon_core.sanity Error in quon_filename_get_file_info(), NULL dest.\n");
}

TEST(file_utils, descriptors_are_close_on_exec)
{
    temp_dir dir;
    write_file(dir.file("existing"), "text");
    // Read, write, append and update modes, plus one already carrying glibc's "e", must each come
    // back close-on-exec.
    for (const char* mode : {"rb", "r", "wb", "a+", "r+b", "re"}) {
        SCOPED_TRACE(mode);
        FILE* file = quon_fopen(dir.file("existing").c_str(), mode);
        ASSERT_TRUE(file);
        EXPECT_TRUE(is_close_on_exec(fileno(file)));
        quon_fclose(file);
    }
    EXPECT_FALSE(quon_fopen(dir.file("missing").c_str(), "rb"));
    // A null file must be ignored.
    quon_fclose(nullptr);
}

TEST(file_utils, cwd_unlink_and_chdir_pass_results_through)
{
    temp_dir dir;
    cwd_guard cwd;
    EXPECT_EQ(quon_chdir(dir.path().c_str()), 0);
    char here[4096];
    ASSERT_EQ(quon_getcwd(here, sizeof(here)), here);
    EXPECT_EQ(std::string(here), dir.path());
    // A two-byte buffer cannot hold the directory, so getcwd's null result comes back unchanged.
    EXPECT_EQ(quon_getcwd(here, 2), nullptr);
    EXPECT_EQ(quon_chdir("missing"), -1);
    write_file("gone", "x");
    EXPECT_EQ(quon_unlink("gone"), 0);
    EXPECT_FALSE(file_exists("gone"));
    errno = 0;
    // The second unlink's ENOENT reaches the caller.
    EXPECT_EQ(quon_unlink("gone"), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(replacement, commit_swaps_in_the_new_content)
{
    temp_dir dir;
    std::string path = dir.file("launcher.cfg");
    // The new version has the old one's permission bits whatever the umask,
    // from the moment it is created; only a new file takes 0644 less the
    // umask.
    struct {
        const char* name;
        mode_t mask;
        int old_mode;  // -1: no old file
        int mode;
    } rows[] = {
        {"new file, umask 022", 022, -1, 0644},
        {"new file, umask 077", 077, -1, 0600},
        {"a private file stays private", 022, 0600, 0600},
        {"group bits survive a strict umask", 077, 0640, 0640},
    };
    // Each row starts with path removed and its own umask: without an old file the temporary takes
    // 0644 less the umask, 0644 under 022 and 0600 under 077; with one its bits are kept even when
    // the umask would strip them, as 0640 under 077.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        umask_guard guard(row.mask);
        unlink(path.c_str());
        if (row.old_mode >= 0) {
            write_file(path, "old");
            ASSERT_EQ(chmod(path.c_str(), (mode_t)row.old_mode), 0);
        }
        quon_string_buffer temporary;
        FILE* file = quon_open_replacement(path.c_str(), temporary);
        ASSERT_TRUE(file);
        EXPECT_TRUE(is_close_on_exec(fileno(file)));
        std::string name = temporary.c_str();
        // The temporary is path + ".tmp-" + six characters, 5 + 6 = 11 longer than path.
        EXPECT_EQ(name.substr(0, path.size() + 5), path + ".tmp-");
        EXPECT_EQ(name.size(), path.size() + 11);
        EXPECT_EQ(permission_bits(name), row.mode);
        fputs("new content", file);
        fflush(file);
        // Until the commit, the file keeps its old content.
        EXPECT_EQ(read_file(path), row.old_mode >= 0 ? "old" : "");
        EXPECT_EQ(quon_commit_replacement(file, temporary.c_str(), path.c_str()), 1);
        EXPECT_EQ(read_file(path), "new content");
        EXPECT_EQ(permission_bits(path), row.mode);
        // Only launcher.cfg remains, so the temporary was renamed, not copied.
        EXPECT_TRUE(directory_entries(dir.path()) == std::vector<std::string>{"launcher.cfg"});
    }

    // A file that did not exist yet, named without a directory.
    cwd_guard cwd;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    quon_string_buffer temporary;
    FILE* file = quon_open_replacement("bootname.txt", temporary);
    ASSERT_TRUE(file);
    fputs("client_v2", file);
    EXPECT_EQ(quon_commit_replacement(file, temporary.c_str(), "bootname.txt"), 1);
    EXPECT_EQ(read_file(dir.file("bootname.txt")), "client_v2");
}

TEST(replacement, failures_keep_the_old_file_and_remove_the_temporary)
{
    temp_dir dir;
    std::string path = dir.file("update_manifest.lst");
    write_file(path, "old manifest");

    // The rename fails: the target is a directory that is not empty.
    std::string blocked = dir.file("blocked");
    ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
    write_file(blocked + "/inside", "x");
    quon_string_buffer temporary;
    // Opening succeeds for a directory path because only the rename fails; the commit then returns
    // 0, removes the temporary and leaves the directory.
    FILE* file = quon_open_replacement(blocked.c_str(), temporary);
    ASSERT_TRUE(file);
    fputs("data", file);
    EXPECT_EQ(quon_commit_replacement(file, temporary.c_str(), blocked.c_str()), 0);
    EXPECT_FALSE(file_exists(temporary.c_str()));
    EXPECT_TRUE(is_directory(blocked));

    // Writing fails for want of room: a file size limit stands in for a full
    // disk, in a child so that the limit does not outlive the case.
    int status = run_in_child([&] {
        // With SIGXFSZ ignored, writing past the 100-byte limit fails with an error instead of
        // killing the child; the commit's 0 becomes exit status 0.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {100, 100};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        quon_string_buffer name;
        FILE* replacement = quon_open_replacement(path.c_str(), name);
        if (!replacement)
            return 3;
        std::string big(100000, 'm');
        fwrite(big.data(), 1, big.size(), replacement);
        return quon_commit_replacement(replacement, name.c_str(), path.c_str());
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(path), "old manifest");
    // Two entries, the manifest and blocked, show the child's temporary was removed.
    EXPECT_EQ(directory_entries(dir.path()).size(), 2u);

    // A directory that does not exist gives no file and no name.
    temporary.assign("stale");
    errno = 0;
    EXPECT_FALSE(quon_open_replacement(dir.file("missing/file").c_str(), temporary));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(temporary.length(), 0);

    log_capture log;
    // A null file is misuse: 0, the manifest untouched and a sanity message.
    EXPECT_EQ(quon_commit_replacement(nullptr, "", path.c_str()), 0);
    EXPECT_EQ(read_file(path), "old manifest");
    EXPECT_TRUE(log.contains("quon_core.sanity Error in quon_commit_replacement(), NULL file or path.\n"));
}

TEST(replacement, fsync_directory_of_finds_the_directory)
{
    temp_dir dir;
    cwd_guard cwd;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    struct {
        std::string path;
        int result;
    } rows[] = {
        {dir.file("file"), 1},
        {"bare_name", 1},
        {"/at_root", 1},
        {dir.file("missing/file"), 0},
    };
    // A bare name syncs ".", "/at_root" the root directory, and a file under a missing directory
    // gives 0; the file itself need not exist.
    for (const auto& row : rows)
        EXPECT_EQ(quon_fsync_directory_of(row.path.c_str()), row.result) << row.path;
}

// The hint flushes what the stream holds, so the file has it at once; a
// range it cannot name is refused without touching the stream.
TEST(writeback, start_writeback_flushes_the_stream_first)
{
    temp_dir dir;
    FILE* file = quon_fopen(dir.file("out").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fputs("written so far", file);
    // fputs leaves the text in the stdio buffer, so the file still reads empty until the hint
    // flushes it.
    EXPECT_EQ(read_file(dir.file("out")), "");
    EXPECT_EQ(quon_start_writeback(file, 0, 14), 1);
    EXPECT_EQ(read_file(dir.file("out")), "written so far");
    // An empty range, a negative offset and a null file each give 0.
    EXPECT_EQ(quon_start_writeback(file, 0, 0), 0);
    EXPECT_EQ(quon_start_writeback(file, -1, 14), 0);
    EXPECT_EQ(quon_start_writeback(nullptr, 0, 14), 0);
    quon_fclose(file);
}
