// authenticatorMakeCredential, authenticatorGetAssertion, authenticatorGetNextAssertion
// (CTAP 2.1 §6.1-§6.3).
//
// Credential IDs wrap the credential's private key: 0x01 | nonce(12) | AES-256-GCM(wrapping
// key, scalar(32) | flags(1)) | tag(16), with SHA-256(rpId) as associated data. A credential
// therefore only opens for its own RP, and a reset (new wrapping key) voids every credential.
// Flag bit 0 marks a discoverable credential, which is valid only while it is in the store.
#include "sim/fido/ctap2_impl.hpp"

#include <algorithm>

namespace qz::sim {

using namespace ctap2;
using Impl = Ctap2Authenticator::Impl;

// Builds a 62-byte ID: the 0x01 version byte, a fresh 12-byte nonce, the 33-byte ciphertext of the
// 32-byte scalar plus the flag byte, and the 16-byte tag. The RP ID hash is the associated data,
// so unwrap only succeeds for the same RP. The random nonce gives each call a different ID, even
// for the same scalar.
Bytes Impl::wrap(const Bytes& scalar, bool resident, const Bytes& rp_id_hash) const {
    const Bytes nonce = random_bytes(12);
    Bytes plain = scalar;
    plain.push_back(resident ? 1 : 0);
    std::uint8_t tag[16];
    const Bytes ct = *aes_gcm(true, state.wrapping_key, nonce.data(), rp_id_hash, plain.data(),
                              plain.size(), tag);
    Bytes id{0x01};
    id.insert(id.end(), nonce.begin(), nonce.end());
    id.insert(id.end(), ct.begin(), ct.end());
    id.insert(id.end(), tag, tag + 16);
    return id;
}

// Accepts only IDs of exactly 62 bytes (1 + 12 + 33 + 16) that start with 0x01. The nonce sits at
// offset 1, the ciphertext at offset 13 and the tag in the last 16 bytes. A wrong RP hash or a
// different wrapping key makes the tag check fail, which comes back as nullopt.
auto Impl::unwrap(const Bytes& id, const std::string& rp_id, const Bytes& rp_id_hash) const
    -> std::optional<Found> {
    if (id.size() != 1 + 12 + 33 + 16 || id[0] != 0x01) return std::nullopt;
    Bytes tag(id.end() - 16, id.end());
    auto plain = aes_gcm(false, state.wrapping_key, id.data() + 1, rp_id_hash, id.data() + 13, 33,
                         tag.data());
    if (!plain) return std::nullopt;
    // The first 32 plaintext bytes are the scalar and byte 32 holds the flags; resident stays null
    // for a non-discoverable credential.
    Found f{id, Bytes(plain->begin(), plain->begin() + 32), nullptr};
    if ((*plain)[32] & 1) {
        // A discoverable credential opens only if the store still holds an entry with this ID and
        // RP. The pointer refers into state.credentials and is good only until that vector
        // changes.
        for (const auto& c : state.credentials)
            if (c.id == id && c.rp_id == rp_id) f.resident = &c;
        if (!f.resident) return std::nullopt;
    }
    return f;
}

Bytes Impl::make_credential(std::unique_lock<std::mutex>& lk, HandlerContext& ctx,
                            const cbor::Value& params) {
    const auto& cdh = as_bytes(required(params, 1));
    const auto& rp = required(params, 2);
    const auto& user = required(params, 3);
    const auto& algs = as_array(required(params, 4));
    as_map(rp);
    as_map(user);
    const auto* rp_id_v = rp.find(cbor::Value("id"));
    const auto* user_id_v = user.find(cbor::Value("id"));
    if (!rp_id_v || !user_id_v) fail(MISSING_PARAMETER);
    const std::string rp_id = as_text(*rp_id_v);
    const Bytes user_id = as_bytes(*user_id_v);
    // User handles longer than 64 bytes are rejected.
    if (user_id.size() > 64) fail(INVALID_PARAMETER);
    bool es256 = false;
    // Every entry of pubKeyCredParams must carry alg and type, but only a public-key entry with
    // alg -7 (ES256) counts. Other well-formed entries are skipped, and the missing-ES256 error is
    // raised only after the PIN/UV check below.
    for (const auto& a : algs) {
        as_map(a);
        const auto* alg = a.find(cbor::Value("alg"));
        const auto* type = a.find(cbor::Value("type"));
        if (!alg || !type) fail(MISSING_PARAMETER);
        if (as_text(*type) == "public-key" && as_int(*alg) == -7) es256 = true;
    }
    const auto options = read_options(param(params, 7));
    // Keys 8 and 9 are pinUvAuthParam and its protocol; the result is true only when a valid token
    // was presented.
    const bool uv = user_verification(lk, ctx, params, 8, 9, cdh, PERM_MC, rp_id);
    if (!es256) fail(UNSUPPORTED_ALGORITHM);
    const bool rk = options.count("rk") && options.at("rk");
    const bool large_blob_key = wants_large_blob_key(param(params, 6));
    if (large_blob_key && !rk) fail(INVALID_OPTION);  // the key lives with a stored credential
    if (always_uv() && !uv) fail(PUAT_REQUIRED);
    // Only the presence of an rk entry in the configured options is checked here, not its value.
    if (rk && !config.options.count("rk")) fail(UNSUPPORTED_OPTION);
    // An explicit up of false and a uv of true are both refused: presence is always taken, and
    // verification only comes through a token.
    if (options.count("up") && !options.at("up")) fail(INVALID_OPTION);
    if (options.count("uv") && options.at("uv")) fail(INVALID_OPTION);
    const bool uv_not_required =
        config.options.count("makeCredUvNotRqd") && config.options.at("makeCredUvNotRqd");
    // With a PIN set and no token, a discoverable credential is always refused, and a
    // non-discoverable one passes only when makeCredUvNotRqd is configured true. Example: PIN set,
    // rk false, makeCredUvNotRqd true and no token gives a credential without the UV flag.
    if (state.pin_hash && !uv && (rk || !uv_not_required)) fail(PUAT_REQUIRED);
    const Bytes rp_id_hash = sha256(rp_id);
    // An excludeList entry that opens for this RP still waits for a touch before
    // CREDENTIAL_EXCLUDED is returned; entries that do not open are ignored.
    if (const auto* ex = param(params, 5)) {
        for (const auto& d : as_array(*ex)) {
            as_map(d);
            const auto* id = d.find(cbor::Value("id"));
            if (!id) fail(MISSING_PARAMETER);
            if (unwrap(as_bytes(*id), rp_id, rp_id_hash)) {
                require_touch(lk, ctx);
                fail(CREDENTIAL_EXCLUDED);
            }
        }
    }
    // A discoverable credential for the same RP and user handle is replaced, so it does not count
    // against the store limit. With the store at max_resident_credentials, re-registering an
    // existing user still succeeds, while a new user gets KEY_STORE_FULL.
    const bool replaces =
        rk && std::any_of(state.credentials.begin(), state.credentials.end(),
                          [&](auto& c) { return c.rp_id == rp_id && c.user_id == user_id; });
    if (rk && !replaces && state.credentials.size() >= config.max_resident_credentials)
        fail(KEY_STORE_FULL);
    // All checks run before the touch and the key is made only afterwards, so a refused or
    // cancelled request changes no state.
    require_touch(lk, ctx);

    Pkey key = p256_generate();
    const Bytes id = wrap(p256_scalar(key.get()), rk, rp_id_hash);
    // Removing the old entry before appending keeps at most one stored credential per RP ID and
    // user handle.
    if (rk) {
        std::erase_if(state.credentials,
                      [&](auto& c) { return c.rp_id == rp_id && c.user_id == user_id; });
        ResidentCredential c;
        c.id = id;
        c.rp_id = rp_id;
        c.rp_name = text_or_empty(rp, "name");
        c.user_id = user_id;
        c.user_name = text_or_empty(user, "name");
        c.display_name = text_or_empty(user, "displayName");
        // The created counter orders credentials: getAssertion serves them newest first and
        // credential management enumerates them oldest first.
        c.created = state.next_created++;
        if (large_blob_key) c.large_blob_key = random_bytes(32);
        state.credentials.push_back(std::move(c));
    }
    // One signature counter is shared by all credentials, and it also advances for each assertion.
    ++state.sign_count;
    dirty = true;
    Bytes auth_data = rp_id_hash;
    // minPinLength extension (CTAP 2.1 §12.4): only for the RP IDs setMinPINLength named.
    const auto* ext = param(params, 6);
    const auto* min_pin_ext = ext ? ext->find(cbor::Value("minPinLength")) : nullptr;
    const auto& allowed = state.min_pin_length_rpids;
    const bool min_pin_out = config.authenticator_config && min_pin_ext && min_pin_ext->is_bool() &&
                             min_pin_ext->as_bool() &&
                             std::find(allowed.begin(), allowed.end(), rp_id) != allowed.end();
    // Flags: 0x01 user present, 0x04 user verified, 0x40 attested credential data, 0x80 extension
    // data. Example: a verified request without minPinLength output gives 0x45.
    auth_data.push_back(std::uint8_t(0x01 | (uv ? 0x04 : 0) | 0x40 | (min_pin_out ? 0x80 : 0)));
    auth_data = concat(auth_data, be32(state.sign_count));
    auth_data = concat(auth_data, config.aaguid);
    // The credential ID length as two big-endian bytes; a 62-byte ID gives 0x00 0x3E.
    auth_data.push_back(std::uint8_t(id.size() >> 8));
    auth_data.push_back(std::uint8_t(id.size()));
    auth_data = concat(auth_data, id);
    auth_data = concat(auth_data, cbor::encode(cose_es256(p256_point(key.get()))));
    // The extension output map follows the COSE key, matching the 0x80 flag set above.
    if (min_pin_out)
        auth_data = concat(auth_data, cbor::encode(cbor::Map{{"minPinLength", min_pin_length()}}));

    cbor::Map stmt;
    stmt.emplace_back("alg", -7);
    const Bytes signed_data = concat(auth_data, cdh);
    // Basic attestation signs authData || clientDataHash with the attestation key and sends its
    // certificate in x5c. Any other setting gives self attestation, signed with the new
    // credential's own key and without x5c.
    if (config.attestation == "basic") {
        Pkey att = attestation_key();
        stmt.emplace_back("sig", es256_sign(att.get(), signed_data));
        stmt.emplace_back("x5c", cbor::Array{cbor::Value(state.attestation_cert)});
    } else {
        stmt.emplace_back("sig", es256_sign(key.get(), signed_data));
    }
    cbor::Map m;
    m.emplace_back(1, "packed");
    m.emplace_back(2, auth_data);
    m.emplace_back(3, std::move(stmt));
    // back() is the credential appended above, since a largeBlobKey request without rk was already
    // refused.
    if (large_blob_key) m.emplace_back(5, state.credentials.back().large_blob_key);
    return answer(cbor::Value(std::move(m)));
}

// Regenerates the key and its self-signed certificate when the stored scalar is not 32 bytes or no
// certificate is stored, and sets dirty so both are saved. The returned key is always rebuilt from
// the stored scalar.
Pkey Impl::attestation_key() {
    if (state.attestation_key.size() != 32 || state.attestation_cert.empty()) {
        Pkey k = p256_generate();
        state.attestation_key = p256_scalar(k.get());
        state.attestation_cert = self_signed_attestation_cert(k.get(), config.aaguid);
        dirty = true;
    }
    return p256_from_scalar(state.attestation_key);
}

Bytes Impl::get_assertion(std::unique_lock<std::mutex>& lk, HandlerContext& ctx,
                          const cbor::Value& params) {
    const std::string rp_id = as_text(required(params, 1));
    const auto& cdh = as_bytes(required(params, 2));
    const auto options = read_options(param(params, 5));
    const bool uv = user_verification(lk, ctx, params, 6, 7, cdh, PERM_GA, rp_id);
    // The rk option is refused in getAssertion whatever its value.
    if (options.count("rk")) fail(UNSUPPORTED_OPTION);
    if (options.count("uv") && options.at("uv")) fail(INVALID_OPTION);
    // User presence defaults to true when the up option is absent.
    const bool up = !options.count("up") || options.at("up");
    const bool large_blob_key = wants_large_blob_key(param(params, 4));
    // alwaysUv demands a token only when presence is requested, so a request with up false can
    // still be served without one.
    if (always_uv() && up && !uv) fail(PUAT_REQUIRED);
    const Bytes rp_id_hash = sha256(rp_id);

    std::vector<Found> found;
    const auto* allow = param(params, 3);
    // With a non-empty allowList, the first entry that opens for this RP is the only candidate. An
    // empty list is treated as absent and falls through to the discoverable credentials.
    if (allow && !as_array(*allow).empty()) {
        for (const auto& d : as_array(*allow)) {
            as_map(d);
            const auto* id = d.find(cbor::Value("id"));
            if (!id) fail(MISSING_PARAMETER);
            if (auto f = unwrap(as_bytes(*id), rp_id, rp_id_hash)) {
                found.push_back(std::move(*f));
                break;
            }
        }
    } else {
        // Without an allowList, every stored credential of the RP is a candidate, newest first.
        // Each is opened again, so entries that no longer decrypt are dropped.
        std::vector<const ResidentCredential*> rks;
        for (const auto& c : state.credentials)
            if (c.rp_id == rp_id) rks.push_back(&c);
        std::sort(rks.begin(), rks.end(), [](auto* a, auto* b) { return a->created > b->created; });
        for (const auto* c : rks)
            if (auto f = unwrap(c->id, rp_id, rp_id_hash)) found.push_back(std::move(*f));
    }
    if (found.empty()) fail(NO_CREDENTIALS);
    // With up false, no touch is awaited and the UP flag stays clear.
    if (up) require_touch(lk, ctx);
    // The touch wait released the lock: the store may have changed meanwhile.
    std::vector<Found> current;
    // Re-opening also renews each resident pointer, which a changed store could have invalidated.
    for (const auto& f : found)
        if (auto again = unwrap(f.id, rp_id, rp_id_hash)) current.push_back(std::move(*again));
    found = std::move(current);
    if (found.empty()) fail(NO_CREDENTIALS);
    const std::uint8_t flags = std::uint8_t((up ? 0x01 : 0) | (uv ? 0x04 : 0));
    const bool many = found.size() > 1;
    // numberOfCredentials goes only into this first answer, and only when there are several. With
    // three found, the count is 3 and two are kept for getNextAssertion.
    Bytes out = assertion(found.front(), rp_id_hash, cdh, flags, uv, many ? int(found.size()) : 0,
                          large_blob_key);
    if (many) {
        // Only the discoverable path can yield several candidates, since the allowList loop stops
        // at its first match.
        NextAssertion n;
        n.remaining.assign(found.begin() + 1, found.end());
        n.rp_id_hash = rp_id_hash;
        n.client_data_hash = cdh;
        n.flags = flags;
        n.uv = uv;
        n.large_blob_key = large_blob_key;
        // getNextAssertion must arrive before this deadline, counted from now.
        n.deadline = Clock::now() + std::chrono::milliseconds(config.next_assertion_timeout_ms);
        for (auto& f : n.remaining) f.resident = nullptr;  // looked up again when used
        next = std::move(n);
    }
    return out;
}

// Without an extensions map the answer is false and nothing is checked; a map that is present must
// be a CBOR map.
bool Impl::wants_large_blob_key(const cbor::Value* extensions) const {
    if (!extensions) return false;
    as_map(*extensions);
    const auto* v = extensions->find(cbor::Value("largeBlobKey"));
    if (!v || !large_blobs_supported()) return false;  // unknown extensions are ignored
    if (!v->is_bool()) fail(CBOR_UNEXPECTED_TYPE);
    if (!v->as_bool()) fail(INVALID_OPTION);
    return true;
}

// The counter advances before authData is built, so every assertion, including those of
// getNextAssertion, carries a new value. The signature covers authData || clientDataHash with the
// credential's own key.
Bytes Impl::assertion(const Found& f, const Bytes& rp_id_hash, const Bytes& cdh, std::uint8_t flags,
                      bool uv, int count, bool large_blob_key) {
    ++state.sign_count;
    dirty = true;
    Bytes auth_data = rp_id_hash;
    auth_data.push_back(flags);
    auth_data = concat(auth_data, be32(state.sign_count));
    Pkey key = p256_from_scalar(f.scalar);
    cbor::Map cred;
    cred.emplace_back("id", f.id);
    cred.emplace_back("type", "public-key");
    cbor::Map m;
    m.emplace_back(1, std::move(cred));
    m.emplace_back(2, auth_data);
    m.emplace_back(3, es256_sign(key.get(), concat(auth_data, cdh)));
    // Only a discoverable credential returns a user entity, and its user handle is always
    // included.
    if (f.resident) {
        cbor::Map user;
        user.emplace_back("id", f.resident->user_id);
        // Names only after user verification and when the platform must let the user pick.
        if (uv && count > 1) {
            if (!f.resident->user_name.empty()) user.emplace_back("name", f.resident->user_name);
            if (!f.resident->display_name.empty())
                user.emplace_back("displayName", f.resident->display_name);
        }
        m.emplace_back(4, std::move(user));
    }
    // A count of 0 or 1 leaves out numberOfCredentials.
    if (count > 1) m.emplace_back(5, count);
    // largeBlobKey is returned only for a stored credential that has one.
    if (large_blob_key && f.resident && !f.resident->large_blob_key.empty())
        m.emplace_back(7, f.resident->large_blob_key);
    return answer(cbor::Value(std::move(m)));
}

// Refuses with NOT_ALLOWED and clears the pending state when nothing is pending, nothing remains
// or the deadline has passed.
Bytes Impl::get_next_assertion() {
    if (!next || next->remaining.empty() || Clock::now() >= next->deadline) {
        next.reset();
        fail(NOT_ALLOWED);
    }
    Found f = std::move(next->remaining.front());
    next->remaining.erase(next->remaining.begin());
    // The entry is found again by ID alone, since its stored pointer was cleared in getAssertion.
    for (const auto& c : state.credentials)
        if (c.id == f.id) f.resident = &c;
    // A deleted credential ends the whole sequence, not just this entry.
    if (!f.resident) {  // deleted since getAssertion
        next.reset();
        fail(NO_CREDENTIALS);
    }
    // This call passes count 0, so its answers carry only the user handle. The pending state is
    // put back only while entries remain, so a call after the last one gets NOT_ALLOWED.
    auto n = std::move(*next);
    Bytes out = assertion(f, n.rp_id_hash, n.client_data_hash, n.flags, n.uv, 0, n.large_blob_key);
    if (!n.remaining.empty())
        next = std::move(n);
    else
        next.reset();
    return out;
}

}  // namespace qz::sim
