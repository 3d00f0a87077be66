// The "packed" attestation statement format.
#include "qzfido2/attestation/packed.hpp"

#include <openssl/objects.h>

#include "common.hpp"

namespace qzfido2::attestation {
namespace {

/// The first value of attribute `nid` in `name`, or nullopt.
std::optional<std::string_view> first_value(const X509_NAME* name, int nid) {
    // An index of -1 starts the search at the beginning, so only the first entry of the attribute
    // is used; a negative result means the name has no such attribute.
    const int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0) return std::nullopt;
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    // The view points into the certificate's own ASN.1 data, so it is valid only while the
    // certificate lives.
    return std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                            static_cast<size_t>(ASN1_STRING_length(s)));
}

// Checks a packed attestation certificate after the common checks. C, O and CN only need to be
// present, but OU must equal "Authenticator Attestation". When OU is missing, nullopt compares
// unequal to the string, so a missing OU fails the same way a wrong one does.
void validate_packed(const X509* cert, std::span<const uint8_t> aaguid) {
    detail::validate_cert_common(cert);
    const X509_NAME* subject = X509_get_subject_name(cert);
    if (!first_value(subject, NID_countryName)) throw InvalidData("Subject must have C set!");
    if (!first_value(subject, NID_organizationName)) throw InvalidData("Subject must have O set!");
    if (first_value(subject, NID_organizationalUnitName) != "Authenticator Attestation")
        throw InvalidData("Subject must have OU = \"Authenticator Attestation\"!");
    if (!first_value(subject, NID_commonName)) throw InvalidData("Subject must have CN set!");
    detail::check_aaguid_extension(cert, aaguid);
}

}  // namespace

void validate_packed_cert(std::span<const uint8_t> cert_der, std::span<const uint8_t> aaguid) {
    // The certificate is decoded inside guarded so that decode_cert's runtime_error reaches the
    // caller as InvalidData; the decoded certificate lives until the end of the full expression.
    detail::guarded([&] { validate_packed(detail::decode_cert(cert_der).get(), aaguid); });
}

AttestationResult PackedAttestation::verify(const cbor::Value& statement,
                                            const ctap2::AuthenticatorData& auth_data,
                                            std::span<const uint8_t> client_data_hash) const {
    return detail::guarded([&] {
        // ECDAA is refused before any other field is read, so a statement with ecdaaKeyId reports
        // NotImplemented even when it is otherwise malformed.
        if (statement.contains(cbor::Value("ecdaaKeyId")))
            throw NotImplemented("ECDAA not implemented");
        const int64_t alg = detail::entry(statement, "alg").as_int();
        // "x5c" is optional here; when it is absent, chain stays empty and the self attestation
        // path below is taken.
        const cbor::Value* x5c = statement.find(cbor::Value("x5c"));
        std::vector<Bytes> chain;
        if (x5c) chain = detail::cert_list(*x5c);
        const auto& cred = detail::credential(auth_data);
        const Bytes message = detail::signed_data(auth_data, client_data_hash);
        const Bytes& sig = detail::entry(statement, "sig").as_bytes();
        const cose::KeyClass& cls = detail::algorithm_class(alg);
        // Only the first certificate (the leaf) is decoded and checked; the whole chain is
        // returned for the caller.
        if (!chain.empty()) {
            const auto cert = detail::decode_cert(chain[0]);
            validate_packed(cert.get(), cred.aaguid);
            detail::verify_with_key(cls, detail::cert_key(cert.get()).get(), message, sig,
                                    "Signature does not verify with the attestation certificate "
                                    "key!");
            return AttestationResult{AttestationType::BASIC, chain};
        }
        // Self attestation (no "x5c", or an empty one): signed with the credential key.
        if (cred.public_key->key_class().algorithm != alg)
            throw InvalidData("Wrong algorithm of public key!");
        try {
            cred.public_key->verify(message, sig);
        } catch (const cose::InvalidSignature&) {
            // The message tells a present but empty "x5c" apart from an absent one; by this point
            // chain is always empty, so only x5c decides which text is used.
            throw InvalidSignature(chain.empty() && x5c
                                       ? "Self attestation (empty x5c): signature does not "
                                         "verify with the credential public key!"
                                       : "Self attestation: signature does not verify with the "
                                         "credential public key!");
        }
        // chain is empty here, so a self attestation result never carries certificates.
        return AttestationResult{AttestationType::SELF, chain};
    });
}

}  // namespace qzfido2::attestation
