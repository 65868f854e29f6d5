/*
 * Runs fdatasync on a thread of its own. start launches run through thread_main, request raises
 * the target count under lock_ and wakes the thread, and run syncs up to the highest target it
 * finds. stop sets stopping_ and joins the thread, and run keeps syncing until no requested count
 * is left unsynced, so stop returns only after the last request is durable.
 */
#include "base/file_syncer.h"

#include <unistd.h>

quon_file_syncer::~quon_file_syncer()
{
    stop();
}

int quon_file_syncer::start(int descriptor, durable_callback callback, void* context)
{
    if (running_)
        return 1;
    descriptor_ = descriptor;
    callback_ = callback;
    context_ = context;
    requested_ = synced_ = 0;
    stopping_ = failed_ = false;
    // running_ becomes true only when pthread_create returns 0; otherwise no thread exists and
    // stop returns at once.
    running_ = pthread_create(&thread_, nullptr, thread_main, this) == 0;
    return running_;
}

void* quon_file_syncer::thread_main(void* syncer)
{
    ((quon_file_syncer*)syncer)->run();
    return nullptr;
}

void quon_file_syncer::request(int64_t written)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (written > requested_) {
        requested_ = written;
        wake_.notify_one();
    }
}

bool quon_file_syncer::failed()
{
    std::lock_guard<std::mutex> guard(lock_);
    return failed_;
}

int quon_file_syncer::stop()
{
    if (!running_)
        return !failed_;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        wake_.notify_one();
    }
    pthread_join(thread_, nullptr);
    running_ = false;
    return !failed_;
}

void quon_file_syncer::run()
{
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        // Once failed_ is set, only stopping_ can wake the thread, so requests made after a
        // failure are never synced.
        wake_.wait(guard, [this] { return stopping_ || (requested_ > synced_ && !failed_); });
        if (failed_ || requested_ <= synced_)
            return;  // stopping, with nothing left to sync
        int64_t target = requested_;
        // Unlocked during the sync and callback so that request can go on raising requested_. For
        // example, requests 2 to 9 made while count 1 syncs become a single sync to 9.
        guard.unlock();
        bool ok = fdatasync(descriptor_) == 0 && (!callback_ || callback_(context_, target));
        guard.lock();
        synced_ = target;
        if (!ok)
            failed_ = true;
    }
}
