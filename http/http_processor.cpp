/*
 * Drives one HTTP/1.x connection in either role: requests or responses are built as text into
 * output_queue_, and incoming bytes are parsed by a state machine that hands each message and its
 * body to the callbacks. On the sending side, a start_http_* or send_response* call queues the
 * head and sets outgoing_body_remaining_ and sending_chunked_; get_tx_data then pulls body bytes
 * from callback_content_body_get_tx_data, frames them by length or as chunks, and drains the
 * queue. On the receiving side, receive_data loops over message_step, which by receive_state_
 * either gathers a line (start line, header, chunk size, chunk end, trailer) or passes body bytes
 * on. Both sides share the close flags, client_mode_ (set once a request is queued) and
 * peer_version_, which sets the framing of the next message sent.
 */
#include "http/http_processor.h"

#include <limits.h>
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/words.h"

namespace {

// The class part of every "Error in <class>::<function>()" report built by report_error.
const char class_name[] = "quon_http_data_processor_oline";

// Pairs a media code with its text. The same table is searched by text in
// quon_http_media_type_code and by code in quon_http_media_type_text. The texts are lowercase, so
// folded input can match them.
struct media_type_entry {
    int code;
    const char* text;
};

const media_type_entry media_types[] = {
    {quon_http_media_text_plain, "text/plain"},
    {quon_http_media_text_html, "text/html"},
    {quon_http_media_form_urlencoded, "application/x-www-form-urlencoded"},
    {quon_http_media_xml, "application/xml"},
    {quon_http_media_rss_xml, "application/rss+xml"},
    {quon_http_media_json, "application/json"},
    {quon_http_media_octet_stream, "application/octet-stream"},
};

// ASCII-only lowercase; every byte outside 'A'..'Z', including bytes above 0x7f, is returned
// unchanged.
inline char fold(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

// CR is not a blank here. gather_line never stores CR or LF, so in header text only space and tab
// can occur.
inline bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// Copies at most size - 1 characters of text (null counts as empty).
void copy_cut(char* destination, int size, const char* text)
{
    // size must be at least 1, because the terminator is always written. With size 4, "hello"
    // becomes "hel".
    int i = 0;
    for (; text && i < size - 1 && text[i]; i++)
        destination[i] = text[i];
    destination[i] = 0;
}

// Like copy_cut, stopping also at a blank.
void copy_word(char* destination, int size, const char* text)
{
    int i = 0;
    // For example, with a large size, "a.b.c 80" gives "a.b.c".
    for (; text && i < size - 1 && text[i] && !is_blank(text[i]); i++)
        destination[i] = text[i];
    destination[i] = 0;
}

// Header values are lists: commas and semicolons separate like blanks.
// Leading blanks go, so that the first word starts the text.
void separators_to_spaces(char* text)
{
    // out stays at the start of text until the first non-blank byte, so leading blanks and leading
    // separators are both dropped. For example, ",chunked, gzip" becomes "chunked  gzip".
    char* out = text;
    for (const char* in = text; *in; in++) {
        char c = (*in == ',' || *in == ';') ? ' ' : *in;
        if (out != text || !is_blank(c))
            *out++ = c;
    }
    *out = 0;
}

// A chunk-size line, read as "%20x" reads it: leading white space, an
// optional "0x", then hexadecimal digits within a field of 20 characters
// (the "0x" counted); what follows the number (chunk extensions) is
// ignored. Digits that run on past the field would be read as another
// number than the one sent, and a size beyond the int range would wrap:
// both are refused, as is a sign.
int parse_chunk_size(const char* line, int* size)
{
    while (*line == ' ' || *line == '\t' || *line == '\v' || *line == '\f')
        line++;
    int field = 0;
    // line[1] is folded, so "0X" is taken as well as "0x". field starts at 2 so that the prefix
    // counts against the same width.
    if (line[0] == '0' && fold(line[1]) == 'x') {
        line += 2;
        field = 2;
    }
    // At least one digit is needed. This also refuses a '+' or '-' sign, and "0x" with nothing
    // after it.
    if (quon_hex_digit_value(*line) < 0)
        return 0;
    uint64_t value = 0;
    for (; quon_hex_digit_value(*line) >= 0; line++, field++) {
        // Once field reaches quon_http_chunk_size_digits, a further digit is refused. After a
        // "0x", two fewer digits therefore fit.
        if (field == quon_http_chunk_size_digits)
            return 0;
        value = value * 16 + (uint64_t)quon_hex_digit_value(*line);
        // The check runs after each digit, so value is at most INT_MAX before the next multiply
        // and the uint64_t can never wrap.
        if (value > INT_MAX)
            return 0;
    }
    *size = (int)value;
    return 1;
}

// A Content-Length value: decimal digits, blanks around them allowed, and as
// a list ("5, 5") only of one and the same number. 1 with the value, 0 when
// it is no such number, -1 when the list names two.
int parse_content_length(const char* value, int* length)
{
    // -1 means no number has been read yet. For example, "5, 5" gives 1 with 5, "5, 6" gives -1,
    // and "5," or an empty value gives 0, because a digit must follow every comma.
    int found = -1;
    const char* p = value;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p < '0' || *p > '9')
            return 0;
        int64_t number = 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            number = number * 10 + (*p - '0');
            // The check after each digit keeps the int64_t far from overflow.
            if (number > INT_MAX)
                return 0;
        }
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p != ',' && *p)
            return 0;
        // Returns -1 only after the second number has been read in full, so "5, 6x" is reported as
        // malformed (0), not as a conflict.
        if (found >= 0 && number != found)
            return -1;
        found = (int)number;
        if (!*p)
            break;
        p++;
    }
    *length = found;
    return 1;
}

// Any 1xx status, such as 100 Continue. Such a response is followed by another response to the
// same request.
inline bool is_informational(int status)
{
    return status >= 100 && status <= 199;
}

// Lowercase hex with no prefix, as a chunk-size line needs; 26 gives "1a". Sixteen bytes hold any
// 32-bit value.
void append_hex(quon_string_buffer& text, unsigned int value)
{
    char digits[16];
    snprintf(digits, sizeof(digits), "%x", value);
    text.append(digits);
}

// Every report from this file passes through here, with QUON_HTTP as quon_log's third argument.
void report(const quon_string_buffer& text, int levels)
{
    quon_log(text.c_str(), levels, QUON_HTTP);
}

// "Error in <class>::<function>(), <problem>" with the problem last.
void report_error(const char* function, const char* problem, int levels)
{
    quon_string_buffer text;
    text.set_quiet(1);
    text.append("Error in ");
    text.append(class_name);
    text.append("::");
    text.append(function);
    text.append("(), ");
    text.append(problem);
    report(text, levels);
}

// "<beginning><value>' too long." for a setter that refuses a value.
void report_too_long(const char* beginning, const char* value)
{
    quon_string_buffer text;
    text.set_quiet(1);
    text.append(beginning);
    text.append(value);
    text.append("' too long.");
    report(text, QUON_LOG_SOFTFAIL);
}

// A null value is stored as empty. strnlen stops at size, so a value of length size - 1 fits, and
// anything longer is refused with the field left as it was. With size 8, "abcdefg" is stored and
// "abcdefgh" is refused. Returns 1 when stored, 0 when refused.
int set_field(char* field, int size, const char* value, const char* report_beginning)
{
    if (!value)
        value = "";
    if ((int)strnlen(value, (size_t)size) >= size) {
        report_too_long(report_beginning, value);
        return 0;
    }
    copy_cut(field, size, value);
    return 1;
}

}  // namespace

// Only the part before the first blank, tab or ';' is compared, with case folded, so "Text/HTML;
// charset=utf-8" gives quon_http_media_text_html. Text must start with the type itself, because
// leading blanks are not skipped. Null or an unlisted type gives quon_http_media_other.
int quon_http_media_type_code(const char* text)
{
    if (!text)
        return quon_http_media_other;
    size_t length = 0;
    while (text[length] && text[length] != ' ' && text[length] != '\t' && text[length] != ';')
        length++;
    for (const media_type_entry& entry : media_types) {
        if (strlen(entry.text) != length)
            continue;
        size_t i = 0;
        while (i < length && fold(text[i]) == entry.text[i])
            i++;
        if (i == length)
            return entry.code;
    }
    return quon_http_media_other;
}

// An unlisted code gives "binary/unknown". quon_http_media_type_code maps that text back to
// quon_http_media_other, because the table does not hold it.
const char* quon_http_media_type_text(int code)
{
    for (const media_type_entry& entry : media_types)
        if (entry.code == code)
            return entry.text;
    return "binary/unknown";
}

// ---------------------------------------------------------------------------

quon_http_cookie::quon_http_cookie() : secure(0), max_age(0), next(nullptr)
{
    // All three fields start empty. An empty domain_ is what makes append_set_cookie_lines leave
    // out the Domain attribute.
    key_[0] = 0;
    domain_[0] = 0;
    value_[0] = 0;
}

// Each of the three setters returns 0 and keeps the old content when the new text does not fit its
// field.
int quon_http_cookie::set_key(const char* key)
{
    return set_field(key_, sizeof(key_), key, "Error in quon_http_cookie::set_key() - incoming string '");
}

int quon_http_cookie::set_domain(const char* domain)
{
    return set_field(domain_, sizeof(domain_), domain, "Error in quon_http_cookie::set_domain() - incoming string '");
}

int quon_http_cookie::set_value(const char* value)
{
    return set_field(value_, sizeof(value_), value, "Error in quon_http_cookie::set_value() - incoming string '");
}

// ---------------------------------------------------------------------------

quon_http_data_processor_oline::quon_http_data_processor_oline()
    : callback_close(nullptr),
      callback_message_received(nullptr),
      callback_message_complete(nullptr),
      callback_content_data_received(nullptr),
      callback_content_body_get_tx_data(nullptr),
      callback_header_line(nullptr),
      context(nullptr),
      expect_continue(0),
      force_http_1_0(0),
      allow_chunked_sending(0),
      want_close(0),
      extra_request_lines(nullptr),
      finished_(0),
      stop_input_(0),
      client_mode_(0),
      close_after_send_(0),
      close_requested_(0),
      outgoing_body_remaining_(0),
      sending_chunked_(0),
      receiving_chunked_(0),
      receive_state_(quon_http_rx_start_line),
      chunk_remaining_(0),
      body_received_(0),
      line_complete_(0),
      line_has_nul_(0),
      previous_byte_(0),
      warnings_(0),
      framing_bytes_(0),
      received_cookies_(nullptr),
      received_cookie_count_(0),
      cookies_to_send_(nullptr),
      output_queue_(-1)
{
    // Empty user_ and password_ mean that no Authorization line is sent. An empty cookie_prefix_
    // means every received cookie name with a nonempty remainder is accepted.
    user_[0] = 0;
    password_[0] = 0;
    cookie_prefix_[0] = 0;
    request_method_sent_[0] = 0;
    // Lines longer than the buffers are cut on purpose; that is no fault to report.
    line_.set_quiet(1);
    start_line_.set_quiet(1);
    // reset_message copies line_ into start_line_. Here no start line exists yet, so the copy is
    // cleared again on the next line.
    reset_message();
    start_line_.clear();
}

quon_http_data_processor_oline::~quon_http_data_processor_oline()
{
    // Both cookie lists are owned by the processor and are freed node by node.
    free_cookies(received_cookies_);
    free_cookies(cookies_to_send_);
    output_queue_.release_all();
}

// Takes the head by reference, so the list is left null afterwards and can be filled again, as
// reset_message does for each message.
void quon_http_data_processor_oline::free_cookies(quon_http_cookie*& list)
{
    while (list) {
        quon_http_cookie* next = list->next;
        delete list;
        list = next;
    }
}

int quon_http_data_processor_oline::set_basic_authentication_credentials(const char* user, const char* password)
{
    // Both values are checked before either is copied. Unlike set_field, a value that is too long
    // is still stored, cut to fit, and only the result of 0 tells of it.
    int result = 1;
    if (!user)
        user = "";
    if (!password)
        password = "";
    const char beginning[] =
        "Error in quon_http_data_processor_oline::set_basic_authentication_credentials() - incoming string '";
    if (strnlen(user, sizeof(user_)) >= sizeof(user_)) {
        report_too_long(beginning, user);
        result = 0;
    }
    // The log must not keep a password, so the report only names it.
    if (strnlen(password, sizeof(password_)) >= sizeof(password_)) {
        report_too_long(beginning, "(password)");
        result = 0;
    }
    copy_cut(user_, sizeof(user_), user);
    copy_cut(password_, sizeof(password_), password);
    return result;
}

int quon_http_data_processor_oline::set_cookie_prefix(const char* prefix)
{
    // parse_cookies accepts only received cookie names that begin with this prefix, and strips the
    // prefix from the stored key.
    return set_field(cookie_prefix_, sizeof(cookie_prefix_), prefix,
                     "Error in quon_http_cookie::set_cookie_prefix() - incoming string '");
}

int quon_http_data_processor_oline::add_cookie_to_send(const char* key, const char* value, const char* domain,
                                                       int max_age, int secure)
{
    // With std::nothrow, a failed allocation gives null, and the call returns 0 instead of
    // throwing.
    quon_http_cookie* cookie = new (std::nothrow) quon_http_cookie;
    if (!cookie)
        return 0;
    // Any setter that refuses its text leaves the cookie unlinked. It is deleted here, so nothing
    // leaks and the list is unchanged.
    if (!cookie->set_key(key) || !cookie->set_value(value) || !cookie->set_domain(domain)) {
        delete cookie;
        return 0;
    }
    cookie->max_age = max_age;
    cookie->secure = secure;
    // Appended, so that the lines go out in the order the cookies were added.
    quon_http_cookie** end = &cookies_to_send_;
    while (*end)
        end = &(*end)->next;
    *end = cookie;
    return 1;
}

const char* quon_http_data_processor_oline::find_received_cookie(const char* key) const
{
    // The first match wins. parse_cookies prepends each cookie, so among duplicate names the one
    // that came last in the header is found. A null key gives null.
    for (const quon_http_cookie* cookie = received_cookies_; key && cookie; cookie = cookie->next)
        if (strcmp(cookie->key(), key) == 0)
            return cookie->value();
    return nullptr;
}

// ---------------------------------------------------------------------------
// Building outgoing messages

int quon_http_data_processor_oline::previous_message_complete(const char* operation)
{
    // Once a close is pending or the processor is finished, nothing more is queued, and no report
    // is made.
    if (close_requested_ || finished_)
        return 0;
    // -1 (a body of unknown length) counts as unfinished too, because only an exact 0 lets the
    // next message start.
    if (outgoing_body_remaining_ != 0) {
        quon_string_buffer text;
        text.set_quiet(1);
        text.append("Error in quon_http_data_processor_oline, attempt to '");
        text.append(operation);
        text.append("' without completing previous message.");
        report(text, QUON_LOG_SOFTFAIL);
        return 0;
    }
    return 1;
}

// Chooses the body framing. A length of 0 gives "Content-Length: 0". Otherwise chunks are used
// when allowed and the peer is above HTTP/1.0, even if the length is known. Failing that, a
// positive length gives Content-Length, and a negative one gives no length line at all. For
// example, length -1 with allow_chunked_sending set and peer_version_ 11 gives "Transfer-Encoding:
// chunked". out tells the caller which framing and close were chosen.
void quon_http_data_processor_oline::append_length_and_common_lines(quon_string_buffer& text, bool request,
                                                                    int length, framing& out)
{
    out.chunked = 0;
    out.close = 0;
    // peer_version_ is 20 until a message has been received, so before that the peer counts as
    // above HTTP/1.0.
    bool may_chunk = allow_chunked_sending && peer_version_ > 10 && !force_http_1_0;
    if (length == 0) {
        text.append("Content-Length: 0\r\n");
    } else if (may_chunk) {
        text.append("Transfer-Encoding: chunked\r\n");
        out.chunked = 1;
    } else if (length > 0) {
        text.append("Content-Length: ");
        text.append_int(length);
        text.append("\r\n");
    }
    if (request) {
        // The value is base64 of "user:password". It is sent when either part is set.
        if (user_[0] || password_[0]) {
            quon_string_buffer credentials;
            credentials.set_quiet(1);
            credentials.append(user_);
            credentials.append_char(':');
            credentials.append(password_);
            text.append("Authorization: Basic ");
            text.append_base64(credentials.c_str());
            text.append("\r\n");
        }
        text.append("Accept-Encoding: identity\r\n");
        if (expect_continue)
            text.append("Expect: 100-continue\r\n");
    }
    // A response of unknown length without chunking can only end by closing the connection, so it
    // announces the close.
    if (want_close || peer_version_ <= 10 || force_http_1_0 || (!request && length < 0)) {
        text.append("Connection: close\r\n");
        out.close = 1;
    }
}

// One Set-Cookie line goes out per queued cookie, in the form "k=v; Domain=d; Path=/; Max-Age=n;
// HttpOnly; Secure", with Domain and Secure only when set. The list is not emptied, so every later
// message, request or response, carries the same lines.
void quon_http_data_processor_oline::append_set_cookie_lines(quon_string_buffer& text)
{
    for (const quon_http_cookie* cookie = cookies_to_send_; cookie; cookie = cookie->next) {
        text.append("Set-Cookie: ");
        text.append(cookie->key());
        text.append_char('=');
        text.append(cookie->value());
        text.append_char(';');
        if (cookie->domain()[0]) {
            text.append(" Domain=");
            text.append(cookie->domain());
            text.append_char(';');
        }
        text.append(" Path=/;");
        text.append(" Max-Age=");
        text.append_int(cookie->max_age);
        text.append_char(';');
        text.append(" HttpOnly");
        if (cookie->secure)
            text.append("; Secure");
        text.append("\r\n");
    }
}

int quon_http_data_processor_oline::queue_text(const char* operation, const quon_string_buffer& text)
{
    // A cut message would reach the peer without its end and garble the
    // connection, so it is not sent at all.
    if (text.overflowed()) {
        report_error(operation, "message too long.", QUON_LOG_SOFTFAIL);
        return 0;
    }
    // A partial put leaves part of a message in the queue, so the connection cannot continue. This
    // counts as a hard failure and calls fail().
    if (output_queue_.put_bytes(text.c_str(), text.length()) != text.length()) {
        report_error(operation, "unable to queue message.", QUON_LOG_HARDFAIL);
        fail();
        return 0;
    }
    return 1;
}

int quon_http_data_processor_oline::start_request(const char* operation, const char* method, const char* host,
                                                  const char* path, int content_type, int length, bool has_body)
{
    if (!previous_message_complete(operation))
        return 0;
    // A null host is not checked here. Every byte at or below space, and DEL, is refused.
    for (const char* p = host; p && *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (c <= ' ' || c == 0x7f) {
            // A CR or LF here would let the caller's text inject header lines.
            report_error(operation, "host name holds blanks or control characters.", QUON_LOG_SANITY);
            return 0;
        }
    }
    // A null or empty path is sent as "/".
    if (!path || !*path)
        path = "/";

    quon_string_buffer text;
    text.set_quiet(1);
    text.append(method);
    text.append_char(' ');
    // Bytes from 0x21 to 0x7e pass unchanged. Any other byte becomes '%' followed by the
    // quon_hex_digits entries for its high and low nibble, so a space (0x20) uses entries 2 and 0.
    for (const unsigned char* p = (const unsigned char*)path; *p; p++) {
        if (*p >= 0x21 && *p <= 0x7e) {
            text.append_char((char)*p);
        } else {
            text.append_char('%');
            text.append_char(quon_hex_digits[*p >> 4]);
            text.append_char(quon_hex_digits[*p & 15]);
        }
    }
    text.append_char(' ');
    text.append(version_text());
    text.append("\r\nHost: ");
    text.append(host);
    text.append("\r\n");
    if (has_body) {
        text.append("Content-Type: ");
        text.append(quon_http_media_type_text(content_type));
        text.append("; charset=utf-8\r\n");
    } else {
        // A request without a body always announces "Content-Length: 0", so no body bytes are
        // expected after it.
        length = 0;
    }
    framing out;
    append_length_and_common_lines(text, true, length, out);
    append_set_cookie_lines(text);
    if (extra_request_lines)
        text.append(extra_request_lines);
    text.append("\r\n");
    if (!queue_text(operation, text))
        return 0;

    // State changes only once the head is queued. A failed call leaves the previous message's
    // state untouched.
    copy_cut(request_method_sent_, sizeof(request_method_sent_), method);
    client_mode_ = 1;
    sending_chunked_ = out.chunked;
    if (out.close)
        close_requested_ = 1;
    // -1 means a body of unknown length, which ends only when the tx callback returns -1.
    outgoing_body_remaining_ = length > 0 ? length : (length < 0 ? -1 : 0);
    return 1;
}

int quon_http_data_processor_oline::start_http_GET(const char* host, const char* path)
{
    return start_request("start_http_GET", "GET", host, path, 0, 0, false);
}

int quon_http_data_processor_oline::start_http_HEAD(const char* host, const char* path)
{
    return start_request("start_http_HEAD", "HEAD", host, path, 0, 0, false);
}

// A negative length gives a chunked body when append_length_and_common_lines allows chunks.
int quon_http_data_processor_oline::start_http_POST(const char* host, const char* path, int content_type, int length)
{
    return start_request("start_http_POST", "POST", host, path, content_type, length, true);
}

// text holds the status line and any extra lines; this adds the framing and
// cookie lines and the empty line and queues the whole.
int quon_http_data_processor_oline::queue_response(const char* operation, quon_string_buffer& text, int length,
                                                   bool announce_body)
{
    // The caller has already appended the status line and its own header lines to text.
    framing out;
    append_length_and_common_lines(text, false, length, out);
    append_set_cookie_lines(text);
    text.append("\r\n");
    if (!queue_text(operation, text))
        return 0;
    if (out.close)
        close_after_send_ = 1;
    // request_method_ is the method of the received request. A reply to HEAD keeps its length line
    // but sends no body and no chunks.
    bool head_request = word_equals(request_method_, "HEAD");
    sending_chunked_ = out.chunked && !head_request;
    // When announce_body is false, outgoing_body_remaining_ stays 0, so no body is fetched and the
    // next message may follow at once.
    if (announce_body && !head_request)
        outgoing_body_remaining_ = length > 0 ? length : (length < 0 ? -1 : 0);
    return 1;
}

// Writes "<version> <code> <reason>" and CRLF. It sets quiet itself, so each caller only declares
// the buffer.
static void begin_status_line(quon_string_buffer& text, const char* version, int code, const char* reason)
{
    text.set_quiet(1);
    text.append(version);
    text.append_char(' ');
    text.append_int(code);
    text.append_char(' ');
    text.append(reason);
    text.append("\r\n");
}

int quon_http_data_processor_oline::send_response(int code, const char* text, int content_type, int length)
{
    if (!previous_message_complete("send_response"))
        return 0;
    quon_string_buffer message;
    // A null reason gives "OK". The Content-Type line always names charset=utf-8, whatever the
    // media type.
    begin_status_line(message, version_text(), code, text ? text : "OK");
    message.append("Content-Type: ");
    message.append(quon_http_media_type_text(content_type));
    message.append("; charset=utf-8\r\n");
    return queue_response("send_response", message, length, true);
}

int quon_http_data_processor_oline::send_response_301(const char* location)
{
    if (!previous_message_complete("send_response_301"))
        return 0;
    quon_string_buffer message;
    begin_status_line(message, version_text(), 301, "Moved Permanently");
    message.append("Location: ");
    // A null location is sent as "/".
    message.append(location ? location : "/");
    message.append("\r\n");
    return queue_response("send_response_301", message, 0, false);
}

int quon_http_data_processor_oline::send_response_400(const char* text)
{
    if (!previous_message_complete("send_response_400"))
        return 0;
    quon_string_buffer message;
    begin_status_line(message, version_text(), 400, text ? text : "Bad request");
    return queue_response("send_response_400", message, 0, false);
}

int quon_http_data_processor_oline::send_response_413(const char* text)
{
    if (!previous_message_complete("send_response_413"))
        return 0;
    quon_string_buffer message;
    begin_status_line(message, version_text(), 413, text ? text : "Content Body Too Large");
    return queue_response("send_response_413", message, 0, false);
}

int quon_http_data_processor_oline::send_response_415(const char* text)
{
    if (!previous_message_complete("send_response_415"))
        return 0;
    quon_string_buffer message;
    begin_status_line(message, version_text(), 415, text ? text : "Content Body in Unsupported Format");
    return queue_response("send_response_415", message, 0, false);
}

int quon_http_data_processor_oline::send_response_501()
{
    if (!previous_message_complete("send_response_501"))
        return 0;
    quon_string_buffer message;
    begin_status_line(message, version_text(), 501, "Unimplemented");
    return queue_response("send_response_501", message, 0, false);
}

int quon_http_data_processor_oline::send_response_100()
{
    if (!previous_message_complete("send_response_100"))
        return 0;
    // An interim response carries no framing lines and changes no state.
    quon_string_buffer message;
    // This is the whole interim response: the status line and an empty line, without the cookie or
    // framing lines that queue_response would add.
    begin_status_line(message, version_text(), 100, "continue");
    message.append("\r\n");
    return queue_text("send_response_100", message);
}

// ---------------------------------------------------------------------------
// Sending

int quon_http_data_processor_oline::end_outgoing_body()
{
    // Set to 0 first, so a failed terminator still counts as the end of the body and is not
    // written twice.
    outgoing_body_remaining_ = 0;
    if (sending_chunked_) {
        sending_chunked_ = 0;
        // A last chunk of size 0 followed by an empty trailer section, 5 bytes in all.
        if (output_queue_.put_string("0\r\n\r\n") != 5)
            return -1;
    }
    return 0;
}

// Fetches outgoing body bytes until at least wanted bytes are queued, the
// callback has none for now, or the body ends. Fetching no further than the
// caller can take keeps a large body from piling up in memory.
int quon_http_data_processor_oline::fill_content_body(int wanted)
{
    // One fetch never exceeds this block, so each chunk is at most quon_http_tx_fetch_size bytes.
    char block[quon_http_tx_fetch_size];
    while (outgoing_body_remaining_ != 0 && output_queue_.bytes_available() < wanted) {
        if (!callback_content_body_get_tx_data) {
            report_error("fill_content_body", "tx callback function was NULL.", QUON_LOG_SOFTFAIL);
            return -1;
        }
        int ask = quon_http_tx_fetch_size;
        // The request is never larger than what remains of a known length. With 300 bytes left and
        // a larger block, ask is 300.
        if (outgoing_body_remaining_ > 0 && outgoing_body_remaining_ < ask)
            ask = (int)outgoing_body_remaining_;
        int got = callback_content_body_get_tx_data(this, context, block, ask);
        // 0 means no data for now. The queued bytes are sent, and the next get_tx_data call asks
        // again.
        if (got == 0)
            return 0;
        // -1 ends the body. That is only right for a body of unknown length (-1 remaining); it
        // then gets its chunk terminator when chunked.
        if (got == -1) {
            if (outgoing_body_remaining_ > 0) {
                report_error("fill_content_body", "body ended before its announced length.", QUON_LOG_SOFTFAIL);
                return -1;
            }
            return end_outgoing_body();
        }
        if (got < -1)
            return -1;
        if (got > ask) {
            report_error("fill_content_body", "tx callback supplied more than asked for?", QUON_LOG_SANITY);
            return -1;
        }
        // A chunk is its size in hex, CRLF, the data and CRLF. For 26 bytes that is "1a\r\n", the
        // data and "\r\n".
        int framed = 1;
        if (sending_chunked_) {
            quon_string_buffer size_line;
            append_hex(size_line, (unsigned int)got);
            size_line.append("\r\n");
            framed = output_queue_.put_string(size_line.c_str()) == size_line.length();
        }
        framed = framed && output_queue_.put_bytes(block, got) == got;
        if (sending_chunked_)
            framed = framed && output_queue_.put_string("\r\n") == 2;
        if (!framed)
            return -1;
        // A body of unknown length keeps -1 and is not counted down.
        if (outgoing_body_remaining_ > 0) {
            outgoing_body_remaining_ -= got;
            if (outgoing_body_remaining_ == 0 && end_outgoing_body() < 0)
                return -1;
        }
    }
    return 0;
}

// Returns the number of bytes copied into buffer, 0 when nothing is to send now, or -1 on bad
// arguments, once finished, or after a body error, which also calls fail().
int quon_http_data_processor_oline::get_tx_data(char* buffer, int size)
{
    if (size < 1 || !buffer || finished_)
        return -1;
    // size is the amount wanted, so body data is fetched only as far as this call can take it.
    if (outgoing_body_remaining_ != 0 && fill_content_body(size) < 0) {
        fail();
        return -1;
    }
    if (!output_queue_.is_empty() || is_in_body())
        return output_queue_.read_block(buffer, size);
    // A body still to come keeps the connection open even when nothing is
    // queued at the moment.
    if (close_after_send_ && outgoing_body_remaining_ == 0) {
        close_after_send_ = 0;
        close_requested_ = 0;
        want_close = 0;
        if (callback_close)
            callback_close(this, context);
    }
    // After input was stopped (a 400 in the server role), the processor is finished once
    // everything has been sent.
    if (stop_input_)
        finished_ = 1;
    return 0;
}

// ---------------------------------------------------------------------------
// Receiving

// Gathers bytes into line_ until a line ends and returns the bytes consumed;
// line_complete_ then says whether line_ holds a whole line. CR and LF are
// never stored. CR LF and LF CR end a line at once; a lone CR or LF ends it
// when the next byte shows it is not part of a pair, and that byte is left
// for the next line.
int quon_http_data_processor_oline::gather_line(const char* data, int length)
{
    // A line finished in the previous call stays in line_ until this call, so the caller can read
    // it after gather_line returns.
    if (line_complete_) {
        line_.clear();
        line_complete_ = 0;
        line_has_nul_ = 0;
    }
    for (int i = 0; i < length; i++) {
        char c = data[i];
        if (c == '\r' || c == '\n') {
            // The first CR or LF is held in previous_byte_, which can carry over from one call to
            // the next.
            if (!previous_byte_) {
                previous_byte_ = c;
                continue;
            }
            // A repeated byte is not a pair. For "a\r\r\n", the second CR ends line "a" and is not
            // consumed, and the next call reads "\r\n" as an empty line.
            bool pair = previous_byte_ != c;
            previous_byte_ = 0;
            line_complete_ = 1;
            return pair ? i + 1 : i;
        }
        // The byte after a lone CR or LF is not consumed. Returning i, which may be 0, leaves it
        // for the next line.
        if (previous_byte_) {
            previous_byte_ = 0;
            line_complete_ = 1;
            return i;
        }
        // The NUL is still stored. line_has_nul_ lets line_step refuse the line in the client
        // role.
        if (!c)
            line_has_nul_ = 1;
        line_.append_char(c);
    }
    // Every byte was consumed but the line is not finished yet, so line_complete_ stays 0.
    return length;
}

void quon_http_data_processor_oline::warn(const char* beginning, const char* value, const char* end, int level,
                                          bool fatal)
{
    // A hostile peer could otherwise fill the log one header line at a time;
    // a fatal warning ends the message, so it comes at most once and must
    // not be lost to the cap.
    if (!fatal) {
        // warnings_ is reset by reset_message, so the cap applies to each message.
        if (warnings_ >= quon_http_message_warning_limit)
            return;
        warnings_++;
    }
    quon_string_buffer text;
    text.set_quiet(1);
    text.append("Warning in quon_http_data_processor_oline::");
    text.append(beginning);
    text.append(value);
    text.append(end);
    report(text, level);
}

void quon_http_data_processor_oline::reset_message()
{
    // peer_version_ 20 stands for any version above 1.1 until a start line says otherwise.
    // content_length_ -1 means no Content-Length has been seen.
    peer_version_ = 20;
    status_ = 0;
    reason_[0] = 0;
    content_length_ = -1;
    content_type_ = 0;
    content_type_text_[0] = 0;
    content_encoding_[0] = 0;
    transfer_encoding_[0] = 0;
    expect_continue_received_ = 0;
    request_method_[0] = 0;
    host_[0] = 0;
    path_[0] = 0;
    query_[0] = 0;
    receiving_chunked_ = 0;
    chunk_remaining_ = 0;
    body_received_ = 0;
    warnings_ = 0;
    free_cookies(received_cookies_);
    received_cookie_count_ = 0;
    // At this point line_ holds the start line being parsed. start_line_ keeps it for the report
    // in end_header_section after later lines have replaced line_.
    start_line_.assign(line_.c_str());
}

// Returns 10 or 11 for HTTP/1.0 and HTTP/1.1, 20 for "HTTP/" followed by any digit, and 0 for
// "HTTP/" followed by anything else. Any other word gets a warning and 20. For example, "HTTP/2"
// gives 20 and "HTTP/x" gives 0.
int quon_http_data_processor_oline::try_extract_http_version_number(const char* word)
{
    if (word_equals(word, "HTTP/1.0"))
        return 10;
    if (word_equals(word, "HTTP/1.1"))
        return 11;
    // A nonzero result from word_prefix_of is used as the index just past the prefix.
    int prefix = word_prefix_of("HTTP/", word);
    if (prefix) {
        char c = word[prefix];
        return (c >= '0' && c <= '9') ? 20 : 0;
    }
    // Only the first word goes into the warning, not the rest of the line.
    quon_string_buffer first_word;
    first_word.set_quiet(1);
    const char* end = word;
    while (*end && !is_blank(*end))
        end++;
    first_word.append_range(word, end);
    warn("try_extract_http_version_number(), got bad http version '", first_word.c_str(), "'.", QUON_LOG_PERR);
    return 20;
}

int quon_http_data_processor_oline::parse_status_line(const char* line)
{
    peer_version_ = try_extract_http_version_number(line);
    // code and reason are the words that next_arg finds after the version. A null result means the
    // word is absent, so a status line without reason text is refused.
    const char* code = next_arg(line);
    const char* reason = code ? next_arg(code) : nullptr;
    int status = 0;
    // Every refusal here is fatal and returns 1, which in the client role makes line_step call
    // fail(). status_ then stays 0, which end_header_section refuses as well.
    if (!code || !reason || !parse_int(code, &status) || status < 1) {
        warn("header_line_parse(), failed to parse response line '", line, "'.", QUON_LOG_PERR, true);
        return 1;
    }
    status_ = status;
    copy_cut(reason_, sizeof(reason_), reason);
    return 0;
}

// Method, path, version. The path loses its leading slashes and an absolute
// "scheme://host" prefix, whose host becomes the message's host; what
// follows "?" is the query.
int quon_http_data_processor_oline::parse_request_line(const char* line)
{
    const char* target = next_arg(line);
    const char* version = target ? next_arg(target) : nullptr;
    if (!version)
        return 1;
    // The method is the first word, cut at a blank or at the size of request_method_.
    copy_word(request_method_, sizeof(request_method_), line);
    peer_version_ = try_extract_http_version_number(version);
    // 0 comes only from "HTTP/" followed by a non-digit. Other odd versions are accepted as 20.
    if (!peer_version_)
        return 1;

    const char* end = target;
    while (*end && !is_blank(*end))
        end++;
    const char* p = target;
    const char* scheme_end = nullptr;
    for (const char* s = p; s + 2 < end && *s != '/' && *s != '?'; s++)
        if (s[0] == ':' && s[1] == '/' && s[2] == '/') {
            scheme_end = s + 3;
            break;
        }
    if (scheme_end) {
        const char* host_end = scheme_end;
        while (host_end < end && *host_end != '/' && *host_end != '?')
            host_end++;
        int n = (int)(host_end - scheme_end);
        // An overlong host, path or query is cut to its length constant, not refused.
        if (n > quon_http_host_length)
            n = quon_http_host_length;
        memcpy(host_, scheme_end, (size_t)n);
        host_[n] = 0;
        p = host_end;
    }
    // All leading slashes go, so "/" gives an empty path and "//a" gives "a".
    while (p < end && *p == '/')
        p++;
    const char* question = p;
    while (question < end && *question != '?')
        question++;
    int n = (int)(question - p);
    if (n > quon_http_path_length)
        n = quon_http_path_length;
    memcpy(path_, p, (size_t)n);
    path_[n] = 0;
    // Without a '?', query_ stays empty as reset_message left it.
    if (question < end) {
        n = (int)(end - question - 1);
        if (n > quon_http_query_length)
            n = quon_http_query_length;
        memcpy(query_, question + 1, (size_t)n);
        query_[n] = 0;
    }
    return 0;
}

// With prefix "app_", "app_id=7; other=1; app_=2" stores key "id" with value "7". "other" lacks
// the prefix, and "app_" has nothing after it.
void quon_http_data_processor_oline::parse_cookies(const char* value)
{
    const char* p = value;
    while (*p) {
        while (*p == ';' || is_blank(*p))
            p++;
        const char* name = p;
        while (*p && *p != '=' && *p != ';' && !is_blank(*p))
            p++;
        // A word without '=' is skipped. p stops at ';', a blank or the end, so the outer loop
        // moves on.
        if (*p != '=')
            continue;
        const char* name_end = p++;
        const char* content = p;
        while (*p && *p != ';' && !is_blank(*p))
            p++;
        size_t prefix_length = strlen(cookie_prefix_);
        if ((size_t)(name_end - name) <= prefix_length || strncmp(name, cookie_prefix_, prefix_length) != 0)
            continue;
        // The cap is per message, because reset_message zeroes received_cookie_count_. Names past
        // it are ignored.
        if (received_cookie_count_ >= quon_http_received_cookie_limit)
            return;
        quon_string_buffer key;
        quon_string_buffer content_text;
        key.set_quiet(1);
        content_text.set_quiet(1);
        key.append_range(name + prefix_length, name_end);
        content_text.append_range(content, p);
        quon_http_cookie* cookie = new (std::nothrow) quon_http_cookie;
        // A failed allocation stops parsing, and the cookies stored so far are kept.
        if (!cookie)
            return;
        // A key or value too long for its field drops only this cookie.
        if (!cookie->set_key(key.c_str()) || !cookie->set_value(content_text.c_str())) {
            delete cookie;
            continue;
        }
        // Prepended, so the list runs opposite to the header's order.
        cookie->next = received_cookies_;
        received_cookies_ = cookie;
        received_cookie_count_++;
    }
}

// Parses the start line in line_, which begins a new message: 0 when fine,
// 1 when the message is unusable.
int quon_http_data_processor_oline::start_line_parse()
{
    // Each start line clears everything the previous message left, including its received cookies.
    reset_message();
    const char* line = line_.c_str();
    // A line that begins with "HTTP/" is a response's status line. Anything else is taken as a
    // request line.
    if (word_prefix_of("HTTP/", line))
        return parse_status_line(line);
    return parse_request_line(line);
}

// Parses the header line in line_: 0 when fine, 1 when the message is
// unusable, 2 for a header that is bad but not fatal in the client role.
int quon_http_data_processor_oline::header_line_parse()
{
    const char* line = line_.c_str();
    // value is what next_arg gives after the header name and colon, and may be null when nothing
    // follows.
    const char* value = next_arg(line);
    if (word_equals(line, "Content-Length:")) {
        int length = -1;
        int parsed = value ? parse_content_length(value, &length) : 0;
        if (!parsed) {
            warn("header_line_parse(), got bad content length, line: ", line, "", QUON_LOG_PERR, true);
            return 1;
        }
        // Two lengths would frame two different messages; neither can be
        // trusted over the other.
        if (parsed < 0 || (content_length_ >= 0 && content_length_ != length)) {
            warn("header_line_parse(), got conflicting content lengths, line: ", line, "", QUON_LOG_PERR, true);
            return 1;
        }
        content_length_ = length;
        return 0;
    }
    if (word_equals(line, "Content-Type:")) {
        if (!value) {
            warn("header_line_parse(), got bad content type line: ", line, "", QUON_LOG_PERR);
            return 2;
        }
        copy_cut(content_type_text_, sizeof(content_type_text_), value);
        content_type_ = quon_http_media_type_code(content_type_text_);
        return 0;
    }
    if (word_equals(line, "Content-Encoding:")) {
        // A missing value stores an empty encoding, because copy_cut takes null as empty.
        copy_cut(content_encoding_, sizeof(content_encoding_), value);
        return 0;
    }
    if (word_equals(line, "Connection:")) {
        if (!value) {
            warn("header_line_parse(), got bad 'Connection' line: ", line, "", QUON_LOG_PERR);
            return 2;
        }
        // An overlong Connection value is cut, and its later tokens are not seen.
        char tokens[quon_http_transfer_encoding_length + 1];
        copy_cut(tokens, sizeof(tokens), value);
        separators_to_spaces(tokens);
        // Every token counts: "TE, close" asks to close as much as "close" does.
        bool questionable = false;
        for (const char* token = *tokens ? tokens : nullptr; token; token = next_arg(token)) {
            if (word_equals(token, "close")) {
                // In the client role the close happens in complete_message, after the response. In
                // the server role it happens in get_tx_data, after the reply has been sent.
                if (client_mode_) {
                    close_requested_ = 1;
                } else {
                    close_after_send_ = 1;
                    want_close = 1;
                }
            } else if (!word_equals(token, "te") && !word_equals(token, "keep-alive")) {
                questionable = true;
            }
        }
        if (questionable)
            warn("header_line_parse(), got questionable 'Connection' line: ", line, "", QUON_LOG_PWARN);
        return 0;
    }
    if (word_equals(line, "Transfer-Encoding:")) {
        if (!value) {
            warn("header_line_parse(), got bad transfer encoding line: ", line, "", QUON_LOG_PERR);
            return 2;
        }
        copy_cut(transfer_encoding_, sizeof(transfer_encoding_), value);
        separators_to_spaces(transfer_encoding_);
        // body_follows later decides whether this counts, and clears it when the rules do not
        // admit chunked coding.
        receiving_chunked_ = word_equals(transfer_encoding_, "chunked");
        return 0;
    }
    // The remaining headers matter only to a server, so a client ignores them.
    if (client_mode_)
        return 0;
    if (word_equals(line, "Expect:")) {
        const char* token_end = value;
        while (token_end && *token_end && *token_end != ';' && !is_blank(*token_end))
            token_end++;
        // The token must be exactly 12 bytes long, the length of "100-continue". Anything else
        // gives 2, and the server replies 400.
        if (value && token_end - value == 12 && word_prefix_of("100-continue", value)) {
            expect_continue_received_ = 1;
            return 0;
        }
        warn("header_line_parse(), got bad 'Expect' line: ", line, "", QUON_LOG_PERR);
        return 2;
    }
    if (word_equals(line, "Host:")) {
        if (!value)
            return 0;
        // The first host wins, whether it came from an absolute request target or from a Host
        // line. A later Host line that differs gives 2, so the server replies 400.
        if (!host_[0]) {
            copy_word(host_, sizeof(host_), value);
            return 0;
        }
        return word_equals(host_, value) ? 0 : 2;
    }
    if (word_equals(line, "Cookie:")) {
        if (value)
            parse_cookies(value);
        return 0;
    }
    return 0;
}

// True when a body must be read. Responses to HEAD, and 1xx, 204 and 304 responses, have none.
bool quon_http_data_processor_oline::body_follows()
{
    if (status_ > 0) {
        if (is_informational(status_) || status_ == 204 || status_ == 304)
            return false;
        if (strcmp(request_method_sent_, "HEAD") == 0)
            return false;
    }
    // A transfer coding other than identity, from a peer above 1.0, frames the body. Without
    // chunked and without a length, for example "gzip" alone, content_length_ is -1 and the body
    // is read until the connection ends.
    if (peer_version_ > 10 && transfer_encoding_[0] && !word_in_list("identity", transfer_encoding_))
        return receiving_chunked_ || content_length_ != 0;
    // Chunked coding counts only where the rule above admits it.
    receiving_chunked_ = 0;
    if (content_length_ >= 1)
        return true;
    // Without any length, only a response (status_ > 0) has a body, read until the connection
    // ends. A request without one has no body.
    return content_length_ == -1 && status_ > 0;
}

void quon_http_data_processor_oline::close_connection()
{
    // All three close flags are cleared before the callback, so it can start a new exchange
    // without a stale close.
    close_after_send_ = 0;
    close_requested_ = 0;
    want_close = 0;
    if (callback_close)
        callback_close(this, context);
}

void quon_http_data_processor_oline::complete_message(quon_http_receive_state next)
{
    receive_state_ = next;
    // After a 1xx response the framing count goes on, so the interim and final responses share one
    // budget of framing bytes.
    if (!is_informational(status_))
        framing_bytes_ = 0;
    // The count passed to the callback is capped at INT_MAX.
    int length = body_received_ > INT_MAX ? INT_MAX : (int)body_received_;
    // A missing callback counts as refusal. Either way fail() is called and the close step is
    // skipped.
    if (!callback_message_complete || !callback_message_complete(this, context, length)) {
        fail();
        return;
    }
    if (close_requested_ && !is_informational(status_))
        close_connection();
}

void quon_http_data_processor_oline::end_header_section()
{
    // A client needs a parsed status above 0. A server needs status_ 0, because a status line
    // arriving at a server is not a request.
    if (client_mode_ ? status_ <= 0 : status_ != 0) {
        warn("receive_data(), header section without a usable start line: ", start_line_.c_str(), "",
             QUON_LOG_PERR, true);
        fail();
        return;
    }
    bool body = body_follows();
    // The body state is set before callback_message_received runs, so the callback sees the
    // message as it will be read.
    if (body) {
        receive_state_ = receiving_chunked_ ? quon_http_rx_chunk_size : quon_http_rx_body;
        body_received_ = 0;
    }
    // Sent to HTTP/1.1 and later peers for any PUT or POST, even without an Expect line.
    // send_response_100 does nothing while an outgoing body is still due.
    if (!client_mode_ && peer_version_ > 10 && !force_http_1_0 &&
        (expect_continue_received_ || word_equals(request_method_, "PUT") || word_equals(request_method_, "POST")))
        send_response_100();
    if (!callback_message_received || !callback_message_received(this, context)) {
        fail();
        return;
    }
    // Without a body, the message is complete as soon as its header section ends.
    if (!body)
        complete_message(quon_http_rx_start_line);
}

int quon_http_data_processor_oline::line_step(const char* data, int length)
{
    int taken = gather_line(data, length);
    // Every byte gathered counts toward the framing limit before the line is looked at, whether or
    // not it is finished.
    if (!count_framing(taken) || !line_complete_)
        return taken;
    // The text stops at a NUL byte, so the rest of the line would be read
    // as nothing: another header than the one sent.
    if (client_mode_ && line_has_nul_) {
        warn("receive_data(), got a NUL byte in the header section, line: ", line_.c_str(), "", QUON_LOG_PERR, true);
        fail();
        return taken;
    }
    bool empty = line_.length() == 0;
    int result = 0;
    switch (receive_state_) {
    case quon_http_rx_trailers:
        if (empty)
            receive_state_ = quon_http_rx_start_line;
        return taken;
    case quon_http_rx_start_line:
        // Empty lines before a start line are skipped, though they still count as framing.
        if (empty)
            return taken;
        receive_state_ = quon_http_rx_header_lines;
        result = start_line_parse();
        break;
    case quon_http_rx_header_lines:
        if (empty) {
            end_header_section();
            return taken;
        }
        result = header_line_parse();
        // The callback sees every header line, even one that header_line_parse refused.
        if (callback_header_line)
            callback_header_line(this, context, line_.c_str());
        break;
    default:
        fail();
        return taken;
    }
    // A client gives up only on fatal results (1). A server answers any nonzero result with a 400,
    // closes after sending it and reads no further input.
    if (client_mode_) {
        if (result == 1)
            fail();
    } else if (result != 0) {
        want_close = 1;
        send_response_400("Bad Request");
        close_after_send_ = 1;
        stop_input_ = 1;
    }
    return taken;
}

int quon_http_data_processor_oline::body_step(const char* data, int length)
{
    int slice = length;
    // With a known length, the slice stops at the body's end, and the bytes beyond it are left for
    // the next message. With 10 announced, 6 received and 8 arriving, 4 are taken. With
    // content_length_ -1, everything is delivered and the message never completes here.
    if (content_length_ >= 0 && slice > content_length_ - body_received_)
        slice = (int)(content_length_ - body_received_);
    // After a failed delivery, receive_data notices the failure through finished_.
    if (slice > 0 && !deliver(data, slice))
        return slice;
    if (content_length_ >= 0 && body_received_ >= content_length_)
        complete_message(quon_http_rx_start_line);
    return slice;
}

int quon_http_data_processor_oline::chunk_size_step(const char* data, int length)
{
    int taken = gather_line(data, length);
    if (!count_framing(taken) || !line_complete_)
        return taken;
    int size = 0;
    if (!parse_chunk_size(line_.c_str(), &size)) {
        warn("receive_data(), got bad chunk size line: ", line_.c_str(), "", QUON_LOG_PERR, true);
        fail();
        return taken;
    }
    // A size of 0 ends the body. The message is reported complete at once, and the trailer lines
    // are then skipped until an empty line.
    if (size > 0) {
        chunk_remaining_ = size;
        receive_state_ = quon_http_rx_chunk_data;
    } else {
        complete_message(quon_http_rx_trailers);
    }
    return taken;
}

int quon_http_data_processor_oline::chunk_data_step(const char* data, int length)
{
    // receive_data passes length of at least 1 and chunk_remaining_ is positive here, so slice is
    // never 0.
    int slice = length < chunk_remaining_ ? length : chunk_remaining_;
    if (!deliver(data, slice))
        return slice;
    chunk_remaining_ -= slice;
    if (!chunk_remaining_)
        receive_state_ = quon_http_rx_chunk_end;
    return slice;
}

int quon_http_data_processor_oline::chunk_end_step(const char* data, int length)
{
    int taken = gather_line(data, length);
    if (!count_framing(taken) || !line_complete_)
        return taken;
    // The CRLF after chunk data must form an empty line. Anything else means the chunk size was
    // wrong, which is fatal.
    if (line_.length() != 0) {
        warn("receive_data(), chunk data not followed by an empty line: ", line_.c_str(), "", QUON_LOG_PERR, true);
        fail();
        return taken;
    }
    receive_state_ = quon_http_rx_chunk_size;
    return taken;
}

bool quon_http_data_processor_oline::deliver(const char* data, int count)
{
    // A missing callback counts as refusal, just as a callback returning 0 does.
    if (!callback_content_data_received || !callback_content_data_received(this, context, data, count)) {
        fail();
        return false;
    }
    body_received_ += count;
    // Body data resets the framing budget, so the limit applies only to bytes in a row without
    // body data.
    framing_bytes_ = 0;
    return true;
}

// Adds bytes taken outside a body. False, with the processor finished, when
// they pass the limit: a peer that sends header lines, chunk framing or
// trailers without end would otherwise keep the connection busy for ever.
bool quon_http_data_processor_oline::count_framing(int taken)
{
    // Written as a subtraction so that framing_bytes_ + taken cannot overflow.
    if (taken <= quon_http_framing_byte_limit - framing_bytes_) {
        framing_bytes_ += taken;
        return true;
    }
    char limit[16];
    snprintf(limit, sizeof(limit), "%d", quon_http_framing_byte_limit);
    warn("receive_data(), more than ", limit, " bytes without body data, giving up.", QUON_LOG_PERR, true);
    fail();
    return false;
}

int quon_http_data_processor_oline::message_step(const char* data, int length)
{
    // The start-line, header and trailer states all go through line_step.
    switch (receive_state_) {
    case quon_http_rx_body:
        return body_step(data, length);
    case quon_http_rx_chunk_size:
        return chunk_size_step(data, length);
    case quon_http_rx_chunk_data:
        return chunk_data_step(data, length);
    case quon_http_rx_chunk_end:
        return chunk_end_step(data, length);
    default:
        return line_step(data, length);
    }
}

// Returns 1 when every byte was used, 0 when input has stopped and the rest was ignored, and -1 on
// bad arguments or once finished.
int quon_http_data_processor_oline::receive_data(const char* data, int length)
{
    if (length < 1 || !data || finished_)
        return -1;
    // After a 400, further input is accepted but not read.
    if (stop_input_)
        return 1;
    int offset = 0;
    while (offset < length) {
        // A step may consume 0 bytes, when a line ended on the byte before. The next step then
        // clears that line and goes on.
        offset += message_step(data + offset, length - offset);
        if (finished_)
            return -1;
        if (stop_input_)
            return 0;
    }
    return 1;
}
