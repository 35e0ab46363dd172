// The argument checks declared in call_args.hpp.
// Invariant: nothing here opens, creates or changes a file.
#include "call_args.hpp"

#include <cstdlib>
#include <stdexcept>

#include <stdlib.h>
#include <sys/stat.h>

namespace md {

namespace {

// Where a path that need not exist yet leads: its folder resolved (links, "." and ".."), then
// its last name; empty when the folder cannot be resolved.
std::string resolved_path(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char* r = ::realpath(dir.c_str(), nullptr);
    if (!r) return {};
    std::string out(r);
    std::free(r);
    if (out.back() != '/') out += '/';
    return out + (slash == std::string::npos ? path : path.substr(slash + 1));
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
