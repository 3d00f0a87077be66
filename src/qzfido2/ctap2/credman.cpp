// authenticatorCredentialManagement (CTAP 2.1 §6.8).
#include "qzfido2/ctap2/credman.hpp"

#include <stdexcept>
#include <string>

namespace qzfido2::ctap2 {

using cbor::Value;

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

int sub(CredentialManagement::CMD cmd) { return static_cast<int>(cmd); }

/// The announced count of an enumeration's first answer, checked against the bound.
uint64_t announced_count(const Value& answer, CredentialManagement::RESULT key, const char* what,
                         std::optional<uint64_t> when_absent) {
    // when_absent decides what happens when the answer lacks the key: it supplies a default count,
    // or with nullopt the answer is rejected.
    const Value* v = answer.find(CredentialManagement::key(key));
    if (!v) {
        if (when_absent) return *when_absent;
        fail(std::string("Credential management answer lacks ") + what);
    }
    // Negative and non-integer counts are rejected before the bound check, so n below is an
    // unsigned count from the authenticator.
    if (!v->is_int() || v->as_integer().negative)
        fail(std::string(what) + " must be an unsigned integer");
    const uint64_t n = v->as_integer().arg;
    // The bound keeps a large announced total from driving an unbounded loop of follow-up requests
    // in the enumerate functions.
    if (n > CredentialManagement::MAX_ENUMERATION)
        fail("Authenticator announced " + std::to_string(n) + " " + what + ", more than " +
             std::to_string(CredentialManagement::MAX_ENUMERATION));
    return n;
}

}  // namespace

bool CredentialManagement::is_supported(const Info& info) {
    // Full credMgmt support is enough; otherwise only a FIDO_2_1_PRE authenticator with the
    // preview option qualifies.
    if (info.option("credMgmt")) return true;
    return info.has_version("FIDO_2_1_PRE") && info.option("credentialMgmtPreview");
}

CredentialManagement::CredentialManagement(Ctap2& ctap,
                                           std::shared_ptr<const PinProtocolV1> pin_uv_protocol,
                                           std::span<const uint8_t> pin_uv_token)
    : ctap_(ctap), protocol_(std::move(pin_uv_protocol)), token_(pin_uv_token) {
    if (!is_supported(ctap.info())) fail("Authenticator does not support Credential Management");
    // Metadata, BEGIN, delete and update calls all authenticate with this protocol, so a null one
    // is refused up front.
    if (!protocol_) fail("Credential management needs a PIN/UV auth protocol");
}

CredentialManagement::~CredentialManagement() = default;

std::optional<Value> CredentialManagement::call(CMD sub_cmd, const Value& params, bool auth) {
    Value protocol, param;
    if (auth) {
        // The authenticated message is the subcommand byte, followed by the CBOR encoding of the
        // parameters when there are any.
        Bytes message{static_cast<uint8_t>(sub_cmd)};
        if (!params.is_undefined()) cbor::encode_to(params, message);
        protocol = Value(protocol_->version());
        param = Value(protocol_->authenticate(token_, message));
    }
    return ctap_.credential_mgmt(sub(sub_cmd), params, protocol, param);
}

Value CredentialManagement::call_map(CMD sub_cmd, const Value& params, bool auth) {
    std::optional<Value> answer = call(sub_cmd, params, auth);
    // A missing payload and a non-map payload both fail here, so callers can look up result keys
    // directly.
    if (!answer || !answer->is_map()) fail("Credential management answer must be a CBOR map");
    return std::move(*answer);
}

Value CredentialManagement::get_metadata() { return call_map(CMD::GET_CREDS_METADATA); }

Value CredentialManagement::enumerate_rps_begin() { return call_map(CMD::ENUMERATE_RPS_BEGIN); }

Value CredentialManagement::enumerate_rps_next() {
    // The NEXT subcommands are sent with auth false: no protocol and no pinUvAuthParam. Only the
    // BEGIN calls are authenticated.
    return call_map(CMD::ENUMERATE_RPS_NEXT, {}, false);
}

std::vector<Value> CredentialManagement::enumerate_rps() {
    std::vector<Value> out;
    try {
        out.push_back(enumerate_rps_begin());
    } catch (const CtapError& e) {
        // An authenticator with nothing stored answers NO_CREDENTIALS, which becomes an empty
        // list; any other CTAP error propagates.
        if (e.code() == CtapError::ERR::NO_CREDENTIALS) return {};
        throw;
    }
    // The first answer carries the total and it must be present. A total of 0 yields an empty
    // list, even though one answer was already read.
    const uint64_t n =
        announced_count(out.front(), RESULT::TOTAL_RPS, "relying parties", std::nullopt);
    if (n == 0) return {};
    // Fetches n-1 more answers; for example, a total of 3 means BEGIN plus two NEXT calls.
    for (uint64_t i = 1; i < n; ++i) out.push_back(enumerate_rps_next());
    return out;
}

Value CredentialManagement::enumerate_creds_begin(std::span<const uint8_t> rp_id_hash) {
    Value params(cbor::Map{{Value(static_cast<int>(PARAM::RP_ID_HASH)), Value(rp_id_hash)}});
    return call_map(CMD::ENUMERATE_CREDS_BEGIN, params);
}

Value CredentialManagement::enumerate_creds_next() {
    return call_map(CMD::ENUMERATE_CREDS_NEXT, {}, false);
}

std::vector<Value> CredentialManagement::enumerate_creds(std::span<const uint8_t> rp_id_hash) {
    std::vector<Value> out;
    try {
        out.push_back(enumerate_creds_begin(rp_id_hash));
    } catch (const CtapError& e) {
        if (e.code() == CtapError::ERR::NO_CREDENTIALS) return {};
        throw;
    }
    // A missing credential total defaults to 1, so only the first answer is returned.
    const uint64_t n = announced_count(out.front(), RESULT::TOTAL_CREDENTIALS, "credentials", 1);
    for (uint64_t i = 1; i < n; ++i) out.push_back(enumerate_creds_next());
    return out;
}

void CredentialManagement::delete_cred(const Value& cred_id) {
    call(CMD::DELETE_CREDENTIAL,
         Value(cbor::Map{{Value(static_cast<int>(PARAM::CREDENTIAL_ID)), cred_id}}));
}

void CredentialManagement::update_user_info(const Value& cred_id, const Value& user_info) {
    call(CMD::UPDATE_USER_INFO,
         Value(cbor::Map{{Value(static_cast<int>(PARAM::CREDENTIAL_ID)), cred_id},
                         {Value(static_cast<int>(PARAM::USER)), user_info}}));
}

}  // namespace qzfido2::ctap2
