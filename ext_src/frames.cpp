// The frame loop (see frames.hpp) and merge_datafile.
// Invariant: a frame reaches the output whole or not at all: it is committed once its last
// body line is taken, and rolled back when the file ends inside it.
#include "frames.hpp"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "call_args.hpp"
#include "calls.hpp"
#include "numbers.hpp"
#include "python_call.hpp"
#include "text.hpp"

namespace md {

namespace {

// The frame loop shared by the data file and Mulliken merges.
class FrameMerge {
public:
    FrameMerge(Interp& interp, OutFile& out, const std::vector<int>& last_step_nos, int stride_size, FrameBody body,
               NetChargeConverterFactory make_converter)
        : interp_(interp), out_(out), last_step_nos_(last_step_nos), stride_size_(stride_size), body_(body) {
        if (body_ == FrameBody::net_charge) net_charges_ = make_converter(out_);
    }

    void merge_run(size_t i, const std::string& path) {
        if (!net_charges_) return merge_frames_of(i, path);
        try {
            merge_frames_of(i, path);
        } catch (...) {
            // The frames taken before the error are written first (or raise their own error,
            // which came first).
            net_charges_->flush();
            throw;
        }
        net_charges_->flush();
    }

private:
    void merge_frames_of(size_t i, const std::string& path) {
        if (i > 0) {
            // Each step once, from the earliest run that reports it: above every entry so far
            // and above every frame of an earlier run that passed its cut.
            highest_ = std::max<int64_t>(highest_, last_step_nos_[i - 1]);
        }
        LineReader in(interp_);
        if (!in.open(path, true)) return;
        const int64_t floor = highest_;
        int64_t passed_max = INT64_MIN;

        bool first_line = true;
        int nbody = 0;  // body lines per frame: atoms of a data file, orbitals of a Mulliken file
        int nat = 0;    // atoms of a Mulliken file
        std::string_view line;
        parsing(in, [&] {
            for (;;) {
                if (!in.next(line)) break;
                // A count line is never the last line of a frame: without its line feed it is a
                // partial write.
                if (!in.had_lf()) break;
                const uint64_t count_line_no = in.line_no();
                count_line_.assign(line.data(), line.size());
                std::string_view title;
                bool have_title = false;
                if (is_blank(line)) {
                    // Blank lines reaching the end of the file end it quietly.
                    uint64_t blanks = 0;
                    if (!in.skip_blank_lines(title, blanks)) break;
                    if (first_line) fail_line(path, count_line_no, first_count_message(0));
                    if (blanks > 0) fail_line(path, count_line_no + 1, title_message(0));
                    have_title = true;
                } else if (first_line) {
                    std::string_view t = line;
                    trim(t);
                    split(t, ' ', tokens_);
                    if (body_ == FrameBody::copy) {
                        nbody = to_int(tokens_[0]);
                    } else {
                        if (tokens_.size() < 2) fail_line(path, count_line_no, first_count_message(tokens_.size()));
                        nbody = to_int(tokens_[0]);
                        nat = to_int(tokens_[1]);
                    }
                }
                first_line = false;
                if (!have_title && !in.next(title)) break;
                if (!in.had_lf() && nbody > 0) break;  // a partial title line
                split(title, ' ', tokens_);
                if (tokens_.size() < 10) {
                    fail_line(path, in.line_no(), title_message(tokens_.size()));
                }
                const int step_no = to_int(tokens_[9]);
                if (i == 0 && step_no > last_step_nos_[0]) break;
                const bool passed = i == 0 || step_no > floor;
                const bool keep = passed && on_stride(step_no, stride_size_);
                const uint64_t want = nbody > 0 ? uint64_t(nbody) : 0;
                bool complete;
                if (keep && body_ == FrameBody::net_charge) {
                    complete = net_charges_->frame(in, std::to_string(nat), title, want);
                } else {
                    if (keep) {
                        out_.line(body_ == FrameBody::copy ? count_line_ : std::to_string(nbody));
                        out_.line(title);
                    }
                    complete = in.pass_lines(want, keep ? &out_ : nullptr) == want;
                }
                if (!complete) {
                    // cut short by the end of the file: nothing of it is kept
                    out_.rollback();
                    break;
                }
                out_.commit();
                if (passed) passed_max = std::max<int64_t>(passed_max, step_no);
            }
        });
        highest_ = std::max(highest_, passed_max);
    }

    static std::string title_message(size_t found) {
        return "title line has no step number (expected at least 10 blank-separated tokens, found " +
               std::to_string(found) + ")";
    }

    std::string first_count_message(size_t found) const {
        if (body_ == FrameBody::copy) return "count line has no number of atoms";
        return "count line needs the numbers of orbitals and atoms, found " + std::to_string(found) +
               (found == 1 ? " token" : " tokens");
    }

    Interp& interp_;
    OutFile& out_;
    const std::vector<int>& last_step_nos_;
    const int stride_size_;
    const FrameBody body_;
    int64_t highest_ = INT64_MIN;  // the highest step reached by the runs merged so far
    std::string count_line_;       // the count line of the current frame, as read
    split_vector_type tokens_;
    std::unique_ptr<NetChargeConverter> net_charges_;  // when converting to net atomic charges
};

}  // namespace

void merge_frames(const std::vector<std::string>& folders, bool folders_as_suffix,
                  const std::vector<int>& last_step_nos, const std::string& filename,
                  const std::string& merged_filename, int stride_size, bool verbose, FrameBody body,
                  NetChargeConverterFactory make_converter) {
    guarded([&] {
        check_stride(stride_size, "stride_size");
        const size_t n = folders.size();
        const size_t need = n == 0 ? 0 : std::max<size_t>(1, n - 1);
        if (last_step_nos.size() < need) {
            throw std::invalid_argument("last_step_nos has " + std::to_string(last_step_nos.size()) + " entries, but " +
                                        std::to_string(n) + " run folders need " + std::to_string(need));
        }
        std::vector<std::string> inputs;
        for (const std::string& f : folders) inputs.push_back(input_path(f, filename, folders_as_suffix));
        for (const std::string& in : inputs) {
            if (same_file(merged_filename, in))
                fail_value("merged_filename '" + merged_filename + "' is the input '" + in + "'");
        }

        run_call([&](Interp& interp) {
            if (verbose) interp.write("stdout", "Combining */" + filename + " to " + merged_filename + "\n");
            OutFile out;
            out.open(merged_filename);
            out.truncate();
            FrameMerge merge(interp, out, last_step_nos, stride_size, body, make_converter);
            for (size_t i = 0; i < inputs.size(); ++i) {
                if (verbose) interp.write("stdout", "  Loading " + inputs[i] + "\n");
                merge.merge_run(i, inputs[i]);
            }
            out.close();
        });
    });
}

void merge_datafile(const std::vector<std::string>& folders, bool folders_as_suffix,
                    const std::vector<int>& last_step_nos, const std::string& filename,
                    const std::string& merged_filename, int stride_size, bool verbose) {
    merge_frames(folders, folders_as_suffix, last_step_nos, filename, merged_filename, stride_size, verbose,
                 FrameBody::copy);
}

}  // namespace md
