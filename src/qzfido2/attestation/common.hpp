// Helpers shared by the attestation checkers (private to the library): certificates,
// extensions, key conversion, standard base64 and the conversion of malformed-input failures.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "../openssl_handles.hpp"
#include "qzfido2/attestation/base.hpp"
#include "qzfido2/cose.hpp"

namespace qzfido2::attestation::detail {

using X509Ptr = qzfido2::detail::OpensslPtr<X509, X509_free>;  ///< an owned certificate
using qzfido2::detail::Pkey;

/// Runs `f`, letting the package's own errors (and NotImplemented) through and turning every
/// other failure of malformed input into InvalidData carrying its message; a signature
/// mismatch reported by a COSE key becomes InvalidSignature carrying the key's reason.
template <class F>
decltype(auto) guarded(F&& f) {
    try {
        return f();
    } catch (const InvalidAttestation&) { throw; } catch (const NotImplemented&) {
        throw;
    } catch (const std::bad_alloc&) { throw; } catch (const cose::InvalidSignature& e) {
        throw InvalidSignature(e.what());
    } catch (const std::exception& e) { throw InvalidData(e.what()); }
}

/// Decodes one DER certificate; throws std::runtime_error("Invalid certificate") when it does
/// not parse or has bytes after it.
X509Ptr decode_cert(std::span<const uint8_t> der);
/// The certificate's subject public key.
Pkey cert_key(const X509* cert);
/// validate_cert_common on a decoded certificate.
void validate_cert_common(const X509* cert);
/// The raw value of the extension with dotted OID `oid`, and whether it is critical.
struct Extension {
    Bytes value;    ///< the extnValue contents (DER of the extension's own value)
    bool critical;  ///< the critical flag
};
std::optional<Extension> extension(const X509* cert, const char* oid);
/// Checks the FIDO AAGUID extension (1.3.6.1.4.1.45724.1.1.4) when the certificate has it:
/// not critical, exactly an OCTET STRING of 16 bytes, equal to `aaguid`.
void check_aaguid_extension(const X509* cert, std::span<const uint8_t> aaguid);

/// The key class of COSE algorithm `alg`; UnsupportedAlgorithm when the library has none.
const cose::KeyClass& algorithm_class(int64_t alg);
/// The COSE key of class `cls` for `key`; InvalidData when the key's type (or curve) is not
/// the one the class's algorithm uses, UnsupportedAlgorithm for a class without one.
std::unique_ptr<cose::CoseKey> key_of_class(const cose::KeyClass& cls, const EVP_PKEY* key);
/// InvalidData unless `key` is of the type (and curve) that `cls`'s algorithm uses;
/// UnsupportedAlgorithm for a class without an algorithm.
void require_fit(const cose::KeyClass& cls, const EVP_PKEY* key);
/// Checks `cls`'s signature over `message` with the certificate key `key` directly (no
/// round trip through a COSE map); the errors of require_fit, InvalidSignature(`what`) on a
/// mismatch.
void verify_with_key(const cose::KeyClass& cls, const EVP_PKEY* key,
                     std::span<const uint8_t> message, std::span<const uint8_t> signature,
                     const char* what);
/// True when both COSE keys hold the same map (compared in canonical encoding).
bool same_key(const cose::CoseKey& a, const cose::CoseKey& b);

/// The statement's value under `key` (std::runtime_error when the statement is no map or
/// lacks it).
const cbor::Value& entry(const cbor::Value& statement, std::string_view key);
/// The DER certificates of an "x5c" array.
std::vector<Bytes> cert_list(const cbor::Value& x5c);
/// authData ‖ client_data_hash.
Bytes signed_data(const ctap2::AuthenticatorData& auth_data, std::span<const uint8_t> hash);
/// The credential data of `auth_data` (std::runtime_error when it has none).
const ctap2::AttestedCredentialData& credential(const ctap2::AuthenticatorData& auth_data);

}  // namespace qzfido2::attestation::detail
