#ifndef BRIMVALE_HTTP_HTTP_DOWNLOADER_H
#define BRIMVALE_HTTP_HTTP_DOWNLOADER_H

#include <stdio.h>

#include "base/file_syncer.h"
#include "base/string_buffer.h"
#include "net/network_socket.h"
#include "net/tcp_socket.h"

class quon_http_data_processor_oline;

// Fixed values of the downloader.
enum {
    quon_http_connect_timeout_ms = 5000,
    quon_http_write_timeout_ms = 5000,  // each write attempt
    quon_http_read_timeout_ms = 5000,   // each read attempt
    quon_http_transfer_buffer_size = 8192,  // each direction
    // A transfer during which no byte is sent or received for this long (six
    // attempts) is abandoned; a slow but moving one never is. Measured on the
    // clock: an attempt may end early with nothing (part of a TLS record, a
    // record without data, a signal).
    quon_http_idle_limit_ms = 30000,
    // The floor under a slow server: a transfer whose body moves fewer
    // bytes than this a second, on average over any window of this length
    // since the connection was made, is abandoned, so a server that
    // trickles a byte now and then cannot hold its caller for ever.
    quon_http_floor_bytes_per_s = 1024,
    quon_http_floor_window_ms = 60000,
    // File mode without sync_interval: the kernel is asked to start writing
    // the file to the disk after every this many bytes (a hint, see
    // quon_start_writeback). The syncs of a sync_interval do that job too.
    quon_http_writeback_interval = 4 * 1024 * 1024,
    // File mode: stdio's buffer for the destination. Its default, the file
    // system's block size, writes each 8 KiB slice in two calls; this one
    // gathers 32 slices into one write and still fits the processor's cache.
    quon_http_file_buffer_size = 256 * 1024,
};

// What ended a failed download, for callers that decide what to try next.
enum quon_http_failure_kind {
    quon_http_no_failure = 0,
    quon_http_failed_request,      // a bad argument or a request that could not be made
    quon_http_failed_unreachable,  // no connection: name, refusal, time-out, no route
    quon_http_failed_tls,          // the TLS handshake failed or the certificate was refused
    quon_http_failed_status,       // a final status other than 200 (or a fitting 206)
    quon_http_failed_range,        // resuming: a 416, or a 206 that does not continue the file
    quon_http_failed_protocol,     // the answer is not valid HTTP
    quon_http_failed_connection_lost,  // a read or write error on an established connection
    quon_http_failed_idle,         // nothing moved for quon_http_idle_limit_ms
    quon_http_failed_too_slow,     // below the floor of quon_http_floor_bytes_per_s
    quon_http_failed_body_limit,   // the body passed max_body_bytes
    quon_http_failed_refused,      // the data callback refused a slice
    quon_http_failed_disk,         // the destination could not be opened, written or synced
};

// Receives a slice of body data (at most 8192 bytes, in order, each byte
// once); return 1 to go on, 0 to abort the download.
typedef int (*quon_http_data_callback)(void* context, const char* data, int count);
// (context, body bytes received so far, announced length or -1).
typedef void (*quon_http_progress_callback)(void* context, int received, int expected_length);
// One header line of the final response (interim 1xx ones are left out), as
// received without its line end.
typedef void (*quon_http_header_callback)(void* context, const char* line);
// File mode with sync_interval set: the destination's first durable_bytes
// are on the disk (fdatasync'ed), or, with 0, the destination is about to
// be emptied and written from its first byte. Return 1 to go on, 0 to
// abort the download as a disk failure. Called with 0 on the downloading
// thread, with the durable counts on a thread that syncs beside it; never
// two calls at once, and none after download returns.
typedef int (*quon_http_sync_callback)(void* context, int durable_bytes);

// Fetches one resource with a single HTTP GET, either into a file or
// through data_callback, synchronously: download() returns when the
// transfer has ended. Owners set context and the callbacks directly after
// construction, call set_connection, then download once.
class quon_http_downloader {
public:
    quon_http_downloader();
    ~quon_http_downloader();
    quon_http_downloader(const quon_http_downloader&) = delete;
    quon_http_downloader& operator=(const quon_http_downloader&) = delete;

    // Stores the port and TLS choice and resolves host once. 1, or 0 when
    // the name cannot be resolved (no message) or host is null (a report).
    int set_connection(const char* host, int port, int use_tls);

    // Callback mode, or file mode with a destination stored earlier. 1 when
    // the transfer ended without a read, write or protocol error; that
    // includes a server that closed cleanly before the body was complete,
    // so a caller that needs the whole resource checks received() against
    // what it expects. 0 on any failure. Interim answers (1xx but 101) are
    // skipped: the final response's status decides, and one other than 200
    // is named in the log once, with its reason and the path.
    int download(const char* host, const char* path);
    // File mode: the destination is created or truncated ("wb") only once a
    // status 200 has arrived, and is closed when download returns. A
    // symbolic link there is not followed, a FIFO not waited on: either
    // fails the download.
    int download(const char* host, const char* path, const char* destination);

    // The body's bytes so far, and its announced length (-1 when none). A
    // resumed download counts the whole resource: received() includes the
    // bytes the destination held before, expected_length() is the total.
    int received() const { return received_; }
    int expected_length() const { return expected_length_; }
    // Body bytes this download itself moved.
    int transferred() const { return transferred_; }
    // True when a 206 continued the destination at resume_offset.
    bool resumed() const { return resumed_; }
    // True when the response was complete by its own framing (announced
    // length reached, or the last chunk), not merely cut by a close. Bytes
    // the server sends after it are ignored, even ones that do not parse.
    bool response_complete() const { return response_complete_; }
    // True when the download was abandoned for passing max_body_bytes.
    bool body_limit_exceeded() const { return body_limit_exceeded_; }
    // The final response's Content-Encoding value, "" when it had none. The
    // body is handed on as it came, never decoded.
    const char* content_encoding() const { return content_encoding_.c_str(); }
    // The final response's status code; 0 when none arrived.
    int status() const { return status_; }
    // Why the last set_connection or download failed, in words for a
    // player: a lower-case phrase ending in a full stop, such as "the server
    // answered with status 404." (the first cause found; empty after a
    // success). server_unreachable() is true when that cause was that no
    // connection to the server could be made: its name did not resolve, or
    // the connection was refused, timed out or found no route.
    const char* failure() const { return failure_.c_str(); }
    bool server_unreachable() const { return failure_kind_ == quon_http_failed_unreachable; }
    // The kind of that first cause; quon_http_no_failure after a success.
    quon_http_failure_kind failure_kind() const { return failure_kind_; }

    // Caller-set: a body that would pass this many bytes is abandoned as a
    // failure (negative: none but INT_MAX, past which received() could not
    // count). The updater sets the listed size.
    int max_body_bytes;

    // File mode: resume instead of starting afresh. The destination holds
    // the first resume_offset bytes (above 0) of a resource of resume_total
    // bytes, and the request asks for the rest with "Range: bytes=N-". A
    // "206 Partial Content" whose Content-Range is "bytes N-(total-1)/total"
    // (and whose length, when announced, is the rest) continues the file
    // at N; a 200 empties it and writes it from byte 0; a 416, or a 206
    // that does not fit, fails with quon_http_failed_range and leaves the
    // file as it was. 0, the default: an ordinary request.
    int resume_offset;
    int resume_total;
    // File mode: with sync_interval above 0, every time the destination
    // grows past a multiple of it, it is flushed and fdatasync'ed (on a
    // thread of its own, while the transfer goes on) and sync_callback
    // hears how many bytes are durable; sync_callback also hears 0 before
    // the destination is emptied. 0: no syncs here.
    int sync_interval;
    quon_http_sync_callback sync_callback;

    quon_http_data_callback data_callback;
    quon_http_progress_callback progress_callback;
    // Optional, for callers that judge the response's header lines.
    quon_http_header_callback header_callback;
    void* context;

private:
    // The processor's callbacks, installed by download with the downloader
    // as context. Results as the processor expects them (0 aborts).
    static int callback_message_received(quon_http_data_processor_oline* processor, void* downloader);
    static int callback_content_data_received(quon_http_data_processor_oline* processor, void* downloader,
                                              const char* data, int count);
    static int callback_message_complete(quon_http_data_processor_oline* processor, void* downloader,
                                         int body_length);
    static void callback_close(quon_http_data_processor_oline* processor, void* downloader);
    static void callback_header_line(quon_http_data_processor_oline* processor, void* downloader, const char* line);
    // A GET has no body: reports misuse and gives -1.
    static int callback_content_body_get_tx_data(quon_http_data_processor_oline* processor, void* downloader,
                                                 char* buffer, int max_count);

    // How the exchange goes on once its header section has arrived.
    enum mode {
        mode_callback,  // the body goes to data_callback
        mode_file,      // the body is written to the destination
    };

    // The header section of the final answer in file mode: opens the
    // destination (from byte 0, or at resume_offset for a fitting 206).
    int open_destination(const quon_http_data_processor_oline* processor);
    // A 206 to a Range request: 1 when it continues the destination.
    bool partial_answer_fits(const quon_http_data_processor_oline* processor);
    int write_to_destination(const char* data, int count);
    // The receive loop's read: what is ready, else a wait of up to 5 s.
    int read_some(char* buffer, int size);
    // Flushes and closes the output file, once its syncs have ended; false
    // when either failed, that is when the file may lack data (or a sync
    // did, with errno EIO). No file open counts as success.
    bool finish_output_file();
    static int durable_trampoline(void* downloader, int64_t durable);
    int fail_and_close(const char* message);
    // Names a final status other than 200, its reason and the path, once.
    void report_status(const quon_http_data_processor_oline* processor);
    // Keeps why and its kind as the failure unless one is known already.
    void note_failure(quon_http_failure_kind kind, const char* why);
    // A failed write, sync or close of the output file, from errno.
    void note_disk_failure();
    // A failed connection, read or write, from the socket's error code.
    void note_network_failure(int code, const char* why);
    // A failed connect: unreachable, or the TLS handshake's reason.
    void note_connect_failure();
    void note_status(int status);

    mode mode_;
    int use_tls_;
    int port_;
    quon_network_address address_;
    quon_string_buffer destination_;
    FILE* output_file_;
    char* output_buffer_;  // stdio's buffer for output_file_, ours to free
    quon_file_syncer syncer_;  // output_file_'s syncs, while it is open
    int expected_length_;
    int received_;
    int transferred_;
    int status_;
    int written_back_;  // file mode: bytes already handed to the disk
    int next_sync_;     // file mode: the size at which the next sync is due
    quon_tcp_socket socket_;
    bool response_complete_;
    bool body_limit_exceeded_;
    bool resumed_;
    int content_range_lines_;  // of the final answer
    quon_string_buffer content_range_;
    quon_string_buffer host_;
    quon_string_buffer path_;
    quon_string_buffer content_encoding_;
    quon_string_buffer failure_;
    quon_http_failure_kind failure_kind_;
};

#endif
