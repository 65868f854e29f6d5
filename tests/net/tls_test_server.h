#ifndef BRIMVALE_TESTS_NET_TLS_TEST_SERVER_H
#define BRIMVALE_TESTS_NET_TLS_TEST_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include <openssl/bio.h>
#include <openssl/ssl.h>

// How the encrypted answer leaves: as records of at most record_bytes of
// plain text, written to the connection in pieces of piece_bytes every
// piece_ms, with a pause of pause_ms after every pause_every pieces. So a
// client sees records arrive a few bytes at a time. All zero: the answer is
// written at once.
struct tls_trickle {
    int record_bytes = 0;
    int piece_bytes = 0;
    int piece_ms = 0;
    int pause_every = 0;
    int pause_ms = 0;
};

// A one-connection TLS server on a thread of the test, for client tests:
// listens on address:port (loopback only), accepts one connection within
// 10 s, runs the handshake with cert and key (PEM files), reads the request
// up to its empty line and sends answer, then closes with a close alert. A
// handshake the client refuses simply ends the thread. The destructor waits
// for the thread. configure, when given, sets the server's context up
// further (protocol versions, ciphers) and returns false when it cannot.
class tls_test_server {
public:
    tls_test_server(const std::string& address, int port, const std::string& cert, const std::string& key,
                    const std::string& answer, const tls_trickle& trickle = tls_trickle(),
                    const std::function<bool(SSL_CTX*)>& configure = nullptr)
        : answer_(answer), trickle_(trickle)
    {
        context_ = SSL_CTX_new(TLS_server_method());
        if (!context_ || SSL_CTX_use_certificate_chain_file(context_, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            (configure && !configure(context_)))
            return;
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        struct sockaddr_in bound;
        memset(&bound, 0, sizeof(bound));
        bound.sin_family = AF_INET;
        bound.sin_port = htons((uint16_t)port);
        if (inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1 || (ntohl(bound.sin_addr.s_addr) >> 24) != 127 ||
            bind(listener_, (const struct sockaddr*)&bound, sizeof(bound)) != 0 || listen(listener_, 4) != 0)
            return;
        listening_ = true;
        thread_ = std::thread([this] { serve(); });
    }

    ~tls_test_server()
    {
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            close(listener_);
        SSL_CTX_free(context_);
    }

    tls_test_server(const tls_test_server&) = delete;
    tls_test_server& operator=(const tls_test_server&) = delete;

    bool listening() const { return listening_; }
    // What the client sent, once the destructor or wait() has run.
    const std::string& request() const { return request_; }
    bool handshake_done() const { return handshake_done_; }
    void wait()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    static void sleep_ms(int ms)
    {
        struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
    }

    void serve()
    {
        struct pollfd wait = {listener_, POLLIN, 0};
        if (poll(&wait, 1, 10000) <= 0)
            return;
        int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            return;
        int on = 1;
        setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, connection);
        if (SSL_accept(ssl) == 1) {
            handshake_done_ = true;
            exchange(ssl, connection);
        }
        SSL_free(ssl);
        close(connection);
    }

    void exchange(SSL* ssl, int connection)
    {
        char buffer[4096];
        while (request_.find("\r\n\r\n") == std::string::npos) {
            int count = SSL_read(ssl, buffer, sizeof(buffer));
            if (count <= 0)
                return;
            request_.append(buffer, (size_t)count);
        }
        if (trickle_.piece_bytes <= 0) {
            if (!answer_.empty() && SSL_write(ssl, answer_.data(), (int)answer_.size()) <= 0)
                return;
            SSL_shutdown(ssl);
            return;
        }
        // The records gather in memory so that their bytes can leave in parts.
        BIO* records = BIO_new(BIO_s_mem());
        SSL_set0_wbio(ssl, records);
        size_t step = trickle_.record_bytes > 0 ? (size_t)trickle_.record_bytes : answer_.size();
        for (size_t at = 0; at < answer_.size(); at += step) {
            size_t size = answer_.size() - at < step ? answer_.size() - at : step;
            if (SSL_write(ssl, answer_.data() + at, (int)size) <= 0)
                return;
        }
        SSL_shutdown(ssl);
        char* bytes = nullptr;
        long length = BIO_get_mem_data(records, &bytes);
        for (long at = 0, piece = 1; at < length; at += trickle_.piece_bytes, piece++) {
            long size = length - at < trickle_.piece_bytes ? length - at : trickle_.piece_bytes;
            if (send(connection, bytes + at, (size_t)size, MSG_NOSIGNAL) != size)
                return;
            sleep_ms(trickle_.piece_ms);
            if (trickle_.pause_every > 0 && piece % trickle_.pause_every == 0)
                sleep_ms(trickle_.pause_ms);
        }
    }

    std::string answer_;
    tls_trickle trickle_;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    bool listening_ = false;
    bool handshake_done_ = false;
    std::string request_;
    std::thread thread_;
};

#endif
