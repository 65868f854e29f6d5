// The word helpers and the dotted-quad test against references written from
// their rules: a word ends at the terminator or at a space, tab or line
// feed; comparisons fold only A to Z; words of 400 characters or more never
// compare equal; a number must fit an int; a dotted quad is four groups of
// digits, each at most 255, with 4 to 12 digits in all. The input is cut at
// zero bytes into up to three texts, which are tried alone and in pairs.
// safe_strcpy copies into a heap block of exactly the size it is given.
//
// Input: copy size, then the texts separated by zero bytes.

#include <errno.h>
#include <limits.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "base/words.h"
#include "fuzz/fuzz_support.h"
#include "net/network_socket.h"

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

char fold(char c)
{
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

// Offsets into the text; npos stands for null.
size_t reference_next_arg(const std::string& text, size_t at)
{
    while (at < text.size() && is_blank(text[at]))
        at++;
    while (at < text.size() && !is_blank(text[at]))
        at++;
    while (at < text.size() && is_blank(text[at]))
        at++;
    return at < text.size() ? at : std::string::npos;
}

std::string first_word(const std::string& text, size_t at = 0)
{
    size_t end = at;
    while (end < text.size() && !is_blank(text[end]))
        end++;
    return text.substr(at, end - at);
}

std::string folded(std::string text)
{
    for (char& c : text)
        c = fold(c);
    return text;
}

bool reference_word_equals(const std::string& a, size_t a_at, const std::string& b, size_t b_at = 0)
{
    std::string x = first_word(a, a_at);
    std::string y = first_word(b, b_at);
    return x.size() < 400 && folded(x) == folded(y);
}

int reference_prefix_of(const std::string& word, const std::string& text)
{
    std::string w = first_word(word);
    if (w.empty() || text.size() < w.size() || folded(text.substr(0, w.size())) != folded(w))
        return 0;
    return (int)w.size();
}

bool reference_parse_int(const std::string& text, int* value)
{
    size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (digits >= text.size() || text[digits] < '0' || text[digits] > '9')
        return false;
    errno = 0;
    long long parsed = strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX)
        return false;
    *value = (int)parsed;
    return true;
}

bool reference_dotted_quad(const std::string& text, unsigned char octets[4])
{
    int groups = 0;
    int digits = 0;
    size_t at = 0;
    for (;;) {
        size_t start = at;
        unsigned long value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (value <= 255)
                value = value * 10 + (unsigned long)(text[at] - '0');
            at++;
        }
        if (at == start || value > 255 || groups == 4)
            return false;
        octets[groups++] = (unsigned char)value;
        digits += (int)(at - start);
        if (at == text.size())
            break;
        if (text[at] != '.')
            return false;
        at++;
    }
    return groups == 4 && digits >= 4 && digits <= 12;
}

void check_single(const std::string& text)
{
    fuzz_block block(text);
    const char* c = block.c_str();
    const char* next = next_arg(c);
    size_t expected = reference_next_arg(text, 0);
    FUZZ_CHECK(expected == std::string::npos ? next == nullptr : next == c + expected);

    size_t last = 0;
    for (size_t at = expected; at != std::string::npos; at = reference_next_arg(text, at))
        last = at;
    FUZZ_CHECK(last_arg(c) == c + last);

    int value = 77;
    int expected_value = 77;
    bool number = reference_parse_int(text, &expected_value);
    FUZZ_CHECK(parse_int(c, &value) == (number ? 1 : 0));
    FUZZ_CHECK(value == expected_value);
    FUZZ_CHECK(parse_int(c, nullptr) == (number ? 1 : 0));

    unsigned char octets[4];
    bool quad = reference_dotted_quad(text, octets);
    FUZZ_CHECK(quon_is_dotted_quad(c) == quad);
    // Resolution is tried only on texts that need no resolver: anything
    // else would go to the network.
    if (quad) {
        quon_network_address address;
        memset(&address, 0, sizeof(address));
        FUZZ_CHECK(quon_resolve_host(c, &address) == 1);
        FUZZ_CHECK(address.family == AF_INET && memcmp(&address.address, octets, 4) == 0);
    }
}

void check_pair(const std::string& a, const std::string& b)
{
    fuzz_block a_block(a);
    fuzz_block b_block(b);
    const char* a_c = a_block.c_str();
    const char* b_c = b_block.c_str();
    FUZZ_CHECK(word_equals(a_c, b_c) == (reference_word_equals(a, 0, b) ? 1 : 0));
    FUZZ_CHECK(word_equals(a_c, b_c) == word_equals(b_c, a_c));
    FUZZ_CHECK(word_prefix_of(a_c, b_c) == reference_prefix_of(a, b));

    bool in_list = reference_word_equals(b, 0, a);
    for (size_t at = reference_next_arg(b, 0); at != std::string::npos && !in_list; at = reference_next_arg(b, at))
        in_list = reference_word_equals(a, 0, b, at);
    FUZZ_CHECK(word_in_list(a_c, b_c) == (in_list ? 1 : 0));
}

void check_copy(const std::string& text, int size)
{
    char* destination = new char[size > 0 ? size : 1];
    memset(destination, 0x55, (size_t)(size > 0 ? size : 1));
    fuzz_block source(text);
    int result = safe_strcpy(destination, source.c_str(), size);
    if (size < 1) {
        FUZZ_CHECK(result == 0 && (unsigned char)destination[0] == 0x55);
    } else if ((int)text.size() <= size - 1) {
        FUZZ_CHECK(result == 1 && text == destination);
    } else {
        FUZZ_CHECK(result == 0 && text.substr(0, (size_t)size - 1) == destination);
    }
    delete[] destination;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_input in(data, size);
    int copy_size = (int)in.byte() - 8;
    std::string rest = in.rest();
    std::vector<std::string> texts;
    for (size_t at = 0; texts.size() < 3;) {
        size_t end = rest.find('\0', at);
        texts.push_back(rest.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    for (const std::string& text : texts) {
        check_single(text);
        check_copy(text, copy_size);
    }
    for (const std::string& a : texts)
        for (const std::string& b : texts)
            check_pair(a, b);
    return 0;
}
