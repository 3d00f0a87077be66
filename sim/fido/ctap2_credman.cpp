// authenticatorCredentialManagement (CTAP 2.1 §6.8, command 0x0A; the FIDO_2_1_PRE
// prototype 0x41 takes the same requests): metadata, RP and credential enumeration, deletion
// and user updates of the discoverable credentials.
#include "sim/fido/ctap2_impl.hpp"

#include <algorithm>

namespace qz::sim {

using namespace ctap2;
using Impl = Ctap2Authenticator::Impl;

namespace {

enum : std::int64_t {
    GET_CREDS_METADATA = 1,
    ENUMERATE_RPS_BEGIN = 2,
    ENUMERATE_RPS_NEXT = 3,
    ENUMERATE_CREDS_BEGIN = 4,
    ENUMERATE_CREDS_NEXT = 5,
    DELETE_CREDENTIAL = 6,
    UPDATE_USER_INFO = 7,
};

// The RP entity of a stored credential; a name is sent only when one was stored.
cbor::Value rp_entity(const Ctap2Authenticator::ResidentCredential& c) {
    cbor::Map rp;
    rp.emplace_back("id", c.rp_id);
    if (!c.rp_name.empty()) rp.emplace_back("name", c.rp_name);
    return cbor::Value(std::move(rp));
}

// The user entity always has the handle, and has name and displayName only when they are not
// empty.
cbor::Value user_entity(const Ctap2Authenticator::ResidentCredential& c) {
    cbor::Map user;
    user.emplace_back("id", c.user_id);
    if (!c.user_name.empty()) user.emplace_back("name", c.user_name);
    if (!c.display_name.empty()) user.emplace_back("displayName", c.display_name);
    return cbor::Value(std::move(user));
}

/// The credential ID of a PublicKeyCredentialDescriptor parameter.
const Bytes& descriptor_id(const cbor::Value& descriptor) {
    as_map(descriptor);
    const auto* id = descriptor.find(cbor::Value("id"));
    // A descriptor without an id is MISSING_PARAMETER; the returned reference points into the
    // descriptor value.
    if (!id) fail(MISSING_PARAMETER);
    return as_bytes(*id);
}

}  // namespace

// Served when either credMgmt or credentialMgmtPreview is listed as true; a listed false counts as
// off.
bool Impl::credential_management_supported() const {
    auto on = [&](const char* option) {
        return config.options.count(option) && config.options.at(option);
    };
    return on("credMgmt") || on("credentialMgmtPreview");
}

// Each RP ID appears once, at the position of its oldest credential. Credentials created 1 for a,
// 2 for b and 3 for a give [a, b].
std::vector<std::string> Impl::rp_ids_in_order() const {
    std::vector<const ResidentCredential*> sorted;
    for (const auto& c : state.credentials) sorted.push_back(&c);
    std::sort(sorted.begin(), sorted.end(),
              [](auto* a, auto* b) { return a->created < b->created; });
    std::vector<std::string> ids;
    for (const auto* c : sorted)
        if (std::find(ids.begin(), ids.end(), c->rp_id) == ids.end()) ids.push_back(c->rp_id);
    return ids;
}

// A mutable pointer into state.credentials, or nullptr when no stored credential has this ID.
Ctap2Authenticator::ResidentCredential* Impl::resident_by_id(const Bytes& id) {
    for (auto& c : state.credentials)
        if (c.id == id) return &c;
    return nullptr;
}

// The signed message is the subcommand byte followed by the CBOR encoding of subCommandParams, if
// any. A bad MAC, an expired token and a missing cm permission all give PIN_AUTH_INVALID.
void Impl::check_cm_token(const cbor::Value& params, std::int64_t sub,
                          const cbor::Value* sub_params, const std::string* rp_id,
                          const Bytes* rp_id_hash) {
    const auto* auth = param(params, 4);
    // Without pinUvAuthParam the request fails with PUAT_REQUIRED before the protocol is read.
    if (!auth) fail(PUAT_REQUIRED);
    const auto p = require_protocol(params, 3);
    Bytes message{std::uint8_t(sub)};
    if (sub_params) cbor::encode_to(*sub_params, message);
    if (!p.verify(token, message, as_bytes(*auth))) fail(PIN_AUTH_INVALID);
    if (Clock::now() >= token_expiry) fail(PIN_AUTH_INVALID);
    if (!(token_permissions & PERM_CM)) fail(PIN_AUTH_INVALID);
    // A token bound to an RP serves only that RP's credentials (CTAP 2.1 §6.8.3 to §6.8.6).
    if (token_rp_id) {
        if (rp_id && *rp_id != *token_rp_id) fail(PIN_AUTH_INVALID);
        if (rp_id_hash && *rp_id_hash != sha256(*token_rp_id)) fail(PIN_AUTH_INVALID);
        // An RP-bound token needs an RP to compare with, so metadata and RP enumeration, which
        // pass none, are refused with such a token.
        if (!rp_id && !rp_id_hash) fail(PIN_AUTH_INVALID);
    }
}

Bytes Impl::credential_management(const cbor::Value& params) {
    if (!credential_management_supported()) fail(INVALID_COMMAND);
    const auto sub = as_int(required(params, 1));
    // Only a "next" request continues an enumeration; everything else ends it.
    std::optional<Enumeration> current = std::move(enumeration);
    enumeration.reset();
    const auto* sub_params = param(params, 2);
    if (sub_params) as_map(*sub_params);
    switch (sub) {
    case GET_CREDS_METADATA: {
        check_cm_token(params, sub, sub_params, nullptr, nullptr);
        cbor::Map m;
        m.emplace_back(1, state.credentials.size());
        // Remaining slots never go negative: with a maximum of 25 and 25 stored, the answer is 0.
        const std::size_t used = state.credentials.size();
        m.emplace_back(2, used >= config.max_resident_credentials
                              ? 0
                              : config.max_resident_credentials - used);
        return answer(cbor::Value(std::move(m)));
    }
    case ENUMERATE_RPS_BEGIN: {
        check_cm_token(params, sub, sub_params, nullptr, nullptr);
        // An empty store answers NO_CREDENTIALS and starts no enumeration.
        Enumeration e{Enumeration::RPS, rp_ids_in_order(), 0, {}};
        if (e.rp_ids.empty()) fail(NO_CREDENTIALS);
        return next_rp(std::move(e), true);
    }
    case ENUMERATE_RPS_NEXT:
        // The next subcommands need no token. They can only continue an enumeration left by the
        // previous credentialManagement request of the same kind.
        if (!current || current->kind != Enumeration::RPS) fail(NOT_ALLOWED);
        return next_rp(std::move(*current), false);
    case ENUMERATE_CREDS_BEGIN: {
        if (!sub_params) fail(MISSING_PARAMETER);
        // The RP is given by its ID hash, and credentials are matched by hashing each stored RP
        // ID. IDs rather than pointers are kept, so each answer looks the credential up again.
        const Bytes& hash = as_bytes(required(*sub_params, 1));
        check_cm_token(params, sub, sub_params, nullptr, &hash);
        std::vector<const ResidentCredential*> found;
        for (const auto& c : state.credentials)
            if (sha256(c.rp_id) == hash) found.push_back(&c);
        if (found.empty()) fail(NO_CREDENTIALS);
        std::sort(found.begin(), found.end(),
                  [](auto* a, auto* b) { return a->created < b->created; });
        Enumeration e{Enumeration::CREDENTIALS, {}, 0, {}};
        for (const auto* c : found) e.ids.push_back(c->id);
        return next_credential(std::move(e), true);
    }
    case ENUMERATE_CREDS_NEXT:
        if (!current || current->kind != Enumeration::CREDENTIALS) fail(NOT_ALLOWED);
        return next_credential(std::move(*current), false);
    case DELETE_CREDENTIAL: {
        if (!sub_params) fail(MISSING_PARAMETER);
        // The credential is looked up before the token check, so an RP-bound token is compared
        // with its RP. An unknown ID fails with PIN_AUTH_INVALID under such a token and with
        // NO_CREDENTIALS under an unbound one.
        const Bytes id = descriptor_id(required(*sub_params, 2));
        const auto* c = resident_by_id(id);
        check_cm_token(params, sub, sub_params, c ? &c->rp_id : nullptr, nullptr);
        if (!c) fail(NO_CREDENTIALS);
        std::erase_if(state.credentials, [&](const auto& r) { return r.id == id; });
        dirty = true;
        return {OK};
    }
    case UPDATE_USER_INFO: {
        if (!sub_params) fail(MISSING_PARAMETER);
        const Bytes id = descriptor_id(required(*sub_params, 2));
        const auto& user = required(*sub_params, 3);
        as_map(user);
        const auto* user_id = user.find(cbor::Value("id"));
        if (!user_id) fail(MISSING_PARAMETER);
        auto* c = resident_by_id(id);
        check_cm_token(params, sub, sub_params, c ? &c->rp_id : nullptr, nullptr);
        if (!c) fail(NO_CREDENTIALS);
        // The user handle cannot be changed; it must equal the stored one.
        if (as_bytes(*user_id) != c->user_id) fail(INVALID_PARAMETER);
        const std::string name = text_or_empty(user, "name");
        const std::string display_name = text_or_empty(user, "displayName");
        // Fields the platform leaves out are removed (CTAP 2.1 §6.8.6).
        c->user_name = name;
        c->display_name = display_name;
        dirty = true;
        return {OK};
    }
    default: fail(INVALID_SUBCOMMAND);
    }
}

// Answers the RP at the current position and names it from its oldest stored credential; the total
// is sent only in the first answer. The enumeration is saved only while RPs remain: with two RPs,
// the begin answer saves position 1, and the next answer, reaching position 2, saves nothing.
Bytes Impl::next_rp(Enumeration e, bool first) {
    const std::string rp_id = e.rp_ids.at(e.position++);
    const ResidentCredential* c = nullptr;
    for (const auto& r : state.credentials)
        if (r.rp_id == rp_id && (!c || r.created < c->created)) c = &r;
    cbor::Map m;
    m.emplace_back(3, rp_entity(*c));
    m.emplace_back(4, sha256(rp_id));
    if (first) m.emplace_back(5, e.rp_ids.size());
    if (e.position < e.rp_ids.size()) enumeration = std::move(e);
    return answer(cbor::Value(std::move(m)));
}

// The credential is opened with its own RP to recover the scalar for its public key, and ERR_OTHER
// is returned if it does not open. As in next_rp, the total is sent only in the first answer and
// the enumeration is saved only while IDs remain.
Bytes Impl::next_credential(Enumeration e, bool first) {
    const Bytes id = e.ids.at(e.position++);
    const ResidentCredential* c = resident_by_id(id);
    const auto found = unwrap(id, c->rp_id, sha256(c->rp_id));
    if (!found) fail(ERR_OTHER);
    Pkey key = p256_from_scalar(found->scalar);
    cbor::Map descriptor;
    descriptor.emplace_back("id", id);
    descriptor.emplace_back("type", "public-key");
    cbor::Map m;
    m.emplace_back(6, user_entity(*c));
    m.emplace_back(7, std::move(descriptor));
    m.emplace_back(8, cose_es256(p256_point(key.get())));
    if (first) m.emplace_back(9, e.ids.size());
    m.emplace_back(10, 1);  // credProtect: userVerificationOptional, the only policy made here
    if (!c->large_blob_key.empty()) m.emplace_back(11, c->large_blob_key);
    if (e.position < e.ids.size()) enumeration = std::move(e);
    return answer(cbor::Value(std::move(m)));
}

}  // namespace qz::sim
