// brimvale-update --check against releases served by nginx on 127.0.0.1:80
// in a private network namespace: a good release passes, and each fault an
// operator meets is named in the table and the notes below it.

#include <unistd.h>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "tests/e2e/signed_lists.h"
#include "tests/e2e/tool_run.h"
#include "tests/support/e2e.h"

namespace {

const std::string download_area = "/downloads/vostel_v3/";
const std::string list_name = "manifest_linux64_executables.txt.gz";

// The table row of file: its first column, or "" when there is none.
std::string row_result(const std::string& table, const std::string& file)
{
    // The name must be preceded by a space and end a line. So "client_1.104" does not match the
    // row of "client_1.104.zst".
    size_t end = table.find(" " + file + "\n");
    if (end == std::string::npos)
        return "";
    // Goes back to the start of that line and returns its first word. For a row "ok client_1.104",
    // the result is "ok".
    size_t start = table.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    return table.substr(start, table.find(' ', start) - start);
}

// The cache headers the operations guide gives nginx: the list and its
// signature fresh for a minute, builds for good.
std::vector<e2e_nginx_location> guide_cache_settings(const std::string& list_extra = "")
{
    // The list and its signature are kept for 60 s and the builds for 31536000 s (365 days). The
    // "= " locations are exact matches, so they override the directory-wide header for those two
    // files. list_extra is appended to the list's directives only.
    const std::string list_cache = "add_header Cache-Control \"max-age=60\";";
    return {
        {download_area, "", "", "add_header Cache-Control \"public, max-age=31536000, immutable\";"},
        {"= " + download_area + list_name, "", "", list_cache + list_extra},
        {"= " + download_area + list_name + ".sig", "", "", list_cache},
    };
}

// A release of three builds published by brimvale-publish, signed with the
// test key, into a fresh document root.
class release_check_e2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These tests run only where a private network namespace is available.
        E2E_REQUIRE_PRIVATE_NETWORK();
        for (const char* name : {"client_1.104", "client_1.105", "client_1.106beta"})
            write_file(builds_.file(name), std::string("build ") + name + "\n" + std::string(5000, name[11]));
        // Publishing with the test key also writes the signature file the check verifies.
        tool_run run = run_tool({tool("brimvale-publish"), "--sign-key", key_path(test_key), builds_.path(),
                                 root_.path()});
        ASSERT_EQ(run.status, 0) << run.err;
    }

    std::string tool(const std::string& name) const { return e2e_build_dir() + "/" + name; }
    std::string served(const std::string& name) const { return root_.path() + download_area + name; }
    int serve(const std::vector<e2e_nginx_location>& locations)
    {
        // A new server object replaces the previous one, which the smart pointer deletes. start's
        // result, zero when it fails, is what E2E_REQUIRE tests.
        nginx_.reset(new e2e_nginx);
        return nginx_->start(root_.path(), locations);
    }
    // By default the check gets the test public key, as a launcher with a release key would.
    // Passing {} runs it without one.
    tool_run check(const std::vector<std::string>& options = {"--public-key", test_public_key()})
    {
        std::vector<std::string> argv = {tool("brimvale-update"), "--check"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("localhost");
        return run_tool(argv);
    }

    temp_dir builds_;
    temp_dir root_;
    std::unique_ptr<e2e_nginx> nginx_;
};

}  // namespace

TEST_F(release_check_e2e, a_good_release_served_as_the_guide_says_passes_without_a_warning)
{
    E2E_REQUIRE(serve(guide_cache_settings()), nginx_->reason());
    tool_run run = check();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // row_result reads the first column of the check's table, so each file's verdict is checked by
    // name.
    EXPECT_EQ(row_result(run.out, list_name), "ok") << run.out;
    EXPECT_EQ(row_result(run.out, list_name + ".sig"), "verified") << run.out;
    for (const char* name : {"client_1.104", "client_1.105", "client_1.106beta"})
        EXPECT_EQ(row_result(run.out, name), "ok") << name << "\n" << run.out;
    EXPECT_TRUE(contains(run.out, "Signed list: version ")) << run.out;
    EXPECT_TRUE(contains(run.out, " (30 days left).\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "\nCheck passed: 3 builds checked, 0 warnings.\n")) << run.out;
    EXPECT_FALSE(contains(run.out, "Warnings:")) << run.out;

    // Without a key the signature is only seen, as an unsigned launcher
    // ignores it; the default nginx gives no cache times, which is said.
    E2E_REQUIRE(serve({}), nginx_->reason());
    run = check({});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // Without a key, the signature is only reported as present, and no signed-list line is
    // printed.
    EXPECT_EQ(row_result(run.out, list_name + ".sig"), "present") << run.out;
    EXPECT_FALSE(contains(run.out, "Signed list:")) << run.out;
    EXPECT_TRUE(contains(run.out, list_name + ": the server gives it no Cache-Control max-age or Expires")) << run.out;
    EXPECT_TRUE(contains(run.out, "builds: 3 builds are not marked for long caching")) << run.out;
    EXPECT_TRUE(contains(run.out, "\nCheck passed: 3 builds checked, 2 warnings.\n")) << run.out;
}

TEST_F(release_check_e2e, every_fault_is_named_and_fails_the_check)
{
    struct row {
        const char* name;
        std::function<void()> spoil;
        // An empty file marks a fault with no PROBLEM row asserted; only its note is checked.
        std::string file;  // whose row turns to PROBLEM
        std::string note;
    };
    const std::string list_text = "# manifest-version 5\n";
    const row rows[] = {
        {"a missing build", [&] { unlink(served("client_1.104").c_str()); }, "client_1.104",
         "client_1.104: the server answered 404, not 200; launchers cannot fetch this build."},
        {"a build with other bytes of the same size",
         [&] {
             std::string bytes = read_file(served("client_1.105"));
             // Flipping one bit of the middle byte changes the hash but not the size.
             bytes[bytes.size() / 2] ^= 1;
             write_file(served("client_1.105"), bytes);
         },
         "client_1.105", "client_1.105: its SHA-256 differs from the list's"},
        {"a build longer than listed",
         [&] { write_file(served("client_1.105"), read_file(served("client_1.105")) + "x"); }, "client_1.105",
         "client_1.105: the server sends more than the listed 5019 bytes; launchers refuse it."},
        {"an expired list",
         [&] {
             // A new list with a time one hour before now in its header, signed with the test key,
             // so the signature matches and only the list's age is at fault.
             std::string body =
                 e2e_gzip(header(5, (long long)time(nullptr) - 3600) + "# nothing listed\n");
             write_file(served(list_name), body);
             write_file(served(list_name + ".sig"), sign(key_path(test_key), body));
         },
         "", list_name + ": the signed list has expired; launchers refuse it. Publish again."},
        {"a list signed with another key",
         [&] { write_file(served(list_name + ".sig"), sign(key_path(other_key), read_file(served(list_name)))); },
         list_name + ".sig",
         list_name + ".sig: the list and its signature do not match: a cache may serve the two at different ages"},
        {"no signature", [&] { unlink(served(list_name + ".sig").c_str()); }, list_name + ".sig",
         list_name + ".sig: not served (status 404); launchers with a release key refuse the list without it."},
        {"a list that is not compressed",
         [&] { write_file(served(list_name), "plain text list\n"); }, list_name,
         list_name + ": the body is not gzip or zlib data, so launchers cannot read it. It is no compressed file at "
                     "all: something decoded it on the way"},
        {"no list", [&] { unlink(served(list_name).c_str()); }, list_name,
         list_name + ": the server answered 404, not 200; launchers cannot update"},
    };
    E2E_REQUIRE(serve(guide_cache_settings()), nginx_->reason());
    // The four files the rows spoil are saved once and written back after every row, so each row
    // starts from the good release.
    temp_dir saved;
    const std::vector<std::string> names = {list_name, list_name + ".sig", "client_1.104", "client_1.105"};
    for (const auto& name : names)
        write_file(saved.file(name), read_file(served(name)));
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        r.spoil();
        tool_run run = check();
        // Each row must fail the check with exactly one problem, which shows the faults are
        // reported independently of each other.
        EXPECT_EQ(run.status, 1) << run.out;
        if (!r.file.empty()) {
            EXPECT_EQ(row_result(run.out, r.file), "PROBLEM") << run.out;
        }
        EXPECT_TRUE(contains(run.out, "\nProblems (launchers cannot take this release as it is served):\n  " + r.note))
            << run.out;
        EXPECT_TRUE(contains(run.out, "\nCheck failed: 1 problem, ")) << run.out;
        EXPECT_EQ(run.err, "brimvale-update: the check found 1 problem.\n");
        for (const auto& name : names)
            write_file(served(name), read_file(saved.file(name)));
    }
}

TEST_F(release_check_e2e, an_origin_that_labels_the_list_content_encoding_gets_a_warning)
{
    // As mini_httpd does by default, and Apache with AddEncoding.
    E2E_REQUIRE(serve(guide_cache_settings("\n            add_header Content-Encoding gzip;")), nginx_->reason());
    tool_run run = check();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The header gives a warning, not a problem, so the check still exits 0.
    EXPECT_EQ(row_result(run.out, list_name), "warning") << run.out;
    EXPECT_TRUE(contains(run.out, "\nWarnings:\n  " + list_name +
                                      ": the server labels it \"Content-Encoding: gzip\". Launchers ask for identity "
                                      "and read the file as it is, but a cache in front of this server (Varnish by "
                                      "default) decodes it for them, and then no launcher can read it."))
        << run.out;
    EXPECT_TRUE(contains(run.out, "\nCheck passed: 3 builds checked, 1 warning.\n")) << run.out;
}

TEST_F(release_check_e2e, a_list_and_signature_kept_for_different_times_get_a_warning)
{
    std::vector<e2e_nginx_location> locations = guide_cache_settings();
    // Only the signature's cache time changes, to 600 s, ten times the list's 60 s.
    locations[2].directives = "add_header Cache-Control \"max-age=600\";";
    E2E_REQUIRE(serve(locations), nginx_->reason());
    tool_run run = check();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(row_result(run.out, list_name + ".sig"), "warning") << run.out;
    EXPECT_TRUE(contains(run.out, list_name + ".sig: caches may keep it for 10 min and the list for 60 s")) << run.out;
}

// Compressed copies and patches are audited as builds are, but one that
// launchers cannot use is a warning: they fetch the build itself instead.
TEST_F(release_check_e2e, copies_and_patches_are_checked_and_a_bad_one_is_a_warning)
{
    E2E_REQUIRE(serve(guide_cache_settings()), nginx_->reason());
    tool_run run = check();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    for (const char* name : {"client_1.104.zst", "client_1.105.zst", "client_1.106beta.zst"})
        EXPECT_EQ(row_result(run.out, name), "ok") << name << "\n" << run.out;

    // One copy is removed and another gets one flipped bit. Each leaves a warning, not a problem,
    // so the check still passes with 2 warnings.
    unlink(served("client_1.104.zst").c_str());
    std::string bytes = read_file(served("client_1.105.zst"));
    bytes[bytes.size() / 2] ^= 1;
    write_file(served("client_1.105.zst"), bytes);
    run = check();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(row_result(run.out, "client_1.104.zst"), "warning") << run.out;
    EXPECT_EQ(row_result(run.out, "client_1.105.zst"), "warning") << run.out;
    EXPECT_TRUE(contains(run.out, "  client_1.104.zst: the server answered 404, not 200; launchers fetch the build "
                                  "itself instead.\n"))
        << run.out;
    EXPECT_TRUE(contains(run.out, "  client_1.105.zst: its SHA-256 differs from the list's: the server or a cache "
                                  "serves other bytes under this name; launchers refuse it and fetch the build "
                                  "itself.\n"))
        << run.out;
    EXPECT_TRUE(contains(run.out, "\nCheck passed: 3 builds checked, 2 warnings.\n")) << run.out;
}
