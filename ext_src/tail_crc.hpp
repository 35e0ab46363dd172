// The engine's CRC-32 of files' tails (tail_crc.cpp): tail_crc32s, what varnokel_md._check.tail_crc32
// gives for each of an update's outputs, read without the interpreter lock.
// Invariant: engine_module.cpp calls bind_tail_crc once; compiled into the engine alone, and bound
// only where the build has zlib or ISA-L (the package falls back to its own form otherwise).
#pragma once

#include <pybind11/pybind11.h>

namespace md {

void bind_tail_crc(pybind11::module_& m);

}  // namespace md
