// The array readers bound for varnokel_md: a piece read without the interpreter lock into
// buffers that become NumPy arrays as they are (numpy.frombuffer over them), with the layout
// that the first frame gave.
// Invariant: the interpreter lock is held here except inside run_call.
#include "array_bindings.hpp"

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "array_reader.hpp"

namespace py = pybind11;

namespace md {

namespace {

using Bound = std::optional<int64_t>;

py::str text(const std::string& s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), py::ssize_t(s.size()), "surrogateescape");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

py::list texts(const std::vector<std::string>& v) {
    py::list l;
    for (const std::string& s : v) l.append(text(s));
    return l;
}

// A buffer of numbers that a NumPy array takes as it is, through the buffer protocol
// (numpy.frombuffer), and keeps as its base: unmapped when the array goes. The arrays are made
// by NumPy's own Python calls, so that the engine depends on no NumPy ABI (pybind11 before 2.12
// reads NumPy 1's descriptor layout, which NumPy 2 changed).
struct Numbers {
    char* data = nullptr;
    size_t mapped = 0;  // the mapping's length
    size_t bytes = 0;   // the numbers'
    Numbers() = default;
    Numbers(const Numbers&) = delete;
    Numbers& operator=(const Numbers&) = delete;
    ~Numbers() { NumberBuffer::unmap(data, mapped); }
};

// The buffer as a NumPy array of that shape, which owns it from now on: no copy.
py::object owned(NumberBuffer& buf, bool float32, const std::vector<py::ssize_t>& shape) {
    py::module_ np = py::module_::import("numpy");
    const char* dtype = float32 ? "float32" : "float64";
    py::tuple dims(shape.size());
    size_t count = 1;
    for (size_t k = 0; k < shape.size(); ++k) {
        dims[k] = shape[k];
        count *= size_t(shape[k]);
    }
    std::unique_ptr<Numbers> numbers(new Numbers);
    numbers->data = buf.release(numbers->mapped);
    numbers->bytes = count * (float32 ? sizeof(float) : sizeof(double));
    if (!numbers->data || count == 0) return np.attr("empty")(dims, dtype);
    py::object holder = py::cast(numbers.release(), py::return_value_policy::take_ownership);
    return np.attr("frombuffer")(holder, dtype).attr("reshape")(dims);
}

// A vector copied into a new NumPy array.
template <class T>
py::object copied(const std::vector<T>& v, const char* dtype) {
    py::bytes raw(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
    return py::module_::import("numpy").attr("frombuffer")(raw, dtype).attr("copy")();
}

const char* kind_name(FileKind k) {
    switch (k) {
        case FileKind::mulliken:
            return "mulliken";
        case FileKind::nac:
            return "nac";
        default:
            return "trajectory";
    }
}

py::dict read_piece(ArrayFile& file, int64_t max_frames) {
    ArrayPiece piece;
    guarded([&] { run_call([&](Interp& interp) { file.read(interp, max_frames, piece); }); });
    const ArrayLayout& L = file.layout();
    const bool f32 = file.float32();
    py::dict d;
    d["kind"] = kind_name(L.kind);
    d["frames"] = piece.frames;
    d["at_end"] = file.at_end();
    d["steps"] = copied(piece.steps, "int64");
    d["times"] = copied(piece.times, "float64");
    py::dict title;
    for (size_t k = 0; k < piece.title_names.size(); ++k)
        title[text(piece.title_names[k])] = copied(piece.title_values[k], "float64");
    d["title"] = title;
    d["symbols"] = texts(L.symbols);
    d["file_atoms"] = L.atoms;
    d["values"] =
        owned(piece.values, f32, {py::ssize_t(piece.frames), py::ssize_t(L.lines.size()), py::ssize_t(L.columns)});
    if (L.kind == FileKind::mulliken) {
        d["charges"] = owned(piece.charges, f32, {py::ssize_t(piece.frames), py::ssize_t(L.groups)});
        d["orbital_atoms"] = copied(L.orbital_atoms, "int64");
        d["orbital_symbols"] = texts(L.orbital_symbols);
        d["orbital_labels"] = texts(L.orbital_labels);
    }
    return d;
}

std::unique_ptr<ArrayFile> make_file(const std::string& path, const std::string& kind, int64_t every,
                                     std::optional<std::vector<int64_t>> step_set,
                                     std::optional<std::tuple<Bound, Bound, int64_t>> step_range,
                                     std::optional<std::vector<int64_t>> atom_index,
                                     std::optional<std::tuple<Bound, Bound, Bound>> atom_slice, bool float32,
                                     unsigned threads) {
    ArraySelection sel;
    if (every < 1) throw std::invalid_argument("every must be 1 or more");
    sel.every = every;
    if (step_set) {
        std::sort(step_set->begin(), step_set->end());
        step_set->erase(std::unique(step_set->begin(), step_set->end()), step_set->end());
        sel.step_set = std::move(step_set);
    }
    if (step_range) {
        sel.step_range = true;
        std::tie(sel.range_start, sel.range_stop, sel.range_step) = *step_range;
        if (sel.range_step < 1) throw std::invalid_argument("the step range needs a step of 1 or more");
    }
    sel.atom_index = std::move(atom_index);
    if (atom_slice) {
        sel.atom_slice = true;
        std::tie(sel.slice_start, sel.slice_stop, sel.slice_step) = *atom_slice;
        if (sel.slice_step && *sel.slice_step == 0) throw std::invalid_argument("slice step cannot be zero");
    }
    BodyKind body;
    if (kind == "trajectory") {
        body = BodyKind::trajectory;
    } else if (kind == "charges") {
        body = BodyKind::charges;
    } else {
        throw std::invalid_argument("kind must be 'trajectory' or 'charges'");
    }
    return std::make_unique<ArrayFile>(path, body, std::move(sel), float32, threads);
}

}  // namespace

void bind_arrays(py::module_& m) {
    py::class_<Numbers>(m, "_Numbers", py::buffer_protocol(), "The memory of an array that ArrayFile.read returns.")
        .def_buffer([](Numbers& n) {
            return py::buffer_info(n.data, 1, py::format_descriptor<unsigned char>::format(), py::ssize_t(n.bytes));
        });
    py::class_<ArrayFile>(m, "ArrayFile",
                          "A per-step file (trajectory, data file, Mulliken or net atomic charge file) read into "
                          "NumPy arrays, piece by piece; opened on the first read.")
        .def(py::init(&make_file), py::arg("path"), py::kw_only(), py::arg("kind") = "trajectory", py::arg("every") = 1,
             py::arg("step_set") = py::none(), py::arg("step_range") = py::none(), py::arg("atom_index") = py::none(),
             py::arg("atom_slice") = py::none(), py::arg("float32") = false, py::arg("threads") = 0)
        .def("read", &read_piece,
             "Up to max_frames more selected frames (all when negative) as a dict of arrays; the interpreter lock is "
             "released for the whole read.",
             py::arg("max_frames") = -1)
        .def("close", &ArrayFile::close)
        .def_property_readonly("path", [](const ArrayFile& f) { return text(f.path()); });
}

}  // namespace md
