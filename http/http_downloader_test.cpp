/*
 * End-to-end tests of quon_http_downloader against servers running in a private network of their
 * own: nginx serves real files, a fault server follows a JSON script for framing, faults and
 * pacing, and a TLS test server covers HTTPS. Each case builds a downloader, sets its public
 * fields and callbacks directly, calls set_connection and then download once. It then checks the
 * return value, the received and expected counts, the failure text and kind, the log through
 * log_capture, and what is left at the destination. A global environment builds the test PKI once
 * and trusts its CA before any init_ssl, which the HTTPS cases depend on.
 */
#include "http/http_downloader.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "net/ssl_startup.h"
#include "tests/net/tls_fixture.h"
#include "tests/net/tls_test_server.h"
#include "tests/support/e2e.h"
#include "tests/support/test_support.h"

namespace {

// The test PKI (tests/net) for the HTTPS cases. Its CA must be trusted
// before init_ssl builds the context, so it is made once for the program.
temp_dir* pki_dir = nullptr;
// False when make_test_pki failed; https_downloader::SetUp asserts it, so HTTPS cases stop with a
// reason instead of loading files that were never made.
bool pki_ready = false;

// Path of a named file in the PKI directory; only usable between the environment's SetUp and
// TearDown, since pki_dir is null outside them.
std::string pki(const std::string& name)
{
    return pki_dir->file(name);
}

// gtest runs this SetUp once before the first test and TearDown once after the last, so every
// HTTPS case shares one PKI and one trusted CA.
class pki_environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        pki_dir = new temp_dir;
        // The CA is added only when the PKI exists; otherwise pki_ready stays false and the HTTPS
        // fixture fails each case in its SetUp.
        pki_ready = make_test_pki(pki_dir->path());
        if (pki_ready)
            quon_ssl_add_certificate_chain_file(pki("ca.pem").c_str());
    }
    void TearDown() override
    {
        // Nulled after the delete, so pki() after TearDown dereferences null rather than a freed
        // directory.
        delete pki_dir;
        pki_dir = nullptr;
    }
};

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new pki_environment);

// What the caller's callbacks saw.
struct recorder {
    // Every slice handed to the data callback, appended in order, including a slice the callback
    // refused.
    std::string body;
    // Each progress call as (received, expected length), in call order.
    std::vector<std::pair<int, int>> progress;
    // The default -1 never matches, because data_calls starts at 0 and only grows.
    int refuse_after_calls = -1;  // data callback returns 0 on this call (0: the first)
    int data_calls = 0;
};

// Appends before deciding, so a refused slice still shows in body. The post-increment compares the
// index of this call: with refuse_after_calls 0 the first call compares 0 == 0 and returns 0;
// every later call returns 1.
int record_data(void* context, const char* data, int count)
{
    recorder* r = (recorder*)context;
    r->body.append(data, count);
    return r->data_calls++ == r->refuse_after_calls ? 0 : 1;
}

void record_progress(void* context, int received, int total)
{
    ((recorder*)context)->progress.push_back({received, total});
}

// Byte i is i % 251. Because 8192 % 251 is 160, not 0, a slice that is repeated, dropped or placed
// at the wrong offset changes the content, and comparing whole strings shows it.
std::string body_of(int size)
{
    std::string body;
    for (int i = 0; i < size; i++)
        body += (char)(i % 251);
    return body;
}

// Each case runs in a network namespace of its own, with its server on
// 127.0.0.1:80 there.
class downloader : public ::testing::Test {
protected:
    // The https fixture checks IsSkipped after calling this, so a case without a private network
    // ends here and runs nothing.
    void SetUp() override
    {
        E2E_REQUIRE_PRIVATE_NETWORK();
        // Run per case, after the environment has already trusted the test CA.
        init_ssl();
    }

    // Makes the given JSON answer the default for every request. On failure the server's reason is
    // recorded as a non-fatal failure, and the result is passed back for the caller to assert on.
    int fault_server(const std::string& answer)
    {
        int started = fault_.start("{\"default\": " + answer + "}");
        if (started <= 0)
            ADD_FAILURE() << fault_.reason();
        return started;
    }

    // A callback-mode download through a downloader local to this call. Its results are copied
    // into fixture fields before it is destroyed. The set_connection check is non-fatal, so
    // download still runs and reports its own failure.
    int fetch(const std::string& path, recorder& r, const char* host = "127.0.0.1", int port = 80, int use_tls = 0)
    {
        quon_http_downloader d;
        d.context = &r;
        d.data_callback = record_data;
        d.progress_callback = record_progress;
        EXPECT_EQ(d.set_connection(host, port, use_tls), 1);
        // The same host string is used for resolving and as the request's Host header, which is
        // why the request test passes "localhost".
        int result = d.download(host, path.c_str());
        received_ = d.received();
        expected_ = d.expected_length();
        complete_ = d.response_complete();
        failure_ = d.failure();
        unreachable_ = d.server_unreachable();
        return result;
    }

    // The fault server started by fault_server; tests that need a second server start a local one
    // after stopping this.
    e2e_fault_server fault_;
    int received_ = 0;
    int expected_ = 0;
    bool complete_ = false;
    std::string failure_;
    bool unreachable_ = false;
};

}  // namespace

// File mode against a real server: a plain file, a large one, an empty one and a missing one, each
// through a fresh downloader.
TEST_F(downloader, file_mode_against_nginx)
{
    temp_dir root;
    write_file(root.file("client"), body_of(100000));
    write_file(root.file("empty"), "");
    e2e_nginx nginx;
    E2E_REQUIRE(nginx.start(root.path()), nginx.reason());
    temp_dir out;

    log_capture log;
    quon_http_downloader d;
    ASSERT_EQ(d.set_connection("127.0.0.1", 80, 0), 1);
    EXPECT_EQ(d.download("127.0.0.1", "/client", out.file("client").c_str()), 1);
    EXPECT_EQ(read_file(out.file("client")), body_of(100000));
    EXPECT_EQ(d.received(), 100000);
    EXPECT_EQ(d.expected_length(), 100000);

    // Past two writeback hints, neither on a slice boundary: the file is
    // flushed in the middle and still arrives byte for byte.
    const int large_size = 2 * quon_http_writeback_interval + 12345;
    write_file(root.file("large"), body_of(large_size));
    quon_http_downloader large;
    ASSERT_EQ(large.set_connection("127.0.0.1", 80, 0), 1);
    EXPECT_EQ(large.download("127.0.0.1", "/large", out.file("large").c_str()), 1);
    EXPECT_TRUE(read_file(out.file("large")) == body_of(large_size));

    quon_http_downloader empty;
    ASSERT_EQ(empty.set_connection("127.0.0.1", 80, 0), 1);
    // An empty 200 still creates the destination, because the file is created once the 200
    // arrives, before any body byte.
    EXPECT_EQ(empty.download("127.0.0.1", "/empty", out.file("empty").c_str()), 1);
    EXPECT_TRUE(file_exists(out.file("empty")));
    EXPECT_EQ(read_file(out.file("empty")), "");

    quon_http_downloader missing;
    ASSERT_EQ(missing.set_connection("127.0.0.1", 80, 0), 1);
    // A 404 never creates the destination: file mode opens it only after a status 200.
    EXPECT_EQ(missing.download("127.0.0.1", "/no_such_file", out.file("missing").c_str()), 0);
    EXPECT_FALSE(file_exists(out.file("missing")));
    // The status is named first and the abort follows, both from the header callback, before
    // download logs its own error.
    EXPECT_TRUE(log.contains("quon_http_download.softfail Warning in quon_http_downloader::callback_message_received(), "
                             "the server answered 404 Not Found for '/no_such_file'.\n"
                             "quon_http_download.softfail Warning in quon_http_downloader::callback_message_received(), "
                             "download failed for file '" +
                             out.file("missing") + "'.  Aborting download.\n"));
    EXPECT_TRUE(
        log.contains("quon_http_download.softfail Error in quon_http_downloader::download(), http data fetch failed.\n"));
}

// One row for each way a body can be framed, plus an empty body. Only a Content-Length gives an
// expected length; chunked and close-delimited bodies report -1.
TEST_F(downloader, callback_mode_sees_every_framing_and_progress)
{
    struct {
        const char* name;
        const char* framing;
        int size;
        int expected;
    } rows[] = {
        {"content length", "length", 20000, 20000},
        {"chunked", "chunked", 20000, -1},
        {"close delimited", "close", 20000, -1},
        {"empty", "length", 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh server for each row, stopped at the end of the row because every row uses port
        // 80 of the same network.
        e2e_fault_server server;
        ASSERT_EQ(server.start(std::string("{\"default\": {\"framing\": \"") + row.framing +
                               "\", \"body_bytes\": " + std::to_string(row.size) + "}}"),
                  1)
            << server.reason();
        recorder r;
        EXPECT_EQ(fetch("/x", r), 1);
        EXPECT_EQ(r.body, body_of(row.size));
        EXPECT_EQ(received_, row.size);
        EXPECT_EQ(expected_, row.expected);
        // The empty row skips the progress check. Otherwise the first report is (0, expected)
        // before any data and the last is (size, expected).
        if (row.size > 0) {
            ASSERT_FALSE(r.progress.empty());
            EXPECT_EQ(r.progress.front(), std::make_pair(0, row.expected));
            EXPECT_EQ(r.progress.back(), std::make_pair(row.size, row.expected));
        }
        server.stop();
    }
}

// Checks the exact request bytes: the path's space and its byte 0xC3 are sent percent-encoded in
// lower-case hex, identity encoding is asked for, and the connection is closed after one exchange.
TEST_F(downloader, sends_exactly_the_request_it_should)
{
    ASSERT_EQ(fault_server("{\"body\": \"ok\"}"), 1);
    recorder r;
    EXPECT_EQ(fetch("/downloads/a b\xc3", r, "localhost"), 1);
    // Waits for the server's record of the request, which may be stored only after the client has
    // already returned.
    ASSERT_EQ(fault_.wait_for_requests(1, 5000), 1);
    EXPECT_EQ(fault_.requests()[0].bytes,
              "GET /downloads/a%20b%c3 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n"
              "Accept-Encoding: identity\r\nConnection: close\r\n\r\n");
}

// A close part-way through a body returns 1. The announced 50000 stays in expected_length, and
// response_complete is false, which separates this from a finished response.
TEST_F(downloader, early_closes_succeed_with_what_arrived)
{
    // A clean close is success by design; the caller judges the count.
    ASSERT_EQ(fault_server("{\"body_bytes\": 50000, \"fault\": {\"where\": \"body\", \"after\": 10000, "
                           "\"action\": \"close\"}}"),
              1);
    recorder r;
    EXPECT_EQ(fetch("/x", r), 1);
    EXPECT_EQ(received_, 10000);
    EXPECT_EQ(expected_, 50000);
    EXPECT_FALSE(complete_);

    fault_.stop();
    // A server that closes before sending any status line: file mode still returns 1, makes no
    // progress call and creates no file, because no 200 arrived.
    e2e_fault_server silent;
    ASSERT_EQ(silent.start("{\"default\": {\"fault\": {\"where\": \"status\", \"after\": 0, \"action\": \"close\"}}}"), 1);
    recorder nothing;
    temp_dir out;
    quon_http_downloader d;
    // No data_callback is set, so the three-argument download runs in file mode with the recorder
    // used only for progress.
    d.progress_callback = record_progress;
    d.context = &nothing;
    ASSERT_EQ(d.set_connection("127.0.0.1", 80, 0), 1);
    EXPECT_EQ(d.download("127.0.0.1", "/x", out.file("f").c_str()), 1);
    EXPECT_TRUE(nothing.progress.empty());
    EXPECT_FALSE(file_exists(out.file("f")));
}

// Each row is a bad answer. The log must contain the row's message as a substring, and failure()
// must equal the row's player text exactly. None of these counts as unreachable, because the
// connection was made.
TEST_F(downloader, failures_return_zero_with_their_messages)
{
    // failure: what the downloader tells its caller for a player.
    const char* const not_http = "the server's answer is not valid HTTP.";
    struct {
        const char* name;
        const char* answer;
        const char* message;
        const char* failure;
    } rows[] = {
        {"404 in callback mode", "{\"status\": 404, \"body\": \"gone\"}",
         "Warning in quon_http_downloader::callback_message_received(), download failed in callback mode.",
         "the server answered with status 404."},
        {"301 is not followed", "{\"status\": 301, \"headers\": [[\"Location\", \"/y\"]]}",
         "download failed in callback mode.", "the server answered with status 301."},
        {"garbage status line", "{\"status_line\": \"garbage\"}", "http data fetch failed.", not_http},
        {"no reason phrase", "{\"status_line\": \"HTTP/1.1 200\"}", "failed to parse response line", not_http},
        {"negative length", "{\"content_length\": \"-3\", \"body\": \"abc\"}", "got bad content length",
         not_http},
        {"reset in the body",
         "{\"body_bytes\": 30000, \"fault\": {\"where\": \"body\", \"after\": 1000, \"action\": \"reset\"}}",
         "blocking read failed, not all bytes read.", "the connection was lost."},
        {"bad chunk size", "{\"framing\": \"chunked\", \"body\": \"hello\", \"bad_chunk_size\": \"zz\"}",
         "http data fetch failed.", not_http},
        // About 2 MB of header lines: given up at 1 MiB, long before the end.
        {"endless header section", "{\"header_count\": 100000, \"body\": \"late\"}",
         "more than 1048576 bytes without body data, giving up.", not_http},
    };
    // A fresh server and a fresh log capture per row, so each message is checked only against that
    // row's exchange.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        e2e_fault_server server;
        ASSERT_EQ(server.start(std::string("{\"default\": ") + row.answer + "}"), 1) << server.reason();
        log_capture log;
        recorder r;
        EXPECT_EQ(fetch("/x", r), 0);
        EXPECT_TRUE(log.contains(row.message)) << log.text();
        EXPECT_EQ(failure_, row.failure);
        EXPECT_FALSE(unreachable_);
        server.stop();
    }
}

// Answers byte for byte as a server sent them, whole and one byte at a
// time: framing that reads two ways fails with its warning, interim answers
// are passed over and only the final status decides, which is named when
// it is not 200.
TEST_F(downloader, raw_answers_are_judged_by_their_framing_and_final_status)
{
    // Raw answers are sent as hex through raw_hex, so the server writes these exact bytes,
    // including a NUL and control bytes.
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    struct {
        const char* name;
        std::string answer;
        int result;
        const char* body;     // what the data callback received
        const char* message;  // in the log
    } rows[] = {
        {"two lengths that differ", ok + "Content-Length: 2\r\nContent-Length: 5\r\n\r\nhello", 0, "",
         "got conflicting content lengths, line: Content-Length: 5"},
        {"a length list that differs", ok + "Content-Length: 2, 5\r\n\r\nhello", 0, "",
         "got conflicting content lengths"},
        {"a length with letters", ok + "Content-Length: 2abc\r\n\r\nhello", 0, "", "got bad content length"},
        {"a NUL in the header section", ok + "X-A: " + std::string(1, '\0') + "\r\nContent-Length: 2\r\n\r\nhi", 0, "",
         "got a NUL byte in the header section"},
        {"chunk size 0x2", chunked + "0x2\r\nhi\r\n0\r\n\r\n", 1, "hi", ""},
        {"24 zeros and a 2 as the last chunk", chunked + "2\r\nhi\r\n" + std::string(24, '0') + "2\r\nho\r\n0\r\n\r\n",
         0, "hi", "got bad chunk size line"},
        {"100 Continue, then the answer", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nhi", 1,
         "hi", ""},
        {"103 Early Hints, then the answer",
         "HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nhi", 1, "hi",
         ""},
        {"100 Continue, then a 404",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", 0, "",
         "Warning in quon_http_downloader::callback_message_received(), the server answered 404 Not Found for "
         "'/files/x_4'."},
        {"101 is not an interim answer", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", 0, "",
         "the server answered 101 Switching Protocols for '/files/x_4'."},
        // Shown, not obeyed by the terminal reading the log.
        {"control bytes in the reason phrase", "HTTP/1.1 404 Not\tFound\x1b[2J\x7f\r\nContent-Length: 0\r\n\r\n", 0,
         "", "the server answered 404 Not\\tFound\\x1b[2J\\x7f for '/files/x_4'."},
    };
    // Each row runs twice, whole and byte by byte, so the parser must give the same result
    // wherever the bytes are split.
    for (const auto& row : rows) {
        // 50 bytes a second: one byte per segment.
        for (const char* pace : {"", ", \"rate\": 50"}) {
            SCOPED_TRACE(std::string(row.name) + (*pace ? ", byte by byte" : ", whole"));
            e2e_fault_server server;
            ASSERT_EQ(server.start("{\"default\": {\"raw_hex\": \"" + e2e_hex(row.answer) + "\"" + pace + "}}"), 1)
                << server.reason();
            log_capture log;
            recorder r;
            EXPECT_EQ(fetch("/files/x_4", r), row.result) << log.text();
            EXPECT_EQ(r.body, row.body);
            if (*row.message) {
                // count == 1 checks that the message appears exactly once even when the answer
                // arrives one byte at a time.
                EXPECT_EQ(log.count(row.message), 1) << log.text();
            }
            server.stop();
        }
    }
}

// Refusing the very first slice fails the download, yet progress is still reported for that slice:
// one report at 0, then one at the refused slice's size.
TEST_F(downloader, a_refusing_data_callback_aborts_after_its_progress)
{
    ASSERT_EQ(fault_server("{\"body_bytes\": 20000}"), 1);
    log_capture log;
    recorder r;
    r.refuse_after_calls = 0;
    EXPECT_EQ(fetch("/x", r), 0);
    EXPECT_EQ(failure_, "what the server sent was refused.");
    ASSERT_EQ(r.progress.size(), 2u);
    EXPECT_EQ(r.progress[0].first, 0);
    EXPECT_EQ(r.progress[1].first, (int)r.body.size());
    EXPECT_TRUE(log.contains("http data fetch failed."));
}

// Close-delimited, so no length is announced that could be rejected up front; the limit is only
// seen as bytes arrive.
TEST_F(downloader, a_body_past_the_limit_is_abandoned)
{
    ASSERT_EQ(fault_server("{\"framing\": \"close\", \"body_bytes\": 100000}"), 1);
    temp_dir out;
    quon_http_downloader d;
    d.max_body_bytes = 5000;
    ASSERT_EQ(d.set_connection("127.0.0.1", 80, 0), 1);
    log_capture log;
    EXPECT_EQ(d.download("127.0.0.1", "/x", out.file("f").c_str()), 0);
    EXPECT_TRUE(d.body_limit_exceeded());
    EXPECT_STREQ(d.failure(), "the server sent more than 5000 bytes.");
    // Bytes past the limit are never counted: received() stays at or below 5000.
    EXPECT_LE(d.received(), 5000);
    EXPECT_TRUE(log.contains("body passes the expected 5000 bytes"));
}

// Bad arguments and a connection that cannot be made, each logged once and checked together in the
// loop below.
TEST_F(downloader, argument_and_connection_errors)
{
    log_capture log;
    quon_http_downloader d;
    EXPECT_EQ(d.set_connection(nullptr, 80, 0), 0);
    // An unresolvable name fails without putting the name in the log, and counts as unreachable.
    EXPECT_EQ(d.set_connection("no-such-host.invalid", 80, 0), 0);
    EXPECT_FALSE(log.contains("no-such-host"));
    EXPECT_STREQ(d.failure(), "the server's name could not be resolved.");
    EXPECT_TRUE(d.server_unreachable());
    recorder r;
    quon_http_downloader unset;
    // A downloader that never had set_connection still checks each null argument first and reports
    // which one it is.
    EXPECT_EQ(unset.download(nullptr, "/p", "/tmp/x"), 0);
    EXPECT_EQ(unset.download("h", nullptr, "/tmp/x"), 0);
    EXPECT_EQ(unset.download("h", "/p", nullptr), 0);
    d.data_callback = record_data;
    // data_callback is set, so a file-mode download is rejected as misuse.
    EXPECT_EQ(d.download("h", "/p", "/tmp/x"), 0);
    quon_http_downloader bare;
    // Callback mode with no data callback has nowhere to send the body and fails with its own
    // message.
    EXPECT_EQ(bare.download("h", "/p"), 0);
    for (const char* message :
         {"Error in quon_http_downloader::set_connection(), NULL host name.",
          "Error in quon_http_downloader::download(), NULL host.",
          "Error in quon_http_downloader::download(), NULL path.",
          "Error in quon_http_downloader::download(), NULL destination file name.",
          "Error in quon_http_downloader::download(), attempt to do file based download after setting data callback.",
          "Error in quon_http_downloader::download(), NULL destination file name and NULL download data callback."})
        EXPECT_TRUE(log.contains(message)) << message;

    // Nothing listens on port 80: the connect looks complete, the request
    // write then fails.
    recorder refused;
    // Port 80 of this network has no server at this point. Whichever of the three logged steps
    // fails, the result is classed as unreachable.
    EXPECT_EQ(fetch("/x", refused), 0);
    EXPECT_EQ(failure_, "could not connect to the server.");
    EXPECT_TRUE(unreachable_);
    EXPECT_TRUE(log.contains("blocking write failed.") || log.contains("http data fetch failed.") ||
                log.contains("blocking read failed"))
        << log.text();
}

// The server accepts the connection and then sends nothing, so this case takes about the full 30 s
// idle limit.
TEST_F(downloader, a_silent_server_times_out_after_the_idle_limit)
{
    ASSERT_EQ(fault_server("{\"body_bytes\": 100, \"fault\": {\"where\": \"status\", \"after\": 0, "
                           "\"action\": \"stall\"}}"),
              1);
    log_capture log;
    recorder r;
    EXPECT_EQ(fetch("/x", r), 0);
    EXPECT_TRUE(log.contains("nothing received for 30 seconds, timed out.")) << log.text();
    // The message names 30 seconds, from quon_http_idle_limit_ms of 30000, and the case is not
    // unreachable because the connection was made.
    EXPECT_EQ(failure_, "nothing arrived for 30 seconds.");
    EXPECT_FALSE(unreachable_);
}

// File-mode failures: what the destination holds afterwards depends on whether this download had
// opened it.
TEST_F(downloader, file_mode_failures_leave_the_right_file_behind)
{
    temp_dir out;
    const std::string unopenable = out.file("no/such/directory/f");
    struct {
        const char* name;
        const char* answer;
        std::string destination;
        const char* before;  // the destination's content beforehand, or none
        std::string message;
        const char* after;  // its content afterwards; null: absent
        const char* failure;  // for the player
    } rows[] = {
        {"unopenable destination", "{\"body\": \"data\"}", unopenable, nullptr,
         "Warning in quon_http_downloader::callback_message_received(), unable to open output file '" + unopenable +
             "'.  Aborting download.",
         nullptr, "cannot write to the disk: No such file or directory."},
        // Stdio holds the few bytes until the end: only the last flush can
        // find the device full, and that must still count.
        {"full disk at the end of a close-delimited body", "{\"framing\": \"close\", \"body\": \"hello\"}",
         "/dev/full", nullptr,
         "Error in quon_http_downloader::download(), unable to write all data to disk.  Bailing.", nullptr,
         "cannot write to the disk: No space left on device."},
        {"full disk at the end of a Content-Length body", "{\"body\": \"hello\"}", "/dev/full", nullptr,
         "Warning in quon_http_downloader::callback_message_complete(), unable to write all data to disk.  Bailing.",
         nullptr, "cannot write to the disk: No space left on device."},
        // A read error deletes only the file this download was writing.
        {"reset in the body", "{\"body_bytes\": 30000, \"fault\": {\"where\": \"body\", \"after\": 1000, "
                              "\"action\": \"reset\"}}",
         out.file("written"), "old", "blocking read failed, unknown file state.  Deleting file.", nullptr,
         "the connection was lost."},
        {"reset before the status line", "{\"fault\": {\"where\": \"status\", \"after\": 0, \"action\": \"reset\"}}",
         out.file("untouched"), "old", "blocking read failed, unknown file state.", "old", "the connection was lost."},
        {"404 in file mode", "{\"status\": 404, \"body\": \"gone\"}", out.file("absent"), nullptr,
         "download failed for file '" + out.file("absent") + "'.", nullptr, "the server answered with status 404."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        e2e_fault_server server;
        ASSERT_EQ(server.start(std::string("{\"default\": ") + row.answer + "}"), 1) << server.reason();
        if (row.before)
            write_file(row.destination, row.before);
        log_capture log;
        quon_http_downloader d;
        ASSERT_EQ(d.set_connection("127.0.0.1", 80, 0), 1);
        EXPECT_EQ(d.download("127.0.0.1", "/x", row.destination.c_str()), 0);
        EXPECT_TRUE(log.contains(row.message)) << log.text();
        EXPECT_STREQ(d.failure(), row.failure);
        EXPECT_FALSE(d.server_unreachable());
        // /dev/full is a device, so it is not read back or checked for absence.
        if (row.destination != "/dev/full") {
            if (row.after)
                EXPECT_EQ(read_file(row.destination), row.after);
            else
                EXPECT_FALSE(file_exists(row.destination));
        }
        server.stop();
    }
}

// What a resumed file download saw: its progress and its syncs.
struct file_recorder {
    std::vector<std::pair<int, int>> progress;
    std::vector<int> synced;
};

void file_progress(void* context, int received, int total)
{
    ((file_recorder*)context)->progress.push_back({received, total});
}

// Always returns 1, so a sync never aborts the download here.
int file_synced(void* context, int durable)
{
    ((file_recorder*)context)->synced.push_back(durable);
    return 1;
}

// Sizes: 3145851 bytes in all, resumed at 1048583, which leaves 2097268 to fetch. The offset is
// just past 1 MiB, so the first sync multiple still ahead is 2 MiB.
TEST_F(downloader, resumes_a_file_where_it_stopped_and_syncs_it_as_it_grows)
{
    const int size = 3 * 1024 * 1024 + 123;
    const int offset = 1024 * 1024 + 7;
    const std::string body = body_of(size);
    temp_dir root;
    write_file(root.file("client"), body);
    e2e_nginx nginx;
    E2E_REQUIRE(nginx.start(root.path()), nginx.reason());
    temp_dir out;

    // What the file held past the offset is cut off, never kept.
    write_file(out.file("client"), body.substr(0, offset) + "garbage past the offset");
    file_recorder r;
    quon_http_downloader d;
    d.context = &r;
    d.progress_callback = file_progress;
    d.sync_callback = file_synced;
    d.sync_interval = 1024 * 1024;
    d.resume_offset = offset;
    d.resume_total = size;
    // The limit is set to the total because received() counts the bytes the file already held as
    // well.
    d.max_body_bytes = size;
    ASSERT_EQ(d.set_connection("127.0.0.1", 80, 0), 1);
    EXPECT_EQ(d.download("127.0.0.1", "/client", out.file("client").c_str()), 1);
    EXPECT_TRUE(read_file(out.file("client")) == body);
    EXPECT_TRUE(d.resumed());
    EXPECT_EQ(d.received(), size);
    EXPECT_EQ(d.expected_length(), size);
    EXPECT_EQ(d.transferred(), size - offset);
    ASSERT_FALSE(r.progress.empty());
    // The first progress report already includes the bytes held before: (offset, size), not (0,
    // ...).
    EXPECT_EQ(r.progress.front(), std::make_pair(offset, size));
    EXPECT_EQ(r.progress.back(), std::make_pair(size, size));
    // Each sync lands on the first slice past a multiple of the interval;
    // one asked for while another runs is merged into the next. The last
    // is done before download returns.
    ASSERT_FALSE(r.synced.empty());
    for (size_t i = 0; i < r.synced.size(); i++) {
        EXPECT_LT(r.synced[i] % (1024 * 1024), quon_http_transfer_buffer_size) << r.synced[i];
        // A resumed download continues the file instead of emptying it, so no sync here reports 0;
        // each count is at least 2 MiB.
        EXPECT_GE(r.synced[i], 2 * 1024 * 1024);
        EXPECT_GT(r.synced[i], i > 0 ? r.synced[i - 1] : 0);
    }
    EXPECT_GE(r.synced.back(), 3 * 1024 * 1024);
    ASSERT_EQ(nginx.wait_for_requests(1, 5000), 1);
    // nginx answered the Range request with a 206 and sent only the remaining bytes.
    EXPECT_EQ(nginx.requests()[0].status, 206);
    EXPECT_EQ(nginx.requests()[0].body_bytes, size - offset);

    // A fresh download hears 0 before its destination is emptied.
    file_recorder fresh;
    // A download without resume_offset; no progress callback is set, only syncs are recorded.
    quon_http_downloader whole;
    whole.context = &fresh;
    whole.sync_callback = file_synced;
    whole.sync_interval = 1024 * 1024;
    ASSERT_EQ(whole.set_connection("127.0.0.1", 80, 0), 1);
    EXPECT_EQ(whole.download("127.0.0.1", "/client", out.file("fresh").c_str()), 1);
    EXPECT_TRUE(read_file(out.file("fresh")) == body);
    ASSERT_GE(fresh.synced.size(), 2u);
    EXPECT_EQ(fresh.synced[0], 0);
    EXPECT_GE(fresh.synced.back(), 3 * 1024 * 1024);
}

// Each row is one answer to a Range request from byte 4, with a total of 12 bytes.
TEST_F(downloader, a_partial_answer_that_does_not_fit_leaves_the_file_alone)
{
    // The file is "0123456789AB"; the destination holds its first 10 bytes
    // and the request asks from byte 4.
    const std::string partial = "HTTP/1.1 206 Partial Content\r\n";
    struct {
        const char* name;
        std::string answer;
        int result;
        quon_http_failure_kind kind;
        const char* after;  // the destination's content afterwards
    } rows[] = {
        {"the rest", partial + "Content-Range: bytes 4-11/12\r\nContent-Length: 8\r\n\r\n456789AB", 1,
         quon_http_no_failure, "0123456789AB"},
        {"the rest, chunked, the unit in capitals",
         partial + "Content-Range: BYTES 4-11/12\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n456789AB\r\n0\r\n\r\n", 1,
         quon_http_no_failure, "0123456789AB"},
        {"a 200: the whole file again", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n0123456789AB", 1,
         quon_http_no_failure, "0123456789AB"},
        {"another start", partial + "Content-Range: bytes 0-11/12\r\nContent-Length: 12\r\n\r\n0123456789AB", 0,
         quon_http_failed_range, "0123456789"},
        {"another total", partial + "Content-Range: bytes 4-12/13\r\nContent-Length: 9\r\n\r\n456789ABC", 0,
         quon_http_failed_range, "0123456789"},
        {"no total", partial + "Content-Range: bytes 4-11/*\r\nContent-Length: 8\r\n\r\n456789AB", 0,
         quon_http_failed_range, "0123456789"},
        {"only part of the rest", partial + "Content-Range: bytes 4-7/12\r\nContent-Length: 4\r\n\r\n4567", 0,
         quon_http_failed_range, "0123456789"},
        {"no Content-Range", partial + "Content-Length: 8\r\n\r\n456789AB", 0, quon_http_failed_range,
         "0123456789"},
        {"two Content-Ranges",
         partial + "Content-Range: bytes 4-11/12\r\nContent-Range: bytes 4-11/12\r\nContent-Length: 8\r\n\r\n456789AB",
         0, quon_http_failed_range, "0123456789"},
        {"a length that is not the rest",
         partial + "Content-Range: bytes 4-11/12\r\nContent-Length: 9\r\n\r\n456789ABC", 0, quon_http_failed_range,
         "0123456789"},
        {"416", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */12\r\nContent-Length: 0\r\n\r\n", 0,
         quon_http_failed_range, "0123456789"},
        // A slice that would pass the total is abandoned unwritten; the file
        // was cut to where the answer began.
        {"more than the rest", partial + "Content-Range: bytes 4-11/12\r\nConnection: close\r\n\r\n456789ABXYZ", 0,
         quon_http_failed_body_limit, "0123"},
        {"a 503", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", 0, quon_http_failed_status,
         "0123456789"},
    };
    temp_dir out;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        e2e_fault_server server;
        ASSERT_EQ(server.start("{\"default\": {\"raw_hex\": \"" + e2e_hex(row.answer) + "\"}}"), 1) << server.reason();
        // Rewritten for every row, because a row that fits or gets a 200 leaves the full 12 bytes
        // behind.
        write_file(out.file("f"), "0123456789");
        log_capture log;
        file_recorder r;
        quon_http_downloader d;
        d.context = &r;
        d.sync_callback = file_synced;
        // 1024 is more than the 12-byte file, so no sync for size is due; only the 0 before an
        // emptying 200 can be heard.
        d.sync_interval = 1024;
        d.resume_offset = 4;
        d.resume_total = 12;
        d.max_body_bytes = 12;
        ASSERT_EQ(d.set_connection("127.0.0.1", 80, 0), 1);
        EXPECT_EQ(d.download("127.0.0.1", "/f", out.file("f").c_str()), row.result) << log.text();
        EXPECT_EQ(d.failure_kind(), row.kind) << d.failure();
        EXPECT_EQ(read_file(out.file("f")), row.after);
        ASSERT_EQ(server.wait_for_requests(1, 5000), 1);
        // The Range header comes last and carries resume_offset, whatever the answer turns out to
        // be.
        EXPECT_EQ(server.requests()[0].bytes, "GET /f HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                                              "Accept-Encoding: identity\r\nConnection: close\r\n"
                                              "Range: bytes=4-\r\n\r\n");
        // Only rejected 206 rows log the partial-answer message; the 416 row is left out because
        // its answer has no " 206 ".
        if (row.kind == quon_http_failed_range && row.answer.find(" 206 ") != std::string::npos) {
            EXPECT_TRUE(log.contains("the partial answer for '/f' does not continue it at byte 4 of 12")) << log.text();
        }
        server.stop();
    }

    // Without a Range request a 206 is just another status.
    e2e_fault_server server;
    // The first row's fitting 206 again, this time to a request that asked for no range.
    ASSERT_EQ(server.start("{\"default\": {\"raw_hex\": \"" + e2e_hex(rows[0].answer) + "\"}}"), 1);
    write_file(out.file("g"), "0123456789");
    quon_http_downloader plain;
    ASSERT_EQ(plain.set_connection("127.0.0.1", 80, 0), 1);
    // That 206 fails as a status error and the destination is not touched, because file mode opens
    // it only for a 200.
    EXPECT_EQ(plain.download("127.0.0.1", "/g", out.file("g").c_str()), 0);
    EXPECT_EQ(plain.failure_kind(), quon_http_failed_status);
    EXPECT_EQ(read_file(out.file("g")), "0123456789");
}

// A 7 s pause is more than one 5 s read attempt but below the 30 s idle limit, so the transfer
// continues and completes.
TEST_F(downloader, a_pause_below_the_idle_limit_does_not_cut_the_transfer)
{
    // 7 s without a byte in the middle of the body: more than one read
    // attempt, far less than the idle limit.
    ASSERT_EQ(fault_server("{\"body_bytes\": 20000, \"fault\": {\"where\": \"body\", \"after\": 10000, "
                           "\"action\": \"pause\", \"seconds\": 7}}"),
              1);
    log_capture log;
    recorder r;
    EXPECT_EQ(fetch("/x", r), 1) << log.text();
    EXPECT_EQ(r.body, body_of(20000));
    EXPECT_TRUE(complete_);
}

// HTTPS against a TLS server of the test's own, certificates from the test
// PKI, on port 443 of the private network.
class https_downloader : public downloader {
protected:
    void SetUp() override
    {
        downloader::SetUp();
        // Stops early when the base SetUp skipped or failed, so the PKI assertion is not added on
        // top of that result.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(pki_ready) << "the test PKI could not be made";
    }

    // A 200 framed with Content-Length, so success can be judged by response completion as well as
    // by bytes.
    static std::string answer(const std::string& body)
    {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
};

// Verification must fail both for an unknown issuer and for an address the certificate does not
// name; on failure no body byte arrives.
TEST_F(https_downloader, the_certificate_must_chain_to_a_trusted_ca_and_name_the_host)
{
    struct {
        const char* name;
        const char* address;  // where the server listens and the downloader connects
        const char* cert;
        long verify_error;  // X509_V_OK: the download succeeds
    } rows[] = {
        {"trusted CA, right name", "localhost", "server.pem", X509_V_OK},
        {"untrusted CA", "localhost", "rogue.pem", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        // The certificate names localhost and 127.0.0.1 only.
        {"wrong name", "127.0.0.2", "server.pem", X509_V_ERR_IP_ADDRESS_MISMATCH},
    };
    const std::string body = body_of(5000);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const char* listen_on = strcmp(row.address, "localhost") == 0 ? "127.0.0.1" : row.address;
        tls_test_server server(listen_on, 443, pki(row.cert), pki("server.key"), answer(body));
        ASSERT_TRUE(server.listening());
        log_capture log;
        recorder r;
        int result = fetch("/secure", r, row.address, 443, 1);
        // Waits for the server to finish before its request and handshake state are read.
        server.wait();
        if (row.verify_error == X509_V_OK) {
            EXPECT_EQ(result, 1) << log.text();
            EXPECT_TRUE(r.body == body) << r.body.size() << " bytes";
            EXPECT_EQ(server.request(), "GET /secure HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n"
                                        "Accept-Encoding: identity\r\nConnection: close\r\n\r\n");
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(r.progress.empty());
            // The socket logs OpenSSL's own text for the verify error exactly once, naming the
            // host as the downloader gave it.
            EXPECT_EQ(log.count(std::string("Error in quon_tcp_socket::ssl_retry_connect(), certificate verification "
                                            "failed for host '") +
                                row.address + "': " + X509_verify_cert_error_string(row.verify_error) + ".\n"),
                      1)
                << log.text();
            EXPECT_TRUE(log.contains("Error in quon_http_downloader::download(), connect failed.")) << log.text();
            EXPECT_FALSE(server.handshake_done());
        }
    }
}

// The server offers only TLS 1.1 or RSA key exchange, and the downloader's context refuses the
// handshake.
TEST_F(https_downloader, old_protocols_and_key_exchange_without_forward_secrecy_are_refused)
{
    struct {
        const char* name;
        const char* cert;
        const char* key;
        std::function<bool(SSL_CTX*)> configure;
    } rows[] = {
        {"TLS 1.1 at most", "server.pem", "server.key",
         [](SSL_CTX* context) {
             // SECLEVEL=0 lets the server still offer ciphers suited to TLS 1.1, so the refusal
             // comes from the client's side.
             return SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0") == 1 &&
                    SSL_CTX_set_max_proto_version(context, TLS1_1_VERSION) == 1;
         }},
        {"RSA key exchange only", "rsa.pem", "rsa.key",
         [](SSL_CTX* context) {
             return SSL_CTX_set_cipher_list(context, "AES128-GCM-SHA256:AES256-GCM-SHA384") == 1 &&
                    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION) == 1;
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A default tls_trickle is passed only to reach the configure parameter after it.
        tls_test_server server("127.0.0.1", 443, pki(row.cert), pki(row.key), answer("never sent"), tls_trickle(),
                               row.configure);
        ASSERT_TRUE(server.listening());
        log_capture log;
        recorder r;
        EXPECT_EQ(fetch("/secure", r, "localhost", 443, 1), 0);
        server.wait();
        EXPECT_FALSE(server.handshake_done());
        // rfind with position 0 checks that failure_ starts with the prefix; the reason after it
        // depends on OpenSSL.
        EXPECT_EQ(failure_.rfind("no secure connection could be made: ", 0), 0u) << failure_;
        EXPECT_TRUE(log.contains("Error in quon_http_downloader::download(), connect failed.")) << log.text();
    }

    // The verifier's reason reaches the caller.
    tls_test_server expired("127.0.0.1", 443, pki("expired.pem"), pki("server.key"), answer("x"));
    ASSERT_TRUE(expired.listening());
    recorder r;
    quon_http_downloader d;
    d.context = &r;
    d.data_callback = record_data;
    ASSERT_EQ(d.set_connection("localhost", 443, 1), 1);
    EXPECT_EQ(d.download("localhost", "/secure"), 0);
    expired.wait();
    EXPECT_STREQ(d.failure(), "no secure connection could be made: certificate has expired.");
    EXPECT_EQ(d.failure_kind(), quon_http_failed_tls);
    EXPECT_FALSE(d.server_unreachable());
}

TEST_F(https_downloader, records_that_arrive_in_pieces_do_not_count_as_idle)
{
    // Every read of a partial record, or of a record without data, comes
    // back empty at once; a transfer made of them is still moving. About
    // 2.5 s of 16-byte pieces with three pauses of 300 ms.
    const std::string body = body_of(2000);
    // Records of 100 bytes sent in 16-byte pieces every 10 ms, with a 300 ms pause after every 50
    // pieces.
    tls_trickle trickle;
    trickle.record_bytes = 100;
    trickle.piece_bytes = 16;
    trickle.piece_ms = 10;
    trickle.pause_every = 50;
    trickle.pause_ms = 300;
    tls_test_server server("127.0.0.1", 443, pki("server.pem"), pki("server.key"), answer(body), trickle);
    ASSERT_TRUE(server.listening());
    log_capture log;
    recorder r;
    EXPECT_EQ(fetch("/slow", r, "localhost", 443, 1), 1) << log.text();
    EXPECT_TRUE(r.body == body) << r.body.size() << " bytes";
    EXPECT_TRUE(complete_);
    // More than 10 progress reports show that the body arrived in many small reads rather than in
    // one.
    EXPECT_GT(r.progress.size(), 10u);
}
