#include "tests/support/e2e_nginx.h"

#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <sstream>

#include "tests/support/e2e_sockets.h"

e2e_nginx::~e2e_nginx()
{
    stop();
}

std::string e2e_nginx_quoted(const std::string& text)
{
    // Only quotes and backslashes are escaped, so /a"b becomes "/a\"b".
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string e2e_nginx_config_head(const std::string& dir, const std::string& log_format)
{
    // With "daemon off" and "master_process off", the started process itself serves requests
    // instead of forking into the background.
    std::string config = "# Written by the end-to-end tests.\n"
                         "daemon off;\n"
                         "master_process off;\n";
    // As root nginx hands its temporary folders to the configured user,
    // "nobody" unless told otherwise, and a user namespace maps only root.
    if (geteuid() == 0) {
        // When the effective ids have no passwd or group entry, no user line is written.
        struct passwd* user = getpwuid(geteuid());
        struct group* group = getgrgid(getegid());
        if (user && group)
            config += std::string("user ") + user->pw_name + " " + group->gr_name + ";\n";
    }
    // The log format is placed between single quotes without escaping, so it must not contain a
    // single quote.
    config += "pid " + e2e_nginx_quoted(dir + "/nginx.pid") + ";\n" +
              "error_log " + e2e_nginx_quoted(dir + "/error.log") + " info;\n"
              "events {\n    worker_connections 256;\n}\n"
              "http {\n"
              "    default_type application/octet-stream;\n"
              "    log_format e2e '" + log_format + "';\n"
              "    access_log " + e2e_nginx_quoted(dir + "/access.log") + " e2e;\n";
    // Every temporary folder lies inside dir, so nginx writes nothing outside it.
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        config += std::string("    ") + kind + "_temp_path " + e2e_nginx_quoted(dir + "/" + kind) + ";\n";
    return config;
}

int e2e_nginx::start(const std::string& document_root, const std::vector<e2e_nginx_location>& locations, int port)
{
    std::string program = e2e_find_program("nginx");
    if (program.empty()) {
        reason_ = "nginx is not installed (Debian package nginx)";
        return 0;
    }
    dir_.reset(new temp_dir);
    const std::string& dir = dir_->path();
    // The access log then holds lines like: 200 1048576 "GET /big HTTP/1.1".
    std::string config = e2e_nginx_config_head(dir, "$status $body_bytes_sent \"$request\"");
    config += "    sendfile on;\n"
              "    server {\n"
              "        listen 127.0.0.1:" + std::to_string(port) + ";\n"
              "        server_name localhost;\n"
              "        root " + e2e_nginx_quoted(document_root) + ";\n"
              "        location / {\n        }\n";
    for (const auto& location : locations) {
        // location.path is inserted as given, so it may be any text nginx accepts after
        // "location".
        config += "        location " + location.path + " {\n";
        // Empty fields are left out. The directives field goes in as one raw line, so it must
        // carry its own semicolons.
        if (!location.limit_rate.empty())
            config += "            limit_rate " + location.limit_rate + ";\n";
        if (!location.limit_rate_after.empty())
            config += "            limit_rate_after " + location.limit_rate_after + ";\n";
        if (!location.directives.empty())
            config += "            " + location.directives + "\n";
        config += "        }\n";
    }
    config += "    }\n}\n";
    write_file(config_path(), config);

    // "-p" sets the prefix for relative paths, and "-e" sends errors that occur before the config
    // is read into the same error log.
    e2e_command command({program, "-p", dir + "/", "-e", dir + "/error.log", "-c", config_path()});
    // Standard output and standard error share one file, and that file is quoted when startup
    // fails.
    command.stdout_path = command.stderr_path = dir + "/nginx.out";
    if (!server_.start(command)) {
        reason_ = server_.reason();
        return -1;
    }
    // Waiting ends when the port accepts a connection or nginx exits, whichever comes first.
    bool ready = e2e_wait_until([&] { return !server_.running() || e2e_port_accepts(port); }, e2e_server_start_ms);
    if (!ready || !server_.running()) {
        server_.stop();
        reason_ = "nginx did not take connections on 127.0.0.1:" + std::to_string(port) + ": " + server_.describe() +
                  "\n--- nginx output ---\n" + read_file(dir + "/nginx.out") + "--- error log ---\n" +
                  e2e_tail(error_log(), e2e_report_tail);
        return -1;
    }
    return 1;
}

void e2e_nginx::stop()
{
    server_.stop();
}

std::string e2e_nginx::config_path() const
{
    // Returns "" before the first start.
    return dir_ ? dir_->file("nginx.conf") : "";
}

std::string e2e_nginx::error_log() const
{
    return dir_ ? read_file(dir_->file("error.log")) : "";
}

std::vector<e2e_access_entry> e2e_nginx::requests() const
{
    std::vector<e2e_access_entry> entries;
    if (!dir_)
        return entries;
    std::istringstream lines(read_file(dir_->file("access.log")));
    std::string line;
    while (std::getline(lines, line)) {
        e2e_access_entry entry;
        // The request is taken between the first and the last quote, so quotes inside it do not
        // cut it short. Equal positions mean the line has fewer than two quotes, including none,
        // where both are npos.
        size_t open_quote = line.find('"');
        size_t close_quote = line.rfind('"');
        if (sscanf(line.c_str(), "%d %ld", &entry.status, &entry.body_bytes) != 2 || open_quote == close_quote) {
            ADD_FAILURE() << "unexpected nginx access log line: " << line;
            continue;
        }
        // For 200 512 "GET /a HTTP/1.1", the entry gets status 200, body_bytes 512 and request GET
        // /a HTTP/1.1.
        entry.request = line.substr(open_quote + 1, close_quote - open_quote - 1);
        entries.push_back(entry);
    }
    return entries;
}

int e2e_nginx::wait_for_requests(size_t count, int timeout_ms)
{
    // The access log is read again on each poll. nginx writes a line only when a request finishes,
    // so only finished requests count.
    return e2e_wait_until([&] { return requests().size() >= count; }, timeout_ms);
}
