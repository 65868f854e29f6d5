#include "http/http_downloader.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "base/file_utils.h"
#include "base/log.h"
#include "base/threads.h"
#include "http/http_processor.h"

namespace {

void report(const char* text, int level)
{
    quon_log(text, level, QUON_HTTP_DOWNLOAD);
}

void report_with_path(const char* before, const char* path, const char* after)
{
    quon_string_buffer text;
    text.append(before);
    text.append(path);
    text.append(after);
    report(text.c_str(), QUON_LOG_SOFTFAIL);
}

// Interim answers (100 Continue, 103 Early Hints) precede the final one;
// 101 would switch to another protocol, which a GET never asks for.
bool is_interim(int status)
{
    return status >= 100 && status <= 199 && status != 101;
}

const int status_partial_content = 206;
const int status_range_not_satisfiable = 416;

// Codes of a connection that never reached the server, as opposed to one
// it broke off.
bool means_unreachable(int code)
{
    return code == QUON_NET_ERROR_REFUSED || code == QUON_NET_ERROR_HOST_UNREACHABLE ||
           code == QUON_NET_ERROR_NETWORK_UNREACHABLE || code == QUON_NET_ERROR_HOST_DOWN ||
           code == QUON_NET_ERROR_NETWORK_DOWN || code == QUON_NET_ERROR_TIMEOUT;
}

// Digits only, as a value no larger than INT_MAX; the text after them in
// *end. False for no digit or a larger value.
bool parse_count(const char* text, int* value, const char** end)
{
    int64_t total = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; p++) {
        total = total * 10 + (*p - '0');
        if (total > INT_MAX)
            return false;
    }
    *value = (int)total;
    *end = p;
    return p > text;
}

// A Content-Range value "bytes FIRST-LAST/TOTAL" (RFC 9110 14.4), the unit
// in any case; false for any other form, "*" as the total included.
bool parse_content_range(const char* value, int* first, int* last, int* total)
{
    while (*value == ' ' || *value == '\t')
        value++;
    if (strncasecmp(value, "bytes ", 6) != 0)
        return false;
    const char* p = value + 6;
    while (*p == ' ')
        p++;
    if (!parse_count(p, first, &p) || *p++ != '-' || !parse_count(p, last, &p) || *p++ != '/' ||
        !parse_count(p, total, &p))
        return false;
    while (*p == ' ' || *p == '\t')
        p++;
    return *p == 0;
}

// The body bytes of the last floor window, at one-second steps: the count
// the transfer had reached at the start of each of the last seconds, the
// window's first included.
class rate_floor {
public:
    explicit rate_floor(int64_t start_ms) : start_ms_(start_ms), second_(0) { counts_[0] = 0; }

    // False once some whole window since the start has moved fewer bytes
    // than the floor; bytes is the body count so far.
    bool holds(int64_t now_ms, int64_t bytes)
    {
        int64_t second = (now_ms - start_ms_) / 1000;
        // Seconds without a look start where the next look finds the count:
        // the window then holds fewer bytes than it may have, never more.
        for (; second_ < second; second_++)
            counts_[(second_ + 1) % slots] = bytes;
        if (second < window_s)
            return true;
        return bytes - counts_[(second - window_s) % slots] >= (int64_t)quon_http_floor_bytes_per_s * window_s;
    }

private:
    static const int window_s = quon_http_floor_window_ms / 1000;
    static const int slots = window_s + 1;
    int64_t start_ms_;
    int64_t second_;
    int64_t counts_[slots];
};

}  // namespace

quon_http_downloader::quon_http_downloader()
    : max_body_bytes(-1),
      resume_offset(0),
      resume_total(0),
      sync_interval(0),
      sync_callback(nullptr),
      data_callback(nullptr),
      progress_callback(nullptr),
      header_callback(nullptr),
      context(nullptr),
      mode_(mode_callback),
      use_tls_(0),
      port_(0),
      output_file_(nullptr),
      output_buffer_(nullptr),
      expected_length_(-1),
      received_(0),
      transferred_(0),
      status_(0),
      written_back_(0),
      next_sync_(0),
      response_complete_(false),
      body_limit_exceeded_(false),
      resumed_(false),
      content_range_lines_(0),
      failure_kind_(quon_http_no_failure)
{
    memset(&address_, 0, sizeof(address_));
}

quon_http_downloader::~quon_http_downloader()
{
    finish_output_file();
    free(output_buffer_);
}

bool quon_http_downloader::finish_output_file()
{
    if (!output_file_)
        return true;
    bool flushed = fflush(output_file_) == 0;
    int saved = errno;
    // The syncer's descriptor is the file's: it must be done before the close.
    bool synced = syncer_.stop();
    bool closed = fclose(output_file_) == 0;
    output_file_ = nullptr;
    if (!flushed)
        errno = saved;
    else if (closed && !synced)
        errno = EIO;
    return flushed && synced && closed;
}

int quon_http_downloader::durable_trampoline(void* downloader, int64_t durable)
{
    quon_http_downloader& self = *(quon_http_downloader*)downloader;
    return self.sync_callback ? self.sync_callback(self.context, (int)durable) : 1;
}

int quon_http_downloader::set_connection(const char* host, int port, int use_tls)
{
    if (!host) {
        report("Error in quon_http_downloader::set_connection(), NULL host name.", QUON_LOG_SANITY);
        return 0;
    }
    use_tls_ = use_tls;
    port_ = port;
    host_.assign(host);
    failure_.clear();
    failure_kind_ = quon_http_no_failure;
    if (quon_resolve_host(host, &address_))
        return 1;
    note_failure(quon_http_failed_unreachable, "the server's name could not be resolved.");
    return 0;
}

int quon_http_downloader::download(const char* host, const char* path, const char* destination)
{
    if (!host) {
        report("Error in quon_http_downloader::download(), NULL host.", QUON_LOG_SANITY);
        return 0;
    }
    if (!path) {
        report("Error in quon_http_downloader::download(), NULL path.", QUON_LOG_SANITY);
        return 0;
    }
    if (!destination) {
        report("Error in quon_http_downloader::download(), NULL destination file name.", QUON_LOG_SANITY);
        return 0;
    }
    if (data_callback) {
        report("Error in quon_http_downloader::download(), attempt to do file based download after setting data "
               "callback.",
               QUON_LOG_SANITY);
        return 0;
    }
    destination_.assign(destination);
    return download(host, path);
}

void quon_http_downloader::note_failure(quon_http_failure_kind kind, const char* why)
{
    if (failure_kind_ != quon_http_no_failure)
        return;
    failure_kind_ = kind;
    failure_.assign(why);
}

void quon_http_downloader::note_disk_failure()
{
    char text[160];
    char detail[96];
    snprintf(text, sizeof(text), "cannot write to the disk: %s.", strerror_r(errno, detail, sizeof(detail)));
    note_failure(quon_http_failed_disk, text);
}

void quon_http_downloader::note_network_failure(int code, const char* why)
{
    // Refused or unroutable before a byte arrived: there was never a
    // server at the other end.
    if (status_ == 0 && transferred_ == 0 && means_unreachable(code))
        note_failure(quon_http_failed_unreachable, "could not connect to the server.");
    note_failure(quon_http_failed_connection_lost, why);
}

void quon_http_downloader::note_connect_failure()
{
    const char* reason = socket_.handshake_failure();
    if (!*reason) {
        note_failure(quon_http_failed_unreachable, "could not connect to the server.");
        return;
    }
    // The verifier's reason is what an operator needs to mend the server.
    quon_string_buffer text;
    text.set_quiet(1);
    text.append("no secure connection could be made: ");
    text.append(reason);
    text.append(".");
    note_failure(quon_http_failed_tls, text.c_str());
}

void quon_http_downloader::note_status(int status)
{
    char text[64];
    snprintf(text, sizeof(text), "the server answered with status %d.", status);
    note_failure(quon_http_failed_status, text);
}

int quon_http_downloader::fail_and_close(const char* message)
{
    report(message, QUON_LOG_SOFTFAIL);
    socket_.close();
    finish_output_file();
    return 0;
}

int quon_http_downloader::read_some(char* buffer, int size)
{
    // While data streams in, a read finds some ready: waiting in select
    // first would cost a system call per slice for nothing.
    int count = socket_.nonblocking_read(buffer, size);
    if (count != 0)
        return count;
    return socket_.blocking_read(buffer, size, quon_http_read_timeout_ms);
}

int quon_http_downloader::download(const char* host, const char* path)
{
    if (destination_.length() == 0 && !data_callback) {
        report("Error in quon_http_downloader::download(), NULL destination file name and NULL download data "
               "callback.",
               QUON_LOG_SANITY);
        return 0;
    }
    mode_ = data_callback ? mode_callback : mode_file;
    if (resume_offset < 0 || (resume_offset > 0 && (mode_ != mode_file || resume_total < resume_offset))) {
        report("Error in quon_http_downloader::download(), a resumed download needs a destination file and a total "
               "no smaller than its offset.",
               QUON_LOG_SANITY);
        return 0;
    }
    received_ = 0;
    transferred_ = 0;
    status_ = 0;
    expected_length_ = -1;
    response_complete_ = false;
    body_limit_exceeded_ = false;
    resumed_ = false;
    content_range_lines_ = 0;
    content_range_.clear();
    content_encoding_.clear();
    path_.assign(path);
    failure_.clear();
    failure_kind_ = quon_http_no_failure;

    if (use_tls_) {
        socket_.enable_ssl();
        // The certificate must name the host we resolved and connect to.
        socket_.set_expected_host(host_.length() ? host_.c_str() : host);
    } else {
        socket_.disable_ssl();
    }
    if (socket_.blocking_connect(address_, port_, quon_http_connect_timeout_ms) < 1) {
        note_connect_failure();
        report("Error in quon_http_downloader::download(), connect failed.", QUON_LOG_PWARN);
        return 0;
    }

    char range_line[64];
    quon_http_data_processor_oline processor;
    processor.context = this;
    processor.callback_message_received = callback_message_received;
    processor.callback_content_data_received = callback_content_data_received;
    processor.callback_message_complete = callback_message_complete;
    processor.callback_close = callback_close;
    processor.callback_header_line = callback_header_line;
    processor.callback_content_body_get_tx_data = callback_content_body_get_tx_data;
    processor.want_close = 1;
    if (resume_offset > 0) {
        snprintf(range_line, sizeof(range_line), "Range: bytes=%d-\r\n", resume_offset);
        processor.extra_request_lines = range_line;
    }
    if (!processor.start_http_GET(host, path)) {
        note_failure(quon_http_failed_request, "the request could not be made.");
        return fail_and_close("Error in quon_http_downloader::download(), unable to start HTTP GET?");
    }

    char buffer[quon_http_transfer_buffer_size];
    // An attempt can end at once with nothing, so idleness is time since the
    // last byte moved, not a count of empty attempts.
    int64_t last_progress_ms = quon_monotonic_ms();
    rate_floor floor(last_progress_ms);
    while (socket_.poll_state() == QUON_TCP_CONNECTED) {
        int count = processor.get_tx_data(buffer, sizeof(buffer));
        if (count <= 0)
            break;
        for (int written = 0; written < count;) {
            int result = socket_.blocking_write(buffer + written, count - written, quon_http_write_timeout_ms);
            if (result < 0) {
                note_network_failure(socket_.error(), "the connection was lost while sending the request.");
                return fail_and_close("Error in quon_http_downloader::download(), blocking write failed.");
            }
            if (result == 0) {
                // A peer that takes nothing for the whole idle limit is gone.
                if (quon_monotonic_ms() - last_progress_ms >= quon_http_idle_limit_ms) {
                    note_failure(quon_http_failed_idle, "the server took nothing for 30 seconds.");
                    return fail_and_close(
                        "Error in quon_http_downloader::download(), nothing could be sent for 30 seconds, timed "
                        "out.");
                }
                continue;
            }
            last_progress_ms = quon_monotonic_ms();
            written += result;
        }
    }

    while (socket_.poll_state() != QUON_TCP_UNCONNECTED) {
        int count = read_some(buffer, sizeof(buffer));
        if (count >= 0) {
            int64_t now = quon_monotonic_ms();
            if (count > 0)
                last_progress_ms = now;
            if (now - last_progress_ms >= quon_http_idle_limit_ms) {
                note_failure(quon_http_failed_idle, "nothing arrived for 30 seconds.");
                return fail_and_close(
                    "Error in quon_http_downloader::download(), nothing received for 30 seconds, timed out.");
            }
            // Measured before this read's bytes count: a slice that arrives
            // after a minute of trickle does not excuse the minute.
            if (!floor.holds(now, transferred_)) {
                note_failure(quon_http_failed_too_slow, "the server sent less than 1 KiB a second for a minute.");
                return fail_and_close("Error in quon_http_downloader::download(), fewer than 1024 body bytes a "
                                      "second arrived over 60 seconds, too slow.");
            }
        }
        if (count == 0)
            continue;
        if (count > 0) {
            int result = processor.receive_data(buffer, count);
            // Bytes after the one response we asked for, in the same read,
            // are the server's fault but cannot undo that response.
            if (result < 0 && response_complete_)
                break;
            if (result < 0) {
                // A callback that stopped the transfer has said why already.
                note_failure(quon_http_failed_protocol, "the server's answer is not valid HTTP.");
                return fail_and_close("Error in quon_http_downloader::download(), http data fetch failed.");
            }
            if (result == 0)
                break;
            continue;
        }
        if (socket_.read_error() == 0)
            break;  // the server closed the connection cleanly
        note_network_failure(socket_.read_error(), "the connection was lost.");
        bool all_received = received_ == expected_length_;
        if (progress_callback) {
            report(all_received ? "Error in quon_http_downloader::download(), blocking read failed but all data "
                                  "received."
                                : "Error in quon_http_downloader::download(), blocking read failed, not all bytes "
                                  "read.",
                   QUON_LOG_SOFTFAIL);
        } else if (all_received) {
            report("Error in quon_http_downloader::download(), blocking read failed but file seems ok.  Keeping "
                   "file.",
                   QUON_LOG_SOFTFAIL);
        } else {
            report("Error in quon_http_downloader::download(), blocking read failed, unknown file state.  Deleting "
                   "file.",
                   QUON_LOG_SOFTFAIL);
            // Only a file this download is writing: one it never opened (no
            // status 200 yet, or callback mode) may hold someone's data.
            if (output_file_) {
                finish_output_file();
                quon_unlink(destination_.c_str());
            }
        }
        socket_.close();
        finish_output_file();
        return 0;
    }
    socket_.close();
    // A body that ends with the connection is only whole once it is on disk.
    if (!finish_output_file()) {
        note_disk_failure();
        report("Error in quon_http_downloader::download(), unable to write all data to disk.  Bailing.",
               QUON_LOG_SOFTFAIL);
        return 0;
    }
    return 1;
}

bool quon_http_downloader::partial_answer_fits(const quon_http_data_processor_oline* processor)
{
    int first = 0, last = 0, total = 0;
    bool fits = content_range_lines_ == 1 && parse_content_range(content_range_.c_str(), &first, &last, &total) &&
                first == resume_offset && total == resume_total && last == total - 1 &&
                (processor->content_length() < 0 || processor->content_length() == total - first);
    if (fits)
        return true;
    quon_string_buffer text;
    text.set_quiet(1);
    text.append("Warning in quon_http_downloader::callback_message_received(), the partial answer for '");
    text.append_printable(path_.c_str());
    text.append("' does not continue it at byte ");
    text.append_int(resume_offset);
    text.append(" of ");
    text.append_int(resume_total);
    if (content_range_lines_ == 1) {
        text.append(" (Content-Range: ");
        text.append_printable(content_range_.c_str());
        text.append(", Content-Length: ");
        text.append_int(processor->content_length());
        text.append(").");
    } else {
        text.append(content_range_lines_ ? " (more than one Content-Range)." : " (no Content-Range).");
    }
    report(text.c_str(), QUON_LOG_SOFTFAIL);
    note_failure(quon_http_failed_range, "the server's partial answer does not fit the file.");
    return false;
}

int quon_http_downloader::open_destination(const quon_http_data_processor_oline* processor)
{
    int status = processor->status();
    bool resuming = resume_offset > 0;
    if (resuming && status == status_partial_content) {
        if (!partial_answer_fits(processor))
            return 0;
        finish_output_file();
        output_file_ = quon_fopen_continue(destination_.c_str(), resume_offset);
        resumed_ = output_file_ != nullptr;
        received_ = resume_offset;
        expected_length_ = resume_total;
    } else if (resuming && status == status_range_not_satisfiable) {
        note_failure(quon_http_failed_range, "the server cannot continue the file where it stopped.");
        return 0;
    } else if (status != 200) {
        note_status(status);
        report_with_path("Warning in quon_http_downloader::callback_message_received(), download failed for "
                         "file '",
                         destination_.c_str(), "'.  Aborting download.");
        return 0;
    } else {
        // Whatever the destination held is about to go; a record of how much
        // of it was durable must go first.
        if (sync_callback && !sync_callback(context, 0)) {
            note_failure(quon_http_failed_disk, "cannot record the download's progress on the disk.");
            return 0;
        }
        finish_output_file();
        output_file_ = quon_fopen_write_nofollow(destination_.c_str());
    }
    written_back_ = received_;
    next_sync_ = sync_interval > 0 ? (received_ / sync_interval + 1) * sync_interval : INT_MAX;
    if (!output_file_) {
        note_disk_failure();
        report_with_path("Warning in quon_http_downloader::callback_message_received(), unable to open output file '",
                         destination_.c_str(), "'.  Aborting download.");
        return 0;
    }
    // stdio would pick a buffer of the file system's block size and write
    // each slice in two; this one gathers slices into larger writes.
    if (!output_buffer_)
        output_buffer_ = (char*)malloc(quon_http_file_buffer_size);
    if (output_buffer_)
        setvbuf(output_file_, output_buffer_, _IOFBF, quon_http_file_buffer_size);
    return 1;
}

int quon_http_downloader::callback_message_received(quon_http_data_processor_oline* processor, void* downloader)
{
    quon_http_downloader& self = *(quon_http_downloader*)downloader;
    // Anything after the one response we asked for is ignored; it must not
    // reopen (and so empty) the file just written.
    if (self.response_complete_)
        return 1;
    int status = processor->status();
    if (is_interim(status))
        return 1;
    self.status_ = status;
    self.content_encoding_.assign(processor->content_encoding());
    bool partial = status == status_partial_content && self.resume_offset > 0;
    if (status != 200 && !partial)
        self.report_status(processor);
    self.received_ = 0;
    self.expected_length_ = processor->content_length();
    if (self.mode_ == mode_file)
        return self.open_destination(processor);
    if (status == 200)
        return 1;
    self.note_status(status);
    report("Warning in quon_http_downloader::callback_message_received(), download failed in callback mode.",
           QUON_LOG_SOFTFAIL);
    return 0;
}

int quon_http_downloader::write_to_destination(const char* data, int count)
{
    if (!output_file_) {
        report("Warning in quon_http_downloader::callback_content_data_received(), attempt to download data via "
               "callback, only no callback set.",
               QUON_LOG_SOFTFAIL);
        return 0;
    }
    if (fwrite(data, 1, (size_t)count, output_file_) < (size_t)count) {
        note_disk_failure();
        report("Warning in quon_http_downloader::callback_content_data_received(), unable to write all data to "
               "disk.  Bailing.",
               QUON_LOG_SOFTFAIL);
        return 0;
    }
    received_ += count;
    if (sync_interval > 0 && received_ >= next_sync_) {
        next_sync_ = (received_ / sync_interval + 1) * sync_interval;
        // The first sync starts the thread; without one the transfer waits
        // for each sync itself.
        if (!syncer_.running())
            syncer_.start(fileno(output_file_), durable_trampoline, this);
        bool synced = syncer_.running() ? fflush(output_file_) == 0 : quon_sync_file_data(output_file_) != 0;
        if (!synced) {
            note_disk_failure();
            report("Warning in quon_http_downloader::callback_content_data_received(), unable to sync the data to "
                   "disk.  Bailing.",
                   QUON_LOG_SOFTFAIL);
            return 0;
        }
        if (syncer_.running()) {
            syncer_.request(received_);
        } else if (!durable_trampoline(this, received_)) {
            note_failure(quon_http_failed_disk, "cannot record the download's progress on the disk.");
            return 0;
        }
        written_back_ = received_;
    } else if (sync_interval <= 0 && received_ - written_back_ >= quon_http_writeback_interval) {
        // Without syncs of its own the file still goes to the disk as it
        // grows: a caller that syncs it at the end then has little left to
        // wait for.
        quon_start_writeback(output_file_, written_back_, received_ - written_back_);
        written_back_ = received_;
    }
    return 1;
}

int quon_http_downloader::callback_content_data_received(quon_http_data_processor_oline*, void* downloader,
                                                         const char* data, int count)
{
    quon_http_downloader& self = *(quon_http_downloader*)downloader;
    if (self.response_complete_)
        return 1;
    if (count < 1)
        return 0;
    if (self.syncer_.running() && self.syncer_.failed()) {
        self.note_failure(quon_http_failed_disk, "cannot record the download's progress on the disk.");
        report("Warning in quon_http_downloader::callback_content_data_received(), unable to sync the data to disk.  "
               "Bailing.",
               QUON_LOG_SOFTFAIL);
        return 0;
    }
    if (self.transferred_ == 0 && self.progress_callback)
        self.progress_callback(self.context, self.received_, self.expected_length_);
    // received_ counts in an int, so no body may pass INT_MAX bytes.
    int limit = self.max_body_bytes >= 0 ? self.max_body_bytes : INT_MAX;
    if (count > limit - self.received_) {
        self.body_limit_exceeded_ = true;
        char text[200];
        snprintf(text, sizeof(text), "the server sent more than %d bytes.", limit);
        self.note_failure(quon_http_failed_body_limit, text);
        snprintf(text, sizeof(text),
                 "Error in quon_http_downloader::callback_content_data_received(), body passes the expected %d "
                 "bytes, aborting download.",
                 limit);
        report(text, QUON_LOG_SOFTFAIL);
        return 0;
    }
    int result;
    if (self.mode_ == mode_callback) {
        result = self.data_callback(self.context, data, count);
        self.received_ += count;
        if (!result)
            self.note_failure(quon_http_failed_refused, "what the server sent was refused.");
    } else {
        result = self.write_to_destination(data, count);
        if (!result)
            return 0;
    }
    self.transferred_ += count;
    if (self.progress_callback)
        self.progress_callback(self.context, self.received_, self.expected_length_);
    return result;
}

int quon_http_downloader::callback_message_complete(quon_http_data_processor_oline* processor, void* downloader,
                                                    int)
{
    quon_http_downloader& self = *(quon_http_downloader*)downloader;
    if (self.response_complete_ || is_interim(processor->status()))
        return 1;
    // Buffered data must reach the file; a failure here is a write error.
    if (!self.finish_output_file()) {
        self.note_disk_failure();
        report("Warning in quon_http_downloader::callback_message_complete(), unable to write all data to disk.  "
               "Bailing.",
               QUON_LOG_SOFTFAIL);
        return 0;
    }
    self.response_complete_ = true;
    return 1;
}

void quon_http_downloader::report_status(const quon_http_data_processor_oline* processor)
{
    quon_string_buffer text;
    text.set_quiet(1);
    text.append("Warning in quon_http_downloader::callback_message_received(), the server answered ");
    text.append_int(processor->status());
    text.append_char(' ');
    text.append_printable(processor->reason());
    text.append(" for '");
    text.append_printable(path_.c_str());
    text.append("'.");
    report(text.c_str(), QUON_LOG_SOFTFAIL);
}

void quon_http_downloader::callback_header_line(quon_http_data_processor_oline* processor, void* downloader,
                                                const char* line)
{
    quon_http_downloader& self = *(quon_http_downloader*)downloader;
    if (self.response_complete_ || is_interim(processor->status()))
        return;
    static const char content_range[] = "Content-Range:";
    if (self.resume_offset > 0 && strncasecmp(line, content_range, sizeof(content_range) - 1) == 0) {
        self.content_range_lines_++;
        self.content_range_.set_quiet(1);
        self.content_range_.assign(line + sizeof(content_range) - 1);
    }
    if (self.header_callback)
        self.header_callback(self.context, line);
}

void quon_http_downloader::callback_close(quon_http_data_processor_oline*, void* downloader)
{
    ((quon_http_downloader*)downloader)->socket_.close();
}

int quon_http_downloader::callback_content_body_get_tx_data(quon_http_data_processor_oline*, void*, char*, int)
{
    report("Error in quon_http_downloader::callback_content_body_get_tx_data(), this callback should never be "
           "invoked.",
           QUON_LOG_SANITY);
    return -1;
}
