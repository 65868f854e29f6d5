#ifndef BRIMVALE_TESTS_SUPPORT_E2E_SOCKETS_H
#define BRIMVALE_TESTS_SUPPORT_E2E_SOCKETS_H

// Plain TCP exchanges with servers on loopback.

#include <string>

#include "tests/support/e2e_common.h"

// Connects to 127.0.0.1:port, sends request, reads until the server closes
// (or time-out) into *response. 1 on a clean close; 0 when the connection
// failed or was reset, or the time-out passed, with what arrived so far.
int e2e_http_exchange(int port, const std::string& request, std::string* response, int timeout_ms = e2e_socket_ms);
// 1 when something accepts connections on 127.0.0.1:port.
int e2e_port_accepts(int port);

#endif
