// The engine's array readers for Python (array_bindings.cpp): ArrayFile, a per-step file read
// into NumPy arrays piece by piece.
// Invariant: engine_module.cpp calls bind_arrays once; nothing else here is shared. NumPy is
// reached through its Python calls alone.
#pragma once

#include <pybind11/pybind11.h>

namespace md {

void bind_arrays(pybind11::module_& m);

}  // namespace md
