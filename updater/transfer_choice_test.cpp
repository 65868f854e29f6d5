/*
 * Checks zel_choose_transfer against a table of cases, each giving lines, one base record per line
 * and the fetch names expected for patch and copy, then checks that lines of another name, size or
 * hash never count and that a null bases array turns off patches only. Every line built here
 * describes the entry client_1.105 of 1000 bytes with hash new_hash, which is what both tests ask
 * for unless a row changes it.
 */
#include "updater/transfer_choice.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Three distinct 64-digit strings, all shaped like SHA-256 text, so a match depends only on which
// string a line carries.
const std::string new_hash(64, 'a');
const std::string base_104(64, '4');
const std::string base_103(64, '3');

// The defaults describe exactly the queried entry; another size or hash builds a line for
// different bytes under the same name.
zel_transfer_line copy_line(const char* fetch_name, int64_t fetch_size, int64_t size = 1000,
                            const std::string& hash = new_hash)
{
    zel_transfer_line line;
    // Zeroing leaves the base fields empty, as a copy line has none.
    memset(&line, 0, sizeof(line));
    line.kind = zel_transfer_copy;
    strcpy(line.name, "client_1.105");
    line.size = size;
    strcpy(line.sha256, hash.c_str());
    strcpy(line.fetch_name, fetch_name);
    line.fetch_size = fetch_size;
    // Filler hash for the fetched file; zel_choose_transfer does not read it.
    strcpy(line.fetch_sha256, std::string(64, 'f').c_str());
    return line;
}

zel_transfer_line patch_line(const char* fetch_name, int64_t fetch_size, const char* base_name,
                             const std::string& base_hash, int64_t base_size = 900)
{
    // Built from a copy of the same entry so that only kind and the base fields differ.
    zel_transfer_line line = copy_line(fetch_name, fetch_size);
    line.kind = zel_transfer_patch;
    strcpy(line.base_name, base_name);
    line.base_size = base_size;
    strcpy(line.base_sha256, base_hash.c_str());
    return line;
}

// Records base_104 with size 900 both in the manifest and on disk, matching patch_line's default
// base size, so a patch from client_1.104 counts.
const zel_base_record held_104 = {base_104.c_str(), 900, 900};

struct row {
    const char* name;
    std::vector<zel_transfer_line> lines;
    std::vector<zel_base_record> bases;  // one per line
    const char* patch;                   // the fetch_name chosen, or null
    const char* copy;
};

}  // namespace

TEST(transfer_choice, patch_from_a_held_base_then_copy_then_plain)
{
    // Holds nothing: no recorded hash, and -1 for a missing file.
    const zel_base_record none = {nullptr, 0, -1};
    const std::string other(64, 'e');
    // In "two held bases" both patches beat the 400-byte copy; the bound drops to 80 at p103 and
    // p104's 50 then beats it. In "a patch without a copy", 1000 is not under the 1000-byte file,
    // so nothing is chosen.
    const std::vector<row> rows = {
        {"nothing listed: plain", {}, {}, nullptr, nullptr},
        {"a copy alone", {copy_line("c.zst", 400)}, {none}, nullptr, "c.zst"},
        {"patch and copy, base held",
         {copy_line("c.zst", 400), patch_line("p104.zst", 50, "client_1.104", base_104)},
         {none, held_104},
         "p104.zst",
         "c.zst"},
        {"base not recorded in the local manifest",
         {copy_line("c.zst", 400), patch_line("p104.zst", 50, "client_1.104", base_104)},
         {none, {nullptr, 0, 900}},
         nullptr,
         "c.zst"},
        {"base recorded with another hash",
         {copy_line("c.zst", 400), patch_line("p104.zst", 50, "client_1.104", base_104)},
         {none, {base_103.c_str(), 900, 900}},
         nullptr,
         "c.zst"},
        {"base recorded with another size",
         {copy_line("c.zst", 400), patch_line("p104.zst", 50, "client_1.104", base_104)},
         {none, {base_104.c_str(), 901, 900}},
         nullptr,
         "c.zst"},
        {"base missing on disk",
         {copy_line("c.zst", 400), patch_line("p104.zst", 50, "client_1.104", base_104)},
         {none, {base_104.c_str(), 900, -1}},
         nullptr,
         "c.zst"},
        {"base changed size on disk",
         {copy_line("c.zst", 400), patch_line("p104.zst", 50, "client_1.104", base_104)},
         {none, {base_104.c_str(), 900, 899}},
         nullptr,
         "c.zst"},
        {"two held bases: the smaller patch",
         {patch_line("p103.zst", 80, "client_1.103", base_103), patch_line("p104.zst", 50, "client_1.104", base_104),
          copy_line("c.zst", 400)},
         {{base_103.c_str(), 900, 900}, held_104, none},
         "p104.zst",
         "c.zst"},
        {"the smaller patch from a base not held is passed over",
         {patch_line("p103.zst", 20, "client_1.103", base_103), patch_line("p104.zst", 50, "client_1.104", base_104)},
         {none, held_104},
         "p104.zst",
         nullptr},
        {"a patch no smaller than the copy is passed over",
         {copy_line("c.zst", 400), patch_line("p104.zst", 400, "client_1.104", base_104)},
         {none, held_104},
         nullptr,
         "c.zst"},
        {"a patch without a copy must beat the plain file",
         {patch_line("p104.zst", 1000, "client_1.104", base_104)},
         {held_104},
         nullptr,
         nullptr},
        {"a copy no smaller than the file is passed over", {copy_line("c.zst", 1000)}, {none}, nullptr, nullptr},
        {"the smallest of two copies", {copy_line("c1.zst", 500), copy_line("c2.zst", 300)}, {none, none}, nullptr,
         "c2.zst"},
        {"ties go to the earlier line", {copy_line("c1.zst", 300), copy_line("c2.zst", 300)}, {none, none}, nullptr,
         "c1.zst"},
        {"a copy of another size of the file", {copy_line("c.zst", 400, 999)}, {none}, nullptr, nullptr},
        {"a copy of other bytes", {copy_line("c.zst", 400, 1000, other)}, {none}, nullptr, nullptr},
    };
    for (const row& r : rows) {
        // The choice reads bases in step with lines, so a row whose counts differ would read past
        // its records.
        ASSERT_EQ(r.lines.size(), r.bases.size()) << r.name;
        zel_transfer_plan plan = zel_choose_transfer("client_1.105", 1000, new_hash.c_str(), r.lines.data(),
                                                     r.bases.data(), (int)r.lines.size());
        // EXPECT_STREQ counts two null pointers as equal, so rows expecting no patch or no copy
        // compare directly.
        EXPECT_STREQ(plan.patch ? plan.patch->fetch_name : nullptr, r.patch) << r.name;
        EXPECT_STREQ(plan.copy ? plan.copy->fetch_name : nullptr, r.copy) << r.name;
    }
}

TEST(transfer_choice, only_lines_of_this_entry_count)
{
    std::vector<zel_transfer_line> lines = {copy_line("c.zst", 400),
                                            patch_line("p104.zst", 50, "client_1.104", base_104)};
    // The patch is index 1, so its record is held_104; the copy's record is not read.
    std::vector<zel_base_record> bases = {{nullptr, 0, -1}, held_104};
    struct {
        const char* name;
        const char* entry;
        int64_t size;
        std::string hash;
    } rows[] = {
        {"another name", "client_1.106", 1000, new_hash},
        {"another size", "client_1.105", 1001, new_hash},
        {"another hash", "client_1.105", 1000, std::string(64, 'b')},
        {"a hash that is no SHA-256", "client_1.105", 1000, "0123456789abcdef0123"},
    };
    // Each row changes one part of the query while every line was built for client_1.105, 1000 and
    // new_hash, so none may match; a 20-digit hash cannot equal any 64-digit sha256 field.
    for (const auto& r : rows) {
        zel_transfer_plan plan = zel_choose_transfer(r.entry, r.size, r.hash.c_str(), lines.data(), bases.data(), 2);
        EXPECT_EQ(plan.patch, nullptr) << r.name;
        EXPECT_EQ(plan.copy, nullptr) << r.name;
    }
    // With bases null the patch pass skips every line, while the copy pass never reads bases and
    // still returns lines[0].
    zel_transfer_plan plan = zel_choose_transfer("client_1.105", 1000, new_hash.c_str(), lines.data(), nullptr, 2);
    EXPECT_EQ(plan.patch, nullptr) << "patch lines without base records";
    EXPECT_EQ(plan.copy, &lines[0]);
}
