// The line reader's file side: opening, reading blocks, waiting on pipes.
// Invariant: buf_[pos_, end_) is the input not yet taken, and kSlack zeroed bytes follow the
// buffer's capacity.
#include "line_reader.hpp"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace md {

#ifndef MD_READ_BLOCK
#define MD_READ_BLOCK (1 << 20)
#endif

constexpr size_t kReadBlock = MD_READ_BLOCK;

static_assert(kReadBlock >= 1, "buffers need room for one byte");

LineReader::~LineReader() {
    if (fd_ >= 0) ::close(fd_);
}

bool LineReader::open(const std::string& path, bool missing_ok) {
    path_ = path;
    for (;;) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ >= 0) break;
        if (errno == EINTR) {
            interp_.check_signals();
            continue;
        }
        if (missing_ok && (errno == ENOENT || errno == ENOTDIR)) return false;
        throw OsFailure{errno, path_};
    }
    struct stat st;
    pollable_ = ::fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode);
    cap_ = kReadBlock;
    buf_.reset(new char[cap_ + kSlack]());
    return true;
}

bool LineReader::fill() {
    if (eof_) return false;
    if (pos_ == end_) {
        pos_ = end_ = 0;
    } else if (pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    if (end_ == cap_) {
        std::unique_ptr<char[]> bigger(new char[cap_ * 2 + kSlack]());
        std::memcpy(bigger.get(), buf_.get(), end_);
        buf_ = std::move(bigger);
        cap_ *= 2;
    }
    interp_.poll_signals();
    for (;;) {
        if (pollable_) wait_readable();
        const ssize_t r = ::read(fd_, buf_.get() + end_, cap_ - end_);
        if (r > 0) {
            end_ += size_t(r);
            return true;
        }
        if (r == 0) {
            eof_ = true;
            return false;
        }
        if (errno == EINTR) {
            interp_.check_signals();
            continue;
        }
        if (errno == EAGAIN) continue;
        throw OsFailure{errno, path_};
    }
}

void LineReader::wait_readable() {
    for (;;) {
        pollfd pfd{fd_, POLLIN, 0};
        const int r = ::poll(&pfd, 1, 100);
        if (r > 0) return;
        if (r < 0 && errno != EINTR) return;  // read() reports the error
        interp_.check_signals();
    }
}

}  // namespace md
