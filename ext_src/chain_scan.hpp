// The engine's scan of a chain's files (chain_scan.cpp): scan_chain, what varnokel_md._files.chain_of
// finds for every run's file of every name (plain, then .gz, .bz2, .xz, .zst) with its identity,
// and how many leading runs of a record are as their record lines say.
// Invariant: engine_module.cpp calls bind_chain_scan once; compiled into the engine alone.
#pragma once

#include <pybind11/pybind11.h>

namespace md {

void bind_chain_scan(pybind11::module_& m);

}  // namespace md
