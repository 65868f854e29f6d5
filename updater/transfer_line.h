#ifndef BRIMVALE_UPDATER_TRANSFER_LINE_H
#define BRIMVALE_UPDATER_TRANSFER_LINE_H

#include <stdint.h>

#include "base/string_buffer.h"

// Smaller ways to fetch a listed file: a zstd-compressed copy of it, or a
// zstd patch that rebuilds it from an older build the player may hold. The
// server's list names them in comment lines, which launchers that know
// nothing of them skip, and which a signed list signs with the rest:
//
//   # zstd-copy NAME SIZE SHA256 COPY_NAME COPY_SIZE COPY_SHA256
//   # zstd-patch NAME SIZE SHA256 BASE_NAME BASE_SIZE BASE_SHA256 PATCH_NAME PATCH_SIZE PATCH_SHA256
//
// NAME, SIZE and SHA256 are those of the list's entry that the transfer
// makes; BASE_* those of the build the patch starts from, as the list gave
// them when it was published; the last three those of the file fetched.
// Fields are separated by one space; sizes are decimal digits up to
// 2147483647, hashes 64 lowercase hexadecimal digits, names 1 to 255 of
// the characters a published name may hold (letters, digits, ".", "_", "-"
// and "+"), never "." or "..".

enum {
    zel_transfer_name_max = 255,  // a file name's limit on Linux file systems
    zel_transfer_size_max = 2147483647,
    zel_transfer_hash_length = 64,
    // Longest line written: the keyword, three names, three sizes, three hashes.
    zel_transfer_line_max = 16 + 3 * (zel_transfer_name_max + 1) + 3 * 11 + 3 * (zel_transfer_hash_length + 1),
};

enum zel_transfer_kind {
    zel_transfer_malformed = -1,  // begins like a transfer line but is not a valid one
    zel_transfer_none = 0,        // any other line
    zel_transfer_copy = 1,
    zel_transfer_patch = 2,
};

extern const char* const zel_transfer_copy_prefix;   // "# zstd-copy "
extern const char* const zel_transfer_patch_prefix;  // "# zstd-patch "

// One parsed line. A plain value: copies are independent.
struct zel_transfer_line {
    int kind;  // zel_transfer_copy or zel_transfer_patch
    // The list entry the transfer makes.
    char name[zel_transfer_name_max + 1];
    int64_t size;
    char sha256[zel_transfer_hash_length + 1];
    // Patches only (empty and 0 for a copy): the build it starts from.
    char base_name[zel_transfer_name_max + 1];
    int64_t base_size;
    char base_sha256[zel_transfer_hash_length + 1];
    // What is fetched: the compressed copy or the patch.
    char fetch_name[zel_transfer_name_max + 1];
    int64_t fetch_size;
    char fetch_sha256[zel_transfer_hash_length + 1];
};

// Classifies one list line (without its newline). For a copy or a patch
// line *line is filled; for a malformed one *problem (when not null) says
// what is wrong, as a lower-case phrase ending in a full stop. Lines that
// do not begin with either prefix are zel_transfer_none, so an unknown kind
// a later publisher may add stays a comment.
int zel_parse_transfer_line(const char* text, zel_transfer_line* line, const char** problem);

// Appends line's text and a newline to out. 1 on success; 0 (out untouched)
// when a field would not read back as it is (a name, size or hash outside
// the rules above, a copy with a base, a line too long for out).
int zel_format_transfer_line(const zel_transfer_line& line, quon_string_buffer& out);

// True when name may stand in a transfer line.
bool zel_transfer_name_is_valid(const char* name);

#endif
