// The out-of-line number readers declared in numbers.hpp.
// Invariant: each returns what std::stoi or strtod returns for the same token, or raises as
// they do.
#include "numbers.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace md {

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
    if (m >= (uint64_t(1) << 53)) return false;
    const double v = double(m) / kPow10[decimals];
    value = neg ? -v : v;
    end = i;
    return true;
}

// std::stod: the number at the start of tok, the rest ignored.
double to_double(std::string_view tok) {
    double v = 0.0;
    size_t end = 0;
    if (MD_FAST_DECIMAL && !tok.empty() && !is_space(tok[0]) && parse_plain_decimal(tok, v, end)) return v;
    return with_cstr(tok, [](const char* s) {
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(s, &end);
        if (end == s) throw std::invalid_argument("stod");
        if (errno == ERANGE) throw std::out_of_range("stod");
        return v;
    });
}

}  // namespace md
