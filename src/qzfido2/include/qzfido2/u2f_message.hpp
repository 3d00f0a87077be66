// The message a U2F authenticator signs when it registers a key (FIDO U2F Raw Message Formats
// §4.3), shared by the CTAP1 registration check and the fido-u2f attestation format.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qzfido2::u2f {

/// 00 ‖ app_param ‖ client_param ‖ key_handle ‖ public_key.
std::vector<uint8_t> registration_message(std::span<const uint8_t> app_param,
                                          std::span<const uint8_t> client_param,
                                          std::span<const uint8_t> key_handle,
                                          std::span<const uint8_t> public_key);

/// Verifies `signature` (ECDSA P-256 with SHA-256, DER) over the registration message with the
/// public key of the DER X.509 certificate `cert_der`, taken as an ES256 key. Throws
/// cose::InvalidSignature when it does not match, std::runtime_error when the certificate
/// cannot be read or its key is not on P-256.
void verify_registration_signature(std::span<const uint8_t> app_param,
                                   std::span<const uint8_t> client_param,
                                   std::span<const uint8_t> key_handle,
                                   std::span<const uint8_t> public_key,
                                   std::span<const uint8_t> cert_der,
                                   std::span<const uint8_t> signature);

}  // namespace qzfido2::u2f
