/*
 * A TCP client connection with optional TLS, driven through the states UNCONNECTED, CONNECTING,
 * HANDSHAKING and CONNECTED. start_nonblocking_connect opens a non-blocking descriptor and starts
 * the connect; continue_connect or poll_state move it on; blocking_connect does both steps under
 * one time budget. When TLS is enabled, ssl_try_connect builds a fresh SSL object from the
 * process-wide context, binds it to the expected host and runs the handshake. Reads and writes go
 * through that SSL object whenever one exists, else straight to the socket. A fatal error closes
 * the descriptor and returns the state to UNCONNECTED, with the cause in error_ or read_error_.
 */
#include "net/tcp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "base/log.h"
#include "base/string_buffer.h"
#include "base/threads.h"
#include "net/ssl_startup.h"

namespace {

// Bits for wait_descriptor. Callers ask for WAIT_READ or WAIT_WRITE; WAIT_ERROR is only ever
// reported back.
enum { WAIT_READ = 1, WAIT_WRITE = 2, WAIT_ERROR = 4 };

// What is left of timeout_ms since start; negative stays "no limit".
int remaining_ms(int64_t start, int timeout_ms)
{
    if (timeout_ms < 0)
        return -1;
    // With timeout 2000 and 1500 ms gone, 500 is left; after 2500 ms it is 0, which makes the next
    // select poll once instead of waiting.
    int64_t left = (int64_t)timeout_ms - (quon_monotonic_ms() - start);
    return left > 0 ? (int)left : 0;
}

// One select on one descriptor, always watching the error set. Returns what
// quon_network_select returned; *ready holds the WAIT_* bits that came up.
int wait_descriptor(int descriptor, int wanted, int timeout_ms, int* ready)
{
    fd_set read_set;
    fd_set write_set;
    fd_set error_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&error_set);
    if (wanted & WAIT_READ)
        FD_SET(descriptor, &read_set);
    if (wanted & WAIT_WRITE)
        FD_SET(descriptor, &write_set);
    // The error set is always watched, so WAIT_ERROR can come up whatever the caller asked for.
    FD_SET(descriptor, &error_set);
    struct timeval timeout;
    struct timeval* limit = nullptr;
    // 2500 ms becomes 2 s plus 500000 µs. A negative timeout leaves limit null, and select then
    // waits with no limit.
    if (timeout_ms >= 0) {
        timeout.tv_sec = timeout_ms / 1000;
        timeout.tv_usec = (timeout_ms % 1000) * 1000;
        limit = &timeout;
    }
    // The descriptor is below FD_SETSIZE; start_nonblocking_connect refuses any other, so FD_SET
    // stays inside the sets.
    int result = quon_network_select(descriptor + 1, &read_set, &write_set, &error_set, limit);
    *ready = 0;
    if (result > 0) {
        if (FD_ISSET(descriptor, &read_set))
            *ready |= WAIT_READ;
        if (FD_ISSET(descriptor, &write_set))
            *ready |= WAIT_WRITE;
        if (FD_ISSET(descriptor, &error_set))
            *ready |= WAIT_ERROR;
    }
    return result;
}

void log_socket(const char* text, int level)
{
    quon_log(text, level, QUON_SOCKET);
}

// The oldest queued TLS library error with the SSL_get_error code.
void log_tls_error(int code)
{
    char text[QUON_SSL_ERROR_TEXT_SIZE];
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    char line[QUON_SSL_ERROR_TEXT_SIZE + 32];
    snprintf(line, sizeof(line), "%s - err code %d.", text, code);
    log_socket(line, QUON_LOG_INFO);
}

// OpenSSL 3 reports a peer that closed TCP without a close alert as an
// error of its own; older versions gave a system-call error with errno 0.
bool is_eof_without_close_alert(int code)
{
    // nonblocking_read sets errno to 0 before SSL_read, so a leftover errno from an earlier call
    // cannot hide the clean end of file here.
    if (code == SSL_ERROR_SYSCALL)
        return quon_network_error_from_errno() == QUON_NET_ERROR_NONE;
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
    if (code == SSL_ERROR_SSL)
        return ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
#endif
    return false;
}

}  // namespace

// Starts unconnected, with TLS off and an empty expected host, which makes any TLS connect refuse
// until set_expected_host is called.
quon_tcp_socket::quon_tcp_socket()
    : ssl_(nullptr), ssl_enabled_(0), state_(QUON_TCP_UNCONNECTED), read_error_(0), error_(0)
{
    memset(&peer_address_, 0, sizeof(peer_address_));
    expected_host_[0] = 0;
    handshake_failure_[0] = 0;
}

quon_tcp_socket::~quon_tcp_socket()
{
    // A socket still open at destruction is closed with a softfail. SSL_free accepts a null
    // pointer.
    if (socket_.is_open()) {
        log_socket("Error in ~quon_tcp_socket(), socket not closed.", QUON_LOG_SOFTFAIL);
        socket_.close();
    }
    SSL_free(ssl_);
}

// Only marks the socket for TLS. The SSL object is made per attempt in ssl_try_connect. Allowed
// only while unconnected; a second call logs and still returns 1.
int quon_tcp_socket::enable_ssl()
{
    if (state_ != QUON_TCP_UNCONNECTED) {
        log_socket("Error in quon_tcp_socket::enable_ssl(), socket not in unconnected state.", QUON_LOG_SOFTFAIL);
        return 0;
    }
    if (ssl_enabled_) {
        log_socket("Warning in quon_tcp_socket::enable_ssl(), ssl already enabled.", QUON_LOG_SOFTFAIL);
        return 1;
    }
    ssl_enabled_ = 1;
    return 1;
}

int quon_tcp_socket::disable_ssl()
{
    if (state_ != QUON_TCP_UNCONNECTED) {
        log_socket("Error in quon_tcp_socket::disable_ssl(), socket not in unconnected state.", QUON_LOG_SOFTFAIL);
        return 0;
    }
    ssl_enabled_ = 0;
    // Freeing the SSL object matters because reads and writes choose TLS by whether ssl_ is set,
    // not by ssl_enabled_.
    SSL_free(ssl_);
    ssl_ = nullptr;
    return 1;
}

int quon_tcp_socket::set_expected_host(const char* host)
{
    // Cleared first, so a null or refused name leaves no host set, and a later TLS connect is
    // refused.
    expected_host_[0] = 0;
    if (!host)
        return 1;
    size_t length = strlen(host);
    // A cut name could match a certificate for a different host: refuse it.
    if (length >= sizeof(expected_host_)) {
        log_socket("Error in quon_tcp_socket::set_expected_host(), host name too long.", QUON_LOG_SOFTFAIL);
        return 0;
    }
    memcpy(expected_host_, host, length + 1);
    return 1;
}

// Records the cause, drops back to UNCONNECTED and closes the descriptor, returning -1 for the
// caller to pass on.
int quon_tcp_socket::fail_connect(int code)
{
    error_ = code;
    state_ = QUON_TCP_UNCONNECTED;
    socket_.close();
    return -1;
}

// Returns 1 when connected at once, 0 while the connect or handshake is still pending, and -1 or
// an error code on failure, with the cause in error_.
int quon_tcp_socket::start_nonblocking_connect(const quon_network_address& address, int port)
{
    // The state constants are tested as bit flags here, so either pending state counts as in
    // progress.
    if (state_ & (QUON_TCP_CONNECTING | QUON_TCP_HANDSHAKING)) {
        error_ = QUON_NET_ERROR_IN_PROGRESS;
        return -1;
    }
    if (state_ == QUON_TCP_CONNECTED) {
        error_ = QUON_NET_ERROR_IS_CONNECTED;
        return -1;
    }
    if (socket_.is_open()) {
        log_socket("Error in quon_tcp_socket::start_nonblocking_connect(), socket not closed.", QUON_LOG_SOFTFAIL);
        socket_.close();
    }
    // Checked before a descriptor is created, so a bad port leaves nothing open.
    if (port < 0 || port > 65535) {
        log_socket("Error in quon_tcp_socket::start_nonblocking_connect(), port out of range.", QUON_LOG_SANITY);
        error_ = QUON_NET_ERROR_BAD_ARGUMENT;
        return -1;
    }
    if (!socket_.create(AF_INET, SOCK_STREAM, 0)) {
        log_socket("Error in quon_tcp_socket::start_nonblocking_connect(), unable to create new socket?",
                   QUON_LOG_HARDFAIL);
        error_ = QUON_NET_ERROR_NO_DESCRIPTORS;
        return -1;
    }
    // select() cannot watch a descriptor this high; FD_SET would write past
    // the set.
    if (socket_.descriptor() >= FD_SETSIZE) {
        log_socket("Error in quon_tcp_socket::start_nonblocking_connect(), descriptor beyond FD_SETSIZE?",
                   QUON_LOG_HARDFAIL);
        socket_.close();
        error_ = QUON_NET_ERROR_NO_DESCRIPTORS;
        return -1;
    }
    state_ = QUON_TCP_CONNECTING;
    peer_address_ = address;
    peer_address_.family = AF_INET;
    // The port goes into the address in network byte order; 443 is stored as htons(443).
    peer_address_.port = htons((uint16_t)port);
    // A blocking connect here could wait without any time-out.
    if (!socket_.set_nonblocking()) {
        fail_connect(QUON_NET_ERROR_BAD_ARGUMENT);
        return QUON_NET_ERROR_BAD_ARGUMENT;
    }

    int result = socket_.connect(&peer_address_, QUON_NETWORK_ADDRESS_LENGTH);
    // Connect can complete at once, as on loopback; the TLS step, or simply CONNECTED for plain
    // sockets, follows right away.
    if (result >= 0 || result == QUON_NET_ERROR_IS_CONNECTED) {
        error_ = 0;
        return ssl_try_connect(0);
    }
    // An in-progress connect is reported as 0, with its code kept in error_. continue_connect or
    // poll_state later watch for the descriptor to become writable.
    if (result == QUON_NET_ERROR_ALREADY || quon_network_error_is_transient(result)) {
        error_ = result;
        return 0;
    }
    fail_connect(result);
    return result;
}

// Any TLS set-up failure is logged and closes the connection with error RESET.
int quon_tcp_socket::fail_ssl_setup(const char* message)
{
    log_socket(message, QUON_LOG_SOFTFAIL);
    return fail_connect(QUON_NET_ERROR_RESET);
}

// Makes the verifier check the certificate against expected_host_ and returns 1 on success. IPv4
// text is matched as 4 bytes and IPv6 text as 16 against the certificate's IP entries. Any other
// name is matched against its DNS names and also sent as the server name.
int quon_tcp_socket::apply_expected_host()
{
    X509_VERIFY_PARAM* verify = SSL_get0_param(ssl_);
    // An address is checked against the certificate's IP entries and is
    // never sent as a server name.
    if (quon_is_dotted_quad(expected_host_)) {
        quon_network_address ip;
        memset(&ip, 0, sizeof(ip));
        quon_resolve_host(expected_host_, &ip);
        return X509_VERIFY_PARAM_set1_ip(verify, reinterpret_cast<const unsigned char*>(&ip.address), 4);
    }
    if (strchr(expected_host_, ':')) {
        unsigned char ip6[16];
        if (inet_pton(AF_INET6, expected_host_, ip6) != 1)
            return 0;
        return X509_VERIFY_PARAM_set1_ip(verify, ip6, sizeof(ip6));
    }
    X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // A length of 0 makes the library take the string's own length.
    if (X509_VERIFY_PARAM_set1_host(verify, expected_host_, 0) != 1)
        return 0;
    return SSL_set_tlsext_host_name(ssl_, expected_host_) == 1;
}

// Runs once TCP is up. A plain socket becomes CONNECTED at once. With TLS it checks the
// preconditions, builds a fresh SSL object for this descriptor and host, and either takes one
// handshake step or, when blocking, drives the handshake within timeout_ms.
int quon_tcp_socket::ssl_try_connect(int blocking, int timeout_ms)
{
    if (!ssl_enabled_) {
        state_ = QUON_TCP_CONNECTED;
        return 1;
    }
    // Cleared so the stored reason only ever describes this attempt.
    handshake_failure_[0] = 0;
    if (state_ != QUON_TCP_CONNECTING)
        return fail_ssl_setup("Error in quon_tcp_socket::ssl_try_connect(), socket not in connecting state.");
    if (!expected_host_[0])
        return fail_ssl_setup(
            "Error in quon_tcp_socket::ssl_try_connect(), no expected host name set, server cannot be verified.");

    SSL_CTX* context = quon_ssl_get_context();
    // The system trust store is loaded here, before the first handshake, rather than at start-up.
    // With no context the load is skipped and the check below reports the missing context.
    if (context && !quon_ssl_load_default_trust_store())
        return fail_ssl_setup("Error in quon_tcp_socket::ssl_try_connect(), no trust store to verify the server with.");
    // An SSL object left by an earlier attempt is freed before a new one is made.
    SSL_free(ssl_);
    ssl_ = context ? SSL_new(context) : nullptr;
    // Without a context this returns 0 and leaves the socket open in CONNECTING, so a later
    // continue_connect tries again after init_ssl.
    if (!ssl_) {
        log_socket("Unable to allocate SSL struct in quon_tcp_socket::ssl_try_connect(), did you run "
                   "quon_ssl_network_startup()?",
                   QUON_LOG_SOFTFAIL);
        log_tls_error(0);
        return 0;
    }
    if (SSL_set_cipher_list(ssl_, QUON_SSL_CIPHER_LIST) != 1)
        return fail_ssl_setup("Error in quon_tcp_socket::ssl_try_connect(), unable to set cipher list?");
    // The SSL object reads and writes the descriptor directly; socket_ still owns it and closes
    // it.
    if (SSL_set_fd(ssl_, socket_.descriptor()) != 1)
        return fail_ssl_setup("Error in quon_tcp_socket::ssl_try_connect(), set_fd failed?");
    if (!apply_expected_host())
        return fail_ssl_setup("Error in quon_tcp_socket::ssl_try_connect(), unable to set expected host name?");
    // Byte counts as plain write() gives them, and a retry after "nothing
    // accepted" may come from a different buffer address.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    // Set before the first SSL_connect, so continue_connect resumes through ssl_retry_connect.
    state_ = QUON_TCP_HANDSHAKING;
    if (!blocking)
        return ssl_retry_connect();
    return wait_for_handshake(timeout_ms);
}

// The blocking handshake: the descriptor stays non-blocking and each step
// waits for what SSL_connect wants, so a server that never finishes the
// handshake costs at most timeout_ms.
int quon_tcp_socket::wait_for_handshake(int timeout_ms)
{
    // One start time covers the whole handshake: with timeout 2000, a first wait of 300 ms leaves
    // 1700 for the next.
    int64_t start = quon_monotonic_ms();
    for (;;) {
        int result = ssl_retry_connect();
        if (result != 0)
            return result;
        // SSL_connect can need either direction; whichever it asked for decides what select waits
        // on.
        int wanted = SSL_want_write(ssl_) ? WAIT_WRITE : WAIT_READ;
        int ready = 0;
        int waited = wait_descriptor(socket_.descriptor(), wanted, remaining_ms(start, timeout_ms), &ready);
        // The timeout is recorded in both handshake_failure_ and error_.
        if (waited == 0) {
            log_socket("Warning in quon_tcp_socket::ssl_try_connect(), TLS handshake timed out.", QUON_LOG_PWARN);
            snprintf(handshake_failure_, sizeof(handshake_failure_), "the handshake timed out");
            error_ = QUON_NET_ERROR_TIMEOUT;
            return -1;
        }
        // A transient select error, such as an interrupted call, just loops again with the time
        // still left.
        if (waited < 0 && !quon_network_error_is_transient(waited)) {
            error_ = waited;
            return -1;
        }
    }
}

// Keeps the first cause the handshake's failure can name: the verifier's
// verdict, else the TLS library's oldest queued reason, else fallback.
void quon_tcp_socket::note_handshake_failure(const char* fallback)
{
    // X509_V_OK means the verifier raised nothing, so the library's reason is used instead. It is
    // only peeked, so log_tls_error can still print it later. A null reason falls back to the
    // caller's text.
    long verdict = SSL_get_verify_result(ssl_);
    const char* reason = verdict != X509_V_OK ? X509_verify_cert_error_string(verdict)
                                              : ERR_reason_error_string(ERR_peek_error());
    snprintf(handshake_failure_, sizeof(handshake_failure_), "%s", reason ? reason : fallback);
}

void quon_tcp_socket::log_verification_failure()
{
    long verdict = SSL_get_verify_result(ssl_);
    // Logs only when the verifier rejected the certificate, naming the host it was checked
    // against.
    if (verdict == X509_V_OK)
        return;
    quon_string_buffer message;
    message.append("Error in quon_tcp_socket::ssl_retry_connect(), certificate verification failed for host '");
    message.append(expected_host_);
    message.append("': ");
    message.append(X509_verify_cert_error_string(verdict));
    message.append(".");
    log_socket(message.c_str(), QUON_LOG_SOFTFAIL);
}

// One handshake step: 1 when complete (state CONNECTED), 0 when the library waits for I/O, -1 with
// error_ RESET otherwise.
int quon_tcp_socket::ssl_retry_connect()
{
    if (!ssl_) {
        log_socket("Error in quon_tcp_socket::ssl_retry_connect(), NULL ssl context?", QUON_LOG_SOFTFAIL);
        error_ = QUON_NET_ERROR_RESET;
        return -1;
    }
    // SSL_get_error reads the queue: it must hold only this call's errors.
    ERR_clear_error();
    int result = SSL_connect(ssl_);
    if (result > 0) {
        state_ = QUON_TCP_CONNECTED;
        return 1;
    }
    // SSL_connect returns 0 when the handshake was shut down by the protocol rather than by an I/O
    // error.
    if (result == 0) {
        log_socket("Warning in quon_tcp_socket::ssl_retry_connect(), SSL connect failed due to protocol issue.",
                   QUON_LOG_PWARN);
        note_handshake_failure("the server ended the handshake");
        log_verification_failure();
        error_ = QUON_NET_ERROR_RESET;
        return -1;
    }
    int code = SSL_get_error(ssl_, result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE)
        return 0;
    // The peer sent a close alert; there is nothing for the verifier or the error queue to add.
    if (code == SSL_ERROR_ZERO_RETURN) {
        log_socket("Controlled ssl close in quon_tcp_socket::ssl_retry_connect(), bailing.", QUON_LOG_PWARN);
        note_handshake_failure("the server closed the connection during the handshake");
    } else {
        log_socket("SSL connect failed in quon_tcp_socket::ssl_retry_connect().", QUON_LOG_PWARN);
        note_handshake_failure("the server closed the connection during the handshake");
        log_verification_failure();
        // Logged last: note_handshake_failure only peeked the queue, and log_tls_error now takes
        // that same oldest error off it.
        log_tls_error(code);
    }
    error_ = QUON_NET_ERROR_RESET;
    return -1;
}

int quon_tcp_socket::poll_connect()
{
    int ready = 0;
    // A zero timeout makes select a poll: writable means the TCP connect finished, and the error
    // bit turns into RESET.
    int result = wait_descriptor(socket_.descriptor(), WAIT_WRITE, 0, &ready);
    if (result < 0) {
        error_ = result;
        if (quon_network_error_is_transient(result))
            return 0;
        return fail_connect(result);
    }
    if (result == 0)
        return 0;
    if (ready & WAIT_ERROR)
        return fail_connect(QUON_NET_ERROR_RESET);
    if (ready & WAIT_WRITE)
        return ssl_try_connect(0);
    return 0;
}

// Moves a pending connection one step by its state; calling it on a connected or idle socket is
// reported as an error.
int quon_tcp_socket::continue_connect()
{
    switch (state_) {
    case QUON_TCP_HANDSHAKING:
        return ssl_retry_connect();
    case QUON_TCP_CONNECTING:
        return poll_connect();
    case QUON_TCP_CONNECTED:
        error_ = QUON_NET_ERROR_IS_CONNECTED;
        return -1;
    default:
        error_ = QUON_NET_ERROR_NOT_CONNECTED;
        return -1;
    }
}

// Only a pending TCP connect is advanced here; a handshake in progress needs continue_connect.
// Returns the state value, 2 for CONNECTING in the tests.
int quon_tcp_socket::poll_state()
{
    if (state_ == QUON_TCP_CONNECTING)
        continue_connect();
    return state_;
}

// Connect and handshake share one budget: the TCP wait may use all of timeout_ms, and the
// handshake gets what is left; with 2000 and 400 ms spent on TCP, 1600 remain. Returns 1, 0 when
// TLS could not start (no context), or -1.
int quon_tcp_socket::blocking_connect(const quon_network_address& address, int port, int timeout_ms)
{
    int64_t start = quon_monotonic_ms();
    int result = start_nonblocking_connect(address, port);
    if (result == 1)
        return 1;
    if (result < 0)
        return -1;
    // TCP came up at once and the handshake has begun: finish it here rather
    // than start a second one.
    if (state_ == QUON_TCP_HANDSHAKING)
        return wait_for_handshake(remaining_ms(start, timeout_ms));

    int ready = 0;
    int waited = wait_descriptor(socket_.descriptor(), WAIT_WRITE, timeout_ms, &ready);
    if (waited < 0) {
        error_ = waited;
        if (!quon_network_error_is_transient(waited))
            return fail_connect(waited);
    } else if (waited == 0) {
        return fail_connect(QUON_NET_ERROR_TIMEOUT);
    } else if ((ready & WAIT_ERROR) || !(ready & WAIT_WRITE)) {
        return fail_connect(QUON_NET_ERROR_RESET);
    }
    // Blocking handshake within the remaining time; for a plain socket this just marks it
    // CONNECTED.
    return ssl_try_connect(1, remaining_ms(start, timeout_ms));
}

// Returns the bytes read, 0 when none are available yet, or -1 once the connection is gone. On -1,
// read_error_ is 0 for an orderly close and the cause otherwise.
int quon_tcp_socket::nonblocking_read(void* buffer, int size)
{
    if (state_ != QUON_TCP_CONNECTED) {
        read_error_ = QUON_NET_ERROR_NOT_CONNECTED;
        return -1;
    }
    if (!buffer || size < 1)
        return 0;
    if (ssl_) {
        ERR_clear_error();
        // Cleared so is_eof_without_close_alert judges only this call's errno.
        errno = 0;
        int result = SSL_read(ssl_, buffer, size);
        if (result > 0)
            return result;
        int code = SSL_get_error(ssl_, result);
        // SSL_read can need to write as well as read; either way the caller simply tries again
        // later.
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE)
            return 0;
        // A close alert and a bare end of file both count as an orderly close, so read_error_ is
        // 0.
        if (code == SSL_ERROR_ZERO_RETURN || is_eof_without_close_alert(code)) {
            read_error_ = 0;
        } else {
            log_socket("Unexpected ssl close in quon_tcp_socket::nonblocking_read().", QUON_LOG_INFO);
            read_error_ = QUON_NET_ERROR_RESET;
            log_tls_error(code);
        }
        state_ = QUON_TCP_UNCONNECTED;
        socket_.close();
        return -1;
    }
    int result = socket_.read(buffer, size);
    if (result > 0)
        return result;
    // A plain read of 0 is the peer's orderly close.
    if (result == 0) {
        state_ = QUON_TCP_UNCONNECTED;
        read_error_ = 0;
        socket_.close();
        return -1;
    }
    read_error_ = result;
    // A transient error returns 0 but stays in read_error_.
    if (quon_network_error_is_transient(result))
        return 0;
    state_ = QUON_TCP_UNCONNECTED;
    socket_.close();
    return -1;
}

// Waits up to timeout_ms for data and returns what nonblocking_read gives, 0 on timeout, or -1
// when the connection is gone.
int quon_tcp_socket::blocking_read(void* buffer, int size, int timeout_ms)
{
    if (state_ != QUON_TCP_CONNECTED) {
        read_error_ = QUON_NET_ERROR_NOT_CONNECTED;
        return -1;
    }
    if (!buffer || size < 1)
        return 0;
    // Decrypted bytes the TLS library holds never show up in select.
    if (ssl_) {
        // For example, when a 16 KB record was decrypted and only 100 bytes were asked for, the
        // rest sits inside the SSL object while select sees nothing on the descriptor.
        int result = nonblocking_read(buffer, size);
        if (result != 0)
            return result;
    }
    int ready = 0;
    int waited = wait_descriptor(socket_.descriptor(), WAIT_READ, timeout_ms, &ready);
    if (waited == 0)
        return 0;
    if (waited < 0) {
        if (quon_network_error_is_transient(waited))
            return 0;
        read_error_ = waited;
        state_ = QUON_TCP_UNCONNECTED;
        socket_.close();
        return -1;
    }
    if (ready & WAIT_ERROR) {
        state_ = QUON_TCP_UNCONNECTED;
        read_error_ = QUON_NET_ERROR_RESET;
        socket_.close();
        return -1;
    }
    // For TLS this may still return 0 when only part of a record has arrived.
    if (ready & WAIT_READ)
        return nonblocking_read(buffer, size);
    return 0;
}

// Returns the bytes accepted, which partial-write mode allows to be fewer than size; 0 when
// nothing could be taken now; or -1 once the connection is gone, with the cause in error_. After a
// 0 from SSL_write, the library expects the same bytes to be offered again.
int quon_tcp_socket::nonblocking_write(const void* data, int size)
{
    if (state_ != QUON_TCP_CONNECTED) {
        error_ = QUON_NET_ERROR_NOT_CONNECTED;
        return -1;
    }
    if (!data || size < 1)
        return 0;
    if (ssl_) {
        ERR_clear_error();
        int result = SSL_write(ssl_, data, size);
        if (result > 0)
            return result;
        int code = SSL_get_error(ssl_, result);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE)
            return 0;
        if (code == SSL_ERROR_ZERO_RETURN) {
            error_ = 0;
            log_socket("Clean SSL shutdown in quon_tcp_socket::nonblocking_write().", QUON_LOG_INFO);
        } else {
            error_ = QUON_NET_ERROR_RESET;
            log_socket("Unexpected ssl close in quon_tcp_socket::nonblocking_write().", QUON_LOG_INFO);
        }
        state_ = QUON_TCP_UNCONNECTED;
        socket_.close();
        return -1;
    }
    int result = socket_.write(data, size);
    // A plain write that accepts 0 bytes is returned as 0, not treated as closed.
    if (result >= 0)
        return result;
    error_ = result;
    if (quon_network_error_is_transient(result))
        return 0;
    state_ = QUON_TCP_UNCONNECTED;
    socket_.close();
    return -1;
}

// Waits up to timeout_ms for room, then makes one nonblocking_write, which may take only part of
// the data; 0 on timeout.
int quon_tcp_socket::blocking_write(const void* data, int size, int timeout_ms)
{
    if (state_ != QUON_TCP_CONNECTED) {
        error_ = QUON_NET_ERROR_NOT_CONNECTED;
        return -1;
    }
    if (!data || size < 1)
        return 0;
    int ready = 0;
    int waited = wait_descriptor(socket_.descriptor(), WAIT_WRITE, timeout_ms, &ready);
    if (waited == 0)
        return 0;
    if (waited < 0) {
        if (quon_network_error_is_transient(waited))
            return 0;
        return fail_connect(waited);
    }
    if (ready & WAIT_ERROR)
        return fail_connect(QUON_NET_ERROR_RESET);
    if (ready & WAIT_WRITE)
        return nonblocking_write(data, size);
    return 0;
}

// The SSL object and the TLS setting are kept; the next connect frees the object and makes a new
// one.
void quon_tcp_socket::close()
{
    state_ = QUON_TCP_UNCONNECTED;
    socket_.close();
}
