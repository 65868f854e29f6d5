/*
 * Provides pictures and a private Xvfb for GUI tests. e2e_image decodes the binary PPM that
 * ImageMagick's import prints and answers pixel and colour-count queries on it. e2e_xvfb starts
 * Xvfb and learns its display number through a pipe. It then runs each X tool (xdotool, import) as
 * a child process with DISPLAY set, through run_tool, which stores failures in reason_. Window
 * searches, geometry, key presses and screenshots all go through run_tool, so start must have
 * succeeded first; otherwise each call fails with "Xvfb is not running".
 */
#include "tests/support/e2e_x11.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

// ---------------------------------------------------------------- pictures

std::ostream& operator<<(std::ostream& out, const e2e_rgb& colour)
{
    return out << "rgb(" << colour.r << ", " << colour.g << ", " << colour.b << ")";
}

e2e_rgb e2e_image::pixel(int x, int y) const
{
    // A default e2e_rgb holds -1 in every channel, so a coordinate outside the picture returns
    // that sentinel, which never equals a real 0..255 colour.
    e2e_rgb colour;
    if (x < 0 || y < 0 || x >= width_ || y >= height_)
        return colour;
    // Three bytes per pixel, with rows stored top to bottom: in a picture 4 wide, (2, 1) starts at
    // byte (1*4+2)*3 = 18; the size_t cast widens y*width before the multiplication.
    const unsigned char* at = &rgb_[((size_t)y * width_ + x) * 3];
    colour.r = at[0];
    colour.g = at[1];
    colour.b = at[2];
    return colour;
}

long e2e_image::count_near(const e2e_rect& area, const e2e_rgb& colour, int tolerance) const
{
    long count = 0;
    // Both ranges are clipped to the picture, so an area that lies partly outside counts only its
    // visible pixels, and one wholly outside counts 0.
    for (int y = std::max(0, area.y); y < std::min(height_, area.y + area.height); y++)
        for (int x = std::max(0, area.x); x < std::min(width_, area.x + area.width); x++) {
            e2e_rgb here = pixel(x, y);
            // Each channel is compared on its own: with tolerance 2 and target (102, 99, 100), the
            // pixel (100, 100, 100) counts but (105, 100, 100) does not.
            if (abs(here.r - colour.r) <= tolerance && abs(here.g - colour.g) <= tolerance &&
                abs(here.b - colour.b) <= tolerance)
                count++;
        }
    return count;
}

int e2e_image::load_ppm(const std::string& bytes, std::string* reason)
{
    // Header: "P6", width, height, maxval, separated by whitespace and
    // "#" comments, then exactly one whitespace byte before the samples.
    size_t at = 0;
    // Width, height and maxval, read in that order by the loop below.
    long fields[3];
    if (bytes.compare(0, 2, "P6") != 0) {
        *reason = "not a binary PPM (P6) picture";
        return 0;
    }
    at = 2;
    for (long& field : fields) {
        // Skips whitespace and comments; a '#' is skipped up to its newline, which the next pass
        // of this loop consumes as whitespace.
        while (at < bytes.size() && (isspace((unsigned char)bytes[at]) || bytes[at] == '#')) {
            if (bytes[at] == '#')
                while (at < bytes.size() && bytes[at] != '\n')
                    at++;
            else
                at++;
        }
        size_t digits = at;
        field = 0;
        // Accumulation stops once the value reaches 1000000, so a long run of digits cannot
        // overflow long.
        while (at < bytes.size() && isdigit((unsigned char)bytes[at]) && field < 1000000)
            field = field * 10 + (bytes[at++] - '0');
        // No digit at this position, including the end of the bytes, means the header is cut or
        // malformed.
        if (at == digits) {
            *reason = "truncated PPM header";
            return 0;
        }
    }
    // Steps over the single whitespace byte that must follow maxval; the samples begin right after
    // it.
    at++;
    long width = fields[0], height = fields[1], maxval = fields[2];
    // With maxval above 255, each sample takes two bytes, the most significant first.
    int sample_bytes = maxval > 255 ? 2 : 1;
    // All samples must be present before any is read: a 2x2 picture needs at+12 bytes at maxval
    // 255 and at+24 at maxval 1023.
    if (width <= 0 || height <= 0 || maxval <= 0 || maxval > 65535 ||
        bytes.size() < at + (size_t)width * height * 3 * sample_bytes) {
        *reason = "PPM of " + std::to_string(width) + "x" + std::to_string(height) + " (maxval " +
                  std::to_string(maxval) + ") with " + std::to_string(bytes.size()) + " bytes is invalid or cut";
        return 0;
    }
    width_ = (int)width;
    height_ = (int)height;
    rgb_.resize((size_t)width * height * 3);
    const unsigned char* in = (const unsigned char*)bytes.data() + at;
    for (size_t i = 0; i < rgb_.size(); i++) {
        long sample = sample_bytes == 2 ? in[2 * i] * 256 + in[2 * i + 1] : in[i];
        // Scales to 0..255 with rounding: at maxval 1023 a sample of 512 becomes
        // (512*255+511)/1023 = 128, while at maxval 255 every sample keeps its value.
        rgb_[i] = (unsigned char)((sample * 255 + maxval / 2) / maxval);
    }
    return 1;
}

int e2e_image::save_ppm(const std::string& path) const
{
    // The header always says maxval 255, because rgb_ already holds 8-bit samples whatever the
    // loaded picture used.
    std::string header = "P6\n" + std::to_string(width_) + " " + std::to_string(height_) + "\n255\n";
    write_file(path, header + std::string(rgb_.begin(), rgb_.end()));
    // Success is judged only by whether the file exists afterwards.
    return file_exists(path);
}

// ---------------------------------------------------------------- Xvfb

e2e_xvfb::~e2e_xvfb()
{
    stop();
}

int e2e_xvfb::start(int width, int height)
{
    std::string program = e2e_find_program("Xvfb");
    if (program.empty()) {
        reason_ = "Xvfb is not installed (Debian package xvfb)";
        return 0;
    }
    dir_.reset(new temp_dir);
    // Xvfb writes its display number into the write end named by -displayfd. O_CLOEXEC keeps both
    // ends out of other children, and only the write end is listed in pass_fds for Xvfb.
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        reason_ = "pipe2: " + e2e_errno_text(errno);
        return -1;
    }
    e2e_command command({program, "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0",
                         std::to_string(width) + "x" + std::to_string(height) + "x24", "+extension", "GLX",
                         "-nolisten", "tcp", "-noreset"});
    command.pass_fds.push_back(pipe_fds[1]);
    command.stdout_path = command.stderr_path = dir_->file("xvfb.log");
    int started = server_.start(command);
    // The parent closes its copy of the write end at once. Then, if Xvfb exits, read sees end of
    // file instead of waiting for the deadline.
    close(pipe_fds[1]);
    if (!started) {
        close(pipe_fds[0]);
        reason_ = server_.reason();
        return -1;
    }

    // Xvfb writes the display number and a newline once it takes clients.
    std::string number;
    long deadline = e2e_now_ms() + e2e_xvfb_start_ms;
    // Partial reads accumulate until a newline arrives: "1" and then "7\n" from two reads give
    // "17\n". The loop also ends on the deadline, a poll error, or end of file or an error from
    // read.
    while (number.find('\n') == std::string::npos) {
        long left = deadline - e2e_now_ms();
        struct pollfd ready = {pipe_fds[0], POLLIN, 0};
        if (left <= 0 || poll(&ready, 1, (int)left) < 0)
            break;
        char buffer[32];
        ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        number.append(buffer, n);
    }
    close(pipe_fds[0]);
    // Without a whole line there is no usable display, so the server is stopped and the tail of
    // its log goes into reason_.
    if (number.empty() || number.find('\n') == std::string::npos) {
        server_.stop();
        reason_ = "Xvfb did not report a display within " + std::to_string(e2e_xvfb_start_ms) + " ms: " +
                  server_.describe() + "\n" + e2e_tail(read_file(dir_->file("xvfb.log")), e2e_report_tail);
        return -1;
    }
    // "17\n" becomes ":17"; anything after the first newline is ignored.
    display_ = ":" + number.substr(0, number.find('\n'));
    return 1;
}

void e2e_xvfb::stop()
{
    server_.stop();
    // Clearing the display makes every later run_tool call refuse until start succeeds again.
    display_.clear();
}

int e2e_xvfb::run_tool(const std::vector<std::string>& argv, std::string* output)
{
    if (display_.empty()) {
        reason_ = "Xvfb is not running";
        return 0;
    }
    e2e_process tool;
    e2e_command command(argv);
    // The tool reaches only this server; XAUTHORITY and WAYLAND_DISPLAY inherited from the
    // caller's environment are removed.
    command.set("DISPLAY", display_).unset("XAUTHORITY").unset("WAYLAND_DISPLAY");
    if (!tool.start(command)) {
        reason_ = tool.reason();
        return 0;
    }
    tool.wait(e2e_tool_ms);
    // The output is handed back even when the tool fails, which search relies on.
    if (output)
        *output = tool.stdout_text();
    if (tool.exit_status() != 0) {
        std::string line;
        // Joins argv with single spaces for the message, e.g. "xdotool key Return: " followed by
        // how the tool ended.
        for (const auto& argument : argv)
            line += (line.empty() ? "" : " ") + argument;
        reason_ = line + ": " + tool.describe();
        return 0;
    }
    return 1;
}

std::vector<e2e_window> e2e_xvfb::search(const std::vector<std::string>& criteria, bool all)
{
    std::vector<std::string> argv = {"xdotool", "search"};
    // --onlyvisible limits the search to mapped windows unless all is set.
    if (!all)
        argv.push_back("--onlyvisible");
    argv.insert(argv.end(), criteria.begin(), criteria.end());
    std::string output;
    std::vector<e2e_window> windows;
    // xdotool ends with status 1 when nothing matched.
    run_tool(argv, &output);
    std::istringstream lines(output);
    std::string line;
    // Only lines starting with a digit are parsed, as decimal window ids; any other line xdotool
    // prints is dropped.
    while (std::getline(lines, line))
        if (!line.empty() && isdigit((unsigned char)line[0]))
            windows.push_back(strtoul(line.c_str(), nullptr, 10));
    return windows;
}

std::vector<e2e_window> e2e_xvfb::windows_of_pid(pid_t pid, bool all)
{
    return search({"--pid", std::to_string(pid)}, all);
}

std::vector<e2e_window> e2e_xvfb::windows_named(const std::string& pattern, bool all)
{
    return search({"--name", pattern}, all);
}

e2e_window e2e_xvfb::wait_for_window_of_pid(pid_t pid, int timeout_ms)
{
    e2e_window found = 0;
    e2e_wait_until(
        [&] {
            std::vector<e2e_window> windows = windows_of_pid(pid);
            // Keeps the first window xdotool lists; found stays 0 if the timeout passes with none.
            found = windows.empty() ? 0 : windows[0];
            return found != 0;
        },
        timeout_ms, e2e_window_poll_ms);
    return found;
}

e2e_window e2e_xvfb::wait_for_window_named(const std::string& pattern, int timeout_ms)
{
    e2e_window found = 0;
    e2e_wait_until(
        [&] {
            std::vector<e2e_window> windows = windows_named(pattern);
            // Same polling as wait_for_window_of_pid, with a name pattern in place of the pid.
            found = windows.empty() ? 0 : windows[0];
            return found != 0;
        },
        timeout_ms, e2e_window_poll_ms);
    return found;
}

int e2e_xvfb::window_geometry(e2e_window window, e2e_rect* out)
{
    std::string output;
    // --shell prints KEY=VALUE lines. Only X, Y, WIDTH and HEIGHT are used; other keys are
    // ignored.
    if (!run_tool({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)}, &output))
        return 0;
    int found = 0;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = line.substr(0, equals);
        int value = atoi(line.c_str() + equals + 1);
        // Maps each known key to its field of out; atoi reads the value, so a non-numeric value
        // becomes 0.
        int* field = key == "X" ? &out->x : key == "Y" ? &out->y : key == "WIDTH" ? &out->width
                                                : key == "HEIGHT"                  ? &out->height
                                                                                   : nullptr;
        if (field) {
            *field = value;
            found++;
        }
    }
    // Success needs all four keys; out may already be partly written when fewer were found.
    if (found != 4)
        reason_ = "xdotool getwindowgeometry gave: " + output;
    return found == 4;
}

int e2e_xvfb::send_key(e2e_window window, const std::string& key)
{
    // Two runs on purpose: "key" chained after "windowfocus" would target
    // the window with XSendEvent, whose synthetic events GTK ignores.
    return run_tool({"xdotool", "windowfocus", "--sync", std::to_string(window)}, nullptr) &&
           send_key_to_focus(key);
}

int e2e_xvfb::send_key_to_focus(const std::string& key)
{
    return run_tool({"xdotool", "key", key}, nullptr);
}

int e2e_xvfb::capture(const std::string& window, e2e_image* out)
{
    std::string picture;
    // import writes the capture as a binary PPM to standard output (ppm:-). -depth 8 asks for
    // 8-bit samples, although load_ppm would scale 16-bit ones as well.
    if (!run_tool({"import", "-silent", "-window", window, "-depth", "8", "ppm:-"}, &picture))
        return 0;
    std::string why;
    if (!out->load_ppm(picture, &why)) {
        // The window argument goes into the message, so a failed screenshot of the root window
        // reads "import -window root: ...".
        reason_ = "import -window " + window + ": " + why;
        return 0;
    }
    return 1;
}

int e2e_xvfb::screenshot(e2e_image* out)
{
    // The window name "root" makes import grab the whole screen.
    return capture("root", out);
}

int e2e_xvfb::screenshot_window(e2e_window window, e2e_image* out)
{
    return capture(std::to_string(window), out);
}
