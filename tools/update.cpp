// brimvale-update: one update run of the launcher, without the window, for
// operators who pre-seed a data directory and for benchmarks; and, with
// --check, an audit of a served release as launchers see it.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "base/containers.h"
#include "base/file_utils.h"
#include "base/log.h"
#include "base/string_buffer.h"
#include "base/words.h"
#include "net/ssl_startup.h"
#include "tools/release_check.h"
#include "updater/file_manifest.h"
#include "updater/signing.h"
#include "updater/signing_key.h"
#include "updater/update_files.h"
#include "updater/update_run.h"
#include "updater/update_server.h"

namespace {

const char* const program_name = "brimvale-update";

// Bad usage is a run that did not do its work, so it shares 1.
enum {
    exit_updated = 0,
    exit_run_failed = 1,
    exit_usage = exit_run_failed,
};

int beta_test_mode = 0;
int verbose_mode = 0;

int beta_test_flag()
{
    return beta_test_mode;
}

int verbose_flag()
{
    return verbose_mode;
}

void print_help()
{
    printf("Usage: %s [-v] [-b] [--tls [--ca-file FILE]] HOST ROOT_PATH DESTINATION_DIR\n"
           "       %s --check [--public-key HEX] [--tls [--ca-file FILE]] HOST [ROOT_PATH]\n"
           "\n"
           "Runs one update run of the Brimvale launcher, without its window: fetches\n"
           "ROOT_PATH/%s from HOST over HTTP on port %d and\n"
           "brings DESTINATION_DIR up to date exactly as the launcher brings its\n"
           "executables directory, recording what it placed in\n"
           "DESTINATION_DIR/%s (downloads go through DESTINATION_DIR/%s).\n"
           "The launcher's own server uses the ROOT_PATH %s. HOST may name several\n"
           "hosts separated by commas, tried in that order as a launcher built with\n"
           "them tries them.\n"
           "\n"
           "  -b, --beta      beta-test mode: fetch the current beta build too\n"
           "  -v, --verbose   name every file and print per-file progress\n"
           "  -h, --help      this text\n"
           "  --no-hash-check take the files placed by their size, as a launcher without\n"
           "                  a release key does, without hashing them after the run\n"
           "                  (for measuring the run alone)\n"
           "  --tls           HTTPS on port %d, as a launcher built with\n"
           "                  UPDATE_SERVER_TLS=ON: the server's certificate must name\n"
           "                  HOST and chain to the system's trust store\n"
           "  --ca-file FILE  with --tls: trust the CA certificates of this PEM file too,\n"
           "                  as a launcher built with UPDATE_SERVER_CA_FILE does\n"
           "\n"
           "  --check         audit the release served at HOST (ROOT_PATH defaults to the\n"
           "                  launcher's) as launchers see it, writing nothing: prints a\n"
           "                  table of the list (status, framing, a Content-Encoding\n"
           "                  label, how caches may keep it), its signature and every\n"
           "                  listed build, fetched whole and checked against its size\n"
           "                  and SHA-256; exits 1 on any problem\n"
           "  --public-key HEX  with --check: verify the signature and the signed list's\n"
           "                  version and expiry under this key (64 hexadecimal digits,\n"
           "                  as brimvale-publish --print-public-key prints it)%s\n"
           "\n"
           "The run's messages and progress go to standard output. A launcher updating\n"
           "the same directory at the same time holds DESTINATION_DIR/%s, and then\n"
           "this command waits for nothing and fails.\n"
           "\n"
           "Exit status: 0 when the list was fetched and every file the run set out to\n"
           "fetch was placed (with --check: the release has no problem); 1 otherwise,\n"
           "with one line on standard error saying what failed, or on bad usage. A\n"
           "file placed whose bytes do not match the SHA-256 the list gives is a\n"
           "failure too, also in a build without a release key (where the launcher\n"
           "takes files by their size) unless --no-hash-check.\n",
           program_name, program_name, remote_manifest_name, zel_update_server_port(0), zel_local_manifest_name,
           zel_temporary_file_name, update_download_root, zel_update_server_port(1),
           zel_update_signing_required() ? "; default: this build's key" : "", zel_updater_lock_name);
    if (zel_update_signing_required())
        printf("\n"
               "This build takes only lists signed with its release key: the signature\n"
               "ROOT_PATH/%s%s must match the list, the list's\n"
               "version may not fall below the one recorded in DESTINATION_DIR/%s,\n"
               "its expiry may not have passed, and every file must match its SHA-256.\n",
               remote_manifest_name, zel_signature_suffix, manifest_version_name);
}

int usage_error(const char* problem)
{
    fprintf(stderr,
            "%s: %s\nUsage: %s [-v] [-b] [--tls [--ca-file FILE]] HOST ROOT_PATH DESTINATION_DIR\n"
            "       %s --check [--public-key HEX] [--tls [--ca-file FILE]] HOST [ROOT_PATH] (see --help)\n",
            program_name, problem, program_name, program_name);
    return exit_usage;
}

// The one line a failed run leaves on standard error, below its messages.
int run_failed(const char* text)
{
    fprintf(stderr, "%s: %s\n", program_name, text);
    return exit_run_failed;
}

// Bare host names or addresses, separated by commas: the port and the
// scheme come from --tls, so "http://", a port or a path would only fail
// later and less clearly.
bool are_bare_hosts(const char* list, const zel_update_hosts& hosts)
{
    if (!hosts.count())
        return false;
    for (const char* p = list; *p; p++)
        if (*p == '/' || *p == ':' || (unsigned char)*p < ' ' || *p == 127)
            return false;
    for (int i = 0; i < hosts.count(); i++)
        for (const char* p = hosts.name(i); *p; p++)
            if (*p == ' ' || *p == '\t')
                return false;
    return true;
}

// Copies text without its trailing slashes (a lone "/" becomes empty).
void assign_without_trailing_slashes(quon_string_buffer& out, const char* text)
{
    size_t length = strlen(text);
    while (length > 0 && text[length - 1] == '/')
        length--;
    out.clear();
    out.append_range(text, text + length);
}

int check_release(const zel_update_hosts& hosts, int use_tls, const char* root_path, const char* public_key)
{
    zel_signing_key given;
    const zel_signing_key* key = zel_update_signing_key();
    if (public_key && !zel_parse_signing_key(public_key, &given))
        return usage_error("--public-key takes 64 hexadecimal digits, as brimvale-publish --print-public-key prints.");
    if (public_key)
        key = &given;
    else if (zel_update_signing_required() && !key)
        return run_failed("the release key built into this program is not an Ed25519 key; give --public-key.");
    // The library's own reports, which say why a transfer or a line failed,
    // go to a file nobody else sees and are read back into the notes they
    // explain.
    char log_path[] = "/tmp/brimvale-check-log.XXXXXX";
    int log = mkstemp(log_path);
    if (log < 0 || !quon_global_logfile().open(log_path)) {
        quon_global_logfile().open("/dev/null");
        if (log >= 0)
            close(log);
        log = -1;
    }
    if (log >= 0)
        unlink(log_path);
    if (!init_ssl())
        return run_failed("TLS start-up failed; nothing was checked.");
    // Every origin must serve the release whole: a launcher may be sent to
    // any of them.
    int problems = 0;
    for (int i = 0; i < hosts.count(); i++) {
        if (i > 0)
            printf("\n");
        release_check_server server = {hosts.name(i), zel_update_server_port(use_tls), use_tls, root_path};
        release_check check;
        check.report_descriptor = log;
        problems += check.run(server, key, stdout);
    }
    if (!problems)
        return exit_updated;
    char text[96];
    snprintf(text, sizeof(text), "the check found %d problem%s.", problems, problems == 1 ? "" : "s");
    return run_failed(text);
}

// A hash the list gives as a SHA-256: 64 hexadecimal digits of either case.
bool is_sha256_text(const char* text)
{
    int length = 0;
    for (; text[length]; length++)
        if (quon_hex_digit_value(text[length]) < 0)
            return false;
    return length == zel_sha256_hex_length;
}

// Whether the entry's file stands in directory at the entry's size, as an
// update run takes a file to be in place.
bool in_place(const char* directory, const zel_file_manifest_entry* entry)
{
    quon_string_buffer path;
    zel_join_path(path, directory, entry->name);
    quon_file_info info;
    return quon_filename_get_file_info(path.c_str(), &info) && info.is_regular_file && info.size == entry->size;
}

// A build without a release key places files by their size alone, as the
// launcher must; the operator's run vouches for their bytes as well. What
// the local manifest records, and which of its files are in place, before
// the run; then, after it, the files it placed.
class placement_audit {
public:
    void note_before(const char* manifest_path, const char* directory)
    {
        if (before_.load_file(manifest_path) <= 0)
            return;
        for (const zel_file_manifest_entry* entry = before_.first_entry(); entry; entry = entry->next)
            if (in_place(directory, entry))
                in_place_before_.add((void*)entry, entry->name);
    }

    // Hashes every file the run placed (in place now, and its entry new or
    // changed in the local manifest or its file not in place before) whose
    // listed hash is a SHA-256, and names each that does not match. Those
    // lose their entry in the local manifest, so that the next run fetches
    // them again instead of taking them for current. The number of those.
    // Called under the updater lock, as the manifest is saved.
    int count_mismatches(const char* manifest_path, const char* directory) const
    {
        zel_file_manifest after;
        if (after.load_file(manifest_path) <= 0)
            return 0;
        int mismatches = 0;
        // Names of the entries to drop (copies, the caller's to free): a
        // removal may free entries the loop has yet to reach.
        quon_pointer_array refused;
        for (const zel_file_manifest_entry* entry = after.first_entry(); entry; entry = entry->next) {
            const zel_file_manifest_entry* old = (const zel_file_manifest_entry*)in_place_before_.find(entry->name);
            bool placed = in_place(directory, entry) &&
                          (!old || old->size != entry->size || strcmp(old->hash, entry->hash) != 0);
            if (!placed || !is_sha256_text(entry->hash))
                continue;
            quon_string_buffer path;
            zel_join_path(path, directory, entry->name);
            char digest[zel_sha256_hex_length + 1];
            if (!zel_sha256_file_hex(path.c_str(), digest)) {
                log_printf("File '%s' could not be read back to check its SHA-256: %s.\n", path.c_str(),
                           strerror(errno));
                mismatches++;
                refused.add(strdup(entry->name));
            } else if (strcasecmp(digest, entry->hash) != 0) {
                log_printf("File '%s' does not match the SHA-256 the list gives for it: the list gives %s, the "
                           "file hashes to %s.\n",
                           path.c_str(), entry->hash, digest);
                mismatches++;
                refused.add(strdup(entry->name));
            }
        }
        for (int i = 0; i < refused.count(); i++) {
            char* name = (char*)refused.get(i);
            if (name)
                after.remove_entry(name);
            free(name);
        }
        if (mismatches && !after.save_file(manifest_path))
            log_printf("Unable to save local manifest file '%s', so the next run may take those files for current.\n",
                       manifest_path);
        return mismatches;
    }

private:
    zel_file_manifest before_;
    quon_void_pointer_map in_place_before_;
};

}  // namespace

int main(int argc, char** argv)
{
    zel_set_update_signing_key(update_signing_public_key);
    const char* positional[3] = {nullptr, nullptr, nullptr};
    int count = 0;
    bool options_done = false;
    bool check = false;
    bool hash_check = true;
    int use_tls = 0;
    const char* ca_file = nullptr;
    const char* public_key = nullptr;
    for (int i = 1; i < argc; i++) {
        const char* argument = argv[i];
        if (!options_done && argument[0] == '-' && argument[1] != 0) {
            if (strcmp(argument, "--") == 0) {
                options_done = true;
            } else if (strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0) {
                print_help();
                return exit_updated;
            } else if (strcmp(argument, "-b") == 0 || strcmp(argument, "--beta") == 0) {
                beta_test_mode = 1;
            } else if (strcmp(argument, "-v") == 0 || strcmp(argument, "--verbose") == 0) {
                verbose_mode = 1;
            } else if (strcmp(argument, "--check") == 0) {
                check = true;
            } else if (strcmp(argument, "--no-hash-check") == 0) {
                hash_check = false;
            } else if (strcmp(argument, "--public-key") == 0) {
                if (i + 1 == argc)
                    return usage_error("--public-key needs a value.");
                public_key = argv[++i];
            } else if (strcmp(argument, "--tls") == 0) {
                use_tls = 1;
            } else if (strcmp(argument, "--ca-file") == 0) {
                if (i + 1 == argc)
                    return usage_error("--ca-file needs a file.");
                ca_file = argv[++i];
            } else {
                fprintf(stderr, "%s: unknown option '%s'\n", program_name, argument);
                return usage_error("the options are -v, -b, --no-hash-check, --check, --public-key, --tls, --ca-file "
                                   "and --help.");
            }
            continue;
        }
        if (count == 3)
            return usage_error("too many arguments.");
        positional[count++] = argument;
    }
    if (check && (beta_test_mode || verbose_mode))
        return usage_error("--check takes no -b or -v: it checks every listed build.");
    if (check && !hash_check)
        return usage_error("--check hashes every listed build; --no-hash-check goes with an update run.");
    if (public_key && !check)
        return usage_error("--public-key goes with --check.");
    if (ca_file && !use_tls)
        return usage_error("--ca-file goes with --tls: a CA vouches only for an HTTPS server.");
    if (ca_file && access(ca_file, R_OK) != 0)
        return usage_error("--ca-file: the file cannot be read.");
    if (check ? count < 1 || count > 2 : count < 3)
        return usage_error(check ? "--check takes HOST and, optionally, ROOT_PATH."
                                 : "HOST, ROOT_PATH and DESTINATION_DIR are all needed.");
    const char* host = positional[0];
    zel_update_hosts hosts;
    hosts.parse(host);
    if (!are_bare_hosts(host, hosts))
        return usage_error("HOST is a bare host name or address, or several separated by commas (no scheme, port "
                           "or path: --tls chooses HTTPS).");
    // Trusted before TLS starts, as a launcher's compiled-in CA is.
    if (ca_file)
        quon_ssl_add_certificate_chain_file(ca_file);
    const char* root_argument = count > 1 ? positional[1] : update_download_root;
    if (root_argument[0] != '/')
        return usage_error("ROOT_PATH is a URL path and begins with \"/\", for example /downloads/vostel_v3.");
    // The run joins root + "/" + name itself.
    quon_string_buffer root_path;
    assign_without_trailing_slashes(root_path, root_argument);
    if (check)
        return check_release(hosts, use_tls, root_path.c_str(), public_key);
    if (!positional[2][0])
        return usage_error("DESTINATION_DIR is empty.");

    quon_string_buffer destination;
    assign_without_trailing_slashes(destination, positional[2]);
    if (destination.length() == 0)
        destination.assign("/");
    quon_string_buffer manifest_path;
    quon_string_buffer temporary_path;
    quon_string_buffer lock_path;
    const char* separator_free = destination.length() == 1 && destination.c_str()[0] == '/' ? "" : destination.c_str();
    manifest_path.append(separator_free);
    manifest_path.append_char('/');
    manifest_path.append(zel_local_manifest_name);
    temporary_path.append(separator_free);
    temporary_path.append_char('/');
    temporary_path.append(zel_temporary_file_name);
    lock_path.append(separator_free);
    lock_path.append_char('/');
    lock_path.append(zel_updater_lock_name);
    if (lock_path.overflowed())
        return usage_error("DESTINATION_DIR is too long.");

    // Without a log file the log is standard output, opened here so that no
    // fallback warning precedes the run's own lines.
    quon_global_logfile().open(nullptr);
    if (!init_ssl()) {
        log_printf("TLS start-up failed; no update was run.\n");
        return run_failed("TLS start-up failed; nothing was updated.");
    }
    set_update_flag_sources(beta_test_flag, verbose_flag);
    set_update_server_tls(use_tls);

    // One update of a directory at a time, launchers included. When the
    // directory cannot be made, the run says why.
    int lock = -1;
    quon_string_buffer directory;
    directory.append(destination.c_str());
    directory.append_char('/');
    if (quon_recursive_mkdir(directory.c_str(), 0700)) {
        lock = quon_lock_file(lock_path.c_str());
        if (lock < 0 && (errno == EAGAIN || errno == EACCES)) {
            log_printf("Another update of '%s' is running (it holds '%s'); try again when it has finished.\n",
                       destination.c_str(), lock_path.c_str());
            return run_failed("another update of the directory is running; nothing was updated.");
        }
        // Without the lock a launcher could start updating beside this run.
        quon_file_info lock_file;
        if (lock < 0 && quon_filename_get_file_info(lock_path.c_str(), &lock_file) && !lock_file.is_regular_file) {
            log_printf("Updater lock file '%s' is not a regular file, so no update can run until it is removed.\n",
                       lock_path.c_str());
            return run_failed("the updater lock file is not a regular file; nothing was updated.");
        }
    }

    // With a release key the run itself refuses a file of other bytes.
    bool audit_placed = hash_check && !zel_update_signing_required();
    placement_audit audit;
    if (audit_placed)
        audit.note_before(manifest_path.c_str(), destination.c_str());
    update_run_outcome outcome;
    int compared = run_executable_updater(nullptr, host, root_path.c_str(), remote_manifest_name,
                                          manifest_path.c_str(), destination.c_str(), temporary_path.c_str(),
                                          &outcome);
    int mismatches = compared && audit_placed ? audit.count_mismatches(manifest_path.c_str(), destination.c_str()) : 0;
    quon_unlock_file(lock);
    char text[160];
    if (!outcome.list_taken)
        return run_failed("no list was taken from the server, so nothing was updated (see the messages above).");
    if (!compared)
        return run_failed("the run stopped before comparing with the list (see the messages above).");
    // Whatever was placed, the server's list is broken: a launcher would
    // miss every entry past the cut.
    if (outcome.list_cut_short)
        return run_failed("the list from the server ended before its compressed data did; only the entries that "
                          "arrived whole were compared (see the messages above).");
    if (outcome.files_placed < outcome.files_to_fetch) {
        snprintf(text, sizeof(text), "%d of the %d files to fetch could not be placed (see the messages above).",
                 outcome.files_to_fetch - outcome.files_placed, outcome.files_to_fetch);
        return run_failed(text);
    }
    if (mismatches) {
        snprintf(text, sizeof(text),
                 "%d of the files placed do%s not match the SHA-256 the list gives (see the messages above).",
                 mismatches, mismatches == 1 ? "es" : "");
        return run_failed(text);
    }
    return exit_updated;
}
