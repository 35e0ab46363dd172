// The boundary with the interpreter: the module's failure types, the C locale of a call,
// signals and progress text while the call runs without the interpreter lock, and the wrappers
// that turn the failures into Python exceptions.
// Invariant: no Python header is needed here; only python_call.cpp and module.cpp touch the
// interpreter's API.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace md {

// An operating-system call failed on a path: raised as the matching OSError subclass. With err
// 0 the input's data is damaged (compressed data that does not decode): OSError with no errno,
// message as strerror and the path as filename, as Python's gzip and bz2 modules raise it.
struct OsFailure {
    OsFailure(int e, std::string p, std::string m = {}) : err(e), path(std::move(p)), message(std::move(m)) {}
    int err;
    std::string path;
    std::string message;  // with err 0 only
};

// A Python exception is set in the thread state (a signal handler raised, a progress write
// failed); it is re-raised at the module boundary.
struct PyErrPending {};

// The caller asked the call to stop (its cancel flag is set): raised as KeyboardInterrupt.
struct Cancelled {};

// A ValueError whose text quotes file names or input bytes, which need not be UTF-8.
struct ValueFailure {
    std::string message;
};

[[noreturn]] inline void fail_value(const std::string& message) { throw ValueFailure{message}; }

// A write that failed while the call was already ending with another error: on the output's
// writer thread before that error, or when the blocks committed before it were written out.
// It is the one raised, since the output then lacks blocks that the other error would leave.
extern thread_local std::unique_ptr<OsFailure> t_late_write_failure;

[[noreturn]] inline void fail_line(const std::string& path, uint64_t line_no, const std::string& what) {
    fail_value(path + ":" + std::to_string(line_no) + ": " + what);
}

// The C locale for the calling thread for the length of a call: numbers read and formatted
// with a decimal point, whatever the caller did with locale.setlocale.
class LocaleScope {
public:
    LocaleScope() {
        static const locale_t c_loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
        prev_ = c_loc ? uselocale(c_loc) : locale_t(0);
    }
    ~LocaleScope() {
        if (prev_) uselocale(prev_);
    }
    LocaleScope(const LocaleScope&) = delete;
    LocaleScope& operator=(const LocaleScope&) = delete;

private:
    locale_t prev_;
};

// What a call that runs without the interpreter lock needs from the interpreter.
class Interp {
public:
    // cancel, when given, is a flag that another thread may set to stop the call.
    explicit Interp(bool main_thread, const std::atomic<bool>* cancel = nullptr)
        : main_thread_(main_thread), cancel_(cancel) {
        now(last_);
    }

    // Checks for a pending signal (or the cancel flag) at most every 50 ms; cheap enough for
    // every read block.
    void poll_signals() {
        if (!main_thread_ && !cancel_) return;
        timespec t;
        now(t);
        const int64_t ms = (t.tv_sec - last_.tv_sec) * 1000 + (t.tv_nsec - last_.tv_nsec) / 1000000;
        if (ms >= 50) check_signals();
    }

    // Runs the Python signal handlers; a handler that raises (KeyboardInterrupt) ends the call,
    // and so does a set cancel flag.
    void check_signals();

    // Writes text to sys.stdout or sys.stderr and flushes it.
    void write(const char* stream_name, const std::string& text);

private:
    static void now(timespec& t) { clock_gettime(CLOCK_MONOTONIC_COARSE, &t); }

    const bool main_thread_;                 // only the main thread runs Python's signal handlers
    const std::atomic<bool>* const cancel_;  // null: the call cannot be cancelled
    timespec last_;                          // when signals were last checked
};

// Starts a thread of the call's own with every signal blocked, so that signals reach the
// interpreter's threads and a system call there is never interrupted.
template <class F>
std::thread start_quiet_thread(F&& body) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        std::thread t(std::forward<F>(body));
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return t;
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
}

// Raises a ValueFailure as ValueError, its text decoded as os.fsdecode decodes a path, so
// that bytes which are not UTF-8 survive (as in OSError.filename). Holds the interpreter lock.
void guarded(const std::function<void()>& body);

// Runs body(interp) without the interpreter lock, under the C locale, and turns the module's
// own failures into Python exceptions. Standard exceptions pass to the binding layer.
void run_call(const std::function<void(Interp&)>& body, const std::atomic<bool>* cancel = nullptr);

}  // namespace md
