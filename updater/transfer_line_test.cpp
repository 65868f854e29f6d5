/*
 * Checks the transfer-line parser and writer with gtest: both kinds read field by field, written
 * lines read back unchanged, lines that must stay zel_transfer_none, malformed lines with the
 * exact problem phrase each yields, and lines the writer refuses. Every case starts from copy_text
 * or patch_text, and replace spoils one field of it. The round-trip test also runs each line
 * through parse_manifest_line and zel_parse_signed_header_line, so a transfer line stays invisible
 * to the entry parser and to the signed header.
 */
#include "updater/transfer_line.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater/file_manifest.h"
#include "updater/signing.h"

namespace {

// Three distinct 64-digit lowercase hashes, so a field read into the wrong slot shows up; hash_b
// covers both digits and the letters a to f.
const std::string hash_a(64, 'a');
const std::string hash_b = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string hash_c(64, 'c');

// The copy's fields in order: result name, size, hash, then the fetched file's name, size, hash;
// the patch puts its base's three fields between these.
const std::string copy_text = "# zstd-copy client_1.105 472832 " + hash_a + " client_1.105.zst 170219 " + hash_b;
const std::string patch_text = "# zstd-patch client_1.105 472832 " + hash_a + " client_1.104 471000 " + hash_c +
                               " client_1.105.patch-from-client_1.104.zst 22222 " + hash_b;

// Replaces only the first match; in patch_text, "client_1.104" first matches the base name rather
// than the text inside the fetched name. A missing match fails the test and returns the text
// unchanged.
std::string replace(std::string text, const std::string& from, const std::string& to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

}  // namespace

TEST(transfer_line, reads_both_kinds_field_by_field)
{
    zel_transfer_line line;
    const char* problem = nullptr;
    // problem is streamed so that a failed assertion shows the parser's reason.
    ASSERT_EQ(zel_parse_transfer_line(copy_text.c_str(), &line, &problem), zel_transfer_copy) << problem;
    EXPECT_STREQ(line.name, "client_1.105");
    EXPECT_EQ(line.size, 472832);
    EXPECT_EQ(line.sha256, hash_a);
    // A copy leaves the base fields empty and zero.
    EXPECT_STREQ(line.base_name, "");
    EXPECT_EQ(line.base_size, 0);
    EXPECT_STREQ(line.fetch_name, "client_1.105.zst");
    EXPECT_EQ(line.fetch_size, 170219);
    EXPECT_EQ(line.fetch_sha256, hash_b);

    ASSERT_EQ(zel_parse_transfer_line(patch_text.c_str(), &line, &problem), zel_transfer_patch) << problem;
    EXPECT_STREQ(line.name, "client_1.105");
    EXPECT_STREQ(line.base_name, "client_1.104");
    EXPECT_EQ(line.base_size, 471000);
    EXPECT_EQ(line.base_sha256, hash_c);
    EXPECT_STREQ(line.fetch_name, "client_1.105.patch-from-client_1.104.zst");
    EXPECT_EQ(line.fetch_size, 22222);
    EXPECT_EQ(line.fetch_sha256, hash_b);
}

// Every line the writer makes stays a comment to the entry parser, is no
// header line of a signed list, and reads back as it was.
TEST(transfer_line, what_is_written_reads_back_and_is_a_comment_to_older_launchers)
{
    for (const std::string& text : {copy_text, patch_text}) {
        zel_transfer_line line;
        ASSERT_GT(zel_parse_transfer_line(text.c_str(), &line, nullptr), 0) << text;
        quon_string_buffer out;
        ASSERT_EQ(zel_format_transfer_line(line, out), 1) << text;
        EXPECT_EQ(std::string(out.c_str()), text + "\n");

        // A non-null marker that is never dereferenced, so the check below can tell that
        // parse_manifest_line cleared entry rather than leaving it alone.
        zel_file_manifest_entry* entry = reinterpret_cast<zel_file_manifest_entry*>(1);
        EXPECT_EQ(parse_manifest_line("downloaded data", text.c_str(), &entry), 1);
        EXPECT_EQ(entry, nullptr) << "an older launcher would read an entry from " << text;
        int64_t value = 0;
        // The line must not be read as a header of a signed list either.
        EXPECT_EQ(zel_parse_signed_header_line(text.c_str(), &value), zel_header_none) << text;
    }
}

TEST(transfer_line, other_comments_are_no_transfer_lines)
{
    // Lines that come near a prefix: no blank after "#", a longer keyword, a leading blank, an
    // unknown kind, capitals, and the bare keyword, which lacks the prefix's trailing blank.
    for (const char* text : {"", "# a comment", "#zstd-copy x 1 y", "# zstd-copies x", " # zstd-copy x",
                             "# zstd-delta a b c", "# ZSTD-COPY x", "# manifest-version 7", "# zstd-copy"}) {
        zel_transfer_line line;
        EXPECT_EQ(zel_parse_transfer_line(text, &line, nullptr), zel_transfer_none) << text;
    }
    // Null text gives none, even with null output pointers.
    EXPECT_EQ(zel_parse_transfer_line(nullptr, nullptr, nullptr), zel_transfer_none);
}

TEST(transfer_line, refuses_hostile_and_broken_lines_saying_why)
{
    // One character past zel_transfer_name_max.
    const std::string long_name(256, 'x');
    struct row {
        const char* name;
        std::string text;
        const char* problem;
    };
    // The phrase names the first field that fails. Traced: the patch without a base reads x.zst, 5
    // and hash_b as the base, leaving an empty fetched name. A carriage return makes the last hash
    // 65 characters, a trailing blank adds an empty field, two blanks leave the size empty, and a
    // tab joins the name and size into one invalid name.
    const std::vector<row> rows = {
        {"result name with a slash", replace(copy_text, "client_1.105 ", "../client_1.105 "),
         "the file's name is not valid."},
        {"fetched name climbing out", replace(copy_text, "client_1.105.zst", ".."),
         "the fetched file's name is not valid."},
        {"fetched name of one dot", replace(copy_text, "client_1.105.zst", "."),
         "the fetched file's name is not valid."},
        {"fetched name with a space", replace(copy_text, "client_1.105.zst", "a%20b c"),
         "the fetched file's name is not valid."},
        {"base name with a control character", replace(patch_text, "client_1.104", "client\x01"),
         "the base's name is not valid."},
        {"base name absolute", replace(patch_text, "client_1.104", "/etc/passwd"), "the base's name is not valid."},
        {"name of 256 characters", replace(copy_text, "client_1.105.zst", long_name),
         "the fetched file's name is not valid."},
        {"negative size", replace(copy_text, "472832", "-472832"), "the file's size is not valid."},
        {"signed size", replace(copy_text, "472832", "+472832"), "the file's size is not valid."},
        {"size with a leading zero", replace(copy_text, "472832", "0472832"), "the file's size is not valid."},
        {"size past 2147483647", replace(copy_text, "170219", "2147483648"),
         "the fetched file's size is not valid."},
        {"size with a letter", replace(patch_text, "471000", "471k"), "the base's size is not valid."},
        {"hash in capitals", replace(copy_text, hash_a, std::string(64, 'A')),
         "the file's hash is not a SHA-256."},
        {"hash of SHA-1 length", replace(copy_text, hash_b, hash_b.substr(0, 40)),
         "the fetched file's hash is not a SHA-256."},
        {"hash one digit long", replace(patch_text, hash_c, hash_c + "c"), "the base's hash is not a SHA-256."},
        {"copy with a base's fields", replace(copy_text, " client_1.105.zst", " client_1.104 471000 " + hash_c +
                                                                                  " client_1.105.zst"),
         "the line has more fields than its kind."},
        {"patch without its base", "# zstd-patch client_1.105 472832 " + hash_a + " x.zst 5 " + hash_b,
         "the fetched file's name is not valid."},
        {"field too many", copy_text + " extra", "the line has more fields than its kind."},
        {"trailing blank", copy_text + " ", "the line has more fields than its kind."},
        {"carriage return", copy_text + "\r", "the fetched file's hash is not a SHA-256."},
        {"two blanks between fields", replace(copy_text, " 472832", "  472832"), "the file's size is not valid."},
        {"tab for a blank", replace(copy_text, " 472832", "\t472832"), "the file's name is not valid."},
        {"fetched file named as its result", replace(copy_text, "client_1.105.zst", "client_1.105"),
         "the fetched file has the name of a build."},
        {"fetched file named as its base",
         replace(patch_text, "client_1.105.patch-from-client_1.104.zst", "client_1.104"),
         "the fetched file has the name of a build."},
    };
    for (const row& r : rows) {
        zel_transfer_line line;
        // A value no parse returns, showing that a refused line leaves *line untouched.
        line.kind = 99;
        const char* problem = nullptr;
        EXPECT_EQ(zel_parse_transfer_line(r.text.c_str(), &line, &problem), zel_transfer_malformed) << r.name;
        EXPECT_STREQ(problem, r.problem) << r.name;
        EXPECT_EQ(line.kind, 99) << r.name << ": a refused line changed the caller's value";
    }
}

TEST(transfer_line, the_writer_refuses_what_would_not_read_back)
{
    zel_transfer_line good;
    // A parsed patch serves as the valid starting point that each row spoils in one way.
    ASSERT_EQ(zel_parse_transfer_line(patch_text.c_str(), &good, nullptr), zel_transfer_patch);
    struct row {
        const char* name;
        void (*spoil)(zel_transfer_line&);
    };
    // The injecting fetched name would read back as extra fields. "Copy carrying a base" keeps the
    // patch's base fields under the copy kind. Cutting the hash at index 10 leaves 10 digits.
    const row rows[] = {
        {"no kind", [](zel_transfer_line& l) { l.kind = 0; }},
        {"name with a blank", [](zel_transfer_line& l) { strcpy(l.name, "a b"); }},
        {"name that injects fields",
         [](zel_transfer_line& l) { strcpy(l.fetch_name, "x 1 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"); }},
        {"empty base name", [](zel_transfer_line& l) { l.base_name[0] = 0; }},
        {"negative size", [](zel_transfer_line& l) { l.fetch_size = -1; }},
        {"size past the list's limit", [](zel_transfer_line& l) { l.size = 2147483648LL; }},
        {"short hash", [](zel_transfer_line& l) { l.sha256[10] = 0; }},
        {"copy carrying a base", [](zel_transfer_line& l) { l.kind = zel_transfer_copy; }},
    };
    for (const row& r : rows) {
        zel_transfer_line line = good;
        r.spoil(line);
        quon_string_buffer out;
        // out is preloaded so the test can see that a refusal leaves it as it was.
        out.append("kept");
        EXPECT_EQ(zel_format_transfer_line(line, out), 0) << r.name;
        EXPECT_STREQ(out.c_str(), "kept") << r.name;
    }
}
