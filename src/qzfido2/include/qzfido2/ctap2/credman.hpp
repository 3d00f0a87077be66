// authenticatorCredentialManagement (CTAP 2.1 §6.8): credential counts, enumeration of the
// relying parties and discoverable credentials stored on the authenticator, deletion of a
// credential and update of its user entity, each request authenticated with a PIN/UV auth
// token (permission cm, or a legacy token on authenticators before CTAP 2.1).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qzfido2/cbor.hpp"
#include "qzfido2/ctap2/base.hpp"
#include "qzfido2/ctap2/pin.hpp"
#include "qzfido2/secure_bytes.hpp"

namespace qzfido2::ctap2 {

/// Drives authenticatorCredentialManagement through a Ctap2 with one PIN/UV auth token.
/// Answers are returned as decoded maps keyed by the RESULT numbers. The object keeps a
/// copy of the token and wipes it when destroyed. Not thread-safe.
class CredentialManagement {
public:
    /// Sub-commands (request key 1).
    enum class CMD : uint8_t {
        GET_CREDS_METADATA = 1,
        ENUMERATE_RPS_BEGIN = 2,
        ENUMERATE_RPS_NEXT = 3,
        ENUMERATE_CREDS_BEGIN = 4,
        ENUMERATE_CREDS_NEXT = 5,
        DELETE_CREDENTIAL = 6,
        UPDATE_USER_INFO = 7,
    };
    /// Keys of the sub-command parameter map (request key 2).
    enum class PARAM : uint8_t { RP_ID_HASH = 1, CREDENTIAL_ID = 2, USER = 3 };
    /// Keys of the answer maps.
    enum class RESULT : uint8_t {
        EXISTING_CRED_COUNT = 1,
        MAX_REMAINING_COUNT = 2,
        RP = 3,
        RP_ID_HASH = 4,
        TOTAL_RPS = 5,
        USER = 6,
        CREDENTIAL_ID = 7,
        PUBLIC_KEY = 8,
        TOTAL_CREDENTIALS = 9,
        CRED_PROTECT = 10,
        LARGE_BLOB_KEY = 11,
    };

    /// Most relying parties or credentials one enumeration reads. An answer announcing more
    /// is refused: no authenticator stores that many, and a hostile one could otherwise keep
    /// the client asking for "next" without end.
    static constexpr uint64_t MAX_ENUMERATION = 1000;

    /// True when the option "credMgmt" is true, or with version "FIDO_2_1_PRE" the option
    /// "credentialMgmtPreview" is true.
    static bool is_supported(const Info& info);

    /// Throws "Authenticator does not support Credential Management" when is_supported fails.
    CredentialManagement(Ctap2& ctap, std::shared_ptr<const PinProtocolV1> pin_uv_protocol,
                         std::span<const uint8_t> pin_uv_token);
    ~CredentialManagement();
    CredentialManagement(const CredentialManagement&) = delete;
    CredentialManagement& operator=(const CredentialManagement&) = delete;

    /// Answer keys 1 and 2.
    cbor::Value get_metadata();
    /// First relying party (keys 3, 4, 5).
    cbor::Value enumerate_rps_begin();
    /// Next relying party (keys 3, 4).
    cbor::Value enumerate_rps_next();
    /// Every relying party, in the authenticator's order; empty on NO_CREDENTIALS.
    std::vector<cbor::Value> enumerate_rps();
    /// First credential of the relying party with this RP ID hash (keys 6 ... 11).
    cbor::Value enumerate_creds_begin(std::span<const uint8_t> rp_id_hash);
    /// Next credential.
    cbor::Value enumerate_creds_next();
    /// Every credential of one relying party; empty on NO_CREDENTIALS.
    std::vector<cbor::Value> enumerate_creds(std::span<const uint8_t> rp_id_hash);
    /// Deletes the credential with descriptor {"id": bytes, "type": text}.
    void delete_cred(const cbor::Value& cred_id);
    /// Replaces the user entity of the credential with descriptor `cred_id`.
    void update_user_info(const cbor::Value& cred_id, const cbor::Value& user_info);

    /// The answer key `key` as a number (for lookups in the answer maps).
    static cbor::Value key(RESULT key) { return cbor::Value(static_cast<int>(key)); }

private:
    std::optional<cbor::Value> call(CMD sub_cmd, const cbor::Value& params = {}, bool auth = true);
    cbor::Value call_map(CMD sub_cmd, const cbor::Value& params = {}, bool auth = true);

    Ctap2& ctap_;
    std::shared_ptr<const PinProtocolV1> protocol_;
    SecureBytes token_;  ///< the PIN/UV auth token, wiped whenever it is given up
};

}  // namespace qzfido2::ctap2
