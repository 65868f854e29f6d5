#include "tools/release_publisher.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <zlib.h>

#include "base/file_utils.h"
#include "base/log.h"
#include "base/string_buffer.h"
#include "base/words.h"
#include "tools/release_signer.h"
#include "updater/update_run.h"
#include "updater/file_manifest.h"
#include "updater/remote_manifest.h"
#include "updater/signing.h"

// One source file to publish, owned by files_: the destructor frees name, source_path and
// target_path, and discard_staged removes and frees staged_path. hash stays empty until
// copy_and_hash fills it from the copied bytes or compare_file takes it from an identical file
// already in the download directory.
struct release_publisher::file {
    char* name;
    char* source_path;
    char* target_path;
    char* staged_path;  // the copy beside target_path until it is renamed; null otherwise
    // Hex digest of release_hash_length characters and its terminator.
    char hash[release_hash_length + 1];
    // The size stat reported at scan time, replaced by the count of bytes actually copied once the
    // file is staged.
    int64_t size;
    bool listed_before;  // the published list names it
    bool in_place;       // the download directory holds these bytes already
};

namespace {

// Set with fchmod on every published copy, so the umask of the publishing process does not decide
// whether the web server can read it.
const int published_file_mode = 0644;
// The record of the key that signed the list: its name after the list's,
// and its content, the public key in hex and a newline.
const char* const key_record_suffix = ".pub";
// The hex key and its newline, with no terminator; a record read back must be exactly this long to
// count.
const int key_record_size = zel_signing_key_hex_length + 1;
const int published_directory_mode = 0755;

// The files the launcher keeps in its executables directory beside the
// builds; a build of the same name would overwrite one of them there.
const char* const* launcher_own_files()
{
    // Ended by nullptr, which the loop in release_name_problem stops at.
    static const char* const names[] = {zel_local_manifest_name,   zel_temporary_file_name,  zel_temporary_record_name,
                                        zel_transfer_file_name,    zel_transfer_record_name, zel_updater_lock_name,
                                        manifest_version_name,     nullptr};
    return names;
}

// Turns sign_with's expiry in days into the seconds added to the current time.
const int seconds_per_day = 86400;

// A null text becomes an empty copy; the result is released with free.
char* copy_text(const char* text)
{
    return strdup(text ? text : "");
}

// Frees the whole chain from head and leaves head null, so published_ reads as an empty list
// afterwards.
void destroy_entries(zel_file_manifest_entry*& head)
{
    while (head) {
        zel_file_manifest_entry* next = head->next;
        delete head;
        head = next;
    }
}

// before, the path in quotes as it can be shown on a terminal, then after:
// the shape of every report the publisher makes about a file.
void describe_path(quon_string_buffer& text, const char* before, const char* path, const char* after)
{
    // assign replaces whatever text held, so a message built earlier in the same buffer is lost.
    text.assign(before);
    text.append_char('\'');
    text.append_printable(path);
    text.append_char('\'');
    text.append(after);
}

// clear comes first so one buffer can be reused; callers check overflowed() for a path too long
// for it.
void join_path(quon_string_buffer& path, const char* directory, const char* name)
{
    path.clear();
    path.append(directory);
    path.append_char('/');
    path.append(name);
}

// What the launcher's parser makes of a list line carrying this name.
bool name_survives_the_line_parser(const char* name)
{
    // A line of a 64-digit hex hash, the size 1 and the name, in the layout write_list uses; the
    // name passes only when the parser accepts the line and gives back the same name and the size
    // 1, so a name the parser refuses or reads with other bytes fails.
    quon_string_buffer line;
    line.set_quiet(1);
    line.append("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef 1 ");
    line.append(name);
    // A name too long for the buffer cannot be tested and counts as failing.
    if (line.overflowed())
        return false;
    // The parser reports a failure in the log; the caller reports it better.
    int saved_logging = logging_enabled;
    // logging_enabled is restored right after the parse, to whatever it was before.
    logging_enabled = 0;
    zel_file_manifest_entry* entry = nullptr;
    int parsed = parse_manifest_line("downloaded data", line.c_str(), &entry);
    logging_enabled = saved_logging;
    bool same = parsed && entry && strcmp(entry->name, name) == 0 && entry->size == 1;
    delete entry;
    return same;
}

// Flushes, syncs and closes a staged copy; 1 when every step succeeded.
int finish_staged(FILE* out)
{
    // The steps run in order and stop at the first failure, but fclose always runs so the stream
    // is released. errno ends as the first failing step's code, EIO when that step set none, and 0
    // on success, so system_error can name the reason after this returns.
    int ok = !ferror(out);
    if (ok && fflush(out) != 0)
        ok = 0;
    if (ok && fsync(fileno(out)) != 0)
        ok = 0;
    int saved = errno;
    if (fclose(out) != 0 && ok) {
        ok = 0;
        saved = errno;
    }
    errno = ok ? 0 : (saved ? saved : EIO);
    return ok;
}

// Gives staged, which is to replace target, a modification time a second
// past target's when the clock has not moved on that far. Caches revalidate
// the list and its signature by Last-Modified and ETag, both made of whole
// seconds (and a size, which for a signature never changes): a replacement
// within the same second would be answered "not modified", and a cache would
// keep the old signature beside the new list. 1, or 0 with errno set.
int newer_than_replaced(const char* staged, const char* target)
{
    // Nothing is done when the target does not exist or its time is already in the past. Example:
    // a target modified at second 1000 with the clock reading 1000 gives the staged copy access
    // and modification times of 1001; a target stamped 1005 while the clock reads 1000 gives 1006.
    struct stat old_info;
    if (stat(target, &old_info) != 0 || old_info.st_mtime < time(nullptr))
        return 1;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = old_info.st_mtime + 1;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    return utimensat(AT_FDCWD, staged, times, 0) == 0 ? 1 : 0;
}

// Streams gzip-compressed text into a file.
class gzip_writer {
public:
    // A failed deflateInit2 marks the writer failed, so write does nothing and finish returns
    // false; deflateEnd runs only for a stream that was initialised.
    explicit gzip_writer(FILE* out) : out_(out), ready_(false), failed_(false)
    {
        memset(&stream_, 0, sizeof(stream_));
        // windowBits 15 + 16 asks for a gzip header; its time stamp stays 0,
        // so the same release always compresses to the same bytes.
        ready_ = deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        failed_ = !ready_;
    }
    ~gzip_writer()
    {
        if (ready_)
            deflateEnd(&stream_);
    }
    gzip_writer(const gzip_writer&) = delete;
    gzip_writer& operator=(const gzip_writer&) = delete;

    // A failure is remembered rather than returned, and shows in finish.
    void write(const char* bytes, int length) { pump(bytes, length, Z_NO_FLUSH); }
    // Ends the stream; true when everything reached the file's buffer.
    bool finish()
    {
        pump("", 0, Z_FINISH);
        return !failed_;
    }

private:
    // Calls deflate until it leaves room in buffer, meaning it took all the input, and with
    // Z_FINISH until it reports Z_STREAM_END, writing each produced chunk to out. Z_STREAM_ERROR
    // or a short fwrite fails the writer for good; Z_BUF_ERROR, which deflate returns when it
    // cannot progress, is not treated as a failure.
    void pump(const char* bytes, int length, int flush)
    {
        if (failed_)
            return;
        stream_.next_in = (Bytef*)bytes;
        stream_.avail_in = (uInt)length;
        // release_gzip_buffer_size bytes on the stack for each call.
        unsigned char buffer[release_gzip_buffer_size];
        int result;
        do {
            stream_.next_out = buffer;
            stream_.avail_out = sizeof(buffer);
            result = deflate(&stream_, flush);
            if (result == Z_STREAM_ERROR) {
                failed_ = true;
                return;
            }
            size_t produced = sizeof(buffer) - stream_.avail_out;
            if (produced && fwrite(buffer, 1, produced, out_) != produced) {
                failed_ = true;
                return;
            }
        } while (stream_.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    }

    FILE* out_;
    z_stream stream_;
    bool ready_;
    bool failed_;
};

}  // namespace

// Returns null for a name that passes, otherwise the sentence explaining the first rule it breaks,
// checked in this order. The function is also handed to deltas_.plan.
const char* release_name_problem(const char* name)
{
    if (!name || !*name)
        return "an empty name cannot be listed.";
    if (!zel_manifest_name_is_safe(name))
        return "the launcher refuses names with control characters or a \"..\" part.";
    if (name[0] == ' ')
        return "the launcher would read the name without its leading blanks.";
    if (!name_survives_the_line_parser(name))
        return "the launcher would read the name back differently from the list.";
    // Other characters are escaped, decoded or refused differently by web
    // servers, caches and storage services, so a URL naming the file may
    // not reach it.
    for (const char* p = name; *p; p++)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '.' ||
              *p == '_' || *p == '-' || *p == '+'))
            return "a published name holds only letters, digits, \".\", \"_\", \"-\" and \"+\"; web servers "
                   "and caches do not all serve other characters as written.";
    for (const char* const* own = launcher_own_files(); *own; own++)
        if (strcmp(name, *own) == 0)
            return "the launcher keeps a file of its own under this name beside the builds.";
    if (strcmp(name, remote_manifest_name) == 0)
        return "the list itself goes under this name.";
    // The list's name followed by the signature or key record suffix would collide with those
    // files in the download directory.
    if (strncmp(name, remote_manifest_name, strlen(remote_manifest_name)) == 0 &&
        strcmp(name + strlen(remote_manifest_name), zel_signature_suffix) == 0)
        return "the list's signature goes under this name.";
    if (strncmp(name, remote_manifest_name, strlen(remote_manifest_name)) == 0 &&
        strcmp(name + strlen(remote_manifest_name), key_record_suffix) == 0)
        return "the record of the list's signing key goes under this name.";
    // A local manifest line is the hash, a space, up to 10 size digits, a space and the name; with
    // a 20-character name that is release_hash_length + 32 characters, which must not pass
    // release_max_local_manifest_line.
    if (release_hash_length + 1 + 10 + 1 + (int)strlen(name) > release_max_local_manifest_line)
        return "the name is too long for the launcher's local manifest.";
    return nullptr;
}

release_publisher::release_publisher()
    : callback_context(nullptr),
      error_callback(nullptr),
      notice_callback(nullptr),
      files_(16),
      source_dir_(nullptr),
      download_dir_(nullptr),
      manifest_path_(nullptr),
      staged_manifest_(nullptr),
      signer_(nullptr),
      version_(0),
      expires_(0),
      signature_path_(nullptr),
      staged_signature_(nullptr),
      key_record_path_(nullptr),
      staged_key_record_(nullptr),
      published_(nullptr),
      published_found_(false),
      published_version_(0),
      dropped_(16)
{
}

// discard_staged first removes any copy left beside its target when publish did not finish.
// dropped_ holds pointers into published_, so only destroy_entries frees those entries.
release_publisher::~release_publisher()
{
    discard_staged();
    for (int i = 0; i < files_.count(); i++) {
        file* item = at(i);
        free(item->name);
        free(item->source_path);
        free(item->target_path);
        delete item;
    }
    free(source_dir_);
    free(download_dir_);
    free(manifest_path_);
    free(signature_path_);
    free(key_record_path_);
    destroy_entries(published_);
}

// Always 0, so a check can report and fail in one return statement.
int release_publisher::error_about(const char* before, const char* path, const char* after)
{
    quon_string_buffer text;
    describe_path(text, before, path, after);
    error(text.c_str());
    return 0;
}

// Reads errno first, so it must be called before anything else can change it; errno 0 is reported
// as EIO. A non-empty consequence follows the reason after a space.
int release_publisher::system_error(const char* before, const char* path, const char* consequence)
{
    const char* why = strerror(errno ? errno : EIO);
    quon_string_buffer after;
    after.append(": ");
    after.append(why);
    after.append(".");
    if (*consequence) {
        after.append_char(' ');
        after.append(consequence);
    }
    return error_about(before, path, after.c_str());
}

// Without a callback the message is dropped; callback_context is passed back unchanged.
void release_publisher::error(const char* text)
{
    if (error_callback)
        error_callback(callback_context, text);
}

void release_publisher::notice(const char* text)
{
    if (notice_callback)
        notice_callback(callback_context, text);
}

// Comparator on file pointers, reversed by comparing b with a: names sort by descending strcmp
// order, so b-9 comes before b-10 because 9 is greater than 1. files_.sort uses it, and write_list
// writes entries in the order files_ then holds.
int release_publisher::compare_names_descending(const void* a, const void* b)
{
    return strcmp((*(file* const*)b)->name, (*(file* const*)a)->name);
}

// Each index accessor returns a neutral value, null, -1 or false, when at gives no file for index.
const char* release_publisher::name(int index) const
{
    file* item = at(index);
    return item ? item->name : nullptr;
}

const char* release_publisher::hash(int index) const
{
    file* item = at(index);
    return item ? item->hash : nullptr;
}

int64_t release_publisher::size(int index) const
{
    file* item = at(index);
    return item ? item->size : -1;
}

// Before publish this sums the sizes stat reported at scan time; staging replaces the size of each
// copied file with the bytes actually copied.
int64_t release_publisher::total_bytes() const
{
    int64_t total = 0;
    for (int i = 0; i < files_.count(); i++)
        total += at(i)->size;
    return total;
}

// Empty before scan has set the directory.
const char* release_publisher::download_dir() const
{
    return download_dir_ ? download_dir_ : "";
}

bool release_publisher::listed_before(int index) const
{
    file* item = at(index);
    return item && item->listed_before;
}

bool release_publisher::already_in_place(int index) const
{
    file* item = at(index);
    return item && item->in_place;
}

// The first entry of the served list whose beta flag matches, in list order; for a list written by
// this publisher that is the greatest such name by strcmp.
const char* release_publisher::published_current(bool beta) const
{
    for (const zel_file_manifest_entry* entry = published_; entry; entry = entry->next)
        if (zel_is_beta_name(entry->name) == beta)
            return entry->name;
    return nullptr;
}

// Entries point into published_ and stay valid until it is destroyed.
const char* release_publisher::dropped_name(int index) const
{
    const zel_file_manifest_entry* entry = (const zel_file_manifest_entry*)dropped_.get(index);
    return entry ? entry->name : nullptr;
}

// Returns the number of files accepted, or -1. Every directory entry is read even after a refused
// one, so a single run reports every problem; the source directory is remembered first because
// check_document_root compares it with the download directory.
int release_publisher::scan(const char* source_dir, const char* document_root)
{
    if (!source_dir || !*source_dir) {
        error("No folder of builds given.");
        return -1;
    }
    source_dir_ = copy_text(source_dir);
    // The document root first: an operator who swapped the two arguments
    // hears about it before a long list of refused files.
    if (!check_document_root(document_root))
        return -1;
    // Needs manifest_path_ from check_document_root; a missing list is not an error and leaves
    // published_ empty.
    read_published_list();
    DIR* dir = opendir(source_dir);
    if (!dir) {
        system_error("Cannot read the folder of builds ", source_dir);
        return -1;
    }
    int problems = 0;
    for (;;) {
        // readdir returns null both at the end and on failure; only a changed errno tells them
        // apart.
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (!entry) {
            if (errno != 0) {
                system_error("Cannot read the folder of builds ", source_dir);
                problems++;
            }
            break;
        }
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 && !take_source_file(entry->d_name))
            problems++;
    }
    closedir(dir);
    if (problems)
        return -1;
    // Subdirectories are skipped with a notice, so a folder holding only subdirectories lands
    // here.
    if (files_.count() == 0) {
        error_about("The folder of builds ", source_dir, " holds no files to publish.");
        return -1;
    }
    // Directory order is arbitrary; sorting makes the list's order depend on the names alone.
    files_.sort(compare_names_descending);
    return files_.count();
}

// Returns 1 for a file taken or a subdirectory skipped, 0 after reporting why the file is refused.
int release_publisher::take_source_file(const char* name)
{
    quon_string_buffer path;
    join_path(path, source_dir_, name);
    if (path.overflowed())
        return error_about("The path of ", name, " is too long.");
    // Symbolic links are followed: what counts is the content served.
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return system_error("Cannot read ", path.c_str());
    if (S_ISDIR(info.st_mode)) {
        quon_string_buffer text;
        describe_path(text, "Skipping the subdirectory ", path.c_str(),
                      ": only the folder's own files are published.");
        notice(text.c_str());
        return 1;
    }
    if (!S_ISREG(info.st_mode))
        return error_about("Cannot publish ", path.c_str(), ": it is not a regular file.");
    const char* problem = release_name_problem(name);
    if (problem) {
        quon_string_buffer after;
        after.append(": ");
        after.append(problem);
        return error_about("Cannot publish ", path.c_str(), after.c_str());
    }
    // Sizes in the list are bounded by release_max_file_size; a larger file is refused here, and
    // copy_and_hash checks again in case it grew.
    if (info.st_size > (off_t)release_max_file_size) {
        char after[96];
        snprintf(after, sizeof(after), ": it has %lld bytes, and the list holds sizes up to %d.",
                 (long long)info.st_size, (int)release_max_file_size);
        return error_about("Cannot publish ", path.c_str(), after);
    }
    // Open it now, so an unreadable file fails the run before anything in
    // the document root changes.
    FILE* probe = quon_fopen(path.c_str(), "rb");
    if (!probe)
        return system_error("Cannot read ", path.c_str());
    quon_fclose(probe);

    // hash and the target and staged paths are filled in later by compare_file or stage_file.
    file* item = new file;
    item->name = copy_text(name);
    item->source_path = copy_text(path.c_str());
    item->target_path = nullptr;
    item->staged_path = nullptr;
    item->hash[0] = 0;
    item->size = info.st_size;
    item->listed_before = false;
    item->in_place = false;
    files_.add(item);
    return 1;
}

// Derives every published path from the document root: the download directory is the root followed
// by update_download_root, the list lies in it under remote_manifest_name, and the signature and
// key record paths are the list's path with their suffixes. Returns 1, or 0 after reporting.
int release_publisher::check_document_root(const char* document_root)
{
    if (!document_root || !*document_root) {
        error("No document root given.");
        return 0;
    }
    struct stat info;
    if (stat(document_root, &info) != 0)
        return system_error("Cannot use the document root ", document_root);
    if (!S_ISDIR(info.st_mode))
        return error_about("The document root ", document_root, " is not a directory.");
    quon_string_buffer path;
    path.append(document_root);
    path.append(update_download_root);
    download_dir_ = copy_text(path.c_str());
    path.append_char('/');
    path.append(remote_manifest_name);
    if (path.overflowed()) {
        error("The document root's path is too long.");
        return 0;
    }
    manifest_path_ = copy_text(path.c_str());
    path.append(zel_signature_suffix);
    if (path.overflowed()) {
        error("The document root's path is too long.");
        return 0;
    }
    signature_path_ = copy_text(path.c_str());
    path.assign(manifest_path_);
    path.append(key_record_suffix);
    key_record_path_ = copy_text(path.c_str());

    // Device and inode identify the directory however either path is spelled, symbolic links
    // included. A download directory that does not exist yet fails stat and passes.
    struct stat source;
    if (stat(source_dir_, &source) == 0 && stat(download_dir_, &info) == 0 && source.st_dev == info.st_dev &&
        source.st_ino == info.st_ino)
        return error_about("The folder of builds ", source_dir_,
                           " is the download directory itself; publish from another folder.");
    return 1;
}

// Were the document root /srv and update_download_root /x/y, the loop appends /x and makes /srv/x,
// then appends /y and makes /srv/x/y; each part keeps its leading slash because the search for the
// next slash starts one past it.
int release_publisher::make_download_dir()
{
    quon_string_buffer path;
    // download_dir_ is the document root followed by update_download_root;
    // each part of the latter is made in turn.
    size_t root_length = strlen(download_dir_) - strlen(update_download_root);
    path.append_range(download_dir_, download_dir_ + root_length);
    const char* part = update_download_root;
    while (*part) {
        const char* end = strchr(part + 1, '/');
        if (!end)
            end = part + strlen(part);
        path.append_range(part, end);
        part = end;
        struct stat info;
        // An existing directory is accepted; a failure other than EEXIST, or a non-directory under
        // the name, stops the run.
        if (mkdir(path.c_str(), published_directory_mode) == 0) {
            // The web server reads it as another user, whatever our umask.
            chmod(path.c_str(), published_directory_mode);
        } else if (errno != EEXIST || stat(path.c_str(), &info) != 0) {
            return system_error("Cannot create the directory ", path.c_str());
        } else if (!S_ISDIR(info.st_mode)) {
            return error_about("Cannot create the directory ", path.c_str(), ": a file of that name is in the way.");
        }
    }
    return 1;
}

// Copies one source file to a staged copy beside its target, recording both paths in item. The
// source is reopened and checked with fstat because it may have changed since scan, and the size
// passed on is the opened file's. On any failure after the copy is created it is removed and
// staged_path cleared, so discard_staged does not touch it again.
int release_publisher::stage_file(file* item)
{
    quon_string_buffer path;
    join_path(path, download_dir_, item->name);
    if (path.overflowed())
        return error_about("The path of ", item->name, " in the download directory is too long.");
    item->target_path = copy_text(path.c_str());
    struct stat info;
    // An existing regular file at the target is fine: the rename in move_into_place replaces it.
    if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return error_about("Cannot replace ", path.c_str(), ": it is not a regular file.");

    FILE* in = quon_fopen(item->source_path, "rb");
    if (!in || fstat(fileno(in), &info) != 0 || !S_ISREG(info.st_mode)) {
        if (in)
            error_about("Cannot read ", item->source_path, ": it is no longer a regular file.");
        else
            system_error("Cannot read ", item->source_path);
        quon_fclose(in);
        return 0;
    }
    quon_string_buffer staged;
    FILE* out = quon_open_replacement(path.c_str(), staged);
    if (!out) {
        system_error("Cannot create a copy beside ", path.c_str());
        quon_fclose(in);
        return 0;
    }
    item->staged_path = copy_text(staged.c_str());
    // The mode is set before anything is written to the copy.
    if (fchmod(fileno(out), published_file_mode) != 0) {
        system_error("Cannot set the mode of ", staged.c_str());
        quon_abandon_replacement(out, item->staged_path);
        quon_fclose(in);
        free(item->staged_path);
        item->staged_path = nullptr;
        return 0;
    }
    int copied = copy_and_hash(item, in, out, (int64_t)info.st_size);
    quon_fclose(in);
    if (!copied) {
        unlink(item->staged_path);
        free(item->staged_path);
        item->staged_path = nullptr;
    }
    return copied;
}

// Streams in to out in release_copy_buffer_size chunks, feeding each chunk to SHA-256 before
// writing it. Afterwards the count must equal expected_size, the size fstat gave when the source
// was opened, and stay within release_max_file_size. Only when every check passes are item->hash
// and item->size set; out is closed in every case.
int release_publisher::copy_and_hash(file* item, FILE* in, FILE* out, int64_t expected_size)
{
    // The digest is taken from the bytes as they are copied, so the list
    // vouches for exactly what was written.
    quon_string_buffer problem;
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    char* buffer = (char*)malloc(release_copy_buffer_size);
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int value_length = 0;
    int64_t copied = 0;
    bool copy_ok = digest && buffer && EVP_DigestInit_ex(digest, EVP_sha256(), nullptr) == 1;
    if (!copy_ok)
        problem.append("Out of memory.");
    while (copy_ok) {
        // fread returning 0 ends the loop; ferror separates a read failure from the end of the
        // file.
        size_t got = fread(buffer, 1, release_copy_buffer_size, in);
        if (got == 0) {
            if (ferror(in)) {
                copy_ok = false;
                describe_path(problem, "Cannot read ", item->source_path, ": ");
                problem.append(strerror(errno));
                problem.append(".");
            }
            break;
        }
        copied += (int64_t)got;
        if (EVP_DigestUpdate(digest, buffer, got) != 1) {
            copy_ok = false;
            problem.append("The SHA-256 digest failed.");
        } else if (fwrite(buffer, 1, got, out) != got) {
            copy_ok = false;
        }
    }
    free(buffer);
    // Example: fstat gave 1000 bytes but 1024 were read; the file is reported as changed, with
    // both counts.
    if (copy_ok && copied != expected_size) {
        char after[96];
        snprintf(after, sizeof(after), " changed while it was copied (%lld bytes read, %lld expected).",
                 (long long)copied, (long long)expected_size);
        describe_path(problem, "", item->source_path, after);
        copy_ok = false;
    }
    if (copy_ok && copied > (int64_t)release_max_file_size) {
        describe_path(problem, "", item->source_path, " grew past the largest size the list holds.");
        copy_ok = false;
    }
    // The digest's hex must be exactly release_hash_length characters to fill item->hash.
    if (copy_ok && (EVP_DigestFinal_ex(digest, value, &value_length) != 1 ||
                    (int)value_length * 2 != release_hash_length)) {
        problem.append("The SHA-256 digest failed.");
        copy_ok = false;
    }
    EVP_MD_CTX_free(digest);
    // Closes the copy in every case; a failed fwrite surfaces here as well.
    if (!finish_staged(out) && (copy_ok || problem.length() == 0))
        return system_error("Cannot write ", item->staged_path);
    if (!copy_ok) {
        error(problem.c_str());
        return 0;
    }
    quon_bytes_to_hex(value, (int)value_length, item->hash);
    item->size = copied;
    return 1;
}

// Writes the compressed list to a staged copy beside manifest_path_. staged_manifest_ is recorded
// before writing, so every failure path below can remove it. On success the copy is synced, closed
// and stamped newer than the list it replaces.
int release_publisher::stage_manifest()
{
    struct stat info;
    if (stat(manifest_path_, &info) == 0 && !S_ISREG(info.st_mode))
        return error_about("Cannot replace ", manifest_path_, ": it is not a regular file.");
    quon_string_buffer staged;
    FILE* out = quon_open_replacement(manifest_path_, staged);
    if (!out)
        return system_error("Cannot create the list beside ", manifest_path_);
    if (fchmod(fileno(out), published_file_mode) != 0) {
        system_error("Cannot set the mode of ", staged.c_str());
        quon_abandon_replacement(out, staged.c_str());
        return 0;
    }
    staged_manifest_ = copy_text(staged.c_str());
    bool compressed = write_list(out);
    // newer_than_replaced runs only after the copy is closed, and only when closing succeeded.
    int written = finish_staged(out) && newer_than_replaced(staged_manifest_, manifest_path_);
    if (!compressed || !written) {
        if (compressed)
            system_error("Cannot write the list ", staged_manifest_);
        else
            error_about("Cannot write the list ", staged_manifest_, ": compression failed.");
        unlink(staged_manifest_);
        free(staged_manifest_);
        staged_manifest_ = nullptr;
        return 0;
    }
    return 1;
}

// Returns false when compression or a write into out's buffer failed; out is left open for the
// caller to finish.
bool release_publisher::write_list(FILE* out) const
{
    gzip_writer gzip(out);
    if (signer_) {
        // Comments to the line parser; a signing launcher requires them
        // before the first entry.
        char expiry[32];
        zel_format_expiry(expires_, expiry, sizeof(expiry));
        char header[128];
        // The header is the version prefix and number, a newline, then the expiry prefix and the
        // formatted expiry, a newline.
        int length = snprintf(header, sizeof(header), "%s%lld\n%s%s\n", zel_version_line_prefix, (long long)version_,
                              zel_expires_line_prefix, expiry);
        gzip.write(header, length);
    }
    quon_string_buffer line;
    for (int i = 0; i < files_.count(); i++) {
        file* item = at(i);
        // The launcher's list line: hash, size and name, one space each,
        // ended by a bare newline.
        line.assign(item->hash);
        line.append_char(' ');
        // Sizes were checked against release_max_file_size when scanned and copied, and are
        // written through an int32_t.
        line.append_int((int32_t)item->size);
        line.append_char(' ');
        line.append(item->name);
        line.append_char('\n');
        // line is compressed only after deltas_.append_lines has been given it with the build's
        // name.
        deltas_.append_lines(item->name, line);
        gzip.write(line.c_str(), line.length());
    }
    return gzip.finish();
}

// Signs the staged list's bytes, writes the signature beside signature_path_, then the signing
// key's public hex beside key_record_path_. Each copy is recorded in its staged member as soon as
// it is opened, so a failure afterwards either removes it here or leaves it for discard_staged.
int release_publisher::stage_signature()
{
    // The bytes signed are read back from the staged list, so the signature
    // covers exactly what the server will send.
    FILE* in = quon_fopen(staged_manifest_, "rb");
    struct stat info;
    if (!in || fstat(fileno(in), &info) != 0) {
        quon_string_buffer after;
        after.append(" back to sign it: ");
        after.append(strerror(errno));
        after.append(".");
        error_about("Cannot read the list ", staged_manifest_, after.c_str());
        quon_fclose(in);
        return 0;
    }
    // Checked from fstat, before any memory is taken for the list.
    if (info.st_size > (off_t)zel_signed_manifest_limit) {
        char text[160];
        snprintf(text, sizeof(text),
                 "The compressed list is %lld bytes; launchers take signed lists of at most %d bytes.",
                 (long long)info.st_size, (int)zel_signed_manifest_limit);
        error(text);
        quon_fclose(in);
        return 0;
    }
    size_t size = (size_t)info.st_size;
    // An empty list still gets a one-byte buffer, so success does not rest on what malloc returns
    // for 0.
    char* bytes = (char*)malloc(size ? size : 1);
    bool read_ok = bytes && fread(bytes, 1, size, in) == size;
    quon_fclose(in);
    unsigned char signature[zel_signature_bytes];
    if (!read_ok || !signer_->sign(bytes, size, signature)) {
        free(bytes);
        error(read_ok ? "Signing the list failed." : "Cannot read the list back to sign it.");
        return 0;
    }
    free(bytes);

    quon_string_buffer staged;
    FILE* out = quon_open_replacement(signature_path_, staged);
    if (!out)
        return system_error("Cannot create the signature beside ", signature_path_);
    staged_signature_ = copy_text(staged.c_str());
    bool written = fchmod(fileno(out), published_file_mode) == 0 &&
                   fwrite(signature, 1, sizeof(signature), out) == sizeof(signature);
    if (!finish_staged(out) || !written || !newer_than_replaced(staged_signature_, signature_path_)) {
        system_error("Cannot write the signature ", staged_signature_);
        unlink(staged_signature_);
        free(staged_signature_);
        staged_signature_ = nullptr;
        return 0;
    }

    // public_key_hex fills the hex digits and its terminator's place then takes the newline; only
    // key_record_size bytes are written, so the record has no terminator.
    char record[key_record_size + 1];
    if (!signer_->public_key_hex(record)) {
        error("Cannot take the public key from the signing key.");
        return 0;
    }
    record[zel_signing_key_hex_length] = '\n';
    out = quon_open_replacement(key_record_path_, staged);
    if (!out)
        return system_error("Cannot create the record of the signing key beside ", key_record_path_);
    staged_key_record_ = copy_text(staged.c_str());
    written = fchmod(fileno(out), published_file_mode) == 0 &&
              fwrite(record, 1, key_record_size, out) == (size_t)key_record_size;
    if (!finish_staged(out) || !written) {
        system_error("Cannot write the record of the signing key ", staged_key_record_);
        unlink(staged_key_record_);
        free(staged_key_record_);
        staged_key_record_ = nullptr;
        return 0;
    }
    return 1;
}

// True only when public_key_hex parses as a key, the signature file reads as exactly
// zel_signature_bytes and the served list, no larger than zel_signed_manifest_limit, verifies
// under that key. Any failure to read counts as not verifying.
bool release_publisher::published_list_verifies(const char* public_key_hex) const
{
    zel_signing_key key;
    unsigned char signature[zel_signature_bytes + 1];
    struct stat info;
    if (!zel_parse_signing_key(public_key_hex, &key) ||
        quon_read_regular_file(signature_path_, (char*)signature, sizeof(signature)) != zel_signature_bytes ||
        stat(manifest_path_, &info) != 0 || info.st_size > (off_t)zel_signed_manifest_limit)
        return false;
    int capacity = (int)info.st_size + 1;
    char* list = (char*)malloc((size_t)capacity);
    int length = list ? quon_read_regular_file(manifest_path_, list, capacity) : -1;
    bool verified = length >= 0 && zel_verify_signature(key, list, (size_t)length, signature, zel_signature_bytes);
    free(list);
    return verified;
}

// Returns 1 when there is nothing to guard: no signer, no signature or list served yet, or a
// served list that verifies under the signer's key. Otherwise the key record decides how the old
// key is named, and allow_new_key turns the refusal into a notice.
int release_publisher::check_key_rotation(bool allow_new_key)
{
    struct stat info;
    char new_key[zel_signing_key_hex_length + 1];
    if (!signer_ || stat(signature_path_, &info) != 0 || stat(manifest_path_, &info) != 0 ||
        !signer_->public_key_hex(new_key) || published_list_verifies(new_key))
        return 1;
    char old_key[key_record_size + 1];
    int length = quon_read_regular_file(key_record_path_, old_key, sizeof(old_key) - 1);
    // A record of exactly key_record_size bytes is cut before its newline; any other length, or an
    // unreadable record, leaves old_key empty and so unequal to new_key.
    old_key[length == key_record_size ? zel_signing_key_hex_length : 0] = 0;
    // The last signed publish here used this key: a list and signature that
    // do not match are what a publish cut short between its renames leaves,
    // which this one mends.
    if (strcmp(old_key, new_key) == 0)
        return 1;
    // Only a record that verifies the signature names the old key; one that
    // does not is as good as none.
    if (!published_list_verifies(old_key))
        strcpy(old_key, "an unrecorded key");
    char text[768];
    if (allow_new_key) {
        snprintf(text, sizeof(text),
                 "Rotating the signing key: the published list was signed with %s, this release is signed with %s; "
                 "launchers built with the old key refuse it from now on.",
                 old_key, new_key);
        notice(text);
        return 1;
    }
    snprintf(text, sizeof(text),
             "The published list's signature does not verify with the public key of --sign-key, %s; it was signed "
             "with %s. Launchers built with that key would refuse this release and every later one and stop "
             "updating. Sign with the key the release was signed with, or, to rotate the key deliberately (see "
             "the operations guide), give --new-key.",
             new_key, old_key);
    error(text);
    return 0;
}

namespace {

// The published list's lines as the launcher's parser reads them: entries
// linked at *tail, the version line before the first entry into *version.
struct published_list_reader {
    zel_file_manifest_entry** tail;
    int64_t* version;
    bool seen_entry;
    quon_string_buffer line;

    // false for a line that does not parse.
    bool take_line()
    {
        // A line that parses but is neither an entry nor a version line before the first entry is
        // skipped; one that does not parse returns false and stops the read.
        zel_file_manifest_entry* entry = nullptr;
        int64_t value = 0;
        bool parsed = parse_manifest_line("published list", line.c_str(), &entry);
        if (parsed && entry) {
            seen_entry = true;
            *tail = entry;
            // tail moves to the new entry's next, so entries keep their order in the file.
            tail = &entry->next;
        } else if (parsed && !seen_entry && zel_parse_signed_header_line(line.c_str(), &value) == zel_header_version) {
            *version = value;
        }
        line.clear();
        return parsed;
    }
    // Splits bytes on newlines across calls: a line cut between two chunks of inflated output is
    // continued in line.
    bool take(const char* bytes, int length)
    {
        for (int i = 0; i < length; i++) {
            if (bytes[i] != '\n')
                line.append_char(bytes[i]);
            else if (!take_line())
                return false;
        }
        return true;
    }
};

}  // namespace

// Reads the list already served, inflated from gzip or zlib and parsed line by line with the
// launcher's line parser, up to remote_manifest_inflated_limit inflated bytes. A missing file
// leaves published_found_ false; any failure after opening drops the entries read so far and
// carries on with a notice.
void release_publisher::read_published_list()
{
    FILE* in = quon_fopen(manifest_path_, "rb");
    if (!in)
        return;
    published_found_ = true;
    published_list_reader reader;
    reader.tail = &published_;
    reader.version = &published_version_;
    reader.seen_entry = false;
    reader.line.set_quiet(1);
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    // 15 + 32: a gzip or zlib header, as the launcher takes either.
    bool ok = inflateInit2(&stream, 15 + 32) == Z_OK;
    unsigned char input[release_gzip_buffer_size];
    char output[release_gzip_buffer_size];
    int64_t inflated = 0;
    int result = Z_OK;
    // The parser reports a bad line in the log; the notice below says it.
    int saved_logging = logging_enabled;
    logging_enabled = 0;
    while (ok && result != Z_STREAM_END) {
        // New input is read only once inflate has used all of the last chunk.
        if (stream.avail_in == 0) {
            size_t got = fread(input, 1, sizeof(input), in);
            if (got == 0) {
                ok = false;  // the file ends inside the compressed stream
                break;
            }
            stream.next_in = input;
            stream.avail_in = (uInt)got;
        }
        stream.next_out = (Bytef*)output;
        stream.avail_out = sizeof(output);
        result = inflate(&stream, Z_NO_FLUSH);
        // Z_BUF_ERROR only means inflate could not progress on this call. The inflated total is
        // checked before the chunk is parsed, so a list passing the limit stops without its last
        // chunk being read into entries.
        int produced = (int)(sizeof(output) - stream.avail_out);
        inflated += produced;
        ok = (result == Z_OK || result == Z_STREAM_END || result == Z_BUF_ERROR) &&
             inflated <= remote_manifest_inflated_limit && reader.take(output, produced);
    }
    // A last line without its newline counts, as it does for launchers.
    if (ok && reader.line.length() > 0)
        ok = reader.take_line();
    logging_enabled = saved_logging;
    // state is set only when inflateInit2 succeeded.
    if (stream.state)
        inflateEnd(&stream);
    quon_fclose(in);
    if (ok)
        return;
    quon_string_buffer text;
    describe_path(text, "Cannot read the list already published, ", manifest_path_,
                  ", to its end; the release is compared with the files of the download directory only.");
    notice(text.c_str());
    // Entries read before the failure are dropped; published_found_ stays true.
    destroy_entries(published_);
}

// Decides whether item may be published under its name. A name neither in the served list nor in
// the download directory is new and passes. Otherwise the source is hashed and must match the file
// on disk, by size then SHA-256, and the listed entry, by size and, when the listed hash is
// SHA-256 hex, by hash. A match on disk marks the item in place, so publish neither copies nor
// renames it.
int release_publisher::compare_file(file* item)
{
    quon_string_buffer target;
    join_path(target, download_dir_, item->name);
    const zel_file_manifest_entry* listed = nullptr;
    for (const zel_file_manifest_entry* entry = published_; entry && !listed; entry = entry->next)
        if (strcmp(entry->name, item->name) == 0)
            listed = entry;
    item->listed_before = listed != nullptr;
    struct stat info;
    bool on_disk = stat(target.c_str(), &info) == 0;
    if (on_disk && !S_ISREG(info.st_mode))
        return error_about("Cannot publish ", item->name,
                           ": the download directory holds something other than a file under this name.");
    if (!on_disk && !listed)
        return 1;

    char source_hash[zel_sha256_hex_length + 1];
    if (!zel_sha256_file_hex(item->source_path, source_hash))
        return system_error("Cannot read ", item->source_path);
    const char* held_where = nullptr;
    char held_hash[zel_sha256_hex_length + 1];
    // The cheap size comparison comes first; the target is hashed only when the sizes agree.
    if (on_disk && (info.st_size != (off_t)item->size || !zel_sha256_file_hex(target.c_str(), held_hash) ||
                    strcmp(held_hash, source_hash) != 0))
        held_where = target.c_str();
    // A listed hash that is no SHA-256 (a list another tool made) cannot be
    // compared; its size still can.
    if (!held_where && listed &&
        ((int64_t)listed->size != item->size || (zel_is_sha256_hex(listed->hash) && strcmp(listed->hash, source_hash))))
        held_where = manifest_path_;
    if (held_where) {
        quon_string_buffer after;
        describe_path(after, ": ", held_where,
                      held_where == manifest_path_ ? " lists a build of this name with other bytes"
                                                   : " holds other bytes under this name");
        after.append(". A published build never changes, since caches and players keep the bytes they fetched "
                     "first: give this build a new name (a higher version).");
        return error_about("Cannot publish ", item->name, after.c_str());
    }
    // A build listed but missing from disk is not in place, and publish copies it again.
    if (on_disk) {
        item->in_place = true;
        item->target_path = copy_text(target.c_str());
        memcpy(item->hash, source_hash, sizeof(item->hash));
    }
    return 1;
}

// Runs every check even after one fails, so all problems are reported together, then rebuilds
// dropped_ from the served entries no longer among the files, then plans deltas. Returns 1 only
// when nothing was refused and planning ran.
int release_publisher::compare_with_published(bool allow_unsigned, bool allow_new_key)
{
    if (!manifest_path_) {
        error("Nothing scanned to compare.");
        return 0;
    }
    int problems = 0;
    struct stat info;
    // A served list carrying a version line, or a signature file in place, means the release was
    // signed.
    bool signed_before = published_version_ > 0 || stat(signature_path_, &info) == 0;
    if (!signer_ && signed_before && !allow_unsigned) {
        error_about("The document root serves a signed release (", signature_path_,
                    "); launchers built with a release key refuse an unsigned list and stop updating. Publish "
                    "with --sign-key KEY.pem, or give --allow-unsigned to replace it with an unsigned release all "
                    "the same.");
        problems++;
    }
    if (!check_key_rotation(allow_new_key))
        problems++;
    for (int i = 0; i < files_.count(); i++)
        if (!compare_file(at(i)))
            problems++;
    // dropped_ only points into published_; clearing it frees nothing.
    dropped_.clear();
    for (zel_file_manifest_entry* entry = published_; entry; entry = entry->next) {
        bool kept = false;
        for (int i = 0; i < files_.count() && !kept; i++)
            kept = strcmp(at(i)->name, entry->name) == 0;
        if (!kept)
            dropped_.add(entry);
    }
    return problems || !run_deltas(false) ? 0 : 1;
}

// Hands deltas_ a zeroed array with one element to spare, one release_build per file in files_
// order. With staged false it only plans, before anything is copied, so no paths or hashes are
// given; with staged true each path is where the build's bytes now are, the target when in place
// and the staged copy otherwise. The array is freed on return; its strings stay owned by files_.
int release_publisher::run_deltas(bool staged)
{
    release_build* builds = (release_build*)calloc((size_t)files_.count() + 1, sizeof(release_build));
    if (!builds) {
        error("Out of memory.");
        return 0;
    }
    for (int i = 0; i < files_.count(); i++) {
        file* item = at(i);
        builds[i].name = item->name;
        builds[i].path = !staged ? nullptr : item->in_place ? item->target_path : item->staged_path;
        builds[i].sha256 = staged ? item->hash : nullptr;
        builds[i].size = item->size;
        builds[i].new_to_list = !item->listed_before;
    }
    int ok = 1;
    if (staged) {
        ok = deltas_.stage(builds, files_.count());
    } else {
        // deltas_ reports through the same callbacks as the publisher.
        deltas_.callback_context = callback_context;
        deltas_.error_callback = error_callback;
        deltas_.notice_callback = notice_callback;
        deltas_.plan(builds, files_.count(), published_, download_dir_, release_name_problem);
    }
    free(builds);
    return ok;
}

// Records the signer, version and expiry that write_list and stage_signature use. Version 0 picks
// one: the current time in seconds, or the served version + 1 when the clock is not past it;
// served 500 with the clock at 400 gives 501. A version equal to the served one is accepted, a
// lower one refused.
int release_publisher::sign_with(const release_signer* signer, int64_t version, int expires_in_days)
{
    if (!signer || !manifest_path_) {
        error("Nothing scanned to sign.");
        return 0;
    }
    if (expires_in_days < 1 || expires_in_days > release_max_expiry_days) {
        char text[128];
        snprintf(text, sizeof(text), "A signed list expires in 1 to %d days, not %d.", (int)release_max_expiry_days,
                 expires_in_days);
        error(text);
        return 0;
    }
    int64_t now = (int64_t)time(nullptr);
    int64_t published = published_version_;
    if (version == 0) {
        version = now > published ? now : published + 1;
    } else if (version < published) {
        char text[256];
        snprintf(text, sizeof(text),
                 "The list already published has version %lld; launchers that took it refuse a lower version "
                 "such as %lld. Give --version %lld or higher.",
                 (long long)published, (long long)version, (long long)published);
        error(text);
        return 0;
    }
    signer_ = signer;
    version_ = version;
    // Example: expires_in_days 30 sets expires_ to now + 2592000 seconds.
    expires_ = now + (int64_t)expires_in_days * seconds_per_day;
    return 1;
}

// Unlinks every staged copy, frees its path and clears it, so calling it again does nothing more;
// files already renamed into place have no staged path and stay.
void release_publisher::discard_staged()
{
    for (int i = 0; i < files_.count(); i++) {
        file* item = at(i);
        if (item->staged_path) {
            unlink(item->staged_path);
            free(item->staged_path);
            item->staged_path = nullptr;
        }
    }
    if (staged_manifest_) {
        unlink(staged_manifest_);
        free(staged_manifest_);
        staged_manifest_ = nullptr;
    }
    if (staged_signature_) {
        unlink(staged_signature_);
        free(staged_signature_);
        staged_signature_ = nullptr;
    }
    if (staged_key_record_) {
        unlink(staged_key_record_);
        free(staged_key_record_);
        staged_key_record_ = nullptr;
    }
    deltas_.discard();
}

// Creates the download directory if needed, stages every build not already in place, then the
// deltas, the list and, when signing, the signature and key record; any failure discards every
// staged copy before a single rename. Only then does move_into_place swap them in.
int release_publisher::publish()
{
    if (files_.count() == 0 || !manifest_path_) {
        error("Nothing scanned to publish.");
        return 0;
    }
    if (!make_download_dir())
        return 0;
    bool staged = true;
    // Stops at the first build that fails to stage.
    for (int i = 0; i < files_.count() && staged; i++)
        if (!at(i)->in_place)
            staged = stage_file(at(i));
    if (!staged || !run_deltas(true) || !stage_manifest() || (signer_ && !stage_signature())) {
        discard_staged();
        error("Nothing was published; the download directory was left as it was.");
        return 0;
    }
    return move_into_place();
}

// Renames builds first so the served list never names a build that is not there, then commits
// deltas, then moves the key record, signature and list. A failed step discards what is still
// staged and reports what was already replaced.
int release_publisher::move_into_place()
{
    // Everything is on disk beside its final name: the renames are all that
    // is left, the list last.
    for (int i = 0; i < files_.count(); i++) {
        file* item = at(i);
        if (item->in_place)
            continue;
        if (rename(item->staged_path, item->target_path) != 0) {
            const char* why = strerror(errno);
            quon_string_buffer after;
            describe_path(after, " onto ", item->target_path, ": ");
            after.append(why);
            after.append(". The list was left as it was; the files before this one are already replaced.");
            error_about("Cannot move ", item->staged_path, after.c_str());
            discard_staged();
            return 0;
        }
        free(item->staged_path);
        item->staged_path = nullptr;
    }
    if (!deltas_.commit()) {
        error("The list was left as it was; the builds are replaced.");
        discard_staged();
        return 0;
    }
    // A null staged path, as when not signing, means nothing to move.
    auto move_beside_list = [this](char*& staged, const char* target, const char* before) {
        if (!staged)
            return true;
        if (rename(staged, target) != 0) {
            system_error(before, target, "The files are replaced; the old list is still served.");
            discard_staged();
            return false;
        }
        free(staged);
        staged = nullptr;
        return true;
    };
    // A launcher that fetches the signature of one release and the list of
    // the next between these two renames refuses that start's update and
    // boots what it has; the next start finds the pair matching.
    if (!move_beside_list(staged_key_record_, key_record_path_, "Cannot move the record of the signing key onto ") ||
        !move_beside_list(staged_signature_, signature_path_, "Cannot move the signature onto "))
        return 0;
    if (rename(staged_manifest_, manifest_path_) != 0) {
        system_error("Cannot move the list onto ", manifest_path_,
                     "The files are replaced; the old list is still served.");
        discard_staged();
        return 0;
    }
    free(staged_manifest_);
    staged_manifest_ = nullptr;
    // An unsigned list beside the signature of an earlier one would only be
    // refused with a misleading reason.
    if (!signer_ && unlink(signature_path_) == 0) {
        quon_string_buffer text;
        describe_path(text, "Removed the signature of the earlier signed list, ", signature_path_,
                      "; launchers built with a release key refuse this unsigned list.");
        notice(text.c_str());
    }
    // The key record goes with it; its removal needs no notice.
    if (!signer_)
        unlink(key_record_path_);
    // The renames live in the directory's entries; syncing the list's directory makes them last.
    if (!quon_fsync_directory_of(manifest_path_))
        return system_error("Cannot sync the directory ", download_dir_,
                            "The release is in place but may not survive a crash.");
    return 1;
}
