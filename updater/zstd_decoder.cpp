/*
 * Decodes one zstd frame straight into a shared memory mapping of the output file, optionally
 * against a base file mapped in as the frame's prefix, and hashes the result with SHA-256 as it
 * grows. begin checks the listed size and hash, maps the base and the preallocated output, and
 * resets the decoder. write then feeds the frame, holding back its first bytes until the header
 * has been judged, and finish checks that the frame ended at the listed size with the listed hash.
 * decode_file drives write and finish over a file. Any failure keeps the first reason, unmaps
 * everything and makes later calls return 0.
 */
#include "updater/zstd_decoder.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The frame header reader and the stable output buffer are in libzstd's
// advanced section. Debian's libzstd1 exports both, and a Debian release
// never changes its libzstd1's interface; the output buffer is what keeps
// the result out of the heap.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

namespace {

// Reason given for a frame whose output would run past the end of the mapping, whether zstd
// reports it as an error or the decoder stalls with the output full.
const char* const result_too_large = "it decodes past the listed size.";

size_t page_size()
{
    long size = sysconf(_SC_PAGESIZE);
    // Falls back to 4096 when sysconf gives no answer.
    return size > 0 ? (size_t)size : 4096;
}

}  // namespace

zel_zstd_decoder::zel_zstd_decoder()
    : context_(nullptr),
      open_(false),
      failed_(false),
      frame_done_(false),
      header_length_(0),
      header_checked_(false),
      result_size_(0),
      result_map_(nullptr),
      position_(0),
      hashed_(0),
      released_(0),
      base_map_(nullptr),
      base_size_(0)
{
    // The listed hash stays empty until begin copies in a checked one.
    result_sha256_[0] = 0;
}

zel_zstd_decoder::~zel_zstd_decoder()
{
    close_transfer();
    ZSTD_freeDCtx(context_);
}

int64_t zel_zstd_decoder::produced() const
{
    return (int64_t)position_;
}

// Also ends the transfer, so write and finish refuse until the next begin.
void zel_zstd_decoder::close_transfer()
{
    if (result_map_)
        munmap(result_map_, (size_t)result_size_);
    if (base_map_)
        munmap((void*)base_map_, base_size_);
    result_map_ = nullptr;
    base_map_ = nullptr;
    base_size_ = 0;
    open_ = false;
}

// Only the first reason is kept, so a later call that fails on the failed state does not hide the
// cause; it returns 0 so callers can return its result directly.
int zel_zstd_decoder::fail(const char* why, const char* detail)
{
    if (!failed_) {
        failure_.assign(why);
        if (detail)
            failure_.append(detail);
    }
    failed_ = true;
    close_transfer();
    return 0;
}

int zel_zstd_decoder::begin(int output_fd, int64_t result_size, const char* result_sha256, const char* base_path,
                            int64_t base_size)
{
    // Unmaps any previous transfer using its old size, before the fields below are reset.
    close_transfer();
    failure_.clear();
    failed_ = false;
    frame_done_ = false;
    header_length_ = 0;
    header_checked_ = false;
    position_ = hashed_ = released_ = 0;
    result_size_ = 0;
    // Sizes may run from 0 to 2147483647 bytes, and the hash must be SHA-256 hex; it is copied so
    // finish can compare against it.
    if (result_size < 0 || result_size > 2147483647 || !zel_is_sha256_hex(result_sha256))
        return fail("the listed size or SHA-256 of the result is not valid.");
    memcpy(result_sha256_, result_sha256, sizeof(result_sha256_));
    if (!digest_.reset())
        return fail("the SHA-256 digest failed.");

    if (base_path) {
        // O_NONBLOCK: a FIFO planted under the base's name is opened and
        // refused, never waited on.
        int base_fd = open(base_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat info;
        if (base_fd < 0)
            return fail("its base cannot be opened: ", strerror(errno));
        // The base must be a regular file of exactly base_size bytes; a negative base_size is
        // refused here too.
        if (fstat(base_fd, &info) != 0 || !S_ISREG(info.st_mode) || (int64_t)info.st_size != base_size ||
            base_size < 0) {
            close(base_fd);
            return fail("its base is not a regular file of the listed size.");
        }
        // An empty base maps nothing, so base_map_ stays null and no prefix is referenced below.
        if (base_size > 0) {
            void* map = mmap(nullptr, (size_t)base_size, PROT_READ, MAP_PRIVATE, base_fd, 0);
            if (map == MAP_FAILED) {
                int saved = errno;
                close(base_fd);
                return fail("its base cannot be mapped: ", strerror(saved));
            }
            base_map_ = (const unsigned char*)map;
            base_size_ = (size_t)base_size;
        }
        // The mapping stays valid after its descriptor is closed.
        close(base_fd);
    }

    struct stat output;
    if (fstat(output_fd, &output) != 0 || !S_ISREG(output.st_mode))
        return fail("the output is not a regular file.");
    // The output is emptied and then preallocated to the full result, so a full disk fails here
    // with a reason rather than while zstd writes into the mapping.
    if (ftruncate(output_fd, 0) != 0)
        return fail("the output cannot be emptied: ", strerror(errno));
    // An empty result maps nothing; decode_piece then gives zstd a zero-length buffer.
    if (result_size > 0) {
        // posix_fallocate returns its error instead of setting errno.
        int error = posix_fallocate(output_fd, 0, (off_t)result_size);
        if (error != 0)
            return fail("the output cannot take the result: ", strerror(error));
        void* map = mmap(nullptr, (size_t)result_size, PROT_READ | PROT_WRITE, MAP_SHARED, output_fd, 0);
        if (map == MAP_FAILED)
            return fail("the output cannot be mapped: ", strerror(errno));
        result_map_ = (unsigned char*)map;
    }
    result_size_ = result_size;

    // The context is kept across transfers and reset below, which clears the previous prefix and
    // parameters.
    if (!context_)
        context_ = ZSTD_createDCtx();
    if (!context_)
        return fail("the decoder cannot be made: out of memory.");
    // The window is judged from the frame header below, against the base;
    // zstd's own ceiling (128 MiB by default) would refuse large bases.
    ZSTD_bounds window = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
    // With the stable output buffer, every call must pass the same buffer and size, with the
    // position left where zstd put it; decode_piece keeps to this.
    if (ZSTD_isError(ZSTD_DCtx_reset(context_, ZSTD_reset_session_and_parameters)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, window.upperBound)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(context_, ZSTD_d_stableOutBuffer, 1)) ||
        (base_map_ && ZSTD_isError(ZSTD_DCtx_refPrefix(context_, base_map_, base_size_))))
        return fail("the decoder cannot be set up.");
    open_ = true;
    return 1;
}

int zel_zstd_decoder::check_header()
{
    ZSTD_frameHeader header;
    // Returns 0 once the header is whole, the number of bytes still needed before then, or an
    // error.
    size_t needed = ZSTD_getFrameHeader(&header, header_, header_length_);
    if (ZSTD_isError(needed))
        return fail("it is not a zstd frame.");
    if (needed > 0)
        return 1;  // more bytes to come
    header_checked_ = true;
    char numbers[160];
    if (header.frameType != ZSTD_frame)
        return fail("it is not a zstd frame.");
    // A frame that names a dictionary is refused; the base goes in as a prefix, never as a
    // dictionary.
    if (header.dictID != 0)
        return fail("its frame asks for a dictionary.");
    if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN)
        return fail("its frame does not give its size.");
    if (header.frameContentSize != (unsigned long long)result_size_) {
        snprintf(numbers, sizeof(numbers), "its frame gives a size of %llu bytes, not the listed %lld.",
                 header.frameContentSize, (long long)result_size_);
        return fail(numbers);
    }
    // With a 100 MiB base, a window of up to 108 MiB passes; without a base, the ceiling is the 8
    // MiB margin alone.
    if (header.windowSize > (unsigned long long)base_size_ + zel_zstd_window_margin) {
        snprintf(numbers, sizeof(numbers),
                 "its frame asks for a window of %llu bytes, more than %llu (the base's size plus 8 MiB).",
                 header.windowSize, (unsigned long long)base_size_ + zel_zstd_window_margin);
        return fail(numbers);
    }
    return 1;
}

int zel_zstd_decoder::write(const void* bytes, size_t length)
{
    if (!open_ || failed_)
        return 0;
    const unsigned char* at = (const unsigned char*)bytes;
    // Header bytes are collected until the header can be judged; once it passes, all the buffered
    // bytes are decoded first and then the rest of this call's input, which keeps the stream in
    // order.
    if (!header_checked_) {
        size_t take = sizeof(header_) - header_length_;
        if (take > length)
            take = length;
        memcpy(header_ + header_length_, at, take);
        header_length_ += take;
        at += take;
        length -= take;
        if (!check_header())
            return 0;
        if (!header_checked_)
            return 1;
        if (!decode(header_, header_length_))
            return 0;
    }
    return decode(at, length);
}

int zel_zstd_decoder::decode(const unsigned char* bytes, size_t length)
{
    // A few bytes of a frame can stand for a whole block of result, so the
    // input goes in small pieces and the pages are released between them.
    for (size_t at = 0; at < length; at += zel_zstd_input_piece) {
        size_t piece = length - at < (size_t)zel_zstd_input_piece ? length - at : (size_t)zel_zstd_input_piece;
        if (!decode_piece(bytes + at, piece))
            return 0;
        release_pages();
    }
    return 1;
}

int zel_zstd_decoder::decode_piece(const unsigned char* bytes, size_t length)
{
    // Any input after the frame has ended is refused.
    if (frame_done_)
        return fail("bytes follow its frame.");
    // The stable output buffer is the whole result: zstd writes into the
    // mapping and reads its window back from it.
    static unsigned char no_result;
    // no_result gives zstd a valid pointer for an empty result; the position carries over from
    // earlier pieces.
    ZSTD_outBuffer out = {result_map_ ? result_map_ : &no_result, (size_t)result_size_, position_};
    ZSTD_inBuffer in = {bytes, length, 0};
    while (in.pos < in.size) {
        size_t before_in = in.pos, before_out = out.pos;
        size_t result = ZSTD_decompressStream(context_, &out, &in);
        // position_ follows the output even on error, so produced() counts what was written.
        position_ = out.pos;
        if (ZSTD_isError(result))
            return ZSTD_getErrorCode(result) == ZSTD_error_dstSize_tooSmall
                       ? fail(result_too_large)
                       : fail("it cannot be decoded: ", ZSTD_getErrorName(result));
        // Only the new bytes, from hashed_ to position_, go into the digest, so each byte is
        // hashed once.
        if (position_ > hashed_ && !digest_.update(result_map_ + hashed_, position_ - hashed_))
            return fail("the SHA-256 digest failed.");
        hashed_ = position_;
        if (result == 0) {
            frame_done_ = true;
            if (in.pos < in.size)
                return fail("bytes follow its frame.");
            break;
        }
        // Neither input nor output moved: a full output means the frame wants more than the listed
        // size.
        if (in.pos == before_in && out.pos == before_out)
            return fail(out.pos == out.size ? result_too_large : "it cannot be decoded: no progress.");
    }
    return 1;
}

void zel_zstd_decoder::release_pages()
{
    // Runs only after zel_zstd_release_step more bytes have been produced since the last release.
    if (position_ - released_ < (size_t)zel_zstd_release_step)
        return;
    // Dirty pages of a shared file mapping stay in the page cache, and zstd
    // faults back in whatever it reads again.
    size_t behind = position_ & ~(page_size() - 1);
    if (behind > 0)
        madvise(result_map_, behind, MADV_DONTNEED);
    if (base_map_)
        madvise((void*)base_map_, base_size_, MADV_DONTNEED);
    released_ = position_;
}

int zel_zstd_decoder::finish()
{
    if (!open_ || failed_)
        return fail("the transfer was not open.");
    if (!frame_done_)
        return fail("it ended before its frame did.");
    char sha256[zel_sha256_hex_length + 1];
    // The size must match exactly; finishing the digest also gives the hex string to compare.
    if ((int64_t)position_ != result_size_ || !digest_.finish(sha256))
        return fail("the SHA-256 digest failed.");
    // Unmapped before the hash comparison, so the mapping is gone whether or not the hash matches.
    close_transfer();
    if (strcmp(sha256, result_sha256_) != 0)
        return fail("the result's SHA-256 is not the listed one.");
    return 1;
}

int zel_zstd_decoder::decode_file(const char* input_path)
{
    if (!open_ || failed_)
        return fail("the transfer was not open.");
    // O_NONBLOCK keeps the open from waiting on a FIFO; O_NOFOLLOW refuses a symbolic link at the
    // path.
    int fd = open(input_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return fail("it cannot be opened: ", strerror(errno));
    unsigned char buffer[zel_zstd_read_size];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof(buffer));
        // Interrupted reads are retried.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            int saved = errno;
            close(fd);
            return fail("it cannot be read: ", strerror(saved));
        }
        // Stops at end of file or when write refuses; finish then reports the first reason
        // recorded, since fail keeps it.
        if (got == 0 || !write(buffer, (size_t)got))
            break;
    }
    close(fd);
    return finish();
}
