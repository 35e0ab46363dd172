// merge_main_output: the runs' main outputs merged step by step, and the MD data table.
// Invariant: the pending text of a step lives provisionally in the merged file from its last
// commit on, so a step that is not kept, or is cut short, is cut back with its text.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "call_args.hpp"
#include "calls.hpp"
#include "config.hpp"
#include "io/line_reader.hpp"
#include "io/out_file.hpp"
#include "io/scan.hpp"
#include "main_output.hpp"
#include "numbers.hpp"
#include "python_call.hpp"
#include "text.hpp"

namespace md {

namespace {

constexpr std::string_view kStartLine = "  *** Start molecular dynamics ***";
constexpr std::string_view kSubsystemsLine = "  ***  Number of subsystems =";
constexpr std::string_view kFinalLine = "    Final";
constexpr std::string_view kIterations = "iterations";
constexpr std::string_view kStepLine = " *** AT T=";

// Writes a formatted line as the fixed 200-byte buffer holds it: at most 199 characters.
void put_line_cut(OutFile& out, std::string_view text) {
    out.put(text.substr(0, 199));
    out.put_char('\n');
}

// Every marker begins " *", "  *" or "    F": most lines are told apart by a few bytes.
MD_INLINE bool may_start_marker(const char* l) {
    return l[0] == ' ' &&
           (l[1] == '*' || (l[1] == ' ' && (l[2] == '*' || (l[2] == ' ' && l[3] == ' ' && l[4] == 'F'))));
}

// The lines from p on that cannot be markers, for LineReader::pass_run: up to the first line
// that may be one, or to the last line feed before e that can be told. Where AVX2 is available,
// 32 line starts are tested at once; otherwise the merge takes every line by itself. Buys
// merge_main_output 1.52x to 1.36x of cat.
#if MD_FAST_MARKER_RUN && MD_HAVE_AVX2
__attribute__((target("avx2"))) inline __m256i eq(const char* at, char c) {
    return _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), _mm256_set1_epi8(c));
}

__attribute__((target("avx2,popcnt"))) const char* plain_run_avx2(const char* p, const char* e, uint64_t& lines) {
    if (e - p < 38 || may_start_marker(p)) return p;
    const char* run_end = p;
    // a line starts after each line feed at c + k; its first five bytes are at c + k + 1 on
    for (const char* c = p; e - c >= 38; c += 32) {
        const uint32_t lf = uint32_t(_mm256_movemask_epi8(eq(c, '\n')));
        if (!lf) continue;
        const __m256i third = _mm256_or_si256(
            eq(c + 3, '*'), _mm256_and_si256(eq(c + 3, ' '), _mm256_and_si256(eq(c + 4, ' '), eq(c + 5, 'F'))));
        const __m256i second = _mm256_or_si256(eq(c + 2, '*'), _mm256_and_si256(eq(c + 2, ' '), third));
        const uint32_t start = uint32_t(_mm256_movemask_epi8(_mm256_and_si256(eq(c + 1, ' '), second)));
        const uint32_t hit = lf & start;
        if (hit) {
            const uint32_t upto = hit & (0u - hit);  // the first line feed before a possible marker
            lines += uint64_t(__builtin_popcount(lf & (upto | (upto - 1))));
            return c + __builtin_ctz(hit) + 1;
        }
        lines += uint64_t(__builtin_popcount(lf));
        run_end = c + (31 - __builtin_clz(lf)) + 1;
    }
    return run_end;
}
#endif

const char* plain_run(const char* p, const char* e, uint64_t& lines) {
#if MD_FAST_MARKER_RUN && MD_HAVE_AVX2
    if (kHaveAvx2) return plain_run_avx2(p, e, lines);
#endif

    (void)e;
    (void)lines;
    return p;
}

// The MD data table: its header line and one row per complete step block, each formatted as
// the fixed 200-byte buffer of "%10.4lf %7d ..." holds it and committed at once.
class MdTable {
public:
    explicit MdTable(OutFile& out) : out_(out) {}

    void header() {
        char buff[200];
        const int n =
            std::snprintf(buff, sizeof buff, "# %10s %7s %8s %14s %20s %20s %20s", "Time(fs)", "Step", "#Sub.Sys",
                          "Temperature(K)", "Pot. Energy(H)", "Kinetic Energy(H)", "MD Energy(H)");
        put_line_cut(out_, std::string_view(buff, size_t(std::max(n, 0))));
        out_.commit();
    }

    void row(double time, int step, int subsystems, double temperature, double potential, double kinetic,
             double md_energy) {
        if constexpr (!MD_FAST_ROW) {
            char buff[200];
            const int n = std::snprintf(buff, sizeof buff, "  %10.4lf %7d %8d %14.4lf %20.12lf %20.12lf %20.12lf", time,
                                        step, subsystems, temperature, potential, kinetic, md_energy);
            put_line_cut(out_, std::string_view(buff, std::min(size_t(std::max(n, 0)), sizeof buff - 1)));
        } else {
            row_.clear();
            row_.raw("  ");
            row_.fixed(time, 10, 4);
            row_.raw(" ");
            row_.integer(step, 7);
            row_.raw(" ");
            row_.integer(subsystems, 8);
            row_.raw(" ");
            row_.fixed(temperature, 14, 4);
            row_.raw(" ");
            row_.fixed(potential, 20, 12);
            row_.raw(" ");
            row_.fixed(kinetic, 20, 12);
            row_.raw(" ");
            row_.fixed(md_energy, 20, 12);
            put_line_cut(out_, row_.text());
        }
        out_.commit();
    }

private:
    OutFile& out_;
    LineFormat row_;
};

class MainMerge {
public:
    MainMerge(Interp& interp, const MainMergeArgs& args)
        : interp_(interp), args_(args), merged_(args.merged), table_(args.table),
          last_step_nos_(args.start.last_step_nos), highest_(args.start.highest),
          write_header_(args.start.header_written), md_table_(args.table ? new MdTable(*args.table) : nullptr) {
        if (args.check) {
            held_.set_bound(args.check->bound);
            for (const HeldRow& row : args.held) held_.add(row);
        }
    }

    std::vector<MainRun> run() {
        if (md_table_ && args_.write_table_header) md_table_->header();
        std::vector<MainRun> runs;
        for (size_t i = args_.first_run; i < args_.inputs.size(); ++i) {
            run_index_ = i;
            runs.push_back(merge_run(args_.inputs[i]));
            if (args_.cut_points) {
                const StepSpan& cut = runs.back().cut;
                args_.cut_points->push_cut(i, cut.first, cut.last, cut.count);
                args_.cut_points->push(runs.back().last_step_no);
            }
        }
        // The next run, when there is one, is taken to have steps: the last run keeps its copies at
        // or above its last step.
        if (args_.check && !runs.empty()) held_.settle(args_.inputs.size() - 1, last_step_nos_.back());
        if (args_.check)
            held_.each([&](const HeldRow& r) {
                if (r.run < args_.first_run) return;
                MainRun& owner = runs[r.run - args_.first_run];
                owner.held_steps.add(r.step);
                if (args_.check->hand_held) owner.held.push_back(r);
            });
        return runs;
    }

private:
    // The pending text (the lines since the last step block) lives provisionally in the merged
    // file's buffer, from its last commit on.
    void append(std::string_view line) {
        if (merged_) merged_->line(line);
    }

    // The next line, with where the merged file stood before it. A line longer than the read
    // buffer is copied to the pending text as it is read (spilled); append_taken() then adds only
    // its line feed, and a line that is dropped is cut back with line_start_.
    bool take(LineReader& in, std::string_view& line) {
        line_start_ = merged_ ? merged_->tell() : 0;
        return in.take(line, merged_);
    }
    void append_taken(const LineReader& in, std::string_view line) {
        if (!merged_) return;
        if (!in.spilled()) merged_->put(line);
        merged_->put_char('\n');
    }
    void drop_taken() {
        if (merged_) merged_->rewind(line_start_);
    }
    void flush_pending() {
        if (!merged_) return;
        merged_->put_char('\n');
        merged_->commit();
    }
    void drop_pending() {
        if (merged_) merged_->rollback();
    }

    // Splits a line whose values are read into tokens_; token() then hands out token index, or
    // raises a clear error when the line has fewer. Of a cut line, only the tokens that end
    // within the bytes held count.
    void tokens_of(const LineReader& in, std::string_view line) {
        split(line, ' ', tokens_);
        drop_cut_token(in, line, tokens_);
    }
    std::string_view token(const LineReader& in, size_t index, const char* kind, const char* value) {
        if (tokens_.size() <= index && in.cut()) fail_too_long(in, kind, value);
        if (tokens_.size() <= index) {
            fail_line(in.path(), in.line_no(),
                      std::string(kind) + " has no " + value + " (expected at least " + std::to_string(index + 1) +
                          " blank-separated tokens, found " + std::to_string(tokens_.size()) + ")");
        }
        return tokens_[index];
    }

    MainRun merge_run(const std::string& path) {
        if (args_.verbose) interp_.write("stderr", "  Loading " + path + ": ");
        MainRun run;
        run.floor = highest_;
        first_ = true;
        no_subsystems_ = 0;
        step_potEne_ = 0.0;

        if (args_.runs_begun) args_.runs_begun->fetch_add(1);
        LineReader in(interp_);
        in.count_into(args_.counter);
        if (args_.whole_lines) in.whole_lines_only();
        in.look_for(kIterations);
        run.missing = !in.open(path, true);
        if (!run.missing) parsing(in, [&] { read_lines(in, run); });
        if (run.steps.count == 0) run_has_steps(false);
        flush_pending();
        const int max_step = run.last_step_no;
        if (args_.verbose) {
            interp_.write("stderr", std::to_string(run.first_line) + ", " + std::to_string(max_step) + "\n");
        }
        last_step_nos_.push_back(max_step);
        if (max_step > highest_) highest_ = max_step;
        run.merged_end = merged_ ? merged_->cut_point() : 0;
        run.table_end = table_ ? table_->cut_point() : 0;
        run.header_written = write_header_;
        return run;
    }

    // The line loop of a run: every line by its kind, up to the end of the file or of a step
    // block that it cuts short.
    void read_lines(LineReader& in, MainRun& run) {
        std::string_view line;
        for (;;) {
            // The plain text between markers goes to the pending text as it is.
            in.pass_run(merged_, plain_run);
            if (!take(in, line)) return;
            if (startsWith(line, kStartLine)) {
                if (!write_header_) {
                    append_taken(in, line);
                    flush_pending();
                } else {
                    drop_pending();
                }
                write_header_ = true;
            } else if (startsWith(line, kSubsystemsLine)) {
                tokens_of(in, line);
                no_subsystems_ = to_int(token(in, 5, "subsystems line", "number of subsystems"));
                subsystems_line_ = in.line_no();
                append_taken(in, line);
            } else if (startsWith(line, kFinalLine) && in.contains_needle(line)) {
                tokens_of(in, line);
                step_potEne_ = to_double(token(in, 4, "potential energy line", "potential energy"));
                potential_line_ = in.line_no();
                append_taken(in, line);
            } else if (startsWith(line, kStepLine)) {
                if (!step_block(in, line, run)) return;
                if (args_.first_step_only) return;
            } else {
                append_taken(in, line);
            }
        }
    }

    // A step line and the four lines after it. False when the file ends inside the block: the
    // block is dropped and the run ends.
    bool step_block(LineReader& in, std::string_view line, MainRun& run) {
        // A last line without its line feed is a partial write when it does not complete the
        // block: it is not parsed.
        if (!in.had_lf()) {
            drop_taken();
            return false;
        }
        const uint64_t block_start = line_start_;
        const uint64_t step_line = in.line_no();
        tokens_of(in, line);
        const int step_no = to_int(token(in, 9, "step line", "step number"));
        const double step_time = to_double(token(in, 3, "step line", "time"));
        if (first_) check_order(run, step_no);
        append_taken(in, line);
        double values[4] = {0, 0, 0, 0};
        if (!block_values(in, values)) {
            if (merged_) merged_->rewind(block_start);
            return false;
        }
        run.steps.add(step_no);
        if (run.steps.count == 1) run_has_steps(true);
        if (step_no > run.last_step_no) run.last_step_no = step_no;
        if (args_.check_cut && args_.cut_points) args_.cut_points->reached(run_index_, run.last_step_no);
        // Each step once, from the earliest run that reports it.
        const bool first_run = last_step_nos_.empty();
        if (!first_run && step_no <= highest_) run.cut.add(step_no);
        if (args_.check) {
            const HeldRow row{
                step_no,
                run_index_,
                {step_time, double(no_subsystems_), values[1], step_potEne_, values[2], values[3]},
                {step_line, subsystems_line_, step_line + 2, potential_line_, step_line + 3, step_line + 4}};
            check_step(row, first_run || step_no > highest_, run);
        }
        const bool to_write = (first_run || step_no > highest_) && on_stride(step_no, args_.stride_size);
        if (to_write) {
            run.kept.add(step_no);
            flush_pending();
        } else {
            drop_pending();
        }
        if (md_table_)
            md_table_->row(step_time, step_no, no_subsystems_, values[1], step_potEne_, values[2], values[3]);
        return true;
    }

    // The restart check: a kept copy is held, a repeat compared with the copy held.
    void check_step(const HeldRow& row, bool kept, MainRun& run) {
        if (kept) {
            held_.add(row);
        } else if (const HeldRow* copy = held_.find(row.step)) {
            run.check.add(compare_rows(*copy, row, args_.check->tolerance));
        } else {
            run.unmatched.add(row.step);
        }
    }

    // Whether the current run has a complete step is known: the per-step merges learn it, and the
    // run before it keeps only the copies at or above its last step when it does (no later run
    // can repeat the others).
    void run_has_steps(bool has) {
        if (args_.cut_points) args_.cut_points->push_first(run_index_, has);
        if (has && args_.check && run_index_ > 0 && !last_step_nos_.empty())
            held_.settle(run_index_ - 1, last_step_nos_.back());
    }

    // The run's first step line, which must not lie below the last step of the run before.
    void check_order(MainRun& run, int step_no) {
        first_ = false;
        run.has_first_line = true;
        run.first_line = step_no;
        if (!last_step_nos_.empty() && last_step_nos_.back() > step_no)
            throw OrderFailure(last_step_nos_.size(), last_step_nos_.back(), step_no);
    }

    // The four lines after the step line, appended; false when the file ends first.
    bool block_values(LineReader& in, double (&values)[4]) {
        static const char* const kValue[4] = {nullptr, "temperature", "kinetic energy", "MD energy"};
        static const char* const kLine[4] = {nullptr, "line 2 after the step line", "line 3 after the step line",
                                             "line 4 after the step line"};
        std::string_view line;
        for (int k = 0; k < 4; ++k) {
            if (!take(in, line) || (!in.had_lf() && k < 3)) return false;
            if (k > 0) {
                tokens_of(in, line);
                values[k] = to_double(token(in, size_t(k + 1), kLine[k], kValue[k]));
            }
            append_taken(in, line);
        }
        return true;
    }

    Interp& interp_;
    const MainMergeArgs& args_;
    OutFile* const merged_;  // null when the merged file is not written
    OutFile* const table_;   // null when the table is not written

    std::vector<int> last_step_nos_;
    int highest_ = 0;            // the largest entry of last_step_nos_ so far
    bool write_header_ = false;  // the header block has been written
    // per run
    bool first_ = true;         // no step line of this run yet
    int no_subsystems_ = 0;     // the latest subsystems line of this run
    double step_potEne_ = 0.0;  // the latest potential energy line of this run
    split_vector_type tokens_;
    uint64_t line_start_ = 0;            // the merged file's offset before the line taken last
    std::unique_ptr<MdTable> md_table_;  // when the table is written
    // the restart check
    size_t run_index_ = 0;
    uint64_t subsystems_line_ = 0;  // where no_subsystems_ and step_potEne_ were read
    uint64_t potential_line_ = 0;
    Held<HeldRow> held_;
};

}  // namespace

std::vector<MainRun> merge_main_runs(Interp& interp, const MainMergeArgs& args) {
    MainMerge merge(interp, args);
    try {
        return merge.run();
    } catch (...) {
        if (args.cut_points) args.cut_points->fail();
        throw;
    }
}

std::vector<int> merge_main_output(const std::vector<std::string>& folders, bool folders_as_suffix,
                                   const std::string& input_filename, bool verbose, int stride_size,
                                   const std::string& merged_filename, bool write_merged,
                                   const std::string& merged_data_filename, bool write_parsed_data) {
    std::vector<int> result;
    guarded([&] {
        check_stride(stride_size, "stride_size");
        std::vector<std::string> inputs;
        for (const std::string& f : folders) inputs.push_back(input_path(f, input_filename, folders_as_suffix));
        if (write_merged && write_parsed_data && same_file(merged_filename, merged_data_filename)) {
            fail_value("merged_data_filename '" + merged_data_filename + "' names the same file as merged_filename '" +
                       merged_filename + "'");
        }
        for (const std::string& in : inputs) {
            if (write_merged && same_file(merged_filename, in))
                fail_value("merged_filename '" + merged_filename + "' is the input '" + in + "'");
            if (write_parsed_data && same_file(merged_data_filename, in))
                fail_value("merged_data_filename '" + merged_data_filename + "' is the input '" + in + "'");
        }

        run_call([&](Interp& interp) {
            OutFile merged, table;
            if (write_merged) merged.open(merged_filename);
            if (write_parsed_data) {
                try {
                    table.open(merged_data_filename);
                } catch (...) {
                    merged.discard();
                    throw;
                }
            }
            merged.truncate();
            table.truncate();
            MainMergeArgs args;
            args.inputs = inputs;
            args.stride_size = stride_size;
            args.merged = write_merged ? &merged : nullptr;
            args.table = write_parsed_data ? &table : nullptr;
            args.verbose = verbose;
            for (const MainRun& run : merge_main_runs(interp, args)) result.push_back(run.last_step_no);
            merged.close();
            table.close();
        });
    });
    return result;
}

}  // namespace md
