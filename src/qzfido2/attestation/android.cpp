// The "android-safetynet" attestation statement format: a compact JWS (RFC 7515).
#include "qzfido2/attestation/android.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "qzfido2/utils.hpp"

namespace qzfido2::attestation {
namespace {

using Json = nlohmann::json;

/// A JWS ES256 signature (r ‖ s, 32 bytes each, RFC 7518 §3.4) as DER ECDSA-Sig-Value.
Bytes es256_der(const Bytes& raw) {
    // A JWS ES256 signature is two 32-byte big-endian integers, r then s. The verify call below is
    // handed the DER form built here.
    if (raw.size() != 64) throw InvalidData("ES256 signature must be 64 bytes!");
    using Sig = qzfido2::detail::OpensslPtr<ECDSA_SIG, ECDSA_SIG_free>;
    Sig sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only on success, so they are freed here only when
    // it was not reached or it failed.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        throw std::runtime_error("Cannot convert ES256 signature");
    }
    // The first call only measures the encoding; the second writes it into a buffer of that size.
    const int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0) throw std::runtime_error("Cannot convert ES256 signature");
    Bytes der(static_cast<size_t>(len));
    unsigned char* p = der.data();
    i2d_ECDSA_SIG(sig.get(), &p);
    return der;
}

Json parse_json(const Bytes& text) { return Json::parse(text.begin(), text.end()); }

/// The subject's first common name, or "".
std::string common_name(const X509* cert) {
    const X509_NAME* name = X509_get_subject_name(cert);
    const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at < 0) return {};
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    // The raw string bytes are taken as they are, without conversion to UTF-8.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
}

}  // namespace

AttestationResult
AndroidSafetynetAttestation::verify(const cbor::Value& statement,
                                    const ctap2::AuthenticatorData& auth_data,
                                    std::span<const uint8_t> client_data_hash) const {
    return detail::guarded([&] {
        const Bytes& response = detail::entry(statement, "response").as_bytes();
        const std::string_view jws(reinterpret_cast<const char*>(response.data()), response.size());
        const size_t dot1 = jws.find('.');
        // Exactly two dots are required, so "a.b.c" splits into header, payload and signature,
        // while a missing or third dot rejects the response.
        const size_t dot2 = dot1 == jws.npos ? jws.npos : jws.find('.', dot1 + 1);
        if (dot2 == jws.npos || jws.find('.', dot2 + 1) != jws.npos)
            throw InvalidData("Response must be a JWS of three parts!");
        const Bytes header = websafe_decode(jws.substr(0, dot1));
        const Bytes payload = websafe_decode(jws.substr(dot1 + 1, dot2 - dot1 - 1));
        Bytes signature = websafe_decode(jws.substr(dot2 + 1));

        const Json body = parse_json(payload);
        // Unless rooted devices are allowed, the payload must have ctsProfileMatch equal to true;
        // a missing field throws from at().
        if (!allow_rooted_ && body.at("ctsProfileMatch") != true)
            throw InvalidData("ctsProfileMatch must be true!");
        const Bytes expected = sha256(detail::signed_data(auth_data, client_data_hash));
        // The nonce is standard base64 of SHA-256 over the authenticator data followed by the
        // client data hash, and it is compared in constant time.
        const Bytes nonce = qzfido2::base64_decode(body.at("nonce").get<std::string>());
        if (nonce.size() != expected.size() ||
            CRYPTO_memcmp(nonce.data(), expected.data(), expected.size()) != 0)
            throw InvalidData("Nonce does not match!");

        const Json head = parse_json(header);
        if (!head.at("x5c").is_array()) throw InvalidData("JWS header x5c must be a list!");
        std::vector<Bytes> chain;
        for (const Json& c : head.at("x5c"))
            chain.push_back(qzfido2::base64_decode(c.get<std::string>()));
        if (chain.empty()) throw InvalidData("JWS header must carry a certificate!");
        // Only the first certificate is checked here, by its subject's first common name; the
        // whole decoded list is returned in the result.
        const auto cert = detail::decode_cert(chain[0]);
        if (common_name(cert.get()) != HOSTNAME)
            throw InvalidData("Certificate not issued to " + std::string(HOSTNAME) + "!");

        const std::string alg = head.at("alg").get<std::string>();
        if (alg == "ES256")
            signature = es256_der(signature);
        else if (alg != "RS256")
            throw UnsupportedAlgorithm(alg);
        // The certificate key must fit the algorithm the header names, so an RS256 header with an
        // EC certificate fails here.
        const auto key =
            detail::key_of_class(cose::CoseKey::for_name(alg), detail::cert_key(cert.get()).get());
        // JWS signs the ASCII text "header.payload" exactly as received, not the decoded bytes.
        const std::string_view signed_part = jws.substr(0, dot2);
        key->verify(
            std::span(reinterpret_cast<const uint8_t*>(signed_part.data()), signed_part.size()),
            signature);
        return AttestationResult{AttestationType::BASIC, chain};
    });
}

}  // namespace qzfido2::attestation
