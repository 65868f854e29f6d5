#ifndef BRIMVALE_UPDATER_UPDATE_FILES_H
#define BRIMVALE_UPDATER_UPDATE_FILES_H

// Where releases live on the update server (its port is in
// updater/update_server.h): the download root (a URL path, no trailing
// slash) and the compressed list of files inside it. The launcher, the
// publishing tool and the headless updater share them.
extern const char* const update_download_root;  // "/downloads/vostel_v3"
extern const char* const remote_manifest_name;  // "manifest_linux64_executables.txt.gz"

// The files an update keeps in its destination directory beside the builds,
// which no build may be called: the local manifest, the temporary file every
// download goes through and the record of what it holds (its name plus
// zel_partial_record_suffix, updater/partial_download.h), and the lock that
// lets one update at a time work there.
extern const char* const zel_local_manifest_name;  // "update_manifest.lst"
extern const char* const zel_temporary_file_name;  // "download.tmp"
extern const char* const zel_temporary_record_name;  // "download.tmp.record"
// Compressed copies and patches (updater/transfer_line.h) arrive in a
// temporary file of their own, the temporary file's name plus this suffix,
// with its record beside it; it is there only while it is of use.
extern const char* const zel_transfer_file_suffix;   // ".zst"
extern const char* const zel_transfer_file_name;     // "download.tmp.zst"
extern const char* const zel_transfer_record_name;   // "download.tmp.zst.record"
extern const char* const zel_updater_lock_name;    // "lock.tmp"
// With a release key (updater/signing.h), the highest list version accepted
// so far, kept in the destination directory as "N\n" under this name.
extern const char* const manifest_version_name;  // "manifest_version"

#endif
