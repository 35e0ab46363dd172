// The three decoders behind one step function, and the thread that drives them: it reads the
// compressed input, decodes into the ring and publishes each filled slot; the reading thread
// copies out of the ring. Whatever stops the decoding (the end, a cut-short stream, damage, a
// failed read) comes after every byte decoded before it.

#include "decompress.hpp"

#include "../python_call.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include <bzlib.h>
#include <lzma.h>
#include <poll.h>
#include <unistd.h>
#include <zlib.h>

namespace md::io {

const char* format_name(Format f) {
    switch (f) {
        case Format::gzip:
            return "gzip";
        case Format::bzip2:
            return "bzip2";
        case Format::xz:
            return "xz";
        default:
            return "plain";
    }
}

namespace {

enum class Match { no, partial, full };

// p[0, n) against a header of len bytes: byte k must equal magic[k], or be a level digit
// '1'..'9' where digit[k] is set.
Match match(const unsigned char* p, size_t n, const unsigned char* magic, const bool* digit, size_t len) {
    const size_t k_end = std::min(n, len);
    for (size_t k = 0; k < k_end; ++k) {
        const bool ok = digit && digit[k] ? p[k] >= '1' && p[k] <= '9' : p[k] == magic[k];
        if (!ok) return Match::no;
    }
    return n >= len ? Match::full : Match::partial;
}

}  // namespace

Format sniff(const void* data, size_t n, bool more_may_follow) {
    const auto* p = static_cast<const unsigned char*>(data);
    static const unsigned char gz[] = {0x1f, 0x8b};
    static const unsigned char xz[] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
    // "BZh", the level, then the magic of the first block (the digits of pi) or, for a stream
    // of no data, of the end of the stream (those of the square root of pi).
    static const unsigned char bz_block[] = {'B', 'Z', 'h', 0, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
    static const unsigned char bz_end[] = {'B', 'Z', 'h', 0, 0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
    static const bool bz_digit[] = {false, false, false, true, false, false, false, false, false, false};
    static_assert(sizeof bz_block == kSniffBytes, "the longest header is the sniffed length");

    const Match m[4] = {match(p, n, gz, nullptr, sizeof gz), match(p, n, xz, nullptr, sizeof xz),
                        match(p, n, bz_block, bz_digit, sizeof bz_block), match(p, n, bz_end, bz_digit, sizeof bz_end)};
    if (m[0] == Match::full) return Format::gzip;
    if (m[1] == Match::full) return Format::xz;
    if (m[2] == Match::full || m[3] == Match::full) return Format::bzip2;
    if (more_may_follow) {
        for (Match x : m)
            if (x == Match::partial) return Format::undecided;
    }
    return Format::plain;
}

// One decoder. step() decodes from [in, in + in_len) into [out, out + out_len) (out_len > 0);
// in_end says that no input follows. Members and streams that follow one another are decoded
// as one; zero bytes after one are padding (as gzip takes them; xz allows padding in fours).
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
    std::string message;
};

namespace {

// After a member or stream: skips zero padding and looks at what follows, which must start
// another of the same format (`what`, e.g. "a gzip member"). *start says that it does; the
// result's status tells the step otherwise.
Codec::Result next_member(const unsigned char* in, size_t in_len, bool in_end, Format format, const char* what,
                          uint64_t done, std::string& message, bool* start) {
    *start = false;
    size_t k = 0;
    while (k < in_len && in[k] == 0) ++k;
    if (k == in_len) return {k > 0 ? Codec::progress : in_end ? Codec::end : Codec::need_input, k, 0};
    const Format f = sniff(in + k, in_len - k, true);
    if (f == Format::undecided)  // part of a header: the rest is still to come, or cut off
        return {in_end ? Codec::end : k > 0 ? Codec::progress : Codec::need_input, k, 0};
    if (f != format) {
        message = std::string("the data after ") + (format == Format::gzip ? "member " : "stream ") +
                  std::to_string(done) + " is not " + what;
        return {Codec::error, k, 0};
    }
    *start = true;
    return {Codec::progress, k, 0};
}

class GzipCodec final : public Codec {
public:
    GzipCodec() {
        // 16 + 15: a gzip wrapper and the largest window
        const int r = inflateInit2(&z_, 16 + MAX_WBITS);
        if (r == Z_MEM_ERROR) throw std::bad_alloc();
        if (r != Z_OK) throw std::runtime_error("zlib: inflateInit2 failed");
    }
    ~GzipCodec() override { inflateEnd(&z_); }

    Result step(const unsigned char* in, size_t in_len, bool in_end, char* out, size_t out_len) override {
        if (!in_member_) {
            const Result r =
                next_member(in, in_len, in_end, Format::gzip, "a gzip member", members_, message, &in_member_);
            if (in_member_) inflateReset(&z_);
            return r;
        }
        // zlib counts in uInt; a step takes at most a read block of input or of output
        z_.next_in = const_cast<Bytef*>(in);
        z_.avail_in = uInt(std::min<size_t>(in_len, UINT32_MAX));
        z_.next_out = reinterpret_cast<Bytef*>(out);
        z_.avail_out = uInt(std::min<size_t>(out_len, UINT32_MAX));
        const int r = inflate(&z_, Z_NO_FLUSH);
        const size_t consumed = size_t(z_.next_in - in);
        const size_t produced = size_t(reinterpret_cast<char*>(z_.next_out) - out);
        switch (r) {
            case Z_STREAM_END:
                in_member_ = false;
                ++members_;
                return {progress, consumed, produced};
            case Z_OK:
            case Z_BUF_ERROR:
                return {consumed || produced ? progress : need_input, consumed, produced};
            case Z_MEM_ERROR:
                throw std::bad_alloc();
            case Z_NEED_DICT:
                message = "member " + std::to_string(members_ + 1) + " needs a preset dictionary";
                return {error, consumed, produced};
            default:
                message = z_.msg ? z_.msg : "damaged data";
                return {error, consumed, produced};
        }
    }

private:
    z_stream z_{};
    bool in_member_ = true;
    uint64_t members_ = 0;  // complete members
};

class Bzip2Codec final : public Codec {
public:
    Bzip2Codec() { init(); }
    ~Bzip2Codec() override { BZ2_bzDecompressEnd(&s_); }

    Result step(const unsigned char* in, size_t in_len, bool in_end, char* out, size_t out_len) override {
        if (!in_stream_) {
            const Result r =
                next_member(in, in_len, in_end, Format::bzip2, "a bzip2 stream", streams_, message, &in_stream_);
            if (in_stream_) {
                BZ2_bzDecompressEnd(&s_);
                init();
            }
            return r;
        }
        s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
        s_.avail_in = unsigned(std::min<size_t>(in_len, UINT32_MAX));
        s_.next_out = out;
        s_.avail_out = unsigned(std::min<size_t>(out_len, UINT32_MAX));
        const int r = BZ2_bzDecompress(&s_);
        const size_t consumed = size_t(reinterpret_cast<const unsigned char*>(s_.next_in) - in);
        const size_t produced = size_t(s_.next_out - out);
        switch (r) {
            case BZ_STREAM_END:
                in_stream_ = false;
                ++streams_;
                return {progress, consumed, produced};
            case BZ_OK:
                return {consumed || produced ? progress : need_input, consumed, produced};
            case BZ_MEM_ERROR:
                throw std::bad_alloc();
            case BZ_DATA_ERROR_MAGIC:
                message = "bad stream header";
                return {error, consumed, produced};
            case BZ_DATA_ERROR:
                message = "a bad block, or a check value that does not match";
                return {error, consumed, produced};
            default:
                message = "libbz2 error " + std::to_string(r);
                return {error, consumed, produced};
        }
    }

private:
    void init() {
        s_ = bz_stream{};
        const int r = BZ2_bzDecompressInit(&s_, 0, 0);
        if (r == BZ_MEM_ERROR) throw std::bad_alloc();
        if (r != BZ_OK) throw std::runtime_error("libbz2: BZ2_bzDecompressInit failed");
    }

    bz_stream s_{};
    bool in_stream_ = true;
    uint64_t streams_ = 0;  // complete streams
};

#ifndef MD_XZ_THREAD_MEMORY
#define MD_XZ_THREAD_MEMORY (12u << 20)
#endif

class XzCodec final : public Codec {
public:
    XzCodec() { init(); }
    ~XzCodec() override { lzma_end(&s_); }

    Result step(const unsigned char* in, size_t in_len, bool in_end, char* out, size_t out_len) override {
        if (!in_stream_) {
            // Streams one after another, each decoded by a decoder of its own, so that what
            // follows the last one is told from a damaged stream.
            const Result r =
                next_member(in, in_len, in_end, Format::xz, "an xz stream", streams_, message, &in_stream_);
            if (in_stream_) {
                lzma_end(&s_);
                s_ = LZMA_STREAM_INIT;
                init();
            }
            return r;
        }
        s_.next_in = in;
        s_.avail_in = in_len;
        s_.next_out = reinterpret_cast<uint8_t*>(out);
        s_.avail_out = out_len;
        const lzma_ret r = lzma_code(&s_, in_end ? LZMA_FINISH : LZMA_RUN);
        const size_t consumed = size_t(s_.next_in - in);
        const size_t produced = size_t(reinterpret_cast<char*>(s_.next_out) - out);
        switch (r) {
            case LZMA_STREAM_END:
                in_stream_ = false;
                ++streams_;
                return {progress, consumed, produced};
            case LZMA_OK:
                // Without progress but with input left this is the timeout (the workers are busy):
                // only an empty input needs more.
                return {consumed || produced || in_end || in_len > 0 ? progress : need_input, consumed, produced};
            case LZMA_BUF_ERROR:
                return {need_input, consumed, produced};  // cut short
            case LZMA_MEM_ERROR:
                throw std::bad_alloc();
            case LZMA_FORMAT_ERROR:
                message = "bad stream header";
                return {error, consumed, produced};
            case LZMA_OPTIONS_ERROR:
                message = "options this decoder does not support";
                return {error, consumed, produced};
            case LZMA_DATA_ERROR:
                message = "a bad block, or a check value that does not match";
                return {error, consumed, produced};
            default:
                message = "liblzma error " + std::to_string(int(r));
                return {error, consumed, produced};
        }
    }

    // The threaded decoder reads ahead of the bytes it has decoded: a position would mislead.
    bool exact_position() const override { return false; }

private:
    void init() {
        lzma_mt mt{};
        // No fail-fast, so that the bytes before damage are all given out, as the
        // single-threaded decoder does.
        mt.flags = 0;
        mt.threads = 2;
        mt.timeout = 100;  // ms: the thread sees a stop between calls
        // Above this the decoder uses fewer threads (down to the one-thread decoder): two
        // threads on the 3 MiB blocks of `xz -1 -T2` fit, about 14.5 MiB above a plain input.
        mt.memlimit_threading = MD_XZ_THREAD_MEMORY;
        mt.memlimit_stop = UINT64_MAX;
        const lzma_ret r = lzma_stream_decoder_mt(&s_, &mt);
        if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
        if (r != LZMA_OK) throw std::runtime_error("liblzma: lzma_stream_decoder_mt failed");
    }

    lzma_stream s_ = LZMA_STREAM_INIT;
    bool in_stream_ = true;
    uint64_t streams_ = 0;  // complete streams
};

}  // namespace

DecompressSource::DecompressSource(Format format, int fd, std::string path, const char* head, size_t head_len,
                                   size_t block, bool pollable, std::function<void()> on_wait,
                                   std::atomic<uint64_t>* counter)
    : format_(format), fd_(fd), path_(std::move(path)), block_(std::max<size_t>(block, 1)), pollable_(pollable),
      on_wait_(std::move(on_wait)), counter_(counter) {
    switch (format) {
        case Format::gzip:
            codec_.reset(new GzipCodec());
            break;
        case Format::bzip2:
            codec_.reset(new Bzip2Codec());
            break;
        case Format::xz:
            codec_.reset(new XzCodec());
            break;
        default:
            throw std::invalid_argument("DecompressSource: not a compressed format");
    }
    // Room for the header of a next member split between reads, whatever the block.
    in_cap_ = std::max<size_t>({block_, head_len, 2 * kSniffBytes});
    in_.reset(new unsigned char[in_cap_]);
    if (head_len) std::memcpy(in_.get(), head, head_len);
    in_end_ = head_len;
    for (auto& s : slot_data_) s.reset(new char[block_]);

    // Every signal blocked, so that signals reach the interpreter's threads and no system
    // call here is interrupted.
    thread_ = start_quiet_thread([this] { run(); });
}

DecompressSource::~DecompressSource() {
    {
        std::lock_guard<std::mutex> lk(m_);
        stop_ = true;
    }
    room_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

size_t DecompressSource::read(char* dst, size_t cap) {
    size_t got = 0;
    std::unique_lock<std::mutex> lk(m_);
    while (got < cap) {
        if (ready_ > 0) {
            // The head slot stays the reader's until it is given back: copy without the lock.
            const size_t idx = head_;
            const size_t len = slot_len_[idx];
            lk.unlock();
            const size_t n = std::min(cap - got, len - head_pos_);
            std::memcpy(dst + got, slot_data_[idx].get() + head_pos_, n);
            got += n;
            head_pos_ += n;
            lk.lock();
            if (head_pos_ == len) {
                head_ = (head_ + 1) % kSlots;
                head_pos_ = 0;
                --ready_;
                room_cv_.notify_one();
            }
            continue;
        }
        if (got > 0) break;
        if (done_) {
            if (failure_) std::rethrow_exception(failure_);
            break;
        }
        if (data_cv_.wait_for(lk, std::chrono::milliseconds(100)) == std::cv_status::timeout && ready_ == 0 && !done_) {
            lk.unlock();
            on_wait_();
            lk.lock();
        }
    }
    return got;
}

void DecompressSource::run() {
    std::exception_ptr failure;
    try {
        produce();
    } catch (...) {
        failure = std::current_exception();
    }
    std::lock_guard<std::mutex> lk(m_);
    failure_ = failure;
    done_ = true;
    data_cv_.notify_all();
}

// Waits for a slot the reader has given back; nullptr once the source is stopped.
char* DecompressSource::take_free_slot() {
    std::unique_lock<std::mutex> lk(m_);
    room_cv_.wait(lk, [this] { return ready_ < kSlots || stop_; });
    if (stop_) return nullptr;
    return slot_data_[(head_ + size_t(ready_)) % kSlots].get();
}

// Hands the slot being filled (the one after the ready ones) to the reader.
void DecompressSource::publish(size_t len) {
    if (len == 0) return;
    std::lock_guard<std::mutex> lk(m_);
    slot_len_[(head_ + size_t(ready_)) % kSlots] = len;
    ++ready_;
    data_cv_.notify_one();
}

void DecompressSource::damaged(const std::string& what) const {
    std::string m = std::string(format_name(format_)) + ": damaged data";
    if (codec_->exact_position())
        m += " found at byte " + std::to_string(in_offset_ + in_pos_) + " of the compressed input";
    throw OsFailure{0, path_, m + ": " + what};
}

void DecompressSource::produce() {
    char* out = nullptr;
    size_t used = 0;
    // What was decoded before a failure is given out before it.
    struct Flush {
        DecompressSource& self;
        char*& out;
        size_t& used;
        ~Flush() {
            if (out) self.publish(used);
        }
    } flush{*this, out, used};

    for (;;) {
        if (!out) {
            out = take_free_slot();
            used = 0;
            if (!out) return;
        }
        const Codec::Result r =
            codec_->step(in_.get() + in_pos_, in_end_ - in_pos_, in_eof_, out + used, block_ - used);
        in_pos_ += r.consumed;
        used += r.produced;
        if (r.status == Codec::error) damaged(codec_->message);
        if (r.status == Codec::end) return;
        if (used == block_) {
            publish(used);
            out = nullptr;
        }
        if (r.status == Codec::need_input) {
            if (in_eof_) return;  // cut short: the data ends with the last byte it decodes to
            // On a pipe the next bytes may be long in coming: give out what there is first.
            if (pollable_ && out && used > 0) {
                publish(used);
                out = nullptr;
            }
            if (!fill_input()) return;
        }
        if (stop_) return;
    }
}

// Moves the unread input to the front and reads more after it. False when stopped.
bool DecompressSource::fill_input() {
    if (in_pos_ > 0) {
        std::memmove(in_.get(), in_.get() + in_pos_, in_end_ - in_pos_);
        in_offset_ += in_pos_;
        in_end_ -= in_pos_;
        in_pos_ = 0;
    }
    if (in_end_ == in_cap_) {
        // a decoder that holds back more than a block of input (none does today)
        std::unique_ptr<unsigned char[]> bigger(new unsigned char[in_cap_ * 2]);
        std::memcpy(bigger.get(), in_.get(), in_end_);
        in_ = std::move(bigger);
        in_cap_ *= 2;
    }
    for (;;) {
        if (stop_) return false;
        if (pollable_ && !wait_readable()) return false;
        const ssize_t r = ::read(fd_, in_.get() + in_end_, in_cap_ - in_end_);
        if (r > 0) {
            in_end_ += size_t(r);
            if (counter_) counter_->fetch_add(uint64_t(r), std::memory_order_relaxed);
            return true;
        }
        if (r == 0) {
            in_eof_ = true;
            return true;
        }
        if (errno == EINTR || errno == EAGAIN) continue;
        throw OsFailure{errno, path_};
    }
}

// A pipe may keep us waiting: wait in slices of 100 ms, so that a stop is seen. False when
// stopped.
bool DecompressSource::wait_readable() {
    for (;;) {
        if (stop_) return false;
        pollfd pfd{fd_, POLLIN, 0};
        const int r = ::poll(&pfd, 1, 100);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return true;  // read() reports the error
    }
}

}  // namespace md::io
