#ifndef BRIMVALE_TESTS_SUPPORT_E2E_FAULT_SERVER_H
#define BRIMVALE_TESTS_SUPPORT_E2E_FAULT_SERVER_H

// The fault server: a scripted HTTP server that answers wrongly on purpose
// and records what it was asked.

#include <memory>
#include <string>
#include <vector>

#include "tests/support/e2e_process.h"

// One request as the fault server read it off the wire.
struct e2e_recorded_request {
    int connection = 0;    // the server's number of the connection, from 1
    bool complete = false; // false: the client stopped before the request's end
    std::string bytes;     // exactly as received, head and body
    // The request line without its line end ("" when none arrived).
    std::string request_line() const;
};

// tests/e2e/fault_server.py under python3: answers from a JSON scenario (the
// format is described at the top of the script). Every request is recorded;
// nothing probes the port, so the record holds only the client's traffic.
class e2e_fault_server {
public:
    e2e_fault_server() = default;
    ~e2e_fault_server();
    e2e_fault_server(const e2e_fault_server&) = delete;
    e2e_fault_server& operator=(const e2e_fault_server&) = delete;

    // 1 when listening on 127.0.0.1:port; 0 when there is no python3; -1
    // when the server failed (a bad scenario, the port taken).
    int start(const std::string& scenario_json, int port = 80);
    void stop();
    const std::string& reason() const { return reason_; }
    // The server's own log: one line per connection event.
    std::string log() const;
    std::vector<e2e_recorded_request> requests() const;
    // 1 when at least count requests (complete or not) arrived in time.
    int wait_for_requests(size_t count, int timeout_ms);

private:
    e2e_process server_;
    std::unique_ptr<temp_dir> dir_;
    std::string reason_;
};

// text as a JSON string literal, quotes included, for building scenarios.
std::string e2e_json_string(const std::string& text);
// bytes as lowercase hexadecimal, for the scenarios' "body_hex" and "raw_hex".
std::string e2e_hex(const std::string& bytes);

#endif
