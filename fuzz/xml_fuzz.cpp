// The XML reader over arbitrary launcher.cfg bytes, making the calls the
// launcher's configuration loader makes: the header check on the first line
// (read with fget_line, at most 999 characters), then read_tag in a loop,
// read_data for texts and integers, skip_data for everything else, plus
// read_cdata for elements whose name starts with "cdata" and nested reading
// for elements whose name starts with "nest". The loader stops at a bad
// header and at the first tag that is not an opening tag; here the reader
// goes on to the end of the input either way, so that no input is kept from
// it by an earlier check. The same bytes are read a second time with tiny
// buffers cut from the input's length.
//
// Every result is checked against the reader's promises: buffers are
// terminated inside their size, an opening tag is open afterwards, text
// read is one line of printable ASCII and comes back unchanged through the
// writer, CDATA never stores more than asked.

#include <string>

#include "base/file_utils.h"
#include "base/words.h"
#include "base/xml.h"
#include "fuzz/fuzz_support.h"

namespace {

// The loader's buffers for the header line, tag names and texts.
const int loader_text_size = 1000;
// Input that nests deeper than this is skipped rather than descended into.
const int nesting_limit = 16;

struct sizes {
    int tag;
    int text;
    int cdata;
};

// A buffer of exactly the size the reader is told, so that a write past it
// is caught, filled with a marker so that a missing terminator shows too.
class exact_buffer {
public:
    explicit exact_buffer(int size) : size_(size), data_(new char[size]) { memset(data_, 0x55, (size_t)size); }
    ~exact_buffer() { delete[] data_; }
    exact_buffer(const exact_buffer&) = delete;
    exact_buffer& operator=(const exact_buffer&) = delete;
    char* get() { return data_; }
    int size() const { return size_; }
    bool terminated() const { return memchr(data_, 0, (size_t)size_) != nullptr; }

private:
    int size_;
    char* data_;
};

// Writes text as element data and reads it back: the escaping and the
// entity decoding must undo each other.
void check_round_trip(const char* text)
{
    char* written = nullptr;
    size_t written_size = 0;
    FILE* out = open_memstream(&written, &written_size);
    FUZZ_CHECK(out != nullptr);
    {
        quon_xml_file_writer writer(out);
        FUZZ_CHECK(writer.write_header() > 0);
        writer.write_tag("launcher_version", 0);
        writer.write_string(text);
        writer.end_tag(nullptr, 0);
        FUZZ_CHECK(writer.depth() == 0);
    }
    fclose(out);
    FILE* in = fmemopen(written, written_size, "rb");
    FUZZ_CHECK(in != nullptr);
    {
        quon_xml_file_reader reader(in);
        char header[loader_text_size] = "";
        fget_line(in, header, sizeof(header));
        FUZZ_CHECK(quon_xml_reader::check_xml_header_string(header) == 1);
        char tag[loader_text_size];
        FUZZ_CHECK(reader.read_tag(tag, sizeof(tag)) == 1 && strcmp(tag, "launcher_version") == 0);
        // Escaping may make the text up to five times longer.
        std::string back(5 * strlen(text) + 16, '\0');
        FUZZ_CHECK(reader.read_data(&back[0], (int)back.size()) == 1);
        FUZZ_CHECK(strcmp(back.c_str(), text) == 0);
        FUZZ_CHECK(reader.depth() == 0);
    }
    fclose(in);
    free(written);
}

bool printable_line(const char* text)
{
    for (; *text; text++)
        if (*text < 32 || *text > 126)
            return false;
    return true;
}

class config_reader {
public:
    config_reader(quon_xml_reader& reader, const sizes& limits, bool round_trips)
        : reader_(reader), limits_(limits), round_trips_(round_trips)
    {
    }

    // One read_tag with its checks; 1 for an opening tag.
    int next_tag(exact_buffer& tag)
    {
        int depth = reader_.depth();
        int result = reader_.read_tag(tag.get(), tag.size());
        FUZZ_CHECK(result == 0 || result == 1);
        if (result) {
            FUZZ_CHECK(tag.terminated() && (int)strlen(tag.get()) < tag.size());
            FUZZ_CHECK(reader_.depth() == depth + 1);
            FUZZ_CHECK(strncmp(reader_.current_tag(), tag.get(), quon_xml_max_tag_name) == 0);
            FUZZ_CHECK(strlen(reader_.current_tag()) <= (size_t)quon_xml_max_tag_name);
        } else {
            FUZZ_CHECK(reader_.depth() == depth || reader_.depth() == depth - 1);
        }
        return result;
    }

    // The children of an element just opened, up to its closing tag.
    void children(int nesting)
    {
        exact_buffer tag(limits_.tag);
        while (next_tag(tag))
            element(tag.get(), nesting);
    }

    // What the loader does with an element, by its name.
    void element(const char* name, int nesting)
    {
        int depth = reader_.depth();
        if (word_equals(name, "launcher_version")) {
            exact_buffer text(limits_.text);
            int result = reader_.read_data(text.get(), text.size());
            FUZZ_CHECK(text.terminated());
            if (result) {
                FUZZ_CHECK(printable_line(text.get()) && (int)strlen(text.get()) < text.size());
                FUZZ_CHECK(reader_.depth() == depth - 1);
                if (round_trips_)
                    check_round_trip(text.get());
            }
        } else if (word_equals(name, "beta_test_enable")) {
            int value = 12345;
            int result = reader_.read_data(value);
            FUZZ_CHECK(result == 1 || value == 12345);
        } else if (!strncmp(name, "cdata", 5)) {
            exact_buffer bytes(limits_.cdata);
            int stored = reader_.read_cdata(bytes.get(), bytes.size());
            FUZZ_CHECK(stored >= 0 && stored <= bytes.size());
        } else if (!strncmp(name, "nest", 4) && nesting < nesting_limit) {
            children(nesting + 1);
        } else {
            // Input that ends or turns unreadable inside the element leaves
            // what was opened in it open, so the depth is not checked here.
            reader_.skip_data();
        }
        FUZZ_CHECK(reader_.depth() >= 0);
    }

private:
    quon_xml_reader& reader_;
    sizes limits_;
    bool round_trips_;
};

void read_config(const uint8_t* data, size_t size, const sizes& limits, bool round_trips)
{
    FILE* file = fmemopen((void*)data, size, "rb");
    FUZZ_CHECK(file != nullptr);
    {
        quon_xml_file_reader reader(file);
        char header[loader_text_size] = "";
        fget_line(file, header, sizeof(header));
        int accepted = quon_xml_reader::check_xml_header_string(header);
        FUZZ_CHECK(accepted == 0 || accepted == 1);

        config_reader config(reader, limits, round_trips);
        exact_buffer tag(limits.tag);
        // Each round takes at least one byte, so this ends with the input.
        while (!feof(file)) {
            if (!config.next_tag(tag))
                continue;
            if (word_equals(tag.get(), "launcher_config"))
                config.children(1);
            else
                config.element(tag.get(), 1);
        }
    }
    fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    read_config(data, size, {loader_text_size, loader_text_size, 64}, true);
    read_config(data, size, {1 + (int)(size % 7), 1 + (int)(size / 7 % 5), 1 + (int)(size % 3)}, false);
    return 0;
}
