// zstd through libzstd: the decoder of zstd inputs (frames one after another, skippable ones
// among them) and the encoder of zstd outputs, one frame per part with its checksum, compressed
// by libzstd's own workers. Built when libzstd is found (cmake/codecs.cmake).
// Invariant: the decoder moves `checked` only at a frame's end, once its checksum is tested; the
// encoder ends a frame at every cut, so that the file may be cut back there.

#include "codecs.hpp"

#include <cstdint>
#include <new>

#include <zstd.h>
#include <zstd_errors.h>

namespace md::io {

namespace {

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

// One frame per part; libzstd's workers compress while the call's thread parses on.
class ZstdCompressor : public Compressor {
public:
    ZstdCompressor(int level, int fd, const std::string& path)
        : Compressor(fd, path), c_(ZSTD_createCCtx()), out_(new char[ZSTD_CStreamOutSize()]) {
        if (!c_) throw std::bad_alloc();
        check(ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, level == kDefaultLevel ? 3 : level));
        check(ZSTD_CCtx_setParameter(c_, ZSTD_c_checksumFlag, 1));
        // A libzstd built without threads compresses on the call's thread.
        (void)ZSTD_CCtx_setParameter(c_, ZSTD_c_nbWorkers, int(kCompressThreads));
    }
    ~ZstdCompressor() override { ZSTD_freeCCtx(c_); }

protected:
    void compress(const char* p, size_t n) override {
        ZSTD_inBuffer in{p, n, 0};
        while (in.pos < in.size) step(in, ZSTD_e_continue);
    }
    void end_part() override {
        ZSTD_inBuffer in{nullptr, 0, 0};
        while (step(in, ZSTD_e_end) != 0) {
        }
    }

private:
    size_t step(ZSTD_inBuffer& in, ZSTD_EndDirective how) {
        ZSTD_outBuffer out{out_.get(), ZSTD_CStreamOutSize(), 0};
        const size_t left = check(ZSTD_compressStream2(c_, &out, &in, how));
        emit(out_.get(), out.pos);
        return left;
    }
    size_t check(size_t r) const {
        if (ZSTD_isError(r)) damaged_state(std::string("zstd compression failed: ") + ZSTD_getErrorName(r));
        return r;
    }

    ZSTD_CCtx* c_;
    std::unique_ptr<char[]> out_;
};

}  // namespace

std::unique_ptr<Codec> make_zstd_decoder() { return std::unique_ptr<Codec>(new ZstdCodec()); }

std::unique_ptr<Compressor> make_zstd_compressor(int level, int fd, const std::string& path) {
    return std::unique_ptr<Compressor>(new ZstdCompressor(level, fd, path));
}

int zstd_max_level() { return ZSTD_maxCLevel(); }

}  // namespace md::io
