// The "fido-u2f" attestation statement format.
#include "qzfido2/attestation/u2f.hpp"

#include "common.hpp"
#include "qzfido2/u2f_message.hpp"

namespace qzfido2::attestation {

// Wraps the U2F registration check so that its failures reach the caller as this package's errors,
// such as InvalidData or InvalidSignature.
void FidoU2FAttestation::verify_signature(std::span<const uint8_t> app_param,
                                          std::span<const uint8_t> client_param,
                                          std::span<const uint8_t> key_handle,
                                          std::span<const uint8_t> public_key,
                                          std::span<const uint8_t> cert_der,
                                          std::span<const uint8_t> signature) {
    detail::guarded([&] {
        u2f::verify_registration_signature(app_param, client_param, key_handle, public_key,
                                           cert_der, signature);
    });
}

AttestationResult FidoU2FAttestation::verify(const cbor::Value& statement,
                                             const ctap2::AuthenticatorData& auth_data,
                                             std::span<const uint8_t> client_data_hash) const {
    return detail::guarded([&] {
        const std::vector<Bytes> chain = detail::cert_list(detail::entry(statement, "x5c"));
        // Exactly one certificate is required; an empty array or a chain of more than one is
        // rejected.
        if (chain.size() != 1)
            throw InvalidData("FIDO U2F attestation requires exactly one certificate!");
        const auto& cred = detail::credential(auth_data);
        // The coordinates are read from the COSE key under labels -2 and -3; if either is missing
        // or is not a byte string, guarded turns the error into InvalidData.
        const Bytes& x = cred.public_key->at(-2).as_bytes();
        const Bytes& y = cred.public_key->at(-3).as_bytes();
        if (x.size() != 32 || y.size() != 32)
            throw InvalidData("FIDO U2F public key coordinates must be 32 bytes!");
        // Builds the 65-byte uncompressed point that U2F signs: 0x04 followed by the 32-byte X and
        // the 32-byte Y.
        Bytes point{0x04};
        point.insert(point.end(), x.begin(), x.end());
        point.insert(point.end(), y.begin(), y.end());
        // The RP ID hash serves as the application parameter, the client data hash as the
        // challenge parameter, and the credential id as the key handle.
        verify_signature(auth_data.rp_id_hash, client_data_hash, cred.credential_id, point,
                         chain[0], detail::entry(statement, "sig").as_bytes());
        return AttestationResult{AttestationType::BASIC, chain};
    });
}

}  // namespace qzfido2::attestation
