// COSE_Key credential public keys (RFC 8152 §7, RFC 9053) and signature verification.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "qzfido2/cbor.hpp"

namespace qzfido2::cose {

/// Thrown when a signature does not verify (OpenSSL's reason is in the message).
class InvalidSignature : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CoseKey;

/// Checks `signature` over `message` with an OpenSSL public key (a certificate's, say) under
/// COSE algorithm `alg`, without a round trip through a COSE map. Throws InvalidSignature when
/// it does not verify, std::runtime_error when the key is not of the algorithm's type and curve
/// or the algorithm cannot verify.
void verify_with_key(const EVP_PKEY* key, int64_t alg, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature);

/// A key class: its name, its COSE algorithm (absent for the base and UnsupportedKey) and
/// how to build one of its keys.
struct KeyClass {
    std::string_view name;                            ///< "ES256", "UnsupportedKey", ...
    std::optional<int64_t> algorithm;                 ///< the class's ALGORITHM
    std::unique_ptr<CoseKey> (*make)(cbor::Map map);  ///< wraps a COSE map in this class
    /// Builds this class's COSE map from an OpenSSL public key (throws for classes without one).
    std::unique_ptr<CoseKey> (*from_cryptography_key)(const EVP_PKEY* public_key);
};

/// A COSE_Key: a map from integer labels to values. Label 3 holds the algorithm.
class CoseKey {
public:
    explicit CoseKey(cbor::Map map) : map_(std::move(map)) {}
    virtual ~CoseKey() = default;

    /// Checks `signature` over `message`; throws InvalidSignature when it does not match and
    /// std::runtime_error("Signature verification not supported.") for keys that cannot verify.
    virtual void verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const;
    /// The class of this key object.
    virtual const KeyClass& key_class() const;

    /// The COSE map.
    const cbor::Map& map() const { return map_; }
    /// The COSE map as a CBOR value (encodes with keys 1, 3, -1, -2, -3).
    cbor::Value to_cbor() const { return cbor::Value(map_); }
    /// The value under `label`, or nullptr.
    const cbor::Value* get(int64_t label) const;
    /// The value under `label`; throws std::runtime_error when absent.
    const cbor::Value& at(int64_t label) const;

    /// The class for COSE algorithm `alg` (UnsupportedKey when none or Ed25519 is missing).
    static const KeyClass& for_alg(int64_t alg);
    /// The class named `name` ("ES256", "ES384", "ES512", "RS256", "RS384", "RS512", "PS256",
    /// "PS384", "PS512", "EdDSA", "RS1"), else UnsupportedKey.
    static const KeyClass& for_name(std::string_view name);
    /// A key object of for_alg(map[3]); throws "COSE alg identifier must be provided." when
    /// label 3 is absent or 0.
    static std::unique_ptr<CoseKey> parse(const cbor::Map& cose);
    static std::unique_ptr<CoseKey> parse(const cbor::Value& cose);
    /// Algorithms the library can verify: -7, -8 (when Ed25519 exists), -37, -257.
    static std::vector<int64_t> supported_algorithms();
    /// The base class: no algorithm, cannot verify.
    static const KeyClass CLASS;

protected:
    cbor::Map map_;
};

/// A key of an algorithm the library does not know; it cannot verify.
class UnsupportedKey : public CoseKey {
public:
    using CoseKey::CoseKey;
    const KeyClass& key_class() const override { return CLASS; }
    static const KeyClass CLASS;
};

/// ECDSA P-256 with SHA-256 (COSE -7), DER signatures.
class ES256 : public CoseKey {
public:
    using CoseKey::CoseKey;
    static constexpr int64_t ALGORITHM = -7;
    void verify(std::span<const uint8_t> message,
                std::span<const uint8_t> signature) const override;
    const KeyClass& key_class() const override { return CLASS; }
    static std::unique_ptr<CoseKey> from_cryptography_key(const EVP_PKEY* public_key);
    /// From a 65-byte uncompressed P-256 point (byte 0 is not checked).
    static std::unique_ptr<ES256> from_ctap1(std::span<const uint8_t> data);
    static const KeyClass CLASS;
};

/// RSASSA-PKCS1-v1_5 with SHA-256 (COSE -257).
class RS256 : public CoseKey {
public:
    using CoseKey::CoseKey;
    static constexpr int64_t ALGORITHM = -257;
    void verify(std::span<const uint8_t> message,
                std::span<const uint8_t> signature) const override;
    const KeyClass& key_class() const override { return CLASS; }
    static std::unique_ptr<CoseKey> from_cryptography_key(const EVP_PKEY* public_key);
    static const KeyClass CLASS;
};

/// RSASSA-PSS with SHA-256 and MGF1-SHA-256 (COSE -37, RFC 8230). The salt length is taken
/// from the signature: RFC 8230's (the hash length) and the largest the key allows both verify.
class PS256 : public CoseKey {
public:
    using CoseKey::CoseKey;
    static constexpr int64_t ALGORITHM = -37;
    void verify(std::span<const uint8_t> message,
                std::span<const uint8_t> signature) const override;
    const KeyClass& key_class() const override { return CLASS; }
    static std::unique_ptr<CoseKey> from_cryptography_key(const EVP_PKEY* public_key);
    static const KeyClass CLASS;
};

/// Ed25519 (COSE -8).
class EdDSA : public CoseKey {
public:
    using CoseKey::CoseKey;
    static constexpr int64_t ALGORITHM = -8;
    void verify(std::span<const uint8_t> message,
                std::span<const uint8_t> signature) const override;
    const KeyClass& key_class() const override { return CLASS; }
    static std::unique_ptr<CoseKey> from_cryptography_key(const EVP_PKEY* public_key);
    static const KeyClass CLASS;
};

/// ECDSA P-384 with SHA-384 (COSE -35, RFC 9053 §2.1), DER signatures; curve label 2.
class ES384 : public CoseKey {
public:
    using CoseKey::CoseKey;
    static constexpr int64_t ALGORITHM = -35;
    void verify(std::span<const uint8_t> message,
                std::span<const uint8_t> signature) const override;
    const KeyClass& key_class() const override { return CLASS; }
    static std::unique_ptr<CoseKey> from_cryptography_key(const EVP_PKEY* public_key);
    static const KeyClass CLASS;
};

/// ECDSA P-521 with SHA-512 (COSE -36), DER signatures; curve label 3.
class ES512 : public CoseKey {
public:
    using CoseKey::CoseKey;
    static constexpr int64_t ALGORITHM = -36;
    void verify(std::span<const uint8_t> message,
                std::span<const uint8_t> signature) const override;
    const KeyClass& key_class() const override { return CLASS; }
    static std::unique_ptr<CoseKey> from_cryptography_key(const EVP_PKEY* public_key);
    static const KeyClass CLASS;
};

/// RSASSA-PKCS1-v1_5 with SHA-384 (COSE -258, RFC 8812).
class RS384 : public CoseKey {
public:
    using CoseKey::CoseKey;
    static constexpr int64_t ALGORITHM = -258;
    void verify(std::span<const uint8_t> message,
                std::span<const uint8_t> signature) const override;
    const KeyClass& key_class() const override { return CLASS; }
    static std::unique_ptr<CoseKey> from_cryptography_key(const EVP_PKEY* public_key);
    static const KeyClass CLASS;
};

/// RSASSA-PKCS1-v1_5 with SHA-512 (COSE -259, RFC 8812).
class RS512 : public CoseKey {
public:
    using CoseKey::CoseKey;
    static constexpr int64_t ALGORITHM = -259;
    void verify(std::span<const uint8_t> message,
                std::span<const uint8_t> signature) const override;
    const KeyClass& key_class() const override { return CLASS; }
    static std::unique_ptr<CoseKey> from_cryptography_key(const EVP_PKEY* public_key);
    static const KeyClass CLASS;
};

/// RSASSA-PSS with SHA-384 and MGF1-SHA-384 (COSE -38, RFC 8230).
class PS384 : public CoseKey {
public:
    using CoseKey::CoseKey;
    static constexpr int64_t ALGORITHM = -38;
    void verify(std::span<const uint8_t> message,
                std::span<const uint8_t> signature) const override;
    const KeyClass& key_class() const override { return CLASS; }
    static std::unique_ptr<CoseKey> from_cryptography_key(const EVP_PKEY* public_key);
    static const KeyClass CLASS;
};

/// RSASSA-PSS with SHA-512 and MGF1-SHA-512 (COSE -39, RFC 8230).
class PS512 : public CoseKey {
public:
    using CoseKey::CoseKey;
    static constexpr int64_t ALGORITHM = -39;
    void verify(std::span<const uint8_t> message,
                std::span<const uint8_t> signature) const override;
    const KeyClass& key_class() const override { return CLASS; }
    static std::unique_ptr<CoseKey> from_cryptography_key(const EVP_PKEY* public_key);
    static const KeyClass CLASS;
};

/// True when the OpenSSL public key `key` is of the type (and curve) that the algorithm of
/// `cls` signs with; false for classes without an algorithm.
bool key_fits(const KeyClass& cls, const EVP_PKEY* key);

/// Checks `signature` over `message` with the OpenSSL public key `key` under the signature
/// scheme of `cls`, without building a COSE map. Throws InvalidSignature on a mismatch and
/// std::runtime_error when the class cannot verify or the key does not fit it.
void verify_with_key(const KeyClass& cls, const EVP_PKEY* key, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature);

/// The digest name ("SHA256", ...) of the class's signature scheme; null for EdDSA and for
/// classes without an algorithm.
const char* digest_name(const KeyClass& cls);

/// RSASSA-PKCS1-v1_5 with SHA-1 (COSE -65535); never listed as supported.
class RS1 : public CoseKey {
public:
    using CoseKey::CoseKey;
    static constexpr int64_t ALGORITHM = -65535;
    void verify(std::span<const uint8_t> message,
                std::span<const uint8_t> signature) const override;
    const KeyClass& key_class() const override { return CLASS; }
    static std::unique_ptr<CoseKey> from_cryptography_key(const EVP_PKEY* public_key);
    static const KeyClass CLASS;
};

}  // namespace qzfido2::cose
