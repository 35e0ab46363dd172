// stride_xyz: every size-th frame of an XYZ trajectory, each frame read with its own count.
// Invariant: a frame reaches the output whole or not at all.
#include "stride_xyz.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "call_args.hpp"
#include "calls.hpp"
#include "io/compress.hpp"
#include "io/line_reader.hpp"
#include "io/out_file.hpp"
#include "numbers.hpp"
#include "python_call.hpp"
#include "text.hpp"

namespace md {

namespace {

// A count line that reaches the output in pieces, trimmed as stride_xyz writes it: its leading
// white space is not written, and the white space it ends with is cut back by finish().
class TrimmedCopy {
public:
    explicit TrimmedCopy(OutFile& out) : out_(out) {}
    void put(const char* p, size_t n) {
        if (!started_) {
            while (n > 0 && is_space(static_cast<unsigned char>(*p))) {
                ++p;
                --n;
            }
            if (n == 0) return;
            started_ = true;
        }
        size_t k = n;
        while (k > 0 && is_space(static_cast<unsigned char>(p[k - 1]))) --k;
        trailing_ = k == 0 ? trailing_ + n : n - k;
        out_.put(p, n);
    }
    void finish() { out_.rewind(out_.tell() - trailing_); }
    OutFile& out() { return out_; }

private:
    OutFile& out_;
    bool started_ = false;
    uint64_t trailing_ = 0;  // the white space at the end of what was written
};

uint64_t sink_size(TrimmedCopy& c) { return c.out().tell(); }
void sink_cut(TrimmedCopy& c, uint64_t at) { c.out().rewind(at); }

}  // namespace

void stride_xyz_call(const std::string& input, const std::string& output, int size, io::Format format, int level,
                     std::atomic<uint64_t>* counter, const std::atomic<bool>* cancel) {
    guarded([&] {
        check_stride(size, "size");
        if (same_file(output, input)) fail_value("output '" + output + "' is the input '" + input + "'");

        run_call(
            [&](Interp& interp) {
                LineReader in(interp);
                in.count_into(counter);
                in.open(input, false);
                in.prime();  // an unreadable input fails before the output is touched
                OutFile out;
                if (format == io::Format::plain) {
                    out.open(output);
                } else {
                    out.open(output, format, level);
                }
                out.truncate();
                parsing(in, [&] {
                    std::string_view line, title;
                    for (int64_t ind = 0;; ++ind) {
                        // A kept frame's count line and title go out provisionally as they are
                        // read (a long one in pieces), and are cut back with the frame.
                        const bool keep = ind % int64_t(size) == 0;
                        TrimmedCopy count_copy(out);
                        if (!in.take(line, keep ? &count_copy : nullptr)) break;
                        if (!in.had_lf()) {
                            out.rollback();  // a partial count line
                            break;
                        }
                        if (in.blank(line)) {
                            // Blank lines reaching the end of the file end it quietly.
                            out.rollback();
                            uint64_t blanks = 0;
                            if (!in.skip_blank_lines(title, blanks)) break;
                            throw std::invalid_argument("stoi");
                        }
                        trim(line);
                        const int nat = in.leading_int(line);
                        if (keep) {
                            if (in.spilled()) {
                                count_copy.finish();
                            } else {
                                out.put(line);
                            }
                            out.put_char('\n');
                        }
                        if (!in.take(title, keep ? &out : nullptr)) {
                            out.rollback();
                            break;
                        }
                        if (!in.had_lf() && nat > 0) {
                            out.rollback();  // a partial title line
                            break;
                        }
                        if (keep) {
                            if (!in.spilled()) out.put(title);
                            out.put_char('\n');
                        }
                        const uint64_t want = nat > 0 ? uint64_t(nat) : 0;
                        if (in.pass_lines(want, keep ? &out : nullptr) != want) {
                            out.rollback();  // cut short by the end of the file
                            break;
                        }
                        out.commit();
                    }
                });
                out.close();
            },
            cancel);
    });
}

void stride_xyz(const std::string& input, const std::string& output, int size) {
    stride_xyz_call(input, output, size, io::Format::plain, io::kDefaultLevel, nullptr, nullptr);
}

}  // namespace md
