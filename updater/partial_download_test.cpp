/*
 * Google Test cases for the partial-download record and for zel_partial_download on a real
 * temporary directory. The first two tests check that formatted text parses back unchanged, and
 * that a table of damaged texts is refused. The fixture tests point the class at download.tmp in a
 * temp_dir. They check which files check() keeps and empties, and what resumable_bytes reports for
 * matching and other entries. They also check that a hard or symbolic link planted at the path is
 * replaced without touching its target, and what start_over, discard and forget leave of the file
 * and record.
 */
#include "updater/partial_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

// 64 characters, the length of a SHA-256 in hexadecimal, so it looks like a listed hash.
const char* const hash_4 = "4444444444444444444444444444444444444444444444444444444444444444";

// Builds the exact text zel_format_partial_record writes, with each number given as a string so
// that malformed numbers can be tried.
std::string record_text(const std::string& size, const std::string& durable, const std::string& hash,
                        const std::string& name)
{
    return "brimvale partial download 1\nsize " + size + "\ndurable " + durable + "\nhash " + hash + "\nname " +
           name + "\n";
}

}  // namespace

TEST(partial_record, reads_back_what_it_writes)
{
    zel_partial_record record;
    record.name.assign("clients/brimvale client 1.106");
    record.hash.assign(hash_4);
    // Both counts are multi-digit and below INT_MAX, so the round trip exercises take_count
    // without touching its limit.
    record.size = 67108864;
    record.durable = 16777216;
    quon_string_buffer text;
    zel_format_partial_record(record, text);
    EXPECT_STREQ(text.c_str(), record_text("67108864", "16777216", hash_4, "clients/brimvale client 1.106").c_str());

    zel_partial_record back;
    ASSERT_EQ(zel_parse_partial_record(text.c_str(), text.length(), &back), 1);
    EXPECT_STREQ(back.name.c_str(), "clients/brimvale client 1.106");
    EXPECT_STREQ(back.hash.c_str(), hash_4);
    EXPECT_EQ(back.size, 67108864);
    EXPECT_EQ(back.durable, 16777216);
}

TEST(partial_record, a_damaged_record_vouches_for_nothing)
{
    // The valid record the rows vary. The check after the loop confirms it parses, so each refusal
    // comes from its row's change.
    const std::string good = record_text("100", "50", hash_4, "x_4");
    struct {
        const char* name;
        std::string text;
    } rows[] = {
        {"empty", ""},
        {"another version", "brimvale partial download 2\nsize 100\ndurable 50\nhash h\nname x_4\n"},
        {"no last line end", good.substr(0, good.size() - 1)},
        {"a line missing", "brimvale partial download 1\nsize 100\nhash h\nname x_4\n"},
        {"lines swapped", "brimvale partial download 1\ndurable 50\nsize 100\nhash h\nname x_4\n"},
        {"an extra line", good + "name x_5\n"},
        {"durable past the size", record_text("100", "101", hash_4, "x_4")},
        {"a negative size", record_text("-100", "0", hash_4, "x_4")},
        {"a size past int", record_text("2147483648", "0", hash_4, "x_4")},
        {"a number with a letter", record_text("100", "5O", hash_4, "x_4")},
        {"a sign", record_text("+100", "50", hash_4, "x_4")},
        {"no name", record_text("100", "50", hash_4, "")},
        {"a control byte in the name", record_text("100", "50", hash_4, "x\r4")},
        {"a NUL byte", record_text("100", "50", hash_4, std::string("x\0" "4", 3))},
        {"longer than the limit", record_text("100", "50", hash_4, std::string(zel_partial_record_limit, 'x'))},
    };
    for (const auto& row : rows) {
        zel_partial_record record;
        EXPECT_EQ(zel_parse_partial_record(row.text.data(), (int)row.text.size(), &record), 0) << row.name;
    }
    zel_partial_record record;
    EXPECT_EQ(zel_parse_partial_record(good.data(), (int)good.size(), &record), 1);
}

class partial_download_test : public ::testing::Test {
protected:
    // Runs after the members are built, so dir_ already exists when its file path is taken.
    void SetUp() override { partial_.set_path(path().c_str()); }

    std::string path() const { return dir_.file("download.tmp"); }
    std::string record_path() const { return path() + ".record"; }

    temp_dir dir_;
    zel_partial_download partial_;
    // Matches record_text("100", ..., hash_4, "x_4"), so records built with that helper name this
    // entry.
    zel_file_manifest_entry entry_{"x_4", hash_4, 100};
};

TEST_F(partial_download_test, a_vouched_partial_file_is_kept_and_resumed_at_its_durable_count)
{
    // 70 bytes on disk with durable 60 lies between 60 and 100, so check() keeps the file and
    // resumption starts at 60, not 70.
    write_file(path(), std::string(70, 'a'));
    ASSERT_EQ(partial_.record(&entry_, 60), 1);
    EXPECT_EQ(read_file(record_path()), record_text("100", "60", hash_4, "x_4"));
    ASSERT_EQ(partial_.check(), 1);
    EXPECT_EQ(read_file(path()), std::string(70, 'a'));
    EXPECT_EQ(partial_.resumable_bytes(&entry_), 60);

    // Another file of the same name, or another name: nothing to resume.
    zel_file_manifest_entry other_hash{"x_4", "5555555555555555555555555555555555555555555555555555555555555555", 100};
    zel_file_manifest_entry other_size{"x_4", hash_4, 101};
    zel_file_manifest_entry other_name{"x_5", hash_4, 100};
    for (const zel_file_manifest_entry* other : {&other_hash, &other_size, &other_name})
        EXPECT_EQ(partial_.resumable_bytes(other), 0) << other->name << " " << other->size;

    // A file synced whole still asks for its last byte.
    write_file(path(), std::string(100, 'a'));
    ASSERT_EQ(partial_.record(&entry_, 100), 1);
    EXPECT_EQ(partial_.resumable_bytes(&entry_), 99);
}

TEST_F(partial_download_test, anything_the_record_does_not_vouch_for_is_emptied_with_the_record)
{
    struct {
        const char* name;
        // A row's record is a whole record text when it begins with 'b', otherwise a durable count
        // for record_text, and nullptr writes none.
        int file_bytes;  // -1: no file
        const char* record;
    } rows[] = {
        {"no record", 70, nullptr},
        {"a damaged record", 70, "brimvale partial download 1\nsize 100\n"},
        {"a file shorter than its durable count", 50, "60"},
        {"a file longer than the listed size", 101, "60"},
        {"no file", -1, "0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts with neither file, so no row inherits the previous one's state.
        unlink(path().c_str());
        unlink(record_path().c_str());
        if (row.file_bytes >= 0)
            write_file(path(), std::string(row.file_bytes, 'a'));
        if (row.record && row.record[0] == 'b')
            write_file(record_path(), row.record);
        else if (row.record)
            write_file(record_path(), record_text("100", row.record, hash_4, "x_4"));
        // Every row must leave an empty regular file and no record: a missing file is created, and
        // any other file is emptied.
        EXPECT_EQ(partial_.check(), 1);
        EXPECT_TRUE(file_exists(path()));
        EXPECT_EQ(read_file(path()), "");
        EXPECT_FALSE(file_exists(record_path()));
    }
}

TEST_F(partial_download_test, a_file_planted_at_the_path_is_replaced_not_written_through)
{
    std::string victim = dir_.file("victim");
    write_file(victim, std::string(70, 'v'));
    // A hard link makes the path a second name of victim: resumable_bytes must replace it, leaving
    // one link and victim's bytes unchanged.
    ASSERT_EQ(link(victim.c_str(), path().c_str()), 0);
    write_file(record_path(), record_text("100", "60", hash_4, "x_4"));
    EXPECT_EQ(partial_.resumable_bytes(&entry_), 0);
    EXPECT_EQ(read_file(victim), std::string(70, 'v'));
    struct stat info;
    ASSERT_EQ(lstat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_nlink, 1u);

    unlink(path().c_str());
    // A symbolic link to victim: check() must leave a regular file at the path and victim
    // untouched.
    ASSERT_EQ(symlink(victim.c_str(), path().c_str()), 0);
    EXPECT_EQ(partial_.check(), 1);
    EXPECT_EQ(read_file(victim), std::string(70, 'v'));
    ASSERT_EQ(lstat(path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST_F(partial_download_test, start_over_discard_and_forget)
{
    write_file(path(), "abc");
    ASSERT_EQ(partial_.record(&entry_, 3), 1);
    // start_over removes only the record; the file's bytes stay.
    EXPECT_EQ(partial_.start_over(), 1);
    EXPECT_FALSE(file_exists(record_path()));
    EXPECT_EQ(read_file(path()), "abc");
    // A second call finds no record, and ENOENT counts as success.
    EXPECT_EQ(partial_.start_over(), 1) << "no record is no failure";
    ASSERT_EQ(partial_.record(&entry_, 0), 1);
    partial_.forget();
    EXPECT_FALSE(file_exists(record_path()));
    EXPECT_EQ(read_file(path()), "abc");
    ASSERT_EQ(partial_.record(&entry_, 3), 1);
    // Unlike forget, discard also empties the file.
    partial_.discard();
    EXPECT_FALSE(file_exists(record_path()));
    EXPECT_EQ(read_file(path()), "");
}
