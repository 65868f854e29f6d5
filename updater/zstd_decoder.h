#ifndef BRIMVALE_UPDATER_ZSTD_DECODER_H
#define BRIMVALE_UPDATER_ZSTD_DECODER_H

#include <stddef.h>
#include <stdint.h>

#include "base/string_buffer.h"
#include "updater/signing.h"

// Every fixed size of the decoder.
enum {
    // A frame may ask for a window of at most the base's size plus this
    // (a compressed copy has no base): more would mean a frame that this
    // decoder was never meant to take.
    zel_zstd_window_margin = 8 * 1024 * 1024,
    // Each time the result grows by this much, the pages of the result and
    // of the base that the process has touched go back to the page cache,
    // so its resident memory stays near this figure whatever the sizes.
    zel_zstd_release_step = 8 * 1024 * 1024,
    // Input is decoded this many bytes at a time: a block of at most
    // 128 KiB of result takes 4 bytes at the least, so one piece makes at
    // most 8 MiB between two releases.
    zel_zstd_input_piece = 256,
    // The start of a frame is gathered to this length (the largest frame
    // header) before it is judged.
    zel_zstd_header_max = 18,
    // decode_file reads its input in pieces of this size.
    zel_zstd_read_size = 65536,
};

struct ZSTD_DCtx_s;

// Rebuilds one file from one zstd frame: a compressed copy of it, or a
// patch made with an older build as its prefix. The compressed bytes come
// in any split, from wherever the caller has them (a finished download, or
// a transfer as it arrives); the result is written in place into a file the
// caller opened, which is sized first and then filled through a shared
// mapping, and the base is mapped read-only, so neither is ever held in the
// heap. The SHA-256 of the result is taken as it is produced.
//
// Nothing is logged: after a failure, failure() holds the reason for the
// caller's one report. A result is good only when finish() returned 1;
// until then the output file may hold anything.
class zel_zstd_decoder {
public:
    zel_zstd_decoder();
    ~zel_zstd_decoder();
    zel_zstd_decoder(const zel_zstd_decoder&) = delete;
    zel_zstd_decoder& operator=(const zel_zstd_decoder&) = delete;

    // Starts one result of result_size bytes (0 to 2147483647) whose SHA-256
    // must be result_sha256. output_fd: a regular file open for reading and
    // writing; the caller keeps it, and it is emptied and then given
    // result_size bytes (space taken at once, so a full disk fails here and
    // never while writing). base_path: null for a compressed copy; for a
    // patch, the build it starts from, which must be a regular file of
    // base_size bytes (never a link followed, never a FIFO waited on). 1 on
    // success; 0 with failure() set. A transfer already open is dropped.
    int begin(int output_fd, int64_t result_size, const char* result_sha256, const char* base_path,
              int64_t base_size);
    // Compressed bytes. 1 to go on; 0 once the transfer has failed (later
    // calls do nothing and return 0).
    int write(const void* bytes, size_t length);
    // Ends the transfer. 1 when exactly one frame arrived whole with nothing
    // after it and the result has result_size bytes and result_sha256; 0
    // otherwise, with failure() set. The mappings are gone either way.
    int finish();
    // Feeds the whole file at input_path (never a link followed) and
    // finishes: finish()'s result, or 0 when the file cannot be read.
    int decode_file(const char* input_path);

    // Why the transfer failed: a lower-case phrase ending in a full stop;
    // empty while it has not.
    const char* failure() const { return failure_.c_str(); }
    // Bytes of the result written so far.
    int64_t produced() const;

private:
    int fail(const char* why, const char* detail = nullptr);
    int check_header();
    int decode(const unsigned char* bytes, size_t length);
    int decode_piece(const unsigned char* bytes, size_t length);
    void release_pages();
    void close_transfer();

    ZSTD_DCtx_s* context_;
    zel_sha256_stream digest_;
    quon_string_buffer failure_;
    bool open_;
    bool failed_;
    bool frame_done_;
    // The first bytes of the frame, until its header has been judged.
    unsigned char header_[zel_zstd_header_max];
    size_t header_length_;
    bool header_checked_;
    int64_t result_size_;
    char result_sha256_[zel_sha256_hex_length + 1];
    unsigned char* result_map_;
    size_t position_;
    size_t hashed_;
    size_t released_;
    const unsigned char* base_map_;
    size_t base_size_;
};

#endif
