#ifndef BRIMVALE_TESTS_SUPPORT_E2E_TLS_H
#define BRIMVALE_TESTS_SUPPORT_E2E_TLS_H

// Servers for the end-to-end tests of HTTPS and of several update hosts,
// beside tests/support/e2e.h: nginx on any loopback address, plain or with
// TLS, and GnuTLS's gnutls-serv as a second TLS stack. Like everything
// there they run in the test's own network namespace and listen on
// 127.0.0.0/8 only (gnutls-serv binds every address of that namespace,
// which holds nothing but loopback).

#include <memory>
#include <string>
#include <vector>

#include "tests/support/e2e.h"

// True when something accepts TCP connections on address:port.
bool e2e_address_accepts(const std::string& address, int port);

struct e2e_site_options {
    std::string address = "127.0.0.1";  // 127.0.0.0/8 only
    int port = 80;
    // Both set: HTTPS with this certificate chain and key (PEM files).
    std::string certificate;
    std::string key;
    std::string protocols = "TLSv1.2 TLSv1.3";  // ssl_protocols
    std::string ciphers;                        // ssl_ciphers; empty: nginx's
    // Raw directives inside the server block (say, "location = /x { return
    // 503; }").
    std::string directives;
    // limit_rate for every answer, e.g. "4m"; empty: none.
    std::string limit_rate;
};

// One access log line of an e2e_site.
struct e2e_site_request {
    int status = 0;
    long body_bytes = 0;  // $body_bytes_sent
    std::string request;  // "GET /a HTTP/1.1"
    std::string range;    // the Range header, "" when none
};

// nginx from the system serving document_root as options say, in one
// process, every path in a private directory. Stopped by the destructor.
class e2e_site {
public:
    e2e_site() = default;
    ~e2e_site();
    e2e_site(const e2e_site&) = delete;
    e2e_site& operator=(const e2e_site&) = delete;

    // 1 when the address takes connections; 0 when nginx is not installed;
    // -1 when it failed (reason() holds its error log).
    int start(const std::string& document_root, const e2e_site_options& options = e2e_site_options());
    void stop();
    const std::string& reason() const { return reason_; }
    // Access log lines in the order nginx finished them, once at least
    // count are there or timeout_ms passed.
    std::vector<e2e_site_request> requests(size_t count = 0, int timeout_ms = 5000) const;

private:
    e2e_process server_;
    std::unique_ptr<temp_dir> dir_;
    std::string reason_;
};

// gnutls-serv --http on port: a TLS server of GnuTLS that answers every
// request with an HTML page about the connection. Stopped by the
// destructor.
class e2e_gnutls_server {
public:
    e2e_gnutls_server() = default;
    ~e2e_gnutls_server();
    e2e_gnutls_server(const e2e_gnutls_server&) = delete;
    e2e_gnutls_server& operator=(const e2e_gnutls_server&) = delete;

    // priority: a GnuTLS priority string ("NORMAL", "NORMAL:-VERS-ALL:
    // +VERS-TLS1.1"). 1 when it takes connections; 0 when gnutls-serv is
    // not installed; -1 when it failed.
    int start(const std::string& certificate, const std::string& key, const std::string& priority, int port = 443);
    void stop();
    const std::string& reason() const { return reason_; }
    std::string output() const;

private:
    e2e_process server_;
    std::unique_ptr<temp_dir> dir_;
    std::string reason_;
};

// The throw-away PKI of tests/net/make_test_pki.sh in dir, its leaves signed
// by the update CA that configure made for brimvale-launcher-tls
// (BUILD/test-pki). 1 when made; -1 (with *reason) otherwise.
int e2e_make_update_pki(const std::string& dir, std::string* reason);

#endif
