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
    FrameMerge(Interp& interp, const FrameMergeArgs& args)
        : interp_(interp), args_(args), out_(args.out), nac_(args.nac), highest_(args.start_highest) {
        if (nac_) net_charges_ = args.make_converter(*nac_);
        if (args.check) {
            held_.set_bound(args.check->bound);
            for (const HeldFrame& f : args.held) held_.add(f);
        }
    }

    // At the end of the call: every run's kept copies settled, and handed out with its figures.
    void finish_check(std::vector<FrameRun>& runs) {
        if (!args_.check) return;
        for (size_t r = args_.first_run; r < args_.inputs.size(); ++r) settle(r, true);
        held_.each([&](const HeldFrame& f) {
            if (f.run < args_.first_run) return;
            FrameRun& owner = runs[f.run - args_.first_run];
            owner.held_steps.add(f.step);
            if (args_.check->hand_held) owner.held.push_back(f);
        });
    }

    FrameRun merge_run(size_t i) {
        const std::string& path = args_.inputs[i];
        if (args_.verbose) interp_.write("stdout", "  Loading " + path + "\n");
        FrameRun run;
        merge_frames_of(i, path, run);
        fold_checks(i, run, true);
        run.highest = highest_;
        run.out_end = out_ ? out_->cut_point() : 0;
        run.nac_end = nac_ ? nac_->cut_point() : 0;
        return run;
    }

private:
    void merge_frames_of(size_t i, const std::string& path, FrameRun& run) {
        // Each step once, from the earliest run that reports it: above every entry so far and
        // above every frame of an earlier run that passed its cut.
        if (i > 0) highest_ = std::max<int64_t>(highest_, args_.cut_points->at(i - 1, interp_));
        const int64_t upper = i == 0 ? args_.cut_points->at(0, interp_) : INT64_MAX;
        if (args_.runs_begun) args_.runs_begun->fetch_add(1);
        LineReader in(interp_);
        in.count_into(args_.counter);
        if (args_.whole_lines) in.whole_lines_only();
        run.missing = !in.open(path, true);
        if (run.missing) return;
        const int64_t floor = highest_;
        int64_t passed_max = INT64_MIN;
        first_line_ = true;
        if (args_.check)
            for (size_t r = args_.first_run; r < i; ++r) settle(r, false);
        parsing(in, [&] {
            // The frames given to the conversion are written before the run ends, while its
            // reader is open: a parse error of theirs that damaged data caused is named as the
            // damage (parsing), whichever thread converted them.
            try {
                frame_loop(i, in, path, upper, floor, run, passed_max);
            } catch (...) {
                // The frames taken before the error are written first (or raise their own error,
                // which came first).
                if (net_charges_) net_charges_->flush();
                throw;
            }
            if (net_charges_) net_charges_->flush();
        });
        highest_ = std::max(highest_, passed_max);
    }

    // The frames of run i, each kept or passed over; the highest step passed goes to passed_max.
    void frame_loop(size_t i, LineReader& in, const std::string& path, int64_t upper, int64_t floor, FrameRun& run,
                    int64_t& passed_max) {
        for (;;) {
            int step_no = 0;
            // a header that went out provisionally (header_start_) is cut back with the frame
            if (!next_frame_head(in, path, step_no) || step_no > upper) {
                if (out_) out_->rollback();
                break;
            }
            const bool passed = i == 0 || step_no > floor;
            const bool keep = passed && on_stride(step_no, args_.stride_size);
            // A title longer than the reader holds is not compared: its held part is not all of it.
            const HeldFrame* copy = args_.check && !passed && title_whole_ ? held_.find(step_no) : nullptr;
            const bool capture = args_.check && passed && title_whole_ && may_be_repeated(i, step_no);
            HeldFrame held{step_no, i, in.line_no(), {}};
            bool whole = false;
            if (copy) {
                // a repeat is not kept: a header that went out as it was read is cut back
                if (count_out_) out_->rewind(header_start_);
                StepCheck result;
                whole = compare_frame(in, title_, nbody_ > 0 ? uint64_t(nbody_) : 0, *copy, args_.mulliken,
                                      args_.check->tolerance, result);
                if (whole) take_check(i, std::move(result), run);
            } else {
                whole = frame_body(in, keep, capture ? &held.text : nullptr);
            }
            if (!whole) {
                // cut short by the end of the file: nothing of it is kept
                if (out_) out_->rollback();
                if (nac_) nac_->rollback();
                break;
            }
            if (capture && !held.text.empty()) hold(i, std::move(held));
            if (args_.check && !passed && !copy) run.unmatched.add(step_no);
            if (out_) out_->commit();
            if (nac_) nac_->commit();
            if (keep) ++run.kept;
            if (passed) passed_max = std::max<int64_t>(passed_max, step_no);
        }
    }

    // The count line and the title of the next frame, with its step number. False at the end
    // of the file, or where it ends before the title is complete.
    bool next_frame_head(LineReader& in, const std::string& path, int& step_no) {
        std::string_view line;
        header_start_ = out_ ? out_->tell() : 0;
        count_out_ = title_out_ = false;
        // A data file's count line is copied as read: one longer than the read buffer goes to
        // the output as it is read, provisionally, and is cut back when the frame is not kept.
        OutFile* const count_spill = args_.mulliken ? nullptr : out_;
        if (!in.take(line, count_spill)) return false;
        count_out_ = in.spilled();
        if (count_out_) out_->put_char('\n');
        // A count line is never the last line of a frame: without its line feed it is a
        // partial write.
        if (!in.had_lf()) return false;
        const uint64_t count_line_no = in.line_no();
        if (!count_out_) count_line_.assign(line.data(), line.size());
        bool have_title = false;
        if (in.blank(line)) {
            // Blank lines reaching the end of the file end it quietly.
            uint64_t blanks = 0;
            if (!in.skip_blank_lines(title_, blanks)) return false;
            if (first_line_) fail_line(path, count_line_no, first_count_message(0));
            if (blanks > 0) fail_line(path, count_line_no + 1, title_message(0));
            have_title = true;
        } else if (first_line_) {
            first_counts(in, line, path, count_line_no);
        }
        first_line_ = false;
        if (!have_title) {
            if (out_ && !nac_ && (count_out_ || !in.fits())) {
                // A title longer than the read buffer goes to the output as it is read, after
                // the count line, provisionally.
                if (!count_out_) out_->line(as_read_count());
                count_out_ = true;
                if (!in.take(title_, out_)) return false;
                if (!in.spilled()) out_->put(title_);
                out_->put_char('\n');
                title_out_ = true;
            } else if (!in.next(title_)) {
                return false;
            }
        }
        title_cut_ = in.cut() && !title_out_;  // its bytes beyond the held ones are gone
        title_whole_ = !in.cut();
        if (!in.had_lf() && nbody_ > 0) return false;  // a partial title line
        split(title_, ' ', tokens_);
        drop_cut_token(in, title_, tokens_);
        if (tokens_.size() < 10 && in.cut()) fail_too_long(in, "title line", "step number");
        if (tokens_.size() < 10) fail_line(path, in.line_no(), title_message(tokens_.size()));
        step_no = to_int(tokens_[9]);
        return true;
    }

    // A frame's count line as the merged file has it: as read, or for a Mulliken file the
    // number of orbitals.
    std::string as_read_count() const { return args_.mulliken ? std::to_string(nbody_) : count_line_; }

    // The counts of the file's first frame, which hold for all of its frames.
    void first_counts(const LineReader& in, std::string_view line, const std::string& path, uint64_t line_no) {
        if (!args_.mulliken) {
            // the first token's number is the number the line starts with
            nbody_ = in.leading_int(line);
            return;
        }
        const std::string_view held = line;
        trim(line);
        split(line, ' ', tokens_);
        drop_cut_token(in, held, tokens_);
        if (tokens_.size() < 2 && in.cut()) fail_too_long(in, "count line", "numbers of orbitals and atoms");
        if (tokens_.size() < 2) fail_line(path, line_no, first_count_message(tokens_.size()));
        nbody_ = to_int(tokens_[0]);
        nat_ = to_int(tokens_[1]);
    }

    // The body lines of the frame whose title is title_, written when keep. False when the
    // file ends first. With copy, the title and body lines are also copied there (left empty
    // when they cannot be: a frame beyond the bound, or written nowhere to copy it from).
    bool frame_body(LineReader& in, bool keep, std::string* copy = nullptr) {
        const uint64_t want = nbody_ > 0 ? uint64_t(nbody_) : 0;
        if (keep && title_cut_) {
            fail_line(in.path(), in.line_no(), "title line is longer than " + std::to_string(kLineHold) + " bytes");
        }
        OutFile* to = keep ? out_ : nullptr;
        if (copy && !to && !(keep && net_charges_)) {
            if (count_out_) out_->rewind(header_start_);
            return copy_body(in, want, *copy);
        }
        const uint64_t start = to ? to->tell() : 0;
        // a title that went out as it was read lies before start: the copy takes it from title_
        std::string title_text;
        if (copy && to && title_out_) title_text.assign(title_.data(), title_.size());
        if (copy && to) to->hold_from(start, args_.check->bound);
        bool whole = false;
        if (keep && net_charges_) {
            whole = net_charges_->frame(in, std::to_string(nat_), title_, want, out_, as_read_count());
        } else {
            if (to) {
                if (!count_out_) to->line(as_read_count());
                if (!title_out_) to->line(title_);
            } else if (count_out_) {
                out_->rewind(header_start_);
            }
            whole = in.pass_lines(want, to) == want;
        }
        if (copy && to) {
            // the frame as written, after its count line
            if (whole && to->held_since(start, *copy)) {
                if (title_out_)
                    copy->insert(0, title_text + '\n');
                else
                    copy->erase(0, copy->find('\n') + 1);
            }
            to->hold_off();
        }
        return whole;
    }

    // The title and body lines copied, not written; a frame beyond the bound is taken, not copied.
    bool copy_body(LineReader& in, uint64_t want, std::string& copy) {
        TextBuffer text;
        text.line(title_);
        bool capped = false;
        const uint64_t taken = in.pass_lines(want, &text, args_.check->bound, &capped);
        if (capped) return taken + in.pass_lines(want - taken, static_cast<OutFile*>(nullptr)) == want;
        if (taken == want) copy.assign(text.data(), text.size());
        return taken == want;
    }

    // The restart check: may a later run repeat step `step` of run i? Not when the next run has a
    // complete step and step lies below run i's last step (the next run starts at or above it);
    // while that is not known yet, the frame is held all the same.
    bool may_be_repeated(size_t i, int step) const {
        const int next = i + 1 < args_.inputs.size() ? args_.cut_points->first_state(i + 1) : CutPoints::kNoSuchRun;
        if (next == CutPoints::kRunUnknown || next == CutPoints::kRunStepless) return true;
        // The next run starts at or above run i's last step, which is at least the highest step
        // the main output merge has read of run i so far.
        int last = 0;
        return args_.cut_points->try_at(i, last) ? step >= last : step >= args_.cut_points->reached_in(i);
    }

    // A repeated frame compared: folded into the run's summary when it lies in the run's overlap
    // as the main output merge found it (a frame of a step the main output does not repeat is not
    // part of the restart). While that overlap is not known (this merge is ahead of the main
    // output's), the results wait, at most kPendingChecks of them before this merge waits too.
    void take_check(size_t i, StepCheck&& c, FrameRun& run) {
        pending_.push_back(std::move(c));
        fold_checks(i, run, pending_.size() >= kPendingChecks);
    }
    void fold_checks(size_t i, FrameRun& run, bool wait) {
        if (pending_.empty()) return;
        CutPoints& cuts = *args_.cut_points;
        bool inside = true;
        if (cuts.has_cuts() && !cuts.try_inside(i, pending_.front().step, inside)) {
            if (!wait) return;
            cuts.at(i, interp_);  // its overlap is set before its entry
        }
        for (StepCheck& c : pending_) {
            if (!cuts.has_cuts() || (cuts.try_inside(i, c.step, inside) && inside)) run.check.add(std::move(c));
        }
        pending_.clear();
    }

    // Holds a kept copy; when the bound is reached while runs are not settled, waits until they
    // can be, so that what is held does not depend on how far the main output merge has come.
    void hold(size_t i, HeldFrame frame) {
        const size_t size = frame.bytes();
        if (!held_.fits(size))
            for (size_t r = args_.first_run; r <= i; ++r) settle(r, true);
        held_.add(std::move(frame));
    }

    // Drops run r's copies that no later run can repeat, once whether the next run has steps is
    // known (waiting for it when wait).
    void settle(size_t r, bool wait) {
        if (r < settled_.size() && settled_[r]) return;
        int next = CutPoints::kNoSuchRun;
        if (r + 1 < args_.inputs.size())
            next = wait ? args_.cut_points->wait_first(r + 1, interp_) : args_.cut_points->first_state(r + 1);
        if (next == CutPoints::kRunUnknown) return;
        if (next != CutPoints::kRunStepless) {
            int last = 0;
            if (wait) {
                last = args_.cut_points->at(r, interp_);
            } else if (!args_.cut_points->try_at(r, last)) {
                return;
            }
            held_.settle(r, last);
        }
        if (settled_.size() <= r) settled_.resize(r + 1, false);
        settled_[r] = true;
    }

    static std::string title_message(size_t found) {
        return "title line has no step number (expected at least 10 blank-separated tokens, found " +
               std::to_string(found) + ")";
    }

    std::string first_count_message(size_t found) const {
        if (!args_.mulliken) return "count line has no number of atoms";
        return "count line needs the numbers of orbitals and atoms, found " + std::to_string(found) +
               (found == 1 ? " token" : " tokens");
    }

    Interp& interp_;
    const FrameMergeArgs& args_;
    OutFile* const out_;
    OutFile* const nac_;
    int64_t highest_;  // the highest step reached by the runs merged so far
    // per file
    bool first_line_ = true;
    int nbody_ = 0;  // body lines per frame: atoms of a data file, orbitals of a Mulliken file
    int nat_ = 0;    // atoms of a Mulliken file
    // per frame
    std::string count_line_;     // the count line of the current frame, as read
    std::string_view title_;     // a view into the reader: valid until the body is read
    uint64_t header_start_ = 0;  // the output's offset before the frame
    bool count_out_ = false;     // its count line is in the output already (provisionally)
    bool title_out_ = false;     // and so is its title
    bool title_cut_ = false;     // its title is longer than the reader holds, and was not copied
    bool title_whole_ = true;    // its title is held whole (title_), copied or not
    split_vector_type tokens_;
    std::unique_ptr<NetChargeConverter> net_charges_;  // when converting to net atomic charges
    // the restart check
    Held<HeldFrame> held_;
    static constexpr size_t kPendingChecks = 1024;
    std::vector<StepCheck> pending_;  // the current run's compared frames while its overlap is not known
    std::vector<bool> settled_;       // by run: its copies that no later run can repeat are dropped
};

}  // namespace

std::vector<FrameRun> merge_frame_runs(Interp& interp, const FrameMergeArgs& args) {
    FrameMerge merge(interp, args);
    std::vector<FrameRun> runs;
    for (size_t i = args.first_run; i < args.inputs.size(); ++i) runs.push_back(merge.merge_run(i));
    merge.finish_check(runs);
    return runs;
}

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
            CutPoints cut_points(last_step_nos);
            FrameMergeArgs args;
            args.inputs = inputs;
            args.cut_points = &cut_points;
            args.stride_size = stride_size;
            args.mulliken = body != FrameBody::copy;
            (body == FrameBody::net_charge ? args.nac : args.out) = &out;
            args.make_converter = make_converter;
            args.verbose = verbose;
            merge_frame_runs(interp, args);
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
