#ifndef BRIMVALE_FUZZ_FUZZ_SUPPORT_H
#define BRIMVALE_FUZZ_FUZZ_SUPPORT_H

// Shared by the libFuzzer targets: the default corpus, a quiet log, a check
// that aborts (so libFuzzer keeps the input that broke it), and a reader of
// choices taken from the front of an input.

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/log.h"

#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : fuzz_check_failed(#condition, __FILE__, __LINE__))

[[noreturn]] inline void fuzz_check_failed(const char* condition, const char* file, int line)
{
    fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
    abort();
}

// A target that must check something once before fuzzing defines this.
void fuzz_target_start_up() __attribute__((weak));

// libFuzzer's start-up hook, shared by every target (each includes this
// header once). Without a positional argument (no corpus
// directory, no input file) the target fuzzes from its committed seeds: the
// working corpus in the build directory comes first, because libFuzzer
// writes the inputs it finds into its first directory, and the seed
// directory second, so it is only read. The log is off unless
// BRIMVALE_FUZZ_LOG is set (then it goes to standard output, which helps
// when replaying one input); a fuzzer that logs every warning is slow.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    if (!getenv("BRIMVALE_FUZZ_LOG"))
        logging_enabled = 0;
    if (fuzz_target_start_up)
        fuzz_target_start_up();
    for (int i = 1; i < *argc; i++)
        if ((*argv)[i][0] != '-')
            return 0;
    static std::string work = BRIMVALE_FUZZ_WORK_CORPUS;
    static std::string seeds = BRIMVALE_FUZZ_SEED_CORPUS;
    std::string parent = work.substr(0, work.rfind('/'));
    if ((mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) || (mkdir(work.c_str(), 0755) != 0 && errno != EEXIST)) {
        fprintf(stderr, "cannot create the working corpus %s: %s\n", work.c_str(), strerror(errno));
        exit(1);
    }
    static std::vector<char*> arguments;
    arguments.assign(*argv, *argv + *argc);
    arguments.push_back(&work[0]);
    struct stat info;
    if (stat(seeds.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        arguments.push_back(&seeds[0]);
    *argc = (int)arguments.size();
    arguments.push_back(nullptr);
    *argv = arguments.data();
    return 0;
}

// A heap copy of exactly count bytes, or of a text with its terminator and
// nothing after it, so that AddressSanitizer reports a read past the end
// (the inside of a std::string may have room behind its last byte).
class fuzz_block {
public:
    fuzz_block(const char* bytes, size_t count) : size_(count), data_(new char[count ? count : 1])
    {
        memcpy(data_, bytes, count);
    }
    explicit fuzz_block(const std::string& text) : size_(text.size()), data_(new char[text.size() + 1])
    {
        memcpy(data_, text.c_str(), text.size() + 1);
    }
    ~fuzz_block() { delete[] data_; }
    fuzz_block(const fuzz_block&) = delete;
    fuzz_block& operator=(const fuzz_block&) = delete;

    char* data() const { return data_; }
    const char* c_str() const { return data_; }
    size_t size() const { return size_; }

private:
    size_t size_;
    char* data_;
};

// Takes choices from the front of an input and hands out the rest. Past the
// end every choice is 0, so a short input is as valid as a long one.
class fuzz_input {
public:
    fuzz_input(const uint8_t* data, size_t size) : data_(data), size_(size), at_(0) {}

    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t u16()
    {
        uint32_t low = byte();
        return low | (uint32_t)byte() << 8;
    }
    std::string take(size_t count)
    {
        if (count > size_ - at_)
            count = size_ - at_;
        std::string out((const char*)data_ + at_, count);
        at_ += count;
        return out;
    }
    std::string rest() { return take(size_ - at_); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_;
};

// A small deterministic generator for split points and other choices that
// follow from a seed taken from the input.
class fuzz_random {
public:
    explicit fuzz_random(uint32_t seed) : state_(seed * 2654435761u + 0x9e3779b9u)
    {
        if (!state_)
            state_ = 1;  // xorshift stays at 0 for ever
    }
    uint32_t next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    // Piece sizes that are mostly tiny (where splitting bugs live), sometimes
    // middling and now and then large.
    size_t piece(size_t left)
    {
        uint32_t r = next();
        size_t n;
        switch (r & 3) {
        case 0:
            n = 1;
            break;
        case 1:
            n = 1 + (r >> 8) % 8;
            break;
        case 2:
            n = 1 + (r >> 8) % 64;
            break;
        default:
            n = 1 + (r >> 8) % 9000;
        }
        return n < left ? n : left;
    }

private:
    uint32_t state_;
};

// The cut points of length bytes into pieces drawn from random.
inline std::vector<size_t> fuzz_pieces(size_t length, fuzz_random& random)
{
    std::vector<size_t> pieces;
    for (size_t at = 0; at < length;) {
        size_t n = random.piece(length - at);
        pieces.push_back(n);
        at += n;
    }
    return pieces;
}

#endif
