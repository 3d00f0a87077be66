// placeholder until the simulated key lands
#include "sim/in_process.hpp"
namespace qz::sim {
qz::port::Platform start_in_process(const std::string&) { return {}; }
}
