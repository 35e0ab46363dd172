// The restart check's comparisons (see restart_check.hpp).
#include "restart_check.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace md {

// Compares steps that a run repeats with the copies held from earlier runs. compare_rows takes six
// numbers per step; compare_frame reads the repeat's lines from the reader and matches them with
// the held text, token by token. Both feed a StepComparer, which scores numbers with
// tolerance_ratio and records disagreements through differ, leaving one StepCheck per step.
// CheckSummary::add folds such results into running totals and notes the step in StepRanges, so
// the details of each step need not be kept.
const char* const kRowQuantities[6] = {"time",           "subsystems", "temperature", "potential energy",
                                       "kinetic energy", "MD energy"};

// from_chars takes no leading '+', so one is stripped first. The token must be consumed to its
// end: "1.5x" stops early and "1e999" is out of range, so both return false and tokens() compares
// them as text.
bool token_number(std::string_view t, double& value) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.front() == '+' || t.front() == '\0') return false;
    const char* const end = t.data() + t.size();
    const auto r = std::from_chars(t.data(), end, value);  // the C locale's rules, whatever the process's
    return r.ec == std::errc() && r.ptr == end;
}

// With the default tolerance, 100 against 100.0001 allows about 1.1e-4 for a difference of 1e-4, a
// ratio near 0.91, so they agree. Equal infinities and two NaNs give 0 before any subtraction.
double tolerance_ratio(double a, double b, const Tolerance& tol) {
    if (a == b || (std::isnan(a) && std::isnan(b))) return 0.0;
    const double d = std::fabs(a - b);
    if (std::isnan(d)) return INFINITY;
    const double allowed = tol.atol + tol.rtol * std::fmax(std::fabs(a), std::fabs(b));
    // Unequal values under a zero tolerance must not agree; a negative sum would otherwise give a
    // negative ratio, which passes the <= 1 test.
    if (allowed <= 0) return INFINITY;
    return d / allowed;
}

void StepRanges::add(int step) {
    // Widened to 64 bits so that the + 1 in the comparisons cannot overflow at the largest int.
    const int64_t s = step;
    if (ranges_.empty() || s > int64_t(ranges_.back().second) + 1) {
        ranges_.emplace_back(step, step);
        return;
    }
    if (s == int64_t(ranges_.back().second) + 1) {
        ranges_.back().second = step;
        return;
    }
    // a step below the last range's end: the first range that ends at or after step - 1
    auto it = std::lower_bound(ranges_.begin(), ranges_.end(), s,
                               [](const Range& r, int64_t v) { return int64_t(r.second) + 1 < v; });
    // The search always finds a range, since step is at most the last range's end. With [1,5]
    // [9,9], step 7 lands on [9,9], which starts beyond 8, so [7,7] goes in before it.
    if (int64_t(it->first) > s + 1) {
        ranges_.insert(it, Range(step, step));
        return;
    }
    it->first = std::min(it->first, step);
    it->second = std::max(it->second, step);
    const auto next = std::next(it);
    // One step may close the gap to the next range: adding 6 to [1,5] [7,7] gives [1,6], then
    // [1,7]. A range grows by at most one step here, so a single neighbour is enough to check.
    if (next != ranges_.end() && int64_t(it->second) + 1 >= int64_t(next->first)) {
        it->second = std::max(it->second, next->second);
        ranges_.erase(next);
    }
}

void CheckSummary::add(StepCheck&& c) {
    ++compared;
    agrees = agrees && c.agrees;
    if (c.largest > largest) {
        largest = c.largest;
        largest_quantity = std::move(c.largest_quantity);
    }
    if (c.worst_ratio > worst_ratio) {
        worst_ratio = c.worst_ratio;
        worst_difference = c.worst_difference;
        worst_quantity = std::move(c.worst_quantity);
    }
    // Chosen by step number, not by reading order, so a lower step read later replaces the
    // difference held.
    if (c.has_first && (!has_first || c.step < first_step)) {
        has_first = true;
        first_step = c.step;
        first_kept_run = c.kept_run;
        first = std::move(c.first);
    }
    const auto at = std::lower_bound(kept_runs.begin(), kept_runs.end(), c.kept_run);
    if (at == kept_runs.end() || *at != c.kept_run) kept_runs.insert(at, c.kept_run);
    steps.add(c.step);
}

void StepComparer::differ(std::string quantity, std::string_view a, std::string_view b, bool numeric, uint64_t kl,
                          uint64_t rl) {
    result.agrees = false;
    // Later differences only clear agrees, so callers must compare in line and field order for the
    // first one to be right.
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
    // A final line feed adds no empty line after it, while an empty line in the middle is still
    // returned.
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
    // After a field count mismatch the shared leading fields are still compared, so they count
    // towards the largest difference.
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
        // The first name gives the line and is built only for a disagreement; the second leaves it
        // out, naming just the column for the largest and worst values.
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
    // A Mulliken title is not compared, but it has been taken from lines all the same, so the body
    // starts at the right place.
    if (!mulliken && have_title) compare_line(c, kept_line, title, 0, false, kept.line, in.line_no(), a, b);
    uint64_t kept_body = 0;
    // Counts on a copy, leaving lines at the first body line. It overwrites kept_line, so the
    // title has to be compared before this.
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
