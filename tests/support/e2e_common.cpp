/*
 * Small shared helpers: a monotonic millisecond clock for the time-outs, errno text for failure
 * reasons, an executable-file check and a tail for quoting long output.
 */
#include "tests/support/e2e_common.h"

#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

long e2e_now_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

std::string e2e_errno_text(int error)
{
    return std::string(strerror(error)) + " (errno " + std::to_string(error) + ")";
}

bool e2e_is_executable_file(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string e2e_tail(const std::string& text, size_t bytes)
{
    // Keeps only the last bytes characters, so a 5000-byte log cut to 3000 gives "..." followed by
    // its bytes 2000 to 4999.
    return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}
