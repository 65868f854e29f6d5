/*
 * Splits a comma-separated host list into one buffer of terminated names with their start offsets,
 * and appends a reason without its final full stop.
 */
#include "updater/update_server.h"

#include <string.h>

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

}  // namespace

int zel_update_hosts::parse(const char* list)
{
    names_.clear();
    count_ = 0;
    // Stops once zel_update_hosts_max names are held, and at a null list.
    for (const char* p = list; p && *p && count_ < zel_update_hosts_max;) {
        const char* end = p;
        while (*end && *end != ',')
            end++;
        const char* first = p;
        const char* last = end;
        while (first < last && is_blank(*first))
            first++;
        while (last > first && is_blank(last[-1]))
            last--;
        // Blank-only pieces, such as the one between ",,", are skipped without taking a slot.
        if (first < last) {
            // For " a , b" the buffer becomes a, terminator, b, terminator, with offsets 0 and 2.
            int offset = names_.length();
            names_.append_range(first, last);
            names_.append_char(0);
            // A name cut by the buffer's end would be another host.
            if (names_.overflowed())
                break;
            offsets_[count_++] = offset;
        }
        // At the string's end p stays on its terminator, so the loop ends.
        p = *end ? end + 1 : end;
    }
    return count_;
}

void zel_append_reason(quon_string_buffer& text, const char* why)
{
    size_t length = why ? strlen(why) : 0;
    text.append_range(why, why + (length > 0 && why[length - 1] == '.' ? length - 1 : length));
}
