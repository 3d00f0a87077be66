// Key material of the simulated PIV application: the asymmetric keys of its slots and
// the three-key 3DES management key, on OpenSSL's EVP interfaces.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "utils/platform/openssl_ptr.hpp"

namespace qz::sim::piv {

using Bytes = std::vector<std::uint8_t>;

/// Algorithm identifiers (NIST SP 800-78-4 Table 6-2).
namespace algo {
inline constexpr std::uint8_t TDES = 0x03;
inline constexpr std::uint8_t RSA1024 = 0x06;
inline constexpr std::uint8_t RSA2048 = 0x07;
inline constexpr std::uint8_t ECCP256 = 0x11;
inline constexpr std::uint8_t ECCP384 = 0x14;
}  // namespace algo

/// True for the asymmetric algorithms a slot may hold.
bool is_asymmetric(std::uint8_t algorithm);
/// RSA modulus size in bytes, or EC field size in bytes; 0 for other values.
std::size_t key_bytes(std::uint8_t algorithm);

/// Owning handle of an OpenSSL key.
using Pkey = qorvan::PKey;

/// An asymmetric key pair held in a slot. Copies share the (never modified) OpenSSL key.
class SlotKey {
public:
    /// A fresh key pair of `algorithm` (RSA1024/2048, ECCP256/384); throws on failure.
    static SlotKey generate(std::uint8_t algorithm);
    /// RSA key from its CRT parts (p, q, d mod p-1, d mod q-1, q^-1 mod p) as big-endian
    /// numbers; nullopt when they do not make one consistent key of `algorithm`'s size.
    static std::optional<SlotKey> from_crt(std::uint8_t algorithm, const Bytes& p, const Bytes& q,
                                           const Bytes& dp, const Bytes& dq, const Bytes& qinv);
    /// EC key from its private scalar; nullopt for a scalar outside [1, n-1].
    static std::optional<SlotKey> from_scalar(std::uint8_t algorithm, const Bytes& scalar);
    /// Key from its stored PKCS#8 DER form; nullopt when it is not a key of `algorithm`.
    static std::optional<SlotKey> from_der(std::uint8_t algorithm, const Bytes& der);

    std::uint8_t algorithm() const { return algorithm_; }
    /// PKCS#8 DER of the private key (for the key's state file).
    Bytes to_der() const;
    /// Contents of the 7F49 public key template: 81 modulus 82 exponent, or 86 point.
    Bytes public_template() const;
    /// Raw RSA private operation (input exactly the modulus size, below the modulus) or
    /// ECDSA of a digest (at most the field size) answered in DER; nullopt on bad input.
    std::optional<Bytes> sign(const Bytes& input) const;
    /// ECDH with an uncompressed peer point: the shared x coordinate; nullopt on bad input.
    std::optional<Bytes> ecdh(const Bytes& peer_point) const;

private:
    SlotKey(std::uint8_t algorithm, Pkey key) : algorithm_(algorithm), key_(std::move(key)) {}
    std::uint8_t algorithm_;
    std::shared_ptr<EVP_PKEY> key_;
};

/// Three-key 3DES in ECB mode of one 8-byte block (the management key's cipher).
Bytes tdes_block(const Bytes& key24, const Bytes& block8, bool encrypt);
/// `n` bytes from OpenSSL's cryptographic random source.
Bytes random_bytes(std::size_t n);
/// Comparison whose time does not depend on where the inputs differ.
bool equal_ct(const Bytes& a, const Bytes& b);

}  // namespace qz::sim::piv
