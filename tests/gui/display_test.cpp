// The window classes on a real X display: an Xvfb server started here on a
// free display number (1280 by 1024, 24 bits, GLX), the toolkit started once
// in this process on it, and the pixels read back from screenshots taken
// with ImageMagick's import. Without Xvfb or import every test is skipped.

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/mstream.h>
#include <wx/rawbmp.h>

#include <gtest/gtest.h>

#include "base/ascii.h"
#include "base/config_dir.h"
#include "base/log.h"
#include "gui/app.h"
#include "gui/bitmap.h"
#include "gui/gl_probe.h"
#include "gui/progress_bar.h"
#include "gui/splash_data.h"
#include "gui/toolkit_leaks.h"
#include "tests/support/test_support.h"

// The launcher's own window, compiled in: its library would bring the
// updater, the boot and the start-up along. The few functions and flags of
// theirs that the window uses are stood in for below.
#include "launcher/launcher_window.cpp"

// The version string the launcher window puts in its options line; the status test expects
// "Launcher Version: " followed by exactly this text.
const char* const launcher_version = "1.105-g64-rc1";
// Read by the launcher window to pick its third status line; the status test sets it per row, and
// the other tests leave it at 0.
std::atomic<int> updater_started(0);
std::atomic<int> updater_finished(0);

namespace {
// Backs get_beta_test_enable and set_beta_test_enable; the status test expects the 'B' key to flip
// it through the setter, and resets it to 0 when done.
int beta_mode = 0;
// The text give_up_detail hands back, set per row by the give-up test and cleared after it.
std::string give_up_detail_text;
}  // namespace

// Appends the current detail text to the line the window builds for its third give-up line.
void give_up_detail(quon_string_buffer& line)
{
    line.append(give_up_detail_text.c_str());
}

int get_beta_test_enable()
{
    return beta_mode;
}

void set_beta_test_enable(int value)
{
    beta_mode = value;
}

// Any call records a non-fatal test failure and returns 0, so a test that reaches the updater
// fails but the run goes on.
int start_update_run_under_lock(void (*)(void*), void*, bool)
{
    ADD_FAILURE() << "no update run is expected while the updater flag is clear";
    return 0;
}

void start_window_updater(void*)
{
    ADD_FAILURE() << "no update run is expected while the updater flag is clear";
}

// Each boot step advances the window's tick_ms by 20, so a test can see the boot ticking (tick_ms
// above 0) and, after GiveUp, that it has stopped (tick_ms unchanged).
void run_boot_sequence_step(int* tick_ms, int, const boot_sequence_hooks&)
{
    *tick_ms += 20;
}

namespace {

// SetUp checks that both programs are executable; if either is missing, every test is skipped with
// that reason.
const char xvfb_path[] = "/usr/bin/Xvfb";
const char import_path[] = "/usr/bin/import";

// Uses the monotonic clock so deadlines are not moved by changes to the wall clock; for example 2
// s and 500000000 ns gives 2500.
long long now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// An Xvfb of our own; -displayfd lets it pick a free display number.
class xvfb_server {
public:
    ~xvfb_server() { stop(); }

    // Forks and execs Xvfb, which writes its display number and a newline to the pipe named by
    // -displayfd; the parent reads that number one byte at a time for up to 15 s. On failure, why
    // gets the reason and the server is stopped.
    bool start(std::string& why)
    {
        int fds[2];
        if (pipe(fds) != 0) {
            why = "pipe failed";
            return false;
        }
        // pid_ is stored before the error check, so stop() can tell a started child (positive)
        // from a failed fork (negative).
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            // The child's standard streams go to /dev/null so the server's messages do not mix
            // with the test output; the pipe's write end survives exec because it is not
            // close-on-exec.
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            std::string fd = std::to_string(fds[1]);
            execl(xvfb_path, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "+extension", "GLX",
                  "-nolisten", "tcp", "-noreset", (char*)nullptr);
            // Reached only if exec fails; _exit ends the child without running the test process's
            // exit handlers.
            _exit(127);
        }
        // The parent closes its write end so that read returns end-of-file once the child exits
        // without writing a number.
        close(fds[1]);
        if (pid_ < 0) {
            close(fds[0]);
            why = "fork failed";
            return false;
        }
        std::string number;
        long long deadline = now_ms() + 15000;
        while (now_ms() < deadline) {
            struct pollfd p = {fds[0], POLLIN, 0};
            // Waits at most 100 ms per round so the 15 s deadline is checked again even while
            // nothing arrives.
            if (poll(&p, 1, 100) <= 0)
                continue;
            char c;
            // A read error, end-of-file or the newline ends the number; for example "99\n" gives
            // the display ":99".
            if (read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        close(fds[0]);
        if (number.empty()) {
            why = "Xvfb did not report a display number";
            // A server that started but reported nothing is killed here, not left running.
            stop();
            return false;
        }
        display_ = ":" + number;
        return true;
    }

    // Sends SIGTERM and waits, so the child is reaped before returning. Resetting pid_ makes a
    // second call, such as from the destructor after TearDown, do nothing.
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The server and the toolkit, once for the whole program.
class display_environment : public ::testing::Environment {
public:
    // Runs once before any test. Every failure sets skip_reason and returns with ready still
    // false, so REQUIRE_DISPLAY skips each test with that reason.
    void SetUp() override
    {
        if (access(xvfb_path, X_OK) != 0 || access(import_path, X_OK) != 0) {
            skip_reason = "Xvfb or ImageMagick's import is not installed";
            return;
        }
        if (!server.start(skip_reason))
            return;
        // GTK is pointed at the new Xvfb through X11 only; NO_AT_BRIDGE turns off the
        // accessibility bridge, and the memory GSettings backend keeps the user's settings
        // untouched.
        setenv("DISPLAY", server.display().c_str(), 1);
        setenv("GDK_BACKEND", "x11", 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        // Static, so the argument count and vector handed to the toolkit outlive SetUp.
        static int argc = 1;
        static char name[] = "gui_display_test";
        static char* argv[] = {name, nullptr};
        if (!wxEntryStart(argc, argv)) {
            skip_reason = "the toolkit did not start on " + server.display();
            return;
        }
        // wxEntryStart does not run the application's OnInit, so it is called here; no main loop
        // ever runs after it.
        wxTheApp->CallOnInit();
        // Made the active loop so pump_until can dispatch events by hand, in place of a main loop.
        loop = new wxEventLoop();
        wxEventLoopBase::SetActive(loop);
        // PNG decoding is needed by decoded_splash and LoadSplashBitmap; the handler is added only
        // when it is not already registered.
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
            wxImage::AddHandler(new wxPNGHandler);
        ready = true;
    }

    // Destroying the top-level windows is deferred by the toolkit, so pending events are processed
    // before the loop and the toolkit go away. The server is stopped last, after the toolkit has
    // let go of the display.
    void TearDown() override
    {
        if (ready) {
            for (wxWindow* window : wxTopLevelWindows)
                window->Destroy();
            wxTheApp->ProcessPendingEvents();
            wxEventLoopBase::SetActive(nullptr);
            delete loop;
            wxEntryCleanup();
        }
        server.stop();
    }

    xvfb_server server;
    wxEventLoop* loop = nullptr;
    bool ready = false;
    std::string skip_reason;
};

// Registered during static initialisation; Google Test owns and deletes the environment. The
// pointer is kept so tests can reach the loop, the server and the ready flag.
display_environment* environment = static_cast<display_environment*>(
    ::testing::AddGlobalTestEnvironment(new display_environment()));

// Skips the calling test with the stored reason when the display could not be set up; the do-while
// lets the macro stand as one statement.
#define REQUIRE_DISPLAY()                                 \
    do {                                                  \
        if (!environment->ready)                          \
            GTEST_SKIP() << environment->skip_reason;     \
    } while (0)

// Runs the toolkit's events until done() holds or timeout_ms have passed.
bool pump_until(const std::function<bool()>& done, int timeout_ms = 5000)
{
    // Each round dispatches events for up to 10 ms, then pending and idle events, and only then
    // checks done. So done is checked at least once even with a timeout of 0, and true is returned
    // in the first round where it holds.
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        environment->loop->DispatchTimeout(10);
        wxTheApp->ProcessPendingEvents();
        environment->loop->ProcessIdle();
        if (done())
            return true;
        if (now_ms() >= deadline)
            return false;
    }
}

// The condition never holds, so this always pumps for the whole period and is used to let paints
// and deferred deletions happen.
void pump_for(int milliseconds)
{
    pump_until([] { return false; }, milliseconds);
}

// Pixels are packed row by row, three bytes each, with no padding. at() needs x and y inside the
// image; for example (2, 1) at width 1280 reads from byte 3 * (1280 + 2) = 3846.
struct screenshot {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;

    std::vector<int> at(int x, int y) const
    {
        const unsigned char* p = rgb.data() + 3 * ((size_t)y * width + x);
        return {p[0], p[1], p[2]};
    }
};

// The whole screen as the X server has it.
bool take_screenshot(screenshot& shot)
{
    // The PPM is written into a temporary directory from the test support library.
    temp_dir dir;
    std::string path = dir.file("screen.ppm");
    std::string command = std::string(import_path) + " -display " + environment->server.display() +
                          " -window root -depth 8 ppm:" + path + " 2>/dev/null";
    if (system(command.c_str()) != 0)
        return false;
    std::string data = read_file(path);
    int maximum = 0, used = 0;
    // %n records how many header bytes sscanf used; a header other than P6 with maximum 255 is
    // refused.
    if (sscanf(data.c_str(), "P6 %d %d %d%n", &shot.width, &shot.height, &maximum, &used) != 3 || maximum != 255)
        return false;
    size_t size = (size_t)shot.width * shot.height * 3;
    // A single whitespace byte separates the header from the pixels, hence used + 1. A 1280 by
    // 1024 screen needs 3932160 bytes after it.
    if (data.size() < used + 1 + size)
        return false;
    shot.rgb.assign(data.begin() + used + 1, data.begin() + used + 1 + size);
    return true;
}

// Screenshots until every pixel of the width by height area at (left, top)
// matches expected(x, y), or 5 seconds have passed. Returns the number of
// wrong pixels of the last screenshot and describes the first ones.
int compare_screen(int left, int top, int width, int height,
                   const std::function<std::vector<int>(int x, int y)>& expected, std::string& first_wrong)
{
    // Starting at -1 makes the loop run at least once. If no screenshot ever succeeds, -1 is
    // returned and first_wrong says "no screenshot".
    int wrong = -1;
    long long deadline = now_ms() + 5000;
    while (wrong != 0 && now_ms() < deadline) {
        // Each attempt pumps first, so that paints still queued reach the server before the screen
        // is read.
        pump_for(50);
        screenshot shot;
        // A screenshot that failed, or is too small for the area, keeps the count from the
        // previous attempt and tries again.
        if (!take_screenshot(shot) || shot.width < left + width || shot.height < top + height) {
            first_wrong = "no screenshot";
            continue;
        }
        wrong = 0;
        first_wrong.clear();
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                std::vector<int> want = expected(x, y);
                std::vector<int> got = shot.at(left + x, top + y);
                if (got == want)
                    continue;
                // The post-increment describes only the first five mismatches, while still
                // counting all of them.
                if (wrong++ < 5)
                    first_wrong += "(" + std::to_string(x) + ", " + std::to_string(y) + "): got " +
                                   std::to_string(got[0]) + "," + std::to_string(got[1]) + "," +
                                   std::to_string(got[2]) + " want " + std::to_string(want[0]) + "," +
                                   std::to_string(want[1]) + "," + std::to_string(want[2]) + "; ";
            }
    }
    return wrong;
}

// Packs each pixel as 0xRRGGBBAA, row by row; for example red 200, green 100, blue 50 and alpha
// 255 give 0xc86432ff. If the pixel data cannot be reached, the vector is empty.
std::vector<unsigned> bitmap_pixels(quon_bitmap& bitmap)
{
    std::vector<unsigned> pixels;
    wxAlphaPixelData data(bitmap);
    if (!data)
        return pixels;
    // row stays at the start of the current row while p walks across it; OffsetY then moves row
    // down by one.
    wxAlphaPixelData::Iterator row(data);
    for (int y = 0; y < data.GetHeight(); y++) {
        wxAlphaPixelData::Iterator p = row;
        for (int x = 0; x < data.GetWidth(); x++, ++p)
            pixels.push_back((unsigned)p.Red() << 24 | (unsigned)p.Green() << 16 | (unsigned)p.Blue() << 8 |
                             p.Alpha());
        row.OffsetY(data, 1);
    }
    return pixels;
}

// Counts pixels whose low byte, the alpha, is below 255; an empty bitmap counts 0.
int count_alpha_not_255(quon_bitmap& bitmap)
{
    int wrong = 0;
    for (unsigned pixel : bitmap_pixels(bitmap))
        wrong += (pixel & 255) != 255;
    return wrong;
}

// Decodes the compiled-in splash PNG; if decoding fails the image is not OK, which the caller
// checks with IsOk. Needs the PNG handler added in SetUp.
wxImage decoded_splash()
{
    wxMemoryInputStream stream(splash_png, splash_png_size);
    wxImage image;
    image.LoadFile(stream, wxBITMAP_TYPE_PNG);
    return image;
}

// A frame like the launcher's: no caption, kept out of the task bar.
class test_frame : public quon_frame {
public:
    // No border, kept out of the task bar, given keyboard input, and children clipped from its
    // painting.
    test_frame(const wxString& title, const wxSize& size)
        : quon_frame(nullptr, wxID_ANY, title, wxDefaultPosition, size,
                     wxBORDER_NONE | wxFRAME_NO_TASKBAR | wxFRAME_TOOL_WINDOW | wxWANTS_CHARS | wxCLIP_CHILDREN)
    {
    }
    // Counts the frame's resize notifications, so a test can wait for one to arrive.
    void OnFrameResized() override { resized++; }

    int resized = 0;
};

class counting_window : public quon_embedded_window {
public:
    counting_window(wxWindow* parent, const wxSize& size = wxDefaultSize)
        : quon_embedded_window(parent, wxID_ANY, "counting window", wxDefaultPosition, size)
    {
    }
    // Records how many redraws were asked for and whether the bitmap was made anew. Refresh(false)
    // queues a paint without erasing, which the tests expect to reach Render.
    void RequestRedraw(bool bitmap_recreated) override
    {
        redraws++;
        last_recreated = bitmap_recreated;
        Refresh(false);
    }
    // Fills the whole target with one colour and counts the call, so tests can wait for the first
    // paint.
    void Render(quon_bitmap& target) override
    {
        renders++;
        target.Clear(quon_colour{1, 2, 3});
    }

    int redraws = 0;
    bool last_recreated = false;
    int renders = 0;
};

class counting_bar : public quon_progress_bar {
public:
    explicit counting_bar(wxWindow* parent) : quon_progress_bar(parent, wxID_ANY, "Downloader progress bar") {}
    // Counts calls, then defers to the bar's own handling, so the bar behaves exactly as without
    // the counter.
    void RequestRedraw(bool bitmap_recreated) override
    {
        redraws++;
        quon_progress_bar::RequestRedraw(bitmap_recreated);
    }
    void Render(quon_bitmap& target) override
    {
        renders++;
        quon_progress_bar::Render(target);
    }

    int redraws = 0;
    int renders = 0;
};

// The launcher's picture: the splash times its alpha, the bar at 50 percent
// in the launcher's colours, and a row of colour fields in the text area.
class splash_window : public quon_embedded_window {
public:
    // Covers the whole 480 by 300 frame from its corner. At value 50 the 460-column bar at (10,
    // 280) fills its first 230 columns with 128 grey, and the other 230 stay 32 grey.
    splash_window(wxWindow* parent, quon_bitmap* splash)
        : quon_embedded_window(parent, wxID_ANY, "splash", wxPoint(0, 0), wxSize(480, 300), wxBORDER_NONE),
          splash_(splash)
    {
        bar = new counting_bar(this);
        bar->SetEmptyColour(32, 32, 32);
        bar->SetFillColour(128, 128, 128);
        bar->SetPositionAndSize(10, 280, 460, 10);
        bar->SetValue(50);
        bar->Show();
    }
    void RequestRedraw(bool) override { Refresh(false); }
    // The corners given to DrawFilledRectangle are inclusive, as the expected picture shows: field
    // i covers x 10 + 20i through 29 + 20i and y 230 through 244. For example, x = 49 gives index
    // (49 - 10) / 20 = 1, the green field.
    void Render(quon_bitmap& target) override
    {
        target.DrawBitmapUseAlpha(*splash_, 0, 0);
        for (int i = 0; i < 5; i++)
            target.DrawFilledRectangle(10 + 20 * i, 230, 29 + 20 * i, 244, fields[i]);
        renders++;
    }

    // Shared with the expected-pixel function of the blit test, so drawing and checking use the
    // same colours.
    static constexpr quon_colour fields[5] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}, {1, 2, 3}};
    counting_bar* bar;
    int renders = 0;

private:
    quon_bitmap* splash_;
};

// Gives the array storage for code that binds references to its elements, as the blit test's
// comparison does.
constexpr quon_colour splash_window::fields[5];

// Saves the verbosity level at construction and restores it at scope end, since several tests
// raise it to see error messages.
struct verbosity_guard {
    int saved = verbosity_level;
    ~verbosity_guard() { verbosity_level = saved; }
};

// BRIMVALE_BUILD_DIR wins when it is set and not empty. Otherwise the harness is looked for next
// to this test program; readlink writes no terminating NUL, so its length is used. If readlink
// fails, the path is empty, rfind gives npos, npos + 1 is 0, and the bare name "gui_harness" is
// returned.
std::string harness_path()
{
    const char* build = getenv("BRIMVALE_BUILD_DIR");
    if (build && *build)
        return std::string(build) + "/gui_harness";
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string path(self, n > 0 ? n : 0);
    return path.substr(0, path.rfind('/') + 1) + "gui_harness";
}

// status is the exit code, or 128 plus the signal number for a child ended by a signal.
struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the harness with arguments, DISPLAY set to display (unset when
// empty), and waits for it (at most 30 seconds).
run_result run_harness(const std::vector<std::string>& arguments, const std::string& display)
{
    // The child's stdout and stderr go to files in a temporary directory. They are read only after
    // the child has ended, so they are complete.
    run_result result;
    temp_dir dir;
    std::string out = dir.file("out"), err = dir.file("err"), program = harness_path();
    pid_t pid = fork();
    if (pid == 0) {
        int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        if (display.empty())
            unsetenv("DISPLAY");
        else
            setenv("DISPLAY", display.c_str(), 1);
        // A fixed UTF-8 locale makes the harness decode its arguments the same way on every
        // machine.
        setenv("LC_ALL", "C.UTF-8", 1);
        std::vector<char*> argv;
        argv.push_back((char*)program.c_str());
        for (const std::string& argument : arguments)
            argv.push_back((char*)argument.c_str());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // A failed exec gives exit status 127.
        _exit(127);
    }
    long long deadline = now_ms() + 30000;
    int status = 0;
    // Polls every 10 ms; after 30 s the child is killed with SIGKILL and reaped, so a hung harness
    // cannot stall the tests.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (now_ms() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(10000);
    }
    // For example, a child killed by SIGKILL (signal 9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
}

// Two lowercase hex digits per byte, so arguments can be compared byte for byte whatever their
// encoding; for example "-b" gives "2d62". digits holds the two digits and the terminating NUL.
std::string hex(const std::string& text)
{
    std::string out;
    char digits[3];
    for (unsigned char c : text) {
        snprintf(digits, sizeof(digits), "%02x", c);
        out += digits;
    }
    return out;
}

// The launcher's frame as start-up makes it, shown.
launcher_frame* show_launcher()
{
    // The toolkit owns the returned frame; callers end it with Destroy.
    launcher_frame* frame = new launcher_frame("Brimvale Launcher", wxDefaultPosition, wxSize(480, 300));
    wx_center_window(frame);
    frame->Show();
    return frame;
}

// Labels of the window's static-text children, in child order and as UTF-8; the expectations rely
// on that order.
std::vector<std::string> status_lines(launcher_mw* window)
{
    std::vector<std::string> lines;
    for (wxWindow* child : window->GetChildren())
        if (wxStaticText* text = dynamic_cast<wxStaticText*>(child))
            lines.push_back(text->GetLabel().utf8_string());
    return lines;
}

// Builds a key-down event and sends it straight to the window's handlers, without the X server, so
// the key takes effect at once.
void press(launcher_mw* window, int key_code)
{
    wxKeyEvent event(wxEVT_KEY_DOWN);
    event.m_keyCode = key_code;
    event.SetEventObject(window);
    window->ProcessWindowEvent(event);
}

struct home_guard {
    // Restores HOME at scope end; if HOME was unset, it is left set to an empty string.
    std::string saved = getenv("HOME") ? getenv("HOME") : "";
    ~home_guard() { setenv("HOME", saved.c_str(), 1); }
};

}  // namespace

TEST(display, blit_shows_exactly_the_bytes_drawn_at_the_centre_of_the_screen)
{
    REQUIRE_DISPLAY();
    wxImage image = decoded_splash();
    ASSERT_TRUE(image.IsOk());
    quon_bitmap splash(image);
    log_capture log;
    test_frame* frame = new test_frame("Brimvale Launcher", wxSize(480, 300));
    splash_window* window = new splash_window(frame, &splash);
    wx_center_window(frame);
    frame->Show();
    // Both the splash and the bar must have rendered once before the screen is compared.
    ASSERT_TRUE(pump_until([&] { return window->renders > 0 && window->bar->renders > 0; }));
    // Centred on the 1280 by 1024 screen: (1280 - 480) / 2 = 400 and (1024 - 300) / 2 = 362.
    EXPECT_EQ(frame->GetScreenPosition(), wxPoint(400, 362));
    EXPECT_TRUE(log.contains("wx_center_window(), got screen/display size of 1280, 1024.\n")) << log.text();

    // Outside the bar and the fields, the splash is expected multiplied by its own alpha and
    // shifted right by 8 bits; for example, red 200 at alpha 128 gives 200 * 128 >> 8 = 100.
    auto expected = [&](int x, int y) -> std::vector<int> {
        if (y >= 280 && y < 290 && x >= 10 && x < 470)
            return x - 10 < 230 ? std::vector<int>{128, 128, 128} : std::vector<int>{32, 32, 32};
        if (y >= 230 && y < 245 && x >= 10 && x < 110) {
            const quon_colour& c = splash_window::fields[(x - 10) / 20];
            return {c.red, c.green, c.blue};
        }
        unsigned alpha = image.GetAlpha(x, y);
        return {(int)(image.GetRed(x, y) * alpha >> 8), (int)(image.GetGreen(x, y) * alpha >> 8),
                (int)(image.GetBlue(x, y) * alpha >> 8)};
    };
    std::string first_wrong;
    // Compares every pixel of the frame's area on the real screen, so the check covers the whole
    // path from the bitmap to the X server.
    EXPECT_EQ(compare_screen(400, 362, 480, 300, expected, first_wrong), 0) << first_wrong;
    frame->Destroy();
    pump_for(50);
}

TEST(display, bitmaps_keep_the_image_bytes_and_report_failed_pixel_access)
{
    REQUIRE_DISPLAY();
    unsigned char* rgb = (unsigned char*)malloc(3 * 3);
    unsigned char* alpha = (unsigned char*)malloc(3);
    const unsigned char rgb_bytes[] = {200, 100, 50, 200, 100, 50, 7, 8, 9};
    const unsigned char alpha_bytes[] = {255, 128, 0};
    memcpy(rgb, rgb_bytes, 9);
    memcpy(alpha, alpha_bytes, 3);
    wxImage image(3, 1, rgb, alpha);
    quon_bitmap from_image(image);
    // Building from an image keeps the colour bytes and the alpha unchanged.
    EXPECT_EQ(bitmap_pixels(from_image), (std::vector<unsigned>{0xc86432ff, 0xc8643280, 0x07080900}));

    quon_bitmap target(3, 1);
    target.Clear(quon_colour{9, 9, 9});
    target.DrawBitmapUseAlpha(from_image, 0, 0);
    // Drawing replaces the opaque 9,9,9 target with the source colour multiplied by its alpha, and
    // the target's own colour is not mixed in. For example, 200,100,50 at alpha 128 gives
    // 100,50,25 (0x643219). At alpha 255 it gives 199,99,49, and at alpha 0 it gives black. The
    // alpha stays 255.
    EXPECT_EQ(bitmap_pixels(target), (std::vector<unsigned>{0xc76331ff, 0x643219ff, 0x000000ff}));

    // A picture without alpha is opaque; its mask colour is transparent.
    wxImage opaque(2, 1);
    opaque.SetRGB(0, 0, 10, 20, 30);
    opaque.SetRGB(1, 0, 1, 2, 3);
    EXPECT_EQ(bitmap_pixels(*std::make_unique<quon_bitmap>(opaque)), (std::vector<unsigned>{0x0a141eff, 0x010203ff}));
    opaque.SetMaskColour(1, 2, 3);
    EXPECT_EQ(bitmap_pixels(*std::make_unique<quon_bitmap>(opaque)), (std::vector<unsigned>{0x0a141eff, 0x01020300}));

    // A new bitmap starts fully opaque: all 4600 pixels of 460 by 10 have alpha 255.
    quon_bitmap bar(460, 10);
    EXPECT_EQ(bitmap_pixels(bar).size(), 4600u);
    EXPECT_EQ(count_alpha_not_255(bar), 0);

    verbosity_guard guard;
    verbosity_level = 3;
    log_capture log;
    // An image that is not OK makes a bitmap that is not OK; using it as a source logs the "src"
    // error at verbosity 3.
    quon_bitmap undecodable{wxImage()};
    EXPECT_FALSE(undecodable.IsOk());
    target.DrawBitmapUseAlpha(undecodable, 0, 0);
    EXPECT_EQ(log.text(), "Error in quon_bitmap::DrawBitmapUseAlpha(), pixel data src failed?\n");
    log.clear();
    // A bitmap with a width of 0 is not OK. Building it already logs the ClearAlpha error, which
    // is why that message comes first in the expected log below.
    quon_bitmap empty(0, 5);
    EXPECT_FALSE(empty.IsOk());
    empty.DrawFilledRectangle(0, 0, 1, 1, quon_colour{1, 1, 1});
    undecodable.DrawBitmapUseAlpha(target, 0, 0);
    EXPECT_EQ(log.text(),
              "Error in quon_bitmap::ClearAlpha(), pixel data failed?\n"
              "Error in quon_bitmap::DrawFilledRectangle(), pixel data failed?\n"
              "Error in quon_bitmap::DrawBitmapUseAlpha(), pixel data dest failed?\n");
    log.clear();
    // At verbosity 1 the same failure logs nothing.
    verbosity_level = 1;
    target.DrawBitmapUseAlpha(undecodable, 0, 0);
    EXPECT_EQ(log.text(), "");
}

TEST(display, embedded_window_keeps_its_bitmap_at_its_size)
{
    REQUIRE_DISPLAY();
    test_frame* frame = new test_frame("sizes", wxSize(480, 300));
    // Each embedded window adds one entry to the registry, and destroying it removes that entry
    // again.
    uint32_t registered = embedded_window_registry.count();
    counting_window* window = new counting_window(frame);
    EXPECT_TRUE(embedded_window_registry.contains(window));
    EXPECT_EQ(embedded_window_registry.count(), registered + 1);
    // Before any sizing, the bitmap is 1 by 1.
    EXPECT_EQ(window->GetBitmap().GetWidth(), 1);
    EXPECT_EQ(window->GetBitmap().GetHeight(), 1);

    // A change of size makes exactly one redraw request, and it reports a new bitmap sized like
    // the window.
    window->SetPositionAndSize(10, 280, 460, 10);
    EXPECT_EQ(window->redraws, 1);
    EXPECT_TRUE(window->last_recreated);
    EXPECT_EQ(window->GetPosition(), wxPoint(10, 280));
    EXPECT_EQ(window->GetSize(), wxSize(460, 10));
    quon_bitmap* bitmap = &window->GetBitmap();
    EXPECT_EQ(bitmap->GetWidth(), 460);
    EXPECT_EQ(bitmap->GetHeight(), 10);
    EXPECT_EQ(count_alpha_not_255(*bitmap), 0);

    // The same size again still asks for a redraw, but keeps the same bitmap object.
    window->SetPositionAndSize(10, 280, 460, 10);
    EXPECT_EQ(window->redraws, 2);
    EXPECT_FALSE(window->last_recreated);
    EXPECT_EQ(&window->GetBitmap(), bitmap);

    // A width of 0 and a height of -3 are raised to 1 by 1, which again counts as a new bitmap.
    window->SetPositionAndSize(5, 6, 0, -3);
    EXPECT_TRUE(window->last_recreated);
    EXPECT_EQ(window->GetSize(), wxSize(1, 1));
    EXPECT_EQ(window->GetBitmap().GetWidth(), 1);
    EXPECT_EQ(window->GetBitmap().GetHeight(), 1);

    window->SetWindowSize(30, 20);
    EXPECT_EQ(window->GetPosition(), wxPoint(5, 6));
    EXPECT_EQ(window->GetSize(), wxSize(30, 20));
    EXPECT_EQ(window->GetBitmap().GetWidth(), 30);
    EXPECT_EQ(window->GetBitmap().GetHeight(), 20);

    // A forced redraw reports the bitmap as new even though the size did not change.
    window->ForceRedraw();
    EXPECT_TRUE(window->last_recreated);

    // Shown, the window renders on paint; size events never reach it from
    // the frame, which lays out nothing.
    frame->Show();
    ASSERT_TRUE(pump_until([&] { return window->renders > 0; }));
    int resized = frame->resized;
    frame->SetSize(400, 250);
    ASSERT_TRUE(pump_until([&] { return frame->resized > resized; }));
    EXPECT_EQ(window->GetSize(), wxSize(30, 20));

    // Checked straight after Destroy, without pumping, so the child must leave the registry at
    // once.
    window->Destroy();
    EXPECT_FALSE(embedded_window_registry.contains(window));
    EXPECT_EQ(embedded_window_registry.count(), registered);
    frame->Destroy();
    pump_for(50);
}

TEST(display, a_window_made_at_the_default_size_gets_a_matching_bitmap_when_sized_to_it)
{
    REQUIRE_DISPLAY();
    test_frame* frame = new test_frame("default size", wxSize(100, 100));
    // Made at the default size, the window takes the toolkit's size while its bitmap stays 1 by 1.
    // Sizing to that same size must still make a new bitmap, because the bitmap, not the window,
    // differs.
    counting_window* window = new counting_window(frame);
    wxSize size = window->GetSize();
    ASSERT_GT(size.x * size.y, 1) << "the toolkit's default size is expected to exceed 1 by 1";
    window->SetPositionAndSize(0, 0, size.x, size.y);
    EXPECT_TRUE(window->last_recreated);
    EXPECT_EQ(window->GetBitmap().GetWidth(), size.x);
    EXPECT_EQ(window->GetBitmap().GetHeight(), size.y);
    frame->Destroy();
    pump_for(50);
}

TEST(display, frames_are_named_after_their_title)
{
    REQUIRE_DISPLAY();
    test_frame* frame = new test_frame("Brimvale Launcher", wxSize(480, 300));
    // Each frame's name is "quon frame " followed by its title.
    EXPECT_EQ(frame->GetName(), "quon frame Brimvale Launcher");
    EXPECT_EQ(frame->GetTitle(), "Brimvale Launcher");
    frame->Destroy();
    pump_for(20);
}

TEST(display, centring_uses_the_work_area_and_keeps_the_size)
{
    REQUIRE_DISPLAY();
    verbosity_guard guard;
    struct {
        wxSize size;
        wxPoint position;
    } rows[] = {
        {wxSize(480, 300), wxPoint(400, 362)},
        {wxSize(1281, 1023), wxPoint(0, 0)},  // (1280 - 1281) / 2 truncates to 0
        {wxSize(101, 51), wxPoint(589, 486)},
    };
    for (const auto& row : rows) {
        test_frame* frame = new test_frame("centred", row.size);
        log_capture log;
        // The size line is logged at verbosity 2 and not at 1.
        verbosity_level = 2;
        wx_center_window(frame);
        EXPECT_EQ(frame->GetPosition(), row.position) << row.size.x << " by " << row.size.y;
        EXPECT_EQ(frame->GetSize(), row.size);
        EXPECT_EQ(log.text(), "wx_center_window(), got screen/display size of 1280, 1024.\n");
        log.clear();
        verbosity_level = 1;
        wx_center_window(frame);
        EXPECT_EQ(log.text(), "");
        frame->Destroy();
    }
    pump_for(20);
}

TEST(display, tick_period_starts_stops_and_keeps_the_timer)
{
    REQUIRE_DISPLAY();
    quon_wx* app = quon_wx::Get();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app, wxTheApp);
    // The tick timer belongs to the application object and has the id 1.
    const wxTimer& timer = app->GetTickTimer();
    EXPECT_EQ(timer.GetOwner(), app);
    EXPECT_EQ(timer.GetId(), 1);

    app->SetTickPeriod(20);
    EXPECT_TRUE(timer.IsRunning());
    EXPECT_EQ(timer.GetInterval(), 20);
    EXPECT_EQ(app->GetCurrentTickPeriod(), 20);
    // Asking for the same period again keeps the timer running at that interval.
    app->SetTickPeriod(20);
    EXPECT_EQ(app->GetCurrentTickPeriod(), 20);
    pump_for(100);  // ticks re-arm nothing while the request stands
    EXPECT_TRUE(timer.IsRunning());
    EXPECT_EQ(timer.GetInterval(), 20);

    app->SetTickPeriod(35);
    EXPECT_EQ(timer.GetInterval(), 35);
    EXPECT_EQ(app->GetCurrentTickPeriod(), 35);

    // A negative request stops the timer. The request is kept as given, while the current period
    // reads 0.
    app->SetTickPeriod(-4);
    EXPECT_FALSE(timer.IsRunning());
    EXPECT_EQ(app->GetRequestedTickPeriod(), -4);
    EXPECT_EQ(app->GetCurrentTickPeriod(), 0);

    // A request of 0 stops a running timer too.
    app->SetTickPeriod(20);
    app->SetTickPeriod(0);
    EXPECT_FALSE(timer.IsRunning());
    EXPECT_EQ(app->GetCurrentTickPeriod(), 0);
}

TEST(display, progress_bar_renders_its_columns_and_repaints_only_on_change)
{
    REQUIRE_DISPLAY();
    test_frame* frame = new test_frame("bar", wxSize(480, 300));
    counting_bar* bar = new counting_bar(frame);
    EXPECT_EQ(bar->GetName(), "Downloader progress bar");
    // A new bar is 20 by 20, holds 0, and has a last drawn value of -1, so the first
    // RedrawIfChanged always redraws.
    EXPECT_EQ(bar->GetSize(), wxSize(20, 20));
    EXPECT_EQ(bar->GetValue(), 0.0);
    EXPECT_EQ(bar->GetLastDrawnValue(), -1.0);
    bar->RedrawIfChanged();
    EXPECT_EQ(bar->redraws, 1);

    bar->SetEmptyColour(32, 32, 32);
    bar->SetFillColour(128, 128, 128);
    bar->SetPositionAndSize(10, 280, 460, 10);
    frame->Show();
    struct {
        double value;
        int filled;
    } rows[] = {{0, 0}, {50, 230}, {100, 460}, {0.2, 0}, {150, 460}, {-3, 0}, {42.26, 194}};
    for (const auto& row : rows) {
        bar->SetValue(row.value);
        bar->Refresh(false);
        int renders = bar->renders;
        ASSERT_TRUE(pump_until([&] { return bar->renders > renders; })) << row.value;
        // The last drawn value is the value as set (150 or -3, for example); the limits apply only
        // to the drawing.
        EXPECT_EQ(bar->GetLastDrawnValue(), row.value);
        std::vector<unsigned> pixels = bitmap_pixels(bar->GetBitmap());
        ASSERT_EQ(pixels.size(), 4600u);
        int wrong = 0;
        for (int y = 0; y < 10; y++)
            for (int x = 0; x < 460; x++)
                wrong += pixels[460 * y + x] != (x < row.filled ? 0x808080ffu : 0x202020ffu);
        EXPECT_EQ(wrong, 0) << row.value;
    }

    int redraws = bar->redraws;
    // With 42.26 already drawn, neither RedrawIfChanged nor setting the same value again asks for
    // a redraw.
    bar->RedrawIfChanged();
    bar->SetValue(42.26);
    EXPECT_EQ(bar->redraws, redraws);
    // SetValueQuiet stores the value without a redraw, and the next RedrawIfChanged catches up. A
    // plain SetValue to a new value redraws at once.
    bar->SetValueQuiet(60);
    EXPECT_EQ(bar->redraws, redraws);
    EXPECT_EQ(bar->GetValue(), 60.0);
    bar->RedrawIfChanged();
    EXPECT_EQ(bar->redraws, redraws + 1);
    bar->SetValue(61);
    EXPECT_EQ(bar->redraws, redraws + 2);
    frame->Destroy();
    pump_for(50);
}

TEST(display, gl_probe_finds_configurations_and_prefers_the_first)
{
    REQUIRE_DISPLAY();
    verbosity_guard guard;
    verbosity_level = 3;
    // The attribute list is cleared so that the comparison below sees only what this probe stores.
    memset(gl_attribute_list, 0, sizeof(gl_attribute_list));
    log_capture log;
    autodetect_gl_config();
    std::string text = log.text();
    // Each of the 13 log lines carries the prefix and ends in a newline, and exactly one of them
    // is marked as preferred.
    EXPECT_EQ(log.count("autodetect_gl_config() - "), 13) << text;
    EXPECT_EQ(log.count("\n"), 13) << text;
    EXPECT_EQ(log.count(" (preferred)"), 1) << text;
    EXPECT_FALSE(log.contains("Error")) << text;
    // The stored list is the preferred row's.
    size_t preferred = text.find(" (preferred)");
    ASSERT_NE(preferred, std::string::npos);
    // Goes back to the start of the preferred line, whose three numbers must parse as a success
    // line.
    size_t line = text.rfind("autodetect_gl_config()", preferred);
    int sample_buffers = -1, samples = -1, depth = -1;
    ASSERT_EQ(sscanf(text.c_str() + line,
                     "autodetect_gl_config() - success for sample buffers %d, supersample count %d, depth buffer %d.",
                     &sample_buffers, &samples, &depth),
              3);
    int32_t expected[quon_gl_attribute_list_size];
    // Rebuilds the list the preferred candidate should give, and compares it with the stored list.
    quon_gl_build_attribute_list(quon_gl_candidate{0, sample_buffers, samples, depth}, expected,
                                 quon_gl_attribute_list_size);
    // The condition stops after the first 0 of the expected list, so that terminating 0 is
    // compared too, while the entries after it are not.
    for (int i = 0; i < quon_gl_attribute_list_size && (i == 0 || expected[i - 1] != 0); i++)
        EXPECT_EQ(gl_attribute_list[i], expected[i]) << i;
    // Prints the probe's findings into the test output.
    printf("%s", text.c_str());
}

TEST(launcher_window, status_lines_follow_the_mode_the_beta_flag_and_the_download)
{
    REQUIRE_DISPLAY();
    temp_dir home;
    home_guard guard;
    // HOME points to a fresh temporary directory, so the config directory is made there and the
    // real one is untouched.
    setenv("HOME", home.path().c_str(), 1);
    ASSERT_EQ(quon_client_set_up_config_directory("Brimvale"), 1);
    const std::string config_line = std::string("Config Dir: ") + quon_client_get_config_directory();
    beta_mode = 0;
    updater_started = 0;

    launcher_frame* frame = show_launcher();
    launcher_mw* window = frame->window();
    pump_for(100);
    // Start-up without the updater lock: nothing has set the lines yet.
    EXPECT_EQ(status_lines(window),
              (std::vector<std::string>{"Brimvale Launcher", "Brimvale Launcher", "Brimvale Launcher"}));
    EXPECT_GT(window->tick_ms, 0);

    const std::string normal = "(press 'escape' for options)";
    const std::string beta_normal = "(beta test mode - press 'escape' for options)";
    const std::string version = "Launcher Version: 1.105-g64-rc1";
    const std::string enter = "Press 'escape' to continue, 'b' to enter BETA TEST mode.";
    const std::string leave = "Press 'escape' to continue, 'b' to leave BETA TEST mode.";
    // The download percent is shown to one decimal, so 42.26 becomes "42.3%". The config line
    // appears only in beta mode, and the options screen hides the download.
    struct {
        const char* name;
        int started;
        int beta;
        int options;
        double percent;
        std::vector<std::string> lines;
    } rows[] = {
        {"no update run", 0, 0, 0, 0, {"", normal, ""}},
        {"update run started", 1, 0, 0, 0, {"", normal, "Checking for updates..."}},
        {"options screen", 1, 0, 1, 0, {"", version, enter}},
        {"beta", 1, 1, 0, 0, {config_line, beta_normal, "Checking for updates..."}},
        {"beta on the options screen", 1, 1, 1, 0, {config_line, version + " - beta test mode enabled", leave}},
        {"beta download", 1, 1, 0, 42.26, {config_line, beta_normal, "Downloading - 42.3%"}},
        {"download behind the options screen", 1, 0, 1, 42.26, {"", version, enter}},
        {"download at its end", 1, 0, 0, 100, {"", normal, "Downloading - 100.0%"}},
    };
    for (const auto& row : rows) {
        updater_started = row.started;
        // The keys, as a player presses them; the progress, as the updater
        // thread reports it.
        if (beta_mode != row.beta)
            press(window, 'B');
        if (window->options_mode != row.options)
            press(window, WXK_ESCAPE);
        window->SetDownloadProgress(row.percent);
        // Waits up to 2 s for the lines to match; the expectation after it reports the mismatch
        // when they never do.
        pump_until([&] { return status_lines(window) == row.lines; }, 2000);
        EXPECT_EQ(status_lines(window), row.lines) << row.name;
        for (wxWindow* child : window->GetChildren()) {
            if (wxStaticText* text = dynamic_cast<wxStaticText*>(child)) {
                EXPECT_EQ(text->GetForegroundColour(), wxColour(255, 255, 255)) << row.name;
            }
        }
    }

    // A data directory whose name is not UTF-8 still shows, transcribed.
    setenv("HOME", home.file("h\xffme").c_str(), 1);
    ASSERT_EQ(quon_client_set_up_config_directory("Brimvale"), 1);
    char transcribed[PATH_MAX];
    quon_utf8_to_ascii(quon_client_get_config_directory(), transcribed, sizeof(transcribed));
    ASSERT_STREQ(transcribed, (home.path() + "/h.me/.Brimvale").c_str());
    beta_mode = 1;
    // Called directly because nothing else changes while the directory name alone changes.
    window->UpdateStatusText();
    EXPECT_EQ(status_lines(window)[0], std::string("Config Dir: ") + transcribed);

    // Resets the globals, so later tests start with beta off and no update run.
    beta_mode = 0;
    updater_started = 0;
    frame->Destroy();
    pump_for(50);
}

TEST(launcher_window, the_give_up_screen_says_why_fits_its_lines_and_any_key_closes_it)
{
    REQUIRE_DISPLAY();
    const std::string first = "Sorry, it looks like there's another version of the launcher downloading";
    const std::string second = "updates right now.  Please try again when it's finished.";
    struct {
        const char* name;
        std::string detail;
        int key;
    } rows[] = {
        {"the log's place, then a key", "See the log: /home/player/.Brimvale/vostel_launcher_log.txt", 'X'},
        // Q would end the process at once; here it closes like any key.
        {"a name with an ampersand, then Q", "The download of b&w_client failed: the connection was lost.", 'Q'},
        // Even at the smallest size the line is too long: its middle goes.
        {"a line far too long, then Escape",
         "The download of " + std::string(150, 'n') + " failed: the server answered with status 404.", WXK_ESCAPE},
    };
    // Each row uses a fresh launcher frame, which its key press closes before the next row starts.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        give_up_detail_text = row.detail;
        launcher_frame* frame = show_launcher();
        launcher_mw* window = frame->window();
        pump_for(100);
        window->GiveUp(first.c_str(), second.c_str());
        pump_for(100);
        std::vector<wxStaticText*> lines;
        for (wxWindow* child : window->GetChildren())
            if (wxStaticText* text = dynamic_cast<wxStaticText*>(child))
                lines.push_back(text);
        // The give-up screen must have exactly three static texts: the two given lines and the
        // detail.
        ASSERT_EQ(lines.size(), 3u);
        // GetLabelText strips mnemonic markers, so finding the ampersand here means the label
        // keeps it escaped.
        EXPECT_EQ(lines[0]->GetLabelText().utf8_string(), first);
        EXPECT_EQ(lines[1]->GetLabelText().utf8_string(), second);
        std::string shown = lines[2]->GetLabelText().utf8_string();
        // Details under 100 bytes are shown whole. The long one must keep its start and its end
        // with "..." between them.
        if (row.detail.size() < 100) {
            EXPECT_EQ(shown, row.detail);
        } else {
            EXPECT_EQ(shown.rfind("The download of nnn", 0), 0u) << shown;
            const std::string reason = "n failed: the server answered with status 404.";
            EXPECT_NE(shown.find("..."), std::string::npos) << shown;
            EXPECT_EQ(shown.substr(shown.size() - reason.size()), reason) << shown;
        }
        // Every line must fit in 460 pixels, show its whole height, and sit between y 225 and the
        // bar at y 280.
        for (wxStaticText* line : lines) {
            int width = 0, height = 0;
            wxFont font = line->GetFont();
            line->GetTextExtent(line->GetLabelText(), &width, &height, nullptr, nullptr, &font);
            EXPECT_LE(width, 460) << line->GetLabelText();
            // Whole, descenders included, and clear of the bar.
            EXPECT_GE(line->GetSize().GetHeight(), height) << line->GetLabelText();
            EXPECT_LE(line->GetPosition().y + line->GetSize().GetHeight(), 280);
            EXPECT_GE(line->GetPosition().y, 225);
            EXPECT_EQ(line->GetForegroundColour(), wxColour(255, 255, 255));
        }
        // One size for all three; the toolkit's own when every line fits.
        EXPECT_EQ(lines[1]->GetFont(), lines[0]->GetFont());
        EXPECT_EQ(lines[2]->GetFont(), lines[0]->GetFont());
        int widest = 0;
        for (const std::string& text : {first, second, row.detail}) {
            int width = 0;
            window->GetTextExtent(wxString::FromUTF8(text), &width, nullptr);
            widest = std::max(widest, width);
        }
        // When some line is wider than 460 pixels at the window's font, the shared font must be
        // smaller; otherwise it is the window's own.
        if (widest > 460) {
            EXPECT_LT(lines[0]->GetFont().GetPointSize(), window->GetFont().GetPointSize());
        } else {
            EXPECT_EQ(lines[0]->GetFont(), window->GetFont());
        }
        // The boot sequencer no longer ticks.
        int ticks = window->tick_ms;
        pump_for(200);
        EXPECT_EQ(window->tick_ms, ticks);
        EXPECT_EQ(wxTopLevelWindows.GetCount(), 1u);

        // Any of the keys, Q included, closes the screen, which leaves no top-level window.
        press(window, row.key);
        EXPECT_TRUE(pump_until([] { return wxTopLevelWindows.GetCount() == 0; }));
    }
    give_up_detail_text.clear();
}

TEST(launcher_window, an_undecodable_splash_goes_to_the_log_and_raises_no_dialog)
{
    REQUIRE_DISPLAY();
    verbosity_guard guard;
    verbosity_level = 3;
    log_capture log;
    // The compiled-in splash loads without any log message.
    LoadSplashBitmap();
    ASSERT_NE(splash_bitmap, nullptr);
    EXPECT_TRUE(splash_bitmap->IsOk());
    EXPECT_EQ(log.text(), "");
    delete splash_bitmap;

    // The literal's trailing NUL is left out of the length by sizeof - 1.
    const unsigned char garbage[] = "\x89PNG but not a picture at all";
    LoadSplashBitmap(garbage, sizeof(garbage) - 1);
    ASSERT_NE(splash_bitmap, nullptr);
    EXPECT_FALSE(splash_bitmap->IsOk());
    bool logged = log.contains("Toolkit error: ");
    // Otherwise the toolkit holds the message for a modal box at the next
    // idle time, which would block every test after this one.
    if (!logged)
        wxLog::Suspend();
    ASSERT_TRUE(logged) << log.text();

    // Drawing the undecodable splash only logs the source error: no dialog opens, the frame stays
    // the sole top-level window, and the boot still ticks.
    launcher_frame* frame = show_launcher();
    const char* failure = "Error in quon_bitmap::DrawBitmapUseAlpha(), pixel data src failed?\n";
    EXPECT_TRUE(pump_until([&] { return log.contains(failure); })) << log.text();
    pump_for(200);
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 1u);
    EXPECT_EQ(wxTopLevelWindows.GetFirst()->GetData(), frame);
    EXPECT_GT(frame->window()->tick_ms, 0);

    frame->Destroy();
    pump_for(50);
    // splash_bitmap is deleted and set to null, so later code does not see a freed pointer.
    delete splash_bitmap;
    splash_bitmap = nullptr;
}

TEST(application, whole_run_calls_the_hooks_ticks_and_ends_when_the_frame_closes)
{
    REQUIRE_DISPLAY();
    std::string accented = "h\xc3\xa9llo w\xc3\xb6rld";
    std::string undecodable = "\xff-x";
    // The toolkit's own option is taken out; the argument that the locale
    // cannot decode stays, as typed.
    std::string display = environment->server.display();
    // The harness prints its arguments, numbered and in hex. The expected list leaves out
    // --display=, which the toolkit takes, and keeps the undecodable argument byte for byte.
    run_result run = run_harness({"-b", "--Verbose", accented, "--display=" + display, undecodable, "--assert"},
                                 display);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    std::string expected_arguments = "arg 1 " + hex("-b") + "\narg 2 " + hex("--Verbose") + "\narg 3 " +
                                     hex(accented) + "\narg 4 " + hex(undecodable) + "\narg 5 " + hex("--assert") +
                                     "\n";
    EXPECT_NE(run.out.find(expected_arguments), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("not terminated"), std::string::npos) << run.out;
    // A failed toolkit assertion is logged; it stops nothing.
    EXPECT_NE(run.out.find("Error in the toolkit, assertion \"\"Assert failure\"\" failed in on_init()"),
              std::string::npos)
        << run.out;
    // The hooks must appear in this order: init, a tick, the exit hook, then main returning 0.
    size_t init = run.out.find("init\n");
    size_t tick = run.out.find("tick 20 20 1 20\n");
    size_t exit_hook = run.out.find("exit hook\n");
    size_t returned = run.out.find("main returned 0\n");
    EXPECT_NE(init, std::string::npos) << run.out;
    EXPECT_NE(tick, std::string::npos) << run.out;
    EXPECT_NE(exit_hook, std::string::npos) << run.out;
    EXPECT_NE(returned, std::string::npos) << run.out;
    EXPECT_TRUE(init < tick && tick < exit_hook && exit_hook < returned) << run.out;
}

TEST(application, without_a_display_it_says_so_and_exits_with_1)
{
    REQUIRE_DISPLAY();  // for the harness's toolkit libraries, not the server
    // An empty value unsets DISPLAY, and ":987" names a display on which this test starts no
    // server; both must fail the same way before init.
    for (std::string display : {"", ":987"}) {
        run_result run = run_harness({"-b"}, display);
        EXPECT_EQ(run.status, 1) << "DISPLAY=" << display << "\n" << run.out << run.err;
        EXPECT_NE(run.err.find("gui_harness: cannot open the X display"), std::string::npos)
            << "DISPLAY=" << display << "\n" << run.err;
        EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("init"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("main returned 1"), std::string::npos) << run.out;
    }
}
