// The checks a call makes on its arguments before it opens anything: the runs' input paths,
// whether two paths name one file, the stride.
// Invariant: nothing here opens, creates or changes a file.
#pragma once

#include <string>

namespace md {

// Same device and inode, so hard and symbolic links count; when neither exists (yet), the same
// resolved path ("x.out", "./x.out" and "nodir/../x.out", whether nodir exists or not).
bool same_file(const std::string& a, const std::string& b);

// A path with what stat told of it, once: a call that compares many paths with a few (every
// input with every output) stats each path once rather than once a pair.
struct FileId {
    std::string path;
    bool exists = false;
    unsigned long long dev = 0, ino = 0;
};
FileId file_id(const std::string& path);
bool same_file(const FileId& a, const FileId& b);  // as same_file(a.path, b.path)

void check_stride(int stride_size, const char* name);
// The remainder is left out where it is undefined (stride ±1 with the most negative step).
inline bool on_stride(int step_no, int stride_size) {
    return stride_size == 1 || stride_size == -1 || step_no % stride_size == 0;
}

std::string input_path(const std::string& folder, const std::string& name, bool folders_as_suffix);

}  // namespace md
