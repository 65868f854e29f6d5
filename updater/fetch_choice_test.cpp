// The choice of files to fetch, from in-memory tables: the server's list,
// what stands on disk and what the local manifest records, in, and the
// verdict on every entry, out. The end-to-end tests prove the run carries
// it out.

#include "updater/fetch_choice.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const int listed_size = 100;
const char* const listed_hash = "0123456789abcdef";

// What the local manifest records for a listed file.
enum local_record { none, vouches, other_hash, other_size };

// One listed entry: its name, the size of the file under it on disk (-1 for
// none) and the local record. Every entry is listed with listed_size and
// listed_hash.
struct listed {
    const char* name;
    long disk;
    local_record local;
};

struct choice_row {
    const char* name;
    std::vector<listed> list;
    bool beta_mode;
    // "name:verdict" per entry in list order, the verdict being the reason
    // without its zel_fetch_ or zel_keep_ prefix.
    const char* verdicts;
};

const char* reason_name(zel_fetch_reason reason)
{
    switch (reason) {
    case zel_fetch_wrong_size: return "wrong_size";
    case zel_fetch_current: return "current";
    case zel_fetch_current_beta: return "current_beta";
    case zel_keep_up_to_date: return "up_to_date";
    case zel_keep_beta_mode_off: return "beta_mode_off";
    case zel_keep_not_first: return "not_first";
    case zel_keep_refused_name: return "refused_name";
    case zel_keep_no_name: return "no_name";
    }
    return "?";
}

// The x_beta_2, x_beta_1, x_4, x_3 list, everything missing.
const std::vector<listed> fresh = {
    {"x_beta_2", -1, none}, {"x_beta_1", -1, none}, {"x_4", -1, none}, {"x_3", -1, none}};

// clang-format off
const choice_row rows[] = {
    {"nothing_on_disk_takes_the_first_ordinary_entry", fresh, false,
     "x_beta_2:beta_mode_off x_beta_1:not_first x_4:current x_3:not_first"},
    {"beta_mode_adds_the_first_beta_entry", fresh, true,
     "x_beta_2:current_beta x_beta_1:not_first x_4:current x_3:not_first"},
    {"a_current_first_entry_ends_the_search_for_its_kind",
     {{"x_4", listed_size, vouches}, {"x_3", -1, none}}, false,
     "x_4:up_to_date x_3:not_first"},
    {"a_current_first_beta_entry_ends_the_search_even_outside_beta_mode",
     {{"x_beta_2", listed_size, vouches}, {"x_beta_1", -1, none}, {"x_4", listed_size, vouches}}, true,
     "x_beta_2:up_to_date x_beta_1:not_first x_4:up_to_date"},
    {"a_wrong_size_is_fetched_wherever_it_stands",
     {{"x_4", listed_size, vouches}, {"x_3", 7, vouches}, {"x_beta_1", 0, none}}, false,
     "x_4:up_to_date x_3:wrong_size x_beta_1:wrong_size"},
    {"a_wrong_size_counts_as_the_first_of_its_kind",
     {{"x_4", 99, vouches}, {"x_3", -1, none}}, false,
     "x_4:wrong_size x_3:not_first"},
    {"the_manifest_vouches_only_for_the_same_size_and_hash",
     {{"x_6", listed_size, other_hash}, {"x_beta_5", listed_size, other_size}}, true,
     "x_6:current x_beta_5:current_beta"},
    {"a_file_on_disk_is_not_enough_without_the_manifest",
     {{"x_4", listed_size, none}}, false,
     "x_4:current"},
    {"the_manifest_is_enough_when_the_disk_was_not_looked_at",
     {{"x_4", -1, vouches}}, false,
     "x_4:up_to_date"},
    // A refused name is never fetched, and no older build stands in for it.
    {"a_refused_name_still_counts_as_the_first_of_its_kind",
     {{"../x_5", listed_size, none}, {"x_4", -1, none}, {"x_beta_\x01", -1, none}, {"x_beta_1", -1, none}}, true,
     "../x_5:refused_name x_4:not_first x_beta_\x01:refused_name x_beta_1:not_first"},
    {"a_refused_name_is_refused_whatever_the_disk_says",
     {{"a/../../x_5", 3, none}}, false,
     "a/../../x_5:refused_name"},
    // An entry without a name takes no place in the order.
    {"an_empty_name_is_passed_over",
     {{"", -1, none}, {"x_4", -1, none}}, false,
     ":no_name x_4:current"},
    {"an_empty_list_fetches_nothing", {}, true, ""},
};
// clang-format on

class fetch_choice : public ::testing::TestWithParam<choice_row> {};

void PrintTo(const choice_row& row, std::ostream* out)
{
    *out << row.name;
}

}  // namespace

TEST_P(fetch_choice, gives_every_entry_its_verdict)
{
    const choice_row& row = GetParam();
    std::vector<zel_file_manifest_entry*> remote;
    zel_file_manifest local;
    for (const listed& item : row.list) {
        remote.push_back(new zel_file_manifest_entry(item.name, listed_hash, listed_size));
        if (item.local == none)
            continue;
        zel_file_manifest_entry record(item.name, item.local == other_hash ? "fedcba9876543210" : listed_hash,
                                       item.local == other_size ? listed_size + 1 : listed_size);
        local.add_or_update(&record);
    }
    std::vector<zel_fetch_choice> choices(row.list.size());
    for (size_t i = 0; i < row.list.size(); i++) {
        choices[i].remote = remote[i];
        choices[i].size_on_disk = row.list[i].disk;
    }

    int fetched = zel_choose_files(choices.data(), (int)choices.size(), local, row.beta_mode);

    std::string verdicts;
    int fetching = 0;
    for (size_t i = 0; i < choices.size(); i++) {
        verdicts += std::string(i ? " " : "") + row.list[i].name + ":" + reason_name(choices[i].reason);
        fetching += zel_fetch_reason_fetches(choices[i].reason);
        // The manifest's record comes along for every usable name.
        bool usable = choices[i].reason != zel_keep_no_name && choices[i].reason != zel_keep_refused_name;
        EXPECT_EQ(choices[i].local != nullptr, usable && row.list[i].local != none) << row.list[i].name;
    }
    EXPECT_EQ(verdicts, row.verdicts);
    EXPECT_EQ(fetched, fetching);
    for (zel_file_manifest_entry* entry : remote)
        delete entry;
}

INSTANTIATE_TEST_SUITE_P(rows, fetch_choice, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<choice_row>& info) { return std::string(info.param.name); });
