// The "android-safetynet" attestation statement format (WebAuthn §8.5).
#pragma once

#include "qzfido2/attestation/base.hpp"

namespace qzfido2::attestation {

/// Checks "android-safetynet" statements: a compact JWS (RS256 or ES256) whose payload carries
/// the nonce and whose header carries the signing certificate path.
class AndroidSafetynetAttestation : public Attestation {
public:
    static constexpr std::string_view FORMAT = "android-safetynet";
    /// The host name SafetyNet attestation certificates are issued to.
    static constexpr std::string_view HOSTNAME = "attest.android.com";
    /// allow_rooted: accept devices whose "ctsProfileMatch" is not true.
    explicit AndroidSafetynetAttestation(bool allow_rooted = false) : allow_rooted_(allow_rooted) {}
    std::string_view format() const override { return FORMAT; }
    /// BASIC with the header's decoded "x5c" list.
    AttestationResult verify(const cbor::Value& statement,
                             const ctap2::AuthenticatorData& auth_data,
                             std::span<const uint8_t> client_data_hash) const override;

private:
    bool allow_rooted_;
};

}  // namespace qzfido2::attestation
