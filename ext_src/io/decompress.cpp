// The decoders behind one step function, and the thread that drives them: it reads the
// compressed input, decodes into the ring and publishes each filled slot; the reading thread
// copies out of the ring. Whatever stops the decoding (the end, a cut-short stream, damage, a
// failed read) comes after every byte decoded before it. Each decoder is built when its library
// is (MD_HAVE_<NAME>, from cmake/codecs.cmake); gzip goes through ISA-L when the build has it,
// and through zlib, its plain form, otherwise.

#include "decompress.hpp"

#include "../python_call.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include <poll.h>
#include <unistd.h>

#if MD_HAVE_ZLIB
#include <zlib.h>
#endif
#if MD_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif
#if MD_HAVE_BZIP2
#include <bzlib.h>
#endif
#if MD_HAVE_LZMA
#include <lzma.h>
#endif
#if MD_HAVE_ZSTD
#include <zstd.h>
#include <zstd_errors.h>
#endif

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

namespace {

// After a member, stream or frame: skips zero padding and looks at what follows, which must
// start another of the same format (`what`, e.g. "a gzip member"). *start says that it does;
// the result's status tells the step otherwise.
[[maybe_unused]] Codec::Result next_member(const unsigned char* in, size_t in_len, bool in_end, Format format,
                                           const char* what, uint64_t done, std::string& message, bool* start) {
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

#if MD_HAVE_ZLIB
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
        total_ += produced;
        switch (r) {
            case Z_STREAM_END:
                in_member_ = false;
                ++members_;
                checked = total_;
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
    uint64_t total_ = 0;    // bytes decoded
};
#endif

#if MD_HAVE_ISAL
// ISA-L inflates the deflate data; the gzip header and trailer are read here, so that every
// member's checks and messages are those of zlib, the plain form of this decoder.
class IsalGzipCodec final : public Codec {
public:
    IsalGzipCodec() : s_(new inflate_state) { isal_inflate_init(s_.get()); }

    Result step(const unsigned char* in, size_t in_len, bool in_end, char* out, size_t out_len) override {
        switch (phase_) {
            case between: {
                bool start = false;
                const Result r =
                    next_member(in, in_len, in_end, Format::gzip, "a gzip member", members_, message, &start);
                if (start) phase_ = header;
                return r;
            }
            case header: {
                size_t len = 0;
                if (!read_header(in, in_len, len)) return {message.empty() ? need_input : error, 0, 0};
                isal_inflate_reset(s_.get());
                s_->crc_flag = ISAL_GZIP_NO_HDR;  // the CRC of the output, for the trailer
                member_out_ = 0;
                member_at_ = in_at;
                phase_ = body;
                return {progress, len, 0};
            }
            case body: {
                const Result r = inflate_body(in, in_len, out, out_len);
#if MD_HAVE_ZLIB
                // Cut short inside the member: ISA-L keeps the last few symbols back until more
                // bits come. zlib decodes the member again from its start and gives what
                // follows the bytes given so far, so that the text ends where zlib ends it.
                if (r.status == need_input && in_end && reread && start_tail()) return {progress, 0, 0};
#endif
                return r;
            }
#if MD_HAVE_ZLIB
            case tail:
                return inflate_tail(out, out_len);
#endif
            case trailer:
            default: {
                // The trailer's first bytes may still be in ISA-L's bit buffer (held_).
                const size_t from_in = 8 - held_len_;
                if (in_len < from_in) return {need_input, 0, 0};
                unsigned char t[8];
                std::memcpy(t, held_, held_len_);
                std::memcpy(t + held_len_, in, from_in);
                if (le32(t) != s_->crc) {
                    message = "incorrect data check";
                    return {error, 0, 0};
                }
                if (le32(t + 4) != uint32_t(member_out_)) {
                    message = "incorrect length check";
                    return {error, 0, 0};
                }
                phase_ = between;
                ++members_;
                checked = total_;
                return {progress, from_in, 0};
            }
        }
    }

private:
    enum Phase { header, body, trailer, between, tail };

#if MD_HAVE_ZLIB
    bool start_tail() {
        z_.reset(new z_stream{});
        if (inflateInit2(z_.get(), 16 + MAX_WBITS) != Z_OK) {
            z_.reset();
            return false;
        }
        tail_at_ = member_at_;
        skip_ = member_out_;
        tail_in_.reset(new unsigned char[kTailBlock]);
        scratch_.reset(new unsigned char[kTailBlock]);
        phase_ = tail;
        return true;
    }

    Result inflate_tail(char* out, size_t out_len) {
        z_stream& z = *z_;
        if (z.avail_in == 0) {  // at the end zlib may still hold output: inflate once more
            const size_t n = reread(tail_at_, tail_in_.get(), kTailBlock);
            tail_at_ += n;
            z.next_in = tail_in_.get();
            z.avail_in = uInt(n);
        }
        const bool skipping = skip_ > 0;
        z.next_out = skipping ? scratch_.get() : reinterpret_cast<Bytef*>(out);
        z.avail_out = uInt(skipping ? std::min<uint64_t>(skip_, kTailBlock) : std::min<size_t>(out_len, UINT32_MAX));
        unsigned char* const first = z.next_out;
        const uInt avail = z.avail_in;
        const int r = inflate(&z, Z_NO_FLUSH);
        const size_t n = size_t(z.next_out - first);
        if (n == 0 && (z.avail_in == avail || r != Z_OK)) return {end, 0, 0};  // the data ends where zlib ends it
        if (skipping) {
            skip_ -= n;
            return {progress, 0, 0};
        }
        total_ += n;
        return {progress, 0, n};
    }

    static constexpr size_t kTailBlock = 64 * 1024;
    struct ZEnd {
        void operator()(z_stream* z) const {
            inflateEnd(z);
            delete z;
        }
    };
    std::unique_ptr<z_stream, ZEnd> z_;
    std::unique_ptr<unsigned char[]> tail_in_, scratch_;
    uint64_t tail_at_ = 0, skip_ = 0;
#endif

    static uint32_t le32(const unsigned char* p) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }

    // The member header, whole in [in, in + n): its length in len. False when more input is
    // needed (message empty) or the header is bad (message set).
    bool read_header(const unsigned char* in, size_t n, size_t& len) {
        if (n < 10) return false;
        if (in[2] != 8) {
            message = "unknown compression method";
            return false;
        }
        const unsigned flags = in[3];
        if (flags & 0xe0) {
            message = "unknown header flags set";
            return false;
        }
        size_t k = 10;
        if (flags & 4) {  // FEXTRA
            if (n < k + 2) return false;
            k += 2 + (size_t(in[k]) | size_t(in[k + 1]) << 8);
        }
        for (unsigned bit : {8u, 16u}) {  // FNAME, FCOMMENT: zero-terminated
            if (!(flags & bit)) continue;
            if (k >= n) return false;
            const void* z = std::memchr(in + k, 0, n - k);
            if (!z) return false;
            k = size_t(static_cast<const unsigned char*>(z) - in) + 1;
        }
        if (flags & 2) {  // FHCRC: the low half of the header's CRC
            if (n < k + 2) return false;
            const uint32_t crc = crc32_gzip_refl(0, in, k) & 0xffff;
            if (crc != (uint32_t(in[k]) | uint32_t(in[k + 1]) << 8)) {
                message = "header crc mismatch";
                return false;
            }
            k += 2;
        }
        if (n < k) return false;
        len = k;
        return true;
    }

    Result inflate_body(const unsigned char* in, size_t in_len, char* out, size_t out_len) {
        inflate_state& s = *s_;
        s.next_in = const_cast<uint8_t*>(in);
        s.avail_in = uint32_t(std::min<size_t>(in_len, UINT32_MAX));
        s.next_out = reinterpret_cast<uint8_t*>(out);
        s.avail_out = uint32_t(std::min<size_t>(out_len, UINT32_MAX));
        const int r = isal_inflate(&s);
        const size_t consumed = size_t(s.next_in - in);
        const size_t produced = size_t(reinterpret_cast<char*>(s.next_out) - out);
        member_out_ += produced;
        total_ += produced;
        switch (r) {
            case ISAL_DECOMP_OK:
            case ISAL_END_INPUT:
            case ISAL_OUT_OVERFLOW:
                break;
            case ISAL_INVALID_BLOCK:
                message = "invalid block type, stored block lengths or code lengths";
                return {error, consumed, produced};
            case ISAL_INVALID_SYMBOL:
                message = "invalid literal/length or distance code";
                return {error, consumed, produced};
            case ISAL_INVALID_LOOKBACK:
                message = "invalid distance too far back";
                return {error, consumed, produced};
            case ISAL_NEED_DICT:
                message = "member " + std::to_string(members_ + 1) + " needs a preset dictionary";
                return {error, consumed, produced};
            default:
                message = "ISA-L error " + std::to_string(r);
                return {error, consumed, produced};
        }
        if (s.block_state == ISAL_BLOCK_FINISH) {
            // ISA-L has read whole bytes past the deflate data into its bit buffer: give back
            // those of this step's input, keep those of earlier steps for the trailer.
            size_t back = size_t(s.read_in_length / 8);
            size_t consumed_here = consumed;
            held_len_ = 0;
            if (back > consumed_here) {
                held_len_ = std::min<size_t>(back - consumed_here, sizeof held_);
                const uint64_t bits = s.read_in >> (s.read_in_length % 8);
                for (size_t k = 0; k < held_len_; ++k) held_[k] = (unsigned char)(bits >> (8 * k));
                back = consumed_here;
            }
            consumed_here -= back;
            phase_ = trailer;
            return {progress, consumed_here, produced};
        }
        return {consumed || produced ? progress : need_input, consumed, produced};
    }

    std::unique_ptr<inflate_state> s_;  // large: on the heap
    Phase phase_ = header;
    unsigned char held_[8] = {};  // the trailer's first bytes, read into the bit buffer in earlier steps
    size_t held_len_ = 0;
    uint64_t member_out_ = 0;  // bytes decoded from this member
    uint64_t member_at_ = 0;   // its input offset
    uint64_t members_ = 0;     // complete members
    uint64_t total_ = 0;
};
#endif

#if MD_HAVE_BZIP2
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
        // libbz2 reads a block's input only once the block before it is written out and its
        // check value tested: the bytes decoded before a step that reads input are checked.
        if (consumed > 0) checked = total_;
        total_ += produced;
        switch (r) {
            case BZ_STREAM_END:
                in_stream_ = false;
                ++streams_;
                checked = total_;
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
    uint64_t total_ = 0;
};
#endif

#if MD_HAVE_LZMA
#if MD_HAVE_LZMA_MT
// The ceiling of the threaded decoder's memory limit, in bytes.
#ifndef MD_XZ_THREAD_MEMORY
#define MD_XZ_THREAD_MEMORY (64u << 20)
#endif

constexpr uint64_t kXzThreads = 2;
// The stream header, and the largest block header.
constexpr size_t kXzHeadBytes = LZMA_STREAM_HEADER_SIZE + LZMA_BLOCK_HEADER_SIZE_MAX;

// The memory the threaded decoder needs for two threads on blocks like the stream's first one,
// from the sizes and filters its header declares: per thread its filters' state and the block's
// compressed input and decoded output, for two blocks each (one decoded, one given out). 0 when
// the header declares no sizes (a stream of one block, which one thread decodes anyway).
uint64_t xz_thread_memory(const unsigned char* in, size_t n) {
    lzma_stream_flags flags;
    if (n < LZMA_STREAM_HEADER_SIZE + 1 || lzma_stream_header_decode(&flags, in) != LZMA_OK) return 0;
    const unsigned char* bh = in + LZMA_STREAM_HEADER_SIZE;
    if (bh[0] == 0) return 0;  // the index: a stream of no blocks
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    block.check = flags.check;
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(bh[0]);
    if (n < LZMA_STREAM_HEADER_SIZE + block.header_size || lzma_block_header_decode(&block, nullptr, bh) != LZMA_OK)
        return 0;
    const uint64_t filter_memory = lzma_raw_decoder_memusage(filters);
    for (size_t k = 0; filters[k].id != LZMA_VLI_UNKNOWN; ++k) std::free(filters[k].options);
    if (block.compressed_size == LZMA_VLI_UNKNOWN || block.uncompressed_size == LZMA_VLI_UNKNOWN ||
        filter_memory == UINT64_MAX)
        return 0;
    return kXzThreads * 2 * (filter_memory + block.compressed_size + block.uncompressed_size);
}
#endif

class XzCodec final : public Codec {
public:
    ~XzCodec() override { lzma_end(&s_); }

    Result step(const unsigned char* in, size_t in_len, bool in_end, char* out, size_t out_len) override {
        if (!in_stream_) {
            // Streams one after another, each decoded by a decoder of its own, so that what
            // follows the last one is told from a damaged stream.
            bool start = false;
            const Result r = next_member(in, in_len, in_end, Format::xz, "an xz stream", streams_, message, &start);
            if (start) {
                lzma_end(&s_);
                s_ = LZMA_STREAM_INIT;
                in_stream_ = true;
                started_ = false;
            }
            return r;
        }
        if (!started_) {
#if MD_HAVE_LZMA_MT
            // The first block's header sets the memory limit: wait until it is in.
            const size_t want =
                in_len > LZMA_STREAM_HEADER_SIZE
                    ? LZMA_STREAM_HEADER_SIZE + lzma_block_header_size_decode(in[LZMA_STREAM_HEADER_SIZE])
                    : kXzHeadBytes;
            if (in_len < std::min(want, kXzHeadBytes) && !in_end) return {need_input, 0, 0};
            init(xz_thread_memory(in, in_len));
#else
            init();
#endif
            started_ = true;
        }
        s_.next_in = in;
        s_.avail_in = in_len;
        s_.next_out = reinterpret_cast<uint8_t*>(out);
        s_.avail_out = out_len;
        const lzma_ret r = lzma_code(&s_, in_end ? LZMA_FINISH : LZMA_RUN);
        const size_t consumed = size_t(s_.next_in - in);
        const size_t produced = size_t(reinterpret_cast<char*>(s_.next_out) - out);
        total_ += produced;
        switch (r) {
            case LZMA_STREAM_END:
                in_stream_ = false;
                ++streams_;
                checked = total_;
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

#if MD_HAVE_LZMA_MT
    // The threaded decoder reads ahead of the bytes it has decoded: a position would mislead.
    bool exact_position() const override { return false; }
#endif

private:
#if MD_HAVE_LZMA_MT
    void init(uint64_t need) {
        lzma_mt mt{};
        // No fail-fast, so that the bytes before damage are all given out, as the
        // single-threaded decoder does.
        mt.flags = 0;
        mt.threads = uint32_t(kXzThreads);
        mt.timeout = 100;  // ms: the thread sees a stop between calls
        // Above this the decoder uses fewer threads (down to the one-thread decoder). Taken
        // from the first block, so that two threads decode blocks of a few MiB whatever they
        // compress to, within a ceiling.
        mt.memlimit_threading = std::min<uint64_t>(std::max<uint64_t>(need, 1), MD_XZ_THREAD_MEMORY);
        mt.memlimit_stop = UINT64_MAX;
        const lzma_ret r = lzma_stream_decoder_mt(&s_, &mt);
        if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
        if (r != LZMA_OK) throw std::runtime_error("liblzma: lzma_stream_decoder_mt failed");
    }
#else
    // liblzma before 5.4 has no threaded decoder: one thread.
    void init() {
        const lzma_ret r = lzma_stream_decoder(&s_, UINT64_MAX, 0);
        if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
        if (r != LZMA_OK) throw std::runtime_error("liblzma: lzma_stream_decoder failed");
    }
#endif

    lzma_stream s_ = LZMA_STREAM_INIT;
    bool in_stream_ = true;
    bool started_ = false;  // s_ holds a decoder of this stream
    uint64_t streams_ = 0;  // complete streams
    uint64_t total_ = 0;
};
#endif

#if MD_HAVE_ZSTD
class ZstdCodec final : public Codec {
public:
    ZstdCodec() : d_(ZSTD_createDStream()) {
        if (!d_) throw std::bad_alloc();
    }
    ~ZstdCodec() override { ZSTD_freeDStream(d_); }

    Result step(const unsigned char* in, size_t in_len, bool in_end, char* out, size_t out_len) override {
        if (!in_frame_) {
            const Result r =
                next_member(in, in_len, in_end, Format::zstd, "a zstd frame", frames_, message, &in_frame_);
            if (in_frame_) ZSTD_DCtx_reset(d_, ZSTD_reset_session_only);
            return r;
        }
        ZSTD_inBuffer ib{in, in_len, 0};
        ZSTD_outBuffer ob{out, out_len, 0};
        const size_t r = ZSTD_decompressStream(d_, &ob, &ib);
        total_ += ob.pos;
        if (ZSTD_isError(r)) {
            if (ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation) throw std::bad_alloc();
            message = ZSTD_getErrorName(r);
            return {error, ib.pos, ob.pos};
        }
        if (r == 0) {  // a frame (or a skippable one) decoded and flushed, its checksum tested
            in_frame_ = false;
            ++frames_;
            checked = total_;
            return {progress, ib.pos, ob.pos};
        }
        return {ib.pos || ob.pos ? progress : need_input, ib.pos, ob.pos};
    }

    // libzstd takes a block's input before it finds it bad: a position would mislead.
    bool exact_position() const override { return false; }

private:
    ZSTD_DStream* d_;
    bool in_frame_ = true;
    uint64_t frames_ = 0;  // complete frames
    uint64_t total_ = 0;
};
#endif

}  // namespace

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
            return std::unique_ptr<Codec>(new IsalGzipCodec());
#elif MD_HAVE_ZLIB
            return std::unique_ptr<Codec>(new GzipCodec());
#else
            break;
#endif
        case Format::bzip2:
#if MD_HAVE_BZIP2
            return std::unique_ptr<Codec>(new Bzip2Codec());
#else
            break;
#endif
        case Format::xz:
#if MD_HAVE_LZMA
            return std::unique_ptr<Codec>(new XzCodec());
#else
            break;
#endif
        case Format::zstd:
#if MD_HAVE_ZSTD
            return std::unique_ptr<Codec>(new ZstdCodec());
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
