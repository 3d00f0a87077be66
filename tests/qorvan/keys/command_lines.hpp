// Running command lines in the keys tests: one command tree for the test process, the
// models of the maker's table, and letting go of the transports between cases.
#pragma once

#include <cstdint>
#include <string>

#include "qorvan/front/command_loop.hpp"
#include "qorvan/front/output.hpp"
#include "qorvan/keys/key_commands.hpp"
#include "sim/state/profile.hpp"
#include "utils/platform/definition.hpp"
#include "utils/transport/qz_ccid.hpp"
#include "utils/transport/qz_hid.hpp"

namespace keys_test {

/// A model of the maker's table that is not one of the native ones.
inline std::uint16_t listed_pid(int n = 0) {
    for (auto pid : qorvan::DICT_VID_PID.at(qorvan::QZ_VID))
        if (pid != qorvan::NATIVE_PID_1 && pid != qorvan::NATIVE_PID_2 && n-- == 0) return pid;
    return 0;
}

/// A simulated key of a built-in profile, moved to a product ID of the maker's table.
inline qz::sim::Profile model(const std::string& name, std::uint16_t pid = 0) {
    qz::sim::Profile p = qz::sim::profile_by_name(name);
    if (name != "native") p.product_id = pid ? pid : listed_pid();
    return p;
}

/// Runs one command line as the loop does and returns what the loop would write.
inline std::string run(const std::string& line) {
    static auto root = [] {
        qorvan::install_key_resolver();
        return qorvan::build_cli();
    }();
    return std::string(qorvan::filter_command_output(qorvan::run_line(*root, line)));
}

/// Lets go of the transports the last command held, as a new key session starts.
inline void forget_transports() {
    qorvan::m_hid_obj().release();
    qorvan::m_ccid_obj().release();
}

}  // namespace keys_test
