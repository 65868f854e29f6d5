/*
 * Plans, makes, checks and publishes the compressed copies and patches of a release's builds. plan
 * walks the builds in list order and records one item per acceptable file name, noting whether the
 * download directory already holds a file of that name. stage then fills each item's list line,
 * compresses each missing file into a staged replacement beside its target, and decodes each file
 * into a scratch file the way launchers would. A file stays listed only when it rebuilds its build
 * and is smaller than what it stands in for. append_lines reads the listed items; commit renames
 * staged files onto their targets, and discard, clear or the destructor unlink whatever is still
 * staged.
 */
#include "tools/publish_deltas.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>

#include "base/file_utils.h"
#include "updater/file_manifest.h"
#include "updater/signing.h"
#include "updater/transfer_line.h"
#include "updater/zstd_decoder.h"

// One planned file. build and base are indexes into the builds array given to plan, and they must
// still index the array that stage later receives.
struct release_deltas::item {
    char name[zel_transfer_name_max + 1];
    int build;  // index of the build it makes
    int base;   // index of the build a patch starts from; -1 for the copy
    char build_name[zel_transfer_name_max + 1];
    char base_name[zel_transfer_name_max + 1];
    // The final path in the download directory, owned by the item and freed by clear.
    char* target_path;
    char* staged_path;  // made and not yet renamed; null otherwise
    bool present;       // the download directory had a file of this name when planned
    bool listed;        // checked, and smaller than what it stands in for
    // Rebuilt by stage for every item; fetch_size and fetch_sha256 are set only once measure
    // succeeds.
    zel_transfer_line line;
};

namespace {

// Set with fchmod on the made file before the file is renamed into place.
const int published_file_mode = 0644;
const char* const copy_suffix = ".zst";
// Sits between the build's name and the base's name; copy_suffix then ends both kinds of name.
const char* const patch_infix = ".patch-from-";

// A build counts as beta when the text "beta" appears anywhere in its name, compared
// case-sensitively; plan pairs a patch only with bases on the same side of this test.
bool is_beta(const char* name)
{
    return strstr(name, "beta") != nullptr;
}

// A read-only mapping of a whole file; empty for an empty file.
struct mapped_file {
    const unsigned char* bytes = nullptr;
    size_t size = 0;
    bool ok = false;

    // A null path maps nothing, successfully.
    explicit mapped_file(const char* path)
    {
        ok = !path;
        if (!path)
            return;
        // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps open from waiting on a FIFO; the
        // fstat check then turns away anything that is not a regular file.
        int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat info;
        if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            if (fd >= 0)
                close(fd);
            return;
        }
        size = (size_t)info.st_size;
        // Mapping zero bytes fails, so an empty file keeps null bytes and still counts as mapped.
        if (size > 0) {
            void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            bytes = map == MAP_FAILED ? nullptr : (const unsigned char*)map;
        }
        // The mapping outlives the descriptor, so the descriptor can be closed at once.
        close(fd);
        // ok stays false when open, fstat or mmap failed, and also for a file that is not regular.
        ok = size == 0 || bytes != nullptr;
    }
    ~mapped_file()
    {
        if (bytes)
            munmap((void*)bytes, size);
    }
    mapped_file(const mapped_file&) = delete;
    mapped_file& operator=(const mapped_file&) = delete;
};

// The window of a patch: one that covers the base and the build, so that
// every part of the base stays in reach; but a frame may ask launchers for
// no more than the base's size plus zel_zstd_window_margin, and a frame
// whose window holds its whole result asks for the result's size.
int patch_window_log(int64_t base_size, int64_t size)
{
    // Example: with a base of 3 MiB and a build of 3 MiB that fits within the base plus the
    // margin, whole holds and reach is 6 MiB. The loop then stops at the first power of two at or
    // above 6 MiB, which is log 23 (8 MiB).
    ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
    int64_t reach = base_size + size;
    bool whole = size <= base_size + zel_zstd_window_margin;
    // A build larger than the base plus the margin caps reach at that sum.
    if (!whole)
        reach = base_size + zel_zstd_window_margin;
    int log = bounds.lowerBound;
    while (log < bounds.upperBound && ((int64_t)1 << log) < reach)
        log++;
    // A capped reach is rounded down instead of up, so the window never passes the cap. Example: a
    // cap of 12 MiB leaves the loop at 24 (16 MiB) and is stepped back to 23. A cap that is
    // exactly a power of two is kept as it is.
    if (!whole && ((int64_t)1 << log) > reach)
        log--;
    return log;
}

// libzstd's parameters for a copy (base_size -1) or a patch from prefix.
bool configure(ZSTD_CCtx* context, int64_t base_size, int64_t size, const mapped_file& prefix)
{
    // Level and checksum apply to both kinds of file. A copy then sets only its fixed window. A
    // patch adds long-distance matching, the derived window and the base as prefix.
    bool ok = !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, release_zstd_level)) &&
              !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1));
    if (base_size < 0)
        return ok && !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, release_copy_window_log));
    // libzstd references the prefix and does not copy it, and the prefix applies to the next frame
    // only. prefix's mapping must therefore stay alive through the ZSTD_compress2 call in make.
    return ok && !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1)) &&
           !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, patch_window_log(base_size, size))) &&
           !ZSTD_isError(ZSTD_CCtx_refPrefix(context, prefix.bytes, prefix.size));
}

// Flushes, syncs and closes a made file; 1 when every step succeeded,
// else 0 with errno set.
int close_durably(FILE* out)
{
    // fsync runs only when fflush succeeded. fclose runs in every case, so the FILE is always
    // released, and the errno of the first failing step is the one kept.
    int ok = fflush(out) == 0 && fsync(fileno(out)) == 0;
    int saved = errno;
    if (fclose(out) != 0 && ok) {
        ok = 0;
        saved = errno;
    }
    // A failure that left errno at 0 reports EIO, so a caller's strerror never reads success.
    errno = ok ? 0 : (saved ? saved : EIO);
    return ok;
}

// An unnamed file on the download directory's file system, for results
// that are only checked; -1 on failure.
int open_scratch(const char* dir)
{
    // O_TMPFILE gives a file with no name in the directory, so nothing is left behind; the call
    // fails where the file system does not support it, hence the fallback.
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    // mkostemp replaces the X's with a unique name, and the name is unlinked at once, so this file
    // also vanishes when it is closed.
    char path[] = "/tmp/brimvale-publish-XXXXXX";
    fd = mkostemp(path, O_CLOEXEC);
    if (fd >= 0)
        unlink(path);
    return fd;
}

}  // namespace

release_deltas::release_deltas()
    : callback_context(nullptr), error_callback(nullptr), notice_callback(nullptr), items_(16), download_dir_(nullptr)
{
}

release_deltas::~release_deltas()
{
    clear();
}

// discard runs first, unlinking staged files while their paths are still held. Each item and its
// target path are then freed and download_dir_ is dropped, which leaves the object ready for a new
// plan.
void release_deltas::clear()
{
    discard();
    for (int i = 0; i < items_.count(); i++) {
        free(at(i)->target_path);
        delete at(i);
    }
    items_.clear();
    free(download_dir_);
    download_dir_ = nullptr;
}

// Builds "<text> '<name>': <why>" and passes it to notice_callback; without a callback, notices
// are dropped.
void release_deltas::notice(const char* text, const char* name, const char* why)
{
    if (!notice_callback)
        return;
    quon_string_buffer line;
    line.append(text);
    line.append(" '");
    line.append(name);
    line.append("': ");
    line.append(why);
    notice_callback(callback_context, line.c_str());
}

const char* release_deltas::name(int index) const
{
    return at(index) ? at(index)->name : nullptr;
}

const char* release_deltas::build_name(int index) const
{
    return at(index) ? at(index)->build_name : nullptr;
}

const char* release_deltas::base_name(int index) const
{
    // A copy has base -1 and a zeroed base_name, and is reported as null.
    return at(index) && at(index)->base >= 0 ? at(index)->base_name : nullptr;
}

bool release_deltas::present(int index) const
{
    return at(index) && at(index)->present;
}

// A name collides with any build's name, with any entry of the published list, or with an item
// planned before index before. plan passes items_.count(), so each candidate is tested against
// every item already planned, and no two planned files share a name.
bool release_deltas::name_taken(const char* name, int before, const release_build* builds, int count,
                                const zel_file_manifest_entry* published) const
{
    for (int i = 0; i < count; i++)
        if (strcmp(builds[i].name, name) == 0)
            return true;
    for (const zel_file_manifest_entry* entry = published; entry; entry = entry->next)
        if (strcmp(entry->name, name) == 0)
            return true;
    for (int i = 0; i < before; i++)
        if (strcmp(at(i)->name, name) == 0)
            return true;
    return false;
}

void release_deltas::plan(const release_build* builds, int count, const zel_file_manifest_entry* published,
                          const char* download_dir, const char* (*check_name)(const char* name))
{
    clear();
    // A null directory is kept as an empty string, so download_dir_ is always a string for
    // zel_join_path.
    download_dir_ = strdup(download_dir ? download_dir : "");
    quon_string_buffer name;
    quon_string_buffer path;
    for (int i = 0; i < count; i++) {
        // The copy first, then the patches from the next older builds of
        // the same kind, nearest first.
        int candidates[1 + release_patch_bases];
        int candidate_count = 0;
        candidates[candidate_count++] = -1;
        // The test candidate_count <= release_patch_bases allows the copy plus at most
        // release_patch_bases bases. Example with 3 bases: for ordinary builds 0, 1, 3 and 4 and a
        // beta build 2, build 0 gets the candidates -1, 1, 3 and 4.
        for (int j = i + 1; j < count && candidate_count <= release_patch_bases; j++)
            if (is_beta(builds[j].name) == is_beta(builds[i].name))
                candidates[candidate_count++] = j;
        for (int c = 0; c < candidate_count; c++) {
            int base = candidates[c];
            name.assign(builds[i].name);
            if (base >= 0) {
                name.append(patch_infix);
                name.append(builds[base].name);
            }
            name.append(copy_suffix);
            zel_join_path(path, download_dir_, name.c_str());
            struct stat info;
            // lstat is used, so a symbolic link under the name counts as present and is then
            // refused because it is not a regular file.
            bool present = lstat(path.c_str(), &info) == 0;
            // A build already listed keeps the patches it has; only new
            // builds get new ones.
            if (base >= 0 && !builds[i].new_to_list && !present)
                continue;
            const char* problem = nullptr;
            // The checks run in order and only the first problem is reported; check_name is called
            // twice, once to test the name and once to get its message.
            if (name.overflowed() || path.overflowed() || !zel_transfer_name_is_valid(name.c_str()))
                problem = "the name is too long.";
            else if (check_name && check_name(name.c_str()))
                problem = check_name(name.c_str());
            else if (name_taken(name.c_str(), items_.count(), builds, count, published))
                problem = "a build or another file of the release has this name.";
            else if (present && !S_ISREG(info.st_mode))
                problem = "the download directory holds something other than a file under this name.";
            // A refused candidate is only noticed and skipped; the build's other candidates are
            // still planned.
            if (problem) {
                notice("Not making", name.c_str(), problem);
                continue;
            }
            item* file = new item;
            // Zeroing leaves staged_path null, listed false and base_name empty, which stage,
            // discard and base_name all rely on.
            memset(file, 0, sizeof(*file));
            snprintf(file->name, sizeof(file->name), "%s", name.c_str());
            snprintf(file->build_name, sizeof(file->build_name), "%s", builds[i].name);
            if (base >= 0)
                snprintf(file->base_name, sizeof(file->base_name), "%s", builds[base].name);
            file->build = i;
            file->base = base;
            file->target_path = strdup(path.c_str());
            file->present = present;
            items_.add(file);
        }
    }
}

// Decodes the file at path into an unnamed scratch file. The decoder gets the build's size and
// hash and, for a patch, the base's path and size. The scratch file is closed whatever the result,
// and none of its bytes are kept.
bool release_deltas::rebuilds(item* file, const char* path, const release_build& build, const release_build* base)
{
    int scratch = open_scratch(download_dir_);
    if (scratch < 0) {
        notice("Not listing", file->name, "no scratch file to check it in.");
        return false;
    }
    zel_zstd_decoder decoder;
    bool good = decoder.begin(scratch, build.size, build.sha256, base ? base->path : nullptr, base ? base->size : 0) &&
                decoder.decode_file(path);
    close(scratch);
    if (!good) {
        quon_string_buffer why;
        why.append("it does not rebuild '");
        why.append(build.name);
        why.append("' as launchers would decode it: ");
        why.append(decoder.failure());
        // stage never remakes a present file, so the notice says that the file stays as it is.
        if (file->present)
            why.append(" The file was left as it is: a published name never takes other bytes.");
        notice("Not listing", file->name, why.c_str());
    }
    return good;
}

// Records the file's size on disk and its SHA-256 hex in the item's line. A file larger than
// zel_transfer_size_max is refused before it is hashed.
bool release_deltas::measure(item* file, const char* path)
{
    struct stat info;
    char sha256[zel_sha256_hex_length + 1];
    if (stat(path, &info) != 0 || info.st_size > (off_t)zel_transfer_size_max || !zel_sha256_file_hex(path, sha256)) {
        notice("Not listing", file->name, "it cannot be read back, or is too large for the list.");
        return false;
    }
    file->line.fetch_size = (int64_t)info.st_size;
    memcpy(file->line.fetch_sha256, sha256, sizeof(file->line.fetch_sha256));
    return true;
}

int release_deltas::make(item* file, const release_build& build, const release_build* base)
{
    mapped_file source(build.path);
    mapped_file prefix(base ? base->path : nullptr);
    // The mapped build must have exactly the size that stage lists. A base is only passed here
    // when it has a path, so its mapping is a real one.
    if (!source.ok || (int64_t)source.size != build.size || (base && !prefix.ok)) {
        notice("Not making", file->name, "its build or base cannot be read.");
        return 0;
    }
    quon_string_buffer staged;
    // staged_path is recorded right after the replacement opens, so every later failure path, and
    // discard, can unlink it.
    FILE* out = quon_open_replacement(file->target_path, staged);
    if (!out) {
        notice("Not making", file->name, strerror(errno));
        return 0;
    }
    file->staged_path = strdup(staged.c_str());
    // The replacement is open for writing only; a shared mapping needs it
    // open for reading too.
    int fd = open(file->staged_path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    // ZSTD_compressBound is the largest result compression can give, so the mapping always holds
    // the frame, and the file is trimmed afterwards to what was written.
    size_t bound = ZSTD_compressBound(source.size);
    // The output goes straight into the file: space is taken first, so a
    // full disk is an error here and never a signal while writing.
    int error = fd < 0 ? errno : posix_fallocate(fd, 0, (off_t)bound);
    // MAP_SHARED makes the compressor's writes land in the file behind fd.
    void* map = error ? MAP_FAILED : mmap(nullptr, bound, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    size_t written = 0;
    const char* why = error ? strerror(error) : map == MAP_FAILED ? strerror(errno) : nullptr;
    if (!why) {
        // ZSTD_compress2 is given a non-null source even for an empty build, whose mapping has no
        // bytes.
        static const unsigned char nothing = 0;
        ZSTD_CCtx* context = ZSTD_createCCtx();
        if (!context || !configure(context, base ? base->size : -1, build.size, prefix))
            why = "libzstd refused its parameters.";
        written = why ? 0 : ZSTD_compress2(context, map, bound, source.bytes ? source.bytes : &nothing, source.size);
        if (!why && ZSTD_isError(written))
            why = ZSTD_getErrorName(written);
        ZSTD_freeCCtx(context);
        munmap(map, bound);
    }
    // ftruncate cuts the preallocated bound down to the frame's size.
    if (!why && (ftruncate(fd, (off_t)written) != 0 || fchmod(fd, published_file_mode) != 0))
        why = strerror(errno);
    if (fd >= 0)
        close(fd);
    // out is closed durably even after an earlier failure, so the FILE is never left open; its
    // errno is used only when nothing failed before.
    if (!close_durably(out) && !why)
        why = strerror(errno);
    // On any failure the partial file is unlinked and staged_path is cleared, so commit never
    // renames it.
    if (why) {
        notice("Not making", file->name, why);
        unlink(file->staged_path);
        free(file->staged_path);
        file->staged_path = nullptr;
        return 0;
    }
    return 1;
}

int release_deltas::stage(const release_build* builds, int count)
{
    int64_t copy_size = -1;
    int copy_of = -1;
    for (int i = 0; i < items_.count(); i++) {
        item* file = at(i);
        // plan stored build and base as indexes; a shorter builds array means they no longer
        // match, and stage stops as a whole.
        if (file->build >= count || file->base >= count) {
            if (error_callback)
                error_callback(callback_context, "The release changed between planning and staging its copies?");
            return 0;
        }
        const release_build& build = builds[file->build];
        const release_build* base = file->base >= 0 ? &builds[file->base] : nullptr;
        zel_transfer_line& line = file->line;
        // The line is rebuilt from the builds given now, with the paths, hashes and sizes that
        // plan did not have.
        memset(&line, 0, sizeof(line));
        line.kind = base ? zel_transfer_patch : zel_transfer_copy;
        snprintf(line.name, sizeof(line.name), "%s", build.name);
        line.size = build.size;
        snprintf(line.sha256, sizeof(line.sha256), "%s", build.sha256 ? build.sha256 : "");
        if (base) {
            snprintf(line.base_name, sizeof(line.base_name), "%s", base->name);
            line.base_size = base->size;
            snprintf(line.base_sha256, sizeof(line.base_sha256), "%s", base->sha256 ? base->sha256 : "");
        }
        snprintf(line.fetch_name, sizeof(line.fetch_name), "%s", file->name);
        // Without a path to its bytes, a file can be neither made nor checked, and it stays
        // unlisted.
        if (!build.path || (base && !base->path))
            continue;
        // A file already present is checked as it is and is never made again; a failed make leaves
        // the item unlisted.
        if (!file->present && !make(file, build, base))
            continue;
        const char* path = file->present ? file->target_path : file->staged_path;
        file->listed = rebuilds(file, path, build, base) && measure(file, path);
        // What it stands in for: the build itself, or for a patch the
        // build's copy when that is listed.
        if (!base) {
            // copy_of and copy_size carry the copy's result to the patches planned after it for
            // the same build. If the copy was refused in plan, copy_of still names an earlier
            // build and the patches compare against the build itself.
            copy_of = file->build;
            copy_size = file->listed ? line.fetch_size : -1;
        }
        // Example: a patch of a 100 MB build whose copy is listed at 40 MB must come in under 40
        // MB. With no listed copy, copy_size is -1 and the patch only has to beat 100 MB.
        int64_t to_beat = base && copy_of == file->build && copy_size >= 0 ? copy_size : build.size;
        // Builds that do not compress, and patches from builds too unlike
        // their own, are common enough to pass over without a word.
        if (file->listed && line.fetch_size >= to_beat)
            file->listed = false;
        // Made files that end up unlisted are removed at once. A present file has no staged_path
        // and is never touched.
        if (!file->listed && file->staged_path) {
            unlink(file->staged_path);
            free(file->staged_path);
            file->staged_path = nullptr;
        }
    }
    return 1;
}

// Matches on the build name that stage wrote into each line, and writes only listed items.
void release_deltas::append_lines(const char* build, quon_string_buffer& out) const
{
    for (int i = 0; i < items_.count(); i++)
        if (at(i)->listed && strcmp(at(i)->line.name, build) == 0)
            zel_format_transfer_line(at(i)->line, out);
}

// Stops at the first failed rename. Files renamed before it stay in place, and the rest keep their
// staged paths so discard can still remove them.
int release_deltas::commit()
{
    for (int i = 0; i < items_.count(); i++) {
        item* file = at(i);
        if (!file->staged_path)
            continue;
        if (rename(file->staged_path, file->target_path) != 0) {
            if (error_callback) {
                quon_string_buffer text;
                text.append("Cannot move '");
                text.append(file->staged_path);
                text.append("' onto '");
                text.append(file->target_path);
                text.append("': ");
                text.append(strerror(errno));
                text.append(".");
                error_callback(callback_context, text.c_str());
            }
            return 0;
        }
        free(file->staged_path);
        file->staged_path = nullptr;
    }
    return 1;
}

// Present files, and files already committed, have no staged_path and are kept.
void release_deltas::discard()
{
    for (int i = 0; i < items_.count(); i++) {
        item* file = at(i);
        if (file->staged_path) {
            unlink(file->staged_path);
            free(file->staged_path);
            file->staged_path = nullptr;
        }
    }
}
