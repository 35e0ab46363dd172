// The module definition alone: the docstrings, the four functions registered in order, the
// version. Invariant: nothing here but the binding; each function lives in its own file
// (calls.hpp lists them) and docs/architecture.md shows how a call flows through them.
//
// Every function streams. Inputs are read in large blocks and cut at line feeds with memchr;
// outputs go through a bounded buffer, which a thread of the call's own writes to a regular
// file while the call reads on; the conversion to net atomic charges takes a second thread for
// every other batch of frames. A block of output (a step chunk, a frame) is written
// provisionally and then either committed or cut back, so that only complete blocks reach a
// file and an error leaves each output holding exactly the blocks committed before it.
//
// The calls run without the interpreter lock. They take it back only to check for signals
// (Ctrl-C ends a call with KeyboardInterrupt) and to write progress text to sys.stdout or
// sys.stderr.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "calls.hpp"

PYBIND11_MODULE(_varnokel_tools_cpp_extension_md, m) {
    m.doc() = "\n        \n    ";

    m.def("merge_main_output", &md::merge_main_output, R"pbdoc(
        Merge the main output (varnokel.out) of VARNOKEL code.

    )pbdoc");

    m.def("merge_datafile", &md::merge_datafile, R"pbdoc(
        Merge a specific data file (e.g., trajectory file) of VARNOKEL.

        
    )pbdoc");

    m.def("merge_mullfile", &md::merge_mullfile, R"pbdoc(
        Merge a specific mulliken file of VARNOKEL.

        
    )pbdoc");

    m.def("stride_xyz", &md::stride_xyz, R"pbdoc(
        Stride trajectory file of VARNOKEL.

        
    )pbdoc");

    m.attr("__version__") = "0.1.2";
}
