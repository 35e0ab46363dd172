// gzip through zlib: the decoder of gzip inputs (members one after another, each checked by its
// CRC and length) and the encoder of one member per chunk of a gzip output. The plain form of
// gzip_isal.cpp: a build without ISA-L reads and writes gzip here, and CI runs the whole suite on
// that build. Built when zlib is found (cmake/codecs.cmake).
// Invariant: the decoder moves `checked` only at a member's end, past its trailer's checks.

#include "codecs.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>

#include <zlib.h>

namespace md::io {

namespace {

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

// One member per chunk, deflated by zlib at the level asked for.
class ZlibChunkEncoder final : public ChunkEncoder {
public:
    explicit ZlibChunkEncoder(int level) : level_(level == kDefaultLevel ? 6 : level) {}

    std::string encode(const char* in, size_t n, std::vector<unsigned char>& out) override {
        out.resize(n + n / 8 + 1024);
        z_stream z{};
        if (deflateInit2(&z, level_, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return "gzip compression failed to start";
        out.resize(deflateBound(&z, uLong(n)));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
        z.avail_in = uInt(n);
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        const int r = deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        deflateEnd(&z);
        if (r != Z_STREAM_END) return "gzip compression failed (zlib error " + std::to_string(r) + ")";
        return {};
    }

private:
    const int level_;
};

}  // namespace

std::unique_ptr<Codec> make_zlib_gzip_decoder() { return std::unique_ptr<Codec>(new GzipCodec()); }

std::unique_ptr<ChunkEncoder> make_zlib_gzip_encoder(int level) {
    return std::unique_ptr<ChunkEncoder>(new ZlibChunkEncoder(level));
}

}  // namespace md::io
