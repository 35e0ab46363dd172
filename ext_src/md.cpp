// _varnokel_tools_cpp_extension_md: stitch the text output of restarted VARNOKEL
// molecular-dynamics runs back into one record.
//
// Line rule, for every file this module reads: only the line feed ends a line; a carriage
// return stays in the line; the last line of a file may lack its line feed; every byte, NUL
// included, is an ordinary byte. A line written to an output is followed by one line feed.
//
// Every function streams. Inputs are read in large blocks and cut at line feeds with memchr;
// outputs go through a bounded buffer, which a thread of the call's own writes to a regular
// file while the call reads on; the conversion to net atomic charges takes a second thread for
// every other batch of frames. A block of output (a step chunk, a frame) is written
// provisionally and then either committed or cut back, so that only complete blocks reach a
// file and an error leaves each output holding exactly the blocks committed before it.
//
// The calls run without the interpreter lock. They take it back only to check for signals
// (Ctrl-C ends a call with KeyboardInterrupt) and to write progress text to sys.stdout or
// sys.stderr.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <pythread.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

namespace py = pybind11;

namespace {

// For the small functions of the per-line loops, which the compiler may otherwise not inline.
#if defined(__GNUC__)
#define MD_INLINE inline __attribute__((always_inline))
#else
#define MD_INLINE inline
#endif

// ---------------------------------------------------------------------------------------------
// Text utilities
// ---------------------------------------------------------------------------------------------

// Tokens are views into the line they were split from. The caller owns the list and passes
// it again for the next line, so a loop over lines allocates nothing once the list has grown.
using split_vector_type = std::vector<std::string_view>;

// White space as the C locale classifies it: blank, \t, \n, \v, \f, \r. Bytes from 0x80 up
// are never white space.
inline bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Splits s at every delimiter; runs of delimiters count as one and delimiters at either end
// give no token. Only the delimiter separates: a tab stays inside its token.
void split(std::string_view s, char delimiter, split_vector_type& tokens) {
    tokens.clear();
    const char* p = s.data();
    const char* const e = p + s.size();
    while (p < e) {
        while (p < e && *p == delimiter) ++p;
        if (p == e) break;
        const char* q = static_cast<const char*>(std::memchr(p, delimiter, e - p));
        if (!q) q = e;
        tokens.emplace_back(p, q - p);
        p = q;
    }
}

void ltrim(std::string_view& s) {
    size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    s.remove_prefix(i);
}

void rtrim(std::string_view& s) {
    size_t n = s.size();
    while (n > 0 && is_space(s[n - 1])) --n;
    s = s.substr(0, n);
}

void trim(std::string_view& s) {
    ltrim(s);
    rtrim(s);
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool contains(std::string_view s1, std::string_view s2) {
    if (s2.empty()) return true;
    return ::memmem(s1.data(), s1.size(), s2.data(), s2.size()) != nullptr;
}

bool is_blank(std::string_view s) {
    for (char c : s)
        if (!is_space(c)) return false;
    return true;
}

// Splits at any white space (formatted extraction's rule), for the orbital lines.
void split_ws(std::string_view s, split_vector_type& tokens) {
    tokens.clear();
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        while (i < n && is_space(s[i])) ++i;
        if (i == n) break;
        size_t j = i;
        while (j < n && !is_space(s[j])) ++j;
        tokens.emplace_back(s.data() + i, j - i);
        i = j;
    }
}

// Number conversion. The rules are those of std::stoi and std::stod (leading white space
// skipped, a sign, the longest number, the rest ignored; "stoi" / "stod" as the error text),
// but never the process locale: integers are parsed here, reals run under the C locale that
// every call installs for its thread (LocaleScope).

// Parses a decimal integer at the start of s. Returns the number of bytes taken (0: none).
size_t parse_int(std::string_view s, int& value, bool& in_range) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n && is_space(s[i])) ++i;
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i == n || !is_digit(s[i])) return 0;
    const int64_t limit = neg ? int64_t(INT_MAX) + 1 : int64_t(INT_MAX);
    int64_t v = 0;
    in_range = true;
    for (; i < n && is_digit(s[i]); ++i) {
        if (in_range) {
            v = v * 10 + (s[i] - '0');
            if (v > limit) in_range = false;
        }
    }
    value = in_range ? int(neg ? -v : v) : 0;
    return i;
}

// std::stoi: the number at the start of tok, the rest ignored.
int to_int(std::string_view tok) {
    int v = 0;
    bool in_range = true;
    if (parse_int(tok, v, in_range) == 0) throw std::invalid_argument("stoi");
    if (!in_range) throw std::out_of_range("stoi");
    return v;
}

// strtod wants a terminated string; tokens are views, so copy (short ones on the stack).
template <class F>
auto with_cstr(std::string_view tok, F&& f) {
    char small[128];
    if (tok.size() < sizeof small) {
        std::memcpy(small, tok.data(), tok.size());
        small[tok.size()] = '\0';
        return f(static_cast<const char*>(small));
    }
    std::string copy(tok);
    return f(copy.c_str());
}

// Powers of ten: exact as doubles up to 10^22, and as 64-bit integers up to 10^19.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr uint64_t kPow10u[] = {1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL,
                                100000000ULL, 1000000000ULL, 10000000000ULL, 100000000000ULL,
                                1000000000000ULL, 10000000000000ULL, 100000000000000ULL,
                                1000000000000000ULL, 10000000000000000ULL, 100000000000000000ULL,
                                1000000000000000000ULL, 10000000000000000000ULL};

#if defined(__SIZEOF_INT128__)
// m / 10^k correctly rounded (to nearest, ties to even), for m >= 2^53 and k <= 19: the value
// strtod gives for a decimal of 16 to 19 digits. The quotient is taken in integers with 64 or
// 65 bits, so the bits below the double's 53 and the remainder decide the rounding.
double decimal_quotient(uint64_t m, int k) {
    if (k == 0) return double(m);  // the conversion rounds correctly
    const uint64_t d = kPow10u[k];
    const int s = 64 + (64 - __builtin_clzll(d)) - (64 - __builtin_clzll(m));  // m << s has 64 + bits(d) bits
    const unsigned __int128 n = static_cast<unsigned __int128>(m) << s;
    const unsigned __int128 q = n / d;                                           // 2^63 < q < 2^65
    const bool sticky = n - q * d != 0;
    const int r = (q >> 64) ? 12 : 11;                                           // bits below the 53
    uint64_t top = uint64_t(q >> r);
    const uint64_t low = uint64_t(q) & ((uint64_t(1) << r) - 1);
    const uint64_t half = uint64_t(1) << (r - 1);
    int shift = r - s;
    if (low > half || (low == half && (sticky || (top & 1)))) {
        if (++top == (uint64_t(1) << 53)) {
            top >>= 1;
            ++shift;
        }
    }
    return std::ldexp(double(top), shift);
}
#endif

// The common case of a real, a plain decimal ("-0.63158800", "-4084.985740099332"), parsed
// exactly: with a mantissa below 2^53 and at most 22 decimals, mantissa / 10^k is the correctly
// rounded value, as strtod gives it; up to 19 digits, decimal_quotient rounds it. Anything else
// (exponents, hex, inf, nan, more digits) returns false and goes to strtod. On success end
// points after the number.
bool parse_plain_decimal(std::string_view s, double& value, size_t& end) {
    const char* p = s.data();
    const char* const e = p + s.size();
    bool neg = false;
    if (p < e && (*p == '+' || *p == '-')) neg = *p++ == '-';
    uint64_t m = 0;
    const char* const d0 = p;
    while (p < e && is_digit(*p)) m = m * 10 + uint64_t(*p++ - '0');
    const ptrdiff_t int_digits = p - d0;
    ptrdiff_t decimals = 0;
    if (p < e && *p == '.') {
        const char* const f0 = ++p;
        while (p < e && is_digit(*p)) m = m * 10 + uint64_t(*p++ - '0');
        decimals = p - f0;
    }
    const ptrdiff_t digits = int_digits + decimals;
    if (digits == 0 || digits > 19) return false;
    if (p < e && (*p == 'e' || *p == 'E' || *p == 'x' || *p == 'X')) return false;
    const size_t i = size_t(p - s.data());
    double v;
    if (m < (uint64_t(1) << 53)) {
        v = double(m) / kPow10[decimals];
    } else {
#if defined(__SIZEOF_INT128__)
        v = decimal_quotient(m, int(decimals));
#else
        return false;
#endif
    }
    value = neg ? -v : v;
    end = i;
    return true;
}

// std::stod: the number at the start of tok, the rest ignored.
double to_double(std::string_view tok) {
    double v = 0.0;
    size_t end = 0;
    if (!tok.empty() && !is_space(tok[0]) && parse_plain_decimal(tok, v, end)) return v;
    return with_cstr(tok, [](const char* s) {
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(s, &end);
        if (end == s) throw std::invalid_argument("stod");
        if (errno == ERANGE) throw std::out_of_range("stod");
        return v;
    });
}

// Copies a few bytes. A plain loop: for a copy whose size the compiler can bound, it would
// otherwise inline "rep movs", whose start-up cost dwarfs a ten-byte number.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif
inline void copy_short(char* d, const char* s, size_t n) {
    for (size_t k = 0; k < n; ++k) d[k] = s[k];
}

// printf's "%.*f" for a precision up to 12, exactly as it rounds (to nearest, ties to even, on
// the exact binary value), by integer arithmetic on the mantissa where the scaled value fits 64
// bits (|v| below 2^31, or 2^20 for more than 8 decimals): written right-aligned, ending at end
// (at most 40 bytes before it); returns its start, or nullptr when v is outside that range.
template <int precision>
MD_INLINE char* fixed_right(double v, char* end) {
    static_assert(precision >= 0 && precision <= 12, "the scaled value must fit 64 bits");
#if defined(__SIZEOF_INT128__)
    if (std::fabs(v) < (precision <= 8 ? 2147483648.0 : 1048576.0)) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        const int biased = int(bits >> 52) & 0x7ff;
        const uint64_t frac = bits & ((uint64_t(1) << 52) - 1);
        // exact: |v| = mant * 2^-sh; sh is at least 22 here
        const uint64_t mant = biased ? frac | (uint64_t(1) << 52) : frac;
        const int sh = biased ? 1075 - biased : 1074;
        const uint64_t scale = kPow10u[precision];
        const unsigned __int128 p = static_cast<unsigned __int128>(mant) * scale;  // below 2^93
        uint64_t q = 0;  // |v| * 10^precision, rounded
        if (sh < 128) {
            q = uint64_t(p >> sh);
            const unsigned __int128 rem = p - (static_cast<unsigned __int128>(q) << sh);
            const unsigned __int128 half = static_cast<unsigned __int128>(1) << (sh - 1);
            if (rem > half || (rem == half && (q & 1))) ++q;
        }
        uint64_t ip = q / scale;
        uint64_t fp = q % scale;
        static const char kPairs[] =
            "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
            "8081828384858687888990919293949596979899";
        char* d = end;
        int k = 0;
        for (; k + 2 <= precision; k += 2) {
            const size_t pair = size_t(fp % 100);
            fp /= 100;
            *--d = kPairs[2 * pair + 1];
            *--d = kPairs[2 * pair];
        }
        if (k < precision) *--d = char('0' + fp % 10);
        if (precision > 0) *--d = '.';
        do {
            *--d = char('0' + ip % 10);
            ip /= 10;
        } while (ip);
        if (std::signbit(v)) *--d = '-';
        return d;
    }
#endif
    (void)v;
    (void)end;
    return nullptr;
}

// The same for any double, by std::to_chars outside fixed_right's range: returns the length
// written to out (cap bytes; 400 hold any double).
template <int precision>
size_t format_fixed(double v, char* out, size_t cap) {
    char digits[40];
    if (const char* start = fixed_right<precision>(v, digits + sizeof digits)) {
        const size_t n = size_t(digits + sizeof digits - start);
        std::memcpy(out, start, n);
        return n;
    }
    const auto r = std::to_chars(out, out + cap, v, std::chars_format::fixed, precision);
    return r.ec == std::errc() ? size_t(r.ptr - out) : 0;
}

// A line formatted field by field, as printf would ("%*.*f", "%*d") in the C locale,
// without printf's cost per call. The caller cuts it to the 199 characters of the fixed buffer.
class LineFormat {
public:
    std::string_view text() const { return {buf_, len_}; }
    void clear() { len_ = 0; }
    void raw(std::string_view s) {
        const size_t n = std::min(s.size(), sizeof buf_ - len_);
        copy_short(buf_ + len_, s.data(), n);
        len_ += n;
    }
    void fixed(double v, int width, int precision) {
        char tmp[400];  // the widest double in fixed notation with 12 decimals fits
        size_t n = 0;
        if (precision == 4) {
            n = format_fixed<4>(v, tmp, sizeof tmp);
        } else if (precision == 12) {
            n = format_fixed<12>(v, tmp, sizeof tmp);
        } else {
            const auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed, precision);
            n = r.ec == std::errc() ? size_t(r.ptr - tmp) : 0;
        }
        pad_right_aligned(tmp, n, width);
    }
    void integer(int v, int width) {
        char tmp[16];
        const auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
        pad_right_aligned(tmp, size_t(r.ptr - tmp), width);
    }
private:
    void pad_right_aligned(const char* p, size_t n, int width) {
        for (size_t k = n; k < size_t(width); ++k) raw(" ");
        raw(std::string_view(p, n));
    }

    char buf_[2048];  // a row of seven of the widest fields
    size_t len_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Calls, errors and the interpreter
// ---------------------------------------------------------------------------------------------

// An operating-system call failed on a path: raised as the matching OSError subclass.
struct OsFailure {
    int err;
    std::string path;
};

// A Python exception is set in the thread state (a signal handler raised, a progress write
// failed); it is re-raised at the module boundary.
struct PyErrPending {};

// A ValueError whose text quotes file names or input bytes, which need not be UTF-8.
struct ValueFailure {
    std::string message;
};

[[noreturn]] void fail_value(const std::string& message) { throw ValueFailure{message}; }

// A write that failed while the call was already ending with another error: on the output's
// writer thread before that error, or when the blocks committed before it were written out.
// It is the one raised, since the output then lacks blocks that the other error would leave.
thread_local std::unique_ptr<OsFailure> t_late_write_failure;

[[noreturn]] void fail_line(const std::string& path, uint64_t line_no, const std::string& what) {
    fail_value(path + ":" + std::to_string(line_no) + ": " + what);
}

// The C locale for the calling thread for the length of a call: numbers read and formatted
// with a decimal point, whatever the caller did with locale.setlocale.
class LocaleScope {
public:
    LocaleScope() {
        static const locale_t c_loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
        prev_ = c_loc ? uselocale(c_loc) : locale_t(0);
    }
    ~LocaleScope() {
        if (prev_) uselocale(prev_);
    }
    LocaleScope(const LocaleScope&) = delete;
    LocaleScope& operator=(const LocaleScope&) = delete;

private:
    locale_t prev_;
};

// What a call that runs without the interpreter lock needs from the interpreter.
class Interp {
public:
    explicit Interp(bool main_thread) : main_thread_(main_thread) { now(last_); }

    // Checks for a pending signal at most every 50 ms; cheap enough for every read block.
    void poll_signals() {
        if (!main_thread_) return;
        timespec t;
        now(t);
        const int64_t ms = (t.tv_sec - last_.tv_sec) * 1000 + (t.tv_nsec - last_.tv_nsec) / 1000000;
        if (ms >= 50) check_signals();
    }

    // Runs the Python signal handlers; a handler that raises (KeyboardInterrupt) ends the call.
    void check_signals() {
        now(last_);
        if (!main_thread_) return;
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) throw PyErrPending();
    }

    // Writes text to sys.stdout or sys.stderr and flushes it.
    void write(const char* stream_name, const std::string& text) {
        py::gil_scoped_acquire gil;
        try {
            py::object stream = py::module_::import("sys").attr(stream_name);
            if (stream.is_none()) return;
            PyObject* s = PyUnicode_DecodeUTF8(text.data(), py::ssize_t(text.size()), "replace");
            if (!s) throw py::error_already_set();
            stream.attr("write")(py::reinterpret_steal<py::str>(s));
            stream.attr("flush")();
        } catch (py::error_already_set& e) {
            e.restore();
            throw PyErrPending();
        }
    }

private:
    static void now(timespec& t) { clock_gettime(CLOCK_MONOTONIC_COARSE, &t); }

    const bool main_thread_;  // only the main thread runs Python's signal handlers
    timespec last_;           // when signals were last checked
};

bool on_main_thread() {
    py::object main = py::module_::import("threading").attr("main_thread")();
    return main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

void set_os_error(const OsFailure& f) {
    PyObject* name = PyUnicode_DecodeFSDefaultAndSize(f.path.data(), py::ssize_t(f.path.size()));
    if (!name) return;  // the decoding error is set instead
    errno = f.err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    Py_DECREF(name);
}

// Raises a ValueFailure as ValueError, its text decoded as os.fsdecode decodes a path, so
// that bytes which are not UTF-8 survive (as in OSError.filename).
template <class F>
auto guarded(F&& body) {
    try {
        return body();
    } catch (const ValueFailure& v) {
        PyObject* text = PyUnicode_DecodeUTF8(v.message.data(), py::ssize_t(v.message.size()), "surrogateescape");
        if (text) {
            PyErr_SetObject(PyExc_ValueError, text);
            Py_DECREF(text);
        }
        throw py::error_already_set();
    }
}

// Runs body(interp) without the interpreter lock, under the C locale, and turns the module's
// own failures into Python exceptions. Standard exceptions pass to the binding layer.
template <class F>
auto run_call(F&& body) {
    const bool main_thread = on_main_thread();
    t_late_write_failure.reset();
    try {
        py::gil_scoped_release nogil;
        LocaleScope c_locale;
        Interp interp(main_thread);
        return body(interp);
    } catch (const OsFailure& f) {
        set_os_error(f);
        throw py::error_already_set();
    } catch (const PyErrPending&) {
        throw py::error_already_set();
    } catch (...) {
        if (!t_late_write_failure) throw;
        const std::unique_ptr<OsFailure> f = std::move(t_late_write_failure);
        set_os_error(*f);
        throw py::error_already_set();
    }
}

// Where a path leads, as os.path.realpath tells it: made absolute first (a relative path whose
// first folder is missing would stay relative), its longest existing part resolved, links
// included, the rest normalised lexically. Empty when even that fails.
std::string resolved_path(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path abs = fs::absolute(fs::path(path), ec);
    if (ec) return {};
    const fs::path r = fs::weakly_canonical(abs, ec);
    if (ec) return {};
    return r.string();
}

// Same device and inode, so hard and symbolic links count; when neither exists (yet), the same
// resolved path ("x.out", "./x.out" and "nodir/../x.out", whether nodir exists or not).
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    const bool has_a = ::stat(a.c_str(), &sa) == 0;
    const bool has_b = ::stat(b.c_str(), &sb) == 0;
    if (has_a && has_b) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (has_a || has_b) return false;
    const std::string ra = resolved_path(a);
    return !ra.empty() && ra == resolved_path(b);
}

void check_stride(int stride_size, const char* name) {
    if (stride_size == 0) throw std::invalid_argument(std::string(name) + " must not be 0");
}

// The remainder is left out where it is undefined (stride ±1 with the most negative step).
inline bool on_stride(int step_no, int stride_size) {
    return stride_size == 1 || stride_size == -1 || step_no % stride_size == 0;
}

std::string input_path(const std::string& folder, const std::string& name, bool folders_as_suffix) {
    return folders_as_suffix ? name + "." + folder : folder + "/" + name;
}

// ---------------------------------------------------------------------------------------------
// Line reader and output file
// ---------------------------------------------------------------------------------------------

#ifndef MD_READ_BLOCK
#define MD_READ_BLOCK (1 << 20)
#endif
#ifndef MD_OUT_BUFFER
#define MD_OUT_BUFFER (1 << 20)
#endif

constexpr size_t kReadBlock = MD_READ_BLOCK;
constexpr size_t kOutBuffer = MD_OUT_BUFFER;
static_assert(kReadBlock >= 1 && kOutBuffer >= 1, "buffers need room for one byte");

// Starts a thread of the call's own with every signal blocked, so that signals reach the
// interpreter's threads and a system call there is never interrupted.
template <class F>
std::thread start_quiet_thread(F&& body) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        std::thread t(std::forward<F>(body));
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return t;
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
}

// A buffer of output bytes.
struct Block {
    std::unique_ptr<char[]> data;
    size_t cap = 0;
};

// Writes blocks to a regular file on a thread of its own, in the order they are handed over,
// so that the kernel's copy into the page cache overlaps the reading of the next input. At most
// kWriterBlocks blocks besides the owner's exist, so memory stays bounded and a fast reader
// waits for the disk. After a failed write nothing more is written; the error
// waits for the owner.
constexpr size_t kWriterBlocks = 4;

class FileWriter {
public:
    // Throws std::system_error when the thread cannot start.
    explicit FileWriter(int fd) : fd_(fd), thread_(start_quiet_thread([this] { run(); })) {}
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    ~FileWriter() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    // Queues b.data[0, n) and puts an empty block in b; waits while every block is in flight.
    // Returns the errno of a failed earlier write instead: b is then left empty or unwritten.
    int hand_over(Block& b, size_t n) {
        std::unique_lock<std::mutex> lock(m_);
        if (err_) return err_;
        Block next;
        if (free_count_ == 0 && made_ < kWriterBlocks) {
            lock.unlock();
            next = Block{std::unique_ptr<char[]>(new char[kOutBuffer]), kOutBuffer};  // before b is queued
            lock.lock();
            ++made_;
        } else {
            // Every block is made: wait for one to come back.
            cv_.wait(lock, [&] { return free_count_ > 0 || err_; });
            if (err_) return err_;
            next = std::move(free_[--free_count_]);
        }
        jobs_[(head_ + queued_) % kWriterBlocks] = Job{std::move(b), n};
        ++queued_;
        b = std::move(next);
        cv_.notify_all();
        return 0;
    }

    // Waits until everything handed over is written, or a write failed; returns its errno or 0.
    int drain() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return queued_ == 0 || err_; });
        return err_;
    }

private:
    struct Job {
        Block block;
        size_t n = 0;
    };

    void run() {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            cv_.wait(lock, [&] { return queued_ > 0 || stop_; });
            if (queued_ == 0) return;
            Job& job = jobs_[head_];
            const bool skip = err_ != 0;
            lock.unlock();
            const int err = skip ? 0 : write_fully(job.block.data.get(), job.n);
            lock.lock();
            if (err && !err_) err_ = err;
            free_[free_count_++] = std::move(job.block);
            head_ = (head_ + 1) % kWriterBlocks;
            --queued_;
            cv_.notify_all();
        }
    }

    int write_fully(const char* p, size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            p += w;
            n -= size_t(w);
        }
        return 0;
    }

    const int fd_;
    std::mutex m_;
    std::condition_variable cv_;  // jobs, free blocks and errors all change under m_
    // The blocks besides the owner's: queued ones (a ring, the one being written at head_)
    // and free ones. No allocation after the first kWriterBlocks hand-overs.
    Job jobs_[kWriterBlocks];
    size_t head_ = 0;
    size_t queued_ = 0;
    Block free_[kWriterBlocks];
    size_t free_count_ = 0;
    size_t made_ = 0;     // blocks made here
    bool stop_ = false;
    int err_ = 0;         // errno of the first failed write
    std::thread thread_;  // last: it starts once the rest is set up
};

// Output file written through a bounded buffer. What is written after the last commit() is
// provisional: rewind() cuts it back, also when part of it has already reached the file.
class OutFile {
public:
    OutFile() = default;
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    ~OutFile() { abandon(); }

    // Opens path without truncating it, so that a call whose second output fails to open has
    // changed nothing; truncate() follows once every output of the call is open.
    void open(const std::string& path) {
        path_ = path;
        for (;;) {
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                created_ = true;
                break;
            }
            if (errno == EINTR) continue;
            if (errno != EEXIST) throw OsFailure{errno, path_};
            // It exists (or is a link): open it as it is; O_CREAT follows a dangling link.
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            if (fd_ >= 0) break;
            if (errno != EINTR) throw OsFailure{errno, path_};
        }
        struct stat st;
        regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
        buf_ = Block{std::unique_ptr<char[]>(new char[kOutBuffer]), kOutBuffer};
    }

    void truncate() {
        if (fd_ < 0 || !regular_ || created_) return;
        // An empty file is left alone: ext4 writes back a file truncated to zero when it is
        // closed, which would cost a whole synchronous write of the output.
        struct stat st;
        if (::fstat(fd_, &st) == 0 && st.st_size == 0) return;
        if (::ftruncate(fd_, 0) != 0) fail(errno);
    }

    // An output that opened while another failed: close it, and remove it if this call made it.
    void discard() noexcept {
        if (fd_ < 0) return;
        ::close(fd_);
        fd_ = -1;
        if (created_) ::unlink(path_.c_str());
    }

    void put(const char* p, size_t n) {
        if (n <= buf_.cap - len_) {
            std::memcpy(buf_.data.get() + len_, p, n);
            len_ += n;
            return;
        }
        put_slow(p, n);
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    void put_char(char c) {
        if (len_ == buf_.cap) make_room(1);
        buf_.data[len_++] = c;
    }
    void line(std::string_view s) {
        put(s);
        put_char('\n');
    }

    // Room for n bytes at the end of the buffer, to format into; advance() takes what was used.
    char* room(size_t n) {
        if (n > buf_.cap - len_) make_room(n);
        return buf_.data.get() + len_;
    }
    void advance(size_t n) { len_ += n; }

    uint64_t tell() const { return file_off_ + len_; }
    void commit() { committed_ = tell(); }
    void rollback() { rewind(committed_); }

    // Drops everything written after pos (pos is at or after the last commit).
    void rewind(uint64_t pos) {
        if (pos >= file_off_) {
            len_ = size_t(pos - file_off_);
            return;
        }
        // Only a regular file receives provisional bytes (make_room), so it can be cut back,
        // once the writer has written what it holds.
        settle();
        len_ = 0;
        if (::ftruncate(fd_, off_t(pos)) != 0 || ::lseek(fd_, off_t(pos), SEEK_SET) < 0) fail(errno);
        file_off_ = pos;
    }

    // Writes everything and closes; a failure raises OSError.
    void close() {
        if (fd_ < 0) return;
        settle();
        write_all(buf_.data.get(), len_);
        len_ = 0;
        writer_.reset();
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) throw OsFailure{errno, path_};
    }

    // After an error: the committed blocks reach the file, the provisional rest does not.
    void abandon() noexcept {
        if (fd_ < 0) return;
        if (writer_ && !failed_) {
            if (const int err = writer_->drain()) {
                failed_ = true;
                // Found only now, while the call ends with another error that came after it.
                if (!t_late_write_failure) t_late_write_failure.reset(new OsFailure{err, path_});
            }
        }
        if (!failed_) {
            try {
                rollback();
                write_all(buf_.data.get(), len_);
            } catch (const OsFailure& f) {
                if (!t_late_write_failure) t_late_write_failure.reset(new OsFailure(f));
            } catch (...) {
            }
        }
        writer_.reset();
        ::close(fd_);
        fd_ = -1;
    }

private:
    [[noreturn]] void fail(int err) {
        failed_ = true;
        throw OsFailure{err, path_};
    }

    // Waits for the writer thread to write what it holds, so that the file may be written,
    // cut back or closed from this thread; raises the error of a failed write.
    void settle() {
        if (!writer_) return;
        if (const int err = writer_->drain()) fail(err);
    }

    void write_all(const char* p, size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                fail(errno);
            }
            p += w;
            n -= size_t(w);
            file_off_ += uint64_t(w);
        }
    }

    // Sends the whole buffer to a regular file, provisional bytes included, and leaves room for
    // n bytes. With the writer thread the buffer is handed over and another one taken; when the
    // thread cannot be started, the file is written here.
    void send_all(size_t n) {
        const size_t min_cap = std::max(kOutBuffer, n);
        if (!writer_ && !no_writer_) {
            try {
                writer_.reset(new FileWriter(fd_));
            } catch (const std::system_error&) {
                no_writer_ = true;
            }
        }
        if (writer_) {
            const size_t len = len_;
            if (const int err = writer_->hand_over(buf_, len)) fail(err);
            file_off_ += len;
        } else {
            write_all(buf_.data.get(), len_);
        }
        len_ = 0;
        if (buf_.cap < min_cap) buf_ = Block{std::unique_ptr<char[]>(new char[min_cap]), min_cap};
    }

    // Frees buffer room for n more bytes.
    void make_room(size_t n) {
        if (regular_) {
            // The provisional tail goes to the file too; rewind() can cut a regular file back.
            send_all(n);
            return;
        }
        const size_t final_len =
            committed_ > file_off_ ? size_t(std::min<uint64_t>(committed_ - file_off_, len_)) : 0;
        if (final_len > 0) {
            // Write the committed bytes; the provisional tail stays in memory.
            write_all(buf_.data.get(), final_len);
            std::memmove(buf_.data.get(), buf_.data.get() + final_len, len_ - final_len);
            len_ -= final_len;
            if (n <= buf_.cap - len_) return;
        }
        // A pipe or device cannot be cut back: hold the provisional block in memory.
        size_t cap = buf_.cap;
        while (cap - len_ < n) cap *= 2;
        std::unique_ptr<char[]> bigger(new char[cap]);
        std::memcpy(bigger.get(), buf_.data.get(), len_);
        buf_ = Block{std::move(bigger), cap};
    }

    void put_slow(const char* p, size_t n) {
        if (regular_) {
            // A large run of lines: fill and send whole buffers.
            while (n > buf_.cap - len_) {
                const size_t take = buf_.cap - len_;
                std::memcpy(buf_.data.get() + len_, p, take);
                len_ += take;
                p += take;
                n -= take;
                send_all(1);
            }
        } else {
            make_room(n);
        }
        std::memcpy(buf_.data.get() + len_, p, n);
        len_ += n;
    }

    int fd_ = -1;
    std::string path_;
    bool created_ = false;    // this call created the file
    bool regular_ = false;    // a regular file: provisional bytes may be written and cut back
    bool failed_ = false;     // a write failed; nothing more is written
    bool no_writer_ = false;  // the writer thread could not be started: write from this thread
    std::unique_ptr<FileWriter> writer_;  // regular files, from the first full buffer on
    Block buf_;
    size_t len_ = 0;         // buf_[0, len_) is not yet written; it starts at file offset file_off_
    uint64_t file_off_ = 0;  // bytes handed to the file or to the writer thread
    uint64_t committed_ = 0; // offset up to which the content is final
};

// Keeps the n-th set bit of mask (n >= 1, at most its number of set bits) as its lowest.
inline uint64_t nth_bit_lowest(uint64_t mask, uint64_t n) {
    for (; n > 1; --n) mask &= mask - 1;
    return mask;
}

// Passes up to n line feeds in [p, e): returns the position after the last one passed (p when
// none) and decreases n by their number. Counts 64 bytes at a time where SSE2 is available, and
// with AVX2 and the popcnt instruction where the processor has them (checked at run time, so
// that the module still runs on a processor without them).
template <uint64_t (*lf_mask)(const char*)>
MD_INLINE const char* skip_lfs_by(const char* p, const char* e, uint64_t& n) {
    const char* after = p;
    while (n > 0 && e - p >= 64) {
        uint64_t mask = 0;
        if constexpr (lf_mask != nullptr) {
            mask = lf_mask(p);
        } else {
            break;
        }
        const uint64_t c = uint64_t(__builtin_popcountll(mask));
        if (c < n) {
            n -= c;
            if (mask) after = p + (63 - __builtin_clzll(mask)) + 1;
            p += 64;
            continue;
        }
        mask = nth_bit_lowest(mask, n);
        n = 0;
        return p + __builtin_ctzll(mask) + 1;
    }
    while (n > 0) {
        const char* q = static_cast<const char*>(std::memchr(p, '\n', size_t(e - p)));
        if (!q) break;
        p = after = q + 1;
        --n;
    }
    return after;
}

#if defined(__SSE2__)
// The line feeds among the 64 bytes at p, bit k for byte k.
MD_INLINE uint64_t lf_mask_sse2(const char* p) {
    const __m128i lf = _mm_set1_epi8('\n');
    uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        mask |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)))) << (16 * k);
    }
    return mask;
}
#endif

#if defined(__SSE2__) && defined(__GNUC__)
__attribute__((target("avx2"))) inline uint64_t lf_mask_avx2(const char* p) {
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    return uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, lf)))) |
           uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, lf)))) << 32;
}

__attribute__((target("avx2,popcnt"))) const char* skip_lfs_avx2(const char* p, const char* e, uint64_t& n) {
    return skip_lfs_by<lf_mask_avx2>(p, e, n);
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#endif

const char* skip_lfs(const char* p, const char* e, uint64_t& n) {
#if defined(__SSE2__) && defined(__GNUC__)
    if (kHaveAvx2) return skip_lfs_avx2(p, e, n);
#endif
#if defined(__SSE2__)
    return skip_lfs_by<lf_mask_sse2>(p, e, n);
#else
    return skip_lfs_by<nullptr>(p, e, n);
#endif
}

// Bytes after the read buffer, zeroed, so that a line may be scanned 64 bytes at a time.
constexpr size_t kSlack = 64;

#if defined(__SSE2__)
// The white space (blank, \t to \r) among the 64 bytes at p as a bit mask, bit k for byte k;
// the line feeds alone go to lf.
MD_INLINE uint64_t space_and_lf_mask(const char* p, uint64_t& lf) {
    const __m128i blank = _mm_set1_epi8(' ');
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i four = _mm_set1_epi8(4);
    const __m128i nl = _mm_set1_epi8('\n');
    uint64_t ws = 0;
    lf = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i t = _mm_sub_epi8(v, nine);  // \t..\r become 0..4
        const __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(t, four), t);
        const __m128i sp = _mm_or_si128(ctl, _mm_cmpeq_epi8(v, blank));
        ws |= uint64_t(uint32_t(_mm_movemask_epi8(sp))) << (16 * k);
        lf |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)))) << (16 * k);
    }
    return ws;
}
#endif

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
    ~LineReader() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Opens path for reading. A path that does not exist (ENOENT, or ENOTDIR for a folder that
    // is not a folder) returns false when missing_ok; every other failure raises OSError.
    bool open(const std::string& path, bool missing_ok) {
        path_ = path;
        for (;;) {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ >= 0) break;
            if (errno == EINTR) {
                interp_.check_signals();
                continue;
            }
            if (missing_ok && (errno == ENOENT || errno == ENOTDIR)) return false;
            throw OsFailure{errno, path_};
        }
        struct stat st;
        pollable_ = ::fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode);
        cap_ = kReadBlock;
        buf_.reset(new char[cap_ + kSlack]());
        return true;
    }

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
            const char* lf = static_cast<const char*>(
                std::memchr(p + scanned, '\n', end_ - pos_ - scanned));
            if (lf) {
                line = std::string_view(p, size_t(lf - p));
                pos_ += size_t(lf - p) + 1;
                had_lf_ = true;
                ++line_no_;
                return true;
            }
            scanned = end_ - pos_;
            if (!fill()) {
                if (pos_ == end_) return false;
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
#if defined(__SSE2__)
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
                if (pos_ < end_) {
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
    bool fill() {
        if (eof_) return false;
        if (pos_ == end_) {
            pos_ = end_ = 0;
        } else if (pos_ > 0) {
            std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        if (end_ == cap_) {
            std::unique_ptr<char[]> bigger(new char[cap_ * 2 + kSlack]());
            std::memcpy(bigger.get(), buf_.get(), end_);
            buf_ = std::move(bigger);
            cap_ *= 2;
        }
        interp_.poll_signals();
        for (;;) {
            if (pollable_) wait_readable();
            const ssize_t r = ::read(fd_, buf_.get() + end_, cap_ - end_);
            if (r > 0) {
                end_ += size_t(r);
                return true;
            }
            if (r == 0) {
                eof_ = true;
                return false;
            }
            if (errno == EINTR) {
                interp_.check_signals();
                continue;
            }
            if (errno == EAGAIN) continue;
            throw OsFailure{errno, path_};
        }
    }

    // A pipe may keep us waiting: wait in short slices so that Ctrl-C is seen.
    void wait_readable() {
        for (;;) {
            pollfd pfd{fd_, POLLIN, 0};
            const int r = ::poll(&pfd, 1, 100);
            if (r > 0) return;
            if (r < 0 && errno != EINTR) return;  // read() reports the error
            interp_.check_signals();
        }
    }

    Interp& interp_;
    int fd_ = -1;
    std::string path_;
    bool pollable_ = false;  // not a regular file: reads may block
    std::unique_ptr<char[]> buf_;
    size_t cap_ = 0;
    size_t pos_ = 0;        // buf_[pos_, end_) is input not yet taken
    size_t end_ = 0;        // buf_[end_, cap_) is free
    bool eof_ = false;      // read() reported the end; nothing follows end_
    uint64_t line_no_ = 0;  // lines taken so far
    bool had_lf_ = true;
};

// ---------------------------------------------------------------------------------------------
// Main output merge and the MD data table
// ---------------------------------------------------------------------------------------------

constexpr std::string_view kStartLine = "  *** Start molecular dynamics ***";
constexpr std::string_view kSubsystemsLine = "  ***  Number of subsystems =";
constexpr std::string_view kFinalLine = "    Final";
constexpr std::string_view kIterations = "iterations";
constexpr std::string_view kStepLine = " *** AT T=";

// Writes a formatted line as the fixed 200-byte buffer holds it: at most 199 characters.
void put_line_cut(OutFile& out, std::string_view text) {
    out.put(text.substr(0, 199));
    out.put_char('\n');
}

// Every marker begins " *", "  *" or "    F": most lines are told apart by a few bytes.
MD_INLINE bool may_start_marker(const char* l) {
    return l[0] == ' ' && (l[1] == '*' || (l[1] == ' ' && (l[2] == '*' || (l[2] == ' ' && l[3] == ' ' && l[4] == 'F'))));
}

// The lines from p on that cannot be markers, for LineReader::pass_run: up to the first line
// that may be one, or to the last line feed before e that can be told. Where AVX2 is available,
// 32 line starts are tested at once; otherwise the merge takes every line by itself.
#if defined(__SSE2__) && defined(__GNUC__)
__attribute__((target("avx2"))) inline __m256i eq(const char* at, char c) {
    return _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), _mm256_set1_epi8(c));
}

__attribute__((target("avx2,popcnt"))) const char* plain_run_avx2(const char* p, const char* e, uint64_t& lines) {
    if (e - p < 38 || may_start_marker(p)) return p;
    const char* run_end = p;
    // a line starts after each line feed at c + k; its first five bytes are at c + k + 1 on
    for (const char* c = p; e - c >= 38; c += 32) {
        const uint32_t lf = uint32_t(_mm256_movemask_epi8(eq(c, '\n')));
        if (!lf) continue;
        const __m256i third = _mm256_or_si256(
            eq(c + 3, '*'), _mm256_and_si256(eq(c + 3, ' '), _mm256_and_si256(eq(c + 4, ' '), eq(c + 5, 'F'))));
        const __m256i second = _mm256_or_si256(eq(c + 2, '*'), _mm256_and_si256(eq(c + 2, ' '), third));
        const uint32_t start = uint32_t(_mm256_movemask_epi8(_mm256_and_si256(eq(c + 1, ' '), second)));
        const uint32_t hit = lf & start;
        if (hit) {
            const uint32_t upto = hit & (0u - hit);  // the first line feed before a possible marker
            lines += uint64_t(__builtin_popcount(lf & (upto | (upto - 1))));
            return c + __builtin_ctz(hit) + 1;
        }
        lines += uint64_t(__builtin_popcount(lf));
        run_end = c + (31 - __builtin_clz(lf)) + 1;
    }
    return run_end;
}
#endif

const char* plain_run(const char* p, const char* e, uint64_t& lines) {
#if defined(__SSE2__) && defined(__GNUC__)
    if (kHaveAvx2) return plain_run_avx2(p, e, lines);
#endif
    (void)e;
    (void)lines;
    return p;
}

class MainMerge {
public:
    MainMerge(Interp& interp, const std::vector<std::string>& inputs, bool verbose, int stride_size,
              OutFile* merged, OutFile* table)
        : interp_(interp), inputs_(inputs), verbose_(verbose), stride_size_(stride_size),
          merged_(merged), table_(table) {}

    std::vector<int> run() {
        if (table_) {
            char buff[200];
            const int n = std::snprintf(buff, sizeof buff, "# %10s %7s %8s %14s %20s %20s %20s", "Time(fs)", "Step",
                                        "#Sub.Sys", "Temperature(K)", "Pot. Energy(H)", "Kinetic Energy(H)",
                                        "MD Energy(H)");
            put_line_cut(*table_, std::string_view(buff, size_t(std::max(n, 0))));
            table_->commit();
        }
        for (const std::string& path : inputs_) merge_run(path);
        return last_step_nos_;
    }

private:
    // The pending text (the lines since the last step block) lives provisionally in the merged
    // file's buffer, from its last commit on.
    void append(std::string_view line) {
        if (merged_) merged_->line(line);
    }
    void flush_pending() {
        if (!merged_) return;
        merged_->put_char('\n');
        merged_->commit();
    }
    void drop_pending() {
        if (merged_) merged_->rollback();
    }

    // Splits a line whose values are read into tokens_; token() then hands out token index, or
    // raises a clear error when the line has fewer.
    void tokens_of(std::string_view line) { split(line, ' ', tokens_); }
    std::string_view token(const LineReader& in, size_t index, const char* kind, const char* value) {
        if (tokens_.size() <= index) {
            fail_line(in.path(), in.line_no(),
                      std::string(kind) + " has no " + value + " (expected at least " +
                          std::to_string(index + 1) + " blank-separated tokens, found " +
                          std::to_string(tokens_.size()) + ")");
        }
        return tokens_[index];
    }

    static bool maybe_marker(std::string_view l) {
        return l.size() >= kFinalLine.size() && may_start_marker(l.data());
    }

    void merge_run(const std::string& path) {
        if (verbose_) interp_.write("stderr", "  Loading " + path + ": ");
        int max_step = 0;
        int min_step = 0;
        first_ = true;
        no_subsystems_ = 0;
        step_potEne_ = 0.0;

        LineReader in(interp_);
        if (in.open(path, true)) {
            std::string_view line;
            for (;;) {
                // The plain text between markers goes to the pending text as it is.
                in.pass_run(merged_, plain_run);
                if (!in.next(line)) break;
                if (!maybe_marker(line)) {
                    append(line);
                } else if (startsWith(line, kStartLine)) {
                    if (!write_header_) {
                        append(line);
                        flush_pending();
                    } else {
                        drop_pending();
                    }
                    write_header_ = true;
                } else if (startsWith(line, kSubsystemsLine)) {
                    tokens_of(line);
                    no_subsystems_ = to_int(token(in, 5, "subsystems line", "number of subsystems"));
                    append(line);
                } else if (startsWith(line, kFinalLine) && contains(line, kIterations)) {
                    tokens_of(line);
                    step_potEne_ = to_double(token(in, 4, "potential energy line", "potential energy"));
                    append(line);
                } else if (startsWith(line, kStepLine)) {
                    if (!step_block(in, line, max_step, min_step)) break;
                } else {
                    append(line);
                }
            }
        }
        flush_pending();
        if (verbose_) interp_.write("stderr", std::to_string(min_step) + ", " + std::to_string(max_step) + "\n");
        last_step_nos_.push_back(max_step);
        if (max_step > highest_) highest_ = max_step;
    }

    // A step line and the four lines after it. False when the file ends inside the block: the
    // block is dropped and the run ends.
    bool step_block(LineReader& in, std::string_view line, int& max_step, int& min_step) {
        // A last line without its line feed is a partial write when it does not complete the
        // block: it is not parsed.
        if (!in.had_lf()) return false;
        const uint64_t block_start = merged_ ? merged_->tell() : 0;
        tokens_of(line);
        const int step_no = to_int(token(in, 9, "step line", "step number"));
        const double step_time = to_double(token(in, 3, "step line", "time"));
        if (first_) {
            first_ = false;
            min_step = step_no;
            if (!last_step_nos_.empty() && last_step_nos_.back() > step_no)
                throw std::runtime_error("The order of folder to merge is wrong.");
        }
        append(line);
        double values[4] = {0, 0, 0, 0};
        static const char* const kValue[4] = {nullptr, "temperature", "kinetic energy", "MD energy"};
        static const char* const kLine[4] = {nullptr, "line 2 after the step line", "line 3 after the step line",
                                             "line 4 after the step line"};
        for (int k = 0; k < 4; ++k) {
            if (!in.next(line) || (!in.had_lf() && k < 3)) {
                if (merged_) merged_->rewind(block_start);
                return false;
            }
            if (k > 0) {
                tokens_of(line);
                values[k] = to_double(token(in, size_t(k + 1), kLine[k], kValue[k]));
            }
            append(line);
        }
        if (step_no > max_step) max_step = step_no;
        // Each step once, from the earliest run that reports it.
        const bool to_write = (last_step_nos_.empty() || step_no > highest_) && on_stride(step_no, stride_size_);
        if (to_write) {
            flush_pending();
        } else {
            drop_pending();
        }
        if (table_) {
            // "  %10.4lf %7d %8d %14.4lf %20.12lf %20.12lf %20.12lf"
            row_.clear();
            row_.raw("  ");
            row_.fixed(step_time, 10, 4);
            row_.raw(" ");
            row_.integer(step_no, 7);
            row_.raw(" ");
            row_.integer(no_subsystems_, 8);
            row_.raw(" ");
            row_.fixed(values[1], 14, 4);
            row_.raw(" ");
            row_.fixed(step_potEne_, 20, 12);
            row_.raw(" ");
            row_.fixed(values[2], 20, 12);
            row_.raw(" ");
            row_.fixed(values[3], 20, 12);
            put_line_cut(*table_, row_.text());
            table_->commit();
        }
        return true;
    }

    Interp& interp_;
    const std::vector<std::string>& inputs_;
    const bool verbose_;
    const int stride_size_;
    OutFile* const merged_;  // null when the merged file is not written
    OutFile* const table_;   // null when the table is not written

    std::vector<int> last_step_nos_;
    int highest_ = 0;            // the largest entry of last_step_nos_ so far
    bool write_header_ = false;  // the header block has been written
    // per run
    bool first_ = true;          // no step line of this run yet
    int no_subsystems_ = 0;      // the latest subsystems line of this run
    double step_potEne_ = 0.0;   // the latest potential energy line of this run
    split_vector_type tokens_;
    LineFormat row_;
};

std::vector<int> merge_main_output(const std::vector<std::string>& folders, bool folders_as_suffix,
                                   const std::string& input_filename, bool verbose, int stride_size,
                                   const std::string& merged_filename, bool write_merged,
                                   const std::string& merged_data_filename, bool write_parsed_data) {
    return guarded([&] {
        check_stride(stride_size, "stride_size");
        std::vector<std::string> inputs;
        for (const std::string& f : folders) inputs.push_back(input_path(f, input_filename, folders_as_suffix));
        if (write_merged && write_parsed_data && same_file(merged_filename, merged_data_filename)) {
            fail_value("merged_data_filename '" + merged_data_filename + "' names the same file as merged_filename '" +
                       merged_filename + "'");
        }
        for (const std::string& in : inputs) {
            if (write_merged && same_file(merged_filename, in))
                fail_value("merged_filename '" + merged_filename + "' is the input '" + in + "'");
            if (write_parsed_data && same_file(merged_data_filename, in))
                fail_value("merged_data_filename '" + merged_data_filename + "' is the input '" + in + "'");
        }

        return run_call([&](Interp& interp) {
            OutFile merged, table;
            if (write_merged) merged.open(merged_filename);
            if (write_parsed_data) {
                try {
                    table.open(merged_data_filename);
                } catch (...) {
                    merged.discard();
                    throw;
                }
            }
            merged.truncate();
            table.truncate();
            MainMerge merge(interp, inputs, verbose, stride_size, write_merged ? &merged : nullptr,
                            write_parsed_data ? &table : nullptr);
            std::vector<int> result = merge.run();
            merged.close();
            table.close();
            return result;
        });
    });
}

// ---------------------------------------------------------------------------------------------
// Data file merge
// ---------------------------------------------------------------------------------------------

// How the frames of the per-step files reach the merged file.
enum class FrameBody {
    copy,        // data file: count line, title and body lines as read
    mulliken,    // Mulliken file: the orbital count, the title, the orbital lines as read
    net_charge,  // Mulliken file: the atom count, the title, one net atomic charge per atom
};

// Writes the kept frames of a Mulliken file as net atomic charges (with the Mulliken merge
// below), possibly a frame behind: flush() writes the frames taken so far.
class NetChargeConverter {
public:
    virtual ~NetChargeConverter() = default;
    // Takes the frame whose atom count and title are given and whose n orbital lines follow
    // in in. False when the file ends before the frame does: nothing of it is written.
    virtual bool frame(LineReader& in, std::string_view count, std::string_view title, uint64_t n) = 0;
    // Writes the frames taken so far, or raises the error of the first that has one.
    virtual void flush() = 0;
};
std::unique_ptr<NetChargeConverter> net_charge_converter(OutFile& out);

// The frame loop shared by the data file and Mulliken merges.
class FrameMerge {
public:
    FrameMerge(Interp& interp, OutFile& out, const std::vector<int>& last_step_nos, int stride_size,
               FrameBody body)
        : interp_(interp), out_(out), last_step_nos_(last_step_nos), stride_size_(stride_size), body_(body) {
        if (body_ == FrameBody::net_charge) net_charges_ = net_charge_converter(out_);
    }

    void merge_run(size_t i, const std::string& path) {
        if (!net_charges_) return merge_frames_of(i, path);
        try {
            merge_frames_of(i, path);
        } catch (...) {
            // The frames taken before the error are written first (or raise their own error,
            // which came first).
            net_charges_->flush();
            throw;
        }
        net_charges_->flush();
    }

private:
    void merge_frames_of(size_t i, const std::string& path) {
        if (i > 0) {
            // Each step once, from the earliest run that reports it: above every entry so far
            // and above every frame of an earlier run that passed its cut.
            highest_ = std::max<int64_t>(highest_, last_step_nos_[i - 1]);
        }
        LineReader in(interp_);
        if (!in.open(path, true)) return;
        const int64_t floor = highest_;
        int64_t passed_max = INT64_MIN;

        bool first_line = true;
        int nbody = 0;  // body lines per frame: atoms of a data file, orbitals of a Mulliken file
        int nat = 0;    // atoms of a Mulliken file
        std::string_view line;
        for (;;) {
            if (!in.next(line)) break;
            // A count line is never the last line of a frame: without its line feed it is a
            // partial write.
            if (!in.had_lf()) break;
            const uint64_t count_line_no = in.line_no();
            count_line_.assign(line.data(), line.size());
            std::string_view title;
            bool have_title = false;
            if (is_blank(line)) {
                // Blank lines reaching the end of the file end it quietly.
                uint64_t blanks = 0;
                if (!in.skip_blank_lines(title, blanks)) break;
                if (first_line) fail_line(path, count_line_no, first_count_message(0));
                if (blanks > 0) fail_line(path, count_line_no + 1, title_message(0));
                have_title = true;
            } else if (first_line) {
                std::string_view t = line;
                trim(t);
                split(t, ' ', tokens_);
                if (body_ == FrameBody::copy) {
                    nbody = to_int(tokens_[0]);
                } else {
                    if (tokens_.size() < 2) fail_line(path, count_line_no, first_count_message(tokens_.size()));
                    nbody = to_int(tokens_[0]);
                    nat = to_int(tokens_[1]);
                }
            }
            first_line = false;
            if (!have_title && !in.next(title)) break;
            if (!in.had_lf() && nbody > 0) break;  // a partial title line
            split(title, ' ', tokens_);
            if (tokens_.size() < 10) {
                fail_line(path, in.line_no(), title_message(tokens_.size()));
            }
            const int step_no = to_int(tokens_[9]);
            if (i == 0 && step_no > last_step_nos_[0]) break;
            const bool passed = i == 0 || step_no > floor;
            const bool keep = passed && on_stride(step_no, stride_size_);
            const uint64_t want = nbody > 0 ? uint64_t(nbody) : 0;
            bool complete;
            if (keep && body_ == FrameBody::net_charge) {
                complete = net_charges_->frame(in, std::to_string(nat), title, want);
            } else {
                if (keep) {
                    out_.line(body_ == FrameBody::copy ? count_line_ : std::to_string(nbody));
                    out_.line(title);
                }
                complete = in.pass_lines(want, keep ? &out_ : nullptr) == want;
            }
            if (!complete) {
                // cut short by the end of the file: nothing of it is kept
                out_.rollback();
                break;
            }
            out_.commit();
            if (passed) passed_max = std::max<int64_t>(passed_max, step_no);
        }
        highest_ = std::max(highest_, passed_max);
    }

    static std::string title_message(size_t found) {
        return "title line has no step number (expected at least 10 blank-separated tokens, found " +
               std::to_string(found) + ")";
    }

    std::string first_count_message(size_t found) const {
        if (body_ == FrameBody::copy)
            return "count line has no number of atoms";
        return "count line needs the numbers of orbitals and atoms, found " + std::to_string(found) +
               (found == 1 ? " token" : " tokens");
    }

    Interp& interp_;
    OutFile& out_;
    const std::vector<int>& last_step_nos_;
    const int stride_size_;
    const FrameBody body_;
    int64_t highest_ = INT64_MIN;  // the highest step reached by the runs merged so far
    std::string count_line_;       // the count line of the current frame, as read
    split_vector_type tokens_;
    std::unique_ptr<NetChargeConverter> net_charges_;  // when converting to net atomic charges
};

void merge_frames(const std::vector<std::string>& folders, bool folders_as_suffix,
                  const std::vector<int>& last_step_nos, const std::string& filename,
                  const std::string& merged_filename, int stride_size, bool verbose, FrameBody body) {
    guarded([&] {
        check_stride(stride_size, "stride_size");
        const size_t n = folders.size();
        const size_t need = n == 0 ? 0 : std::max<size_t>(1, n - 1);
        if (last_step_nos.size() < need) {
            throw std::invalid_argument("last_step_nos has " + std::to_string(last_step_nos.size()) +
                                        " entries, but " + std::to_string(n) + " run folders need " +
                                        std::to_string(need));
        }
        std::vector<std::string> inputs;
        for (const std::string& f : folders) inputs.push_back(input_path(f, filename, folders_as_suffix));
        for (const std::string& in : inputs) {
            if (same_file(merged_filename, in))
                fail_value("merged_filename '" + merged_filename + "' is the input '" + in + "'");
        }

        run_call([&](Interp& interp) {
            if (verbose) interp.write("stdout", "Combining */" + filename + " to " + merged_filename + "\n");
            OutFile out;
            out.open(merged_filename);
            out.truncate();
            FrameMerge merge(interp, out, last_step_nos, stride_size, body);
            for (size_t i = 0; i < inputs.size(); ++i) {
                if (verbose) interp.write("stdout", "  Loading " + inputs[i] + "\n");
                merge.merge_run(i, inputs[i]);
            }
            out.close();
            return 0;
        });
    });
}

void merge_datafile(const std::vector<std::string>& folders, bool folders_as_suffix,
                    const std::vector<int>& last_step_nos, const std::string& filename,
                    const std::string& merged_filename, int stride_size, bool verbose) {
    merge_frames(folders, folders_as_suffix, last_step_nos, filename, merged_filename, stride_size, verbose,
                 FrameBody::copy);
}

// ---------------------------------------------------------------------------------------------
// Mulliken file merge
// ---------------------------------------------------------------------------------------------

// The first four fields of the line of len (< 64) bytes at p whose white space is the mask ws;
// false when it has fewer.
MD_INLINE bool fields_of_mask(const char* p, size_t len, uint64_t ws, std::string_view (&f)[4]) {
    const uint64_t word = ~ws & ((uint64_t(1) << len) - 1);
    uint64_t starts = word & ~(word << 1);
    uint64_t ends = word & ~(word >> 1);
    for (auto& field : f) {
        if (!starts) return false;
        const int a = __builtin_ctzll(starts);
        const int b = __builtin_ctzll(ends);
        field = std::string_view(p + a, size_t(b - a + 1));
        starts &= starts - 1;
        ends &= ends - 1;
    }
    return true;
}

// The first four white-space separated fields of an orbital line; false when it has fewer.
bool orbital_fields(std::string_view s, std::string_view (&f)[4]) {
#if defined(__SSE2__)
    // A line of fewer than 64 bytes (the reader's slack makes the load safe).
    if (s.size() < 64) {
        uint64_t lf = 0;
        return fields_of_mask(s.data(), s.size(), space_and_lf_mask(s.data(), lf), f);
    }
#endif
    const char* p = s.data();
    const char* const e = p + s.size();
    for (auto& field : f) {
        while (p < e && is_space(*p)) ++p;
        if (p == e) return false;
        const char* q = p;
        while (q < e && !is_space(*q)) ++q;
        field = std::string_view(p, size_t(q - p));
        p = q;
    }
    return true;
}

// The number whose eight digits (0 to 9) are the bytes of x, the first in the lowest: pairs,
// then halves, then the whole, by multiplications in the lanes of the word.
MD_INLINE uint32_t digit_bytes_value(uint64_t x) {
    x = x * 10 + (x >> 8);
    x = (((x & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
         (((x >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >> 32;
    return uint32_t(x);
}

// The value of n (1 to 8) decimal digits at p, from 8 bytes read at p; false when one of the
// n is not a digit.
MD_INLINE bool digits8(const char* p, size_t n, uint32_t& value) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    const unsigned shift = unsigned(64 - 8 * n);
    const uint64_t zeros = 0x3030303030303030ULL;
    x = (x << shift) | (zeros & ~(~uint64_t(0) << shift));  // the n digits last, '0' before
    if (((x & 0xF0F0F0F0F0F0F0F0ULL) | (((x + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) !=
        0x3333333333333333ULL)
        return false;
    value = digit_bytes_value(x - zeros);
    return true;
}

// The value of n (1 to 8) decimal digits at p, from 8 bytes read at p, the n known to be digits.
MD_INLINE uint32_t digits8_value(const char* p, size_t n) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    x <<= unsigned(64 - 8 * n);  // the n digits last, zeros before
    return digit_bytes_value(x & 0x0F0F0F0F0F0F0F0FULL);
}

// A charge written as [sign]digits[.digits], at most 8 digits on either side of the point and
// 15 in all, read from the bytes in place (8 bytes after its end must be readable): packed
// for plain_value (the digits below 10^15 in bits 0-49, the number of decimals in bits 50-53,
// the sign in bit 63), and its exact magnitude in units of 1e-8 (below 10^16). False for any
// other form.
MD_INLINE bool plain_charge(std::string_view tok, uint64_t& packed, uint64_t& units) {
    const char* p = tok.data();
    size_t n = tok.size();
    if (n == 0 || n > 17) return false;
    const bool neg = *p == '-';
    if (neg || *p == '+') {
        ++p;
        --n;
    }
    if (n > 16) return false;
    const char* dot;
#if defined(__SSE2__)
    // One look at the 16 bytes: digits and at most one point, nothing else.
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const uint32_t in = (uint32_t(1) << n) - 1;
    const __m128i t = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
    const uint32_t digits =
        uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(9)), t))) & in;
    const uint32_t dots = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('.')))) & in;
    if ((digits | dots) != in || (dots & (dots - 1))) return false;
    dot = dots ? p + __builtin_ctz(dots) : nullptr;
#else
    dot = static_cast<const char*>(std::memchr(p, '.', n));
    for (size_t k = 0; k < n; ++k)
        if (p + k != dot && !is_digit(p[k])) return false;
#endif
    const size_t a = dot ? size_t(dot - p) : n;
    const size_t b = dot ? n - a - 1 : 0;
    if (a == 0 || a > 8 || b > 8 || (dot && b == 0) || a + b > 15) return false;
    const uint32_t ip = digits8_value(p, a);
    const uint32_t fp = b > 0 ? digits8_value(dot + 1, b) : 0;
    packed = (ip * kPow10u[b] + fp) | (uint64_t(b) << 50) | (uint64_t(neg) << 63);
    units = ip * kPow10u[8] + fp * kPow10u[8 - b];
    return true;
}

// The value strtod gives for a charge packed by plain_charge: its digits and the power of ten
// are exact, and one division rounds correctly.
MD_INLINE double plain_value(uint64_t packed) {
    const double v = double(packed & ((uint64_t(1) << 50) - 1)) / kPow10[(packed >> 50) & 15];
    return packed >> 63 ? -v : v;
}

// The general conversions of an orbital line's index and charge, after the fast paths of
// NetCharges::take (digits8, plain_charge) have declined the token.
int whole_int(const std::string& path, uint64_t line_no, std::string_view tok) {
    int v = 0;
    bool in_range = true;
    const size_t n = parse_int(tok, v, in_range);
    if (n != tok.size() || is_space(tok[0]))
        fail_line(path, line_no, "orbital line: atom index '" + std::string(tok) + "' is not an integer");
    if (!in_range)
        fail_line(path, line_no, "orbital line: atom index '" + std::string(tok) + "' is out of range");
    return v;
}

double whole_real(const std::string& path, uint64_t line_no, std::string_view tok) {
    double v = 0.0;
    size_t end = 0;
    if (parse_plain_decimal(tok, v, end) && end == tok.size()) return v;
    const int status = with_cstr(tok, [&](const char* s) {
        char* end = nullptr;
        errno = 0;
        v = std::strtod(s, &end);
        if (end != s + tok.size()) return 1;
        return errno == ERANGE ? 2 : 0;
    });
    if (status == 1)
        fail_line(path, line_no, "orbital line: charge '" + std::string(tok) + "' is not a number");
    if (status == 2)
        fail_line(path, line_no, "orbital line: charge '" + std::string(tok) + "' is out of range");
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
#if defined(__SSE2__)
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.data()));
        const __m128i iota = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m128i in = _mm_cmpgt_epi8(_mm_set1_epi8(char(len_)), iota);
        const __m128i blanks = _mm_set1_epi8(' ');
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes_),
                         _mm_or_si128(_mm_and_si128(in, v), _mm_andnot_si128(in, blanks)));
#else
        std::memset(bytes_, ' ', sizeof bytes_);
        std::memcpy(bytes_, f.data(), len_);
#endif
    }
    const char* data() const { return len_ > sizeof bytes_ ? long_.data() : bytes_; }
    size_t size() const { return len_; }

private:
    char bytes_[16];
    size_t len_ = 0;
    std::string& long_;
};

// The 8 decimal digits of v (below 10^8) as 8 bytes to store: two halves of four digits, each
// split into pairs, each pair into digits, in the lanes of one word.
MD_INLINE uint64_t digits8_text(uint32_t v) {
    uint64_t x = uint64_t(v / 10000) | (uint64_t(v % 10000) << 32);
    const uint64_t hundreds = ((x * 5243) >> 19) & 0x000001FF000001FFULL;  // x / 100 in each half
    x = hundreds | ((x - hundreds * 100) << 16);
    const uint64_t tens = ((x * 103) >> 10) & 0x000F000F000F000FULL;  // x / 10 in each pair
    x = tens | ((x - tens * 10) << 8);
    return x | 0x3030303030303030ULL;
}

// printf's "%.8f" of a nonzero exact sum in units of 1e-8 (given as magnitude and sign),
// right-aligned ending at end (at most 30 bytes before it); returns its start.
MD_INLINE char* units_right(uint64_t magnitude, bool negative, char* end) {
    uint64_t ip = magnitude / 100000000u;
    const uint64_t text = digits8_text(uint32_t(magnitude % 100000000u));
    char* d = end - 8;
    std::memcpy(d, &text, 8);
    *--d = '.';
    do {
        *--d = char('0' + ip % 10);
        ip /= 10;
    } while (ip);
    if (negative) *--d = '-';
    return d;
}

// "%-4s %14.8f" of the number text [num, num + num_len), cut to the 199 characters of the
// fixed buffer; the symbol byte for byte. The 16 bytes before the number's end are readable
// and blank before it. Formatted straight into the output buffer: there is one such line per
// atom.
template <class Out>
MD_INLINE void atom_line_text(Out& out, const Symbol& sym, const char* num, size_t num_len) {
    constexpr size_t kMax = 199;
    if (sym.size() <= 4 && num_len <= 14) {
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
    copy_short(b, sym.data(), n);
    while (n < 4) b[n++] = ' ';
    if (n < kMax) b[n++] = ' ';
    for (size_t k = num_len; k < 14 && n < kMax; ++k) b[n++] = ' ';
    const size_t take = std::min(num_len, kMax - n);
    copy_short(b + n, num, take);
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
        if (masked) {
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
            if (masked) {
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
        uint64_t word = 0;
        const size_t len = f[0].size();
        if (len <= 8) {
            std::memcpy(&word, f[0].data(), 8);  // within the slack
            word &= ~uint64_t(0) >> (64 - 8 * len);
        }
        const bool same_index = len <= 8 && len == index_len_ && word == index_word_;
        uint32_t index = 0;
        const int ind_atom = same_index                                   ? cur_atom_
                             : len <= 8 && digits8(f[0].data(), len, index) ? int(index)
                                                                            : whole_int(path, line_no, f[0]);
        index_word_ = word;
        index_len_ = len <= 8 ? len : 0;
        uint64_t packed = 0, units = 0;
        const bool plain = plain_charge(f[3], packed, units);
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
            kept_ = 0;
            replayed_ = false;
        }
        sum_ += packed >> 63 ? uint64_t(0) - units : units;
        magnitudes_ += units;
        ++count_;
        exact_ &= plain;
        // The sum of doubles is needed only where the exact sum cannot stand for it: the first
        // charges are kept to add up then, the rest added as they come.
        if (plain && !replayed_ && kept_ < kKept) {
            kept_charges_[kept_++] = packed;
        } else {
            replay();
            doubles_ += plain ? plain_value(packed) : other;
        }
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
    // Adds the kept charges to the sum of doubles, in file order.
    MD_INLINE void replay() {
        if (replayed_) return;
        for (size_t k = 0; k < kept_; ++k) doubles_ += plain_value(kept_charges_[k]);
        replayed_ = true;
    }

    // The group's line, from its exact sum where that is sure to print as its sum of doubles
    // does. The doubles' sum differs from the exact one by less than count * 2^-52 * (sum of
    // magnitudes): the charges and each partial sum are rounded once. Below half of 1e-8 it
    // rounds to the exact sum, which is a multiple of 1e-8; an exact sum of 0 is left to the
    // doubles, whose rounding error gives the sign printf shows ("-0.00000000").
    template <class Out>
    MD_INLINE void group_line(Out& out) {
#if defined(__SIZEOF_INT128__)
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
        replay();
        atom_line(out, symbol_, doubles_);
    }

    static constexpr size_t kKept = 16;
    bool have_group_ = false;
    int cur_atom_ = 0;
    uint64_t sum_ = 0;         // the group's exact sum in units of 1e-8, modulo 2^64
    uint64_t magnitudes_ = 0;  // the sum of its charges' magnitudes in those units
    uint64_t count_ = 0;       // its lines
    bool exact_ = false;       // every charge of the group read exactly
    double doubles_ = 0.0;     // its sum of doubles in file order, once the kept charges are replayed
    uint64_t kept_charges_[kKept];  // its first plain charges, packed
    size_t kept_ = 0;
    bool replayed_ = false;  // the kept charges are in doubles_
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

// Runs tasks on a thread of its own, in the order given, under the C locale like the call; at
// most kQueued are given and not yet done.
class Background {
public:
    // Throws std::system_error when the thread cannot start.
    Background() : thread_(start_quiet_thread([this] { loop(); })) {}
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();  // after the tasks given
    }

    static constexpr size_t kQueued = 2;

    // Queues task (which must not throw); fewer than kQueued may be pending.
    void run(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(m_);
            tasks_[(head_ + count_) % kQueued] = std::move(task);
            ++count_;
        }
        cv_.notify_all();
    }

    // Tasks given and not yet done.
    size_t pending() {
        std::lock_guard<std::mutex> lock(m_);
        return count_;
    }

    // Waits until a task has set done (before it returns).
    void wait_for(const std::atomic<bool>& done) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return done.load(std::memory_order_acquire); });
    }

private:
    void loop() {
        LocaleScope c_locale;  // strtod in a task reads a decimal point
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            cv_.wait(lock, [&] { return count_ > 0 || stop_; });
            if (count_ == 0) return;
            std::function<void()>& task = tasks_[head_];  // stays counted until done
            lock.unlock();
            task();
            lock.lock();
            task = nullptr;
            head_ = (head_ + 1) % kQueued;
            --count_;
            cv_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::function<void()> tasks_[kQueued];  // a ring: count_ tasks from head_, the first in hand
    size_t head_ = 0;
    size_t count_ = 0;
    bool stop_ = false;
    std::thread thread_;  // last: it starts once the rest is set up
};

// The kept frames of a Mulliken file as net atomic charges. The conversion costs far more than
// reading, so frames are collected in batches of about kBatchBytes, which a background thread
// converts while the call reads on; when it has two in hand, the call converts the next one
// itself. Batches are written in file order as soon as they and those before them are done.
// A frame larger than kFrameCap is converted as it is read, after the frames before it are
// written.
#ifndef MD_BATCH_BYTES
#define MD_BATCH_BYTES (1 << 20)
#endif
#ifndef MD_FRAME_CAP
#define MD_FRAME_CAP (4 << 20)
#endif
constexpr size_t kBatchBytes = MD_BATCH_BYTES;
constexpr size_t kFrameCap = MD_FRAME_CAP;

class NetChargeFrames final : public NetChargeConverter {
public:
    explicit NetChargeFrames(OutFile& out) : out_(out) {}

    bool frame(LineReader& in, std::string_view count, std::string_view title, uint64_t n) override {
        Batch& b = *open_;
        if (b.items.empty()) b.path = in.path();  // a batch never spans files: flush() ends each
        Item item;
        b.headers.line(count);
        b.headers.line(title);
        item.header_end = b.headers.size();
        item.first_line = in.line_no() + 1;
        item.n = n;
        const size_t start = b.text.size();
        bool capped = false;
        const uint64_t taken = in.pass_lines(n, &b.text, start + kFrameCap, &capped);
        item.text_end = b.text.size();
        if (capped) return stream(in, b, item, taken);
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
        if (b.text.size() >= kBatchBytes) dispatch();
        return true;
    }

    // Writes the frames taken so far, or raises the error of the first that has one.
    void flush() override {
        if (failed_) return;  // nothing after the first error is written
        while (order_count_ > 0) write_oldest(true);
        if (!open_->items.empty()) {
            convert(*open_);
            write(*open_);
        }
    }

private:
    struct Item {
        size_t header_end = 0;  // end of its count and title lines in headers
        size_t text_end = 0;    // end of its orbital lines in text
        uint64_t first_line = 0;
        uint64_t n = 0;
        size_t result_end = 0;  // end of its output in result, once converted
    };
    struct Batch {
        TextBuffer headers;
        TextBuffer text;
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
    static void take_lines(NetCharges& charges, const char* p, const char* e, uint64_t n, const std::string& path,
                           uint64_t first_line, Out& out) {
#if defined(__SSE2__)
        // The masks of 64 bytes from a line start serve the following lines that end within them.
        const char* window = p;
        uint64_t window_ws = 0, window_lf = 0;
#endif
        for (uint64_t k = 0; k < n; ++k) {
            size_t len = 0;
            uint64_t ws = 0;
            bool masked = false;
#if defined(__SSE2__)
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

    static void convert(Batch& b) {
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
                take_lines(charges, b.text.data() + text, b.text.data() + item.text_end, item.n, b.path,
                           item.first_line, b.result);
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
        b.items.clear();
        b.error = nullptr;
        if (error) {
            failed_ = true;
            std::rethrow_exception(error);
        }
    }

    // Writes the oldest batch given out, once it is converted (waiting for it when wait);
    // false when it is not converted yet.
    bool write_oldest(bool wait) {
        Batch& b = *order_[order_head_];
        if (!b.done.load(std::memory_order_acquire)) {
            if (!wait) return false;
            background_->wait_for(b.done);
        }
        order_head_ = (order_head_ + 1) % kBatches;
        --order_count_;
        write(b);
        return true;
    }

    // The open batch is full: the background thread takes it, or, when it has two in hand, it is
    // converted here. Then the batches done so far are written, in file order, and another one
    // is opened (the oldest given out is waited for when none is free).
    void dispatch() {
        Batch& b = *open_;
        b.done.store(false, std::memory_order_relaxed);
        order_[(order_head_ + order_count_) % kBatches] = &b;
        ++order_count_;
        if (start_background() && background_->pending() < Background::kQueued) {
            background_->run([&b] { convert(b); });
        } else {
            convert(b);
        }
        while (order_count_ > 0 && write_oldest(false)) {
        }
        if (order_count_ == kBatches) write_oldest(true);
        for (Batch& other : batches_) {
            bool given = false;
            for (size_t k = 0; k < order_count_; ++k) given |= order_[(order_head_ + k) % kBatches] == &other;
            if (!given) {
                open_ = &other;
                break;
            }
        }
    }

    bool start_background() {
        if (!background_ && !no_background_) {
            try {
                background_.reset(new Background());
            } catch (const std::system_error&) {
                no_background_ = true;  // convert every frame here
            }
        }
        return background_ != nullptr;
    }

    // A frame larger than kFrameCap, whose first taken lines are at the end of b.text: the rest
    // is read and converted line by line, straight into the output. False when the file ends
    // first.
    bool stream(LineReader& in, Batch& b, const Item& item, uint64_t taken) {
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
            if (!in.next_masked(line, ws, masked)) return false;
            if (!in.had_lf() && k + 1 < item.n) return false;  // a partial orbital line
            charges.take(line, ws, masked, in.path(), in.line_no(), out_);
        }
        charges.finish(out_);
        out_.commit();
        return true;
    }

    static constexpr size_t kBatches = Background::kQueued + 2;

    OutFile& out_;
    Batch batches_[kBatches + 1];
    Batch* open_ = &batches_[0];     // collecting frames
    Batch* order_[kBatches] = {};    // given out to be converted, in file order: a ring
    size_t order_head_ = 0;
    size_t order_count_ = 0;
    bool failed_ = false;  // a batch raised: the call ends with its error
    bool no_background_ = false;
    std::unique_ptr<Background> background_;  // last: stops before the batches go
};

std::unique_ptr<NetChargeConverter> net_charge_converter(OutFile& out) {
    return std::unique_ptr<NetChargeConverter>(new NetChargeFrames(out));
}

void merge_mullfile(const std::vector<std::string>& folders, bool folders_as_suffix,
                    const std::vector<int>& last_step_nos, const std::string& filename,
                    const std::string& merged_filename, int stride_size, bool convert_to_nac, bool verbose) {
    merge_frames(folders, folders_as_suffix, last_step_nos, filename, merged_filename, stride_size, verbose,
                 convert_to_nac ? FrameBody::net_charge : FrameBody::mulliken);
}

// ---------------------------------------------------------------------------------------------
// Trajectory stride
// ---------------------------------------------------------------------------------------------

void stride_xyz(const std::string& input, const std::string& output, int size) {
    guarded([&] {
        check_stride(size, "size");
        if (same_file(output, input))
            fail_value("output '" + output + "' is the input '" + input + "'");

        run_call([&](Interp& interp) {
            LineReader in(interp);
            in.open(input, false);
            in.prime();  // an unreadable input fails before the output is touched
            OutFile out;
            out.open(output);
            out.truncate();
            std::string count_line;
            std::string_view line, title;
            for (int64_t ind = 0;; ++ind) {
                if (!in.next(line)) break;
                if (!in.had_lf()) break;  // a partial count line
                trim(line);
                if (line.empty()) {
                    // Blank lines reaching the end of the file end it quietly.
                    uint64_t blanks = 0;
                    if (!in.skip_blank_lines(title, blanks)) break;
                    throw std::invalid_argument("stoi");
                }
                const int nat = to_int(line);
                const bool keep = ind % int64_t(size) == 0;
                if (keep) count_line.assign(line.data(), line.size());  // the next read ends the view
                if (!in.next(title)) break;
                if (!in.had_lf() && nat > 0) break;  // a partial title line
                if (keep) {
                    out.line(count_line);
                    out.line(title);
                }
                const uint64_t want = nat > 0 ? uint64_t(nat) : 0;
                if (in.pass_lines(want, keep ? &out : nullptr) != want) {
                    out.rollback();  // cut short by the end of the file
                    break;
                }
                out.commit();
            }
            out.close();
            return 0;
        });
    });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Module definition
// ---------------------------------------------------------------------------------------------

PYBIND11_MODULE(_varnokel_tools_cpp_extension_md, m) {
    m.doc() = "\n        \n    ";

    m.def("merge_main_output", &merge_main_output, R"pbdoc(
        Merge the main output (varnokel.out) of VARNOKEL code.

    )pbdoc");

    m.def("merge_datafile", &merge_datafile, R"pbdoc(
        Merge a specific data file (e.g., trajectory file) of VARNOKEL.

        
    )pbdoc");

    m.def("merge_mullfile", &merge_mullfile, R"pbdoc(
        Merge a specific mulliken file of VARNOKEL.

        
    )pbdoc");

    m.def("stride_xyz", &stride_xyz, R"pbdoc(
        Stride trajectory file of VARNOKEL.

        
    )pbdoc");

    m.attr("__version__") = "0.1.2";
}
