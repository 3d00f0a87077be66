// authenticatorConfig (CTAP 2.1 §6.11).
#include "qzfido2/ctap2/config.hpp"

#include <stdexcept>

namespace qzfido2::ctap2 {

using cbor::Value;

namespace {

// Config::PARAM values become the integer CBOR keys of the subcommand parameter map.
Value param_key(Config::PARAM p) { return Value(static_cast<int>(p)); }

}  // namespace

bool Config::is_supported(const Info& info) { return info.option("authnrCfg"); }

Config::Config(Ctap2& ctap, std::shared_ptr<const PinProtocolV1> pin_uv_protocol,
               std::span<const uint8_t> pin_uv_token)
    : ctap_(ctap), protocol_(std::move(pin_uv_protocol)), token_(pin_uv_token) {
    // Checked once at construction, so every later call assumes the authenticator advertises
    // authnrCfg.
    if (!is_supported(ctap.info()))
        throw std::runtime_error("Authenticator does not support Config");
}

Config::~Config() = default;

std::optional<Value> Config::call(CMD sub_cmd, cbor::Map params) {
    // An empty parameter map is sent as an undefined value, which also keeps it out of the
    // authenticated message below.
    Value map = params.empty() ? Value() : Value(std::move(params));
    Value protocol, param;
    // Without a protocol, protocol and param stay undefined and the subcommand is sent
    // unauthenticated.
    if (protocol_) {
        // 32 x 0xFF || 0x0D || uint8(subCommand) || subCommandParams (§6.11).
        Bytes message(32, 0xFF);
        message.push_back(0x0D);
        message.push_back(static_cast<uint8_t>(sub_cmd));
        if (!map.is_undefined()) cbor::encode_to(map, message);
        protocol = Value(protocol_->version());
        // pinUvAuthParam is the protocol's MAC of the message above, keyed with the token given at
        // construction.
        param = Value(protocol_->authenticate(token_, message));
    }
    return ctap_.config(static_cast<int>(sub_cmd), map, protocol, param);
}

void Config::toggle_always_uv() { call(CMD::TOGGLE_ALWAYS_UV); }

void Config::set_min_pin_length(std::optional<uint64_t> min_pin_length,
                                const std::optional<std::vector<std::string>>& rp_ids,
                                std::optional<bool> force_change_pin) {
    cbor::Map params;
    // Each optional argument adds its entry only when set; with all three absent the map stays
    // empty and call sends no parameters.
    if (min_pin_length) params.emplace_back(param_key(PARAM::NEW_MIN_PIN_LENGTH), *min_pin_length);
    if (rp_ids)
        params.emplace_back(param_key(PARAM::MIN_PIN_LENGTH_RPIDS),
                            cbor::Array(rp_ids->begin(), rp_ids->end()));
    if (force_change_pin)
        params.emplace_back(param_key(PARAM::FORCE_CHANGE_PIN), *force_change_pin);
    call(CMD::SET_MIN_PIN_LENGTH, std::move(params));
}

}  // namespace qzfido2::ctap2
