// authenticatorConfig (CTAP 2.1 §6.11): toggleAlwaysUv and setMinPINLength (with the RP IDs
// that may read the minimum PIN length and a forced PIN change). Enterprise attestation is
// not offered. While the authenticator is protected by user verification (or alwaysUv is
// on), every request needs a token with the acfg permission.
#include "sim/fido/ctap2_impl.hpp"

#include <algorithm>

namespace qz::sim {

using namespace ctap2;
using Impl = Ctap2Authenticator::Impl;

namespace {
enum : std::int64_t { ENABLE_ENTERPRISE_ATT = 1, TOGGLE_ALWAYS_UV = 2, SET_MIN_PIN_LENGTH = 3 };
}  // namespace

int Impl::min_pin_length() const {
    return std::max(config.min_pin_length, config.authenticator_config ? state.min_pin_length : 0);
}

Bytes Impl::authenticator_config(const cbor::Value& params) {
    const auto sub = as_int(required(params, 1));
    const auto* sub_params = param(params, 2);
    if (sub_params) as_map(*sub_params);
    if (uv_protected()) {
        // 32 x 0xFF || 0x0D || uint8(subCommand) || subCommandParams.
        Bytes message(32, 0xFF);
        message.push_back(0x0D);
        message.push_back(std::uint8_t(sub));
        if (sub_params) message = concat(message, cbor::encode(*sub_params));
        check_token_no_rp(params, 4, 3, message, PERM_ACFG);
    }
    switch (sub) {
    case TOGGLE_ALWAYS_UV:
        state.always_uv = !state.always_uv;
        dirty = true;
        return {OK};
    case SET_MIN_PIN_LENGTH: {
        const cbor::Value empty{cbor::Map{}};
        const cbor::Value& p = sub_params ? *sub_params : empty;
        int new_min = min_pin_length();
        if (const auto* v = param(p, 1)) {
            const auto n = as_int(*v);
            if (n < new_min) fail(PIN_POLICY_VIOLATION);
            if (n > 63) fail(PIN_POLICY_VIOLATION);  // no PIN could be long enough
            new_min = int(n);
        }
        std::optional<std::vector<std::string>> rp_ids;
        if (const auto* v = param(p, 2)) {
            rp_ids.emplace();
            for (const auto& id : as_array(*v)) rp_ids->push_back(as_text(id));
            if (rp_ids->size() > std::size_t(std::max(0, config.max_rpids_for_min_pin)))
                fail(PIN_POLICY_VIOLATION);
        }
        bool force = false;
        if (const auto* v = param(p, 3)) {
            if (!v->is_bool()) fail(CBOR_UNEXPECTED_TYPE);
            force = v->as_bool();
        }
        if (force && !state.pin_hash) fail(PIN_NOT_SET);
        state.min_pin_length = new_min;
        if (rp_ids) state.min_pin_length_rpids = std::move(*rp_ids);
        // A PIN shorter than the new minimum must be changed before it is used again.
        if (state.pin_hash && (force || (state.pin_length > 0 && new_min > state.pin_length)))
            state.force_pin_change = true;
        dirty = true;
        return {OK};
    }
    case ENABLE_ENTERPRISE_ATT:
    default: fail(INVALID_SUBCOMMAND);
    }
}

}  // namespace qz::sim
