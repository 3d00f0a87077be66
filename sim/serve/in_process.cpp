// `qorvan-backend --simulate [STATE-FILE]`: one simulated key in the process.
//
// Environment: QZ_SIM_CLOCK=instant makes waits return at once (virtual time);
// QZ_SIM_PROFILE=<name> chooses the profile of a new state file (default "full");
// QZ_SIM_CONTROL=<path> opens the control channel (see sim/serve/simulator.hpp);
// QZ_SIM_SCREEN=<image.pgm> is what `qr scan` sees on the screen (sim/serve/screen_twin.hpp).
#include "sim/serve/in_process.hpp"

#include <cstdlib>
#include <memory>
#include <string>

#include "qzfido2/hid.hpp"
#include "sim/serve/screen_twin.hpp"
#include "sim/serve/simulator.hpp"

namespace qz::sim {

qz::port::Platform start_in_process(const std::string& state_file) {
    const char* clock = std::getenv("QZ_SIM_CLOCK");
    const char* profile = std::getenv("QZ_SIM_PROFILE");
    const char* control = std::getenv("QZ_SIM_CONTROL");
    auto owned = std::make_unique<Simulator>(clock && std::string(clock) == "instant");
    owned->plug(profile_by_name(profile ? profile : "full"), state_file);
    if (control && *control) owned->set_control_path(control);
    // Lives until the process ends (never destroyed: threads may still use its twins).
    Simulator* sim = owned.release();
    qzfido2::hid::set_backend(sim->fido_backend());  // the FIDO2 library finds the key too
    qz::port::Platform platform = sim->platform();
    platform.screen = &file_screen();  // QZ_SIM_SCREEN names the image shown on the "screen"
    platform.seed = qz::port::real_platform().seed;  // seed files are read as without a key
    return platform;
}

}  // namespace qz::sim
