#ifndef BRIMVALE_UPDATER_FETCH_CHOICE_H
#define BRIMVALE_UPDATER_FETCH_CHOICE_H

#include <stdint.h>

#include "updater/file_manifest.h"

// Which of the server's files an update run fetches, decided from plain
// values so that the rules can be read and tested apart from the run that
// logs, locks and downloads. The server's order decides, never a version
// number:
// - the first ordinary entry, and in beta-test mode the first beta entry,
//   are the current builds: fetched unless the local manifest vouches for
//   them (same size, identical hash);
// - any entry whose file on disk has another size than listed is fetched,
//   whatever its place;
// - an entry that is up to date, refused for its name, or passed over for
//   beta-test mode being off still counts as the first of its kind, so no
//   older entry of that kind is fetched in its place.

// What the choice made of one entry; the first three fetch it.
enum zel_fetch_reason {
    zel_fetch_wrong_size,      // a file of another size than listed stands under its name
    zel_fetch_current,         // the first ordinary entry, which the manifest does not vouch for
    zel_fetch_current_beta,    // the same for the first beta entry, in beta-test mode
    zel_keep_up_to_date,       // the manifest vouches for it
    zel_keep_beta_mode_off,    // the first beta entry, out of date, outside beta-test mode
    zel_keep_not_first,        // out of date, but an entry of its kind came before
    zel_keep_refused_name,     // its name leaves the directory or holds control characters
    zel_keep_no_name,          // an empty name; it takes no place in the order
};

// One entry of the server's list, what was found for it, and the choice.
// The caller fills remote and size_on_disk; zel_choose_files fills the
// rest, keeping beside the verdict the local record it was decided from.
struct zel_fetch_choice {
    const zel_file_manifest_entry* remote;
    // The size of the regular file under the entry's name in the
    // destination, -1 when there is none (or the name was not looked up).
    int64_t size_on_disk;
    // The local manifest's entry of that name, or null; set for every
    // entry with a usable name.
    const zel_file_manifest_entry* local;
    zel_fetch_reason reason;
};

// True for the reasons that fetch the entry.
bool zel_fetch_reason_fetches(zel_fetch_reason reason);

// True when the local manifest's entry (may be null) vouches for the
// remote one: same size and identical hash.
bool zel_manifest_vouches_for(const zel_file_manifest_entry* local, const zel_file_manifest_entry* remote);

// Decides every choice of choices[0..count), given in the server's order,
// against the local manifest and beta-test mode. Reads nothing but its
// arguments. The number of choices that fetch.
int zel_choose_files(zel_fetch_choice* choices, int count, const zel_file_manifest& local, bool beta_mode);

#endif
