// tail_crc32s: the CRC-32 of each file's bytes before an offset, at most `tail` of them, as
// varnokel_md._check.tail_crc32 takes it (an update checks ten outputs' last MiB); crc32: that of
// bytes in memory (the record's settled runs, read by every update). The files are
// read one after the other without the interpreter lock, through one buffer; the CRC-32 is
// ISA-L's where the build has it (MD_FAST_TAIL_CRC), zlib's crc32 its plain form.
// Invariant: a file is read only when it opens, without following a link, as a regular file; any
// failure gives None for it, and the caller reads that one itself, for the error it meets.

#include "tail_crc.hpp"

#include "config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#if MD_HAVE_ISAL && MD_FAST_TAIL_CRC
#include <isa-l/crc.h>
#define MD_TAIL_CRC_ISAL 1
#elif MD_HAVE_ZLIB
#include <zlib.h>
#define MD_TAIL_CRC_ISAL 0
#endif

namespace py = pybind11;

namespace md {

#if defined(MD_TAIL_CRC_ISAL)
namespace {

constexpr size_t kPiece = size_t{1} << 18;  // read at a time, as _check._PIECE

uint32_t crc_of(uint32_t crc, const unsigned char* p, size_t n) {
#if MD_TAIL_CRC_ISAL
    return crc32_gzip_refl(crc, p, n);  // zlib's CRC-32, chained the same way
#else
    return static_cast<uint32_t>(crc32_z(crc, p, n));
#endif
}

// The CRC-32 of path's bytes from max(0, end - tail) to end, or to its end when shorter.
std::optional<uint32_t> tail_crc(const std::string& path, long long end, long long tail,
                                 std::vector<unsigned char>& buf) {
    if (path.find('\0') != std::string::npos) return std::nullopt;  // os.open's ValueError, in Python
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    uint32_t crc = 0;
    long long at = std::max(0LL, end - tail);
    while (ok && at < end) {
        const size_t want = static_cast<size_t>(std::min<long long>(end - at, static_cast<long long>(buf.size())));
        const ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) continue;
            ok = false;
        } else if (got == 0) {
            break;  // shorter than end: what it has
        } else {
            crc = crc_of(crc, buf.data(), static_cast<size_t>(got));
            at += got;
        }
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return crc;
}

}  // namespace
#endif

void bind_tail_crc(py::module_& m) {
#if defined(MD_TAIL_CRC_ISAL)
    m.def(
        "tail_crc32s",
        [](const py::list& path_list, const py::list& end_list, long long tail) {
            if (path_list.size() != end_list.size()) throw py::value_error("tail_crc32s: as many ends as paths");
            std::vector<std::string> paths;
            std::vector<long long> ends;
            for (size_t i = 0; i < path_list.size(); ++i) {
                paths.push_back(py::cast<py::bytes>(path_list[i]));
                ends.push_back(py::cast<long long>(end_list[i]));
            }
            std::vector<std::optional<uint32_t>> got(paths.size());
            {
                py::gil_scoped_release unlocked;
                std::vector<unsigned char> buf(kPiece);
                for (size_t i = 0; i < paths.size(); ++i) got[i] = tail_crc(paths[i], ends[i], tail, buf);
            }
            py::list out;
            for (const auto& c : got) out.append(c ? py::object(py::int_(*c)) : py::object(py::none()));
            return out;
        },
        "The CRC-32 of each file's last `tail` bytes before its end in ends (paths as os.fsencode gives "
        "them); None for a file that is not a regular file or cannot be read.",
        py::arg("paths"), py::arg("ends"), py::arg("tail"));
    m.def(
        "crc32",
        [](const py::buffer& data) {
            const py::buffer_info info = data.request();
            if (info.ndim != 1 || info.itemsize != 1 || (info.size > 1 && info.strides[0] != 1))
                throw py::value_error("crc32: a contiguous buffer of bytes");
            const auto* p = static_cast<const unsigned char*>(info.ptr);
            const size_t n = static_cast<size_t>(info.size);
            py::gil_scoped_release unlocked;
            return crc_of(0, p, n);
        },
        "zlib.crc32(data) of a bytes-like object, ISA-L's where the build has it (the record's settled runs).",
        py::arg("data"));
    m.attr("TAIL_CRC_ISAL") = py::bool_(MD_TAIL_CRC_ISAL != 0);
#else
    (void)m;
#endif
}

}  // namespace md
