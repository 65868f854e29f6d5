/*
 * Checks the logging layer by what it writes: the facility and level prefix of quon_log and its
 * verbosity, suppression and on/off switches, the length cut of log_printf, and how quon_logfile
 * and quon_signal_safe_logfile announce, redirect and report. Tests that watch standard output
 * point descriptor 1 at a temporary file with dup and dup2, and put it back before they read the
 * file. Global switches that a test changes are set back before it ends, by verbosity_guard or by
 * explicit stores.
 */
#include "base/log.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

// Saves verbosity_level when built and restores it when destroyed, so the table's settings do not
// leak into later tests, even when the test returns early.
struct verbosity_guard {
    int saved = verbosity_level;
    ~verbosity_guard() { verbosity_level = saved; }
};

}  // namespace

TEST(log, prefixes_and_filters_by_level_and_verbosity)
{
    log_capture log;
    verbosity_guard guard;
    // The rows expect the facility name, then each set level name joined by dots, then the text.
    // INFO prints at verbosity 3 but not 2, and SOFTFAIL at 1 but not 0. A row with no level bits
    // prints nothing, facility 4242 shows as quon_unknown, and SOFTFAIL|INFO at verbosity 2 is
    // dropped as a whole.
    struct {
        int verbosity;
        int levels;
        int facility;
        const char* expected;
    } rows[] = {
        {3, QUON_LOG_INFO, QUON_CLIENT_CONFIGDIR, "quon_client_configdir.info x\n"},
        {2, QUON_LOG_INFO, QUON_CLIENT_CONFIGDIR, ""},
        {1, QUON_LOG_SOFTFAIL, QUON_CORE, "quon_core.softfail x\n"},
        {0, QUON_LOG_SOFTFAIL, QUON_CORE, ""},
        {3, 0, QUON_CORE, ""},
        {3, QUON_LOG_HARDFAIL | QUON_LOG_SOFTFAIL, QUON_CORE, "quon_core.hardfail.softfail x\n"},
        {3, QUON_LOG_SOFTFAIL, 4242, "quon_unknown.softfail x\n"},
        {2, QUON_LOG_SOFTFAIL | QUON_LOG_INFO, QUON_CORE, ""},
        {3, QUON_LOG_SOFTFAIL | QUON_LOG_INFO, QUON_CORE, "quon_core.softfail.info x\n"},
        {3, QUON_LOG_FERR, QUON_UPDATER, "quon_updater.ferr x\n"},
    };
    for (const auto& row : rows) {
        // The capture is emptied for each row, so each expectation sees only that row's output.
        log.clear();
        verbosity_level = row.verbosity;
        quon_log("x", row.levels, row.facility);
        EXPECT_EQ(log.text(), row.expected) << row.levels << " at verbosity " << row.verbosity;
    }
    log.clear();
    // A null message prints as (null) after the usual prefix.
    quon_log(nullptr, QUON_LOG_SOFTFAIL, QUON_CORE);
    EXPECT_EQ(log.text(), "quon_core.softfail (null)\n");
}

TEST(log, suppressed_levels_and_disabled_logging_write_nothing)
{
    log_capture log;
    suppressed_levels = QUON_LOG_PERR;
    // With PERR suppressed, a message that carries only PERR is dropped, while one that also
    // carries SOFTFAIL is written with both names, softfail first.
    quon_log("gone", QUON_LOG_PERR, QUON_HTTP);
    quon_log("kept", QUON_LOG_PERR | QUON_LOG_SOFTFAIL, QUON_HTTP);
    suppressed_levels = 0;
    // Turning logging off drops even a softfail; both switches are set back before the check.
    logging_enabled = 0;
    quon_log("gone", QUON_LOG_SOFTFAIL, QUON_HTTP);
    logging_enabled = 1;
    EXPECT_EQ(log.text(), "quon_http.softfail.perr kept\n");
}

TEST(log, log_printf_cuts_at_10239_characters)
{
    log_capture log;
    std::string huge(20000, 'z');
    log_printf("%s", huge.c_str());
    // Of 20000 characters only the first 10239 reach the log, and no newline is added.
    EXPECT_EQ(log.text(), std::string(10239, 'z'));
}

TEST(log, destination_changes_are_announced)
{
    temp_dir dir;
    std::string first = dir.file("first.txt");
    std::string second = dir.file("second.txt");
    quon_logfile logfile;
    ASSERT_EQ(logfile.open(first.c_str()), 1);
    logfile.write("one\n");
    // Reopening the same path counts as a new destination: the old file gets the opening notice
    // and the reopened one the redirect notice, which is why first.txt holds both lines before the
    // switch to second.txt.
    ASSERT_EQ(logfile.open(first.c_str()), 1);
    ASSERT_EQ(logfile.open(second.c_str()), 1);
    EXPECT_EQ(read_file(first), "one\n(warning - opening new logfile '" + first +
                                    "', automatically closing this one)\n(warning - output redirected from "
                                    "previous logfile '" +
                                    first + "')\n(warning - opening new logfile '" + second +
                                    "', automatically closing this one)\n");
    EXPECT_EQ(read_file(second), "(warning - output redirected from previous logfile '" + first + "')\n");
    EXPECT_STREQ(logfile.current_path(), second.c_str());
}

TEST(log, a_closed_log_auto_opens_standard_output)
{
    // Point standard output at a file for the length of the test.
    temp_dir dir;
    std::string out = dir.file("stdout.txt");
    // Buffered output is flushed before descriptor 1 moves, so it does not end up in the test's
    // file.
    fflush(stdout);
    int saved = dup(1);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
    {
        // The logfile is destroyed inside the block, while descriptor 1 still points at the file.
        quon_logfile logfile;
        // Writing before any open makes the logfile open standard output itself, behind a warning
        // line; the open that follows announces itself there and marks the new file as redirected
        // from stdout.
        logfile.write("first\n");
        logfile.open(dir.file("log.txt").c_str());
    }
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(read_file(out), "(warning - auto open of stdout for logging)\nfirst\n(warning - opening new logfile '" +
                                  dir.file("log.txt") + "', automatically closing this one)\n");
    EXPECT_EQ(read_file(dir.file("log.txt")), "(warning - output redirected from previously opened stdout)\n");
}

TEST(log, an_unopenable_log_falls_back_to_standard_output)
{
    // A directory cannot be opened for writing, not even by root.
    temp_dir dir;
    std::string out = dir.file("stdout.txt");
    int saved = dup(1);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
    int opened;
    {
        quon_logfile logfile;
        // Announcements are off only for the failed open, so nothing about it is written; the
        // write that follows falls back to standard output and warns as usual.
        logfile.set_announce(0);
        opened = logfile.open(dir.path().c_str());
        logfile.set_announce(1);
        logfile.write("still logged\n");
    }
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(read_file(out), "(warning - auto open of stdout for logging)\nstill logged\n");
}

TEST(log, open_logfile_writes_a_time_stamped_line)
{
    temp_dir dir;
    std::string path = dir.file("log.txt");
    // open_logfile is checked through the global logfile; with announcements off, the file should
    // hold only its line.
    quon_global_logfile().set_announce(0);
    open_logfile(path.c_str());
    quon_global_logfile().open(nullptr);
    quon_global_logfile().set_announce(1);
    std::string text = read_file(path);
    // The expected line is 14 digits followed by the 19 characters of ": Opening logfile." and its
    // newline.
    ASSERT_EQ(text.size(), 14u + 19u) << text;
    for (int i = 0; i < 14; i++)
        EXPECT_TRUE(isdigit((unsigned char)text[i])) << text;
    EXPECT_EQ(text.substr(14), ": Opening logfile.\n");
}

TEST(log, write_failures_are_reported_once_per_run)
{
    log_capture log;
    quon_signal_safe_logfile broken;  // never opened: every write fails with EBADF
    // Two failures in a row give a single report.
    EXPECT_EQ(broken.write("a"), 0);
    EXPECT_EQ(broken.write("b"), 0);
    const std::string report = "quon_sigsafe_logfile.softfail Error in quon_signal_safe_logfile::write(), write failed.";
    EXPECT_EQ(log.count(report), 1);

    // A write that succeeds ends the run of failures: the next one is
    // reported again.
    temp_dir dir;
    ASSERT_EQ(broken.open(dir.file("log.txt").c_str()), 1);
    EXPECT_EQ(broken.write("c"), 1);
    // /dev/full accepts the open but fails every write, so a new run of failures starts and brings
    // a second report.
    ASSERT_EQ(broken.open("/dev/full"), 1);
    EXPECT_EQ(broken.write("d"), 0);
    EXPECT_EQ(broken.write("e"), 0);
    EXPECT_EQ(log.count(report), 2);
    // Only the successful write reached the file.
    EXPECT_EQ(read_file(dir.file("log.txt")), "c");
}

TEST(log, a_null_file_name_is_refused)
{
    log_capture log;
    quon_signal_safe_logfile file;
    // A null name makes open fail, leaves the file closed and logs a sanity report.
    EXPECT_EQ(file.open(nullptr), 0);
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(log.text(), "quon_sigsafe_logfile.sanity Error in quon_signal_safe_logfile::open(), NULL filename.\n");
}
