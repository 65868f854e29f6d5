#ifndef BRIMVALE_TESTS_SUPPORT_E2E_COMMON_H
#define BRIMVALE_TESTS_SUPPORT_E2E_COMMON_H

// What every part of the end-to-end support shares: its time-outs, the
// skip-or-fail macro and a few small helpers.

#include <stddef.h>

#include <string>

#include <gtest/gtest.h>

// Every fixed time-out of the end-to-end support. Generous on purpose: the
// machine that runs them may be loaded by a parallel sanitizer build.
enum {
    e2e_server_start_ms = 15000,  // nginx or the fault server until it takes connections
    e2e_xvfb_start_ms = 20000,    // Xvfb until it names its display
    e2e_stop_grace_ms = 5000,     // after SIGTERM, before the whole group gets SIGKILL
    e2e_tool_ms = 20000,          // one run of xdotool or import
    e2e_socket_ms = 10000,        // one e2e_http_exchange
    e2e_window_poll_ms = 50,      // between two window searches while waiting
    e2e_report_tail = 3000,       // bytes of a log or standard error quoted in a failure
};

// Skips (0) or fails (negative) the current test unless call returned a
// positive value; what is streamed as the message. For test bodies and
// SetUp only, as it returns from the enclosing function.
#define E2E_REQUIRE(call, what)                 \
    do {                                        \
        int e2e_result_ = (call);               \
        if (e2e_result_ == 0)                   \
            GTEST_SKIP() << (what);             \
        if (e2e_result_ < 0)                    \
            FAIL() << (what);                   \
    } while (0)

// The monotonic clock in milliseconds.
long e2e_now_ms();
// "strerror text (errno N)".
std::string e2e_errno_text(int error);
// A regular file that this process may execute.
bool e2e_is_executable_file(const std::string& path);
// The last bytes of text, "..." before them when it was cut.
std::string e2e_tail(const std::string& text, size_t bytes);

#endif
