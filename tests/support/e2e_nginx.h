#ifndef BRIMVALE_TESTS_SUPPORT_E2E_NGINX_H
#define BRIMVALE_TESTS_SUPPORT_E2E_NGINX_H

// nginx serving a folder on loopback, with its access log read back.

#include <memory>
#include <string>
#include <vector>

#include "tests/support/e2e_process.h"

// One location block beside "location /".
struct e2e_nginx_location {
    std::string path;              // the prefix, e.g. "/downloads/vostel_v3/"
    std::string limit_rate;        // per-connection rate, e.g. "64k"; empty: none
    std::string limit_rate_after;  // bytes sent at full speed first, e.g. "16k"
    std::string directives;        // raw directives added inside the block
};

// One access log line.
struct e2e_access_entry {
    int status = 0;
    long body_bytes = 0;   // body bytes sent
    std::string request;   // the request line, e.g. "GET /a HTTP/1.1"
};

// nginx's configuration up to and including the "http {" line, with every
// path (pid, error log, temporary folders) under dir, the access log
// there too in log_format, which names the variables of a line. For the
// servers the tests configure themselves.
std::string e2e_nginx_config_head(const std::string& dir, const std::string& log_format);
// text as an nginx string: double-quoted, with a backslash before " and \.
std::string e2e_nginx_quoted(const std::string& text);

// nginx from the system, in one process (master_process off), with every
// path (pid, logs, temporary files) in a private directory and the access
// log on. Stopped by the destructor.
class e2e_nginx {
public:
    e2e_nginx() = default;
    ~e2e_nginx();
    e2e_nginx(const e2e_nginx&) = delete;
    e2e_nginx& operator=(const e2e_nginx&) = delete;

    // Serves document_root (sendfile on) on 127.0.0.1:port. 1 when the port
    // accepts; 0 when nginx is not installed; -1 when it failed (reason()
    // holds its error log).
    int start(const std::string& document_root, const std::vector<e2e_nginx_location>& locations = {},
              int port = 80);
    void stop();
    const std::string& reason() const { return reason_; }
    std::string config_path() const;
    std::string error_log() const;
    // Access log lines in the order nginx finished them. nginx writes a line
    // when a response is done, which may be after the client saw its end:
    // wait_for_requests before counting.
    std::vector<e2e_access_entry> requests() const;
    // 1 when at least count requests were logged within timeout_ms.
    int wait_for_requests(size_t count, int timeout_ms);

private:
    e2e_process server_;
    std::unique_ptr<temp_dir> dir_;
    std::string reason_;
};

#endif
