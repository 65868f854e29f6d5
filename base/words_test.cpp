/*
 * Checks the word and hex helpers against tables of inputs and exact expected results: returned
 * pointers, return codes, written buffers and, where a helper reports a bad argument or a cut, the
 * report text collected by log_capture. Pointer results are compared by address where the position
 * matters, so a helper that returned an equal copy of the string would fail. Rows print their
 * inputs on failure, so a broken case is named in the output.
 */
#include "base/words.h"

#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

TEST(words, next_arg_and_last_arg_walk_blank_separated_words)
{
    const char* text = "  alpha beta";
    // Two leading blanks, "alpha" and one space put the second word at offset 8, so the pointer
    // must land exactly there, not on the blank before it.
    EXPECT_EQ(next_arg(text), text + 8);
    EXPECT_EQ(next_arg("alpha"), nullptr);
    // Trailing blanks after the only word count as no further word, so the result is null rather
    // than a pointer to the end.
    EXPECT_EQ(next_arg("alpha \t\n "), nullptr);
    EXPECT_EQ(next_arg(""), nullptr);
    // Tab and line feed split words but a carriage return does not, so the second step stops at
    // "c\rd" and never reaches "d".
    const char* mixed = "a\tb\nc\rd";
    EXPECT_STREQ(next_arg(mixed), "b\nc\rd");
    EXPECT_STREQ(next_arg(next_arg(mixed)), "c\rd");

    const char* three = "a b c";
    EXPECT_EQ(last_arg(three), three + 4);
    const char* single = "  only";
    // With a single word the text comes back unchanged, leading blanks included, not the start of
    // the word.
    EXPECT_EQ(last_arg(single), single);
}

TEST(words, null_text_is_reported_by_next_arg_and_last_arg)
{
    log_capture log;
    EXPECT_EQ(next_arg(nullptr), nullptr);
    EXPECT_EQ(last_arg(nullptr), nullptr);
    // Each null call adds exactly one report line, in call order, and the whole capture is
    // compared.
    EXPECT_EQ(log.text(),
              "quon_core.sanity Error in next_arg(), NULL pointer passed in.\n"
              "quon_core.sanity Error in last_arg(), NULL pointer passed in.\n");
}

TEST(words, word_equals_compares_first_words_folding_ascii_letters)
{
    // Only the first word of each side counts: a tab or line feed ends it like a space, a carriage
    // return belongs to it, and an empty first word equals any text whose first word is empty.
    struct {
        const char* a;
        const char* b;
        int equal;
    } cases[] = {
        {"Content-Length:", "content-length: 42", 1},
        {"-V", "-v", 1},
        {"ab", "abc", 0},
        {"abc", "ab", 0},
        {"ab\tx", "ab", 1},
        {"ab\nx", "ab y", 1},
        {"ab", "ab\tz", 1},
        {"ab\r", "ab", 0},
        {"", "", 1},
        {"", " x", 1},
        {"x", "", 0},
        {"[", "{", 0},  // 32 apart like a letter pair, but only A to Z fold
        {"\xc4", "\xe4", 0},
    };
    for (const auto& row : cases)
        EXPECT_EQ(word_equals(row.a, row.b), row.equal) << '"' << row.a << "\" vs \"" << row.b << '"';
    EXPECT_EQ(word_equals(nullptr, "a"), 0);
    EXPECT_EQ(word_equals("a", nullptr), 0);
}

TEST(words, word_equals_gives_up_at_400_characters)
{
    // 399 characters is the longest word that can still compare equal; at 400 even identical words
    // give 0.
    std::string w399(399, 'q');
    std::string w400(400, 'q');
    EXPECT_EQ(word_equals(w399.c_str(), (w399 + " tail").c_str()), 1);
    EXPECT_EQ(word_equals(w400.c_str(), w400.c_str()), 0);
}

TEST(words, word_in_list_and_word_prefix_of)
{
    // Matching is by whole word and blind to case, so "-bx" finds nothing although "-b" is its
    // prefix.
    EXPECT_EQ(word_in_list("--BETA", "-b --beta"), 1);
    EXPECT_EQ(word_in_list("-b", "-b --beta"), 1);
    EXPECT_EQ(word_in_list("-bx", "-b --beta"), 0);
    EXPECT_EQ(word_in_list("-b trailing", "-h\t--help\n-b"), 1);
    EXPECT_EQ(word_in_list(nullptr, "-b"), 0);
    EXPECT_EQ(word_in_list("-b", nullptr), 0);

    // The expected length is that of the word's first word: 15 for "content-length:", and 3 for
    // "abc def" because the word stops at its blank.
    struct {
        const char* word;
        const char* text;
        int length;
    } cases[] = {
        {"Con", "Connection: close", 3},
        {"Connections", "Connection", 0},
        {"content-length:", "Content-Length: 12", 15},
        {"abc def", "ABCxyz", 3},
        {"", "anything", 0},
        {" x", "x", 0},
        {"a", "", 0},
    };
    for (const auto& row : cases)
        EXPECT_EQ(word_prefix_of(row.word, row.text), row.length) << row.word << " / " << row.text;
    EXPECT_EQ(word_prefix_of(nullptr, "a"), 0);
    EXPECT_EQ(word_prefix_of("a", nullptr), 0);
}

TEST(words, parse_int_takes_a_leading_decimal_that_fits_an_int)
{
    // Base ten ends the number at the 'x', so "0x10" reads as 0; a leading blank is refused
    // although strtol would skip it.
    struct {
        const char* text;
        int ok;
        int value;
    } cases[] = {
        {"-12abc", 1, -12},
        {"+7", 1, 7},
        {"0", 1, 0},
        {"007 9", 1, 7},
        {"2147483647", 1, 2147483647},
        {"-2147483648", 1, -2147483647 - 1},
        {"2147483648", 0, 0},
        {"-2147483649", 0, 0},
        {"99999999999999999999999", 0, 0},
        {"+a", 0, 0},
        {"-", 0, 0},
        {" 5", 0, 0},
        {"", 0, 0},
        {"x1", 0, 0},
        {"0x10", 1, 0},
    };
    for (const auto& row : cases) {
        // Starting from 555 shows that a refused row leaves the output untouched.
        int value = 555;
        EXPECT_EQ(parse_int(row.text, &value), row.ok) << row.text;
        EXPECT_EQ(value, row.ok ? row.value : 555) << row.text;
    }
    // A null output pointer still gives 1 for a valid number.
    EXPECT_EQ(parse_int("3", nullptr), 1);
    EXPECT_EQ(parse_int(nullptr, nullptr), 0);
}

TEST(words, safe_strcpy_copies_or_cuts_with_one_report)
{
    log_capture log;
    char dst[16];
    // Fifteen characters and the terminator fill the 16 bytes exactly, which still counts as a fit
    // with no report.
    EXPECT_EQ(safe_strcpy(dst, "fifteen chars!!", 16), 1);
    EXPECT_STREQ(dst, "fifteen chars!!");
    EXPECT_EQ(log.text(), "");

    // One character more cuts the copy to size - 1 = 15 characters, and the single report quotes
    // the whole source.
    EXPECT_EQ(safe_strcpy(dst, "sixteen chars!!!", 16), 0);
    EXPECT_STREQ(dst, "sixteen chars!!");
    EXPECT_EQ(log.text(),
              "quon_core.sanity Error in safe_strcpy(), overflow of dest, size 16. String was: ->sixteen chars!!!<-\n");

    log.clear();
    // A size of 1 has room for the terminator alone, so an empty source fits and overwrites the
    // 'x'.
    char one[1] = {'x'};
    EXPECT_EQ(safe_strcpy(one, "", 1), 1);
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(log.text(), "");
}

TEST(words, safe_strcpy_reports_bad_arguments)
{
    log_capture log;
    char dst[4] = "abc";
    EXPECT_EQ(safe_strcpy(nullptr, "a", 4), 0);
    // A size of 0 is refused before anything is written, so dst keeps "abc".
    EXPECT_EQ(safe_strcpy(dst, "a", 0), 0);
    EXPECT_STREQ(dst, "abc");
    // A null source, unlike a bad size, empties dst.
    EXPECT_EQ(safe_strcpy(dst, nullptr, 4), 0);
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(log.text(),
              "quon_core.sanity Error in safe_strcpy(), NULL dest.\n"
              "quon_core.sanity Error in safe_strcpy(), dest too short.\n"
              "quon_core.sanity Error in safe_strcpy(), NULL src.\n");
}

TEST(words, safe_strcpy_of_a_huge_source_reports_the_copy_and_the_cut_report)
{
    log_capture log;
    std::string huge(20000, 'h');
    char dst[8];
    EXPECT_EQ(safe_strcpy(dst, huge.c_str(), 8), 0);
    EXPECT_STREQ(dst, "hhhhhhh");
    // The report quotes the source in a buffer of its own, which the source
    // overflows in turn.
    EXPECT_EQ(log.count("\n"), 2);
    // Both lines are matched by prefix, since the quoted source in each is cut.
    EXPECT_EQ(log.count("quon_core.sanity Error in safe_strcpy(), overflow of dest, size 8. String was: ->hhh"), 1);
    EXPECT_EQ(log.count("quon_core.softfail String Buffer overflow, first few chars were ->Error in safe_strcpy()"), 1);
}

// Every byte value: the twenty-two digits read as themselves, and their
// neighbours in ASCII ('/', ':', '@', 'G', '`', 'g') and bytes above 127
// are no digits. Encoding is the inverse of decoding.
TEST(words, hex_digits_both_ways)
{
    // Running c from -128 to 127 covers every byte value whether char is signed or not.
    for (int c = -128; c < 128; c++) {
        SCOPED_TRACE(c);
        int expected = -1;
        if (c >= '0' && c <= '9')
            expected = c - '0';
        else if (c >= 'a' && c <= 'f')
            expected = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            expected = c - 'A' + 10;
        EXPECT_EQ(quon_hex_digit_value((char)c), expected);
    }
    // These cover zero, a lone low digit, mixed digits and all ones; 0xa5 must come out as "a5".
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    char hex[2 * sizeof(bytes) + 1];
    quon_bytes_to_hex(bytes, sizeof(bytes), hex);
    EXPECT_STREQ(hex, "000fa5ff");
    for (size_t i = 0; i < sizeof(bytes); i++)
        EXPECT_EQ(quon_hex_digit_value(hex[2 * i]) * 16 + quon_hex_digit_value(hex[2 * i + 1]), bytes[i]);
}
