// The runs' last step numbers as the per-step merges take them: all known up front (the
// extension's last_step_nos), or filled in by a main output merge that runs at the same time,
// one run after another, so that a per-step merge can go on with run i once the main output
// merge has read the runs it is cut at.
// Invariant: an entry never changes once set; a wait ends with the entry, with the failure of
// the merge that was to set it, or with the caller's cancel flag.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "python_call.hpp"

namespace md {

// The main output merge that was to set an entry failed; its own error is the one to raise.
struct CutPointsFailed {};

class CutPoints {
public:
    CutPoints() = default;
    explicit CutPoints(std::vector<int> known) : values_(std::move(known)), complete_(true), known_(true) {}
    CutPoints(const CutPoints&) = delete;
    CutPoints& operator=(const CutPoints&) = delete;

    // Entry i, waiting for it in slices of 100 ms, in which signals and the cancel flag are
    // checked. Raises CutPointsFailed when its merge failed, and std::invalid_argument when the
    // entry will never come (the list is complete without it).
    int at(size_t i, Interp& interp) {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            if (i < values_.size()) return values_[i];
            if (failed_) throw CutPointsFailed();
            if (complete_) throw std::invalid_argument("no last step number for run " + std::to_string(i));
            cv_.wait_for(lock, std::chrono::milliseconds(100));
            if (i < values_.size()) return values_[i];
            lock.unlock();
            interp.check_signals();
            lock.lock();
        }
    }

    void push(int value) {
        {
            std::lock_guard<std::mutex> lock(m_);
            values_.push_back(value);
        }
        cv_.notify_all();
    }
    // Entry i when it is set already.
    bool try_at(size_t i, int& value) const {
        std::lock_guard<std::mutex> lock(m_);
        if (i >= values_.size()) return false;
        value = values_[i];
        return true;
    }

    // The steps of run `run` that the main output merge found repeated (the Report's overlap:
    // first and last as read, count), set before its entry is pushed, for the restart check of
    // the per-step merges, which compares only the frames of those steps. Lists known up front
    // have none (has_cuts() is false).
    void push_cut(size_t run, int first, int last, uint64_t count) {
        std::lock_guard<std::mutex> lock(m_);
        if (cuts_.size() <= run) cuts_.resize(run + 1);
        cuts_[run] = Cut{true, first, last, count};
    }
    bool has_cuts() const { return !known_; }
    // The overlap of run `run` when it is set already: whether step lies in it, in `inside`.
    bool try_inside(size_t run, int step, bool& inside) const {
        std::lock_guard<std::mutex> lock(m_);
        if (run >= cuts_.size() || !cuts_[run].set) return false;
        const Cut& c = cuts_[run];
        inside = c.count > 0 && c.first <= step && step <= c.last;
        return true;
    }

    // Whether run `run` has a complete step, for the restart check: the main output merge says
    // so at its first complete step, or at its end. kRunUnknown until then; kNoSuchRun once the
    // merge is complete without it.
    static constexpr int kRunUnknown = -1, kRunStepless = 0, kRunHasSteps = 1, kNoSuchRun = 2;
    void push_first(size_t run, bool has_steps) {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (firsts_.size() <= run) firsts_.resize(run + 1, kRunUnknown);
            firsts_[run] = has_steps ? kRunHasSteps : kRunStepless;
        }
        cv_.notify_all();
    }
    int first_state(size_t run) const {
        std::lock_guard<std::mutex> lock(m_);
        return first_state_locked(run);
    }
    // As first_state, waiting until it is known; raises as at() does.
    int wait_first(size_t run, Interp& interp) {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            const int s = first_state_locked(run);
            if (s != kRunUnknown) return s;
            if (failed_) throw CutPointsFailed();
            cv_.wait_for(lock, std::chrono::milliseconds(100));
            lock.unlock();
            interp.check_signals();
            lock.lock();
        }
    }

    // The highest complete step the main output merge has read so far of run `run`, a lower
    // bound of its last step: INT_MIN when it is not in that run.
    void reached(size_t run, int step) {
        reached_.store((uint64_t(run) << 32) | uint32_t(step), std::memory_order_relaxed);
    }
    int reached_in(size_t run) const {
        const uint64_t v = reached_.load(std::memory_order_relaxed);
        return (v >> 32) == uint64_t(run) && v != kNothingReached ? int(int32_t(uint32_t(v))) : INT_MIN;
    }

    void finish() { set_flag(complete_); }
    void fail() { set_flag(failed_); }

    std::vector<int> values() const {
        std::lock_guard<std::mutex> lock(m_);
        return values_;
    }

private:
    void set_flag(bool& flag) {
        {
            std::lock_guard<std::mutex> lock(m_);
            flag = true;
        }
        cv_.notify_all();
    }

    int first_state_locked(size_t run) const {
        if (run < firsts_.size() && firsts_[run] != kRunUnknown) return firsts_[run];
        return complete_ ? kNoSuchRun : kRunUnknown;
    }

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<int> values_;
    std::vector<int> firsts_;  // push_first's states by run
    struct Cut {
        bool set = false;
        int first = 0;
        int last = 0;
        uint64_t count = 0;
    };
    std::vector<Cut> cuts_;  // push_cut's overlaps by run
    static constexpr uint64_t kNothingReached = ~uint64_t(0);
    std::atomic<uint64_t> reached_{kNothingReached};  // reached(): the run in the high half, the step in the low
    bool complete_ = false;                           // no entry will be added
    bool failed_ = false;                             // the merge that adds them failed
    bool known_ = false;                              // all entries given up front
};

}  // namespace md
