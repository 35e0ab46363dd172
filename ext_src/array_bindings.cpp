// The array readers bound for varnokel_md: a piece read without the interpreter lock into
// buffers that become NumPy arrays as they are (a capsule frees them), with the layout that
// the first frame gave.
// Invariant: the interpreter lock is held here except inside run_call.
#include "array_bindings.hpp"

#include <pybind11/numpy.h>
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

// A mapping that a NumPy array owns: unmapped when the array goes.
struct Mapping {
    char* data;
    size_t bytes;
};

// The buffer as a NumPy array of that shape, which owns it from now on: no copy.
py::array owned(NumberBuffer& buf, bool float32, std::vector<py::ssize_t> shape) {
    size_t bytes = 0;
    char* data = buf.release(bytes);
    if (!data) {
        // an empty array: NumPy's own
        if (float32) return py::array_t<float>(shape);
        return py::array_t<double>(shape);
    }
    std::unique_ptr<Mapping> m(new Mapping{data, bytes});
    py::capsule owner(m.get(), [](void* p) {
        Mapping* mapping = static_cast<Mapping*>(p);
        NumberBuffer::unmap(mapping->data, mapping->bytes);
        delete mapping;
    });
    m.release();
    if (float32) return py::array_t<float>(shape, reinterpret_cast<float*>(data), owner);
    return py::array_t<double>(shape, reinterpret_cast<double*>(data), owner);
}

template <class T>
py::array copied(const std::vector<T>& v) {
    return py::array_t<T>(py::ssize_t(v.size()), v.data());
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
    d["steps"] = copied(piece.steps);
    d["times"] = copied(piece.times);
    py::dict title;
    for (size_t k = 0; k < piece.title_names.size(); ++k)
        title[text(piece.title_names[k])] = copied(piece.title_values[k]);
    d["title"] = title;
    d["symbols"] = texts(L.symbols);
    d["file_atoms"] = L.atoms;
    d["values"] =
        owned(piece.values, f32, {py::ssize_t(piece.frames), py::ssize_t(L.lines.size()), py::ssize_t(L.columns)});
    if (L.kind == FileKind::mulliken) {
        d["charges"] = owned(piece.charges, f32, {py::ssize_t(piece.frames), py::ssize_t(L.groups)});
        d["orbital_atoms"] = copied(L.orbital_atoms);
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
