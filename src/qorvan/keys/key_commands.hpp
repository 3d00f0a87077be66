// The commands and records that stand on the key resolver: the `dev` hook that prints
// the resolver's error record, the application switches of the u2f, ndef, otp and piv
// groups, and the group callback that ends a command without a key.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qorvan/front/cli_parser.hpp"
#include "qorvan/keys/keys.hpp"

namespace qorvan {

/// The `dev` hook of `group`: the resolver's key, or (after five failed attempts) the
/// error record with the last attempt's message printed and cli::Exit thrown.
std::any resolve_key(const std::string& group, cli::Context& ctx);

/// Sets the key resolver hook of the command loop to resolve_key (start-up).
void install_key_resolver();

/// One member of the application-switch family (`get_application`/`set_application`).
struct AppSwitch {
    std::string read_cmd;    ///< APDU text of the state read ("80E100CB00")
    std::string set_prefix;  ///< APDU text of the set command without its value byte
    std::vector<std::pair<std::string, std::int64_t>> choices;  ///< `-s` enumeration
    std::string default_choice;                                 ///< default of `-s`
    std::string option_help;                                    ///< help text of `-s`
    std::string get_help;                                       ///< help text of get_application
    std::string set_help;                                       ///< help text of set_application
    bool guarded = false;  ///< failures become error records (the `piv` member)
};

/// The switch of the `u2f`, `ndef`, `otp` and `piv` groups.
AppSwitch u2f_switch();
AppSwitch ndef_switch();
AppSwitch otp_switch();
AppSwitch piv_switch();

/// Adds get_application and set_application to `group`; the key comes from ctx.obj['dev'].
void add_application_switch(cli::Group& group, const AppSwitch& sw);

/// Group callback of the groups that need their key: ends the command silently when the
/// context holds no key.
void require_dev_callback(cli::Group& group);

}  // namespace qorvan
