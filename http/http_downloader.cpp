#include "http/http_downloader.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "base/file_utils.h"
#include "base/log.h"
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

// Text the server chose goes into the log with its control bytes as "?".
void append_printable(quon_string_buffer& text, const char* from)
{
    for (const unsigned char* p = (const unsigned char*)from; p && *p; p++)
        text.append_char(*p < 0x20 || *p == 0x7f ? '?' : (char)*p);
}

// Interim answers (100 Continue, 103 Early Hints) precede the final one;
// 101 would switch to another protocol, which a GET never asks for.
bool is_interim(int status)
{
    return status >= 100 && status <= 199 && status != 101;
}

// Codes of a connection that never reached the server, as opposed to one
// it broke off.
bool means_unreachable(int code)
{
    return code == QUON_NET_ERROR_REFUSED || code == QUON_NET_ERROR_HOST_UNREACHABLE ||
           code == QUON_NET_ERROR_NETWORK_UNREACHABLE || code == QUON_NET_ERROR_HOST_DOWN ||
           code == QUON_NET_ERROR_NETWORK_DOWN || code == QUON_NET_ERROR_TIMEOUT;
}

// The idle limit runs on this clock, which no change of the wall clock moves.
int64_t monotonic_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

quon_http_downloader::quon_http_downloader()
    : max_body_bytes(-1),
      data_callback(nullptr),
      progress_callback(nullptr),
      header_callback(nullptr),
      context(nullptr),
      use_tls_(0),
      port_(0),
      output_file_(nullptr),
      expected_length_(-1),
      received_(0),
      status_(0),
      written_back_(0),
      response_complete_(false),
      body_limit_exceeded_(false),
      server_unreachable_(false)
{
    memset(&address_, 0, sizeof(address_));
}

quon_http_downloader::~quon_http_downloader()
{
    finish_output_file();
}

bool quon_http_downloader::finish_output_file()
{
    if (!output_file_)
        return true;
    bool flushed = fflush(output_file_) == 0;
    bool closed = fclose(output_file_) == 0;
    output_file_ = nullptr;
    return flushed && closed;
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
    server_unreachable_ = false;
    if (quon_resolve_host(host, &address_))
        return 1;
    note_failure("the server's name could not be resolved.");
    server_unreachable_ = true;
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

void quon_http_downloader::note_failure(const char* why)
{
    if (failure_.length() == 0)
        failure_.assign(why);
}

void quon_http_downloader::note_disk_failure()
{
    char text[160];
    char detail[96];
    snprintf(text, sizeof(text), "cannot write to the disk: %s.", strerror_r(errno, detail, sizeof(detail)));
    note_failure(text);
}

void quon_http_downloader::note_network_failure(int code, const char* why)
{
    // Refused or unroutable before a byte arrived: there was never a
    // server at the other end.
    if (failure_.length() == 0 && received_ == 0 && expected_length_ < 0 && means_unreachable(code)) {
        server_unreachable_ = true;
        why = "could not connect to the server.";
    }
    note_failure(why);
}

void quon_http_downloader::note_status(int status)
{
    char text[64];
    snprintf(text, sizeof(text), "the server answered with status %d.", status);
    note_failure(text);
}

int quon_http_downloader::fail_and_close(const char* message)
{
    report(message, QUON_LOG_SOFTFAIL);
    socket_.close();
    finish_output_file();
    return 0;
}

int quon_http_downloader::download(const char* host, const char* path)
{
    if (destination_.length() == 0 && !data_callback) {
        report("Error in quon_http_downloader::download(), NULL destination file name and NULL download data "
               "callback.",
               QUON_LOG_SANITY);
        return 0;
    }
    received_ = 0;
    status_ = 0;
    expected_length_ = -1;
    response_complete_ = false;
    body_limit_exceeded_ = false;
    content_encoding_.clear();
    path_.assign(path);
    failure_.clear();
    server_unreachable_ = false;

    if (use_tls_) {
        socket_.enable_ssl();
        // The certificate must name the host we resolved and connect to.
        socket_.set_expected_host(host_.length() ? host_.c_str() : host);
    } else {
        socket_.disable_ssl();
    }
    if (socket_.blocking_connect(address_, port_, quon_http_connect_timeout_ms) < 1) {
        note_failure("could not connect to the server.");
        server_unreachable_ = true;
        report("Error in quon_http_downloader::download(), connect failed.", QUON_LOG_PWARN);
        return 0;
    }

    quon_http_data_processor_oline processor;
    processor.context = this;
    processor.callback_message_received = callback_message_received;
    processor.callback_content_data_received = callback_content_data_received;
    processor.callback_message_complete = callback_message_complete;
    processor.callback_close = callback_close;
    if (header_callback)
        processor.callback_header_line = callback_header_line;
    processor.callback_content_body_get_tx_data = callback_content_body_get_tx_data;
    processor.want_close = 1;
    if (!processor.start_http_GET(host, path)) {
        note_failure("the request could not be made.");
        return fail_and_close("Error in quon_http_downloader::download(), unable to start HTTP GET?");
    }

    char buffer[quon_http_transfer_buffer_size];
    // An attempt can end at once with nothing, so idleness is time since the
    // last byte moved, not a count of empty attempts.
    int64_t last_progress_ms = monotonic_ms();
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
                if (monotonic_ms() - last_progress_ms >= quon_http_idle_limit_ms) {
                    note_failure("the server took nothing for 30 seconds.");
                    return fail_and_close(
                        "Error in quon_http_downloader::download(), nothing could be sent for 30 seconds, timed "
                        "out.");
                }
                continue;
            }
            last_progress_ms = monotonic_ms();
            written += result;
        }
    }

    while (socket_.poll_state() != QUON_TCP_UNCONNECTED) {
        int count = socket_.blocking_read(buffer, sizeof(buffer), quon_http_read_timeout_ms);
        if (count == 0) {
            if (monotonic_ms() - last_progress_ms >= quon_http_idle_limit_ms) {
                note_failure("nothing arrived for 30 seconds.");
                return fail_and_close(
                    "Error in quon_http_downloader::download(), nothing received for 30 seconds, timed out.");
            }
            continue;
        }
        if (count > 0) {
            last_progress_ms = monotonic_ms();
            int result = processor.receive_data(buffer, count);
            // Bytes after the one response we asked for, in the same read,
            // are the server's fault but cannot undo that response.
            if (result < 0 && response_complete_)
                break;
            if (result < 0) {
                // A callback that stopped the transfer has said why already.
                note_failure("the server's answer is not valid HTTP.");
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
    if (status != 200)
        self.report_status(processor);
    if (self.destination_.length()) {
        self.received_ = 0;
        self.expected_length_ = processor->content_length();
        if (!self.data_callback) {
            if (status != 200) {
                self.note_status(status);
                report_with_path("Warning in quon_http_downloader::callback_message_received(), download failed for "
                                 "file '",
                                 self.destination_.c_str(), "'.  Aborting download.");
                return 0;
            }
            self.finish_output_file();
            self.output_file_ = quon_fopen_write_nofollow(self.destination_.c_str());
            self.written_back_ = 0;
            if (!self.output_file_) {
                self.note_disk_failure();
                report_with_path("Warning in quon_http_downloader::callback_message_received(), unable to open "
                                 "output file '",
                                 self.destination_.c_str(), "'.  Aborting download.");
                return 0;
            }
            return 1;
        }
    } else if (!self.data_callback) {
        report("Error in quon_http_downloader::callback_message_received(), NULL destination file name and NULL "
               "download data callback.",
               QUON_LOG_SANITY);
        return 0;
    } else {
        self.received_ = 0;
        self.expected_length_ = processor->content_length();
    }
    if (status == 200)
        return 1;
    self.note_status(status);
    report("Warning in quon_http_downloader::callback_message_received(), download failed in callback mode.",
           QUON_LOG_SOFTFAIL);
    return 0;
}

int quon_http_downloader::callback_content_data_received(quon_http_data_processor_oline*, void* downloader,
                                                         const char* data, int count)
{
    quon_http_downloader& self = *(quon_http_downloader*)downloader;
    if (self.response_complete_)
        return 1;
    if (count < 1)
        return 0;
    if (self.received_ == 0 && self.progress_callback)
        self.progress_callback(self.context, 0, self.expected_length_);
    // received_ counts in an int, so no body may pass INT_MAX bytes.
    int limit = self.max_body_bytes >= 0 ? self.max_body_bytes : INT_MAX;
    if (count > limit - self.received_) {
        self.body_limit_exceeded_ = true;
        char text[200];
        snprintf(text, sizeof(text), "the server sent more than %d bytes.", limit);
        self.note_failure(text);
        snprintf(text, sizeof(text),
                 "Error in quon_http_downloader::callback_content_data_received(), body passes the expected %d "
                 "bytes, aborting download.",
                 limit);
        report(text, QUON_LOG_SOFTFAIL);
        return 0;
    }
    int result;
    if (self.data_callback) {
        result = self.data_callback(self.context, data, count);
        self.received_ += count;
        if (!result)
            self.note_failure("what the server sent was refused.");
    } else if (!self.output_file_) {
        report("Warning in quon_http_downloader::callback_content_data_received(), attempt to download data via "
               "callback, only no callback set.",
               QUON_LOG_SOFTFAIL);
        return 0;
    } else if (fwrite(data, 1, (size_t)count, self.output_file_) < (size_t)count) {
        self.note_disk_failure();
        report("Warning in quon_http_downloader::callback_content_data_received(), unable to write all data to "
               "disk.  Bailing.",
               QUON_LOG_SOFTFAIL);
        return 0;
    } else {
        self.received_ += count;
        result = 1;
        // The file goes to the disk as it grows: the updater fsyncs it before
        // the rename, which then has little left to wait for.
        if (self.received_ - self.written_back_ >= quon_http_writeback_interval) {
            quon_start_writeback(self.output_file_, self.written_back_, self.received_ - self.written_back_);
            self.written_back_ = self.received_;
        }
    }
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
    append_printable(text, processor->reason());
    text.append(" for '");
    append_printable(text, path_.c_str());
    text.append("'.");
    report(text.c_str(), QUON_LOG_SOFTFAIL);
}

void quon_http_downloader::callback_header_line(quon_http_data_processor_oline* processor, void* downloader,
                                                const char* line)
{
    quon_http_downloader& self = *(quon_http_downloader*)downloader;
    if (!self.response_complete_ && self.header_callback && !is_interim(processor->status()))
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
