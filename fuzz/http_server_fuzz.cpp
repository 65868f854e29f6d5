// The HTTP processor in the server role: the input, standing for a client's
// requests, goes into receive_data (no start_* call), the owner answers each
// complete request with one of the send_response family and drains
// get_tx_data between reads. Each input is run three times:
//
//  - whole, then drained: every answer has an empty body, so nothing in the
//    processor waits for the owner;
//  - the same requests in input-derived pieces, drained after each piece and
//    abandoned, as a server would, once the processor closes the connection
//    or fails: what it recorded and sent must be a prefix of the first run
//    (what it sent only when the first run did not fail, since a failure
//    drops the output still queued);
//  - in other pieces with answers that carry bodies from the body callback
//    (known length, chunked, unknown length, a callback that has nothing yet,
//    ends early or fails), drained in input-derived sizes. When the bodies
//    were supplied in full and no request was a HEAD, the whole output must
//    read back through a client-role processor without a fault, giving back
//    exactly the bodies supplied.
//
// Input: flags, answer choice, body choice, split seed (two bytes), requests.

#include <string>
#include <vector>

#include "base/words.h"
#include "fuzz/fuzz_support.h"
#include "http/http_processor.h"

namespace {

const int max_cookies_to_send = 2;

enum body_mode { body_empty, body_normal, body_trickle, body_short, body_error };

struct policy {
    bool force_http_1_0;
    bool allow_chunked_sending;
    bool cookie_prefix;
    int cookies_to_send;
    uint8_t answers;  // picks the answer per request
    uint8_t bodies;   // picks body lengths
    body_mode mode;
};

class server_run {
public:
    explicit server_run(const policy& rules) : rules_(rules)
    {
        processor_.context = this;
        processor_.callback_message_received = on_received;
        processor_.callback_content_data_received = on_data;
        processor_.callback_message_complete = on_complete;
        processor_.callback_close = on_close;
        processor_.callback_content_body_get_tx_data = on_tx;
        processor_.force_http_1_0 = rules.force_http_1_0;
        processor_.allow_chunked_sending = rules.allow_chunked_sending;
        if (rules.cookie_prefix)
            FUZZ_CHECK(processor_.set_cookie_prefix("bv_") == 1);
        for (int i = 0; i < rules.cookies_to_send; i++)
            FUZZ_CHECK(processor_.add_cookie_to_send(i ? "theme" : "session", i ? "dark" : "0123abc",
                                                     i ? "" : "brimvale.test", 3600 * i, i == 0) == 1);
    }

    // Feeds the requests in the given pieces, draining after each in blocks
    // drawn from random (null: one large block). A server stops reading once
    // the connection is to be closed or has failed; stop_at_close does that.
    void feed(const std::string& requests, const std::vector<size_t>& pieces, fuzz_random* random,
              bool stop_at_close)
    {
        size_t at = 0;
        for (size_t n : pieces) {
            if (stop_at_close && (closed_ || failed_))
                break;
            fuzz_block piece(requests.data() + at, n);
            inside_ = true;
            int result = processor_.receive_data(piece.data(), (int)n);
            inside_ = false;
            at += n;
            FUZZ_CHECK(result >= -1 && result <= 1);
            if (result < 0) {
                FUZZ_CHECK(processor_.is_finished());
                failed_ = true;
                receive_failed_ = true;
            } else if (result == 0) {
                FUZZ_CHECK(processor_.is_input_stopped());
            }
            drain(random);
        }
    }

    // Takes everything that can be sent now.
    void drain(fuzz_random* random)
    {
        for (;;) {
            char block[9000];
            int size = random ? (int)random->piece(sizeof(block)) : (int)sizeof(block);
            inside_ = true;
            int n = processor_.get_tx_data(block, size);
            inside_ = false;
            FUZZ_CHECK(n >= -1 && n <= size);
            if (n < 0) {
                FUZZ_CHECK(processor_.is_finished());
                failed_ = true;
                return;
            }
            if (n == 0)
                return;
            output.append(block, (size_t)n);
        }
    }

    // Drains until the answer being sent is complete; a body callback that
    // has nothing yet is asked again, as a server would on its next turn.
    void finish(fuzz_random* random)
    {
        for (int turn = 0; turn < 64 && !failed_; turn++) {
            drain(random);
            if (body_left_ == 0)
                return;
        }
    }

    // Replays the output to a client-role processor: it must accept every
    // byte and deliver exactly the bodies that were supplied.
    void check_output_reads_back() const
    {
        if (!bodies_whole_ || body_left_ != 0 || saw_head_ || unknown_length_sent_ || output.empty())
            return;
        struct reader {
            std::string bodies;
            static int received(quon_http_data_processor_oline*, void*) { return 1; }
            static int data(quon_http_data_processor_oline*, void* context, const char* bytes, int count)
            {
                ((reader*)context)->bodies.append(bytes, (size_t)count);
                return 1;
            }
            static int complete(quon_http_data_processor_oline*, void*, int) { return 1; }
        } sink;
        quon_http_data_processor_oline client;
        client.context = &sink;
        client.callback_message_received = reader::received;
        client.callback_content_data_received = reader::data;
        client.callback_message_complete = reader::complete;
        FUZZ_CHECK(client.start_http_GET("brimvale.test", "/"));
        char block[512];
        while (client.get_tx_data(block, sizeof(block)) > 0) {
        }
        fuzz_block bytes(output.data(), output.size());
        FUZZ_CHECK(client.receive_data(bytes.data(), (int)bytes.size()) == 1);
        FUZZ_CHECK(sink.bodies == supplied_);
    }

    std::vector<std::string> events;
    std::string output;
    bool receive_failed() const { return receive_failed_; }

private:
    static server_run& of(void* context) { return *(server_run*)context; }

    static int on_received(quon_http_data_processor_oline* p, void* context)
    {
        server_run& r = of(context);
        FUZZ_CHECK(r.inside_ && !r.failed_ && !r.message_open_);
        FUZZ_CHECK(p->status() == 0);
        FUZZ_CHECK(strlen(p->request_method()) <= quon_http_method_length);
        FUZZ_CHECK(strlen(p->host()) <= quon_http_host_length);
        FUZZ_CHECK(strlen(p->path()) <= quon_http_path_length && p->path()[0] != '/');
        FUZZ_CHECK(strlen(p->query()) <= quon_http_query_length);
        std::string cookies;
        int count = 0;
        for (const quon_http_cookie* c = p->received_cookies(); c; c = c->next, count++) {
            FUZZ_CHECK(strlen(c->key()) <= quon_http_cookie_key_length);
            FUZZ_CHECK(strlen(c->value()) <= quon_http_cookie_value_length);
            FUZZ_CHECK(p->find_received_cookie(c->key()) != nullptr);
            cookies += std::string(" ") + c->key() + "=" + c->value();
        }
        FUZZ_CHECK(count <= quon_http_received_cookie_limit);
        if (word_is(p->request_method(), "HEAD"))
            r.saw_head_ = true;
        r.message_open_ = true;
        r.message_body_ = 0;
        r.events.push_back(std::string("request ") + p->request_method() + " /" + p->path() + " ?" + p->query() +
                           " host " + p->host() + " v" + std::to_string(p->peer_version()) + " length " +
                           std::to_string(p->content_length()) + " continue " +
                           std::to_string(p->expect_continue_received()) + cookies);
        return 1;
    }

    static int on_data(quon_http_data_processor_oline* p, void* context, const char* data, int count)
    {
        server_run& r = of(context);
        FUZZ_CHECK(r.inside_ && !r.failed_ && r.message_open_ && count >= 1);
        if (!p->is_receiving_chunked() && p->content_length() >= 0)
            FUZZ_CHECK(r.message_body_ + count <= p->content_length());
        if (r.events.empty() || r.events.back().compare(0, 5, "data ") != 0)
            r.events.push_back("data ");
        r.events.back().append(data, (size_t)count);
        r.message_body_ += count;
        return 1;
    }

    static int on_complete(quon_http_data_processor_oline* p, void* context, int length)
    {
        server_run& r = of(context);
        FUZZ_CHECK(r.inside_ && !r.failed_ && r.message_open_);
        FUZZ_CHECK(length == r.message_body_);
        r.message_open_ = false;
        r.events.push_back("complete " + std::to_string(length) + " answer " + std::to_string(r.answer(p)));
        return 1;
    }

    static void on_close(quon_http_data_processor_oline*, void* context)
    {
        server_run& r = of(context);
        FUZZ_CHECK(r.inside_ && !r.failed_);
        r.closed_ = true;
    }

    // Supplies the body of the current answer: the letters a to z over and
    // over, in the manner the body mode asks for.
    static int on_tx(quon_http_data_processor_oline*, void* context, char* buffer, int max_count)
    {
        server_run& r = of(context);
        FUZZ_CHECK(r.inside_ && max_count >= 1 && max_count <= quon_http_tx_fetch_size);
        FUZZ_CHECK(r.body_left_ != 0);
        if (r.body_left_ > 0)
            FUZZ_CHECK(max_count <= r.body_left_);
        r.tx_calls_++;
        switch (r.rules_.mode) {
        case body_trickle:
            if (r.tx_calls_ % 3 == 0)
                return 0;
            max_count = max_count > 100 ? 100 : max_count;
            break;
        case body_short:
            if (r.tx_calls_ % 4 == 0) {
                r.bodies_whole_ = false;
                return -1;
            }
            break;
        case body_error:
            if (r.tx_calls_ % 4 == 0) {
                r.bodies_whole_ = false;
                return -2;
            }
            break;
        default:
            break;
        }
        if (r.body_left_ < 0 && r.unknown_sent_ >= 700) {
            r.body_left_ = 0;
            return -1;
        }
        int n = r.body_left_ > 0 && r.body_left_ < max_count ? (int)r.body_left_ : max_count;
        if (r.body_left_ < 0 && n > 700 - r.unknown_sent_)
            n = 700 - r.unknown_sent_;
        for (int i = 0; i < n; i++)
            buffer[i] = (char)('a' + (r.supplied_.size() + (size_t)i) % 26);
        r.supplied_.append(buffer, (size_t)n);
        if (r.body_left_ > 0)
            r.body_left_ -= n;
        else
            r.unknown_sent_ += n;
        return n;
    }

    // The processor's own test for a method name.
    static bool word_is(const char* a, const char* b) { return word_equals(a, b) != 0; }

    // Queues the answer to the request just completed; returns which one.
    int answer(quon_http_data_processor_oline* p)
    {
        int kind = (rules_.answers + answers_given_++) % 8;
        int length = 0;
        if (rules_.mode != body_empty) {
            int pick = (rules_.bodies + answers_given_) % 4;
            length = pick == 0 ? 0 : pick == 1 ? 1 + rules_.bodies : pick == 2 ? 9000 + rules_.bodies : -1;
        }
        int queued = 0;
        switch (kind) {
        case 0:
        case 1:
            queued = p->send_response(200 + kind, kind ? nullptr : "OK", rules_.bodies % 16, length);
            if (queued && !word_is(p->request_method(), "HEAD")) {
                body_left_ = length;
                unknown_sent_ = 0;
                if (length < 0 && !(rules_.allow_chunked_sending && p->peer_version() > 10 && !rules_.force_http_1_0))
                    unknown_length_sent_ = true;
            }
            break;
        case 2:
            queued = p->send_response_301(rules_.bodies & 1 ? nullptr : "/downloads/");
            break;
        case 3:
            queued = p->send_response_400(nullptr);
            break;
        case 4:
            queued = p->send_response_413(nullptr);
            break;
        case 5:
            queued = p->send_response_415("Unsupported");
            break;
        case 6:
            queued = p->send_response_501();
            break;
        default:
            return -1;  // no answer at all
        }
        return queued ? kind : -2;
    }

    policy rules_;
    quon_http_data_processor_oline processor_;
    bool inside_ = false;
    bool failed_ = false;
    bool receive_failed_ = false;
    bool closed_ = false;
    bool message_open_ = false;
    long long message_body_ = 0;
    int answers_given_ = 0;
    long long body_left_ = 0;  // of the answer being sent: bytes still due, -1 unknown
    int unknown_sent_ = 0;
    int tx_calls_ = 0;
    std::string supplied_;
    bool bodies_whole_ = true;
    bool saw_head_ = false;
    bool unknown_length_sent_ = false;
};

bool is_prefix(const std::vector<std::string>& part, const std::vector<std::string>& whole)
{
    if (part.size() > whole.size())
        return false;
    for (size_t i = 0; i < part.size(); i++) {
        // The last data event of a run cut short may hold fewer bytes.
        bool last = i + 1 == part.size();
        if (part[i] != whole[i] && !(last && whole[i].compare(0, part[i].size(), part[i]) == 0))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_input in(data, size);
    uint8_t flags = in.byte();
    uint8_t answers = in.byte();
    uint8_t bodies = in.byte();
    uint32_t split_seed = in.u16();
    std::string requests = in.rest();
    if (requests.empty())
        return 0;

    policy rules;
    rules.force_http_1_0 = flags & 1;
    rules.allow_chunked_sending = flags & 2;
    rules.cookie_prefix = flags & 4;
    rules.cookies_to_send = (flags >> 3) & 3;
    if (rules.cookies_to_send > max_cookies_to_send)
        rules.cookies_to_send = max_cookies_to_send;
    rules.answers = answers;
    rules.bodies = bodies;
    rules.mode = body_empty;
    fuzz_random random(split_seed);

    server_run whole(rules);
    whole.feed(requests, {requests.size()}, nullptr, false);
    whole.check_output_reads_back();

    server_run split(rules);
    split.feed(requests, fuzz_pieces(requests.size(), random), &random, true);
    FUZZ_CHECK(is_prefix(split.events, whole.events));
    // A failure in receive_data takes what was still queued with it, which
    // the split run may have sent already.
    if (!whole.receive_failed())
        FUZZ_CHECK(whole.output.compare(0, split.output.size(), split.output) == 0);

    static const body_mode modes[] = {body_normal, body_normal, body_trickle, body_short, body_error};
    rules.mode = modes[(flags >> 5) % 5];
    server_run bodied(rules);
    bodied.feed(requests, fuzz_pieces(requests.size(), random), &random, false);
    bodied.finish(&random);
    bodied.check_output_reads_back();
    return 0;
}
