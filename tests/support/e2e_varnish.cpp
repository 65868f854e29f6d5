#include "tests/support/e2e_varnish.h"

e2e_varnish::~e2e_varnish()
{
    stop();
}

int e2e_varnish::start(int origin_port, const std::string& vcl, int port)
{
    std::string program = e2e_find_program("varnishd");
    if (program.empty()) {
        reason_ = "varnishd is not installed (Debian package varnish)";
        return 0;
    }
    dir_.reset(new temp_dir);
    const std::string& dir = dir_->path();
    // The caller's vcl is appended after the backend block, so it can only add subroutines or
    // further declarations; origin_port 8080 yields the line .port = "8080";.
    write_file(dir + "/test.vcl", "vcl 4.1;\n"
                                  "backend origin {\n"
                                  "    .host = \"127.0.0.1\";\n"
                                  "    .port = \"" + std::to_string(origin_port) + "\";\n"
                                  "}\n" + vcl);
    e2e_command command({program, "-F", "-j", "none", "-n", dir + "/work", "-a", "127.0.0.1:" + std::to_string(port),
                         "-f", dir + "/test.vcl", "-s", "malloc,64m"});
    command.stdout_path = command.stderr_path = dir + "/varnishd.out";
    if (!server_.start(command)) {
        reason_ = server_.reason();
        return -1;
    }
    // Stops waiting early if varnishd exits, for instance when its VCL does not compile, so the
    // full e2e_varnish_start_ms is spent only while it is still starting; the check below
    // separates the two cases.
    bool ready = e2e_wait_until([&] { return !server_.running() || e2e_port_accepts(port); }, e2e_varnish_start_ms);
    if (!ready || !server_.running()) {
        server_.stop();
        reason_ = "varnishd did not take connections on 127.0.0.1:" + std::to_string(port) + ": " +
                  server_.describe() + "\n--- varnishd output ---\n" + read_file(dir + "/varnishd.out");
        return -1;
    }
    return 1;
}

void e2e_varnish::stop()
{
    server_.stop();
}
