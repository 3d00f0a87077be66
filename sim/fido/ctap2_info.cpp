// authenticatorGetInfo, authenticatorReset and authenticatorSelection (CTAP 2.1 §6.4, §6.6, §6.9).
#include "sim/fido/ctap2_impl.hpp"

#include <algorithm>

namespace qz::sim {

using namespace ctap2;
using Impl = Ctap2Authenticator::Impl;

// Entries are appended in ascending key order, from 0x01 up to 0x14. Optional keys appear only
// when the feature behind them is configured, and the finished map is encoded through answer().
Bytes Impl::get_info() const {
    cbor::Map m;
    cbor::Array versions;
    // alwaysUv switches U2F off, since U2F cannot verify the user (CTAP 2.1 §7.2.2).
    for (const auto& v : config.versions)
        if (v != "U2F_V2" || !always_uv()) versions.emplace_back(v);
    // When U2F is being served but the profile does not list U2F_V2, the version is put at the
    // front of the array. With alwaysUv on, U2F_V2 is neither added here nor kept from the profile
    // in the loop above.
    if (u2f_served && !always_uv() &&
        std::find(config.versions.begin(), config.versions.end(), "U2F_V2") ==
            config.versions.end())
        versions.insert(versions.begin(), cbor::Value("U2F_V2"));
    m.emplace_back(0x01, std::move(versions));
    // The extensions start as the profile's list. largeBlobKey and minPinLength are appended only
    // when a feature implies them and the profile has not already named them, so neither is listed
    // twice.
    cbor::Array extensions(config.extensions.begin(), config.extensions.end());
    if (large_blobs_supported() && std::find(config.extensions.begin(), config.extensions.end(),
                                             "largeBlobKey") == config.extensions.end())
        extensions.emplace_back("largeBlobKey");
    if (config.authenticator_config && std::find(config.extensions.begin(), config.extensions.end(),
                                                 "minPinLength") == config.extensions.end())
        extensions.emplace_back("minPinLength");
    // With no extensions at all, key 0x02 is left out rather than sent as an empty array.
    if (!extensions.empty()) m.emplace_back(0x02, std::move(extensions));
    m.emplace_back(0x03, config.aaguid);
    cbor::Map options;
    // The profile's own options come first, in their stored order. The flags derived from features
    // and state are appended after them.
    for (const auto& [k, v] : config.options)
        // alwaysUv makes user verification necessary for every credential (CTAP 2.1 §6.4).
        options.emplace_back(k, k == "makeCredUvNotRqd" ? v && !always_uv() : v);
    if (large_blobs_supported()) options.emplace_back("largeBlobs", true);
    // authnrCfg and setMinPINLength are fixed true here. alwaysUv reports the current setting from
    // always_uv(), so it changes after configuration without a profile edit.
    if (config.authenticator_config) {
        options.emplace_back("authnrCfg", true);
        options.emplace_back("alwaysUv", always_uv());
        options.emplace_back("setMinPINLength", true);
    }
    // Keys that list the CTAP 2.1 prototype announce its credential management by name too.
    if (prototype_commands() && credential_management_supported() &&
        !config.options.count("credentialMgmtPreview"))
        options.emplace_back("credentialMgmtPreview", true);
    // clientPin stays false until a PIN hash is stored. It is omitted entirely when the profile
    // has no client PIN support.
    if (config.client_pin) options.emplace_back("clientPin", state.pin_hash.has_value());
    if (config.fingerprint_sensor) {
        // Built-in UV and bio enrollment: true once a finger is enrolled (CTAP 2.1 §6.4).
        const bool enrolled = !state.templates.empty();
        options.emplace_back("uv", enrolled);
        const auto& v = config.versions;
        // bioEnroll is reported only by profiles that list FIDO_2_1. Other fingerprint profiles
        // still get uv.
        if (std::find(v.begin(), v.end(), "FIDO_2_1") != v.end())
            options.emplace_back("bioEnroll", enrolled);
        if (prototype_commands()) options.emplace_back("userVerificationMgmtPreview", enrolled);
    }
    m.emplace_back(0x04, std::move(options));
    m.emplace_back(0x05, config.max_msg_size);
    // The protocol list here, and the force-change flag and minimum PIN length under key 0x0D
    // below, are sent only when client PIN is configured.
    if (config.client_pin)
        m.emplace_back(0x06,
                       cbor::Array(config.pin_uv_protocols.begin(), config.pin_uv_protocols.end()));
    m.emplace_back(0x07, config.max_creds_in_list);
    m.emplace_back(0x08, config.max_cred_id_length);
    m.emplace_back(0x09, cbor::Array(config.transports.begin(), config.transports.end()));
    cbor::Map alg;
    alg.emplace_back("alg", -7);
    alg.emplace_back("type", "public-key");
    m.emplace_back(0x0A, cbor::Array{cbor::Value(std::move(alg))});
    if (large_blobs_supported()) m.emplace_back(0x0B, config.max_large_blob_array);
    if (config.client_pin) {
        m.emplace_back(0x0C, state.force_pin_change);
        m.emplace_back(0x0D, min_pin_length());
    }
    // A negative firmware_version leaves key 0x0E out.
    if (config.firmware_version >= 0) m.emplace_back(0x0E, config.firmware_version);
    if (config.authenticator_config) m.emplace_back(0x10, config.max_rpids_for_min_pin);
    if (config.fingerprint_sensor) {
        m.emplace_back(0x11, 3);  // preferredPlatformUvAttempts
        m.emplace_back(0x12, 2);  // uvModality: USER_VERIFY_FINGERPRINT_INTERNAL
    }
    // Remaining resident-credential slots, clamped at zero by the comparison so the unsigned
    // subtraction cannot wrap. With a maximum of 25, storing 10 gives 15, and storing 25 or 30
    // gives 0.
    const std::size_t used = state.credentials.size();
    m.emplace_back(
        0x14, used >= config.max_resident_credentials ? 0 : config.max_resident_credentials - used);
    return answer(cbor::Value(std::move(m)));
}

// When reset_window_ms is positive, reset fails with NOT_ALLOWED once more than that many
// milliseconds have passed since power_up. A value of zero or less removes the time limit.
Bytes Impl::reset(std::unique_lock<std::mutex>& lk, HandlerContext& ctx) {
    if (config.reset_window_ms > 0 &&
        Clock::now() - power_up > std::chrono::milliseconds(config.reset_window_ms))
        fail(NOT_ALLOWED);
    // Both the time check and the touch come before any state is changed.
    if (config.reset_requires_touch) require_touch(lk, ctx);
    // sign_count and next_created are saved and carried across the reset. Every other State field
    // goes back to its default, and then the retry counters and a fresh 32-byte wrapping key are
    // set.
    const auto sign_count = state.sign_count;
    const auto next_created = state.next_created;
    state = State{};
    state.pin_retries = config.pin_retries;
    state.sign_count = sign_count;
    state.next_created = next_created;
    state.wrapping_key = random_bytes(32);
    // Session material kept outside State is renewed too: a new key-agreement pair, and a new
    // 32-byte token with no permissions or RP binding. Any credential enumeration, bio enrollment
    // or partial large-blob write in progress is dropped.
    key_agreement = p256_generate();
    token = random_bytes(32);
    token_permissions = 0;
    token_rp_id.reset();
    enumeration.reset();
    enrollment.reset();
    pending_blob.reset();  // the new State holds the initial large-blob array and settings
    state.uv_retries = config.uv_retries;
    // dirty is set here just as large_blobs sets it after storing a new array.
    dirty = true;
    return {OK};
}

// Selection only waits for a touch through require_touch, then answers OK with no CBOR body.
Bytes Impl::selection(std::unique_lock<std::mutex>& lk, HandlerContext& ctx) {
    require_touch(lk, ctx);
    return {OK};
}

}  // namespace qz::sim
