// The main output merge as a loop over runs with figures: what merge_main_output returns, and
// what the package's engine returns of every run (its steps, what was kept and cut, the merge
// state and the outputs' offsets at the run's end), starting from a given state if asked.
// Invariant: the figures of a run describe exactly the bytes that the merge committed for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "cut_points.hpp"
#include "io/out_file.hpp"
#include "python_call.hpp"
#include "restart_check.hpp"

namespace md {

// Step numbers of a run in file order: the first, the last and how many (none when count is 0).
struct StepSpan {
    int first = 0;
    int last = 0;
    uint64_t count = 0;
    void add(int step) {
        if (count == 0) first = step;
        last = step;
        ++count;
    }
};

// Where the merge stands between two runs: enough to go on with the next run as if the runs
// before it had been merged in the same call.
struct MainState {
    std::vector<int> last_step_nos;  // of the runs merged so far
    int highest = 0;                 // their largest entry
    bool header_written = false;     // the header block is in the merged file
};

// One run as the merge read it.
struct MainRun {
    bool missing = false;         // its file does not exist: it reads as empty
    bool has_first_line = false;  // it has a step line (complete or not), whose step is first_line
    int first_line = 0;
    StepSpan steps;  // its complete steps
    StepSpan kept;   // those that reached the merged file
    StepSpan cut;    // those at or below floor, a step that an earlier run reached
    int floor = 0;   // the highest last step of the runs before it (the first run has none)
    int last_step_no = 0;
    uint64_t merged_end = 0;  // the outputs' offsets once the run is merged
    uint64_t table_end = 0;
    bool header_written = false;  // the header block is in the merged file once the run is merged
    CheckSummary check;           // the restart check: its repeated steps compared, folded
    std::vector<HeldRow> held;    // the run's kept copies still held at the end of the call (when handed out)
    StepRanges held_steps;        // their steps, handed out or not
    StepRanges unmatched;         // repeated steps without a held copy to compare with
};

// The first step of run `run` lies below the last step of the run before it.
struct OrderFailure : std::runtime_error {
    OrderFailure(size_t r, int last, int first)
        : std::runtime_error("The order of folder to merge is wrong."), run(r), last_step(last), first_step(first) {}
    size_t run;
    int last_step;
    int first_step;
};

struct MainMergeArgs {
    std::vector<std::string> inputs;  // each run's main output, in run order
    int stride_size = 1;
    OutFile* merged = nullptr;  // null when not written
    OutFile* table = nullptr;   // null when not written
    bool verbose = false;       // the extension's progress text on sys.stderr
    bool whole_lines = false;   // a last line without its line feed is not yet part of its file
    size_t first_run = 0;       // runs before it were merged before: start is the state after them
    MainState start;
    bool write_table_header = true;               // when the table is written from its start
    CutPoints* cut_points = nullptr;              // each run's last step pushed as the run ends
    std::atomic<uint64_t>* counter = nullptr;     // input bytes read
    std::atomic<uint64_t>* runs_begun = nullptr;  // runs whose reading has begun
    bool first_step_only = false;                 // stop each run after its first complete step
    const CheckArgs* check = nullptr;             // compare repeated steps with their kept copies
    bool check_cut = false;                       // tell the per-step merges each step reached (their check)
    std::vector<HeldRow> held;                    // the kept copies held after the runs before first_run
};

// Merges the runs from args.first_run on; returns their figures. Raises OrderFailure for runs
// out of step order.
std::vector<MainRun> merge_main_runs(Interp& interp, const MainMergeArgs& args);

}  // namespace md
