#ifndef BRIMVALE_TESTS_SUPPORT_E2E_NAMESPACE_H
#define BRIMVALE_TESTS_SUPPORT_E2E_NAMESPACE_H

// A private network namespace for an end-to-end test.

#include <string>

#include "tests/support/e2e_common.h"

// Moves the calling process into a fresh network namespace whose only
// interface is "lo", brought up, and proves 127.0.0.1:80 bindable there. As
// root (or already root in a user namespace) only the network is unshared;
// otherwise a user namespace comes with it, mapping the caller to root so
// that port 80 may be bound. Must run while the process has one thread.
// Children started afterwards inherit the namespace. 1 on success; 0 when
// this machine allows no such namespace (the test should skip); -1 when the
// namespace was made but is unusable. *reason explains 0 and -1.
int e2e_enter_private_network(std::string* reason);

#define E2E_REQUIRE_PRIVATE_NETWORK()                                      \
    do {                                                                   \
        std::string e2e_reason_;                                           \
        E2E_REQUIRE(e2e_enter_private_network(&e2e_reason_), e2e_reason_); \
    } while (0)

#endif
