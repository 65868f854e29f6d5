// The sentence an update run leaves for a player when it fails: one real
// run per row against the fault server on 127.0.0.1:80 in a network
// namespace of the test's own.

#include "updater/update_run.h"

#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/private_mounts.h"
#include "tests/support/e2e.h"
#include "tests/support/test_support.h"

namespace {

// The one build every row lists and serves, 3000 bytes long: build_cut_short's 1000 announced
// bytes fall short of it, and disk_full's build cannot fit a 4096-byte tmpfs that the filler has
// already filled.
const std::string build_bytes(3000, 'b');

// One run's setup and its expected outcome; name also names the test instance, so each must be
// unique and usable in a test name.
struct failure_row {
    const char* name;
    // The fault server's routes (JSON members), or null for no server.
    const char* routes;
    // True puts the destination on a 4096-byte private tmpfs that is filled before the run, so
    // writing the build's bytes there fails.
    bool destination_on_full_disk;
    // Compared whole with outcome.failure; the empty string means the run must report no failure.
    const char* sentence;
};

// Lets gtest print a row by its name instead of the struct's raw bytes when the row fails.
void PrintTo(const failure_row& row, std::ostream* out)
{
    *out << row.name;
}

class update_run_failure_test : public ::testing::TestWithParam<failure_row> {};

}  // namespace

TEST_P(update_run_failure_test, says_what_the_run_ran_into)
{
    const failure_row& row = GetParam();
    E2E_REQUIRE_PRIVATE_NETWORK();
    temp_dir site;
    std::string root = site.path() + update_download_root;
    ASSERT_EQ(e2e_make_dirs(root), 1);
    write_file(root + "/x_4", build_bytes);
    // The list names only x_4, with its real hash and size, so against an empty destination the
    // comparison chooses that one file, the same one the FILE_ROUTE rows break.
    ASSERT_EQ(e2e_write_remote_manifest(root + "/" + remote_manifest_name,
                                        {e2e_manifest_entry{"x_4", e2e_sha256(build_bytes), (long)build_bytes.size()}}),
              1);
    e2e_fault_server server;
    // A null routes starts no server, so nothing listens and the run cannot connect; an empty
    // routes starts a server with no route overrides that serves from site.
    if (row.routes) {
        ASSERT_EQ(server.start("{\"root\": " + e2e_json_string(site.path()) + ", \"routes\": {" + row.routes + "}}"), 1)
            << server.reason();
    }

    temp_dir home;
    std::string destination = home.file("executables");
    e2e_private_mounts mounts;
    if (row.destination_on_full_disk) {
        // Room for the directory's empty files, not for the build's bytes.
        ASSERT_EQ(e2e_make_dirs(destination), 1);
        // The directory is made before the mount so the tmpfs covers it; a host without private
        // mounts skips this row instead of failing it.
        if (!mounts.mount_tmpfs(destination, 4096))
            GTEST_SKIP() << "no private tmpfs here: " << mounts.reason();
        write_file(destination + "/filler", std::string(4096, 'f'));
    }
    // The temporary file lies inside the destination, so on the full-disk row the download's
    // writes also land on the filled tmpfs.
    std::string temporary = destination + "/download.tmp";
    log_capture log;
    update_run_outcome outcome;
    // The return value is not checked: each row is judged only by the sentence in the outcome,
    // with the captured log shown when that sentence differs.
    run_executable_updater(nullptr, "127.0.0.1", update_download_root, remote_manifest_name,
                           (destination + "/update_manifest.lst").c_str(), destination.c_str(), temporary.c_str(),
                           &outcome);
    EXPECT_STREQ(outcome.failure.c_str(), row.sentence) << log.text();
}

// Route keys are the request paths for the list and for x_4; each row's JSON object follows them
// by string-literal concatenation, making one member of the routes object.
#define LIST_ROUTE "\"/downloads/vostel_v3/manifest_linux64_executables.txt.gz\": "
#define FILE_ROUTE "\"/downloads/vostel_v3/x_4\": "

// The generator names each instance after its row, so a failure reports, for example,
// rows/update_run_failure_test.says_what_the_run_ran_into/disk_full.
INSTANTIATE_TEST_SUITE_P(
    rows, update_run_failure_test,
    ::testing::Values(
        failure_row{"a_whole_update", "", false, ""},
        failure_row{"no_server", nullptr, false, "Could not reach the update server."},
        failure_row{"list_missing", LIST_ROUTE "{\"status\": 404}", false,
                    "Could not get the list of builds: the server answered with status 404."},
        failure_row{"list_not_compressed", LIST_ROUTE "{\"body\": \"0123 10 x_4\\n\"}", false,
                    "Could not get the list of builds: it could not be decompressed."},
        failure_row{"list_not_http", LIST_ROUTE "{\"status_line\": \"garbage\"}", false,
                    "Could not get the list of builds: the server's answer is not valid HTTP."},
        failure_row{"list_closed_unanswered",
                    LIST_ROUTE "{\"fault\": {\"where\": \"status\", \"after\": 0, \"action\": \"close\"}}", false,
                    "Could not get the list of builds: the server sent none of it."},
        // The first 16 bytes of a gzip stream, then the end of the connection.
        failure_row{"list_cut_short",
                    LIST_ROUTE "{\"body_hex\": \"1f8b08000000000002034b4c4aa4082a\", \"framing\": \"close\"}", false,
                    "Could not get the list of builds: the server sent only part of it."},
        failure_row{"build_missing", FILE_ROUTE "{\"status\": 404}", false,
                    "The download of x_4 failed: the server answered with status 404."},
        failure_row{"build_cut_short", FILE_ROUTE "{\"body_bytes\": 1000, \"content_length\": \"1000\"}", false,
                    "The download of x_4 failed: server announced 1000 bytes, the listed size is 3000."},
        failure_row{"build_reset", FILE_ROUTE "{\"body_bytes\": 3000, \"fault\": {\"where\": \"body\", \"after\": "
                                              "100, \"action\": \"reset\"}}",
                    false, "The download of x_4 failed: the connection was lost."},
        failure_row{"disk_full", "", true,
                    "The download of x_4 failed: cannot write to the disk: No space left on device."}),
    [](const ::testing::TestParamInfo<failure_row>& info) { return std::string(info.param.name); });

// What a verbose run says of each listed file, in the order it weighs them:
// the name, the file on disk, the local manifest, the verdict.
TEST(update_run, a_verbose_run_explains_every_entry_in_list_order)
{
    E2E_REQUIRE_PRIVATE_NETWORK();
    temp_dir site;
    std::string root = site.path() + update_download_root;
    ASSERT_EQ(e2e_make_dirs(root), 1);
    std::vector<e2e_manifest_entry> listed;
    for (const char* name : {"x_beta_2", "x_6", "x_5", "x_4", "x_3"}) {
        write_file(root + "/" + name, std::string(name) + " build");
        listed.push_back(e2e_entry_for_file(root + "/" + name, name));
    }
    // A name that leaves the directory, given x_beta_2's hash and size, goes in after x_4, so the
    // listed order is x_beta_2, x_6, x_5, x_4, ../x_9, x_3 and listed[5] is now x_3.
    listed.insert(listed.begin() + 4, e2e_manifest_entry{"../x_9", listed[0].hash, listed[0].size});
    ASSERT_EQ(e2e_write_remote_manifest(root + "/" + remote_manifest_name, listed), 1);
    e2e_fault_server server;
    ASSERT_EQ(server.start("{\"root\": " + e2e_json_string(site.path()) + "}"), 1) << server.reason();

    // x_beta_2 is missing; x_6 stands there unrecorded; x_5 with another
    // size; x_4 with its size but another hash on record; x_3 exactly as
    // listed.
    temp_dir home;
    std::string destination = home.file("executables");
    ASSERT_EQ(e2e_make_dirs(destination), 1);
    write_file(destination + "/x_6", read_file(root + "/x_6"));
    write_file(destination + "/x_5", "short");
    write_file(destination + "/x_4", read_file(root + "/x_4"));
    write_file(destination + "/x_3", read_file(root + "/x_3"));
    // listed[3] is still x_4 because the insertion came after it; only the recorded hash changes,
    // so the size matches but the hash on record differs.
    e2e_manifest_entry old_x_4 = listed[3];
    old_x_4.hash = std::string(64, 'e');
    // The local manifest records x_4 (with the stale hash) and x_3, leaving x_6 unrecorded.
    ASSERT_EQ(e2e_write_local_manifest(destination + "/update_manifest.lst", {old_x_4, listed[5]}), 1);

    // Beta-test mode off and verbose on; lambdas without captures convert to the plain function
    // pointers the setter takes.
    set_update_flag_sources([] { return 0; }, [] { return 1; });
    log_capture log;
    run_executable_updater(nullptr, "127.0.0.1", update_download_root, remote_manifest_name,
                           (destination + "/update_manifest.lst").c_str(), destination.c_str(),
                           (destination + "/download.tmp").c_str());
    // Cleared after the run so later tests in the same process do not read these sources.
    set_update_flag_sources(nullptr, nullptr);

    std::string text = log.text();
    // The slice runs from the first per-file line up to, but not including, the count line, so
    // lines outside it can change without failing the test.
    size_t from = text.find("No backing file for");
    size_t to = text.find("2 files to update.\n");
    ASSERT_NE(from, std::string::npos) << text;
    ASSERT_NE(to, std::string::npos) << text;
    char x_4_lines[200];
    // x_4's two lines are built with the run's own field width: each size is right-aligned in 8
    // columns, so "x_4 build", 9 bytes, prints as seven spaces and 9.
    snprintf(x_4_lines, sizeof x_4_lines, "Expected %8ld, %s\nPrevious %8ld, %s - file 'x_4'\n", listed[3].size,
             listed[3].hash.c_str(), old_x_4.size, old_x_4.hash.c_str());
    EXPECT_EQ(text.substr(from, to - from),
              "No backing file for '" + destination + "/x_beta_2'.\n"
              "File 'x_beta_2' missing, should update.\n"
              "File 'x_6' missing, should update.\n"
              "Found first file 'x_6'.\n"
              "File 'x_5' had different expected size, forcing update.\n" +
                  std::string(x_4_lines) +
                  "Refusing file '../x_9' from the server - its name leaves the download directory.\n"
                  "File 'x_3' up to date.\n")
        << text;
    // x_6, x_5 and x_4 must hold the server's bytes after the run.
    EXPECT_EQ(read_file(destination + "/x_6"), read_file(root + "/x_6"));
    EXPECT_EQ(read_file(destination + "/x_5"), read_file(root + "/x_5"));
    EXPECT_EQ(read_file(destination + "/x_4"), read_file(root + "/x_4"));
}
