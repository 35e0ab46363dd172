// The output file's slow paths and its writer thread (see out_file.hpp for the contract).
// Invariant: at most kWriterBlocks buffers besides the owner's exist, so memory stays bounded
// and a fast reader waits for the disk.
#include "out_file.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../python_call.hpp"
#include "compress.hpp"

namespace md {

#ifndef MD_OUT_BUFFER
#define MD_OUT_BUFFER (1 << 20)
#endif

constexpr size_t kOutBuffer = MD_OUT_BUFFER;

static_assert(kOutBuffer >= 1, "buffers need room for one byte");

// Writes blocks to a regular file on a thread of its own, in the order they are handed over,
// so that the kernel's copy into the page cache overlaps the reading of the next input. At most
// kWriterBlocks blocks besides the owner's exist, so memory stays bounded and a fast reader
// waits for the disk. After a failed write nothing more is written; the error
// waits for the owner.
constexpr size_t kWriterBlocks = 4;

class FileWriter {
public:
    // Throws std::system_error when the thread cannot start.
    explicit FileWriter(int fd) : fd_(fd), thread_(start_quiet_thread([this] { run(); })) {}
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    ~FileWriter() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    // Queues b.data[0, n) and puts an empty block in b; waits while every block is in flight.
    // Returns the errno of a failed earlier write instead: b is then left empty or unwritten.
    int hand_over(Block& b, size_t n) {
        std::unique_lock<std::mutex> lock(m_);
        if (err_) return err_;
        Block next;
        if (free_count_ == 0 && made_ < kWriterBlocks) {
            lock.unlock();
            next = Block{std::unique_ptr<char[]>(new char[kOutBuffer]), kOutBuffer};  // before b is queued
            lock.lock();
            ++made_;
        } else {
            // Every block is made: wait for one to come back.
            cv_.wait(lock, [&] { return free_count_ > 0 || err_; });
            if (err_) return err_;
            next = std::move(free_[--free_count_]);
        }
        jobs_[(head_ + queued_) % kWriterBlocks] = Job{std::move(b), n};
        ++queued_;
        b = std::move(next);
        cv_.notify_all();
        return 0;
    }

    // Waits until everything handed over is written, or a write failed; returns its errno or 0.
    int drain() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return queued_ == 0 || err_; });
        return err_;
    }

private:
    struct Job {
        Block block;
        size_t n = 0;
    };

    void run() {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            cv_.wait(lock, [&] { return queued_ > 0 || stop_; });
            if (queued_ == 0) return;
            Job& job = jobs_[head_];
            const bool skip = err_ != 0;
            lock.unlock();
            const int err = skip ? 0 : write_fully(job.block.data.get(), job.n);
            lock.lock();
            if (err && !err_) err_ = err;
            free_[free_count_++] = std::move(job.block);
            head_ = (head_ + 1) % kWriterBlocks;
            --queued_;
            cv_.notify_all();
        }
    }

    int write_fully(const char* p, size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            p += w;
            n -= size_t(w);
        }
        return 0;
    }

    const int fd_;
    std::mutex m_;
    std::condition_variable cv_;  // jobs, free blocks and errors all change under m_
    // The blocks besides the owner's: queued ones (a ring, the one being written at head_)
    // and free ones. No allocation after the first kWriterBlocks hand-overs.
    Job jobs_[kWriterBlocks];
    size_t head_ = 0;
    size_t queued_ = 0;
    Block free_[kWriterBlocks];
    size_t free_count_ = 0;
    size_t made_ = 0;  // blocks made here
    bool stop_ = false;
    int err_ = 0;         // errno of the first failed write
    std::thread thread_;  // last: it starts once the rest is set up
};

void OutFile::open(const std::string& path) {
    path_ = path;
    for (;;) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            created_ = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno != EEXIST) throw OsFailure{errno, path_};
        // It exists (or is a link): open it as it is; O_CREAT follows a dangling link.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0) break;
        if (errno != EINTR) throw OsFailure{errno, path_};
    }
    struct stat st;
    regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    buf_ = Block{std::unique_ptr<char[]>(new char[kOutBuffer]), kOutBuffer};
}

void OutFile::open_in_place(const std::string& path) {
    path_ = path;
    do {
        fd_ = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        if (errno == ELOOP) throw OsFailure{0, path_, "is a symbolic link, which an update does not write through"};
        // ENXIO: a FIFO without a reader, a device without its hardware.
        if (errno == ENXIO) throw OsFailure{0, path_, "is not a regular file, which an update does not write to"};
        throw OsFailure{errno, path_};
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw OsFailure{0, path_, "is not a regular file, which an update does not write to"};
    }
    // O_NONBLOCK only kept the open from waiting on a FIFO; a regular file is written as usual.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        throw OsFailure{err, path_};
    }
    created_ = false;
    regular_ = true;
    buf_ = Block{std::unique_ptr<char[]>(new char[kOutBuffer]), kOutBuffer};
}

void OutFile::open_in_place(const std::string& path, io::Format format, int level) {
    open_in_place(path);
    compress(format, level);
}

void OutFile::open(const std::string& path, io::Format format, int level) {
    open(path);
    compress(format, level);
}

void OutFile::compress(io::Format format, int level) {
    try {
        compressor_ = io::Compressor::make(format, level, fd_, path_);
    } catch (...) {
        discard();
        throw;
    }
}

uint64_t OutFile::cut_point() {
    if (!compressor_) return tell();
    if (fd_ < 0) return 0;
    write_committed();
    try {
        return compressor_->cut();
    } catch (...) {
        failed_ = true;
        throw;
    }
}

void OutFile::write_committed() {
    const size_t final_len = committed_ > file_off_ ? size_t(std::min<uint64_t>(committed_ - file_off_, len_)) : 0;
    if (final_len == 0) return;
    keep_held(final_len);
    write_all(buf_.data.get(), final_len);
    std::memmove(buf_.data.get(), buf_.data.get() + final_len, len_ - final_len);
    len_ -= final_len;
}

void OutFile::truncate() {
    if (fd_ < 0 || !regular_ || created_) return;
    // An empty file is left alone: ext4 writes back a file truncated to zero when it is
    // closed, which would cost a whole synchronous write of the output.
    struct stat st;
    if (::fstat(fd_, &st) == 0 && st.st_size == 0) return;
    if (::ftruncate(fd_, 0) != 0) fail(errno);
}

void OutFile::resume_at(uint64_t offset) {
    if (fd_ < 0) return;
    struct stat st;
    if (::fstat(fd_, &st) != 0) fail(errno);
    if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) < offset) fail(ESPIPE);
    if (::ftruncate(fd_, off_t(offset)) != 0 || ::lseek(fd_, off_t(offset), SEEK_SET) < 0) fail(errno);
    file_off_ = committed_ = offset;
    len_ = 0;
    if (compressor_) compressor_->restart_at(offset);
}

void OutFile::discard() noexcept {
    if (fd_ < 0) return;
    compressor_.reset();
    ::close(fd_);
    fd_ = -1;
    if (created_) ::unlink(path_.c_str());
}

void OutFile::close() {
    if (fd_ < 0) return;
    settle();
    write_all(buf_.data.get(), len_);
    len_ = 0;
    writer_.reset();
    if (compressor_) {
        try {
            compressor_->cut();
        } catch (...) {
            failed_ = true;
            throw;
        }
        compressor_.reset();
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw OsFailure{errno, path_};
}

void OutFile::abandon() noexcept {
    if (fd_ < 0) return;
    if (writer_ && !failed_) {
        if (const int err = writer_->drain()) {
            failed_ = true;
            // Found only now, while the call ends with another error that came after it.
            if (!t_late_write_failure) t_late_write_failure.reset(new OsFailure{err, path_});
        }
    }
    if (!failed_) {
        try {
            rollback();
            write_all(buf_.data.get(), len_);
            // The committed part ends as a whole frame, member or stream.
            if (compressor_) compressor_->cut();
        } catch (const OsFailure& f) {
            if (!t_late_write_failure) t_late_write_failure.reset(new OsFailure(f));
        } catch (...) {
        }
    }
    writer_.reset();
    compressor_.reset();
    ::close(fd_);
    fd_ = -1;
}

[[noreturn]] void OutFile::fail(int err) {
    failed_ = true;
    throw OsFailure{err, path_};
}

void OutFile::settle() {
    if (!writer_) return;
    if (const int err = writer_->drain()) fail(err);
}

void OutFile::write_all(const char* p, size_t n) {
    if (compressor_) {
        try {
            compressor_->write(p, n);
        } catch (...) {
            failed_ = true;
            throw;
        }
        file_off_ += n;
        return;
    }
    while (n > 0) {
        const ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        p += w;
        n -= size_t(w);
        file_off_ += uint64_t(w);
    }
}

void OutFile::keep_held(size_t n) {
    if (!hold_) return;
    const uint64_t from = std::max(hold_pos_, file_off_);
    const uint64_t end = file_off_ + n;
    if (end <= from) return;
    const size_t size = size_t(end - from);
    if (size > hold_limit_ - held_.size()) {
        give_up_hold();
        return;
    }
    const size_t need = held_.size() + size;
    if (need > held_.capacity()) {
        // The smallest of the limit, its half, its quarter ... (rounded up) that takes need: the
        // copy made on growing then holds at most half the limit, and growing never passes the
        // limit (doubling from 0.99 of it would copy that much into twice as much).
        size_t cap = hold_limit_;
        while (cap > kOutBuffer && cap - cap / 2 >= need) cap -= cap / 2;
        held_.reserve(cap);
    }
    held_.append(buf_.data.get() + (from - file_off_), size);
}

void OutFile::give_up_hold() {
    hold_ = false;
    std::string().swap(held_);
}

bool OutFile::held_since(uint64_t pos, std::string& out) {
    const uint64_t end = tell();
    if (!hold_ || pos < hold_pos_ || pos > end || end - pos > hold_limit_) return false;
    if (pos < file_off_) {
        // held_ holds [hold_pos_, file_off_), the buffer the rest
        out = std::move(held_);
        out.erase(0, size_t(pos - hold_pos_));
        out.append(buf_.data.get(), len_);
    } else {
        out.assign(buf_.data.get() + (pos - file_off_), size_t(end - pos));
    }
    give_up_hold();
    return true;
}

void OutFile::send_all(size_t n) {
    keep_held(len_);
    const size_t min_cap = std::max(kOutBuffer, n);
    if (!writer_ && !no_writer_) {
        try {
            writer_.reset(new FileWriter(fd_));
        } catch (const std::system_error&) {
            no_writer_ = true;
        }
    }
    if (writer_) {
        const size_t len = len_;
        if (const int err = writer_->hand_over(buf_, len)) fail(err);
        file_off_ += len;
    } else {
        write_all(buf_.data.get(), len_);
    }
    len_ = 0;
    if (buf_.cap < min_cap) buf_ = Block{std::unique_ptr<char[]>(new char[min_cap]), min_cap};
}

void OutFile::make_room(size_t n) {
    if (direct()) {
        // The provisional tail goes to the file too; rewind() can cut a regular file back.
        send_all(n);
        return;
    }
    // Write the committed bytes; the provisional tail stays in memory.
    write_committed();
    if (n <= buf_.cap - len_) return;
    // A pipe, a device or a compressed output cannot be cut back: hold the provisional block in memory.
    size_t cap = buf_.cap;
    while (cap - len_ < n) cap *= 2;
    std::unique_ptr<char[]> bigger(new char[cap]);
    std::memcpy(bigger.get(), buf_.data.get(), len_);
    buf_ = Block{std::move(bigger), cap};
}

void OutFile::put_slow(const char* p, size_t n) {
    if (direct()) {
        // A large run of lines: fill and send whole buffers.
        while (n > buf_.cap - len_) {
            const size_t take = buf_.cap - len_;
            std::memcpy(buf_.data.get() + len_, p, take);
            len_ += take;
            p += take;
            n -= take;
            send_all(1);
        }
    } else {
        make_room(n);
    }
    std::memcpy(buf_.data.get() + len_, p, n);
    len_ += n;
}

OutFile::OutFile() = default;
OutFile::~OutFile() { abandon(); }

}  // namespace md
