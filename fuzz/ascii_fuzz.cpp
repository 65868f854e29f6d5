// The transcription of UTF-8 text to ASCII, both forms, over arbitrary
// bytes: the output never holds a byte above 127 (only printable ASCII, tab,
// line feed and carriage return), never passes the buffer, and the two forms
// agree: the array form of any size gives a prefix of what the string buffer
// form gives, and appending to a buffer that is nearly full gives a prefix of
// the same. Printable ASCII text comes out unchanged.
//
// Input: fill choice, array size choice (two bytes), text (cut at its first
// zero byte, as a C string is).

#include <string>

#include "base/ascii.h"
#include "base/string_buffer.h"
#include "fuzz/fuzz_support.h"

namespace {

bool allowed(unsigned char c)
{
    return (c >= 32 && c <= 126) || c == '\t' || c == '\n' || c == '\r';
}

void check_text(const char* text, int length)
{
    FUZZ_CHECK(length >= 0 && text[length] == 0);
    for (int i = 0; i < length; i++)
        FUZZ_CHECK(allowed((unsigned char)text[i]));
}

bool starts_with(const std::string& whole, const char* part, int length)
{
    return whole.compare(0, (size_t)length, part, (size_t)length) == 0 && (size_t)length <= whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_input in(data, size);
    uint8_t fill = in.byte();
    uint32_t array_choice = in.u16();
    std::string input = in.rest();
    input = input.substr(0, input.find('\0'));
    fuzz_block block(input);
    const char* text = block.c_str();

    // The whole transcription (a fresh buffer holds more than the input can
    // grow to only for short inputs; the buffer cuts the rest).
    quon_string_buffer whole;
    whole.set_quiet(1);
    quon_append_utf8_as_ascii(text, whole);
    check_text(whole.c_str(), whole.length());
    FUZZ_CHECK(whole.length() <= whole.capacity());
    std::string full(whole.c_str(), (size_t)whole.length());

    bool printable = true;
    for (const char* p = text; *p; p++)
        printable = printable && *p >= 32 && *p <= 126;
    if (printable)
        FUZZ_CHECK(full == std::string(text).substr(0, (size_t)whole.capacity()));

    // The array form into exactly the size it is told.
    int array_size = 1 + (int)(array_choice % 7000);
    char* out = new char[array_size];
    memset(out, 0x55, (size_t)array_size);
    int written = quon_utf8_to_ascii(text, out, array_size);
    FUZZ_CHECK(written >= 0 && written <= array_size - 1);
    check_text(out, written);
    FUZZ_CHECK((int)strlen(out) == written);
    // Both forms stop only at the end of the text or of their room.
    if (written < array_size - 1 && whole.length() < whole.capacity())
        FUZZ_CHECK(full == std::string(out, (size_t)written));
    else
        FUZZ_CHECK(starts_with(full, out, written < whole.length() ? written : whole.length()));
    delete[] out;

    // Appending behind text already in the buffer, near its capacity or at
    // it (a full buffer takes nothing more).
    quon_string_buffer behind;
    behind.set_quiet(1);
    int before = fill < 128 ? fill : whole.capacity() - (fill - 128) % 32;
    for (int i = 0; i < before; i++)
        behind.append_char('x');
    quon_append_utf8_as_ascii(text, behind);
    FUZZ_CHECK(behind.length() <= behind.capacity() && behind.length() >= before);
    check_text(behind.c_str(), behind.length());
    FUZZ_CHECK(starts_with(full, behind.c_str() + before, behind.length() - before));
    if (behind.length() < behind.capacity())
        FUZZ_CHECK((int)full.size() == behind.length() - before);
    return 0;
}
