// The sniffing of a compressed input, the choice of its decoder and the thread that drives it: it
// reads the compressed input, decodes into the ring and publishes each filled slot; the reading
// thread copies out of the ring. Whatever stops the decoding (the end, a cut-short stream, damage,
// a failed read) comes after every byte decoded before it. Each decoder is a file of codecs/,
// built when its library is (MD_HAVE_<NAME>, from cmake/codecs.cmake); gzip goes through ISA-L
// when the build has it, and through zlib, its plain form, otherwise.

#include "decompress.hpp"

#include "../python_call.hpp"
#include "codecs/codecs.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <poll.h>
#include <unistd.h>

#if MD_HAVE_ZLIB || MD_HAVE_ISAL
#define MD_READS_GZIP 1
#endif

namespace md::io {

const char* format_name(Format f) {
    switch (f) {
        case Format::gzip:
            return "gzip";
        case Format::bzip2:
            return "bzip2";
        case Format::xz:
            return "xz";
        case Format::zstd:
            return "zstd";
        default:
            return "plain";
    }
}

std::vector<std::string> readable_formats() {
    std::vector<std::string> f;
#if MD_READS_GZIP
    f.push_back("gzip");
#endif
#if MD_HAVE_BZIP2
    f.push_back("bzip2");
#endif
#if MD_HAVE_LZMA
    f.push_back("xz");
#endif
#if MD_HAVE_ZSTD
    f.push_back("zstd");
#endif
    return f;
}

const char* gzip_decoder() {
#if MD_HAVE_ISAL
    return "isa-l";
#elif MD_HAVE_ZLIB
    return "zlib";
#else
    return "";
#endif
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

// The magic of a skippable zstd frame, 0x184D2A5? in little-endian order: any low nibble first.
Match match_skippable(const unsigned char* p, size_t n) {
    static const unsigned char rest[] = {0x2a, 0x4d, 0x18};
    if (n == 0) return Match::partial;
    if ((p[0] & 0xf0) != 0x50) return Match::no;
    return match(p + 1, n - 1, rest, nullptr, sizeof rest);
}

}  // namespace

Format sniff(const void* data, size_t n, bool more_may_follow) {
    const auto* p = static_cast<const unsigned char*>(data);
    static const unsigned char gz[] = {0x1f, 0x8b};
    static const unsigned char xz[] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
    static const unsigned char zst[] = {0x28, 0xb5, 0x2f, 0xfd};
    // "BZh", the level, then the magic of the first block (the digits of pi) or, for a stream
    // of no data, of the end of the stream (those of the square root of pi).
    static const unsigned char bz_block[] = {'B', 'Z', 'h', 0, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
    static const unsigned char bz_end[] = {'B', 'Z', 'h', 0, 0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
    static const bool bz_digit[] = {false, false, false, true, false, false, false, false, false, false};
    static_assert(sizeof bz_block == kSniffBytes, "the longest header is the sniffed length");

    const Match m[6] = {match(p, n, gz, nullptr, sizeof gz),
                        match(p, n, xz, nullptr, sizeof xz),
                        match(p, n, bz_block, bz_digit, sizeof bz_block),
                        match(p, n, bz_end, bz_digit, sizeof bz_end),
                        match(p, n, zst, nullptr, sizeof zst),
                        match_skippable(p, n)};
    if (m[0] == Match::full) return Format::gzip;
    if (m[1] == Match::full) return Format::xz;
    if (m[2] == Match::full || m[3] == Match::full) return Format::bzip2;
    if (m[4] == Match::full || m[5] == Match::full) return Format::zstd;
    if (more_may_follow) {
        for (Match x : m)
            if (x == Match::partial) return Format::undecided;
    }
    return Format::plain;
}

// The codecs' check of what follows a member, stream or frame (codecs/codecs.hpp).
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
        const char* unit = format == Format::gzip ? "member " : format == Format::zstd ? "frame " : "stream ";
        message = std::string("the data after ") + unit + std::to_string(done) + " is not " + what;
        return {Codec::error, k, 0};
    }
    *start = true;
    return {Codec::progress, k, 0};
}

// The library to install for a format this build does not read or write.
const char* to_install(Format f) {
    switch (f) {
        case Format::gzip:
            return "install zlib1g-dev or libisal-dev (Debian/Ubuntu), or zlib-devel or isa-l-devel (Fedora/RHEL), "
                   "and rebuild";
        case Format::bzip2:
            return "install libbz2-dev (Debian/Ubuntu) or bzip2-devel (Fedora/RHEL) and rebuild";
        case Format::xz:
            return "install liblzma-dev (Debian/Ubuntu) or xz-devel (Fedora/RHEL) and rebuild";
        case Format::zstd:
        default:
            return "install libzstd-dev (Debian/Ubuntu) or libzstd-devel (Fedora/RHEL) and rebuild";
    }
}

namespace {

// The decoder of a format; OsFailure naming what to install when the build has none.
std::unique_ptr<Codec> make_codec(Format format, const std::string& path) {
    switch (format) {
        case Format::gzip:
#if MD_HAVE_ISAL
            return make_isal_gzip_decoder();
#elif MD_HAVE_ZLIB
            return make_zlib_gzip_decoder();
#else
            break;
#endif
        case Format::bzip2:
#if MD_HAVE_BZIP2
            return make_bzip2_decoder();
#else
            break;
#endif
        case Format::xz:
#if MD_HAVE_LZMA
            return make_xz_decoder();
#else
            break;
#endif
        case Format::zstd:
#if MD_HAVE_ZSTD
            return make_zstd_decoder();
#else
            break;
#endif
        default:
            throw std::invalid_argument("DecompressSource: not a compressed format");
    }
    const std::string name = format_name(format);
    throw OsFailure{0, path, name + " data, but this build reads no " + name + ": " + to_install(format)};
}

}  // namespace

DecompressSource::DecompressSource(Format format, int fd, std::string path, const char* head, size_t head_len,
                                   size_t block, bool pollable, std::function<void()> on_wait,
                                   std::atomic<uint64_t>* counter)
    : format_(format), fd_(fd), path_(std::move(path)), block_(std::max<size_t>(block, 1)), pollable_(pollable),
      on_wait_(std::move(on_wait)), counter_(counter) {
    codec_ = make_codec(format, path_);
    if (!pollable_) {
        codec_->reread = [fd](uint64_t at, unsigned char* dst, size_t cap) -> size_t {
            for (;;) {
                const ssize_t r = ::pread(fd, dst, cap, off_t(at));
                if (r >= 0) return size_t(r);
                if (errno != EINTR) return 0;
            }
        };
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
    handed_ += got;
    return got;
}

void DecompressSource::confirm_sound() {
    const uint64_t target = handed_;
    std::unique_lock<std::mutex> lk(m_);
    while (checked_ < target) {
        if (ready_ > 0) {  // drop the text: only the check matters now
            head_ = (head_ + 1) % kSlots;
            head_pos_ = 0;
            --ready_;
            room_cv_.notify_one();
            continue;
        }
        if (done_) {
            if (failure_) std::rethrow_exception(failure_);
            return;  // cut short: no check value follows
        }
        if (data_cv_.wait_for(lk, std::chrono::milliseconds(100)) == std::cv_status::timeout && ready_ == 0 && !done_ &&
            checked_ < target) {
            lk.unlock();
            on_wait_();
            lk.lock();
        }
    }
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

// Tells the reader how far the decoder's checks reach, when that has moved.
void DecompressSource::note_checked() {
    if (codec_->checked == thread_checked_) return;
    thread_checked_ = codec_->checked;
    std::lock_guard<std::mutex> lk(m_);
    checked_ = thread_checked_;
    data_cv_.notify_one();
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
        codec_->in_at = in_offset_ + in_pos_;
        const Codec::Result r =
            codec_->step(in_.get() + in_pos_, in_end_ - in_pos_, in_eof_, out + used, block_ - used);
        in_pos_ += r.consumed;
        used += r.produced;
        note_checked();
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
        } else if (in_pos_ == in_end_ && !in_eof_ && !pollable_) {
            // All input taken: read on at once, so that liblzma's threaded decoder has the next
            // block's input for its second thread while it gives out the first's text.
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
