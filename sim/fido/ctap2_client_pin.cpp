// authenticatorClientPIN (CTAP 2.1 §6.5) and the checks of PIN/UV auth tokens by the other commands.
#include "sim/fido/ctap2_impl.hpp"

#include <algorithm>

namespace qz::sim {

using namespace ctap2;
using Impl = Ctap2Authenticator::Impl;

// A protocol is usable only if the profile lists it and it is 1 or 2; the order of the list does
// not matter here.
std::optional<PinProtocol> Impl::protocol(int version) const {
    const auto& p = config.pin_uv_protocols;
    if (std::find(p.begin(), p.end(), version) == p.end() || (version != 1 && version != 2))
        return std::nullopt;
    return PinProtocol{version};
}

PinProtocol Impl::require_protocol(const cbor::Value& params, int key) const {
    auto p = protocol(int(as_int(required(params, key))));
    if (!p) fail(INVALID_PARAMETER);
    return *p;
}

// pinUvAuthParam is verified with the current token over the client data hash. The token must also
// be unexpired and hold the permission. An unbound token is bound to the first RP ID it is used
// with, and it then fails for any other RP ID.
void Impl::check_token(const PinProtocol& p, const Bytes& client_data_hash, const Bytes& auth_param,
                       std::uint32_t permission, const std::string& rp_id) {
    if (!p.verify(token, client_data_hash, auth_param)) fail(PIN_AUTH_INVALID);
    if (Clock::now() >= token_expiry) fail(PIN_AUTH_INVALID);
    if (!(token_permissions & permission)) fail(PIN_AUTH_INVALID);
    if (token_rp_id && *token_rp_id != rp_id) fail(PIN_AUTH_INVALID);
    token_rp_id = rp_id;
}

// An empty pinUvAuthParam only waits for a touch. It then always fails, with PIN_INVALID when a
// PIN is set and PIN_NOT_SET otherwise.
void Impl::probe(std::unique_lock<std::mutex>& lk, HandlerContext& ctx) {
    require_touch(lk, ctx);
    fail(state.pin_hash ? PIN_INVALID : PIN_NOT_SET);
}

Bytes Impl::client_pin(std::unique_lock<std::mutex>& lk, HandlerContext& ctx,
                       const cbor::Value& params) {
    if (!config.client_pin) fail(INVALID_COMMAND);
    const auto sub = as_int(required(params, 2));
    // Authenticators before CTAP 2.1 (no "pinUvAuthToken") know only the legacy sub-commands.
    const bool v21 = config.options.count("pinUvAuthToken") && config.options.at("pinUvAuthToken");
    switch (sub) {
    case 1: return get_retries(params);
    case 2: return get_key_agreement(params);
    case 3: return set_pin(params);
    case 4: return change_pin(params);
    case 5: return get_token(params, false);
    // getPinUvAuthTokenUsingUvWithPermissions needs both CTAP 2.1 and the sensor. getUVRetries (7)
    // needs only the sensor.
    case 6:
        if (!v21 || !config.fingerprint_sensor) fail(INVALID_SUBCOMMAND);
        return get_token_using_uv(lk, ctx, params);
    case 7: {
        if (!config.fingerprint_sensor) fail(INVALID_SUBCOMMAND);
        cbor::Map m;
        m.emplace_back(5, state.uv_retries);
        return answer(cbor::Value(std::move(m)));
    }
    case 9:
        if (!v21) fail(INVALID_SUBCOMMAND);
        return get_token(params, true);
    default: fail(INVALID_SUBCOMMAND);
    }
}

// This is the set of permissions a token may be requested with. mc and ga are always included; the
// rest follow the features that are served.
std::uint32_t Impl::supported_permissions() const {
    std::uint32_t perms = PERM_MC | PERM_GA;
    if (credential_management_supported()) perms |= PERM_CM;
    if (config.fingerprint_sensor) perms |= PERM_BE;
    if (large_blobs_supported()) perms |= PERM_LBW;
    if (config.authenticator_config) perms |= PERM_ACFG;
    return perms;
}

// Key 4 turns true once consecutive failures reach the limit. With the default of 3, three wrong
// PINs since power-up report true.
Bytes Impl::get_retries(const cbor::Value& params) const {
    // getPINRetries needs no shared secret: the protocol, if sent, is not checked.
    if (const auto* v = param(params, 1)) as_int(*v);
    cbor::Map m;
    m.emplace_back(3, state.pin_retries);
    m.emplace_back(4, state.pin_consecutive_failures >= config.max_consecutive_pin_failures);
    return answer(cbor::Value(std::move(m)));
}

// The key agreement key is sent as a COSE EC2 key with alg -25 on P-256. The uncompressed 65-byte
// point is split after its leading byte into x (bytes 1 to 32) and y (bytes 33 to 64).
Bytes Impl::get_key_agreement(const cbor::Value& params) const {
    require_protocol(params, 1);
    cbor::Map cose;
    const Bytes point = p256_point(key_agreement.get());
    cose.emplace_back(1, 2);
    cose.emplace_back(3, -25);
    cose.emplace_back(-1, 1);
    cose.emplace_back(-2, Bytes(point.begin() + 1, point.begin() + 33));
    cose.emplace_back(-3, Bytes(point.begin() + 33, point.end()));
    cbor::Map m;
    m.emplace_back(1, std::move(cose));
    return answer(cbor::Value(std::move(m)));
}

// ECDH between the key agreement key and the platform's COSE key (request key 3), run through the
// protocol's KDF. An x or y that is missing or not on the curve gives INVALID_PARAMETER.
Bytes Impl::shared_secret(const PinProtocol& p, const cbor::Value& params) const {
    const auto& cose = required(params, 3);
    as_map(cose);
    const auto* x = cose.find(cbor::Value(-2));
    const auto* y = cose.find(cbor::Value(-3));
    if (!x || !y) fail(INVALID_PARAMETER);
    Pkey peer = p256_from_xy(as_bytes(*x), as_bytes(*y));
    if (!peer) fail(INVALID_PARAMETER);
    return p.kdf(ecdh(key_agreement.get(), peer.get()));
}

// The decrypted block must be at least 64 bytes, and the PIN ends at its first zero byte. The PIN
// must be at most 63 bytes and at least min_pin_length() code points; "1234" passes with the
// default of 4. length receives the code-point count. The stored hash is the first 16 bytes of
// SHA-256.
Bytes Impl::new_pin_hash(const PinProtocol& p, const Bytes& secret, const Bytes& new_pin_enc,
                         int& length) const {
    const auto padded = p.decrypt(secret, new_pin_enc);
    if (!padded || padded->size() < 64) fail(INVALID_PARAMETER);
    const auto end = std::find(padded->begin(), padded->end(), 0);
    const Bytes pin(padded->begin(), end);
    if (pin.size() > 63 || code_points(pin) < std::size_t(min_pin_length()))
        fail(PIN_POLICY_VIOLATION);
    length = int(code_points(pin));
    Bytes h = sha256(pin);
    h.resize(16);
    return h;
}

void Impl::verify_pin_hash(const PinProtocol& p, const Bytes& secret, const Bytes& pin_hash_enc) {
    // A retry is spent and persisted before the comparison, and restored only on a match.
    state.pin_retries = std::max(0, state.pin_retries - 1);
    dirty = true;
    const auto hash = p.decrypt(secret, pin_hash_enc);
    if (hash && hash->size() == 16 && equal_ct(hash->data(), state.pin_hash->data(), 16)) {
        state.pin_retries = config.pin_retries;
        state.pin_consecutive_failures = 0;
        state.uv_retries =
            config.uv_retries;  // a PIN entry unblocks built-in UV (CTAP 2.1 §6.5.5.7.2)
        return;
    }
    // A wrong PIN replaces the key agreement key, so the platform must fetch a new one. With 8
    // retries, a third wrong PIN in a row leaves 5 and gives PIN_AUTH_BLOCKED; PIN_BLOCKED takes
    // precedence once retries reach 0.
    key_agreement = p256_generate();
    ++state.pin_consecutive_failures;
    if (state.pin_retries == 0) fail(PIN_BLOCKED);
    if (state.pin_consecutive_failures >= config.max_consecutive_pin_failures)
        fail(PIN_AUTH_BLOCKED);
    fail(PIN_INVALID);
}

// This check runs before a retry is spent, so a blocked key loses no further retries.
void Impl::check_not_blocked() const {
    if (state.pin_retries <= 0) fail(PIN_BLOCKED);
    if (state.pin_consecutive_failures >= config.max_consecutive_pin_failures)
        fail(PIN_AUTH_BLOCKED);
}

Bytes Impl::set_pin(const cbor::Value& params) {
    const auto p = require_protocol(params, 1);
    const auto& auth = as_bytes(required(params, 4));
    const auto& enc = as_bytes(required(params, 5));
    required(params, 3);
    // Setting a PIN is refused with PIN_AUTH_INVALID once any PIN exists. The parameters are
    // checked first, so a request with missing parameters gets a parameter error either way.
    if (state.pin_hash) fail(PIN_AUTH_INVALID);
    const Bytes secret = shared_secret(p, params);
    // pinUvAuthParam covers newPinEnc alone, under the shared secret.
    if (!p.verify(secret, enc, auth)) fail(PIN_AUTH_INVALID);
    state.pin_hash = new_pin_hash(p, secret, enc, state.pin_length);
    state.pin_retries = config.pin_retries;
    state.force_pin_change = false;
    dirty = true;
    return {OK};
}

Bytes Impl::change_pin(const cbor::Value& params) {
    const auto p = require_protocol(params, 1);
    const auto& auth = as_bytes(required(params, 4));
    const auto& new_enc = as_bytes(required(params, 5));
    const auto& hash_enc = as_bytes(required(params, 6));
    required(params, 3);
    if (!state.pin_hash) fail(PIN_NOT_SET);
    check_not_blocked();
    const Bytes secret = shared_secret(p, params);
    if (!p.verify(secret, concat(new_enc, hash_enc), auth)) fail(PIN_AUTH_INVALID);
    // The current PIN is verified before the new one is checked. A wrong current PIN therefore
    // costs a retry even if the new PIN breaks the policy. This step also sets dirty for the state
    // changes below.
    verify_pin_hash(p, secret, hash_enc);
    int length = 0;
    const Bytes hash = new_pin_hash(p, secret, new_enc, length);
    // A forced change must choose a different PIN.
    if (state.force_pin_change && hash == *state.pin_hash) fail(PIN_POLICY_VIOLATION);
    state.pin_hash = hash;
    state.pin_length = length;
    state.force_pin_change = false;
    // A fresh random token makes every token issued before unusable.
    token = random_bytes(32);
    token_permissions = 0;
    token_rp_id.reset();
    return {OK};
}

Bytes Impl::get_token(const cbor::Value& params, bool with_permissions) {
    const auto p = require_protocol(params, 1);
    const auto& hash_enc = as_bytes(required(params, 6));
    required(params, 3);
    // A legacy token (getPinToken) may do what the default permissions allow: mc and ga on a
    // CTAP 2.1 authenticator, everything on one that predates permissions.
    const bool v21 = config.options.count("pinUvAuthToken") && config.options.at("pinUvAuthToken");
    // Without a permissions parameter, the default set depends on whether CTAP 2.1 is served.
    std::uint32_t permissions = v21 ? std::uint32_t(PERM_MC | PERM_GA) : supported_permissions();
    std::optional<std::string> rp_id;
    if (with_permissions) {
        const auto perm = as_int(required(params, 9));
        // Permissions must be non-zero and fit in 32 bits.
        if (perm <= 0 || perm > 0xFFFFFFFF) fail(INVALID_PARAMETER);
        permissions = std::uint32_t(perm);
        if (permissions & ~supported_permissions()) fail(UNAUTHORIZED_PERMISSION);
        if (const auto* r = param(params, 10)) rp_id = as_text(*r);
    } else if (param(params, 9) || param(params, 10)) {
        fail(INVALID_PARAMETER);
    }
    if (!state.pin_hash) fail(PIN_NOT_SET);
    check_not_blocked();
    const Bytes secret = shared_secret(p, params);
    verify_pin_hash(p, secret, hash_enc);
    // This is checked after the PIN matched, so the retries are restored, but no token is issued
    // until the PIN is changed.
    if (state.force_pin_change) fail(PIN_POLICY_VIOLATION);
    return issue_token(p, secret, permissions, rp_id);
}

// Issuing replaces the previous token, along with its permissions, RP binding and expiry. The new
// token is returned encrypted under the shared secret.
Bytes Impl::issue_token(const PinProtocol& p, const Bytes& secret, std::uint32_t permissions,
                        std::optional<std::string> rp_id) {
    token = random_bytes(32);
    token_permissions = permissions;
    token_rp_id = std::move(rp_id);
    token_expiry = Clock::now() + std::chrono::milliseconds(config.token_lifetime_ms);
    cbor::Map m;
    m.emplace_back(2, p.encrypt(secret, token));
    return answer(cbor::Value(std::move(m)));
}

Bytes Impl::get_token_using_uv(std::unique_lock<std::mutex>& lk, HandlerContext& ctx,
                               const cbor::Value& params) {
    const auto p = require_protocol(params, 1);
    required(params, 3);
    const auto perm = as_int(required(params, 9));
    if (perm <= 0 || perm > 0xFFFFFFFF) fail(INVALID_PARAMETER);
    const auto permissions = std::uint32_t(perm);
    if (permissions & ~supported_permissions()) fail(UNAUTHORIZED_PERMISSION);
    std::optional<std::string> rp_id;
    if (const auto* r = param(params, 10)) rp_id = as_text(*r);
    if (state.templates.empty()) fail(NOT_ALLOWED);  // "uv" is false: nothing to match against
    if (state.uv_retries <= 0) fail(UV_BLOCKED);
    // The shared secret is derived before the wait, so a bad platform key fails without asking for
    // a finger.
    const Bytes secret = shared_secret(p, params);
    const auto sample = wait_finger(lk, ctx, config.capture_timeout_ms);
    if (!sample) fail(USER_ACTION_TIMEOUT);
    dirty = true;
    // A bad sample, a non-matching finger, or templates removed while the lock was released each
    // cost a UV retry. Dropping from 1 to 0 answers UV_BLOCKED instead of UV_INVALID.
    if (sample->feedback != 0 || !sample->matches || state.templates.empty()) {
        if (--state.uv_retries <= 0) fail(UV_BLOCKED);
        fail(UV_INVALID);
    }
    state.uv_retries = config.uv_retries;
    return issue_token(p, secret, permissions, rp_id);
}

// The result is false when no pinUvAuthParam was sent. An empty one probes with a touch and always
// fails. Otherwise a PIN must be set and the token must pass check_token for this RP ID; the
// result is then true.
bool Impl::user_verification(std::unique_lock<std::mutex>& lk, HandlerContext& ctx,
                             const cbor::Value& params, int auth_key, int protocol_key,
                             const Bytes& cdh, std::uint32_t permission, const std::string& rp_id) {
    const auto* auth = param(params, auth_key);
    if (auth && as_bytes(*auth).empty()) probe(lk, ctx);
    if (!auth) return false;
    const auto p = require_protocol(params, protocol_key);
    if (!state.pin_hash) fail(PIN_NOT_SET);
    check_token(p, cdh, auth->as_bytes(), permission, rp_id);
    return true;
}

}  // namespace qz::sim
