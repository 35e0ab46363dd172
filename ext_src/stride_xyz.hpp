// The frame loop of stride_xyz, shared by the extension's function (plain text) and the
// engine's (plain or compressed output, progress, cancel).
// Invariant: a frame reaches the output whole or not at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "io/decompress.hpp"
#include "python_call.hpp"

namespace md {

// Every size-th frame of input into output (compressed as format at level unless plain), with
// the input bytes read added to counter when given. Checks the arguments first: size, an output
// that is the input. Runs under guarded and run_call, cancelled by cancel.
void stride_xyz_call(const std::string& input, const std::string& output, int size, io::Format format, int level,
                     std::atomic<uint64_t>* counter, const std::atomic<bool>* cancel);

}  // namespace md
