/*
 * Tests for http_fetch_remote_manifest_data that need no network. Each test compresses a text
 * listing with zlib and feeds it to download_data_callback and download_progress_callback in
 * chosen slices, as the downloader would. It then calls finish_list and end_inflater and checks
 * the entries, the captured log and failure(). The signed-list header rules are instead driven
 * straight through reset and add_downloaded_data with signing_key set, so no signature is fetched
 * or checked.
 */
#include "updater/remote_manifest.h"

#include <string>
#include <vector>
#include <zlib.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

// 32 hex digits: enough for an unsigned list, and it stands as the wrong-length digest in the
// signed test.
const std::string hash = "0123456789abcdef0123456789abcdef";

// Compresses text with a gzip (window bits 31) or zlib (15) wrapper.
std::string compress(const std::string& text, int window_bits)
{
    // Zero-initialised so zalloc, zfree and opaque are null and zlib uses its own allocator;
    // window bits 31 are 15 plus 16 for a gzip wrapper, 15 alone gives a zlib one.
    z_stream stream = {};
    deflateInit2(&stream, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
    // deflateBound plus slack lets one deflate call with Z_FINISH finish the stream, so the output
    // is trimmed to total_out afterwards.
    std::string out(deflateBound(&stream, text.size()) + 64, '\0');
    stream.next_in = (Bytef*)text.data();
    stream.avail_in = (uInt)text.size();
    stream.next_out = (Bytef*)&out[0];
    stream.avail_out = (uInt)out.size();
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Comma-joined names in list order along the next chain; "" when there are no entries.
std::string names_of(const http_fetch_remote_manifest_data& manifest)
{
    std::string names;
    for (zel_file_manifest_entry* entry = manifest.first_entry(); entry; entry = entry->next)
        names += std::string(names.empty() ? "" : ",") + entry->name;
    return names;
}

// Feeds body as the downloader would: slices, each followed by a progress
// report, with total the announced length (-1 for none), then judges the
// list as fetch does. Returns -2 when a slice was refused, else what fetch
// would: the count or -1.
int feed(http_fetch_remote_manifest_data& manifest, const std::string& body, const std::vector<size_t>& cuts,
         int total)
{
    // Resetting first lets one object be fed again, as the transfer-line test does.
    manifest.reset();
    size_t at = 0;
    // Cuts at or before the current offset are skipped, so a cut of 0 or at body.size() leaves one
    // whole slice: a 100-byte body with cut 0 gives ends {0, 100}, the first skipped, then one
    // 100-byte slice.
    std::vector<size_t> ends = cuts;
    ends.push_back(body.size());
    int ok = 1;
    manifest.download_progress_callback(0, total);
    for (size_t end : ends) {
        if (end <= at)
            continue;
        if (!manifest.download_data_callback(body.data() + at, (int)(end - at))) {
            ok = 0;
            break;
        }
        at = end;
        manifest.download_progress_callback((int)at, total);
    }
    // -2 keeps a refused slice apart from finish_list's -1, so tests can tell a mid-stream refusal
    // from an end-of-list judgement.
    int result = ok ? manifest.finish_list() : -2;
    // The inflater is ended whether or not a slice was refused.
    manifest.end_inflater();
    return result;
}

// A comment, a blank line and a tab-indented entry around the entries: only the three entries
// count.
const std::string listing = "# current builds first\n\n" + hash + " 120 client_1.106beta\n" + hash +
                            " 100 client_1.105\n\t" + hash + " 90 client_1.104\n";

}  // namespace

// Every single split, including 0 and the full length, then one slice per byte, so the gzip or
// zlib header and every line are also split across calls.
TEST(remote_manifest, gzip_and_zlib_bodies_give_the_same_entries_at_every_split)
{
    for (int window_bits : {31, 15}) {
        std::string body = compress(listing, window_bits);
        for (size_t cut = 0; cut <= body.size(); cut++) {
            http_fetch_remote_manifest_data manifest;
            ASSERT_EQ(feed(manifest, body, {cut}, (int)body.size()), 3) << "cut at " << cut;
            EXPECT_EQ(names_of(manifest), "client_1.106beta,client_1.105,client_1.104") << "cut at " << cut;
            EXPECT_EQ(manifest.count(), 3);
        }
        http_fetch_remote_manifest_data bytewise;
        std::vector<size_t> every;
        for (size_t i = 1; i < body.size(); i++)
            every.push_back(i);
        ASSERT_EQ(feed(bytewise, body, every, (int)body.size()), 3);
        EXPECT_EQ(bytewise.count(), 3);
    }
}

// Each line is 45 bytes, so the text is 900045 bytes that compress below 8 KiB: one slice inflates
// to far more than one output buffer, and the exact count and distinct last name show that no tail
// is lost.
TEST(remote_manifest, a_small_body_that_inflates_past_64_kib_reaches_the_splitter_whole)
{
    std::string text;
    for (int i = 0; i < 20000; i++)
        text += hash + " 7 same_file\n";
    text += hash + " 8 last_file\n";
    ASSERT_GT(text.size(), 600000u);
    std::string body = compress(text, 31);
    ASSERT_LT(body.size(), 8192u);
    http_fetch_remote_manifest_data manifest;
    ASSERT_EQ(feed(manifest, body, {}, (int)body.size()), 20001);
    ASSERT_EQ(manifest.count(), 20001);
    int i = 0;
    for (zel_file_manifest_entry* entry = manifest.first_entry(); entry; entry = entry->next, i++)
        ASSERT_STREQ(entry->name, i < 20000 ? "same_file" : "last_file") << i;
}

// The end of the compressed stream ends the list, however the body was
// framed: a last line without its newline counts, and fails the fetch when
// it does not parse. A stream cut short keeps what arrived whole, and is a
// failure when that is nothing.
TEST(remote_manifest, the_last_line_and_a_cut_stream_are_judged_alike_under_every_framing)
{
    const std::string good = hash + " 1 first\n" + hash + " 2 last_without_newline";
    const std::string bad = hash + " 1 first\n" + "not an entry";
    const std::string two = hash + " 1 first\n" + hash + " 2 second\n";
    // Stored deflate blocks keep the text's bytes in the body, so a cut can
    // be placed in the text.
    const std::string stored = compress(two, 31);
    // A list gzipped twice whose inner gzip holds no line feed: all of it
    // is one last line.
    std::string inner;
    // The prefix number is changed until the inner gzip happens to hold no line feed; compressed
    // again, it inflates to one unparseable last line with no newline.
    for (int n = 0; inner.empty() || inner.find('\n') != std::string::npos; n++)
        inner = compress("# " + std::to_string(n) + "\n" + good, 31);
    // logged is a substring the log must contain, or "" when the log must stay empty.
    struct {
        const char* name;
        std::string body;
        int result;
        const char* names;
        const char* logged;
    } rows[] = {
        {"a good last line", compress(good, 31), 2, "first,last_without_newline", ""},
        {"a bad last line", compress(bad, 31), -1, "", "Syntax error in downloaded data"},
        {"a list compressed twice", compress(inner, 31), -1, "", "Syntax error in downloaded data"},
        {"cut before the first entry", stored.substr(0, 10), -1, "", "no entry of it arrived whole."},
        {"nothing at all", "", -1, "", "no entry of it arrived whole."},
        {"cut after the first entry", stored.substr(0, stored.size() - 12), 1, "first",
         "going on with the 1 entries that arrived whole."},
        {"an empty list", compress("", 31), 0, "", ""},
    };
    for (const auto& row : rows) {
        // Each row runs with the announced length and with none, since the outcome must not depend
        // on framing.
        for (int total : {(int)row.body.size(), -1}) {
            SCOPED_TRACE(std::string(row.name) + (total < 0 ? ", no length" : ", announced length"));
            log_capture log;
            http_fetch_remote_manifest_data manifest;
            EXPECT_EQ(feed(manifest, row.body, {}, total), row.result);
            // Names are checked only on success, as a refusal destroys the entries.
            if (row.result >= 0) {
                EXPECT_EQ(names_of(manifest), row.names);
            }
            if (*row.logged) {
                EXPECT_TRUE(log.contains(row.logged)) << log.text();
            } else {
                EXPECT_EQ(log.text(), "");
            }
        }
    }
}

// A listing sent uncompressed is refused at its first slice, which is why feed returns -2 and not
// -1.
TEST(remote_manifest, bad_bodies_are_refused)
{
    log_capture log;
    http_fetch_remote_manifest_data plain;
    EXPECT_EQ(feed(plain, listing, {}, (int)listing.size()), -2);
    EXPECT_TRUE(log.contains("quon_updater.softfail Error in http_fetch_remote_manifest_data::download_data_callback(), "
                             "ZLip inflate failed?"));
    EXPECT_STREQ(plain.failure().text(), "it could not be decompressed.");

    // A bad line in the middle destroys the good entry before it too, so count is 0 and the chain
    // empty.
    std::string middle = compress(hash + " 1 good\nnot an entry\n" + hash + " 2 later\n", 31);
    http_fetch_remote_manifest_data bad_line;
    EXPECT_EQ(feed(bad_line, middle, {}, (int)middle.size()), -2);
    EXPECT_EQ(bad_line.count(), 0);
    EXPECT_EQ(bad_line.first_entry(), nullptr);
    EXPECT_STREQ(bad_line.failure().text(), "a line of it does not parse.");

    // Comments, a blank line and a whitespace-only line under a zlib wrapper make an empty list,
    // which is a success with no failure text.
    std::string only_comments = compress("# nothing yet\n\n   \n", 15);
    http_fetch_remote_manifest_data empty;
    EXPECT_EQ(feed(empty, only_comments, {}, (int)only_comments.size()), 0);
    EXPECT_EQ(empty.count(), 0);
    EXPECT_STREQ(empty.failure().text(), "");
}

// 80 MiB passes remote_manifest_inflated_limit (64 * 1024 * 1024 = 67108864 bytes); the cap counts
// inflated bytes, not entries, as blank lines make none.
TEST(remote_manifest, inflating_past_the_limit_is_abandoned)
{
    // 80 MiB of blank lines compress to about 80 KiB.
    std::string text(80u << 20, '\n');
    std::string body = compress(text, 31);
    log_capture log;
    http_fetch_remote_manifest_data manifest;
    EXPECT_EQ(feed(manifest, body, {}, (int)body.size()), -2);
    EXPECT_TRUE(log.contains("inflated manifest passes 67108864 bytes, aborting."));
    EXPECT_STREQ(manifest.failure().text(), "it decompresses to more than 64 MiB.");
}

TEST(remote_manifest, overlong_lines_are_cut_silently_and_crs_stay_in_names)
{
    std::string long_name(7000, 'n');
    std::string body = compress(hash + " 1 " + long_name + "\n" + hash + " 2 crlf\r\n", 31);
    log_capture log;
    http_fetch_remote_manifest_data manifest;
    ASSERT_EQ(feed(manifest, body, {}, (int)body.size()), 2);
    ASSERT_EQ(manifest.count(), 2);
    // The line is 32 + 3 + 7000 = 7035 bytes and is kept to 5999, so the name left after the hash
    // and " 1 " is 5999 - 35 = 5964 bytes, with nothing logged.
    EXPECT_EQ(strlen(manifest.first_entry()->name), 5999u - hash.size() - 3);
    // Only the line feed splits lines, so a CRLF ending leaves the CR in the name.
    EXPECT_STREQ(manifest.first_entry()->next->name, "crlf\r");
    EXPECT_EQ(log.text(), "");
}

TEST(remote_manifest, a_signed_list_needs_its_header_lines_first_and_sha256_hashes)
{
    const std::string sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const std::string version = "# manifest-version 7\n";
    const std::string expires = "# manifest-expires 2030-01-31T23:59:59Z\n";
    struct row {
        const char* name;
        std::string text;
        int accepted;
        const char* logged;  // part of the refusal's report
    };
    const std::vector<row> rows = {
        {"both lines, then the entries", version + expires + sha + " 1 a\n" + sha + " 2 b\n", 1, ""},
        {"either order, comments and blanks between", "# release notes\n\n" + expires + version + sha + " 1 a\n", 1,
         ""},
        {"header-like comments after the first entry are comments",
         version + expires + sha + " 1 a\n# manifest-version 1\n# manifest-version x\n", 1, ""},
        {"an entry before the version line", expires + sha + " 1 a\n" + version, 0,
         "gives its first entry 'a' before a \"# manifest-version N\" line"},
        {"an entry before the expiry line", version + sha + " 1 a\n" + expires, 0,
         "gives its first entry 'a' before a \"# manifest-expires YYYY-MM-DDTHH:MM:SSZ\" line"},
        {"a repeated version line", version + "# manifest-version 8\n" + expires, 0,
         "repeats its header line '# manifest-version 8'"},
        {"a malformed version line", "# manifest-version seven\n", 0,
         "malformed header line '# manifest-version seven'"},
        {"an impossible expiry", "# manifest-expires 2030-02-30T00:00:00Z\n", 0, "malformed header line"},
        {"a hash of another digest", version + expires + hash + " 1 a\n", 0,
         "gives 'a' a hash that is not a SHA-256 (64 lowercase hexadecimal digits)"},
        {"a SHA-256 with a capital", version + expires + sha.substr(0, 63) + "F 1 a\n", 0, "not a SHA-256"},
    };
    // The key is set only so that the list is judged by the signed rules; add_downloaded_data
    // checks no signature.
    zel_signing_key key = {};
    for (const row& r : rows) {
        log_capture log;
        http_fetch_remote_manifest_data manifest;
        manifest.signing_key = &key;
        ASSERT_EQ(manifest.reset(), 1);
        // 1 means every line passed; 0 means one was refused and every entry destroyed.
        EXPECT_EQ(manifest.add_downloaded_data(r.text.data(), (int)r.text.size()), r.accepted) << r.name;
        // An empty logged always matches, so accepted rows check their log through the emptiness
        // test below.
        EXPECT_NE(log.text().find(r.logged), std::string::npos) << r.name << "\n" << log.text();
        if (r.accepted) {
            EXPECT_EQ(log.text(), "") << r.name;
            EXPECT_EQ(manifest.manifest_version(), 7) << r.name;
            // The expiry line is expected converted to Unix seconds at the second given.
            EXPECT_EQ(manifest.manifest_expires(), 1896134399) << r.name;
        } else {
            EXPECT_EQ(manifest.count(), 0) << r.name;
            EXPECT_EQ(manifest.first_entry(), nullptr) << r.name;
            EXPECT_STREQ(manifest.failure().text(), "it breaks the rules of a signed list.") << r.name;
        }

        // Without a key the same lines are comments, as they always were.
        http_fetch_remote_manifest_data unsigned_list;
        ASSERT_EQ(unsigned_list.reset(), 1);
        EXPECT_EQ(unsigned_list.add_downloaded_data(r.text.data(), (int)r.text.size()), 1) << r.name;
        EXPECT_EQ(unsigned_list.manifest_version(), 0) << r.name;
    }
}

// The compressed copy and patch lines ride along in the list's comments:
// kept in order whatever they name, a malformed one left out with one
// warning for the whole list, which still counts its entries.
TEST(remote_manifest, keeps_transfer_lines_and_leaves_out_malformed_ones)
{
    // 64 lowercase hex digits, so the copy and patch lines carry well-formed hashes.
    const std::string sha(64, 'a');
    const std::string copy = "# zstd-copy client_2 100 " + sha + " client_2.zst 40 " + sha;
    const std::string patch =
        "# zstd-patch client_2 100 " + sha + " client_1 90 " + sha + " client_2.patch-from-client_1.zst 5 " + sha;
    // After the good copy and patch lines come three that must be left out: a name with "..", a
    // patch line missing its fields and an unknown kind; the two entries are still counted.
    const std::string text = sha + " 100 client_2\n" + copy + "\n" + patch + "\n" +
                             "# zstd-copy ../client_2 100 " + sha + " x.zst 40 " + sha + "\n" +
                             "# zstd-patch client_2 100\n" + "# zstd-future client_2\n" + sha + " 90 client_1\n";
    // Output is gathered from both streams, so the test does not depend on where the warning is
    // written.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    http_fetch_remote_manifest_data manifest;
    std::string body = compress(text, 31);
    // One cut at the middle, so the transfer lines are split across slices.
    ASSERT_EQ(feed(manifest, body, {body.size() / 2}, (int)body.size()), 2);
    std::string said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    ASSERT_EQ(manifest.transfer_line_count(), 2);
    EXPECT_EQ(manifest.transfer_lines()[0].kind, zel_transfer_copy);
    EXPECT_STREQ(manifest.transfer_lines()[0].fetch_name, "client_2.zst");
    EXPECT_EQ(manifest.transfer_lines()[1].kind, zel_transfer_patch);
    EXPECT_STREQ(manifest.transfer_lines()[1].base_name, "client_1");
    size_t first = said.find("malformed compressed copy or patch line");
    EXPECT_NE(first, std::string::npos) << said;
    // A second search after the first hit must fail: the warning appears once however many lines
    // are left out.
    EXPECT_EQ(said.find("malformed compressed copy or patch line", first + 1), std::string::npos) << said;

    // A list fetched again starts with none.
    ASSERT_EQ(feed(manifest, compress(listing, 31), {}, -1), 3);
    EXPECT_EQ(manifest.transfer_line_count(), 0);
}
