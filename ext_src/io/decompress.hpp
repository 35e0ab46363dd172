// Compressed inputs: recognising gzip, bzip2, xz and zstd data by its first bytes, and a source
// that decompresses an open file on a thread of its own and hands the bytes out in order, as
// read() would hand out those of a plain file. Memory stays bounded: one block of compressed
// input, two blocks of decompressed output and the decoder's own state. Each format's library
// is optional (cmake/codecs.cmake): data of a format the build lacks is recognised all the
// same and raises OSError naming what to install.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace md::io {

enum class Format { plain, gzip, bzip2, xz, zstd, undecided };

// "gzip", "bzip2", "xz", "zstd" (or "plain").
const char* format_name(Format f);

// The formats this build reads, in the order of format_name's list: those whose library it was
// built with.
std::vector<std::string> readable_formats();

// The library that inflates gzip data: "isa-l", "zlib", or "" when the build reads no gzip.
const char* gzip_decoder();

// What to install for a format this build lacks: the development packages, and rebuild.
const char* to_install(Format f);

// Enough leading bytes to tell every format: bzip2's header and its first magic.
constexpr size_t kSniffBytes = 10;

// The format that the first n bytes of an input show. undecided only when more_may_follow and
// the bytes are too few to tell (they start like a compressed header); otherwise a partial
// header is plain. bzip2 needs its level digit and the magic of a block or of the end of the
// stream, so that a text starting with "BZh" stays text.
Format sniff(const void* data, size_t n, bool more_may_follow);

// One decoder. step() decodes from [in, in + in_len) into [out, out + out_len) (out_len > 0);
// in_end says that no input follows. Members, streams and frames that follow one another are
// decoded as one; zero bytes after one are padding (as gzip takes them; xz allows padding in
// fours). A decoder may hold input back (need_input, consuming nothing) until a header is whole.
struct Codec {
    enum Status {
        progress,    // consumed or produced something, or changed state: call again
        need_input,  // no progress without more input (at the end of the input: cut short)
        end,         // the data is complete
        error,       // damaged: message says how
    };
    struct Result {
        Status status;
        size_t consumed;
        size_t produced;
    };
    virtual ~Codec() = default;
    virtual Result step(const unsigned char* in, size_t in_len, bool in_end, char* out, size_t out_len) = 0;
    // Whether an error is found at the input byte the decoder has reached.
    virtual bool exact_position() const { return true; }
    // Decoded bytes that a check value the decoder has passed covers: the text before it is
    // known sound.
    uint64_t checked = 0;
    // The input offset of `in` at this step, and, for a regular file, a way to read the input
    // again from an offset (the bytes read, 0 at its end).
    uint64_t in_at = 0;
    std::function<size_t(uint64_t, unsigned char*, size_t)> reread;
    std::string message;
};

// Decompresses the input open on fd (never closed here; it must stay open until the source is
// destroyed) on a background thread. head holds the bytes already read from fd, the first of
// the input. The thread reads fd in blocks of `block` bytes (waiting on a pipe in slices of
// 100 ms, so that a stop is seen) and fills a ring of kSlots buffers of `block` bytes each: one
// filled while the reader copies out of the other.
class DecompressSource {
public:
    static constexpr int kSlots = 2;

    // on_wait runs on the reading thread every 100 ms while read() waits for data; it may
    // throw (to end the call on a signal), and the source then stays safe to destroy. Throws
    // OsFailure with err 0, naming what to install, when this build reads no such data.
    // counter, when given, has every compressed byte read from fd (after head) added to it.
    DecompressSource(Format format, int fd, std::string path, const char* head, size_t head_len, size_t block,
                     bool pollable, std::function<void()> on_wait, std::atomic<uint64_t>* counter = nullptr);
    ~DecompressSource();
    DecompressSource(const DecompressSource&) = delete;
    DecompressSource& operator=(const DecompressSource&) = delete;

    // Copies up to cap decompressed bytes to dst; waits only when none is ready. 0 at the end of
    // the data (also where a cut-short stream ends). Throws the decompressing thread's
    // failure (OsFailure: a failed read, or with err 0 damaged data, its message naming the
    // format and the damage) once the bytes decoded before the failure are taken, and again on every later call.
    size_t read(char* dst, size_t cap);

    // Decodes on, dropping the text, until every byte read() has handed out is covered by a
    // check value (the end of a gzip member, a bzip2 block or stream, an xz stream, a zstd
    // frame) or the data ends; throws the failure found on the way (damage) as read() would.
    // For the reader whose text failed to parse: damage that decoded to wrong text is then
    // named as damage. Returns when the text handed out is sound (or cut short).
    void confirm_sound();

    Format format() const { return format_; }

private:
    void run();
    void produce();
    bool fill_input();
    bool wait_readable();
    char* take_free_slot();
    void publish(size_t len);
    void note_checked();
    [[noreturn]] void damaged(const std::string& what) const;

    const Format format_;
    const int fd_;
    const std::string path_;
    const size_t block_;
    const bool pollable_;
    const std::function<void()> on_wait_;
    std::atomic<uint64_t>* const counter_;
    std::unique_ptr<Codec> codec_;

    // compressed input, the decompressing thread's alone
    std::unique_ptr<unsigned char[]> in_;
    size_t in_cap_ = 0;
    size_t in_pos_ = 0, in_end_ = 0;
    bool in_eof_ = false;
    uint64_t in_offset_ = 0;  // file offset of in_[0]

    // the ring: slots head_ .. head_ + ready_ - 1 are the reader's, the others the thread's
    std::unique_ptr<char[]> slot_data_[kSlots];
    size_t slot_len_[kSlots] = {};
    size_t head_ = 0;              // reader's slot
    size_t head_pos_ = 0;          // bytes of it taken (reader only)
    uint64_t handed_ = 0;          // decoded bytes read() has handed out (reader only)
    uint64_t checked_ = 0;         // decoded bytes covered by a check value the decoder has passed
    uint64_t thread_checked_ = 0;  // the same, the decompressing thread's copy
    int ready_ = 0;
    bool done_ = false;              // the thread has published its last slot
    std::atomic<bool> stop_{false};  // set by the destructor; the thread checks it between steps
    std::exception_ptr failure_;
    std::mutex m_;
    std::condition_variable data_cv_;  // a slot published, or done_
    std::condition_variable room_cv_;  // a slot given back, or stop_
    std::thread thread_;
};

}  // namespace md::io
