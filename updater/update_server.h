#ifndef BRIMVALE_UPDATER_UPDATE_SERVER_H
#define BRIMVALE_UPDATER_UPDATE_SERVER_H

#include "base/string_buffer.h"

// Where the update server listens: plain HTTP, or HTTPS for a build that
// asks for TLS.
enum {
    zel_update_http_port = 80,
    zel_update_https_port = 443,
    // Host names an update server's list may hold; more are ignored.
    zel_update_hosts_max = 16,
};

inline int zel_update_server_port(int use_tls)
{
    return use_tls ? zel_update_https_port : zel_update_http_port;
}

// Appends why, a reason ending in a full stop, without that full stop, as
// the reasons go inside the lines that name a host and the one tried next.
void zel_append_reason(quon_string_buffer& text, const char* why);

// The update server's host names, in the order they are tried: one name, or
// several separated by commas, with blanks around each ignored. A run takes
// the list from the first host that gives it and the files from that host
// on, moving to the next on a failure of the server (see zel_file_updater).
class zel_update_hosts {
public:
    zel_update_hosts() : count_(0) {}
    zel_update_hosts(const zel_update_hosts&) = delete;
    zel_update_hosts& operator=(const zel_update_hosts&) = delete;

    // Takes the names of list, replacing any held before. The number
    // taken: 0 when it names none (null, empty, only commas and blanks).
    int parse(const char* list);
    int count() const { return count_; }
    // The index-th name (0 is the first); index must be below count().
    const char* name(int index) const { return names_.c_str() + offsets_[index]; }

private:
    // The names one after another, each ended by its terminator.
    quon_string_buffer names_;
    int offsets_[zel_update_hosts_max];
    int count_;
};

#endif
