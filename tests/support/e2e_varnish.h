#ifndef BRIMVALE_TESTS_SUPPORT_E2E_VARNISH_H
#define BRIMVALE_TESTS_SUPPORT_E2E_VARNISH_H

// A caching tier for end-to-end tests: Debian's varnishd in the test's own
// network namespace, in front of an origin on another loopback port. Used
// beside tests/support/e2e.h; nothing here talks to an address outside
// 127.0.0.0/8, and nothing depends on a varnish system service.

#include <memory>
#include <string>

#include "tests/support/e2e.h"

enum {
    // varnishd compiles its VCL with the C compiler before it listens.
    e2e_varnish_start_ms = 30000,
};

// One varnishd in the foreground (-F), with its working directory (-n) in a
// private folder and no privilege separation (-j none), so that it runs as
// whoever runs the test. Stopped by the destructor.
class e2e_varnish {
public:
    e2e_varnish() = default;
    ~e2e_varnish();
    e2e_varnish(const e2e_varnish&) = delete;
    e2e_varnish& operator=(const e2e_varnish&) = delete;

    // Listens on 127.0.0.1:port and caches what 127.0.0.1:origin_port
    // serves, with Varnish's built-in rules and whatever vcl adds after the
    // backend definition (subroutines such as vcl_backend_response). 1 when
    // the port accepts; 0 when varnishd is not installed; -1 when it failed
    // (reason() holds its output).
    int start(int origin_port, const std::string& vcl = "", int port = 80);
    void stop();
    const std::string& reason() const { return reason_; }

private:
    e2e_process server_;
    std::unique_ptr<temp_dir> dir_;
    std::string reason_;
};

#endif
