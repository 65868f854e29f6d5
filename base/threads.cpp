/*
 * Thin POSIX wrappers for starting detached threads, for sleeping, and for reading the wall and
 * monotonic clocks. quon_thread_create hands function and argument to the new thread in a heap
 * record, which thread_start frees once the function returns; the function's result is discarded.
 */
#include "base/threads.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#include "base/log.h"

namespace {

// Lives on the heap so that it outlasts the creating call; once pthread_create succeeds,
// thread_start owns it.
struct thread_start_record {
    quon_thread_function function;
    void* argument;
};

void* thread_start(void* raw)
{
    thread_start_record* record = (thread_start_record*)raw;
    record->function(record->argument);
    free(record);
    return nullptr;
}

}  // namespace

int quon_thread_create(const char* /*name*/, quon_thread_function function, void* argument)
{
    thread_start_record* record = (thread_start_record*)malloc(sizeof(thread_start_record));
    int created = 0;
    if (record) {
        record->function = function;
        record->argument = argument;
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) == 0) {
            pthread_t thread;
            pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
            created = pthread_create(&thread, &attributes, thread_start, record) == 0;
            pthread_attr_destroy(&attributes);
        }
        // Creation failed, so thread_start never runs and the record is freed here.
        if (!created)
            free(record);
    }
    if (!created) {
        quon_log("Error in quon_thread_create(), thread create failed?", QUON_LOG_HARDFAIL, QUON_THREADS);
        return 0;
    }
    return 1;
}

void quon_sleep_mseconds(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    struct timespec request;
    request.tv_sec = milliseconds / 1000;
    // 1050 ms splits into 1 s and 50000000 ns, which keeps tv_nsec below one second.
    request.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    nanosleep(&request, nullptr);
}

int64_t quon_gettimeofday_seconds()
{
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) {
        quon_log("Error in quon_gettimeofday_seconds(), syscall failed.", QUON_LOG_SANITY, QUON_CORE);
        return 0;
    }
    return (int64_t)now.tv_sec;
}

int64_t quon_monotonic_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // For 3 s and 250000000 ns this gives 3250.
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}
