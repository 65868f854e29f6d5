// The boot sequencer as a player meets it: which image the launcher execs,
// how it remembers a failed start, and how it gives up.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "tests/e2e/launcher_run.h"

namespace {

class boot : public ::testing::Test {
protected:
    void SetUp() override
    {
        E2E_REQUIRE_PRIVATE_NETWORK();
        // Every test in this fixture needs a private network and a started display for run_; the
        // reason text passed to E2E_REQUIRE comes from run_.x.reason(). Tests that loop over rows
        // start a display again for each row's own launcher_run.
        E2E_REQUIRE(run_.start_display(), run_.x.reason());
    }

    // The one start the fake client recorded, with the name it was given.
    void expect_booted(const std::string& name) { expect_booted(run_, name); }
    // Static so that row-driven tests can check their own per-row launcher_run. The fake client
    // must have started exactly once, with the image name as argv[0] followed by the launcher's
    // "-l" and its version argument, in the data directory and holding no inherited descriptors.
    // bootname.txt must hold the name plus a newline, and the image must have permission bits of
    // exactly 0700.
    static void expect_booted(const launcher_run& run, const std::string& name)
    {
        std::vector<e2e_client_run> runs = run.home.runs();
        ASSERT_EQ(runs.size(), 1u) << run.log();
        EXPECT_EQ(runs[0].argv, (std::vector<std::string>{name, "-l", "1.105-g64-rc1"}));
        EXPECT_EQ(runs[0].cwd, run.home.data_dir());
        EXPECT_TRUE(runs[0].fds.empty()) << "the client inherited descriptors";
        EXPECT_EQ(read_file(run.home.bootname_path()), name + "\n");
        struct stat info;
        ASSERT_EQ(stat(run.home.executable(name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }

    // Shared by the single-run tests; the row tests below make a fresh launcher_run per row so
    // that no home state leaks between rows.
    launcher_run run_;
};

}  // namespace

// With no bootname.txt, the newest of two images is chosen. The log lists the manifest entries
// newest first (a2, then a1) right after the load line.
TEST_F(boot, the_newest_image_boots_with_the_launchers_arguments)
{
    install_images(run_.home, {"a1", "a2"});
    ASSERT_TRUE(run_.run()) << run_.launcher.describe();
    EXPECT_EQ(run_.launcher.exit_status(), 0);
    expect_booted("a2");
    std::string log = run_.log();
    EXPECT_NE(log.find("Loaded 2 entries from current manifest file '" + run_.home.manifest_path() + "'.\n"
                       "Got executable filename 'a2'.\nGot executable filename 'a1'.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Trying executable '" + run_.home.executable("a2") + "'.\n"), std::string::npos);
}

TEST_F(boot, a_failed_previous_boot_is_skipped_for_an_older_image)
{
    install_images(run_.home, {"a1", "a2"});
    // Recording a2 in bootname.txt stands for a start of a2 that never confirmed itself, so the
    // launcher passes over a2 and boots the older a1.
    write_file(run_.home.bootname_path(), "a2\n");
    ASSERT_TRUE(run_.run()) << run_.launcher.describe();
    expect_booted("a1");
    EXPECT_NE(run_.log().find("Previous boot of image 'a2' failed.\nSkipping, will try older images.\n"),
              std::string::npos)
        << run_.log();
}

// Whatever stands at bootname.txt, the boot goes on at once: a FIFO is
// never waited on and nothing but a regular file is read, each said in one
// line, and the start is recorded in a regular file put in its place. A
// link to a regular file is read through as before.
TEST_F(boot, bootname_txt_that_is_no_regular_file_records_no_previous_boot)
{
    struct {
        const char* name;
        std::function<int(const std::string& path)> plant;
        const char* booted;
        const char* line;  // after the path; "" for none
        // nullptr skips the after-check; the directory row leaves whatever stands at the path
        // unchecked.
        const char* bootname_after;
    } rows[] = {
        {"a FIFO", [](const std::string& path) { return mkfifo(path.c_str(), 0600); }, "a2",
         "' is not a regular file; no previous boot is recorded.\n", "a2\n"},
        {"a directory", [](const std::string& path) { return mkdir(path.c_str(), 0700); }, "a2",
         "' is not a regular file; no previous boot is recorded.\n", nullptr},
        {"a dangling link", [](const std::string& path) { return symlink("nowhere", path.c_str()); }, "a2",
         "' cannot be read: No such file or directory; no previous boot is recorded.\n", "a2\n"},
        {"a link to a file naming a2",
         [](const std::string& path) {
             write_file(path + ".target", "a2\n");
             return symlink((path + ".target").c_str(), path.c_str());
         },
         "a1", "", "a1\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        launcher_run run;
        E2E_REQUIRE(run.start_display(), run.x.reason());
        install_images(run.home, {"a1", "a2"});
        const std::string path = run.home.bootname_path();
        // Each plant returns 0 on success; the link-to-file row first writes the target and then
        // returns symlink's result.
        ASSERT_EQ(row.plant(path), 0);
        // A launcher stuck on bootname.txt never ends within the time-out.
        ASSERT_TRUE(run.run()) << run.launcher.describe();
        std::vector<e2e_client_run> runs = run.home.runs();
        ASSERT_EQ(runs.size(), 1u) << run.log();
        EXPECT_EQ(runs[0].argv[0], row.booted);
        std::string line = "Crash detect file '" + path + row.line;
        // The log line must appear exactly when row.line is non-empty. For the link row, the
        // search string is only the prefix "Crash detect file '<path>", which must then not occur
        // at all.
        EXPECT_EQ(run.log().find(line) != std::string::npos, *row.line != 0) << run.log();
        if (row.bootname_after) {
            struct stat info;
            // lstat rather than stat, so that a link left in place would fail S_ISREG instead of
            // being followed to its target.
            ASSERT_EQ(lstat(path.c_str(), &info), 0);
            EXPECT_TRUE(S_ISREG(info.st_mode));
            EXPECT_EQ(read_file(path), row.bootname_after);
        }
    }
}

// A recorded failure is not enough to give up: with a2 the only image, it is started again.
TEST_F(boot, the_only_image_is_retried_even_after_a_failed_boot)
{
    install_images(run_.home, {"a2"});
    write_file(run_.home.bootname_path(), "a2\n");
    ASSERT_TRUE(run_.run()) << run_.launcher.describe();
    expect_booted("a2");
    EXPECT_NE(run_.log().find("Previous boot of image 'a2' failed.\nNo other images, retrying.\n"),
              std::string::npos);
}

TEST_F(boot, an_image_that_cannot_be_executed_falls_back_to_the_next)
{
    // a2 is newest but holds text, so its exec fails and the launcher moves on to a1. The manifest
    // is written by hand here, since one entry is not a fake client.
    std::vector<e2e_manifest_entry> entries = {run_.home.install_fake_client("a1"),
                                               run_.home.install_file("a2", "not a program\n")};
    ASSERT_EQ(e2e_write_local_manifest(run_.home.manifest_path(), entries), 1);
    ASSERT_TRUE(run_.run()) << run_.launcher.describe();
    expect_booted("a1");
    std::string log = run_.log();
    // The failed exec is logged as a soft failure naming the full executable path, followed by the
    // launcher's own fall-back line.
    EXPECT_NE(log.find("quon_core.softfail Error in quon_boot_exec(), exec failed.  Return code -1, error code 8. "
                       "Filename: " +
                       run_.home.executable("a2")),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Boot exec for filename '" + run_.home.executable("a2") + "' failed.\nTrying next in line.\n"),
              std::string::npos);
}

TEST_F(boot, only_files_present_with_their_listed_size_are_listed)
{
    e2e_manifest_entry good = run_.home.install_fake_client("c1");
    e2e_manifest_entry resized = run_.home.install_fake_client("c3");
    // The manifest claims one byte more than the file holds, so c3 is dropped from the list.
    resized.size += 1;
    // c4 is listed with size 0 but is a directory on disk; c5 is never created; ../c6 names a path
    // outside the executables directory. Of the five entries only c1 remains, hence "Loaded 1
    // entries".
    e2e_manifest_entry directory{"c4", good.hash, 0};
    ASSERT_EQ(mkdir(run_.home.executable("c4").c_str(), 0700), 0);
    e2e_manifest_entry missing{"c5", good.hash, good.size};
    e2e_manifest_entry escaping{"../c6", good.hash, good.size};
    ASSERT_EQ(e2e_write_local_manifest(run_.home.manifest_path(), {good, resized, directory, missing, escaping}), 1);
    ASSERT_TRUE(run_.run()) << run_.launcher.describe();
    expect_booted("c1");
    EXPECT_NE(run_.log().find("Loaded 1 entries from current manifest file"), std::string::npos) << run_.log();
}

TEST_F(boot, beta_builds_boot_only_in_beta_test_mode)
{
    struct {
        std::vector<std::string> arguments;
        const char* booted;
    } rows[] = {{{}, "b2"}, {{"-b"}, "b3beta"}};
    for (const auto& row : rows) {
        launcher_run run;
        E2E_REQUIRE(run.start_display(), run.x.reason());
        install_images(run.home, {"b2", "b3beta"});
        ASSERT_TRUE(run.run(row.arguments)) << run.launcher.describe();
        std::vector<e2e_client_run> runs = run.home.runs();
        ASSERT_EQ(runs.size(), 1u) << run.log();
        EXPECT_EQ(runs[0].argv[0], row.booted);
    }
}

// With nothing installed, the launcher still exits with status 0 and starts nothing.
TEST_F(boot, no_manifest_gives_up_with_the_exit_banner)
{
    ASSERT_TRUE(run_.run()) << run_.launcher.describe();
    EXPECT_EQ(run_.launcher.exit_status(), 0);
    EXPECT_TRUE(run_.home.runs().empty());
    std::string log = run_.log();
    // The positions check the order of the messages: the download hint comes first, then the load
    // of zero entries, then the shorter "no valid executables" pair, and the exit banner last.
    size_t block = log.find("\nSorry, no executables found - cannot start game.\n"
                            "This launcher will attempt to download one if you restart it.\n"
                            "If this message continues to occur, please notify the game admin.\n\n");
    size_t loaded = log.find("Loaded 0 entries from current manifest file");
    size_t pair = log.find("Sorry, no valid executables found - cannot start game.\n"
                           "If this message continues to occur, please notify the game admin.\n");
    size_t banner = log.find("--------------------------- LAUNCHER EXIT --------------------------\n");
    ASSERT_NE(block, std::string::npos) << log;
    EXPECT_LT(block, loaded);
    EXPECT_LT(loaded, pair);
    EXPECT_LT(pair, banner);
    // npos is the largest size_t, so the EXPECT_LT checks alone would pass with a missing banner;
    // its presence is checked on its own.
    EXPECT_NE(banner, std::string::npos);
}

TEST_F(boot, another_launcher_holding_the_lock_makes_it_give_up)
{
    install_images(run_.home, {"a1"});
    // The lock must belong to another process: a child holds it.
    lock_holder holder(run_.home);
    // The child must hold the lock before the launcher runs; otherwise the launcher would simply
    // get it and the contention would go untested.
    ASSERT_TRUE(holder.held());
    ASSERT_TRUE(run_.run()) << run_.launcher.describe();
    EXPECT_EQ(run_.launcher.exit_status(), 0);
    EXPECT_TRUE(run_.home.runs().empty());
    std::string log = run_.log();
    EXPECT_NE(log.find("OnInit(), unable to get updater file lock.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\nSorry, it looks like there's another version of the launcher downloading\n"
                       "updates right now.  Please try again when it's finished.\n\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("LAUNCHER EXIT"), std::string::npos);
}

// What the client does after its start decides the next one: a client that
// empties bootname.txt has the newest image tried again; one that never
// does has the two newest take turns.
TEST_F(boot, a_failed_start_is_passed_over_once_and_the_newest_image_tried_again)
{
    // confirms sets FAKE_CLIENT_CONFIRMS_BOOT, which makes the fake client empty bootname.txt
    // after starting.
    struct {
        const char* name;
        bool confirms;
        const char* bootname_after;  // after the first start
    } rows[] = {{"the client empties bootname.txt", true, ""}, {"the client never empties it", false, "a1\n"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        launcher_run run;
        E2E_REQUIRE(run.start_display(), run.x.reason());
        install_images(run.home, {"a1", "a2"});
        write_file(run.home.bootname_path(), "a2\n");
        // The launcher is run by hand rather than through run.run() so that the environment
        // variable can be set. A fatal ASSERT inside this lambda returns only from the lambda.
        auto start = [&] {
            e2e_process launcher;
            e2e_command command = e2e_launcher_command(run.home, run.x.display());
            if (row.confirms)
                command.set("FAKE_CLIENT_CONFIRMS_BOOT", "1");
            ASSERT_EQ(launcher.start(command), 1);
            ASSERT_EQ(launcher.wait(launcher_run_timeout_ms), 1) << launcher.describe();
        };
        start();
        // First start: bootname.txt names a2, so a1 boots and is recorded as "a1\n", or is emptied
        // by a confirming client.
        ASSERT_EQ(run.home.runs().size(), 1u) << run.log();
        EXPECT_EQ(run.home.runs().back().argv[0], "a1");
        EXPECT_EQ(read_file(run.home.bootname_path()), row.bootname_after);
        start();
        ASSERT_EQ(run.home.runs().size(), 2u) << run.log();
        EXPECT_EQ(run.home.runs().back().argv[0], "a2") << run.log();
        // Second start: an emptied file lets the newest, a2, boot and be emptied again. When
        // "a1\n" is left, a1 is passed over and a2 boots, leaving "a2\n", so the two alternate.
        EXPECT_EQ(read_file(run.home.bootname_path()), row.confirms ? "" : "a2\n");
    }
}

TEST_F(boot, a_build_that_crashes_at_every_start_is_retried_every_other_start)
{
    // d2 confirms its good start by emptying bootname.txt, as a real client
    // does; d3_crash dies before it can.
    install_images(run_.home, {"d1", "d2", "d3_crash"});
    auto start = [&] {
        e2e_process launcher;
        e2e_command command = e2e_launcher_command(run_.home, run_.x.display());
        command.set("FAKE_CLIENT_CONFIRMS_BOOT", "1");
        ASSERT_EQ(launcher.start(command), 1);
        ASSERT_EQ(launcher.wait(launcher_run_timeout_ms), 1) << launcher.describe();
    };
    // Four starts against one home, each seeing the bootname.txt left by the one before it.
    for (int i = 0; i < 4; i++)
        start();
    std::vector<std::string> booted;
    for (const e2e_client_run& run : run_.home.runs())
        booted.push_back(run.argv[0]);
    // Trace: no record, so the newest, d3_crash, boots and dies, leaving its name; d2 is tried
    // next and empties the file; with the record gone, d3_crash is newest again, and so on.
    EXPECT_EQ(booted, (std::vector<std::string>{"d3_crash", "d2", "d3_crash", "d2"})) << run_.log();
    EXPECT_NE(run_.log().find("Previous boot of image 'd3_crash' failed.\nSkipping, will try older images.\n"),
              std::string::npos)
        << run_.log();
}

TEST_F(boot, what_bootname_holds_decides_the_image)
{
    // booted is nullptr for a row where no client may start. logged lists lines that must appear
    // in the log in the given order.
    struct {
        const char* name;
        std::vector<std::string> images;  // fake clients
        std::vector<std::string> broken;  // files holding "not a program"
        std::string bootname;
        const char* booted;
        std::vector<std::string> logged;  // in this order
    } rows[] = {
        {"an emptied bootname.txt tries the newest", {"a1", "a2"}, {}, "", "a2", {}},
        {"a name of no image changes nothing", {"a1", "a2"}, {}, "gone\n", "a2", {}},
        {"the image before a failed exec is still passed over",
         {"a2"},
         {"a3"},
         "a2\n",
         nullptr,
         {"Error in quon_boot_exec(), exec failed.", "Previous boot of image 'a2' failed.\nSkipping, will try older "
                                                     "images.\n",
          "Sorry, no valid executables found - cannot start game.\n"}},
        {"a huge first line of bootname.txt is cut at 1023 characters",
         {"a1", "a2"},
         {},
         std::string(2000, 'x') + "\na2\n",
         "a2",
         {"quon_core.softfail Warning in fget_line(), string overflow.  String was:\n"
          "quon_core.softfail " + std::string(1023, 'x') + "\n"}},
    };
    // In the failed-exec row, a3 is newest but cannot be executed. The log shows that the exec
    // failure does not clear the record of a2, which is then passed over too, leaving nothing to
    // start. In the huge-line row, the name read is cut to 1023 characters and matches no image,
    // so the newest, a2, boots even though a2 stands on the second line.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        launcher_run run;
        E2E_REQUIRE(run.start_display(), run.x.reason());
        std::vector<e2e_manifest_entry> entries;
        for (const std::string& name : row.images)
            entries.push_back(run.home.install_fake_client(name));
        for (const std::string& name : row.broken)
            entries.push_back(run.home.install_file(name, "not a program\n"));
        ASSERT_EQ(e2e_write_local_manifest(run.home.manifest_path(), entries), 1);
        write_file(run.home.bootname_path(), row.bootname);
        ASSERT_TRUE(run.run()) << run.launcher.describe();
        // Rows that expect a start get the full expect_booted checks; the others must show no
        // client run at all.
        if (row.booted)
            expect_booted(run, row.booted);
        else
            EXPECT_TRUE(run.home.runs().empty()) << run.log();
        std::string log = run.log();
        size_t at = 0;
        for (const std::string& line : row.logged) {
            // Each search begins where the previous match began, so the lines must occur in order.
            // at is not moved past a match, so two identical entries could match the same place.
            at = log.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << "\n" << log;
        }
    }
}
