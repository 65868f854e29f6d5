#ifndef BRIMVALE_TESTS_E2E_RELIABILITY_ROWS_H
#define BRIMVALE_TESTS_E2E_RELIABILITY_ROWS_H

// The rows of docs/RELIABILITY.md live beside the tests that prove them. A
// test binary that holds a table of them prints it from a test of the suite
// "reliability_rows" named after the document's section, one line per row:
//
//     reliability-row <TAB> fault <TAB> request <TAB> test <TAB> checks
//
// which tools/reliability-report reads (and then runs the tests named).

#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

struct reliability_row {
    std::string fault;    // the fault the row stands for; rows of one fault follow each other
    std::string request;  // the request faulted ("manifest", "file") or a label of the case
    std::string test;     // as ctest names it: "[prefix/]suite.test[/parameter]"
    // What the test checks, for one that prints no outcome line of its own.
    std::string checks;
};

// The ctest names of this binary's tests.
inline std::vector<std::string> e2e_registered_tests()
{
    std::vector<std::string> names;
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); i++) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); j++)
            names.push_back(std::string(suite.name()) + "." + suite.GetTestInfo(j)->name());
    }
    return names;
}

// Prints rows in the form above. A row naming a test of a suite this binary
// holds must name one of its tests: a renamed test would otherwise drop out
// of the document unnoticed.
inline void print_reliability_rows(const std::vector<reliability_row>& rows)
{
    std::vector<std::string> registered = e2e_registered_tests();
    auto suite_of = [](const std::string& test) {
        std::string suite = test.substr(0, test.find('.'));
        return suite.substr(suite.rfind('/') + 1);
    };
    for (const reliability_row& row : rows) {
        bool suite_here = false;
        bool test_here = false;
        for (const std::string& name : registered) {
            suite_here = suite_here || suite_of(name) == suite_of(row.test);
            test_here = test_here || name == row.test;
        }
        EXPECT_TRUE(test_here || !suite_here) << "no test " << row.test << " for the row '" << row.fault << "'";
        std::cout << "reliability-row\t" << row.fault << "\t" << row.request << "\t" << row.test << "\t" << row.checks
                  << "\n";
    }
    std::cout << std::flush;
}

#endif
