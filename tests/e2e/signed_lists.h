#ifndef BRIMVALE_TESTS_E2E_SIGNED_LISTS_H
#define BRIMVALE_TESTS_E2E_SIGNED_LISTS_H

// Signed lists made by hand, as a forger or a broken publisher would make
// them: the header lines, an expiry of any date, a signature under either
// test-only key of tests/e2e/keys/.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/e2e.h"

const std::string test_key = "test_release_key.pem";
const std::string other_key = "other_release_key.pem";

inline std::string key_path(const std::string& name)
{
    return e2e_source_dir() + "/tests/e2e/keys/" + name;
}

// The public half of test_key, as 64 hexadecimal digits.
inline std::string test_public_key()
{
    return read_file(key_path("test_release_key.pub")).substr(0, 64);
}

// The Ed25519 signature (64 bytes) of bytes under the PEM private key at path.
inline std::string sign(const std::string& path, const std::string& bytes)
{
    FILE* file = fopen(path.c_str(), "rb");
    EVP_PKEY* key = file ? PEM_read_PrivateKey(file, nullptr, nullptr, (void*)"") : nullptr;
    if (file)
        fclose(file);
    std::string signature(64, '\0');
    size_t length = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool ok = key && context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestSign(context, (unsigned char*)&signature[0], &length, (const unsigned char*)bytes.data(),
                             bytes.size()) == 1 &&
              length == signature.size();
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    if (!ok)
        ADD_FAILURE() << "cannot sign with " << path;
    return signature;
}

inline std::string expiry_text(long long seconds)
{
    time_t when = (time_t)seconds;
    struct tm fields;
    gmtime_r(&when, &fields);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
    return text;
}

inline std::string header(long long version, long long expires)
{
    return "# manifest-version " + std::to_string(version) + "\n# manifest-expires " + expiry_text(expires) + "\n";
}

inline long long in_days(int days)
{
    return (long long)time(nullptr) + days * 86400LL;
}

#endif
