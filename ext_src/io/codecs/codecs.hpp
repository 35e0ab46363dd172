// The codecs of compressed inputs and outputs, one file of this folder per library, as
// decompress.cpp and compress.cpp reach them: a factory per decoder (behind Codec, in
// decompress.hpp) and per encoder (behind Compressor, in compress.hpp, or ChunkEncoder here for
// gzip's members), and what the codecs share.
// Invariant: each factory is defined in the file of its library, which cmake/codecs.cmake
// compiles only when that library is found; it is called only under that library's
// MD_HAVE_<NAME> test, so a build without the library neither compiles nor links it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../compress.hpp"
#include "../decompress.hpp"

namespace md::io {

#ifndef MD_COMPRESS_THREADS
#define MD_COMPRESS_THREADS 2
#endif

// Threads that compress one output: the parse runs beside them on the call's thread, and a merge
// compresses several outputs at once.
constexpr unsigned kCompressThreads = MD_COMPRESS_THREADS;

// After a member, stream or frame: skips zero padding and looks at what follows, which must
// start another of the same format (`what`, e.g. "a gzip member"; `done` members so far). *start
// says that it does; the result's status tells the step otherwise. Defined in decompress.cpp,
// beside sniff.
Codec::Result next_member(const unsigned char* in, size_t in_len, bool in_end, Format format, const char* what,
                          uint64_t done, std::string& message, bool* start);

// Deflates one chunk into a whole gzip member; the threaded writer of gzip outputs
// (compress.cpp) keeps one per worker thread and reuses it.
class ChunkEncoder {
public:
    virtual ~ChunkEncoder() = default;
    // Returns an empty string on success, else what failed.
    virtual std::string encode(const char* in, size_t n, std::vector<unsigned char>& out) = 0;
};

// gzip_zlib.cpp (MD_HAVE_ZLIB): gzip through zlib, the plain form of ISA-L's.
std::unique_ptr<Codec> make_zlib_gzip_decoder();
std::unique_ptr<ChunkEncoder> make_zlib_gzip_encoder(int level);

// gzip_isal.cpp (MD_HAVE_ISAL): gzip through ISA-L.
std::unique_ptr<Codec> make_isal_gzip_decoder();
std::unique_ptr<ChunkEncoder> make_isal_gzip_encoder(int level);

// bzip2.cpp (MD_HAVE_BZIP2): bzip2 inputs (no bzip2 output is written).
std::unique_ptr<Codec> make_bzip2_decoder();

// xz.cpp (MD_HAVE_LZMA)
std::unique_ptr<Codec> make_xz_decoder();
std::unique_ptr<Compressor> make_xz_compressor(int level, int fd, const std::string& path);

// zstd.cpp (MD_HAVE_ZSTD); zstd_max_level is libzstd's highest level.
std::unique_ptr<Codec> make_zstd_decoder();
std::unique_ptr<Compressor> make_zstd_compressor(int level, int fd, const std::string& path);
int zstd_max_level();

}  // namespace md::io
