// The `monitor` command group. Its commands arrive with their subsystem.
#include "qorvan/groups.hpp"

namespace qorvan {
void register_monitor_commands(cli::Group&) {}
} // namespace qorvan
