// brimvale-publish: turns a folder of client builds into the download area
// of an update server that any static web server can serve.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "base/log.h"
#include "tools/release_publisher.h"
#include "tools/release_signer.h"
#include "updater/file_manifest.h"
#include "updater/signing.h"
#include "updater/update_run.h"

namespace {

// The prefix of every message this tool prints.
const char* const program_name = "brimvale-publish";

// The exit statuses promised at the end of the help text.
enum {
    exit_published = 0,
    exit_failed = 1,
    exit_usage = 2,
};

// The launcher reads a list version of at most 18 digits.
const int64_t largest_version = 999999999999999999LL;

void print_help()
{
    // The %s and %d slots are filled in order by the arguments at the end: three program names,
    // the download root, the manifest name, the size limit, the manifest name with the signature
    // suffix, and the default expiry days. Adding or moving a slot means reordering those
    // arguments.
    printf("Usage: %s [--dry-run] [--allow-unsigned] SOURCE_DIR DOCUMENT_ROOT\n"
           "       %s --sign-key KEY.pem [--new-key] [--version N] [--expires-in DAYS] [--dry-run] SOURCE_DIR\n"
           "                        DOCUMENT_ROOT\n"
           "       %s --print-public-key KEY.pem\n"
           "\n"
           "Publishes the client builds in SOURCE_DIR for the Brimvale launcher: copies\n"
           "every regular file of the folder into DOCUMENT_ROOT%s/ and writes the\n"
           "gzip-compressed list %s there, with the SHA-256 hash,\n"
           "the exact size and the name of each file.\n"
           "\n"
           "The list runs in descending byte order of the names, and the launcher takes\n"
           "the first name without \"beta\" as the current build and, in beta-test mode,\n"
           "the first name with \"beta\" as the current beta build. So name the builds to\n"
           "sort that way, for example brimvale_client_1.104, brimvale_client_1.105 and\n"
           "brimvale_client_1.106beta (keep version numbers of equal width).\n"
           "\n"
           "Names hold only letters, digits, \".\", \"_\", \"-\" and \"+\". A published build\n"
           "never changes: caches and players keep the bytes they fetched first, so a\n"
           "name the document root already holds with other bytes is refused; give the\n"
           "new build a new name. Builds already there with the same bytes are kept as\n"
           "they are.\n"
           "\n"
           "Beside each build goes BUILD.zst, the build compressed with zstd, and\n"
           "beside each build new to the list BUILD.patch-from-OLDER.zst, a zstd patch\n"
           "from each of the next 3 older builds of its kind (ordinary or beta), all\n"
           "named in the list in comment lines that older launchers skip: launchers\n"
           "that know them fetch the smallest they can use. Each is checked by\n"
           "decoding it before it is listed; one no smaller than what it stands in for\n"
           "is left out, and a name the download directory holds already is never\n"
           "given other bytes.\n"
           "\n"
           "Subdirectories are skipped. Nothing is published when any file cannot be\n"
           "read, is larger than %d bytes, is not a regular file or has a name the\n"
           "launcher would refuse; every problem is reported. Files are staged beside\n"
           "their final names and renamed into place, the list last, so the server never\n"
           "serves a half-copied file. Copies get mode 0644.\n"
           "\n"
           "  --dry-run              print what the publish would do (builds added to,\n"
           "                         kept in and dropped from the list, the builds a\n"
           "                         launcher would pick, the signed list's version and\n"
           "                         expiry) and change nothing\n"
           "  --allow-unsigned       publish an unsigned release over a signed one, which\n"
           "                         launchers built with a release key then refuse\n"
           "\n"
           "Signed releases, for launchers built with UPDATE_SIGNING_PUBLIC_KEY:\n"
           "  --sign-key KEY.pem     sign with this Ed25519 private key (PEM, as\n"
           "                         `openssl genpkey -algorithm ed25519 -out KEY.pem`\n"
           "                         makes it): the list opens with \"# manifest-version N\"\n"
           "                         and \"# manifest-expires ...\" lines, and %s%s\n"
           "                         holds the signature of the compressed list\n"
           "  --new-key              sign with KEY.pem although another key signed the\n"
           "                         published list: launchers built with the old key\n"
           "                         refuse this release and every later one\n"
           "  --version N            the list's version (default: the current Unix time,\n"
           "                         or one above the published list's if that is higher);\n"
           "                         launchers never take a version below one they took\n"
           "  --expires-in DAYS      launchers refuse the list after DAYS days (default %d);\n"
           "                         publish again before then\n"
           "  --print-public-key KEY.pem  print the public key, the value for\n"
           "                         UPDATE_SIGNING_PUBLIC_KEY, and exit\n"
           "\n"
           "Exit status: 0 when published (or, with --dry-run, when it would be), 1 on\n"
           "bad input, a refused release or a failure, 2 on bad usage.\n",
           program_name, program_name, program_name, update_download_root, remote_manifest_name,
           (int)release_max_file_size, remote_manifest_name, zel_signature_suffix, (int)release_default_expiry_days);
}

void usage_error(const char* problem)
{
    // Prints the problem, then a one-line usage reminder, on standard error.
    fprintf(stderr, "%s: %s\nUsage: %s SOURCE_DIR DOCUMENT_ROOT (see --help)\n", program_name, problem, program_name);
}

// The unused void* lets this serve as release_publisher's error_callback; direct callers pass
// nullptr.
void print_error(void*, const char* text)
{
    fprintf(stderr, "%s: error: %s\n", program_name, text);
}

// Same shape as print_error, for the publisher's notice_callback; notices carry no "error:"
// prefix.
void print_notice(void*, const char* text)
{
    fprintf(stderr, "%s: %s\n", program_name, text);
}

// A decimal number from 1 to largest, digits only; 0 for anything else.
int64_t positive_number(const char* text, int64_t largest)
{
    int64_t value = 0;
    // An empty string is rejected before the loop, which would otherwise return 0 anyway.
    if (!*text)
        return 0;
    for (const char* p = text; *p; p++) {
        // Rejects a digit before value*10+digit could pass largest. With largest 3650 and value
        // 365, digit 0 passes because (3650-0)/10 = 365 is not exceeded, and digit 1 fails because
        // 365 > 3649/10 = 364. Signs, spaces and other non-digits give 0, and so does "0"; leading
        // zeros are accepted, so "007" gives 7.
        if (*p < '0' || *p > '9' || value > (largest - (*p - '0')) / 10)
            return 0;
        value = value * 10 + (*p - '0');
    }
    return value;
}

int print_public_key(const char* path)
{
    release_signer signer;
    quon_string_buffer problem;
    // Room for the hex key and its terminating NUL.
    char hex[zel_signing_key_hex_length + 1];
    // The problem text from load is printed as given, and the exit status is 1.
    if (!signer.load(path, &problem)) {
        print_error(nullptr, problem.c_str());
        return exit_failed;
    }
    if (!signer.public_key_hex(hex)) {
        print_error(nullptr, "Cannot take the public key from the signing key.");
        return exit_failed;
    }
    printf("%s\n", hex);
    return exit_published;
}

// The first ordinary and the first beta name of the new list: the builds a
// launcher takes as current.
void current_builds(const release_publisher& publisher, const char** newest, const char** newest_beta)
{
    *newest = *newest_beta = nullptr;
    // Walks the names in the publisher's order and keeps the first ordinary and the first beta
    // name it meets; later names of either kind never replace them.
    for (int i = 0; i < publisher.count(); i++) {
        const char* name = publisher.name(i);
        // zel_is_beta_name picks which of the two outputs this name may fill.
        const char** slot = zel_is_beta_name(name) ? newest_beta : newest;
        if (!*slot)
            *slot = name;
    }
}

const char* or_none(const char* name)
{
    // Stands in for a kind of build the list has none of, in the printed summaries.
    return name ? name : "none";
}

void print_dry_run(const release_publisher& publisher, bool signing)
{
    printf("Dry run: nothing was changed. Publishing would list %d file%s (%lld bytes) in %s:\n", publisher.count(),
           publisher.count() == 1 ? "" : "s", (long long)publisher.total_bytes(), publisher.download_dir());
    for (int i = 0; i < publisher.count(); i++) {
        // A name is "kept" if the published list already had it. Otherwise it is "added", noting
        // when a file of that name already sits in the download directory.
        if (publisher.listed_before(i))
            printf("  kept     %s\n", publisher.name(i));
        else if (publisher.already_in_place(i))
            printf("  added    %s (%lld bytes, already in the download directory)\n", publisher.name(i),
                   (long long)publisher.size(i));
        else
            printf("  added    %s (%lld bytes)\n", publisher.name(i), (long long)publisher.size(i));
    }
    // Dropped names leave the list, but their files stay where they are.
    for (int i = 0; i < publisher.dropped_count(); i++)
        printf("  dropped  %s (its file stays in the download directory, unlisted)\n", publisher.dropped_name(i));
    const release_deltas& deltas = publisher.deltas();
    for (int i = 0; i < deltas.count(); i++) {
        const char* where = deltas.present(i) ? ", already in the download directory" : "";
        // A delta with a base name is a patch from that older build; without one it is the zstd
        // copy of the build itself.
        if (deltas.base_name(i))
            printf("  patch    %s (%s from %s%s)\n", deltas.name(i), deltas.build_name(i), deltas.base_name(i), where);
        else
            printf("  copy     %s (%s compressed%s)\n", deltas.name(i), deltas.build_name(i), where);
    }
    const char* newest;
    const char* newest_beta;
    current_builds(publisher, &newest, &newest_beta);
    // The "now" values come from the published list, so without one there is nothing to compare.
    if (publisher.has_published_list())
        printf("Launchers would pick: current build %s (now %s), current beta build %s (now %s).\n", or_none(newest),
               or_none(publisher.published_current(false)), or_none(newest_beta),
               or_none(publisher.published_current(true)));
    else
        printf("Launchers would pick: current build %s, current beta build %s (nothing is published yet).\n",
               or_none(newest), or_none(newest_beta));
    if (signing) {
        char expiry[32];
        // The expiry is formatted into a 32-byte buffer before printing, as in main's summary.
        zel_format_expiry(publisher.signed_expires(), expiry, sizeof(expiry));
        printf("The list would be signed as version %lld (now %lld), valid until %s.\n",
               (long long)publisher.signed_version(), (long long)publisher.published_version(), expiry);
    } else {
        printf("The list would be unsigned.\n");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // At most two positional arguments, SOURCE_DIR then DOCUMENT_ROOT; a third is refused below.
    const char* positional[2] = {nullptr, nullptr};
    int count = 0;
    bool options_done = false;
    const char* sign_key = nullptr;
    const char* public_key_of = nullptr;
    int64_t version = 0;
    int64_t expires_in_days = 0;
    bool dry_run = false;
    bool allow_unsigned = false;
    bool new_key = false;
    for (int i = 1; i < argc; i++) {
        const char* argument = argv[i];
        // An argument is an option only before "--" and only if a character follows the '-', so a
        // lone "-" is taken as a positional argument.
        if (!options_done && argument[0] == '-' && argument[1] != 0) {
            if (strcmp(argument, "--") == 0) {
                options_done = true;
                continue;
            }
            // Help exits at once with status 0, and arguments after it are not examined.
            if (strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0) {
                print_help();
                return exit_published;
            }
            if (strcmp(argument, "--dry-run") == 0) {
                dry_run = true;
                continue;
            }
            if (strcmp(argument, "--allow-unsigned") == 0) {
                allow_unsigned = true;
                continue;
            }
            if (strcmp(argument, "--new-key") == 0) {
                new_key = true;
                continue;
            }
            // These four options take the next argument as their value; any other unmatched option
            // is a usage error.
            bool takes_value = strcmp(argument, "--sign-key") == 0 || strcmp(argument, "--version") == 0 ||
                               strcmp(argument, "--expires-in") == 0 || strcmp(argument, "--print-public-key") == 0;
            if (!takes_value) {
                fprintf(stderr, "%s: unknown option '%s'\n", program_name, argument);
                usage_error("the options are --sign-key, --new-key, --version, --expires-in, --dry-run, "
                            "--allow-unsigned, --print-public-key and --help.");
                return exit_usage;
            }
            if (i + 1 == argc) {
                fprintf(stderr, "%s: option '%s' needs a value\n", program_name, argument);
                usage_error("a value is missing.");
                return exit_usage;
            }
            // The next argument is consumed as the value even if it starts with '-'.
            const char* value = argv[++i];
            if (strcmp(argument, "--sign-key") == 0) {
                sign_key = value;
            } else if (strcmp(argument, "--print-public-key") == 0) {
                public_key_of = value;
            } else if (strcmp(argument, "--version") == 0) {
                // positive_number returns 0 for anything that is not a number from 1 to
                // largest_version, so 0 here means bad input.
                version = positive_number(value, largest_version);
                if (!version) {
                    usage_error("--version takes a whole number from 1 to 999999999999999999.");
                    return exit_usage;
                }
            } else {
                // This branch is --expires-in, the only value-taking option left.
                expires_in_days = positive_number(value, release_max_expiry_days);
                if (!expires_in_days) {
                    usage_error("--expires-in takes a whole number of days from 1 to 3650.");
                    return exit_usage;
                }
            }
            continue;
        }
        // A third positional argument is refused even when it comes after "--".
        if (count == 2) {
            usage_error("too many arguments.");
            return exit_usage;
        }
        positional[count++] = argument;
    }
    if (public_key_of) {
        // --print-public-key must stand alone: a positional argument or any other option makes
        // this a usage error.
        if (count || sign_key || version || expires_in_days || dry_run || allow_unsigned || new_key) {
            usage_error("--print-public-key takes nothing else.");
            return exit_usage;
        }
        return print_public_key(public_key_of);
    }
    // version and expires_in_days stay 0 unless given, so a nonzero value here means the option
    // was used without --sign-key.
    if (!sign_key && (version || expires_in_days)) {
        usage_error("--version and --expires-in apply to signed releases only (--sign-key KEY.pem).");
        return exit_usage;
    }
    if (!sign_key && new_key) {
        usage_error("--new-key applies to signed releases only (--sign-key KEY.pem).");
        return exit_usage;
    }
    // Usage checks end here, before any file is read or any log is opened.
    if (count < 2) {
        usage_error(count == 0 ? "SOURCE_DIR and DOCUMENT_ROOT are missing." : "DOCUMENT_ROOT is missing.");
        return exit_usage;
    }

    // The few reports of the shared code go with our own to standard error.
    quon_global_logfile().open("/dev/stderr");

    // The key first: a bad key is reported before a long scan.
    release_signer signer;
    // A key that cannot be loaded stops the run with status 1 before the scan.
    if (sign_key) {
        quon_string_buffer problem;
        if (!signer.load(sign_key, &problem)) {
            print_error(nullptr, problem.c_str());
            fprintf(stderr, "%s: nothing was published.\n", program_name);
            return exit_failed;
        }
    }
    release_publisher publisher;
    // The callbacks are set before scan, so problems found while scanning are printed as they are
    // reported.
    publisher.error_callback = print_error;
    publisher.notice_callback = print_notice;
    if (publisher.scan(positional[0], positional[1]) < 0) {
        fprintf(stderr, "%s: nothing was published.\n", program_name);
        return exit_failed;
    }
    // Signing comes before the comparison with the published list, and a failed sign_with skips
    // the comparison. Without --version, version 0 is passed as it stands; without --expires-in,
    // release_default_expiry_days is used.
    if ((sign_key &&
         !publisher.sign_with(&signer, version, expires_in_days ? (int)expires_in_days : release_default_expiry_days)) ||
        !publisher.compare_with_published(allow_unsigned, new_key)) {
        fprintf(stderr, "%s: nothing was published.\n", program_name);
        return exit_failed;
    }
    // The dry run comes after every check, so it refuses the same releases a real run would, and
    // it exits 0.
    if (dry_run) {
        print_dry_run(publisher, sign_key != nullptr);
        return exit_published;
    }
    // A failed publish exits 1 without this file's "nothing was published" line.
    if (!publisher.publish())
        return exit_failed;

    // The current builds are worked out from the publisher after publishing, for the summary line.
    const char* newest;
    const char* newest_beta;
    current_builds(publisher, &newest, &newest_beta);
    printf("Published %d file%s (%lld bytes) to %s: current build %s, current beta build %s.\n", publisher.count(),
           publisher.count() == 1 ? "" : "s", (long long)publisher.total_bytes(), publisher.download_dir(),
           or_none(newest), or_none(newest_beta));
    if (sign_key) {
        char expiry[32];
        zel_format_expiry(publisher.signed_expires(), expiry, sizeof(expiry));
        // The signature's path is the download directory, the list's name and the signature suffix
        // joined.
        printf("Signed the list as version %lld, valid until %s; its signature is %s/%s%s.\n",
               (long long)publisher.signed_version(), expiry, publisher.download_dir(), remote_manifest_name,
               zel_signature_suffix);
    }
    return exit_published;
}
