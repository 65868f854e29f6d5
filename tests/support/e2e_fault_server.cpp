/*
 * Runs the Python fault server as a child process and reads back what it saw. start writes the
 * scenario into a fresh temporary folder, starts the script with that folder's record, stdout and
 * log paths, and waits for "listening" on its stdout. requests() parses the record file the script
 * writes. The folder is replaced only by the next start or removed on destruction, so log() and
 * requests() can still be read after stop(). The JSON and hex helpers build scenario text.
 */
#include "tests/support/e2e_fault_server.h"

#include <stdio.h>
#include <string.h>

#include "tests/support/e2e_sockets.h"

std::string e2e_recorded_request::request_line() const
{
    // The line runs up to the first '\n'. A trailing '\r' is dropped only when a newline followed
    // it, so a request cut off right after "\r" keeps that byte.
    size_t end = bytes.find('\n');
    std::string line = bytes.substr(0, end);
    if (!line.empty() && line.back() == '\r' && end != std::string::npos)
        line.pop_back();
    return line;
}

e2e_fault_server::~e2e_fault_server()
{
    stop();
}

int e2e_fault_server::start(const std::string& scenario_json, int port)
{
    // Debian's interpreter first: per-user shims in PATH may depend on HOME.
    std::string python = e2e_is_executable_file("/usr/bin/python3") ? "/usr/bin/python3" : e2e_find_program("python3");
    if (python.empty()) {
        // A missing python3 returns 0 so the test skips; a missing script returns -1, which fails
        // the test.
        reason_ = "python3 is not installed";
        return 0;
    }
    std::string script = e2e_source_dir() + "/tests/e2e/fault_server.py";
    if (!file_exists(script)) {
        reason_ = "the fault server is missing: " + script;
        return -1;
    }
    dir_.reset(new temp_dir);
    write_file(dir_->file("scenario.json"), scenario_json);
    // "-I" runs Python in isolated mode, without user site-packages or PYTHON* environment
    // variables.
    e2e_command command({python, "-I", script, "--port", std::to_string(port), "--record",
                         dir_->file("requests.rec"), "--scenario", dir_->file("scenario.json")});
    command.stdout_path = dir_->file("stdout.txt");
    command.stderr_path = dir_->file("log.txt");
    if (!server_.start(command)) {
        reason_ = server_.reason();
        return -1;
    }
    // The server says when it listens; a probing connection would show up
    // in the record.
    bool ready = e2e_wait_until(
        [&] { return !server_.running() || read_file(dir_->file("stdout.txt")).find("listening") != std::string::npos; },
        e2e_server_start_ms);
    // Either the time-out expired or the server exited before it printed "listening". It is
    // stopped, and the reason quotes the tail of its log.
    if (!ready || !server_.running()) {
        server_.stop();
        reason_ = "the fault server did not start: " + server_.describe() + "\n" + e2e_tail(log(), e2e_report_tail);
        return -1;
    }
    return 1;
}

void e2e_fault_server::stop()
{
    server_.stop();
}

std::string e2e_fault_server::log() const
{
    return dir_ ? read_file(dir_->file("log.txt")) : "";
}

std::vector<e2e_recorded_request> e2e_fault_server::requests() const
{
    std::vector<e2e_recorded_request> requests;
    if (!dir_)
        return requests;
    std::string record = read_file(dir_->file("requests.rec"));
    size_t at = 0;
    while (at < record.size()) {
        size_t end = record.find('\n', at);
        if (end == std::string::npos)
            break;
        std::string head = record.substr(at, end - at);
        e2e_recorded_request request;
        int index = 0;
        size_t length = 0;
        // Each record is a header line "--- request N connection C bytes L STATE", then exactly L
        // raw bytes, then one separator byte. The length is used instead of a newline search, so
        // request bytes may contain newlines. A header whose '\n' is at byte 40 with L=18 holds
        // bytes 41 to 58, and the next header starts at 60.
        char state[16] = "";
        // %15s leaves room for the terminator in state[16]. A header that does not parse, or a
        // length that runs past the end of the file, stops reading with a failure; the requests
        // before it are kept.
        if (sscanf(head.c_str(), "--- request %d connection %d bytes %zu %15s", &index, &request.connection, &length,
                   state) != 4 ||
            end + 1 + length + 1 > record.size()) {
            ADD_FAILURE() << "unreadable fault server record at byte " << at << ": " << head;
            break;
        }
        // Any state word other than "complete" marks the request as cut short.
        request.complete = strcmp(state, "complete") == 0;
        request.bytes = record.substr(end + 1, length);
        requests.push_back(request);
        at = end + 1 + length + 1;
    }
    return requests;
}

int e2e_fault_server::wait_for_requests(size_t count, int timeout_ms)
{
    // The record file is read and parsed again on each poll.
    return e2e_wait_until([&] { return requests().size() >= count; }, timeout_ms);
}

std::string e2e_json_string(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else
            out += (char)c;
    }
    return out + "\"";
}

std::string e2e_hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        // Two digits per byte, high nibble first: "A" gives "41".
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}
