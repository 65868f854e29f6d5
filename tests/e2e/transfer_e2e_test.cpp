// Downloads on real networks, end to end: a download cut by a kill resumes
// at the next start with a Range request, a transfer that breaks off is
// tried again in the same run, partial answers that do not fit are never
// joined to the file, a trickling server is given up after a minute, and a
// launcher built with two update hosts takes the list and the files from
// the second when the first fails. The trickle cases cost a minute each and
// run as cases of their own, so that ctest -j runs them beside the others.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <random>

#include "tests/e2e/fault_fixture.h"
#include "tests/e2e/tool_run.h"
#include "tests/support/e2e_tls.h"

namespace {

const char* const update_root = "/downloads/vostel_v3/";

// The record a partial download keeps beside download.tmp.
std::string partial_record(const e2e_manifest_entry& entry, long durable)
{
    return "brimvale partial download 1\nsize " + std::to_string(entry.size) + "\ndurable " +
           std::to_string(durable) + "\nhash " + entry.hash + "\nname " + entry.name + "\n";
}

// The durable count of the record at path, or -1.
long recorded_durable(const std::string& path)
{
    std::string text = read_file(path);
    size_t at = text.find("\ndurable ");
    return at == std::string::npos ? -1 : atol(text.c_str() + at + 9);
}

// The Range header of a raw request, "" when it has none.
std::string range_of(const std::string& request)
{
    size_t at = request.find("\r\nRange: ");
    if (at == std::string::npos)
        return "";
    size_t end = request.find("\r\n", at + 2);
    return request.substr(at + 9, end - at - 9);
}

long file_size(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (long)info.st_size : -1;
}

// Percentages the run logged ("%5.1f%% complete."), in order.
std::vector<double> logged_percentages(const std::string& log)
{
    std::vector<double> found;
    for (size_t at = log.find("% complete.\n"); at != std::string::npos; at = log.find("% complete.\n", at + 1)) {
        size_t begin = log.rfind('\n', at);
        found.push_back(atof(log.c_str() + (begin == std::string::npos ? 0 : begin + 1)));
    }
    return found;
}

}  // namespace

class transfer_e2e : public fault_e2e {
protected:
    std::string download_tmp() const { return home_.executable("download.tmp"); }
    std::string record_path() const { return download_tmp() + ".record"; }

    // Leaves executables/ as a start cut short would: the first bytes of
    // content in download.tmp and a record beside it.
    void plant_partial(const std::string& content, const std::string& record)
    {
        ASSERT_EQ(home_.make_executables_dir(), 1);
        write_file(download_tmp(), content);
        write_file(record_path(), record);
    }

    // The fault server's raw requests for the file name.
    std::vector<std::string> requests_for(const std::string& name) const
    {
        std::vector<std::string> found;
        for (const auto& request : faults_->requests())
            if (request.request_line() == "GET " + file_url(name) + " HTTP/1.1")
                found.push_back(request.bytes);
        return found;
    }
};

// ---------------------------------------------------------------- across starts

TEST_F(transfer_e2e, a_download_cut_by_a_kill_resumes_at_the_next_start)
{
    e2e_manifest_entry old_build = install("x_3", build("x_3"));
    record_locally({old_build});
    // 20 MiB at 4 MiB a second: the first start is killed once the record
    // says 8 MiB are on the disk.
    e2e_manifest_entry x_4 = put_on_site("x_4", build("x_4", 20 << 20));
    ASSERT_EQ(e2e_write_remote_manifest(site_path(manifest_name), {x_4, put_on_site("x_3", build("x_3"))}), 1);
    e2e_site site;
    e2e_site_options options;
    options.limit_rate = "4m";
    E2E_REQUIRE(site.start(site_.path(), options), site.reason());

    start_launcher();
    bool durable = e2e_wait_until([&] { return recorded_durable(record_path()) >= 8 << 20; }, 60000, 50);
    ASSERT_TRUE(durable) << "no 8 MiB became durable\n" << failure_context();
    launcher_->send_signal(SIGKILL);
    launcher_->wait(10000);
    expect_not_booted();
    long resumed_at = recorded_durable(record_path());
    EXPECT_GE(file_size(download_tmp()), resumed_at);
    EXPECT_EQ(foreign_files(true), "");

    ASSERT_EQ(launch(), 0) << failure_context();
    expect_booted("x_4");
    EXPECT_EQ(read_file(home_.executable("x_4")), read_file(site_path("x_4")));
    EXPECT_FALSE(file_exists(record_path())) << "the record outlived its file";
    EXPECT_NE(launch_log().find("Resuming 'x_4' at " + std::to_string(resumed_at) + " of " +
                                std::to_string(x_4.size) + " bytes left by an earlier start.\n"),
              std::string::npos)
        << launch_log();
    // The second start asked for the rest only, and got exactly it.
    std::vector<e2e_site_request> requests = site.requests(4);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].request, "GET " + file_url("x_4") + " HTTP/1.1");
    EXPECT_EQ(requests[3].status, 206);
    EXPECT_EQ(requests[3].range, "bytes=" + std::to_string(resumed_at) + "-");
    EXPECT_EQ(requests[3].body_bytes, x_4.size - resumed_at);
}

// Killed at random moments, again and again: whatever the moment, the
// next run completes the file byte for byte and fetches no more than what
// was missing and the last sync's worth. brimvale-update runs the same
// update as the launcher, without a window to wait for.
TEST(transfer_kills, a_download_killed_at_random_moments_completes_byte_for_byte)
{
    E2E_REQUIRE_PRIVATE_NETWORK();
    temp_dir site_dir;
    std::string root = site_dir.path() + update_root;
    ASSERT_EQ(e2e_make_dirs(root), 1);
    std::string content;
    content.reserve(64 << 20);
    std::mt19937 bytes(7);
    for (int i = 0; i < (64 << 20) / 4; i++) {
        uint32_t word = bytes();
        content.append((const char*)&word, 4);
    }
    write_file(root + "x_64", content);
    e2e_manifest_entry entry = e2e_entry_for_file(root + "x_64", "x_64");
    ASSERT_EQ(e2e_write_remote_manifest(root + "manifest_linux64_executables.txt.gz", {entry}), 1);
    e2e_site site;
    e2e_site_options options;
    options.limit_rate = "16m";
    E2E_REQUIRE(site.start(site_dir.path(), options), site.reason());

    temp_dir dest;
    const std::string program = e2e_build_dir() + "/brimvale-update";
    const std::vector<std::string> command = {program, "127.0.0.1", "/downloads/vostel_v3", dest.path()};
    unsigned seed = (unsigned)time(nullptr);
    std::mt19937 moments(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    size_t logged = 0;
    for (int kill = 0; kill < 5; kill++) {
        e2e_process run;
        ASSERT_EQ(run.start(e2e_command(command)), 1);
        sleep_ms(200 + (long)(moments() % 3300));
        run.send_signal(SIGKILL);
        ASSERT_EQ(run.wait(10000), 1);
        // Whatever stands in the directory is the updater's own, or a
        // replacement's temporary (NAME.tmp-XXXXXX) that a kill left.
        std::map<std::string, std::string> files;
        list_files(dest.path(), "", &files);
        for (const auto& file : files) {
            size_t mark = file.first.rfind(".tmp-");
            bool own = file.first == "download.tmp" || file.first == "download.tmp.record" ||
                       file.first == "lock.tmp" || file.first == "update_manifest.lst" ||
                       (mark != std::string::npos && file.first.size() == mark + 11) ||
                       (file.first == "x_64" && file.second == content);
            EXPECT_TRUE(own) << "after kill " << kill << ": " << file.first;
        }
    }
    // nginx logs a request once it notices its client gone: wait until the
    // killed runs' lines stop coming.
    size_t before = 0;
    do {
        before = logged;
        sleep_ms(500);
        logged = site.requests().size();
    } while (logged != before);
    long held = file_size(dest.file("download.tmp"));
    // A kill between the rename and the manifest's save leaves a build the
    // manifest does not vouch for, which the next run fetches whole.
    bool placed = file_exists(dest.file("x_64")) &&
                  read_file(dest.file("update_manifest.lst")).find(" x_64\n") != std::string::npos;

    tool_run last = run_tool(command);
    EXPECT_EQ(last.status, 0) << last.out << last.err;
    EXPECT_TRUE(read_file(dest.file("x_64")) == content) << "the file is not byte-identical";
    std::vector<e2e_site_request> requests = site.requests(logged + 2);
    long fetched = 0;
    for (size_t i = logged; i < requests.size(); i++)
        if (requests[i].request.find("/x_64 ") != std::string::npos)
            fetched += requests[i].body_bytes;
    long missing = placed ? 0 : (long)content.size() - (held > 0 && !file_exists(dest.file("x_64")) ? held : 0);
    EXPECT_LE(fetched, missing + (12L << 20)) << "held " << held << " before the last run";
}

// ---------------------------------------------------------------- within a run

TEST_F(transfer_e2e, a_transfer_that_breaks_off_is_resumed_in_the_same_run)
{
    e2e_manifest_entry old_build = install("x_3", build("x_3"));
    record_locally({old_build});
    // 240 KB at 60 KB a second: the run prints its percentage every second.
    e2e_manifest_entry x_4 = put_on_site("x_4", build("x_4", 240000));
    ASSERT_EQ(e2e_write_remote_manifest(site_path(manifest_name), {x_4, put_on_site("x_3", build("x_3"))}), 1);
    const long cut = x_4.size * 3 / 10;
    const long second_cut = cut + x_4.size * 4 / 10;
    std::string path = e2e_json_string(site_path("x_4"));
    E2E_REQUIRE(serve_with_fault_server(
                    e2e_json_string(file_url("x_4")) + ": [" + "{\"file\": " + path +
                    ", \"ranges\": true, \"rate\": 60000, \"fault\": {\"where\": \"body\", \"after\": " +
                    std::to_string(cut) + ", \"action\": \"reset\"}}, " + "{\"file\": " + path +
                    ", \"ranges\": true, \"rate\": 60000, \"fault\": {\"where\": \"body\", \"after\": " +
                    std::to_string(second_cut - cut) + ", \"action\": \"close\"}}, " + "{\"file\": " + path +
                    ", \"ranges\": true, \"rate\": 60000}]"),
                faults_->reason());

    launch_watching();
    expect_three_checks("x_4");
    EXPECT_EQ(read_file(home_.executable("x_4")), read_file(site_path("x_4")));
    std::vector<std::string> tries = requests_for("x_4");
    ASSERT_EQ(tries.size(), 3u);
    EXPECT_EQ(range_of(tries[0]), "");
    EXPECT_EQ(range_of(tries[1]), "bytes=" + std::to_string(cut) + "-");
    EXPECT_EQ(range_of(tries[2]), "bytes=" + std::to_string(second_cut) + "-");
    for (int attempt : {2, 3}) {
        long at = attempt == 2 ? cut : second_cut;
        std::string line = "Resuming 'x_4' at " + std::to_string(at) + " of " + std::to_string(x_4.size) +
                           " bytes, try " + std::to_string(attempt) + " of 4.\n";
        EXPECT_NE(launch_log().find(line), std::string::npos) << "no line " << line << launch_log();
    }
    // The bar goes on from where each try stopped, never back to nothing.
    std::vector<double> percentages = logged_percentages(launch_log());
    EXPECT_GE(percentages.size(), 2u) << launch_log();
    for (size_t i = 1; i < percentages.size(); i++)
        EXPECT_GE(percentages[i], percentages[i - 1]) << launch_log();
    EXPECT_FALSE(file_exists(record_path()));
}

// ---------------------------------------------------------------- what a resume must not take

struct resume_case {
    const char* name;
    // What executables/ holds before the start: download.tmp (HALF: the
    // first half of the new build, LONG: the new build and ten more bytes)
    // and its record (durable count HALF, for x_4, unless it says else).
    const char* partial;
    const char* record;
    // The answers to the file's requests, in order: "206 START TOTAL" a raw
    // partial answer from START claiming TOTAL ("*" none, SIZE the right
    // one) with the rest of the build, "206 more" the right partial answer
    // with ten bytes too many, "416", or "file" the build served as a file
    // that honours ranges, "whole" the build with no regard to ranges.
    std::vector<const char*> answers;
    // The Range each request carried ("" none).
    std::vector<const char*> ranges;
    bool takes_new;
    const char* report;
};

void PrintTo(const resume_case& c, std::ostream* out)
{
    *out << c.name;
}

class transfer_resume : public transfer_e2e, public ::testing::WithParamInterface<resume_case> {};

TEST_P(transfer_resume, never_joins_what_does_not_continue_the_file)
{
    const resume_case& c = GetParam();
    e2e_manifest_entry old_build = install("x_3", build("x_3"));
    record_locally({old_build});
    const std::string content = build("x_4 new", 60000);
    e2e_manifest_entry x_4 = put_on_site("x_4", content);
    ASSERT_EQ(e2e_write_remote_manifest(site_path(manifest_name), {x_4, put_on_site("x_3", build("x_3"))}), 1);
    const long half = x_4.size / 2;
    auto fill = [&](std::string text) {
        for (const auto& value : std::vector<std::pair<std::string, std::string>>{
                 {"HALF", std::to_string(half)}, {"SIZE", std::to_string(x_4.size)}, {"LAST", std::to_string(x_4.size - 1)}})
            for (size_t at = text.find(value.first); at != std::string::npos; at = text.find(value.first, at))
                text.replace(at, value.first.size(), value.second);
        return text;
    };

    std::string planted = std::string(c.partial) == "LONG" ? content + "0123456789" : content.substr(0, half);
    std::string record = std::string(c.record) == "x_4" ? partial_record(x_4, half) : c.record;
    if (std::string(c.record) == "x_5")
        record = partial_record(e2e_manifest_entry{"x_5", x_4.hash, x_4.size}, half);
    else if (std::string(c.record) == "other hash")
        record = partial_record(e2e_manifest_entry{"x_4", std::string(64, 'e'), x_4.size}, half);
    plant_partial(planted, record);

    std::string answers;
    for (const char* answer : c.answers) {
        std::string text = answer;
        std::string json;
        if (text == "file" || text == "whole") {
            json = "{\"file\": " + e2e_json_string(site_path("x_4")) + (text == "file" ? ", \"ranges\": true}" : "}");
        } else if (text == "416") {
            json = "{\"status\": 416, \"headers\": [[\"Content-Range\", " + e2e_json_string(fill("bytes */SIZE")) + "]]}";
        } else {
            // "206 START TOTAL" or "206 more".
            bool more = text == "206 more";
            std::string start = more ? "HALF" : text.substr(4, text.find(' ', 4) - 4);
            std::string total = more ? "SIZE" : text.substr(text.find(' ', 4) + 1);
            std::string body = content.substr(std::stol(fill(start))) + (more ? "0123456789" : "");
            std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + fill(start) + "-LAST/" +
                               fill(total) + "\r\nConnection: close\r\n\r\n";
            json = "{\"raw_hex\": \"" + e2e_hex(fill(head) + body) + "\"}";
        }
        answers += (answers.empty() ? "" : ", ") + json;
    }
    E2E_REQUIRE(serve_with_fault_server(e2e_json_string(file_url("x_4")) + ": [" + answers + "]"), faults_->reason());

    launch_watching();
    expect_three_checks(c.takes_new ? "x_4" : "x_3", fill(c.report));
    std::vector<std::string> requests = requests_for("x_4");
    ASSERT_EQ(requests.size(), c.ranges.size());
    for (size_t i = 0; i < requests.size(); i++)
        EXPECT_EQ(range_of(requests[i]), fill(c.ranges[i])) << "request " << i + 1;
    if (c.takes_new) {
        EXPECT_TRUE(read_file(home_.executable("x_4")) == content);
    } else {
        // Nothing unverified stays: no record vouches for what arrived.
        EXPECT_FALSE(file_exists(record_path()));
        EXPECT_EQ(read_file(download_tmp()), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    answers, transfer_resume,
    ::testing::Values(
        resume_case{"the_rest_as_asked", "HALF", "x_4", {"file"}, {"bytes=HALF-"}, true,
                    "Resuming 'x_4' at HALF of SIZE bytes left by an earlier start."},
        resume_case{"a_partial_answer_from_another_byte", "HALF", "x_4", {"206 0 SIZE", "file"}, {"bytes=HALF-", ""},
                    true, "Starting 'x_4' over"},
        resume_case{"a_partial_answer_for_another_total", "HALF", "x_4", {"206 HALF 999999", "file"},
                    {"bytes=HALF-", ""}, true, "does not continue it at byte HALF of SIZE"},
        resume_case{"a_partial_answer_without_a_total", "HALF", "x_4", {"206 HALF *", "file"}, {"bytes=HALF-", ""},
                    true, "does not continue it at byte HALF of SIZE"},
        resume_case{"a_whole_answer_to_the_range", "HALF", "x_4", {"whole"}, {"bytes=HALF-"}, true, ""},
        resume_case{"range_not_satisfiable", "HALF", "x_4", {"416", "file"}, {"bytes=HALF-", ""}, true,
                    "the server answered 416 Range Not Satisfiable"},
        resume_case{"more_than_the_range", "HALF", "x_4", {"206 more"}, {"bytes=HALF-"}, false,
                    "Unable to update file 'x_4' - server sent more than the listed SIZE bytes."},
        resume_case{"a_damaged_record", "HALF", "brimvale partial download 1\nsize 12\ndurable", {"file"}, {""}, true,
                    ""},
        resume_case{"a_record_of_another_file", "HALF", "x_5", {"file"}, {""}, true, ""},
        resume_case{"a_record_of_another_hash", "HALF", "other hash", {"file"}, {""}, true, ""},
        resume_case{"a_partial_file_longer_than_the_build", "LONG", "x_4", {"file"}, {""}, true, ""}),
    [](const ::testing::TestParamInfo<resume_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the floor under slow servers

// One byte every five seconds: never idle for 30 seconds, yet no list in a
// lifetime. The run gives up after a minute and the build on disk boots.
TEST_F(transfer_e2e, a_list_trickled_a_byte_at_a_time_is_given_up_and_the_build_on_disk_boots)
{
    e2e_manifest_entry old_build = install("x_3", build("x_3"));
    record_locally({old_build});
    publish({"x_4", "x_3"});
    E2E_REQUIRE(serve_with_fault_server(e2e_json_string(manifest_url) + ": {\"file\": " +
                                        e2e_json_string(site_path(manifest_name)) + ", \"rate\": 0.2}"),
                faults_->reason());

    launch_watching();
    expect_three_checks("x_3", "fewer than 1024 body bytes a second arrived over 60 seconds, too slow.");
    EXPECT_NE(launch_log().find("Error fetching update file '" + manifest_name +
                                "' from remote server, aborting update.\n"),
              std::string::npos);
}

// A file that trickles is given up after a minute too, not tried again in
// that run; what arrived is kept, and the next start asks for the rest.
TEST_F(transfer_e2e, a_trickling_file_is_given_up_once_and_resumed_at_the_next_start)
{
    e2e_manifest_entry old_build = install("x_3", build("x_3"));
    record_locally({old_build});
    e2e_manifest_entry x_4 = put_on_site("x_4", build("x_4", 200000));
    ASSERT_EQ(e2e_write_remote_manifest(site_path(manifest_name), {x_4, put_on_site("x_3", build("x_3"))}), 1);
    std::string path = e2e_json_string(site_path("x_4"));
    E2E_REQUIRE(serve_with_fault_server(e2e_json_string(file_url("x_4")) + ": [{\"file\": " + path +
                                        ", \"ranges\": true, \"rate\": 600}, {\"file\": " + path +
                                        ", \"ranges\": true}]"),
                faults_->reason());

    launch_watching();
    expect_three_checks("x_3", "Unable to update file 'x_4' - download failed.");
    EXPECT_NE(launch_log().find("too slow."), std::string::npos) << launch_log();
    ASSERT_EQ(requests_for("x_4").size(), 1u);
    long kept = recorded_durable(record_path());
    EXPECT_GT(kept, 0) << "what arrived was not kept";
    EXPECT_EQ(file_size(download_tmp()), kept);

    launch_watching();
    expect_three_checks("x_4");
    std::vector<std::string> tries = requests_for("x_4");
    ASSERT_EQ(tries.size(), 2u);
    EXPECT_EQ(range_of(tries[1]), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(read_file(home_.executable("x_4")), read_file(site_path("x_4")));
}

// ---------------------------------------------------------------- two update hosts

struct hosts_case {
    const char* name;
    // nginx's directives on each host; null: nothing listens there.
    const char* first;   // 127.0.0.2, asked first
    const char* second;  // 127.0.0.1
    bool takes_new;
    // The requests each host logged, as "STATUS NAME" for the list ("list")
    // or the build ("x_4").
    std::vector<const char*> first_requests;
    std::vector<const char*> second_requests;
    const char* report;
};

void PrintTo(const hosts_case& c, std::ostream* out)
{
    *out << c.name;
}

class transfer_hosts : public transfer_e2e, public ::testing::WithParamInterface<hosts_case> {};

TEST_P(transfer_hosts, the_next_host_serves_what_the_first_cannot)
{
    const hosts_case& c = GetParam();
    launcher_program_ = e2e_build_dir() + "/brimvale-launcher-hosts";
    ASSERT_TRUE(file_exists(launcher_program_)) << "not built: " << launcher_program_;
    e2e_manifest_entry old_build = install("x_3", build("x_3"));
    record_locally({old_build});
    publish({"x_4", "x_3"});
    e2e_site first, second;
    e2e_site_options first_options, second_options;
    first_options.address = "127.0.0.2";
    if (c.first) {
        first_options.directives = c.first;
        E2E_REQUIRE(first.start(site_.path(), first_options), first.reason());
    }
    second_options.directives = c.second;
    E2E_REQUIRE(second.start(site_.path(), second_options), second.reason());

    launch_watching();
    expect_three_checks(c.takes_new ? "x_4" : "x_3", c.report);
    auto summary = [&](const e2e_site& site, size_t count) {
        std::vector<std::string> lines;
        for (const auto& request : site.requests(count)) {
            bool list = request.request.find(manifest_name) != std::string::npos;
            lines.push_back(std::to_string(request.status) + (list ? " list" : " x_4"));
        }
        return lines;
    };
    std::vector<std::string> expected_first(c.first_requests.begin(), c.first_requests.end());
    std::vector<std::string> expected_second(c.second_requests.begin(), c.second_requests.end());
    if (c.first) {
        EXPECT_EQ(summary(first, expected_first.size()), expected_first);
    }
    EXPECT_EQ(summary(second, expected_second.size()), expected_second);
}

INSTANTIATE_TEST_SUITE_P(
    hosts, transfer_hosts,
    ::testing::Values(
        hosts_case{"the_first_unreachable", nullptr, "", true, {}, {"200 list", "200 x_4"},
                   "Update server '127.0.0.2' gave no list (could not connect to the server); trying '127.0.0.1'."},
        hosts_case{"the_first_failing_the_list",
                   "location = /downloads/vostel_v3/manifest_linux64_executables.txt.gz { return 500; }", "", true,
                   {"500 list"}, {"200 list", "200 x_4"},
                   "Update server '127.0.0.2' gave no list (the server answered with status 500); trying "
                   "'127.0.0.1'."},
        hosts_case{"the_first_failing_the_build", "location = /downloads/vostel_v3/x_4 { return 503; }", "", true,
                   {"200 list", "503 x_4"}, {"200 x_4"},
                   "Update server '127.0.0.2' failed for 'x_4' (the server answered with status 503); trying "
                   "'127.0.0.1'."},
        hosts_case{"both_failing", nullptr,
                   "location = /downloads/vostel_v3/manifest_linux64_executables.txt.gz { return 404; }", false, {},
                   {"404 list"}, "Error fetching update file 'manifest_linux64_executables.txt.gz'"}),
    [](const ::testing::TestParamInfo<hosts_case>& info) { return std::string(info.param.name); });

TEST_F(transfer_e2e, the_log_names_the_host_that_served_the_list)
{
    launcher_program_ = e2e_build_dir() + "/brimvale-launcher-hosts";
    ASSERT_TRUE(file_exists(launcher_program_)) << "not built: " << launcher_program_;
    publish({"x_4"});
    e2e_site first;
    e2e_site_options options;
    options.address = "127.0.0.2";
    E2E_REQUIRE(first.start(site_.path(), options), first.reason());

    launch_watching();
    expect_three_checks("x_4", "Using update server '127.0.0.2'.");
    // With the list from the first host, the second is never asked.
    EXPECT_EQ(first.requests(2).size(), 2u);
    EXPECT_EQ(launch_log().find("); trying '"), std::string::npos) << launch_log();
}
