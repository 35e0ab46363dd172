// The restart check's comparisons (see restart_check.hpp).
#include "restart_check.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace md {

const char* const kRowQuantities[6] = {"time",           "subsystems", "temperature", "potential energy",
                                       "kinetic energy", "MD energy"};

bool token_number(std::string_view t, double& value) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.front() == '+' || t.front() == '\0') return false;
    const char* const end = t.data() + t.size();
    const auto r = std::from_chars(t.data(), end, value);  // the C locale's rules, whatever the process's
    return r.ec == std::errc() && r.ptr == end;
}

double tolerance_ratio(double a, double b, const Tolerance& tol) {
    if (a == b || (std::isnan(a) && std::isnan(b))) return 0.0;
    const double d = std::fabs(a - b);
    if (std::isnan(d)) return INFINITY;
    const double allowed = tol.atol + tol.rtol * std::fmax(std::fabs(a), std::fabs(b));
    if (allowed <= 0) return INFINITY;
    return d / allowed;
}

void StepComparer::differ(std::string quantity, std::string_view a, std::string_view b, bool numeric, uint64_t kl,
                          uint64_t rl) {
    result.agrees = false;
    if (result.has_first) return;
    result.has_first = true;
    result.first.quantity = std::move(quantity);
    result.first.kept.assign(a.data(), a.size());
    result.first.repeat.assign(b.data(), b.size());
    result.first.numeric = numeric;
    result.first.kept_line = kl;
    result.first.repeat_line = rl;
}

namespace {

std::string number_text(double v) {
    char buf[40];
    const int n = std::snprintf(buf, sizeof buf, "%.17g", v);
    return std::string(buf, size_t(n > 0 ? n : 0));
}

std::string where(uint64_t line, size_t field) {
    return (line == 0 ? std::string("title") : "body line " + std::to_string(line)) + " field " + std::to_string(field);
}

// The lines of a held copy, one at a time.
struct HeldLines {
    std::string_view rest;
    bool next(std::string_view& line) {
        if (rest.empty()) return false;
        const size_t lf = rest.find('\n');
        line = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        return true;
    }
};

void compare_line(StepComparer& c, std::string_view kept, std::string_view repeat, uint64_t index, bool mulliken,
                  uint64_t kl, uint64_t rl, split_vector_type& a, split_vector_type& b) {
    split_ws(kept, a);
    split_ws(repeat, b);
    if (a.size() != b.size()) {
        const std::string what = index == 0 ? "title" : "body line " + std::to_string(index);
        c.differ(what + " fields", std::to_string(a.size()), std::to_string(b.size()), false, kl, rl);
    }
    const size_t n = std::min(a.size(), b.size());
    for (size_t f = 0; f < n; ++f) {
        if (mulliken) {
            static const char* const kField[3] = {"atom index", "symbol", "orbital label"};
            if (f < 3) {
                if (a[f] != b[f])
                    c.differ("body line " + std::to_string(index) + " " + kField[f], a[f], b[f], false, kl, rl);
                continue;
            }
            if (f == 3) {
                c.tokens(
                    a[f], b[f], kl, rl, [&] { return "body line " + std::to_string(index) + " charge"; },
                    [] { return std::string("charge"); });
                continue;
            }
        }
        c.tokens(
            a[f], b[f], kl, rl, [&] { return where(index, f + 1); },
            [&] {
                return (index == 0 ? std::string("title") : std::string("body")) + " field " + std::to_string(f + 1);
            });
    }
}

}  // namespace

StepCheck compare_rows(const HeldRow& kept, const HeldRow& repeat, const Tolerance& tol) {
    StepComparer c(tol, kept.step, kept.run);
    for (int k = 0; k < 6; ++k) {
        const double a = kept.values[k], b = repeat.values[k];
        c.numbers(
            a, b, number_text(a), number_text(b), kept.lines[k], repeat.lines[k],
            [&] { return std::string(kRowQuantities[k]); }, [&] { return std::string(kRowQuantities[k]); });
    }
    return c.result;
}

bool compare_frame(LineReader& in, std::string_view title, uint64_t n, const HeldFrame& kept, bool mulliken,
                   const Tolerance& tol, StepCheck& out) {
    StepComparer c(tol, kept.step, kept.run);
    split_vector_type a, b;
    HeldLines lines{kept.text};
    std::string_view kept_line;
    const bool have_title = lines.next(kept_line);
    if (!mulliken && have_title) compare_line(c, kept_line, title, 0, false, kept.line, in.line_no(), a, b);
    uint64_t kept_body = 0;
    for (HeldLines count = lines; count.next(kept_line);) ++kept_body;
    if (kept_body != n)
        c.differ("body lines", std::to_string(kept_body), std::to_string(n), false, kept.line, in.line_no());
    std::string_view line;
    for (uint64_t k = 1; k <= n; ++k) {
        if (!in.next(line)) return false;
        if (lines.next(kept_line)) compare_line(c, kept_line, line, k, mulliken, kept.line + k, in.line_no(), a, b);
    }
    out = std::move(c.result);
    return true;
}

}  // namespace md
