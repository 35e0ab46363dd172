// The checks a call makes on its arguments before it opens anything: the runs' input paths,
// whether two paths name one file, the stride.
// Invariant: nothing here opens, creates or changes a file.
#pragma once

#include <string>

namespace md {

// Same device and inode, so hard and symbolic links count; for a file that does not exist
// yet, the same resolved path ("x.out" and "./x.out").
bool same_file(const std::string& a, const std::string& b);

void check_stride(int stride_size, const char* name);
// The remainder is left out where it is undefined (stride ±1 with the most negative step).
inline bool on_stride(int step_no, int stride_size) {
    return stride_size == 1 || stride_size == -1 || step_no % stride_size == 0;
}

std::string input_path(const std::string& folder, const std::string& name, bool folders_as_suffix);

}  // namespace md
