// The U2F registration message and its signature check.
#include "qzfido2/u2f_message.hpp"

#include <stdexcept>
#include <string>

#include <openssl/core_names.h>
#include <openssl/x509.h>

#include "openssl_handles.hpp"
#include "qzfido2/cose.hpp"

namespace qzfido2::u2f {
namespace {

using X509Ptr = detail::OpensslPtr<X509, X509_free>;

/// The certificate's subject key, which must be an EC key on P-256.
detail::Pkey p256_key_of(std::span<const uint8_t> cert_der) {
    // d2i_X509 advances the pointer it is handed past the bytes it parsed, so a local copy is
    // passed and the span stays as it was; the length is cast to long because the OpenSSL call
    // takes a long.
    const unsigned char* p = cert_der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
    if (!cert) throw std::runtime_error("Invalid certificate");
    // X509_get_pubkey hands back its own reference to the key, so the key stays usable after cert
    // is freed when this function returns.
    detail::Pkey key(X509_get_pubkey(cert.get()));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC)
        throw std::runtime_error("Certificate key is not an EC key");
    // The group name is written into this 64-byte buffer and len receives its length, so the
    // comparison uses exactly the bytes written. A failed read and any curve other than prime256v1
    // (OpenSSL's name for P-256) both throw.
    char curve[64] = {};
    size_t len = 0;
    if (!EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve,
                                        &len) ||
        std::string(curve, len) != "prime256v1")
        throw std::runtime_error("Certificate key is not on P-256");
    return key;
}

}  // namespace

// The bytes a U2F registration signature covers are a reserved 0x00 byte and then the four inputs
// joined in this order, with no lengths or separators. With a 32-byte app_param, a 32-byte
// client_param, a 64-byte key handle and a 65-byte public key, the result is 1+32+32+64+65 = 194
// bytes. An empty input adds nothing.
std::vector<uint8_t> registration_message(std::span<const uint8_t> app_param,
                                          std::span<const uint8_t> client_param,
                                          std::span<const uint8_t> key_handle,
                                          std::span<const uint8_t> public_key) {
    std::vector<uint8_t> m;
    m.reserve(1 + app_param.size() + client_param.size() + key_handle.size() + public_key.size());
    m.push_back(0x00);
    m.insert(m.end(), app_param.begin(), app_param.end());
    m.insert(m.end(), client_param.begin(), client_param.end());
    m.insert(m.end(), key_handle.begin(), key_handle.end());
    m.insert(m.end(), public_key.begin(), public_key.end());
    return m;
}

// Throws when the certificate does not parse or its key is not EC on P-256. The check itself is
// ES256 in cose::verify_with_key over the message that registration_message rebuilds, so the field
// order there must match what the key signed.
void verify_registration_signature(std::span<const uint8_t> app_param,
                                   std::span<const uint8_t> client_param,
                                   std::span<const uint8_t> key_handle,
                                   std::span<const uint8_t> public_key,
                                   std::span<const uint8_t> cert_der,
                                   std::span<const uint8_t> signature) {
    // The certificate's own key verifies: no COSE map and no second key object.
    cose::verify_with_key(p256_key_of(cert_der).get(), cose::ES256::ALGORITHM,
                          registration_message(app_param, client_param, key_handle, public_key),
                          signature);
}

}  // namespace qzfido2::u2f
