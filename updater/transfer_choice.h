#ifndef BRIMVALE_UPDATER_TRANSFER_CHOICE_H
#define BRIMVALE_UPDATER_TRANSFER_CHOICE_H

#include <stdint.h>

#include "updater/transfer_line.h"

// How one file that must be fetched travels: a patch from a build the
// player holds, else the compressed copy, else the plain file. The choice
// alone, over plain values; the caller gathers them, logs and fetches.

// What the player holds under the base name of one patch line.
struct zel_base_record {
    const char* recorded_hash;  // the local manifest's hash for the name; null when it records none
    int64_t recorded_size;      // the local manifest's size for the name
    int64_t size_on_disk;       // the file's size under the executables directory; -1 when no regular file
};

// The order to try: patch, then copy, then the plain file. Either pointer
// is null when it has no candidate; both point into the caller's lines.
struct zel_transfer_plan {
    const zel_transfer_line* patch;
    const zel_transfer_line* copy;
};

// The plan for the list entry (name, size, hash). lines holds count parsed
// transfer lines of the list, for any files; bases[i] describes the base of
// lines[i] and is read for patch lines only (bases may be null when no line
// is a patch).
//
// A line counts only when it makes exactly this entry: its name, its size
// and its SHA-256 equal the entry's (so an entry whose hash is no SHA-256
// is always fetched plain). A copy counts when it is smaller than the file;
// the smallest is taken. A patch counts when the local manifest records its
// base with the line's base hash and size and the file on disk has that
// size too, and when it is smaller than the copy taken (or the file when
// there is none); the smallest is taken. Ties go to the earlier line.
zel_transfer_plan zel_choose_transfer(const char* name, int64_t size, const char* hash,
                                      const zel_transfer_line* lines, const zel_base_record* bases, int count);

#endif
