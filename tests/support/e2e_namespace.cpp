#include "tests/support/e2e_namespace.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "tests/support/test_support.h"

namespace {

int write_whole(const char* path, const std::string& text)
{
    // There is no O_CREAT, because the target /proc files already exist; a path that does not
    // exist returns 0.
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // The whole text must go in one write, because the kernel's id-map files take their contents
    // in a single write.
    ssize_t written = write(fd, text.data(), text.size());
    close(fd);
    return written == (ssize_t)text.size();
}

int thread_count()
{
    // Returns the number on the "Threads:" line of /proc/self/status, or 0 when there is no such
    // line.
    std::istringstream status(read_file("/proc/self/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 8, "Threads:") == 0)
            return atoi(line.c_str() + 8);
    return 0;
}

}  // namespace

int e2e_enter_private_network(std::string* reason)
{
    // The ids are read before unsharing, because inside a fresh user namespace unmapped ids no
    // longer read as the caller's.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWNET) != 0) {
        // The first error is kept, because the second unshare overwrites errno.
        int network_error = errno;
        // Without CAP_SYS_ADMIN a user namespace brings the capability along.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            int user_error = errno;
            *reason = "network namespaces are unavailable here: unshare(CLONE_NEWNET): " + e2e_errno_text(network_error) +
                      "; unshare(CLONE_NEWUSER | CLONE_NEWNET): " + e2e_errno_text(user_error);
            // unshare with CLONE_NEWUSER fails with EINVAL in a multithreaded process, so the
            // thread count is added as a hint.
            if (user_error == EINVAL && thread_count() > 1)
                *reason += "; the process has " + std::to_string(thread_count()) +
                           " threads, a user namespace needs it single-threaded";
            return 0;
        }
        // Map the caller to root inside. gid_map is writable without
        // privilege only once setgroups is denied.
        if (!write_whole("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")) {
            *reason = "cannot write /proc/self/uid_map: " + e2e_errno_text(errno);
            return -1;
        }
        write_whole("/proc/self/setgroups", "deny");
        // Both maps have the form "0 outside 1": exactly one id, root inside, stands for the
        // caller outside, so uid 1000 gives "0 1000 1".
        if (!write_whole("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
            *reason = "cannot write /proc/self/gid_map: " + e2e_errno_text(errno);
            return -1;
        }
    }

    // A fresh namespace holds "lo" and nothing else, so nothing started from
    // here can reach an address beyond loopback.
    struct if_nameindex* interfaces = if_nameindex();
    // When if_nameindex returns null, the check for other interfaces is skipped.
    if (interfaces) {
        std::string others;
        // The array if_nameindex returns ends with an entry whose index is 0.
        for (struct if_nameindex* i = interfaces; i->if_index != 0; i++)
            if (strcmp(i->if_name, "lo") != 0)
                others += std::string(" ") + i->if_name;
        if_freenameindex(interfaces);
        if (!others.empty()) {
            *reason = "the new network namespace is not empty, it has:" + others;
            return -1;
        }
    }

    // Interface flags are set through an ioctl on a socket, and any AF_INET datagram socket serves
    // for that.
    int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) {
        *reason = "socket() in the new namespace: " + e2e_errno_text(errno);
        return -1;
    }
    struct ifreq request;
    memset(&request, 0, sizeof request);
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that setting IFF_UP keeps the others; the flags are
    // written only when the read succeeded.
    int up = ioctl(control, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags |= IFF_UP;
        up = ioctl(control, SIOCSIFFLAGS, &request) == 0;
    }
    // errno is taken before close so it still holds the failing ioctl's error.
    int up_error = errno;
    close(control);
    if (!up) {
        *reason = "cannot bring lo up: " + e2e_errno_text(up_error);
        return -1;
    }

    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(80);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is bound and then closed at once, so it only proves the privileged port can be
    // bound and leaves it free for the server.
    int bound = probe >= 0 && bind(probe, (struct sockaddr*)&address, sizeof address) == 0;
    // When socket() itself failed, this errno is socket()'s error.
    int bind_error = errno;
    if (probe >= 0)
        close(probe);
    if (!bound) {
        *reason = "127.0.0.1:80 is not bindable in the new namespace: " + e2e_errno_text(bind_error);
        return -1;
    }
    return 1;
}
