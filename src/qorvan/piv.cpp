// The `piv` command group: the PIV application (here: whether it is switched on).
#include "qorvan/cli_parser.hpp"
#include "qorvan/groups.hpp"
#include "qorvan/key_commands.hpp"

namespace qorvan {

void register_piv_commands(cli::Group& group) {
    group.help = "Manage the PIV application.";
    require_dev_callback(group);
    add_application_switch(group, piv_switch());
}

} // namespace qorvan
