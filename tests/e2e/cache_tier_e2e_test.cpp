// A release served through a cache, as the operations guide sets it up:
// Debian's Varnish on 127.0.0.1:80, in the test's own network namespace, in
// front of nginx on 127.0.0.1:8080 with the guide's cache headers. Launchers
// here are brimvale-update-signed, the launcher's update run trusting the
// test key.

#include <time.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "tests/e2e/signed_lists.h"
#include "tests/e2e/tool_run.h"
#include "tests/support/e2e.h"
#include "tests/support/e2e_varnish.h"

namespace {

const int origin_port = 8080;
const std::string download_area = "/downloads/vostel_v3/";
const std::string list_name = "manifest_linux64_executables.txt.gz";
// The guide gives the list and its signature a minute; the test waits
// through the same rule with a few seconds.
const int list_cache_s = 6;

// The VCL lines the guide adds for an origin that labels the list
// "Content-Encoding: gzip", so that Varnish keeps it as the plain file it is.
const std::string guide_vcl_for_labelled_lists =
    "sub vcl_backend_response {\n"
    "    if (bereq.url ~ \"\\.txt\\.gz(\\.sig)?$\") {\n"
    "        unset beresp.http.Content-Encoding;\n"
    "    }\n"
    "}\n";

double now_s()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

class cache_tier_e2e : public ::testing::Test {
protected:
    void SetUp() override { E2E_REQUIRE_PRIVATE_NETWORK(); }

    std::string tool(const std::string& name) const { return e2e_build_dir() + "/" + name; }

    // The guide's nginx settings for the origin, the list's time shortened.
    int serve_origin(const std::string& list_extra = "")
    {
        const std::string list_cache = "add_header Cache-Control \"max-age=" + std::to_string(list_cache_s) + "\";";
        origin_.reset(new e2e_nginx);
        return origin_->start(
            root_.path(),
            {{download_area, "", "", "add_header Cache-Control \"public, max-age=31536000, immutable\";"},
             {"= " + download_area + list_name, "", "", list_cache + list_extra},
             {"= " + download_area + list_name + ".sig", "", "", list_cache}},
            origin_port);
    }
    int serve_cache(const std::string& vcl = "")
    {
        cache_.reset(new e2e_varnish);
        return cache_->start(origin_port, vcl);
    }
    // Publishes the builds of builds_ signed, as the operator does.
    void publish(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> argv = {tool("brimvale-publish"), "--sign-key", key_path(test_key)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(builds_.path());
        argv.push_back(root_.path());
        tool_run run = run_tool(argv);
        ASSERT_EQ(run.status, 0) << run.err;
    }
    void add_build(const std::string& name)
    {
        write_file(builds_.file(name), "build " + name + "\n" + std::string(20000, name.back()));
    }
    tool_run update(const std::string& destination)
    {
        return run_tool({tool("brimvale-update-signed"), "localhost", "/downloads/vostel_v3", destination});
    }

    temp_dir builds_;
    temp_dir root_;
    std::unique_ptr<e2e_nginx> origin_;
    std::unique_ptr<e2e_varnish> cache_;
};

}  // namespace

TEST_F(cache_tier_e2e, a_new_release_reaches_launchers_within_the_lists_cache_time)
{
    add_build("client_1.104");
    publish();
    E2E_REQUIRE(serve_origin(), origin_->reason());
    E2E_REQUIRE(serve_cache(), cache_->reason());
    temp_dir player;
    tool_run run = update(player.file("exe"));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_EQ(read_file(player.file("exe/client_1.104")), read_file(builds_.file("client_1.104")));

    add_build("client_1.105");
    publish();
    double published = now_s();
    // The cache still serves the list it holds, and a launcher sees no news.
    run = update(player.file("exe"));
    double first_look = now_s() - published;
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    if (first_look < list_cache_s - 2) {
        EXPECT_TRUE(contains(run.out, "Everything appears to be up to date already.")) << run.out;
        EXPECT_FALSE(file_exists(player.file("exe/client_1.105")));
    }

    // Within the list's cache time (and the one pause of a launcher that
    // met a list and signature of two releases) every launcher has it.
    const double deadline = list_cache_s + 4;
    while (!file_exists(player.file("exe/client_1.105")) && now_s() - published < deadline + 10) {
        usleep(500000);
        run = update(player.file("exe"));
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_FALSE(contains(run.out, "do not match, also when fetched again")) << run.out;
    }
    double reached = now_s() - published;
    ASSERT_TRUE(file_exists(player.file("exe/client_1.105"))) << "not fetched within " << reached << " s";
    EXPECT_LE(reached, deadline) << "the new release reached the launcher only after " << reached << " s";
    EXPECT_EQ(read_file(player.file("exe/client_1.105")), read_file(builds_.file("client_1.105")));

    // The check through the cache sees the release as launchers do.
    run = run_tool({tool("brimvale-update"), "--check", "--public-key", test_public_key(), "localhost"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "Check passed: 2 builds checked, 0 warnings.")) << run.out;
}

TEST_F(cache_tier_e2e, an_origin_that_labels_the_list_content_encoding_breaks_launchers_until_the_guides_vcl)
{
    add_build("client_1.104");
    publish();
    // As mini_httpd does by default, and Apache with AddEncoding.
    E2E_REQUIRE(serve_origin("\n            add_header Content-Encoding gzip;"), origin_->reason());
    E2E_REQUIRE(serve_cache(), cache_->reason());

    // Varnish decodes the list for launchers, which ask for identity.
    temp_dir player;
    tool_run run = update(player.file("exe"));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_FALSE(file_exists(player.file("exe/client_1.104")));
    run = run_tool({tool("brimvale-update"), "--check", "--public-key", test_public_key(), "localhost"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, list_name + ": the body is not gzip or zlib data, so launchers cannot read it. It "
                                              "is no compressed file at all: something decoded it on the way"))
        << run.out;

    // The guide's VCL keeps the list as it is.
    E2E_REQUIRE(serve_cache(guide_vcl_for_labelled_lists), cache_->reason());
    run = update(player.file("exe"));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(read_file(player.file("exe/client_1.104")), read_file(builds_.file("client_1.104")));
}
