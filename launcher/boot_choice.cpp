/*
 * Keeps the images whose names pass the manifest check and, outside beta mode, are not beta
 * builds, counting those not damaged; sorts them with qsort; then relabels every step named like
 * previous.
 */
#include "launcher/boot_choice.h"

#include <stdlib.h>
#include <string.h>

#include "updater/file_manifest.h"

namespace {

// Greatest name first; equal names in the order given.
int compare_steps(const void* a, const void* b)
{
    const boot_step* x = (const boot_step*)a;
    const boot_step* y = (const boot_step*)b;
    int order = strcmp(y->name, x->name);
    // The index tie-break keeps equal names in manifest order, which qsort alone does not promise.
    return order ? order : x->image - y->image;
}

}  // namespace

int choose_boot_order(const boot_image* images, int count, const char* previous, bool beta_mode, boot_step* steps)
{
    int taken = 0;
    int usable = 0;
    for (int i = 0; i < count; i++) {
        const char* name = images[i].name;
        if (!zel_manifest_name_is_safe(name) || (zel_is_beta_name(name) && !beta_mode))
            continue;
        steps[taken++] = boot_step{name, i, images[i].damaged ? boot_pass_over_damaged : boot_try};
        usable += !images[i].damaged;
    }
    qsort(steps, (size_t)taken, sizeof(boot_step), compare_steps);
    for (int i = 0; i < taken; i++) {
        if (strcmp(steps[i].name, previous) != 0)
            continue;
        // For example, with two intact images of which this is one, others is 1, so it is passed
        // over.
        int others = usable - (images[steps[i].image].damaged ? 0 : 1);
        steps[i].kind = others > 0 ? boot_pass_over_failed : boot_retry_failed;
    }
    return taken;
}
