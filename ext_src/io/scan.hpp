// The byte-scanning kernels of the readers: line feeds passed 64 bytes at a time (AVX2 chosen at
// run time, else SSE2), white space and line feed masks (SSE2), each beside its plain form.
// Invariant: a kernel reads at most 64 bytes past the position it is given, so every buffer it
// scans keeps kSlack readable bytes after its end.
#pragma once

#include <cstdint>
#include <cstring>

#include "../config.hpp"
#include "../text.hpp"

#if MD_HAVE_SSE2
#include <emmintrin.h>
#include <immintrin.h>
#endif

namespace md {

// Keeps the n-th set bit of mask (n >= 1, at most its number of set bits) as its lowest.
inline uint64_t nth_bit_lowest(uint64_t mask, uint64_t n) {
    for (; n > 1; --n) mask &= mask - 1;
    return mask;
}

// Passes up to n line feeds in [p, e): returns the position after the last one passed (p when
// none) and decreases n by their number. The plain form: one memchr per line.
MD_INLINE const char* skip_lfs_plain(const char* p, const char* e, uint64_t& n) {
    const char* after = p;
    while (n > 0) {
        const char* q = static_cast<const char*>(std::memchr(p, '\n', size_t(e - p)));
        if (!q) break;
        p = after = q + 1;
        --n;
    }
    return after;
}

// The same, counting 64 bytes at a time with lf_mask where SSE2 is available, and with AVX2 and
// the popcnt instruction where the processor has them (checked at run time, so that the module
// still runs on a processor without them).
template <uint64_t (*lf_mask)(const char*)>
MD_INLINE const char* skip_lfs_by(const char* p, const char* e, uint64_t& n) {
    const char* after = p;
    while (n > 0 && e - p >= 64) {
        uint64_t mask = lf_mask(p);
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
    const char* const q = skip_lfs_plain(p, e, n);
    return q != p ? q : after;
}

#if MD_HAVE_SSE2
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

#if MD_HAVE_AVX2
__attribute__((target("avx2"))) inline uint64_t lf_mask_avx2(const char* p) {
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    return uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, lf)))) |
           uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, lf)))) << 32;
}

__attribute__((target("avx2,popcnt"))) inline const char* skip_lfs_avx2(const char* p, const char* e, uint64_t& n) {
    return skip_lfs_by<lf_mask_avx2>(p, e, n);
}

inline const bool kHaveAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#endif

// The 64-byte kernels buy, over memchr per line, stride_xyz size 1 0.89x to 0.70x of cat and
// merge_mullfile as read 1.37x to 1.03x; AVX2 over SSE2, 0.78x to 0.70x and 1.14x to 1.03x.
inline const char* skip_lfs(const char* p, const char* e, uint64_t& n) {
#if MD_FAST_LF_SCAN && MD_FAST_LF_AVX2 && MD_HAVE_AVX2
    if (kHaveAvx2) return skip_lfs_avx2(p, e, n);
#endif
#if MD_FAST_LF_SCAN && MD_HAVE_SSE2
    return skip_lfs_by<lf_mask_sse2>(p, e, n);
#else
    return skip_lfs_plain(p, e, n);
#endif
}

// Bytes after the read buffer, zeroed, so that a line may be scanned 64 bytes at a time.
constexpr size_t kSlack = 64;

#if MD_HAVE_SSE2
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

// The run at the start of [p, p + n) of bytes of a class: 16 bytes at a time by mask16 (a bit
// per byte of the class) where SSE2 is available, the rest by in(). Reads only within the
// range. For the long lines of LineReader, whose white space and leading digits are found over
// the whole line. The plain form: the byte loop alone.
template <uint32_t (*mask16)(const char*), bool (*in)(char)>
MD_INLINE size_t run_of(const char* p, size_t n) {
    size_t i = 0;
#if MD_FAST_LINE_MASKS && MD_HAVE_SSE2
    for (; i + 16 <= n; i += 16) {
        const uint32_t m = mask16(p + i);
        if (m != 0xffff) return i + size_t(__builtin_ctz(~m));
    }
#endif
    while (i < n && in(p[i])) ++i;
    return i;
}

inline bool space_byte(char c) { return is_space(static_cast<unsigned char>(c)); }
inline bool digit_byte(char c) { return is_digit(c); }
inline bool zero_byte(char c) { return c == '0'; }

#if MD_HAVE_SSE2
MD_INLINE __m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// the bytes that are at most hi above lo
MD_INLINE uint32_t range16(const char* p, char lo, char hi) {
    const __m128i t = _mm_sub_epi8(load16(p), _mm_set1_epi8(lo));
    return uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(char(hi - lo))), t)));
}
MD_INLINE uint32_t space16(const char* p) {
    return range16(p, '\t', '\r') | uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p), _mm_set1_epi8(' '))));
}
MD_INLINE uint32_t digit16(const char* p) { return range16(p, '0', '9'); }
MD_INLINE uint32_t zero16(const char* p) {
    return uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p), _mm_set1_epi8('0'))));
}
#else
inline uint32_t space16(const char*) { return 0; }
inline uint32_t digit16(const char*) { return 0; }
inline uint32_t zero16(const char*) { return 0; }
#endif

inline size_t space_run(const char* p, size_t n) { return run_of<space16, space_byte>(p, n); }
inline size_t digit_run(const char* p, size_t n) { return run_of<digit16, digit_byte>(p, n); }
inline size_t zero_run(const char* p, size_t n) { return run_of<zero16, zero_byte>(p, n); }

}  // namespace md
