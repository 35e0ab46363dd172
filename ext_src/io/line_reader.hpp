// The line reader: a file read in large blocks and handed out as lines, views into the block.
// Line rule, for every file this module reads: only the line feed ends a line; a carriage
// return stays in the line; the last line of a file may lack its line feed; every byte, NUL
// included, is an ordinary byte.
// Invariant: a view stays valid until the next call on the reader, and kSlack readable bytes
// follow its end.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "../config.hpp"
#include "../python_call.hpp"
#include "../text.hpp"
#include "decompress.hpp"
#include "out_file.hpp"
#include "scan.hpp"

namespace md {

// Lines collected in memory, with the same kSlack readable bytes after the end as the read
// buffer, so that they can be scanned the same way.
class TextBuffer {
public:
    const char* data() const { return buf_.get(); }
    size_t size() const { return len_; }
    void clear() { len_ = 0; }
    void resize(size_t n) { len_ = n; }  // n at most size()
    void put(const char* p, size_t n) {
        if (n == 0) return;  // an empty view may point nowhere, and so may an empty buffer
        std::memcpy(room(n), p, n);
        len_ += n;
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    void line(std::string_view s) {
        put(s);
        *room(1) = '\n';
        ++len_;
    }
    char* room(size_t n) {
        if (n > cap_ - len_) grow(n);
        return buf_.get() + len_;
    }
    void advance(size_t n) { len_ += n; }

private:
    void grow(size_t n) {
        size_t cap = std::max<size_t>(cap_ * 2, 64 * 1024);
        while (cap - len_ < n) cap *= 2;
        std::unique_ptr<char[]> bigger(new char[cap + kSlack]());
        if (len_) std::memcpy(bigger.get(), buf_.get(), len_);
        buf_ = std::move(bigger);
        cap_ = cap;
    }

    std::unique_ptr<char[]> buf_;
    size_t cap_ = 0;
    size_t len_ = 0;
};

// Reads a file in large blocks and hands out its lines as views into the block. A view stays
// valid until the next call on the reader; the kSlack bytes after its end may be read.
class LineReader {
public:
    explicit LineReader(Interp& interp) : interp_(interp) {}
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    ~LineReader();

    // Opens path for reading. A path that does not exist (ENOENT, or ENOTDIR for a folder that
    // is not a folder) returns false when missing_ok; every other failure raises OSError.
    bool open(const std::string& path, bool missing_ok);

    // Input bytes read from the file (compressed bytes for a compressed one) are added to
    // *counter as they are read, for a caller that shows progress from another thread.
    void count_into(std::atomic<uint64_t>* counter) { counter_ = counter; }
    // A last line without its line feed is not taken: the file is still being written, and
    // that line is not yet part of it.
    void whole_lines_only() { whole_lines_ = true; }

    const std::string& path() const { return path_; }
    uint64_t line_no() const { return line_no_; }  // 1-based number of the last line taken
    bool had_lf() const { return had_lf_; }        // the last line taken ended with a line feed

    // Reads the first block now, so that an unreadable input fails before anything else.
    void prime() {
        if (pos_ == end_) fill();
    }

    // The next line, without its line feed; false at the end of the input.
    bool next(std::string_view& line) {
        size_t scanned = 0;  // bytes after pos_ known to hold no line feed
        for (;;) {
            const char* p = buf_.get() + pos_;
            const char* lf = static_cast<const char*>(std::memchr(p + scanned, '\n', end_ - pos_ - scanned));
            if (lf) {
                line = std::string_view(p, size_t(lf - p));
                pos_ += size_t(lf - p) + 1;
                had_lf_ = true;
                ++line_no_;
                return true;
            }
            scanned = end_ - pos_;
            if (!fill()) {
                if (pos_ == end_ || whole_lines_) return false;
                line = std::string_view(buf_.get() + pos_, end_ - pos_);
                pos_ = end_;
                had_lf_ = false;
                ++line_no_;
                return true;
            }
        }
    }

    // As next(), and for a line of fewer than 64 bytes whose line feed is in the buffer also
    // its white space (as is_space) as a mask, bit k for byte k, in ws; masked tells which.
    bool next_masked(std::string_view& line, uint64_t& ws, bool& masked) {
#if MD_FAST_LINE_MASKS && MD_HAVE_SSE2
        const char* const p = buf_.get() + pos_;
        const size_t avail = end_ - pos_;
        uint64_t lf = 0;
        const uint64_t space = space_and_lf_mask(p, lf);  // reads 64 bytes: within the slack
        if (avail < 64) lf &= (uint64_t(1) << avail) - 1;
        if (lf) {
            const size_t len = size_t(__builtin_ctzll(lf));
            line = std::string_view(p, len);
            ws = space & ((uint64_t(1) << len) - 1);
            masked = true;
            pos_ += len + 1;
            had_lf_ = true;
            ++line_no_;
            return true;
        }
#endif
        (void)ws;
        masked = false;
        return next(line);
    }

    // Takes up to n lines, copying each with a line feed to out when out is given; whole runs
    // of lines are copied at once. Returns how many were taken: fewer than n only at the end of
    // the input, or when out has reached cap bytes (then *capped is set; the lines taken end
    // with their line feeds).
    template <class Sink>
    uint64_t pass_lines(uint64_t n, Sink* out, size_t cap = SIZE_MAX, bool* capped = nullptr) {
        uint64_t left = n;
        while (left > 0) {
            const char* const p = buf_.get() + pos_;
            const char* const q = skip_lfs(p, buf_.get() + end_, left);
            if (out && q > p) out->put(p, size_t(q - p));
            pos_ += size_t(q - p);
            if (left == 0) {
                had_lf_ = true;
                break;
            }
            if constexpr (std::is_same_v<Sink, TextBuffer>) {
                if (out && out->size() >= cap) {
                    had_lf_ = true;
                    *capped = true;
                    break;
                }
            }
            if (!fill()) {
                if (pos_ < end_ && !whole_lines_) {
                    // the last line of the file, without its line feed
                    if (out) out->line(std::string_view(buf_.get() + pos_, end_ - pos_));
                    pos_ = end_;
                    --left;
                    had_lf_ = false;
                }
                break;
            }
        }
        line_no_ += n - left;
        return n - left;
    }

    // Takes the run of lines from the current position to the end that scan(p, e, lines)
    // returns for the unread bytes [p, e): just after a line feed, or p for none; scan counts the
    // run's lines. Copies the run to out when given.
    template <class Scan>
    void pass_run(OutFile* out, Scan&& scan) {
        const char* const p = buf_.get() + pos_;
        uint64_t lines = 0;
        const char* const q = scan(p, static_cast<const char*>(buf_.get() + end_), lines);
        if (q == p) return;
        if (out) out->put(p, size_t(q - p));
        pos_ += size_t(q - p);
        line_no_ += lines;
        had_lf_ = true;
    }

    // After a blank line where a count line belongs: takes the blank lines that follow. False
    // when they reach the end of the input; otherwise true, with the first non-blank line in
    // line and the number of blank lines taken before it in blanks.
    bool skip_blank_lines(std::string_view& line, uint64_t& blanks) {
        blanks = 0;
        while (next(line)) {
            if (!is_blank(line)) return true;
            ++blanks;
        }
        return false;
    }

private:
    // Appends input after end_, first moving the unread bytes to the front (or growing the
    // buffer when one line fills it). False at the end of the input.
    bool fill();

    // Reads the file into [dst, dst + cap): the bytes read, 0 at its end.
    size_t read_file(char* dst, size_t cap);

    // The first bytes read decide how the file is read: as it is, or through a decompressing
    // source. Returns the bytes of input after end_.
    size_t first_read(size_t n);

    // Doubles the buffer, keeping buf_[0, end_).
    void grow();

    // A pipe may keep us waiting: wait in short slices so that Ctrl-C is seen.
    void wait_readable();

    Interp& interp_;
    int fd_ = -1;
    std::string path_;
    bool pollable_ = false;  // not a regular file: reads may block
    std::unique_ptr<char[]> buf_;
    size_t cap_ = 0;
    size_t pos_ = 0;                                      // buf_[pos_, end_) is input not yet taken
    size_t end_ = 0;                                      // buf_[end_, cap_) is free
    bool eof_ = false;                                    // read() reported the end; nothing follows end_
    bool sniffed_ = false;                                // the first bytes have been looked at
    std::unique_ptr<io::DecompressSource> decompressed_;  // the source of a compressed file
    uint64_t line_no_ = 0;                                // lines taken so far
    bool had_lf_ = true;
    bool whole_lines_ = false;                  // a last line without its line feed is not taken
    std::atomic<uint64_t>* counter_ = nullptr;  // input bytes read, when the caller counts them
};

}  // namespace md
