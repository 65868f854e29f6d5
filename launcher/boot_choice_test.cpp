// The boot order from in-memory tables: the images, bootname.txt's name and
// beta-test mode in, the steps out. The boot tests prove the sequencer
// carries them out.

#include "launcher/boot_choice.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One table case: the inputs to choose_boot_order and the expected steps as a single
// space-separated string.
struct boot_row {
    const char* name;
    // The images in manifest order; a trailing "!" marks one known damaged.
    std::vector<const char*> images;
    const char* previous;
    bool beta_mode;
    // "name:kind" per step, the kind without its boot_ prefix.
    const char* steps;
};

// Turns a kind into the label the rows spell, so boot_retry_failed becomes "retry_failed"; "?" for
// a value outside the enum makes the comparison fail visibly.
const char* kind_name(boot_step_kind kind)
{
    switch (kind) {
    case boot_try: return "try";
    case boot_pass_over_failed: return "pass_over_failed";
    case boot_retry_failed: return "retry_failed";
    case boot_pass_over_damaged: return "pass_over_damaged";
    }
    return "?";
}

// clang-format off
const boot_row rows[] = {
    {"newest_first", {"a1", "a2"}, "", false, "a2:try a1:try"},
    {"the_failed_one_is_passed_over_once", {"a1", "a2"}, "a2", false, "a2:pass_over_failed a1:try"},
    {"an_older_failed_one_waits_its_turn", {"a2", "a3", "a1"}, "a2", false,
     "a3:try a2:pass_over_failed a1:try"},
    {"the_only_one_is_retried", {"a2"}, "a2", false, "a2:retry_failed"},
    {"a_name_not_on_disk_changes_nothing", {"a1", "a2"}, "a3", false, "a2:try a1:try"},
    {"byte_order_not_version_order", {"a10", "a9", "B7"}, "", false, "a9:try a10:try B7:try"},
    {"beta_builds_only_in_beta_mode", {"b2", "b3beta"}, "", false, "b2:try"},
    {"in_beta_mode_a_beta_build_can_come_first", {"b2", "b3beta"}, "", true, "b3beta:try b2:try"},
    {"a_hidden_beta_build_is_no_stand_in", {"b2", "b3beta"}, "b2", false, "b2:retry_failed"},
    {"a_failed_beta_build_outside_beta_mode_is_not_there", {"b2", "b3beta"}, "b3beta", false, "b2:try"},
    {"names_that_leave_the_directory_are_never_started", {"../a9", "a1", "/a8/../../a7"}, "", false, "a1:try"},
    {"a_damaged_image_is_no_stand_in", {"a3", "a2!"}, "a3", false, "a3:retry_failed a2:pass_over_damaged"},
    {"an_intact_image_below_a_damaged_one_is", {"a3", "a2!", "a1"}, "a3", false,
     "a3:pass_over_failed a2:pass_over_damaged a1:try"},
    {"equal_names_stay_apart_in_manifest_order", {"a2", "a1", "a2"}, "", false, "a2:try a2:try a1:try"},
    {"equal_names_stand_in_for_each_other", {"a2", "a2"}, "a2", false, "a2:pass_over_failed a2:pass_over_failed"},
    {"no_images_no_steps", {}, "a1", true, ""},
};
// clang-format on

class boot_choice : public ::testing::TestWithParam<boot_row> {};

// Lets gtest print a failing case by its row name instead of as raw bytes.
void PrintTo(const boot_row& row, std::ostream* out)
{
    *out << row.name;
}

}  // namespace

TEST_P(boot_choice, orders_the_images)
{
    const boot_row& row = GetParam();
    std::vector<std::string> names;
    std::vector<boot_image> images;
    for (const char* image : row.images) {
        std::string name = image;
        // A trailing "!" is stripped from the name and sets damaged, so "a2!" becomes image a2
        // known damaged.
        bool damaged = !name.empty() && name.back() == '!';
        names.push_back(damaged ? name.substr(0, name.size() - 1) : name);
        images.push_back(boot_image{nullptr, damaged});
    }
    // Pointers are taken only once names is full, since growing the vector during the first loop
    // could move the strings and leave earlier c_str pointers dangling.
    for (size_t i = 0; i < images.size(); i++)
        images[i].name = names[i].c_str();
    // One spare slot keeps a real buffer even for the empty row.
    std::vector<boot_step> steps(images.size() + 1);

    int count = choose_boot_order(images.data(), (int)images.size(), row.previous, row.beta_mode, steps.data());

    std::string described;
    for (int i = 0; i < count; i++) {
        described += std::string(i ? " " : "") + steps[i].name + ":" + kind_name(steps[i].kind);
        // EXPECT_EQ on two const char* compares addresses, so this checks that each step points at
        // its image's own name rather than a copy, and that its image index is right.
        EXPECT_EQ(steps[i].name, images[steps[i].image].name);
    }
    // For example, images a10, a9 and B7 give "a9:try a10:try B7:try": in byte order '9' is above
    // '1' and 'B' below 'a'.
    EXPECT_EQ(described, row.steps);
}

// Each row becomes one test named after its row name, which is why the names use only letters and
// underscores.
INSTANTIATE_TEST_SUITE_P(rows, boot_choice, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<boot_row>& info) { return std::string(info.param.name); });
