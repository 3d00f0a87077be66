// The `u2f` command group: whether the key's U2F application is switched on.
#include "qorvan/front/cli_parser.hpp"
#include "qorvan/front/groups.hpp"
#include "qorvan/keys/key_commands.hpp"

namespace qorvan {

void register_u2f_commands(cli::Group& group) {
    group.help = "Manage the U2F application.";
    require_dev_callback(group);
    add_application_switch(group, u2f_switch());
}

}  // namespace qorvan
