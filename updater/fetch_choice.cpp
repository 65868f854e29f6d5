/*
 * Gives each entry of the server's list its verdict, walking the list in the server's order. Two
 * flags record whether the first ordinary entry and the first beta entry are still pending. Every
 * entry with a non-empty name clears its kind's flag, whatever its verdict, so only one entry of
 * each kind can be fetched as current.
 */
#include "updater/fetch_choice.h"

#include <string.h>

bool zel_fetch_reason_fetches(zel_fetch_reason reason)
{
    return reason == zel_fetch_wrong_size || reason == zel_fetch_current || reason == zel_fetch_current_beta;
}

bool zel_manifest_vouches_for(const zel_file_manifest_entry* local, const zel_file_manifest_entry* remote)
{
    // A null local record never vouches; remote must not be null.
    return local && local->size == remote->size && strcmp(local->hash, remote->hash) == 0;
}

int zel_choose_files(zel_fetch_choice* choices, int count, const zel_file_manifest& local, bool beta_mode)
{
    bool first_ordinary_pending = true;
    bool first_beta_pending = true;
    int fetched = 0;
    for (int i = 0; i < count; i++) {
        zel_fetch_choice& choice = choices[i];
        const zel_file_manifest_entry* remote = choice.remote;
        choice.local = nullptr;
        if (!remote->name || !*remote->name) {
            choice.reason = zel_keep_no_name;
            continue;
        }
        bool beta = zel_is_beta_name(remote->name);
        bool& first_pending = beta ? first_beta_pending : first_ordinary_pending;
        if (!zel_manifest_name_is_safe(remote->name)) {
            choice.reason = zel_keep_refused_name;
        } else {
            choice.local = local.find_entry(remote->name);
            // A size mismatch wins over the manifest and the order; -1 means no file was seen, so
            // the manifest and the entry's place decide.
            if (choice.size_on_disk >= 0 && choice.size_on_disk != (int64_t)remote->size)
                choice.reason = zel_fetch_wrong_size;
            else if (zel_manifest_vouches_for(choice.local, remote))
                choice.reason = zel_keep_up_to_date;
            else if (!first_pending)
                choice.reason = zel_keep_not_first;
            else if (!beta)
                choice.reason = zel_fetch_current;
            else
                choice.reason = beta_mode ? zel_fetch_current_beta : zel_keep_beta_mode_off;
        }
        // This also runs for refused names, so a refused first entry still keeps older entries of
        // its kind from being fetched; only an empty name skips it.
        first_pending = false;
        if (zel_fetch_reason_fetches(choice.reason))
            fetched++;
    }
    return fetched;
}
