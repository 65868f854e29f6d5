#ifndef BRIMVALE_TESTS_SUPPORT_E2E_H
#define BRIMVALE_TESTS_SUPPORT_E2E_H

// Support for end-to-end tests: the real binaries run in a temporary HOME,
// under Xvfb, against real servers on 127.0.0.1:80 inside a network
// namespace of the test's own. A test typically reads:
//
//     TEST(boot, newest_image_first)
//     {
//         E2E_REQUIRE_PRIVATE_NETWORK();
//         e2e_home home;
//         e2e_write_local_manifest(home.manifest_path(),
//             {home.install_fake_client("a1"), home.install_fake_client("a2")});
//         e2e_xvfb x;
//         E2E_REQUIRE(x.start(), x.reason());
//         e2e_process launcher;
//         ASSERT_EQ(launcher.start(e2e_launcher_command(home, x.display())), 1);
//         ASSERT_EQ(launcher.wait(30000), 1) << launcher.describe();
//         ASSERT_EQ(home.runs().size(), 1u);
//     }
//
// Infrastructure that cannot work on this machine (no namespaces, no Xvfb,
// no nginx, no python3) makes the test skip with the reason; infrastructure
// that is there but misbehaves makes it fail. What the program under test
// does (its exit status, a time-out) is returned for the test to judge.
// Nothing here talks to an address outside 127.0.0.0/8.
//
// Each concern has a header of its own (e2e_namespace.h, e2e_process.h,
// e2e_sockets.h, e2e_x11.h, e2e_nginx.h, e2e_fault_server.h, e2e_data.h);
// this one brings them all.

#include "tests/support/e2e_common.h"
#include "tests/support/e2e_data.h"
#include "tests/support/e2e_fault_server.h"
#include "tests/support/e2e_namespace.h"
#include "tests/support/e2e_nginx.h"
#include "tests/support/e2e_process.h"
#include "tests/support/e2e_sockets.h"
#include "tests/support/e2e_x11.h"

#endif
