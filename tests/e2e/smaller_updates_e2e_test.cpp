// Updates by the smallest way that works, end to end: a patch from the
// build the player holds, the compressed copy for a first install, the
// whole file otherwise; and every bad copy or patch (cut, corrupt, listed
// wrong, made from another base, decoding past its size, a base changed on
// disk, a file missing, a hostile name) falls back to the next way with one
// line, while executables/ never holds a file that is not a whole build.

#include <signal.h>
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>
#include <zstd.h>

#include "tests/e2e/fault_fixture.h"

namespace {

// A build as one zstd frame, with prefix (when not empty) as the base it is
// patched from: what brimvale-publish writes, made here so that each case
// can bend it. with_size: the frame's header gives the result's size.
std::string zstd_frame(const std::string& content, const std::string& prefix = "", bool with_size = true)
{
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 19);
    ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 22);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
    if (!prefix.empty())
        ZSTD_CCtx_refPrefix(context, prefix.data(), prefix.size());
    std::string out(ZSTD_compressBound(content.size()), '\0');
    size_t written = ZSTD_compress2(context, &out[0], out.size(), content.data(), content.size());
    ZSTD_freeCCtx(context);
    EXPECT_FALSE(ZSTD_isError(written)) << ZSTD_getErrorName(written);
    out.resize(ZSTD_isError(written) ? 0 : written);
    return out;
}

// "# zstd-copy ..." or "# zstd-patch ..." for entry, fetched as fetched
// (its name, size, hash), a patch when base is given.
std::string copy_line(const e2e_manifest_entry& entry, const e2e_manifest_entry& fetched)
{
    return "# zstd-copy " + entry.name + " " + std::to_string(entry.size) + " " + entry.hash + " " + fetched.name +
           " " + std::to_string(fetched.size) + " " + fetched.hash + "\n";
}

std::string patch_line(const e2e_manifest_entry& entry, const e2e_manifest_entry& base,
                       const e2e_manifest_entry& fetched)
{
    return "# zstd-patch " + entry.name + " " + std::to_string(entry.size) + " " + entry.hash + " " + base.name +
           " " + std::to_string(base.size) + " " + base.hash + " " + fetched.name + " " +
           std::to_string(fetched.size) + " " + fetched.hash + "\n";
}

const char* const patch_file = "x_2.patch-from-x_1.zst";
const char* const copy_file = "x_2.zst";
const char* const to_copy = "falling back to the compressed copy.";
const char* const to_whole = "falling back to the whole file.";

}  // namespace

class smaller_updates_e2e : public fault_e2e {
protected:
    // The player holds x_1, recorded; the site lists x_2 and x_1, with x_2's
    // copy and its patch from x_1 beside them. Cases bend what follows.
    void SetUp() override
    {
        fault_e2e::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        old_content_ = build("x_1", 30000);
        x_1_ = install("x_1", old_content_);
        record_locally({x_1_});
        listed_x_1_ = put_on_site("x_1", old_content_);
        publish_x_2(build("x_2", 30000));
    }

    // x_2 with its copy and its patch from x_1 on the site.
    void publish_x_2(const std::string& content)
    {
        new_content_ = content;
        x_2_ = put_on_site("x_2", new_content_);
        patch_ = put_fetched(patch_file, zstd_frame(new_content_, old_content_));
        copy_ = put_fetched(copy_file, zstd_frame(new_content_));
        patch_text_ = patch_line(x_2_, x_1_, patch_);
        copy_text_ = copy_line(x_2_, copy_);
    }

    e2e_manifest_entry put_fetched(const std::string& name, const std::string& bytes)
    {
        std::string path = site_path(name);
        write_file(path, bytes);
        return e2e_manifest_entry{name, e2e_sha256(bytes), (long)bytes.size()};
    }

    // The list: x_2, the lines given, then x_1.
    void write_list(const std::string& lines)
    {
        std::string text = manifest_lines({x_2_}) + lines + manifest_lines({listed_x_1_});
        write_file(site_path(manifest_name), e2e_gzip(text));
    }

    // One start that must end with x_2 placed byte for byte, recorded with
    // its listed hash, and booted, having fetched exactly the files named.
    void expect_x_2_by(const std::vector<std::string>& files)
    {
        launch_watching();
        expect_three_checks("x_2");
        EXPECT_EQ(read_file(home_.executable("x_2")), new_content_);
        std::string local = read_file(home_.manifest_path());
        size_t recorded = local.find(x_2_.hash + " ");
        EXPECT_TRUE(recorded != std::string::npos &&
                    local.substr(recorded, local.find('\n', recorded) - recorded).find(
                        " " + std::to_string(x_2_.size) + " x_2") != std::string::npos)
            << local;
        std::vector<std::string> expected = {"200 GET " + manifest_url + " HTTP/1.1"};
        for (const auto& file : files)
            expected.push_back(file);
        EXPECT_EQ(nginx_requests(expected.size()), expected);
        EXPECT_FALSE(file_exists(home_.executable("download.tmp.zst"))) << "the transfer file outlived the run";
        EXPECT_FALSE(file_exists(home_.executable("download.tmp.zst.record")));
    }

    static std::string got(const std::string& name, int status = 200)
    {
        return std::to_string(status) + " GET " + file_url(name) + " HTTP/1.1";
    }

    // The log's lines holding text.
    std::vector<std::string> lines_with(const std::string& text) const
    {
        std::vector<std::string> found;
        std::string log = launch_log();
        for (size_t at = 0; at < log.size();) {
            size_t end = log.find('\n', at);
            std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (line.find(text) != std::string::npos)
                found.push_back(line);
            at = end == std::string::npos ? log.size() : end + 1;
        }
        return found;
    }

    std::string old_content_, new_content_;
    e2e_manifest_entry x_1_, x_2_, listed_x_1_, patch_, copy_;
    std::string patch_text_, copy_text_;
};

// ---------------------------------------------------------------- the three ways

TEST_F(smaller_updates_e2e, a_player_holding_the_base_fetches_only_the_patch)
{
    write_list(copy_text_ + patch_text_);
    E2E_REQUIRE(serve_with_nginx(), nginx_->reason());
    expect_x_2_by({got(patch_file)});
    EXPECT_LT(patch_.size * 20, x_2_.size) << "the patch is no small part of the build";
    EXPECT_EQ(lines_with("falling back"), std::vector<std::string>{});
}

TEST_F(smaller_updates_e2e, a_first_install_fetches_the_compressed_copy)
{
    ASSERT_EQ(unlink(home_.executable("x_1").c_str()), 0);
    ASSERT_EQ(unlink(home_.manifest_path().c_str()), 0);
    write_list(copy_text_ + patch_text_);
    E2E_REQUIRE(serve_with_nginx(), nginx_->reason());
    expect_x_2_by({got(copy_file)});
    EXPECT_LT(copy_.size, x_2_.size);
}

TEST_F(smaller_updates_e2e, a_list_without_the_lines_is_fetched_whole_as_before)
{
    write_list("");
    E2E_REQUIRE(serve_with_nginx(), nginx_->reason());
    expect_x_2_by({got("x_2")});
}

// The base on disk is what the patch is made against: one changed there,
// its size kept, makes another file, refused before it takes x_2's place.
TEST_F(smaller_updates_e2e, a_base_changed_on_disk_falls_back_to_the_copy)
{
    std::string changed = old_content_;
    changed[changed.size() / 2] ^= 0x55;
    install("x_1", changed);
    write_list(copy_text_ + patch_text_);
    E2E_REQUIRE(serve_with_nginx(), nginx_->reason());
    expect_x_2_by({got(patch_file), got(copy_file)});
    std::vector<std::string> fallbacks = lines_with("falling back");
    ASSERT_EQ(fallbacks.size(), 1u) << launch_log();
    EXPECT_EQ(fallbacks[0], "Patch 'x_2.patch-from-x_1.zst' of 'x_2' failed (the result's SHA-256 is not the "
                            "listed one); falling back to the compressed copy.");
}

// A patch is resumed and retried as a whole file is: a transfer that keeps
// breaking off is resumed in the run, and what arrived is kept, with its
// record, for the next start, while the copy and the whole file are tried.
TEST_F(smaller_updates_e2e, a_cut_patch_is_resumed_in_the_run_and_at_the_next_start)
{
    std::string changed = build("x_2", 30000);
    uint32_t state = 11;
    for (size_t i = 0; i < 40000; i++) {
        state = state * 1664525 + 1013904223;
        changed.insert(changed.size() / 2, 1, (char)(state >> 24));
    }
    publish_x_2(changed);
    write_list(copy_text_ + patch_text_);
    const long cut = patch_.size / 8;
    std::string patch_answer = "{\"file\": " + e2e_json_string(site_path(patch_file)) + ", \"ranges\": true";
    std::string broken = patch_answer + ", \"fault\": {\"where\": \"body\", \"after\": " + std::to_string(cut) +
                         ", \"action\": \"reset\"}}";
    std::string missing = "{\"status\": 404}";
    E2E_REQUIRE(serve_with_fault_server(e2e_json_string(file_url(patch_file)) + ": [" + broken + ", " + broken + ", " +
                                        broken + ", " + broken + ", " + patch_answer + "}], " +
                                        e2e_json_string(file_url(copy_file)) + ": " + missing + ", " +
                                        e2e_json_string(file_url("x_2")) + ": " + missing),
                faults_->reason());

    launch_watching();
    expect_three_checks("x_1", "Unable to update file 'x_2' - download failed.");
    std::string sizes = " of " + std::to_string(patch_.size) + " bytes";
    for (int attempt : {2, 3, 4}) {
        std::string line = "Resuming 'x_2.patch-from-x_1.zst' at " + std::to_string(cut * (attempt - 1)) + sizes +
                           ", try " + std::to_string(attempt) + " of 4.\n";
        EXPECT_NE(launch_log().find(line), std::string::npos) << "no line " << line << launch_log();
    }
    EXPECT_EQ(lines_with("falling back").size(), 2u) << launch_log();
    std::string record = read_file(home_.executable("download.tmp.zst.record"));
    EXPECT_NE(record.find("\ndurable " + std::to_string(cut * 4) + "\n"), std::string::npos) << record;

    launch_watching();
    expect_three_checks("x_2");
    EXPECT_EQ(read_file(home_.executable("x_2")), new_content_);
    EXPECT_NE(launch_log().find("Resuming 'x_2.patch-from-x_1.zst' at " + std::to_string(cut * 4) + sizes +
                                " left by an earlier start.\n"),
              std::string::npos)
        << launch_log();
    EXPECT_FALSE(file_exists(home_.executable("download.tmp.zst")));
    EXPECT_FALSE(file_exists(home_.executable("download.tmp.zst.record")));
}

// What stands under the transfer file's name is never followed, written
// through or waited on: a link or a FIFO is replaced, a folder makes the
// copy and patch fail over to the whole file.
TEST_F(smaller_updates_e2e, what_is_planted_under_the_transfer_file_is_never_followed)
{
    const std::string planted = home_.executable("download.tmp.zst");
    const std::string outside = home_.path() + "/outside";
    struct {
        const char* name;
        std::function<int()> plant;
        std::vector<std::string> fetched;
    } rows[] = {
        {"a link to a file outside", [&] { return symlink(outside.c_str(), planted.c_str()); }, {got(patch_file)}},
        {"a FIFO without a reader", [&] { return mkfifo(planted.c_str(), 0600); }, {got(patch_file)}},
        {"a folder", [&] { return mkdir(planted.c_str(), 0700); },
         {got(patch_file), got(copy_file), got("x_2")}},
    };
    write_list(copy_text_ + patch_text_);
    E2E_REQUIRE(serve_with_nginx(), nginx_->reason());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        install("x_1", old_content_);
        record_locally({x_1_});
        unlink(home_.executable("x_2").c_str());
        unlink(home_.bootname_path().c_str());
        write_file(outside, "kept");
        ASSERT_EQ(row.plant(), 0);
        launch_watching();
        expect_three_checks("x_2");
        EXPECT_EQ(read_file(home_.executable("x_2")), new_content_);
        std::vector<std::string> expected = {"200 GET " + manifest_url + " HTTP/1.1"};
        expected.insert(expected.end(), row.fetched.begin(), row.fetched.end());
        EXPECT_EQ(nginx_requests(expected.size()), expected);
        EXPECT_EQ(read_file(outside), "kept");
        rmdir(planted.c_str());
        EXPECT_FALSE(file_exists(planted));
    }
}

// ---------------------------------------------------------------- bad copies and patches

class smaller_updates_bad;

struct bad_transfer_case {
    const char* name;
    // What the site and the list hold instead of the good patch and copy.
    std::function<void(smaller_updates_bad*)> bend;
    // The fetches after the list's, and each fallback line or a part of it;
    // {P} and {C} stand for the good patch's and copy's sizes, {P/2},
    // {P-1} and {C-1} for what a case serves instead.
    std::vector<std::string> fetched;
    std::vector<std::string> fallbacks;
};

class smaller_updates_bad : public smaller_updates_e2e, public ::testing::WithParamInterface<bad_transfer_case> {
public:
    // Cases reach the fixture's state through these.
    void list(const std::string& lines) { write_list(lines); }
    void replace_patch(const std::string& bytes, bool listed_as_served)
    {
        e2e_manifest_entry served = put_fetched(patch_file, bytes);
        write_list(copy_text_ + patch_line(x_2_, x_1_, listed_as_served ? served : patch_));
    }
    void replace_copy(const std::string& bytes, bool listed_as_served, const std::string& patch_lines)
    {
        e2e_manifest_entry served = put_fetched(copy_file, bytes);
        write_list(copy_line(x_2_, listed_as_served ? served : copy_) + patch_lines);
    }
    void put(const std::string& name, const std::string& bytes) { put_fetched(name, bytes); }
    // A base of x_1's size whose bytes stand elsewhere: a patch made from
    // it copies the wrong bytes out of x_1.
    std::string other_base() const
    {
        std::string shifted = "shifted by a few bytes" + old_content_;
        shifted.resize(old_content_.size());
        return shifted;
    }
    std::string patch_bytes() const { return read_file(site_path(patch_file)); }
    std::string copy_bytes() const { return read_file(site_path(copy_file)); }
    std::string patch_text() const { return patch_text_; }
    std::string copy_text() const { return copy_text_; }
    std::string old_content() const { return old_content_; }
    std::string new_content() const { return new_content_; }
    e2e_manifest_entry x_1() const { return x_1_; }
    e2e_manifest_entry x_2() const { return x_2_; }
    e2e_manifest_entry patch() const { return patch_; }
    e2e_manifest_entry copy() const { return copy_; }
};

namespace {

std::string flipped(std::string bytes, size_t at)
{
    bytes[at % bytes.size()] ^= 0x20;
    return bytes;
}

e2e_manifest_entry renamed(e2e_manifest_entry entry, const std::string& name)
{
    entry.name = name;
    return entry;
}

std::string patch_reason(const std::string& why)
{
    return "Patch 'x_2.patch-from-x_1.zst' of 'x_2' failed (" + why + "); " + to_copy;
}

std::string copy_reason(const std::string& why)
{
    return "Compressed copy 'x_2.zst' of 'x_2' failed (" + why + "); " + to_whole;
}

std::string fetched(const std::string& name, int status = 200)
{
    return std::to_string(status) + " GET " + file_url(name) + " HTTP/1.1";
}

const bad_transfer_case bad_transfer_cases[] = {
    {"a_truncated_patch",
     [](smaller_updates_bad* t) {
         std::string bytes = t->patch_bytes();
         t->replace_patch(bytes.substr(0, bytes.size() / 2), false);
     },
     {fetched(patch_file), fetched(copy_file)},
     {patch_reason("server announced {P/2} bytes, the listed size is {P}")}},
    {"a_corrupt_patch_listed_with_its_good_hash",
     [](smaller_updates_bad* t) { t->replace_patch(flipped(t->patch_bytes(), 40), false); },
     {fetched(patch_file), fetched(copy_file)},
     {patch_reason("its SHA-256 differs from the list")}},
    {"a_corrupt_patch_listed_as_served",
     [](smaller_updates_bad* t) { t->replace_patch(flipped(t->patch_bytes(), t->patch_bytes().size() / 2), true); },
     {fetched(patch_file), fetched(copy_file)},
     {patch_reason("the result's SHA-256 is not the listed one")}},
    {"a_patch_of_another_size_than_listed",
     [](smaller_updates_bad* t) {
         e2e_manifest_entry wrong = t->patch();
         wrong.size -= 1;
         t->list(t->copy_text() + patch_line(t->x_2(), t->x_1(), wrong));
     },
     {fetched(patch_file), fetched(copy_file)},
     {patch_reason("server sent more than the listed {P-1} bytes")}},
    {"a_patch_made_from_another_base",
     [](smaller_updates_bad* t) {
         t->replace_patch(zstd_frame(t->new_content(), t->other_base()), true);
     },
     {fetched(patch_file), fetched(copy_file)},
     {patch_reason("the result's SHA-256 is not the listed one")}},
    {"a_patch_that_makes_more_than_the_listed_size",
     [](smaller_updates_bad* t) {
         t->replace_patch(zstd_frame(t->new_content() + "and more", t->old_content()), true);
     },
     {fetched(patch_file), fetched(copy_file)},
     {"Patch 'x_2.patch-from-x_1.zst' of 'x_2' failed (its frame"}},
    {"a_patch_that_would_decode_past_the_listed_size_unannounced",
     [](smaller_updates_bad* t) {
         t->replace_patch(zstd_frame(t->new_content() + "and more", t->old_content(), false), true);
     },
     {fetched(patch_file), fetched(copy_file)},
     {patch_reason("its frame does not give its size")}},
    {"a_patch_line_naming_a_missing_file",
     [](smaller_updates_bad* t) {
         t->list(t->copy_text() +
                 patch_line(t->x_2(), t->x_1(), renamed(t->patch(), "x_2.patch-from-x_1.missing.zst")));
     },
     {fetched("x_2.patch-from-x_1.missing.zst", 404), fetched(copy_file)},
     {"Patch 'x_2.patch-from-x_1.missing.zst' of 'x_2' failed (the server answered with status 404); " + std::string(to_copy)}},
    {"a_corrupt_copy_for_a_player_without_the_base",
     [](smaller_updates_bad* t) { t->replace_copy(flipped(t->copy_bytes(), 30), false, ""); },
     {fetched(copy_file), fetched("x_2")},
     {copy_reason("its SHA-256 differs from the list")}},
    {"a_bad_patch_then_a_bad_copy",
     [](smaller_updates_bad* t) {
         std::string patch = t->patch_bytes();
         t->put(patch_file, patch.substr(0, patch.size() - 1));
         t->replace_copy(t->copy_bytes().substr(1), false, t->patch_text());
     },
     {fetched(patch_file), fetched(copy_file), fetched("x_2")},
     {patch_reason("server announced {P-1} bytes, the listed size is {P}"),
      copy_reason("server announced {C-1} bytes, the listed size is {C}")}},
    {"hostile_names_in_the_lines",
     [](smaller_updates_bad* t) {
         t->list(patch_line(t->x_2(), renamed(t->x_1(), "../x_1"), t->patch()) +
                 copy_line(t->x_2(), renamed(t->copy(), "../../outside.zst")) +
                 copy_line(t->x_2(), renamed(t->copy(), "sub/x_2.zst")));
     },
     {fetched("x_2")},
     {}},
};

}  // namespace

TEST_P(smaller_updates_bad, falls_back_with_one_line_and_never_places_an_unchecked_file)
{
    const bad_transfer_case& c = GetParam();
    c.bend(this);
    E2E_REQUIRE(serve_with_nginx(), nginx_->reason());
    expect_x_2_by(c.fetched);
    std::vector<std::string> fallbacks = lines_with("falling back");
    ASSERT_EQ(fallbacks.size(), c.fallbacks.size()) << launch_log();
    const std::pair<std::string, long> sizes[] = {{"{P}", patch_.size},     {"{P/2}", patch_.size / 2},
                                                  {"{P-1}", patch_.size - 1}, {"{C}", copy_.size},
                                                  {"{C-1}", copy_.size - 1}};
    for (size_t i = 0; i < fallbacks.size(); i++) {
        std::string expected = c.fallbacks[i];
        for (const auto& size : sizes)
            for (size_t at = expected.find(size.first); at != std::string::npos; at = expected.find(size.first))
                expected.replace(at, size.first.size(), std::to_string(size.second));
        EXPECT_NE(fallbacks[i].find(expected), std::string::npos) << fallbacks[i] << "\nexpected: " << expected;
    }
    if (std::string(c.name) == "hostile_names_in_the_lines") {
        EXPECT_EQ(lines_with("malformed compressed copy or patch line").size(), 1u) << launch_log();
        EXPECT_FALSE(file_exists(home_.path() + "/outside.zst"));
    }
}

INSTANTIATE_TEST_SUITE_P(cases, smaller_updates_bad, ::testing::ValuesIn(bad_transfer_cases),
                         [](const ::testing::TestParamInfo<bad_transfer_case>& info) {
                             return std::string(info.param.name);
                         });
