/*
 * Reads and writes a small XML dialect of tags, one-line text, numbers and hex CDATA sections,
 * keeping a stack of open tag names to check that each closing tag matches. The reader pulls
 * characters one at a time through read_char, which quon_xml_file_reader takes from a FILE with
 * fgetc: read_tag consumes up to a '<' and the tag text, pushing opening names and popping on
 * closings, while read_data and read_cdata read an element's content and then consume its closing
 * tag. skip_data walks nested tags until the element on top of the stack closes, so an element's
 * opening tag must be read before its data or its skipping. The writer mirrors this, with
 * write_tag pushing and indenting and end_tag popping and closing the name on top. Its text
 * escaping and hex CDATA match what the reader decodes, and quon_xml_file_writer sends each piece
 * to a FILE with fprintf.
 */
#include "base/xml.h"

#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/string_buffer.h"
#include "base/words.h"

namespace {

// All reports from this file pass through here, so each carries QUON_XML beside its level.
void xml_report(const char* text, int level)
{
    quon_log(text, level, QUON_XML);
}

// A report that quotes input: the quoted text may be as long as the input
// line, and a cut in a diagnostic is not worth a second report.
class quoting_report {
public:
    quoting_report() { message_.set_quiet(1); }
    quoting_report& operator<<(const char* text)
    {
        message_.append(text);
        return *this;
    }
    void send(int level) { xml_report(message_.c_str(), level); }

private:
    quon_string_buffer message_;
};

// Only the space character is skipped, so a tab between an attribute name and its '=' counts as a
// missing value.
const char* skip_spaces(const char* at)
{
    while (*at == ' ')
        at++;
    return at;
}

// The two attributes a header line must carry, with the report for each way
// an attribute can be malformed.
struct header_attribute {
    const char* name;
    const char* no_value;
    const char* no_opening_quote;
    const char* no_closing_quote;
};

// Index 0 is version and 1 is encoding; seen[] in check_xml_header_string uses the same indices.
const header_attribute header_attributes[] = {
    {"version", "Warning in quon_xml_reader::check_xml_header_string(), 'version' tag found, but no version.",
     "Warning in quon_xml_reader::check_xml_header_string(), 'version' tag found, but no opening version quote.",
     "Warning in quon_xml_reader::check_xml_header_string(), 'version' tag found, but no closing version quote."},
    {"encoding", "Warning in quon_xml_reader::check_xml_header_string(), 'encoding' tag found, but no encoding.",
     "Warning in quon_xml_reader::check_xml_header_string(), 'encoding' tag found, but no opening encoding quote.",
     "Warning in quon_xml_reader::check_xml_header_string(), 'encoding' tag found, but no closing encoding quote."},
};

// Decodes &lt; &gt; and &amp; in place; any other '&' stays as it is.
void compact_string(char* text)
{
    // Each entity is longer than the character it becomes, so the output never overtakes input not
    // yet read, and decoding is single-pass: "&amp;lt;" becomes "&lt;", not "<".
    static const struct {
        const char* entity;
        int length;
        char character;
    } entities[] = {{"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&amp;", 5, '&'}};
    char* out = text;
    for (const char* in = text; *in;) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        bool decoded = false;
        for (const auto& e : entities) {
            if (strncmp(in, e.entity, e.length) == 0) {
                *out++ = e.character;
                in += e.length;
                decoded = true;
                break;
            }
        }
        if (!decoded) {
            // The lone '&' is copied and scanning resumes after it, so "&nbsp;" stays as written
            // with one warning.
            xml_report("Warning in quon_xml_reader::compact_string(), unknown '&' conversion found?", QUON_LOG_PERR);
            *out++ = *in++;
        }
    }
    *out = 0;
}

}  // namespace

quon_xml_tag_stack::~quon_xml_tag_stack()
{
    // Popping one by one releases every name still held, since each entry is a single allocation.
    while (top_)
        pop();
}

int quon_xml_tag_stack::push(const char* name, int max_length)
{
    size_t length = strlen(name);
    // A negative max_length keeps the whole name; otherwise it is cut, e.g. a maximum of 8 stores
    // "abcdefgh" for "abcdefghij".
    if (max_length >= 0 && length > (size_t)max_length)
        length = (size_t)max_length;
    // One block holds the entry followed directly by the name and its terminator, so pop's single
    // free releases both.
    entry* added = (entry*)malloc(sizeof(entry) + length + 1);
    if (!added) {
        xml_report("Error in quon_xml_tag_stack::push(), out of memory?", QUON_LOG_HARDFAIL);
        return 0;
    }
    added->name = (char*)(added + 1);
    memcpy(added->name, name, length);
    added->name[length] = 0;
    added->below = top_;
    top_ = added;
    size_++;
    return 1;
}

void quon_xml_tag_stack::pop()
{
    // Popping an empty stack does nothing, so size_ never goes below zero.
    if (!top_)
        return;
    entry* gone = top_;
    top_ = gone->below;
    size_--;
    free(gone);
}

int quon_xml_reader::check_xml_header_string(const char* line)
{
    // The first word must be exactly "<?xml" apart from case, so "<?xmlversion" is refused.
    if (!word_equals(line, "<?xml")) {
        xml_report("Warning in quon_xml_reader::check_xml_header_string(), missing opening '<?xml' tag.",
                   QUON_LOG_PWARN);
        return 0;
    }
    bool seen[2] = {false, false};
    // At is null or at the line's end when the line holds only "<?xml", and the loop is then
    // skipped.
    const char* at = next_arg(line);
    while (at && *at) {
        int which = -1;
        // Names match as prefixes: "versions=" matches version, then fails the '=' test because
        // 's' follows and gives the no-value warning.
        for (int i = 0; i < 2; i++)
            if (strncmp(at, header_attributes[i].name, strlen(header_attributes[i].name)) == 0)
                which = i;
        if (which < 0) {
            xml_report("Warning in quon_xml_reader::check_xml_header_string(), unknown tag found.", QUON_LOG_PWARN);
            return 0;
        }
        const header_attribute& attribute = header_attributes[which];
        at = skip_spaces(at + strlen(attribute.name));
        if (*at != '=') {
            xml_report(attribute.no_value, QUON_LOG_PWARN);
            return 0;
        }
        at = skip_spaces(at + 1);
        if (*at != '"') {
            xml_report(attribute.no_opening_quote, QUON_LOG_PWARN);
            return 0;
        }
        // The value itself is not inspected; anything up to the next double quote, even nothing,
        // is accepted.
        at = strchr(at + 1, '"');
        if (!at) {
            xml_report(attribute.no_closing_quote, QUON_LOG_PWARN);
            return 0;
        }
        // A repeated attribute only sets its flag again, and no blank is needed before the next
        // attribute.
        seen[which] = true;
        at = skip_spaces(at + 1);
        // For version="1.0" encoding="x"?> the spaces after the last closing quote lead to "?>",
        // which ends the loop; nothing after "?>" is looked at.
        if (!*at || (at[0] == '?' && at[1] == '>'))
            break;
    }
    if (seen[0] && seen[1])
        return 1;
    if (!seen[0] && !seen[1])
        xml_report("Warning in quon_xml_reader::check_xml_header_string(), didn't get either version or encoding.",
                   QUON_LOG_PWARN);
    else if (seen[0])
        xml_report("Warning in quon_xml_reader::check_xml_header_string(), didn't get encoding.", QUON_LOG_PWARN);
    else
        xml_report("Warning in quon_xml_reader::check_xml_header_string(), didn't get version.", QUON_LOG_PWARN);
    return 0;
}

// Reads up to the next '<' or '>' (consumed, not stored) into buffer, at
// most size - 1 characters kept, and decodes the entities. 0 at end of input
// or when a kept character is not printable ASCII: tag and data text must be
// one line. size is at least 1.
int quon_xml_reader::read_block(char* buffer, int size, int is_tag)
{
    // Unprintable characters are counted rather than returned on, so the loop still consumes up to
    // the bracket and the next read starts in the right place.
    int stored = 0;
    int unprintable = 0;
    int c;
    for (;;) {
        c = read_char();
        if (c < 0) {
            xml_report("Warning in quon_xml_reader::read_block(), file corruption - got EOF before trailing bracket.",
                       QUON_LOG_PERR);
            buffer[stored] = 0;
            return 0;
        }
        if (c == '<' || c == '>')
            break;
        // Characters beyond size - 1 are read and dropped, so an overlong block is cut but the
        // input still advances to its bracket.
        if (stored < size - 1) {
            buffer[stored++] = (char)c;
            if (c < 32 || c > 126)
                unprintable++;
        }
    }
    if (is_tag && c == '<')
        xml_report("Warning in quon_xml_reader::read_block(), got second open bracket?", QUON_LOG_PERR);
    if (!is_tag && c == '>')
        xml_report("Warning in quon_xml_reader::read_block(), got second closing bracket?", QUON_LOG_PERR);
    buffer[stored] = 0;
    if (unprintable)
        return 0;
    // Decoding runs after the cut, so a cut entity stays undecoded with a warning, e.g. size 4
    // with "a&lt;" keeps "a&l".
    compact_string(buffer);
    return 1;
}

// Consumes input up to and including the next '<'. 0 at end of input.
int quon_xml_reader::skip_to_open_bracket()
{
    for (;;) {
        int c = read_char();
        if (c < 0)
            return 0;
        if (c == '<')
            return 1;
    }
}

// The same between tags that are being skipped, where a '>' is out of place.
int quon_xml_reader::skip_chunk()
{
    for (;;) {
        int c = read_char();
        if (c < 0)
            return 0;
        if (c == '<')
            return 1;
        if (c == '>')
            xml_report("Warning in quon_xml_reader::skip_chunk(), got closing bracket?", QUON_LOG_PERR);
    }
}

void quon_xml_reader::pop_stack_entry(const char* text)
{
    const char* name = text;
    // A name without the leading '/' is reported and then used whole to close the top entry.
    if (name[0] == '/')
        name++;
    else
        (quoting_report() << "Warning in quon_xml_reader::pop_stack_entry() - got bad closing tag '" << text << "'?")
            .send(QUON_LOG_PERR);
    if (stack_.empty()) {
        // A stray closing tag: there is nothing it could close.
        (quoting_report() << "Warning in quon_xml_reader::pop_stack_entry() - got closing tag '" << name
                          << "' with no tag open.")
            .send(QUON_LOG_PERR);
        return;
    }
    // Open tags were cut when pushed; compare no further than that.
    if (strncmp(stack_.top(), name, quon_xml_max_tag_name) != 0)
        (quoting_report() << "Warning in quon_xml_reader::pop_stack_entry() - popped tag '" << name
                          << "' did not match expected tag '" << stack_.top() << "'.")
            .send(QUON_LOG_PERR);
    // The top is popped even on a mismatch, so one wrong closing tag does not leave the stack a
    // level deeper.
    stack_.pop();
}

int quon_xml_reader::read_tag(char* buffer, int size)
{
    if (!buffer) {
        xml_report("Error in quon_xml_reader::read_tag(), NULL dest?", QUON_LOG_SANITY);
        return 0;
    }
    if (size <= 0) {
        xml_report("Error in quon_xml_reader::read_tag(), dest is too small?", QUON_LOG_SANITY);
        return 0;
    }
    if (!skip_to_open_bracket()) {
        // With no '<' left, the buffer is emptied so a caller looking at it finds no name.
        buffer[0] = 0;
        return 0;
    }
    if (!read_block(buffer, size, 1))
        return 0;
    // A closing tag is consumed here and gives 0 like end of input; buffer then holds the name
    // with its '/'.
    if (buffer[0] == '/') {
        pop_stack_entry(buffer);
        return 0;
    }
    // Names are stacked cut to quon_xml_max_tag_name, the same limit pop_stack_entry compares
    // with.
    stack_.push(buffer, quon_xml_max_tag_name);
    return 1;
}

int quon_xml_reader::read_data(char* buffer, int size)
{
    if (!buffer) {
        xml_report("Error in quon_xml_reader::read_data(char[]), NULL dest?", QUON_LOG_SANITY);
        return 0;
    }
    if (size <= 0) {
        xml_report("Error in quon_xml_reader::read_data(char[]), dest is too small?", QUON_LOG_SANITY);
        return 0;
    }
    // The data starts right after the '>' that read_tag consumed and ends at the '<' of the
    // closing tag.
    if (!read_block(buffer, size, 0))
        return 0;
    char closing[quon_xml_work_buffer_size];
    // The element is over whatever this finds; a bad closing tag has been
    // reported by then.
    read_block(closing, sizeof(closing), 1);
    pop_stack_entry(closing);
    return 1;
}

int quon_xml_reader::read_data(int* value)
{
    if (!value) {
        xml_report("Error in quon_xml_reader::read_data(int), NULL dest?", QUON_LOG_SANITY);
        return 0;
    }
    char text[quon_xml_number_buffer_size];
    if (!read_block(text, sizeof(text), 0))
        return 0;
    int number = 0;
    // A digit or sign must come first, so data such as " 5" counts as a non-number.
    int is_number = parse_int(text, &number);
    if (!is_number)
        (quoting_report() << "Warning in quon_xml_reader::read_data(int) - got non-number'" << text << "'.")
            .send(QUON_LOG_PERR);
    char closing[quon_xml_work_buffer_size];
    // The closing tag is consumed even for a non-number, keeping the reader in step with the
    // element.
    read_block(closing, sizeof(closing), 1);
    pop_stack_entry(closing);
    if (!is_number)
        return 0;
    *value = number;
    return 1;
}

int quon_xml_reader::read_cdata(void* buffer, int size)
{
    if (!buffer) {
        xml_report("Error in quon_xml_reader::read_cdata(), NULL dest?", QUON_LOG_SANITY);
        return 0;
    }
    if (size <= 0) {
        xml_report("Error in quon_xml_reader::read_cdata(), dest is too small?", QUON_LOG_SANITY);
        return 0;
    }
    if (!skip_to_open_bracket())
        return 0;
    static const char cdata_header[] = "![CDATA[";
    char header[sizeof(cdata_header)];
    // Exactly eight characters are read, with no blanks skipped, into the nine-byte header; a
    // blank after '<' is a mismatch.
    for (size_t i = 0; i + 1 < sizeof(header); i++) {
        int c = read_char();
        if (c < 0)
            return 0;
        header[i] = (char)c;
    }
    header[sizeof(header) - 1] = 0;
    if (strcmp(header, cdata_header) != 0) {
        xml_report("Warning in quon_xml_reader::read_cdata(), did not get ![CDATA[ header.", QUON_LOG_PERR);
        return 0;
    }
    unsigned char* out = (unsigned char*)buffer;
    int stored = 0;
    // The first digit of a pair waits here until its second arrives; -1 means none is pending.
    int high_nibble = -1;
    int dropped = 0;
    for (;;) {
        int c = read_char();
        if (c < 0)
            return 0;
        // The section ends at the '>' of "]]>"; the ']' characters and write_cdata's line feeds
        // are ignored as non-digits.
        if (c == '<' || c == '>')
            break;
        int digit = quon_hex_digit_value((char)c);
        // Any non-hex character is ignored, so "a\n5" still yields 0xa5; an odd last digit is
        // never stored.
        if (digit < 0)
            continue;
        if (stored >= size) {
            // Read on to the end of the data, so that what follows is the
            // element's closing tag and not the rest of the section.
            dropped = 1;
        } else if (high_nibble < 0) {
            high_nibble = digit;
        } else {
            // E.g. digits 'a' then '5' give 10 << 4 | 5 = 0xa5.
            out[stored++] = (unsigned char)(high_nibble << 4 | digit);
            high_nibble = -1;
        }
    }
    if (dropped) {
        quon_string_buffer message;
        message.append("Warning in quon_xml_reader::read_cdata(), more data than room, kept the first ");
        message.append_int(size);
        message.append(" bytes.");
        xml_report(message.c_str(), QUON_LOG_PERR);
    }
    // This consumes the element's closing tag and pops it, leaving the caller outside the element
    // as read_data does.
    skip_data();
    // The count of whole bytes stored, at most size, so a cut section returns size.
    return stored;
}

void quon_xml_reader::skip_data()
{
    if (stack_.empty()) {
        xml_report("Error in quon_xml_reader::skip_data() - you must read at least the opening tag before "
                   "skipping data.",
                   QUON_LOG_SANITY);
        return;
    }
    // Entries below the element being skipped are never touched while it is
    // open, so its depth identifies it.
    const int element_depth = stack_.size();
    char tag[quon_xml_work_buffer_size];
    // Each pass skips text to the next '<' and reads the tag after it; nested opening tags are
    // pushed so their closings pop them and not the element.
    while (skip_chunk()) {
        if (!read_block(tag, sizeof(tag), 1)) {
            xml_report("Warning in quon_xml_reader::skip_data() - unable to read block?", QUON_LOG_PERR);
            return;
        }
        // A tag starting with '!' leaves the stack unchanged.
        if (tag[0] == '!')
            continue;
        if (tag[0] == '/') {
            // Depth is compared before popping: for <a><b><c> skipped at depth 3, a nested <d>
            // raises it to 4, its </d> is seen at 4, and only </c> at 3 ends the walk.
            bool closes_element = stack_.size() == element_depth;
            pop_stack_entry(tag);
            if (closes_element)
                return;
            continue;
        }
        stack_.push(tag, quon_xml_max_tag_name);
    }
    // Reached when input ends before the element's closing tag.
    xml_report("Warning in quon_xml_reader::skip_data() - unable to read chunk?", QUON_LOG_PERR);
}

quon_xml_file_reader::quon_xml_file_reader(FILE* stream) : stream_(stream)
{
    if (!stream_)
        xml_report("Error in quon_xml_file_reader::quon_xml_file_reader(), NULL file handle.", QUON_LOG_HARDFAIL);
}

int quon_xml_file_reader::read_char()
{
    // A reader made with a null stream behaves as empty input.
    if (!stream_)
        return -1;
    int c = fgetc(stream_);
    // fgetc gives bytes as 0 to 255, so only EOF maps to -1.
    return c == EOF ? -1 : c;
}

int quon_xml_writer::write_header()
{
    // Callers give up on the file when this is 0, so a failed write (a
    // negative count) must come out as 0 too.
    int written = write("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n");
    return written > 0 ? written : 0;
}

void quon_xml_writer::write_indent(int levels)
{
    for (int i = 0; i < levels; i++)
        write("  ");
}

void quon_xml_writer::write_string(const char* text)
{
    if (!text) {
        xml_report("Error in quon_xml_writer::write_string(), NULL data.\n", QUON_LOG_SANITY);
        return;
    }
    // Other characters go out one at a time as a two-byte string, since write takes terminated
    // text.
    char single[2] = {0, 0};
    for (; *text; text++) {
        switch (*text) {
        case '<':
            write("&lt;");
            break;
        case '>':
            write("&gt;");
            break;
        case '&':
            write("&amp;");
            break;
        default:
            single[0] = *text;
            write(single);
        }
    }
}

void quon_xml_writer::write_tag(const char* name, int newline, const char* attributes)
{
    if (!name) {
        xml_report("Error in quon_xml_writer::write_tag(), NULL tag.\n", QUON_LOG_SANITY);
        return;
    }
    // The writer's names are closed from the stack, so they are kept whole.
    stack_.push(name, -1);
    write_indent(depth_);
    write("<");
    write_string(name);
    if (attributes) {
        write(" ");
        write(attributes);
    }
    write(newline ? ">\n" : ">");
    // depth_ counts open tags and sets the indent of the next tag, two spaces a level.
    depth_++;
}

void quon_xml_writer::end_tag(const char* name, int indent)
{
    // One closing tag too many must not leave the depth below zero, or every
    // later element would lose its indentation.
    if (depth_ > 0)
        depth_--;
    // A closing tag at depth 0 stays flush left; indent 0 suits a closing tag that follows data on
    // the line write_tag left open with newline 0.
    if (indent && depth_ > 0)
        write_indent(depth_);
    write("</");
    if (stack_.empty()) {
        xml_report("Error in quon_xml_writer::end_tag(), tag stack empty.\n", QUON_LOG_SANITY);
        write("_BOGUS_ENDING_TAG_");
    } else {
        // The name is only checked; the top's name is what gets written, so the output stays
        // balanced when the caller names the wrong tag.
        if (name && strcmp(name, stack_.top()) != 0)
            xml_report("Warning in quon_xml_writer::end_tag(), tried to close wrong tag.\n", QUON_LOG_PERR);
        write_string(stack_.top());
        stack_.pop();
    }
    write(">\n");
}

void quon_xml_writer::write_empty_tag(const char* name, const char* attributes)
{
    if (!name) {
        xml_report("Error in quon_xml_writer::write_empty_tag(), NULL tag.\n", QUON_LOG_SANITY);
        return;
    }
    write_indent(depth_);
    write("<");
    write_string(name);
    if (attributes) {
        write(" ");
        write(attributes);
    }
    // An empty tag is neither pushed nor counted in depth_, so no end_tag belongs to it.
    write(" />\n");
}

void quon_xml_writer::write_cdata(const void* bytes, int count)
{
    // A null pointer with a count of 0 or less still writes an empty section.
    if (!bytes && count > 0) {
        xml_report("Error in quon_xml_writer::write_cdata(), NULL data.\n", QUON_LOG_SANITY);
        return;
    }
    const int bytes_per_line = 32;
    const unsigned char* in = (const unsigned char*)bytes;
    // Room for 32 bytes as 64 digits, a line feed and the terminator.
    char line[bytes_per_line * 2 + 2];
    write("<![CDATA[\n");
    int used = 0;
    for (int i = 0; i < count; i++) {
        line[used++] = quon_hex_digits[in[i] >> 4];
        line[used++] = quon_hex_digits[in[i] & 15];
        // A line is written at 64 digits or after the last byte, e.g. 70 bytes give lines of 64,
        // 64 and 12 digits.
        if (used == bytes_per_line * 2 || i == count - 1) {
            line[used++] = '\n';
            line[used] = 0;
            write(line);
            used = 0;
        }
    }
    write("]]>\n");
}

void quon_xml_writer::write_newline()
{
    write("\n");
}

quon_xml_file_writer::quon_xml_file_writer(FILE* stream) : stream_(stream)
{
    if (!stream_)
        xml_report("Error in quon_xml_file_writer::quon_xml_file_writer(), NULL file handle.\n", QUON_LOG_HARDFAIL);
}

int quon_xml_file_writer::write(const char* text)
{
    if (!stream_)
        return -1;
    // fprintf's count of characters, negative on error, which write_header turns into 0.
    return fprintf(stream_, "%s", text);
}
