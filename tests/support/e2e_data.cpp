/*
 * Builds and reads the files an end-to-end launcher test depends on. The fake client's run file is
 * parsed line by line into e2e_client_run records, and e2e_home writes files under its temporary
 * HOME's executables folder. Each installed file yields a manifest entry taken from the file on
 * disk, its size from stat and its SHA-256 from its bytes. Manifest text is built from such
 * entries: the local form puts a fixed comment header before the lines, the remote form is the
 * bare lines gzip-compressed, and e2e_gunzip turns a gzip member back into text. Writes that need
 * folders first make them with e2e_make_dirs.
 */
#include "tests/support/e2e_data.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

// ---------------------------------------------------------------- fake client

std::vector<e2e_client_run> e2e_read_client_runs(const std::string& path)
{
    std::vector<e2e_client_run> runs;
    std::istringstream lines(read_file(path));
    std::string line;
    while (std::getline(lines, line)) {
        e2e_client_run run;
        // Starting at -1 means a line without an argc field never matches the argument count, so
        // it is rejected even when it has no arg fields.
        long argc = -1;
        bool good = true;
        size_t start = 0;
        // Using <= lets the field after the last tab be read: that field ends at line.size(),
        // start then becomes line.size() + 1 and the loop stops. An empty line or a trailing tab
        // yields an empty field with no '=', which rejects the line.
        while (good && start <= line.size()) {
            size_t end = line.find('\t', start);
            if (end == std::string::npos)
                end = line.size();
            std::string field = line.substr(start, end - start);
            start = end + 1;
            // The split is at the first '=', so a value may itself contain '='.
            size_t equals = field.find('=');
            if (equals == std::string::npos) {
                good = false;
                break;
            }
            std::string key = field.substr(0, equals), value;
            // Undoes the record's escaping: "\t" gives a tab, "\n" a newline, and any other
            // escaped character stands for itself, so "\\" gives one backslash. A backslash that
            // is the field's last character is kept as it is.
            for (size_t i = equals + 1; i < field.size(); i++) {
                if (field[i] == '\\' && i + 1 < field.size()) {
                    char next = field[++i];
                    value += next == 't' ? '\t' : next == 'n' ? '\n' : next;
                } else
                    value += field[i];
            }
            // Any key other than these five makes the whole line unreadable.
            if (key == "pid")
                run.pid = atol(value.c_str());
            else if (key == "cwd")
                run.cwd = value;
            else if (key == "argc")
                argc = atol(value.c_str());
            else if (key == "arg")
                run.argv.push_back(value);
            else if (key == "fd") {
                // atoi stops at the colon, so "5:/dev/null" gives descriptor 5 and target
                // "/dev/null". A value without a colon still pushes an empty target, which keeps
                // fd_targets parallel to fds.
                run.fds.push_back(atoi(value.c_str()));
                size_t colon = value.find(':');
                run.fd_targets.push_back(colon == std::string::npos ? "" : value.substr(colon + 1));
            } else
                good = false;
        }
        // A record is kept only when every field parsed and the count of arg fields equals argc;
        // argc=2 with one arg field is rejected.
        if (!good || argc != (long)run.argv.size()) {
            ADD_FAILURE() << "unreadable fake client record in " << path << ": " << line;
            // The failure is reported, but the lines after it are still read.
            continue;
        }
        runs.push_back(run);
    }
    return runs;
}

// ---------------------------------------------------------------- data directory

int e2e_make_dirs(const std::string& path)
{
    // The search for slashes starts at index 1, so a leading "/" is never created on its own. For
    // "/tmp/a/b" the prefixes are "/tmp" and "/tmp/a", and the final pass, where slash is npos,
    // makes "/tmp/a/b" itself. An empty path returns 1 without creating anything.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        struct stat info;
        // A prefix that already exists as a directory counts as made. A prefix that exists as
        // something else, or any other mkdir error, returns 0 and leaves errno for the caller's
        // message.
        if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0 &&
            !(errno == EEXIST && stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)))
            return 0;
        if (slash == std::string::npos)
            return 1;
    }
}

int e2e_home::make_executables_dir() const
{
    return e2e_make_dirs(executables_dir());
}

e2e_manifest_entry e2e_home::install_file(const std::string& name, const std::string& content) const
{
    std::string target = executable(name);
    // The parent folders of the target are made first, so a name such as "sub/tool" creates
    // executables/sub.
    if (!e2e_make_dirs(target.substr(0, target.rfind('/')))) {
        ADD_FAILURE() << "cannot create the folders of " << target << ": " << e2e_errno_text(errno);
        return e2e_manifest_entry();
    }
    write_file(target, content);
    // Reading the file back is the only check that write_file worked. A mismatch returns an entry
    // with an empty name.
    if (read_file(target) != content) {
        ADD_FAILURE() << "cannot write " << target;
        return e2e_manifest_entry();
    }
    // The entry is taken from the file on disk, so its size and hash describe exactly what was
    // written.
    return e2e_entry_for_file(target, name);
}

e2e_manifest_entry e2e_home::install_fake_client(const std::string& name) const
{
    // An empty image is treated as the fake client not being built.
    std::string image = read_file(e2e_fake_client_path());
    if (image.empty()) {
        ADD_FAILURE() << "the fake client is not built: " << e2e_fake_client_path();
        return e2e_manifest_entry();
    }
    e2e_manifest_entry entry = install_file(name, image);
    // install_file reports failure with an empty name, so chmod runs only on a file that was
    // written. Mode 0700 lets the owner execute the copy.
    if (!entry.name.empty() && chmod(executable(name).c_str(), 0700) != 0) {
        ADD_FAILURE() << "chmod " << executable(name) << ": " << e2e_errno_text(errno);
        return e2e_manifest_entry();
    }
    return entry;
}

e2e_command e2e_launcher_command(const e2e_home& home, const std::string& display,
                                 const std::vector<std::string>& arguments)
{
    // The launcher's path becomes argv[0], and the caller's arguments follow it.
    e2e_command command({e2e_launcher_path()});
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    command.set("HOME", home.path())
        .set("DISPLAY", display)
        .set("GDK_BACKEND", "x11")
        .set("NO_AT_BRIDGE", "1")
        .set("GSETTINGS_BACKEND", "memory")
        .unset("WAYLAND_DISPLAY")
        .unset("XAUTHORITY")
        .unset("DBUS_SESSION_BUS_ADDRESS")
        .unset("SESSION_MANAGER");
    command.working_dir = home.path();
    return command;
}

std::string e2e_sha256(const std::string& bytes)
{
    // The buffer is sized for the largest digest OpenSSL produces; length reports the real size,
    // 32 bytes for SHA-256.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr)) {
        ADD_FAILURE() << "EVP_Digest(SHA-256) failed";
        return "";
    }
    static const char hex[] = "0123456789abcdef";
    std::string text;
    // Each byte becomes two hex digits, high nibble first, so 0x3f gives "3f" and a SHA-256 digest
    // gives 64 characters.
    for (unsigned int i = 0; i < length; i++) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::string e2e_sha256_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path << " to hash it";
        return "";
    }
    std::ostringstream content;
    // The whole file is read into memory in binary mode, so the hash covers its exact bytes.
    content << in.rdbuf();
    return e2e_sha256(content.str());
}

e2e_manifest_entry e2e_entry_for_file(const std::string& path, const std::string& name)
{
    e2e_manifest_entry entry;
    struct stat info;
    // On failure the entry keeps an empty name, which is the sign of failure that
    // install_fake_client checks.
    if (stat(path.c_str(), &info) != 0) {
        ADD_FAILURE() << "cannot describe " << path << ": " << e2e_errno_text(errno);
        return entry;
    }
    entry.name = name;
    entry.size = (long)info.st_size;
    entry.hash = e2e_sha256_file(path);
    return entry;
}

std::string e2e_manifest_lines(const std::vector<e2e_manifest_entry>& entries)
{
    std::string text;
    for (const auto& entry : entries) {
        char size[32];
        // "%10ld" right-aligns the size in ten columns, so 1234 becomes six spaces followed by
        // 1234; a longer number only widens the field. Each line reads hash, space, size, space,
        // name, newline.
        snprintf(size, sizeof size, "%10ld", entry.size);
        text += entry.hash + " " + size + " " + entry.name + "\n";
    }
    return text;
}

namespace {

// Returns 1 only when the written file reads back unchanged. A path with no slash, or one directly
// under "/", needs no folders made.
int write_with_folders(const std::string& path, const std::string& content)
{
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !e2e_make_dirs(path.substr(0, slash)))
        return 0;
    write_file(path, content);
    return read_file(path) == content;
}

}  // namespace

std::string e2e_local_manifest_text(const std::vector<e2e_manifest_entry>& entries)
{
    // The four comment lines and the blank line always come first, so an empty entry list gives
    // the header alone.
    return "# This is an automatically generated file - do not modify\n"
           "# It contains a list of the files currently managed by the\n"
           "# updater.  Changing or deleting it may cause your next\n"
           "# update to download far more things than it needs.\n"
           "\n" +
           e2e_manifest_lines(entries);
}

int e2e_write_local_manifest(const std::string& path, const std::vector<e2e_manifest_entry>& entries)
{
    return write_with_folders(path, e2e_local_manifest_text(entries));
}

std::string e2e_gzip(const std::string& bytes)
{
    z_stream stream;
    // Zeroing the stream leaves zalloc, zfree and opaque null, which makes zlib use its default
    // allocator.
    memset(&stream, 0, sizeof stream);
    // 16 + 15 window bits: a gzip wrapper with its fixed, time-less header.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        ADD_FAILURE() << "deflateInit2 failed";
        return "";
    }
    // deflateBound gives an upper limit on the whole compressed size, so one deflate call with
    // Z_FINISH can finish. The buffer is then cut down to total_out.
    std::string out(deflateBound(&stream, bytes.size()), '\0');
    stream.next_in = (Bytef*)bytes.data();
    stream.avail_in = (uInt)bytes.size();
    stream.next_out = (Bytef*)&out[0];
    stream.avail_out = (uInt)out.size();
    int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // Any result other than Z_STREAM_END means the output did not finish in one pass; the caller
    // gets "" and a test failure.
    if (result != Z_STREAM_END) {
        ADD_FAILURE() << "deflate did not finish: " << result;
        return "";
    }
    return out;
}

std::string e2e_gunzip(const std::string& bytes)
{
    z_stream stream = {};
    // Window bits of 16 + 15 accept only a gzip wrapper, so zlib or raw input fails later in
    // inflate.
    if (inflateInit2(&stream, 16 + 15) != Z_OK)
        return "(inflateInit2 failed)";
    stream.next_in = (Bytef*)bytes.data();
    stream.avail_in = (uInt)bytes.size();
    std::string text;
    int result = Z_OK;
    // Inflates in 4096-byte chunks for as long as inflate returns Z_OK. The loop ends with
    // Z_STREAM_END at the member's end, or with an error such as Z_BUF_ERROR once truncated input
    // runs out. Each pass appends whatever output it produced, the last pass included.
    while (result == Z_OK) {
        char buffer[4096];
        stream.next_out = (Bytef*)buffer;
        stream.avail_out = sizeof(buffer);
        result = inflate(&stream, Z_NO_FLUSH);
        text.append(buffer, sizeof(buffer) - stream.avail_out);
    }
    inflateEnd(&stream);
    // Only a member that ended and used up all the input counts. Bytes after the member, such as a
    // second member, give the note instead of text.
    return result == Z_STREAM_END && stream.avail_in == 0 ? text : "(not one whole gzip member)";
}

int e2e_write_remote_manifest(const std::string& path, const std::vector<e2e_manifest_entry>& entries)
{
    // The remote manifest is the entry lines without the header, gzip-compressed.
    return write_with_folders(path, e2e_gzip(e2e_manifest_lines(entries)));
}
