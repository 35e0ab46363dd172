// Compressed outputs (see compress.hpp for the contract): the formats this build writes, the
// factory of their Compressors, and the threaded writer of gzip outputs: independent members of
// kGzipChunk bytes each, deflated on worker threads of this file and written in order, as pigz
// does. Each format's encoder is a file of codecs/ (zstd through libzstd's own workers, xz
// through liblzma's threaded encoder, gzip's members through ISA-L or, its plain form, zlib),
// built when its library is (cmake/codecs.cmake).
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
#include "codecs/codecs.hpp"

#define MD_WRITES_GZIP (MD_HAVE_ISAL || MD_HAVE_ZLIB)

namespace md::io {

#ifndef MD_GZIP_CHUNK
#define MD_GZIP_CHUNK (1 << 20)
#endif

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
        hi = zstd_max_level();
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

#if MD_WRITES_GZIP
// The encoder of one member: ISA-L's when the build has it, else zlib's, its plain form.
std::unique_ptr<ChunkEncoder> make_chunk_encoder(int level) {
#if MD_HAVE_ISAL
    return make_isal_gzip_encoder(level);
#else
    return make_zlib_gzip_encoder(level);
#endif
}

// Chunks of kGzipChunk bytes, each its own member, deflated by kCompressThreads threads and
// written in order by the call's thread. When no thread can be started, each chunk is deflated
// on the call's thread.
class GzipCompressor : public Compressor {
public:
    GzipCompressor(int level, int fd, const std::string& path)
        : Compressor(fd, path), level_(level), inline_encoder_(make_chunk_encoder(level)) {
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
            job->error = inline_encoder_->encode(job->in.get(), job->in_len, job->out);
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
        const std::unique_ptr<ChunkEncoder> encoder = make_chunk_encoder(level_);
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            work_cv_.wait(lock, [&] { return stop_ || taken_ < jobs_.size(); });
            if (stop_) return;
            Job& job = *jobs_[taken_++];  // the deque holds pointers: the job stays put
            lock.unlock();
            std::string error = encoder->encode(job.in.get(), job.in_len, job.out);
            lock.lock();
            job.error = std::move(error);
            job.done = true;
            done_cv_.notify_all();
        }
    }

    const int level_;
    const std::unique_ptr<ChunkEncoder> inline_encoder_;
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
            return make_zstd_compressor(level, fd, path);
#endif
#if MD_HAVE_LZMA
        case Format::xz:
            return make_xz_compressor(level, fd, path);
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
