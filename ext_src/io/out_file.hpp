// The output file: bytes written through a bounded buffer, which a thread of the call's own
// writes to a regular file while the call reads on, or which a compressor (compress.hpp) takes
// once they are committed.
// Invariant: what is written after the last commit() is provisional and rewind() cuts it back,
// so a file only ever keeps committed blocks once the call ends, on success or on error.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <unistd.h>
#include <cerrno>

namespace md {

namespace io {
class Compressor;
enum class Format;
}  // namespace io

// A buffer of output bytes.
struct Block {
    std::unique_ptr<char[]> data;
    size_t cap = 0;
};

class FileWriter;

// Output file written through a bounded buffer. What is written after the last commit() is
// provisional: rewind() cuts it back, also when part of it has already reached the file.
class OutFile {
public:
    OutFile();
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    ~OutFile();

    // Opens path without truncating it, so that a call whose second output fails to open has
    // changed nothing; truncate() follows once every output of the call is open.
    void open(const std::string& path);

    // As open(path), the output compressed as format (zstd, gzip or xz; writable_format has
    // checked it) at level. Only committed bytes are compressed: provisional ones stay in memory
    // until the commit, as for a pipe.
    void open(const std::string& path, io::Format format, int level);

    // Opens an existing regular file to be written on in place (resume_at follows), as an update
    // does: a symbolic link is not followed, nothing is created, and anything but a regular file
    // (a FIFO, a device) is refused without waiting on it, so that a name in a folder others can
    // write to never leads the write to a file elsewhere.
    void open_in_place(const std::string& path);
    void open_in_place(const std::string& path, io::Format format, int level);

    // A place where the file may be cut back to and written on from: its offset once every
    // committed byte is in it. A compressed output ends its frame, member or stream there.
    uint64_t cut_point();

    void truncate();

    // For a merge that goes on from a saved state: cuts the file back to offset and writes on
    // from there, as if the bytes before it had been written and committed by this call. The
    // file must be a regular file at least offset bytes long.
    void resume_at(uint64_t offset);

    // An output that opened while another failed: close it, and remove it if this call made it.
    void discard() noexcept;

    void put(const char* p, size_t n) {
        if (n <= buf_.cap - len_) {
            std::memcpy(buf_.data.get() + len_, p, n);
            len_ += n;
            return;
        }
        put_slow(p, n);
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    void put_char(char c) {
        if (len_ == buf_.cap) make_room(1);
        buf_.data[len_++] = c;
    }
    void line(std::string_view s) {
        put(s);
        put_char('\n');
    }

    // Room for n bytes at the end of the buffer, to format into; advance() takes what was used.
    char* room(size_t n) {
        if (n > buf_.cap - len_) make_room(n);
        return buf_.data.get() + len_;
    }
    void advance(size_t n) { len_ += n; }

    uint64_t tell() const { return file_off_ + len_; }
    void commit() { committed_ = tell(); }
    void rollback() { rewind(committed_); }

    // Drops everything written after pos (pos is at or after the last commit).
    void rewind(uint64_t pos) {
        if (pos >= file_off_) {
            len_ = size_t(pos - file_off_);
            return;
        }
        // Only a plain regular file receives provisional bytes (make_room), so it can be cut back,
        // once the writer has written what it holds.
        settle();
        len_ = 0;
        if (::ftruncate(fd_, off_t(pos)) != 0 || ::lseek(fd_, off_t(pos), SEEK_SET) < 0) fail(errno);
        file_off_ = pos;
        // the held bytes that left the buffer are cut back with the file
        if (hold_ && pos < hold_pos_) give_up_hold();
        if (hold_ && pos - hold_pos_ < held_.size()) held_.resize(size_t(pos - hold_pos_));
    }

    // Keeps what is written from pos (at or after the last commit), up to limit bytes, until
    // hold_off(), so that held_since() can hand it out: the restart check's copy of a frame as it
    // is written. Bytes that leave the buffer meanwhile are kept aside (keep_held); once the
    // bytes held would pass limit, the hold is given up and its memory let go, so that a frame
    // too large to be held costs no more than limit.
    void hold_from(uint64_t pos, size_t limit) {
        held_.clear();
        hold_pos_ = pos;
        hold_limit_ = limit;
        hold_ = pos >= file_off_;  // bytes already gone from the buffer cannot be held
    }
    void hold_off() {
        hold_ = false;
        std::string().swap(held_);
    }
    // Moves the bytes from the hold's start to tell() into out, when they are all held (the hold
    // not given up, at most its limit); the hold then ends.
    bool held_since(uint64_t pos, std::string& out);

    // Writes everything and closes; a failure raises OSError.
    void close();

    // After an error: the committed blocks reach the file, the provisional rest does not.
    void abandon() noexcept;

private:
    [[noreturn]] void fail(int err);

    // Waits for the writer thread to write what it holds, so that the file may be written,
    // cut back or closed from this thread; raises the error of a failed write.
    void settle();

    void write_all(const char* p, size_t n);

    // The committed bytes at the buffer's start go to the file (or compressor); the rest stays.
    void write_committed();

    // Provisional bytes may go to the file: a plain regular file, which can be cut back.
    bool direct() const { return regular_ && !compressor_; }

    // The buffer's first n bytes leave it: those of them that are held go to held_, or the hold
    // is given up when they would take it past its limit.
    void keep_held(size_t n);
    void give_up_hold();

    // Sends the whole buffer to a regular file, provisional bytes included, and leaves room for
    // n bytes. With the writer thread the buffer is handed over and another one taken; when the
    // thread cannot be started, the file is written here.
    void send_all(size_t n);

    // Frees buffer room for n more bytes.
    void make_room(size_t n);

    void put_slow(const char* p, size_t n);
    // The compressor of the file just opened; when it cannot be made, the file is discarded.
    void compress(io::Format format, int level);

    int fd_ = -1;
    std::string path_;
    bool created_ = false;                        // this call created the file
    bool regular_ = false;                        // a regular file: provisional bytes may be written and cut back
    bool failed_ = false;                         // a write failed; nothing more is written
    bool no_writer_ = false;                      // the writer thread could not be started: write from this thread
    std::unique_ptr<FileWriter> writer_;          // regular files, from the first full buffer on
    std::unique_ptr<io::Compressor> compressor_;  // a compressed output: file offsets count its input
    Block buf_;
    size_t len_ = 0;          // buf_[0, len_) is not yet written; it starts at file offset file_off_
    uint64_t file_off_ = 0;   // bytes handed to the file or to the writer thread
    uint64_t committed_ = 0;  // offset up to which the content is final
    bool hold_ = false;       // hold_from(): the bytes from hold_pos_ are kept for held_since()
    uint64_t hold_pos_ = 0;
    size_t hold_limit_ = 0;
    std::string held_;  // the held bytes that left the buffer: [hold_pos_, hold_pos_ + held_.size())
};

}  // namespace md
