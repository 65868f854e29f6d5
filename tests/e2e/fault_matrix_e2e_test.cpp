// The fault matrix: the real launcher against a server that fails or lies
// in one way per row, on the manifest's request or on the file's. Every row
// ends with the same three checks (fault_fixture.h). Rows that other tests
// already cover (a reset, a close and a stall inside a file's body, a 404,
// a file longer than listed, names with "..", a bad manifest line) live in
// update_faults_e2e_test.cpp; docs/RELIABILITY.md lists them all. Stalls
// cost the 30-second idle limit each, so they are faulted on the manifest
// only: the file's request goes through the same receive loop, and its
// stalled body is one of those other rows.

#include "tests/e2e/fault_fixture.h"
#include "tests/e2e/reliability_rows.h"

namespace {

enum fault_target { on_manifest, on_file };

enum fault_outcome {
    keeps_old,  // the installed x_3 boots, executables/ as it was
    takes_new,  // x_4 arrives whole and boots
    gives_up,   // nothing installed, nothing arrives: no boot
};

struct matrix_row {
    // The fault of docs/RELIABILITY.md's matrix that the row stands for.
    const char* fault;
    const char* name;
    fault_target target;
    // The fault server's answer for the target. PATH stands for the
    // target's file on the site, SIZE for its size, HALF for half of it,
    // OVER for 1000 bytes more and NAMECUT for the manifest's length up to
    // and including the first two characters of its first entry's name.
    // "" runs no server at all.
    const char* answer;
    fault_outcome outcome;
    // A line of this start's log that says what happened ("" none).
    const char* report;
    // Above 0: the server accepts this many connections, then refuses.
    int connections = 0;
};

void PrintTo(const matrix_row& row, std::ostream* out)
{
    *out << row.name;
}

const char* const manifest_aborted = "Error fetching update file 'manifest_linux64_executables.txt.gz' from remote "
                                     "server, aborting update.";
const char* const list_cut_short = "the list from the server ended before its compressed data did; no entry of it "
                                   "arrived whole.";
const char* const file_failed = "Unable to update file 'x_4' - download failed.";
const char* const file_empty = "Unable to update file 'x_4' - download incomplete, got 0 of SIZE bytes.";
const char* const idle_limit = "nothing received for 30 seconds, timed out.";
const char* const framing_limit = "more than 1048576 bytes without body data, giving up.";

// Comment lines after the entries make the manifest long enough that half
// of it holds both entries whole.
std::string manifest_text(const std::vector<e2e_manifest_entry>& entries)
{
    std::string text = manifest_lines(entries);
    for (int i = 0; i < 200; i++) {
        char line[96];
        snprintf(line, sizeof line, "# release notes, line %03d: nothing to see here, carry on downloading\n", i);
        text += line;
    }
    return text;
}

std::string fill_in(std::string text, const std::map<std::string, std::string>& values)
{
    for (const auto& value : values)
        for (size_t at = text.find(value.first); at != std::string::npos; at = text.find(value.first, at))
            text.replace(at, value.first.size(), value.second);
    return text;
}

class fault_matrix : public fault_e2e, public ::testing::WithParamInterface<matrix_row> {
protected:
    void SetUp() override
    {
        fault_e2e::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        new_build_ = put_on_site("x_4", build("x_4 new", 50000));
        old_build_ = put_on_site("x_3", build("x_3"));
        manifest_body_ = stored_gzip(manifest_text({new_build_, old_build_}));
        write_file(site_path(manifest_name), manifest_body_);
    }

    std::map<std::string, std::string> values_for(fault_target target) const
    {
        std::string body = target == on_manifest ? manifest_body_ : read_file(site_path("x_4"));
        std::string path = target == on_manifest ? site_path(manifest_name) : site_path("x_4");
        size_t name = manifest_body_.find(" x_4\n");
        return {{"PATH", e2e_json_string(path)},
                {"SIZE", std::to_string(body.size())},
                {"HALF", std::to_string(body.size() / 2)},
                {"OVER", std::to_string(body.size() + 1000)},
                {"NAMECUT", std::to_string(name + 3)}};
    }

    e2e_manifest_entry new_build_;
    e2e_manifest_entry old_build_;
    std::string manifest_body_;
};

TEST_P(fault_matrix, ends_in_time_and_boots_the_right_intact_image)
{
    const matrix_row& row = GetParam();
    if (row.outcome != gives_up) {
        install("x_3", build("x_3"));
        record_locally({old_build_});
    }
    const std::string manifest_before = file_exists(home_.manifest_path()) ? read_file(home_.manifest_path()) : "";
    const std::string target_url = row.target == on_manifest ? manifest_url : file_url("x_4");
    std::map<std::string, std::string> values = values_for(row.target);
    if (row.connections > 0) {
        faults_.reset(new e2e_fault_server);
        E2E_REQUIRE(faults_->start("{\"root\": " + e2e_json_string(site_.path()) +
                                   ", \"accept\": " + std::to_string(row.connections) + "}"),
                    faults_->reason());
    } else if (*row.answer) {
        E2E_REQUIRE(serve_with_fault_server(e2e_json_string(target_url) + ": " + fill_in(row.answer, values)),
                    faults_->reason());
    }

    launch_watching({}, row.outcome == gives_up);
    std::string report = fill_in(row.report, values);
    expect_three_checks(row.outcome == takes_new ? "x_4" : row.outcome == keeps_old ? "x_3" : "", report);

    // Nothing but the manifest and the listed file is ever asked for, each
    // at most once.
    std::vector<std::string> asked = faults_ ? fault_server_targets() : std::vector<std::string>{};
    std::multiset<std::string> counted(asked.begin(), asked.end());
    for (const auto& line : asked) {
        EXPECT_TRUE(line == "GET " + manifest_url + " HTTP/1.1" || line == "GET " + file_url("x_4") + " HTTP/1.1")
            << "asked for " << line;
        EXPECT_EQ(counted.count(line), 1u) << line;
    }
    if (row.outcome == takes_new) {
        EXPECT_EQ(read_file(home_.executable("x_4")), read_file(site_path("x_4")));
        EXPECT_EQ(read_file(home_.manifest_path()), e2e_local_manifest_text({new_build_, old_build_}));
    } else {
        EXPECT_FALSE(file_exists(home_.executable("x_4")));
        EXPECT_EQ(file_exists(home_.manifest_path()) ? read_file(home_.manifest_path()) : "", manifest_before);
    }
    if (row.outcome == keeps_old) {
        EXPECT_EQ(read_file(home_.executable("x_3")), build("x_3"));
    }
}

// clang-format off
const matrix_row manifest_rows[] = {
    matrix_row{"connection refused", "connection_refused_nothing_installed", on_manifest, "", gives_up, manifest_aborted},
    matrix_row{"reset before the status line", "reset_before_the_status_line", on_manifest,
               R"({"file": PATH, "fault": {"where": "status", "after": 0, "action": "reset"}})",
               keeps_old, manifest_aborted},
    matrix_row{"reset in the headers", "reset_in_the_headers", on_manifest,
               R"({"file": PATH, "fault": {"where": "headers", "after": 20, "action": "reset"}})",
               keeps_old, manifest_aborted},
    matrix_row{"reset in the body", "reset_in_the_body", on_manifest,
               R"({"file": PATH, "fault": {"where": "body", "after": HALF, "action": "reset"}})",
               keeps_old, manifest_aborted},
    matrix_row{"close before the status line", "close_before_the_status_line", on_manifest,
               R"({"file": PATH, "fault": {"where": "status", "after": 0, "action": "close"}})",
               keeps_old, list_cut_short},
    matrix_row{"close in the headers", "close_in_the_headers", on_manifest,
               R"({"file": PATH, "fault": {"where": "headers", "after": 20, "action": "close"}})",
               keeps_old, list_cut_short},
    // The entries that arrived before the close are used.
    matrix_row{"close in the body", "close_in_the_body", on_manifest,
               R"({"file": PATH, "fault": {"where": "body", "after": HALF, "action": "close"}})",
               takes_new, "One file to update."},
    matrix_row{"stall before the status line", "stall_before_the_status_line", on_manifest,
               R"({"file": PATH, "fault": {"where": "status", "after": 0, "action": "stall"}})",
               keeps_old, idle_limit},
    matrix_row{"stall in the headers", "stall_in_the_headers", on_manifest,
               R"({"file": PATH, "fault": {"where": "headers", "after": 20, "action": "stall"}})",
               keeps_old, idle_limit},
    matrix_row{"stall in the body", "stall_in_the_body", on_manifest,
               R"({"file": PATH, "fault": {"where": "body", "after": HALF, "action": "stall"}})",
               keeps_old, idle_limit},
    matrix_row{"garbage status line", "garbage_status_line", on_manifest, R"({"file": PATH, "status_line": "garbage"})",
               keeps_old, manifest_aborted},
    matrix_row{"status 301", "status_301", on_manifest,
               R"({"status": 301, "headers": [["Location", "http://localhost/elsewhere"]], "body": "moved\n"})",
               keeps_old, "download failed in callback mode."},
    matrix_row{"status 500", "status_500", on_manifest, R"({"status": 500, "body": "broken\n"})",
               keeps_old, "download failed in callback mode."},
    matrix_row{"negative Content-Length", "negative_content_length", on_manifest, R"({"file": PATH, "content_length": "-1"})",
               keeps_old, "got bad content length"},
    matrix_row{"non-numeric Content-Length", "non_numeric_content_length", on_manifest, R"({"file": PATH, "content_length": "abc"})",
               keeps_old, "got bad content length"},
    // The announced end cuts the first entry's name after "x_": a cut line
    // is no entry, so nothing is fetched.
    matrix_row{"too small Content-Length", "too_small_content_length", on_manifest, R"({"file": PATH, "content_length": "NAMECUT"})",
               keeps_old, list_cut_short},
    matrix_row{"too large Content-Length", "too_large_content_length", on_manifest, R"({"file": PATH, "content_length": "OVER"})",
               takes_new, "One file to update."},
    matrix_row{"bad chunk size", "bad_chunk_size", on_manifest, R"({"file": PATH, "framing": "chunked", "bad_chunk_size": "zz"})",
               keeps_old, "got bad chunk size line"},
    matrix_row{"missing chunk terminator", "missing_chunk_terminator", on_manifest,
               R"({"file": PATH, "framing": "chunked", "chunk_terminator": false})",
               takes_new, "One file to update."},
    matrix_row{"endless chunked body", "endless_chunked_body", on_manifest, R"({"file": PATH, "framing": "chunked", "endless": true})",
               keeps_old, "body passes the expected 67108864 bytes"},
    // About 2 MB of header lines, and one line of 10 MiB: a server that sends
    // more than 1 MiB without a body byte is given up on.
    matrix_row{"100,000 header lines", "100000_header_lines", on_manifest, R"({"file": PATH, "header_count": 100000})",
               keeps_old, framing_limit},
    matrix_row{"a single 10 MB header line", "one_10_mb_header_line", on_manifest, R"({"file": PATH, "header_line_bytes": 10485760})",
               keeps_old, framing_limit},
};

const matrix_row file_rows[] = {
    // The manifest is served on the one connection the server accepts.
    matrix_row{"connection refused", "connection_refused", on_file, "", keeps_old, file_failed, 1},
    matrix_row{"reset before the status line", "reset_before_the_status_line", on_file,
               R"({"file": PATH, "fault": {"where": "status", "after": 0, "action": "reset"}})",
               keeps_old, file_failed},
    matrix_row{"reset before the status line", "reset_before_the_status_line_nothing_installed", on_file,
               R"({"file": PATH, "fault": {"where": "status", "after": 0, "action": "reset"}})",
               gives_up, file_failed},
    matrix_row{"reset in the headers", "reset_in_the_headers", on_file,
               R"({"file": PATH, "fault": {"where": "headers", "after": 20, "action": "reset"}})",
               keeps_old, file_failed},
    matrix_row{"close before the status line", "close_before_the_status_line", on_file,
               R"({"file": PATH, "fault": {"where": "status", "after": 0, "action": "close"}})",
               keeps_old, file_empty},
    matrix_row{"close in the headers", "close_in_the_headers", on_file,
               R"({"file": PATH, "fault": {"where": "headers", "after": 20, "action": "close"}})",
               keeps_old, file_empty},
    matrix_row{"garbage status line", "garbage_status_line", on_file, R"({"file": PATH, "status_line": "garbage"})",
               keeps_old, file_failed},
    matrix_row{"status 301", "status_301", on_file,
               R"({"status": 301, "headers": [["Location", "http://localhost/elsewhere"]], "body": "moved\n"})",
               keeps_old, file_failed},
    matrix_row{"status 500", "status_500", on_file, R"({"status": 500, "body": "broken\n"})", keeps_old, file_failed},
    matrix_row{"negative Content-Length", "negative_content_length", on_file, R"({"file": PATH, "content_length": "-1"})",
               keeps_old, "got bad content length"},
    matrix_row{"non-numeric Content-Length", "non_numeric_content_length", on_file, R"({"file": PATH, "content_length": "abc"})",
               keeps_old, "got bad content length"},
    matrix_row{"too small Content-Length", "too_small_content_length", on_file, R"({"file": PATH, "content_length": "HALF"})",
               keeps_old, "Unable to update file 'x_4' - server announced HALF bytes, the listed size is SIZE."},
    matrix_row{"too large Content-Length", "too_large_content_length", on_file, R"({"file": PATH, "content_length": "OVER"})",
               keeps_old, "Unable to update file 'x_4' - server announced OVER bytes, the listed size is SIZE."},
    matrix_row{"bad chunk size", "bad_chunk_size", on_file, R"({"file": PATH, "framing": "chunked", "bad_chunk_size": "zz"})",
               keeps_old, "got bad chunk size line"},
    // Every byte arrived before the close: the build is whole.
    matrix_row{"missing chunk terminator", "missing_chunk_terminator", on_file,
               R"({"file": PATH, "framing": "chunked", "chunk_terminator": false})",
               takes_new, ""},
    matrix_row{"endless chunked body", "endless_chunked_body", on_file, R"({"file": PATH, "framing": "chunked", "endless": true})",
               keeps_old, "Unable to update file 'x_4' - server sent more than the listed SIZE bytes."},
    matrix_row{"100,000 header lines", "100000_header_lines", on_file, R"({"file": PATH, "header_count": 100000})", keeps_old,
               framing_limit},
    matrix_row{"a single 10 MB header line", "one_10_mb_header_line", on_file, R"({"file": PATH, "header_line_bytes": 10485760})",
               keeps_old, framing_limit},
};
// clang-format on

const char* const matrix_test = "fault_matrix.ends_in_time_and_boots_the_right_intact_image/";

std::string row_name(const ::testing::TestParamInfo<matrix_row>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(manifest, fault_matrix, ::testing::ValuesIn(manifest_rows), row_name);
INSTANTIATE_TEST_SUITE_P(file, fault_matrix, ::testing::ValuesIn(file_rows), row_name);

// ---------------------------------------------------------------- the document's rows

// The faults of docs/RELIABILITY.md's matrix, in its order. Each is proved
// by rows of the tables above and by the tests below.
const char* const matrix_faults[] = {
    "connection refused", "reset before the status line", "reset in the headers", "reset in the body",
    "close before the status line", "close in the headers", "close in the body", "stall before the status line",
    "stall in the headers", "stall in the body", "garbage status line", "status 301", "status 404", "status 500",
    "negative Content-Length", "non-numeric Content-Length", "too small Content-Length", "too large Content-Length",
    "bad chunk size", "missing chunk terminator", "endless chunked body",
    "body larger than the listed size (stopped early)", "gzip bomb manifest", "100,000 header lines",
    "a single 10 MB header line", "manifest entry with \"..\" or an absolute name",
    "manifest cut before its first whole entry", "manifest whose last line does not parse",
    "manifest compressed twice and labelled Content-Encoding: gzip", "manifest with a bad line",
};

#define KEEPS "the installed build boots, executables/ and the manifest unchanged"
#define BAD_MANIFEST "answers/update_bad_manifest.changes_nothing_on_disk_and_boots_the_existing_image/"
#define BAD_BODY "answers/update_bad_body.keeps_the_old_file_and_says_why/"

// Rows proved by other tests: those of update_faults_e2e_test.cpp say what
// they check here, as they print no outcome line of their own.
const reliability_row proved_elsewhere[] = {
    {"connection refused", "manifest", "update_faults.with_the_server_down_the_existing_image_boots",
     KEEPS "; log: Error fetching update file ... aborting update."},
    {"reset in the body", "file", BAD_BODY "reset_mid_body",
     KEEPS "; log: Unable to update file 'x_4' - download failed."},
    {"close in the body", "file", BAD_BODY "closed_before_content_length",
     KEEPS "; log: ... download incomplete, got HALF of SIZE bytes."},
    {"close in the body", "file", BAD_BODY "closed_before_listed_size",
     KEEPS " (a body ended by the close); log: ... download incomplete"},
    {"stall in the body", "file",
     "update_faults.a_stalled_transfer_ends_after_the_idle_limit_and_the_existing_image_boots",
     KEEPS " after the 30 s idle limit; log: nothing received for 30 seconds, timed out."},
    {"status 404", "manifest", BAD_MANIFEST "not_found",
     KEEPS "; log: the server answered 404 Not Found for '/downloads/vostel_v3/manifest_linux64_executables.txt.gz'."},
    {"status 404", "file", BAD_BODY "not_found", KEEPS "; log: Unable to update file 'x_4' - download failed."},
    {"too small Content-Length", "file", BAD_BODY "complete_but_shorter_than_listed",
     KEEPS "; log: ... server announced HALF bytes, the listed size is SIZE."},
    {"endless chunked body", "file", BAD_BODY "endless_without_length",
     KEEPS " (endless, without a length); log: ... server sent more than the listed SIZE bytes."},
    {"body larger than the listed size (stopped early)", "file", BAD_BODY "longer_than_listed",
     KEEPS "; log: ... server sent more than the listed SIZE bytes."},
    {"gzip bomb manifest", "manifest", "fault_matrix_single.a_gzip_bomb_manifest_ends_in_time_with_flat_memory", ""},
    {"gzip bomb manifest", "manifest", BAD_MANIFEST "inflates_past_64_mib", KEEPS "; log: ... passes 67108864 bytes"},
    {"manifest entry with \"..\" or an absolute name", "manifest",
     "update_faults.names_that_leave_the_download_directory_are_refused_and_never_requested",
     "names with \"..\" are refused by name and never requested; they still count as the first of their kind, so "
     "nothing older is fetched in their place, and the build on disk boots"},
    {"manifest entry with \"..\" or an absolute name", "manifest",
     "fault_matrix_single.an_absolute_name_is_fetched_under_the_root_and_kept_inside_executables", ""},
    {"manifest cut before its first whole entry", "manifest", BAD_MANIFEST "closed_before_the_first_entry",
     KEEPS " (a close 12 bytes into the list); log: ... no entry of it arrived whole; Error fetching update file "
           "..., never \"up to date\""},
    {"manifest cut before its first whole entry", "manifest", BAD_MANIFEST "too_short_a_length_for_the_first_entry",
     KEEPS " (Content-Length: 12); log: ... no entry of it arrived whole; Error fetching update file ..."},
    {"manifest whose last line does not parse", "manifest", BAD_MANIFEST "bad_last_line_with_content_length",
     KEEPS " (Content-Length); log: Syntax error in downloaded data ...; Error fetching update file ..."},
    {"manifest whose last line does not parse", "manifest", BAD_MANIFEST "bad_last_line_chunked",
     KEEPS " (chunked); log: Syntax error in downloaded data ...; Error fetching update file ..."},
    {"manifest whose last line does not parse", "manifest", BAD_MANIFEST "bad_last_line_close_delimited",
     KEEPS " (ended by the close); log: Syntax error in downloaded data ...; Error fetching update file ..."},
    {"manifest compressed twice and labelled Content-Encoding: gzip", "manifest",
     BAD_MANIFEST "compressed_twice_and_labelled",
     KEEPS "; log: the server labelled the list 'Content-Encoding: gzip'; it must serve the compressed list as a "
           "plain file, without that label ..."},
    {"manifest with a bad line", "manifest", BAD_MANIFEST "bad_middle_line",
     KEEPS "; log: Syntax error in downloaded data - bad or missing hash field for line:"},
};

#undef KEEPS
#undef BAD_MANIFEST
#undef BAD_BODY

}  // namespace

// ---------------------------------------------------------------- a manifest that inflates to gigabytes

class fault_matrix_single : public fault_e2e {};

// entries followed by blocks MiB of comment lines, as one gzip member of
// a few MB. Each MiB is deflated on its own (a full flush forgets the
// window), so its compressed form is the same every time and is simply
// repeated, with the CRC of the whole text combined from the pieces.
std::string gzip_bomb(const std::string& entries, int blocks)
{
    std::string block;
    while (block.size() < (1u << 20))
        block += "# " + std::string(1021, 'z') + "\n";
    block.resize(1u << 20, '\n');
    z_stream stream;
    memset(&stream, 0, sizeof stream);
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<unsigned char> scratch(1 << 20);
    auto deflated = [&](const std::string& bytes, int flush) {
        std::string out;
        stream.next_in = (Bytef*)bytes.data();
        stream.avail_in = (uInt)bytes.size();
        do {
            stream.next_out = scratch.data();
            stream.avail_out = (uInt)scratch.size();
            deflate(&stream, flush);
            out.append((const char*)scratch.data(), scratch.size() - stream.avail_out);
        } while (stream.avail_out == 0);
        return out;
    };
    std::string body("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
    body += deflated(entries, Z_FULL_FLUSH);
    std::string unit = deflated(block, Z_FULL_FLUSH);
    EXPECT_EQ(deflated(block, Z_FULL_FLUSH), unit) << "a flushed block does not deflate alike";
    std::string end = deflated("", Z_FINISH);
    deflateEnd(&stream);

    uLong crc = crc32(0, (const Bytef*)entries.data(), (uInt)entries.size());
    uLong block_crc = crc32(0, (const Bytef*)block.data(), (uInt)block.size());
    uint64_t total = entries.size();
    body.reserve(body.size() + unit.size() * blocks + end.size() + 8);
    for (int i = 0; i < blocks; i++) {
        body += unit;
        crc = crc32_combine(crc, block_crc, (z_off_t)block.size());
        total += block.size();
    }
    body += end;
    for (uint64_t value : {(uint64_t)crc, total})
        for (int i = 0; i < 4; i++)
            body += (char)((value >> (8 * i)) & 0xff);
    return body;
}

TEST_F(fault_matrix_single, a_gzip_bomb_manifest_ends_in_time_with_flat_memory)
{
    e2e_manifest_entry x_4 = put_on_site("x_4", build("x_4"));
    e2e_manifest_entry x_3 = put_on_site("x_3", build("x_3"));
    install("x_3", build("x_3"));
    record_locally({x_3});
    const int gigabytes = 4;
    std::string bomb = gzip_bomb(manifest_lines({x_4, x_3}), gigabytes << 10);
    ASSERT_LT(bomb.size(), 16u << 20) << "not a bomb";
    write_file(site_path(manifest_name), bomb);
    E2E_REQUIRE(serve_with_fault_server(), faults_->reason());

    launch_watching();
    expect_three_checks("x_3", "passes 67108864 bytes");
    EXPECT_EQ(fault_server_targets(), (std::vector<std::string>{"GET " + manifest_url + " HTTP/1.1"}));
    // Generous: under the address sanitizer a plain run of the launcher
    // peaks near 140 MB too; holding the 64 MiB of text it inflates before
    // it stops would pass the bound.
    const long bound_kb = 200 * 1024;
    std::cout << "peak resident memory of the launcher: " << peak_resident_kb_ << " kB (bound " << bound_kb
              << " kB) for " << bomb.size() << " bytes that inflate to " << gigabytes << " GiB" << std::endl;
    ASSERT_GT(peak_resident_kb_, 0) << "the launcher's memory was never read";
    EXPECT_LT(peak_resident_kb_, bound_kb);
}

// ---------------------------------------------------------------- an absolute name

TEST_F(fault_matrix_single, an_absolute_name_is_fetched_under_the_root_and_kept_inside_executables)
{
    // A name that, taken as a path on its own, would point into the home
    // directory: it must land under executables/ all the same.
    const std::string absolute = home_.path() + "/outside_9";
    e2e_manifest_entry escaping = put_on_site(absolute, build("outside_9"));
    // The same site file under the relative name it gets inside
    // executables/, so that it counts as a published build there.
    put_on_site(absolute.substr(1), build("outside_9"));
    e2e_manifest_entry x_3 = put_on_site("x_3", build("x_3"));
    install("x_3", build("x_3"));
    record_locally({x_3});
    ASSERT_EQ(e2e_write_remote_manifest(site_path(manifest_name), {escaping, x_3}), 1);
    E2E_REQUIRE(serve_with_fault_server(), faults_->reason());

    launch_watching();
    // x_3 sorts above a name starting with "/".
    expect_three_checks("x_3");
    EXPECT_EQ(fault_server_targets(), (std::vector<std::string>{"GET " + manifest_url + " HTTP/1.1",
                                                                "GET " + download_root + absolute + " HTTP/1.1"}));
    EXPECT_FALSE(file_exists(absolute));
    EXPECT_EQ(read_file(home_.executables_dir() + absolute), build("outside_9"));
    EXPECT_EQ(read_file(home_.manifest_path()), e2e_local_manifest_text({escaping, x_3}));
    std::cout << "summary: " << outcome() << "; the entry " << absolute << " was fetched under " << download_root
              << " and stored under executables/, nothing outside them" << std::endl;
}

// ---------------------------------------------------------------- the rows for tools/reliability-report

TEST(reliability_rows, fault_matrix)
{
    // Per fault, the manifest's rows before the file's, the matrix's own
    // before those of other tests.
    const struct {
        std::string request;
        std::vector<matrix_row> rows;
    } tables[] = {{"manifest", std::vector<matrix_row>(std::begin(manifest_rows), std::end(manifest_rows))},
                  {"file", std::vector<matrix_row>(std::begin(file_rows), std::end(file_rows))}};
    std::vector<reliability_row> rows;
    for (const char* fault : matrix_faults) {
        size_t before = rows.size();
        for (const auto& table : tables) {
            for (const matrix_row& row : table.rows)
                if (row.fault == std::string(fault))
                    rows.push_back({fault, table.request, table.request + "/" + matrix_test + row.name, ""});
            for (const reliability_row& row : proved_elsewhere)
                if (row.fault == fault && row.request == table.request)
                    rows.push_back(row);
        }
        EXPECT_GT(rows.size(), before) << "no row proves '" << fault << "'";
    }
    size_t tabled = std::size(manifest_rows) + std::size(file_rows) + std::size(proved_elsewhere);
    EXPECT_EQ(rows.size(), tabled) << "a row names a fault that is not in matrix_faults";
    print_reliability_rows(rows);
}
