// Numbers read from tokens and written to lines, exactly as std::stoi, std::stod and printf
// would in the C locale, without their cost per call.
// Invariant: every result here equals that of the standard form it stands in for.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "config.hpp"
#include "text.hpp"

namespace md {

// Number conversion. The rules are those of std::stoi and std::stod (leading white space
// skipped, a sign, the longest number, the rest ignored; "stoi" / "stod" as the error text),
// but never the process locale: integers are parsed here, reals run under the C locale that
// every call installs for its thread (LocaleScope).
// Parses a decimal integer at the start of s. Returns the number of bytes taken (0: none).
size_t parse_int(std::string_view s, int& value, bool& in_range);

// std::stoi: the number at the start of tok, the rest ignored.
int to_int(std::string_view tok);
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
// clang-format off
inline constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
inline constexpr uint64_t kPow10u[] = {1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL,
                                       100000000ULL, 1000000000ULL, 10000000000ULL, 100000000000ULL,
                                       1000000000000ULL, 10000000000000ULL, 100000000000000ULL,
                                       1000000000000000ULL, 10000000000000000ULL, 100000000000000000ULL,
                                       1000000000000000000ULL, 10000000000000000000ULL};
// clang-format on

// The common case of a real, a plain decimal ("-0.63158800", "-4084.985740099332"), parsed
// exactly: with a mantissa below 2^53 and at most 22 decimals, mantissa / 10^k is the correctly
// rounded value, as strtod gives it. Anything else (exponents, hex, inf, nan, a larger mantissa)
// returns false and goes to strtod. On success end points after the number. Buys
// merge_main_output 1.57x to 1.36x of cat over strtod.
bool parse_plain_decimal(std::string_view s, double& value, size_t& end);

// std::stod: the number at the start of tok, the rest ignored.
double to_double(std::string_view tok);
// printf's "%.*f" for a precision up to 12, exactly as it rounds (to nearest, ties to even, on
// the exact binary value), by integer arithmetic on the mantissa where the scaled value fits 64
// bits (|v| below 2^31, or 2^20 for more than 8 decimals): written right-aligned, ending at end
// (at most 40 bytes before it); returns its start, or nullptr when v is outside that range.
// Buys merge_main_output 1.44x to 1.36x of cat over std::to_chars.
template <int precision>
MD_INLINE char* fixed_right(double v, char* end) {
    static_assert(precision >= 0 && precision <= 12, "the scaled value must fit 64 bits");
#if MD_FAST_FIXED && MD_HAVE_INT128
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
        uint64_t q = 0;                                                            // |v| * 10^precision, rounded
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
// Buys merge_main_output 2.14x to 1.36x of cat over one snprintf per row.
class LineFormat {
public:
    std::string_view text() const { return {buf_, len_}; }
    void clear() { len_ = 0; }
    void raw(std::string_view s) {
        const size_t n = std::min(s.size(), sizeof buf_ - len_);
        if (n) std::memcpy(buf_ + len_, s.data(), n);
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

}  // namespace md
