// Entry point of the simulated key for `qorvan-backend --simulate [STATE-FILE]`.
#pragma once

#include <string>

#include "utils/platform/ports.hpp"

namespace qz::sim {

/// Loads (or creates) the simulated key state from `state_file` (empty: the default
/// profile, kept in memory only), plugs the key in, and returns the in-process twins of
/// the platform ports that reach it. The simulator lives until the process ends. Throws
/// std::runtime_error (naming the file) for a state file or control FIFO it must refuse.
qz::port::Platform start_in_process(const std::string& state_file);

}  // namespace qz::sim
