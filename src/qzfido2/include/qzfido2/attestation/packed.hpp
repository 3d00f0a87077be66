// The "packed" attestation statement format (WebAuthn §8.2): full (x5c) and self attestation.
#pragma once

#include "qzfido2/attestation/base.hpp"

namespace qzfido2::attestation {

/// Checks "packed" statements: "alg", "sig" and optionally "x5c".
class PackedAttestation : public Attestation {
public:
    static constexpr std::string_view FORMAT = "packed";
    /// The FIDO AAGUID certificate extension.
    static constexpr const char* OID_AAGUID = "1.3.6.1.4.1.45724.1.1.4";
    std::string_view format() const override { return FORMAT; }
    /// BASIC with the "x5c" list, or SELF with an empty list.
    AttestationResult verify(const cbor::Value& statement,
                             const ctap2::AuthenticatorData& auth_data,
                             std::span<const uint8_t> client_data_hash) const override;
};

/// The rules for a packed attestation certificate (WebAuthn §8.2.1): the common checks, the
/// subject's C, O, OU = "Authenticator Attestation" and CN, and the AAGUID extension, when
/// present, not critical and equal to `aaguid`.
void validate_packed_cert(std::span<const uint8_t> cert_der, std::span<const uint8_t> aaguid);

}  // namespace qzfido2::attestation
