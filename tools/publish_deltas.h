#ifndef BRIMVALE_TOOLS_PUBLISH_DELTAS_H
#define BRIMVALE_TOOLS_PUBLISH_DELTAS_H

#include <stdint.h>

#include "base/containers.h"
#include "base/string_buffer.h"

// Every fixed figure of the compressed copies and patches.
enum {
    // libzstd's level for both: publishing is done once, fetching often.
    release_zstd_level = 19,
    // A build new to the list gets a patch from each of this many next
    // older builds of its kind (ordinary or beta).
    release_patch_bases = 3,
    // A copy has no base to reach back into: this window (8 MiB) is what
    // launchers take without one.
    release_copy_window_log = 23,
};

typedef void (*release_message_callback)(void* context, const char* text);

struct zel_file_manifest_entry;

// One build of the list being published, in list order. path, sha256 and
// size are those of the bytes the list vouches for (its staged copy or the
// file already in place); they may be null and 0 for plan.
struct release_build {
    const char* name;
    const char* path;
    const char* sha256;
    int64_t size;
    bool new_to_list;
};

// The compressed copies and patches of a release, beside its builds in the
// download directory, and the list lines that name them:
//
//   BUILD.zst                     the build compressed (every build)
//   BUILD.patch-from-BASE.zst     the build as a patch from BASE, an older
//                                 build of its kind (builds new to the list)
//
// Each is libzstd's work (level 19; a patch takes its base as prefix, with
// long-distance matching and a window that covers the base) and is checked
// by decoding it as launchers do before it is listed. A published name
// never takes other bytes: a file of that name already in the download
// directory is kept when it rebuilds its build exactly, and otherwise left
// alone and not listed. A copy no smaller than its build, and a patch no
// smaller than the copy, are not listed either. Nothing here is ever a
// reason not to publish: a file that cannot be made is reported and left
// out, and launchers fetch the build as before.
class release_deltas {
public:
    release_deltas();
    ~release_deltas();  // removes whatever is still staged
    release_deltas(const release_deltas&) = delete;
    release_deltas& operator=(const release_deltas&) = delete;

    // Decides which files the release gets from its builds (list order)
    // and the published list's entries (whose names are taken too), each
    // name checked with check_name (null: any). Replaces an earlier plan.
    void plan(const release_build* builds, int count, const zel_file_manifest_entry* published,
              const char* download_dir, const char* (*check_name)(const char* name));
    // The planned files, for a dry run: name, the build it makes, its base
    // (null for a copy), and whether the download directory has a file of
    // that name already.
    int count() const { return items_.count(); }
    const char* name(int index) const;
    const char* build_name(int index) const;
    const char* base_name(int index) const;
    bool present(int index) const;

    // Makes every planned file beside its final name (or checks the one in
    // place), builds as plan saw them but with their bytes' paths, hashes
    // and sizes. 1, or 0 after an error report when nothing can go on (out
    // of memory); a single file that fails is a notice.
    int stage(const release_build* builds, int count);
    // Appends the list lines of the build named build (none when it has no
    // listed file), each ended by a newline.
    void append_lines(const char* build, quon_string_buffer& out) const;
    // Renames the staged files into place. 1, or 0 after an error report
    // (the files before the failing one are in place, unlisted).
    int commit();
    // Removes the staged files.
    void discard();

    void* callback_context;
    release_message_callback error_callback;
    release_message_callback notice_callback;

private:
    struct item;

    item* at(int index) const { return (item*)items_.get(index); }
    void clear();
    void notice(const char* text, const char* name, const char* why);
    bool name_taken(const char* name, int before, const release_build* builds, int count,
                    const zel_file_manifest_entry* published) const;
    int make(item* file, const release_build& build, const release_build* base);
    bool rebuilds(item* file, const char* path, const release_build& build, const release_build* base);
    bool measure(item* file, const char* path);

    quon_pointer_array items_;
    char* download_dir_;
};

#endif
