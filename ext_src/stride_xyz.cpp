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
                    std::string count_line;
                    std::string_view line, title;
                    for (int64_t ind = 0;; ++ind) {
                        if (!in.next(line)) break;
                        if (!in.had_lf()) break;  // a partial count line
                        trim(line);
                        if (line.empty()) {
                            // Blank lines reaching the end of the file end it quietly.
                            uint64_t blanks = 0;
                            if (!in.skip_blank_lines(title, blanks)) break;
                            throw std::invalid_argument("stoi");
                        }
                        const int nat = to_int(line);
                        const bool keep = ind % int64_t(size) == 0;
                        if (keep) count_line.assign(line.data(), line.size());  // the next read ends the view
                        if (!in.next(title)) break;
                        if (!in.had_lf() && nat > 0) break;  // a partial title line
                        if (keep) {
                            out.line(count_line);
                            out.line(title);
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
