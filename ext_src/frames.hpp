// The frame loop shared by the per-step merges (merge_datafile, merge_mullfile): frames found,
// cut at the runs' last steps and the stride, and written whole.
// Invariant: the loop knows nothing of net atomic charges; a conversion is handed to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/line_reader.hpp"
#include "io/out_file.hpp"

namespace md {

// How the frames of the per-step files reach the merged file.
enum class FrameBody {
    copy,        // data file: count line, title and body lines as read
    mulliken,    // Mulliken file: the orbital count, the title, the orbital lines as read
    net_charge,  // Mulliken file: the atom count, the title, one net atomic charge per atom
};

// Writes the kept frames of a Mulliken file as net atomic charges (net_charges.cpp has the
// one there is), possibly a frame behind: flush() writes the frames taken so far.
class NetChargeConverter {
public:
    virtual ~NetChargeConverter() = default;
    // Takes the frame whose atom count and title are given and whose n orbital lines follow
    // in in. False when the file ends before the frame does: nothing of it is written.
    virtual bool frame(LineReader& in, std::string_view count, std::string_view title, uint64_t n) = 0;
    // Writes the frames taken so far, or raises the error of the first that has one.
    virtual void flush() = 0;
};

using NetChargeConverterFactory = std::unique_ptr<NetChargeConverter> (*)(OutFile& out);

// The per-step merge of the runs' files filename into merged_filename; frames of the kind body,
// converted by make_converter(out) when body is FrameBody::net_charge.
void merge_frames(const std::vector<std::string>& folders, bool folders_as_suffix,
                  const std::vector<int>& last_step_nos, const std::string& filename,
                  const std::string& merged_filename, int stride_size, bool verbose, FrameBody body,
                  NetChargeConverterFactory make_converter = nullptr);

}  // namespace md
