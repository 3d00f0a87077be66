// Key material of the simulated PIV application (OpenSSL 3 EVP, params and BN only).
#include "sim/card/piv_keys.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "utils/codec/secret_bytes.hpp"
#include "utils/codec/tlv.hpp"

namespace qz::sim::piv {
namespace {

using Bn = qorvan::SecretBn;  // the numbers of private keys
using qorvan::BnCtx;
using qorvan::EcGroup;
using qorvan::EcPoint;
using qorvan::ParamBld;
using qorvan::Params;
using qorvan::PKeyCtx;

// Bytes are read as an unsigned big-endian number; an empty input gives zero.
Bn bn(const Bytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }
Bn bn_new() { return Bn(BN_new()); }

// Gives minimal big-endian bytes without leading zeros; callers that need a fixed width pad
// afterwards.
Bytes bn_bytes(const BIGNUM* b) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    return out;
}

// Gives the OpenSSL group name for the EC algorithms and null for anything else, which is how
// callers tell an EC algorithm apart.
const char* curve_name(std::uint8_t algorithm) {
    return algorithm == algo::ECCP256 ? "P-256" : algorithm == algo::ECCP384 ? "P-384" : nullptr;
}
// Only reached after curve_name has accepted the algorithm, so any value other than P-256 here is
// P-384.
int curve_nid(std::uint8_t algorithm) {
    return algorithm == algo::ECCP256 ? NID_X9_62_prime256v1 : NID_secp384r1;
}
bool is_rsa(std::uint8_t algorithm) {
    return algorithm == algo::RSA1024 || algorithm == algo::RSA2048;
}

// The key's algorithm as the slot sees it, or 0 when it is none of ours.
std::uint8_t algorithm_of(const EVP_PKEY* key) {
    // RSA keys map by size only: a key of any other size, such as 3072 bits, gives 0 and is
    // refused by from_der.
    if (EVP_PKEY_is_a(key, "RSA")) {
        const int bits = EVP_PKEY_get_bits(key);
        return bits == 1024 ? algo::RSA1024 : bits == 2048 ? algo::RSA2048 : 0;
    }
    if (EVP_PKEY_is_a(key, "EC")) {
        // The group name is read into a fixed buffer. Both the X9.62/SEC names and the NIST names
        // are accepted, since either may be reported.
        char group[32] = {};
        if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                           nullptr) != 1)
            return 0;
        const std::string g = group;
        if (g == "prime256v1" || g == "P-256") return algo::ECCP256;
        if (g == "secp384r1" || g == "P-384") return algo::ECCP384;
    }
    return 0;
}

// Builds a full key pair from the parameters collected in bld. It gives null when OpenSSL rejects
// them, which callers turn into nullopt.
Pkey from_params(const char* type, OSSL_PARAM_BLD* bld) {
    Params params(OSSL_PARAM_BLD_to_param(bld));
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return nullptr;
    return Pkey(key);
}

// Full consistency check of a key pair (for RSA: primes, modulus, exponents, coefficient).
bool consistent(EVP_PKEY* key) {
    // EVP_PKEY_check tests the private and public parts against each other, not just that they
    // parse.
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    return ctx && EVP_PKEY_check(ctx.get()) == 1;
}

}  // namespace

// An algorithm counts as asymmetric exactly when key_bytes gives it a nonzero size.
bool is_asymmetric(std::uint8_t a) { return key_bytes(a) != 0; }

// Size in bytes of the modulus or field element, or 0 for any algorithm a slot cannot hold.
std::size_t key_bytes(std::uint8_t a) {
    switch (a) {
    case algo::RSA1024: return 128;
    case algo::RSA2048: return 256;
    case algo::ECCP256: return 32;
    case algo::ECCP384: return 48;
    default: return 0;
    }
}

// An unknown algorithm leaves key null and throws, so callers check is_asymmetric first, as
// generate does.
SlotKey SlotKey::generate(std::uint8_t algorithm) {
    EVP_PKEY* key = nullptr;
    if (is_rsa(algorithm))
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA",
                                static_cast<size_t>(key_bytes(algorithm) * 8));
    else if (const char* curve = curve_name(algorithm))
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
    if (!key) throw std::runtime_error("key generation failed");
    return SlotKey(algorithm, Pkey(key));
}

std::optional<SlotKey> SlotKey::from_crt(std::uint8_t algorithm, const Bytes& p_, const Bytes& q_,
                                         const Bytes& dp_, const Bytes& dq_, const Bytes& qinv_) {
    if (!is_rsa(algorithm)) return std::nullopt;
    BnCtx bctx(BN_CTX_new());
    Bn p = bn(p_), q = bn(q_), dp = bn(dp_), dq = bn(dq_), qinv = bn(qinv_);
    Bn n = bn_new(), p1 = bn_new(), q1 = bn_new(), e = bn_new(), d = bn_new(), g = bn_new(),
       lcm = bn_new(), t = bn_new();
    if (!bctx || !p || !q || !dp || !dq || !qinv || !n || !p1 || !q1 || !e || !d || !g || !lcm ||
        !t)
        throw std::runtime_error("out of memory");
    // Zero or one as a factor cannot give a valid modulus, so these are refused before any
    // arithmetic.
    if (BN_is_zero(p.get()) || BN_is_zero(q.get()) || BN_is_one(p.get()) || BN_is_one(q.get()))
        return std::nullopt;
    BN_mul(n.get(), p.get(), q.get(), bctx.get());
    // The modulus must have exactly the algorithm's bit length. For RSA2048, two primes whose
    // product has only 2047 bits are refused.
    if (static_cast<std::size_t>(BN_num_bits(n.get())) != key_bytes(algorithm) * 8)
        return std::nullopt;
    BN_sub(p1.get(), p.get(), BN_value_one());
    BN_sub(q1.get(), q.get(), BN_value_one());
    // The public exponent is not sent: it is the inverse of d mod (p-1) modulo p-1 (exact
    // for any exponent below p-1); then d = e^-1 mod lcm(p-1, q-1).
    if (!BN_mod_inverse(e.get(), dp.get(), p1.get(), bctx.get())) return std::nullopt;
    // Example: p = 11, q = 13 give p-1 = 10 and q-1 = 12, gcd 2 and lcm 60. With dp = 3, e = 3^-1
    // mod 10 = 7 (3·7 = 21 ≡ 1), and d = 7^-1 mod 60 = 43 (7·43 = 301 ≡ 1).
    BN_gcd(g.get(), p1.get(), q1.get(), bctx.get());
    BN_mul(t.get(), p1.get(), q1.get(), bctx.get());
    BN_div(lcm.get(), nullptr, t.get(), g.get(), bctx.get());
    // No inverse means e shares a factor with the lcm, so the parts cannot form a key.
    if (!BN_mod_inverse(d.get(), e.get(), lcm.get(), bctx.get())) return std::nullopt;

    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()))
        throw std::runtime_error("out of memory");
    // The modulus and both exponents are derived here, while the CRT exponents and coefficient are
    // taken from the host as given. The check below is what catches a dq or qinv that does not
    // match.
    Pkey key = from_params("RSA", bld.get());
    // Primes, modulus, both CRT exponents against d, and the coefficient.
    if (!key || !consistent(key.get())) return std::nullopt;
    return SlotKey(algorithm, std::move(key));
}

std::optional<SlotKey> SlotKey::from_scalar(std::uint8_t algorithm, const Bytes& scalar) {
    const char* curve = curve_name(algorithm);
    // The scalar may be shorter than the field, with leading zeros dropped, but not empty or
    // longer.
    if (!curve || scalar.empty() || scalar.size() > key_bytes(algorithm)) return std::nullopt;
    EcGroup group(EC_GROUP_new_by_curve_name(curve_nid(algorithm)));
    BnCtx bctx(BN_CTX_new());
    Bn k = bn(scalar);
    if (!group || !bctx || !k) throw std::runtime_error("out of memory");
    // A private scalar must lie in 1 .. order-1.
    if (BN_is_zero(k.get()) || BN_cmp(k.get(), EC_GROUP_get0_order(group.get())) >= 0)
        return std::nullopt;
    EcPoint pub(EC_POINT_new(group.get()));
    // An uncompressed point is 04, X, Y: 65 bytes for P-256 and 97 for P-384.
    Bytes point(1 + 2 * key_bytes(algorithm));
    // The public point is computed as k·G here, because the import carries only the private
    // scalar.
    if (!pub || EC_POINT_mul(group.get(), pub.get(), k.get(), nullptr, nullptr, bctx.get()) != 1 ||
        EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(),
                           point.size(), bctx.get()) != point.size())
        throw std::runtime_error("EC point computation failed");
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, k.get()) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                          point.size()))
        throw std::runtime_error("out of memory");
    Pkey key = from_params("EC", bld.get());
    if (!key) return std::nullopt;
    return SlotKey(algorithm, std::move(key));
}

std::optional<SlotKey> SlotKey::from_der(std::uint8_t algorithm, const Bytes& der) {
    const unsigned char* p = der.data();
    Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    // Trailing bytes after the DER, or a key whose type or size differs from the slot's recorded
    // algorithm, give nullopt.
    if (!key || p != der.data() + der.size() || algorithm_of(key.get()) != algorithm)
        return std::nullopt;
    return SlotKey(algorithm, std::move(key));
}

Bytes SlotKey::to_der() const {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key_.get());
    if (!info) throw std::runtime_error("cannot encode the private key");
    unsigned char* buf = nullptr;
    const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &buf);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (n <= 0) throw std::runtime_error("cannot encode the private key");
    Bytes out(buf, buf + n);
    // The encoded private key is wiped from the OpenSSL buffer before that buffer is freed.
    qorvan::wipe(buf, static_cast<size_t>(n));
    OPENSSL_free(buf);
    return out;
}

Bytes SlotKey::public_template() const {
    Bytes out;
    if (is_rsa(algorithm_)) {
        BIGNUM *n = nullptr, *e = nullptr;
        if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
            EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
            BN_free(n);
            throw std::runtime_error("cannot read the public key");
        }
        Bytes mod = bn_bytes(n), exp = bn_bytes(e);
        BN_free(n);
        BN_free(e);
        // OpenSSL gives the modulus without leading zeros, so it is padded back to the key width,
        // e.g. 256 bytes for RSA2048. The exponent stays minimal, e.g. 65537 takes 3 bytes.
        mod.insert(mod.begin(), key_bytes(algorithm_) - mod.size(), 0);  // full modulus width
        qorvan::append_tlv(out, 0x81, mod);
        qorvan::append_tlv(out, 0x82, exp);
        return out;
    }
    // EC keys put their encoded public point in tag 86. The buffer fits an uncompressed point and
    // is cut to the length OpenSSL reports.
    Bytes point(1 + 2 * key_bytes(algorithm_));
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        point.data(), point.size(), &len) != 1)
        throw std::runtime_error("cannot read the public key");
    point.resize(len);
    qorvan::append_tlv(out, 0x86, point);
    return out;
}

std::optional<Bytes> SlotKey::sign(const Bytes& input) const {
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    if (!ctx) throw std::runtime_error("out of memory");
    if (is_rsa(algorithm_)) {
        // The raw private operation: the host did the padding (PKCS#1 or its own).
        if (input.size() != key_bytes(algorithm_)) return std::nullopt;
        std::size_t len = input.size();
        Bytes out(len);
        if (EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
            EVP_PKEY_decrypt(ctx.get(), out.data(), &len, input.data(), input.size()) != 1)
            return std::nullopt;  // the input is not below the modulus
        out.resize(len);
        // The result is a number below the modulus and may come back shorter; leading zeros
        // restore the full width.
        out.insert(out.begin(), key_bytes(algorithm_) - out.size(), 0);
        return out;
    }
    // ECDSA signs the input as given, up to the field size. The DER signature varies in length, so
    // its size is asked for first.
    if (input.empty() || input.size() > key_bytes(algorithm_)) return std::nullopt;
    std::size_t len = 0;
    if (EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, input.data(), input.size()) != 1)
        throw std::runtime_error("ECDSA failed");
    Bytes out(len);
    if (EVP_PKEY_sign(ctx.get(), out.data(), &len, input.data(), input.size()) != 1)
        throw std::runtime_error("ECDSA failed");
    out.resize(len);
    return out;
}

std::optional<Bytes> SlotKey::ecdh(const Bytes& peer_point) const {
    const char* curve = curve_name(algorithm_);
    // Only an uncompressed point on the slot's curve is accepted: 04, then X and Y, 65 bytes for
    // P-256.
    if (!curve || peer_point.size() != 1 + 2 * key_bytes(algorithm_) || peer_point[0] != 0x04)
        return std::nullopt;
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, peer_point.data(),
                                          peer_point.size()))
        throw std::runtime_error("out of memory");
    // The peer's point becomes a public-only key of the same group, which derivation needs.
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PKeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* peer_raw = nullptr;
    if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
        EVP_PKEY_fromdata(pctx.get(), &peer_raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return std::nullopt;
    Pkey peer(peer_raw);
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    std::size_t len = 0;
    // The point must lie on the curve: derive refuses one that does not.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
        return std::nullopt;
    // The shared secret is the X coordinate of the product point.
    Bytes out(len);
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) return std::nullopt;
    out.resize(len);
    return out;
}

// Encrypts or decrypts one 8-byte block with three-key 3DES in ECB mode, with padding off, so the
// output is exactly 8 bytes. The 16-byte buffer leaves room for whatever Update and Final may
// write.
Bytes tdes_block(const Bytes& key24, const Bytes& block8, bool encrypt) {
    if (key24.size() != 24 || block8.size() != 8)
        throw std::invalid_argument("3DES block or key size");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(16);
    int n1 = 0, n2 = 0;
    const bool ok =
        ctx &&
        EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key24.data(), nullptr, encrypt) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &n1, block8.data(), 8) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("3DES failed");
    out.resize(static_cast<std::size_t>(n1 + n2));
    return out;
}

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    // A request for zero bytes returns an empty vector without calling the generator.
    if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1)
        throw std::runtime_error("no random bytes");
    return out;
}

bool equal_ct(const Bytes& a, const Bytes& b) {
    // Lengths are compared in the open, so unequal lengths return false at once; only the contents
    // are compared in constant time.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qz::sim::piv
