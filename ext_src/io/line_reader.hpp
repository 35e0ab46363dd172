// The line reader: a file read in large blocks and handed out as lines, views into the block.
// Line rule, for every file this module reads: only the line feed ends a line; a carriage
// return stays in the line; the last line of a file may lack its line feed; every byte, NUL
// included, is an ordinary byte.
// Invariant: a view stays valid until the next call on the reader, and kSlack readable bytes
// follow its end.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "../config.hpp"
#include "../numbers.hpp"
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

// The longest part of a line that a reader holds: a longer line is handed out cut, its bytes
// beyond copied or dropped piece by piece; a parse must find what it needs in these bytes.
constexpr size_t kLineHold = 1 << 20;
// The longest text that LineReader::look_for may be given.
constexpr size_t kMaxNeedle = 16;

// Where a sink stands, and cutting it back there: the two kinds of sinks a reader copies to.
inline uint64_t sink_size(const OutFile& out) { return out.tell(); }
inline void sink_cut(OutFile& out, uint64_t at) { out.rewind(at); }
inline uint64_t sink_size(const TextBuffer& out) { return out.size(); }
inline void sink_cut(TextBuffer& out, uint64_t at) { out.resize(size_t(at)); }

// parse_int over a line given in pieces: the number it starts with, as to_int reads it.
class LeadInt {
public:
    void feed(const char* p, size_t n) {
        size_t i = 0;
        while (i < n && phase_ != done) {
            if (phase_ == space) {
                i += space_run(p + i, n - i);
                if (i == n) return;
                phase_ = sign;
                if (p[i] == '+' || p[i] == '-') {
                    neg_ = p[i++] == '-';
                    continue;
                }
            }
            const size_t r = digit_run(p + i, n - i);
            if (r > 0) any_ = true;
            size_t k = 0;
            if (in_range_ && v_ == 0) k = zero_run(p + i, r);  // leading zeros leave it 0
            for (; k < r && in_range_; ++k) {
                v_ = v_ * 10 + (p[i + k] - '0');
                if (v_ > (neg_ ? int64_t(INT_MAX) + 1 : int64_t(INT_MAX))) in_range_ = false;
            }
            i += r;
            if (i < n) phase_ = done;  // the first byte after the digits
        }
    }
    // As to_int: the number, or std::invalid_argument / std::out_of_range.
    int value() const {
        if (!any_) throw std::invalid_argument("stoi");
        if (!in_range_) throw std::out_of_range("stoi");
        return int(neg_ ? -v_ : v_);
    }

private:
    enum Phase { space, sign, done } phase_ = space;  // sign: the digits may begin
    bool neg_ = false;
    bool any_ = false;
    bool in_range_ = true;
    int64_t v_ = 0;
};

// Reads a file in large blocks and hands out its lines as views into the block. A view stays
// valid until the next call on the reader; the kSlack bytes after its end may be read.
// The file calls every reader of inputs makes. open_input opens path to read, again when a
// signal cuts the call short (Ctrl-C raises there): -1 for a missing file (ENOENT, ENOTDIR) when
// missing_ok, OsFailure otherwise. read_some reads up to cap bytes as read(2) does, a pollable
// input (a pipe) waited for in short slices so that Ctrl-C is seen; OsFailure names path.
int open_input(Interp& interp, const std::string& path, bool missing_ok);
size_t read_some(Interp& interp, int fd, bool pollable, const std::string& path, char* dst, size_t cap);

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

    // The next line, without its line feed; false at the end of the input. A line that does not
    // fit in the read buffer is gathered in a buffer of its own up to kLineHold bytes; a longer
    // one is cut: line holds its first kLineHold bytes, cut() is true and the rest has been read
    // and dropped. So a line of any length costs bounded memory.
    bool next(std::string_view& line) { return take(line, static_cast<OutFile*>(nullptr)); }

    // As next(), and a line that does not fit in the read buffer is also copied to spill (when
    // given), whole and piece by piece, without its line feed: spilled() tells. A line that fits
    // is only viewed, for the caller to write. When whole_lines_only() drops an unfinished last
    // line, what of it was copied to spill is cut back. Sink: OutFile, or any class with put(p,
    // n) and the sink_size and sink_cut below.
    template <class Sink>
    bool take(std::string_view& line, Sink* spill) {
        if (resumed_) return take_long(line, spill);
        size_t scanned = 0;  // bytes after pos_ known to hold no line feed
        for (;;) {
            const char* p = buf_.get() + pos_;
            const char* lf = static_cast<const char*>(std::memchr(p + scanned, '\n', end_ - pos_ - scanned));
            if (lf) {
                line = std::string_view(p, size_t(lf - p));
                pos_ += size_t(lf - p) + 1;
                had_lf_ = true;
                return taken_in_buffer(line);
            }
            scanned = end_ - pos_;
            if (buffer_full()) return take_long(line, spill);
            if (!fill()) {
                if (pos_ == end_ || whole_lines_) return false;
                line = std::string_view(buf_.get() + pos_, end_ - pos_);
                pos_ = end_;
                had_lf_ = false;
                return taken_in_buffer(line);
            }
        }
    }

    // The line taken last was longer than kLineHold: the view holds its first kLineHold bytes.
    bool cut() const { return cut_; }
    // The line taken last did not fit in the read buffer and went to the spill.
    bool spilled() const { return spilled_; }
    // Whether the line taken last is blank (as is_blank), also when it was cut.
    bool blank(std::string_view line) const { return cut_ ? blank_ : is_blank(line); }
    // Whether the line taken last contains the text given to look_for(), also when it was cut.
    void look_for(std::string_view needle) {
        if (needle.size() > kMaxNeedle) throw std::logic_error("look_for: needle too long");
        needle_ = needle;
    }
    bool contains_needle(std::string_view line) const { return cut_ ? found_ : contains(line, needle_); }
    // The number at the start of the line taken last, as to_int(line), also when it was cut.
    int leading_int(std::string_view line) const { return cut_ ? lead_.value() : to_int(line); }

    // True when the next line lies whole in the read buffer (or the input ends first), so that
    // next() or take() gives it as a view and copies nothing.
    bool fits() {
        if (resumed_) return false;
        size_t scanned = 0;
        for (;;) {
            if (std::memchr(buf_.get() + pos_ + scanned, '\n', end_ - pos_ - scanned)) return true;
            scanned = end_ - pos_;
            if (buffer_full()) return false;
            if (!fill()) return true;
        }
    }

    // As take(), and for a line of fewer than 64 bytes whose line feed is in the buffer also
    // its white space (as is_space) as a mask, bit k for byte k, in ws; masked tells which.
    bool next_masked(std::string_view& line, uint64_t& ws, bool& masked, OutFile* spill) {
#if MD_FAST_LINE_MASKS && MD_HAVE_SSE2
        const char* const p = buf_.get() + pos_;
        const size_t avail = resumed_ ? 0 : end_ - pos_;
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
            cut_ = spilled_ = false;
            ++line_no_;
            return true;
        }
#endif
        (void)ws;
        masked = false;
        return take(line, spill);
    }

    // Takes up to n lines, copying each with a line feed to out when out is given; whole runs
    // of lines are copied at once, and a line longer than the read buffer piece by piece.
    // Returns how many were taken: fewer than n only at the end of the input, or when out has
    // reached cap bytes (then *capped is set; the lines taken end with their line feeds). A
    // TextBuffer, which holds what it is given, is also capped before a line longer than the
    // read buffer.
    template <class Sink>
    uint64_t pass_lines(uint64_t n, Sink* out, size_t cap = SIZE_MAX, bool* capped = nullptr) {
        uint64_t left = n;
        while (left > 0) {
            if (!resumed_) {
                const char* const p = buf_.get() + pos_;
                const char* const q = skip_lfs(p, buf_.get() + end_, left);
                if (out && q > p) out->put(p, size_t(q - p));
                pos_ += size_t(q - p);
                if (left == 0) {
                    had_lf_ = true;
                    break;
                }
            }
            if constexpr (std::is_same_v<Sink, TextBuffer>) {
                if (out && capped && out->size() >= cap) {
                    had_lf_ = true;
                    *capped = true;
                    break;
                }
                if (out && (buffer_full() || resumed_)) {
                    // one line fills the buffer: held here too while it is short enough
                    const Ended e = resumed_ ? Ended::held : gather_line(*out);
                    if (e == Ended::not_taken) break;
                    if (e == Ended::held) {
                        if (!capped) throw std::logic_error("pass_lines: a line too long for a TextBuffer");
                        had_lf_ = true;
                        *capped = true;
                        break;
                    }
                    --left;
                    continue;
                }
            }
            if (buffer_full() || resumed_) {
                // one line fills the buffer: it is copied in pieces, its line feed after it
                if (long_line(out, false) == Ended::not_taken) break;
                if (out) out->put("\n", 1);
                --left;
                continue;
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
        if (resumed_) return;
        const char* const p = buf_.get() + pos_;
        uint64_t lines = 0;
        const char* const q = scan(p, static_cast<const char*>(buf_.get() + end_), lines);
        if (q == p) return;
        if (out) out->put(p, size_t(q - p));
        pos_ += size_t(q - p);
        line_no_ += lines;
        had_lf_ = true;
    }

    // Takes the next n lines as one view [p, e) into the read buffer, each line with its line
    // feed, when they lie whole within max bytes of one buffer: their unread start is first moved
    // to the front of the buffer when they run past its end. Their bytes, and kSlack readable
    // bytes after e, then stay unchanged for as long as block is held, on any thread: the reader
    // reads on into another buffer (a lent one given back, or a new one). False, with nothing
    // taken, when they do not fit (longer than max or than a buffer, the end of the input among
    // them, a long line being taken): pass_lines takes them then.
    bool take_view(uint64_t n, size_t max, const char*& p, const char*& e, std::shared_ptr<const char[]>& block);

    // After a blank line where a count line belongs: takes the blank lines that follow. False
    // when they reach the end of the input; otherwise true, with the first non-blank line in
    // line and the number of blank lines taken before it in blanks.
    bool skip_blank_lines(std::string_view& line, uint64_t& blanks) {
        blanks = 0;
        while (next(line)) {
            if (!blank(line)) return true;
            ++blanks;
        }
        return false;
    }

    // For a text that failed to parse: when the input is compressed, decodes on to the next
    // check value and throws the OSError of damage found there (damaged data can decode to
    // wrong text before its check value is reached). Returns when the text is sound.
    void confirm_sound() {
        if (decompressed_) decompressed_->confirm_sound();
    }

private:
    // How a line that fills the read buffer ended.
    // held: gather_line left its first bytes in hold_ (resumed_).
    enum class Ended { lf, end_of_input, not_taken, held };

    // The unread bytes fill the whole buffer, and hold no line feed: one line longer than it.
    bool buffer_full() const { return pos_ == 0 && end_ == cap_ && !eof_; }
    // A line feed is among the unread bytes (after gather_line left a line, they may hold its end).
    bool lf_in_buffer() const { return std::memchr(buf_.get() + pos_, '\n', end_ - pos_) != nullptr; }

    // A line that fits in the buffer is held whole, whatever kLineHold.
    bool taken_in_buffer(std::string_view&) {
        ++line_no_;
        spilled_ = cut_ = false;
        return true;
    }

    // A line that fills the buffer (buffer_full()), taken by take(): copied to spill, its first
    // kLineHold bytes held in hold_.
    template <class Sink>
    bool take_long(std::string_view& line, Sink* spill) {
        if (long_line(spill, true) == Ended::not_taken) return false;
        ++line_no_;
        spilled_ = spill != nullptr;
        line = std::string_view(hold_.data(), hold_.size());
        return true;
    }

    // Takes the line that fills the buffer up to its line feed (taken too) or the end of the
    // input, copying it to out (when given) piece by piece; with hold, its first kLineHold bytes
    // also go to hold_, and blank_, found_ and lead_ are found for the whole line. With
    // whole_lines_only(), an unfinished last line is not taken and what of it went to out is cut
    // back; for a regular file, it is first looked for ahead of the reading (ends_ahead), so
    // that it is skipped without being copied at all.
    template <class Sink>
    Ended long_line(Sink* out, bool hold);

    // As long_line, into a TextBuffer, which holds what it is given, with its line feed: a line
    // longer than kLineHold is not taken, its first bytes are left in hold_ (resumed_) for the
    // take() that follows, which goes on with the line from there.
    Ended gather_line(TextBuffer& out);

    // For a plain regular file being read with whole_lines_only(): whether a line feed follows
    // the bytes read so far. When none does, the rest of the file is passed over (counted as
    // read) and the input ends: the unfinished last line is scanned to its end and never held.
    bool ends_ahead();

    // Appends input after end_, first moving the unread bytes to the front. False at the end of
    // the input. A line that fills the buffer is handed on in pieces (long_line), never grown.
    bool fill();

    // Reads the file into [dst, dst + cap): the bytes read, 0 at its end.
    size_t read_file(char* dst, size_t cap);

    // The first bytes read decide how the file is read: as it is, or through a decompressing
    // source. Returns the bytes of input after end_.
    size_t first_read(size_t n);

    // Doubles the buffer, keeping buf_[0, end_).
    void grow();

    // A buffer for fill() to go on in while buf_ is lent: one lent before and given back, or a new one.
    std::shared_ptr<char[]> spare_buffer();

    Interp& interp_;
    int fd_ = -1;
    std::string path_;
    bool pollable_ = false;                      // not a regular file: reads may block
    std::shared_ptr<char[]> buf_;                // held elsewhere too: lent (take_view), not to be written
    std::vector<std::shared_ptr<char[]>> lent_;  // the buffers lent before; those held here alone are spare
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
    // the line taken last, when it did not fit in the buffer or was cut
    TextBuffer hold_;                // its first kLineHold bytes
    bool cut_ = false;               // longer than kLineHold
    bool spilled_ = false;           // copied to the spill in pieces
    bool blank_ = false;             // blank, for a cut line
    bool found_ = false;             // holds needle_, for a cut line
    LeadInt lead_;                   // the number it starts with, for a cut line
    std::string_view needle_;        // what contains_needle() looks for
    std::unique_ptr<char[]> ahead_;  // ends_ahead()'s block
    bool resumed_ = false;           // hold_ has the first bytes of the next line, which goes on at pos_
};

template <class Sink>
LineReader::Ended LineReader::long_line(Sink* out, bool hold) {
    if (whole_lines_ && !lf_in_buffer() && !ends_ahead()) {
        resumed_ = false;
        return Ended::not_taken;
    }
    const uint64_t start = out ? sink_size(*out) : 0;
    size_t carry_len = 0;  // the last bytes before a piece, where the needle may begin
    char carry[kMaxNeedle * 2];
    // One piece of the line: held (unless it is in hold_ already) and looked at.
    auto piece = [&](const char* p, size_t n, bool held) {
        if (!hold) return;
        if (!held) {
            const size_t room = kLineHold - hold_.size();
            hold_.put(p, std::min(n, room));
            if (n > room) cut_ = true;
        }
        if (blank_) blank_ = space_run(p, n) == n;
        lead_.feed(p, n);
        if (!found_) {
            // across the seam: the carry and the piece's first bytes, then the piece
            const size_t head = std::min(n, needle_.size() - 1);
            std::memcpy(carry + carry_len, p, head);
            found_ = contains(std::string_view(carry, carry_len + head), needle_) ||
                     contains(std::string_view(p, n), needle_);
            // the next carry: the last bytes of the carry and the piece together
            const size_t keep = std::min(needle_.size() - 1, carry_len + n);
            if (n >= keep) {
                std::memcpy(carry, p + n - keep, keep);
            } else {
                std::memmove(carry, carry + carry_len + n - keep, keep);  // carry and piece are adjacent
            }
            carry_len = keep;
        }
    };
    if (hold) {
        if (!resumed_) hold_.clear();
        cut_ = false;
        blank_ = true;
        found_ = needle_.empty();
        lead_ = LeadInt();
    }
    if (resumed_) {
        // the line's first bytes, taken from the buffer before (gather_line)
        resumed_ = false;
        piece(hold_.data(), hold_.size(), true);
        if (out) out->put(hold_.data(), hold_.size());
    }
    for (;;) {
        const char* const p = buf_.get() + pos_;
        const char* const lf = static_cast<const char*>(std::memchr(p, '\n', end_ - pos_));
        const size_t n = lf ? size_t(lf - p) : end_ - pos_;
        piece(p, n, false);
        if (out) out->put(p, n);
        if (lf) {
            pos_ += n + 1;
            had_lf_ = true;
            return Ended::lf;
        }
        pos_ = end_;
        if (!fill()) {
            if (whole_lines_) {
                if (out) sink_cut(*out, start);
                return Ended::not_taken;
            }
            had_lf_ = false;
            return Ended::end_of_input;
        }
    }
}

inline LineReader::Ended LineReader::gather_line(TextBuffer& out) {
    if (whole_lines_ && !lf_in_buffer() && !ends_ahead()) return Ended::not_taken;
    const size_t start = out.size();
    for (;;) {
        const char* const p = buf_.get() + pos_;
        const char* const lf = static_cast<const char*>(std::memchr(p, '\n', end_ - pos_));
        const size_t n = lf ? size_t(lf - p) + 1 : end_ - pos_;
        if (out.size() - start + n > kLineHold) {
            // too long to hold here: its first bytes wait in hold_ for take()
            hold_.clear();
            hold_.put(out.data() + start, out.size() - start);
            out.resize(start);
            resumed_ = true;
            return Ended::held;
        }
        out.put(p, n);
        if (lf) {
            pos_ += n;
            had_lf_ = true;
            return Ended::lf;
        }
        pos_ = end_;
        if (!fill()) {
            if (whole_lines_) {
                out.resize(start);
                return Ended::not_taken;
            }
            out.put("\n", 1);
            had_lf_ = false;
            return Ended::end_of_input;
        }
    }
}

// Of a cut line's tokens, the last may go on beyond the bytes held: it is dropped unless white
// space (which ends a number) follows it within them.
inline void drop_cut_token(const LineReader& in, std::string_view line, split_vector_type& tokens) {
    if (in.cut() && !tokens.empty() && !line.empty() && !is_space(static_cast<unsigned char>(line.back())))
        tokens.pop_back();
}

// The error of a line too long for a parse: what it needs is not within its first kLineHold bytes.
[[noreturn]] inline void fail_too_long(const LineReader& in, const std::string& kind, const std::string& value) {
    fail_line(
        in.path(), in.line_no(),
        kind + " is longer than " + std::to_string(kLineHold) + " bytes and its " + value + " is not within them");
}

// Runs body, which reads `in`; a parse failure it raises (ValueError, or the bare stoi / stod of
// std::invalid_argument and std::out_of_range) stands only once the text read is known sound:
// damage of a compressed input found at its next check value is raised in its place.
template <class Body>
void parsing(LineReader& in, Body&& body) {
    try {
        body();
    } catch (const ValueFailure&) {
        in.confirm_sound();
        throw;
    } catch (const std::invalid_argument&) {
        in.confirm_sound();
        throw;
    } catch (const std::out_of_range&) {
        in.confirm_sound();
        throw;
    }
}

}  // namespace md
