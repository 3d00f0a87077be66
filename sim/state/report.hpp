// Messages of the simulated key to its developer: standard error and the debug trace,
// never the record stream (during a command the back end captures std::cout and
// std::cerr into the command's answer, so these bypass both).
#pragma once

#include <string>

namespace qz::sim {

/// Writes "qz-sim: <text>" to file descriptor 2 and, when tracing is on, to the trace.
void report(const std::string& text);

}  // namespace qz::sim
