// BatchPool: a few worker threads that run the tasks given to them, first given first taken,
// under the C locale like the call; the net atomic charge conversion hands them its batches.
// Invariant: a task given is run exactly once, by a worker or by the caller (run_one_here), and
// every task given has been run when the pool is destroyed; the caller bounds how many are given
// at once, so the queue never grows beyond that.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "python_call.hpp"

namespace md {

// The workers of a conversion: one for every core but the one the call's reading takes, at
// least two, at most MD_NAC_MAX_WORKERS. With the frames held in the read blocks (not copied),
// four workers became the bound (1.02x cat on eight cores, 0.87x with six or seven); six and
// seven were alike, and each worker adds the memory of its batches.
#ifndef MD_NAC_MAX_WORKERS
#define MD_NAC_MAX_WORKERS 6
#endif

inline size_t batch_workers() {
    const size_t cores = std::thread::hardware_concurrency();  // 0: unknown
    return std::min<size_t>(std::max<size_t>(cores > 0 ? cores - 1 : 0, 2), MD_NAC_MAX_WORKERS);
}

class BatchPool {
public:
    // Workers are started as the tasks need them, up to max_workers.
    explicit BatchPool(size_t max_workers) : max_workers_(max_workers) {}
    BatchPool(const BatchPool&) = delete;
    BatchPool& operator=(const BatchPool&) = delete;
    ~BatchPool() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread& t : threads_) t.join();  // each runs the tasks left before it ends
    }

    // Queues task (which must not throw), starting a worker when none is idle and fewer than
    // max_workers run. False when no worker runs and none can be started: the caller runs the
    // task itself.
    bool run(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (idle_ == 0 && threads_.size() < max_workers_ && !cannot_start_) {
                try {
                    threads_.push_back(start_quiet_thread([this] { loop(); }));
                } catch (const std::system_error&) {
                    cannot_start_ = true;  // those that run do the work
                }
            }
            if (threads_.empty()) return false;
            queue_.push_back(std::move(task));
        }
        cv_.notify_one();
        return true;
    }

    // Runs the oldest task not yet taken by a worker on the calling thread; false when there is
    // none. For a caller that would otherwise wait.
    bool run_one_here() {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(m_);
            if (queue_.empty()) return false;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
        return true;
    }

    // Waits until a task has set done (before it returned).
    void wait_for(const std::atomic<bool>& done) {
        std::unique_lock<std::mutex> lock(m_);
        done_cv_.wait(lock, [&] { return done.load(std::memory_order_acquire); });
    }

private:
    void loop() {
        LocaleScope c_locale;  // strtod in a task reads a decimal point
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            ++idle_;
            cv_.wait(lock, [&] { return !queue_.empty() || stop_; });
            --idle_;
            if (queue_.empty()) return;  // stopping, and nothing left
            std::function<void()> task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            lock.lock();
            done_cv_.notify_all();  // under the lock: a waiter sees done or is woken
        }
    }

    const size_t max_workers_;
    std::mutex m_;
    std::condition_variable cv_;       // a task was queued, or the pool stops
    std::condition_variable done_cv_;  // a task returned
    std::deque<std::function<void()>> queue_;
    size_t idle_ = 0;  // workers waiting for a task
    bool stop_ = false;
    bool cannot_start_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace md
