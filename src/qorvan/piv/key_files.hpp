// Key, certificate and public-key files named on `piv` command lines: reading them safely
// and parsing them with OpenSSL.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "utils/codec/secret_bytes.hpp"
#include "utils/codec/tlv.hpp"
#include "utils/platform/openssl_ptr.hpp"

namespace qorvan {

/// The contents of a key, certificate or public-key file. Only a regular file (checked on
/// the opened descriptor; opening never blocks on a FIFO) of at most `max_size` bytes is
/// read, into wiped storage sized from fstat and without stdio buffers, so that a key's
/// text does not stay behind in freed memory. Throws std::runtime_error: "Could not open
/// file: ...", "Not a regular file: ...", "File too large (more than N bytes): ...",
/// "Could not read file: ...".
SecretBytes read_key_file(const std::string& path, std::size_t max_size);

/// Most key-derivation work one key or certificate file may ask for: PBKDF2 or PKCS#12
/// iterations summed over the file (scrypt counts N*r*p), as the seed reader bounds its
/// PBKDF2 count. Real files use thousands to a few hundred thousand.
inline constexpr std::uint64_t kMaxKdfIterations = 10'000'000;

/// A file whose key derivation asks for more than kMaxKdfIterations.
class KdfTooCostly : public std::runtime_error {
public:
    KdfTooCostly()
        : std::runtime_error("Key derivation of the file asks for too many iterations (more than " +
                             std::to_string(kMaxKdfIterations) + ").") {}
};

/// A private key from a key file: PEM (PKCS#8, encrypted PKCS#8, traditional RSA/EC, also
/// encrypted), PKCS#12 or DER (PKCS#8, encrypted PKCS#8, traditional). Throws
/// std::runtime_error ("No password provided for encrypted key.", "Could not parse
/// private key." or the PKCS#12 failure). A password given for a key that has none is
/// refused. OpenSSL never prompts: every reader gets a password callback.
/// Throws KdfTooCostly for a key whose derivation asks for more than kMaxKdfIterations.
PKey parse_private_key(std::span<const std::uint8_t> data, const std::optional<Bytes>& password);

/// The certificates of a file: every PEM certificate in file order (other PEM blocks
/// skipped), else the main certificate of a PKCS#12 container, else one DER certificate.
/// Throws std::runtime_error ("Could not parse certificate." or the PKCS#12 failure).
/// KdfTooCostly as parse_private_key.
std::vector<Cert> parse_certificates(std::span<const std::uint8_t> data,
                                     const std::optional<Bytes>& password);

/// The certificates whose subject common names are no certificate's issuer common names,
/// in input order (borrowed from `certificates`).
std::vector<X509*> get_leaf_certificates(const std::vector<Cert>& certificates);

/// A PEM public key (SubjectPublicKeyInfo, or PKCS#1 for RSA). Throws std::runtime_error
/// for anything else (DER included).
PKey parse_pem_public_key(std::span<const std::uint8_t> data);

/// A public key read from a PEM file, with the DER it was decoded from.
struct PemPublicKey {
    PKey key;    ///< the key
    Bytes spki;  ///< the file's SubjectPublicKeyInfo DER; empty when the file is not one plain
                 ///< "PUBLIC KEY" block holding exactly one (PKCS#1, headers, other blocks)
};

/// parse_pem_public_key, keeping the DER. The usual file (one plain "PUBLIC KEY" block) is
/// decoded once, straight from its DER, without a PEM decoder chain; every other file goes
/// the general way (same keys, same failures).
PemPublicKey read_pem_public_key(std::span<const std::uint8_t> data);

}  // namespace qorvan
