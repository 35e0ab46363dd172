// The runs' last step numbers as the per-step merges take them: all known up front (the
// extension's last_step_nos), or filled in by a main output merge that runs at the same time,
// one run after another, so that a per-step merge can go on with run i once the main output
// merge has read the runs it is cut at.
// Invariant: an entry never changes once set; a wait ends with the entry, with the failure of
// the merge that was to set it, or with the caller's cancel flag.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "python_call.hpp"

namespace md {

// The main output merge that was to set an entry failed; its own error is the one to raise.
struct CutPointsFailed {};

class CutPoints {
public:
    CutPoints() = default;
    explicit CutPoints(std::vector<int> known) : values_(std::move(known)), complete_(true) {}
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

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<int> values_;
    bool complete_ = false;  // no entry will be added
    bool failed_ = false;    // the merge that adds them failed
};

}  // namespace md
