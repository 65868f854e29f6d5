// The compressed copies and patches of builds: the list's transfer lines
// and the decoder that rebuilds a build from what they name.
//
// First byte even: every line of the rest goes through
// zel_parse_transfer_line; a line it takes must be written back by
// zel_format_transfer_line byte for byte, with valid names only, and the
// lines taken then go through zel_choose_transfer with base records chosen
// from the input, whose plan must keep the choice's rules.
//
// First byte odd: the rest (after a 16-bit listed size) is a zstd frame
// for zel_zstd_decoder, as a copy or as a patch from a fixed 4 KiB base,
// fed in input-derived pieces. It must never claim success (the listed
// SHA-256 is of no bytes it can make), must say why, and must never write
// past the listed size.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "updater/transfer_choice.h"
#include "updater/transfer_line.h"
#include "updater/zstd_decoder.h"

namespace {

const size_t base_size = 4096;
std::string directory;
std::string base_path;
std::string output_path;
int output = -1;

void remove_files()
{
    close(output);
    unlink(base_path.c_str());
    unlink(output_path.c_str());
    rmdir(directory.c_str());
}

void check_lines(fuzz_input& input)
{
    std::string text = input.rest();
    std::vector<zel_transfer_line> taken;
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        line = line.substr(0, line.find('\0'));
        at = end + 1;
        zel_transfer_line parsed;
        const char* problem = nullptr;
        int kind = zel_parse_transfer_line(line.c_str(), &parsed, &problem);
        if (kind == zel_transfer_malformed) {
            FUZZ_CHECK(problem && *problem);
            continue;
        }
        if (kind == zel_transfer_none)
            continue;
        FUZZ_CHECK(parsed.kind == kind);
        FUZZ_CHECK(zel_transfer_name_is_valid(parsed.name) && zel_transfer_name_is_valid(parsed.fetch_name));
        FUZZ_CHECK(kind == zel_transfer_copy || zel_transfer_name_is_valid(parsed.base_name));
        quon_string_buffer written;
        FUZZ_CHECK(zel_format_transfer_line(parsed, written) == 1);
        FUZZ_CHECK(written.c_str() == line + "\n");
        taken.push_back(parsed);
    }
    if (taken.empty())
        return;

    // The plan for the first line's file, the bases held or not by the
    // line's own choice.
    std::vector<zel_base_record> bases;
    for (size_t i = 0; i < taken.size(); i++) {
        uint32_t choice = (uint32_t)(taken[i].fetch_size * 31 + i);
        bases.push_back({choice % 3 ? taken[i].base_sha256 : nullptr, taken[i].base_size,
                         choice % 5 ? taken[i].base_size : taken[i].base_size + 1});
    }
    const zel_transfer_line& first = taken[0];
    zel_transfer_plan plan =
        zel_choose_transfer(first.name, first.size, first.sha256, taken.data(), bases.data(), (int)taken.size());
    for (const zel_transfer_line* chosen : {plan.copy, plan.patch}) {
        if (!chosen)
            continue;
        size_t index = (size_t)(chosen - taken.data());
        FUZZ_CHECK(index < taken.size());
        FUZZ_CHECK(strcmp(chosen->name, first.name) == 0 && chosen->size == first.size &&
                   strcmp(chosen->sha256, first.sha256) == 0 && chosen->fetch_size < first.size);
    }
    FUZZ_CHECK(!plan.copy || plan.copy->kind == zel_transfer_copy);
    if (plan.patch) {
        const zel_base_record& base = bases[(size_t)(plan.patch - taken.data())];
        FUZZ_CHECK(plan.patch->kind == zel_transfer_patch && base.recorded_hash &&
                   base.size_on_disk == plan.patch->base_size);
        FUZZ_CHECK(!plan.copy || plan.patch->fetch_size < plan.copy->fetch_size);
    }
}

void check_frame(fuzz_input& input)
{
    bool patch = input.byte() & 1;
    int64_t listed = input.u16();
    fuzz_random random(input.byte());
    std::string frame = input.rest();
    zel_zstd_decoder decoder;
    const char* no_bytes_sha256 = "0000000000000000000000000000000000000000000000000000000000000000";
    FUZZ_CHECK(decoder.begin(output, listed, no_bytes_sha256, patch ? base_path.c_str() : nullptr,
                             patch ? (int64_t)base_size : 0) == 1);
    for (size_t at = 0; at < frame.size();) {
        size_t piece = random.next() % 64 + 1;
        if (piece > frame.size() - at)
            piece = frame.size() - at;
        if (!decoder.write(frame.data() + at, piece))
            break;
        at += piece;
    }
    FUZZ_CHECK(decoder.finish() == 0);
    FUZZ_CHECK(*decoder.failure());
    FUZZ_CHECK(decoder.produced() <= listed);
    struct stat info;
    FUZZ_CHECK(fstat(output, &info) == 0 && info.st_size <= listed);
}

}  // namespace

void fuzz_target_start_up()
{
    const char* parent = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    std::string pattern = std::string(parent) + "/brimvale-transfer-fuzz-XXXXXX";
    if (!mkdtemp(&pattern[0])) {
        perror("mkdtemp");
        exit(1);
    }
    directory = pattern;
    base_path = directory + "/base";
    output_path = directory + "/download.tmp";
    // The seeds' patches were made from these bytes.
    std::string base(base_size, '\0');
    for (size_t i = 0; i < base_size; i++)
        base[i] = (char)((i * 7 + i / 13) & 0xff);
    FILE* file = fopen(base_path.c_str(), "wb");
    FUZZ_CHECK(file && fwrite(base.data(), 1, base.size(), file) == base.size() && fclose(file) == 0);
    output = open(output_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    FUZZ_CHECK(output >= 0);
    atexit(remove_files);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_input input(data, size);
    if (input.byte() & 1)
        check_frame(input);
    else
        check_lines(input);
    return 0;
}
