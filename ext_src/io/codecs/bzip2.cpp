// bzip2 through libbz2: the decoder of bzip2 inputs, streams one after another, each begun
// anew (no bzip2 output is written). Built when libbz2 is found (cmake/codecs.cmake).
// Invariant: `checked` moves only past a block whose check value libbz2 has tested.

#include "codecs.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>

#include <bzlib.h>

namespace md::io {

namespace {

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

}  // namespace

std::unique_ptr<Codec> make_bzip2_decoder() { return std::unique_ptr<Codec>(new Bzip2Codec()); }

}  // namespace md::io
