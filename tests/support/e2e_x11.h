#ifndef BRIMVALE_TESTS_SUPPORT_E2E_X11_H
#define BRIMVALE_TESTS_SUPPORT_E2E_X11_H

// A private X server and the X tools a test drives it with: windows,
// keys and screenshots.

#include <sys/types.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/e2e_process.h"

typedef unsigned long e2e_window;  // an X window id; 0 for none

struct e2e_rect {
    int x = 0, y = 0, width = 0, height = 0;
};

struct e2e_rgb {
    int r = -1, g = -1, b = -1;  // -1 for a pixel outside the picture
    bool operator==(const e2e_rgb& other) const { return r == other.r && g == other.g && b == other.b; }
    bool operator!=(const e2e_rgb& other) const { return !(*this == other); }
};
std::ostream& operator<<(std::ostream& out, const e2e_rgb& colour);

// An RGB picture, 8 bits per channel, rows top to bottom.
class e2e_image {
public:
    int width() const { return width_; }
    int height() const { return height_; }
    // The colour at (x, y), (0, 0) being the top left; -1s outside.
    e2e_rgb pixel(int x, int y) const;
    // Pixels of area (clipped to the picture) within tolerance of colour in
    // every channel.
    long count_near(const e2e_rect& area, const e2e_rgb& colour, int tolerance = 0) const;
    // Binary PPM (P6), maxval up to 65535 (scaled to 8 bits). 1 when the
    // bytes held a whole picture; 0 with *reason otherwise.
    int load_ppm(const std::string& bytes, std::string* reason);
    // Writes a P6 file, for looking at a failed test's screen. 1 on success.
    int save_ppm(const std::string& path) const;

private:
    int width_ = 0;
    int height_ = 0;
    std::vector<unsigned char> rgb_;
};

// One Xvfb server, stopped by the destructor. Its display number is chosen
// by Xvfb itself (-displayfd), so parallel tests never share one.
class e2e_xvfb {
public:
    e2e_xvfb() = default;
    ~e2e_xvfb();
    e2e_xvfb(const e2e_xvfb&) = delete;
    e2e_xvfb& operator=(const e2e_xvfb&) = delete;

    // Starts Xvfb with one screen of width x height x 24 and GLX. 1 when it
    // takes clients; 0 when Xvfb is not installed; -1 when it failed.
    int start(int width = 1280, int height = 1024);
    void stop();
    // ":N", for DISPLAY.
    const std::string& display() const { return display_; }
    // Why start() failed, or what the X tool that failed last said.
    const std::string& reason() const { return reason_; }

    // Windows with _NET_WM_PID pid, or whose name matches the extended
    // regular expression pattern; mapped windows only unless all. In the
    // order xdotool reports them.
    std::vector<e2e_window> windows_of_pid(pid_t pid, bool all = false);
    std::vector<e2e_window> windows_named(const std::string& pattern, bool all = false);
    // Polls until a mapped window of pid (or of that name) exists; the first
    // such window, or 0 after timeout_ms.
    e2e_window wait_for_window_of_pid(pid_t pid, int timeout_ms);
    e2e_window wait_for_window_named(const std::string& pattern, int timeout_ms);
    // Position on the screen and size. 1 on success.
    int window_geometry(e2e_window window, e2e_rect* out);
    // Gives window the keyboard focus and types key (an xdotool key name:
    // "Escape", "b", "q", "Return") through the XTEST extension, so the
    // toolkit sees ordinary, not synthetic, key events. 1 on success.
    int send_key(e2e_window window, const std::string& key);
    // Types key into whatever window has the focus.
    int send_key_to_focus(const std::string& key);
    // The whole screen, or one window's contents. 1 on success.
    int screenshot(e2e_image* out);
    int screenshot_window(e2e_window window, e2e_image* out);

    // Runs an X client against this display, waits up to e2e_tool_ms, and
    // returns its standard output in *output. 1 when it exited with 0.
    int run_tool(const std::vector<std::string>& argv, std::string* output);

private:
    std::vector<e2e_window> search(const std::vector<std::string>& criteria, bool all);
    int capture(const std::string& window, e2e_image* out);

    e2e_process server_;
    std::string display_;
    std::string reason_;
    std::unique_ptr<temp_dir> dir_;
};

#endif
