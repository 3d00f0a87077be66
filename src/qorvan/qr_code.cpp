// The `qr` command group. Its commands arrive with their subsystem.
#include "qorvan/groups.hpp"

namespace qorvan {
void register_qr_commands(cli::Group&) {}
} // namespace qorvan
