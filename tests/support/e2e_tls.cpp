/*
 * Starts nginx and gnutls-serv as TLS or plain servers for the tests, waits until they accept
 * connections, and reads nginx's access log back. Each server keeps its config and its output in a
 * private folder held in dir_. start_server gives both servers the same start-and-wait steps, and
 * on failure builds a text from the server's state and output. The update CA in the build tree is
 * turned into a test PKI on request.
 */
#include "tests/support/e2e_tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "tests/net/tls_fixture.h"
#include "tests/support/e2e_nginx.h"

namespace {

// The text between the n-th pair of double quotes of line ("" when none).
std::string quoted_field(const std::string& line, int n)
{
    size_t at = 0;
    for (int i = 0; i <= n; i++) {
        size_t open = line.find('"', at);
        size_t close = open == std::string::npos ? open : line.find('"', open + 1);
        if (close == std::string::npos)
            return "";
        if (i == n)
            return line.substr(open + 1, close - open - 1);
        at = close + 1;
    }
    return "";
}

// Starts command as server and waits until accepts() holds: 1; -1 with
// *reason (what, how the server ended and its output) when it never did.
int start_server(e2e_process& server, const e2e_command& command, const std::function<bool()>& accepts,
                 const std::string& what, const std::function<std::string()>& output, std::string* reason)
{
    if (!server.start(command)) {
        *reason = server.reason();
        return -1;
    }
    // Stops waiting early when the server exits, so a crash is reported without waiting out the
    // whole start time.
    bool ready = e2e_wait_until([&] { return !server.running() || accepts(); }, e2e_server_start_ms);
    if (ready && server.running())
        return 1;
    // Stops a server that is still up but not accepting, so describe() can tell how it ended.
    server.stop();
    *reason = what + " did not take connections: " + server.describe() + "\n" + output();
    return -1;
}

}  // namespace

bool e2e_address_accepts(const std::string& address, int port)
{
    int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return false;
    struct sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons((uint16_t)port);
    bool accepted = inet_pton(AF_INET, address.c_str(), &peer.sin_addr) == 1 &&
                    (ntohl(peer.sin_addr.s_addr) >> 24) == 127 &&
                    connect(descriptor, (const struct sockaddr*)&peer, sizeof(peer)) == 0;
    close(descriptor);
    return accepted;
}

e2e_site::~e2e_site()
{
    stop();
}

int e2e_site::start(const std::string& document_root, const e2e_site_options& options)
{
    std::string program = e2e_find_program("nginx");
    if (program.empty()) {
        reason_ = "nginx is not installed (Debian package nginx)";
        return 0;
    }
    dir_.reset(new temp_dir);
    const std::string& dir = dir_->path();
    // This is the format requests() parses: the status, the body bytes, the quoted request line
    // and the quoted Range header.
    std::string config = e2e_nginx_config_head(dir, "$status $body_bytes_sent \"$request\" \"$http_range\"");
    // TLS needs both a certificate and a key. With either one empty, the server listens in plain
    // HTTP and the protocol and cipher options are ignored.
    bool tls = !options.certificate.empty() && !options.key.empty();
    config += "    sendfile on;\n    server {\n        listen " + options.address + ":" + std::to_string(options.port) +
              (tls ? " ssl" : "") + ";\n        server_name localhost;\n        root " + e2e_nginx_quoted(document_root) + ";\n";
    if (tls) {
        config += "        ssl_certificate " + e2e_nginx_quoted(options.certificate) + ";\n        ssl_certificate_key " +
                  e2e_nginx_quoted(options.key) + ";\n        ssl_protocols " + options.protocols + ";\n";
        if (!options.ciphers.empty())
            config += "        ssl_ciphers " + e2e_nginx_quoted(options.ciphers) + ";\n";
    }
    if (!options.limit_rate.empty())
        config += "        limit_rate " + options.limit_rate + ";\n";
    // directives go in raw, so they must be complete nginx statements; the two closing braces end
    // the server and http blocks.
    config += "        " + options.directives + "\n    }\n}\n";
    write_file(dir + "/nginx.conf", config);

    // -p sets the prefix for relative paths, -e the error log used before the config is read, and
    // -c the config.
    e2e_command command({program, "-p", dir + "/", "-e", dir + "/error.log", "-c", dir + "/nginx.conf"});
    command.stdout_path = command.stderr_path = dir + "/nginx.out";
    // The lambdas capture options and dir by reference, which holds because start_server calls
    // them before start returns.
    return start_server(
        server_, command, [&] { return e2e_address_accepts(options.address, options.port); },
        "nginx on " + options.address + ":" + std::to_string(options.port),
        [&] { return read_file(dir + "/nginx.out") + "--- error log ---\n" + read_file(dir + "/error.log"); },
        &reason_);
}

void e2e_site::stop()
{
    server_.stop();
}

std::vector<e2e_site_request> e2e_site::requests(size_t count, int timeout_ms) const
{
    std::vector<e2e_site_request> entries;
    if (!dir_)
        return entries;
    auto read_log = [&] {
        entries.clear();
        // Each turn re-reads and re-parses the whole log, so entries always matches its current
        // content.
        std::istringstream lines(read_file(dir_->file("access.log")));
        std::string line;
        while (std::getline(lines, line)) {
            e2e_site_request entry;
            // atoi reads the leading status; the body byte count is the number after the first
            // space.
            entry.status = atoi(line.c_str());
            size_t space = line.find(' ');
            entry.body_bytes = space == std::string::npos ? 0 : atol(line.c_str() + space + 1);
            entry.request = quoted_field(line, 0);
            entry.range = quoted_field(line, 1);
            // nginx logs an absent header as "-".
            if (entry.range == "-")
                entry.range.clear();
            entries.push_back(entry);
        }
        return entries.size() >= count;
    };
    e2e_wait_until(read_log, timeout_ms);
    // Read once more so that a time-out still returns the latest log.
    read_log();
    return entries;
}

e2e_gnutls_server::~e2e_gnutls_server()
{
    stop();
}

int e2e_gnutls_server::start(const std::string& certificate, const std::string& key, const std::string& priority,
                             int port)
{
    std::string program = e2e_find_program("gnutls-serv");
    if (program.empty()) {
        reason_ = "gnutls-serv is not installed (Debian package gnutls-bin)";
        return 0;
    }
    dir_.reset(new temp_dir);
    e2e_command command({program, "--http", "--port", std::to_string(port), "--x509certfile", certificate,
                         "--x509keyfile", key, "--priority", priority});
    command.stdout_path = command.stderr_path = dir_->file("gnutls-serv.out");
    return start_server(
        server_, command, [&] { return e2e_port_accepts(port) == 1; }, "gnutls-serv on port " + std::to_string(port),
        [&] { return output(); }, &reason_);
}

void e2e_gnutls_server::stop()
{
    server_.stop();
}

std::string e2e_gnutls_server::output() const
{
    return dir_ ? read_file(dir_->file("gnutls-serv.out")) : "";
}

int e2e_make_update_pki(const std::string& dir, std::string* reason)
{
    std::string ca = e2e_build_dir() + "/test-pki/update_ca";
    // Both the CA certificate and its key must exist in the build tree. Otherwise the result is -1
    // with *reason set; it is 1 once make_test_pki succeeds.
    if (!file_exists(ca + ".pem") || !file_exists(ca + ".key")) {
        *reason = "the tests' update CA is missing: " + ca + ".pem (configure makes it)";
        return -1;
    }
    if (!make_test_pki(dir, ca + ".pem", ca + ".key")) {
        *reason = "the test PKI could not be made: " + read_file(dir + "/pki.log");
        return -1;
    }
    return 1;
}
