// The frame loop shared by the per-step merges (merge_datafile, merge_mullfile): frames found,
// cut at the runs' last steps and the stride, and written whole.
// Invariant: the loop knows nothing of net atomic charges; a conversion is handed to it.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cut_points.hpp"
#include "io/line_reader.hpp"
#include "io/out_file.hpp"
#include "restart_check.hpp"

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
    // in in. False when the file ends before the frame does: nothing of it is written. With
    // tee, the frame is also written there as read, under the count line tee_count, and left
    // provisional: the caller commits it, or rolls it back when the frame is cut short.
    virtual bool frame(LineReader& in, std::string_view count, std::string_view title, uint64_t n,
                       OutFile* tee = nullptr, std::string_view tee_count = {}) = 0;
    // Writes the frames taken so far, or raises the error of the first that has one.
    virtual void flush() = 0;
};

using NetChargeConverterFactory = std::unique_ptr<NetChargeConverter> (*)(OutFile& out);

// The one there is (net_charges.cpp).
std::unique_ptr<NetChargeConverter> net_charge_converter(OutFile& out);

// One run of a per-step merge.
struct FrameRun {
    bool missing = false;  // its file does not exist: it reads as empty
    uint64_t kept = 0;     // frames written
    int64_t highest = 0;   // the highest step reached by the runs so far, this one included
    uint64_t out_end = 0;  // the outputs' offsets once the run is merged
    uint64_t nac_end = 0;
    CheckSummary check;           // the restart check: its repeated frames within the main output's overlap
    std::vector<HeldFrame> held;  // the run's kept copies still held at the end of the call (when handed out)
    StepRanges held_steps;        // their steps, handed out or not
    StepRanges unmatched;         // repeated frames without a held copy to compare with
};

// The lowest value of FrameRun::highest: no run reached a step yet.
constexpr int64_t kNoStepReached = INT64_MIN;

struct FrameMergeArgs {
    std::vector<std::string> inputs;  // each run's file, in run order
    CutPoints* cut_points = nullptr;  // the runs' last steps
    int stride_size = 1;
    bool mulliken = false;                               // a Mulliken file (count line with orbitals and atoms)
    OutFile* out = nullptr;                              // the frames as read (the orbital lines of a Mulliken file)
    OutFile* nac = nullptr;                              // a Mulliken file's frames as net atomic charges
    NetChargeConverterFactory make_converter = nullptr;  // for nac
    bool verbose = false;                                // the extension's "  Loading" lines on sys.stdout
    bool whole_lines = false;                     // a last line without its line feed is not yet part of its file
    size_t first_run = 0;                         // runs before it were merged before:
    int64_t start_highest = kNoStepReached;       // the highest step they reached
    std::atomic<uint64_t>* counter = nullptr;     // input bytes read
    std::atomic<uint64_t>* runs_begun = nullptr;  // runs whose reading has begun
    const CheckArgs* check = nullptr;             // compare repeated frames with their kept copies
    std::vector<HeldFrame> held;                  // the kept copies held after the runs before first_run
};

// Merges the runs from args.first_run on; returns their figures.
std::vector<FrameRun> merge_frame_runs(Interp& interp, const FrameMergeArgs& args);

// The per-step merge of the runs' files filename into merged_filename; frames of the kind body,
// converted by make_converter(out) when body is FrameBody::net_charge.
void merge_frames(const std::vector<std::string>& folders, bool folders_as_suffix,
                  const std::vector<int>& last_step_nos, const std::string& filename,
                  const std::string& merged_filename, int stride_size, bool verbose, FrameBody body,
                  NetChargeConverterFactory make_converter = nullptr);

}  // namespace md
