// The HTTP processor in the client role, driven the way the downloader
// drives it: a GET (now and then a HEAD) is queued and taken out with
// get_tx_data, then the input, standing for the server's reply, goes into
// receive_data. Each input is run three times: the reply whole, the reply in
// input-derived pieces (the two must record the same callbacks and end in
// the same state, since a reply may arrive in any split), and in other
// pieces with a content callback that refuses at an input-derived body byte.
// Every callback checks, as it is called, what the processor promises.
//
// Input: flags, refusal choice, refusal byte, split seed (two bytes), path
// length, path, reply.

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "http/http_processor.h"

namespace {

const char host[] = "updates.brimvale.test";

struct policy {
    bool want_close;
    bool force_http_1_0;
    bool expect_continue;
    bool head;
    bool credentials;
    bool drop_content_callback;
    int refuse_received_at;   // index of the message_received call that gives 0, or -1
    int refuse_complete_at;   // the same for message_complete
    long long refuse_data_at;  // body byte (counted over the run) whose slice is refused, or -1
};

std::string escaped_path(const std::string& path)
{
    if (path.empty())
        return "/";
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : path) {
        if (c >= 0x21 && c <= 0x7e) {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

class client_run {
public:
    client_run(const policy& rules, const std::string& path) : rules_(rules)
    {
        processor_.context = this;
        processor_.callback_message_received = on_received;
        processor_.callback_content_data_received = rules.drop_content_callback ? nullptr : on_data;
        processor_.callback_message_complete = on_complete;
        processor_.callback_close = on_close;
        processor_.want_close = rules.want_close;
        processor_.force_http_1_0 = rules.force_http_1_0;
        processor_.expect_continue = rules.expect_continue;
        if (rules.credentials)
            FUZZ_CHECK(processor_.set_basic_authentication_credentials("fuzz", "secret") == 1);

        // The path is nul-terminated for the processor; what follows a zero
        // byte is not part of it.
        std::string sent_path = path.substr(0, path.find('\0'));
        fuzz_block path_text(sent_path);
        int queued = rules.head ? processor_.start_http_HEAD(host, path_text.c_str())
                                : processor_.start_http_GET(host, path_text.c_str());
        FUZZ_CHECK(queued == 1);
        FUZZ_CHECK(processor_.is_client_mode());

        std::string request;
        char block[7];
        int n;
        while ((n = processor_.get_tx_data(block, 1 + (int)(request.size() % sizeof(block)))) > 0)
            request.append(block, (size_t)n);
        FUZZ_CHECK(n == 0);
        std::string expected = std::string(rules.head ? "HEAD " : "GET ") + escaped_path(sent_path) + " " +
                               (rules.force_http_1_0 ? "HTTP/1.0" : "HTTP/1.1") + "\r\nHost: " + host +
                               "\r\nContent-Length: 0\r\n";
        if (rules.credentials)
            expected += "Authorization: Basic ZnV6ejpzZWNyZXQ=\r\n";
        expected += "Accept-Encoding: identity\r\n";
        if (rules.expect_continue)
            expected += "Expect: 100-continue\r\n";
        if (rules.want_close || rules.force_http_1_0)
            expected += "Connection: close\r\n";
        expected += "\r\n";
        FUZZ_CHECK(request == expected);
        FUZZ_CHECK(processor_.is_close_requested() == (rules.want_close || rules.force_http_1_0));
    }

    // The reply in the given pieces; the processor's answers are checked
    // after every call, and the pieces after a failure must all be refused
    // without a callback.
    void feed(const std::string& reply, const std::vector<size_t>& pieces)
    {
        size_t at = 0;
        for (size_t n : pieces) {
            fuzz_block piece(reply.data() + at, n);
            piece_begin_ = piece.data();
            piece_end_ = piece_begin_ + n;
            inside_ = true;
            int result = processor_.receive_data(piece.data(), (int)n);
            inside_ = false;
            at += n;
            FUZZ_CHECK(result == 1 || result == -1);
            if (result < 0) {
                FUZZ_CHECK(processor_.is_finished());
                if (!failed_)
                    events.push_back("fail");
                failed_ = true;
            } else {
                FUZZ_CHECK(!failed_ && !processor_.is_finished());
                FUZZ_CHECK(!close_expected_);
            }
            // Nothing is queued after the request in the client role.
            char block[16];
            int sent = processor_.get_tx_data(block, sizeof(block));
            FUZZ_CHECK(failed_ ? sent == -1 : sent == 0);
        }
        FUZZ_CHECK(at == reply.size());
    }

    // The end state that any split of the same reply must reach.
    std::string state() const
    {
        const quon_http_data_processor_oline& p = processor_;
        return std::to_string(p.is_finished()) + " " + std::to_string(p.is_in_body()) + " " +
               std::to_string(p.is_in_header_section()) + " " + std::to_string(p.is_close_requested()) + " " +
               std::to_string(p.status()) + " " + std::to_string(p.peer_version()) + " " +
               std::to_string(p.content_length()) + " " + std::to_string(p.is_receiving_chunked()) + " " +
               std::to_string(p.body_received()) + " " + p.reason() + "|" + p.transfer_encoding() + "|" +
               p.content_type_text() + "|" + std::to_string(p.content_type());
    }

    std::vector<std::string> events;

private:
    static client_run& of(void* context) { return *(client_run*)context; }

    // A callback may only run inside receive_data, never after a failure,
    // and never between a complete message and the close it asked for.
    void expect_callback()
    {
        FUZZ_CHECK(inside_ && !failed_);
        FUZZ_CHECK(!close_expected_);
    }

    static int on_received(quon_http_data_processor_oline* p, void* context)
    {
        client_run& r = of(context);
        r.expect_callback();
        FUZZ_CHECK(!r.message_open_);
        FUZZ_CHECK(p->status() > 0);
        FUZZ_CHECK(p->content_length() >= -1);
        r.message_open_ = true;
        r.message_body_ = 0;
        r.events.push_back("received " + std::to_string(p->status()) + " v" + std::to_string(p->peer_version()) +
                           " length " + std::to_string(p->content_length()) + " chunked " +
                           std::to_string(p->is_receiving_chunked()) + " body " + std::to_string(p->is_in_body()));
        return r.received_calls_++ == r.rules_.refuse_received_at ? 0 : 1;
    }

    static int on_data(quon_http_data_processor_oline* p, void* context, const char* data, int count)
    {
        client_run& r = of(context);
        r.expect_callback();
        FUZZ_CHECK(r.message_open_ && p->is_in_body());
        // Body bytes are handed over in place, from the bytes of this call.
        FUZZ_CHECK(count >= 1 && data >= r.piece_begin_ && data + count <= r.piece_end_);
        if (!p->is_receiving_chunked() && p->content_length() >= 0)
            FUZZ_CHECK(r.message_body_ + count <= p->content_length());
        long long at = r.rules_.refuse_data_at;
        if (at >= 0 && r.total_data_ <= at && at < r.total_data_ + count)
            return 0;
        if (r.events.empty() || r.events.back().compare(0, 5, "data ") != 0)
            r.events.push_back("data ");
        r.events.back().append(data, (size_t)count);
        r.message_body_ += count;
        r.total_data_ += count;
        return 1;
    }

    static int on_complete(quon_http_data_processor_oline* p, void* context, int length)
    {
        client_run& r = of(context);
        r.expect_callback();
        FUZZ_CHECK(r.message_open_);
        FUZZ_CHECK(length == r.message_body_);
        FUZZ_CHECK(!p->is_in_body());
        r.message_open_ = false;
        r.events.push_back("complete " + std::to_string(length));
        if (r.complete_calls_++ == r.rules_.refuse_complete_at)
            return 0;
        r.close_expected_ = p->is_close_requested() && !(p->status() >= 100 && p->status() <= 199);
        return 1;
    }

    static void on_close(quon_http_data_processor_oline* p, void* context)
    {
        client_run& r = of(context);
        FUZZ_CHECK(r.inside_ && !r.failed_);
        FUZZ_CHECK(!p->is_close_requested() && !p->is_in_header_section());
        r.close_expected_ = false;
        r.events.push_back("close");
    }

    policy rules_;
    quon_http_data_processor_oline processor_;
    const char* piece_begin_ = nullptr;
    const char* piece_end_ = nullptr;
    bool inside_ = false;
    bool failed_ = false;
    bool message_open_ = false;
    bool close_expected_ = false;
    long long message_body_ = 0;
    long long total_data_ = 0;
    int received_calls_ = 0;
    int complete_calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_input in(data, size);
    uint8_t flags = in.byte();
    uint8_t refusal = in.byte();
    uint8_t refusal_byte = in.byte();
    uint32_t split_seed = in.u16();
    std::string path = in.take(in.byte() % 32);
    std::string reply = in.rest();

    policy rules;
    rules.want_close = flags & 1;
    rules.force_http_1_0 = flags & 2;
    rules.expect_continue = flags & 4;
    rules.credentials = flags & 8;
    rules.head = (flags & 0x30) == 0x30;
    rules.drop_content_callback = false;
    // Refusals by message index hold in any split, so the two compared runs
    // may use them.
    rules.refuse_received_at = (refusal & 0x80) ? (refusal & 3) : -1;
    rules.refuse_complete_at = (refusal & 0x40) ? ((refusal >> 2) & 3) : -1;
    rules.refuse_data_at = -1;

    if (reply.empty())
        return 0;
    fuzz_random random(split_seed);
    client_run whole(rules, path);
    whole.feed(reply, {reply.size()});
    client_run split(rules, path);
    split.feed(reply, fuzz_pieces(reply.size(), random));
    FUZZ_CHECK(whole.events == split.events);
    FUZZ_CHECK(whole.state() == split.state());

    // A refused slice depends on the split, so this run is only checked
    // against the processor's promises.
    rules.refuse_data_at = (refusal & 0x20) ? (long long)refusal_byte * 3 : -1;
    rules.drop_content_callback = (flags & 0xc0) == 0xc0;
    client_run refusing(rules, path);
    refusing.feed(reply, fuzz_pieces(reply.size(), random));
    return 0;
}
