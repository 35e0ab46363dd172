// The package's own engine, varnokel_md._engine: the merges of the extension's core with
// keyword arguments and structured results, for varnokel_md alone. Each run's input path is
// given whole; a merge returns the figures of every run (its steps, what it kept and cut, the
// merge state and the outputs' offsets at its end) and may start from such a state; progress
// is a counter of input bytes that another thread reads while the call runs; a cancel flag
// ends the call from another thread; the main output merge hands each run's last step to the
// per-step merges as it goes, so that they can run beside it. Every output may be written
// compressed (zstd, gzip, xz), each run's part its own frames, members or streams.
// Invariant: this interface is the package's to change; the extension's is not touched here.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "array_bindings.hpp"
#include "call_args.hpp"
#include "chain_scan.hpp"
#include "cut_points.hpp"
#include "frames.hpp"
#include "io/compress.hpp"
#include "io/line_reader.hpp"
#include "io/out_file.hpp"
#include "main_output.hpp"
#include "python_call.hpp"
#include "restart_check.hpp"
#include "stride_xyz.hpp"
#include "tail_crc.hpp"

namespace py = pybind11;

namespace md {

namespace {

// Its address goes to run_call through flag_of, so set() on one thread is seen by a call running
// on another, which is why the flag is atomic. The bindings offer no way to clear it, so a Cancel
// that has been set stays set for every later call given it.
struct Cancel {
    std::atomic<bool> flag{false};
};

// Two separate atomics, handed on by address through value_of and runs_of. The getters read each
// with relaxed order, so a reader may see a new runs beside a slightly older value; they serve to
// show progress, not to synchronise threads.
struct Counter {
    std::atomic<uint64_t> value{0};
    std::atomic<uint64_t> runs{0};
};

// Set once when the module is initialised. It has to live at namespace scope because the exception
// translator is passed as a plain function pointer and so can capture nothing.
PyObject* g_order_error = nullptr;

// A span without steps becomes None, so Python code does not mistake its first and last for step
// numbers. Otherwise the tuple is (first, last, count), where count is carried separately and need
// not equal last - first + 1: steps 10, 20, 30 give (10, 30, 3).
py::object span(const StepSpan& s) {
    if (s.count == 0) return py::none();
    return py::make_tuple(s.first, s.last, s.count);
}

// The restart check's arguments: none when check is off.
std::optional<CheckArgs> check_args(bool check, double atol, double rtol, uint64_t bound, bool held_out) {
    if (!check) return std::nullopt;
    // Written as !(x >= 0) rather than x < 0 so that NaN is refused too: every ordered comparison
    // with NaN is false. Zero and infinity pass.
    if (!(atol >= 0) || !(rtol >= 0)) throw std::invalid_argument("atol and rtol must be non-negative numbers");
    CheckArgs a;
    a.tolerance.atol = atol;
    a.tolerance.rtol = rtol;
    a.bound = size_t(bound);
    // Decides whether the held copies themselves are handed back in the results; held_steps lists
    // their steps either way.
    a.hand_held = held_out;
    return a;
}

// Both ends of a pair belong to the range, so a lone step 20 comes out as (20, 20). The size of
// the list follows the number of ranges, not of steps, which keeps it short for long runs of
// repeated steps.
py::list ranges_list(const StepRanges& r) {
    py::list out;
    for (const StepRanges::Range& x : r.ranges()) out.append(py::make_tuple(x.first, x.second));
    return out;
}

// Expands the inclusive ranges: (10, 12) and (20, 20) give [10, 11, 12, 20]. The loop counts in 64
// bits, so that a range ending at INT_MAX still ends; a 32-bit counter would overflow on the last
// increment. One Python integer is made per step, so prefer ranges_list where the count may be
// large.
py::list steps_list(const StepRanges& r) {
    py::list out;
    for (const StepRanges::Range& x : r.ranges())
        for (int64_t s = x.first; s <= x.second; ++s) out.append(int(s));
    return out;
}

// A run's restart check in one file, folded: no entry per step compared.
py::dict summary_dict(const CheckSummary& c) {
    py::dict d;
    d["compared"] = c.compared;
    d["agrees"] = c.agrees;
    // A negative value stands for "no largest difference" and becomes None; 0.0 is a real result
    // and stays a number. The casts give both arms of the conditional the same type.
    d["largest"] = c.largest < 0 ? py::object(py::none()) : py::object(py::float_(c.largest));
    d["largest_quantity"] = c.largest_quantity;
    d["worst_ratio"] = c.worst_ratio;
    d["worst_difference"] = c.worst_difference;
    d["worst_quantity"] = c.worst_quantity;
    // The fields of the first difference are read only under has_first; without it the key is
    // still present, as None, so callers can look up d["first"] without testing for the key.
    if (c.has_first) {
        py::dict f;
        f["step"] = c.first_step;
        f["kept_run"] = c.first_kept_run;
        f["quantity"] = c.first.quantity;
        // The texts of the two copies go out as bytes, not str, because they come from the input
        // files and need not be valid UTF-8; making a str of them could raise while the result is
        // being built.
        f["kept"] = py::bytes(c.first.kept);
        f["repeat"] = py::bytes(c.first.repeat);
        f["numeric"] = c.first.numeric;
        f["kept_line"] = c.first.kept_line;
        f["repeat_line"] = c.first.repeat_line;
        d["first"] = f;
    } else {
        d["first"] = py::none();
    }
    py::list runs;
    for (size_t r : c.kept_runs) runs.append(r);
    d["kept_runs"] = runs;
    d["steps"] = ranges_list(c.steps);
    return d;
}

// Keeps the shape of a list with one dict per step, though the summary stores ranges alone. It
// goes through steps_list, so reading it costs time and memory for every step compared.
py::list compared_steps(const CheckSummary& c) {
    py::list out;
    // The temporary list lives until the loop ends, and each dict takes its own reference to the
    // step, so the borrowed handle s is good for as long as it is used.
    for (const py::handle& s : steps_list(c.steps)) {
        py::dict d;
        d["step"] = s;
        out.append(d);
    }
    return out;
}

// The restart check's step lists that MainRun and FrameRun share: what was compared, held and
// left unmatched, by the same fields of either.
template <class Run>
void def_check_steps(py::class_<Run>& cls, const char* unmatched_doc) {
    // Each getter builds a new list from the C++ fields on every read, so changing a returned list
    // leaves the run as it was, and code that needs a list repeatedly should keep it. Any Run type
    // given here must have check, held_steps and unmatched.
    cls.def_property_readonly(
           "checks", [](const Run& r) { return compared_steps(r.check); },
           "The steps compared, one {'step': step} each, in step order (made from check's ranges on each read).")
        .def_property_readonly(
            "held_steps", [](const Run& r) { return ranges_list(r.held_steps); },
            "The steps of the run's kept copies held at the end of the call, as ranges (a, b), inclusive, also "
            "when held_out=False leaves held empty.")
        .def_property_readonly(
            "unmatched", [](const Run& r) { return steps_list(r.unmatched); }, unmatched_doc)
        .def_property_readonly(
            "unmatched_ranges", [](const Run& r) { return ranges_list(r.unmatched); },
            "The steps of unmatched as ranges (a, b), inclusive.");
}

// The tuple layout (step, run, values, lines) is what rows_of reads back when a later call is
// given held=. Change the order or the count of six in one of the two and the other must follow.
py::list held_rows(const std::vector<HeldRow>& rows) {
    py::list out;
    for (const HeldRow& r : rows) {
        py::list values, lines;
        for (int k = 0; k < 6; ++k) {
            values.append(r.values[k]);
            lines.append(r.lines[k]);
        }
        out.append(py::make_tuple(r.step, r.run, values, lines));
    }
    return out;
}

// The inverse of held_rows. It works on Python objects, so main_merge calls it before run_call and
// hands plain C++ rows to the merge.
std::vector<HeldRow> rows_of(const py::list& held) {
    std::vector<HeldRow> out;
    for (const py::handle& h : held) {
        // Converting the borrowed sequence to a tuple leaves a tuple as it is and copies a list
        // into one, so rows that have been stored and read back as lists are accepted. Something
        // that cannot be iterated raises here, and a row that is too short raises when its missing
        // item is indexed.
        const py::tuple t = py::reinterpret_borrow<py::sequence>(h);
        HeldRow r;
        r.step = t[0].cast<int>();
        r.run = t[1].cast<size_t>();
        const py::sequence values = t[2].cast<py::sequence>(), lines = t[3].cast<py::sequence>();
        // Tested before the loop, which indexes both sequences up to 5. A longer sequence is
        // refused as well, rather than cut to its first six entries.
        if (values.size() != 6 || lines.size() != 6) throw std::invalid_argument("a held row has six values");
        for (size_t k = 0; k < 6; ++k) {
            r.values[k] = values[k].cast<double>();
            r.lines[k] = lines[k].cast<uint64_t>();
        }
        out.push_back(r);
    }
    return out;
}

// The layout (step, run, line, text) is read back by frames_of. The text is bytes, so a frame
// returns from Python byte for byte, whatever its encoding.
py::list held_frames(const std::vector<HeldFrame>& frames) {
    py::list out;
    for (const HeldFrame& f : frames) out.append(py::make_tuple(f.step, f.run, f.line, py::bytes(f.text)));
    return out;
}

std::vector<HeldFrame> frames_of(const py::list& held) {
    std::vector<HeldFrame> out;
    for (const py::handle& h : held) {
        // As in rows_of, a list serves as well as a tuple.
        const py::tuple t = py::reinterpret_borrow<py::sequence>(h);
        HeldFrame f;
        f.step = t[0].cast<int>();
        f.run = t[1].cast<size_t>();
        f.line = t[2].cast<uint64_t>();
        // The cast takes bytes unchanged and would also take a str, as its UTF-8 encoding.
        f.text = t[3].cast<std::string>();
        out.push_back(std::move(f));
    }
    return out;
}

// Python's None arrives as a null pointer. These three helpers turn it into a null atomic pointer,
// since taking the address of a member through a null object would be undefined. The pointers stay
// good during the call because its arguments keep the Python objects alive.
const std::atomic<bool>* flag_of(Cancel* cancel) { return cancel ? &cancel->flag : nullptr; }
std::atomic<uint64_t>* value_of(Counter* counter) { return counter ? &counter->value : nullptr; }
std::atomic<uint64_t>* runs_of(Counter* counter) { return counter ? &counter->runs : nullptr; }

// Every path is looked at once, and only those of the runs the call reads, from first_run on:
// an update of a long chain names every run's input, and these checks run with the
// interpreter lock held.
void check_outputs(const std::vector<std::string>& inputs, size_t first_run,
                   const std::vector<const std::string*>& outputs) {
    // With no output there is nothing to overwrite, so the inputs are not looked at either, for
    // example when merge_main is run just to fill the cut points.
    if (outputs.empty()) return;
    std::vector<FileId> outs, ins;
    for (const std::string* o : outputs) outs.push_back(file_id(*o));
    // With five inputs and first_run 3, inputs 3 and 4 alone are compared with the outputs.
    for (size_t i = first_run; i < inputs.size(); ++i) ins.push_back(file_id(inputs[i]));
    // Starting b at a + 1 compares each pair of outputs once and no output with itself. Two
    // outputs in one file would overwrite each other's bytes.
    for (size_t a = 0; a < outs.size(); ++a) {
        for (size_t b = a + 1; b < outs.size(); ++b) {
            if (same_file(outs[a], outs[b]))
                fail_value("two outputs name one file: '" + *outputs[a] + "' and '" + *outputs[b] + "'");
        }
        for (const FileId& in : ins) {
            // This has to be found before anything is opened: an output opened from its start is
            // truncated, which would destroy the input before it was read.
            if (same_file(outs[a], in)) fail_value("output '" + *outputs[a] + "' is the input '" + in.path + "'");
        }
    }
}

// How the outputs of a call are written: plain, or compressed as the format named at a level.
struct Packing {
    io::Format format = io::Format::plain;
    int level = io::kDefaultLevel;
};

// Checks compress and level before anything is opened: a format the build does not write is
// refused here, naming what to install.
Packing packing(const std::optional<std::string>& compress, std::optional<int> level) {
    Packing p;
    if (!compress) {
        // A level on its own is refused instead of ignored, so that a caller who forgot compress
        // does not get a plain file without notice.
        if (level) fail_value("level needs compress");
        return p;
    }
    p.level = level ? *level : io::kDefaultLevel;
    // The level is passed along with the name because the range allowed depends on the format;
    // both are settled by this one call.
    p.format = io::writable_format(*compress, p.level);
    return p;
}

// An output resumed at a saved state is one of OUT_DIR's files, written in place: it is opened
// without following a link and must be a regular file (OutFile::open_in_place).
void open_output(OutFile& out, const std::string& path, const Packing& packing, bool in_place) {
    if (in_place) {
        if (packing.format == io::Format::plain) {
            out.open_in_place(path);
        } else {
            out.open_in_place(path, packing.format, packing.level);
        }
    } else if (packing.format == io::Format::plain) {
        out.open(path);
    } else {
        out.open(path, packing.format, packing.level);
    }
}

// Opens the outputs that are given: from their start (truncated), or at the offsets of a saved
// state. A failed open removes the outputs this call made.
void open_outputs(const std::vector<std::pair<OutFile*, const std::optional<std::string>*>>& outs,
                  const std::vector<uint64_t>& offsets, bool resume, const Packing& packing) {
    // Holds the outputs to discard if a later step fails. An output joins it right after its own
    // open succeeds and before it is positioned, so a failing resume_at or truncate discards that
    // output too, while one whose open failed is left out.
    std::vector<OutFile*> opened;
    try {
        for (size_t k = 0; k < outs.size(); ++k) {
            // An output that was not asked for keeps its OutFile unopened. The index k still
            // advances, so offsets must list a value for every entry of outs, given or not, in the
            // same order.
            if (!*outs[k].second) continue;
            open_output(*outs[k].first, **outs[k].second, packing, resume);
            opened.push_back(outs[k].first);
            if (resume) {
                // Resuming keeps what the file holds up to the saved offset; a call from the start
                // truncates and does not look at offsets at all.
                outs[k].first->resume_at(offsets[k]);
            } else {
                outs[k].first->truncate();
            }
        }
    } catch (...) {
        for (OutFile* o : opened) o->discard();
        throw;
    }
}

// The result points into the caller's optionals, so it must not outlive them. The callers here
// pass it straight to check_outputs, which is done with it on return.
std::vector<const std::string*> given(std::initializer_list<const std::optional<std::string>*> paths) {
    std::vector<const std::string*> out;
    for (const auto* p : paths)
        if (*p) out.push_back(&**p);
    return out;
}

// Arguments are converted and checked first, while nothing has been opened; the work then runs
// inside run_call. first_run above 0 means resuming: the outputs continue at the given offsets and
// the merge starts from last_step_nos, highest and header_written.
std::vector<MainRun> main_merge(const std::vector<std::string>& inputs, const std::optional<std::string>& merged,
                                const std::optional<std::string>& table, int stride, bool whole_lines, size_t first_run,
                                const std::vector<int>& last_step_nos, int highest, bool header_written,
                                uint64_t merged_offset, uint64_t table_offset, CutPoints* cut_points, Counter* counter,
                                Cancel* cancel, const std::optional<std::string>& compress, std::optional<int> level,
                                bool check, double atol, double rtol, const py::list& held, uint64_t check_bound,
                                bool held_out) {
    std::vector<MainRun> runs;
    guarded([&] {
        check_stride(stride, "stride");
        // Kept in the enclosing scope because args.check points at it for the whole merge.
        const std::optional<CheckArgs> checking = check_args(check, atol, rtol, check_bound, held_out);
        // With check off, held is not even converted, so its contents cannot make the call fail.
        std::vector<HeldRow> held_in = checking ? rows_of(held) : std::vector<HeldRow>();
        const Packing pack = packing(compress, level);
        // Entry i belongs to run i. Resuming at first_run 2 of five inputs needs exactly two
        // entries; a fresh start needs none. first_run equal to the number of inputs is allowed
        // and leaves no run to read.
        if (first_run > inputs.size() || last_step_nos.size() != first_run)
            throw std::invalid_argument("last_step_nos must hold one entry for each run before first_run");
        check_outputs(inputs, first_run, given({&merged, &table}));
        run_call(
            [&](Interp& interp) {
                OutFile merged_out, table_out;
                MainMergeArgs args;
                try {
                    open_outputs({{&merged_out, &merged}, {&table_out, &table}}, {merged_offset, table_offset},
                                 first_run > 0, pack);
                } catch (...) {
                    // A merge_frames on another thread may already be waiting in CutPoints::at for
                    // an entry this call was to push. Marking the failure wakes it with
                    // CutPointsFailed; otherwise it would go on waiting until it was cancelled.
                    if (cut_points) cut_points->fail();
                    throw;
                }
                args.inputs = inputs;
                args.stride_size = stride;
                args.merged = merged ? &merged_out : nullptr;
                args.table = table ? &table_out : nullptr;
                args.whole_lines = whole_lines;
                args.first_run = first_run;
                args.start.last_step_nos = last_step_nos;
                args.start.highest = highest;
                args.start.header_written = header_written;
                args.write_table_header = first_run == 0;
                args.cut_points = cut_points;
                args.counter = value_of(counter);
                args.runs_begun = runs_of(counter);
                args.check = checking ? &*checking : nullptr;
                args.check_cut = check;
                args.held = std::move(held_in);
                // Entries are numbered by the order of the pushes, so those of the runs already
                // merged must go in before the merge starts. With first_run 2 they become entries
                // 0 and 1, and the next push is entry 2, that of run 2.
                if (cut_points)
                    for (int v : last_step_nos) cut_points->push(v);
                runs = merge_main_runs(interp, args);
                // From here on, a wait for an entry that was not pushed raises
                // std::invalid_argument instead of lasting, and wait_first answers kNoSuchRun.
                if (cut_points) cut_points->finish();
                merged_out.close();
                table_out.close();
            },
            flag_of(cancel));
    });
    return runs;
}

// Runs the same merge code as main_merge on one input with no outputs and no cut points, so its
// idea of a complete step agrees with that of the full merge.
std::optional<int> first_step(const std::string& path, bool whole_lines, Counter* counter, Cancel* cancel) {
    std::optional<int> step;
    guarded([&] {
        run_call(
            [&](Interp& interp) {
                MainMergeArgs args;
                args.inputs = {path};
                args.whole_lines = whole_lines;
                args.first_step_only = true;
                args.counter = value_of(counter);
                const std::vector<MainRun> runs = merge_main_runs(interp, args);
                // A count of zero leaves step empty, which Python sees as None; steps.first would
                // mean nothing then, and a first step numbered 0 stays distinct from no step.
                if (runs[0].steps.count) step = runs[0].steps.first;
            },
            flag_of(cancel));
    });
    return step;
}

// The per-step counterpart of main_merge. It takes its cuts from a CutPoints, which a main_merge
// on another thread may still be filling, so it can wait inside the merge for the last step of a
// run.
std::vector<FrameRun> frames_merge(
    const std::vector<std::string>& inputs, CutPoints* cut_points, const std::optional<std::vector<int>>& last_step_nos,
    const std::optional<std::string>& output, const std::optional<std::string>& nac_output, bool mulliken, int stride,
    bool whole_lines, size_t first_run, std::optional<int64_t> highest, uint64_t output_offset, uint64_t nac_offset,
    Counter* counter, Cancel* cancel, const std::optional<std::string>& compress, std::optional<int> level, bool check,
    double atol, double rtol, const py::list& held, uint64_t check_bound, bool held_out) {
    std::vector<FrameRun> runs;
    guarded([&] {
        check_stride(stride, "stride");
        const std::optional<CheckArgs> checking = check_args(check, atol, rtol, check_bound, held_out);
        std::vector<HeldFrame> held_in = checking ? frames_of(held) : std::vector<HeldFrame>();
        const Packing pack = packing(compress, level);
        // The negations compare presence, not values: they are equal when both are given or
        // neither is, and both cases are refused.
        if (!cut_points == !last_step_nos) throw std::invalid_argument("give either cut_points or last_step_nos");
        if (nac_output && !mulliken) throw std::invalid_argument("net atomic charges need a Mulliken file");
        if (first_run > inputs.size()) throw std::invalid_argument("first_run is beyond the runs");
        check_outputs(inputs, first_run, given({&output, &nac_output}));
        run_call(
            [&](Interp& interp) {
                std::unique_ptr<CutPoints> known;
                // A fixed list is wrapped as a complete CutPoints, so the merge has one way of
                // asking for cuts. Asking beyond its end raises instead of waiting, and has_cuts()
                // is false, as no overlaps are known. The unique_ptr keeps it alive until the
                // merge returns.
                if (last_step_nos) known.reset(new CutPoints(*last_step_nos));
                OutFile out, nac;
                open_outputs({{&out, &output}, {&nac, &nac_output}}, {output_offset, nac_offset}, first_run > 0, pack);
                FrameMergeArgs args;
                args.inputs = inputs;
                args.cut_points = known ? known.get() : cut_points;
                args.stride_size = stride;
                args.mulliken = mulliken;
                args.out = output ? &out : nullptr;
                args.nac = nac_output ? &nac : nullptr;
                args.make_converter = net_charge_converter;
                args.whole_lines = whole_lines;
                args.first_run = first_run;
                // None from Python becomes the sentinel, and FrameRun.highest turns the sentinel
                // back into None, so the value of one call can be passed to the next unchanged.
                args.start_highest = highest ? *highest : kNoStepReached;
                args.counter = value_of(counter);
                args.runs_begun = runs_of(counter);
                args.check = checking ? &*checking : nullptr;
                // Moved, since the held frames carry their whole text; held_in must not be used
                // after this.
                args.held = std::move(held_in);
                runs = merge_frame_runs(interp, args);
                out.close();
                nac.close();
            },
            flag_of(cancel));
    });
    return runs;
}

void stride(const std::string& input, const std::string& output, int size, const std::optional<std::string>& compress,
            std::optional<int> level, Counter* counter, Cancel* cancel) {
    Packing pack;
    // Settled ahead of stride_xyz_call, so a bad format or level is reported before that call is
    // given either path.
    guarded([&] { pack = packing(compress, level); });
    stride_xyz_call(input, output, size, pack.format, pack.level, value_of(counter), flag_of(cancel));
}

// The text of a file, plain or compressed in any format the build reads, written plain to output.
void decompress(const std::string& input, const std::string& output, Counter* counter, Cancel* cancel) {
    guarded([&] {
        // The output is truncated below while the input is still to be read, so one file in both
        // roles would lose its content.
        if (same_file(output, input)) fail_value("output '" + output + "' is the input '" + input + "'");
        run_call(
            [&](Interp& interp) {
                LineReader in(interp);
                in.count_into(value_of(counter));
                in.open(input, false);
                in.prime();  // an unreadable input fails before the output is touched
                OutFile out;
                out.open(output);
                out.truncate();
                // UINT64_MAX serves as no limit on the number of lines: the whole text goes
                // through.
                in.pass_lines(UINT64_MAX, &out);
                out.commit();
                out.close();
            },
            flag_of(cancel));
    });
}

py::list str_list(const std::vector<std::string>& v) {
    py::list l;
    for (const std::string& s : v) l.append(s);
    return l;
}

}  // namespace

}  // namespace md

PYBIND11_MODULE(_engine, m) {
    using namespace md;
    m.doc() = "The native engine of varnokel_md: the merges with keyword arguments and structured results.";

    // Derived from RuntimeError, so code that catches RuntimeError catches it too. The reference
    // returned here is kept in the global for as long as the process runs; add_object takes one of
    // its own for the module.
    g_order_error = PyErr_NewException("varnokel_md._engine.OrderError", PyExc_RuntimeError, nullptr);
    if (!g_order_error) throw py::error_already_set();
    m.add_object("OrderError", py::handle(g_order_error));
    // Registered as local, so it applies to functions of this module and not to other pybind11
    // modules in the process. An exception that matches neither catch leaves the translator again
    // and pybind11 tries the next one.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const OrderFailure& e) {
            // A tuple given to PyErr_SetObject becomes the exception's arguments, so Python reads
            // e.args as (message, run, last_step, first_step). Code that unpacks them relies on
            // this order.
            py::tuple args = py::make_tuple(e.what(), e.run, e.last_step, e.first_step);
            PyErr_SetObject(g_order_error, args.ptr());
        } catch (const CutPointsFailed&) {
            PyErr_SetString(PyExc_RuntimeError, "the main output merge that fixes the cut points failed");
        }
    });

    // The classes are registered before the functions that take or return them, because pybind11
    // writes each signature when the function is defined: a type not yet registered would appear
    // in the help text under its C++ name.
    py::class_<Cancel>(m, "Cancel", "A flag that stops the calls given it, from any thread.")
        .def(py::init<>())
        .def("set", [](Cancel& c) { c.flag.store(true); })
        .def("is_set", [](const Cancel& c) { return c.flag.load(); });

    py::class_<Counter>(m, "Counter", "Input bytes read by the calls given it (compressed bytes of a compressed file).")
        .def(py::init<>())
        .def_property_readonly("value", [](const Counter& c) { return c.value.load(std::memory_order_relaxed); })
        .def_property_readonly(
            "runs", [](const Counter& c) { return c.runs.load(std::memory_order_relaxed); },
            "How many runs the call has begun to read.");

    // Python can create one, pass it on and read a copy of its entries, but has no means of adding
    // any. Use a new object for each merge_main: pushes append, so a second merge into the same
    // object would put its entries after the first one's, under the wrong run numbers.
    py::class_<CutPoints>(m, "CutPoints",
                          "The runs' last steps, filled in by merge_main while merge_frames waits for them.")
        .def(py::init<>())
        .def("values", &CutPoints::values);

    // The figures are read-only. last_step_no, merged_end, table_end and header_written correspond
    // to the last_step_nos, merged_offset, table_offset and header_written arguments of a call
    // that resumes after this run.
    py::class_<MainRun> main_run(m, "MainRun", "One run as merge_main read it.");
    main_run.def_readonly("missing", &MainRun::missing)
        .def_property_readonly("first_line",
                               [](const MainRun& r) -> py::object {
                                   return r.has_first_line ? py::int_(r.first_line) : py::object(py::none());
                               })
        .def_property_readonly("steps", [](const MainRun& r) { return span(r.steps); })
        .def_property_readonly("kept", [](const MainRun& r) { return span(r.kept); })
        .def_property_readonly("cut", [](const MainRun& r) { return span(r.cut); })
        .def_readonly("floor", &MainRun::floor)
        .def_readonly("last_step_no", &MainRun::last_step_no)
        .def_readonly("merged_end", &MainRun::merged_end)
        .def_readonly("table_end", &MainRun::table_end)
        .def_readonly("header_written", &MainRun::header_written)
        .def_property_readonly(
            "check", [](const MainRun& r) { return summary_dict(r.check); },
            "The restart check of the run's repeated steps, folded: compared, agrees, largest, largest_quantity, "
            "worst_ratio, worst_difference, worst_quantity, first (the first difference of the lowest step, or "
            "None), kept_runs, steps (the steps compared as ranges (a, b), inclusive).")
        .def_property_readonly(
            "held", [](const MainRun& r) { return held_rows(r.held); },
            "The run's kept copies held at the end of the call, (step, run, values, lines), for held= of an update "
            "(empty with held_out=False).");
    def_check_steps(main_run, "Repeated steps without a held copy to compare with, in step order.");

    py::class_<FrameRun> frame_run(m, "FrameRun", "One run as merge_frames read it.");
    frame_run.def_readonly("missing", &FrameRun::missing)
        .def_readonly("kept", &FrameRun::kept)
        .def_property_readonly("highest",
                               [](const FrameRun& r) -> py::object {
                                   // The sentinel is an internal number, so it is not shown to
                                   // Python; None here can be given back as highest=.
                                   return r.highest == kNoStepReached ? py::object(py::none())
                                                                      : py::object(py::int_(r.highest));
                               })
        .def_readonly("out_end", &FrameRun::out_end)
        .def_readonly("nac_end", &FrameRun::nac_end)
        .def_property_readonly(
            "check", [](const FrameRun& r) { return summary_dict(r.check); },
            "The restart check of the run's repeated frames of the steps the main output repeats (all of them when "
            "the cut points were given as last_step_nos), folded, as MainRun.check.")
        .def_property_readonly(
            "held", [](const FrameRun& r) { return held_frames(r.held); },
            "The run's kept copies held at the end of the call, (step, run, line, text), for held= of an update "
            "(empty with held_out=False).");
    def_check_steps(frame_run, "Repeated frames without a held copy to compare with, in step order.");

    m.def(
        "build_info",
        [] {
            py::dict info;
            info["pybind11"] = std::to_string(PYBIND11_VERSION_MAJOR) + "." + std::to_string(PYBIND11_VERSION_MINOR) +
                               "." + std::to_string(PYBIND11_VERSION_PATCH);
            info["reads"] = str_list(io::readable_formats());
            info["writes"] = str_list(io::writable_formats());
            info["gzip"] = io::gzip_encoder();
            return info;
        },
        "What this build was made with: the pybind11 version, whose rendering of types the help texts show; the "
        "compressed formats it reads and writes; the gzip library (isa-l, zlib, or empty for none).");

    // Everything after inputs is keyword-only, so arguments can be added or reordered without
    // breaking callers. The default values are made once, at definition, and shared by all calls;
    // the empty list for held is safe to share because rows_of does nothing but read it.
    m.def("merge_main", &main_merge, "Merge the runs' main outputs; the figures of every run merged.",
          py::arg("inputs"), py::kw_only(), py::arg("merged") = py::none(), py::arg("table") = py::none(),
          py::arg("stride") = 1, py::arg("whole_lines") = false, py::arg("first_run") = 0,
          py::arg("last_step_nos") = std::vector<int>(), py::arg("highest") = 0, py::arg("header_written") = false,
          py::arg("merged_offset") = 0, py::arg("table_offset") = 0, py::arg("cut_points") = nullptr,
          py::arg("counter") = nullptr, py::arg("cancel") = nullptr, py::arg("compress") = py::none(),
          py::arg("level") = py::none(), py::arg("check") = false, py::arg("atol") = 1e-5, py::arg("rtol") = 1e-6,
          py::arg("held") = py::list(), py::arg("check_bound") = uint64_t(kHeldBound), py::arg("held_out") = true);

    m.def("first_step", &first_step, "The first complete step of a main output, reading no further; None for none.",
          py::arg("path"), py::kw_only(), py::arg("whole_lines") = false, py::arg("counter") = nullptr,
          py::arg("cancel") = nullptr);

    // cut_points and last_step_nos both default to None so that either can be left out, yet a call
    // must name exactly one of them; inputs alone is refused.
    m.def("merge_frames", &frames_merge,
          "Merge a per-step file of the runs, cut at their last steps; the figures of every run merged.",
          py::arg("inputs"), py::kw_only(), py::arg("cut_points") = nullptr, py::arg("last_step_nos") = py::none(),
          py::arg("output") = py::none(), py::arg("nac_output") = py::none(), py::arg("mulliken") = false,
          py::arg("stride") = 1, py::arg("whole_lines") = false, py::arg("first_run") = 0,
          py::arg("highest") = py::none(), py::arg("output_offset") = 0, py::arg("nac_offset") = 0,
          py::arg("counter") = nullptr, py::arg("cancel") = nullptr, py::arg("compress") = py::none(),
          py::arg("level") = py::none(), py::arg("check") = false, py::arg("atol") = 1e-5, py::arg("rtol") = 1e-6,
          py::arg("held") = py::list(), py::arg("check_bound") = uint64_t(kHeldBound), py::arg("held_out") = true);

    m.def(
        "check_compress",
        [](const std::optional<std::string>& compress, std::optional<int> level) {
            // Runs the very check the merges run and drops its result, so the answer cannot drift
            // from what they accept. No file is involved.
            guarded([&] { packing(compress, level); });
        },
        "Raise ValueError as the calls would for compress and level: an unknown format, one this build does not "
        "write (naming what to install), a level out of the format's range, a level without a format.",
        py::arg("compress"), py::arg("level") = py::none());

    m.def("stride_xyz", &stride,
          "Every size-th frame of an XYZ trajectory (plain or compressed) into output, plain or compressed as "
          "compress (zstd, gzip, xz) at level.",
          py::arg("input"), py::arg("output"), py::arg("size"), py::kw_only(), py::arg("compress") = py::none(),
          py::arg("level") = py::none(), py::arg("counter") = nullptr, py::arg("cancel") = nullptr);

    bind_arrays(m);      // read_trajectory's and read_charges's ArrayFile
    bind_chain_scan(m);  // _files.chain_of's scan_chain
    bind_tail_crc(m);    // _check.tail_crc32s's tail_crc32s

    m.def("decompress", &decompress, "The text of a file, plain or compressed, written plain to output.",
          py::arg("input"), py::arg("output"), py::kw_only(), py::arg("counter") = nullptr,
          py::arg("cancel") = nullptr);
}
