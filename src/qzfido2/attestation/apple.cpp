// The "apple" anonymous attestation statement format.
#include "qzfido2/attestation/apple.hpp"

#include <openssl/crypto.h>

#include "common.hpp"
#include "qzfido2/utils.hpp"

namespace qzfido2::attestation {

AttestationResult AppleAttestation::verify(const cbor::Value& statement,
                                           const ctap2::AuthenticatorData& auth_data,
                                           std::span<const uint8_t> client_data_hash) const {
    return detail::guarded([&] {
        // The expected nonce is SHA-256 over the authenticator data followed by the client data
        // hash.
        const Bytes expected = sha256(detail::signed_data(auth_data, client_data_hash));
        const std::vector<Bytes> chain = detail::cert_list(detail::entry(statement, "x5c"));
        if (chain.empty()) throw InvalidData("Apple attestation requires a certificate!");
        const auto cert = detail::decode_cert(chain[0]);
        const auto ext = detail::extension(cert.get(), OID_APPLE);
        if (!ext) throw InvalidData("Certificate lacks the Apple nonce extension!");
        // SEQUENCE { [1] { OCTET STRING (32 bytes) } }, nothing more.
        static const uint8_t header[] = {0x30, 0x24, 0xA1, 0x22, 0x04, 0x20};
        const Bytes& v = ext->value;
        // The value must be the 6 header bytes plus the 32-byte nonce, 38 bytes in all; no other
        // encoding is accepted.
        if (v.size() != sizeof header + 32 ||
            !std::equal(header, header + sizeof header, v.begin()))
            throw InvalidData("Apple nonce extension is malformed!");
        if (CRYPTO_memcmp(v.data() + sizeof header, expected.data(), 32) != 0)
            throw InvalidData("Nonce does not match!");
        // WebAuthn §8.8: the credential key must be the certificate's subject key.
        const auto& cred = detail::credential(auth_data);
        // A credential key whose algorithm has no supported class is refused, named by its COSE
        // label 3 value.
        if (!cred.public_key->key_class().algorithm)
            throw UnsupportedAlgorithm(cred.public_key->at(3).to_string());
        const detail::Pkey key = detail::cert_key(cert.get());
        bool same = false;
        try {
            // The certificate key is converted into the credential's key class, and the two are
            // compared by their CBOR encodings. A type mismatch throws InvalidData from the fit
            // check, which counts as not the same.
            same = detail::same_key(*detail::key_of_class(cred.public_key->key_class(), key.get()),
                                    *cred.public_key);
        } catch (const InvalidData&) {
            // A certificate key of another type than the credential's.
        }
        if (!same) throw InvalidData("Credential public key does not match the certificate!");
        // The result names anonymous CA attestation and carries the x5c list as given.
        return AttestationResult{AttestationType::ANON_CA, chain};
    });
}

}  // namespace qzfido2::attestation
