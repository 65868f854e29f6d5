/*
 * Connects to TCP ports on loopback. It either checks that a port accepts, or it sends one request
 * and reads the whole response until the server closes.
 */
#include "tests/support/e2e_sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Loopback connects complete or fail at once; no time-out needed.
    if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int e2e_port_accepts(int port)
{
    int fd = connect_loopback(port);
    if (fd < 0)
        return 0;
    close(fd);
    return 1;
}

int e2e_http_exchange(int port, const std::string& request, std::string* response, int timeout_ms)
{
    response->clear();
    int fd = connect_loopback(port);
    if (fd < 0)
        return 0;
    long deadline = e2e_now_ms() + timeout_ms;
    size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a peer that closed early into an error return instead of SIGPIPE; a
        // zero or failed send gives up with 0.
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return 0;
        }
        sent += n;
    }
    int clean = 0;
    for (;;) {
        long left = deadline - e2e_now_ms();
        if (left <= 0)
            break;
        struct pollfd ready = {fd, POLLIN, 0};
        // Poll time-outs and interruptions loop back to recheck the deadline. The deadline is
        // counted from before the send, and it ends the reading.
        if (poll(&ready, 1, (int)left) <= 0)
            continue;
        char buffer[65536];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // recv returning 0 is the server's close (result 1). An error such as a reset gives 0 and
        // keeps what arrived.
        if (n <= 0) {
            clean = n == 0;
            break;
        }
        response->append(buffer, n);
    }
    close(fd);
    return clean;
}
