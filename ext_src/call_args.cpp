// The argument checks declared in call_args.hpp.
// Invariant: nothing here opens, creates or changes a file.
#include "call_args.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

namespace md {

namespace {

// Where a path leads, as os.path.realpath tells it: made absolute first (a relative path whose
// first folder is missing would stay relative), its longest existing part resolved, links
// included, the rest normalised lexically. Empty when even that fails.
std::string resolved_path(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path abs = fs::absolute(fs::path(path), ec);
    if (ec) return {};
    const fs::path r = fs::weakly_canonical(abs, ec);
    if (ec) return {};
    return r.string();
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    const bool has_a = ::stat(a.c_str(), &sa) == 0;
    const bool has_b = ::stat(b.c_str(), &sb) == 0;
    if (has_a && has_b) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (has_a || has_b) return false;
    const std::string ra = resolved_path(a);
    return !ra.empty() && ra == resolved_path(b);
}

void check_stride(int stride_size, const char* name) {
    if (stride_size == 0) throw std::invalid_argument(std::string(name) + " must not be 0");
}

std::string input_path(const std::string& folder, const std::string& name, bool folders_as_suffix) {
    return folders_as_suffix ? name + "." + folder : folder + "/" + name;
}

}  // namespace md
