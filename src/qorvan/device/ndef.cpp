// The `ndef` command group: whether the key's NDEF application is switched on.
#include "qorvan/front/cli_parser.hpp"
#include "qorvan/front/groups.hpp"
#include "qorvan/keys/key_commands.hpp"

namespace qorvan {

void register_ndef_commands(cli::Group& group) {
    group.help = "Manage the NDEF application.";
    require_dev_callback(group);
    add_application_switch(group, ndef_switch());
}

}  // namespace qorvan
