/*
 * Tests how the per-user config directory is chosen, created and entered. Each test gets a fresh
 * home and working directory inside a temporary directory and calls one of
 * quon_client_cd_to_config_directory, quon_client_set_up_config_directory or
 * check_config_directory. Results are read back through quon_client_get_config_directory, the
 * working directory, permission bits and the "Checking config directory" log lines. The expected
 * candidate order is $HOME/.name, the working directory's .name, /tmp/name, then the working
 * directory's plain name, with a rejected candidate marked " [FAIL]". Set-ups whose outcome
 * depends on permission bits run in a forked child that drops root first.
 */
#include "base/config_dir.h"

#include <functional>
#include <grp.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

// Used both as the user and group the child drops to and as the foreign owner in the ownership
// rows.
const uid_t unprivileged_id = 65534;

// Runs body in a forked child and returns its exit status (-1 if it did not
// exit). A root test process first becomes an unprivileged user there, for
// whom permission bits mean something. The child's set-up state dies with
// it, and _exit keeps it from tearing down the parent's fixtures.
int run_unprivileged(const std::function<int()>& body)
{
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    fflush(nullptr);
    pid_t child = fork();
    // A failed fork reports -1, the same as a child that did not exit normally.
    if (child < 0)
        return -1;
    if (child == 0) {
        // Supplementary groups and the group go before setuid, because after setuid the process
        // may no longer change them. Exit status 99 marks a failed drop, which no test expects.
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(unprivileged_id) != 0 || setuid(unprivileged_id) != 0))
            _exit(99);
        // body's result becomes the exit status, so only its low eight bits reach the parent.
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keeps the permission bits together with setuid, setgid and sticky, so 0700 and 01700 differ.
// Returns -1 when stat fails.
int permission_bits(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? (int)(status.st_mode & 07777) : -1;
}

// Compares device and inode after following links, so two spellings of one directory, such as "."
// and an absolute path, match.
bool same_entry(const std::string& a, const std::string& b)
{
    struct stat first, second;
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Returns "(none)" when nothing is recorded, so comparisons print a readable value instead of
// dereferencing null.
std::string recorded()
{
    const char* path = quon_client_get_config_directory();
    return path ? path : "(none)";
}

// The "Checking config directory" lines of a log, in order.
std::vector<std::string> checked(const std::string& log)
{
    // The marker includes the log category, so only this logger's check lines are collected. What
    // follows it is the candidate, possibly with " [FAIL]".
    const std::string marker = "quon_client_configdir.info Checking config directory: ";
    std::vector<std::string> lines;
    // Searching again from at + 1 moves past the match just taken.
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        size_t start = at + marker.size();
        // A last line without a newline makes find return npos, and substr then takes the rest of
        // the log.
        lines.push_back(log.substr(start, log.find('\n', start) - start));
    }
    return lines;
}

// A home and a working directory of their own for each test; HOME and the
// working directory are given back afterwards.
class config_dir : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* home = getenv("HOME");
        // Records whether HOME existed at all, so TearDown can unset it rather than leave it set
        // to an empty string.
        had_home_ = home != nullptr;
        saved_home_ = home ? home : "";
        ASSERT_TRUE(getcwd(saved_cwd_, sizeof(saved_cwd_)));
        char canonical[PATH_MAX];
        // The temporary path is canonicalised so expected paths compare equal to what getcwd
        // reports inside them.
        ASSERT_TRUE(realpath(dir_.path().c_str(), canonical));
        root_ = canonical;
        home_ = root_ + "/home";
        work_ = root_ + "/work";
        // Both directories are private from the start, so they pass the ownership and permission
        // checks expected of candidates.
        ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(work_.c_str(), 0700), 0);
        // HOME and the working directory are process-wide; TearDown puts both back.
        setenv("HOME", home_.c_str(), 1);
        ASSERT_EQ(chdir(work_.c_str()), 0);
    }

    void TearDown() override
    {
        // Leaves the test's directories first, since a passing test may have left the process
        // inside one.
        EXPECT_EQ(chdir(saved_cwd_), 0);
        if (had_home_)
            setenv("HOME", saved_home_.c_str(), 1);
        else
            unsetenv("HOME");
    }

    temp_dir dir_;
    std::string root_, home_, work_;
    bool had_home_ = false;
    std::string saved_home_;
    char saved_cwd_[PATH_MAX];
};

}  // namespace

TEST_F(config_dir, fresh_home_is_chosen_and_entered)
{
    log_capture log;
    quon_string_buffer reason;
    // A return of 1 means a directory was chosen and entered.
    ASSERT_EQ(quon_client_cd_to_config_directory("Brimvale", reason), 1);
    std::string chosen = home_ + "/.Brimvale";
    EXPECT_EQ(checked(log.text()), std::vector<std::string>{chosen});
    EXPECT_EQ(log.count("quon_client_configdir.info quon_client_set_up_config_directory() - got final config "
                        "directory '" + chosen + "'\n"),
              1);
    EXPECT_EQ(recorded(), chosen);
    // The created directory must be private to its owner.
    EXPECT_EQ(permission_bits(chosen), 0700);
    char here[PATH_MAX];
    ASSERT_TRUE(getcwd(here, sizeof(here)));
    EXPECT_EQ(std::string(here), chosen);
    // On success nothing is appended to reason.
    EXPECT_EQ(reason.length(), 0);
}

TEST_F(config_dir, candidates_are_tried_in_order)
{
    // The /tmp candidate is real, so its name is this process's own.
    const std::string name = "brimvale-configdir-test-" + std::to_string(getpid());
    const std::string in_tmp = "/tmp/" + name;
    const std::string home_file = root_ + "/home_is_a_file";
    // A regular file as HOME makes the first candidate fail, because no directory can be created
    // beneath a file.
    write_file(home_file, "x");
    setenv("HOME", home_file.c_str(), 1);
    const std::string hidden = work_ + "/." + name, plain = work_ + "/" + name;
    // Each row starts from no candidates at all. The /tmp candidate is shared with the real system
    // and is removed again at the end.
    auto remove_candidates = [&] {
        EXPECT_EQ(system(("rm -rf '" + hidden + "' '" + plain + "' '" + in_tmp + "'").c_str()), 0);
    };
    // A regular file where a candidate directory would go makes that candidate fail.
    auto block = [](const std::string& path) { write_file(path, "a file where a directory would go"); };
    struct {
        const char* name;
        std::function<void()> prepare;
        std::string chosen;  // empty: every candidate fails
    } rows[] = {
        {"unusable home falls back to the working directory", [] {}, hidden},
        {"then to /tmp", [&] { block(hidden); }, in_tmp},
        {"a world-writable /tmp candidate is refused",
         [&] {
             block(hidden);
             // chmod after mkdir sets 0777 exactly, whatever the umask removed from mkdir's mode.
             ASSERT_EQ(mkdir(in_tmp.c_str(), 0700), 0);
             ASSERT_EQ(chmod(in_tmp.c_str(), 0777), 0);
         },
         plain},
        {"nothing usable",
         [&] {
             block(hidden);
             block(in_tmp);
             block(plain);
         },
         ""},
    };
    // The order the tests expect candidates to be tried in.
    const std::vector<std::string> order = {home_file + "/." + name, hidden, in_tmp, plain};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A successful row leaves the process inside the chosen directory, so each row starts
        // again from work_.
        ASSERT_EQ(chdir(work_.c_str()), 0);
        remove_candidates();
        row.prepare();
        log_capture log;
        quon_string_buffer reason;
        // A prefix shows that a failure appends its reason instead of replacing the contents.
        reason.append("Reason: ");
        int result = quon_client_cd_to_config_directory(name.c_str(), reason);
        std::vector<std::string> expected;
        // Every candidate before the chosen one is marked " [FAIL]" and the list stops at the
        // chosen one. For "then to /tmp" that gives the home entry failing, hidden failing, then
        // in_tmp. An empty chosen gives all four failing.
        for (const std::string& candidate : order) {
            bool is_chosen = candidate == row.chosen;
            expected.push_back(candidate + (is_chosen ? "" : " [FAIL]"));
            if (is_chosen)
                break;
        }
        EXPECT_EQ(checked(log.text()), expected);
        if (row.chosen.empty()) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(std::string(reason.c_str()), "Reason: unable to get at system config directory");
            EXPECT_TRUE(log.contains("quon_client_configdir.ferr quon_client_set_up_config_directory() - Giving "
                                     "up.  Cannot create config directory.\n"));
            continue;
        }
        EXPECT_EQ(result, 1);
        EXPECT_EQ(recorded(), row.chosen);
        // Recorded absolute, so a path built from it still reaches the
        // directory once the process is inside it.
        EXPECT_TRUE(same_entry(".", row.chosen));
        // Writes through the recorded path while inside the directory; this works only because the
        // recorded path is absolute.
        write_file(recorded() + "/launcher.cfg", "x");
        EXPECT_TRUE(file_exists(row.chosen + "/launcher.cfg"));
        EXPECT_EQ(permission_bits(row.chosen), 0700);
    }
    remove_candidates();
}

TEST_F(config_dir, unwritable_and_empty_home_fall_back)
{
    // As root the bits would not stop the writes, and "/." + name would land
    // in the real root; the set-up therefore runs as an unprivileged user.
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    // The home can be read and entered but not written, so $HOME/.Brimvale cannot be created.
    ASSERT_EQ(chmod(home_.c_str(), 0555), 0);
    if (geteuid() == 0) {
        // As root the child runs as unprivileged_id, which needs to own work_ to create .Brimvale
        // there.
        ASSERT_EQ(chown(work_.c_str(), unprivileged_id, unprivileged_id), 0);
    }
    struct {
        const char* name;
        std::string home;
        std::string first_check;
    } rows[] = {
        {"read-only home", home_, home_ + "/.Brimvale [FAIL]"},
        {"empty HOME", "", "/.Brimvale [FAIL]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log_capture log;
        // The child's recorded path dies with it, so it is passed back through a file.
        std::string result_file = work_ + "/recorded.txt";
        int status = run_unprivileged([&] {
            setenv("HOME", row.home.c_str(), 1);
            int result = quon_client_set_up_config_directory("Brimvale");
            write_file(result_file, recorded());
            return result;
        });
        // 1 is quon_client_set_up_config_directory's result passed through the child's exit
        // status.
        EXPECT_EQ(status, 1);
        // The home candidate fails and the working directory's hidden candidate is taken.
        EXPECT_EQ(checked(log.text()), (std::vector<std::string>{row.first_check, work_ + "/.Brimvale"}));
        EXPECT_EQ(read_file(result_file), work_ + "/.Brimvale");
    }
}

TEST_F(config_dir, unset_home_tries_nothing)
{
    // With HOME unset, no candidate is tried at all.
    unsetenv("HOME");
    log_capture log;
    quon_string_buffer reason;
    reason.append("Reason: ");
    EXPECT_EQ(quon_client_cd_to_config_directory("Brimvale", reason), 0);
    EXPECT_EQ(std::string(reason.c_str()), "Reason: unable to get at system config directory");
    EXPECT_TRUE(log.contains("quon_client_configdir.sanity Error in quon_client_set_up_config_directory(), unable "
                             "to fetch home directory - please set HOME environment variable and restart.\n"));
    EXPECT_TRUE(checked(log.text()).empty());
    // A null base name is refused with 0.
    EXPECT_EQ(quon_client_set_up_config_directory(nullptr), 0);
}

TEST_F(config_dir, a_second_set_up_is_reported_and_replaces_the_path)
{
    log_capture log;
    ASSERT_EQ(quon_client_set_up_config_directory("First"), 1);
    // Cleared so only the second call's lines are inspected.
    log.clear();
    ASSERT_EQ(quon_client_set_up_config_directory("Second"), 1);
    EXPECT_TRUE(log.contains("quon_client_configdir.sanity Error in quon_client_set_up_config_directory(), attempt "
                             "to change config directory path after initial configuration.\n"));
    EXPECT_TRUE(log.contains("quon_client_configdir.info Old path '" + home_ + "/.First', new base name 'Second'\n"));
    // Despite the reported error, the second set-up still replaces the recorded path.
    EXPECT_EQ(recorded(), home_ + "/.Second");
}

TEST_F(config_dir, existing_directories_must_be_private)
{
    // Rows that change ownership need chown, which only root may use here.
    const bool root = geteuid() == 0;
    const std::string good = root_ + "/good";
    // Private target for the rows that test symbolic links.
    ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
    auto make = [](const std::string& path, mode_t mode) {
        // mkdir then chmod sets each mode exactly, without the umask's influence.
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    };
    struct {
        const char* name;
        std::function<void(const std::string&)> prepare;
        int usable;
        bool needs_root;  // foreign ownership needs chown
    } rows[] = {
        {"new directory", [](const std::string&) {}, 1, false},
        {"existing private directory", [&](const std::string& p) { make(p, 0700); }, 1, false},
        {"group-writable", [&](const std::string& p) { make(p, 0770); }, 0, false},
        {"world-writable", [&](const std::string& p) { make(p, 0707); }, 0, false},
        {"sticky like /tmp", [&](const std::string& p) { make(p, 01777); }, 0, false},
        {"regular file", [](const std::string& p) { write_file(p, "x"); }, 0, false},
        {"own link to a private directory",
         [&](const std::string& p) { ASSERT_EQ(symlink(good.c_str(), p.c_str()), 0); }, 1, false},
        {"owned by another user",
         [&](const std::string& p) {
             make(p, 0700);
             ASSERT_EQ(chown(p.c_str(), unprivileged_id, unprivileged_id), 0);
         },
         0, true},
        {"another user's link to a private directory",
         [&](const std::string& p) {
             ASSERT_EQ(symlink(good.c_str(), p.c_str()), 0);
             // lchown changes the owner of the link itself, not its target. Refusal therefore
             // shows that the link's owner is checked.
             ASSERT_EQ(lchown(p.c_str(), unprivileged_id, unprivileged_id), 0);
         },
         0, true},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Skipped rows also skip the index, so candidate names stay unique for the rows that run.
        if (row.needs_root && !root)
            continue;
        std::string path = root_ + "/candidate" + std::to_string(index++);
        row.prepare(path);
        log_capture log;
        EXPECT_EQ(check_config_directory(path.c_str()), row.usable);
        // Each check writes exactly one log line, with " [FAIL]" when the candidate is refused.
        EXPECT_EQ(log.text(), "quon_client_configdir.info Checking config directory: " + path +
                                  (row.usable ? "" : " [FAIL]") + "\n");
    }
}

TEST_F(config_dir, an_over_long_home_is_cut_reported_and_passed_over)
{
    // 6100 characters are more than the log buffer can hold.
    const std::string long_home = home_ + "/" + std::string(6100, 'h');
    setenv("HOME", long_home.c_str(), 1);
    log_capture log;
    ASSERT_EQ(quon_client_set_up_config_directory("Brimvale"), 1);
    std::vector<std::string> lines = checked(log.text());
    // Two checks are expected: the cut home candidate, then the working directory's hidden
    // candidate.
    ASSERT_EQ(lines.size(), 2u) << log.text();
    // The candidate is cut at the buffer's capacity, and so is the line that
    // names it, which leaves no room for its " [FAIL]".
    EXPECT_EQ(lines[0], long_home.substr(0, 5999 - strlen("Checking config directory: ")));
    EXPECT_EQ(lines[1], work_ + "/.Brimvale");
    // The overflow report quotes the start of the text that did not fit.
    EXPECT_TRUE(log.contains("quon_core.softfail String Buffer overflow, first few chars were ->" + home_.substr(0, 10)))
        << log.text();
    EXPECT_EQ(recorded(), work_ + "/.Brimvale");
}
