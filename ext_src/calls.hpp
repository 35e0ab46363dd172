// The four functions the module offers to Python, as module.cpp binds them.
// Invariant: each checks its arguments, opens its outputs before it reads, and leaves every
// output holding exactly the blocks committed before an error.
#pragma once

#include <string>
#include <vector>

namespace md {

std::vector<int> merge_main_output(const std::vector<std::string>& folders, bool folders_as_suffix,
                                   const std::string& input_filename, bool verbose, int stride_size,
                                   const std::string& merged_filename, bool write_merged,
                                   const std::string& merged_data_filename, bool write_parsed_data);

void merge_datafile(const std::vector<std::string>& folders, bool folders_as_suffix,
                    const std::vector<int>& last_step_nos, const std::string& filename,
                    const std::string& merged_filename, int stride_size, bool verbose);

void merge_mullfile(const std::vector<std::string>& folders, bool folders_as_suffix,
                    const std::vector<int>& last_step_nos, const std::string& filename,
                    const std::string& merged_filename, int stride_size, bool convert_to_nac, bool verbose);

void stride_xyz(const std::string& input, const std::string& output, int size);

}  // namespace md
