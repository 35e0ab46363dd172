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

bool same_file(const std::string& a, const std::string& b) { return same_file(file_id(a), file_id(b)); }

FileId file_id(const std::string& path) {
    FileId id;
    id.path = path;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.dev = static_cast<unsigned long long>(st.st_dev);
        id.ino = static_cast<unsigned long long>(st.st_ino);
    }
    return id;
}

bool same_file(const FileId& a, const FileId& b) {
    if (a.exists && b.exists) return a.dev == b.dev && a.ino == b.ino;
    if (a.exists || b.exists) return false;
    const std::string ra = resolved_path(a.path);
    return !ra.empty() && ra == resolved_path(b.path);
}

void check_stride(int stride_size, const char* name) {
    if (stride_size == 0) throw std::invalid_argument(std::string(name) + " must not be 0");
}

std::string input_path(const std::string& folder, const std::string& name, bool folders_as_suffix) {
    return folders_as_suffix ? name + "." + folder : folder + "/" + name;
}

}  // namespace md
