#ifndef BRIMVALE_UPDATER_UPDATE_FILES_H
#define BRIMVALE_UPDATER_UPDATE_FILES_H

// Where releases live on the update server: the download root (a URL path,
// no trailing slash) and the compressed list of files inside it, always
// fetched over plain HTTP on the one port. The launcher, the publishing tool
// and the headless updater share them.
extern const char* const update_download_root;  // "/downloads/vostel_v3"
extern const char* const remote_manifest_name;  // "manifest_linux64_executables.txt.gz"
extern const int zel_update_server_port;        // 80

// The files an update keeps in its destination directory beside the builds,
// which no build may be called: the local manifest, the temporary file every
// download goes through, and the lock that lets one update at a time work
// there.
extern const char* const zel_local_manifest_name;  // "update_manifest.lst"
extern const char* const zel_temporary_file_name;  // "download.tmp"
extern const char* const zel_updater_lock_name;    // "lock.tmp"
// With a release key (updater/signing.h), the highest list version accepted
// so far, kept in the destination directory as "N\n" under this name.
extern const char* const manifest_version_name;  // "manifest_version"

#endif
