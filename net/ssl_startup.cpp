// The temporary-DH callback and the DH object it returns belong to the 1.1
// interface, which OpenSSL 3 still provides; ask for it without warnings.
#define OPENSSL_API_COMPAT 10101

#include "net/ssl_startup.h"

#include <mutex>
#include <new>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/log.h"
#include "net/network_socket.h"

namespace {

// Singly linked, appended at the tail, never shortened.
struct name_entry {
    // A strdup copy of the caller's string, so the caller's buffer need not outlive the list.
    char* name;
    name_entry* next;
};

// Both pointers are null while the list is empty; the tail pointer makes each append constant time
// and keeps files in the order they were added, which is the order init_ssl loads them.
struct name_list {
    name_entry* head;
    name_entry* tail;
};

// Plain once-flags: start-up runs on the main thread before any other
// thread touches TLS.
int base_started = 0;
// Set before any step of init_ssl runs, so a later call returns 1 whether or not the first call
// got through every step.
int init_done = 0;
// Null until init_ssl creates it; quon_ssl_load_default_trust_store and
// quon_ssl_set_password_callback check for null before touching it.
SSL_CTX* quon_ssl_context = nullptr;

// Filled by the quon_ssl_add_* calls before start-up and read only by init_ssl.
name_list certificate_chain_files = {nullptr, nullptr};
name_list extra_certificate_chain_files = {nullptr, nullptr};
name_list certificate_files = {nullptr, nullptr};
name_list private_key_files = {nullptr, nullptr};
// Runs once inside init_ssl, after the cipher, protocol and verify settings and before any
// certificate or key is loaded, so it can change those settings or install the pass phrase
// callback used for the static private key.
void (*context_hook)() = nullptr;
// Only the pointers are kept, so the PEM texts must stay alive until init_ssl has read them.
const char* static_certificate = nullptr;
const char* static_private_key = nullptr;
const char* static_trusted_certificates = nullptr;

// Published safe primes with generator 2: RFC 2409 Oakley groups 1 and 2,
// RFC 3526 groups 5, 14, 15 and 16, taken from the TLS library's own copies.
struct dh_group {
    // Matched exactly against the key length a handshake asks for.
    int bits;
    // Called with nullptr, it returns a newly allocated BIGNUM holding the prime.
    BIGNUM* (*prime)(BIGNUM*);
};

const dh_group dh_groups[] = {
    {768, BN_get_rfc2409_prime_768},   {1024, BN_get_rfc2409_prime_1024}, {1536, BN_get_rfc3526_prime_1536},
    {2048, BN_get_rfc3526_prime_2048}, {3072, BN_get_rfc3526_prime_3072}, {4096, BN_get_rfc3526_prime_4096},
};
// Six groups, so dh_cache has six slots.
const int dh_group_count = (int)(sizeof(dh_groups) / sizeof(dh_groups[0]));
// One DH object per group, built on first request and kept for the life of the process; every
// handshake asking for that length gets the same pointer.
DH* dh_cache[dh_group_count] = {};

// A null name is ignored. When either allocation fails, both are released, a hardfail line such as
// "Error in quon_ssl_add_certificate_file(), out of memory?" is logged and the list is left
// unchanged.
void append_name(name_list* list, const char* name, const char* caller)
{
    if (!name)
        return;
    name_entry* entry = new (std::nothrow) name_entry;
    char* copy = strdup(name);
    if (!entry || !copy) {
        delete entry;
        free(copy);
        quon_string_buffer message;
        message.append("Error in ");
        message.append(caller);
        message.append("(), out of memory?");
        quon_log(message.c_str(), QUON_LOG_HARDFAIL, QUON_SSL);
        return;
    }
    entry->name = copy;
    entry->next = nullptr;
    // On an empty list the tail is null, so the new entry also becomes the head.
    if (list->tail)
        list->tail->next = entry;
    else
        list->head = entry;
    list->tail = entry;
}

// Logs format (one %s) with the file name through quon_ssl_log_error.
void log_file_error(const char* format, const char* file)
{
    // Longer messages are cut by snprintf to 1023 characters plus the terminator.
    char message[QUON_SSL_MESSAGE_SIZE];
    snprintf(message, sizeof(message), format, file);
    quon_ssl_log_error(message);
}

// Adds each file's certificates to the context's trust store. It stops at the first file that
// fails, leaving later files unloaded; an empty list returns 1.
int load_verify_files(const name_list& list, const char* format)
{
    for (const name_entry* entry = list.head; entry; entry = entry->next) {
        if (SSL_CTX_load_verify_locations(quon_ssl_context, entry->name, nullptr) != 1) {
            log_file_error(format, entry->name);
            return 0;
        }
    }
    return 1;
}

// Only the first PEM certificate in the text is read. The caller has already checked
// static_certificate is non-null, as strlen needs.
int load_static_certificate()
{
    BIO* stream = BIO_new_mem_buf(static_certificate, (int)strlen(static_certificate));
    X509* certificate = stream ? PEM_read_bio_X509(stream, nullptr, nullptr, nullptr) : nullptr;
    // The memory BIO only borrows the text and is freed once parsing is done; freeing a null BIO
    // does nothing.
    BIO_free(stream);
    if (!certificate) {
        quon_ssl_log_error("Unable to read static certificate.");
        return 0;
    }
    int loaded = SSL_CTX_use_certificate(quon_ssl_context, certificate);
    // The context takes its own reference, so the local one is released whether or not loading
    // succeeded.
    X509_free(certificate);
    if (loaded != 1) {
        quon_ssl_log_error("Unable to load static certificate.");
        return 0;
    }
    return 1;
}

int load_static_private_key()
{
    BIO* stream = BIO_new_mem_buf(static_private_key, (int)strlen(static_private_key));
    // A pass phrase comes from the callback the context hook may have set.
    EVP_PKEY* key = stream ? PEM_read_bio_PrivateKey(stream, nullptr, SSL_CTX_get_default_passwd_cb(quon_ssl_context),
                                                     SSL_CTX_get_default_passwd_cb_userdata(quon_ssl_context))
                           : nullptr;
    BIO_free(stream);
    if (!key) {
        quon_ssl_log_error("Unable to read static private key.");
        return 0;
    }
    int loaded = SSL_CTX_use_PrivateKey(quon_ssl_context, key);
    EVP_PKEY_free(key);
    if (loaded != 1) {
        quon_ssl_log_error("Unable to load static private key.");
        return 0;
    }
    return 1;
}

// Entries in the PEM text without a certificate, such as a lone CRL, are skipped. The load fails
// when the text does not parse, when any add fails, or when no certificate was added: a text
// holding only a CRL gives added 0 and fails.
int load_static_trusted_certificates()
{
    BIO* stream = BIO_new_mem_buf(static_trusted_certificates, (int)strlen(static_trusted_certificates));
    STACK_OF(X509_INFO)* items = stream ? PEM_X509_INFO_read_bio(stream, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(stream);
    X509_STORE* store = SSL_CTX_get_cert_store(quon_ssl_context);
    int added = 0;
    bool failed = !items;
    for (int i = 0; items && i < sk_X509_INFO_num(items); i++) {
        X509* certificate = sk_X509_INFO_value(items, i)->x509;
        if (certificate && X509_STORE_add_cert(store, certificate) != 1)
            failed = true;
        else if (certificate)
            added++;
    }
    // Frees the parsed items and the stack; the store holds its own references to what was added.
    sk_X509_INFO_pop_free(items, X509_INFO_free);
    if (failed || added == 0) {
        quon_ssl_log_error("Error in init_ssl(), unable to load the built-in trusted certificates.");
        return 0;
    }
    return 1;
}

}  // namespace

// Order: base start-up, SIGPIPE, context, ciphers, minimum version, verification, hook, DH
// callback, chain files, built-in trusted PEM, certificate files, key files, static certificate,
// static key. A failing step logs and returns 0 with the context left partly set up.
int init_ssl()
{
    if (init_done)
        return 1;
    init_done = 1;
    if (!base_started)
        quon_ssl_base_startup();
    // A write to a vanished peer must fail with EPIPE, not end the process:
    // the TLS library writes to its descriptor with plain write().
    signal(SIGPIPE, SIG_IGN);

    const SSL_METHOD* method = TLS_method();
    if (!method) {
        quon_ssl_log_error("Error in init_ssl(), unable to allocate method?");
        return 0;
    }
    quon_ssl_context = SSL_CTX_new(method);
    if (!quon_ssl_context) {
        quon_ssl_log_error("Error in init_ssl(), unable to allocate context?");
        return 0;
    }
    if (SSL_CTX_set_cipher_list(quon_ssl_context, QUON_SSL_CIPHER_LIST) != 1) {
        quon_ssl_log_error("Error in init_ssl(), unable to set cipher suite?");
        return 0;
    }
    if (SSL_CTX_set_min_proto_version(quon_ssl_context, QUON_SSL_MIN_PROTOCOL) != 1) {
        quon_ssl_log_error("Error in init_ssl(), unable to set the lowest protocol version?");
        return 0;
    }
    // An unverified server could be anyone: check every certificate against
    // the system's trust store (loaded with the first handshake, see
    // quon_ssl_load_default_trust_store) and the chain files loaded below.
    SSL_CTX_set_verify(quon_ssl_context, SSL_VERIFY_PEER, nullptr);
    if (context_hook)
        context_hook();
    // Servers that pick a DHE cipher ask get_tmp_dh_callback for the group matching the key
    // length.
    SSL_CTX_set_tmp_dh_callback(quon_ssl_context, get_tmp_dh_callback);

    if (!load_verify_files(certificate_chain_files,
                           "Error in init_ssl(), unable to load server certificate chain from file '%s'."))
        return 0;
    if (!load_verify_files(extra_certificate_chain_files,
                           "Error in init_ssl(), unable to load server extra certificate chain from file '%s'."))
        return 0;
    if (static_trusted_certificates && !load_static_trusted_certificates())
        return 0;
    for (const name_entry* entry = certificate_files.head; entry; entry = entry->next) {
        if (SSL_CTX_use_certificate_chain_file(quon_ssl_context, entry->name) != 1) {
            log_file_error("Error in init_ssl(), unable to load server certificate from file '%s'.", entry->name);
            return 0;
        }
    }
    for (const name_entry* entry = private_key_files.head; entry; entry = entry->next) {
        if (SSL_CTX_use_PrivateKey_file(quon_ssl_context, entry->name, SSL_FILETYPE_PEM) != 1) {
            log_file_error("Error in init_ssl(), unable to load server private key from file '%s'.", entry->name);
            return 0;
        }
    }
    if (static_certificate && !load_static_certificate())
        return 0;
    if (static_private_key && !load_static_private_key())
        return 0;
    return 1;
}

// Null before init_ssl, or when SSL_CTX_new failed.
SSL_CTX* quon_ssl_get_context()
{
    return quon_ssl_context;
}

// Loads the system trust store at most once, under a mutex because connections can call it from
// several threads. A failure sticks for good, while a call made before the context exists leaves
// the state at 0 so a later call can still try.
int quon_ssl_load_default_trust_store()
{
    static std::mutex lock;
    static int state = 0;  // 1 loaded, -1 failed for good, 0 not tried
    std::lock_guard<std::mutex> guard(lock);
    if (state == 0 && quon_ssl_context) {
        state = SSL_CTX_set_default_verify_paths(quon_ssl_context) == 1 ? 1 : -1;
        if (state < 0)
            quon_ssl_log_error("Error in quon_ssl_load_default_trust_store(), unable to use the default trust store?");
    }
    return state > 0;
}

// Repeated calls do nothing; init_ssl calls it when nobody has yet.
void quon_ssl_base_startup()
{
    if (base_started)
        return;
    base_started = 1;
    // OpenSSL 1.1 and later initialise themselves; this only makes sure the
    // error texts are there for the log.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

int quon_ssl_base_started()
{
    return base_started;
}

void quon_ssl_add_certificate_chain_file(const char* name)
{
    append_name(&certificate_chain_files, name, "quon_ssl_add_certificate_chain_file");
}

void quon_ssl_add_extra_certificate_chain_file(const char* name)
{
    append_name(&extra_certificate_chain_files, name, "quon_ssl_add_extra_certificate_chain_file");
}

void quon_ssl_add_certificate_file(const char* name)
{
    append_name(&certificate_files, name, "quon_ssl_add_certificate_file");
}

void quon_ssl_add_private_key_file(const char* name)
{
    append_name(&private_key_files, name, "quon_ssl_add_private_key_file");
}

// A null hook is ignored, so a hook once set cannot be cleared; the last non-null one wins.
void quon_ssl_set_context_hook(void (*hook)())
{
    if (hook)
        context_hook = hook;
}

void quon_ssl_set_static_certificate(const char* pem_text)
{
    if (pem_text)
        static_certificate = pem_text;
}

void quon_ssl_set_static_private_key(const char* pem_text)
{
    if (pem_text)
        static_private_key = pem_text;
}

// An empty text is ignored too, so a build with no certificate file leaves the trusted-certificate
// step out of init_ssl.
void quon_ssl_set_static_trusted_certificates(const char* pem_text)
{
    if (pem_text && *pem_text)
        static_trusted_certificates = pem_text;
}

// Needs the context, so only after init_ssl; earlier it logs a sanity error and exits with status
// 1.
void quon_ssl_set_password_callback(pem_password_cb* callback)
{
    if (!quon_ssl_context) {
        quon_log("Core SSL error, base startup not yet complete.()", QUON_LOG_SANITY, QUON_SSL);
        exit(1);
    }
    SSL_CTX_set_default_passwd_cb(quon_ssl_context, callback);
}

// ERR_get_error takes the oldest entry of the calling thread's error queue, so the second line
// describes the first failure recorded.
void quon_ssl_log_error(const char* message)
{
    quon_log(message, QUON_LOG_HARDFAIL, QUON_SSL);
    char text[QUON_SSL_ERROR_TEXT_SIZE];
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    quon_log(text, QUON_LOG_HARDFAIL, QUON_SSL);
}

// Example: a request for 2048 bits gets slot 3, the RFC 3526 2048-bit prime; 2000 bits matches no
// slot and returns null. Lengths below 1024 are warned about but still served when listed, as 768
// is.
DH* get_tmp_dh_callback(SSL* connection, int is_export, int key_length)
{
    (void)connection;
    char message[160];
    if (key_length < 1024) {
        snprintf(message, sizeof(message),
                 "Warning in get_tmp_dh_callback(), requested short key length %4d, export %d.", key_length,
                 is_export);
        quon_log(message, QUON_LOG_PWARN, QUON_SSL);
    }
    int slot = -1;
    // The listed lengths are distinct, so at most one slot matches.
    for (int i = 0; i < dh_group_count; i++)
        if (dh_groups[i].bits == key_length)
            slot = i;
    if (slot < 0) {
        snprintf(message, sizeof(message), "Warning in get_tmp_dh_callback(), unsupported key length %4d, export %d.",
                 key_length, is_export);
        quon_log(message, QUON_LOG_PERR, QUON_SSL);
        return nullptr;
    }
    if (dh_cache[slot])
        return dh_cache[slot];

    // The generator 2 as a single big-endian byte for BN_bin2bn.
    static const unsigned char generator_byte = 2;
    DH* group = DH_new();
    BIGNUM* prime = dh_groups[slot].prime(nullptr);
    BIGNUM* generator = BN_bin2bn(&generator_byte, 1, nullptr);
    // On success DH_set0_pqg takes ownership of prime and generator, so they are freed here only
    // on failure; q is left unset.
    if (!group || !prime || !generator || DH_set0_pqg(group, prime, nullptr, generator) != 1) {
        BN_free(prime);
        BN_free(generator);
        DH_free(group);
        return nullptr;
    }
    dh_cache[slot] = group;
    return group;
}
