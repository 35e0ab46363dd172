// The fast readers of an orbital line (its fields, the atom index, the charge) and the digits
// of a net atomic charge, in the lanes of a 64-bit word.
// Invariant: each reads a few bytes past its token, so it is given views with kSlack readable
// bytes after them; each declines (returns false) what it cannot read exactly.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "config.hpp"
#include "io/scan.hpp"
#include "numbers.hpp"
#include "text.hpp"

namespace md {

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
inline bool orbital_fields(std::string_view s, std::string_view (&f)[4]) {
#if MD_FAST_LINE_MASKS && MD_HAVE_SSE2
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
    const uint64_t halves = ((x & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
                            (((x >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)));
    return uint32_t(halves >> 32);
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
#if MD_FAST_CHARGE_SSE2 && MD_HAVE_SSE2
    // One look at the 16 bytes: digits and at most one point, nothing else. Buys net atomic
    // charges 3.00x to 2.73x of cat over the byte loop.
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const uint32_t in = (uint32_t(1) << n) - 1;
    const __m128i t = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
    const uint32_t digits = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(9)), t))) & in;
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

}  // namespace md
