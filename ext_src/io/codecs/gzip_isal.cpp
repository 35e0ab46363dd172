// gzip through ISA-L: the decoder of gzip inputs, ISA-L inflating the deflate data while the
// gzip header and trailer are read here, with zlib's checks and messages (a member cut short in
// a regular file is decoded to its end once more by zlib when the build has it, since ISA-L
// keeps its last symbols back until more input comes); and the encoder of one member per chunk
// of a gzip output. Its plain form is gzip_zlib.cpp. Built when ISA-L is found
// (cmake/codecs.cmake).
// Invariant: the decoder moves `checked` only past a member whose trailer (CRC and length) it has
// tested; its header and trailer checks are zlib's, with zlib's messages.

#include "codecs.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#if MD_HAVE_ZLIB
#include <zlib.h>
#endif

namespace md::io {

namespace {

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

// One member per chunk, deflated by ISA-L: gzip's nine levels map onto ISA-L's four by speed.
class IsalChunkEncoder final : public ChunkEncoder {
public:
    explicit IsalChunkEncoder(int level) {
        const int gzip_level = level == kDefaultLevel ? 6 : level;
        isal_level_ = gzip_level <= 1 ? 0 : gzip_level <= 3 ? 1 : gzip_level <= 5 ? 2 : 3;
        static const uint32_t sizes[] = {ISAL_DEF_LVL0_DEFAULT, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT,
                                         ISAL_DEF_LVL3_DEFAULT};
        level_buf_size_ = sizes[isal_level_];
        if (level_buf_size_) level_buf_.reset(new uint8_t[level_buf_size_]);
    }

    std::string encode(const char* in, size_t n, std::vector<unsigned char>& out) override {
        out.resize(n + n / 8 + 1024);
        isal_zstream s;
        isal_deflate_init(&s);
        s.gzip_flag = IGZIP_GZIP;
        s.level = isal_level_;
        s.level_buf = level_buf_.get();
        s.level_buf_size = level_buf_size_;
        s.end_of_stream = 1;
        s.flush = NO_FLUSH;
        s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in));
        s.avail_in = uint32_t(n);
        for (;;) {
            s.next_out = out.data() + s.total_out;
            s.avail_out = uint32_t(out.size() - s.total_out);
            const int r = isal_deflate(&s);
            if (r != COMP_OK) return "gzip compression failed (ISA-L error " + std::to_string(r) + ")";
            if (s.internal_state.state == ZSTATE_END) break;
            out.resize(out.size() * 2);
        }
        out.resize(s.total_out);
        return {};
    }

private:
    uint32_t isal_level_ = 0;
    uint32_t level_buf_size_ = 0;
    std::unique_ptr<uint8_t[]> level_buf_;
};

}  // namespace

std::unique_ptr<Codec> make_isal_gzip_decoder() { return std::unique_ptr<Codec>(new IsalGzipCodec()); }

std::unique_ptr<ChunkEncoder> make_isal_gzip_encoder(int level) {
    return std::unique_ptr<ChunkEncoder>(new IsalChunkEncoder(level));
}

}  // namespace md::io
