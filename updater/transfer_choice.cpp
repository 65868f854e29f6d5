/*
 * Picks, for one list entry, the smallest copy line that is smaller than the file, and then the
 * smallest patch line whose base is held and which beats that copy, in two passes over the same
 * lines. The second pass takes its bound from the first's result, and bases is indexed in step
 * with lines.
 */
#include "updater/transfer_choice.h"

#include <string.h>

namespace {

bool makes_entry(const zel_transfer_line& line, const char* name, int64_t size, const char* hash)
{
    return strcmp(line.name, name) == 0 && line.size == size && strcmp(line.sha256, hash) == 0;
}

bool base_is_held(const zel_transfer_line& line, const zel_base_record& base)
{
    // A missing file's size_on_disk of -1 fails the last test against any base size a parsed line
    // carries, since such sizes are never negative.
    return base.recorded_hash && strcmp(base.recorded_hash, line.base_sha256) == 0 &&
           base.recorded_size == line.base_size && base.size_on_disk == line.base_size;
}

}  // namespace

zel_transfer_plan zel_choose_transfer(const char* name, int64_t size, const char* hash,
                                      const zel_transfer_line* lines, const zel_base_record* bases, int count)
{
    zel_transfer_plan plan = {nullptr, nullptr};
    if (!name || !hash || !lines)
        return plan;
    for (int i = 0; i < count; i++) {
        const zel_transfer_line& line = lines[i];
        if (line.kind == zel_transfer_copy && makes_entry(line, name, size, hash) && line.fetch_size < size &&
            (!plan.copy || line.fetch_size < plan.copy->fetch_size))
            plan.copy = &line;
    }
    // With a 1000-byte file and a 400-byte copy, a patch must be under 400; with no copy it must
    // be under 1000.
    int64_t to_beat = plan.copy ? plan.copy->fetch_size : size;
    for (int i = 0; i < count; i++) {
        const zel_transfer_line& line = lines[i];
        if (line.kind == zel_transfer_patch && bases && makes_entry(line, name, size, hash) &&
            base_is_held(line, bases[i]) && line.fetch_size < to_beat) {
            plan.patch = &line;
            to_beat = line.fetch_size;
        }
    }
    return plan;
}
