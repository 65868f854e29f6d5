#ifndef BRIMVALE_TESTS_E2E_TOOL_RUN_H
#define BRIMVALE_TESTS_E2E_TOOL_RUN_H

// One run of an operator tool (brimvale-publish, brimvale-update) to its
// end, with what it printed.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/e2e.h"

struct tool_run {
    int status = -1;  // the exit status; -1 when it did not start or end
    std::string out;
    std::string err;
};

// Runs argv (argv[0] a path) for at most two minutes; a run that does not
// end in time is a test failure.
inline tool_run run_tool(const std::vector<std::string>& argv)
{
    e2e_process process;
    tool_run run;
    if (!process.start(e2e_command(argv)))
        return run;
    if (process.wait(120000) != 1 || !process.exited()) {
        ADD_FAILURE() << process.describe();
        return run;
    }
    run.status = process.exit_status();
    run.out = process.stdout_text();
    run.err = process.stderr_text();
    return run;
}

inline bool contains(const std::string& text, const std::string& needle)
{
    return text.find(needle) != std::string::npos;
}

#endif
