/*
 * Parses and formats transfer lines: a copy line gives the name, size and SHA-256 of the resulting
 * file and then of the fetched file, and a patch line puts the base's three fields between them.
 * Parsing moves one cursor through the text, each field reader consuming a field and one space,
 * then checks that nothing is left and that the fetched name differs from the build names.
 * Formatting writes the fields, parses its own text again, and appends it with a newline only when
 * it reads back as the same line and fits.
 */
#include "updater/transfer_line.h"

#include <string.h>

const char* const zel_transfer_copy_prefix = "# zstd-copy ";
const char* const zel_transfer_patch_prefix = "# zstd-patch ";

namespace {

bool starts_with(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool name_char(char c)
{
    // Only these characters pass, so a name holds no slash, space or control character.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '+';
}

// Field readers: each takes the text at *at up to the next space or the
// end, stores it, and leaves *at past one separating space (or at the end).
// false when the field breaks its rule.
const char* field_end(const char* at)
{
    const char* end = strchr(at, ' ');
    return end ? end : at + strlen(at);
}

// Consumes a single space only: "a  b" leaves the cursor on the second space, so the next field is
// empty and is refused.
void step_over(const char** at, const char* end)
{
    *at = *end == ' ' ? end + 1 : end;
}

bool read_name(const char** at, char* out)
{
    const char* end = field_end(*at);
    size_t length = (size_t)(end - *at);
    // The length is checked before copying, so out needs room for zel_transfer_name_max characters
    // and a terminator.
    if (length == 0 || length > (size_t)zel_transfer_name_max)
        return false;
    memcpy(out, *at, length);
    out[length] = 0;
    step_over(at, end);
    // The character rules and the "." and ".." names are left to zel_transfer_name_is_valid on the
    // copied text.
    return zel_transfer_name_is_valid(out);
}

bool read_size(const char** at, int64_t* out)
{
    const char* end = field_end(*at);
    // A leading zero would let one size read two ways; "0" itself is a size.
    if (end == *at || end - *at > 10 || (**at == '0' && end - *at > 1))
        return false;
    // Ten digits at most keep value below 10^10, far from int64 overflow, before the comparison
    // with zel_transfer_size_max.
    int64_t value = 0;
    for (const char* p = *at; p < end; p++) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + (*p - '0');
    }
    if (value > zel_transfer_size_max)
        return false;
    *out = value;
    step_over(at, end);
    return true;
}

bool read_hash(const char** at, char* out)
{
    const char* end = field_end(*at);
    // Exactly zel_transfer_hash_length characters of lowercase hex; an uppercase digit fails.
    if (end - *at != zel_transfer_hash_length)
        return false;
    for (const char* p = *at; p < end; p++)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')))
            return false;
    memcpy(out, *at, (size_t)zel_transfer_hash_length);
    out[zel_transfer_hash_length] = 0;
    step_over(at, end);
    return true;
}

// The three fields of one file: name, size, SHA-256. what names the file
// in the problem ("the result", "the base", "the fetched file").
bool read_file_fields(const char** at, char* name, int64_t* size, char* sha256, const char** problem,
                      const char* bad_name, const char* bad_size, const char* bad_hash)
{
    // Stops at the first failing field and reports only that field's message.
    if (!read_name(at, name)) {
        *problem = bad_name;
        return false;
    }
    if (!read_size(at, size)) {
        *problem = bad_size;
        return false;
    }
    if (!read_hash(at, sha256)) {
        *problem = bad_hash;
        return false;
    }
    return true;
}

bool same_fields(const zel_transfer_line& a, const zel_transfer_line& b)
{
    // kind is left out; the one caller compares it through the parser's return value.
    return strcmp(a.name, b.name) == 0 && a.size == b.size && strcmp(a.sha256, b.sha256) == 0 &&
           strcmp(a.base_name, b.base_name) == 0 && a.base_size == b.base_size &&
           strcmp(a.base_sha256, b.base_sha256) == 0 && strcmp(a.fetch_name, b.fetch_name) == 0 &&
           a.fetch_size == b.fetch_size && strcmp(a.fetch_sha256, b.fetch_sha256) == 0;
}

}  // namespace

bool zel_transfer_name_is_valid(const char* name)
{
    if (!name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    size_t length = 0;
    for (const char* p = name; *p; p++, length++)
        if (!name_char(*p))
            return false;
    return length <= (size_t)zel_transfer_name_max;
}

int zel_parse_transfer_line(const char* text, zel_transfer_line* line, const char** problem)
{
    // problem may be null; messages then go to a local that is discarded.
    const char* ignored = nullptr;
    if (!problem)
        problem = &ignored;
    if (!text)
        return zel_transfer_none;
    int kind;
    const char* at;
    if (starts_with(text, zel_transfer_copy_prefix)) {
        kind = zel_transfer_copy;
        at = text + strlen(zel_transfer_copy_prefix);
    } else if (starts_with(text, zel_transfer_patch_prefix)) {
        kind = zel_transfer_patch;
        at = text + strlen(zel_transfer_patch_prefix);
    } else {
        return zel_transfer_none;
    }
    zel_transfer_line parsed;
    // Zeroing leaves a copy line's base fields empty, which the name clash test further down
    // relies on.
    memset(&parsed, 0, sizeof(parsed));
    parsed.kind = kind;
    if (!read_file_fields(&at, parsed.name, &parsed.size, parsed.sha256, problem, "the file's name is not valid.",
                          "the file's size is not valid.", "the file's hash is not a SHA-256."))
        return zel_transfer_malformed;
    if (kind == zel_transfer_patch &&
        !read_file_fields(&at, parsed.base_name, &parsed.base_size, parsed.base_sha256, problem,
                          "the base's name is not valid.", "the base's size is not valid.",
                          "the base's hash is not a SHA-256."))
        return zel_transfer_malformed;
    if (!read_file_fields(&at, parsed.fetch_name, &parsed.fetch_size, parsed.fetch_sha256, problem,
                          "the fetched file's name is not valid.", "the fetched file's size is not valid.",
                          "the fetched file's hash is not a SHA-256."))
        return zel_transfer_malformed;
    // A separator with nothing after it counts as a field too many.
    if (*at || at[-1] == ' ') {
        *problem = "the line has more fields than its kind.";
        return zel_transfer_malformed;
    }
    // For a copy the base name is empty and a fetched name never is, so only the result's name can
    // clash.
    if (strcmp(parsed.fetch_name, parsed.name) == 0 || strcmp(parsed.fetch_name, parsed.base_name) == 0) {
        *problem = "the fetched file has the name of a build.";
        return zel_transfer_malformed;
    }
    // line may be null to check the text only; on failure *line is left untouched.
    if (line)
        *line = parsed;
    return kind;
}

int zel_format_transfer_line(const zel_transfer_line& line, quon_string_buffer& out)
{
    if (line.kind != zel_transfer_copy && line.kind != zel_transfer_patch)
        return 0;
    // A copy with base fields set could not read back the same, since the copy form has no place
    // for them.
    if (line.kind == zel_transfer_copy && (line.base_name[0] || line.base_size || line.base_sha256[0]))
        return 0;
    quon_string_buffer text;
    text.append(line.kind == zel_transfer_copy ? zel_transfer_copy_prefix : zel_transfer_patch_prefix);
    struct {
        const char* name;
        int64_t size;
        const char* sha256;
    } files[] = {
        {line.name, line.size, line.sha256},
        {line.base_name, line.base_size, line.base_sha256},
        {line.fetch_name, line.fetch_size, line.fetch_sha256},
    };
    for (const auto& file : files) {
        // Skips the base triple for a copy, so a copy writes six fields and a patch nine.
        if (&file == &files[1] && line.kind == zel_transfer_copy)
            continue;
        if (file.size < 0 || file.size > zel_transfer_size_max)
            return 0;
        // A space goes between triples but not before the first, which follows the prefix's own
        // trailing space.
        if (&file != &files[0])
            text.append_char(' ');
        text.append(file.name);
        text.append_char(' ');
        text.append_int((int32_t)file.size);
        text.append_char(' ');
        text.append(file.sha256);
    }
    // What is written must read back as the same line.
    zel_transfer_line check;
    // Parsing the output again applies every reading rule to it, so a name with a space or an
    // uppercase hash fails here. The room test counts the newline and terminator: with capacity
    // 100 and 30 bytes in out, a 69-byte text is refused because 30+69+1 = 100.
    if (text.overflowed() || zel_parse_transfer_line(text.c_str(), &check, nullptr) != line.kind ||
        !same_fields(check, line) || out.length() + text.length() + 1 >= out.capacity())
        return 0;
    // out changes only after every check has passed, so a refused line leaves it as it was.
    out.append(text.c_str());
    out.append_char('\n');
    return 1;
}
