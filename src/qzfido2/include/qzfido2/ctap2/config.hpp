// authenticatorConfig (CTAP 2.1 §6.11): toggling the always-require-user-verification
// setting and setting the minimum PIN length (with the RP IDs that may read it and a forced
// PIN change), each request authenticated with a PIN/UV auth token (permission acfg).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qzfido2/cbor.hpp"
#include "qzfido2/ctap2/base.hpp"
#include "qzfido2/ctap2/pin.hpp"
#include "qzfido2/secure_bytes.hpp"

namespace qzfido2::ctap2 {

/// Drives authenticatorConfig through a Ctap2. Without a protocol requests go out
/// unauthenticated (an authenticator without a PIN accepts them). The object keeps a copy
/// of the token and wipes it when destroyed. Not thread-safe.
class Config {
public:
    /// Sub-commands (request key 1). Only TOGGLE_ALWAYS_UV and SET_MIN_PIN_LENGTH have
    /// operations here.
    enum class CMD : uint8_t {
        ENABLE_ENTERPRISE_ATT = 0x01,
        TOGGLE_ALWAYS_UV = 0x02,
        SET_MIN_PIN_LENGTH = 0x03,
        VENDOR_PROTOTYPE = 0xFF,
    };
    /// Keys of the parameter map (request key 2).
    enum class PARAM : uint8_t {
        NEW_MIN_PIN_LENGTH = 0x01,
        MIN_PIN_LENGTH_RPIDS = 0x02,
        FORCE_CHANGE_PIN = 0x03,
    };

    /// True when the option "authnrCfg" is true.
    static bool is_supported(const Info& info);

    /// Throws "Authenticator does not support Config" when unsupported.
    Config(Ctap2& ctap, std::shared_ptr<const PinProtocolV1> pin_uv_protocol = nullptr,
           std::span<const uint8_t> pin_uv_token = {});
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    /// Flips alwaysUv.
    void toggle_always_uv();
    /// Raises the minimum PIN length, names the RP IDs that may read it, and forces a PIN
    /// change; each part is sent only when given.
    void set_min_pin_length(std::optional<uint64_t> min_pin_length = {},
                            const std::optional<std::vector<std::string>>& rp_ids = {},
                            std::optional<bool> force_change_pin = {});

private:
    /// Sends `sub_cmd` with `params` (a map; empty or undefined: no map), authenticated when
    /// a protocol is held.
    std::optional<cbor::Value> call(CMD sub_cmd, cbor::Map params = {});

    Ctap2& ctap_;
    std::shared_ptr<const PinProtocolV1> protocol_;
    SecureBytes token_;  ///< the PIN/UV auth token, wiped whenever it is given up
};

}  // namespace qzfido2::ctap2
