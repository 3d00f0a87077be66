// The client layer over Ctap2/ClientPin and Ctap1 (CTAP 2.1 §6, §10; WebAuthn §5.1.3-4).
#include "qzfido2/client.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "qzfido2/ctap2/bio.hpp"
#include "qzfido2/ctap2/credman.hpp"
#include "qzfido2/utils.hpp"

namespace qzfido2::client {

using cbor::Value;
using ctap2::ClientPin;

namespace {

// Failures at the client level throw std::runtime_error. Protocol errors such as CtapError and
// ApduError are thrown as their own types.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

/// How often and how long a U2F request that waits for a touch is repeated (U2F has no
/// keep-alive: the authenticator answers 6985 until the user touches it).
constexpr auto CTAP1_POLL_INTERVAL = std::chrono::milliseconds(100);
// At 100 ms per attempt, the 30-second limit allows about 300 requests before USER_ACTION_TIMEOUT
// is thrown.
constexpr auto CTAP1_TOUCH_TIMEOUT = std::chrono::seconds(30);

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

void check_client_data_hash(const Bytes& hash) {
    // The hash is taken as given and never computed here; only its length is checked.
    if (hash.size() != 32) fail("The client data hash must be 32 bytes");
}

Value rp_entity(const RelyingParty& rp) {
    // id is always present and name is added only when set, so the map has one or two entries.
    cbor::Map m{{"id", rp.id}};
    if (rp.name) m.emplace_back("name", *rp.name);
    return m;
}

Value user_entity(const User& user) {
    cbor::Map m{{"id", user.id}};
    if (user.name) m.emplace_back("name", *user.name);
    if (user.display_name) m.emplace_back("displayName", *user.display_name);
    return m;
}

Value descriptor(std::span<const uint8_t> id) {
    // The id is copied into an owned byte string, and the type is always "public-key".
    return cbor::Map{{"id", Bytes(id.begin(), id.end())}, {"type", "public-key"}};
}

Value descriptor_list(const std::vector<Bytes>& ids) {
    // An empty list yields an undefined Value rather than an empty array.
    if (ids.empty()) return {};
    cbor::Array list;
    for (const auto& id : ids) list.push_back(descriptor(id));
    return list;
}

/// A text member of an entity map, when present.
std::optional<std::string> text_member(const Value& map, const char* key) {
    const Value* v = map.find(key);
    if (!v) return std::nullopt;
    // A present member that is not text throws through as_text instead of being ignored.
    return v->as_text();
}

User read_user(const Value& map) {
    User u;
    u.id = map.at("id").as_bytes();
    u.name = text_member(map, "name");
    u.display_name = text_member(map, "displayName");
    return u;
}

std::optional<CredProtect> read_cred_protect(const Value* v) {
    if (!v) return std::nullopt;
    const uint64_t level = v->as_uint();
    // Only levels 1 to 3 map onto CredProtect. Level 0 or anything above 3 throws instead of being
    // cast.
    if (level < 1 || level > 3) fail("Unknown credProtect level " + std::to_string(level));
    return static_cast<CredProtect>(level);
}

/// Runs a U2F request until the user touches (6985 means "not yet"), the event is set or
/// the time-out passes.
template <class F>
auto with_touch(const Event* event, F&& request) {
    const auto deadline = std::chrono::steady_clock::now() + CTAP1_TOUCH_TIMEOUT;
    for (;;) {
        try {
            // A successful request returns its own result at once. Only USE_NOT_SATISFIED leads to
            // another attempt; every other APDU error propagates.
            return request();
        } catch (const ctap1::ApduError& e) {
            if (e.code() != static_cast<uint16_t>(ctap1::APDU::USE_NOT_SATISFIED)) throw;
        }
        // Cancellation and time-out are checked only after a failed attempt, so a request that
        // succeeds on the first try never looks at the event.
        if (event && event->is_set()) throw CtapError(CtapError::ERR::KEEPALIVE_CANCEL);
        if (std::chrono::steady_clock::now() >= deadline)
            throw CtapError(CtapError::ERR::USER_ACTION_TIMEOUT);
        std::this_thread::sleep_for(CTAP1_POLL_INTERVAL);
    }
}

}  // namespace

Credential::Credential(ctap2::AttestationObject object)
    : attestation_object(std::move(object)), auth_data(attestation_object.auth_data) {
    // A Credential is built only from attestation objects that carry attested credential data,
    // since the lines below dereference it.
    if (!auth_data.credential_data) fail("The authenticator returned no credential data");
    const auto& cd = *auth_data.credential_data;
    credential_id = cd.credential_id;
    key = cd.public_key;
    // public_key keeps the COSE key in CBOR form, alongside the parsed key.
    public_key = cd.public_key->to_cbor();
    aaguid = cd.aaguid;
    fmt = attestation_object.fmt;
    large_blob_key = attestation_object.large_blob_key;
    if (auth_data.extensions) {
        const Value& ext = *auth_data.extensions;
        cred_protect = read_cred_protect(ext.find("credProtect"));
        // hmac-secret is recorded only when the extension output contains it, and there it must be
        // a boolean.
        if (const Value* h = ext.find("hmac-secret")) hmac_secret = h->as_bool();
    }
}

void Assertion::verify(std::span<const uint8_t> client_data_hash,
                       const cose::CoseKey& public_key) const {
    Bytes message = auth_data.raw;
    // The signed message is the raw authenticator data followed by the client data hash, in that
    // order.
    message.insert(message.end(), client_data_hash.begin(), client_data_hash.end());
    public_key.verify(message, signature);
}

/// What a request carries to prove user verification.
struct Fido2Client::Auth {
    std::shared_ptr<const ctap2::PinProtocolV1> protocol;  ///< protocol of the token
    SecureBytes token;                                     ///< empty: no token
    bool uv_option = false;  ///< ask for built-in UV through the "uv" option instead

    /// pinUvAuthParam over `message`, or undefined without a token.
    Value param(std::span<const uint8_t> message) const {
        // Without a token, both helpers yield undefined and the protocol pointer is never
        // dereferenced, so token and protocol must be set together.
        return token.empty() ? Value() : Value(protocol->authenticate(token, message));
    }
    Value protocol_version() const { return token.empty() ? Value() : Value(protocol->version()); }
};

Fido2Client::Fido2Client(CtapDevice& device,
                         std::shared_ptr<const ctap2::PinProtocolV1> pin_protocol)
    : device_(device), ctap1_(device), pin_protocol_(std::move(pin_protocol)) {
    try {
        // ctap1_ is already constructed before this attempt, so the U2F version check below still
        // works when Ctap2 construction fails.
        ctap2_ = std::make_unique<ctap2::Ctap2>(device);
    } catch (const CtapError& e) {
        // A U2F-only authenticator refuses the CBOR command.
        if (e.code() != CtapError::ERR::INVALID_COMMAND) throw;
    } catch (const std::runtime_error& e) {
        // This branch compares the exception message text exactly; any other runtime_error
        // propagates.
        if (std::string(e.what()) != "Device does not support CTAP2.") throw;
    }
    // Construction succeeds with CTAP2, or with U2F only when the authenticator reports U2F_V2.
    if (!ctap2_ && ctap1_.get_version() != "U2F_V2")
        fail("The authenticator speaks neither CTAP2 nor U2F");
}

Fido2Client::~Fido2Client() = default;

const ctap2::Info& Fido2Client::info() const { return ctap2().info(); }

ctap2::Ctap2& Fido2Client::ctap2() const {
    // Operations that need CTAP2 go through here and throw on an authenticator that speaks only
    // U2F.
    if (!ctap2_) fail("The authenticator speaks only CTAP1/U2F");
    return *ctap2_;
}

ClientPin Fido2Client::client_pin() {
    if (!ClientPin::is_supported(info())) fail("The authenticator does not support a PIN");
    return ClientPin(ctap2(), pin_protocol_);
}

Fido2Client::Auth Fido2Client::authorize(uint32_t permission,
                                         const std::optional<std::string>& rp_id,
                                         const std::optional<std::string>& pin, UserVerification uv,
                                         const Event* event,
                                         const KeepAliveCallback& on_keepalive) {
    Auth auth;
    // DISCOURAGED returns an empty Auth even when a PIN was given, so no verification goes with
    // the request.
    if (uv == UserVerification::DISCOURAGED) return auth;
    const ctap2::Info& inf = info();
    // A given PIN takes priority over built-in verification. The token is limited to the
    // permission and, when rp_id is set, to that relying party.
    if (pin) {
        ClientPin cp = client_pin();
        auth.protocol = cp.protocol_ptr();
        auth.token = cp.get_pin_token(*pin, permission, rp_id);
        return auth;
    }
    if (inf.option("uv")) {
        // Built-in user verification: a token where the authenticator issues one, else the
        // "uv" option of the request itself.
        if (inf.option("pinUvAuthToken") && ClientPin::is_supported(inf)) {
            ClientPin cp(ctap2(), pin_protocol_);
            auth.protocol = cp.protocol_ptr();
            auth.token = cp.get_uv_token(permission, rp_id, event, on_keepalive);
        } else {
            auth.uv_option = true;
        }
        return auth;
    }
    // This is reached only without built-in UV, and PREFERRED falls through to an empty Auth.
    // get_info asks the authenticator again while inf is the cached answer; ctap2_ is non-null
    // here because info() has already succeeded.
    if (uv == UserVerification::REQUIRED) {
        // The cached answer predates a PIN set since: ask again.
        if (ClientPin::is_supported(inf) && ctap2_->get_info().option("clientPin"))
            fail("User verification is required: give the PIN");
        fail("User verification is required but the authenticator cannot verify the user");
    }
    return auth;
}

Credential Fido2Client::make_credential(const MakeCredentialOptions& o, const Event* event,
                                        const KeepAliveCallback& on_keepalive) {
    check_client_data_hash(o.client_data_hash);
    if (o.algorithms.empty()) fail("At least one algorithm is needed");
    // Without CTAP2 the request takes the U2F path, after the common checks above.
    if (!ctap2_) return make_credential_ctap1(o, event);
    const ctap2::Info& inf = info();

    cbor::Array params;
    // Algorithms are offered in the caller's order, each as a public-key parameter.
    for (int64_t alg : o.algorithms)
        params.push_back(cbor::Map{{"alg", alg}, {"type", "public-key"}});
    cbor::Map extensions;
    if (o.cred_protect != CredProtect::NONE) {
        // credProtect requires the authenticator to list the extension, while hmac-secret below is
        // added without such a check.
        if (std::find(inf.extensions.begin(), inf.extensions.end(), "credProtect") ==
            inf.extensions.end())
            fail("The authenticator does not support credProtect");
        // The level is sent as its integer value, 1 to 3.
        extensions.emplace_back("credProtect", static_cast<int>(o.cred_protect));
    }
    if (o.hmac_secret) extensions.emplace_back("hmac-secret", true);
    if (o.large_blob_key) {
        if (!inf.max_large_blob) fail("The authenticator does not support large blobs");
        extensions.emplace_back("largeBlobKey", true);
    }

    // Authorization runs after the extension checks, so an unsupported extension fails before any
    // PIN or touch is requested.
    const Auth auth = authorize(ClientPin::MAKE_CREDENTIAL, o.rp.id, o.pin, o.user_verification,
                                event, on_keepalive);
    cbor::Map options;
    if (o.resident_key) options.emplace_back("rk", true);
    if (auth.uv_option) options.emplace_back("uv", true);

    // The pinUvAuthParam is computed over the client data hash. Empty extension and option maps
    // are passed as undefined.
    Credential c(ctap2_->make_credential(
        o.client_data_hash, rp_entity(o.rp), user_entity(o.user), params,
        descriptor_list(o.exclude_list), extensions.empty() ? Value() : Value(extensions),
        options.empty() ? Value() : Value(options), auth.param(o.client_data_hash),
        auth.protocol_version(), event, on_keepalive));
    return c;
}

std::vector<Assertion> Fido2Client::get_assertions(const GetAssertionOptions& o, const Event* event,
                                                   const KeepAliveCallback& on_keepalive) {
    check_client_data_hash(o.client_data_hash);
    if (!ctap2_) return get_assertions_ctap1(o, event);
    cbor::Map extensions;
    if (o.large_blob_key) extensions.emplace_back("largeBlobKey", true);
    const Auth auth = authorize(ClientPin::GET_ASSERTION, o.rp_id, o.pin, o.user_verification,
                                event, on_keepalive);
    cbor::Map options;
    // up is sent only to turn user presence off, and uv only when built-in verification stands in
    // for a token.
    if (!o.user_presence) options.emplace_back("up", false);
    if (auth.uv_option) options.emplace_back("uv", true);

    const auto answers = ctap2_->get_assertions(
        o.rp_id, o.client_data_hash, descriptor_list(o.allow_list),
        extensions.empty() ? Value() : Value(extensions),
        options.empty() ? Value() : Value(options), auth.param(o.client_data_hash),
        auth.protocol_version(), event, on_keepalive);
    std::vector<Assertion> out;
    for (const auto& a : answers) {
        Assertion r;
        r.auth_data = a.auth_data;
        // A credential named by the authenticator takes precedence; with a single-entry allow
        // list, that one ID is implied.
        if (a.credential)
            r.credential_id = a.credential->at("id").as_bytes();
        else if (o.allow_list.size() == 1)  // CTAP 2.1 §6.2.2: may be left out then
            r.credential_id = o.allow_list.front();
        else
            fail("The authenticator did not say which credential signed");
        r.signature = a.signature;
        if (a.user) r.user = read_user(*a.user);
        r.user_selected = a.user_selected;
        r.large_blob_key = a.large_blob_key;
        out.push_back(std::move(r));
    }
    return out;
}

// ES256 only needs to be among the acceptable algorithms, not first. Each unsupported feature is
// rejected before any APDU is sent.
Credential Fido2Client::make_credential_ctap1(const MakeCredentialOptions& o, const Event* event) {
    // What U2F can do (CTAP 2.1 §10.2): ES256, no discoverable credentials, no verification,
    // no extensions.
    if (std::find(o.algorithms.begin(), o.algorithms.end(), cose::ES256::ALGORITHM) ==
        o.algorithms.end())
        fail("A U2F authenticator makes ES256 credentials only");
    if (o.resident_key) fail("A U2F authenticator cannot store discoverable credentials");
    if (o.user_verification == UserVerification::REQUIRED || o.pin)
        fail("A U2F authenticator cannot verify the user");
    if (o.cred_protect != CredProtect::NONE || o.hmac_secret || o.large_blob_key)
        fail("A U2F authenticator supports no extensions");
    // The U2F application parameter is the SHA-256 of the RP ID text.
    const Bytes app_param = sha256(text_bytes(o.rp.id));
    // dummy serves as the challenge of each exclusion probe and as both parameters of the
    // confirming registration.
    const Bytes dummy(32, 0);
    for (const Bytes& id : o.exclude_list) {
        // U2F encodes a key handle's length in one byte, so longer IDs are skipped.
        if (id.size() > 255) continue;  // cannot be a U2F key handle
        try {
            // The true flag makes this a check only. USE_NOT_SATISFIED means the key handle
            // belongs to this authenticator, WRONG_DATA that it does not.
            ctap1_.authenticate(dummy, app_param, id, true);
        } catch (const ctap1::ApduError& e) {
            if (e.code() == static_cast<uint16_t>(ctap1::APDU::USE_NOT_SATISFIED)) {
                // The key handle is this authenticator's: a touch confirms, as U2F hosts do.
                with_touch(event, [&] { return ctap1_.register_(dummy, dummy); });
                // CREDENTIAL_EXCLUDED is thrown only after the touch, so the user has confirmed
                // presence before the error.
                throw CtapError(CtapError::ERR::CREDENTIAL_EXCLUDED);
            }
            // Any other APDU error aborts the whole registration.
            if (e.code() != static_cast<uint16_t>(ctap1::APDU::WRONG_DATA)) throw;
        }
    }
    const auto reg =
        with_touch(event, [&] { return ctap1_.register_(o.client_data_hash, app_param); });
    Credential c(ctap2::AttestationObject::from_ctap1(app_param, reg.key_handle, reg.public_key,
                                                      reg.certificate, reg.signature));
    // ctap1 records that the attestation object was built from a U2F registration.
    c.ctap1 = true;
    return c;
}

std::vector<Assertion> Fido2Client::get_assertions_ctap1(const GetAssertionOptions& o,
                                                         const Event* event) {
    // U2F has no discoverable credentials, so the allow list is the only way to name a key.
    if (o.allow_list.empty()) fail("A U2F authenticator needs the credential IDs");
    if (o.user_verification == UserVerification::REQUIRED || o.pin)
        fail("A U2F authenticator cannot verify the user");
    if (o.large_blob_key) fail("A U2F authenticator supports no extensions");
    const Bytes app_param = sha256(text_bytes(o.rp_id));
    for (const Bytes& id : o.allow_list) {
        if (id.size() > 255) continue;
        try {
            // Check first, so that only a key handle of this authenticator waits for a touch.
            ctap1_.authenticate(o.client_data_hash, app_param, id, true);
        } catch (const ctap1::ApduError& e) {
            // A key handle this authenticator does not recognize moves on to the next ID. A
            // successful check or USE_NOT_SATISFIED both lead to the touch below.
            if (e.code() == static_cast<uint16_t>(ctap1::APDU::WRONG_DATA)) continue;
            if (e.code() != static_cast<uint16_t>(ctap1::APDU::USE_NOT_SATISFIED)) throw;
        }
        const auto sig = with_touch(
            event, [&] { return ctap1_.authenticate(o.client_data_hash, app_param, id); });
        const auto response = ctap2::AssertionResponse::from_ctap1(
            app_param, descriptor(id), sig.user_presence, sig.counter, sig.signature);
        Assertion a;
        a.auth_data = response.auth_data;
        a.credential_id = id;
        a.signature = response.signature;
        // The first ID the authenticator recognizes ends the search, so this path returns at most
        // one assertion.
        return {a};
    }
    // Reached when every ID was either too long or not recognized.
    throw CtapError(CtapError::ERR::NO_CREDENTIALS);
}

bool Fido2Client::has_pin() const {
    // Returns false at once on U2F-only devices, and reads clientPin from a fresh get_info rather
    // than the cached one.
    return ctap2_ && ClientPin::is_supported(ctap2_->info()) &&
           ctap2_->get_info().option("clientPin");
}

void Fido2Client::set_pin(const std::string& pin) { client_pin().set_pin(pin); }

void Fido2Client::change_pin(const std::string& old_pin, const std::string& new_pin) {
    client_pin().change_pin(old_pin, new_pin);
}

// Each call builds a new ClientPin, which checks PIN support first.
uint64_t Fido2Client::pin_retries() { return client_pin().get_pin_retries().retries; }

namespace {

using CM = ctap2::CredentialManagement;

// Throws when the answer lacks the requested key.
const Value& result(const Value& answer, CM::RESULT key) { return answer.at(CM::key(key)); }

/// A credential management session with a fresh token (permission cm).
struct CredMan {
    // Each session fetches a new PIN token with credential-management permission, so every public
    // call below needs the PIN and costs a token round trip.
    CredMan(ctap2::Ctap2& ctap, ClientPin cp, const std::string& pin)
        : cm(ctap, cp.protocol_ptr(), cp.get_pin_token(pin, ClientPin::CREDENTIAL_MGMT)) {}
    CM cm;  ///< the protocol-level object
};

}  // namespace

CredentialsMetadata Fido2Client::credentials_metadata(const std::string& pin) {
    CredMan s(ctap2(), client_pin(), pin);
    const Value m = s.cm.get_metadata();
    return {result(m, CM::RESULT::EXISTING_CRED_COUNT).as_uint(),
            result(m, CM::RESULT::MAX_REMAINING_COUNT).as_uint()};
}

std::vector<StoredRelyingParty> Fido2Client::relying_parties(const std::string& pin) {
    CredMan s(ctap2(), client_pin(), pin);
    std::vector<StoredRelyingParty> out;
    for (const Value& a : s.cm.enumerate_rps()) {
        const Value& rp = result(a, CM::RESULT::RP);
        out.push_back({rp.at("id").as_text(), text_member(rp, "name"),
                       result(a, CM::RESULT::RP_ID_HASH).as_bytes()});
    }
    return out;
}

std::vector<StoredCredential> Fido2Client::credentials(const std::string& pin,
                                                       const std::string& rp_id) {
    CredMan s(ctap2(), client_pin(), pin);
    std::vector<StoredCredential> out;
    // Credentials are looked up by the SHA-256 of the RP ID text.
    for (const Value& a : s.cm.enumerate_creds(sha256(text_bytes(rp_id)))) {
        StoredCredential c;
        c.user = read_user(result(a, CM::RESULT::USER));
        const Value& d = result(a, CM::RESULT::CREDENTIAL_ID);
        c.credential_id = d.at("id").as_bytes();
        c.type = d.at("type").as_text();
        c.public_key = result(a, CM::RESULT::PUBLIC_KEY);
        // The COSE map is kept as received and also parsed into key.
        c.key = cose::CoseKey::parse(c.public_key);
        // credProtect and largeBlobKey are optional in each answer; when either is missing, its
        // field is left unset.
        c.cred_protect = read_cred_protect(a.find(CM::key(CM::RESULT::CRED_PROTECT)));
        if (const Value* k = a.find(CM::key(CM::RESULT::LARGE_BLOB_KEY)))
            c.large_blob_key = k->as_bytes();
        out.push_back(std::move(c));
    }
    return out;
}

void Fido2Client::delete_credential(const std::string& pin,
                                    std::span<const uint8_t> credential_id) {
    CredMan s(ctap2(), client_pin(), pin);
    // The credential is named by a public-key descriptor built from the raw ID.
    s.cm.delete_cred(descriptor(credential_id));
}

std::vector<Fingerprint> Fido2Client::fingerprints(const std::string& pin) {
    ClientPin cp = client_pin();
    // The token carries bio-enrollment permission and comes from the same protocol object that bio
    // is given.
    const SecureBytes token = cp.get_pin_token(pin, ClientPin::BIO_ENROLL);
    ctap2::FPBioEnrollment bio(ctap2(), cp.protocol_ptr(), token);
    std::vector<Fingerprint> out;
    for (auto& [id, name] : bio.enumerate_enrollments()) out.push_back({id, name});
    return out;
}

}  // namespace qzfido2::client
