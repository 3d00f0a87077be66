// The simulated key's PIV application, APDU by APDU through the key's firmware (so long
// answers come back through GET RESPONSE as a host sees them).
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/card/piv_keys.hpp"
#include "sim_test_util.hpp"

namespace qz::sim {
namespace {
using test::data_of;
using test::hex;
using test::sw_of;
namespace fs = std::filesystem;

const Bytes kFactoryKey = hex("010203040506070801020304050607080102030405060708");

Bytes pin8(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.resize(8, 0xFF);
    return b;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes tlv(std::uint32_t tag, const Bytes& v) {
    Bytes out;
    if (tag > 0xFF) out.push_back(static_cast<std::uint8_t>(tag >> 8));
    out.push_back(static_cast<std::uint8_t>(tag));
    if (v.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(v.size()));
    } else if (v.size() < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(v.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(v.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(v.size()));
    }
    return cat(out, v);
}

/// Value of the first TLV with `tag` at the top level of `d` (one- or two-byte tags).
Bytes value_of(const Bytes& d, std::uint32_t tag) {
    std::size_t i = 0;
    while (i < d.size()) {
        std::uint32_t t = d[i++];
        if ((t & 0x1F) == 0x1F) t = t << 8 | d[i++];
        std::size_t len = d[i++];
        if (len == 0x81)
            len = d[i++];
        else if (len == 0x82) {
            len = std::size_t(d[i] << 8 | d[i + 1]);
            i += 2;
        }
        if (t == tag) return Bytes(d.begin() + long(i), d.begin() + long(i + len));
        i += len;
    }
    return {};
}

/// A key with its PIV application selected on the smart-card path.
class Piv : public ::testing::Test {
protected:
    void SetUp() override { open("full"); }
    void open(const std::string& profile, const std::string& file = "") {
        key_ = std::make_shared<SimKey>(profile_by_name(profile), file, nullptr, nullptr);
        select();
    }
    void select() { ASSERT_EQ(sw_of(raw(hex("00A4040005A000000308"))), 0x9000u); }
    Bytes raw(const Bytes& apdu) { return key_->process(Channel::Ccid, apdu); }
    /// One command with its data chained in 255-byte pieces and its answer gathered with
    /// GET RESPONSE: answer data + SW, as the host ends up with.
    Bytes send(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& data = {}) {
        std::size_t off = 0;
        while (data.size() - off > 255) {
            Bytes piece{0x10, ins, p1, p2, 0xFF};
            piece.insert(piece.end(), data.begin() + long(off), data.begin() + long(off + 255));
            const Bytes r = raw(piece);
            if (sw_of(r) != 0x9000) return r;
            off += 255;
        }
        Bytes last{0x00, ins, p1, p2};
        if (data.size() > off) {
            last.push_back(static_cast<std::uint8_t>(data.size() - off));
            last.insert(last.end(), data.begin() + long(off), data.end());
        } else {
            last.push_back(0x00);
        }
        Bytes r = raw(last), all = data_of(r);
        for (int i = 0; i < 32 && (sw_of(r) >> 8) == 0x61; ++i) {
            r = raw(hex("00C0000000"));
            all = cat(all, data_of(r));
        }
        all.push_back(static_cast<std::uint8_t>(sw_of(r) >> 8));
        all.push_back(static_cast<std::uint8_t>(sw_of(r)));
        return all;
    }
    unsigned sw(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& data = {}) {
        return sw_of(send(ins, p1, p2, data));
    }
    unsigned verify(const std::string& pin, std::uint8_t ref = 0x80) {
        return sw(0x20, 0x00, ref, pin8(pin));
    }
    /// Mutual authentication with the management key (witness, then challenge).
    unsigned authenticate(const Bytes& mgm = kFactoryKey) {
        const Bytes r = send(0x87, 0x03, 0x9B, hex("7C028000"));
        if (sw_of(r) != 0x9000) return sw_of(r);
        const Bytes witness =
            piv::tdes_block(mgm, value_of(value_of(data_of(r), 0x7C), 0x80), false);
        const Bytes challenge = hex("0011223344556677");
        const Bytes r2 =
            send(0x87, 0x03, 0x9B, tlv(0x7C, cat(tlv(0x80, witness), tlv(0x81, challenge))));
        if (sw_of(r2) != 0x9000) return sw_of(r2);
        const Bytes proof = value_of(value_of(data_of(r2), 0x7C), 0x82);
        return proof == piv::tdes_block(mgm, challenge, true) ? 0x9000u : 0x6300u;
    }
    Bytes generate(std::uint8_t slot, std::uint8_t algorithm, const Bytes& policies = {}) {
        return send(0x47, 0x00, slot, tlv(0xAC, cat(Bytes{0x80, 0x01, algorithm}, policies)));
    }
    Bytes sign(std::uint8_t slot, std::uint8_t algorithm, const Bytes& input) {
        return send(0x87, algorithm, slot, tlv(0x7C, cat(hex("8200"), tlv(0x81, input))));
    }
    std::shared_ptr<SimKey> key_;
};

// ---------------------------------------------------------------- public-key helpers

piv::Pkey public_key(std::uint8_t algorithm, const Bytes& answer) {
    const Bytes t = value_of(answer, 0x7F49);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    if (algorithm == piv::algo::RSA1024 || algorithm == piv::algo::RSA2048) {
        const Bytes n = value_of(t, 0x81), e = value_of(t, 0x82);
        BIGNUM* bn_n = BN_bin2bn(n.data(), int(n.size()), nullptr);
        BIGNUM* bn_e = BN_bin2bn(e.data(), int(e.size()), nullptr);
        OSSL_PARAM params[] = {OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
                               OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0), OSSL_PARAM_END};
        // Native-endian integers for OSSL_PARAM_BN.
        Bytes ln(n.rbegin(), n.rend()), le(e.rbegin(), e.rend());
        params[0].data = ln.data();
        params[0].data_size = ln.size();
        params[1].data = le.data();
        params[1].data_size = le.size();
        ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY_fromdata_init(ctx);
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
        BN_free(bn_n);
        BN_free(bn_e);
    } else {
        Bytes point = value_of(t, 0x86);
        char group[16];
        std::snprintf(group, sizeof group, "%s",
                      algorithm == piv::algo::ECCP256 ? "P-256" : "P-384");
        OSSL_PARAM params[] = {
            OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
            OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
            OSSL_PARAM_END};
        ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        EVP_PKEY_fromdata_init(ctx);
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    }
    EVP_PKEY_CTX_free(ctx);
    return piv::Pkey(key);
}

/// Checks the card's answer to a signing request for `input` against the public key.
bool signature_valid(EVP_PKEY* pub, std::uint8_t algorithm, const Bytes& input, const Bytes& sig) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr);
    bool ok = false;
    if (algorithm == piv::algo::RSA1024 || algorithm == piv::algo::RSA2048) {
        Bytes back(sig.size());
        std::size_t len = back.size();
        ok = EVP_PKEY_verify_recover_init(ctx) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
             EVP_PKEY_verify_recover(ctx, back.data(), &len, sig.data(), sig.size()) == 1 &&
             len == input.size() && Bytes(back.begin(), back.begin() + long(len)) == input;
    } else {
        ok = EVP_PKEY_verify_init(ctx) == 1 &&
             EVP_PKEY_verify(ctx, sig.data(), sig.size(), input.data(), input.size()) == 1;
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

/// An input the raw RSA operation takes: PKCS#1 type 1 block of the modulus size.
Bytes rsa_block(std::size_t size) {
    Bytes b(size, 0xFF);
    b[0] = 0x00;
    b[1] = 0x01;
    b[size - 33] = 0x00;
    for (std::size_t i = size - 32; i < size; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}

// ---------------------------------------------------------------- PIN and PUK

TEST_F(Piv, PinAndPukRetryCountersBlockAndRecover) {
    struct Step {
        const char* what;
        std::uint8_t ins, p1, p2;
        Bytes data;
        unsigned sw;
    };
    const Step steps[] = {
        {"status before", 0x20, 0x00, 0x80, {}, 0x63C3},
        {"wrong PIN", 0x20, 0x00, 0x80, pin8("000000"), 0x63C2},
        {"PIN of another length", 0x20, 0x00, 0x80, hex("313233"), 0x6A80},
        {"status counts down", 0x20, 0x00, 0x80, {}, 0x63C2},
        {"right PIN resets the counter", 0x20, 0x00, 0x80, pin8("123456"), 0x9000},
        {"status when verified", 0x20, 0x00, 0x80, {}, 0x9000},
        {"log out", 0x20, 0xFF, 0x80, {}, 0x9000},
        {"status after log out", 0x20, 0x00, 0x80, {}, 0x63C3},
        {"wrong 1", 0x20, 0x00, 0x80, pin8("000000"), 0x63C2},
        {"wrong 2", 0x20, 0x00, 0x80, pin8("000000"), 0x63C1},
        {"wrong 3 blocks", 0x20, 0x00, 0x80, pin8("000000"), 0x63C0},
        {"blocked refuses the right PIN", 0x20, 0x00, 0x80, pin8("123456"), 0x6983},
        {"blocked status", 0x20, 0x00, 0x80, {}, 0x6983},
        {"change refused while blocked", 0x24, 0x00, 0x80, cat(pin8("123456"), pin8("654321")),
         0x6983},
        {"unblock with a malformed new PIN", 0x2C, 0x00, 0x80, cat(pin8("12345678"), pin8("12345")),
         0x6A80},
        {"unblock with a wrong PUK", 0x2C, 0x00, 0x80, cat(pin8("87654321"), pin8("111111")),
         0x63C2},
        {"unblock", 0x2C, 0x00, 0x80, cat(pin8("12345678"), pin8("111111")), 0x9000},
        {"PUK counter back", 0x20, 0x00, 0x81, {}, 0x63C3},
        {"old PIN gone", 0x20, 0x00, 0x80, pin8("123456"), 0x63C2},
        {"new PIN works", 0x20, 0x00, 0x80, pin8("111111"), 0x9000},
        {"unknown reference", 0x20, 0x00, 0x82, pin8("111111"), 0x6A88},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(sw(s.ins, s.p1, s.p2, s.data), s.sw);
    }
}

TEST_F(Piv, ChangeReferenceForPinAndPuk) {
    struct Case {
        std::uint8_t ref;
        const char* current;
        const char* next;
    };
    for (const Case& c : {Case{0x80, "123456", "87654321"}, Case{0x81, "12345678", "abcdef"}}) {
        SCOPED_TRACE(c.ref);
        EXPECT_EQ(sw(0x24, 0x00, c.ref, cat(pin8("999999"), pin8(c.next))), 0x63C2u);
        // A malformed new value is refused before the comparison: nothing is counted.
        EXPECT_EQ(sw(0x24, 0x00, c.ref, cat(pin8(c.current), pin8("12345"))), 0x6A80u);
        EXPECT_EQ(sw(0x24, 0x00, c.ref, cat(pin8(c.current), hex("31FF313131313131"))), 0x6A80u);
        EXPECT_EQ(sw(0x20, 0x00, c.ref), 0x63C2u);
        EXPECT_EQ(sw(0x24, 0x00, c.ref, cat(pin8(c.current), pin8(c.next))), 0x9000u);
        EXPECT_EQ(sw(0x20, 0x00, c.ref), c.ref == 0x80 ? 0x9000u : 0x63C3u);
        EXPECT_EQ(verify(c.current, c.ref), 0x63C2u);
        EXPECT_EQ(verify(c.next, c.ref), 0x9000u);
    }
}

TEST_F(Piv, ResetOnlyWithPinAndPukBlocked) {
    ASSERT_EQ(verify("123456"), 0x9000u);
    ASSERT_EQ(authenticate(), 0x9000u);
    ASSERT_EQ(sw_of(generate(0x9A, piv::algo::ECCP256)), 0x9000u);
    ASSERT_EQ(sw(0xDB, 0x3F, 0xFF, hex("5C035FC1025303112233")), 0x9000u);
    ASSERT_EQ(sw(0xCF, 0xFF, 0xFF,
                 cat(hex("039B18"), hex("0A0B0C0D0E0F10111213141516171819202122232425262F"))),
              0x9000u);
    EXPECT_EQ(sw(0xFC, 0x00, 0x00), 0x6985u);
    for (int i = 0; i < 3; ++i) verify("000000");
    EXPECT_EQ(sw(0xFC, 0x00, 0x00), 0x6985u);  // PUK still open
    for (int i = 0; i < 3; ++i) verify("00000000", 0x81);
    EXPECT_EQ(sw(0x20, 0x00, 0x81), 0x6983u);
    EXPECT_EQ(sw(0xFC, 0x00, 0x00), 0x9000u);
    // Factory state: PIN, PUK, management key; keys and objects gone, discovery back.
    EXPECT_EQ(verify("123456"), 0x9000u);
    EXPECT_EQ(verify("12345678", 0x81), 0x9000u);
    EXPECT_EQ(authenticate(), 0x9000u);
    EXPECT_EQ(sw_of(sign(0x9A, piv::algo::ECCP256, Bytes(32, 1))), 0x6A88u);
    EXPECT_EQ(sw(0xCB, 0x3F, 0xFF, hex("5C035FC102")), 0x6A82u);
    EXPECT_EQ(sw(0xCB, 0x3F, 0xFF, hex("5C017E")), 0x9000u);
}

// ---------------------------------------------------------------- management key

TEST_F(Piv, ManagementKeyAuthentication) {
    const Bytes put = hex("5C035FC1025303112233");
    EXPECT_EQ(sw(0xDB, 0x3F, 0xFF, put), 0x6982u);
    struct Case {
        const char* what;
        std::vector<std::pair<Bytes, unsigned>> steps;  // GENERAL AUTHENTICATE data, SW
    };
    const Case refused[] = {
        {"second step without the first",
         {{hex("7C148008000000000000000081080011223344556677"), 0x6982}}},
        {"wrong witness",
         {{hex("7C028000"), 0x9000},
          {hex("7C148008000000000000000081080011223344556677"), 0x6982}}},
        {"external: wrong cryptogram",
         {{hex("7C028100"), 0x9000}, {hex("7C0A82080000000000000000"), 0x6982}}},
        {"external: cryptogram without a challenge", {{hex("7C0A82080000000000000000"), 0x6982}}},
        {"malformed template", {{hex("7C038000"), 0x6A80}}},
        {"unexpected tags", {{hex("7C028500"), 0x6A80}}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        for (const auto& [data, expected] : c.steps)
            EXPECT_EQ(sw(0x87, 0x03, 0x9B, data), expected);
        EXPECT_EQ(sw(0xDB, 0x3F, 0xFF, put), 0x6982u);
    }
    EXPECT_EQ(authenticate(hex("0102030405060708010203040506070801020304050607FF")), 0x6982u);
    EXPECT_EQ(sw(0x87, 0x07, 0x9B, hex("7C028000")), 0x6A86u);  // not the key's algorithm

    // A witness is good once: replaying the second step fails.
    const Bytes r = send(0x87, 0x03, 0x9B, hex("7C028000"));
    const Bytes w = piv::tdes_block(kFactoryKey, value_of(value_of(data_of(r), 0x7C), 0x80), false);
    const Bytes step2 = tlv(0x7C, cat(tlv(0x80, w), tlv(0x81, hex("0102030405060708"))));
    EXPECT_EQ(sw(0x87, 0x03, 0x9B, step2), 0x9000u);
    EXPECT_EQ(sw(0xDB, 0x3F, 0xFF, put), 0x9000u);
    EXPECT_EQ(sw(0x87, 0x03, 0x9B, step2), 0x6982u);

    // Another command between the two steps ends the authentication.
    const Bytes r1 = send(0x87, 0x03, 0x9B, hex("7C028000"));
    const Bytes w1 =
        piv::tdes_block(kFactoryKey, value_of(value_of(data_of(r1), 0x7C), 0x80), false);
    EXPECT_EQ(sw(0xCB, 0x3F, 0xFF, hex("5C017E")), 0x9000u);
    EXPECT_EQ(
        sw(0x87, 0x03, 0x9B, tlv(0x7C, cat(tlv(0x80, w1), tlv(0x81, hex("0102030405060708"))))),
        0x6982u);

    // External authentication, as middleware does it.
    key_->power_on_ccid();
    select();
    const Bytes c =
        value_of(value_of(data_of(send(0x87, 0x03, 0x9B, hex("7C028100"))), 0x7C), 0x81);
    ASSERT_EQ(c.size(), 8u);
    EXPECT_EQ(sw(0x87, 0x03, 0x9B, tlv(0x7C, tlv(0x82, piv::tdes_block(kFactoryKey, c, true)))),
              0x9000u);
    EXPECT_EQ(sw(0xDB, 0x3F, 0xFF, put), 0x9000u);
}

TEST_F(Piv, SetManagementKey) {
    const Bytes next = hex("A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8C1C2C3C4C5C6C7C8");
    const Bytes set = cat(hex("039B18"), next);
    EXPECT_EQ(sw(0xCF, 0xFF, 0xFF, set), 0x6982u);
    ASSERT_EQ(authenticate(), 0x9000u);
    const std::pair<Bytes, unsigned> cases[] = {
        {cat(hex("039B17"), Bytes(next.begin(), next.end() - 1)), 0x6A80},
        {cat(hex("079B18"), next), 0x6A80},
        {cat(hex("039A18"), next), 0x6A80},
        {set, 0x9000},
    };
    for (const auto& [data, expected] : cases) EXPECT_EQ(sw(0xCF, 0xFF, 0xFF, data), expected);
    key_->power_on_ccid();
    select();
    EXPECT_EQ(authenticate(), 0x6982u);
    EXPECT_EQ(authenticate(next), 0x9000u);
}

// ---------------------------------------------------------------- keys and signing

TEST_F(Piv, GeneratedKeysSignForEveryAlgorithm) {
    ASSERT_EQ(verify("123456"), 0x9000u);
    EXPECT_EQ(sw_of(generate(0x9A, piv::algo::ECCP256)), 0x6982u);  // no management key yet
    ASSERT_EQ(authenticate(), 0x9000u);
    struct Case {
        std::uint8_t slot, algorithm;
        Bytes input;
    };
    const Case cases[] = {
        {0x9A, piv::algo::RSA1024, rsa_block(128)},  {0x9D, piv::algo::RSA2048, rsa_block(256)},
        {0x9E, piv::algo::ECCP256, Bytes(32, 0x5A)}, {0x82, piv::algo::ECCP384, Bytes(48, 0x5A)},
        {0x95, piv::algo::ECCP384, Bytes(32, 0x5A)},  // a SHA-256 hash with a P-384 key
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.algorithm));
        const Bytes answer = generate(c.slot, c.algorithm);
        ASSERT_EQ(sw_of(answer), 0x9000u);
        auto pub = public_key(c.algorithm, data_of(answer));
        ASSERT_TRUE(pub);
        EXPECT_EQ(std::size_t(EVP_PKEY_get_bits(pub.get())), piv::key_bytes(c.algorithm) * 8);
        const Bytes r = sign(c.slot, c.algorithm, c.input);
        ASSERT_EQ(sw_of(r), 0x9000u);
        const Bytes sig = value_of(value_of(data_of(r), 0x7C), 0x82);
        EXPECT_TRUE(signature_valid(pub.get(), c.algorithm, c.input, sig));
        // Inputs the key cannot take.
        const std::size_t n = piv::key_bytes(c.algorithm);
        EXPECT_EQ(sw_of(sign(c.slot, c.algorithm, Bytes(n + 1, 1))), 0x6A80u);
        if (n >= 128) {  // not below the modulus
            EXPECT_EQ(sw_of(sign(c.slot, c.algorithm, Bytes(n, 0xFF))), 0x6A80u);
        }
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
    EXPECT_EQ(sw_of(generate(0x9B, piv::algo::ECCP256)), 0x6A86u);
    EXPECT_EQ(sw_of(sign(0x9C, piv::algo::ECCP256, Bytes(32, 1))), 0x6A88u);  // empty slot
}

TEST_F(Piv, PinPoliciesGateSigning) {
    ASSERT_EQ(authenticate(), 0x9000u);
    struct Case {
        std::uint8_t slot, policy;
        unsigned without_pin, first_after_pin, second_after_pin;
    };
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
        sw(0x20, 0xFF, 0x80);
        EXPECT_EQ(sw_of(sign(c.slot, piv::algo::ECCP256, digest)), c.without_pin);
        ASSERT_EQ(verify("123456"), 0x9000u);
        EXPECT_EQ(sw_of(sign(c.slot, piv::algo::ECCP256, digest)), c.first_after_pin);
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
    Bytes point(65);
    std::size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(peer.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                              point.data(), point.size(), &len),
              1);
    // What the peer computes with the card's public key.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr);
    Bytes expected(32);
    std::size_t n = expected.size();
    ASSERT_TRUE(EVP_PKEY_derive_init(ctx) == 1 &&
                EVP_PKEY_derive_set_peer(ctx, card_pub.get()) == 1 &&
                EVP_PKEY_derive(ctx, expected.data(), &n) == 1);
    EVP_PKEY_CTX_free(ctx);
    const auto agree = [&](const Bytes& p) {
        return send(0x87, 0x11, 0x9D, tlv(0x7C, cat(hex("8200"), tlv(0x85, p))));
    };
    const Bytes r = agree(point);
    ASSERT_EQ(sw_of(r), 0x9000u);
    EXPECT_EQ(value_of(value_of(data_of(r), 0x7C), 0x82), expected);
    Bytes off_curve = point;
    off_curve[64] ^= 1;
    Bytes compressed(point.begin(), point.begin() + 33);
    compressed[0] = 0x02;
    for (const Bytes& bad : {off_curve, compressed, Bytes(point.begin(), point.end() - 1)})
        EXPECT_EQ(sw_of(agree(bad)), 0x6A80u);
}

/// An RSA key made by OpenSSL, and its CRT parts as the import carries them.
struct RsaParts {
    piv::Pkey key;
    Bytes p, q, dp, dq, qinv;
};
RsaParts rsa_parts(int bits) {
    RsaParts r;
    r.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)));
    auto part = [&](const char* name) {
        BIGNUM* b = nullptr;
        EVP_PKEY_get_bn_param(r.key.get(), name, &b);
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
    return cat(cat(cat(tlv(1, r.p), tlv(2, r.q)), cat(tlv(3, r.dp), tlv(4, r.dq))), tlv(5, r.qinv));
}

TEST_F(Piv, ImportedKeysSignAndInconsistentPartsAreRefused) {
    const RsaParts rsa = rsa_parts(2048);
    const Bytes import = rsa_import(rsa);
    EXPECT_EQ(sw(0xE3, piv::algo::RSA2048, 0x9A, import), 0x6982u);
    ASSERT_EQ(authenticate(), 0x9000u);
    ASSERT_EQ(verify("123456"), 0x9000u);
    ASSERT_EQ(sw(0xE3, piv::algo::RSA2048, 0x9A, cat(import, hex("AA0101"))), 0x9000u);
    const Bytes input = rsa_block(256);
    const Bytes r = sign(0x9A, piv::algo::RSA2048, input);
    ASSERT_EQ(sw_of(r), 0x9000u);
    EXPECT_TRUE(signature_valid(rsa.key.get(), piv::algo::RSA2048, input,
                                value_of(value_of(data_of(r), 0x7C), 0x82)));

    RsaParts bad_dp = rsa_parts(1024), bad_qinv = rsa_parts(1024), swapped = rsa_parts(1024);
    bad_dp.dp.back() ^= 0x02;
    bad_qinv.qinv.back() ^= 0x01;
    std::swap(swapped.p, swapped.q);  // q^-1 mod p no longer fits
    const RsaParts good1024 = rsa_parts(1024);
    const Bytes good_import = rsa_import(good1024);
    const Bytes p256_order =
        hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    struct Case {
        const char* what;
        std::uint8_t algorithm, slot;
        Bytes data;
        unsigned sw;
    };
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

// ---------------------------------------------------------------- data objects

TEST_F(Piv, DataObjectsWriteReadAndDelete) {
    // A certificate object of 1,209 bytes: PUT DATA of 1,218 bytes in five pieces.
    Bytes cert(1200);
    for (std::size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes content = cat(cat(tlv(0x70, cert), hex("710100")), hex("FE00"));
    const Bytes put = cat(hex("5C035FC105"), tlv(0x53, content));
    ASSERT_EQ(put.size(), 1218u);
    EXPECT_EQ(sw(0xCB, 0x3F, 0xFF, hex("5C035FC105")), 0x6A82u);
    EXPECT_EQ(sw(0xDB, 0x3F, 0xFF, put), 0x6982u);
    ASSERT_EQ(authenticate(), 0x9000u);
    EXPECT_EQ(sw(0xDB, 0x3F, 0xFF, put), 0x9000u);
    EXPECT_EQ(data_of(send(0xCB, 0x3F, 0xFF, hex("5C035FC105"))), tlv(0x53, content));

    struct Case {
        const char* what;
        Bytes put;
        unsigned sw;
        Bytes get, answer;  // GET DATA afterwards and its whole answer
    };
    const Case cases[] = {
        {"CHUID", hex("5C035FC10253083019D4E739DA739C"), 0x9000, hex("5C035FC102"),
         hex("53083019D4E739DA739C9000")},
        {"CCC", hex("5C035FC1075303F00100"), 0x9000, hex("5C035FC107"), hex("5303F001009000")},
        {"key history", hex("5C035FC10C5306C10100C20100"), 0x9000, hex("5C035FC10C"),
         hex("5306C10100C201009000")},
        {"discovery as itself", hex("7E064F04A0000003"), 0x9000, hex("5C017E"),
         hex("7E064F04A00000039000")},
        {"discovery by tag list", hex("5C017E53034F0100"), 0x9000, hex("5C017E"),
         hex("7E034F01009000")},
        {"an empty object deletes", hex("5C035FC1055300"), 0x9000, hex("5C035FC105"), hex("6A82")},
        {"deleting what is not there", hex("5C035FC1055300"), 0x9000, hex("5C035FC105"),
         hex("6A82")},
        {"unknown object", hex("5C035FC2015301AA"), 0x6A80, hex("5C035FC201"), hex("6A82")},
        {"trailing bytes", hex("5C035FC1025301AA00"), 0x6A80, hex("5C035FC102"),
         hex("53083019D4E739DA739C9000")},
        {"no tag list", hex("5301AA"), 0x6A80, hex("5C035FC102"), hex("53083019D4E739DA739C9000")},
        {"length beyond the data", hex("5C035FC1025305AA"), 0x6A80, hex("5C035FC102"),
         hex("53083019D4E739DA739C9000")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sw(0xDB, 0x3F, 0xFF, c.put), c.sw);
        EXPECT_EQ(to_hex(send(0xCB, 0x3F, 0xFF, c.get)), to_hex(c.answer));
    }
    EXPECT_EQ(sw(0xCB, 0x3F, 0x00, hex("5C035FC102")), 0x6A86u);
    EXPECT_EQ(sw(0xCB, 0x3F, 0xFF, hex("5C045FC10200")), 0x6A80u);

    // Size bounds: one object, then the whole store.
    EXPECT_EQ(sw(0xDB, 0x3F, 0xFF, cat(hex("5C035FC10A"), tlv(0x53, Bytes(3073, 1)))), 0x6A84u);
    EXPECT_EQ(sw(0xDB, 0x3F, 0xFF, cat(hex("5C035FC10A"), tlv(0x53, Bytes(3072, 1)))), 0x9000u);
    unsigned last = 0;
    for (std::uint32_t id = 0x5FC10D; id <= 0x5FC123 && last != 0x6A84; ++id)
        last = sw(0xDB, 0x3F, 0xFF,
                  cat(tlv(0x5C, {0x5F, 0xC1, std::uint8_t(id)}), tlv(0x53, Bytes(3072, 2))));
    EXPECT_EQ(last, 0x6A84u);
}

TEST_F(Piv, PinProtectedObjectsNeedThePin) {
    ASSERT_EQ(authenticate(), 0x9000u);
    ASSERT_EQ(sw(0xDB, 0x3F, 0xFF, hex("5C035FC1035302BC00")), 0x9000u);
    EXPECT_EQ(sw(0xCB, 0x3F, 0xFF, hex("5C035FC103")), 0x6982u);
    ASSERT_EQ(verify("123456"), 0x9000u);
    EXPECT_EQ(sw(0xCB, 0x3F, 0xFF, hex("5C035FC103")), 0x9000u);
}

TEST_F(Piv, CommandChaining) {
    ASSERT_EQ(authenticate(), 0x9000u);
    // A chain interrupted by another command is dropped: its last piece alone is no object.
    EXPECT_EQ(sw_of(raw(hex("10DB3FFF055C035FC102"))), 0x9000u);
    EXPECT_EQ(sw_of(raw(hex("00CB3FFF055C035FC10700"))), 0x6A82u);
    EXPECT_EQ(sw_of(raw(hex("00DB3FFF035301AA"))), 0x6A80u);
    // A piece with another header starts a new chain.
    EXPECT_EQ(sw_of(raw(hex("10DB3FFF055C035FC102"))), 0x9000u);
    EXPECT_EQ(sw_of(raw(hex("1024008001FF"))), 0x9000u);
    EXPECT_EQ(sw_of(raw(hex("00DB3FFF035301AA"))), 0x6A80u);
    // A chain is bounded.
    Bytes piece = hex("10DB3FFFFF");
    piece.resize(piece.size() + 255, 0x00);
    unsigned last = 0x9000;
    for (int i = 0; i < 20 && last == 0x9000; ++i) last = sw_of(raw(piece));
    EXPECT_EQ(last, 0x6A84u);
    // A chain does not survive a power-up.
    EXPECT_EQ(sw_of(raw(hex("10DB3FFF055C035FC102"))), 0x9000u);
    key_->power_on_ccid();
    select();
    ASSERT_EQ(authenticate(), 0x9000u);
    EXPECT_EQ(sw_of(raw(hex("00DB3FFF035301AA"))), 0x6A80u);
    EXPECT_EQ(sw_of(raw(hex("80DB3FFF035301AA"))), 0x6E00u);
}

// ---------------------------------------------------------------- session and persistence

TEST_F(Piv, PowerUpClearsPinAndManagementKey) {
    ASSERT_EQ(verify("123456"), 0x9000u);
    ASSERT_EQ(authenticate(), 0x9000u);
    ASSERT_EQ(sw_of(generate(0x9A, piv::algo::ECCP256)), 0x9000u);
    select();  // selecting again keeps the session (middleware does it before each step)
    EXPECT_EQ(sw(0x20, 0x00, 0x80), 0x9000u);
    key_->power_on_ccid();
    select();
    EXPECT_EQ(sw(0x20, 0x00, 0x80), 0x63C3u);
    EXPECT_EQ(sw_of(sign(0x9A, piv::algo::ECCP256, Bytes(32, 1))), 0x6982u);
    EXPECT_EQ(sw(0xDB, 0x3F, 0xFF, hex("5C035FC1025301AA")), 0x6982u);
}

class PivFile : public Piv {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("qz-piv-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "key.json").string();
    }
    void TearDown() override { fs::remove_all(dir_); }
    void reopen() {
        key_.reset();  // one process at a time serves a state file
        key_ = SimKey::open(path_, profile_by_name("full"), nullptr, nullptr);
        select();
    }
    std::string file_text() {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;
    std::string path_;
};

TEST_F(PivFile, StateSurvivesReopeningWithoutSecretsInTheClear) {
    reopen();
    ASSERT_EQ(verify("123456"), 0x9000u);
    ASSERT_EQ(authenticate(), 0x9000u);
    const Bytes gen = generate(0x9C, piv::algo::ECCP256, hex("AA0101"));
    ASSERT_EQ(sw_of(gen), 0x9000u);
    ASSERT_EQ(sw(0xDB, 0x3F, 0xFF, hex("5C035FC10A5303700100")), 0x9000u);
    ASSERT_EQ(sw(0x24, 0x00, 0x80, cat(pin8("123456"), pin8("24681357"))), 0x9000u);
    ASSERT_EQ(verify("000000", 0x81), 0x63C2u);
    ASSERT_EQ(sw(0xCF, 0xFF, 0xFF, cat(hex("039B18"), Bytes(24, 0x5B))), 0x9000u);
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(file_text().find(to_hex(Bytes{'2', '4', '6', '8', '1', '3', '5', '7'})),
              std::string::npos);
    EXPECT_EQ(file_text().find("24681357"), std::string::npos);

    reopen();
    EXPECT_EQ(sw(0x20, 0x00, 0x80), 0x63C3u);  // a fresh power-up: not verified
    EXPECT_EQ(sw(0x20, 0x00, 0x81), 0x63C2u);
    EXPECT_EQ(verify("24681357"), 0x9000u);
    EXPECT_EQ(authenticate(Bytes(24, 0x5B)), 0x9000u);
    EXPECT_EQ(to_hex(send(0xCB, 0x3F, 0xFF, hex("5C035FC10A"))), "53037001009000");
    auto pub = public_key(piv::algo::ECCP256, data_of(gen));
    const Bytes digest(32, 0x77);
    const Bytes r = sign(0x9C, piv::algo::ECCP256, digest);  // PIN policy never, kept
    ASSERT_EQ(sw_of(r), 0x9000u);
    EXPECT_TRUE(signature_valid(pub.get(), piv::algo::ECCP256, digest,
                                value_of(value_of(data_of(r), 0x7C), 0x82)));
}

TEST_F(PivFile, OlderStateFilesLoadWithFactoryPiv) {
    // A state file written before the PIV application kept state: no "piv" anywhere.
    reopen();
    auto j = nlohmann::json::parse(file_text());
    j["applets"].erase("piv");
    j["profile"].erase("piv");
    std::ofstream(path_) << j.dump();
    reopen();
    EXPECT_EQ(verify("123456"), 0x9000u);
    EXPECT_EQ(authenticate(), 0x9000u);
    EXPECT_EQ(sw(0xCB, 0x3F, 0xFF, hex("5C017E")), 0x9000u);
}

TEST_F(PivFile, DamagedPivStateIsRefusedAndKept) {
    reopen();
    ASSERT_EQ(sw(0x24, 0x00, 0x80, cat(pin8("123456"), pin8("24681357"))), 0x9000u);
    const auto good = nlohmann::json::parse(file_text());
    const std::pair<const char*, nlohmann::json> damage[] = {
        {"/applets/piv/pin/tries", 9},
        {"/applets/piv/pin/hash", "00"},
        {"/applets/piv/management_key", "0102"},
        {"/applets/piv/keys", nlohmann::json{{"9a", {{"algorithm", 17}, {"private", "3000"}}}}},
        {"/applets/piv/objects", nlohmann::json{{"123456", "00"}}},
    };
    for (const auto& [where, value] : damage) {
        SCOPED_TRACE(where);
        auto j = good;
        j[nlohmann::json::json_pointer(where)] = value;
        std::ofstream(path_) << j.dump();
        const std::string damaged = file_text();
        EXPECT_THROW(reopen(), std::exception);
        EXPECT_EQ(file_text(), damaged);  // never replaced by a factory state
    }
}

TEST_F(PivFile, FactoryValuesComeFromTheProfile) {
    Profile p = profile_by_name("full");
    p.piv.pin = "777777";
    p.piv.pin_tries = 5;
    p.piv.management_key = Bytes(24, 0x3C);
    key_ = SimKey::open(path_, p, nullptr, nullptr);
    select();
    EXPECT_EQ(sw(0x20, 0x00, 0x80), 0x63C5u);
    EXPECT_EQ(verify("777777"), 0x9000u);
    EXPECT_EQ(authenticate(Bytes(24, 0x3C)), 0x9000u);
    reopen();  // the settings travel with the key's profile
    EXPECT_EQ(verify("777777"), 0x9000u);
}

// ---------------------------------------------------------------- fingerprint extensions

TEST_F(Piv, FingerprintExtensions) {
    struct Case {
        const char* profile;
        const char* has;
        unsigned policy_sw;
    };
    for (const Case& c : {Case{"full", "019000", 0x9000}, Case{"xr3", "009000", 0x6A81}}) {
        SCOPED_TRACE(c.profile);
        open(c.profile);
        EXPECT_EQ(to_hex(raw(hex("00FD008400"))), c.has);
        EXPECT_EQ(sw_of(raw(hex("00FD000000"))), 0x6A86u);
        ASSERT_EQ(authenticate(), 0x9000u);
        ASSERT_EQ(sw_of(generate(0x9E, piv::algo::ECCP256)), 0x9000u);
        EXPECT_EQ(sw(0xED, 0x00, 0x9E, hex("BC0102")), c.policy_sw);
        EXPECT_EQ(sw(0xEB, 0x00, 0x1E), c.policy_sw);
        EXPECT_EQ(sw_of(generate(0x9A, piv::algo::ECCP256, hex("BC0103"))),
                  c.policy_sw == 0x9000 ? 0x9000u : 0x6A80u);
    }
    open("full");
    ASSERT_EQ(authenticate(), 0x9000u);
    ASSERT_EQ(sw_of(generate(0x9E, piv::algo::ECCP256, hex("BC0102"))), 0x9000u);
    ASSERT_EQ(sw_of(generate(0x9D, piv::algo::ECCP256, hex("AA0101BC0103"))), 0x9000u);
    EXPECT_EQ(sw(0xED, 0x00, 0x9A, hex("BC0102")), 0x6A88u);  // empty slot
    EXPECT_EQ(sw(0xED, 0x00, 0x9E, hex("BC0104")), 0x6A80u);
    EXPECT_EQ(sw(0xEB, 0x00, 0x3C), 0x9000u);
    const Bytes digest(32, 9);
    EXPECT_EQ(sw_of(sign(0x9E, piv::algo::ECCP256, digest)), 0x9000u);
    EXPECT_EQ(sw_of(sign(0x9D, piv::algo::ECCP256, digest)), 0x9000u);  // match cached for 60 s
    key_->set_touch(false);                                             // the finger is not there
    EXPECT_EQ(sw_of(sign(0x9E, piv::algo::ECCP256, digest)), 0x6982u);
    EXPECT_EQ(sw_of(sign(0x9D, piv::algo::ECCP256, digest)), 0x9000u);  // still cached
    EXPECT_EQ(sw(0xED, 0x00, 0x9E, hex("BC0101")), 0x6982u);
    EXPECT_EQ(sw(0xEB, 0x00, 0x00), 0x6982u);
    key_->set_touch(true);
    EXPECT_EQ(sw(0xED, 0x00, 0x9E, hex("BC0101")), 0x9000u);
    key_->set_touch(false);
    EXPECT_EQ(sw_of(sign(0x9E, piv::algo::ECCP256, digest)), 0x9000u);  // policy now never
}

}  // namespace
}  // namespace qz::sim
