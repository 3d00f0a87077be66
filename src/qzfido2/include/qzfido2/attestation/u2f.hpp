// The "fido-u2f" attestation statement format (WebAuthn §8.6).
#pragma once

#include "qzfido2/attestation/base.hpp"

namespace qzfido2::attestation {

/// Checks "fido-u2f" statements: exactly one P-256 certificate in "x5c" and "sig" over the U2F
/// registration message.
class FidoU2FAttestation : public Attestation {
public:
    static constexpr std::string_view FORMAT = "fido-u2f";
    std::string_view format() const override { return FORMAT; }
    /// BASIC with the "x5c" list.
    AttestationResult verify(const cbor::Value& statement,
                             const ctap2::AuthenticatorData& auth_data,
                             std::span<const uint8_t> client_data_hash) const override;
    /// Verifies a U2F registration signature (ECDSA P-256, SHA-256) over
    /// 00 ‖ app_param ‖ client_param ‖ key_handle ‖ public_key with the key of `cert_der`;
    /// InvalidSignature on a mismatch, InvalidData when the certificate is unusable.
    static void
    verify_signature(std::span<const uint8_t> app_param, std::span<const uint8_t> client_param,
                     std::span<const uint8_t> key_handle, std::span<const uint8_t> public_key,
                     std::span<const uint8_t> cert_der, std::span<const uint8_t> signature);
};

}  // namespace qzfido2::attestation
