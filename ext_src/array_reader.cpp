// The per-step files as arrays (array_reader.hpp): the file read in large blocks, plain or
// through a decompressing source; in each block the frames found by their line counts on the
// call's thread (count line, title, body), the selected ones parsed on several threads, each
// into its own rows.
// Invariant: buf_[pos_, end_) is the input not yet taken, starting at a frame's count line, and
// kSlack readable bytes follow the buffer's capacity; a failure leaves no piece behind.
#include "array_reader.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/line_reader.hpp"
#include "io/scan.hpp"
#include "numbers.hpp"
#include "orbital_line.hpp"
#include "text.hpp"

namespace md {

// The sanitizer build's tiny read blocks make every frame cross a block's end.
#ifdef MD_READ_BLOCK
constexpr size_t kArrayBlock = MD_READ_BLOCK;
constexpr size_t kSourceBlock = MD_READ_BLOCK;
#else
constexpr size_t kArrayBlock = size_t(16) << 20;
constexpr size_t kSourceBlock = size_t(1) << 20;
#endif

namespace {

// A bad body line found on a parsing thread: its line number, so that the first in the file is
// the one raised, whichever thread found it.
struct BodyFailure {
    uint64_t line;
    std::string what;
};

std::string quoted(std::string_view s) {
    if (s.size() > 40) return "'" + std::string(s.substr(0, 40)) + "...'";
    return "'" + std::string(s) + "'";
}

// The white-space separated fields of a line: up to max views in f; returns how many there are.
MD_INLINE size_t fields_plain(const char* p, size_t len, std::string_view* f, size_t max) {
    const char* const e = p + len;
    size_t n = 0;
    for (;;) {
        while (p < e && is_space(*p)) ++p;
        if (p == e) return n;
        const char* q = p;
        while (q < e && !is_space(*q)) ++q;
        if (n < max) f[n] = std::string_view(p, size_t(q - p));
        ++n;
        p = q;
    }
}

#if MD_FAST_LINE_MASKS && MD_HAVE_SSE2
// The fields of the len (< 64) bytes at p whose white space is the mask ws.
MD_INLINE size_t fields_of_ws(const char* p, size_t len, uint64_t ws, std::string_view* f, size_t max) {
    const uint64_t word = ~ws & ((uint64_t(1) << len) - 1);
    uint64_t starts = word & ~(word << 1);
    uint64_t ends = word & ~(word >> 1);
    size_t n = 0;
    for (; starts; ++n) {
        if (n < max) {
            const int a = __builtin_ctzll(starts);
            const int b = __builtin_ctzll(ends);
            f[n] = std::string_view(p + a, size_t(b - a + 1));
        }
        starts &= starts - 1;
        ends &= ends - 1;
    }
    return n;
}
#endif

MD_INLINE size_t line_fields(const char* p, size_t len, std::string_view* f, size_t max) {
#if MD_FAST_LINE_MASKS && MD_HAVE_SSE2
    if (len < 64) {
        uint64_t lf = 0;
        return fields_of_ws(p, len, space_and_lf_mask(p, lf), f, max);
    }
#endif
    return fields_plain(p, len, f, max);
}

// The line at p, whose line feed comes before end: its fields (as line_fields) in f and nf;
// returns the position after its line feed. The fast form finds the line feed and the fields of
// a line of fewer than 64 bytes in one look at its 64 bytes.
MD_INLINE const char* next_line_fields(const char* p, const char* end, std::string_view* f, size_t max, size_t& nf) {
#if MD_FAST_LINE_MASKS && MD_HAVE_SSE2
    uint64_t lf = 0;
    const uint64_t ws = space_and_lf_mask(p, lf);  // reads within the buffer's slack
    if (lf) {
        const size_t len = size_t(__builtin_ctzll(lf));
        nf = fields_of_ws(p, len, ws, f, max);
        return p + len + 1;
    }
#endif
    const char* lf_at = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    nf = fields_plain(p, size_t(lf_at - p), f, max);
    return lf_at + 1;
}

// A whole token as a number, as strtod reads it (false when any of it is left over). The fast
// forms: a plain decimal read in the lanes of a word (plain_charge), then one of up to 19
// digits (parse_plain_decimal); both give strtod's value.
MD_INLINE bool whole_number(std::string_view tok, double& v) {
#if MD_FAST_CHARGE
    uint64_t packed, units;
    if (plain_charge(tok, packed, units)) {
        v = plain_value(packed);
        return true;
    }
#endif
#if MD_FAST_DECIMAL
    size_t end = 0;
    if (!tok.empty() && parse_plain_decimal(tok, v, end) && end == tok.size()) return true;
#endif
    return with_cstr(tok, [&](const char* s) {
        char* end = nullptr;
        v = std::strtod(s, &end);
        return end != s && *end == '\0' && !is_space(s[0]);
    });
}

// A whole token as a 64-bit integer: an optional sign and digits.
bool whole_int(std::string_view tok, int64_t& v) {
    size_t i = 0;
    bool neg = false;
    if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) neg = tok[i++] == '-';
    if (i == tok.size() || tok.size() - i > 18) return false;
    int64_t x = 0;
    for (; i < tok.size(); ++i) {
        if (!is_digit(tok[i])) return false;
        x = x * 10 + (tok[i] - '0');
    }
    v = neg ? -x : x;
    return true;
}

int64_t floor_mod(int64_t a, int64_t b) {
    const int64_t r = a % b;
    return r < 0 ? r + b : r;
}

// printf's "%.8f" of v read back, as the net atomic charge file holds it.
double printed8(double v) {
    char text[400];
    std::snprintf(text, sizeof text, "%.8f", v);
    return std::strtod(text, nullptr);
}

}  // namespace

namespace {

constexpr size_t kPage = 4096;

size_t whole_pages(size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

}  // namespace

NumberBuffer::~NumberBuffer() { unmap(data_, cap_); }

void NumberBuffer::unmap(char* data, size_t bytes) {
    if (data) ::munmap(data, bytes);
}

// The buffer is a mapping of its own, grown and shrunk by mremap: the pages move, nothing is
// copied, and untouched pages cost no memory, so that a generous first guess is free. (Huge
// pages, madvise'd, bought nothing measurable and cost compaction stalls in the kernel.)
void NumberBuffer::reserve_bytes(size_t bytes) {
    bytes = whole_pages(bytes);
    if (bytes <= cap_) return;
    void* p = data_ ? ::mremap(data_, cap_, bytes, MREMAP_MAYMOVE)
                    : ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    cap_ = bytes;
}

void NumberBuffer::shrink_to(size_t bytes) {
    bytes = whole_pages(bytes);
    if (bytes >= cap_) return;
    if (bytes == 0) {
        unmap(data_, cap_);
        data_ = nullptr;
        cap_ = 0;
        return;
    }
    void* p = ::mremap(data_, cap_, bytes, 0);
    if (p == MAP_FAILED) return;  // the larger mapping stays
    cap_ = bytes;
}

struct ArrayFile::Frame {
    const char* body;  // its first body line
    const char* end;   // after its last
    uint64_t line;     // that line's number
    int64_t out;       // its row in the piece
};

struct ArrayFile::Title {
    bool has_step = false;
    int64_t step = 0;
    std::vector<std::pair<std::string_view, double>> pairs;
};

ArrayFile::ArrayFile(std::string path, BodyKind body, ArraySelection sel, bool float32, unsigned threads)
    : path_(std::move(path)), body_(body), sel_(std::move(sel)), float32_(float32), threads_(threads) {
    if (threads_ == 0) threads_ = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
}

ArrayFile::~ArrayFile() { close(); }

void ArrayFile::close() {
    abandon_parse();        // it reads buf_ and writes a piece
    decompressed_.reset();  // its thread reads fd_
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.reset();
    done_ = true;
}

void ArrayFile::fail_at(uint64_t line, const std::string& what) const { fail_line(path_, line, what); }

void ArrayFile::check_count(std::string_view count_line, uint64_t line) const {
    std::string_view cf[1];
    line_fields(count_line.data(), count_line.size(), cf, 1);
    int64_t c;
    if (!whole_int(cf[0], c)) fail_at(line, "expected a count line, found " + quoted(count_line));
    if (c != count_)
        fail_at(line, std::to_string(c) + (layout_.kind == FileKind::mulliken ? " orbital lines" : " atoms") +
                          " where the first frame has " + std::to_string(count_) +
                          ": the arrays need one count in every frame");
}

size_t ArrayFile::read_input(Interp& interp, char* dst, size_t cap) {
    if (decompressed_) return decompressed_->read(dst, cap);
    return read_some(interp, fd_, pollable_, path_, dst, cap);
}

void ArrayFile::open(Interp& interp) {
    opened_ = true;
    fd_ = open_input(interp, path_, false);
    struct stat st;
    if (::fstat(fd_, &st) == 0) {
        pollable_ = !S_ISREG(st.st_mode);
        if (S_ISREG(st.st_mode)) file_size_ = uint64_t(st.st_size);
    }
    cap_ = kArrayBlock;
    buf_.reset(new char[cap_ + kSlack]);  // the text is read in; only the slack needs zeroing
    std::memset(buf_.get() + cap_, 0, kSlack);
    // The first bytes tell plain text from compressed data; a pipe may give them a few at a time.
    size_t n = read_input(interp, buf_.get(), cap_);
    bool at_end = n == 0;
    io::Format format;
    while ((format = io::sniff(buf_.get(), n, !at_end)) == io::Format::undecided) {
        if (n == cap_) {
            // a block smaller than a header (the sanitizer build's): room for the rest of it
            end_ = n;
            grow();
        }
        const size_t r = read_input(interp, buf_.get() + n, cap_ - n);
        at_end = r == 0;
        n += r;
    }
    if (format == io::Format::plain) {
        end_ = n;
        eof_ = at_end;
        return;
    }
    file_size_ = 0;  // the text's size is not known
    decompressed_.reset(new io::DecompressSource(
        format, fd_, path_, buf_.get(), n, kSourceBlock, pollable_, [this] { interp_->check_signals(); }, nullptr));
    end_ = 0;
}

void ArrayFile::grow() {
    std::unique_ptr<char[]> bigger(new char[cap_ * 2 + kSlack]);
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ *= 2;
    std::memset(buf_.get() + cap_, 0, kSlack);
}

// The rest of buf_ (a frame begun) moved to the front of the other block, which then takes the
// input that follows: buf_ stays as it is for a parse that may still read it.
bool ArrayFile::fill(Interp& interp) {
    if (eof_) return false;
    const size_t left = end_ - pos_;
    const size_t cap = left == cap_ ? cap_ * 2 : cap_;  // one frame fills the buffer: room for a bigger one
    if (alt_cap_ < cap) {
        alt_.reset();
        alt_.reset(new char[cap + kSlack]);
        alt_cap_ = cap;
    }
    std::memcpy(alt_.get(), buf_.get() + pos_, left);
    std::memset(alt_.get() + cap, 0, kSlack);
    std::swap(buf_, alt_);
    std::swap(cap_, alt_cap_);
    cap_ = cap;
    pos_ = 0;
    end_ = left;
    interp.poll_signals();
    const size_t before = end_;
    while (end_ < cap_) {
        const size_t n = read_input(interp, buf_.get() + end_, cap_ - end_);
        if (n == 0) {
            eof_ = true;
            break;
        }
        end_ += n;
        if (pollable_ && !decompressed_) break;  // a pipe: take what came
    }
    return end_ > before;
}

void ArrayFile::parse_title(std::string_view title, Title& t) const {
    t.has_step = false;
    t.pairs.clear();
    std::string_view f[64];
    const size_t n = std::min<size_t>(line_fields(title.data(), title.size(), f, 64), 64);
    for (size_t k = 0; k < n; ++k) {
        std::string_view tok = f[k], name, value;
        const size_t eq = tok.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        name = tok.substr(0, eq);
        if (eq + 1 == tok.size()) {
            if (k + 1 == n) continue;
            value = f[k + 1];
        } else {
            value = tok.substr(eq + 1);
        }
        double v;
        if (!whole_number(value, v)) continue;
        if (eq + 1 == tok.size()) ++k;
        t.pairs.emplace_back(name, v);
        int64_t step;
        if (name == "step" && whole_int(value, step)) {
            t.has_step = true;
            t.step = step;
        }
    }
}

void ArrayFile::record_title(const Title& t, ArrayPiece& piece) {
    double time = std::numeric_limits<double>::quiet_NaN();
    for (auto& column : piece.title_values) column.push_back(std::numeric_limits<double>::quiet_NaN());
    for (const auto& [name, v] : t.pairs) {
        size_t k = 0;
        while (k < piece.title_names.size() && piece.title_names[k] != name) ++k;
        if (k == piece.title_names.size()) {
            piece.title_names.emplace_back(name);
            known_names_.emplace_back(name);
            piece.title_values.emplace_back(piece.steps.size(), std::numeric_limits<double>::quiet_NaN());
        }
        piece.title_values[k].back() = v;
        if (name == "time(fs)") time = v;
    }
    piece.times.push_back(time);
}

bool ArrayFile::keep_step(int64_t step) const {
    if (sel_.step_set) return std::binary_search(sel_.step_set->begin(), sel_.step_set->end(), step);
    if (sel_.step_range) {
        if (sel_.range_start && step < *sel_.range_start) return false;
        if (sel_.range_stop && step >= *sel_.range_stop) return false;
        return floor_mod(step - sel_.range_start.value_or(0), sel_.range_step) == 0;
    }
    return true;
}

// Python's slice.indices and index rules for the atom selection, once the count is known.
static std::vector<int64_t> select_atoms(const ArraySelection& sel, int64_t n, const std::string& path) {
    std::vector<int64_t> out;
    if (sel.atom_index) {
        for (int64_t i : *sel.atom_index) {
            const int64_t j = i < 0 ? i + n : i;
            if (j < 0 || j >= n)
                fail_value(path + ": atom index " + std::to_string(i) + " is out of range for " + std::to_string(n) +
                           " atoms");
            out.push_back(j);
        }
        return out;
    }
    if (!sel.atom_slice) {
        for (int64_t i = 0; i < n; ++i) out.push_back(i);
        return out;
    }
    const int64_t step = sel.slice_step.value_or(1);
    auto clamp = [&](std::optional<int64_t> v, int64_t dflt) {
        if (!v) return dflt;
        int64_t x = *v;
        if (x < 0) {
            x += n;
            if (x < 0) x = step < 0 ? -1 : 0;
        } else if (x >= n) {
            x = step < 0 ? n - 1 : n;
        }
        return x;
    };
    const int64_t start = clamp(sel.slice_start, step < 0 ? n - 1 : 0);
    const int64_t stop = clamp(sel.slice_stop, step < 0 ? -1 : n);
    for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) out.push_back(i);
    return out;
}

bool ArrayFile::take_layout() {
    const char* p = buf_.get() + pos_;
    const char* const e = buf_.get() + end_;
    uint64_t line = line_no_;
    // blank lines where a count line belongs are passed
    const char* lf;
    for (;;) {
        lf = static_cast<const char*>(std::memchr(p, '\n', size_t(e - p)));
        if (!lf) return false;
        if (!is_blank(std::string_view(p, size_t(lf - p)))) break;
        p = lf + 1;
        ++line;
    }
    pos_ = size_t(p - buf_.get());
    line_no_ = line;
    std::string_view count_line(p, size_t(lf - p));
    trim(count_line);
    std::string_view cf[2];
    line_fields(count_line.data(), count_line.size(), cf, 1);
    int64_t count;
    if (!whole_int(cf[0], count) || count < 0)
        fail_at(line, std::string(body_ == BodyKind::charges ? "expected a count of orbital or atom lines"
                                                             : "expected an atom count") +
                          ", found " + quoted(count_line));
    const char* title = lf + 1;
    const char* tlf = static_cast<const char*>(std::memchr(title, '\n', size_t(e - title)));
    if (!tlf) return false;
    const char* body = tlf + 1;
    uint64_t n = uint64_t(count);
    const char* frame_end = count > 0 ? skip_lfs(body, e, n) : body;
    if (n > 0) return false;

    first_count_.assign(count_line.data(), count_line.size());
    count_ = count;
    first_frame_bytes_ = uint64_t(frame_end - p);
    Title t;
    parse_title(std::string_view(title, size_t(tlf - title)), t);
    has_steps_ = t.has_step;

    ArrayLayout& L = layout_;
    L.atoms = count;
    // the kind, and the numbers per line, from the first body line
    std::string_view f[8];
    size_t nf = 0;
    if (count > 0) {
        const char* blf = static_cast<const char*>(std::memchr(body, '\n', size_t(frame_end - body)));
        nf = line_fields(body, size_t(blf - body), f, 8);
    }
    if (body_ == BodyKind::trajectory) {
        L.kind = FileKind::trajectory;
        L.columns = count > 0 ? int64_t(nf) - 1 : 3;
        if (L.columns < 3)
            fail_at(line + 2,
                    "expected a symbol and at least three numbers (x y z), found " + std::to_string(nf) + " fields");
    } else if (count == 0 || nf == 2) {
        L.kind = FileKind::nac;
        L.columns = 1;
    } else if (nf == 4) {
        L.kind = FileKind::mulliken;
        L.columns = 1;
    } else {
        fail_at(line + 2, "expected 4 fields (index, symbol, orbital, charge) or 2 (symbol, charge), found " +
                              std::to_string(nf));
    }

    // the first frame's lines: symbols, and for Mulliken the atom groups as the net atomic
    // charge conversion forms them (a change of index ends a group; the first starts at atom 1
    // with an empty symbol)
    std::vector<std::string_view> first_tokens;  // symbol of each line
    std::vector<std::string_view> labels;
    const char* q = body;
    for (int64_t j = 0; j < count; ++j) {
        const char* qlf = static_cast<const char*>(std::memchr(q, '\n', size_t(frame_end - q)));
        const size_t nq = line_fields(q, size_t(qlf - q), f, 8);
        if (L.kind == FileKind::mulliken) {
            int64_t index = 0;
            if (nq < 4 || !whole_int(f[0], index))
                fail_at(line + 2 + uint64_t(j), "expected an atom index, a symbol, an orbital and a charge");
            first_line_index_.push_back(index);
            first_tokens.push_back(f[1]);
            labels.push_back(f[2]);
        } else {
            first_tokens.push_back(nq ? f[0] : std::string_view());
        }
        q = qlf + 1;
    }

    if (L.kind == FileKind::mulliken) {
        struct Group {
            std::string_view symbol;
            int64_t first, lines;
        };
        std::vector<Group> groups;
        int64_t cur = 1;
        Group g{std::string_view(), 0, 0};
        for (int64_t j = 0; j < count; ++j) {
            if (first_line_index_[size_t(j)] == cur) {
                g.symbol = first_tokens[size_t(j)];
                ++g.lines;
            } else {
                if (g.lines) groups.push_back(g);  // the empty group before atom 1 is no atom
                g = Group{first_tokens[size_t(j)], j, 1};
                cur = first_line_index_[size_t(j)];
            }
        }
        if (g.lines) groups.push_back(g);
        const std::vector<int64_t> chosen = select_atoms(sel_, int64_t(groups.size()), path_);
        for (size_t k = 0; k < chosen.size(); ++k) {
            const Group& c = groups[size_t(chosen[k])];
            L.symbols.emplace_back(c.symbol);
            for (int64_t j = c.first; j < c.first + c.lines; ++j) {
                L.lines.push_back(j);
                L.group_of_line.push_back(int64_t(k));
                L.orbital_atoms.push_back(first_line_index_[size_t(j)]);
                L.orbital_symbols.emplace_back(first_tokens[size_t(j)]);
                L.orbital_labels.emplace_back(labels[size_t(j)]);
            }
        }
        L.groups = int64_t(chosen.size());
    } else {
        L.lines = select_atoms(sel_, count, path_);
        for (int64_t j : L.lines) L.symbols.emplace_back(first_tokens[size_t(j)]);
    }
    layout_known_ = true;
    return true;
}

template <class T>
void ArrayFile::parse_frame(const Frame& fr, ArrayPiece& piece, std::vector<const char*>& starts) const {
    const ArrayLayout& L = layout_;
    const size_t C = size_t(L.columns);
    const size_t nl = L.lines.size();
    T* out = reinterpret_cast<T*>(piece.values.data()) + size_t(fr.out) * nl * C;
    const bool in_order = !sel_.atom_index && !sel_.atom_slice;
    if (!in_order) {
        // every line's start, then the chosen ones in the order asked
        starts.resize(size_t(count_));
        const char* p = fr.body;
        for (int64_t j = 0; j < count_; ++j) {
            starts[size_t(j)] = p;
            p = static_cast<const char*>(std::memchr(p, '\n', size_t(fr.end - p))) + 1;
        }
    }
    const bool mulliken = L.kind == FileKind::mulliken;
    std::vector<std::string_view> fv(std::max<size_t>(8, C + 1));
    std::string_view* const f = fv.data();
    // Mulliken: each group's exact sum in units of 1e-8 while every charge is a plain one, and
    // the sum of doubles in file order otherwise
    int64_t units_sum = 0;
    double dsum = 0;
    bool exact = true;
    static_cast<void>(exact);  // read by the exact sum alone, which the plain forms leave out
    int64_t group = -1;
    T* charges = mulliken ? reinterpret_cast<T*>(piece.charges.data()) + size_t(fr.out) * size_t(L.groups) : nullptr;
    auto close_group = [&] {
        if (group < 0) return;
#if MD_FAST_EXACT_SUM
        if (exact) {
            const double v = double(units_sum < 0 ? -units_sum : units_sum) / 1e8;
            charges[group] = T(units_sum < 0 ? -v : v);
            return;
        }
#endif
        charges[group] = T(printed8(dsum));
    };
    if (mulliken)
        for (int64_t g = 0; g < L.groups; ++g) charges[g] = T(0);
    const char* p = fr.body;
    for (size_t j = 0; j < nl; ++j) {
        const int64_t src = L.lines[j];
        if (!in_order) p = starts[size_t(src)];
        const uint64_t line_no = fr.line + uint64_t(src);
        size_t nf;
        const char* const next = next_line_fields(p, fr.end, f, fv.size(), nf);
        if (mulliken) {
            if (nf != 4)
                throw BodyFailure{line_no,
                                  "expected 4 fields (index, symbol, orbital, charge), found " + std::to_string(nf)};
            int64_t index;
            if (!whole_int(f[0], index) || index != first_line_index_[size_t(src)])
                throw BodyFailure{line_no, "expected the atom index " + std::to_string(first_line_index_[size_t(src)]) +
                                               " as in the first frame (the arrays need one layout), found " +
                                               quoted(f[0])};
            // the charge read once: its value, and its exact units for the sum
            uint64_t packed = 0, units = 0;
#if MD_FAST_CHARGE || MD_FAST_EXACT_SUM
            const bool plain = plain_charge(f[3], packed, units);
#else
            const bool plain = false;
#endif
            double v;
            if (plain && MD_FAST_CHARGE) {
                v = plain_value(packed);
            } else if (!whole_number(f[3], v)) {
                throw BodyFailure{line_no, "expected a charge, found " + quoted(f[3])};
            }
            out[j] = T(v);
            if (L.group_of_line[j] != group) {
                close_group();
                group = L.group_of_line[j];
                units_sum = 0;
                dsum = 0;
                exact = true;
            }
            dsum += v;
            if (plain) {
                units_sum += packed >> 63 ? -int64_t(units) : int64_t(units);
            } else {
                exact = false;
            }
        } else {
            if (nf != C + 1)
                throw BodyFailure{line_no, "expected a symbol and " + std::to_string(C) +
                                               " numbers as in the first "
                                               "body line, found " +
                                               std::to_string(nf) + " fields"};
            T* row = out + j * C;
            for (size_t c = 0; c < C; ++c) {
                double v;
                if (!whole_number(f[c + 1], v)) {
                    throw BodyFailure{line_no, "expected a number, found " + quoted(f[c + 1])};
                }
                row[c] = T(v);
            }
        }
        p = next;
    }
    if (mulliken) close_group();
}

void ArrayFile::parse_frames(const std::vector<Frame>& frames, ArrayPiece& piece) {
    if (frames.empty() || layout_.lines.empty()) return;
    const size_t n = frames.size();
    const unsigned T = unsigned(std::min<size_t>(threads_, n));
    std::atomic<size_t> next{0};
    std::atomic<size_t> stop_at{SIZE_MAX};  // frames after a failed one are left alone
    struct Outcome {
        uint64_t line = UINT64_MAX;
        std::string what;
        std::exception_ptr other;
    };
    std::vector<Outcome> outcomes(T);
    auto work = [&](unsigned id) {
        std::vector<const char*> starts;
        try {
            for (;;) {
                const size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= n || i > stop_at.load(std::memory_order_relaxed)) break;
                try {
                    if (float32_) {
                        parse_frame<float>(frames[i], piece, starts);
                    } else {
                        parse_frame<double>(frames[i], piece, starts);
                    }
                } catch (BodyFailure& b) {
                    outcomes[id].line = b.line;
                    outcomes[id].what = std::move(b.what);
                    size_t s = stop_at.load();
                    while (i < s && !stop_at.compare_exchange_weak(s, i)) {
                    }
                    break;
                }
            }
        } catch (...) {
            outcomes[id].other = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned id = 1; id < T; ++id) {
        try {
            helpers.push_back(start_quiet_thread([&work, id] {
                LocaleScope c_locale;  // strtod's decimal point
                work(id);
            }));
        } catch (const std::system_error&) {
            outcomes.resize(helpers.size() + 1);  // what a thread not started would have done is done here
            break;
        }
    }
    work(0);
    for (std::thread& t : helpers) t.join();
    const Outcome* first = nullptr;
    for (const Outcome& o : outcomes) {
        if (o.other) std::rethrow_exception(o.other);
        if (o.line != UINT64_MAX && (!first || o.line < first->line)) first = &o;
    }
    if (first) fail_at(first->line, first->what);
}

void ArrayFile::start_parse(std::vector<Frame>& frames, ArrayPiece& piece) {
    if (frames.empty() || layout_.lines.empty()) return;
    parsing_.swap(frames);
    try {
        parse_thread_ = start_quiet_thread([this, &piece] {
            LocaleScope c_locale;  // strtod's decimal point
            try {
                parse_frames(parsing_, piece);
            } catch (...) {
                parse_error_ = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        parse_frames(parsing_, piece);  // no thread to be had: parsed here, before the next block is read
    }
}

void ArrayFile::finish_parse() {
    if (parse_thread_.joinable()) parse_thread_.join();
    if (parse_error_) {
        std::exception_ptr e = parse_error_;
        parse_error_ = nullptr;
        std::rethrow_exception(e);
    }
}

void ArrayFile::abandon_parse() noexcept {
    if (parse_thread_.joinable()) parse_thread_.join();
    parse_error_ = nullptr;
}

void ArrayFile::grow_piece(ArrayPiece& piece, int64_t frames, int64_t want) const {
    if (frames <= piece.capacity) return;
    int64_t cap = std::max<int64_t>(frames, piece.capacity + piece.capacity / 2);
    if (piece.capacity == 0) {
        // the file's size over the first frame's tells how many frames to expect
        int64_t guess = 64;
        if (file_size_ && first_frame_bytes_)
            guess = int64_t(file_size_ / first_frame_bytes_ * 21 / 20 + 2) / std::max<int64_t>(1, sel_.every) + 1;
        if (sel_.step_set) guess = std::min<int64_t>(guess, int64_t(sel_.step_set->size()));
        guess = std::min(guess, want);
        cap = std::max(frames, guess);
    }
    const size_t elem = float32_ ? sizeof(float) : sizeof(double);
    piece.values.reserve_bytes(size_t(cap) * layout_.lines.size() * size_t(layout_.columns) * elem);
    if (layout_.kind == FileKind::mulliken) piece.charges.reserve_bytes(size_t(cap) * size_t(layout_.groups) * elem);
    piece.capacity = cap;
}

void ArrayFile::read(Interp& interp, int64_t max_frames, ArrayPiece& piece) {
    interp_ = &interp;
    try {
        if (!opened_) open(interp);
        piece.title_names = known_names_;
        piece.title_values.assign(known_names_.size(), {});
        const int64_t want = max_frames < 0 ? INT64_MAX : max_frames;
        std::vector<Frame> frames;
        Title t;
        while (!done_ && piece.frames < want) {
            if (!layout_known_ && !take_layout()) {
                if (!fill(interp)) {
                    done_ = true;
                    break;
                }
                continue;
            }
            frames.clear();
            const char* const b = buf_.get();
            const char* p = b + pos_;
            const char* const e = b + end_;
            uint64_t line = line_no_;
            bool need_more = false;
            std::unique_ptr<ValueFailure> pending;  // raised once the frames before it are parsed
            try {
                while (piece.frames + int64_t(frames.size()) < want) {
                    const char* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(e - p)));
                    if (!lf) {
                        need_more = true;
                        break;
                    }
                    std::string_view count_line(p, size_t(lf - p));
                    trim(count_line);
                    if (count_line.empty()) {
                        p = lf + 1;
                        ++line;
                        continue;
                    }
                    if (count_line != first_count_) check_count(count_line, line);
                    const char* title = lf + 1;
                    const char* tlf = static_cast<const char*>(std::memchr(title, '\n', size_t(e - title)));
                    if (!tlf) {
                        need_more = true;
                        break;
                    }
                    const char* body = tlf + 1;
                    uint64_t left = uint64_t(count_);
                    const char* q = count_ > 0 ? skip_lfs(body, e, left) : body;
                    if (left > 0) {
                        need_more = true;
                        break;
                    }
                    parse_title(std::string_view(title, size_t(tlf - title)), t);
                    if (has_steps_ && !t.has_step)
                        fail_at(line + 1, "expected a step (step= N) in the title, as the first frame's has");
                    const int64_t step = has_steps_ ? t.step : frame_no_;
                    ++frame_no_;
                    if (keep_step(step)) {
                        if (selected_no_ % sel_.every == 0) {
                            piece.steps.push_back(step);
                            record_title(t, piece);
                            frames.push_back(Frame{body, q, line + 2, piece.frames + int64_t(frames.size())});
                        }
                        ++selected_no_;
                    }
                    line += 2 + uint64_t(count_);
                    p = q;
                }
            } catch (ValueFailure& v) {
                pending.reset(new ValueFailure(std::move(v)));
            }
            // The block before is parsed first: what it raises comes earlier in the file. The
            // piece grows only then, with no parse writing to it.
            finish_parse();
            grow_piece(piece, piece.frames + int64_t(frames.size()), want);
            if (pending) {
                parse_frames(frames, piece);
                throw *pending;
            }
            piece.frames += int64_t(frames.size());
            pos_ = size_t(p - b);
            line_no_ = line;
            start_parse(frames, piece);  // while the next block is read
            if (need_more && !fill(interp)) {
                // What is left is a frame cut short, or a last line without its line feed: not yet
                // part of the file. A complete count line of it is still checked.
                const char* r = buf_.get() + pos_;
                const char* re = buf_.get() + end_;
                for (;;) {
                    const char* lf = static_cast<const char*>(std::memchr(r, '\n', size_t(re - r)));
                    if (!lf) break;
                    std::string_view c(r, size_t(lf - r));
                    trim(c);
                    if (!c.empty()) {
                        check_count(c, line_no_);
                        break;
                    }
                    r = lf + 1;
                    ++line_no_;
                }
                done_ = true;
            }
        }
        finish_parse();
    } catch (const ValueFailure&) {
        abandon_parse();
        if (decompressed_) decompressed_->confirm_sound();  // damage decoded to wrong text is named as damage
        throw;
    } catch (...) {
        abandon_parse();  // a signal, or a failed read: the parse still reads the block
        throw;
    }
    const size_t elem = float32_ ? sizeof(float) : sizeof(double);
    piece.values.shrink_to(size_t(piece.frames) * layout_.lines.size() * size_t(layout_.columns) * elem);
    if (layout_.kind == FileKind::mulliken)
        piece.charges.shrink_to(size_t(piece.frames) * size_t(layout_.groups) * elem);
    for (auto& column : piece.title_values)
        column.resize(size_t(piece.frames), std::numeric_limits<double>::quiet_NaN());
}

}  // namespace md
