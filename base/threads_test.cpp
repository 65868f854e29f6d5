/*
 * Checks the thread and time helpers: created threads run with their own argument and are
 * detached, a refused creation is reported, sleeps last the requested span on both clocks, and the
 * seconds clock agrees with time(). Threads signal their end through thread_report, which the test
 * polls with wait_for.
 */
#include "base/threads.h"

#include <atomic>
#include <chrono>
#include <grp.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "tests/support/test_support.h"

namespace {

// Written by the thread: finished is stored last with release order, so once an acquire load sees
// it the other fields are complete.
struct thread_report {
    std::atomic<int> finished{0};
    std::atomic<int> detached{0};
    void* argument_seen = nullptr;
};

int report_and_return(void* argument)
{
    thread_report* report = (thread_report*)argument;
    report->argument_seen = argument;
    pthread_attr_t attributes;
    int state = PTHREAD_CREATE_JOINABLE;
    // pthread_getattr_np, a GNU extension, gives the attributes of a running thread, its detach
    // state among them; if it fails, the state stays joinable and the test reports that.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getdetachstate(&attributes, &state);
        pthread_attr_destroy(&attributes);
    }
    report->detached.store(state == PTHREAD_CREATE_DETACHED);
    // The last touch of the report: the test may let it go after this.
    report->finished.store(1, std::memory_order_release);
    return 0;
}

// Waits, without any speed expectation, until every report is finished.
bool wait_for(thread_report* reports, int count)
{
    // 20000 rounds of at least 1 ms each give the threads at least 20 seconds.
    for (int waited = 0; waited < 20000; waited++) {
        int done = 0;
        for (int i = 0; i < count; i++)
            done += reports[i].finished.load(std::memory_order_acquire);
        if (done == count)
            return true;
        quon_sleep_mseconds(1);
    }
    return false;
}

long long elapsed_milliseconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

TEST(threads, detached_threads_run_their_function)
{
    const int count = 16;
    thread_report reports[count];
    for (int i = 0; i < count; i++)
        ASSERT_EQ(quon_thread_create("test", report_and_return, &reports[i]), 1);
    ASSERT_TRUE(wait_for(reports, count));
    for (int i = 0; i < count; i++) {
        EXPECT_EQ(reports[i].argument_seen, &reports[i]);
        EXPECT_EQ(reports[i].detached.load(), 1) << "nobody joins these threads";
    }
}

TEST(threads, a_thread_that_cannot_be_created_is_reported)
{
    log_capture log;
    // Buffered output is flushed before fork, so the child cannot write it a second time.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No process of an unprivileged user may be added, threads included.
        const uid_t nobody = 65534;
        struct rlimit none = {0, 0};
        // RLIMIT_NPROC does not bind root, so root first drops to nobody: groups and group before
        // the user, since after setuid it could no longer change them. Exit code 99 marks a failed
        // setup, apart from the 0 and 1 of the real answer.
        if ((geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) ||
            setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(99);
        thread_report report;
        _exit(quon_thread_create("test", report_and_return, &report) == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(log.text(), "quon_threads.hardfail Error in quon_thread_create(), thread create failed?\n");
}

TEST(threads, sleep_returns_at_once_for_zero_and_covers_whole_seconds)
{
    auto start = std::chrono::steady_clock::now();
    quon_sleep_mseconds(0);
    quon_sleep_mseconds(-5);
    EXPECT_LT(elapsed_milliseconds(start), 1000);

    // Over a second exercises the seconds part of the request; a wrong split
    // sleeps far too little or not at all.
    start = std::chrono::steady_clock::now();
    int64_t start_ms = quon_monotonic_ms();
    quon_sleep_mseconds(1050);
    EXPECT_GE(elapsed_milliseconds(start), 1050);
    // The time-outs' clock counts milliseconds, not seconds or microseconds.
    EXPECT_GE(quon_monotonic_ms() - start_ms, 1050);
    EXPECT_LT(quon_monotonic_ms() - start_ms, 60000);
}

TEST(threads, clock_follows_the_system_time)
{
    int64_t before = (int64_t)time(nullptr);
    int64_t now = quon_gettimeofday_seconds();
    int64_t after = (int64_t)time(nullptr);
    // One second of slack on each side allows for a second boundary between the calls.
    EXPECT_GE(now, before - 1);
    EXPECT_LE(now, after + 1);
}
