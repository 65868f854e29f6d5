// brimvale-update against a release published by brimvale-publish and
// served by nginx on 127.0.0.1:80 in a private network namespace.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/e2e/tool_run.h"
#include "tests/support/e2e.h"

namespace {

// The three builds the sample release publishes. Without -b only brimvale_client_1.105 is fetched;
// -b adds brimvale_client_1.106beta; brimvale_client_1.104 is never placed in any run here.
const char* const sample_builds[] = {"brimvale_client_1.104", "brimvale_client_1.105", "brimvale_client_1.106beta"};

// Resolves the tool's name against e2e_build_dir() and appends the arguments. For example,
// ("brimvale-update", {"--help"}) runs argv {build_dir + "/brimvale-update", "--help"}.
tool_run run_tool(const std::string& tool, const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {e2e_build_dir() + "/" + tool};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The :: is needed: an unqualified run_tool would find only this two-argument overload in the
    // anonymous namespace, which hides the global one that takes a whole argv.
    return ::run_tool(argv);
}

// The sample release, published into a fresh document root.
class published_release {
public:
    // Returns 1 once every sample build is copied into builds and brimvale-publish has exited 0
    // writing into root; otherwise it returns 0 and records a test failure. Callers ASSERT on 1 so
    // a broken release stops the test.
    int publish()
    {
        for (const char* name : sample_builds) {
            std::string image = read_file(e2e_build_dir() + "/" + name);
            // An empty read is taken to mean the build is missing. The loop stops there, so the
            // publisher never runs on a partial set.
            if (image.empty()) {
                ADD_FAILURE() << "the sample client is not built: " << name;
                return 0;
            }
            write_file(builds.file(name), image);
        }
        // Runs only after all three builds are copied, so the publisher sees the whole release.
        tool_run run = run_tool("brimvale-publish", {builds.path(), root.path()});
        EXPECT_EQ(run.status, 0) << run.err;
        return run.status == 0;
    }
    // Derives the manifest entry from the untouched copy in builds, not from the served file.
    // Tests that later alter the served bytes still compare against what was published.
    e2e_manifest_entry entry(const std::string& name) const { return e2e_entry_for_file(builds.file(name), name); }

    // The publisher's input; it is never changed after publish().
    temp_dir builds;
    // The document root nginx serves; tests edit, remove or move files under it to make faults.
    temp_dir root;
};

}  // namespace

TEST(update_tool, first_run_fetches_the_current_build_and_records_it_exactly_second_run_fetches_nothing)
{
    E2E_REQUIRE_PRIVATE_NETWORK();
    published_release release;
    ASSERT_EQ(release.publish(), 1);
    e2e_nginx nginx;
    // The test goes no further without nginx serving root; nginx.reason() says why a start failed.
    E2E_REQUIRE(nginx.start(release.root.path()), nginx.reason());
    temp_dir work;
    // A nested path that does not exist yet, so the run itself must make the directories before
    // placing files.
    const std::string destination = work.file("data/executables");
    // HOST ROOT_PATH DESTINATION_DIR, in the order the usage text gives.
    const std::vector<std::string> arguments = {"localhost", "/downloads/vostel_v3", destination};

    tool_run first = run_tool("brimvale-update", arguments);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_TRUE(contains(first.out, "One file to update.\n")) << first.out;
    EXPECT_FALSE(contains(first.out, "warning")) << first.out;
    const e2e_manifest_entry current = release.entry("brimvale_client_1.105");
    EXPECT_TRUE(read_file(destination + "/brimvale_client_1.105") == read_file(release.builds.file(current.name)));
    // The local manifest holds exactly the one entry placed, as the publisher computed it.
    EXPECT_EQ(read_file(destination + "/update_manifest.lst"), e2e_local_manifest_text({current}));
    // Neither the older build nor the beta is placed outside beta-test mode.
    EXPECT_FALSE(file_exists(destination + "/brimvale_client_1.104"));
    EXPECT_FALSE(file_exists(destination + "/brimvale_client_1.106beta"));
    // Waits up to 5000 ms for nginx to log two requests, so the access log is complete before it
    // is read.
    ASSERT_EQ(nginx.wait_for_requests(2, 5000), 1) << nginx.error_log();
    std::vector<e2e_access_entry> requests = nginx.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The compressed list always comes first; which builds to fetch is decided from it.
    EXPECT_EQ(requests[0].request, "GET /downloads/vostel_v3/manifest_linux64_executables.txt.gz HTTP/1.1");
    // A first install fetches the build's compressed copy.
    EXPECT_EQ(requests[1].request, "GET /downloads/vostel_v3/brimvale_client_1.105.zst HTTP/1.1");
    // The bytes sent equal the size of the served .zst file, so the whole compressed copy went
    // out, not the larger plain build.
    EXPECT_EQ(requests[1].body_bytes,
              (long)read_file(release.root.file("downloads/vostel_v3/brimvale_client_1.105.zst")).size());

    // The build that arrived runs, and reports how it was started.
    ASSERT_EQ(chmod((destination + "/brimvale_client_1.105").c_str(), 0700), 0);
    e2e_process client;
    // argv[0] is the bare name while program holds the full path; the client's output shows
    // argv[0] exactly as given here.
    e2e_command command({"brimvale_client_1.105", "-l", "1.105-g64-rc1"});
    command.program = destination + "/brimvale_client_1.105";
    // The client prints its working directory, so this value shows up in the expected output
    // below.
    command.working_dir = work.path();
    ASSERT_EQ(client.start(command), 1);
    // Allows the client up to 10000 ms to exit.
    ASSERT_EQ(client.wait(10000), 1) << client.describe();
    EXPECT_EQ(client.exit_status(), 0);
    EXPECT_EQ(client.stdout_text(), "Brimvale sample client 1.105\n"
                                    "working directory: " + work.path() + "\n"
                                    "started as: brimvale_client_1.105 -l 1.105-g64-rc1\n"
                                    "argv[0] = \"brimvale_client_1.105\"\n"
                                    "argv[1] = \"-l\"\n"
                                    "argv[2] = \"1.105-g64-rc1\"\n");

    // Same arguments against the directory the first run filled.
    tool_run second = run_tool("brimvale-update", arguments);
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_TRUE(contains(second.out, "Everything appears to be up to date already.\n")) << second.out;
    EXPECT_EQ(read_file(destination + "/update_manifest.lst"), e2e_local_manifest_text({current}));
    // A third request in total means the second run asked for the list and nothing else.
    ASSERT_EQ(nginx.wait_for_requests(3, 5000), 1);
    EXPECT_EQ(nginx.requests().size(), 3u) << "the second run fetched more than the list";

    // Beta-test mode adds the current beta build, recorded in front; -v
    // prints the banner and names each file.
    tool_run beta = run_tool("brimvale-update", {"-v", "-b", "localhost", "/downloads/vostel_v3/", destination});
    // The root path is given with a trailing slash here; the banner below shows it without one.
    ASSERT_EQ(beta.status, 0) << beta.out << beta.err;
    EXPECT_TRUE(contains(beta.out, "Filesystem updater -------\n")) << beta.out;
    EXPECT_TRUE(contains(beta.out, "Root path:         /downloads/vostel_v3\n")) << beta.out;
    // The beta build was picked up from the list.
    EXPECT_TRUE(contains(beta.out, "Found first beta file 'brimvale_client_1.106beta'.\n")) << beta.out;
    EXPECT_TRUE(contains(beta.out, "One file to update.\n")) << beta.out;
    // The beta entry is written before the current build's entry.
    EXPECT_EQ(read_file(destination + "/update_manifest.lst"),
              e2e_local_manifest_text({release.entry("brimvale_client_1.106beta"), current}));
}

TEST(update_tool, exits_1_when_the_run_stops_before_the_comparison)
{
    // Each run below either gets no list from the server or cannot use its destination.
    E2E_REQUIRE_PRIVATE_NETWORK();
    published_release release;
    ASSERT_EQ(release.publish(), 1);
    e2e_nginx nginx;
    E2E_REQUIRE(nginx.start(release.root.path()), nginx.reason());
    temp_dir work;
    // A regular file standing where a destination directory should be.
    write_file(work.file("a_file"), "not a directory\n");

    // name tags failures; expected must appear in stdout; summary must equal stderr exactly.
    struct row {
        const char* name;
        std::vector<std::string> arguments;
        std::string expected;
        std::string summary;
    };
    // Both network rows print this message: a dead server and an absent path fail alike.
    const std::string no_list =
        "Error fetching update file 'manifest_linux64_executables.txt.gz' from remote server, aborting update.\n";
    const std::string not_taken =
        "brimvale-update: no list was taken from the server, so nothing was updated (see the messages above).\n";
    // Each row differs from a good run in one place only: the host, the root path or the
    // destination.
    const row rows[] = {
        // Nothing listens on this loopback address inside the namespace.
        {"server_down", {"127.0.0.2", "/downloads/vostel_v3", work.file("down")}, no_list, not_taken},
        {"no_list_under_the_root_path", {"localhost", "/downloads/elsewhere", work.file("elsewhere")}, no_list,
         not_taken},
        {"destination_is_a_file",
         {"localhost", "/downloads/vostel_v3", work.file("a_file")},
         "Unable to set download target directory, to '" + work.file("a_file") + "', aborting update.\n",
         "brimvale-update: the run stopped before comparing with the list (see the messages above).\n"},
    };
    for (const row& r : rows) {
        // Tags every failure in this iteration with the row's name.
        SCOPED_TRACE(r.name);
        tool_run run = run_tool("brimvale-update", r.arguments);
        // Exit status 1 in every row, and never 0 or another code.
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, r.expected)) << run.out;
        EXPECT_EQ(run.err, r.summary);
    }
    // The server_down row made no manifest in its destination.
    EXPECT_FALSE(file_exists(work.file("down/update_manifest.lst")));
    // The destination that was a file is left exactly as it was.
    EXPECT_EQ(read_file(work.file("a_file")), "not a directory\n");
}

TEST(update_tool, exits_1_when_a_file_it_set_out_to_fetch_is_not_placed)
{
    // Makes brimvale_client_1.105 unavailable in both forms while the beta stays served.
    E2E_REQUIRE_PRIVATE_NETWORK();
    published_release release;
    ASSERT_EQ(release.publish(), 1);
    e2e_nginx nginx;
    E2E_REQUIRE(nginx.start(release.root.path()), nginx.reason());
    temp_dir work;
    // The served directory, with a trailing slash so names can be appended.
    const std::string served = release.root.file("downloads/vostel_v3/");
    // Moved rather than deleted, so the same bytes can be served again below.
    ASSERT_EQ(rename((served + "brimvale_client_1.105").c_str(), work.file("away").c_str()), 0);
    // Without the .zst too, neither form of the build can be fetched.
    ASSERT_EQ(unlink((served + "brimvale_client_1.105.zst").c_str()), 0);

    // -b makes two files to fetch, the beta and 1.105, hence "1 of the 2" below.
    tool_run run = run_tool("brimvale-update", {"-b", "localhost", "/downloads/vostel_v3", work.file("exe")});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.err,
              "brimvale-update: 1 of the 2 files to fetch could not be placed (see the messages above).\n");
    EXPECT_TRUE(contains(run.out, "Unable to update file 'brimvale_client_1.105' - download failed.\n")) << run.out;
    // One failed download does not stop the other file from being placed.
    EXPECT_TRUE(file_exists(work.file("exe/brimvale_client_1.106beta")));

    // Served again: the next run places it and succeeds.
    ASSERT_EQ(rename(work.file("away").c_str(), (served + "brimvale_client_1.105").c_str()), 0);
    // Only 1.105 is still missing, since the beta was placed. The .zst was not restored, so it
    // comes as the plain build.
    run = run_tool("brimvale-update", {"-b", "localhost", "/downloads/vostel_v3", work.file("exe")});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(contains(run.out, "One file to update.\n")) << run.out;
}

// A list whose gzip trailer never came (a server or cache that cut it)
// still gives the entries that arrived whole, and the run goes on with
// them as the launcher's does; the operator's run says the list is broken.
TEST(update_tool, exits_1_when_the_list_is_cut_short)
{
    // Removing the gzip trailer leaves every deflate block intact but the stream has no proper
    // end.
    E2E_REQUIRE_PRIVATE_NETWORK();
    published_release release;
    ASSERT_EQ(release.publish(), 1);
    const std::string list_path = release.root.file("downloads/vostel_v3/manifest_linux64_executables.txt.gz");
    std::string list = read_file(list_path);
    // A gzip stream ends in an 8-byte trailer (CRC-32 and length), so the list must be longer than
    // that to cut exactly it.
    ASSERT_GT(list.size(), 8u);
    write_file(list_path, list.substr(0, list.size() - 8));
    e2e_nginx nginx;
    E2E_REQUIRE(nginx.start(release.root.path()), nginx.reason());
    temp_dir work;

    // Exit 1 even though the entries that arrived were acted on.
    tool_run run = run_tool("brimvale-update", {"localhost", "/downloads/vostel_v3", work.file("exe")});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.err, "brimvale-update: the list from the server ended before its compressed data did; only the "
                       "entries that arrived whole were compared (see the messages above).\n");
    // The warning may go to either stream, so both are searched together.
    EXPECT_TRUE(contains(run.out + run.err, "ended before its compressed data did; going on with the")) << run.out;
    // The current build was still placed from the partial list.
    EXPECT_TRUE(file_exists(work.file("exe/brimvale_client_1.105")));

    // The whole list again: the same directory is up to date and the run
    // succeeds.
    write_file(list_path, list);
    // Same destination, whole list: nothing left to fetch, so exit 0 and a quiet stderr.
    run = run_tool("brimvale-update", {"localhost", "/downloads/vostel_v3", work.file("exe")});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
}

// A build without a release key places a file by its size, as the
// launcher does; the operator's run also hashes what it placed and fails
// on a file that is not what the list says. A hash the list does not give
// as a SHA-256 cannot be checked.
TEST(update_tool, exits_1_when_a_placed_file_does_not_match_its_listed_sha256)
{
    // The served build is made to differ from its listed SHA-256 while keeping its size.
    E2E_REQUIRE_PRIVATE_NETWORK();
    published_release release;
    ASSERT_EQ(release.publish(), 1);
    e2e_nginx nginx;
    E2E_REQUIRE(nginx.start(release.root.path()), nginx.reason());
    temp_dir work;
    const std::string served = release.root.file("downloads/vostel_v3/");
    const e2e_manifest_entry current = release.entry("brimvale_client_1.105");
    // The bytes as published, kept to put back later.
    const std::string good_bytes = read_file(served + current.name);
    std::string other_bytes = good_bytes;
    // Flips the low bit of the middle byte; for a 1000-byte file that is byte 500. The size stays
    // the same, the SHA-256 changes.
    other_bytes[other_bytes.size() / 2] ^= 1;
    // The list still carries the hash from publish time, now false for the served bytes.
    write_file(served + current.name, other_bytes);
    // Its compressed copy is checked on the way in and would place the
    // right bytes: without it the build itself is fetched.
    ASSERT_EQ(unlink((served + current.name + ".zst").c_str()), 0);

    // Fetches the plain build, since the .zst was removed.
    tool_run run = run_tool("brimvale-update", {"localhost", "/downloads/vostel_v3", work.file("exe")});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.err, "brimvale-update: 1 of the files placed does not match the SHA-256 the list gives (see the "
                       "messages above).\n");
    // The message gives the list's hash and the placed file's real hash side by side.
    EXPECT_TRUE(contains(run.out, "File '" + work.file("exe/") + current.name +
                                      "' does not match the SHA-256 the list gives for it: the list gives " +
                                      current.hash + ", the file hashes to " + e2e_sha256(other_bytes) + ".\n"))
        << run.out;
    // The file lost its entry: the next run fetches it again rather than
    // taking it for current, and succeeds once the server has it right.
    EXPECT_FALSE(contains(read_file(work.file("exe/update_manifest.lst")), current.name + "\n"));
    // Fails again: with its entry gone the file is fetched anew and still has the wrong bytes.
    run = run_tool("brimvale-update", {"localhost", "/downloads/vostel_v3", work.file("exe")});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    // Right bytes back on the server; the next run places them and exits 0.
    write_file(served + current.name, good_bytes);
    run = run_tool("brimvale-update", {"localhost", "/downloads/vostel_v3", work.file("exe")});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The placed file now holds exactly the published bytes.
    EXPECT_EQ(read_file(work.file("exe/") + current.name), good_bytes);
    // Wrong bytes again, into a fresh destination, for the size-only run.
    write_file(served + current.name, other_bytes);
    // Taken by their size alone, as the launcher takes them.
    run = run_tool("brimvale-update", {"--no-hash-check", "localhost", "/downloads/vostel_v3", work.file("sizes")});
    // --no-hash-check accepts it, because the flipped byte kept the size the list gives.
    EXPECT_EQ(run.status, 0) << run.out << run.err;

    // The same bytes listed under a hash that is no SHA-256.
    e2e_manifest_entry unhashed = current;
    // Sixteen hex digits cannot be a SHA-256, which takes 64.
    unhashed.hash = "0123456789abcdef";
    // Replaces the served list with one holding only this entry, gzipped as the tool expects.
    write_file(served + "manifest_linux64_executables.txt.gz", e2e_gzip(e2e_manifest_lines({unhashed})));
    // The served bytes are still the altered ones, yet the run succeeds: only the size is checked.
    run = run_tool("brimvale-update", {"localhost", "/downloads/vostel_v3", work.file("unhashed")});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // No mismatch summary either, since no hash was compared.
    EXPECT_EQ(run.err, "");
}

// Only a regular file can hold the lock: anything else there is named and
// the run fails at once instead of updating unguarded.
TEST(update_tool, exits_1_when_the_lock_file_is_not_a_regular_file)
{
    // Captureless lambdas convert to the function pointer; each plants a non-regular file at the
    // lock path and returns 0 on success.
    struct {
        const char* name;
        int (*plant)(const char* path);
    } rows[] = {
        {"a FIFO", [](const char* path) { return mkfifo(path, 0600); }},
        {"a directory", [](const char* path) { return mkdir(path, 0700); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh directory for each row, so one row's planted lock cannot affect the next.
        temp_dir work;
        ASSERT_EQ(e2e_make_dirs(work.file("exe/")), 1);
        const std::string lock = work.file("exe/lock.tmp");
        // The planted lock already exists when the tool starts.
        ASSERT_EQ(row.plant(lock.c_str()), 0);
        // run_tool fails a run that does not end within its time-out.
        tool_run run = run_tool("brimvale-update", {"127.0.0.2", "/downloads/vostel_v3", work.file("exe")});
        // The host is the loopback address with no listener; the lock message shows the run
        // stopped before any server was needed.
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, "Updater lock file '" + lock +
                                          "' is not a regular file, so no update can run until it is removed.\n"))
            << run.out;
        EXPECT_EQ(run.err, "brimvale-update: the updater lock file is not a regular file; nothing was updated.\n");
        // Nothing was written to the destination.
        EXPECT_FALSE(file_exists(work.file("exe/update_manifest.lst")));
    }
}

TEST(update_tool, a_second_update_of_the_same_directory_waits_for_nothing_and_fails)
{
    // Needs no server: the run has to stop at the lock before reaching the network.
    temp_dir work;
    ASSERT_EQ(e2e_make_dirs(work.file("exe/")), 1);
    // Holds the directory's lock as a running launcher would.
    e2e_process holder;
    // A Python process opens lock.tmp in append mode, takes an exclusive lockf lock on it, prints
    // "locked" and sleeps for 60 seconds.
    ASSERT_EQ(holder.start(e2e_command({"python3", "-c",
                                        "import fcntl, sys, time\n"
                                        "f = open(sys.argv[1], 'a+')\n"
                                        "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                                        "print('locked', flush=True)\n"
                                        "time.sleep(60)\n",
                                        work.file("exe/lock.tmp")})),
              1);
    // Waits up to 10000 ms for "locked", or for the holder to end early.
    ASSERT_TRUE(e2e_wait_until([&] { return holder.stdout_text() == "locked\n" || !holder.running(); }, 10000))
        << holder.describe();
    // A holder that exited holds no lock, so the test has no meaning without it.
    ASSERT_TRUE(holder.running()) << holder.describe();

    // Must fail at once instead of waiting for the lock to be released.
    tool_run run = run_tool("brimvale-update", {"localhost", "/downloads/vostel_v3", work.file("exe")});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "Another update of '" + work.file("exe") + "' is running")) << run.out;
    EXPECT_EQ(run.err, "brimvale-update: another update of the directory is running; nothing was updated.\n");
    // Nothing was written under the locked directory.
    EXPECT_FALSE(file_exists(work.file("exe/update_manifest.lst")));
    // Ends the holder and so releases the lock.
    holder.stop();
}

TEST(update_tool, usage)
{
    tool_run help = run_tool("brimvale-update", {"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 matches only at the start, so this checks that the help opens with
    // both usage lines.
    EXPECT_EQ(help.out.rfind("Usage: brimvale-update [-v] [-b] [--tls [--ca-file FILE]] HOST ROOT_PATH DESTINATION_DIR\n"
                             "       brimvale-update --check [--public-key HEX] [--tls [--ca-file FILE]] HOST "
                             "[ROOT_PATH]\n",
                             0),
              0u)
        << help.out;
    // Fragments that must appear somewhere in the help text.
    for (const char* words : {"over HTTP on port 80 and\n", "DESTINATION_DIR/update_manifest.lst (downloads go "
                              "through DESTINATION_DIR/download.tmp).\n",
                              "  --tls           HTTPS on port 443, as", "holds DESTINATION_DIR/lock.tmp, and then\n"})
        EXPECT_TRUE(contains(help.out, words)) << words;

    temp_dir dir;
    // Each list breaks one rule, such as a wrong argument count, an unknown option, a scheme or
    // port in HOST, a relative root path, an empty destination, --check mixed with update-only
    // options, a bad key, or a --ca-file without --tls or naming an absent file.
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"localhost", "/downloads/vostel_v3"},
        {"localhost", "/downloads/vostel_v3", dir.path(), "extra"},
        {"-x", "localhost", "/downloads/vostel_v3", dir.path()},
        {"http://localhost", "/downloads/vostel_v3", dir.path()},
        {"localhost:8080", "/downloads/vostel_v3", dir.path()},
        {"localhost", "downloads/vostel_v3", dir.path()},
        {"localhost", "/downloads/vostel_v3", ""},
        {"--check"},
        {"--check", "localhost", "/downloads/vostel_v3", dir.path()},
        {"--check", "-b", "localhost"},
        {"--public-key", std::string(64, 'a'), "localhost", "/downloads/vostel_v3", dir.path()},
        {"--check", "--public-key", "abc", "localhost"},
        {"--check", "--public-key"},
        {"--ca-file", "/etc/ssl/certs/ca-certificates.crt", "localhost", "/downloads/vostel_v3", dir.path()},
        {"--check", "--tls", "--ca-file", dir.file("absent.pem"), "localhost"},
        {"--check", "--tls", "--ca-file"},
        {"--check", "--no-hash-check", "localhost"},
        {"a.example,b.example:80", "/downloads/vostel_v3", dir.path()},
    };
    for (const auto& arguments : wrong) {
        tool_run run = run_tool("brimvale-update", arguments);
        // Every wrong invocation exits 1 and prints the usage to stderr.
        EXPECT_EQ(run.status, 1) << testing::PrintToString(arguments);
        EXPECT_TRUE(contains(run.err, "Usage: brimvale-update [-v] [-b] [--tls [--ca-file FILE]] HOST ROOT_PATH "
                                      "DESTINATION_DIR"))
            << run.err;
    }
    // None of them wrote into the directory.
    EXPECT_FALSE(file_exists(dir.file("update_manifest.lst")));
}
