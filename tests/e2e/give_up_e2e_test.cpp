// The give-up screen as a player sees it: on each way the launcher gives
// up, its window shows why, then closes 8 seconds later or at the first
// key, and the process ends normally. The lines are read back by comparing
// the launcher's status lines, pixel for pixel, with the same lines drawn
// by build/give_up_reference on a display of its own.

#include <time.h>

#include <gtest/gtest.h>

#include "tests/e2e/launcher_run.h"
#include "tests/e2e/private_mounts.h"

namespace {

// The three status lines of the window centred on the 1280 by 1024 screen.
const e2e_rect status_area = {410, 592, 460, 45};
// How long the give-up screen stays without a key.
const long long give_up_screen_ms = 8000;

const char* const no_images[2] = {"Sorry, no executables found - cannot start game.",
                                  "This launcher will attempt to download one if you restart it."};
const char* const none_started[2] = {"Sorry, no valid executables found - cannot start game.",
                                     "If this message continues to occur, please notify the game admin."};
const char* const lock_busy[2] = {"Sorry, it looks like there's another version of the launcher downloading",
                                  "updates right now.  Please try again when it's finished."};

long long now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

enum how_it_closes { after_8_seconds, at_a_key };

class give_up : public ::testing::Test {
protected:
    void SetUp() override
    {
        E2E_REQUIRE_PRIVATE_NETWORK();
        E2E_REQUIRE(run_.start_display(), run_.x.reason());
    }

    // The status lines as the window draws them with these three lines.
    std::vector<int> reference_lines(const std::string& first, const std::string& second, const std::string& third)
    {
        e2e_xvfb x;
        int started = x.start();
        if (started <= 0) {
            ADD_FAILURE() << x.reason();
            return {};
        }
        e2e_process reference;
        e2e_command command = e2e_launcher_command(run_.home, x.display(), {first, second, third});
        command.argv[0] = e2e_build_dir() + "/give_up_reference";
        if (reference.start(command) != 1 || !x.wait_for_window_named("^Brimvale Launcher$", 20000)) {
            ADD_FAILURE() << "the reference window never showed: " << reference.describe();
            return {};
        }
        // Drawn once two screenshots in a row agree on lines with text.
        std::vector<int> last;
        std::vector<int> lines;
        e2e_image screen;
        e2e_wait_until(
            [&] {
                if (x.screenshot(&screen) != 1)
                    return false;
                last = lines;
                lines = area_pixels(screen, status_area);
                return lines == last && screen.count_near(status_area, {255, 255, 255}, 60) > 100;
            },
            20000, 100);
        EXPECT_EQ(lines, last) << "the reference never settled";
        return lines;
    }

    // Runs the launcher, which must give up with first and second on its
    // first two lines and third on the last, and close as told. The three
    // lines are drawn before the launcher starts, so its screen is compared
    // within its 8 seconds.
    void expect_give_up_screen(const char* first, const char* second, const std::string& third,
                               how_it_closes closing, const std::string& key = "Return")
    {
        std::vector<int> expected = reference_lines(first, second, third);
        ASSERT_FALSE(expected.empty());
        ASSERT_EQ(run_.start(), 1);
        e2e_window window = run_.wait_for_window();
        ASSERT_NE(window, 0u) << run_.launcher.describe() << run_.log();

        const std::string block = std::string(first) + "\n" + second + "\n";
        ASSERT_TRUE(e2e_wait_until([&] { return run_.log().find(block) != std::string::npos; },
                                   launcher_run_timeout_ms, 20))
            << run_.log();
        long long gave_up_ms = now_ms();

        e2e_image screen;
        std::vector<int> shown;
        bool same = e2e_wait_until(
            [&] {
                if (run_.x.screenshot(&screen) != 1)
                    return false;
                shown = area_pixels(screen, status_area);
                return shown == expected;
            },
            6000, 50);
        long differing = 0;
        for (size_t i = 0; i < shown.size() && i < expected.size(); i++)
            differing += shown[i] != expected[i];
        EXPECT_TRUE(same) << "the window never showed the three lines (" << differing
                          << " pixels differ): " << first << " / " << second << " / " << third;
        EXPECT_TRUE(run_.launcher.running()) << "the window closed at once";

        if (closing == at_a_key) {
            ASSERT_EQ(run_.x.send_key(window, key), 1) << run_.x.reason();
        }
        ASSERT_EQ(run_.launcher.wait(launcher_run_timeout_ms), 1) << run_.launcher.describe();
        long long open_ms = now_ms() - gave_up_ms;
        if (closing == after_8_seconds) {
            EXPECT_GE(open_ms, give_up_screen_ms - 200);
            EXPECT_LT(open_ms, give_up_screen_ms + 10000);
        } else {
            EXPECT_LT(open_ms, give_up_screen_ms - 500) << "the key did not close the window";
        }
        EXPECT_TRUE(run_.launcher.exited()) << run_.launcher.describe();
        EXPECT_EQ(run_.launcher.exit_status(), 0);
        EXPECT_TRUE(run_.home.runs().empty());
        // Closed the normal way, whatever the key.
        EXPECT_NE(run_.log().find("--------------------------- LAUNCHER EXIT --------------------------\n",
                                  run_.log().find(block)),
                  std::string::npos)
            << run_.log();
    }

    // The data directory lies under HOME, which the line writes as "~".
    std::string log_line() const { return "See the log: ~/.Brimvale/vostel_launcher_log.txt"; }

    // A site for nginx with the list of builds.
    void publish(const std::vector<e2e_manifest_entry>& entries)
    {
        ASSERT_EQ(e2e_write_remote_manifest(site_.file("downloads/vostel_v3/manifest_linux64_executables.txt.gz"),
                                            entries),
                  1);
        E2E_REQUIRE(nginx_.start(site_.path()), nginx_.reason());
    }

    launcher_run run_;
    temp_dir site_;
    e2e_nginx nginx_;
};

}  // namespace

TEST_F(give_up, no_build_and_no_server_says_the_server_could_not_be_reached)
{
    expect_give_up_screen(no_images[0], no_images[1], "Could not reach the update server.", after_8_seconds);
}

TEST_F(give_up, a_full_disk_says_which_download_failed_and_why)
{
    e2e_private_mounts mounts;
    ASSERT_EQ(e2e_make_dirs(run_.home.data_dir()), 1);
    if (!mounts.mount_tmpfs(run_.home.data_dir(), 512 * 1024))
        GTEST_SKIP() << "no private tmpfs here: " << mounts.reason();
    std::string build(2 * 1024 * 1024, 'x');
    ASSERT_EQ(e2e_make_dirs(site_.file("downloads/vostel_v3")), 1);
    write_file(site_.file("downloads/vostel_v3/x_4"), build);
    publish({e2e_manifest_entry{"x_4", e2e_sha256(build), (long)build.size()}});
    expect_give_up_screen(no_images[0], no_images[1],
                          "The download of x_4 failed: cannot write to the disk: No space left on device.", at_a_key);
}

TEST_F(give_up, a_build_that_cannot_start_points_to_the_log)
{
    e2e_manifest_entry broken = run_.home.install_file("a1", "not a program\n");
    ASSERT_EQ(e2e_write_local_manifest(run_.home.manifest_path(), {broken}), 1);
    ASSERT_EQ(e2e_make_dirs(site_.file("downloads/vostel_v3")), 1);
    write_file(site_.file("downloads/vostel_v3/a1"), "not a program\n");
    publish({broken});
    expect_give_up_screen(none_started[0], none_started[1], log_line(), after_8_seconds);
    EXPECT_NE(run_.log().find("Everything appears to be up to date already.\n"), std::string::npos) << run_.log();
}

TEST_F(give_up, another_launcher_holding_the_lock_says_so_and_q_closes_normally)
{
    install_images(run_.home, {"a1"});
    lock_holder holder(run_.home);
    ASSERT_TRUE(holder.held());
    expect_give_up_screen(lock_busy[0], lock_busy[1], log_line(), at_a_key, "q");
}
