// The per-step files as arrays: a trajectory, a data file in the frame layout, a Mulliken file or
// a net atomic charge file read into flat buffers of numbers, one frame after another, for the
// package's readers (read_trajectory, read_charges, iter_trajectory). Frames are found by their
// line counts on the call's thread; their bodies are parsed on several threads, each frame into
// its own rows of the buffers.
// Invariant: a piece holds complete frames only, every one of its rows filled, or the read
// fails and hands out nothing; no Python header is needed here.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "io/decompress.hpp"
#include "python_call.hpp"

namespace md {

// Which frames and atoms a read keeps. steps selects first (a set, or a range on step numbers
// with Python's meaning, stop excluded); every thins what it kept, by position.
struct ArraySelection {
    int64_t every = 1;
    std::optional<std::vector<int64_t>> step_set;  // sorted, unique
    bool step_range = false;
    std::optional<int64_t> range_start, range_stop;  // none: unbounded
    int64_t range_step = 1;                          // above 0
    std::optional<std::vector<int64_t>> atom_index;  // may be negative (from the end), repeat
    bool atom_slice = false;
    std::optional<int64_t> slice_start, slice_stop, slice_step;
};

enum class BodyKind { trajectory, charges };
enum class FileKind { trajectory, mulliken, nac };

// A buffer of numbers in a mapping of its own that grows by mremap and is handed over to
// NumPy as it is (released with its mapped length, for unmap).
class NumberBuffer {
public:
    NumberBuffer() = default;
    NumberBuffer(const NumberBuffer&) = delete;
    NumberBuffer& operator=(const NumberBuffer&) = delete;
    ~NumberBuffer();
    void reserve_bytes(size_t bytes);
    void shrink_to(size_t bytes);
    char* data() const { return data_; }
    // The buffer and its mapped length, no longer owned: unmap(data, bytes) them.
    char* release(size_t& bytes) {
        char* d = data_;
        bytes = cap_;
        data_ = nullptr;
        cap_ = 0;
        return d;
    }
    static void unmap(char* data, size_t bytes);

private:
    char* data_ = nullptr;
    size_t cap_ = 0;
};

// What every piece of a file shares: taken from its first frame.
struct ArrayLayout {
    FileKind kind = FileKind::trajectory;
    int64_t atoms = 0;    // body lines of a frame in the file (orbital lines for Mulliken)
    int64_t columns = 0;  // numbers per body line (1 for the charge files)
    // the body lines read, in the order given (all of them without an atom selection)
    std::vector<int64_t> lines;
    std::vector<std::string> symbols;  // of the lines read; of the atom groups for Mulliken
    // Mulliken: the orbitals read, their atom index, symbol and label, and the atom groups
    std::vector<int64_t> orbital_atoms;
    std::vector<std::string> orbital_labels, orbital_symbols;
    std::vector<int64_t> group_of_line;  // per line read: its output group
    int64_t groups = 0;                  // atom groups read (net atomic charges per frame)
};

// The frames of one piece: their steps, times and title values, and the numbers.
struct ArrayPiece {
    int64_t frames = 0;
    int64_t capacity = 0;  // frames the buffers have room for
    std::vector<int64_t> steps;
    std::vector<double> times;
    std::vector<std::string> title_names;
    std::vector<std::vector<double>> title_values;  // per name, one per frame (NaN: absent)
    NumberBuffer values;                            // frames x lines x columns
    NumberBuffer charges;                           // Mulliken: frames x groups
};

// An open per-step file read piece by piece. Not thread-safe: one call at a time.
class ArrayFile {
public:
    ArrayFile(std::string path, BodyKind body, ArraySelection sel, bool float32, unsigned threads);
    ~ArrayFile();
    ArrayFile(const ArrayFile&) = delete;
    ArrayFile& operator=(const ArrayFile&) = delete;

    // Reads up to max_frames more selected frames (all when negative) into piece, opening the
    // file on the first call. Runs without the interpreter lock (interp is the call's).
    void read(Interp& interp, int64_t max_frames, ArrayPiece& piece);

    const ArrayLayout& layout() const { return layout_; }
    bool layout_known() const { return layout_known_; }
    bool float32() const { return float32_; }
    bool at_end() const { return done_; }
    const std::string& path() const { return path_; }
    void close();

private:
    struct Frame;
    struct Title;

    void open(Interp& interp);
    bool fill(Interp& interp);
    void grow();  // doubles the buffer, keeping buf_[0, end_)
    // The frames of one block parsed on a thread of their own while the next block is read and
    // its frames found; finish_parse waits for them and raises what their parse raised.
    void start_parse(std::vector<Frame>& frames, ArrayPiece& piece);
    void finish_parse();
    void abandon_parse() noexcept;
    size_t read_input(Interp& interp, char* dst, size_t cap);
    bool take_layout();
    bool keep_step(int64_t step) const;
    void resolve_atoms();
    void parse_title(std::string_view title, Title& t) const;
    void record_title(const Title& t, ArrayPiece& piece);
    void parse_frames(const std::vector<Frame>& frames, ArrayPiece& piece);
    template <class T>
    void parse_frame(const Frame& f, ArrayPiece& piece, std::vector<const char*>& starts) const;
    void grow_piece(ArrayPiece& piece, int64_t frames, int64_t want) const;
    void check_count(std::string_view count_line, uint64_t line) const;
    [[noreturn]] void fail_at(uint64_t line, const std::string& what) const;

    const std::string path_;
    const BodyKind body_;
    const ArraySelection sel_;
    const bool float32_;
    unsigned threads_;

    int fd_ = -1;
    bool opened_ = false;
    bool pollable_ = false;
    uint64_t file_size_ = 0;  // 0: unknown (a pipe, or compressed)
    Interp* interp_ = nullptr;
    std::unique_ptr<io::DecompressSource> decompressed_;
    std::unique_ptr<char[]> buf_;
    size_t cap_ = 0, pos_ = 0, end_ = 0;
    // The block before buf_'s, which a parse may still read: fill reads into it and swaps, so
    // that buf_ is never moved or written under a parse.
    std::unique_ptr<char[]> alt_;
    size_t alt_cap_ = 0;
    std::thread parse_thread_;
    std::exception_ptr parse_error_;
    std::vector<Frame> parsing_;  // the frames parse_thread_ parses
    bool eof_ = false;
    bool done_ = false;
    uint64_t line_no_ = 1;  // of the line at pos_

    bool layout_known_ = false;
    ArrayLayout layout_;
    std::string first_count_;                // the first frame's count line, trimmed
    int64_t count_ = 0;                      // body lines per frame
    bool has_steps_ = false;                 // the first title has a step
    int64_t frame_no_ = 0;                   // frames of the file passed so far
    int64_t selected_no_ = 0;                // frames passing the step selection so far
    std::vector<std::string> known_names_;   // title names in the order first seen
    std::vector<int64_t> first_line_index_;  // Mulliken: the first frame's atom index per line
    uint64_t first_frame_bytes_ = 0;
};

}  // namespace md
