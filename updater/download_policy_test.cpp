/*
 * Checks the download policy by feeding each sequence of try results into one tries record and
 * comparing every returned step and delay. This tests how the counters carry over from try to try,
 * not only single decisions.
 */
#include "updater/download_policy.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

struct step_row {
    zel_try_result result;
    zel_next_step step;
    int delay_ms;
};

// Feeds the results of one file's tries in order and expects each step.
void expect_steps(const char* name, int host_count, const std::vector<step_row>& rows)
{
    // Each sequence gets a fresh record: no breaks, hosts_tried 1, ranges not refused.
    zel_download_tries tries;
    tries.host_count = host_count;
    for (size_t i = 0; i < rows.size(); i++) {
        zel_next_try next = zel_decide_next_try(rows[i].result, &tries);
        // The try number is counted from 1 so that a failure names its row.
        EXPECT_EQ(next.step, rows[i].step) << name << ", try " << i + 1;
        EXPECT_EQ(next.delay_ms, rows[i].delay_ms) << name << ", try " << i + 1;
    }
}

}  // namespace

TEST(download_policy, breaks_are_retried_three_times_after_one_two_and_four_seconds)
{
    expect_steps("four breaks", 1,
                 {{zel_try_broken, zel_step_retry, 1000},
                  {zel_try_broken, zel_step_retry, 2000},
                  {zel_try_broken, zel_step_retry, 4000},
                  {zel_try_broken, zel_step_give_up, 0}});
    // Moving to another host does not renew the retries.
    expect_steps("breaks across hosts", 2,
                 {{zel_try_broken, zel_step_retry, 1000},
                  {zel_try_server_failed, zel_step_next_host, 0},
                  {zel_try_broken, zel_step_retry, 2000},
                  {zel_try_broken, zel_step_retry, 4000},
                  {zel_try_broken, zel_step_give_up, 0}});
}

TEST(download_policy, what_is_not_retried)
{
    expect_steps("stalled", 3, {{zel_try_stalled, zel_step_give_up, 0}});
    expect_steps("refused", 3, {{zel_try_refused, zel_step_give_up, 0}});
    // With host_count 1, hosts_tried already equals it, so the first server failure gives up.
    expect_steps("a failing server with one host", 1, {{zel_try_server_failed, zel_step_give_up, 0}});
    // hosts_tried goes from 1 to 2 to 3, and the third failure finds every host used.
    expect_steps("every host failing", 3,
                 {{zel_try_server_failed, zel_step_next_host, 0},
                  {zel_try_server_failed, zel_step_next_host, 0},
                  {zel_try_server_failed, zel_step_give_up, 0}});
    // The break left two retries unused, yet a stall gives up at once.
    expect_steps("a stall after a break", 1,
                 {{zel_try_broken, zel_step_retry, 1000}, {zel_try_stalled, zel_step_give_up, 0}});
}

TEST(download_policy, a_refused_range_starts_over_once_and_then_asks_for_whole_files)
{
    zel_download_tries tries;
    EXPECT_EQ(zel_decide_next_try(zel_try_range_refused, &tries).step, zel_step_start_over);
    EXPECT_TRUE(tries.ranges_refused);
    // A break after the refusal still retries; ranges_refused blocks only a second start-over.
    EXPECT_EQ(zel_decide_next_try(zel_try_broken, &tries).step, zel_step_retry);
    EXPECT_EQ(zel_decide_next_try(zel_try_range_refused, &tries).step, zel_step_give_up);
}
