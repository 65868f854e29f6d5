// brimvale-publish's compressed copies and patches, as an operator makes
// them and as launchers read them: every listed file rebuilds its build
// through the launcher's own decoder, and launchers update through them.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <zstd.h>

#include "tests/e2e/signed_lists.h"
#include "tests/e2e/tool_run.h"
#include "tests/e2e/update_fixture.h"
#include "tests/support/e2e.h"
#include "updater/remote_manifest.h"
#include "updater/transfer_line.h"
#include "updater/zstd_decoder.h"

namespace {

// The release directory under a root, where brimvale-publish writes builds, copies, patches and
// the gzipped list, and from which the tests read them back.
std::string downloads(const temp_dir& root)
{
    return root.file("downloads/vostel_v3");
}

// Runs the brimvale-publish program found in the build directory with the given arguments, which
// the tests pass as a source directory of builds followed by an output root.
tool_run publish(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {e2e_build_dir() + "/brimvale-publish"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_tool(argv);
}

// A program's build: one body shared by every version with a few bytes
// that differ, as adjacent builds of one program are.
std::string version(int number, size_t size = 60000)
{
    // The fixed seed gives every version the same body, so two versions differ only in the bytes
    // changed below and in the trailing text.
    std::string bytes(size, '\0');
    uint32_t state = 7;
    for (size_t i = 0; i < size; i++) {
        state = state * 1664525 + 1013904223;
        // Only the top six bits are kept, so body bytes stay in 0 to 63 and a changed byte set
        // from 0x80 + number stands apart from them.
        bytes[i] = (char)(state >> 26);
    }
    // Version N changes N positions: version 1 changes byte 101 only, version 2 changes bytes 101
    // and 8020. Adjacent versions therefore differ in a handful of bytes, which is what keeps
    // patches between them small.
    for (int change = 0; change < number; change++)
        bytes[(size_t)(change * 7919 + 101) % size] = (char)(0x80 + number);
    // The suffix makes every version distinct even where two numbers would change the same bytes.
    // With the default size, version 105 is 60000 + 11 = 60011 bytes long.
    return bytes + "version " + std::to_string(number);
}

// Xorshift output whose top byte spans the full range, so the result does not compress and two
// seeds give builds that share nothing. A zero seed would stay zero and give all-zero bytes.
std::string noise(size_t size, uint32_t state)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = (char)(state >> 24);
    }
    return bytes;
}

// The transfer lines and their owners are parallel: owners[i] is the entry that came last before
// transfers[i] in the list.
struct parsed_list {
    std::vector<std::string> entries;            // names, in list order
    std::map<std::string, std::string> hashes;   // name to listed hash
    std::vector<zel_transfer_line> transfers;    // in list order
    std::vector<std::string> owners;             // the entry each transfer line follows
};

// Gunzips the published list and splits it on newlines. Each line is tried as a transfer line
// first; any other line must parse as a manifest entry.
parsed_list read_list(const temp_dir& root)
{
    parsed_list list;
    std::string text = e2e_gunzip(read_file(downloads(root) + "/manifest_linux64_executables.txt.gz"));
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        at = end + 1;
        zel_transfer_line transfer;
        const char* problem = nullptr;
        int kind = zel_parse_transfer_line(line.c_str(), &transfer, &problem);
        // A line that looks like a transfer line but does not parse fails the test, with the
        // parser's reason shown.
        EXPECT_NE(kind, zel_transfer_malformed) << line << ": " << problem;
        // A positive kind is a copy or patch line. It is tied to the entry above it, or to "" when
        // it comes before any entry.
        if (kind > 0) {
            list.transfers.push_back(transfer);
            list.owners.push_back(list.entries.empty() ? "" : list.entries.back());
            continue;
        }
        zel_file_manifest_entry* entry = nullptr;
        EXPECT_EQ(parse_manifest_line("downloaded data", line.c_str(), &entry), 1) << line;
        if (entry) {
            list.entries.push_back(entry->name);
            list.hashes[entry->name] = entry->hash;
            // Only the name and hash are kept, so the parsed entry is freed here.
            delete entry;
        }
    }
    return list;
}

// What the launcher would make of the fetched file: 1 when it rebuilds the
// line's build exactly.
int rebuild(const temp_dir& root, const zel_transfer_line& line, std::string* failure)
{
    // Decodes into a scratch file, the way a launcher decodes a fetched file into its download
    // file.
    temp_dir scratch;
    int output = open(scratch.file("download.tmp").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    zel_zstd_decoder decoder;
    std::string base = downloads(root) + "/" + line.base_name;
    // An empty base name marks a copy, which gets no base; a patch gets the listed base from the
    // release directory. Because begin receives the expected size and hash, a wrong result makes
    // the decode fail. The && skips decode_file when begin fails, and the failure text is copied
    // out either way.
    int ok = decoder.begin(output, line.size, line.sha256, line.base_name[0] ? base.c_str() : nullptr,
                           line.base_size) &&
             decoder.decode_file((downloads(root) + "/" + line.fetch_name).c_str());
    *failure = decoder.failure();
    close(output);
    return ok;
}

// Names in a directory without "." and "..". A directory that cannot be opened yields an empty
// set.
std::set<std::string> listing(const std::string& dir)
{
    std::set<std::string> names;
    DIR* handle = opendir(dir.c_str());
    while (struct dirent* entry = handle ? readdir(handle) : nullptr)
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.insert(entry->d_name);
    if (handle)
        closedir(handle);
    return names;
}

// For example, patch_name("client_1.105", "client_1.104") gives
// "client_1.105.patch-from-client_1.104.zst".
std::string patch_name(const std::string& build, const std::string& base)
{
    return build + ".patch-from-" + base + ".zst";
}

}  // namespace

// The first publish sees six builds, all new; the second adds 105 and 106beta. Betas are a kind of
// their own: 106beta can patch only from 104beta, and 105 patches from 104, 103 and 102 but never
// from 104beta.
TEST(publish_deltas, every_build_gets_a_copy_and_new_builds_patches_from_three_older_of_their_kind)
{
    temp_dir source, root;
    for (int n = 100; n <= 104; n++)
        write_file(source.file("client_1." + std::to_string(n)), version(n));
    // 104beta uses version 204, so it differs from the plain builds in more bytes.
    write_file(source.file("client_1.104beta"), version(204));
    tool_run run = publish({source.path(), root.path()});
    ASSERT_EQ(run.status, 0) << run.err;
    write_file(source.file("client_1.105"), version(105));
    write_file(source.file("client_1.106beta"), version(206));
    run = publish({source.path(), root.path()});
    ASSERT_EQ(run.status, 0) << run.err;
    // Alike builds always give patches that are smaller than copies, so nothing is left out and
    // there is nothing to warn about.
    EXPECT_EQ(run.err, "") << "nothing to report on alike builds";

    parsed_list list = read_list(root);
    std::set<std::string> made;
    for (const zel_transfer_line& line : list.transfers)
        made.insert(std::string(line.fetch_name));
    std::set<std::string> expected = {
        // Every build's copy.
        "client_1.106beta.zst", "client_1.105.zst", "client_1.104beta.zst", "client_1.104.zst", "client_1.103.zst",
        "client_1.102.zst", "client_1.101.zst", "client_1.100.zst",
        // The new builds: three older of their kind, or as many as there are.
        patch_name("client_1.106beta", "client_1.104beta"), patch_name("client_1.105", "client_1.104"),
        patch_name("client_1.105", "client_1.103"), patch_name("client_1.105", "client_1.102"),
        // Those of the first publish, when every build was new, kept.
        patch_name("client_1.104", "client_1.103"), patch_name("client_1.104", "client_1.102"),
        patch_name("client_1.104", "client_1.101"), patch_name("client_1.103", "client_1.102"),
        patch_name("client_1.103", "client_1.101"), patch_name("client_1.103", "client_1.100"),
        patch_name("client_1.102", "client_1.101"), patch_name("client_1.102", "client_1.100"),
        patch_name("client_1.101", "client_1.100")};
    EXPECT_EQ(made, expected);

    // The directory must hold exactly the listed builds, their copies and patches, and the list
    // itself.
    std::set<std::string> files = expected;
    for (const std::string& name : list.entries)
        files.insert(name);
    files.insert("manifest_linux64_executables.txt.gz");
    EXPECT_EQ(listing(downloads(root)), files) << "a file left unlisted, or a staged one left behind";

    // Each line is checked against its entry, its fetched file and its base. It must then rebuild
    // through the launcher's decoder.
    for (size_t i = 0; i < list.transfers.size(); i++) {
        const zel_transfer_line& line = list.transfers[i];
        SCOPED_TRACE(line.fetch_name);
        EXPECT_EQ(list.owners[i], line.name) << "a line away from its build's entry";
        EXPECT_EQ(list.hashes[line.name], line.sha256);
        std::string fetched = read_file(downloads(root) + "/" + line.fetch_name);
        EXPECT_EQ((int64_t)fetched.size(), line.fetch_size);
        EXPECT_EQ(e2e_sha256(fetched), line.fetch_sha256);
        if (line.kind == zel_transfer_patch) {
            EXPECT_EQ(list.hashes[line.base_name], line.base_sha256);
            EXPECT_EQ((int64_t)read_file(downloads(root) + "/" + line.base_name).size(), line.base_size);
            // For a 60011-byte build the patch must stay under 3000 bytes.
            EXPECT_LT(line.fetch_size, (int64_t)line.size / 20) << "a patch between alike builds";
        }
        std::string failure;
        EXPECT_EQ(rebuild(root, line, &failure), 1) << failure;
    }
}

// Noise builds give copies and patches no smaller than the build, so none of them is kept. The
// other builds check name clashes and files already in the release directory.
TEST(publish_deltas, leaves_out_what_is_no_smaller_and_never_overwrites_a_name)
{
    temp_dir source, root;
    // Builds that share nothing and do not compress.
    write_file(source.file("noise_2"), noise(50000, 2));
    write_file(source.file("noise_1"), noise(50000, 1));
    // A build named as another's copy wins the name.
    write_file(source.file("client_7"), version(7));
    // This source file has the name client_7's copy would get, so publish must make no copy for
    // client_7.
    write_file(source.file("client_7.zst"), "a build of its own\n");
    // A name in the download directory with other bytes stays as it is;
    // one that rebuilds its build (made another way) is kept and listed.
    write_file(source.file("client_8"), version(8));
    write_file(source.file("client_9"), version(9));
    ASSERT_EQ(e2e_make_dirs(downloads(root)), 1);
    // Pre-existing garbage under client_8's copy name must survive and stay unlisted.
    write_file(downloads(root) + "/client_8.zst", "not a zstd frame\n");
    std::string build_9 = version(9);
    std::string copy_9(ZSTD_compressBound(build_9.size()), '\0');
    // A copy made directly with libzstd at level 1. It rebuilds client_9, so publish keeps the
    // bytes as they are and lists them.
    copy_9.resize(ZSTD_compress(&copy_9[0], copy_9.size(), build_9.data(), build_9.size(), 1));
    write_file(downloads(root) + "/client_9.zst", copy_9);

    tool_run run = publish({source.path(), root.path()});
    ASSERT_EQ(run.status, 0) << run.err;
    // Both warnings must appear, while the exit status stays 0.
    EXPECT_TRUE(contains(run.err, "brimvale-publish: Not making 'client_7.zst': a build or another file of the "
                                  "release has this name."))
        << run.err;
    EXPECT_TRUE(contains(run.err, "brimvale-publish: Not listing 'client_8.zst': it does not rebuild 'client_8' as "
                                  "launchers would decode it: it is not a zstd frame. The file was left as it is"))
        << run.err;

    // Whether a patch from the small unrelated build "client_7.zst" beats a
    // copy by a byte or two is libzstd's business; those are left out here.
    parsed_list list = read_list(root);
    std::set<std::string> made;
    // Copies have an empty base name and so get no " from " part. Patches from client_7.zst are
    // dropped before the comparison.
    for (const zel_transfer_line& line : list.transfers)
        if (strcmp(line.base_name, "client_7.zst") != 0)
            made.insert(std::string(line.fetch_name) + (line.kind == zel_transfer_patch ? " from " : "") +
                        line.base_name);
    // client_9.zst is the only copy listed: client_7's copy is blocked by the name clash and
    // client_8's copy fails to rebuild. Patches still come from the builds themselves, whatever
    // happened to their copies.
    EXPECT_EQ(made, (std::set<std::string>{"client_9.zst", patch_name("client_9", "client_8") + " from client_8",
                                           patch_name("client_9", "client_7") + " from client_7",
                                           patch_name("client_8", "client_7") + " from client_7"}));
    EXPECT_EQ(read_file(downloads(root) + "/client_8.zst"), "not a zstd frame\n");
    EXPECT_TRUE(read_file(downloads(root) + "/client_9.zst") == copy_9);
    EXPECT_EQ(read_file(downloads(root) + "/client_7.zst"), "a build of its own\n");
    // Nothing was made for the noise builds, neither copies nor the patch between them.
    for (const char* absent : {"noise_1.zst", "noise_2.zst", "noise_2.patch-from-noise_1.zst"})
        EXPECT_FALSE(file_exists(downloads(root) + "/" + absent)) << absent;
}

// Launchers built with and without a release key take a release published
// with copies and patches by the patch from the build they hold: the list,
// then the patch, which rebuilds the new build byte for byte.
class publish_deltas_e2e : public update_e2e {
protected:
    // The signed variant swaps in the signed launcher and publishes with the test key. The rest of
    // the flow is shared between the two variants.
    void update_across_two_releases(bool signed_release)
    {
        if (signed_release)
            launcher_program_ = e2e_build_dir() + "/brimvale-launcher-signed";
        temp_dir builds;
        std::vector<std::string> arguments = {e2e_build_dir() + "/brimvale-publish"};
        if (signed_release)
            arguments.insert(arguments.end(), {"--sign-key", key_path(test_key)});
        arguments.insert(arguments.end(), {builds.path(), site_.path()});
        write_file(builds.file("x_1"), build("x_1"));
        // The first release holds x_1 alone, so there is nothing to patch from yet.
        ASSERT_EQ(run_tool(arguments).status, 0);
        E2E_REQUIRE(serve_with_nginx(), nginx_->reason());
        ASSERT_EQ(launch(), 0) << failure_context();
        expect_booted("x_1");
        // Takes the first launch's requests (one more when signed) so that the check below sees
        // only the second launch's requests.
        nginx_requests(signed_release ? 3 : 2);

        write_file(builds.file("x_2"), build("x_2"));
        tool_run published = run_tool(arguments);
        ASSERT_EQ(published.status, 0) << published.err;
        std::string text = e2e_gunzip(read_file(site_path(manifest_name)));
        // The second release must list both a patch and a copy for x_2. The launcher is then
        // expected to choose the patch.
        ASSERT_TRUE(contains(text, "# zstd-patch x_2 ")) << text;
        ASSERT_TRUE(contains(text, "# zstd-copy x_2 ")) << text;
        ASSERT_EQ(launch(), 0) << failure_context();
        std::vector<std::string> expected;
        if (signed_release)
            expected.push_back("200 GET " + manifest_url + ".sig HTTP/1.1");
        expected.push_back("200 GET " + manifest_url + " HTTP/1.1");
        // The launcher fetches only the patch from the x_1 it holds. It fetches neither the copy
        // nor the plain x_2.
        expected.push_back("200 GET " + file_url(patch_name("x_2", "x_1")) + " HTTP/1.1");
        EXPECT_EQ(nginx_requests(expected.size()), expected);
        // The installed x_2 must equal the published build byte for byte.
        EXPECT_EQ(read_file(home_.executable("x_2")), build("x_2"));
        expect_booted("x_2");
    }
};

TEST_F(publish_deltas_e2e, an_unsigned_launcher_updates_by_the_patch_from_the_build_it_holds)
{
    update_across_two_releases(false);
}

TEST_F(publish_deltas_e2e, a_signed_launcher_updates_by_the_signed_patch_from_the_build_it_holds)
{
    update_across_two_releases(true);
}

// A program built before copies and patches existed, run against a release
// published with them: the lines are comments to it, and it fetches the
// list and then the plain build, exactly as it always did, where today's
// brimvale-update fetches the patch. The old program is built once, at a
// commit from before the lines, and kept in the build directory.
TEST(publish_deltas, an_updater_built_before_the_lines_updates_from_such_a_release_unchanged)
{
    // Without a private network the test is skipped.
    E2E_REQUIRE_PRIVATE_NETWORK();
    const char* const before_the_lines = "84afddf";
    tool_run built = run_tool({e2e_source_dir() + "/tests/e2e/build_at_commit.sh", before_the_lines,
                               "brimvale-update", e2e_build_dir() + "/earlier-programs"});
    // Status 2 from the script means the commit is not in the repository. The test is skipped
    // rather than failed.
    if (built.status == 2)
        GTEST_SKIP() << "the repository does not hold commit " << before_the_lines << " (a shallow clone?)";
    ASSERT_EQ(built.status, 0) << built.err;
    // The script's first output line is the path of the older brimvale-update.
    const std::string old_updater = built.out.substr(0, built.out.find('\n'));

    temp_dir builds, root, work;
    write_file(builds.file("x_1"), version(1));
    ASSERT_EQ(publish({builds.path(), root.path()}).status, 0);
    e2e_nginx nginx;
    E2E_REQUIRE(nginx.start(root.path()), nginx.reason());
    const std::string old_destination = work.file("old/executables");
    const std::string new_destination = work.file("new/executables");
    // Both updaters install the first release into separate destinations, so each later holds x_1
    // for the second round.
    for (const std::string& program : {old_updater, e2e_build_dir() + "/brimvale-update"}) {
        std::string destination = program == old_updater ? old_destination : new_destination;
        tool_run run = run_tool({program, "localhost", "/downloads/vostel_v3", destination});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
    }
    // Waits for the four requests of these first runs. Request counting below starts from 4.
    ASSERT_EQ(nginx.wait_for_requests(4, 10000), 1);

    write_file(builds.file("x_2"), version(2));
    ASSERT_EQ(publish({builds.path(), root.path()}).status, 0);
    ASSERT_TRUE(contains(e2e_gunzip(read_file(downloads(root) + "/manifest_linux64_executables.txt.gz")),
                         "# zstd-patch x_2 "));
    const std::string list = "GET /downloads/vostel_v3/manifest_linux64_executables.txt.gz HTTP/1.1";
    // Each updater's expected second fetch: the older one asks for the plain build, the current
    // one for the patch from x_1.
    struct {
        std::string program, destination, fetched;
    } runs[] = {{old_updater, old_destination, "GET /downloads/vostel_v3/x_2 HTTP/1.1"},
                {e2e_build_dir() + "/brimvale-update", new_destination,
                 "GET /downloads/vostel_v3/" + patch_name("x_2", "x_1") + " HTTP/1.1"}};
    size_t seen = 4;
    for (const auto& r : runs) {
        SCOPED_TRACE(r.program);
        tool_run run = run_tool({r.program, "localhost", "/downloads/vostel_v3", r.destination});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(read_file(r.destination + "/x_2"), version(2));
        EXPECT_EQ(read_file(r.destination + "/x_1"), version(1));
        // Each run must add exactly two requests: the list first, then the single file it chose.
        ASSERT_EQ(nginx.wait_for_requests(seen + 2, 10000), 1);
        std::vector<e2e_access_entry> requests = nginx.requests();
        ASSERT_EQ(requests.size(), seen + 2);
        EXPECT_EQ(requests[seen].request, list);
        EXPECT_EQ(requests[seen + 1].request, r.fetched);
        EXPECT_EQ(requests[seen + 1].status, 200);
        seen += 2;
        // The destination keeps x_1 alongside x_2. It must hold only these four names, with no
        // download file left behind.
        EXPECT_EQ(listing(r.destination), (std::set<std::string>{"lock.tmp", "update_manifest.lst", "x_1", "x_2"}));
    }
}
