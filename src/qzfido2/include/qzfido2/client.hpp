// The client layer of qzfido2: what a platform does on top of the CTAP2 command layer
// (CTAP 2.1 §6, the client steps of WebAuthn §5.1.3 and §5.1.4). It picks the PIN/UV auth
// protocol, obtains tokens with the right permissions, computes pinUvAuthParam, builds the
// request maps from typed options, falls back to CTAP1/U2F for authenticators that speak
// nothing else, and returns typed results. The protocol layer (qzfido2/ctap2.hpp,
// qzfido2/ctap1.hpp) stays available through Fido2Client::ctap2() for anything not covered.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qzfido2/cbor.hpp"
#include "qzfido2/cose.hpp"
#include "qzfido2/ctap.hpp"
#include "qzfido2/ctap1.hpp"
#include "qzfido2/ctap2/base.hpp"
#include "qzfido2/ctap2/pin.hpp"

namespace qzfido2::client {

/// How strongly a request asks for user verification (WebAuthn §5.8.6).
enum class UserVerification {
    DISCOURAGED,  ///< never verify, even when a PIN is given
    PREFERRED,    ///< verify when a PIN is given or the authenticator verifies by itself
    REQUIRED,     ///< fail unless the user can be verified
};

/// Credential protection levels of the credProtect extension (CTAP 2.1 §12.1).
enum class CredProtect : uint8_t {
    NONE = 0,                   ///< the extension is not sent
    UV_OPTIONAL = 1,            ///< userVerificationOptional
    UV_OPTIONAL_WITH_LIST = 2,  ///< userVerificationOptionalWithCredentialIDList
    UV_REQUIRED = 3,            ///< userVerificationRequired
};

/// A relying party entity (WebAuthn §5.4.2).
struct RelyingParty {
    std::string id;                   ///< RP ID, a domain name
    std::optional<std::string> name;  ///< human-palatable name
};

/// A user entity (WebAuthn §5.4.3).
struct User {
    Bytes id;                                 ///< user handle, at most 64 bytes
    std::optional<std::string> name;          ///< account name
    std::optional<std::string> display_name;  ///< human-palatable name
};

/// What make_credential needs: the entities, the client data hash and the options.
struct MakeCredentialOptions {
    RelyingParty rp;                      ///< the relying party
    User user;                            ///< the user account
    Bytes client_data_hash;               ///< SHA-256 of the client data JSON, 32 bytes
    std::vector<int64_t> algorithms{-7};  ///< COSE algorithms, in order of preference
    std::vector<Bytes> exclude_list;      ///< IDs of credentials that must not exist yet
    bool resident_key = false;            ///< make a discoverable credential (option rk)
    UserVerification user_verification = UserVerification::PREFERRED;  ///< see the enum
    std::optional<std::string> pin;                ///< the PIN, when the user gave one
    CredProtect cred_protect = CredProtect::NONE;  ///< credProtect extension level
    bool hmac_secret = false;                      ///< ask for the hmac-secret extension
    bool large_blob_key = false;                   ///< ask for a largeBlobKey (CTAP 2.1 §12.3)
};

/// What get_assertion needs.
struct GetAssertionOptions {
    std::string rp_id;              ///< the relying party's ID
    Bytes client_data_hash;         ///< SHA-256 of the client data JSON, 32 bytes
    std::vector<Bytes> allow_list;  ///< acceptable credential IDs; empty: discoverable ones
    bool user_presence = true;      ///< ask for a touch (option up)
    UserVerification user_verification = UserVerification::PREFERRED;  ///< see the enum
    std::optional<std::string> pin;  ///< the PIN, when the user gave one
    bool large_blob_key = false;     ///< ask for the credentials' largeBlobKey
};

/// A new credential: the typed fields of the attestation object and the object itself.
struct Credential {
    /// Reads the typed fields; throws when the authenticator data has no credential data.
    explicit Credential(ctap2::AttestationObject object);

    ctap2::AttestationObject attestation_object;  ///< the authenticator's answer
    ctap2::AuthenticatorData auth_data;           ///< its authenticator data
    Bytes credential_id;                          ///< the new credential's ID
    cbor::Value public_key;                       ///< its COSE public key map
    std::shared_ptr<const cose::CoseKey> key;     ///< the same key, ready to verify
    Bytes aaguid;                                 ///< the authenticator model, 16 bytes
    std::string fmt;                              ///< attestation statement format
    std::optional<CredProtect> cred_protect;      ///< level the authenticator applied
    bool hmac_secret = false;                     ///< the hmac-secret extension is on
    std::optional<Bytes> large_blob_key;          ///< the largeBlobKey, when asked for
    bool ctap1 = false;                           ///< made through CTAP1/U2F

    bool user_present() const { return auth_data.is_user_present(); }
    bool user_verified() const { return auth_data.is_user_verified(); }
    uint32_t counter() const { return auth_data.counter; }
    /// The attestation object as WebAuthn transmits it (text keys "fmt", "authData", ...).
    Bytes attestation_object_bytes() const { return attestation_object.with_string_keys(); }
};

/// One assertion.
struct Assertion {
    ctap2::AuthenticatorData auth_data;   ///< the signed authenticator data
    Bytes credential_id;                  ///< the credential that signed
    Bytes signature;                      ///< signature over auth data | client data hash
    std::optional<User> user;             ///< user entity (discoverable credentials)
    bool user_selected = false;           ///< the user picked this credential on the device
    std::optional<Bytes> large_blob_key;  ///< the credential's largeBlobKey, when asked for

    bool user_present() const { return auth_data.is_user_present(); }
    bool user_verified() const { return auth_data.is_user_verified(); }
    uint32_t counter() const { return auth_data.counter; }
    /// Checks the signature with the credential's public key; throws cose::InvalidSignature.
    void verify(std::span<const uint8_t> client_data_hash, const cose::CoseKey& public_key) const;
};

/// Counts of discoverable credentials (authenticatorCredentialManagement metadata).
struct CredentialsMetadata {
    uint64_t existing = 0;   ///< stored discoverable credentials
    uint64_t remaining = 0;  ///< estimated number that still fit
};

/// A relying party with discoverable credentials on the authenticator.
struct StoredRelyingParty {
    std::string id;                   ///< RP ID
    std::optional<std::string> name;  ///< RP name, when stored
    Bytes id_hash;                    ///< SHA-256 of the RP ID
};

/// A discoverable credential stored on the authenticator.
struct StoredCredential {
    User user;                                 ///< its user entity
    Bytes credential_id;                       ///< its ID
    std::string type = "public-key";           ///< credential type
    cbor::Value public_key;                    ///< its COSE public key map
    std::shared_ptr<const cose::CoseKey> key;  ///< the same key, ready to verify
    std::optional<CredProtect> cred_protect;   ///< its protection level, when reported
    std::optional<Bytes> large_blob_key;       ///< its largeBlobKey, when reported
};

/// An enrolled fingerprint.
struct Fingerprint {
    Bytes template_id;  ///< the authenticator's template ID
    std::string name;   ///< friendly name, empty when none was given
};

/// A platform-level client of one authenticator. Speaks CTAP2 when the authenticator does and
/// CTAP1/U2F otherwise; the device must outlive the client. Not thread-safe; only an Event
/// passed to a call may be set from another thread. Errors: CtapError for the authenticator's
/// refusals, ctap1::ApduError for a U2F refusal, std::runtime_error with a message for what
/// the client itself refuses.
class Fido2Client {
public:
    /// Opens the authenticator: CTAP2 (authenticatorGetInfo) when the device offers CBOR and
    /// answers it, else CTAP1 (U2F VERSION must answer "U2F_V2"). `pin_protocol` forces a
    /// PIN/UV auth protocol; by default the first of two and one the authenticator offers.
    explicit Fido2Client(CtapDevice& device,
                         std::shared_ptr<const ctap2::PinProtocolV1> pin_protocol = nullptr);
    ~Fido2Client();
    Fido2Client(const Fido2Client&) = delete;
    Fido2Client& operator=(const Fido2Client&) = delete;

    /// True when the authenticator speaks CTAP2.
    bool is_ctap2() const { return ctap2_ != nullptr; }
    /// The authenticator's getInfo answer; throws for a CTAP1-only authenticator.
    const ctap2::Info& info() const;
    /// The CTAP2 command layer; throws for a CTAP1-only authenticator.
    ctap2::Ctap2& ctap2() const;
    /// The CTAP1 message layer (CTAP2 authenticators that list "U2F_V2" speak it too).
    ctap1::Ctap1& ctap1() { return ctap1_; }

    /// Makes a credential (WebAuthn authenticatorMakeCredential).
    Credential make_credential(const MakeCredentialOptions& options, const Event* event = nullptr,
                               const KeepAliveCallback& on_keepalive = {});
    /// Gets assertions: one per matching credential for a discoverable-credential request,
    /// else the one of the first allowed credential the authenticator holds.
    std::vector<Assertion> get_assertions(const GetAssertionOptions& options,
                                          const Event* event = nullptr,
                                          const KeepAliveCallback& on_keepalive = {});

    /// True when a PIN is set ("clientPin" true); false without one or without PIN support.
    bool has_pin() const;
    /// Sets the first PIN.
    void set_pin(const std::string& pin);
    /// Changes the PIN.
    void change_pin(const std::string& old_pin, const std::string& new_pin);
    /// Remaining PIN attempts.
    uint64_t pin_retries();

    /// Discoverable-credential counts.
    CredentialsMetadata credentials_metadata(const std::string& pin);
    /// The relying parties that have discoverable credentials.
    std::vector<StoredRelyingParty> relying_parties(const std::string& pin);
    /// The discoverable credentials of one relying party.
    std::vector<StoredCredential> credentials(const std::string& pin, const std::string& rp_id);
    /// Deletes a discoverable credential.
    void delete_credential(const std::string& pin, std::span<const uint8_t> credential_id);
    /// The enrolled fingerprints.
    std::vector<Fingerprint> fingerprints(const std::string& pin);

private:
    struct Auth;
    Auth authorize(uint32_t permission, const std::optional<std::string>& rp_id,
                   const std::optional<std::string>& pin, UserVerification uv, const Event* event,
                   const KeepAliveCallback& on_keepalive);
    ctap2::ClientPin client_pin();
    Credential make_credential_ctap1(const MakeCredentialOptions& options, const Event* event);
    std::vector<Assertion> get_assertions_ctap1(const GetAssertionOptions& options,
                                                const Event* event);

    CtapDevice& device_;
    ctap1::Ctap1 ctap1_;
    std::unique_ptr<ctap2::Ctap2> ctap2_;
    std::shared_ptr<const ctap2::PinProtocolV1> pin_protocol_;  ///< forced protocol, or null
};

}  // namespace qzfido2::client
