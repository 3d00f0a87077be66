// The simulated key's OTP application: three slots of HOTP, TOTP, static-password and
// challenge-response credentials, the slot defaults and the keyboard layout table.
#pragma once

#include <memory>

#include "sim/card/applet.hpp"

namespace qz::sim {

/// How the simulated OTP application behaves beyond its stored state.
struct OtpAppletConfig {
    /// Short-form profile: LIST and RESET sent with Le (five bytes) answer 6700 and only
    /// their four-byte form (no Le) is served, as on the older firmware.
    bool short_form = false;
    /// Largest name accepted by PUT, in bytes.
    std::size_t max_name = 64;
    /// Largest secret (or static password) accepted by PUT, in bytes.
    std::size_t max_secret = 124;
    /// Largest LIST answer a slot may grow to; a PUT that would exceed it answers 6A84.
    std::size_t max_list_reply = 256;
};

/// Creates the OTP application with empty slots.
std::unique_ptr<Applet> make_otp_applet(const OtpAppletConfig& config = {});

}  // namespace qz::sim
