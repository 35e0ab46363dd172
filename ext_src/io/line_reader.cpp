// The line reader's file side: opening, reading blocks, waiting on pipes, and reading gzip,
// bzip2 and xz data through a decompressing source, which the first bytes of a file call for.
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
    decompressed_.reset();  // its thread reads fd_
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// A pipe may keep us waiting: wait in short slices so that Ctrl-C is seen.
void wait_readable(Interp& interp, int fd) {
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, 100);
        if (r > 0) return;
        if (r < 0 && errno != EINTR) return;  // read() reports the error
        interp.check_signals();
    }
}

}  // namespace

int open_input(Interp& interp, const std::string& path, bool missing_ok) {
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno == EINTR) {
            interp.check_signals();
            continue;
        }
        if (missing_ok && (errno == ENOENT || errno == ENOTDIR)) return -1;
        throw OsFailure{errno, path};
    }
}

size_t read_some(Interp& interp, int fd, bool pollable, const std::string& path, char* dst, size_t cap) {
    for (;;) {
        if (pollable) wait_readable(interp, fd);
        const ssize_t r = ::read(fd, dst, cap);
        if (r >= 0) return size_t(r);
        if (errno == EINTR) {
            interp.check_signals();
            continue;
        }
        if (errno == EAGAIN) continue;
        throw OsFailure{errno, path};
    }
}

bool LineReader::open(const std::string& path, bool missing_ok) {
    path_ = path;
    fd_ = open_input(interp_, path, missing_ok);
    if (fd_ < 0) return false;
    struct stat st;
    pollable_ = ::fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode);
    cap_ = kReadBlock;
    buf_.reset(new char[cap_ + kSlack]());
    return true;
}

bool LineReader::fill() {
    if (eof_) return false;
    if (buf_.use_count() > 1) {
        // lent: its bytes stay as they are, and the unread ones go on in another buffer
        std::shared_ptr<char[]> next = spare_buffer();
        if (end_ > pos_) std::memcpy(next.get(), buf_.get() + pos_, end_ - pos_);
        lent_.push_back(std::move(buf_));
        buf_ = std::move(next);
        end_ -= pos_;
        pos_ = 0;
    } else if (pos_ == end_) {
        pos_ = end_ = 0;
    } else if (pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    if (end_ == cap_) grow();  // not reached: a line that fills the buffer is taken in pieces
    interp_.poll_signals();
    size_t n;
    if (decompressed_) {
        n = decompressed_->read(buf_.get() + end_, cap_ - end_);
    } else {
        n = read_file(buf_.get() + end_, cap_ - end_);
        if (!sniffed_) n = first_read(n);
    }
    if (n == 0) {
        eof_ = true;
        return false;
    }
    end_ += n;
    return true;
}

bool LineReader::ends_ahead() {
#if MD_FAST_TAIL_PEEK
    if (decompressed_ || pollable_ || eof_) return true;  // read on and cut back instead
    off_t off = ::lseek(fd_, 0, SEEK_CUR);
    if (off < 0) return true;
    if (!ahead_) ahead_.reset(new char[kReadBlock]);
    uint64_t scanned = 0;
    for (;;) {
        interp_.poll_signals();
        const ssize_t r = ::pread(fd_, ahead_.get(), kReadBlock, off);
        if (r < 0) {
            if (errno == EINTR) {
                interp_.check_signals();
                continue;
            }
            throw OsFailure{errno, path_};
        }
        if (r == 0) break;
        if (std::memchr(ahead_.get(), '\n', size_t(r))) return true;
        off += r;
        scanned += uint64_t(r);
    }
    // No line feed follows: the line is the unfinished last one, and the input ends before it.
    if (counter_) counter_->fetch_add(scanned, std::memory_order_relaxed);
    pos_ = end_;
    eof_ = true;
    return false;
#else
    return true;
#endif
}

void LineReader::grow() {
    std::shared_ptr<char[]> bigger(new char[cap_ * 2 + kSlack]());
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ *= 2;
    lent_.clear();  // spares of the old size; those still held elsewhere stay with their holders
}

std::shared_ptr<char[]> LineReader::spare_buffer() {
    for (size_t k = 0; k < lent_.size(); ++k) {
        if (lent_[k].use_count() == 1) {
            std::swap(lent_[k], lent_.back());
            std::shared_ptr<char[]> spare = std::move(lent_.back());
            lent_.pop_back();
            return spare;
        }
    }
    return std::shared_ptr<char[]>(new char[cap_ + kSlack]());
}

bool LineReader::take_view(uint64_t n, size_t max, const char*& p, const char*& e,
                           std::shared_ptr<const char[]>& block) {
    if (resumed_) return false;
    uint64_t left = n;
    size_t scanned = 0;  // bytes after pos_ whose line feeds are counted in n - left
    for (;;) {
        const char* const start = buf_.get() + pos_;
        scanned = size_t(skip_lfs(start + scanned, buf_.get() + end_, left) - start);
        if (scanned > max) return false;
        if (left == 0) {
            p = start;
            e = start + scanned;
            pos_ += scanned;
            line_no_ += n;
            had_lf_ = true;
            block = buf_;
            return true;
        }
        if (pos_ == 0 && end_ == cap_) return false;  // more than a buffer holds
        if (!fill()) return false;                    // the input ends among them
    }
}

size_t LineReader::read_file(char* dst, size_t cap) {
    const size_t r = read_some(interp_, fd_, pollable_, path_, dst, cap);
    if (counter_) counter_->fetch_add(uint64_t(r), std::memory_order_relaxed);
    return r;
}

size_t LineReader::first_read(size_t n) {
    // Nothing was taken yet: the n bytes start the buffer. A pipe may give the first bytes a
    // few at a time, so read on while they could still start a compressed header.
    sniffed_ = true;
    bool at_end = n == 0;
    io::Format format;
    while ((format = io::sniff(buf_.get(), n, !at_end)) == io::Format::undecided) {
        if (n == cap_) {
            end_ = n;
            grow();
            end_ = 0;
        }
        const size_t r = read_file(buf_.get() + n, cap_ - n);
        at_end = r == 0;
        n += r;
    }
    if (format == io::Format::plain) return n;
    decompressed_.reset(new io::DecompressSource(
        format, fd_, path_, buf_.get(), n, kReadBlock, pollable_, [this] { interp_.check_signals(); }, counter_));
    return decompressed_->read(buf_.get() + end_, cap_ - end_);
}

}  // namespace md
