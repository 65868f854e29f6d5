/*
 * Checks a published release over HTTP the way a launcher fetches it, printing one table row per
 * file and then a summary. run fetches the list first; only when check_list accepts it does
 * check_signature fetch the signature and check_builds fetch every listed build and each distinct
 * copy or patch, hashing them as they arrive. Every request goes through fetch, which feeds the
 * body to a release_check_body and the wanted headers to a release_check_response. fetch also
 * gathers the launcher's reports from report_descriptor into reports_. Findings are stored as
 * strings in problems_, which fail the check, or in warnings_; report prints them and run returns
 * the number of problems.
 */
#include "tools/release_check.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <zlib.h>

#include "base/words.h"
#include "http/http_downloader.h"
#include "updater/file_manifest.h"
#include "updater/file_updater.h"
#include "updater/remote_manifest.h"
#include "updater/signing.h"
#include "updater/update_run.h"

namespace {

// Header values kept per response; longer ones are cut.
const int header_value_size = 256;
const int seconds_per_day = 86400;
// A signature longer than this is told apart from one of 64 bytes.
const int signature_fetch_limit = zel_signature_bytes + 1;
// windowBits 15 plus 32: a gzip or zlib header, as the launcher reads it.
const int inflate_window_bits = 47;
const int inflate_scratch_size = 65536;

// snprintf cuts the text to size minus one bytes and always ends it; the text is never read as a
// format.
void copy_cut(char* out, size_t size, const char* text)
{
    snprintf(out, size, "%s", text);
}

// Appends value to a header field, after ", " when it holds one already
// (a header that comes twice counts as one list).
void append_value(char* field, const char* value)
{
    // A value that does not fit is cut at the field's end. The field must already hold a
    // terminated string, which the memset in fetch provides for every response.
    size_t used = strlen(field);
    snprintf(field + used, (size_t)header_value_size - used, "%s%s", used ? ", " : "", value);
}

// "60 s", "5 min", "2 h", "30 days": a duration as a reader takes it in.
void describe_seconds(char* out, size_t size, int64_t seconds)
{
    // Each unit is used until twice the next unit, and values are truncated: 119 gives "119 s",
    // 150 gives "2 min", 7199 gives "119 min", and 90000 gives "25 h".
    if (seconds < 120)
        snprintf(out, size, "%lld s", (long long)seconds);
    else if (seconds < 7200)
        snprintf(out, size, "%lld min", (long long)(seconds / 60));
    else if (seconds < 2 * seconds_per_day)
        snprintf(out, size, "%lld h", (long long)(seconds / 3600));
    else
        snprintf(out, size, "%lld days", (long long)(seconds / seconds_per_day));
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") in Unix seconds, or -1.
int64_t parse_http_date(const char* text)
{
    struct tm fields;
    memset(&fields, 0, sizeof(fields));
    // Only this fixed GMT form is accepted, and any trailing text fails; timegm reads the fields
    // as UTC.
    const char* end = strptime(text, "%a, %d %b %Y %H:%M:%S GMT", &fields);
    if (!end || *end)
        return -1;
    return (int64_t)timegm(&fields);
}

bool is_gzip_or_zlib(const unsigned char* bytes, int length)
{
    if (length < 2)
        return false;
    if (bytes[0] == 0x1f && bytes[1] == 0x8b)
        return true;
    // A zlib header has compression method 8 in the low nibble of its first byte, and its first
    // two bytes, read as a big-endian number, are a multiple of 31.
    return (bytes[0] & 0x0f) == 8 && (bytes[0] * 256 + bytes[1]) % 31 == 0;
}

// Inflates bytes as the launcher does, keeping nothing: 1 for one whole
// compressed stream, 0 for one cut short, -1 for bytes that are not one, -2
// for one that inflates past what launchers take.
int inflates_whole(const char* bytes, int length)
{
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    if (inflateInit2(&stream, inflate_window_bits) != Z_OK)
        return -1;
    // If malloc fails, the loop is skipped and result stays Z_OK, which is returned as -1.
    unsigned char* scratch = (unsigned char*)malloc(inflate_scratch_size);
    stream.next_in = (Bytef*)bytes;
    stream.avail_in = (uInt)length;
    int64_t inflated = 0;
    int result = Z_OK;
    // Each pass gives inflate the whole scratch buffer again. The loop ends at the end of the
    // stream, on an error, or once the running total passes the limit.
    while (scratch && result == Z_OK && inflated <= remote_manifest_inflated_limit) {
        stream.next_out = scratch;
        stream.avail_out = inflate_scratch_size;
        result = inflate(&stream, Z_NO_FLUSH);
        inflated += inflate_scratch_size - stream.avail_out;
    }
    free(scratch);
    inflateEnd(&stream);
    if (inflated > remote_manifest_inflated_limit)
        return -2;
    if (result == Z_STREAM_END)
        return 1;
    // With output space to spare, Z_BUF_ERROR means the input ran out before the stream ended, so
    // the body was cut short; an empty body lands here too.
    return result == Z_BUF_ERROR ? 0 : -1;
}

}  // namespace

// What one GET brought: the status, the body's framing and the headers that
// tell how caches treat it.
struct release_check_response {
    int status;        // 0 when no response arrived
    bool transferred;  // the downloader saw no connection, protocol or read error
    bool complete;     // the body ended by its own framing, not by a close
    bool too_long;     // abandoned past the limit given
    int received;
    int announced;  // Content-Length, or -1
    bool chunked;
    char content_encoding[header_value_size];
    char cache_control[header_value_size];
    char expires[header_value_size];
    char date[header_value_size];
    char age[header_value_size];

    // chunked takes precedence over a Content-Length; with neither, the body can only end when the
    // connection closes.
    const char* framing() const
    {
        if (status == 0)
            return "-";
        return chunked ? "chunked" : announced >= 0 ? "length" : "close";
    }
    // Any Content-Encoding other than identity counts, compared without case.
    bool labelled() const { return content_encoding[0] && strcasecmp(content_encoding, "identity") != 0; }

    // How long a cache may serve this response without asking again: from
    // s-maxage, max-age, or Expires against Date; -1 when the server does
    // not say, so that each cache picks a time of its own.
    int64_t freshness() const
    {
        int64_t max_age = -1, shared_max_age = -1;
        char directives[header_value_size];
        // The directives are split in a copy, because strtok_r writes into the string it splits.
        copy_cut(directives, sizeof(directives), cache_control);
        char* save = nullptr;
        for (char* token = strtok_r(directives, ",", &save); token; token = strtok_r(nullptr, ",", &save)) {
            while (*token == ' ' || *token == '\t')
                token++;
            // Either directive returns 0 at once, whatever max-age the header also carries; the
            // 8-character compare also matches forms such as "no-cache=...".
            if (strncasecmp(token, "no-store", 8) == 0 || strncasecmp(token, "no-cache", 8) == 0)
                return 0;
            if (strncasecmp(token, "max-age=", 8) == 0)
                max_age = strtoll(token + 8, nullptr, 10);
            else if (strncasecmp(token, "s-maxage=", 9) == 0)
                shared_max_age = strtoll(token + 9, nullptr, 10);
        }
        // s-maxage applies to shared caches and wins over max-age: "max-age=60, s-maxage=600"
        // gives 600.
        if (shared_max_age >= 0)
            return shared_max_age;
        if (max_age >= 0)
            return max_age;
        if (!expires[0])
            return -1;
        int64_t until = parse_http_date(expires);
        // Expires is measured against the server's Date, so the result depends on this machine's
        // clock only when Date is missing or unreadable.
        int64_t now = date[0] ? parse_http_date(date) : -1;
        if (now < 0)
            now = (int64_t)time(nullptr);
        // An Expires that is no date ("0", "-1") means already expired.
        return until < now ? 0 : until - now;
    }

    // The table's cache column.
    void describe_cache(char* out, size_t size) const
    {
        char text[header_value_size + 64];
        // Cache-Control is shown as it was sent; Expires is turned into a span only when there is
        // no Cache-Control.
        if (cache_control[0]) {
            copy_cut(text, sizeof(text), cache_control);
        } else if (expires[0]) {
            char span[32];
            describe_seconds(span, sizeof(span), freshness());
            snprintf(text, sizeof(text), "Expires in %s", span);
        } else {
            copy_cut(text, sizeof(text), "-");
        }
        if (age[0])
            snprintf(text + strlen(text), sizeof(text) - strlen(text), ", age %s", age);
        // Long text is cut to exactly release_check_cache_column characters, the last three being
        // "...", so the table stays aligned.
        if (strlen(text) > (size_t)release_check_cache_column)
            strcpy(text + release_check_cache_column - 3, "...");
        copy_cut(out, size, text);
    }
};

// Where a body goes: held whole (the list and its signature, as a signing
// launcher holds them) or, with a digest, hashed as it arrives and kept
// nowhere (a build).
struct release_check_body {
    char* bytes = nullptr;
    int length = 0;
    int capacity = 0;
    EVP_MD_CTX* digest = nullptr;
    bool failed = false;

    ~release_check_body()
    {
        free(bytes);
        EVP_MD_CTX_free(digest);
    }
    // With a digest, the bytes are hashed and never stored. In either mode the call returns 0 once
    // anything has failed, with failed set.
    int take(const char* data, int count)
    {
        if (digest) {
            failed = failed || EVP_DigestUpdate(digest, data, (size_t)count) != 1;
            return failed ? 0 : 1;
        }
        // Capacity starts at 64 KiB and doubles until length plus count fits: 100000 bytes into an
        // empty body grow it to 131072.
        if (length + count > capacity) {
            int grown_capacity = capacity ? capacity : 65536;
            while (grown_capacity < length + count)
                grown_capacity *= 2;
            char* grown = (char*)realloc(bytes, (size_t)grown_capacity);
            if (!grown) {
                failed = true;
                return 0;
            }
            bytes = grown;
            capacity = grown_capacity;
        }
        memcpy(bytes + length, data, (size_t)count);
        length += count;
        return 1;
    }
};

namespace {

// Carries the response and the body through the downloader's single context pointer.
struct fetch_context {
    release_check_response* result;
    release_check_body* body;
};

int data_trampoline(void* context, const char* bytes, int length)
{
    return ((fetch_context*)context)->body->take(bytes, length);
}

void header_trampoline(void* context, const char* line)
{
    release_check_response* r = ((fetch_context*)context)->result;
    // Lines without a colon are ignored.
    const char* colon = strchr(line, ':');
    if (!colon)
        return;
    const char* value = colon + 1;
    while (*value == ' ' || *value == '\t')
        value++;
    char trimmed[header_value_size];
    copy_cut(trimmed, sizeof(trimmed), value);
    // Trailing blanks are trimmed after the value is cut to the field's size.
    for (size_t n = strlen(trimmed); n > 0 && (trimmed[n - 1] == ' ' || trimmed[n - 1] == '\t');)
        trimmed[--n] = 0;
    size_t name_length = (size_t)(colon - line);
    const struct {
        const char* name;
        char* field;
    } kept[] = {{"Content-Encoding", r->content_encoding},
                {"Cache-Control", r->cache_control},
                {"Expires", r->expires},
                {"Date", r->date},
                {"Age", r->age}};
    // Names are compared in full and without case, so "Age" does not match "Age-x"; a repeated
    // header is joined by append_value.
    for (const auto& header : kept)
        if (strlen(header.name) == name_length && strncasecmp(line, header.name, name_length) == 0)
            append_value(header.field, trimmed);
    // Transfer-Encoding is not kept; only whether its value mentions chunked anywhere is recorded.
    if (name_length == 17 && strncasecmp(line, "Transfer-Encoding", 17) == 0 && strcasestr(trimmed, "chunked"))
        r->chunked = true;
}

const char* plural(int count, const char* one, const char* many)
{
    return count == 1 ? one : many;
}

}  // namespace

release_check::release_check()
    : report_descriptor(-1),
      server_(nullptr),
      key_(nullptr),
      out_(nullptr),
      remote_(nullptr),
      problems_(16),
      warnings_(16),
      report_offset_(0)
{
}

// problems_ and warnings_ own the strdup'd strings that note stored in them.
release_check::~release_check()
{
    delete remote_;
    for (int i = 0; i < problems_.count(); i++)
        free(problems_.get(i));
    for (int i = 0; i < warnings_.count(); i++)
        free(warnings_.get(i));
}

// Stores "<name>: <text>" as a copy, so text may be a stack buffer.
void release_check::note(quon_pointer_array& notes, const char* name, const char* text)
{
    quon_string_buffer line;
    line.append(name);
    line.append(": ");
    line.append(text);
    notes.add(strdup(line.c_str()));
}

// Reads whatever the report descriptor gained since the last call, from report_offset_ on, using
// pread. reports_ is emptied first, so it holds only what arrived since the previous call. With no
// descriptor, it stays empty.
void release_check::collect_reports()
{
    reports_.clear();
    if (report_descriptor < 0)
        return;
    quon_string_buffer raw;
    raw.set_quiet(1);
    char buffer[4096];
    ssize_t got;
    while ((got = pread(report_descriptor, buffer, sizeof(buffer), (off_t)report_offset_)) > 0) {
        report_offset_ += got;
        raw.append_bytes(buffer, (int)got);
    }
    // Each report is one line, "<facility><levels> <text>"; the text tells.
    for (const char* line = raw.c_str(); *line;) {
        const char* end = strchr(line, '\n');
        if (!end)
            end = line + strlen(line);
        // The first space ends the prefix, and a line without one is kept whole; the texts of
        // several reports are joined by single spaces.
        const char* text = (const char*)memchr(line, ' ', (size_t)(end - line));
        text = text ? text + 1 : line;
        if (reports_.length())
            reports_.append_char(' ');
        reports_.append_range(text, end);
        line = *end ? end + 1 : end;
    }
}

void release_check::note_with_reports(const char* name, const char* text)
{
    note_with_reports(problems_, name, text);
}

// reports_ holds what the latest collect_reports read, so the note carries the reports of the
// fetch or parse just before it.
void release_check::note_with_reports(quon_pointer_array& notes, const char* name, const char* text)
{
    quon_string_buffer line;
    line.append(text);
    if (reports_.length()) {
        line.append(" The launcher's report: ");
        line.append(reports_.c_str());
    }
    note(notes, name, line.c_str());
}

void release_check::fetch(const char* name, int max_body, release_check_body* body, release_check_response* result)
{
    // Zeroing makes every header field an empty string for append_value and leaves status at 0;
    // announced reads -1 until the downloader gives a length.
    memset(result, 0, sizeof(*result));
    result->announced = -1;
    quon_string_buffer path;
    zel_file_request_path(path, server_->root_path, name);
    fetch_context context = {result, body};
    quon_http_downloader downloader;
    downloader.context = &context;
    downloader.data_callback = data_trampoline;
    downloader.header_callback = header_trampoline;
    downloader.max_body_bytes = max_body;
    // Reading before the request drops older reports, so the read after it holds only this
    // transfer's reports.
    collect_reports();
    if (!downloader.set_connection(server_->host, server_->port, server_->use_tls)) {
        // With no connection, reports_ holds this message instead, and status stays 0.
        reports_.assign("the host name could not be resolved.");
        return;
    }
    // max_body caps the body; the downloader's outcome is then copied field by field into result.
    result->transferred = downloader.download(server_->host, path.c_str()) == 1;
    result->status = downloader.status();
    result->complete = downloader.response_complete();
    result->too_long = downloader.body_limit_exceeded();
    result->received = downloader.received();
    result->announced = downloader.expected_length();
    collect_reports();
}

void release_check::print_row(const char* result, const release_check_response& r, const char* name)
{
    char status[16], bytes[24], cache[release_check_cache_column + 1];
    // STATUS shows "-" when no response arrived, and BYTES shows "-" for any status other than
    // 200.
    snprintf(status, sizeof(status), r.status ? "%d" : "-", r.status);
    snprintf(bytes, sizeof(bytes), r.status == 200 ? "%d" : "-", r.received);
    r.describe_cache(cache, sizeof(cache));
    fprintf(out_, "%-8s %-6s %-10s %-8s %-*s %s\n", result, status, bytes, r.framing(), (int)release_check_cache_column,
            cache, name);
    fflush(out_);
}

// Fetches the list into list and records its freshness for the later checks. It returns 1 only
// when launchers could take the list: status 200, an intact transfer, one whole compressed stream
// within the limit, and a parse that the launcher's own parser accepts. remote_ is left holding
// the parsed list for check_builds and report.
int release_check::check_list(release_check_body* list, int64_t* list_fresh)
{
    const char* name = remote_manifest_name;
    release_check_response r;
    // A signing launcher holds at most this much; an unsigned one inflates
    // as the list arrives, up to the same limit as the text.
    fetch(name, key_ ? (int)zel_signed_manifest_limit : (int)remote_manifest_inflated_limit, list, &r);
    *list_fresh = r.freshness();
    char text[1024];
    if (r.status == 0) {
        print_row("PROBLEM", r, name);
        snprintf(text, sizeof(text), "no answer from %s port %d; launchers cannot update.", server_->host,
                 server_->port);
        note_with_reports(name, text);
        return 0;
    }
    if (r.status != 200) {
        print_row("PROBLEM", r, name);
        snprintf(text, sizeof(text),
                 "the server answered %d, not 200; launchers cannot update and keep the builds they have.", r.status);
        note(problems_, name, text);
        return 0;
    }
    // Problems are counted from this mark, so any problem added by the checks below decides the
    // row and stops the check.
    int problems_before = problems_.count();
    if (r.labelled()) {
        snprintf(text, sizeof(text),
                 "the server labels it \"Content-Encoding: %s\". Launchers ask for identity and read the file as "
                 "it is, but a cache in front of this server (Varnish by default) decodes it for them, and then "
                 "no launcher can read it. Serve it as a plain file, without Content-Encoding.",
                 r.content_encoding);
        note(warnings_, name, text);
    }
    // Only the first of these transfer faults is noted. A body with no framing of its own is only
    // a warning and lets the check go on.
    if (r.too_long) {
        snprintf(text, sizeof(text), "it passes %d bytes; launchers%s refuse it.",
                 key_ ? (int)zel_signed_manifest_limit : (int)remote_manifest_inflated_limit,
                 key_ ? " with a release key" : "");
        note(problems_, name, text);
    } else if (!r.transferred) {
        snprintf(text, sizeof(text), "the transfer failed after %d bytes.", r.received);
        note_with_reports(name, text);
    } else if (r.announced >= 0 && r.received < r.announced) {
        snprintf(text, sizeof(text), "the server announced %d bytes and closed after %d.", r.announced, r.received);
        note(problems_, name, text);
    } else if (!r.complete) {
        note(warnings_, name,
             "the server ends the body by closing the connection, so a transfer cut short looks whole; send it "
             "with Content-Length.");
    }
    if (problems_.count() > problems_before) {
        print_row("PROBLEM", r, name);
        return 0;
    }

    int whole = inflates_whole(list->bytes, list->length);
    if (whole == -2) {
        print_row("PROBLEM", r, name);
        note(problems_, name, "it inflates past 67108864 bytes; launchers refuse it.");
        return 0;
    }
    if (whole < 0) {
        print_row("PROBLEM", r, name);
        // A non-empty body that does not even start like gzip or zlib was most likely decoded on
        // the way.
        bool text_like = list->length > 0 && !is_gzip_or_zlib((const unsigned char*)list->bytes, list->length);
        snprintf(text, sizeof(text), "the body is not %s data, so launchers cannot read it.%s", "gzip or zlib",
                 text_like ? " It is no compressed file at all: something decoded it on the way, most likely a "
                             "cache in front of an origin that labels it Content-Encoding (run this check against "
                             "the origin), or the file is not the published list."
                           : "");
        note(problems_, name, text);
        return 0;
    }
    if (whole == 0) {
        print_row("PROBLEM", r, name);
        note(problems_, name, "its compressed data is cut short; launchers take only the entries before the cut.");
        return 0;
    }

    // The launcher's own parser, under the rules of a signing launcher when
    // a key is given. Its reports go to the log.
    remote_ = new http_fetch_remote_manifest_data;
    remote_->signing_key = key_;
    // A final newline is fed after the body, so a last line without one is still ended for the
    // parser.
    bool parsed = remote_->reset() && remote_->download_data_callback(list->bytes, list->length) &&
                  remote_->add_downloaded_data("\n", 1);
    remote_->end_inflater();
    collect_reports();
    // A signing launcher also requires a version line and an expiry line; their absence is a
    // problem of its own, without the parser's reports.
    if (parsed && key_ && (!remote_->manifest_version() || !remote_->manifest_expires())) {
        note(problems_, name,
             !remote_->manifest_version()
                 ? "it has no \"# manifest-version N\" line; launchers with a release key refuse it."
                 : "it has no \"# manifest-expires YYYY-MM-DDTHH:MM:SSZ\" line; launchers with a release key refuse "
                   "it.");
        parsed = false;
    } else if (!parsed) {
        note_with_reports(name, "the launcher's parser refuses it.");
    }
    if (!parsed) {
        print_row("PROBLEM", r, name);
        return 0;
    }
    // Each unsafe name is a separate problem filed under the entry's name; check_builds later
    // skips these entries.
    for (zel_file_manifest_entry* entry = remote_->first_entry(); entry; entry = entry->next) {
        if (!zel_manifest_name_is_safe(entry->name)) {
            snprintf(text, sizeof(text), "launchers refuse this name: %s", zel_unsafe_name_reason(entry->name));
            note(problems_, entry->name, text);
        }
    }
    if (remote_->count() == 0)
        note(warnings_, name, "it names no build; launchers have nothing to fetch.");
    // The row is PROBLEM when any problem was added here, warning for a labelled body or one ended
    // by close, and ok otherwise.
    print_row(problems_.count() > problems_before ? "PROBLEM" : r.labelled() || !r.complete ? "warning" : "ok", r,
              name);
    return 1;
}

void release_check::check_signature(const release_check_body& list, int64_t list_fresh)
{
    quon_string_buffer name;
    name.append(remote_manifest_name);
    name.append(zel_signature_suffix);
    release_check_body signature;
    release_check_response r;
    // Without a key, only the signature's presence is shown. With a key, it must be served, be
    // exactly zel_signature_bytes long and verify against the list's bytes as they were fetched.
    fetch(name.c_str(), signature_fetch_limit, &signature, &r);
    char text[1024];
    const char* result = "ok";
    if (!key_) {
        // An unsigned launcher never asks for it.
        result = r.status == 200 ? "present" : "none";
    } else if (r.status != 200) {
        if (r.status == 0)
            snprintf(text, sizeof(text), "no answer; launchers with a release key refuse the list without it.");
        else
            snprintf(text, sizeof(text),
                     "not served (status %d); launchers with a release key refuse the list without it.", r.status);
        note_with_reports(name.c_str(), text);
        result = "PROBLEM";
    } else if (r.too_long || (r.transferred && signature.length != zel_signature_bytes)) {
        if (r.too_long)
            snprintf(text, sizeof(text), "it is longer than 64 bytes; launchers refuse the list.");
        else
            snprintf(text, sizeof(text), "it is %d bytes, not 64; launchers refuse the list.", signature.length);
        note(problems_, name.c_str(), text);
        result = "PROBLEM";
    } else if (!r.transferred) {
        note_with_reports(name.c_str(), "its transfer failed; launchers refuse the list.");
        result = "PROBLEM";
    } else if (!zel_verify_signature(*key_, list.bytes, (size_t)list.length, signature.bytes,
                                     (size_t)signature.length)) {
        note(problems_, name.c_str(),
             "the list and its signature do not match: a cache may serve the two at different ages (give them the "
             "same cache time), or the list was changed or signed with another key. Launchers refuse the list.");
        result = "PROBLEM";
    } else {
        result = "verified";
    }
    // Freshness is compared whenever the signature is served, with or without a key, because a
    // list and a signature cached for different times can pair across releases.
    if (r.status == 200) {
        int64_t signature_fresh = r.freshness();
        if (signature_fresh != list_fresh) {
            char list_span[32], signature_span[32];
            describe_seconds(list_span, sizeof(list_span), list_fresh);
            describe_seconds(signature_span, sizeof(signature_span), signature_fresh);
            snprintf(text, sizeof(text),
                     "caches may keep it for %s and the list for %s: a cache then serves a list with the signature "
                     "of another release. Give both the same Cache-Control.",
                     signature_fresh < 0 ? "a time of their own" : signature_span,
                     list_fresh < 0 ? "a time of their own" : list_span);
            note(warnings_, name.c_str(), text);
            // A mismatch only turns an ok or verified result into warning; a PROBLEM result stays.
            if (strcmp(result, "PROBLEM") != 0)
                result = "warning";
        }
        if (r.labelled()) {
            snprintf(text, sizeof(text),
                     "the server labels it \"Content-Encoding: %s\"; a cache may change its bytes. Serve it as a "
                     "plain file.",
                     r.content_encoding);
            note(warnings_, name.c_str(), text);
        }
    }
    print_row(result, r, name.c_str());
}

// Fetches one file with a SHA-256 digest running on the way, then notes the first fault in this
// order: no answer, status, too long, announced length, received length, hash. For a build the
// faults are problems; for a copy or patch (transfer) they are warnings.
void release_check::check_file(const char* name, int64_t size, const char* hash, bool transfer, int* short_lived)
{
    // A copy or patch that launchers cannot use costs bytes, not updates:
    // they fetch the build itself instead.
    quon_pointer_array& faults = transfer ? warnings_ : problems_;
    const char* refused = transfer ? "launchers refuse it and fetch the build itself." : "launchers refuse it.";
    char text[1024];
    release_check_body file;
    file.digest = EVP_MD_CTX_new();
    if (!file.digest || EVP_DigestInit_ex(file.digest, EVP_sha256(), nullptr) != 1) {
        note(faults, name, "the SHA-256 digest could not be started.");
        return;
    }
    release_check_response r;
    // Exactly the listed size, as the launcher allows.
    fetch(name, size < 0 ? 0 : (int)size, &file, &r);
    int faults_before = faults.count();
    // Without a SHA-256 hex hash only the size is checked, and the row then says "size ok".
    bool sha256 = zel_is_sha256_hex(hash);
    if (r.status == 0) {
        note_with_reports(faults, name, "no answer.");
    } else if (r.status != 200) {
        snprintf(text, sizeof(text), "the server answered %d, not 200; %s", r.status,
                 transfer ? "launchers fetch the build itself instead." : "launchers cannot fetch this build.");
        note(faults, name, text);
    } else if (r.too_long) {
        snprintf(text, sizeof(text), "the server sends more than the listed %d bytes; %s", (int)size, refused);
        note(faults, name, text);
    } else if (r.announced >= 0 && r.announced != size) {
        snprintf(text, sizeof(text), "the server announces %d bytes, the list %d; %s", r.announced, (int)size,
                 refused);
        note(faults, name, text);
    } else if (!r.transferred || r.received != size) {
        snprintf(text, sizeof(text), "%d of the listed %d bytes arrived; %s", r.received, (int)size, refused);
        note_with_reports(faults, name, text);
    } else if (sha256) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digest_length = 0;
        char hex[zel_sha256_hex_length + 1];
        hex[0] = 0;
        // A failed update or a failed final step leaves hex empty, so the comparison with the hash
        // fails.
        if (!file.failed && EVP_DigestFinal_ex(file.digest, digest, &digest_length) == 1 &&
            digest_length == (unsigned int)zel_sha256_bytes)
            quon_bytes_to_hex(digest, zel_sha256_bytes, hex);
        if (strcmp(hex, hash) != 0)
            note(faults, name,
                 transfer ? "its SHA-256 differs from the list's: the server or a cache serves other bytes under this "
                            "name; launchers refuse it and fetch the build itself."
                          : "its SHA-256 differs from the list's: the server or a cache serves other bytes under this "
                            "name (was it published again with other bytes?). Launchers with a release key refuse it; "
                            "others record the list's hash for the wrong bytes.");
    }
    if (r.status == 200 && r.labelled()) {
        snprintf(text, sizeof(text),
                 "the server labels it \"Content-Encoding: %s\"; a cache may decode it, and launchers then get "
                 "bytes of another size. Serve it as a plain file.",
                 r.content_encoding);
        note(warnings_, name, text);
    }
    int64_t fresh = r.freshness();
    // Counted when the file is served fresh for less than release_check_short_build_cache_s, or
    // gives no freshness at all; only builds pass a counter.
    if (short_lived && r.status == 200 && (fresh < 0 || fresh < release_check_short_build_cache_s))
        (*short_lived)++;
    const char* result = faults.count() > faults_before ? (transfer ? "warning" : "PROBLEM")
                         : r.labelled()                 ? "warning"
                         : sha256                       ? "ok"
                                                        : "size ok";
    print_row(result, r, name);
}

void release_check::check_builds(int64_t list_fresh)
{
    int short_lived = 0;
    char text[1024];
    for (zel_file_manifest_entry* entry = remote_->first_entry(); entry; entry = entry->next)
        if (zel_manifest_name_is_safe(entry->name))
            check_file(entry->name, entry->size, entry->hash, false, &short_lived);
    // Each copy and patch the list names, once.
    const zel_transfer_line* lines = remote_->transfer_lines();
    for (int i = 0; i < remote_->transfer_line_count(); i++) {
        bool seen = false;
        // A fetch_name is checked only at its first line; the inner scan stops at the first
        // earlier line with the same name.
        for (int j = 0; j < i && !seen; j++)
            seen = strcmp(lines[j].fetch_name, lines[i].fetch_name) == 0;
        if (!seen)
            check_file(lines[i].fetch_name, lines[i].fetch_size, lines[i].fetch_sha256, true, nullptr);
    }
    // A single warning covers all short-lived builds, and it quotes the list's cache time when
    // there is one.
    if (short_lived) {
        char list_span[32];
        describe_seconds(list_span, sizeof(list_span), list_fresh);
        snprintf(text, sizeof(text),
                 "%d %s not marked for long caching (as Cache-Control: public, max-age=31536000, immutable). A "
                 "published name never changes, so caches may keep builds for good%s%s.",
                 short_lived, plural(short_lived, "build is", "builds are"),
                 list_fresh >= 0 ? "; only the list and its signature need a short time, here " : "",
                 list_fresh >= 0 ? list_span : "");
        note(warnings_, "builds", text);
    }
}

void release_check::report()
{
    if (remote_ && key_ && remote_->manifest_version()) {
        char expiry[32];
        zel_format_expiry(remote_->manifest_expires(), expiry, sizeof(expiry));
        // left is negative once the list has expired, and the sentence then tells how long ago.
        int64_t left = remote_->manifest_expires() - (int64_t)time(nullptr);
        // Whole days, rounded: a list published a moment ago has 30 left.
        int64_t days = ((left < 0 ? -left : left) + seconds_per_day / 2) / seconds_per_day;
        fprintf(out_, "\nSigned list: version %lld, valid until %s (%s%lld days %s).\n",
                (long long)remote_->manifest_version(), expiry, left < 0 ? "expired " : "", (long long)days,
                left < 0 ? "ago" : "left");
    }
    if (problems_.count()) {
        fprintf(out_, "\nProblems (launchers cannot take this release as it is served):\n");
        for (int i = 0; i < problems_.count(); i++)
            fprintf(out_, "  %s\n", (const char*)problems_.get(i));
    }
    if (warnings_.count()) {
        fprintf(out_, "\nWarnings:\n");
        for (int i = 0; i < warnings_.count(); i++)
            fprintf(out_, "  %s\n", (const char*)warnings_.get(i));
    }
    // "Check passed" counts the list's builds, or 0 when no list was parsed.
    if (problems_.count())
        fprintf(out_, "\nCheck failed: %d %s, %d %s.\n", problems_.count(), plural(problems_.count(), "problem", "problems"),
                warnings_.count(), plural(warnings_.count(), "warning", "warnings"));
    else
        fprintf(out_, "\nCheck passed: %d %s checked, %d %s.\n", remote_ ? remote_->count() : 0,
                plural(remote_ ? remote_->count() : 0, "build", "builds"), warnings_.count(),
                plural(warnings_.count(), "warning", "warnings"));
    fflush(out_);
}

// Runs the checks in order and returns the number of problems, which is 0 when launchers can take
// the release. The list's cache-time and expiry notes are added after the file checks, and report
// prints everything at the end.
int release_check::run(const release_check_server& server, const zel_signing_key* key, FILE* out)
{
    server_ = &server;
    key_ = key;
    out_ = out;
    fprintf(out_, "Checking the release at %s://%s%s/ as a launcher %s sees it.\n\n",
            server.use_tls ? "https" : "http", server.host, server.root_path,
            key ? "with the release key" : "without a release key");
    fprintf(out_, "%-8s %-6s %-10s %-8s %-*s %s\n", "RESULT", "STATUS", "BYTES", "FRAMING",
            (int)release_check_cache_column, "CACHE", "FILE");
    release_check_body list;
    int64_t list_fresh = -1;
    // If launchers cannot take the list, the check stops there, and neither the signature nor the
    // files are fetched.
    if (check_list(&list, &list_fresh)) {
        check_signature(list, list_fresh);
        check_builds(list_fresh);
    }
    char text[256];
    // remote_ is set once check_list reached the parser, so a list that failed before parsing gets
    // no cache-time warning.
    if (list_fresh < 0 && remote_) {
        note(warnings_, remote_manifest_name,
             "the server gives it no Cache-Control max-age or Expires, so each cache keeps it for a time of its own "
             "(often a tenth of the file's age) and players may not see a new release for hours. Give it a short "
             "max-age, the same as its signature's.");
    } else if (list_fresh > release_check_long_list_cache_s) {
        char span[32];
        describe_seconds(span, sizeof(span), list_fresh);
        snprintf(text, sizeof(text),
                 "caches may keep it for %s, so players may wait that long for a new release; give it a short "
                 "max-age (a minute or a few).",
                 span);
        note(warnings_, remote_manifest_name, text);
    }
    if (remote_ && key_ && remote_->manifest_version()) {
        int64_t left = remote_->manifest_expires() - (int64_t)time(nullptr);
        // Expiry is judged only for a signed list that has a version line.
        if (left <= 0) {
            note(problems_, remote_manifest_name, "the signed list has expired; launchers refuse it. Publish again.");
        } else if (left < (int64_t)release_check_expiry_warning_days * seconds_per_day) {
            // Days are truncated here: 10.5 days left reads as 10.
            snprintf(text, sizeof(text),
                     "the signed list expires in %lld days; publish again before then, or launchers stop updating.",
                     (long long)(left / seconds_per_day));
            note(warnings_, remote_manifest_name, text);
        }
    }
    report();
    return problems_.count();
}
