// The encoders of compressed outputs (see compress.hpp for the contract): zstd through libzstd's
// own workers, xz through liblzma's threaded encoder, gzip as independent members of kGzipChunk
// bytes each, deflated on worker threads of this file and written in order, as pigz does.
// Invariant: every byte given to write() before a cut() is in the file, decodable, once cut()
// returns; the call's thread alone writes the file.
#include "compress.hpp"
#include "decompress.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "../python_call.hpp"

#if MD_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif
#if MD_HAVE_ZLIB
#include <zlib.h>
#endif
#if MD_HAVE_LZMA
#include <lzma.h>
#endif
#if MD_HAVE_ZSTD
#include <zstd.h>
#endif

#define MD_WRITES_GZIP (MD_HAVE_ISAL || MD_HAVE_ZLIB)

namespace md::io {

#ifndef MD_COMPRESS_THREADS
#define MD_COMPRESS_THREADS 2
#endif
#ifndef MD_GZIP_CHUNK
#define MD_GZIP_CHUNK (1 << 20)
#endif

// Threads that compress one output: the parse runs beside them on the call's thread, and a merge
// compresses several outputs at once.
constexpr unsigned kCompressThreads = MD_COMPRESS_THREADS;
constexpr size_t kGzipChunk = MD_GZIP_CHUNK;
// Chunks queued or being deflated: enough to keep every thread busy while the oldest is written.
constexpr size_t kGzipInFlight = 2 * kCompressThreads + 1;

static_assert(kCompressThreads >= 1 && kGzipChunk >= 1, "compression needs a thread and a chunk");

std::vector<std::string> writable_formats() {
    std::vector<std::string> f;
#if MD_WRITES_GZIP
    f.push_back("gzip");
#endif
#if MD_HAVE_LZMA
    f.push_back("xz");
#endif
#if MD_HAVE_ZSTD
    f.push_back("zstd");
#endif
    return f;
}

// The gzip library that compresses is the one that decompresses.
const char* gzip_encoder() { return gzip_decoder(); }

Format writable_format(const std::string& name, int level) {
    Format f;
    int lo = 0, hi = 0;
    if (name == "zstd") {
        f = Format::zstd;
#if MD_HAVE_ZSTD
        lo = 1;
        hi = ZSTD_maxCLevel();
#endif
    } else if (name == "gzip") {
        f = Format::gzip;
        lo = 1;
        hi = 9;
    } else if (name == "xz") {
        f = Format::xz;
        lo = 0;
        hi = 9;
    } else {
        fail_value("compress must be one of zstd, gzip, xz, not '" + name + "'");
    }
    const std::vector<std::string> w = writable_formats();
    if (std::find(w.begin(), w.end(), name) == w.end())
        fail_value("cannot write " + name + " output: this build writes no " + name + ": " + to_install(f));
    if (level != kDefaultLevel && (level < lo || level > hi))
        fail_value("level " + std::to_string(level) + " is out of " + name + "'s range " + std::to_string(lo) + ".." +
                   std::to_string(hi));
    return f;
}

void Compressor::emit(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw OsFailure{errno, path_};
        }
        p += w;
        n -= size_t(w);
        offset_ += uint64_t(w);
    }
}

void Compressor::damaged_state(const std::string& what) const { throw OsFailure{0, path_, what}; }

namespace {

#if MD_HAVE_ZSTD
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
#endif

#if MD_HAVE_LZMA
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
#endif

#if MD_WRITES_GZIP
// Deflates one chunk into a whole gzip member; one per thread, reused.
class MemberEncoder {
public:
    explicit MemberEncoder(int level) : level_(level == kDefaultLevel ? 6 : level) {
#if MD_HAVE_ISAL
        // ISA-L has four levels; gzip's nine map onto them by speed.
        isal_level_ = level_ <= 1 ? 0 : level_ <= 3 ? 1 : level_ <= 5 ? 2 : 3;
        static const uint32_t sizes[] = {ISAL_DEF_LVL0_DEFAULT, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT,
                                         ISAL_DEF_LVL3_DEFAULT};
        level_buf_size_ = sizes[isal_level_];
        if (level_buf_size_) level_buf_.reset(new uint8_t[level_buf_size_]);
#endif
    }

    // Returns an empty string on success, else what failed.
    std::string encode(const char* in, size_t n, std::vector<unsigned char>& out) {
        out.resize(n + n / 8 + 1024);
#if MD_HAVE_ISAL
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
#else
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
#endif
        return {};
    }

private:
    int level_;
#if MD_HAVE_ISAL
    uint32_t isal_level_ = 0;
    uint32_t level_buf_size_ = 0;
    std::unique_ptr<uint8_t[]> level_buf_;
#endif
};

// Chunks of kGzipChunk bytes, each its own member, deflated by kCompressThreads threads and
// written in order by the call's thread. When no thread can be started, each chunk is deflated
// on the call's thread.
class GzipCompressor : public Compressor {
public:
    GzipCompressor(int level, int fd, const std::string& path)
        : Compressor(fd, path), level_(level), inline_encoder_(level) {
        for (unsigned t = 0; t < kCompressThreads; ++t) {
            try {
                workers_.push_back(start_quiet_thread([this] { work(); }));
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    ~GzipCompressor() override {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        work_cv_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

protected:
    void compress(const char* p, size_t n) override {
        while (n > 0) {
            if (!cur_) cur_ = take_buffer();
            const size_t take = std::min(n, kGzipChunk - cur_len_);
            std::memcpy(cur_.get() + cur_len_, p, take);
            cur_len_ += take;
            p += take;
            n -= take;
            if (cur_len_ == kGzipChunk) submit();
        }
    }
    void end_part() override {
        if (cur_len_ > 0 || !wrote_member_) submit();
        while (!jobs_.empty()) write_front();
    }

private:
    struct Job {
        std::unique_ptr<char[]> in;
        size_t in_len = 0;
        std::vector<unsigned char> out;
        std::string error;
        bool done = false;
    };

    std::unique_ptr<char[]> take_buffer() {
        if (!spare_.empty()) {
            std::unique_ptr<char[]> b = std::move(spare_.back());
            spare_.pop_back();
            return b;
        }
        return std::unique_ptr<char[]>(new char[kGzipChunk]);
    }

    void submit() {
        if (!cur_) cur_ = take_buffer();
        std::unique_ptr<Job> job(new Job);
        job->in = std::move(cur_);
        job->in_len = cur_len_;
        cur_len_ = 0;
        wrote_member_ = true;
        while (jobs_.size() >= kGzipInFlight) write_front();
        if (workers_.empty()) {
            job->error = inline_encoder_.encode(job->in.get(), job->in_len, job->out);
            job->done = true;
            std::lock_guard<std::mutex> lock(m_);
            jobs_.push_back(std::move(job));
        } else {
            {
                std::lock_guard<std::mutex> lock(m_);
                jobs_.push_back(std::move(job));
            }
            work_cv_.notify_one();
        }
        // Members already deflated go to the file now, so that the writes overlap the deflating.
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_);
                if (jobs_.empty() || !jobs_.front()->done) break;
            }
            write_front();
        }
    }

    // Waits for the oldest chunk's member and writes it.
    void write_front() {
        std::unique_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(m_);
            done_cv_.wait(lock, [&] { return jobs_.front()->done; });
            job = std::move(jobs_.front());
            jobs_.pop_front();
            --taken_;
        }
        if (!job->error.empty()) damaged_state(job->error);
        emit(job->out.data(), job->out.size());
        spare_.push_back(std::move(job->in));
    }

    void work() {
        MemberEncoder encoder(level_);
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            work_cv_.wait(lock, [&] { return stop_ || taken_ < jobs_.size(); });
            if (stop_) return;
            Job& job = *jobs_[taken_++];  // the deque holds pointers: the job stays put
            lock.unlock();
            std::string error = encoder.encode(job.in.get(), job.in_len, job.out);
            lock.lock();
            job.error = std::move(error);
            job.done = true;
            done_cv_.notify_all();
        }
    }

    const int level_;
    MemberEncoder inline_encoder_;
    std::unique_ptr<char[]> cur_;  // the chunk being filled
    size_t cur_len_ = 0;
    bool wrote_member_ = false;  // since the file began: an empty output gets an empty member
    std::vector<std::unique_ptr<char[]>> spare_;

    std::mutex m_;
    std::condition_variable work_cv_;        // a job queued, or stop_
    std::condition_variable done_cv_;        // a job deflated
    std::deque<std::unique_ptr<Job>> jobs_;  // in file order; under m_
    size_t taken_ = 0;                       // jobs_[0, taken_) are taken by a worker (or done)
    bool stop_ = false;
    std::vector<std::thread> workers_;  // last: they start once the rest is set up
};
#endif

}  // namespace

std::unique_ptr<Compressor> Compressor::make(Format format, int level, int fd, const std::string& path) {
    (void)level;  // unused in a build that writes no compressed format
    (void)fd;
    (void)path;
    switch (format) {
#if MD_HAVE_ZSTD
        case Format::zstd:
            return std::unique_ptr<Compressor>(new ZstdCompressor(level, fd, path));
#endif
#if MD_HAVE_LZMA
        case Format::xz:
            return std::unique_ptr<Compressor>(new XzCompressor(level, fd, path));
#endif
#if MD_WRITES_GZIP
        case Format::gzip:
            return std::unique_ptr<Compressor>(new GzipCompressor(level, fd, path));
#endif
        default:
            throw std::invalid_argument("Compressor: a format this build does not write");
    }
}

}  // namespace md::io
