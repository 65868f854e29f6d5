/*
 * Defines the names shared by the update code: the server's download root and list, and the
 * working files an update keeps beside the builds.
 */
#include "updater/update_files.h"

const char* const update_download_root = "/downloads/vostel_v3";
const char* const remote_manifest_name = "manifest_linux64_executables.txt.gz";
const char* const zel_local_manifest_name = "update_manifest.lst";
const char* const zel_temporary_file_name = "download.tmp";
const char* const zel_temporary_record_name = "download.tmp.record";
// The transfer file and both record names spell out their base name plus suffix as literals, so
// each change must be repeated across them.
const char* const zel_transfer_file_suffix = ".zst";
const char* const zel_transfer_file_name = "download.tmp.zst";
const char* const zel_transfer_record_name = "download.tmp.zst.record";
const char* const zel_updater_lock_name = "lock.tmp";
const char* const manifest_version_name = "manifest_version";
