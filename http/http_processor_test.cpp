#include "http/http_processor.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

// Owns a processor with every callback installed and writes down what the
// callbacks saw, one event per call; adjacent data slices are merged so that
// any split of the same input gives the same events.
struct recorder {
    quon_http_data_processor_oline processor;
    std::vector<std::string> events;
    int data_calls = 0;
    int received_result = 1;
    int data_result = 1;
    int complete_result = 1;

    recorder()
    {
        processor.context = this;
        processor.callback_message_received = on_received;
        processor.callback_content_data_received = on_data;
        processor.callback_message_complete = on_complete;
        processor.callback_close = on_close;
    }

    static recorder& of(void* context) { return *(recorder*)context; }

    static int on_received(quon_http_data_processor_oline* p, void* context)
    {
        of(context).events.push_back("received " + std::to_string(p->status()) + " v" +
                                     std::to_string(p->peer_version()));
        return of(context).received_result;
    }
    static int on_data(quon_http_data_processor_oline*, void* context, const char* data, int count)
    {
        recorder& r = of(context);
        r.data_calls++;
        if (r.events.empty() || r.events.back().compare(0, 5, "data ") != 0)
            r.events.push_back("data ");
        r.events.back().append(data, (size_t)count);
        return r.data_result;
    }
    static int on_complete(quon_http_data_processor_oline*, void* context, int length)
    {
        of(context).events.push_back("complete " + std::to_string(length));
        return of(context).complete_result;
    }
    static void on_close(quon_http_data_processor_oline*, void* context) { of(context).events.push_back("close"); }

    std::string take_tx()
    {
        std::string out;
        char block[100];
        int n;
        while ((n = processor.get_tx_data(block, sizeof(block))) > 0)
            out.append(block, (size_t)n);
        return out;
    }

    // Feeds bytes in pieces of the given sizes (cycled); 0 means whole.
    void feed(const std::string& bytes, const std::vector<int>& pieces)
    {
        size_t at = 0;
        for (size_t i = 0; at < bytes.size(); i++) {
            size_t n = pieces.empty() ? bytes.size() : (size_t)pieces[i % pieces.size()];
            n = std::min(n, bytes.size() - at);
            if (processor.receive_data(bytes.data() + at, (int)n) < 0) {
                events.push_back("fail");
                return;
            }
            at += n;
        }
    }

    std::string joined() const
    {
        std::string out;
        for (const std::string& e : events)
            out += (out.empty() ? "" : " | ") + e;
        return out;
    }
};

std::vector<std::vector<int>> splittings(size_t length)
{
    std::vector<std::vector<int>> all = {{}, {1}, {2, 3}};
    std::mt19937 random((unsigned)length);
    for (int round = 0; round < 4; round++) {
        std::vector<int> pieces;
        for (int i = 0; i < 50; i++)
            pieces.push_back(1 + (int)(random() % (length / 3 + 2)));
        all.push_back(pieces);
    }
    return all;
}

std::string describe(const std::vector<int>& pieces)
{
    if (pieces.empty())
        return "whole";
    std::string out = "pieces";
    for (size_t i = 0; i < pieces.size() && i < 4; i++)
        out += " " + std::to_string(pieces[i]);
    return out;
}

const std::string ok_head = "HTTP/1.1 200 OK\r\n";

// A GET for /x that asks to close, its request taken, then response fed in
// the given pieces.
void answer_get(recorder& r, const std::string& response, const std::vector<int>& pieces)
{
    r.processor.want_close = 1;
    ASSERT_EQ(r.processor.start_http_GET("localhost", "/x"), 1);
    r.take_tx();
    r.feed(response, pieces);
}

}  // namespace

TEST(http_processor, responses_give_the_same_callbacks_in_any_split)
{
    log_capture log;
    std::string big_line = "X-Big: " + std::string(20000, 'a') + "\r\n";
    std::string many_lines;
    for (int i = 0; i < 3000; i++)
        many_lines += "X-Line: " + std::to_string(i) + "\r\n";
    struct {
        const char* name;
        std::string response;
        std::string expected;
        bool want_close;
        bool head;
    } rows[] = {
        {"HTTP/1.0 with Content-Length", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         "received 200 v10 | data hello | complete 5 | close", true, false},
        {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", "fail", true, false},
        {"status 0", "HTTP/1.1 0 Nothing\r\n\r\n", "fail", true, false},
        {"status not a number", "HTTP/1.1 OK fine\r\n\r\n", "fail", true, false},
        {"not a status line", "FOO bar baz\r\n\r\n", "fail", true, false},
        {"bare LF lines", "HTTP/1.1 200 OK\nContent-Length: 3\nX-A: b\n\nabc",
         "received 200 v11 | data abc | complete 3 | close", true, false},
        {"bare CR lines", "HTTP/1.1 200 OK\rContent-Length: 2\r\rok", "received 200 v11 | data ok | complete 2 | close",
         true, false},
        {"LF CR pairs", "HTTP/1.1 200 OK\n\rContent-Length: 2\n\r\n\rok",
         "received 200 v11 | data ok | complete 2 | close", true, false},
        {"empty lines before the status line", "\r\n\n\r\n\r" + ok_head + "Content-Length: 1\r\n\r\nx",
         "received 200 v11 | data x | complete 1 | close", true, false},
        {"chunked hello", ok_head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "received 200 v11 | data hello | complete 5 | close", true, false},
        {"chunk extensions and trailers",
         ok_head + "Transfer-Encoding: Chunked\r\n\r\n5;name=v\r\nhello\r\n6\r\n world\r\n0\r\nX-Check: 1\r\nX-More: 2\r\n\r\n",
         "received 200 v11 | data hello world | complete 11 | close", true, false},
        {"chunked with bare LF", ok_head + "Transfer-Encoding: chunked\n\n3\nabc\n0\n\nX",
         "received 200 v11 | data abc | complete 3 | close", true, false},
        {"bad chunk size", ok_head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "received 200 v11 | fail", true, false},
        {"chunk size beyond int", ok_head + "Transfer-Encoding: chunked\r\n\r\n80000000\r\n", "received 200 v11 | fail",
         true, false},
        {"chunk data too long", ok_head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n",
         "received 200 v11 | data hello | fail", true, false},
        {"gzip, chunked is not decoded", ok_head + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "received 200 v11 | data 5\r\nhello\r\n0\r\n\r\n", true, false},
        {"chunked ignored from HTTP/1.0", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
         "received 200 v10 | data abc | complete 3 | close", true, false},
        {"identity coding uses Content-Length", ok_head + "Transfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nok",
         "received 200 v11 | data ok | complete 2 | close", true, false},
        {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n",
         "received 204 v11 | complete 0 | close", true, false},
        {"304 has no body", "HTTP/1.1 304 Not Modified\r\n\r\n", "received 304 v11 | complete 0 | close", true, false},
        {"answer to HEAD has no body", ok_head + "Content-Length: 100\r\n\r\n", "received 200 v11 | complete 0 | close",
         true, true},
        {"HTTP/2 reads as version 20", "HTTP/2 200 OK\r\nContent-Length: 2\r\n\r\nhi",
         "received 200 v20 | data hi | complete 2 | close", true, false},
        {"unreadable version", "HTTP/x 200 OK\r\nContent-Length: 2\r\n\r\nhi",
         "received 200 v0 | data hi | complete 2 | close", true, false},
        {"Content-Length -3", ok_head + "Content-Length: -3\r\n\r\n", "fail", true, false},
        {"Content-Length not a number", ok_head + "Content-Length: many\r\n\r\n", "fail", true, false},
        {"Content-Length beyond int", ok_head + "Content-Length: 99999999999\r\n\r\n", "fail", true, false},
        {"Content-Length without value", ok_head + "Content-Length:\r\n\r\n", "fail", true, false},
        {"header name needs a blank", ok_head + "Content-Length:5\r\n\r\nhello", "received 200 v11 | data hello", true,
         false},
        {"Content-Type without value", ok_head + "Content-Type:\r\nContent-Length: 1\r\n\r\nx",
         "received 200 v11 | data x | complete 1 | close", true, false},
        {"body until the connection ends", ok_head + "\r\nabcdef", "received 200 v11 | data abcdef", true, false},
        {"interim 100 then the answer", "HTTP/1.1 100 Continue\r\n\r\n" + ok_head + "Content-Length: 1\r\n\r\nx",
         "received 100 v11 | complete 0 | received 200 v11 | data x | complete 1 | close", true, false},
        {"kept alive, two answers", ok_head + "Content-Length: 1\r\n\r\naHTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nb",
         "received 200 v11 | data a | complete 1 | received 404 v11 | data b | complete 1", false, false},
        {"server asks to close", ok_head + "Connection: keep-alive, close\r\nContent-Length: 1\r\n\r\nx",
         "received 200 v11 | data x | complete 1 | close", false, false},
        {"a cut 20000-character line", ok_head + big_line + "Content-Length: 1\r\n\r\nx",
         "received 200 v11 | data x | complete 1 | close", true, false},
        {"3000 header lines", ok_head + many_lines + "Content-Length: 1\r\n\r\nx",
         "received 200 v11 | data x | complete 1 | close", true, false},
    };
    for (const auto& row : rows) {
        for (const std::vector<int>& pieces : splittings(row.response.size())) {
            recorder r;
            r.processor.want_close = row.want_close;
            ASSERT_EQ(row.head ? r.processor.start_http_HEAD("localhost", "/x") : r.processor.start_http_GET("localhost", "/x"),
                      1);
            r.take_tx();
            r.feed(row.response, pieces);
            EXPECT_EQ(r.joined(), row.expected) << row.name << ", " << describe(pieces);
        }
    }
}

// Framing that could be read as another message than the server sent
// fails the exchange, each with its warning; what a server may send in good
// faith passes. Interim answers come and go before the final one.
TEST(http_processor, framing_that_reads_two_ways_fails_and_interim_answers_pass)
{
    const std::string chunked = ok_head + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string rest = "\r\nhi\r\n0\r\n\r\n";
    const char* const hi = "received 200 v11 | data hi | complete 2 | close";
    const std::string conflicting = "quon_http.perr Warning in quon_http_data_processor_oline::header_line_parse(), "
                                    "got conflicting content lengths, line: ";
    const std::string bad_length = "quon_http.perr Warning in quon_http_data_processor_oline::header_line_parse(), "
                                   "got bad content length, line: ";
    const std::string bad_chunk = "quon_http.perr Warning in quon_http_data_processor_oline::receive_data(), got bad "
                                  "chunk size line: ";
    const std::string nul = "quon_http.perr Warning in quon_http_data_processor_oline::receive_data(), got a NUL byte "
                            "in the header section, line: ";
    struct {
        const char* name;
        std::string response;
        std::string expected;
        std::string warning;  // "" none
    } rows[] = {
        {"two lengths that differ", ok_head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nhi!", "fail",
         conflicting + "Content-Length: 3"},
        {"two lengths that agree", ok_head + "Content-Length: 2\r\ncontent-length: 2\r\n\r\nhi", hi, ""},
        {"a list that differs", ok_head + "Content-Length: 2, 3\r\n\r\nhi!", "fail",
         conflicting + "Content-Length: 2, 3"},
        {"a list that agrees, with blanks", ok_head + "Content-Length: \t2 ,2\t\r\n\r\nhi", hi, ""},
        {"digits and then letters", ok_head + "Content-Length: 2x\r\n\r\nhi", "fail", bad_length + "Content-Length: 2x"},
        {"a plus sign", ok_head + "Content-Length: +2\r\n\r\nhi", "fail", bad_length + "Content-Length: +2"},
        {"two numbers without a comma", ok_head + "Content-Length: 2 2\r\n\r\nhi", "fail",
         bad_length + "Content-Length: 2 2"},
        {"an empty list element", ok_head + "Content-Length: 2,,2\r\n\r\nhi", "fail",
         bad_length + "Content-Length: 2,,2"},
        {"a NUL in a header line", ok_head + "X-Note: a" + std::string(1, '\0') + "b\r\nContent-Length: 2\r\n\r\nhi",
         "fail", nul + "X-Note: a"},
        {"a NUL in the status line", "HTTP/1.1 200 OK" + std::string(1, '\0') + "\r\nContent-Length: 2\r\n\r\nhi",
         "fail", nul + "HTTP/1.1 200 OK"},
        {"a NUL hiding a length", ok_head + "Content-Length: 2" + std::string(1, '\0') + "0\r\n\r\nhi", "fail",
         nul + "Content-Length: 2"},
        {"chunk size 0x2", chunked + "0x2" + rest, hi, ""},
        {"chunk size 0X02 with an extension", chunked + "  0X02;name=v" + rest, hi, ""},
        {"20 characters of chunk size", chunked + std::string(19, '0') + "2" + rest, hi, ""},
        {"0x and 18 digits", chunked + "0x" + std::string(17, '0') + "2" + rest, hi, ""},
        {"24 zeros and a 2", chunked + std::string(24, '0') + "2" + rest, "received 200 v11 | fail",
         bad_chunk + std::string(24, '0') + "2"},
        {"0x and 19 digits", chunked + "0x" + std::string(18, '0') + "2" + rest, "received 200 v11 | fail",
         bad_chunk + "0x" + std::string(18, '0') + "2"},
        {"0x without digits", chunked + "0x" + rest, "received 200 v11 | fail", bad_chunk + "0x"},
        {"a signed chunk size", chunked + "+2" + rest, "received 200 v11 | fail", bad_chunk + "+2"},
        {"103 Early Hints, then the answer",
         "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n" + ok_head + "Content-Length: 2\r\n\r\nhi",
         "received 103 v11 | complete 0 | " + std::string(hi), ""},
        {"two 100s, then a 404",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx",
         "received 100 v11 | complete 0 | received 100 v11 | complete 0 | received 404 v11 | data x | complete 1 | "
         "close",
         ""},
    };
    for (const auto& row : rows) {
        for (const std::vector<int>& pieces : splittings(row.response.size())) {
            log_capture log;
            recorder r;
            answer_get(r, row.response, pieces);
            EXPECT_EQ(r.joined(), row.expected) << row.name << ", " << describe(pieces);
            if (row.warning.empty()) {
                EXPECT_EQ(log.text(), "") << row.name << ", " << describe(pieces);
            } else {
                EXPECT_EQ(log.count(row.warning + "\n"), 1) << row.name << ", " << describe(pieces) << "\n"
                                                            << log.text();
            }
        }
    }
}

TEST(http_processor, header_lines_reach_their_callback_whole_in_any_split)
{
    const std::string response = "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" + ok_head +
                                 "Cache-Control: max-age=60\r\ncontent-encoding:  gzip \nContent-Length: 1\r\n\r\nx";
    for (const std::vector<int>& pieces : splittings(response.size())) {
        recorder r;
        r.processor.want_close = 1;
        r.processor.callback_header_line = [](quon_http_data_processor_oline* p, void* context, const char* line) {
            recorder::of(context).events.push_back(std::to_string(p->status()) + " [" + line + "]");
        };
        ASSERT_EQ(r.processor.start_http_GET("localhost", "/x"), 1);
        r.take_tx();
        r.feed(response, pieces);
        EXPECT_EQ(r.joined(), "100 [X-Interim: 1] | received 100 v11 | complete 0 | 200 [Cache-Control: max-age=60] | "
                              "200 [content-encoding:  gzip ] | 200 [Content-Length: 1] | received 200 v11 | data x | "
                              "complete 1 | close")
            << describe(pieces);
    }
}

TEST(http_processor, parse_failures_and_odd_headers_are_reported)
{
    log_capture log;
    // Warnings past the per-message cap are dropped, but not the one that
    // ends the exchange.
    std::string odd_lines;
    std::string odd_reports;
    for (int i = 0; i < quon_http_message_warning_limit; i++) {
        odd_lines += "Connection: odd\r\n";
        odd_reports += "quon_http.pwarn Warning in quon_http_data_processor_oline::header_line_parse(), got "
                       "questionable 'Connection' line: Connection: odd\n";
    }
    struct {
        const char* name;
        std::string response;
        std::string report;
    } rows[] = {
        {"no reason", "HTTP/1.1 200\r\n",
         "quon_http.perr Warning in quon_http_data_processor_oline::header_line_parse(), failed to parse response line "
         "'HTTP/1.1 200'.\n"},
        {"bad length", ok_head + "Content-Length: -3\r\n",
         "quon_http.perr Warning in quon_http_data_processor_oline::header_line_parse(), got bad content length, line: "
         "Content-Length: -3\n"},
        {"no content type", ok_head + "Content-Type:\r\n",
         "quon_http.perr Warning in quon_http_data_processor_oline::header_line_parse(), got bad content type line: "
         "Content-Type:\n"},
        {"questionable connection", ok_head + "Connection: upgrade\r\n",
         "quon_http.pwarn Warning in quon_http_data_processor_oline::header_line_parse(), got questionable "
         "'Connection' line: Connection: upgrade\n"},
        {"empty connection", ok_head + "Connection:\r\n",
         "quon_http.perr Warning in quon_http_data_processor_oline::header_line_parse(), got bad 'Connection' line: "
         "Connection:\n"},
        {"empty transfer encoding", ok_head + "Transfer-Encoding:\r\n",
         "quon_http.perr Warning in quon_http_data_processor_oline::header_line_parse(), got bad transfer encoding "
         "line: Transfer-Encoding:\n"},
        {"accepted connection tokens", ok_head + "Connection: TE, keep-alive\r\n", ""},
        {"bad length after the warning cap", ok_head + odd_lines + "Connection: odd\r\nContent-Length: -3\r\n",
         odd_reports +
             "quon_http.perr Warning in quon_http_data_processor_oline::header_line_parse(), got bad content length, "
             "line: Content-Length: -3\n"},
    };
    for (const auto& row : rows) {
        recorder r;
        r.processor.start_http_GET("localhost", "/");
        log.clear();
        r.feed(row.response + "X: y\r\n", {});
        EXPECT_EQ(log.text(), row.report) << row.name;
    }

    // A flood of odd header lines writes a bounded number of reports.
    recorder flood;
    flood.processor.start_http_GET("localhost", "/");
    log.clear();
    std::string lines = ok_head;
    for (int i = 0; i < 1000; i++)
        lines += "Connection: odd\r\n";
    flood.feed(lines, {});
    EXPECT_EQ(log.count("questionable"), quon_http_message_warning_limit);
}

// Header lines of exactly bytes bytes in all (0, or 9 and more).
std::string padding_lines(size_t bytes)
{
    std::string lines;
    while (bytes > 0) {
        size_t line = std::min(bytes, (size_t)4000);
        if (bytes - line > 0 && bytes - line < 9)
            line = bytes - 9;
        lines += "X-Pad: " + std::string(line - 9, 'p') + "\r\n";
        bytes -= line;
    }
    return lines;
}

TEST(http_processor, bytes_outside_bodies_are_bounded_at_the_limit)
{
    const size_t limit = quon_http_framing_byte_limit;
    const std::string chunked_head = ok_head + "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t over : {0, 1}) {
        const size_t total = limit + over;
        const std::string interim = "HTTP/1.1 100 Continue\r\n";
        const std::string final_head = ok_head + "Content-Length: 1\r\n\r\n";
        const std::string trailers_before = chunked_head + "1\r\nx\r\n0\r\n";
        struct {
            const char* name;
            std::string response;
            const char* expected;
            const char* expected_over;
        } rows[] = {
            {"header section",
             ok_head + "Content-Length: 1\r\n" + padding_lines(total - ok_head.size() - 19 - 2) + "\r\nx",
             "received 200 v11 | data x | complete 1 | close", "fail"},
            // Interim answers do not start the count again: only body bytes
            // and final answers do.
            {"interim answers",
             interim + padding_lines(total - interim.size() - 2 - final_head.size()) + "\r\n" + final_head + "x",
             "received 100 v11 | complete 0 | received 200 v11 | data x | complete 1 | close",
             "received 100 v11 | complete 0 | fail"},
            {"chunk-size line",
             chunked_head + "1;" + std::string(total - chunked_head.size() - 4, 'e') + "\r\nx\r\n0\r\n\r\n",
             "received 200 v11 | data x | complete 1 | close", "received 200 v11 | fail"},
            {"trailers", trailers_before + padding_lines(total - 2) + "\r\n",
             "received 200 v11 | data x | complete 1 | close",
             "received 200 v11 | data x | complete 1 | close | fail"},
        };
        for (const auto& row : rows) {
            for (const std::vector<int>& pieces : std::vector<std::vector<int>>{{}, {1}, {4093}}) {
                log_capture log;
                recorder r;
                answer_get(r, row.response, pieces);
                EXPECT_EQ(r.joined(), over ? row.expected_over : row.expected)
                    << row.name << (over ? ", one past the limit, " : ", at the limit, ") << describe(pieces);
                EXPECT_EQ(log.count("quon_http.perr Warning in quon_http_data_processor_oline::receive_data(), more "
                                    "than 1048576 bytes without body data, giving up.\n"),
                          (int)over)
                    << row.name;
            }
        }
    }
}

TEST(http_processor, body_slices_arrive_in_place_per_call)
{
    recorder r;
    r.processor.start_http_GET("localhost", "/");
    std::string head = ok_head + "Content-Length: 7\r\n\r\n";
    ASSERT_EQ(r.processor.receive_data(head.data(), (int)head.size()), 1);
    for (char c : std::string("seven!!"))
        ASSERT_EQ(r.processor.receive_data(&c, 1), 1);
    EXPECT_EQ(r.data_calls, 7);
    EXPECT_EQ(r.joined(), "received 200 v11 | data seven!! | complete 7");
    EXPECT_EQ(r.processor.body_received(), 7);
}

TEST(http_processor, a_refusing_or_missing_callback_fails_for_good)
{
    const std::string response = ok_head + "Content-Length: 2\r\n\r\nok";
    struct {
        const char* name;
        int received, data, complete;
        bool drop_data_callback;
        const char* expected;
    } rows[] = {
        {"message received says 0", 0, 1, 1, false, "received 200 v11 | fail"},
        {"content data says 0", 1, 0, 1, false, "received 200 v11 | data o | fail"},
        {"message complete says 0", 1, 1, 0, false, "received 200 v11 | data ok | complete 2 | fail"},
        {"no content callback", 1, 1, 1, true, "received 200 v11 | fail"},
    };
    for (const auto& row : rows) {
        recorder r;
        r.received_result = row.received;
        r.data_result = row.data;
        r.complete_result = row.complete;
        if (row.drop_data_callback)
            r.processor.callback_content_data_received = nullptr;
        r.processor.want_close = 1;
        r.processor.start_http_GET("localhost", "/");
        r.take_tx();
        r.feed(response, {1});
        // Whatever follows is refused without another callback.
        r.feed(response, {});
        EXPECT_EQ(r.joined(), std::string(row.expected) + " | fail") << row.name;
        EXPECT_EQ(r.processor.is_finished(), 1) << row.name;
        char block[10];
        EXPECT_EQ(r.processor.get_tx_data(block, sizeof(block)), -1) << row.name;
        EXPECT_EQ(r.processor.start_http_GET("localhost", "/"), 0) << row.name;
    }
    recorder r;
    EXPECT_EQ(r.processor.receive_data("x", 0), -1);
    EXPECT_EQ(r.processor.is_finished(), 0);
}

TEST(http_processor, the_launcher_request_byte_for_byte)
{
    recorder r;
    r.processor.want_close = 1;
    ASSERT_EQ(r.processor.start_http_GET("localhost", "/downloads/vostel_v3/manifest_linux64_executables.txt.gz"), 1);
    EXPECT_EQ(r.take_tx(),
              "GET /downloads/vostel_v3/manifest_linux64_executables.txt.gz HTTP/1.1\r\n"
              "Host: localhost\r\n"
              "Content-Length: 0\r\n"
              "Accept-Encoding: identity\r\n"
              "Connection: close\r\n"
              "\r\n");
    char block[10];
    EXPECT_EQ(r.processor.get_tx_data(block, sizeof(block)), 0);
    EXPECT_EQ(r.processor.get_tx_data(block, 0), -1);

    // Close is requested until the response has been taken and closed.
    EXPECT_EQ(r.processor.start_http_GET("localhost", "/again"), 0);
    r.feed(ok_head + "Content-Length: 0\r\n\r\n", {});
    EXPECT_EQ(r.joined(), "received 200 v11 | complete 0 | close");
    EXPECT_EQ(r.processor.start_http_GET("localhost", "/again"), 1);
}

TEST(http_processor, request_paths_are_escaped)
{
    struct {
        const char* path;
        const char* sent;
    } rows[] = {
        {"/a b", "/a%20b"},
        {"/\xC3\xA9t\xC3\xA9", "/%c3%a9t%c3%a9"},
        {nullptr, "/"},
        {"", "/"},
        {"/!~%41?q=1&r", "/!~%41?q=1&r"},
        {"/tab\there\x7f", "/tab%09here%7f"},
        {"/x\r\nInjected: 1", "/x%0d%0aInjected:%201"},
    };
    for (const auto& row : rows) {
        for (const char* method : {"GET", "HEAD"}) {
            recorder r;
            ASSERT_EQ(std::string(method) == "GET" ? r.processor.start_http_GET("h", row.path)
                                                   : r.processor.start_http_HEAD("h", row.path),
                      1);
            std::string sent = r.take_tx();
            std::string expected = std::string(method) + " " + row.sent + " HTTP/1.1\r\n";
            EXPECT_EQ(sent.substr(0, expected.size()), expected) << method << " " << (row.path ? row.path : "(null)");
        }
    }
}

TEST(http_processor, request_options_change_the_header_lines)
{
    log_capture log;
    {
        recorder r;
        r.processor.force_http_1_0 = 1;
        r.processor.expect_continue = 1;
        ASSERT_EQ(r.processor.set_basic_authentication_credentials("Aladdin", "open sesame"), 1);
        r.processor.start_http_GET(nullptr, "/");
        EXPECT_EQ(r.take_tx(),
                  "GET / HTTP/1.0\r\nHost: (null)\r\nContent-Length: 0\r\n"
                  "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\nAccept-Encoding: identity\r\n"
                  "Expect: 100-continue\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(r.processor.is_close_requested(), 1);
    }
    {
        // After an HTTP/1.0 answer the next request asks to close.
        recorder r;
        r.processor.start_http_GET("h", "/1");
        r.take_tx();
        r.feed("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", {});
        ASSERT_EQ(r.processor.start_http_GET("h", "/2"), 1);
        EXPECT_EQ(r.take_tx(), "GET /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n"
                               "Connection: close\r\n\r\n");
    }
    {
        // A resumed download's Range goes last, just before the empty line.
        recorder r;
        r.processor.want_close = 1;
        r.processor.extra_request_lines = "Range: bytes=8388608-\r\n";
        ASSERT_EQ(r.processor.start_http_GET("h", "/f"), 1);
        EXPECT_EQ(r.take_tx(), "GET /f HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n"
                               "Connection: close\r\nRange: bytes=8388608-\r\n\r\n");
    }
    {
        recorder r;
        EXPECT_EQ(r.processor.start_http_GET("h\r\nEvil: 1", "/"), 0);
        EXPECT_EQ(r.processor.start_http_GET("h", ("/" + std::string(6000, 'p')).c_str()), 0);
        EXPECT_EQ(r.take_tx(), "");
        EXPECT_EQ(r.processor.start_http_GET("h", "/"), 1);
    }

    log.clear();
    recorder r;
    std::string long_user(64, 'u');
    EXPECT_EQ(r.processor.set_basic_authentication_credentials(long_user.c_str(), std::string(70, 's').c_str()), 0);
    EXPECT_EQ(log.text(),
              "quon_http.softfail Error in quon_http_data_processor_oline::set_basic_authentication_credentials() - "
              "incoming string '" + long_user + "' too long.\n"
              "quon_http.softfail Error in quon_http_data_processor_oline::set_basic_authentication_credentials() - "
              "incoming string '(password)' too long.\n");
    r.processor.start_http_HEAD("h", "/");
    std::string sent = r.take_tx();
    EXPECT_NE(sent.find("Authorization: Basic "), std::string::npos);
}

TEST(http_processor, a_post_body_is_fetched_and_framed)
{
    struct source {
        std::string body;
        size_t at = 0;
        int wait_once = 1;
        static int supply(quon_http_data_processor_oline*, void* context, char* buffer, int max_count)
        {
            source& s = *(source*)context;
            if (s.wait_once-- > 0)
                return 0;
            if (s.at == s.body.size())
                return -1;
            int n = (int)std::min((size_t)std::min(max_count, 7000), s.body.size() - s.at);
            memcpy(buffer, s.body.data() + s.at, (size_t)n);
            s.at += (size_t)n;
            return n;
        }
    };
    auto take = [](quon_http_data_processor_oline& p) {
        std::string out;
        char block[5000];
        for (int calls = 0; calls < 1000; calls++) {
            int n = p.get_tx_data(block, sizeof(block));
            if (n < 0)
                return out + "<fail>";
            out.append(block, (size_t)n);
            if (n == 0 && out.find("\r\n\r\n") != std::string::npos && calls > 2)
                return out;
        }
        return out;
    };
    log_capture log;
    std::string body(10000, 'b');
    {
        source s{body};
        quon_http_data_processor_oline p;
        p.context = &s;
        p.callback_content_body_get_tx_data = source::supply;
        ASSERT_EQ(p.start_http_POST("h", "/form", quon_http_media_json, (int)body.size()), 1);
        EXPECT_EQ(p.start_http_GET("h", "/"), 0);
        EXPECT_TRUE(log.contains("quon_http.softfail Error in quon_http_data_processor_oline, attempt to "
                                 "'start_http_GET' without completing previous message.\n"));
        EXPECT_EQ(take(p), "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: application/json; charset=utf-8\r\n"
                           "Content-Length: 10000\r\nAccept-Encoding: identity\r\n\r\n" + body);
        EXPECT_EQ(p.start_http_GET("h", "/"), 1);
    }
    {
        source s{body};
        quon_http_data_processor_oline p;
        p.context = &s;
        p.callback_content_body_get_tx_data = source::supply;
        p.allow_chunked_sending = 1;
        ASSERT_EQ(p.start_http_POST("h", "/up", 42, -1), 1);
        EXPECT_EQ(take(p), "POST /up HTTP/1.1\r\nHost: h\r\nContent-Type: binary/unknown; charset=utf-8\r\n"
                           "Transfer-Encoding: chunked\r\nAccept-Encoding: identity\r\n\r\n"
                           "1b58\r\n" + body.substr(0, 7000) + "\r\nbb8\r\n" + body.substr(7000) + "\r\n0\r\n\r\n");
    }
    {
        quon_http_data_processor_oline p;
        ASSERT_EQ(p.start_http_POST("h", "/", quon_http_media_text_plain, 3), 1);
        EXPECT_EQ(take(p), "<fail>");
        EXPECT_TRUE(log.contains("quon_http.softfail Error in quon_http_data_processor_oline::fill_content_body(), "
                                 "tx callback function was NULL.\n"));
    }
}

TEST(http_processor, server_role_parses_requests_and_answers)
{
    log_capture log;
    struct server : recorder {
        std::string method, path, query, host, cookie;
        static int on_request(quon_http_data_processor_oline* p, void* context)
        {
            server& s = *(server*)context;
            s.method = p->request_method();
            s.path = p->path();
            s.query = p->query();
            s.host = p->host();
            const char* value = p->find_received_cookie("session");
            s.cookie = value ? value : "(none)";
            return 1;
        }
    };
    server s;
    s.processor.callback_message_received = server::on_request;
    ASSERT_EQ(s.processor.set_cookie_prefix("app_"), 1);
    s.feed("GET http://example.test//files/a.txt?v=2 HTTP/1.1\r\nHost: example.test\r\n"
           "Cookie: other=1; app_session=abc123 app_theme=dark\r\n\r\n",
           {3});
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.path, "files/a.txt");
    EXPECT_EQ(s.query, "v=2");
    EXPECT_EQ(s.host, "example.test");
    EXPECT_EQ(s.cookie, "abc123");
    EXPECT_STREQ(s.processor.find_received_cookie("theme"), "dark");
    EXPECT_EQ(s.processor.find_received_cookie("other"), nullptr);
    EXPECT_EQ(s.joined(), "complete 0");

    ASSERT_EQ(s.processor.add_cookie_to_send("sid", "42", "example.test", 3600, 1), 1);
    ASSERT_EQ(s.processor.send_response(404, "Not Found", quon_http_media_text_html, 0), 1);
    EXPECT_EQ(s.take_tx(),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
              "Set-Cookie: sid=42; Domain=example.test; Path=/; Max-Age=3600; HttpOnly; Secure\r\n\r\n");

    // A bad request is answered with 400, then input stops and the
    // connection closes once the answer has been taken.
    server bad;
    EXPECT_EQ(bad.processor.receive_data("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n", 34), 0);
    EXPECT_EQ(bad.processor.is_input_stopped(), 1);
    EXPECT_EQ(bad.processor.receive_data("more", 4), 1);
    EXPECT_EQ(bad.take_tx(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(bad.joined(), "close");
    EXPECT_EQ(bad.processor.is_finished(), 1);

    server post;
    post.processor.callback_message_received = server::on_request;
    post.feed("POST /submit HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", {});
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.joined(), "data abcd | complete 4");
    EXPECT_EQ(post.take_tx(), "HTTP/1.1 100 continue\r\n\r\n");

    log.clear();
    quon_http_cookie cookie;
    EXPECT_EQ(cookie.set_key(std::string(64, 'k').c_str()), 0);
    EXPECT_STREQ(cookie.key(), "");
    EXPECT_EQ(log.text(), "quon_http.softfail Error in quon_http_cookie::set_key() - incoming string '" +
                              std::string(64, 'k') + "' too long.\n");
    EXPECT_EQ(s.processor.set_cookie_prefix(std::string(32, 'p').c_str()), 0);
    EXPECT_TRUE(log.contains("Error in quon_http_cookie::set_cookie_prefix() - incoming string '"));
}

TEST(http_processor, media_types)
{
    struct {
        const char* text;
        int code;
    } rows[] = {
        {"text/plain", 1}, {"TEXT/HTML; charset=utf-8", 2}, {"application/x-www-form-urlencoded", 10},
        {"application/xml", 11}, {"application/rss+xml", 12}, {"application/json\tx", 13},
        {"application/octet-stream", 14}, {"text/plainer", 99}, {"", 99}, {nullptr, 99},
    };
    for (const auto& row : rows)
        EXPECT_EQ(quon_http_media_type_code(row.text), row.code) << (row.text ? row.text : "(null)");
    EXPECT_STREQ(quon_http_media_type_text(13), "application/json");
    EXPECT_STREQ(quon_http_media_type_text(99), "binary/unknown");

    recorder r;
    r.processor.start_http_GET("h", "/");
    r.feed(ok_head + "Content-Type: Application/JSON;charset=utf-8\r\nContent-Length: 0\r\n\r\n", {});
    EXPECT_EQ(r.processor.content_type(), quon_http_media_json);
    EXPECT_STREQ(r.processor.content_type_text(), "Application/JSON;charset=utf-8");
}

// The receive side's states in the order a response walks them, byte by
// byte. Line ends are seen only at the next byte when bare, so each row uses
// CR LF.
TEST(http_processor, the_receive_side_walks_its_named_states)
{
    struct {
        const char* name;
        const char* response;
        const char* states;
    } rows[] = {
        {"a body by length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
         "start_line header_lines body start_line"},
        {"chunks and trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nTrailer: 1\r\n\r\n",
         "start_line header_lines chunk_size chunk_data chunk_end chunk_size trailers start_line"},
        {"an interim answer, then one without a body", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
         "start_line header_lines start_line header_lines start_line"},
    };
    const char* names[] = {"start_line", "header_lines", "body", "chunk_size", "chunk_data", "chunk_end", "trailers"};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        recorder r;
        ASSERT_EQ(r.processor.start_http_GET("h", "/"), 1);
        r.take_tx();
        quon_http_receive_state last = r.processor.receive_state();
        std::string walked = names[last];
        for (const char* p = row.response; *p; p++) {
            ASSERT_EQ(r.processor.receive_data(p, 1), 1);
            if (r.processor.receive_state() != last) {
                last = r.processor.receive_state();
                walked += std::string(" ") + names[last];
            }
        }
        EXPECT_EQ(walked, row.states);
    }
}
