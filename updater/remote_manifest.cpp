/*
 * Fetches the remote list of files from an update server, inflates it as it arrives and splits it
 * into manifest entries and compressed copy and patch lines. In unsigned mode the body streams
 * through download_data_callback into add_downloaded_data. In signed mode (signing_key set) the
 * detached signature is downloaded first, then the whole compressed body is held in held_ and
 * verified. Only then is it fed to the same inflate and splitter, and version and expiry header
 * lines must come before the first entry. fetch calls reset before either path, so each fetch
 * starts with no entries and a fresh inflater. Entries are linked in list order through tail_, and
 * the reasons for failure collect in failure_.
 */
#include "updater/remote_manifest.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/threads.h"
#include "http/http_downloader.h"
#include "updater/update_files.h"
#include "updater/update_server.h"

namespace {

// Inflated output is produced through one scratch buffer of this size.
const int inflate_scratch_size = 65536;
// windowBits 15 (a 32 KiB window) plus 32: recognise a gzip or zlib header.
const int inflate_window_bits = 47;
// The compressed body may not pass this many bytes either: bytes after the
// end of the stream are ignored, so a body that never ends would otherwise
// be read for ever.
const int remote_manifest_body_limit = remote_manifest_inflated_limit;

// The downloader's context is this object, set in fetch, so the cast gets back the fetch that
// started the download.
int data_trampoline(void* context, const char* bytes, int length)
{
    return ((http_fetch_remote_manifest_data*)context)->download_data_callback(bytes, length);
}

void progress_trampoline(void* context, int received, int total)
{
    ((http_fetch_remote_manifest_data*)context)->download_progress_callback(received, total);
}

// Signed mode: the body is held, and the caller's dots go on as before; the
// splitter sees nothing until the signature has verified.
int held_data_trampoline(void* context, const char* bytes, int length)
{
    return ((http_fetch_remote_manifest_data*)context)->hold_signed_data(bytes, length);
}

// Goes to the caller's callback directly, as download_progress_callback does for the unsigned
// path.
void held_progress_trampoline(void* context, int received, int total)
{
    http_fetch_remote_manifest_data* manifest = (http_fetch_remote_manifest_data*)context;
    if (manifest->progress_callback)
        manifest->progress_callback(manifest->callback_context, received, total);
}

// The held body starts this large, whatever length the server announced,
// and doubles as it grows (up to zel_signed_manifest_limit).
const int held_initial_capacity = 65536;

// Holds at most zel_signature_bytes bytes of the signature body, with length counting those
// received so far.
struct signature_sink {
    unsigned char bytes[zel_signature_bytes];
    int length;
};

int signature_trampoline(void* context, const char* bytes, int length)
{
    signature_sink* sink = (signature_sink*)context;
    // The test compares length with the space left rather than adding, so the sum cannot overflow.
    if (length > zel_signature_bytes - sink->length)
        return 0;  // the downloader's limit stops it first
    memcpy(sink->bytes + sink->length, bytes, (size_t)length);
    sink->length += length;
    return 1;
}

// One soft-failure log line made of the three parts, the middle one usually a path or name from
// the list.
void report_about(const char* before, const char* what, const char* after)
{
    quon_string_buffer text;
    text.append("Error in http_fetch_remote_manifest_data::fetch(), ");
    text.append(before);
    text.append(what);
    text.append(after);
    quon_log(text.c_str(), QUON_LOG_SOFTFAIL, QUON_UPDATER);
}

// A list that could not be read although the server labelled it with a
// Content-Encoding: the likeliest cause, named for the operator.
void explain_content_encoding(const char* encoding)
{
    quon_string_buffer text;
    text.set_quiet(1);
    text.append("Warning in http_fetch_remote_manifest_data::fetch(), the server labelled the list "
                "'Content-Encoding: ");
    // Control bytes and DEL become '?', so a header value cannot break or forge the log line.
    for (const unsigned char* p = (const unsigned char*)encoding; *p; p++)
        text.append_char(*p < 0x20 || *p == 0x7f ? '?' : (char)*p);
    text.append("'; it must serve the compressed list as a plain file, without that label: a cache in front of "
                "such a server may decode the list or compress it once more.");
    quon_log(text.c_str(), QUON_LOG_PWARN, QUON_UPDATER);
}

// True once the inflater has read the whole compressed stream, its check
// included: inflate then reports the end again without taking anything.
bool inflater_at_stream_end(z_stream& inflater)
{
    // With no input and no output space, zlib returns Z_STREAM_END only when the stream has
    // already ended; otherwise it reports that no progress was possible.
    unsigned char unused;
    inflater.next_in = Z_NULL;
    inflater.avail_in = 0;
    inflater.next_out = &unused;
    inflater.avail_out = 0;
    return inflate(&inflater, Z_NO_FLUSH) == Z_STREAM_END;
}

}  // namespace

http_fetch_remote_manifest_data::http_fetch_remote_manifest_data()
    : callback_context(nullptr),
      progress_callback(nullptr),
      use_tls(0),
      signing_key(nullptr),
      entries_(nullptr),
      tail_(&entries_),
      count_(0),
      inflater_ready_(false),
      inflated_total_(0),
      content_refused_(false),
      cut_short_(false),
      held_(nullptr),
      held_length_(0),
      held_capacity_(0),
      version_(0),
      expires_(0),
      seen_entry_(false),
      transfer_lines_(nullptr),
      transfer_count_(0),
      transfer_capacity_(0),
      transfer_warned_(false)
{
    // Zeroed before any inflateInit2, so the structure holds no leftover pointers while
    // inflater_ready_ is false.
    memset(&inflater_, 0, sizeof(inflater_));
}

http_fetch_remote_manifest_data::~http_fetch_remote_manifest_data()
{
    end_inflater();
    destroy_entries();
    free(held_);
    free(transfer_lines_);
}

// transfer_count_ is also reset, so the transfer lines are dropped with the entries whenever a
// list is refused; their buffer stays allocated for the next list.
void http_fetch_remote_manifest_data::destroy_entries()
{
    while (entries_) {
        zel_file_manifest_entry* next = entries_->next;
        delete entries_;
        entries_ = next;
    }
    tail_ = &entries_;
    count_ = 0;
    transfer_count_ = 0;
}

// Clears every trace of the previous fetch. zalloc, zfree and opaque set to Z_NULL make zlib use
// its default allocator, and next_in and avail_in must be set before inflateInit2. Returns 0 when
// the inflater could not be set up.
int http_fetch_remote_manifest_data::reset()
{
    destroy_entries();
    end_inflater();
    line_.clear();
    inflated_total_ = 0;
    content_refused_ = false;
    cut_short_ = false;
    free(held_);
    held_ = nullptr;
    held_length_ = 0;
    held_capacity_ = 0;
    version_ = 0;
    expires_ = 0;
    seen_entry_ = false;
    transfer_warned_ = false;
    inflater_.next_in = Z_NULL;
    inflater_.avail_in = 0;
    inflater_.zalloc = Z_NULL;
    inflater_.zfree = Z_NULL;
    inflater_.opaque = Z_NULL;
    inflater_ready_ = inflateInit2(&inflater_, inflate_window_bits) == Z_OK;
    return inflater_ready_ ? 1 : 0;
}

void http_fetch_remote_manifest_data::end_inflater()
{
    if (inflater_ready_) {
        inflateEnd(&inflater_);
        inflater_ready_ = false;
    }
}

void http_fetch_remote_manifest_data::note_failure(const char* why)
{
    failure_.note(why);
}

void http_fetch_remote_manifest_data::note_download_failure(const quon_http_downloader& downloader)
{
    failure_.note(downloader.failure()[0] ? downloader.failure() : "the download failed.",
                  downloader.server_unreachable());
}

// Returns the number of entries read, or -1 with failure_ set.
int http_fetch_remote_manifest_data::fetch(const char* server_name, const char* path)
{
    failure_.clear();
    if (!reset()) {
        note_failure("it could not be decompressed.");
        return -1;
    }
    // Whatever fetch_signed returned, the held body and the inflater are released here. On failure
    // the header values are zeroed, so none from a refused list remain.
    if (signing_key) {
        int signed_count = fetch_signed(server_name, path);
        end_inflater();
        free(held_);
        held_ = nullptr;
        held_length_ = held_capacity_ = 0;
        if (signed_count < 0)
            version_ = expires_ = 0;
        return signed_count;
    }
    quon_http_downloader downloader;
    downloader.context = this;
    downloader.progress_callback = progress_trampoline;
    downloader.data_callback = data_trampoline;
    downloader.max_body_bytes = remote_manifest_body_limit;
    if (!downloader.set_connection(server_name, zel_update_server_port(use_tls), use_tls)) {
        note_download_failure(downloader);
        end_inflater();
        return -1;
    }
    int ok = downloader.download(server_name, path);
    if (!ok)
        note_download_failure(downloader);
    // finish_list runs only after a download the downloader counted as successful.
    int result = ok ? finish_list() : -1;
    // The Content-Encoding hint is logged only when the content itself was refused (inflate or
    // parse) and the server named an encoding.
    if (result < 0 && content_refused_ && *downloader.content_encoding())
        explain_content_encoding(downloader.content_encoding());
    end_inflater();
    return result;
}

int http_fetch_remote_manifest_data::finish_list()
{
    // False when inflateInit2 failed in reset; nothing could have been inflated.
    if (!inflater_ready_)
        return -1;
    // Every list is one compressed stream: its end is the list's end,
    // whatever framed the body, and a last line without its newline counts
    // like any other.
    if (inflater_at_stream_end(inflater_))
        return line_.length() == 0 || add_downloaded_data("\n", 1) ? count_ : -1;
    // A server that closes the connection cleanly, or announces a length
    // shorter than the list, ends a download that looks successful. What
    // arrived whole is still of use; a list that gave nothing is a failure.
    char text[240];
    int length = snprintf(text, sizeof(text),
                          "Warning in http_fetch_remote_manifest_data::fetch(), the list from the server "
                          "ended before its compressed data did; ");
    if (count_ == 0)
        snprintf(text + length, sizeof(text) - (size_t)length, "no entry of it arrived whole.");
    else
        snprintf(text + length, sizeof(text) - (size_t)length, "going on with the %d entries that arrived whole.",
                 count_);
    quon_log(text, QUON_LOG_PWARN, QUON_UPDATER);
    // Marks a list accepted from only the entries that arrived before the body ended.
    cut_short_ = true;
    if (count_ > 0)
        return count_;
    // total_in tells a body of no bytes apart from one that broke off.
    note_failure(inflater_.total_in == 0 ? "the server sent none of it." : "the server sent only part of it.");
    return -1;
}

int http_fetch_remote_manifest_data::download_data_callback(const char* bytes, int length)
{
    if (!inflater_ready_)
        return 0;
    // 64 KiB on the stack per call; each pass of the loop refills it.
    unsigned char scratch[inflate_scratch_size];
    inflater_.next_in = (Bytef*)bytes;
    inflater_.avail_in = (uInt)length;
    // Each pass inflates into scratch and forwards what it produced. It returns once zlib can make
    // no progress (input used up) or the stream ends; bytes after the stream's end are ignored.
    for (;;) {
        inflater_.next_out = scratch;
        inflater_.avail_out = sizeof(scratch);
        int result = inflate(&inflater_, Z_NO_FLUSH);
        if (result == Z_BUF_ERROR)
            return 1;  // no progress possible: the input is used up
        if (result != Z_OK && result != Z_STREAM_END) {
            note_failure("it could not be decompressed.");
            quon_log("Error in http_fetch_remote_manifest_data::download_data_callback(), ZLip inflate failed?",
                     QUON_LOG_SOFTFAIL, QUON_UPDATER);
            content_refused_ = true;
            return 0;
        }
        int produced = (int)(sizeof(scratch) - inflater_.avail_out);
        if (produced > 0) {
            inflated_total_ += produced;
            // A running total over the whole list; passing the limit drops every entry read so
            // far, and returning 0 stops the download.
            if (inflated_total_ > remote_manifest_inflated_limit) {
                note_failure("it decompresses to more than 64 MiB.");
                quon_log("Error in http_fetch_remote_manifest_data::download_data_callback(), inflated manifest "
                         "passes 67108864 bytes, aborting.",
                         QUON_LOG_SOFTFAIL, QUON_UPDATER);
                destroy_entries();
                return 0;
            }
            if (!add_downloaded_data((const char*)scratch, produced))
                return 0;
        }
        if (result == Z_STREAM_END)
            return 1;
    }
}

int http_fetch_remote_manifest_data::add_downloaded_data(const char* bytes, int length)
{
    // A negative length is treated as zero bytes.
    const char* end = bytes + (length > 0 ? length : 0);
    for (const char* at = bytes; at < end; at++) {
        // Everything up to the next newline joins the line in one copy;
        // append_bytes drops what does not fit, without a message.
        const char* newline = (const char*)memchr(at, '\n', (size_t)(end - at));
        // Without a newline the piece stays in line_, so a line split across two chunks joins
        // before it is parsed.
        line_.append_bytes(at, (int)((newline ? newline : end) - at));
        if (!newline)
            break;
        at = newline;
        zel_file_manifest_entry* entry = nullptr;
        line_.set_quiet(1);
        // A line that parses may yield no entry (a comment); such lines may still be transfer
        // lines.
        int parsed = parse_manifest_line("downloaded data", line_.c_str(), &entry);
        if (parsed && signing_key && !check_signed_line(line_.c_str(), entry)) {
            note_failure("it breaks the rules of a signed list.");
            delete entry;
            parsed = 0;
        }
        if (!parsed)
            note_failure("a line of it does not parse.");
        else if (!entry)
            take_transfer_line(line_.c_str());
        line_.clear();
        line_.set_quiet(0);
        // One bad line refuses the whole list: entries are dropped, and content_refused_ lets
        // fetch add the Content-Encoding hint.
        if (!parsed) {
            destroy_entries();
            content_refused_ = true;
            return 0;
        }
        if (entry) {
            *tail_ = entry;
            tail_ = &entry->next;
            count_++;
        }
    }
    return 1;
}

void http_fetch_remote_manifest_data::take_transfer_line(const char* line)
{
    // Only comment lines can be transfer lines.
    if (line[0] != '#')
        return;
    zel_transfer_line parsed;
    const char* problem = nullptr;
    int kind = zel_parse_transfer_line(line, &parsed, &problem);
    if (kind == zel_transfer_none)
        return;
    if (kind != zel_transfer_malformed && transfer_count_ < remote_manifest_transfer_lines_max) {
        if (transfer_count_ == transfer_capacity_) {
            // The capacity starts at 16 and doubles (16, 32, 64, ...), and at most
            // remote_manifest_transfer_lines_max lines are kept.
            int capacity = transfer_capacity_ ? transfer_capacity_ * 2 : 16;
            zel_transfer_line* grown =
                (zel_transfer_line*)realloc(transfer_lines_, (size_t)capacity * sizeof(zel_transfer_line));
            // A failed realloc keeps the lines already stored and drops only this one, without a
            // warning.
            if (!grown)
                return;  // the files are then fetched whole, as from a list without these lines
            transfer_lines_ = grown;
            transfer_capacity_ = capacity;
        }
        transfer_lines_[transfer_count_++] = parsed;
        return;
    }
    // The files these lines would have made smaller are fetched whole: no
    // reason to refuse the list, but one for its publisher to know.
    if (transfer_warned_)
        return;
    transfer_warned_ = true;
    quon_string_buffer text;
    text.set_quiet(1);
    text.append("Warning in http_fetch_remote_manifest_data::fetch(), ");
    if (kind == zel_transfer_malformed) {
        text.append("the list has a malformed compressed copy or patch line (");
        zel_append_reason(text, problem ? problem : "it does not parse.");
        text.append("); such lines are ignored.");
    } else {
        text.append("the list has more than 4096 compressed copy and patch lines; the rest are ignored.");
    }
    quon_log(text.c_str(), QUON_LOG_PWARN, QUON_UPDATER);
}

void http_fetch_remote_manifest_data::download_progress_callback(int received, int total)
{
    if (progress_callback)
        progress_callback(callback_context, received, total);
}

int http_fetch_remote_manifest_data::fetch_signed_pair(const char* server_name, const char* path,
                                                       const char* signature_path, unsigned char* signature_bytes)
{
    signature_sink signature;
    signature.length = 0;
    {
        // Scoped so that this downloader is destroyed before the list's downloader is made.
        quon_http_downloader downloader;
        downloader.context = &signature;
        downloader.data_callback = signature_trampoline;
        downloader.max_body_bytes = zel_signature_bytes;
        if (!downloader.set_connection(server_name, zel_update_server_port(use_tls), use_tls)) {
            note_download_failure(downloader);
            return 0;
        }
        if (!downloader.download(server_name, signature_path)) {
            if (downloader.server_unreachable())
                note_download_failure(downloader);
            note_failure(downloader.body_limit_exceeded() ? "its signature is not 64 bytes long."
                                                          : "its signature could not be fetched.");
            if (downloader.body_limit_exceeded()) {
                report_about("the signature '", signature_path, "' is longer than 64 bytes; the list is refused.");
            } else {
                // The downloader's line before this one tells a missing
                // signature (a status other than 200) from a server that
                // could not be reached or stalled.
                report_about("the signature '", signature_path,
                             "' could not be fetched; without it the list is refused.");
            }
            return 0;
        }
    }
    // Shorter signatures fail here; longer ones have already failed at the downloader's body
    // limit.
    if (signature.length != zel_signature_bytes) {
        char size[96];
        snprintf(size, sizeof(size), "' is %d bytes, not 64; the list is refused.", signature.length);
        note_failure("its signature is not 64 bytes long.");
        report_about("the signature '", signature_path, size);
        return 0;
    }
    memcpy(signature_bytes, signature.bytes, sizeof(signature.bytes));

    // Reset so that a second call, on retry, replaces the first body instead of appending to it;
    // the buffer itself is reused.
    held_length_ = 0;
    quon_http_downloader downloader;
    downloader.context = this;
    downloader.progress_callback = held_progress_trampoline;
    downloader.data_callback = held_data_trampoline;
    downloader.max_body_bytes = zel_signed_manifest_limit;
    if (!downloader.set_connection(server_name, zel_update_server_port(use_tls), use_tls)) {
        note_download_failure(downloader);
        return 0;
    }
    if (!downloader.download(server_name, path)) {
        note_download_failure(downloader);
        if (downloader.body_limit_exceeded())
            report_about("the compressed list '", path, "' passes 16777216 bytes; it is refused unread.");
        return 0;
    }
    // Kept for the Content-Encoding hint, which can only be given after verification or decoding
    // fails.
    held_encoding_.assign(downloader.content_encoding());
    return 1;
}

int http_fetch_remote_manifest_data::fetch_signed(const char* server_name, const char* path)
{
    quon_string_buffer signature_path;
    signature_path.append(path);
    signature_path.append(zel_signature_suffix);
    unsigned char signature[zel_signature_bytes];
    if (!fetch_signed_pair(server_name, path, signature_path.c_str(), signature))
        return -1;
    // The signature is checked over the compressed bytes exactly as received, before any of them
    // are inflated.
    if (!zel_verify_signature(*signing_key, held_, (size_t)held_length_, signature, sizeof(signature))) {
        // A cache that took the two at different moments serves a pair
        // from two releases until the older one expires; a moment later
        // both are usually of the same release again.
        quon_string_buffer text;
        text.append("Warning in http_fetch_remote_manifest_data::fetch(), the list '");
        text.append(path);
        text.append("' does not match its signature; fetching both again in 2 seconds.");
        quon_log(text.c_str(), QUON_LOG_PWARN, QUON_UPDATER);
        // Exactly one retry: fetch_signed_pair downloads both the signature and the list again.
        quon_sleep_mseconds(remote_manifest_signature_retry_ms);
        if (!fetch_signed_pair(server_name, path, signature_path.c_str(), signature))
            return -1;
        if (!zel_verify_signature(*signing_key, held_, (size_t)held_length_, signature, sizeof(signature))) {
            text.assign("' and its signature '");
            text.append(signature_path.c_str());
            text.append("' do not match, also when fetched again 2 seconds later: a cache may serve the two at "
                        "different ages (give them the same cache time), or the list was changed or signed with "
                        "another key; it is refused.");
            note_failure("it does not match its signature.");
            report_about("the list '", path, text.c_str());
            if (held_encoding_.length())
                explain_content_encoding(held_encoding_.c_str());
            return -1;
        }
    }

    // Verified: the body goes through the same inflate and splitter as an
    // unsigned one.
    if (!download_data_callback(held_, held_length_) || finish_list() < 0) {
        if (content_refused_ && held_encoding_.length())
            explain_content_encoding(held_encoding_.c_str());
        return -1;
    }
    // Checked again after the list, because a signed list with no entry never reaches the check in
    // check_signed_line.
    if (!version_ || !expires_) {
        note_failure("it lacks its version or expiry line.");
        report_about("the signed list '", path,
                     !version_ ? "' has no \"# manifest-version N\" line; it is refused."
                               : "' has no \"# manifest-expires YYYY-MM-DDTHH:MM:SSZ\" line; it is refused.");
        destroy_entries();
        return -1;
    }
    return count_;
}

int http_fetch_remote_manifest_data::hold_signed_data(const char* bytes, int length)
{
    if (length <= 0)
        return 1;
    // Written as a subtraction so that held_length_ + length cannot overflow.
    if (length > zel_signed_manifest_limit - held_length_)
        return 0;  // the downloader's limit stops it first
    if (held_length_ + length > held_capacity_) {
        // For example, with no buffer and 70000 bytes needed, the capacity goes 65536, then
        // 131072. Once it passes half the limit, the next step is the limit itself.
        int capacity = held_capacity_ ? held_capacity_ : held_initial_capacity;
        while (capacity < held_length_ + length)
            capacity = capacity > zel_signed_manifest_limit / 2 ? zel_signed_manifest_limit : capacity * 2;
        char* grown = (char*)realloc(held_, (size_t)capacity);
        // On failure held_ keeps its old block, which reset or fetch frees later.
        if (!grown) {
            note_failure("there was not enough memory to hold it.");
            quon_log("Error in http_fetch_remote_manifest_data::hold_signed_data(), out of memory.",
                     QUON_LOG_HARDFAIL, QUON_UPDATER);
            return 0;
        }
        held_ = grown;
        held_capacity_ = capacity;
    }
    memcpy(held_ + held_length_, bytes, (size_t)length);
    held_length_ += length;
    return 1;
}

// Header lines count only before the first entry, and each may appear once. An entry before both
// headers, or with a hash that is not SHA-256 hexadecimal, refuses the list. Returns 1 to accept
// the line, 0 to refuse the list.
int http_fetch_remote_manifest_data::check_signed_line(const char* line, const zel_file_manifest_entry* entry)
{
    if (entry) {
        if (!seen_entry_ && (!version_ || !expires_)) {
            report_about("the signed list gives its first entry '", entry->name,
                         !version_ ? "' before a \"# manifest-version N\" line; it is refused."
                                   : "' before a \"# manifest-expires YYYY-MM-DDTHH:MM:SSZ\" line; it is refused.");
            return 0;
        }
        seen_entry_ = true;
        if (!zel_is_sha256_hex(entry->hash)) {
            report_about("the signed list gives '", entry->name,
                         "' a hash that is not a SHA-256 (64 lowercase hexadecimal digits); it is refused.");
            return 0;
        }
        return 1;
    }
    // Past the first entry, comment lines are only comments.
    if (seen_entry_)
        return 1;
    int64_t value = 0;
    int kind = zel_parse_signed_header_line(line, &value);
    if (kind == zel_header_none)
        return 1;
    if (kind == zel_header_malformed) {
        report_about("the signed list has a malformed header line '", line, "'; it is refused.");
        return 0;
    }
    // Any kind other than none, malformed or version fills the expiry slot.
    int64_t* slot = kind == zel_header_version ? &version_ : &expires_;
    // Zero marks a slot not yet set, so a second line of the same header is refused.
    if (*slot) {
        report_about("the signed list repeats its header line '", line, "'; it is refused.");
        return 0;
    }
    *slot = value;
    return 1;
}
