/*
 * Implements the authenticated-update primitives: hex key parsing, Ed25519 verification and
 * SHA-256 digests through OpenSSL's EVP calls, plus parsing and formatting of the signed list's
 * version and expiry header lines. The digest helpers hash a whole buffer, a file read in fixed
 * pieces, or a stream fed across calls whose ok_ flag gates each step after reset. The only shared
 * state is the process key and its two flags, written by zel_set_update_signing_key and read by
 * the two getters after it; the key is handed out only when it is both required and usable.
 */
#include "updater/signing.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <openssl/evp.h>

#include "base/file_utils.h"
#include "base/words.h"

const char* const zel_signature_suffix = ".sig";
const char* const zel_version_line_prefix = "# manifest-version ";
const char* const zel_expires_line_prefix = "# manifest-expires ";

namespace {

// A version has at most this many digits, so it always fits in 63 bits.
const int version_max_digits = 18;
// "YYYY-MM-DDTHH:MM:SSZ"
const int expiry_text_length = 20;

// Filled only by a successful parse in zel_set_update_signing_key, and handed out by
// zel_update_signing_key only while process_key_usable is set.
zel_signing_key process_key;
// Required follows whether any text was given; usable also needs that text to parse, so required
// without usable leaves zel_update_signing_key returning null while zel_update_signing_required is
// true.
bool process_key_required = false;
bool process_key_usable = false;

bool starts_with(const char* text, const char* prefix)
{
    // Compares only strlen(prefix) bytes, so text shorter than the prefix meets its terminator and
    // fails the match.
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Two decimal digits at text, or -1.
int two_digits(const char* text)
{
    if (text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9')
        return -1;
    return (text[0] - '0') * 10 + (text[1] - '0');
}

int parse_version(const char* text, int64_t* value)
{
    int64_t version = 0;
    int digits = 0;
    // A non-digit, or a 19th digit, is refused before it is folded in, so at most 18 digits reach
    // version and 999,999,999,999,999,999 stays below the int64 limit.
    for (; *text; text++, digits++) {
        if (*text < '0' || *text > '9' || digits == version_max_digits)
            return zel_header_malformed;
        version = version * 10 + (*text - '0');
    }
    // Empty text and all-zero text such as "000" are refused; leading zeros otherwise pass, so
    // "007" reads as 7.
    if (digits == 0 || version <= 0)
        return zel_header_malformed;
    *value = version;
    return zel_header_version;
}

int parse_expiry(const char* text, int64_t* value)
{
    // Checks the layout position by position: "2025-06-01T12:00:00Z" has '-' at 4 and 7, 'T' at
    // 10, ':' at 13 and 16 and 'Z' at 19; the digits are checked next.
    if (strlen(text) != (size_t)expiry_text_length || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z')
        return zel_header_malformed;
    int century = two_digits(text), year = two_digits(text + 2), month = two_digits(text + 5),
        day = two_digits(text + 8), hour = two_digits(text + 11), minute = two_digits(text + 14),
        second = two_digits(text + 17);
    if (century < 0 || year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
        return zel_header_malformed;
    struct tm fields;
    memset(&fields, 0, sizeof(fields));
    // The four-digit year is rebuilt from two pairs: "2025" gives 20*100+25-1900 = 125, the
    // tm_year form.
    fields.tm_year = century * 100 + year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // timegm reads the fields as UTC, unlike mktime, so the local time zone never shifts the
    // result.
    time_t seconds = timegm(&fields);
    // timegm normalises 2025-02-30 to March; a date that does not come back
    // unchanged does not exist.
    struct tm check;
    // Comparing back also catches parts two_digits accepts but a clock does not: hour 24 or minute
    // 60 roll into the next day or hour and fail the match, as does month 13.
    if (seconds == (time_t)-1 || !gmtime_r(&seconds, &check) || check.tm_year != fields.tm_year ||
        check.tm_mon != month - 1 || check.tm_mday != day || check.tm_hour != hour || check.tm_min != minute ||
        check.tm_sec != second)
        return zel_header_malformed;
    *value = (int64_t)seconds;
    return zel_header_expires;
}

}  // namespace

int zel_parse_signing_key(const char* hex, zel_signing_key* key)
{
    // The length is checked before any indexing, so the loop reads only inside the 64 characters.
    if (!hex || !key || strlen(hex) != (size_t)zel_signing_key_hex_length)
        return 0;
    // Decoded into a local copy so that *key changes only after every pair has parsed.
    zel_signing_key parsed;
    for (int i = 0; i < zel_signing_key_bytes; i++) {
        int high = quon_hex_digit_value(hex[2 * i]), low = quon_hex_digit_value(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return 0;
        // Each byte is the high digit times 16 plus the low: "4f" gives 4*16+15 = 79.
        parsed.bytes[i] = (unsigned char)(high << 4 | low);
    }
    *key = parsed;
    return 1;
}

int zel_verify_signature(const zel_signing_key& key, const void* data, size_t length, const void* signature,
                         size_t signature_length)
{
    // A null data pointer is accepted only for an empty message.
    if (!signature || signature_length != (size_t)zel_signature_bytes || (!data && length))
        return 0;
    // The key object is built for each call and freed before returning.
    EVP_PKEY* public_key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes, sizeof(key.bytes));
    if (!public_key)
        return 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Ed25519 signs the message itself, in one pass, so there is no digest
    // to name here.
    static const unsigned char nothing = 0;
    // Short-circuiting keeps a failed context allocation or init from reaching EVP_DigestVerify;
    // the dummy byte gives OpenSSL a non-null pointer when the message is empty.
    int valid = context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, public_key) == 1 &&
                EVP_DigestVerify(context, (const unsigned char*)signature, signature_length,
                                 data ? (const unsigned char*)data : &nothing, length) == 1;
    // Both frees run on every path once the key exists; EVP_MD_CTX_free accepts a null context.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(public_key);
    return valid ? 1 : 0;
}

int zel_sha256_hex(const void* data, size_t length, char hex[zel_sha256_hex_length + 1])
{
    // Cleared first so that each failure leaves an empty string.
    hex[0] = 0;
    static const unsigned char nothing = 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    // The length check guards the conversion below, which writes zel_sha256_bytes bytes as hex.
    if (EVP_Digest(data ? data : &nothing, length, digest, &digest_length, EVP_sha256(), nullptr) != 1 ||
        digest_length != (unsigned int)zel_sha256_bytes)
        return 0;
    quon_bytes_to_hex(digest, zel_sha256_bytes, hex);
    return 1;
}

int zel_sha256_file_hex(const char* path, char hex[zel_sha256_hex_length + 1])
{
    hex[0] = 0;
    FILE* file = path ? quon_fopen(path, "rb") : nullptr;
    if (!file)
        return 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // The read buffer lives on the heap rather than taking 64 KiB of stack.
    unsigned char* buffer = (unsigned char*)malloc(zel_hash_read_buffer_size);
    bool ok = context && buffer && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    while (ok) {
        size_t got = fread(buffer, 1, zel_hash_read_buffer_size, file);
        if (got > 0 && EVP_DigestUpdate(context, buffer, got) != 1)
            ok = false;
        // A short read ends the loop whether it came from end of file or an error, and ferror
        // below tells them apart; a file of exactly 65536 bytes takes two reads, the second
        // returning 0.
        if (got < (size_t)zel_hash_read_buffer_size)
            break;
    }
    // Captured before the frees and fclose, which may change errno, and restored after them so the
    // caller sees the value left by the reads.
    int saved_errno = errno;
    if (ok && ferror(file))
        ok = false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (ok && (EVP_DigestFinal_ex(context, digest, &digest_length) != 1 ||
               digest_length != (unsigned int)zel_sha256_bytes))
        ok = false;
    free(buffer);
    EVP_MD_CTX_free(context);
    quon_fclose(file);
    errno = saved_errno;
    if (!ok)
        return 0;
    quon_bytes_to_hex(digest, zel_sha256_bytes, hex);
    return 1;
}

// ok_ starts false, so update and finish fail until reset has run.
zel_sha256_stream::zel_sha256_stream() : context_(EVP_MD_CTX_new()), ok_(false) {}

zel_sha256_stream::~zel_sha256_stream()
{
    EVP_MD_CTX_free(context_);
}

int zel_sha256_stream::reset()
{
    // Reinitialising the same context also recovers from a failed update or a finished digest.
    ok_ = context_ && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) == 1;
    return ok_ ? 1 : 0;
}

int zel_sha256_stream::update(const void* bytes, size_t length)
{
    // A zero-length update skips OpenSSL and leaves ok_ as it was, so an empty piece never spoils
    // a good stream.
    if (ok_ && length > 0 && EVP_DigestUpdate(context_, bytes, length) != 1)
        ok_ = false;
    return ok_ ? 1 : 0;
}

int zel_sha256_stream::finish(char hex[zel_sha256_hex_length + 1])
{
    hex[0] = 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    bool done = ok_ && EVP_DigestFinal_ex(context_, digest, &digest_length) == 1 &&
                digest_length == (unsigned int)zel_sha256_bytes;
    // Cleared whatever the outcome, so a second finish, or an update without a new reset, fails.
    ok_ = false;
    if (!done)
        return 0;
    quon_bytes_to_hex(digest, zel_sha256_bytes, hex);
    return 1;
}

bool zel_is_sha256_hex(const char* text)
{
    if (!text)
        return false;
    int count = 0;
    // Stops at the first character outside 0-9 and a-f, so uppercase digits fail even at the right
    // length.
    for (; text[count]; count++)
        if (!((text[count] >= '0' && text[count] <= '9') || (text[count] >= 'a' && text[count] <= 'f')))
            return false;
    return count == zel_sha256_hex_length;
}

int zel_parse_signed_header_line(const char* line, int64_t* value)
{
    if (!line)
        return zel_header_none;
    // The prefixes without their blank: "# manifest-version7" is a broken
    // version line, not a comment that happens to look like one.
    size_t version_stem = strlen(zel_version_line_prefix) - 1;
    size_t expires_stem = strlen(zel_expires_line_prefix) - 1;
    // "# manifest-version 42" matches the stem and then the full prefix, and parse_version reads
    // "42"; a line matching neither stem is zel_header_none.
    if (strncmp(line, zel_version_line_prefix, version_stem) == 0) {
        if (!starts_with(line, zel_version_line_prefix))
            return zel_header_malformed;
        return parse_version(line + version_stem + 1, value);
    }
    if (strncmp(line, zel_expires_line_prefix, expires_stem) == 0) {
        if (!starts_with(line, zel_expires_line_prefix))
            return zel_header_malformed;
        return parse_expiry(line + expires_stem + 1, value);
    }
    return zel_header_none;
}

int zel_format_expiry(int64_t time, char* text, size_t size)
{
    time_t seconds = (time_t)time;
    struct tm fields;
    // The time_t conversion and gmtime_r turn away values the platform cannot break into calendar
    // fields.
    if (!text || size < (size_t)expiry_text_length + 1 || !gmtime_r(&seconds, &fields))
        return 0;
    // A year needing more than four digits gives text longer than 20, so the result is 0 rather
    // than a line parse_expiry would refuse.
    return strftime(text, size, "%Y-%m-%dT%H:%M:%SZ", &fields) == (size_t)expiry_text_length ? 1 : 0;
}

int zel_set_update_signing_key(const char* hex)
{
    // Any non-empty text, even text that does not parse, makes signing required.
    process_key_required = hex && *hex;
    process_key_usable = process_key_required && zel_parse_signing_key(hex, &process_key);
    // 0 only when text was given and did not parse.
    return !process_key_required || process_key_usable ? 1 : 0;
}

bool zel_update_signing_required()
{
    return process_key_required;
}

const zel_signing_key* zel_update_signing_key()
{
    return process_key_usable ? &process_key : nullptr;
}
