#ifndef BRIMVALE_BASE_FILE_SYNCER_H
#define BRIMVALE_BASE_FILE_SYNCER_H

#include <pthread.h>
#include <stdint.h>

#include <condition_variable>
#include <mutex>

// Syncs a file's data to the disk on a thread of its own while its writer
// goes on writing, so that a download made durable as it grows does not
// wait for the disk at every step. The writer says how far the file is
// written (its bytes handed to the kernel); the syncer fdatasyncs the file
// and tells a callback, on its own thread, how far it is durable. Requests
// made while a sync runs are merged into the next one.
//
// One writer thread calls start, request, failed and stop; the descriptor
// must stay open until stop returns.
class quon_file_syncer {
public:
    // On the syncer's thread, after the first durable bytes are on the
    // disk: 1 to go on, 0 to stop syncing (failed() then says so).
    typedef int (*durable_callback)(void* context, int64_t durable);

    quon_file_syncer() = default;
    // Stops a thread still running.
    ~quon_file_syncer();
    quon_file_syncer(const quon_file_syncer&) = delete;
    quon_file_syncer& operator=(const quon_file_syncer&) = delete;

    // 1 with the thread running; 0 when it could not be started (the caller
    // then syncs itself).
    int start(int descriptor, durable_callback callback, void* context);
    bool running() const { return running_; }
    // The file's first written bytes are in the kernel: sync them.
    void request(int64_t written);
    // A sync or a callback failed; no more syncs are made.
    bool failed();
    // Waits for the syncs asked for so far, then ends the thread. 1 when
    // every sync and callback succeeded (also when none was asked for).
    int stop();

private:
    static void* thread_main(void* syncer);
    void run();

    pthread_t thread_;
    bool running_ = false;
    std::mutex lock_;
    std::condition_variable wake_;
    int descriptor_ = -1;
    durable_callback callback_ = nullptr;
    void* context_ = nullptr;
    int64_t requested_ = 0;  // the highest count asked for
    int64_t synced_ = 0;     // the highest count made durable
    bool stopping_ = false;
    bool failed_ = false;
};

#endif
