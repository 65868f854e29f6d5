/*
 * Checks zel_zstd_decoder end to end against frames built on the spot with the zstd library:
 * copies and patches fed in several slice sizes, truncated and malformed input, wrong listed sizes
 * and hashes, window limits, unusable base paths, and reuse after a failure. Most cases go through
 * decoding, which writes the base into a temporary directory, opens the output file and calls
 * begin in its constructor; run then feeds slices and calls finish. Failures are matched by the
 * start of failure()'s text, so the reason the decoder gives is part of what is tested.
 */
#include "updater/zstd_decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "tests/support/test_support.h"
#include "updater/signing.h"

namespace {

// Two builds that share most of their bytes, as adjacent builds do.
std::string build(size_t size, int seed)
{
    std::string bytes(size, '\0');
    // Every call starts from the same state, so builds of different seeds share one byte stream
    // and differ only where the second loop writes, and in length.
    uint32_t state = 12345;
    for (size_t i = 0; i < size; i++) {
        state = state * 1103515245 + 12345;
        // Bytes stay within 0 to 63, so the seed values written below are values the stream also
        // produces.
        bytes[i] = (char)((state >> 16) & 0x3f);
    }
    // Writes the seed at every (1000 + seed)th byte from seed * 97 % 1000: seed 1 marks 97, 1098,
    // 2099 and on; seed 2 marks 194, 1196 and on. base_build and new_build therefore differ in
    // about one byte per thousand, plus new_build's extra 10000 bytes.
    for (size_t i = (size_t)seed * 97 % 1000; i < size; i += 1000 + (size_t)seed)
        bytes[i] = (char)seed;
    return bytes;
}

struct frame_options {
    int window_log = 0;  // 0: the level's
    bool pledge = true;  // the frame gives its content size
    int level = 3;
};

// With a prefix, the frame refers to the prefix's bytes, so decoding it needs exactly those bytes
// as the base.
std::string frame(const std::string& content, const std::string* prefix, const frame_options& options = {})
{
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.level);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    if (options.window_log)
        ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, options.window_log);
    if (prefix) {
        ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
        ZSTD_CCtx_refPrefix(context, prefix->data(), prefix->size());
    }
    if (options.pledge)
        ZSTD_CCtx_setPledgedSrcSize(context, content.size());
    // compressBound is the largest frame content can give, so the ZSTD_e_end call has room to
    // finish the frame, and a nonzero return means it did not.
    std::string out(ZSTD_compressBound(content.size()), '\0');
    ZSTD_outBuffer output = {&out[0], out.size(), 0};
    ZSTD_inBuffer input = {content.data(), content.size(), 0};
    // Given whole with its end, the input's size would be written anyway.
    if (!options.pledge)
        ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue);
    size_t left = ZSTD_compressStream2(context, &output, &input, ZSTD_e_end);
    EXPECT_EQ(left, 0u) << ZSTD_getErrorName(left);
    ZSTD_freeCCtx(context);
    out.resize(output.pos);
    return out;
}

std::string sha256(const std::string& bytes)
{
    char hex[zel_sha256_hex_length + 1];
    EXPECT_EQ(zel_sha256_hex(bytes.data(), bytes.size(), hex), 1);
    return hex;
}

// One decoding into dir's "download.tmp", the base (when given) written
// to dir's "base" first.
struct decoding {
    // The directory holds the base and the output for this one decoding only.
    temp_dir dir;
    zel_zstd_decoder decoder;
    int output = -1;
    int begun = 0;

    decoding(const std::string& result, const std::string* base, int64_t listed_size = -1,
             std::string listed_hash = "")
    {
        // The base must be on disk before begin, which checks and maps it.
        if (base)
            write_file(dir.file("base"), *base);
        output = open(dir.file("download.tmp").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(output, 0);
        // A negative listed_size or an empty listed_hash stands for the result's true size and
        // SHA-256, so rows set them only to test a mismatch; begun keeps begin's answer for run
        // and the tests.
        begun = decoder.begin(output, listed_size < 0 ? (int64_t)result.size() : listed_size,
                              (listed_hash.empty() ? sha256(result) : listed_hash).c_str(),
                              base ? dir.file("base").c_str() : nullptr, base ? (int64_t)base->size() : 0);
    }
    // begin leaves the descriptor with the caller, so it is closed here.
    ~decoding() { close(output); }

    // Feeds bytes in slices of step bytes (0: whole) and finishes.
    int run(const std::string& bytes, size_t step = 0)
    {
        // A failed begin makes run report failure without writing anything.
        if (!begun)
            return 0;
        if (step == 0)
            step = bytes.size() ? bytes.size() : 1;
        for (size_t at = 0; at < bytes.size(); at += step)
            if (!decoder.write(bytes.data() + at, std::min(step, bytes.size() - at)))
                return 0;
        return decoder.finish();
    }
    std::string result() { return read_file(dir.file("download.tmp")); }
};

const std::string base_build = build(200000, 1);
const std::string new_build = build(210000, 2);

}  // namespace

TEST(zstd_decoder, rebuilds_copies_and_patches_in_any_split)
{
    const std::string patch = frame(new_build, &base_build);
    const std::string copy = frame(new_build, nullptr);
    // Guards the fixture: unless the patch is far smaller than the copy, the patch rows would not
    // show the base being used.
    ASSERT_LT(patch.size(), copy.size() / 4) << "the fixture's builds are not alike enough";
    struct row {
        const char* name;
        std::string input;
        const std::string* base;
        std::string result;
    };
    const std::string empty;
    // The last two rows cover a zero-byte result and a zero-byte base file.
    const std::vector<row> rows = {
        {"patch", patch, &base_build, new_build},
        {"copy", copy, nullptr, new_build},
        {"copy of an empty file", frame(empty, nullptr), nullptr, empty},
        {"patch from an empty base", frame(new_build, &empty), &empty, new_build},
    };
    for (const row& r : rows) {
        // Slices of 1 and 7 bytes make the 18-byte header arrive across many writes; 0 feeds the
        // frame whole.
        for (size_t step : {(size_t)0, (size_t)1, (size_t)7, (size_t)4096}) {
            decoding d(r.result, r.base);
            EXPECT_EQ(d.run(r.input, step), 1) << r.name << ", slices of " << step << ": " << d.decoder.failure();
            EXPECT_EQ(d.decoder.produced(), (int64_t)r.result.size()) << r.name;
            EXPECT_TRUE(d.result() == r.result) << r.name << ", slices of " << step;
            // A success leaves failure() empty.
            EXPECT_STREQ(d.decoder.failure(), "") << r.name;
        }
    }
}

TEST(zstd_decoder, every_cut_of_a_frame_fails_and_says_so)
{
    const std::string patch = frame(new_build, &base_build);
    // Every cut within the first 40 bytes, which covers the header being gathered, then every 97th
    // byte; cut 0 is the empty input.
    for (size_t cut = 0; cut < patch.size(); cut += cut < 40 ? 1 : 97) {
        decoding d(new_build, &base_build);
        EXPECT_EQ(d.run(patch.substr(0, cut)), 0) << "cut at " << cut;
        // Any truncation, wherever it falls, gives this one reason rather than a decoding error.
        EXPECT_STREQ(d.decoder.failure(), "it ended before its frame did.") << "cut at " << cut;
    }
}

TEST(zstd_decoder, refuses_bad_frames_and_wrong_bases)
{
    const std::string patch = frame(new_build, &base_build);
    const std::string copy = frame(new_build, nullptr);
    std::string flipped = patch;
    // Flips one bit in the middle of the patch, which must be reported as undecodable.
    flipped[patch.size() / 2] ^= 0x20;
    std::string other_base = base_build;
    // A base of the right size that differs in a single bit.
    other_base[base_build.size() / 2] ^= 1;
    const std::string skippable("\x50\x2a\x4d\x18\x04\x00\x00\x00"
                                "abcd",
                                12);
    struct row {
        const char* name;
        std::string input;
        const std::string* base;
        int64_t listed_size;  // -1: the result's
        std::string listed_hash;
        const char* failure;  // the start of it
    };
    // An empty expected failure matches any reason, since every string starts with it; the
    // nonempty check below still requires one.
    const std::vector<row> rows = {
        {"corrupt byte", flipped, &base_build, -1, "", "it cannot be decoded: "},
        {"applied to another base of the same size", patch, &other_base, -1, "", ""},
        {"patch applied without its base", patch, nullptr, -1, "", ""},
        {"listed hash of other bytes", copy, nullptr, -1, sha256(base_build),
         "the result's SHA-256 is not the listed one."},
        {"listed size one short", copy, nullptr, (int64_t)new_build.size() - 1, "",
         "its frame gives a size of 210000 bytes, not the listed 209999."},
        {"listed size one long", copy, nullptr, (int64_t)new_build.size() + 1, "",
         "its frame gives a size of 210000 bytes, not the listed 210001."},
        {"frame without its size", frame(new_build, nullptr, {0, false, 3}), nullptr, -1, "",
         "its frame does not give its size."},
        {"bytes after the frame", copy + "x", nullptr, -1, "", "bytes follow its frame."},
        {"two frames", copy + copy, nullptr, -1, "", "bytes follow its frame."},
        {"skippable frame", skippable, nullptr, -1, "", "it is not a zstd frame."},
        {"gzip bytes", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + copy, nullptr, -1, "",
         "it is not a zstd frame."},
        {"nothing at all", "", nullptr, -1, "", "it ended before its frame did."},
    };
    for (const row& r : rows) {
        decoding d(new_build, r.base, r.listed_size, r.listed_hash);
        ASSERT_EQ(d.begun, 1) << r.name << ": " << d.decoder.failure();
        EXPECT_EQ(d.run(r.input), 0) << r.name;
        // rfind from position 0 returning 0 is a starts-with test.
        EXPECT_EQ(std::string(d.decoder.failure()).rfind(r.failure, 0), 0u) << r.name << ": " << d.decoder.failure();
        EXPECT_NE(std::string(d.decoder.failure()), "") << r.name;
        // Once failed, write keeps returning 0 whatever it is given.
        EXPECT_EQ(d.decoder.write("x", 1), 0) << r.name << ": a failed transfer took more bytes";
    }
}

// The window a frame asks for may pass the base's size by 8 MiB and not a
// byte more. A single-segment frame's window is its content size.
TEST(zstd_decoder, refuses_a_window_past_the_base_size_plus_8_mib)
{
    const std::string base = build(1000, 3);
    // 8388608 bytes, so a patch over this 1000-byte base may ask for a window of 8389608 bytes.
    const int64_t margin = zel_zstd_window_margin;
    struct row {
        const char* name;
        std::string result;
        const std::string* base;
        frame_options options;
        int accepted;
    };
    // The patch frames are single-segment, so their window is their content size: 8389608 bytes is
    // accepted, 8389609 is not. The copies have no base, so the limit is the margin itself: window
    // log 23 is exactly 8388608 bytes, and 24 passes it.
    const std::vector<row> rows = {
        {"patch window at the limit", std::string((size_t)(margin + 1000), 'p'), &base, {27, true, 1}, 1},
        {"patch window a byte past it", std::string((size_t)(margin + 1001), 'p'), &base, {27, true, 1}, 0},
        {"copy window of 8 MiB", std::string((size_t)margin + 5, 'c'), nullptr, {23, true, 1}, 1},
        {"copy window of 16 MiB", std::string((size_t)margin + 5, 'c'), nullptr, {24, true, 1}, 0},
    };
    for (const row& r : rows) {
        decoding d(r.result, r.base);
        EXPECT_EQ(d.run(frame(r.result, r.base, r.options)), r.accepted) << r.name << ": " << d.decoder.failure();
        // Only refused rows have a reason to check.
        if (!r.accepted) {
            EXPECT_NE(std::string(d.decoder.failure()).find("its frame asks for a window of"), std::string::npos)
                << r.name << ": " << d.decoder.failure();
        }
    }
}

TEST(zstd_decoder, takes_only_a_regular_base_of_the_listed_size)
{
    temp_dir dir;
    write_file(dir.file("base"), base_build);
    // A link to the real base, a FIFO and a directory, each of which begin must refuse; opening a
    // FIFO for reading with no writer would block, so a begin that waited on it would hang the
    // test.
    ASSERT_EQ(symlink(dir.file("base").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("directory").c_str(), 0700), 0);
    // The first row names the real file but lists a size one byte too large.
    struct {
        const char* name;
        std::string path;
        int64_t size;
    } rows[] = {
        {"size changed on disk", dir.file("base"), (int64_t)base_build.size() + 1},
        {"symbolic link", dir.file("link"), (int64_t)base_build.size()},
        {"FIFO (never waited on)", dir.file("fifo"), 0},
        {"directory", dir.file("directory"), 0},
        {"missing", dir.file("missing"), 0},
    };
    // One output file serves every row, since begin empties it each time.
    int output = open(dir.file("download.tmp").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(output, 0);
    for (const auto& r : rows) {
        zel_zstd_decoder decoder;
        EXPECT_EQ(decoder.begin(output, (int64_t)new_build.size(), sha256(new_build).c_str(), r.path.c_str(), r.size),
                  0)
            << r.name;
        // Every base problem is reported with the same opening words.
        EXPECT_EQ(std::string(decoder.failure()).rfind("its base ", 0), 0u) << r.name << ": " << decoder.failure();
    }
    close(output);
}

TEST(zstd_decoder, a_decoder_is_used_again_after_a_failure)
{
    const std::string copy = frame(new_build, nullptr);
    temp_dir dir;
    write_file(dir.file("copy.zst"), copy);
    write_file(dir.file("cut.zst"), copy.substr(0, copy.size() / 2));
    int output = open(dir.file("download.tmp").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(output, 0);
    // One decoder and one output descriptor go through three transfers in turn.
    zel_zstd_decoder decoder;
    const std::string hash = sha256(new_build);
    ASSERT_EQ(decoder.begin(output, (int64_t)new_build.size(), hash.c_str(), nullptr, 0), 1);
    // Half the frame: the transfer fails as truncated, and the next begin must still succeed.
    EXPECT_EQ(decoder.decode_file(dir.file("cut.zst").c_str()), 0);
    EXPECT_STREQ(decoder.failure(), "it ended before its frame did.");
    ASSERT_EQ(decoder.begin(output, (int64_t)new_build.size(), hash.c_str(), nullptr, 0), 1);
    // An input that cannot be opened fails before any bytes are fed, with its own reason.
    EXPECT_EQ(decoder.decode_file(dir.file("missing.zst").c_str()), 0);
    EXPECT_EQ(std::string(decoder.failure()).rfind("it cannot be opened: ", 0), 0u) << decoder.failure();
    ASSERT_EQ(decoder.begin(output, (int64_t)new_build.size(), hash.c_str(), nullptr, 0), 1);
    EXPECT_EQ(decoder.decode_file(dir.file("copy.zst").c_str()), 1) << decoder.failure();
    // The earlier reasons are gone once a transfer succeeds.
    EXPECT_STREQ(decoder.failure(), "");
    close(output);
    // Read after closing; the file holds exactly new_build despite the partial results written
    // into it before, because begin empties it first.
    EXPECT_TRUE(read_file(dir.file("download.tmp")) == new_build);
}
