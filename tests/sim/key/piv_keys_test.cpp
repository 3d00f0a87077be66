// The simulated key's PIV application: key generation, import, signing and key agreement,
// APDU by APDU through the key's firmware.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "piv_card.hpp"

namespace qz::sim {
namespace {
using namespace piv_test;

// ---------------------------------------------------------------- keys and signing

TEST_F(Piv, GeneratedKeysSignForEveryAlgorithm) {
    // The PIN is verified first, so the refused generate below can only be due to the missing
    // management-key authentication.
    ASSERT_EQ(verify("123456"), 0x9000u);
    EXPECT_EQ(sw_of(generate(0x9A, piv::algo::ECCP256)), 0x6982u);  // no management key yet
    ASSERT_EQ(authenticate(), 0x9000u);
    struct Case {
        std::uint8_t slot, algorithm;
        Bytes input;
    };
    // RSA cases sign a full PKCS#1 block of the modulus size, 128 or 256 bytes. EC cases sign a
    // digest-sized input. The 0x95 case shows that a P-384 key also takes a shorter input.
    const Case cases[] = {
        {0x9A, piv::algo::RSA1024, rsa_block(128)},  {0x9D, piv::algo::RSA2048, rsa_block(256)},
        {0x9E, piv::algo::ECCP256, Bytes(32, 0x5A)}, {0x82, piv::algo::ECCP384, Bytes(48, 0x5A)},
        {0x95, piv::algo::ECCP384, Bytes(32, 0x5A)},  // a SHA-256 hash with a P-384 key
    };
    for (const auto& c : cases) {
        // The trace shows only the algorithm number, so the two ECCP384 cases carry the same
        // label.
        SCOPED_TRACE(int(c.algorithm));
        const Bytes answer = generate(c.slot, c.algorithm);
        ASSERT_EQ(sw_of(answer), 0x9000u);
        auto pub = public_key(c.algorithm, data_of(answer));
        ASSERT_TRUE(pub);
        // The key size must match key_bytes: 256 bytes give 2048 bits, and 32 bytes give 256 bits.
        EXPECT_EQ(std::size_t(EVP_PKEY_get_bits(pub.get())), piv::key_bytes(c.algorithm) * 8);
        const Bytes r = sign(c.slot, c.algorithm, c.input);
        ASSERT_EQ(sw_of(r), 0x9000u);
        const Bytes sig = value_of(value_of(data_of(r), 0x7C), 0x82);
        EXPECT_TRUE(signature_valid(pub.get(), c.algorithm, c.input, sig));
        // Inputs the key cannot take.
        const std::size_t n = piv::key_bytes(c.algorithm);
        // An input one byte longer than the key size must be refused with 6A80 for every
        // algorithm.
        EXPECT_EQ(sw_of(sign(c.slot, c.algorithm, Bytes(n + 1, 1))), 0x6A80u);
        // n is 128 or 256 only for RSA (EC has 32 or 48). For RSA, n bytes of FF are not below the
        // modulus and must be refused.
        if (n >= 128) {  // not below the modulus
            EXPECT_EQ(sw_of(sign(c.slot, c.algorithm, Bytes(n, 0xFF))), 0x6A80u);
        }
        // Signing under an algorithm that is not the slot's must get 6A86. The RSA1024 case tries
        // ECCP256; every other case tries RSA1024.
        EXPECT_EQ(
            sw_of(sign(c.slot,
                       c.algorithm == piv::algo::RSA1024 ? piv::algo::ECCP256 : piv::algo::RSA1024,
                       c.input)),
            0x6A86u);
    }
    const std::pair<Bytes, unsigned> bad_requests[] = {
        {hex("AC03800105"), 0x6A81},        // 3DES is no key pair
        {hex("AC0380010711"), 0x6A80},      // malformed
        {hex("AC06800111AA0104"), 0x6A80},  // no such PIN policy
        {hex("AD03800111"), 0x6A80},        // wrong template
    };
    for (const auto& [data, expected] : bad_requests)
        EXPECT_EQ(sw(0x47, 0x00, 0x9A, data), expected);
    // Slot 9B, the one authenticate() addresses, takes no generated key pair and answers 6A86.
    EXPECT_EQ(sw_of(generate(0x9B, piv::algo::ECCP256)), 0x6A86u);
    // No case above generates into 9C, so there is no key to sign with and the answer is 6A88.
    EXPECT_EQ(sw_of(sign(0x9C, piv::algo::ECCP256, Bytes(32, 1))), 0x6A88u);  // empty slot
}

TEST_F(Piv, PinPoliciesGateSigning) {
    // Only the management key is authenticated; the keys are generated without a verified PIN.
    ASSERT_EQ(authenticate(), 0x9000u);
    struct Case {
        std::uint8_t slot, policy;
        unsigned without_pin, first_after_pin, second_after_pin;
    };
    // Policy 0 sends no AA tag, so the slot's default applies; 1 to 3 are sent as AA 01 <policy>.
    // As the expectations show, 1 behaves like never, 2 like once and 3 like always.
    const Case cases[] = {
        {0x9A, 0, 0x6982, 0x9000, 0x9000},  // default of 9A: once
        {0x9C, 0, 0x6982, 0x9000, 0x6982},  // default of 9C: always
        {0x9E, 0, 0x9000, 0x9000, 0x9000},  // default of 9E: never
        {0x9D, 1, 0x9000, 0x9000, 0x9000}, {0x82, 2, 0x6982, 0x9000, 0x9000},
        {0x83, 3, 0x6982, 0x9000, 0x6982},
    };
    for (const auto& c : cases) {
        const Bytes policy = c.policy ? Bytes{0xAA, 0x01, c.policy} : Bytes{};
        ASSERT_EQ(sw_of(generate(c.slot, piv::algo::ECCP256, policy)), 0x9000u);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.slot));
        const Bytes digest(32, 0x42);
        // VERIFY with P1 FF clears the PIN's verified state before each case, so without_pin is
        // measured from scratch. Its answer is ignored.
        sw(0x20, 0xFF, 0x80);
        EXPECT_EQ(sw_of(sign(c.slot, piv::algo::ECCP256, digest)), c.without_pin);
        ASSERT_EQ(verify("123456"), 0x9000u);
        EXPECT_EQ(sw_of(sign(c.slot, piv::algo::ECCP256, digest)), c.first_after_pin);
        // The second signature shows whether one signature uses up the verification: 6982 for
        // always-type policies.
        EXPECT_EQ(sw_of(sign(c.slot, piv::algo::ECCP256, digest)), c.second_after_pin);
    }
}

TEST_F(Piv, KeyAgreementWithAnEcKey) {
    ASSERT_EQ(authenticate(), 0x9000u);
    ASSERT_EQ(verify("123456"), 0x9000u);
    const Bytes gen = generate(0x9D, piv::algo::ECCP256);
    ASSERT_EQ(sw_of(gen), 0x9000u);
    auto card_pub = public_key(piv::algo::ECCP256, data_of(gen));
    piv::Pkey peer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    // 65 bytes hold an uncompressed P-256 point: the 04 prefix, then 32 bytes of X and 32 of Y.
    Bytes point(65);
    std::size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(peer.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                              point.data(), point.size(), &len),
              1);
    // What the peer computes with the card's public key.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr);
    // The P-256 shared secret is the 32-byte X coordinate. The card must return exactly what the
    // peer derives.
    Bytes expected(32);
    std::size_t n = expected.size();
    ASSERT_TRUE(EVP_PKEY_derive_init(ctx) == 1 &&
                EVP_PKEY_derive_set_peer(ctx, card_pub.get()) == 1 &&
                EVP_PKEY_derive(ctx, expected.data(), &n) == 1);
    EVP_PKEY_CTX_free(ctx);
    const auto agree = [&](const Bytes& p) {
        // The peer's point goes in tag 85 of 7C, with an empty 82 asking for the result.
        return send(0x87, 0x11, 0x9D, tlv(0x7C, cat(hex("8200"), tlv(0x85, p))));
    };
    const Bytes r = agree(point);
    ASSERT_EQ(sw_of(r), 0x9000u);
    EXPECT_EQ(value_of(value_of(data_of(r), 0x7C), 0x82), expected);
    // Three malformed points, each to be refused with 6A80. The first has the low bit of Y's last
    // byte flipped. The second is the 33-byte compressed form (02 and X). The third is one byte
    // short.
    Bytes off_curve = point;
    off_curve[64] ^= 1;
    Bytes compressed(point.begin(), point.begin() + 33);
    compressed[0] = 0x02;
    for (const Bytes& bad : {off_curve, compressed, Bytes(point.begin(), point.end() - 1)})
        EXPECT_EQ(sw_of(agree(bad)), 0x6A80u);
}

/// An RSA key made by OpenSSL, and its CRT parts as the import carries them.
struct RsaParts {
    // The key keeps its private parts, so signature_valid can verify the card's signatures with
    // it.
    piv::Pkey key;
    Bytes p, q, dp, dq, qinv;
};
RsaParts rsa_parts(int bits) {
    RsaParts r;
    r.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)));
    auto part = [&](const char* name) {
        BIGNUM* b = nullptr;
        EVP_PKEY_get_bn_param(r.key.get(), name, &b);
        // Each part is left-padded with zeros to bits/16 bytes, half the modulus size: 128 bytes
        // for 2048 bits and 64 for 1024.
        Bytes out(std::size_t(bits / 16), 0);
        BN_bn2binpad(b, out.data(), int(out.size()));
        BN_free(b);
        return out;
    };
    r.p = part(OSSL_PKEY_PARAM_RSA_FACTOR1);
    r.q = part(OSSL_PKEY_PARAM_RSA_FACTOR2);
    r.dp = part(OSSL_PKEY_PARAM_RSA_EXPONENT1);
    r.dq = part(OSSL_PKEY_PARAM_RSA_EXPONENT2);
    r.qinv = part(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    return r;
}

Bytes rsa_import(const RsaParts& r) {
    // Tags 1 to 5 carry p, q, dp, dq and qinv in that order. For a 1024-bit key each part encodes
    // as 66 bytes (tag, length 40, value), so dropping the last 66 bytes removes qinv.
    return cat(cat(cat(tlv(1, r.p), tlv(2, r.q)), cat(tlv(3, r.dp), tlv(4, r.dq))), tlv(5, r.qinv));
}

TEST_F(Piv, ImportedKeysSignAndInconsistentPartsAreRefused) {
    const RsaParts rsa = rsa_parts(2048);
    const Bytes import = rsa_import(rsa);
    // Import (INS E3) without management-key authentication is refused with 6982.
    EXPECT_EQ(sw(0xE3, piv::algo::RSA2048, 0x9A, import), 0x6982u);
    ASSERT_EQ(authenticate(), 0x9000u);
    ASSERT_EQ(verify("123456"), 0x9000u);
    ASSERT_EQ(sw(0xE3, piv::algo::RSA2048, 0x9A, cat(import, hex("AA0101"))), 0x9000u);
    const Bytes input = rsa_block(256);
    const Bytes r = sign(0x9A, piv::algo::RSA2048, input);
    ASSERT_EQ(sw_of(r), 0x9000u);
    EXPECT_TRUE(signature_valid(rsa.key.get(), piv::algo::RSA2048, input,
                                value_of(value_of(data_of(r), 0x7C), 0x82)));

    // Each of the three 1024-bit keys is broken in one way: a bit flipped in dp, a bit flipped in
    // qinv, or p and q exchanged. Each makes the parts disagree with one another.
    RsaParts bad_dp = rsa_parts(1024), bad_qinv = rsa_parts(1024), swapped = rsa_parts(1024);
    bad_dp.dp.back() ^= 0x02;
    bad_qinv.qinv.back() ^= 0x01;
    std::swap(swapped.p, swapped.q);  // q^-1 mod p no longer fits
    const RsaParts good1024 = rsa_parts(1024);
    const Bytes good_import = rsa_import(good1024);
    // An EC scalar must lie between 1 and the group order minus 1. The rows below try the order
    // itself and zero.
    const Bytes p256_order =
        hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    struct Case {
        const char* what;
        std::uint8_t algorithm, slot;
        Bytes data;
        unsigned sw;
    };
    // The rows run in order on one key. The final sign relies on every 9D import after the P-384
    // row being refused.
    const Case cases[] = {
        {"RSA 1024", piv::algo::RSA1024, 0x9C, rsa_import(good1024), 0x9000},
        {"size of another algorithm", piv::algo::RSA2048, 0x9C, rsa_import(good1024), 0x6A80},
        {"wrong CRT exponent", piv::algo::RSA1024, 0x9C, rsa_import(bad_dp), 0x6A80},
        {"wrong coefficient", piv::algo::RSA1024, 0x9C, rsa_import(bad_qinv), 0x6A80},
        {"p and q swapped", piv::algo::RSA1024, 0x9C, rsa_import(swapped), 0x6A80},
        {"part missing", piv::algo::RSA1024, 0x9C,
         Bytes(good_import.begin(), good_import.end() - 66), 0x6A80},
        {"EC scalar", piv::algo::ECCP256, 0x9D, tlv(6, Bytes(32, 0x11)), 0x9000},
        {"EC P-384 scalar", piv::algo::ECCP384, 0x9D, cat(tlv(6, Bytes(48, 0x22)), hex("AA0103")),
         0x9000},
        {"EC scalar = order", piv::algo::ECCP256, 0x9D, tlv(6, p256_order), 0x6A80},
        {"EC scalar zero", piv::algo::ECCP256, 0x9D, tlv(6, Bytes(32, 0)), 0x6A80},
        {"EC scalar too wide", piv::algo::ECCP256, 0x9D, tlv(6, Bytes(33, 0x11)), 0x6A80},
        {"RSA part for an EC key", piv::algo::ECCP256, 0x9D, tlv(1, Bytes(32, 0x11)), 0x6A80},
        {"no such algorithm", 0x03, 0x9D, tlv(6, Bytes(32, 0x11)), 0x6A86},
        {"no such slot", piv::algo::ECCP256, 0x9B, tlv(6, Bytes(32, 0x11)), 0x6A86},
        {"bad policy", piv::algo::ECCP256, 0x9D, cat(tlv(6, Bytes(32, 0x11)), hex("AA0107")),
         0x6A80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sw(0xE3, c.algorithm, c.slot, c.data), c.sw);
    }
    // The EC key imported last answers with its own public point.
    EXPECT_EQ(sw_of(sign(0x9D, piv::algo::ECCP384, Bytes(48, 3))), 0x9000u);
}

}  // namespace
}  // namespace qz::sim
