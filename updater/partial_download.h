#ifndef BRIMVALE_UPDATER_PARTIAL_DOWNLOAD_H
#define BRIMVALE_UPDATER_PARTIAL_DOWNLOAD_H

#include "base/string_buffer.h"
#include "updater/file_manifest.h"

// What the temporary download file holds, so that a download cut short (a
// lost connection, a crash, the player quitting) goes on where it stopped
// instead of starting over: a small record beside the file, under its name
// plus ".record", naming the listed file whose first bytes it holds and how
// many of them are known to be on the disk.
//
// The record is text with "\n" line ends, every line present, in this order:
//
//     brimvale partial download 1
//     size SIZE          the listed size, decimal
//     durable COUNT      bytes of the file synced to the disk, 0 to SIZE
//     hash HASH          the listed hash
//     name NAME          the listed name, to the end of the line
//
// Anything else (a missing or extra line, a number with other characters,
// COUNT past SIZE, a record longer than zel_partial_record_limit) is a
// damaged record and vouches for nothing.

enum {
    zel_partial_record_limit = 8192,
};

extern const char* const zel_partial_record_suffix;  // ".record"

struct zel_partial_record {
    quon_string_buffer name;
    quon_string_buffer hash;
    int size = 0;
    int durable = 0;
};

// The record's text for record; appended to out.
void zel_format_partial_record(const zel_partial_record& record, quon_string_buffer& out);
// Reads the text of a record (length bytes, NUL bytes included): 1 with
// *record filled when it is well formed, 0 otherwise.
int zel_parse_partial_record(const char* text, int length, zel_partial_record* record);

// The temporary download file and its record, for one update run.
class zel_partial_download {
public:
    zel_partial_download() = default;
    zel_partial_download(const zel_partial_download&) = delete;
    zel_partial_download& operator=(const zel_partial_download&) = delete;

    // The temporary file's path; the record lives beside it.
    void set_path(const char* temporary_file);
    const char* path() const { return path_.c_str(); }

    // The start of a run: 1 when the temporary file exists and is usable.
    // A partial file that its record vouches for (a well-formed record, and
    // a regular file of its own no shorter than the durable count and no
    // longer than the listed size) is kept; anything else there is replaced
    // by an empty file of its own and the record removed.
    int check();
    // How many bytes of entry the temporary file holds durably, to resume
    // at: the record's durable count when the record names this entry (its
    // name, size and hash) and the file holds that many bytes, else 0; one
    // less than the size for a file synced whole, so that the server's
    // answer to the rest still confirms the size. The
    // file is made a regular file of its own first, as check() does, so
    // nothing planted there is written through.
    int resumable_bytes(const zel_file_manifest_entry* entry);
    // Replaces the record, durably, with one saying that the first durable
    // bytes of the file are entry's. When that fails the record is removed
    // instead, so it never vouches for bytes that are not entry's; 0 when
    // even that failed.
    int record(const zel_file_manifest_entry* entry, int durable);
    // Before the file is written again from its first byte: no record may
    // vouch for what it held. Removes the record, durably, when there is
    // one (none at all is the same as a record of no byte). 0 when it
    // cannot.
    int start_over();
    // Removes the record and empties the file: what it held is of no use.
    void discard();
    // Removes the record only (the file took its place under its name).
    void forget();
    // 1 when a well-formed record stands beside the file.
    int has_record();
    // Removes the record and the file, for a file that is there only while
    // it holds a partial download.
    void remove();

private:
    int read_record(zel_partial_record* record);
    // The temporary path is a regular file of its own or absent; 1 if so.
    int make_own_file();

    quon_string_buffer path_;
    quon_string_buffer record_path_;
};

#endif
