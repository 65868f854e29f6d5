/*
 * Keeps the updater's record of its managed files as a singly linked list of heap entries, each
 * owning copies of its name and hash, with a name index for lookups. load_file parses "hash size
 * name" lines and appends them in file order. add_or_update puts new entries at the head, and
 * save_file writes the whole list through a replacement file. The remove methods unlink entries
 * and keep the index in step. The list owns every entry and the index only points at them; clear
 * and the destructor free the list.
 */
#include "updater/file_manifest.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/file_utils.h"
#include "base/log.h"
#include "base/string_buffer.h"
#include "base/words.h"

namespace {

// fget_line buffer for the local file: lines of 1023 characters or more are
// reported and cut.
const int manifest_line_buffer_size = 1024;
// Only this much of a hash is checked for hex digits; the rest of the token
// is not examined.
const int hash_checked_characters = 10;
// Hashes shorter than this are saved with a warning.
const int hash_expected_minimum = 20;

// Written before the entries on every save; on load, parse_manifest_line skips these comment lines
// and the blank line.
const char* const manifest_header =
    "# This is an automatically generated file - do not modify\n"
    "# It contains a list of the files currently managed by the\n"
    "# updater.  Changing or deleting it may cause your next\n"
    "# update to download far more things than it needs.\n"
    "\n";

char* copy_text(const char* text)
{
    // A null argument is stored as an empty string rather than as null.
    return strdup(text ? text : "");
}

bool is_lower_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_token_end(char c)
{
    return c == 0 || c == ' ' || c == '\t' || c == '\n';
}

// Logs the source and the problem, then the offending line as a second message; it returns 0 so
// that callers can return it as the parse failure.
int syntax_error(const char* source_label, const char* problem, const char* line)
{
    quon_string_buffer message;
    message.append("Syntax error in ");
    message.append(source_label);
    message.append(problem);
    quon_log(message.c_str(), QUON_LOG_FERR, QUON_UPDATER);
    quon_log(line, QUON_LOG_FERR, QUON_UPDATER);
    return 0;
}

}  // namespace

// Clears path first; a null or empty directory leaves only the name, e.g. ("", "x_4") gives "x_4"
// and ("dl", "x_4") gives "dl/x_4".
void zel_join_path(quon_string_buffer& path, const char* directory, const char* name)
{
    path.clear();
    if (directory && *directory) {
        path.append(directory);
        path.append_char('/');
    }
    path.append(name);
}

zel_file_manifest_entry::zel_file_manifest_entry(const char* entry_name, const char* entry_hash, int32_t entry_size)
    : name(copy_text(entry_name)), hash(copy_text(entry_hash)), size(entry_size), next(nullptr)
{
}

zel_file_manifest_entry::~zel_file_manifest_entry()
{
    free(name);
    free(hash);
}

// Copies before freeing, so passing the entry's own hash still works.
void zel_file_manifest_entry::set_hash(const char* new_hash)
{
    char* copy = copy_text(new_hash);
    free(hash);
    hash = copy;
}

// Returns 1 with *entry null for a blank or comment line, 1 with a new entry that the caller owns
// for a data line, and 0 after logging a syntax error.
int parse_manifest_line(const char* source_label, const char* line, zel_file_manifest_entry** entry)
{
    *entry = nullptr;
    if (!line)
        line = "";
    const char* p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p == '#' || *p == 0)
        return 1;

    // Only the first ten characters must be lowercase hex: "0123456789XYZ" passes, and the whole
    // token up to whitespace becomes the hash.
    for (int i = 0; i < hash_checked_characters; i++)
        if (!is_lower_hex(p[i]))  // stops at the terminator, so short lines fail here
            return syntax_error(source_label, " - bad or missing hash field for line:", line);
    quon_string_buffer hash;
    const char* hash_end = p;
    while (!is_token_end(*hash_end))
        hash_end++;
    hash.append_range(p, hash_end);

    const char* size_token = next_arg(p);
    int size = 0;
    if (!size_token || !parse_int(size_token, &size))
        return syntax_error(source_label, " - bad or missing file size for line:", line);

    const char* name = next_arg(size_token);
    if (!name)
        return syntax_error(source_label, " - missing file name for line:", line);

    *entry = new zel_file_manifest_entry(name, hash.c_str(), size);
    return 1;
}

bool zel_is_beta_name(const char* name)
{
    // The match is case-sensitive and may be anywhere in the name: "x_beta_1" is beta, "x_Beta_1"
    // is not.
    return strstr(name, "beta") != nullptr;
}

// Rejects null, empty, any control character or DEL, and any component that is exactly "..", with
// both '/' and '\\' as separators; "a/../x" fails, while "a..b" and "./x" pass.
bool zel_manifest_name_is_safe(const char* name)
{
    if (!name || !*name)
        return false;
    const char* component = name;
    for (const char* p = name;; p++) {
        unsigned char c = (unsigned char)*p;
        if (c != 0 && (c < 32 || c == 127))
            return false;
        if (c == 0 || c == '/' || c == '\\') {
            // This is checked at each separator and at the terminator, so a trailing ".." is
            // caught too.
            if (p - component == 2 && component[0] == '.' && component[1] == '.')
                return false;
            if (c == 0)
                return true;
            component = p + 1;
        }
    }
}

zel_file_manifest::zel_file_manifest() : head_(nullptr) {}

zel_file_manifest::~zel_file_manifest()
{
    clear();
}

void zel_file_manifest::clear()
{
    // The index is emptied before the entries are freed, so it never points at freed memory.
    index_.clear();
    while (head_) {
        zel_file_manifest_entry* next = head_->next;
        delete head_;
        head_ = next;
    }
}

// Walks the list, so duplicates that the index refused are counted too.
int zel_file_manifest::count() const
{
    int total = 0;
    for (zel_file_manifest_entry* entry = head_; entry; entry = entry->next)
        total++;
    return total;
}

// Appends to what the list already holds and returns the number appended. It returns -1 if the
// file cannot be opened or a line is malformed; entries appended before the bad line stay in the
// list.
int zel_file_manifest::load_file(const char* path, const char* source_label)
{
    FILE* file = quon_fopen(path, "rb");
    if (!file)
        return -1;
    // Finds the current tail so that the file's order follows the existing entries.
    zel_file_manifest_entry** tail = &head_;
    while (*tail)
        tail = &(*tail)->next;
    char line[manifest_line_buffer_size];
    int appended = 0;
    while (fget_line(file, line, sizeof(line)) > 0) {
        zel_file_manifest_entry* entry = nullptr;
        if (!parse_manifest_line(source_label, line, &entry)) {
            quon_fclose(file);
            return -1;
        }
        if (!entry)
            continue;
        *tail = entry;
        tail = &entry->next;
        // A duplicate name is refused (and reported) by the index; the
        // entry stays in the list so that saving writes it back.
        index_.add(entry, entry->name);
        appended++;
    }
    quon_fclose(file);
    return appended;
}

// Writes every list entry in list order, duplicates included, as the hash, the size right-aligned
// in ten columns, and the name. Returns 1 when the replacement is committed; otherwise it logs the
// path and returns 0.
int zel_file_manifest::save_file(const char* path)
{
    quon_string_buffer temporary;
    FILE* file = nullptr;
    if (path)
        file = quon_open_replacement(path, temporary);
    if (file) {
        fputs(manifest_header, file);
        for (zel_file_manifest_entry* entry = head_; entry; entry = entry->next) {
            int hash_length = (int)strlen(entry->hash);
            // A short hash is still written; the warning is its only effect.
            if (hash_length < hash_expected_minimum) {
                quon_string_buffer warning;
                warning.append("Error in zel_file_manifest::save_file(), file '");
                warning.append(entry->name);
                warning.append("' had short hash len of ");
                warning.append_int(hash_length);
                warning.append(".\n");
                quon_log(warning.c_str(), QUON_LOG_FWARN, QUON_UPDATER);
            }
            fprintf(file, "%s %10d %s\n", entry->hash, (int)entry->size, entry->name);
        }
        if (quon_commit_replacement(file, temporary.c_str(), path))
            return 1;
    }
    quon_string_buffer message;
    message.append("Error in zel_file_manifest::save_file() - unable to save file '");
    message.append(path);
    message.append("'.");
    quon_log(message.c_str(), QUON_LOG_FERR, QUON_UPDATER);
    return 0;
}

zel_file_manifest_entry* zel_file_manifest::find_entry(const char* name) const
{
    return (zel_file_manifest_entry*)index_.find(name);
}

// Updates the entry in place when its name is indexed; otherwise it copies the argument, which
// stays the caller's. New entries go to the head, so a later save lists them before the loaded
// ones.
void zel_file_manifest::add_or_update(const zel_file_manifest_entry* entry)
{
    zel_file_manifest_entry* existing = find_entry(entry->name);
    if (existing) {
        existing->set_hash(entry->hash);
        existing->size = entry->size;
        return;
    }
    zel_file_manifest_entry* added = new zel_file_manifest_entry(entry->name, entry->hash, entry->size);
    added->next = head_;
    head_ = added;
    index_.add(added, added->name);
}

// Removes every list entry of that name, indexed or not, and returns how many went.
int zel_file_manifest::remove_entry(const char* name)
{
    if (!name)
        return 0;
    // name may be an entry's own, which goes below.
    quon_string_buffer wanted;
    wanted.assign(name);
    int removed = 0;
    for (zel_file_manifest_entry** link = &head_; *link;) {
        zel_file_manifest_entry* entry = *link;
        if (strcmp(entry->name, wanted.c_str()) != 0) {
            link = &entry->next;
            continue;
        }
        *link = entry->next;
        delete entry;
        removed++;
    }
    // The index holds at most one slot per name, so a single removal after the loop is enough.
    if (removed)
        index_.remove(wanted.c_str());
    return removed;
}

// Keeps only entries whose path under directory is a regular file of exactly the recorded size,
// and returns how many remain; an entry recorded at 100 bytes whose file now has 99 is dropped.
int zel_file_manifest::remove_missing_files(const char* directory)
{
    int kept = 0;
    quon_string_buffer path;
    for (zel_file_manifest_entry** link = &head_; *link;) {
        zel_file_manifest_entry* entry = *link;
        zel_join_path(path, directory, entry->name);
        quon_file_info info;
        bool present = quon_filename_get_file_info(path.c_str(), &info) && info.is_regular_file &&
                       info.size == (int64_t)entry->size;
        if (present) {
            kept++;
            link = &entry->next;
            continue;
        }
        *link = entry->next;
        // Only drop the index slot when it points at this entry: a later
        // duplicate of a name is listed but not indexed.
        if (index_.find(entry->name) == entry)
            index_.remove(entry->name);
        delete entry;
    }
    return kept;
}
