// The manifest line parser and the local manifest file, against a reference
// written from the line syntax: every line of the input (split at line
// feeds) goes through parse_manifest_line under both source labels and must
// give the reference's verdict and fields; every name is put to
// zel_manifest_name_is_safe and compared with a reference of its rule. Then
// the input, written to a file, is loaded with load_file (lines end at a
// line feed, carriage return or zero byte, and are cut at 1023 characters),
// must give the reference's entries in order, takes the parsed lines through
// add_or_update, and must save and load back unchanged.

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "updater/file_manifest.h"

namespace {

// load_file reads lines into 1024 bytes.
const size_t file_line_limit = 1023;

struct expected_entry {
    std::string hash;
    int size;
    std::string name;
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

bool is_lower_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The start of the word after the word at p, or npos.
size_t next_word(const std::string& line, size_t p)
{
    while (p < line.size() && is_blank(line[p]))
        p++;
    while (p < line.size() && !is_blank(line[p]))
        p++;
    while (p < line.size() && is_blank(line[p]))
        p++;
    return p < line.size() ? p : std::string::npos;
}

// The reference verdict on one line (no zero bytes in it): -1 refused, 0 no
// entry, 1 an entry in *out.
int reference_parse(const std::string& line, expected_entry* out)
{
    size_t p = 0;
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t'))
        p++;
    if (p == line.size() || line[p] == '#')
        return 0;
    for (size_t i = 0; i < 10; i++)
        if (p + i >= line.size() || !is_lower_hex(line[p + i]))
            return -1;
    size_t hash_end = p;
    while (hash_end < line.size() && !is_blank(line[hash_end]))
        hash_end++;
    size_t size_at = next_word(line, p);
    if (size_at == std::string::npos)
        return -1;
    size_t digits = size_at + (line[size_at] == '+' || line[size_at] == '-');
    if (digits >= line.size() || line[digits] < '0' || line[digits] > '9')
        return -1;
    // A size an int cannot hold is refused, not cut.
    errno = 0;
    long long value = strtoll(line.c_str() + size_at, nullptr, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return -1;
    size_t name_at = next_word(line, size_at);
    if (name_at == std::string::npos)
        return -1;
    out->hash = line.substr(p, hash_end - p);
    out->size = (int)value;
    out->name = line.substr(name_at);
    return 1;
}

bool reference_name_is_safe(const std::string& name)
{
    if (name.empty())
        return false;
    std::string component;
    for (size_t i = 0; i <= name.size(); i++) {
        unsigned char c = i < name.size() ? (unsigned char)name[i] : 0;
        if (i < name.size() && (c < 32 || c == 127))
            return false;
        if (i == name.size() || c == '/' || c == '\\') {
            if (component == "..")
                return false;
            component.clear();
        } else {
            component += (char)c;
        }
    }
    return true;
}

// Parses line both ways and checks that they agree; the entry, if any, is
// returned for the caller to own.
zel_file_manifest_entry* check_line(const std::string& line, const char* label)
{
    zel_file_manifest_entry* entry = reinterpret_cast<zel_file_manifest_entry*>(1);
    fuzz_block text(line);
    int parsed = parse_manifest_line(label, text.c_str(), &entry);
    expected_entry expected;
    int verdict = reference_parse(line, &expected);
    FUZZ_CHECK(parsed == (verdict >= 0 ? 1 : 0));
    FUZZ_CHECK((entry != nullptr) == (verdict == 1));
    if (!entry)
        return nullptr;
    FUZZ_CHECK(entry->hash == expected.hash && entry->size == expected.size && entry->name == expected.name);
    FUZZ_CHECK(!entry->next);
    FUZZ_CHECK(zel_manifest_name_is_safe(entry->name) == reference_name_is_safe(expected.name));
    return entry;
}

std::string directory;
std::string manifest_path;
std::string saved_path;

void remove_files()
{
    unlink(manifest_path.c_str());
    unlink(saved_path.c_str());
    rmdir(directory.c_str());
}

void write_whole(const std::string& path, const std::string& content)
{
    FILE* file = fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(fwrite(content.data(), 1, content.size(), file) == content.size());
    FUZZ_CHECK(fclose(file) == 0);
}

}  // namespace

void fuzz_target_start_up()
{
    // The files live in memory where that is possible: save_file syncs.
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    std::string pattern = std::string(base) + "/brimvale-manifest-fuzz-XXXXXX";
    if (!mkdtemp(&pattern[0])) {
        perror("mkdtemp");
        exit(1);
    }
    directory = pattern;
    manifest_path = directory + "/update_manifest.lst";
    saved_path = directory + "/saved.lst";
    atexit(remove_files);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input((const char*)data, size);

    // Line by line, as the remote manifest's splitter hands lines over (a
    // zero byte ends the C string the parser sees).
    std::vector<zel_file_manifest_entry*> remote;
    for (size_t at = 0; at <= input.size();) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos)
            end = input.size();
        std::string line = input.substr(at, end - at);
        line = line.substr(0, line.find('\0'));
        FUZZ_CHECK(zel_manifest_name_is_safe(fuzz_block(line).c_str()) == reference_name_is_safe(line));
        zel_file_manifest_entry* local = check_line(line, "file manifest");
        zel_file_manifest_entry* downloaded = check_line(line, "downloaded data");
        delete local;
        if (downloaded)
            remote.push_back(downloaded);
        at = end + 1;
    }

    // The same bytes as a local manifest file.
    std::vector<expected_entry> expected;
    int expected_result = 0;
    {
        size_t at = 0;
        while (at < input.size()) {
            size_t end = input.find_first_of(std::string("\n\r\0", 3), at);
            if (end == std::string::npos)
                end = input.size();
            std::string line = input.substr(at, std::min(end - at, file_line_limit));
            at = end + 1;
            expected_entry entry;
            int verdict = reference_parse(line, &entry);
            if (verdict < 0) {
                expected_result = -1;
                break;
            }
            if (verdict == 1)
                expected.push_back(entry);
        }
        if (expected_result == 0)
            expected_result = (int)expected.size();
    }
    write_whole(manifest_path, input);
    zel_file_manifest manifest;
    FUZZ_CHECK(manifest.load_file(manifest_path.c_str()) == expected_result);
    size_t i = 0;
    for (zel_file_manifest_entry* entry = manifest.first_entry(); entry; entry = entry->next, i++) {
        FUZZ_CHECK(i < expected.size());
        FUZZ_CHECK(entry->hash == expected[i].hash && entry->size == expected[i].size &&
                   entry->name == expected[i].name);
        // The index answers with the first entry of a name.
        zel_file_manifest_entry* first = manifest.first_entry();
        while (strcmp(first->name, entry->name) != 0)
            first = first->next;
        FUZZ_CHECK(manifest.find_entry(entry->name) == first);
    }
    FUZZ_CHECK(i == expected.size() && manifest.count() == (int)i);

    // What is saved loads back as it was, unless the fixed-width size made a
    // line too long for the reader.
    bool fits = true;
    for (const expected_entry& entry : expected)
        fits = fits && entry.hash.size() + entry.name.size() + 2 + std::max<size_t>(10, std::to_string(entry.size).size()) <
                           file_line_limit;
    if (fits) {
        FUZZ_CHECK(manifest.save_file(saved_path.c_str()) == 1);
        zel_file_manifest reloaded;
        FUZZ_CHECK(reloaded.load_file(saved_path.c_str()) == (int)expected.size());
        zel_file_manifest_entry* a = manifest.first_entry();
        zel_file_manifest_entry* b = reloaded.first_entry();
        for (; a && b; a = a->next, b = b->next)
            FUZZ_CHECK(strcmp(a->hash, b->hash) == 0 && a->size == b->size && strcmp(a->name, b->name) == 0);
        FUZZ_CHECK(!a && !b);
    }

    // The remote entries recorded over the local ones: each name then
    // carries the last hash and size given for it.
    for (zel_file_manifest_entry* entry : remote)
        manifest.add_or_update(entry);
    for (zel_file_manifest_entry* entry : remote) {
        const zel_file_manifest_entry* last = entry;
        for (zel_file_manifest_entry* later : remote)
            if (strcmp(later->name, entry->name) == 0)
                last = later;
        zel_file_manifest_entry* found = manifest.find_entry(entry->name);
        FUZZ_CHECK(found && strcmp(found->hash, last->hash) == 0 && found->size == last->size);
    }
    // Pruning keeps exactly the entries whose file is there with its size
    // (only the two manifest files exist, so this is mostly none).
    std::vector<std::string> kept;
    for (zel_file_manifest_entry* entry = manifest.first_entry(); entry; entry = entry->next) {
        struct stat info;
        std::string path = directory + "/" + entry->name;
        if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == (off_t)entry->size)
            kept.push_back(entry->name);
    }
    FUZZ_CHECK(manifest.remove_missing_files(directory.c_str()) == (int)kept.size());
    i = 0;
    for (zel_file_manifest_entry* entry = manifest.first_entry(); entry; entry = entry->next, i++)
        FUZZ_CHECK(i < kept.size() && kept[i] == entry->name);
    for (zel_file_manifest_entry* entry : remote)
        delete entry;
    return 0;
}
