// The `u2f` command group. Its commands arrive with their subsystem.
#include "qorvan/groups.hpp"

namespace qorvan {
void register_u2f_commands(cli::Group&) {}
} // namespace qorvan
