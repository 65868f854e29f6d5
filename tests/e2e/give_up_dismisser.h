#ifndef BRIMVALE_TESTS_E2E_GIVE_UP_DISMISSER_H
#define BRIMVALE_TESTS_E2E_GIVE_UP_DISMISSER_H

// A launcher that gives up keeps its window up for 8 seconds to say why
// (give_up_e2e_test.cpp looks at that screen). Tests that only need such a
// launcher gone press a key, as a player would, as soon as its log says it
// gave up, instead of waiting the 8 seconds out.

#include <time.h>

#include <string>
#include <vector>

#include "tests/support/e2e.h"

class e2e_give_up_dismisser {
public:
    // Made before the launcher starts: only what the log gets from then on
    // counts.
    e2e_give_up_dismisser(e2e_xvfb& x, const e2e_home& home)
        : x_(x), home_(home), log_offset_(home.log_text().size())
    {
    }

    // One look: once the log shows a give-up, a key for the launcher's
    // window. Call while waiting for the launcher to end.
    void look(e2e_process& launcher)
    {
        if (pressed_ || !launcher.running())
            return;
        std::string log = home_.log_text();
        if (log.size() < log_offset_)
            return;
        log.erase(0, log_offset_);
        if (log.find("Sorry, no valid executables found - cannot start game.\n") == std::string::npos &&
            log.find("Sorry, it looks like there's another version of the launcher downloading\n") ==
                std::string::npos)
            return;
        std::vector<e2e_window> windows = x_.windows_of_pid(launcher.pid());
        // Any key closes that screen; "x" does nothing on any other.
        if (!windows.empty() && x_.send_key(windows[0], "x") == 1)
            pressed_ = true;
    }

    // Waits up to timeout_ms for the launcher to end, looking meanwhile; as
    // e2e_process::wait.
    int wait(e2e_process& launcher, int timeout_ms)
    {
        struct timespec pause = {0, 50 * 1000000L};
        long long deadline = now_ms() + timeout_ms;
        while (launcher.running() && now_ms() < deadline) {
            look(launcher);
            nanosleep(&pause, nullptr);
        }
        long long left = deadline - now_ms();
        return launcher.wait(left > 0 ? (int)left : 0);
    }

private:
    static long long now_ms()
    {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
    }

    e2e_xvfb& x_;
    const e2e_home& home_;
    size_t log_offset_;
    bool pressed_ = false;
};

#endif
