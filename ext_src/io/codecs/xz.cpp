// xz through liblzma: the decoder of xz inputs (streams one after another, each by a decoder of
// its own; liblzma's threaded decoder from 5.4 on, MD_HAVE_LZMA_MT, with a memory limit taken
// from the first block) and the encoder of xz outputs, one stream per part (liblzma's threaded
// encoder from 5.2 on, MD_HAVE_LZMA_ENCODER_MT). Built when liblzma is found (cmake/codecs.cmake).
// Invariant: the decoder moves `checked` only at a stream's end, past its index and check
// values; the encoder ends its stream at every cut, so that the file may be cut back there.

#include "codecs.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include <lzma.h>

namespace md::io {

namespace {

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

// One stream per part, begun at the first byte of the part.
class XzCompressor : public Compressor {
public:
    XzCompressor(int level, int fd, const std::string& path)
        : Compressor(fd, path), preset_(uint32_t(level == kDefaultLevel ? 6 : level)), out_(new uint8_t[kOut]) {}
    ~XzCompressor() override { lzma_end(&s_); }

protected:
    void compress(const char* p, size_t n) override {
        if (!active_) begin();
        s_.next_in = reinterpret_cast<const uint8_t*>(p);
        s_.avail_in = n;
        while (s_.avail_in > 0) step(LZMA_RUN);
    }
    void end_part() override {
        if (!active_) begin();
        while (!step(LZMA_FINISH)) {
        }
        active_ = false;
    }

private:
    static constexpr size_t kOut = 1 << 16;

    void begin() {
        lzma_ret r;
#if MD_HAVE_LZMA_ENCODER_MT
        lzma_mt mt{};
        mt.threads = kCompressThreads;
        mt.preset = preset_;
        mt.check = LZMA_CHECK_CRC64;
        r = lzma_stream_encoder_mt(&s_, &mt);
#else
        r = lzma_easy_encoder(&s_, preset_, LZMA_CHECK_CRC64);
#endif
        if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
        if (r != LZMA_OK) damaged_state("xz compression failed to start (liblzma error " + std::to_string(r) + ")");
        active_ = true;
    }
    // True at the end of the stream.
    bool step(lzma_action action) {
        s_.next_out = out_.get();
        s_.avail_out = kOut;
        const lzma_ret r = lzma_code(&s_, action);
        emit(out_.get(), kOut - s_.avail_out);
        if (r == LZMA_STREAM_END) return true;
        if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
        if (r != LZMA_OK) damaged_state("xz compression failed (liblzma error " + std::to_string(r) + ")");
        return false;
    }

    const uint32_t preset_;
    lzma_stream s_ = LZMA_STREAM_INIT;
    bool active_ = false;
    std::unique_ptr<uint8_t[]> out_;
};

}  // namespace

std::unique_ptr<Codec> make_xz_decoder() { return std::unique_ptr<Codec>(new XzCodec()); }

std::unique_ptr<Compressor> make_xz_compressor(int level, int fd, const std::string& path) {
    return std::unique_ptr<Compressor>(new XzCompressor(level, fd, path));
}

}  // namespace md::io
