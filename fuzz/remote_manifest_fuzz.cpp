// The remote manifest's inflate and line splitter, fed through the entry
// points the downloader calls (download_data_callback and
// download_progress_callback, in its order and in slices of at most 8192
// bytes) and judged by finish_list as fetch does, without a network. The body is either the input itself, taken as
// compressed bytes, or the input compressed here with a gzip, zlib or bare
// deflate wrapper (now and then followed by a second gzip member or stray
// bytes), so that the splitter sees arbitrary text. The outcome must match a
// reference: the whole body inflated at once with zlib, split at line feeds
// (lines cut at 5999 characters) and parsed line by line; the last line
// without its line feed counts when the stream is whole, whatever length
// was announced, and a stream cut short fails unless an entry arrived.
//
// Once per process, a gzip and a zlib bomb (a small body that inflates past
// the limit) must be abandoned in the very slice that passes the limit,
// taking the entries parsed before it along.
//
// Input: mode, extras, split seed (two bytes), body.

#include <zlib.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "updater/remote_manifest.h"

namespace {

// The downloader hands over at most this much body at a time.
const size_t slice_limit = 8192;
const size_t line_limit = 5999;

enum wrapper { as_is, gzip_wrapped, zlib_wrapped, bare_deflate };

std::string compress(const std::string& text, int window_bits, int level, int strategy)
{
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    FUZZ_CHECK(deflateInit2(&stream, level, Z_DEFLATED, window_bits, 8, strategy) == Z_OK);
    std::string out(deflateBound(&stream, (uLong)text.size()) + 64, '\0');
    stream.next_in = (Bytef*)text.data();
    stream.avail_in = (uInt)text.size();
    stream.next_out = (Bytef*)&out[0];
    stream.avail_out = (uInt)out.size();
    FUZZ_CHECK(deflate(&stream, Z_FINISH) == Z_STREAM_END);
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    return out;
}

// zlib over the whole body at once, as the object is meant to see it: the
// text up to the end of the first stream, and whether inflate failed.
struct inflated {
    std::string text;
    bool ended = false;  // the stream was read to its end, check included
    bool failed = false;
};

inflated reference_inflate(const std::string& body)
{
    inflated result;
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    FUZZ_CHECK(inflateInit2(&stream, 47) == Z_OK);
    stream.next_in = (Bytef*)body.data();
    stream.avail_in = (uInt)body.size();
    for (;;) {
        unsigned char block[65536];
        stream.next_out = block;
        stream.avail_out = sizeof(block);
        int status = inflate(&stream, Z_NO_FLUSH);
        result.text.append((const char*)block, sizeof(block) - stream.avail_out);
        if (status == Z_STREAM_END)
            result.ended = true;
        if (status == Z_STREAM_END || status == Z_BUF_ERROR)
            break;
        if (status != Z_OK) {
            result.failed = true;
            break;
        }
        if (result.text.size() > (size_t)remote_manifest_inflated_limit) {
            result.failed = true;
            break;
        }
    }
    inflateEnd(&stream);
    if (result.text.size() > (size_t)remote_manifest_inflated_limit)
        result.failed = true;
    return result;
}

struct expected_entry {
    std::string hash;
    int size;
    std::string name;
};

// Parses one line the way the splitter hands it over; false when it fails.
bool parse_into(const std::string& line, std::vector<expected_entry>& entries)
{
    zel_file_manifest_entry* entry = nullptr;
    if (!parse_manifest_line("downloaded data", line.c_str(), &entry))
        return false;
    if (entry) {
        entries.push_back({entry->hash, entry->size, entry->name});
        delete entry;
    }
    return true;
}

// The fetch result the reference predicts: the entry count or -1.
int reference_result(const std::string& body, std::vector<expected_entry>& entries)
{
    inflated text = reference_inflate(body);
    if (text.failed)
        return -1;
    std::string line;
    for (char c : text.text) {
        if (c != '\n') {
            if (line.size() < line_limit)
                line += c;
            continue;
        }
        if (!parse_into(line, entries))
            return -1;
        line.clear();
    }
    // The end of a whole stream ends its last line too; a cut stream may
    // have cut that line, and is of use only for what arrived whole.
    if (!text.ended)
        return entries.empty() ? -1 : (int)entries.size();
    if (!line.empty() && !parse_into(line, entries))
        return -1;
    return (int)entries.size();
}

struct progress_log {
    std::vector<std::pair<int, int>> calls;
    static void record(void* context, int received, int total)
    {
        ((progress_log*)context)->calls.push_back({received, total});
    }
};

// Plays the downloader: progress (0, total) before the first slice, then
// per slice the data callback and progress (received, total); a data
// callback that gives 0 aborts; then the list is judged. Returns what fetch
// would return, with the data callback's results in *results.
int play(http_fetch_remote_manifest_data& fetcher, const std::string& body, int total,
         const std::vector<size_t>& slices, std::vector<int>* results)
{
    FUZZ_CHECK(fetcher.reset() == 1);
    int received = 0;
    bool ok = true;
    size_t at = 0;
    for (size_t n : slices) {
        if (received == 0)
            fetcher.download_progress_callback(0, total);
        fuzz_block slice(body.data() + at, n);
        int result = fetcher.download_data_callback(slice.data(), (int)n);
        FUZZ_CHECK(result == 0 || result == 1);
        if (results)
            results->push_back(result);
        at += n;
        received += (int)n;
        fetcher.download_progress_callback(received, total);
        if (!result) {
            ok = false;
            break;
        }
    }
    int result = ok ? fetcher.finish_list() : -1;
    fetcher.end_inflater();
    return result;
}

std::vector<size_t> slices_of(size_t length, fuzz_random& random)
{
    std::vector<size_t> slices;
    for (size_t n : fuzz_pieces(length, random)) {
        for (; n > slice_limit; n -= slice_limit)
            slices.push_back(slice_limit);
        slices.push_back(n);
    }
    return slices;
}

// A body that inflates to just past the limit: one good entry, then a
// comment line that never ends (the splitter drops what passes its line
// buffer, so this costs no parsing).
void check_bomb(int window_bits)
{
    std::string text = "0123456789abcdef0123 5 client_1\n#";
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    FUZZ_CHECK(deflateInit2(&stream, 9, Z_DEFLATED, window_bits, 9, Z_RLE) == Z_OK);
    std::string body;
    std::string filler(1 << 20, 'x');
    size_t wanted = (size_t)remote_manifest_inflated_limit + (1 << 20);
    for (size_t fed = 0; fed <= wanted; fed += filler.size()) {
        const std::string& piece = fed == 0 ? text : filler;
        bool last = fed + filler.size() > wanted;
        stream.next_in = (Bytef*)piece.data();
        stream.avail_in = (uInt)piece.size();
        int status;
        do {
            unsigned char block[65536];
            stream.next_out = block;
            stream.avail_out = sizeof(block);
            status = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            body.append((const char*)block, sizeof(block) - stream.avail_out);
        } while (stream.avail_in > 0 || (last && status != Z_STREAM_END));
    }
    deflateEnd(&stream);

    // Inflated size after each slice, from zlib alone.
    std::vector<size_t> slices(body.size() / slice_limit, slice_limit);
    if (body.size() % slice_limit)
        slices.push_back(body.size() % slice_limit);
    z_stream reference;
    memset(&reference, 0, sizeof(reference));
    FUZZ_CHECK(inflateInit2(&reference, 47) == Z_OK);
    size_t inflated_total = 0;
    size_t passing_slice = slices.size();
    size_t at = 0;
    for (size_t i = 0; i < slices.size() && passing_slice == slices.size(); i++) {
        reference.next_in = (Bytef*)body.data() + at;
        reference.avail_in = (uInt)slices[i];
        at += slices[i];
        // As the object does: inflate until zlib can make no progress.
        int status;
        do {
            unsigned char block[65536];
            reference.next_out = block;
            reference.avail_out = sizeof(block);
            status = inflate(&reference, Z_NO_FLUSH);
            FUZZ_CHECK(status == Z_OK || status == Z_BUF_ERROR || status == Z_STREAM_END);
            inflated_total += sizeof(block) - reference.avail_out;
        } while (status == Z_OK);
        if (inflated_total > (size_t)remote_manifest_inflated_limit)
            passing_slice = i;
    }
    inflateEnd(&reference);
    FUZZ_CHECK(passing_slice < slices.size());

    http_fetch_remote_manifest_data fetcher;
    std::vector<int> results;
    FUZZ_CHECK(play(fetcher, body, (int)body.size(), slices, &results) == -1);
    FUZZ_CHECK(results.size() == passing_slice + 1 && results.back() == 0);
    FUZZ_CHECK(fetcher.count() == 0 && fetcher.first_entry() == nullptr);
}

}  // namespace

void fuzz_target_start_up()
{
    check_bomb(31);
    check_bomb(15);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_input in(data, size);
    uint8_t mode = in.byte();
    uint8_t extras = in.byte();
    uint32_t split_seed = in.u16();
    std::string input = in.rest();

    static const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    int level = (mode >> 4) % 10;
    int strategy = strategies[(mode >> 4) % 5];
    std::string body;
    switch ((wrapper)(mode & 3)) {
    case as_is:
        body = input;
        break;
    case gzip_wrapped:
        body = compress(input, 31, level, strategy);
        break;
    case zlib_wrapped:
        body = compress(input, 15, level, strategy);
        break;
    case bare_deflate:
        body = compress(input, -15, level, strategy);
        break;
    }
    if (extras & 1)
        body += compress("0123456789abcdef 1 second_member\n", 31, 6, Z_DEFAULT_STRATEGY);
    if (extras & 2)
        body += "\x1f\x8b trailing bytes";
    if (body.empty())
        return 0;

    // Announced length: exact, none, or more than the server sends before it
    // closes the connection.
    int total;
    switch ((mode >> 2) & 3) {
    case 1:
        total = -1;
        break;
    case 2:
        total = (int)body.size() + 1 + (extras >> 2);
        break;
    default:
        total = (int)body.size();
    }

    std::vector<expected_entry> expected;
    int expected_result = reference_result(body, expected);

    fuzz_random random(split_seed);
    std::vector<size_t> slices = slices_of(body.size(), random);
    http_fetch_remote_manifest_data fetcher;
    progress_log progress;
    fetcher.callback_context = &progress;
    fetcher.progress_callback = progress_log::record;
    int result = play(fetcher, body, total, slices, nullptr);
    FUZZ_CHECK(result == expected_result);
    if (result >= 0) {
        size_t i = 0;
        for (zel_file_manifest_entry* entry = fetcher.first_entry(); entry; entry = entry->next, i++) {
            FUZZ_CHECK(i < expected.size());
            FUZZ_CHECK(entry->hash == expected[i].hash && entry->size == expected[i].size &&
                       entry->name == expected[i].name);
        }
        FUZZ_CHECK(i == expected.size());
    }
    // Every progress call reaches the caller's sink unchanged.
    FUZZ_CHECK(!progress.calls.empty() && progress.calls[0] == std::make_pair(0, total));
    int received = 0;
    for (size_t i = 1; i < progress.calls.size(); i++) {
        received += (int)slices[i - 1];
        FUZZ_CHECK(progress.calls[i] == std::make_pair(received, total));
    }

    // A second fetch on the same object starts from nothing.
    fuzz_random again(split_seed + 1);
    FUZZ_CHECK(play(fetcher, body, total, slices_of(body.size(), again), nullptr) == expected_result);
    return 0;
}
