#ifndef BRIMVALE_TESTS_E2E_LAUNCHER_RUN_H
#define BRIMVALE_TESTS_E2E_LAUNCHER_RUN_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/give_up_dismisser.h"
#include "tests/support/e2e.h"

// Generous: the machine running the suite may be busy with a sanitizer
// build, and a run that gives up waits for its 151st tick.
enum {
    launcher_run_timeout_ms = 90000,
    launcher_window_timeout_ms = 60000,
};

// One launcher started in a fresh HOME on an Xvfb of its own. The test
// enters its private network first, so nothing answers on 127.0.0.1:80
// unless the test starts a server there.
struct launcher_run {
    e2e_home home;
    e2e_xvfb x;
    e2e_process launcher;

    // Starts Xvfb; 1, or 0 (skip) / -1 (fail) with x.reason().
    int start_display() { return x.start(); }

    e2e_command command(const std::vector<std::string>& arguments = {}) const
    {
        return e2e_launcher_command(home, x.display(), arguments);
    }
    int start(const std::vector<std::string>& arguments = {}) { return launcher.start(command(arguments)); }

    // Runs to the end, a give-up screen dismissed with a key; true when it
    // ended within the time-out.
    bool run(const std::vector<std::string>& arguments = {})
    {
        e2e_give_up_dismisser dismisser(x, home);
        return start(arguments) == 1 && dismisser.wait(launcher, launcher_run_timeout_ms) == 1;
    }

    // The launcher's window, once mapped (0 when it never was).
    e2e_window wait_for_window() { return x.wait_for_window_named("^Brimvale Launcher$", launcher_window_timeout_ms); }

    std::string log() const { return home.log_text(); }
};

// Another process holding home's updater lock, as a second launcher that
// is downloading would, for as long as this object lives.
class lock_holder {
public:
    explicit lock_holder(const e2e_home& home)
    {
        int ready[2];
        if (home.make_executables_dir() != 1 || pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            int fd = open((home.executables_dir() + "/lock.tmp").c_str(), O_RDWR | O_CREAT, 0600);
            char taken = fd >= 0 && lockf(fd, F_TLOCK, 0) == 0 ? 1 : 0;
            if (write(ready[1], &taken, 1) != 1 || !taken)
                _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char taken = 0;
        held_ = pid_ > 0 && read(ready[0], &taken, 1) == 1 && taken == 1;
        close(ready[0]);
    }
    ~lock_holder()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    lock_holder(const lock_holder&) = delete;
    lock_holder& operator=(const lock_holder&) = delete;

    // True once the lock is taken.
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

// The pixels of an area of a screenshot, to compare two screenshots.
inline std::vector<int> area_pixels(const e2e_image& image, const e2e_rect& area)
{
    std::vector<int> pixels;
    for (int y = area.y; y < area.y + area.height; y++)
        for (int x = area.x; x < area.x + area.width; x++) {
            e2e_rgb p = image.pixel(x, y);
            pixels.push_back(p.r << 16 | p.g << 8 | p.b);
        }
    return pixels;
}

// Installs fake clients under names and lists them in the local manifest, in
// that order.
inline void install_images(const e2e_home& home, const std::vector<std::string>& names)
{
    std::vector<e2e_manifest_entry> entries;
    for (const std::string& name : names)
        entries.push_back(home.install_fake_client(name));
    ASSERT_EQ(e2e_write_local_manifest(home.manifest_path(), entries), 1);
}

#endif
