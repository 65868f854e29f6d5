// The boot sequencer's clock, tick by tick, and what it does when the
// updater lock cannot be had. A process makes one boot attempt at most, so
// every run of steps happens in a child process of its own.

#include "launcher/boot_sequence.h"

#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/file_utils.h"
#include "launcher/startup.h"
#include "tests/support/e2e.h"
#include "tests/support/test_support.h"

namespace {

const int step_limit = 200;
const int updater_started_status = 255;

struct step_record {
    int calls;
    int gave_up_at;
    int updater_started;
    // Where the lines for the window go, one per line.
    const char* lines_path;
};

void note_give_up(void* context, const char* first_line, const char* second_line)
{
    step_record* record = (step_record*)context;
    if (!record->gave_up_at)
        record->gave_up_at = record->calls;
    write_file(record->lines_path, std::string(first_line) + "\n" + second_line + "\n");
}

void note_updater_start(void* context)
{
    ((step_record*)context)->updater_started = 1;
}

class boot_sequence : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string executables = home_.file("executables");
        ASSERT_EQ(mkdir(executables.c_str(), 0700), 0);
        executables_dir.assign(executables.c_str());
        manifest_path.assign((executables + "/update_manifest.lst").c_str());
        lock_path.assign((executables + "/lock.tmp").c_str());
        bootname_path.assign(home_.file("bootname.txt").c_str());
    }

    // Steps a fresh sequencer in a child until it gives up. With
    // update_finished the child holds the updater lock and its update run
    // is over; otherwise it lacks the lock. The call on which it gave up, 0
    // when it never did, or updater_started_status.
    int give_up_call(bool update_finished)
    {
        fflush(nullptr);
        pid_t child = fork();
        if (child < 0)
            return -1;
        if (child == 0) {
            updater_lock_fd = update_finished ? quon_lock_file(lock_path.c_str()) : -1;
            updater_finished = update_finished ? 1 : 0;
            step_record record = {0, 0, 0, lines_path_.c_str()};
            boot_sequence_hooks hooks = {&record, note_updater_start, note_give_up};
            int tick_ms = 0;
            while (record.calls < step_limit && !record.gave_up_at && !record.updater_started) {
                record.calls++;
                run_boot_sequence_step(&tick_ms, 0, hooks);
            }
            _exit(record.updater_started ? updater_started_status : record.gave_up_at);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

    // The lines the last give-up handed to the window.
    std::string window_lines() const { return read_file(lines_path_); }

    temp_dir home_;
    std::string lines_path_ = home_.file("window_lines.txt");
};

}  // namespace

// The boot waits for the first tick above 1000 ms, the 51st; another
// launcher holding the lock is given up on at the first above 3000 ms, the
// 151st.
TEST_F(boot_sequence, gives_up_on_the_51st_and_the_151st_tick)
{
    log_capture log;
    EXPECT_EQ(give_up_call(true), 51) << log.text();
    EXPECT_TRUE(log.contains("Sorry, no executables found - cannot start game.\n"));
    EXPECT_EQ(window_lines(), "Sorry, no executables found - cannot start game.\n"
                              "This launcher will attempt to download one if you restart it.\n");

    int held = quon_lock_file(lock_path.c_str());
    ASSERT_GE(held, 0);
    log.clear();
    EXPECT_EQ(give_up_call(false), 151) << log.text();
    EXPECT_TRUE(log.contains("Sorry, it looks like there's another version of the launcher downloading\n"));
    EXPECT_FALSE(log.contains("no executables found"));
    EXPECT_EQ(window_lines(), "Sorry, it looks like there's another version of the launcher downloading\n"
                              "updates right now.  Please try again when it's finished.\n");
    quon_unlock_file(held);
}

TEST_F(boot_sequence, an_image_that_cannot_start_gives_up_with_the_second_block)
{
    std::string image = std::string(executables_dir.c_str()) + "/a1";
    write_file(image, "not a program\n");
    ASSERT_EQ(e2e_write_local_manifest(manifest_path.c_str(), {e2e_entry_for_file(image, "a1")}), 1);
    log_capture log;
    EXPECT_EQ(give_up_call(true), 51) << log.text();
    EXPECT_TRUE(log.contains("Boot exec for filename '" + image + "' failed.\n")) << log.text();
    EXPECT_FALSE(log.contains("no executables found"));
    EXPECT_EQ(window_lines(), "Sorry, no valid executables found - cannot start game.\n"
                              "If this message continues to occur, please notify the game admin.\n");
}

// Nothing but a regular file can hold the lock: whatever stands there
// instead means no update can run, which is said as such, and the boot goes
// ahead on time rather than waiting for a launcher that is not there.
TEST_F(boot_sequence, a_lock_file_that_is_not_a_regular_file_is_named_and_the_boot_goes_ahead)
{
    struct {
        const char* name;
        int (*plant)(const char* path);
    } rows[] = {
        {"a directory", [](const char* path) { return mkdir(path, 0700); }},
        {"a FIFO", [](const char* path) { return mkfifo(path, 0600); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(row.plant(lock_path.c_str()), 0);
        EXPECT_EQ(quon_lock_file(lock_path.c_str()), -1);
        log_capture log;
        EXPECT_EQ(give_up_call(false), 51) << log.text();
        EXPECT_TRUE(log.contains("Updater lock file '" + std::string(lock_path.c_str()) +
                                 "' is not a regular file, so no update can run until it is removed; booting what "
                                 "is there.\n"))
            << log.text();
        EXPECT_FALSE(log.contains("another version of the launcher"));
        EXPECT_TRUE(log.contains("Sorry, no executables found - cannot start game.\n"));
        ASSERT_EQ(remove(lock_path.c_str()), 0);
    }
}
