#include "gui/steady_timer.h"

#include <gtest/gtest.h>

TEST(steady_timer, each_tick_is_aimed_at_start_plus_a_whole_number_of_periods)
{
    typedef quon_steady_timer::clock clock;
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    const clock::time_point start;
    struct {
        const char* name;
        microseconds lateness;  // of the tick due at start + 20 ms
        int wait_ms;
        milliseconds next_due;  // after start
    } rows[] = {
        {"on time", microseconds(0), 20, milliseconds(40)},
        {"a toolkit rounding up and waking late", microseconds(1400), 18, milliseconds(40)},
        {"almost a period late", microseconds(19900), 0, milliseconds(40)},
        {"a period late: a new count, no burst", microseconds(20000), 20, milliseconds(60)},
        {"blocked for long", microseconds(250000), 20, milliseconds(290)},
    };
    for (const auto& row : rows) {
        clock::time_point due = start + milliseconds(20);
        EXPECT_EQ(quon_steady_timer::next_wait_ms(&due, due + row.lateness, 20), row.wait_ms) << row.name;
        EXPECT_EQ(due - start, clock::duration(row.next_due)) << row.name;
    }

    // Fifty ticks that each come 1.4 ms late still end where fifty periods
    // end: the lateness does not add up.
    clock::time_point due = start + milliseconds(20);
    for (int tick = 1; tick < 50; tick++)
        quon_steady_timer::next_wait_ms(&due, due + microseconds(1400), 20);
    EXPECT_EQ(due - start, clock::duration(milliseconds(1000)));
}
