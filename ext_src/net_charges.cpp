// merge_mullfile, and its conversion to net atomic charges with the batch thread.
// Invariant: batches are written in file order, each frame whole; after the first error nothing
// more is written.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "batch_pool.hpp"
#include "calls.hpp"
#include "config.hpp"
#include "frames.hpp"
#include "io/line_reader.hpp"
#include "io/out_file.hpp"
#include "io/scan.hpp"
#include "numbers.hpp"
#include "orbital_line.hpp"
#include "python_call.hpp"
#include "text.hpp"

namespace md {

namespace {

// The general conversions of an orbital line's index and charge, after the fast paths of
// NetCharges::take (digits8, plain_charge) have declined the token.
int whole_int(const std::string& path, uint64_t line_no, std::string_view tok) {
    int v = 0;
    bool in_range = true;
    const size_t n = parse_int(tok, v, in_range);
    if (n != tok.size() || is_space(tok[0]))
        fail_line(path, line_no, "orbital line: atom index '" + std::string(tok) + "' is not an integer");
    if (!in_range) fail_line(path, line_no, "orbital line: atom index '" + std::string(tok) + "' is out of range");
    return v;
}

double whole_real(const std::string& path, uint64_t line_no, std::string_view tok) {
    double v = 0.0;
    size_t end = 0;
    if (MD_FAST_DECIMAL && parse_plain_decimal(tok, v, end) && end == tok.size()) return v;
    const int status = with_cstr(tok, [&](const char* s) {
        char* end = nullptr;
        errno = 0;
        v = std::strtod(s, &end);
        if (end != s + tok.size()) return 1;
        return errno == ERANGE ? 2 : 0;
    });
    if (status == 1) fail_line(path, line_no, "orbital line: charge '" + std::string(tok) + "' is not a number");
    if (status == 2) fail_line(path, line_no, "orbital line: charge '" + std::string(tok) + "' is out of range");
    return v;
}

// The symbol of the latest orbital line. It must outlive the read buffer's view, so it is
// copied: up to 16 bytes in place, blank-padded so that a short one is copied as 4 fixed
// bytes, a longer one into a string.
class Symbol {
public:
    explicit Symbol(std::string& long_text) : long_(long_text) {}

    // f is a field of a line in the read buffer: the 16 bytes at f.data() may be read.
    void set(std::string_view f) {
        len_ = f.size();
        if (len_ > sizeof bytes_) {
            long_.assign(f.data(), f.size());
            return;
        }
        std::memset(bytes_, ' ', sizeof bytes_);
        std::memcpy(bytes_, f.data(), len_);
    }
    const char* data() const { return len_ > sizeof bytes_ ? long_.data() : bytes_; }
    size_t size() const { return len_; }

private:
    char bytes_[16];
    size_t len_ = 0;
    std::string& long_;
};

// "%-4s %14.8f" of the number text [num, num + num_len), cut to the 199 characters of the
// fixed buffer; the symbol byte for byte. The 16 bytes before the number's end are readable
// and blank before it. Formatted straight into the output buffer: there is one such line per
// atom.
template <class Out>
MD_INLINE void atom_line_text(Out& out, const Symbol& sym, const char* num, size_t num_len) {
    constexpr size_t kMax = 199;
    // Buys net atomic charges 3.14x to 2.73x of cat.
    if (MD_FAST_ATOM_LINE && sym.size() <= 4 && num_len <= 14) {
        // The common line of 20 bytes, from fixed-size copies: the number right-aligned in
        // its blanks, then the symbol, blank-padded already, over the first of them.
        char* const b = out.room(20);
        std::memcpy(b + 3, num + num_len - 16, 16);
        std::memcpy(b, sym.data(), 4);
        b[19] = '\n';
        out.advance(20);
        return;
    }
    char* const b = out.room(kMax + 1);
    size_t n = std::min(sym.size(), kMax);
    std::memcpy(b, sym.data(), n);
    while (n < 4) b[n++] = ' ';
    if (n < kMax) b[n++] = ' ';
    for (size_t k = num_len; k < 14 && n < kMax; ++k) b[n++] = ' ';
    const size_t take = std::min(num_len, kMax - n);
    std::memcpy(b + n, num, take);
    n += take;
    b[n++] = '\n';
    out.advance(n);
}

template <class Out>
void atom_line(Out& out, const Symbol& sym, double charge) {
    char num[400];
    char* const end = num + sizeof num;
    std::memset(end - 16, ' ', 16);
    if (const char* start = fixed_right<8>(charge, end)) {
        atom_line_text(out, sym, start, size_t(end - start));
        return;
    }
    const size_t n = format_fixed<8>(charge, num + 16, sizeof num - 16);
    std::memset(num, ' ', 16);
    atom_line_text(out, sym, num + 16, n);
}

// The net atomic charges of a frame, from its orbital lines in file order. Each atom group
// (consecutive lines with the same atom index) gives one line: the symbol of its last line and
// the sum of its charges in file order, from its first line's charge.
class NetCharges {
public:
    explicit NetCharges(std::string& long_symbol) : symbol_(long_symbol) {}

    // One orbital line, a view with kSlack readable bytes after it; when masked, ws holds its
    // white space (as LineReader::next_masked gives it).
    template <class Out>
    MD_INLINE void take(std::string_view line, uint64_t ws, bool masked, const std::string& path, uint64_t line_no,
                        Out& out) {
        std::string_view f[4];
        const Shape* shape = nullptr;
        // The layout cache buys net atomic charges 3.16x to 2.73x of cat.
        if (MD_FAST_SHAPES && masked) {
            for (const Shape& known : shapes_)
                if (known.len == line.size() && known.ws == ws) shape = &known;
        }
        if (shape) {
            // The layout of an earlier line: the same white space gave these fields.
            for (int k = 0; k < 4; ++k) f[k] = std::string_view(line.data() + shape->start[k], shape->size[k]);
        } else {
            if (!(masked ? fields_of_mask(line.data(), line.size(), ws, f) : orbital_fields(line, f))) {
                split_vector_type tokens;
                split_ws(line, tokens);
                fail_line(path, line_no,
                          "orbital line needs atom index, symbol, orbital and charge, found " +
                              std::to_string(tokens.size()) + (tokens.size() == 1 ? " field" : " fields"));
            }
            if (MD_FAST_SHAPES && masked) {
                Shape& fresh = shapes_[next_shape_];
                next_shape_ = (next_shape_ + 1) % kShapes;
                fresh.len = line.size();
                fresh.ws = ws;
                for (int k = 0; k < 4; ++k) {
                    fresh.start[k] = uint8_t(f[k].data() - line.data());
                    fresh.size[k] = uint8_t(f[k].size());
                }
            }
        }
        // Most lines repeat the previous line's atom index: the same bytes, the same number.
        // With digits8 for the others, buys net atomic charges 3.17x to 2.73x of cat.
        uint64_t word = 0;
        const size_t len = f[0].size();
        if (len <= 8) {
            std::memcpy(&word, f[0].data(), 8);  // within the slack
            word &= ~uint64_t(0) >> (64 - 8 * len);
        }
        const bool same_index = MD_FAST_INDEX && len <= 8 && len == index_len_ && word == index_word_;
        uint32_t index = 0;
        const int ind_atom = same_index ? cur_atom_
                             : MD_FAST_INDEX && len <= 8 && digits8(f[0].data(), len, index)
                                 ? int(index)
                                 : whole_int(path, line_no, f[0]);
        index_word_ = word;
        index_len_ = len <= 8 ? len : 0;
        uint64_t packed = 0, units = 0;
        // Buys net atomic charges 3.55x to 2.73x of cat over whole_real.
        const bool plain = MD_FAST_CHARGE && plain_charge(f[3], packed, units);
        const double other = plain ? 0.0 : whole_real(path, line_no, f[3]);
        if (!have_group_ || ind_atom != cur_atom_) {
            if (have_group_) group_line(out);
            have_group_ = true;
            cur_atom_ = ind_atom;
            sum_ = 0;
            magnitudes_ = 0;
            count_ = 0;
            exact_ = true;
            doubles_ = -0.0;  // adding to -0.0 gives the other term, bit for bit
        }
        sum_ += packed >> 63 ? uint64_t(0) - units : units;
        magnitudes_ += units;
        ++count_;
        exact_ &= plain;
        doubles_ += plain ? plain_value(packed) : other;
        symbol_.set(f[1]);
    }

    // The line of the last group.
    template <class Out>
    void finish(Out& out) {
        if (have_group_) group_line(out);
        have_group_ = false;
        index_len_ = 0;
    }

private:
    // The group's line, from its exact sum where that is sure to print as its sum of doubles
    // does. The doubles' sum differs from the exact one by less than count * 2^-52 * (sum of
    // magnitudes): the charges and each partial sum are rounded once. Below half of 1e-8 it
    // rounds to the exact sum, which is a multiple of 1e-8; an exact sum of 0 is left to the
    // doubles, whose rounding error gives the sign printf shows ("-0.00000000"). Buys net atomic
    // charges 3.58x to 2.73x of cat.
    template <class Out>
    MD_INLINE void group_line(Out& out) {
#if MD_FAST_EXACT_SUM && MD_HAVE_INT128
        // at most 1024 magnitudes below 10^16 each: their sum does not wrap
        if (exact_ && sum_ != 0 && count_ <= 1024 &&
            static_cast<unsigned __int128>(count_) * magnitudes_ <= (uint64_t(1) << 51)) {
            const bool negative = int64_t(sum_) < 0;
            char num[32];
            char* const end = num + sizeof num;
            std::memset(end - 16, ' ', 16);
            const char* const start = units_right(negative ? uint64_t(0) - sum_ : sum_, negative, end);
            atom_line_text(out, symbol_, start, size_t(end - start));
            return;
        }
#endif
        atom_line(out, symbol_, doubles_);
    }

    bool have_group_ = false;
    int cur_atom_ = 0;
    uint64_t sum_ = 0;         // the group's exact sum in units of 1e-8, modulo 2^64
    uint64_t magnitudes_ = 0;  // the sum of its charges' magnitudes in those units
    uint64_t count_ = 0;       // its lines
    bool exact_ = false;       // every charge of the group read exactly
    double doubles_ = 0.0;     // its sum of doubles in file order
    Symbol symbol_;
    // The layouts of the latest lines of fewer than 64 bytes: s and p orbital lines alternate.
    struct Shape {
        size_t len = 64;  // 64: none
        uint64_t ws = 0;
        uint8_t start[4] = {};
        uint8_t size[4] = {};
    };
    static constexpr size_t kShapes = 2;
    Shape shapes_[kShapes];
    size_t next_shape_ = 0;
    uint64_t index_word_ = 0;  // the atom index field of the previous line, when of 1 to 8 bytes
    size_t index_len_ = 0;     // its length; 0: none to compare with
};

// The kept frames of a Mulliken file as net atomic charges. The conversion costs far more than
// reading, so frames are collected in batches of about kBatchBytes, which a pool of workers
// (BatchPool) converts while the call reads on; at most a few more batches than workers are in
// flight, and when that many are, the call converts one of those not yet taken itself, or waits
// for the oldest. Batches are written in file order as soon as they and those before them are
// done. A frame larger than kFrameCap is converted as it is read, after the frames before it
// are written.
#ifndef MD_BATCH_BYTES
#define MD_BATCH_BYTES (1 << 20)
#endif
#ifndef MD_FRAME_CAP
#define MD_FRAME_CAP (4 << 20)
#endif

constexpr size_t kBatchBytes = MD_BATCH_BYTES;
constexpr size_t kFrameCap = MD_FRAME_CAP;

// A frame of a batch.
struct Item {
    size_t header_end = 0;       // end of its count and title lines in headers
    size_t text_end = 0;         // end of its orbital lines in text (copied), or of those before it
    const char* view = nullptr;  // its orbital lines [view, view_end) in a read block, when lent
    const char* view_end = nullptr;
    uint64_t first_line = 0;
    uint64_t n = 0;
    size_t result_end = 0;  // end of its output in result, once converted
};
// Frames converted together, by a worker of the pool or on the call's thread.
struct Batch {
    TextBuffer headers;
    TextBuffer text;                                    // the orbital lines of the frames copied from the reader
    std::vector<std::shared_ptr<const char[]>> blocks;  // the read blocks of the others, held till written
    size_t bytes = 0;                                   // orbital lines, copied or held
    TextBuffer result;
    std::vector<Item> items;
    std::string path;          // the file of its frames, for error texts
    size_t converted = 0;      // items whose output is complete in result
    std::exception_ptr error;  // raised by item converted
    std::string long_symbol;
    std::atomic<bool> done{false};  // converted, by whichever thread took it
};

// Takes the first n lines of [p, e), each with its line feed; kSlack bytes after e are
// readable.
template <class Out>
void take_lines(NetCharges& charges, const char* p, const char* e, uint64_t n, const std::string& path,
                uint64_t first_line, Out& out) {
#if MD_FAST_LINE_MASKS && MD_HAVE_SSE2
    // The masks of 64 bytes from a line start serve the following lines that end within them.
    // The masks (here, in next_masked and orbital_fields) buy net atomic charges 4.30x to 2.73x
    // of cat over byte loops.
    const char* window = p;
    uint64_t window_ws = 0, window_lf = 0;
#endif

    for (uint64_t k = 0; k < n; ++k) {
        size_t len = 0;
        uint64_t ws = 0;
        bool masked = false;
#if MD_FAST_LINE_MASKS && MD_HAVE_SSE2
        size_t off = size_t(p - window);
        uint64_t lf = off < 64 ? window_lf >> off : 0;
        if (!lf) {
            window = p;
            off = 0;
            window_ws = space_and_lf_mask(p, window_lf);  // within the slack
            if (size_t(e - p) < 64) window_lf &= (uint64_t(1) << (e - p)) - 1;
            lf = window_lf;
        }
        if (lf) {
            len = size_t(__builtin_ctzll(lf));
            ws = (window_ws >> off) & ((uint64_t(1) << len) - 1);
            masked = true;
        }
#endif

        if (!masked) len = size_t(static_cast<const char*>(std::memchr(p, '\n', size_t(e - p))) - p);
        charges.take(std::string_view(p, len), ws, masked, path, first_line + k, out);
        p += len + 1;
    }
}

// Converts the frames of b into b.result; the error of the first bad frame is kept in b.error.
void convert(Batch& b) {
    struct Done {
        Batch& b;
        ~Done() { b.done.store(true, std::memory_order_release); }
    } done{b};
    b.result.clear();
    b.converted = 0;
    b.error = nullptr;
    try {
        size_t header = 0, text = 0;
        for (Item& item : b.items) {
            b.result.put(b.headers.data() + header, item.header_end - header);
            NetCharges charges(b.long_symbol);
            if (item.view) {
                take_lines(charges, item.view, item.view_end, item.n, b.path, item.first_line, b.result);
            } else {
                take_lines(charges, b.text.data() + text, b.text.data() + item.text_end, item.n, b.path,
                           item.first_line, b.result);
            }
            charges.finish(b.result);
            item.result_end = b.result.size();
            ++b.converted;
            header = item.header_end;
            text = item.text_end;
        }
    } catch (...) {
        b.error = std::current_exception();
    }
}

class NetChargeFrames final : public NetChargeConverter {
public:
    explicit NetChargeFrames(OutFile& out) : out_(out) { open_ = new_batch(); }

    bool frame(LineReader& in, std::string_view count, std::string_view title, uint64_t n, OutFile* tee,
               std::string_view tee_count) override {
        Batch& b = *open_;
        if (b.items.empty()) b.path = in.path();  // a batch never spans files: flush() ends each
        Item item;
        b.headers.line(count);
        b.headers.line(title);
        if (tee) {
            tee->line(tee_count);
            tee->line(title);
        }
        item.header_end = b.headers.size();
        item.first_line = in.line_no() + 1;
        item.n = n;
        const size_t start = b.text.size();
        // A frame within one read block is held there, not copied: the batch keeps the block.
        std::shared_ptr<const char[]> block;
        if (MD_FAST_LENT_BLOCKS && in.take_view(n, kFrameCap, item.view, item.view_end, block)) {
            const size_t len = size_t(item.view_end - item.view);
            if (tee) tee->put(item.view, len);
            item.text_end = start;
            if (b.blocks.empty() || b.blocks.back() != block) b.blocks.push_back(std::move(block));
            b.bytes += len;
            b.items.push_back(item);
            if (b.bytes >= kBatchBytes) dispatch();
            return true;
        }
        bool capped = false;
        const uint64_t taken = in.pass_lines(n, &b.text, start + kFrameCap, &capped);
        item.text_end = b.text.size();
        if (tee) tee->put(b.text.data() + start, item.text_end - start);
        if (capped) return stream(in, b, item, taken, tee);
        if (taken < n) {
            // Cut short by the end of the file: nothing of it is written, but a bad line before
            // the cut still raises, after the frames before it are written, and a last line
            // without its line feed is not parsed.
            TextBuffer lines;
            lines.put(b.text.data() + start, b.text.size() - start);
            b.headers.resize(b.items.empty() ? 0 : b.items.back().header_end);
            b.text.resize(start);
            flush();
            TextBuffer scratch;
            NetCharges charges(b.long_symbol);
            take_lines(charges, lines.data(), lines.data() + lines.size(),
                       taken > 0 && !in.had_lf() ? taken - 1 : taken, in.path(), item.first_line, scratch);
            return false;
        }
        b.items.push_back(item);
        b.bytes += item.text_end - start;
        if (b.bytes >= kBatchBytes) dispatch();
        return true;
    }

    // Writes the frames taken so far, or raises the error of the first that has one.
    void flush() override {
        if (failed_) return;  // nothing after the first error is written
        while (!order_.empty()) write_oldest(true);
        if (!open_->items.empty()) {
            convert(*open_);
            write(*open_);
        }
    }

private:
    // Writes the converted frames of b and empties it; then raises its error, if any. After an
    // error, no later batch is written.
    void write(Batch& b) {
        std::exception_ptr error = b.error;
        try {
            if (b.converted > 0) {
                out_.put(b.result.data(), b.items[b.converted - 1].result_end);
                out_.commit();
            }
        } catch (...) {
            error = std::current_exception();
        }
        b.headers.clear();
        b.text.clear();
        b.blocks.clear();  // given back to the reader, to read on into
        b.bytes = 0;
        b.items.clear();
        b.error = nullptr;
        if (error) {
            failed_ = true;
            std::rethrow_exception(error);
        }
    }

    // Writes the oldest batch given out, once it is converted (when wait, converting those not
    // yet taken by a worker here while it waits); false when it is not converted yet.
    bool write_oldest(bool wait) {
        Batch& b = *order_.front();
        if (!b.done.load(std::memory_order_acquire)) {
            if (!wait) return false;
            while (!b.done.load(std::memory_order_acquire)) {
                if (!pool_->run_one_here()) pool_->wait_for(b.done);
            }
        }
        order_.pop_front();
        free_.push_back(&b);
        write(b);
        return true;
    }

    // The open batch is full: it goes to the pool (or is converted here when no worker can
    // run). Then the batches done so far are written, in file order; while as many as
    // max_in_flight_ are out, the oldest is waited for. Another batch is opened.
    void dispatch() {
        Batch& b = *open_;
        b.done.store(false, std::memory_order_relaxed);
        order_.push_back(&b);
        if (!pool_) pool_.reset(new BatchPool(workers_));
        if (!pool_->run([&b] { convert(b); })) convert(b);
        while (!order_.empty() && write_oldest(false)) {
        }
        while (order_.size() >= max_in_flight_) {
            write_oldest(true);
            while (!order_.empty() && write_oldest(false)) {
            }
        }
        if (free_.empty()) {
            open_ = new_batch();
        } else {
            open_ = free_.back();
            free_.pop_back();
        }
    }

    // A batch whose text has room for a batch's frames from the start, so that it is not copied
    // as it grows to that size; where frames are held in the read blocks, it grows for the few
    // copied.
    Batch* new_batch() {
        batches_.emplace_back(new Batch());
        if (!MD_FAST_LENT_BLOCKS) batches_.back()->text.room(kBatchBytes + kBatchBytes / 2);
        return batches_.back().get();
    }

    // A frame larger than kFrameCap, whose first taken lines are at the end of b.text: the rest
    // is read and converted line by line, straight into the output. False when the file ends
    // first.
    bool stream(LineReader& in, Batch& b, const Item& item, uint64_t taken, OutFile* tee) {
        const size_t header_start = b.items.empty() ? 0 : b.items.back().header_end;
        const size_t text_start = b.items.empty() ? 0 : b.items.back().text_end;
        std::string header(b.headers.data() + header_start, item.header_end - header_start);
        b.headers.resize(header_start);
        TextBuffer lines;
        lines.put(b.text.data() + text_start, item.text_end - text_start);
        b.text.resize(text_start);
        flush();
        out_.put(header.data(), header.size());
        NetCharges charges(b.long_symbol);
        take_lines(charges, lines.data(), lines.data() + lines.size(), taken, in.path(), item.first_line, out_);
        std::string_view line;
        for (uint64_t k = taken; k < item.n; ++k) {
            uint64_t ws = 0;
            bool masked = false;
            if (!in.next_masked(line, ws, masked, tee)) return false;  // a long line goes to tee as read
            if (!in.had_lf() && k + 1 < item.n) return false;          // a partial orbital line
            if (tee) {
                if (!in.spilled()) tee->put(line);
                tee->put_char('\n');
            }
            if (in.cut())
                fail_line(in.path(), in.line_no(),
                          "orbital line is longer than " + std::to_string(kLineHold) + " bytes");
            charges.take(line, ws, masked, in.path(), in.line_no(), out_);
        }
        charges.finish(out_);
        out_.commit();
        return true;
    }

    OutFile& out_;
    const size_t workers_ = batch_workers();
    // Each worker has one batch in hand and two wait, converted or not, for their turn to be
    // written: the memory of the conversion is that many batches, whatever the file's size.
    const size_t max_in_flight_ = workers_ + 2;
    std::vector<std::unique_ptr<Batch>> batches_;  // every batch made, reused
    std::vector<Batch*> free_;                     // neither open nor given out
    Batch* open_ = nullptr;                        // collecting frames
    std::deque<Batch*> order_;                     // given out to be converted, in file order
    bool failed_ = false;                          // a batch raised: the call ends with its error
    std::unique_ptr<BatchPool> pool_;              // last: its workers end before the batches go
};

}  // namespace

std::unique_ptr<NetChargeConverter> net_charge_converter(OutFile& out) {
    return std::unique_ptr<NetChargeConverter>(new NetChargeFrames(out));
}

void merge_mullfile(const std::vector<std::string>& folders, bool folders_as_suffix,
                    const std::vector<int>& last_step_nos, const std::string& filename,
                    const std::string& merged_filename, int stride_size, bool convert_to_nac, bool verbose) {
    merge_frames(folders, folders_as_suffix, last_step_nos, filename, merged_filename, stride_size, verbose,
                 convert_to_nac ? FrameBody::net_charge : FrameBody::mulliken, net_charge_converter);
}

}  // namespace md
