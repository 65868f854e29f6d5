// brimvale-publish, run as an operator runs it: the list it writes is read
// back with the launcher's own inflater and line parser.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "tests/e2e/tool_run.h"
#include "tests/support/e2e.h"
#include "updater/remote_manifest.h"
#include "updater/transfer_line.h"

namespace {

// Name of the gzip list the tool writes into the download directory; the tests also expect it
// among the files left there, and refuse it as a build name in the_list_itself.
const char* const list_name = "manifest_linux64_executables.txt.gz";

// Runs the built tool with its path as argv[0] and the given arguments after it. The returned
// tool_run carries the exit status and the captured standard output and standard error.
tool_run publish(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {e2e_build_dir() + "/brimvale-publish"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_tool(argv);
}

// Every copy and the list land in DOCUMENT_ROOT/downloads/vostel_v3. The first test expects the
// tool to create both directories with mode 0755.
std::string download_dir(const temp_dir& root)
{
    return root.file("downloads/vostel_v3");
}

// What the launcher makes of the list, through its own inflater and parser.
std::vector<e2e_manifest_entry> launcher_reads(const std::string& bytes)
{
    // The launcher's reader is fed the whole compressed list in one data callback, which must
    // answer 1. It is then told the transfer is complete and its inflater is closed before the
    // parsed entries are read. If the inflater does not start, the test records a failure and gets
    // an empty vector back, so any comparison with it fails too.
    std::vector<e2e_manifest_entry> entries;
    http_fetch_remote_manifest_data remote;
    if (!remote.reset()) {
        ADD_FAILURE() << "the launcher's inflater did not start";
        return entries;
    }
    EXPECT_EQ(remote.download_data_callback(bytes.data(), (int)bytes.size()), 1);
    remote.download_progress_callback((int)bytes.size(), (int)bytes.size());
    remote.end_inflater();
    // The parsed entries form a linked list through next. Their order is kept, so same_entries
    // also checks the order the launcher reads.
    for (zel_file_manifest_entry* entry = remote.first_entry(); entry; entry = entry->next)
        entries.push_back({entry->name, entry->hash, entry->size});
    return entries;
}

// Returns the names in a directory, without "." and "..", sorted so the result can be compared
// with a sorted expected list or with an earlier snapshot. A directory that cannot be opened gives
// an empty vector.
std::vector<std::string> listing(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* handle = opendir(dir.c_str());
    if (!handle)
        return names;
    while (struct dirent* entry = readdir(handle))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(handle);
    std::sort(names.begin(), names.end());
    return names;
}

// Returns the permission bits, setuid, setgid and sticky included, or -1 when stat fails. For
// example, a copy written as rw-r--r-- gives 0644, which the tests compare against octal literals.
int mode_of(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (int)(info.st_mode & 07777) : -1;
}

// Deterministic bytes that cover the whole byte range, zero bytes included, so no step can treat
// the content as text. For example, with seed 3, i = 0 gives 3 and i = 99 gives 31*99+3 = 3072,
// which wraps to 0. From i = 251 onward, the i/251 term shifts the pattern.
std::string binary_content(size_t size, int seed)
{
    std::string content(size, '\0');
    for (size_t i = 0; i < size; i++)
        content[i] = (char)(i * 31 + seed + i / 251);
    return content;
}

// One list line in the form "hash size name" followed by a newline. For the "empty" build it is
// the hash, then " 0 empty", then the newline.
std::string entry_line(const std::string& content, const std::string& name)
{
    return e2e_sha256(content) + " " + std::to_string(content.size()) + " " + name + "\n";
}

// The list's text without its transfer lines, and the files those name.
std::string without_transfer_lines(const std::string& text, std::vector<std::string>* named = nullptr)
{
    // Splits the text into lines, each keeping its newline; a last line without one is taken to
    // the end. Each line is offered to the launcher's transfer-line parser without its final
    // character. Lines the parser accepts (result > 0) are dropped, and their fetch_name is
    // recorded when named is given. Every other line is kept byte for byte, so the result compares
    // directly with concatenated entry_line output.
    std::string kept;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        zel_transfer_line transfer;
        if (zel_parse_transfer_line(line.substr(0, line.size() - 1).c_str(), &transfer, nullptr) <= 0)
            kept += line;
        else if (named)
            named->push_back(transfer.fetch_name);
        at = end;
    }
    return kept;
}

// The comparison is element by element and order-sensitive, because the list's order (newest name
// first) is part of what the launcher reads.
bool same_entries(const std::vector<e2e_manifest_entry>& a, const std::vector<e2e_manifest_entry>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].name != b[i].name || a[i].hash != b[i].hash || a[i].size != b[i].size)
            return false;
    return true;
}

}  // namespace

TEST(publish, lists_every_build_newest_name_first_with_exact_hashes_and_sizes_and_copies_it)
{
    temp_dir source, root;
    // Names in no particular order: capitals sort before small letters, "+"
    // before letters; the empty file too.
    const std::vector<std::pair<std::string, std::string>> builds = {
        {"brimvale_client_1.104", "the older build\n"},
        {"brimvale_client_1.106beta", binary_content(9000, 3)},
        {"brimvale_client_1.105", binary_content(200000, 1) + std::string("\r\n\0end", 6)},
        {"Zed-tools-2", "capital letter\n"},
        {"zz+extra", "plus sign\n"},
        {"empty", ""},
    };
    // Each source gets mode 0750, so the 0644 checked below proves the tool sets the mode itself
    // instead of carrying it over.
    for (const auto& build : builds) {
        write_file(source.file(build.first), build.second);
        ASSERT_EQ(chmod(source.file(build.first).c_str(), 0750), 0);
    }
    // A subdirectory holding a build must be skipped with a message on standard error, and its
    // file must not be listed or copied.
    ASSERT_EQ(mkdir(source.file("older").c_str(), 0700), 0);
    write_file(source.file("older/brimvale_client_1.103"), "never listed\n");

    // The copies get 0644 whatever the operator's mask.
    mode_t saved_mask = umask(077);
    // The tool runs under umask 077, which would make new files 0600 and new directories 0700
    // unless the tool sets modes explicitly.
    tool_run run = publish({source.path(), root.path()});
    // The mask is restored before any ASSERT can return from the test, so later tests in the
    // process run with the caller's mask.
    umask(saved_mask);
    ASSERT_EQ(run.status, 0) << run.err;
    // The byte count is the sum of the six sources: 16 + 9000 + 200006 + 15 + 10 + 0 = 209047.
    // zz+extra, first in the list's order, is reported as the current build, and
    // brimvale_client_1.106beta as the current beta.
    EXPECT_EQ(run.out, "Published 6 files (209047 bytes) to " + download_dir(root) +
                           ": current build zz+extra, current beta build brimvale_client_1.106beta.\n");
    EXPECT_NE(run.err.find("Skipping the subdirectory '" + source.file("older") + "'"), std::string::npos) << run.err;

    std::string list = read_file(download_dir(root) + "/" + list_name);
    ASSERT_GE(list.size(), 2u);
    // 0x1f 0x8b is the gzip magic number, so the list is stored compressed, not as plain text.
    EXPECT_EQ(list.substr(0, 2), "\x1f\x8b") << "not gzip";
    // Descending byte order: "z" (0x7a) > "e" > "b" > "Z" (0x5a), and within the brimvale names
    // "1.106beta" > "1.105" > "1.104". The empty file is listed like any other build.
    const std::vector<std::string> order = {"zz+extra", "empty", "brimvale_client_1.106beta",
                                            "brimvale_client_1.105", "brimvale_client_1.104", "Zed-tools-2"};
    std::string expected_text;
    std::vector<e2e_manifest_entry> expected_entries;
    for (const std::string& name : order) {
        auto build = std::find_if(builds.begin(), builds.end(), [&](const auto& b) { return b.first == name; });
        expected_text += entry_line(build->second, name);
        expected_entries.push_back({name, e2e_sha256(build->second), (long)build->second.size()});
    }
    // The compressed copies and patches have lines of their own, checked in
    // publish_deltas_e2e_test.cpp; every file they leave is listed.
    std::vector<std::string> transfer_files;
    // Once the transfer lines are removed, the text must be exactly the six entry lines in this
    // order, with no other lines and no other spacing.
    EXPECT_EQ(without_transfer_lines(e2e_gunzip(list), &transfer_files), expected_text);
    // The launcher reads the raw gzip bytes and must get the same six entries. This shows the
    // transfer lines do not become file entries on its side.
    EXPECT_TRUE(same_entries(launcher_reads(list), expected_entries)) << e2e_gunzip(list);
    // Compressed copies or patches must have been produced. Without them, the listing check below
    // would not cover any transfer files.
    EXPECT_FALSE(transfer_files.empty()) << e2e_gunzip(list);

    // Each file in the download directory must be a build, a file named by a transfer line, or the
    // list. Anything else, such as a leftover staging file, makes the listing differ.
    std::vector<std::string> expected_files = order;
    expected_files.insert(expected_files.end(), transfer_files.begin(), transfer_files.end());
    expected_files.push_back(list_name);
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(listing(download_dir(root)), expected_files) << "a staged copy was left behind?";
    for (const auto& build : builds) {
        std::string copy = download_dir(root) + "/" + build.first;
        // == is used instead of EXPECT_EQ so a mismatch on the 200 kB binary build prints only the
        // name, not both contents.
        EXPECT_TRUE(read_file(copy) == build.second) << build.first << " differs from its source";
        EXPECT_EQ(mode_of(copy), 0644) << build.first;
    }
    EXPECT_EQ(mode_of(download_dir(root) + "/" + list_name), 0644);
    // Both created directories must be 0755 even though the mask was 077.
    EXPECT_EQ(mode_of(root.file("downloads")), 0755);
    EXPECT_EQ(mode_of(download_dir(root)), 0755);
}

// Returns the inode number, or -1 when stat fails. An unchanged inode shows the file was left in
// place, not rewritten or renamed over.
long inode_of(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (long)info.st_ino : -1;
}

TEST(publish, a_published_build_never_changes_under_its_name)
{
    temp_dir source, root;
    write_file(source.file("brimvale_client_1.104"), "first 104\n");
    write_file(source.file("brimvale_client_1.105"), "first 105\n");
    // The first release: two builds copied and listed.
    ASSERT_EQ(publish({source.path(), root.path()}).status, 0);
    const std::string list_path = download_dir(root) + "/" + list_name;
    std::string first_list = read_file(list_path);
    long inode_105 = inode_of(download_dir(root) + "/brimvale_client_1.105");
    {
        SCOPED_TRACE("the same release again: the same list, and builds in place are not copied again");
        // Publishing the same sources again must give a byte-identical list and must leave the
        // existing copy of 1.105 as the same inode.
        tool_run run = publish({source.path(), root.path()});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(read_file(list_path) == first_list) << "the same release gave another list";
        EXPECT_EQ(inode_of(download_dir(root) + "/brimvale_client_1.105"), inode_105);
    }
    struct row {
        const char* name;
        std::function<void()> change;
        std::string held_where;
    };
    // Each row puts other bytes under the already published name brimvale_client_1.105. held_where
    // is the part of the message naming the evidence: the copy while it exists, or the list once
    // the copy is gone.
    const row rows[] = {
        {"rebuilt bytes under the same name",
         [&] { write_file(source.file("brimvale_client_1.105"), "rebuilt 105, longer\n"); },
         "'" + download_dir(root) + "/brimvale_client_1.105' holds other bytes under this name."},
        {"same size, other bytes",
         [&] { write_file(source.file("brimvale_client_1.105"), "FIRST 105\n"); },
         "'" + download_dir(root) + "/brimvale_client_1.105' holds other bytes under this name."},
        // Caches and players still hold the listed bytes.
        {"deleted from the document root but still listed",
         [&] {
             write_file(source.file("brimvale_client_1.105"), "rebuilt 105\n");
             unlink((download_dir(root) + "/brimvale_client_1.105").c_str());
         },
         "'" + list_path + "' lists a build of this name with other bytes."},
    };
    // Each row starts from the first release, makes its change and adds a new 1.106, so the
    // refusal is not caused by there being nothing new. The run must fail with status 1 and leave
    // the list and the download directory's file names untouched.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        r.change();
        std::vector<std::string> files_before = listing(download_dir(root));
        write_file(source.file("brimvale_client_1.106"), "new 106\n");
        tool_run run = publish({source.path(), root.path()});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("brimvale-publish: error: Cannot publish 'brimvale_client_1.105': " + r.held_where +
                               " A published build never changes, since caches and players keep the bytes they "
                               "fetched first: give this build a new name (a higher version).\n"),
                  std::string::npos)
            << run.err;
        EXPECT_TRUE(read_file(list_path) == first_list) << "the list changed";
        EXPECT_EQ(listing(download_dir(root)), files_before);
        // Restores the starting state for the next row: 1.106 is removed from the sources, and
        // 1.105's original bytes are rewritten both in the sources and in the download directory,
        // where the third row deleted the copy.
        unlink(source.file("brimvale_client_1.106").c_str());
        write_file(source.file("brimvale_client_1.105"), "first 105\n");
        write_file(download_dir(root) + "/brimvale_client_1.105", "first 105\n");
    }
    {
        SCOPED_TRACE("the rebuilt bytes under a new name");
        // Moving the rebuilt bytes to a new name is the accepted path: 1.105 leaves the sources
        // and 1.106 takes its place.
        ASSERT_EQ(rename(source.file("brimvale_client_1.105").c_str(), source.file("brimvale_client_1.106").c_str()),
                  0);
        write_file(source.file("brimvale_client_1.106"), "rebuilt 105 as 106\n");
        tool_run run = publish({source.path(), root.path()});
        ASSERT_EQ(run.status, 0) << run.err;
        // The new list holds only 1.106 and 1.104, newest name first. 1.105 is no longer in the
        // sources, so it is no longer listed.
        EXPECT_EQ(e2e_gunzip(read_file(list_path)), entry_line("rebuilt 105 as 106\n", "brimvale_client_1.106") +
                                                    entry_line("first 104\n", "brimvale_client_1.104"));
        // The dropped build's file stays in the download directory with its first bytes.
        EXPECT_EQ(read_file(download_dir(root) + "/brimvale_client_1.105"), "first 105\n") << "unlisted, kept";
    }
}

TEST(publish, dry_run_says_what_would_change_and_changes_nothing)
{
    temp_dir source, root;
    write_file(source.file("brimvale_client_1.103"), "old 103\n");
    write_file(source.file("brimvale_client_1.104"), "old 104\n");
    write_file(source.file("brimvale_client_1.105beta"), "beta 105\n");
    // The starting release lists 1.105beta, 1.104 and 1.103. The report below shows 1.104 as the
    // current build at this point.
    ASSERT_EQ(publish({source.path(), root.path()}).status, 0);
    // A snapshot of every file's bytes, compared after the dry run to show nothing in the
    // directory was written, added or removed.
    std::map<std::string, std::string> before;
    for (const std::string& name : listing(download_dir(root)))
        before[name] = read_file(download_dir(root) + "/" + name);

    // The planned change drops 1.103 and adds 1.105, so the report contains kept, added and
    // dropped lines.
    unlink(source.file("brimvale_client_1.103").c_str());
    write_file(source.file("brimvale_client_1.105"), "new 105\n");
    tool_run run = publish({"--dry-run", source.path(), root.path()});
    ASSERT_EQ(run.status, 0) << run.err;
    // 3 files and 25 bytes come from "beta 105\n" (9) + "new 105\n" (8) + "old 104\n" (8). The
    // order is descending by name, and 1.105beta sorts before 1.105 because it extends it. No
    // signing key was given, so the report says the list would be unsigned.
    EXPECT_EQ(run.out, "Dry run: nothing was changed. Publishing would list 3 files (25 bytes) in " +
                           download_dir(root) +
                           ":\n"
                           "  kept     brimvale_client_1.105beta\n"
                           "  added    brimvale_client_1.105 (8 bytes)\n"
                           "  kept     brimvale_client_1.104\n"
                           "  dropped  brimvale_client_1.103 (its file stays in the download directory, unlisted)\n"
                           "  copy     brimvale_client_1.105beta.zst (brimvale_client_1.105beta compressed)\n"
                           "  copy     brimvale_client_1.105.zst (brimvale_client_1.105 compressed)\n"
                           "  patch    brimvale_client_1.105.patch-from-brimvale_client_1.104.zst "
                           "(brimvale_client_1.105 from brimvale_client_1.104)\n"
                           "  copy     brimvale_client_1.104.zst (brimvale_client_1.104 compressed)\n"
                           "Launchers would pick: current build brimvale_client_1.105 (now brimvale_client_1.104), "
                           "current beta build brimvale_client_1.105beta (now brimvale_client_1.105beta).\n"
                           "The list would be unsigned.\n");
    std::map<std::string, std::string> after;
    for (const std::string& name : listing(download_dir(root)))
        after[name] = read_file(download_dir(root) + "/" + name);
    EXPECT_TRUE(after == before) << "the dry run changed the download directory";

    // A refused publish is refused in a dry run too.
    write_file(source.file("brimvale_client_1.104"), "changed 104\n");
    run = publish({"--dry-run", source.path(), root.path()});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.err.find("Cannot publish 'brimvale_client_1.104'"), std::string::npos) << run.err;
}

TEST(publish, bad_input_is_reported_by_name_and_leaves_the_published_release_as_it_was)
{
    struct row {
        const char* name;
        // Prepares the folder of builds (which holds one good build) and
        // returns the tool's arguments.
        std::function<std::vector<std::string>(const temp_dir& source, const temp_dir& root)> setup;
        std::vector<std::string> expected_errors;
    };
    // Builds a setup that adds one file with the given name next to the good build and passes the
    // usual two directories.
    auto with_file = [](const std::string& name) {
        return [name](const temp_dir& source, const temp_dir& root) {
            write_file(source.file(name), "bad\n");
            return std::vector<std::string>{source.path(), root.path()};
        };
    };
    // The shared tails of the two kinds of name refusal. In the expected messages below, "@"
    // stands for the source folder and "$" for the document root; both are replaced before
    // matching.
    const std::string refused = "': the launcher refuses names with control characters or a \"..\" part.";
    const std::string odd_characters =
        "a published name holds only letters, digits, \".\", \"_\", \"-\" and \"+\"; web servers and caches do not "
        "all serve other characters as written.";
    const row rows[] = {
        {"missing_folder",
         [](const temp_dir& source, const temp_dir& root) {
             return std::vector<std::string>{source.file("nowhere"), root.path()};
         },
         {"Cannot read the folder of builds '@/nowhere': No such file or directory."}},
        {"empty_folder",
         [](const temp_dir& source, const temp_dir& root) {
             unlink(source.file("brimvale_client_1.105").c_str());
             return std::vector<std::string>{source.path(), root.path()};
         },
         {"The folder of builds '@' holds no files to publish."}},
        {"newline_in_name", with_file("client\nname"), {"Cannot publish '@/client\\nname" + refused}},
        {"carriage_return_in_name", with_file("client\r"), {"Cannot publish '@/client\\r" + refused}},
        {"dot_dot_part", with_file("up\\..\\client"), {"Cannot publish '@/up\\..\\client" + refused}},
        {"characters_web_servers_treat_apart",
         [](const temp_dir& source, const temp_dir& root) {
             // Eight bad names in one folder. Each must get its own error line, so the run keeps
             // checking after the first refusal.
             for (const char* name : {"client%41", "client?v=2", "client#1", "client 2", "\xc3\xa9t\xc3\xa9", "a:b",
                                      "a\\b", "a~b"})
                 write_file(source.file(name), "bad\n");
             return std::vector<std::string>{source.path(), root.path()};
         },
         {"Cannot publish '@/client%41': " + odd_characters, "Cannot publish '@/client?v=2': " + odd_characters,
          "Cannot publish '@/client#1': " + odd_characters, "Cannot publish '@/client 2': " + odd_characters,
          "Cannot publish '@/\xc3\xa9t\xc3\xa9': " + odd_characters, "Cannot publish '@/a:b': " + odd_characters,
          "Cannot publish '@/a\\b': " + odd_characters, "Cannot publish '@/a~b': " + odd_characters}},
        {"leading_blank", with_file(" client"),
         {"Cannot publish '@/ client': the launcher would read the name without its leading blanks."}},
        {"launcher_own_file", with_file("update_manifest.lst"),
         {"Cannot publish '@/update_manifest.lst': the launcher keeps a file of its own under this name"}},
        {"the_list_itself", with_file(list_name), {"Cannot publish '@/" + std::string(list_name) + "': the list"}},
        {"every_problem_at_once",
         [](const temp_dir& source, const temp_dir& root) {
             // A tab, plus the two names the tool reserves, in one folder. All three must be
             // reported in a single run.
             write_file(source.file("a\tb"), "bad\n");
             write_file(source.file("download.tmp"), "bad\n");
             write_file(source.file("download.tmp.zst.record"), "bad\n");
             return std::vector<std::string>{source.path(), root.path()};
         },
         {"Cannot publish '@/a\\tb'", "Cannot publish '@/download.tmp'", "Cannot publish '@/download.tmp.zst.record'"}},
        {"fifo",
         [](const temp_dir& source, const temp_dir& root) {
             EXPECT_EQ(mkfifo(source.file("pipe").c_str(), 0600), 0);
             return std::vector<std::string>{source.path(), root.path()};
         },
         {"Cannot publish '@/pipe': it is not a regular file."}},
        {"dangling_link",
         [](const temp_dir& source, const temp_dir& root) {
             // A symbolic link to a missing target fails when read, with the system's error text,
             // not as a non-regular file. So links are followed.
             EXPECT_EQ(symlink("gone", source.file("brimvale_client_1.106").c_str()), 0);
             return std::vector<std::string>{source.path(), root.path()};
         },
         {"Cannot read '@/brimvale_client_1.106': No such file or directory."}},
        {"unreadable_file",
         [](const temp_dir& source, const temp_dir& root) {
             write_file(source.file("brimvale_client_1.106"), "locked\n");
             EXPECT_EQ(chmod(source.file("brimvale_client_1.106").c_str(), 0), 0);
             return std::vector<std::string>{source.path(), root.path()};
         },
         // Root reads it all the same.
         {geteuid() == 0 ? "" : "Cannot read '@/brimvale_client_1.106': Permission denied."}},
        {"larger_than_the_size_field",
         [](const temp_dir& source, const temp_dir& root) {
             // Sparse: it costs no disk.
             write_file(source.file("huge"), "");
             // 2147483648 is one more than 2147483647, the largest size the list accepts. truncate
             // makes the file that long without writing any data.
             EXPECT_EQ(truncate(source.file("huge").c_str(), 2147483648LL), 0);
             return std::vector<std::string>{source.path(), root.path()};
         },
         {"Cannot publish '@/huge': it has 2147483648 bytes, and the list holds sizes up to 2147483647."}},
        {"missing_document_root",
         [](const temp_dir& source, const temp_dir& root) {
             return std::vector<std::string>{source.path(), root.file("nowhere")};
         },
         {"Cannot use the document root '$/nowhere': No such file or directory."}},
        {"document_root_is_a_file",
         [](const temp_dir& source, const temp_dir& root) {
             // This path is the copy that the row's earlier publish put there, so it exists and is
             // a regular file.
             return std::vector<std::string>{source.path(), root.file("downloads/vostel_v3/brimvale_client_1.104")};
         },
         {"The document root '$/downloads/vostel_v3/brimvale_client_1.104' is not a directory."}},
        {"publishing_the_download_directory_onto_itself",
         [](const temp_dir&, const temp_dir& root) {
             // The download directory of this root is given as the folder of builds.
             return std::vector<std::string>{root.file("downloads/vostel_v3"), root.path()};
         },
         {"The folder of builds '$/downloads/vostel_v3' is the download directory itself"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Fresh directories for every row. A previous release of 1.104 is published first, so each
        // row can check that a failed run leaves it as it was.
        temp_dir source, root, release;
        write_file(release.file("brimvale_client_1.104"), "published before\n");
        ASSERT_EQ(publish({release.path(), root.path()}).status, 0);
        const std::string list_path = download_dir(root) + "/" + list_name;
        std::string list_before = read_file(list_path);
        std::vector<std::string> files_before = listing(download_dir(root));

        // The good build the row's setup may add to, delete (empty_folder) or ignore
        // (missing_folder, which points elsewhere).
        write_file(source.file("brimvale_client_1.105"), "good\n");
        tool_run run = publish(r.setup(source, root));
        // A row whose first expected error is empty expects success and checks nothing else.
        if (r.expected_errors[0].empty()) {
            EXPECT_EQ(run.status, 0) << run.err;
            continue;
        }
        // A refused run exits 1 and writes nothing to standard output.
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.out, "");
        // Each expected message is taken by value, so replacing its markers leaves the row
        // unchanged for the next use.
        for (std::string expected : r.expected_errors) {
            size_t at;
            while ((at = expected.find('@')) != std::string::npos)
                expected.replace(at, 1, source.path());
            while ((at = expected.find('$')) != std::string::npos)
                expected.replace(at, 1, root.path());
            EXPECT_NE(run.err.find("brimvale-publish: error: " + expected), std::string::npos)
                << "expected: " << expected << "\nstandard error:\n"
                << run.err;
        }
        // The earlier release is untouched: the same list bytes, the same file names and the same
        // content of 1.104.
        EXPECT_TRUE(read_file(list_path) == list_before) << "the list changed";
        EXPECT_EQ(listing(download_dir(root)), files_before);
        EXPECT_EQ(read_file(download_dir(root) + "/brimvale_client_1.104"), "published before\n");
    }
}

TEST(publish, usage)
{
    tool_run help = publish({"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 tests that the help output starts with this usage line.
    EXPECT_EQ(help.out.rfind("Usage: brimvale-publish [--dry-run] [--allow-unsigned] SOURCE_DIR DOCUMENT_ROOT\n", 0), 0u)
        << help.out;

    temp_dir dir;
    // No arguments, one, three, and an unknown option each give exit status 2 and a usage line on
    // standard error.
    const std::vector<std::vector<std::string>> wrong = {
        {}, {dir.path()}, {dir.path(), dir.path(), dir.path()}, {"-r", dir.path(), dir.path()}};
    for (const auto& arguments : wrong) {
        tool_run run = publish(arguments);
        EXPECT_EQ(run.status, 2) << arguments.size() << " arguments";
        EXPECT_NE(run.err.find("Usage: brimvale-publish SOURCE_DIR DOCUMENT_ROOT"), std::string::npos) << run.err;
    }
}
