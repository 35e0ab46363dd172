// The restart check: each step that a run repeats compared with the copy the merge keeps, as the
// merges read them. The merges hold the kept copies that a later run may repeat (bounded per
// file) and compare each repeat with its held copy as they read it, so the check rides on the
// single pass; what they give Python is one summary per run and file (CheckSummary), whose size
// does not grow with the steps compared beyond one range per contiguous stretch of them.
// Invariant: the check only reads; the bytes the merges write are the same with it and without.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/line_reader.hpp"
#include "text.hpp"

namespace md {

// Numbers a and b agree when |a - b| <= atol + rtol * max(|a|, |b|).
struct Tolerance {
    double atol = 1e-5;
    double rtol = 1e-6;
};

// The bytes of kept copies held per file, at most.
constexpr size_t kHeldBound = size_t(64) << 20;

struct CheckArgs {
    Tolerance tolerance;
    size_t bound = kHeldBound;
    bool hand_held = true;  // hand out the copies held at the end (for a record), not only their steps
};

// The first value of a repeated step that does not agree with the kept copy.
struct Difference {
    std::string quantity;  // where: "potential energy", "body line 7 field 2", ...
    std::string kept;      // both values as read
    std::string repeat;
    bool numeric = false;  // both are numbers (otherwise tokens that differ)
    uint64_t kept_line = 0;
    uint64_t repeat_line = 0;
};

// One repeated step compared in one file.
struct StepCheck {
    int step = 0;
    size_t kept_run = 0;  // the run of the kept copy
    bool agrees = true;
    double largest = -1;  // the largest |a - b| of the numbers compared, -1 for none
    std::string largest_quantity;
    double worst_ratio = -1;  // the largest |a - b| / tolerance, with its difference
    double worst_difference = 0;
    std::string worst_quantity;
    bool has_first = false;
    Difference first;  // the first value that does not agree, in line and field order
};

// Steps as sorted, disjoint inclusive ranges [a, b], adjacent ones joined: one per contiguous
// stretch, so that a long overlap costs two numbers.
class StepRanges {
public:
    using Range = std::pair<int, int>;
    void add(int step);
    const std::vector<Range>& ranges() const { return ranges_; }
    bool empty() const { return ranges_.empty(); }

private:
    std::vector<Range> ranges_;
};

// The restart check of one run in one file: its compared steps folded as they come, each one's
// StepCheck dropped once added. Ties go to the step read first, as a fold in read order gives.
struct CheckSummary {
    uint64_t compared = 0;  // steps compared (a step read twice counts twice)
    bool agrees = true;
    double largest = -1;  // the largest |a - b|, -1 for none
    std::string largest_quantity;
    double worst_ratio = -1;  // the largest |a - b| / tolerance, with its difference
    double worst_difference = 0;
    std::string worst_quantity;
    bool has_first = false;  // the first difference of the lowest step that has one
    int first_step = 0;
    size_t first_kept_run = 0;
    Difference first;
    std::vector<size_t> kept_runs;  // the runs of the kept copies compared with, ascending
    StepRanges steps;               // the steps compared
    void add(StepCheck&& c);
};

// Compares the values of one step, one pair at a time, into a StepCheck.
class StepComparer {
public:
    StepComparer(const Tolerance& tol, int step, size_t kept_run) : tol_(tol) {
        result.step = step;
        result.kept_run = kept_run;
    }
    // Two numbers; quantity() names them for the first difference, coarse() for the largest.
    template <class Fine, class Coarse>
    void numbers(double a, double b, std::string_view ta, std::string_view tb, uint64_t kl, uint64_t rl, Fine&& fine,
                 Coarse&& coarse);
    // Two tokens: as numbers when both are, otherwise equal or not.
    template <class Fine, class Coarse>
    void tokens(std::string_view a, std::string_view b, uint64_t kl, uint64_t rl, Fine&& fine, Coarse&& coarse);
    void differ(std::string quantity, std::string_view a, std::string_view b, bool numeric, uint64_t kl, uint64_t rl);

    StepCheck result;

private:
    const Tolerance& tol_;
};

// A number as the whole token: plain or scientific decimal (a leading '+' allowed), inf, nan.
bool token_number(std::string_view t, double& value);

// The ratio |a - b| / (atol + rtol * max(|a|, |b|)): at most 1 when they agree.
double tolerance_ratio(double a, double b, const Tolerance& tol);

template <class Fine, class Coarse>
void StepComparer::numbers(double a, double b, std::string_view ta, std::string_view tb, uint64_t kl, uint64_t rl,
                           Fine&& fine, Coarse&& coarse) {
    const double ratio = tolerance_ratio(a, b, tol_);
    const double d = a == b ? 0.0 : (a - b < 0 ? b - a : a - b);
    const double diff = d == d ? d : 0.0;  // NaN against a number: no size to show
    if (diff > result.largest) {
        result.largest = diff;
        result.largest_quantity = coarse();
    }
    if (ratio > result.worst_ratio) {
        result.worst_ratio = ratio;
        result.worst_difference = diff;
        result.worst_quantity = coarse();
    }
    if (!(ratio <= 1.0)) differ(fine(), ta, tb, true, kl, rl);
}

template <class Fine, class Coarse>
void StepComparer::tokens(std::string_view a, std::string_view b, uint64_t kl, uint64_t rl, Fine&& fine,
                          Coarse&& coarse) {
    double x = 0, y = 0;
    if (token_number(a, x) && token_number(b, y)) {
        numbers(x, y, a, b, kl, rl, fine, coarse);
    } else if (a != b) {
        differ(fine(), a, b, false, kl, rl);
    }
}

// A kept copy of a main output step: the MD data table row's numbers and the lines they were
// read from.
struct HeldRow {
    int step = 0;
    size_t run = 0;
    double values[6] = {0, 0, 0, 0, 0, 0};  // time, subsystems, temperature, potential, kinetic, MD energy
    uint64_t lines[6] = {0, 0, 0, 0, 0, 0};
    static constexpr size_t kBytes = 128;  // what one costs, for the bound
    size_t bytes() const { return kBytes; }
};

// The names of HeldRow::values.
extern const char* const kRowQuantities[6];

// Compares a repeated step's row with its kept copy.
StepCheck compare_rows(const HeldRow& kept, const HeldRow& repeat, const Tolerance& tol);

// A kept copy of a frame: its title and body lines, each ending in a line feed, and the line
// number of its title in its run's file.
struct HeldFrame {
    int step = 0;
    size_t run = 0;
    uint64_t line = 0;
    std::string text;
    size_t bytes() const { return text.size() + 64; }
};

// Compares the frame whose title is `title` and whose n body lines follow in `in` with its kept
// copy, reading those lines. False when the file ends inside the frame (nothing compared).
// A Mulliken frame compares its orbital lines: index, symbol and orbital label equal, the
// charge within the tolerance; a data frame every token of its title and body lines.
bool compare_frame(LineReader& in, std::string_view title, uint64_t n, const HeldFrame& kept, bool mulliken,
                   const Tolerance& tol, StepCheck& out);

// The kept copies a merge holds, by step: at most `bound` bytes, the lowest steps going first.
template <class T>
class Held {
public:
    explicit Held(size_t bound = kHeldBound) : bound_(bound) {}
    void set_bound(size_t bound) { bound_ = bound; }
    const T* find(int step) const {
        auto it = by_step_.find(step);
        return it == by_step_.end() ? nullptr : &it->second;
    }
    size_t bytes() const { return bytes_; }
    bool fits(size_t size) const { return bytes_ + size <= bound_; }
    // Keeps the first copy of each step; false when it cannot be held. Steps come mostly in
    // increasing order: the end is tried first as the place of a new one.
    bool add(T value) {
        const size_t size = value.bytes();
        if (size > bound_) return false;
        const bool last = by_step_.empty() || by_step_.rbegin()->first < value.step;
        if (!last && by_step_.count(value.step)) return true;
        while (bytes_ + size > bound_ && !by_step_.empty()) drop(by_step_.begin());
        bytes_ += size;
        const int step = value.step;
        if (last) {
            by_step_.emplace_hint(by_step_.end(), step, std::move(value));
        } else {
            by_step_.emplace(step, std::move(value));
        }
        return true;
    }
    // Drops run's copies below min_step: no later run can repeat them.
    void settle(size_t run, int min_step) {
        for (auto it = by_step_.begin(); it != by_step_.end() && it->first < min_step;) {
            auto next = std::next(it);
            if (it->second.run == run) drop(it);
            it = next;
        }
    }
    template <class F>
    void each(F&& f) const {
        for (const auto& kv : by_step_) f(kv.second);
    }

private:
    void drop(typename std::map<int, T>::iterator it) {
        bytes_ -= it->second.bytes();
        by_step_.erase(it);
    }
    size_t bound_;
    size_t bytes_ = 0;
    std::map<int, T> by_step_;
};

}  // namespace md
