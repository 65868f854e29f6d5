// DH_bits and friends are the 1.1 interface the callback hands out.
#define OPENSSL_API_COMPAT 10101

#include "net/ssl_startup.h"

#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "net/network_socket.h"
#include "net/tcp_socket.h"
#include "tests/net/tls_fixture.h"
#include "tests/support/test_support.h"

// init_ssl runs once per process, so every start-up case runs in a child of
// this process, which itself never starts TLS. The child logs into a file of
// the parent's choosing; the facts it checks go into that log too.

namespace {

// What one child left behind: the value its body returned as the exit status, and the full text of
// its log file, which the tests compare exactly.
struct child_outcome {
    int status;  // exit status, or -1 when the child did not exit normally
    std::string log;
};

// Forks, runs body in the child with the log sent to a file in a fresh temporary directory, waits
// for it, then reads that file. Each call gets its own process, so each can run init_ssl once.
child_outcome run_in_child(const std::function<int()>& body)
{
    temp_dir dir;
    std::string log_path = dir.file("child_log.txt");
    // Flushes stdio first, so output still buffered in the parent is not copied into the child and
    // written twice.
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        quon_global_logfile().set_announce(0);
        quon_global_logfile().open(log_path.c_str());
        // _exit ends the child without unwinding, so the child's copies of dir and the suite's
        // objects are not destroyed there. Only the low 8 bits of body's value reach the parent;
        // the bodies return 0 or 1.
        _exit(body());
    }
    int status = 0;
    // Blocks until the child ends; there is no time limit here.
    waitpid(child, &status, 0);
    // A child killed by a signal reports -1, which no expectation below accepts.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(log_path)};
}

// The test PKI is built once for the whole suite in a heap-held temporary directory. It outlives
// every test and is deleted in TearDownTestSuite. Children inherit pki_ through fork, so their
// lambdas can reach the files through pki() without capturing anything.
class ssl_startup : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pki_ = new temp_dir;
        pki_ready_ = make_test_pki(pki_->path());
    }
    static void TearDownTestSuite()
    {
        delete pki_;
        pki_ = nullptr;
    }
    // Stops each test at once when make_test_pki reported a failure, and prints the PKI's own log
    // as the reason.
    void SetUp() override { ASSERT_TRUE(pki_ready_) << read_file(pki("pki.log")); }
    static std::string pki(const char* name) { return pki_->file(name); }

    static temp_dir* pki_;
    static bool pki_ready_;
};

temp_dir* ssl_startup::pki_ = nullptr;
bool ssl_startup::pki_ready_ = false;

// A pass-phrase callback that supplies no phrase; the tests only compare its address with the one
// the context holds.
int phrase_callback(char*, int, int, void*)
{
    return 0;
}

// Logs what the context looks like when init_ssl calls the hook, then installs the pass-phrase
// callback the way the header intends. A verify mode of 1 is SSL_VERIFY_PEER.
void hook_reporting_context()
{
    SSL_CTX* context = quon_ssl_get_context();
    log_printf("hook: context=%d certificate=%d verify=%d\n", context != nullptr,
               context && SSL_CTX_get0_certificate(context) != nullptr,
               context ? SSL_CTX_get_verify_mode(context) : -1);
    quon_ssl_set_password_callback(phrase_callback);
}

// Certificates in the context's trust store that the test PKI made.
int count_test_cas(SSL_CTX* context)
{
    // Walks every object in the store. CRL entries give a null certificate and leave subject
    // empty, so they match neither name. A subject longer than 255 characters is cut, which these
    // short test names never are. Two means both test CAs were loaded.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context));
    int found = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(objects); i++) {
        X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        char subject[256] = "";
        if (certificate)
            X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof(subject));
        if (strstr(subject, "CN=Brimvale Test CA") || strstr(subject, "CN=Brimvale Rogue CA"))
            found++;
    }
    return found;
}

}  // namespace

// With nothing registered, init_ssl still builds a context that verifies peers. A second call
// returns 1 and keeps the same context, and start-up leaves SIGPIPE ignored.
TEST_F(ssl_startup, nothing_registered_makes_one_verifying_client_context)
{
    child_outcome outcome = run_in_child([] {
        quon_ssl_set_context_hook(hook_reporting_context);
        int first = init_ssl();
        SSL_CTX* context = quon_ssl_get_context();
        int second = init_ssl();
        // A null new action makes sigaction only read the current disposition.
        struct sigaction pipe_action;
        sigaction(SIGPIPE, nullptr, &pipe_action);
        log_printf("base=%d second=%d same=%d sigpipe_ignored=%d passwd_cb=%d\n", quon_ssl_base_started(), second,
                   quon_ssl_get_context() == context, pipe_action.sa_handler == SIG_IGN,
                   SSL_CTX_get_default_passwd_cb(context) == phrase_callback);
        // init_ssl's result becomes the exit status, so 1 here means the first call succeeded.
        return first;
    });
    EXPECT_EQ(outcome.status, 1);
    // The hook runs once, after the context is made and verification is on,
    // before anything is loaded; nothing else is logged.
    EXPECT_EQ(outcome.log, "hook: context=1 certificate=0 verify=1\n"
                           "base=1 second=1 same=1 sigpipe_ignored=1 passwd_cb=1\n");
}

// The system's certificates are parsed with the first handshake, not at
// start-up, and only once however often a handshake asks for them.
TEST_F(ssl_startup, default_trust_store_is_loaded_on_first_use_only)
{
    // The lazy load needs a readable system certificate file; without one the test has nothing to
    // measure.
    if (access(X509_get_default_cert_file(), R_OK) != 0)
        GTEST_SKIP() << "no system trust store at " << X509_get_default_cert_file();
    child_outcome outcome = run_in_child([] {
        // Before init_ssl there is no context, so the load reports 0.
        int before_startup = quon_ssl_load_default_trust_store();
        init_ssl();
        X509_STORE* store = SSL_CTX_get_cert_store(quon_ssl_get_context());
        // Zero objects here shows that start-up, with nothing registered, parsed no system
        // certificates.
        int after_startup = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
        int first = quon_ssl_load_default_trust_store();
        int loaded = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
        // The second call still returns 1, and the unchanged object count shows nothing was parsed
        // again.
        int second = quon_ssl_load_default_trust_store();
        int again = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
        log_printf("before=%d after_startup=%d first=%d loaded=%d second=%d same=%d\n", before_startup,
                   after_startup, first, loaded > 0, second, again == loaded);
        return 0;
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.log, "before=0 after_startup=0 first=1 loaded=1 second=1 same=1\n");
}

TEST_F(ssl_startup, each_failing_load_names_its_file_and_the_tls_error)
{
    // Static storage keeps the text alive for the child, since the static setters keep only the
    // pointer, and lets capture-free lambdas refer to it.
    static std::string not_pem = "this is not PEM text";
    struct {
        const char* name;
        std::function<void()> register_files;
        std::string message;
    } rows[] = {
        {"missing chain file",
         [] {
             // A good file goes first, so the reported name shows which entry in the list could
             // not be loaded.
             quon_ssl_add_certificate_chain_file(pki("ca.pem").c_str());
             quon_ssl_add_certificate_chain_file("/nonexistent/chain.pem");
         },
         "Error in init_ssl(), unable to load server certificate chain from file '/nonexistent/chain.pem'."},
        {"missing extra chain file", [] { quon_ssl_add_extra_certificate_chain_file("/nonexistent/extra.pem"); },
         "Error in init_ssl(), unable to load server extra certificate chain from file '/nonexistent/extra.pem'."},
        {"missing certificate file", [] { quon_ssl_add_certificate_file("/nonexistent/cert.pem"); },
         "Error in init_ssl(), unable to load server certificate from file '/nonexistent/cert.pem'."},
        {"key that does not match the certificate",
         [] {
             // The key belongs to a different certificate than server.pem, so loading the key is
             // the step that reports the error, naming the key file.
             quon_ssl_add_certificate_file(pki("server.pem").c_str());
             quon_ssl_add_private_key_file(pki("rogue_ca.key").c_str());
         },
         "Error in init_ssl(), unable to load server private key from file '" + pki("rogue_ca.key") + "'."},
        {"static certificate not PEM", [] { quon_ssl_set_static_certificate(not_pem.c_str()); },
         "Unable to read static certificate."},
        {"static private key not PEM", [] { quon_ssl_set_static_private_key(not_pem.c_str()); },
         "Unable to read static private key."},
        {"built-in trusted certificates not PEM", [] { quon_ssl_set_static_trusted_certificates(not_pem.c_str()); },
         "Error in init_ssl(), unable to load the built-in trusted certificates."},
    };
    // Each row runs in its own child, because a failed init_ssl turns every later call in that
    // process into an immediate 1.
    for (const auto& row : rows) {
        child_outcome outcome = run_in_child([&row] {
            row.register_files();
            int result = init_ssl();
            // The retry's 1 shows that a failure is not run again.
            log_printf("retry=%d\n", init_ssl());
            return result;
        });
        // The exit status is the first init_ssl result, 0 on failure.
        EXPECT_EQ(outcome.status, 0) << row.name;
        // One message, one line of library error text, and a retry that
        // claims success without doing anything.
        std::string expected = "quon_ssl.hardfail " + row.message + "\nquon_ssl.hardfail error:";
        // The log must begin with the row's message under quon_ssl.hardfail, then a second
        // hardfail line holding library text, which begins "error:". With the retry line that
        // makes exactly three newlines.
        EXPECT_EQ(outcome.log.compare(0, expected.size(), expected), 0) << row.name << "\n" << outcome.log;
        EXPECT_EQ(std::count(outcome.log.begin(), outcome.log.end(), '\n'), 3) << row.name << "\n" << outcome.log;
        EXPECT_NE(outcome.log.find("\nretry=1\n"), std::string::npos) << row.name;
    }
}

TEST_F(ssl_startup, loads_server_certificates_and_keys_from_files_and_memory)
{
    // Static so the in-memory PEM stays alive for the process while the setters hold only
    // pointers.
    static std::string certificate = read_file(pki("self.pem"));
    static std::string key = read_file(pki("server.key"));
    child_outcome outcome = run_in_child([] {
        // The chain and extra chain files put both test CAs into the trust store, which is why the
        // expected count is 2.
        quon_ssl_add_certificate_chain_file(pki("ca.pem").c_str());
        quon_ssl_add_extra_certificate_chain_file(pki("rogue_ca.pem").c_str());
        quon_ssl_add_certificate_file(pki("server.pem").c_str());
        quon_ssl_add_private_key_file(pki("server.key").c_str());
        // The in-memory certificate and key are installed after the file pair, so a self-signed
        // certificate in use and a matching key show that they replaced the file ones.
        quon_ssl_set_static_certificate(certificate.c_str());
        quon_ssl_set_static_private_key(key.c_str());
        int result = init_ssl();
        SSL_CTX* context = quon_ssl_get_context();
        X509* own = SSL_CTX_get0_certificate(context);
        // The static certificate is installed last, so it is the one in use.
        log_printf("test_cas_trusted=%d key_matches=%d self_signed=%d\n", count_test_cas(context),
                   SSL_CTX_check_private_key(context),
                   own && X509_NAME_cmp(X509_get_subject_name(own), X509_get_issuer_name(own)) == 0);
        return result;
    });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.log, "test_cas_trusted=2 key_matches=1 self_signed=1\n");
}

// Whatever the system's TLS configuration allows: TLS 1.2 at least, every
// key exchange forward secret, and a build's own CAs trusted.
TEST_F(ssl_startup, the_context_refuses_old_protocols_and_trusts_built_in_certificates)
{
    // Two PEM certificates in one text; both must end up trusted for the count of 2.
    static std::string trusted = read_file(pki("ca.pem")) + read_file(pki("rogue_ca.pem"));
    child_outcome outcome = run_in_child([] {
        quon_ssl_set_static_trusted_certificates(trusted.c_str());
        int result = init_ssl();
        SSL_CTX* context = quon_ssl_get_context();
        // A connection object is made only to ask which ciphers it would offer under the context's
        // protocol limits. The caller frees the list from SSL_get1_supported_ciphers.
        SSL* connection = SSL_new(context);
        int without_forward_secrecy = 0;
        STACK_OF(SSL_CIPHER)* ciphers = SSL_get1_supported_ciphers(connection);
        for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++) {
            int exchange = SSL_CIPHER_get_kx_nid(sk_SSL_CIPHER_value(ciphers, i));
            // Plain RSA, PSK and SRP key exchanges have no ephemeral key, so each one found counts
            // against forward secrecy. TLS 1.3 suites report a different exchange nid and are not
            // counted.
            without_forward_secrecy += exchange == NID_kx_rsa || exchange == NID_kx_psk || exchange == NID_kx_srp;
        }
        log_printf("test_cas_trusted=%d lowest=%s offered=%d without_forward_secrecy=%d\n", count_test_cas(context),
                   SSL_CTX_get_min_proto_version(context) == TLS1_2_VERSION ? "TLSv1.2" : "other",
                   sk_SSL_CIPHER_num(ciphers) > 0, without_forward_secrecy);
        sk_SSL_CIPHER_free(ciphers);
        SSL_free(connection);
        return result;
    });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.log, "test_cas_trusted=2 lowest=TLSv1.2 offered=1 without_forward_secrecy=0\n");
}

// With no context yet, installing the callback ends the child with status 1 before the body's
// return 0 is reached.
TEST_F(ssl_startup, password_callback_before_startup_ends_the_process)
{
    child_outcome outcome = run_in_child([] {
        quon_ssl_set_password_callback(phrase_callback);
        return 0;
    });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.log, "quon_ssl.sanity Core SSL error, base startup not yet complete.()\n");
}

TEST_F(ssl_startup, tls_connection_before_startup_names_the_startup)
{
    child_outcome outcome = run_in_child([] {
        // A listening loopback socket is enough for TCP to complete, because the kernel finishes
        // the connection in the backlog without accept. getsockname then reads the port the kernel
        // picked.
        quon_network_socket server;
        server.create(AF_INET, SOCK_STREAM, 0);
        quon_network_address address;
        memset(&address, 0, sizeof(address));
        quon_resolve_host("127.0.0.1", &address);
        address.family = AF_INET;
        server.bind(&address, QUON_NETWORK_ADDRESS_LENGTH);
        server.listen();
        struct sockaddr_in bound;
        socklen_t length = sizeof(bound);
        getsockname(server.descriptor(), (struct sockaddr*)&bound, &length);

        quon_tcp_socket socket;
        socket.enable_ssl();
        // An expected host must be set, or ssl_try_connect refuses earlier with a different
        // message.
        socket.set_expected_host("localhost");
        // With TLS on but no context, the connect reaches ssl_try_connect. That skips the
        // trust-store load, finds no SSL object, logs the hint and returns 0 without closing the
        // socket.
        int result = socket.blocking_connect(address, ntohs(bound.sin_port), 2000);
        log_printf("result=%d state=%d\n", result, socket.state());
        socket.close();
        server.close();
        return 0;
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_NE(outcome.log.find("quon_socket.softfail Unable to allocate SSL struct in "
                               "quon_tcp_socket::ssl_try_connect(), did you run quon_ssl_network_startup()?\n"),
              std::string::npos)
        << outcome.log;
    // The connection stays CONNECTING (2) for a later attempt.
    EXPECT_NE(outcome.log.find("result=0 state=2\n"), std::string::npos) << outcome.log;
}

TEST(get_tmp_dh_callback, serves_six_safe_prime_groups_of_the_requested_size)
{
    // Each pair is a bit length and DH_size's byte count, the bits divided by 8: 768 gives 96 and
    // 4096 gives 512.
    const int sizes[][2] = {{768, 96}, {1024, 128}, {1536, 192}, {2048, 256}, {3072, 384}, {4096, 512}};
    for (const auto& size : sizes) {
        log_capture log;
        // The connection argument is null; these lengths are served without it.
        DH* group = get_tmp_dh_callback(nullptr, 0, size[0]);
        ASSERT_NE(group, nullptr) << size[0];
        EXPECT_EQ(DH_bits(group), size[0]);
        EXPECT_EQ(DH_size(group), size[1]);
        EXPECT_TRUE(BN_is_word(DH_get0_g(group), 2)) << size[0];
        // The second call must return the same pointer, the cached group.
        EXPECT_EQ(get_tmp_dh_callback(nullptr, 0, size[0]), group) << "cached";
        // Of the six lengths only 768 warns, and it warns on both calls: the cached second call
        // logs the same short-length line again.
        std::string expected =
            size[0] == 768 ? "quon_ssl.pwarn Warning in get_tmp_dh_callback(), requested short key length  768, "
                             "export 0.\nquon_ssl.pwarn Warning in get_tmp_dh_callback(), requested short key "
                             "length  768, export 0.\n"
                           : "";
        EXPECT_EQ(log.text(), expected);
    }
}

// Unlisted lengths return null with a perr line. 512 and 1000 also get the short-length warning
// first; 2047 and 8192 do not, since the warning is given below 1024 and not at 1024 itself.
TEST(get_tmp_dh_callback, refuses_other_lengths)
{
    struct {
        int bits;
        int is_export;
        const char* log;
    } rows[] = {
        {512, 1,
         "quon_ssl.pwarn Warning in get_tmp_dh_callback(), requested short key length  512, export 1.\n"
         "quon_ssl.perr Warning in get_tmp_dh_callback(), unsupported key length  512, export 1.\n"},
        {1000, 0,
         "quon_ssl.pwarn Warning in get_tmp_dh_callback(), requested short key length 1000, export 0.\n"
         "quon_ssl.perr Warning in get_tmp_dh_callback(), unsupported key length 1000, export 0.\n"},
        {2047, 0, "quon_ssl.perr Warning in get_tmp_dh_callback(), unsupported key length 2047, export 0.\n"},
        {8192, 0, "quon_ssl.perr Warning in get_tmp_dh_callback(), unsupported key length 8192, export 0.\n"},
    };
    for (const auto& row : rows) {
        log_capture log;
        EXPECT_EQ(get_tmp_dh_callback(nullptr, row.is_export, row.bits), nullptr) << row.bits;
        EXPECT_EQ(log.text(), row.log);
    }
}
