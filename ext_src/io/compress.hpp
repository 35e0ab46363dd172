// Compressed outputs: the committed bytes of an output compressed as zstd frames, gzip members
// or xz streams, each format's library optional as for the decoders (cmake/codecs.cmake). A cut
// point (cut()) ends the current frame, member or stream, so that the file's length there is a
// place where it may be cut back and appended to: concatenations decode as one text.
// Memory stays bounded: zstd and xz hold their encoders' own state (xz: a block of 3x the
// preset's dictionary per thread); gzip holds at most kGzipInFlight chunks of kGzipChunk bytes,
// each with its compressed copy, besides the one being filled.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decompress.hpp"

namespace md::io {

// No level given: each format's usual default (zstd 3, gzip 6, xz 6).
constexpr int kDefaultLevel = INT_MIN;

// The formats this build writes: those of zstd, gzip and xz whose library it was built with.
std::vector<std::string> writable_formats();

// The library that deflates gzip output: "isa-l", "zlib", or "" when the build writes no gzip.
const char* gzip_encoder();

// The format named "zstd", "gzip" or "xz"; a ValueFailure names an unknown one, one this build
// does not write (and what to install) and a level out of the format's range, before anything
// is opened.
Format writable_format(const std::string& name, int level);

// Compresses the bytes given to it into the file open on fd (not closed here), from the file's
// current offset on. Raises OsFailure for a failed write.
class Compressor {
public:
    // format is a writable one (writable_format); fd must stay open until the compressor is gone.
    static std::unique_ptr<Compressor> make(Format format, int level, int fd, const std::string& path);
    virtual ~Compressor() = default;
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    void write(const char* p, size_t n) {
        if (n == 0) return;
        pending_ = true;
        compress(p, n);
    }

    // Ends the frame, member or stream of the bytes written since the last cut and writes it
    // whole; returns the file's length there. An empty file gets an empty frame, so that every
    // output decodes.
    uint64_t cut() {
        if (pending_ || offset_ == 0) end_part();
        pending_ = false;
        return offset_;
    }

    // The file is cut back to offset and written on from there.
    void restart_at(uint64_t offset) { offset_ = offset; }

protected:
    Compressor(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    virtual void compress(const char* p, size_t n) = 0;
    virtual void end_part() = 0;
    // Writes compressed bytes to the file.
    void emit(const void* p, size_t n);
    [[noreturn]] void damaged_state(const std::string& what) const;

    const int fd_;
    const std::string path_;

private:
    uint64_t offset_ = 0;  // the file's length: compressed bytes written
    bool pending_ = false;
};

}  // namespace md::io
