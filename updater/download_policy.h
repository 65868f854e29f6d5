#ifndef BRIMVALE_UPDATER_DOWNLOAD_POLICY_H
#define BRIMVALE_UPDATER_DOWNLOAD_POLICY_H

// What a file's download does after a try that did not bring the whole
// file: the rule alone, apart from the requests, the log and the disk, so
// that any kind of transfer into the temporary file can follow it.

enum {
    // A transfer that broke off after body bytes arrived is tried this many
    // more times in the same run, resuming; the first retry waits
    // zel_download_first_retry_ms, each further one twice as long.
    zel_download_retries = 3,
    zel_download_first_retry_ms = 1000,
    // The temporary file is synced to the disk, and its record updated,
    // each time it grows past a multiple of this: a crash costs at most
    // this much of it.
    zel_download_sync_interval = 8 * 1024 * 1024,
};

// What one request for a file ran into, as far as the next step cares.
enum zel_try_result {
    // Body bytes arrived, then the transfer broke off: a reset, or a clean
    // close before the listed size.
    zel_try_broken,
    // The idle limit or the floor under slow servers: it has cost the
    // player half a minute or more already.
    zel_try_stalled,
    // No connection to the server (refused, unreachable, a failed TLS
    // handshake, a reset before any body byte), or a 5xx status.
    zel_try_server_failed,
    // The server could not continue the file where it stopped: a 416, or
    // a partial answer that does not fit it.
    zel_try_range_refused,
    // Anything else: another status, an answer that is not valid HTTP or
    // not the listed file, a disk that takes no more.
    zel_try_refused,
};

enum zel_next_step {
    zel_step_give_up,     // the file is not updated in this run
    zel_step_retry,       // the same host, resuming, after delay_ms
    zel_step_start_over,  // the same host from byte 0, without asking for a range, at once
    zel_step_next_host,   // the next host, resuming, at once
};

// The tries of one file so far. A new file starts with hosts_tried 1.
struct zel_download_tries {
    int breaks = 0;       // tries that ended as zel_try_broken
    int hosts_tried = 1;  // hosts asked for the file, the current one included
    int host_count = 1;
    // Once set, the file is asked for whole: the server cannot resume it.
    bool ranges_refused = false;
};

struct zel_next_try {
    zel_next_step step;
    int delay_ms;
};

// The step after a try that ended with result, counting it in *tries.
zel_next_try zel_decide_next_try(zel_try_result result, zel_download_tries* tries);

#endif
