// The "apple" anonymous attestation statement format (WebAuthn §8.8).
#pragma once

#include "qzfido2/attestation/base.hpp"

namespace qzfido2::attestation {

/// Checks "apple" statements: the nonce extension of the first certificate and its key. The
/// certificate path is the caller's to check.
class AppleAttestation : public Attestation {
public:
    static constexpr std::string_view FORMAT = "apple";
    /// The Apple anonymous attestation nonce extension.
    static constexpr const char* OID_APPLE = "1.2.840.113635.100.8.2";
    std::string_view format() const override { return FORMAT; }
    /// ANON_CA with the "x5c" list.
    AttestationResult verify(const cbor::Value& statement,
                             const ctap2::AuthenticatorData& auth_data,
                             std::span<const uint8_t> client_data_hash) const override;
};

}  // namespace qzfido2::attestation
