/*
 * Tests the syncer on real files and a pipe. The first test checks that durable counts only rise,
 * that the last request is synced before stop returns, and that a lower request adds nothing. The
 * second test checks that a refusing callback or a failing fdatasync makes failed() true and stop
 * return 0.
 */
#include "base/file_syncer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

// What the syncer told, on its thread; read after stop().
struct durable_log {
    std::vector<int64_t> counts;
    int accepted = -1;  // calls the callback accepts before it returns 0; -1: all
};

int note_durable(void* context, int64_t durable)
{
    durable_log* log = (durable_log*)context;
    log->counts.push_back(durable);
    // With accepted at 0, the first call sees size 1 > 0 and returns 0, so syncing stops after one
    // count; with -1 every call returns 1.
    return log->accepted < 0 || (int)log->counts.size() <= log->accepted;
}

}  // namespace

TEST(file_syncer, syncs_what_was_asked_in_order_and_merges_what_waited)
{
    temp_dir dir;
    int descriptor = open(dir.file("f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);
    durable_log log;
    quon_file_syncer syncer;
    ASSERT_EQ(syncer.start(descriptor, note_durable, &log), 1);
    EXPECT_TRUE(syncer.running());
    // Requests come faster than syncs finish, so they merge and counts may have fewer than 50
    // entries; only a rising order and a final 50 are checked.
    for (int64_t written = 1; written <= 50; written++) {
        ASSERT_EQ(write(descriptor, "x", 1), 1);
        syncer.request(written);
    }
    // A request below one already made asks for nothing.
    syncer.request(10);
    EXPECT_EQ(syncer.stop(), 1);
    EXPECT_FALSE(syncer.running());
    ASSERT_FALSE(log.counts.empty());
    EXPECT_EQ(log.counts.back(), 50) << "the last request must be synced before stop returns";
    for (size_t i = 1; i < log.counts.size(); i++)
        EXPECT_GT(log.counts[i], log.counts[i - 1]);
    EXPECT_EQ(syncer.stop(), 1) << "a second stop changes nothing";
    close(descriptor);
}

TEST(file_syncer, a_failed_sync_or_callback_ends_the_syncs)
{
    temp_dir dir;
    int descriptor = open(dir.file("f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);
    durable_log refusing;
    refusing.accepted = 0;
    quon_file_syncer syncer;
    ASSERT_EQ(syncer.start(descriptor, note_durable, &refusing), 1);
    syncer.request(1);
    // Polls for up to about two seconds (2000 waits of 1 ms) for the thread to record the refused
    // callback.
    for (int i = 0; i < 2000 && !syncer.failed(); i++)
        usleep(1000);
    EXPECT_TRUE(syncer.failed());
    // This request follows the failure, so it is never synced and counts stays {1}.
    syncer.request(2);
    EXPECT_EQ(syncer.stop(), 0);
    EXPECT_EQ(refusing.counts, (std::vector<int64_t>{1}));
    close(descriptor);

    // fdatasync on a descriptor that is no file fails before any callback.
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    durable_log unsynced;
    quon_file_syncer on_a_pipe;
    ASSERT_EQ(on_a_pipe.start(pipe_ends[1], note_durable, &unsynced), 1);
    on_a_pipe.request(1);
    // fdatasync on the pipe fails, so run sets failed_ and exits, and stop returns 0 after the
    // join.
    EXPECT_EQ(on_a_pipe.stop(), 0);
    EXPECT_TRUE(unsynced.counts.empty());
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}
