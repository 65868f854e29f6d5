/*
 * Out-of-line parts of quon_string_buffer: escaping of outside text, decimal and Base64 appends,
 * and the overflow report. The appends build on append_char and append, which keep both the cut
 * and the terminator. report_overflow runs when a full buffer is cleared or destroyed, and it logs
 * through a second, local buffer.
 */
#include "base/string_buffer.h"

#include <string.h>

#include "base/log.h"
#include "base/words.h"

quon_string_buffer::quon_string_buffer()
    : data_(storage_), capacity_(standard_capacity), quiet_(0), length_(0)
{
    storage_[0] = 0;
}

quon_string_buffer::~quon_string_buffer()
{
    // The overflow report reads data_, so it must run before the storage is overwritten.
    check_overflow();
    // A pointer kept past the buffer's life shows this instead of stale text.
    // The store is to an object about to die, which an optimiser may drop;
    // the empty asm that reads the storage keeps it.
    memcpy(storage_, "(dead)", 7);
    __asm__ __volatile__("" : : "r"(storage_) : "memory");
}

void quon_string_buffer::append_printable(const char* text)
{
    if (!text)
        text = "(null)";
    // Bytes are read unsigned, so those of 128 and above pass through unchanged instead of
    // counting as below 32; 27, for example, becomes \x1b, from 27>>4 = 1 and 27&15 = 11.
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        if (*p == '\n') {
            append("\\n");
        } else if (*p == '\r') {
            append("\\r");
        } else if (*p == '\t') {
            append("\\t");
        } else if (*p < 32 || *p == 127) {
            append("\\x");
            append_char(quon_hex_digits[*p >> 4]);
            append_char(quon_hex_digits[*p & 15]);
        } else {
            append_char((char)*p);
        }
    }
}

void quon_string_buffer::append_int(int32_t n)
{
    char digits[12];
    int count = 0;
    // Work with the negative magnitude so that INT32_MIN needs no special case.
    int32_t rest = n < 0 ? n : -n;
    do {
        // rest%10 is zero or negative, so '0' minus it is the digit; for -42 the digits come out
        // as 2 and then 4, and are emitted in reverse after the sign.
        digits[count++] = (char)('0' - rest % 10);
        rest /= 10;
    } while (rest);
    if (n < 0)
        append_char('-');
    while (count > 0)
        append_char(digits[--count]);
}

bool quon_string_buffer::append_base64(const void* bytes, int count)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const unsigned char* in = (const unsigned char*)bytes;
    for (int i = 0; in && i < count; i += 3) {
        unsigned int group = (unsigned int)in[i] << 16;
        // Each group of three bytes gives four characters; for the single byte 'a' the group is
        // 0x610000, which gives indexes 24 and 16, that is Y and Q, then two '=' for the missing
        // bytes.
        if (i + 1 < count)
            group |= (unsigned int)in[i + 1] << 8;
        if (i + 2 < count)
            group |= in[i + 2];
        append_char(alphabet[(group >> 18) & 63]);
        append_char(alphabet[(group >> 12) & 63]);
        append_char(i + 1 < count ? alphabet[(group >> 6) & 63] : '=');
        append_char(i + 2 < count ? alphabet[group & 63] : '=');
    }
    return length_ < capacity_;
}

bool quon_string_buffer::append_base64(const char* text)
{
    return append_base64(text, text ? (int)strlen(text) : 0);
}

void quon_string_buffer::report_overflow()
{
    if (quiet_)
        return;
    // A separate buffer is used because this one is full; about 50 fixed characters plus at most
    // 100 copied ones stay far below its capacity.
    quon_string_buffer message;
    message.append("String Buffer overflow, first few chars were ->");
    for (int i = 0; i < 100 && i < length_ && data_[i]; i++) {
        unsigned char c = (unsigned char)data_[i];
        message.append_char(c >= 32 && c <= 126 ? (char)c : '.');
    }
    message.append("<-");
    quon_log(message.c_str(), QUON_LOG_SOFTFAIL, QUON_CORE);
}
