/*
 * Writes and reads the small text record kept beside the temporary download file, and uses it to
 * decide how much of that file a later try may resume from. zel_format_partial_record writes the
 * fixed five-line layout that zel_parse_partial_record accepts. The class methods read the record
 * at record_path_ (path_ plus ".record") and compare it with the file's size on disk and with the
 * listed entry. From that they keep the file, report a resume offset, or remove the record and
 * empty or delete the file. When a record cannot be written, the old one is removed rather than
 * left standing.
 */
#include "updater/partial_download.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "base/file_utils.h"

const char* const zel_partial_record_suffix = ".record";

namespace {

// The first line must match this byte for byte, followed by its newline, before any field is read.
const char* const record_magic = "brimvale partial download 1";

// One "KEY VALUE\n" line of text starting at *at: the value's bounds, *at
// moved past the line. False when the line is missing, has another key,
// no value or no line end.
bool take_line(const char** at, const char* end, const char* key, const char** value, const char** value_end)
{
    // At least one byte must follow "KEY " so that p[key_length] is read in bounds and a value can
    // exist. For "size", more than 5 bytes must remain.
    size_t key_length = strlen(key);
    const char* p = *at;
    if ((size_t)(end - p) <= key_length + 1 || memcmp(p, key, key_length) != 0 || p[key_length] != ' ')
        return false;
    p += key_length + 1;
    // The search stops at end, so a line without its newline is refused. A newline right after the
    // space is an empty value and is refused too.
    const char* newline = (const char*)memchr(p, '\n', (size_t)(end - p));
    if (!newline || newline == p)
        return false;
    *value = p;
    *value_end = newline;
    *at = newline + 1;
    return true;
}

// Decimal digits only, no larger than INT_MAX.
bool take_count(const char* begin, const char* end, int* value)
{
    // At most 10 digits fit easily in int64_t, so the sum cannot overflow before it is compared
    // with INT_MAX. For example, "2147483648" passes the length test but ends above INT_MAX and is
    // refused. A '+' or '-' fails the digit test.
    int64_t total = 0;
    if (begin == end || end - begin > 10)
        return false;
    for (const char* p = begin; p < end; p++) {
        if (*p < '0' || *p > '9')
            return false;
        total = total * 10 + (*p - '0');
    }
    if (total > INT_MAX)
        return false;
    *value = (int)total;
    return true;
}

// Printable bytes only: a record's text is never one line run into another.
bool is_plain_text(const char* begin, const char* end)
{
    // NUL, CR, LF and every other byte below 0x20, plus DEL, are refused. Bytes from 0x80 up pass,
    // because of the unsigned cast.
    for (const char* p = begin; p < end; p++)
        if ((unsigned char)*p < 0x20 || *p == 0x7f)
            return false;
    return true;
}

// Name, hash and size must all equal the entry's, so a record for another version of the same name
// resumes nothing. A null entry, name or hash never matches.
bool names_entry(const zel_partial_record& record, const zel_file_manifest_entry* entry)
{
    return entry && entry->name && entry->hash && record.size == entry->size &&
           strcmp(record.name.c_str(), entry->name) == 0 && strcmp(record.hash.c_str(), entry->hash) == 0;
}

}  // namespace

// The content of name and hash is not checked here: one holding a control byte is written, but the
// parser then refuses it.
void zel_format_partial_record(const zel_partial_record& record, quon_string_buffer& out)
{
    out.append(record_magic);
    out.append("\nsize ");
    out.append_int(record.size);
    out.append("\ndurable ");
    out.append_int(record.durable);
    out.append("\nhash ");
    out.append(record.hash.c_str());
    out.append("\nname ");
    out.append(record.name.c_str());
    out.append_char('\n');
}

int zel_parse_partial_record(const char* text, int length, zel_partial_record* record)
{
    if (!text || length <= 0 || length > zel_partial_record_limit)
        return 0;
    const char* at = text;
    const char* end = text + length;
    size_t magic_length = strlen(record_magic);
    // The `length <= magic_length` test keeps at[magic_length] inside the text.
    if ((size_t)length <= magic_length || memcmp(at, record_magic, magic_length) != 0 || at[magic_length] != '\n')
        return 0;
    at += magic_length + 1;
    const char *size_begin, *size_end, *durable_begin, *durable_end, *hash_begin, *hash_end, *name_begin, *name_end;
    int size = 0, durable = 0;
    // The chain stops at the first failing step. durable is compared with size only after both
    // have parsed, and at != end refuses any bytes after the name line, such as an extra line.
    if (!take_line(&at, end, "size", &size_begin, &size_end) || !take_count(size_begin, size_end, &size) ||
        !take_line(&at, end, "durable", &durable_begin, &durable_end) ||
        !take_count(durable_begin, durable_end, &durable) || durable > size ||
        !take_line(&at, end, "hash", &hash_begin, &hash_end) || !is_plain_text(hash_begin, hash_end) ||
        !take_line(&at, end, "name", &name_begin, &name_end) || !is_plain_text(name_begin, name_end) || at != end)
        return 0;
    // Fields are assigned only after the whole text has parsed, so a refused text leaves *record
    // as it was.
    record->size = size;
    record->durable = durable;
    record->hash.clear();
    record->hash.append_range(hash_begin, hash_end);
    record->name.clear();
    record->name.append_range(name_begin, name_end);
    // When either buffer overflows, 0 is returned although *record has already been overwritten.
    return !record->hash.overflowed() && !record->name.overflowed();
}

void zel_partial_download::set_path(const char* temporary_file)
{
    path_.assign(temporary_file);
    record_path_.assign(temporary_file);
    record_path_.append(zel_partial_record_suffix);
}

int zel_partial_download::read_record(zel_partial_record* record)
{
    char text[zel_partial_record_limit];
    int length = quon_read_regular_file(record_path_.c_str(), text, sizeof(text));
    return length > 0 && zel_parse_partial_record(text, length, record);
}

int zel_partial_download::make_own_file()
{
    // When the own-file test fails and errno reports that nothing is there, absence also counts as
    // success.
    if (quon_is_own_regular_file(path_.c_str()) || errno == ENOENT)
        return 1;
    // A link, a FIFO or a second name of another file: replaced, never
    // written through.
    FILE* file = quon_fopen_regular_file(path_.c_str());
    if (!file)
        return 0;
    quon_fclose(file);
    return 1;
}

// Example: with a listed size of 100 and durable 60, a 70-byte file is kept, while a 50- or
// 101-byte file is discarded. A missing record skips make_own_file, and discard then leaves an
// empty file.
int zel_partial_download::check()
{
    zel_partial_record record;
    quon_file_info info;
    if (read_record(&record) && make_own_file() && quon_filename_get_file_info(path_.c_str(), &info) &&
        info.size >= record.durable && info.size <= record.size)
        return 1;
    discard();
    return quon_is_own_regular_file(path_.c_str());
}

// Bytes past the durable count are allowed but not trusted. For example, with durable 60 of 100
// the answer is 60; with durable 100 of 100 it is 99.
int zel_partial_download::resumable_bytes(const zel_file_manifest_entry* entry)
{
    zel_partial_record record;
    quon_file_info info;
    if (!make_own_file() || !read_record(&record) || !names_entry(record, entry) ||
        !quon_filename_get_file_info(path_.c_str(), &info) || info.size < record.durable)
        return 0;
    // Even a file synced whole asks for its last byte: the server's answer,
    // not the record alone, then says the file is complete.
    return record.durable < record.size ? record.durable : record.size - 1;
}

// On any failure the result is start_over's, so a 1 on that path means the record is gone, not
// written.
int zel_partial_download::record(const zel_file_manifest_entry* entry, int durable)
{
    zel_partial_record record;
    record.name.assign(entry->name);
    record.hash.assign(entry->hash);
    record.size = entry->size;
    record.durable = durable;
    quon_string_buffer text;
    zel_format_partial_record(record, text);
    quon_string_buffer temporary;
    FILE* file = text.overflowed() ? nullptr : quon_open_replacement(record_path_.c_str(), temporary);
    if (file) {
        bool written = fwrite(text.c_str(), 1, (size_t)text.length(), file) == (size_t)text.length();
        if (!written)
            quon_abandon_replacement(file, temporary.c_str());
        else if (quon_commit_replacement(file, temporary.c_str(), record_path_.c_str()))
            return 1;
    }
    // An old record must not outlive this one's failure: it would vouch
    // for the bytes about to be written as another file's.
    return start_over();
}

// A failed unlink with ENOENT counts as success; any other unlink error gives 0. After a removal
// the directory is synced.
int zel_partial_download::start_over()
{
    if (quon_unlink(record_path_.c_str()) != 0)
        return errno == ENOENT;
    return quon_fsync_directory_of(record_path_.c_str());
}

// The record goes first, so no record ever vouches for the file while it is being emptied.
void zel_partial_download::discard()
{
    forget();
    FILE* emptied = quon_fopen_regular_file(path_.c_str());
    if (emptied)
        quon_fclose(emptied);
}

// The unlink result is ignored.
void zel_partial_download::forget()
{
    quon_unlink(record_path_.c_str());
}

int zel_partial_download::has_record()
{
    zel_partial_record record;
    return read_record(&record);
}

// The record is removed before the file, as in discard.
void zel_partial_download::remove()
{
    forget();
    quon_unlink(path_.c_str());
}
