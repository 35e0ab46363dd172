// The text utilities every reader uses: tokens, trimming, prefix and substring tests.
// Invariant: tokens are views into the caller's line; nothing here allocates once the caller's
// token list has grown, and nothing depends on the process locale.
#pragma once

#include <cstring>
#include <string_view>
#include <vector>

#include <string.h>

namespace md {

// Tokens are views into the line they were split from. The caller owns the list and passes
// it again for the next line, so a loop over lines allocates nothing once the list has grown.
using split_vector_type = std::vector<std::string_view>;

// White space as the C locale classifies it: blank, \t, \n, \v, \f, \r. Bytes from 0x80 up
// are never white space.
inline bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Splits s at every delimiter; runs of delimiters count as one and delimiters at either end
// give no token. Only the delimiter separates: a tab stays inside its token.
inline void split(std::string_view s, char delimiter, split_vector_type& tokens) {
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

inline void ltrim(std::string_view& s) {
    size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    s.remove_prefix(i);
}

inline void rtrim(std::string_view& s) {
    size_t n = s.size();
    while (n > 0 && is_space(s[n - 1])) --n;
    s = s.substr(0, n);
}

inline void trim(std::string_view& s) {
    ltrim(s);
    rtrim(s);
}

inline bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

inline bool contains(std::string_view s1, std::string_view s2) {
    if (s2.empty()) return true;
    return ::memmem(s1.data(), s1.size(), s2.data(), s2.size()) != nullptr;
}

inline bool is_blank(std::string_view s) {
    for (char c : s)
        if (!is_space(c)) return false;
    return true;
}

// Splits at any white space (formatted extraction's rule), for the orbital lines.
inline void split_ws(std::string_view s, split_vector_type& tokens) {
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

}  // namespace md
