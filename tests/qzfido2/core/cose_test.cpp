// COSE keys: class selection, building from OpenSSL keys, and signature verification.
#include "qzfido2/cose.hpp"

#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "test_bytes.hpp"

using namespace qzfido2;
using namespace qzfido2::cose;

namespace {

// Owning handle for OpenSSL keys.
struct PkeyFree {
    // Deleter that frees an OpenSSL key when its Pkey goes out of scope.
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// param names the curve for EC, bits sets the RSA size, and neither is needed for Ed25519. A null
// key from OpenSSL becomes an exception.
Pkey generate(const char* type, const char* param = nullptr, unsigned bits = 0) {
    EVP_PKEY* k = nullptr;
    if (param)
        k = EVP_PKEY_Q_keygen(nullptr, nullptr, type, param);
    else if (bits)
        k = EVP_PKEY_Q_keygen(nullptr, nullptr, type, static_cast<size_t>(bits));
    else
        k = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    if (!k) throw std::runtime_error("keygen failed");
    return Pkey(k);
}

// Signs with OpenSSL; `pss` selects RSA-PSS with MGF1 over `md` and salt length `salt`.
Bytes sign(EVP_PKEY* key, const EVP_MD* md, const Bytes& msg, bool pss = false,
           int salt = RSA_PSS_SALTLEN_MAX) {
    // The first EVP_DigestSign with a null buffer only reports the largest signature size. The
    // second call signs, and resize trims to the real length, which for DER ECDSA signatures can
    // be shorter.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EXPECT_EQ(EVP_DigestSignInit(ctx, &pctx, md, nullptr, key), 1);
    if (pss) {
        // The PSS settings go on the context that EVP_DigestSignInit returned, which is why pctx
        // is captured there.
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt);
    }
    size_t len = 0;
    EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size());
    Bytes sig(len);
    EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()), 1);
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
}

// A key class with the OpenSSL key and digest that sign for it.
struct SchemeCase {
    // salt is read only when pss is set.
    const char* name;
    const KeyClass& cls;
    EVP_PKEY* key;
    const EVP_MD* md;
    bool pss;
    int salt = RSA_PSS_SALTLEN_MAX;
};

// One key per type is enough; RSA generation is the slow part.
class CoseVerify : public ::testing::Test {
protected:
    // Keys are made once for the whole suite and held as raw pointers. TearDownTestSuite frees
    // them.
    static void SetUpTestSuite() {
        ec = generate("EC", "P-256").release();
        ec384 = generate("EC", "P-384").release();
        ec521 = generate("EC", "P-521").release();
        rsa = generate("RSA", nullptr, 2048).release();
        ed = generate("ED25519").release();
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(ec);
        EVP_PKEY_free(ec384);
        EVP_PKEY_free(ec521);
        EVP_PKEY_free(rsa);
        EVP_PKEY_free(ed);
    }
    static inline EVP_PKEY* ec = nullptr;
    static inline EVP_PKEY* ec384 = nullptr;
    static inline EVP_PKEY* ec521 = nullptr;
    static inline EVP_PKEY* rsa = nullptr;
    static inline EVP_PKEY* ed = nullptr;
};

TEST_F(CoseVerify, EveryClassVerifiesItsSchemeAndRejectsTampering) {
    // EdDSA passes a null digest because Ed25519 signs the message itself. PS256 is tried with
    // both the maximum salt and a salt equal to the digest length, and both must verify.
    const SchemeCase cases[] = {
        {"ES256", ES256::CLASS, ec, EVP_sha256(), false},
        {"RS256", RS256::CLASS, rsa, EVP_sha256(), false},
        {"PS256", PS256::CLASS, rsa, EVP_sha256(), true},
        {"PS256, RFC 8230 salt", PS256::CLASS, rsa, EVP_sha256(), true, RSA_PSS_SALTLEN_DIGEST},
        {"RS1", RS1::CLASS, rsa, EVP_sha1(), false},
        {"EdDSA", EdDSA::CLASS, ed, nullptr, false},
        {"ES384", ES384::CLASS, ec384, EVP_sha384(), false},
        {"ES512", ES512::CLASS, ec521, EVP_sha512(), false},
        {"RS384", RS384::CLASS, rsa, EVP_sha384(), false},
        {"RS512", RS512::CLASS, rsa, EVP_sha512(), false},
        {"PS384", PS384::CLASS, rsa, EVP_sha384(), true, RSA_PSS_SALTLEN_DIGEST},
        {"PS512", PS512::CLASS, rsa, EVP_sha512(), true, RSA_PSS_SALTLEN_DIGEST},
    };
    const Bytes msg = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a key from the OpenSSL key, checks that label 3 carries the class's
        // algorithm, and checks that the key parses back to the same class. It then checks that
        // the signature verifies, and fails once the message or the signature's last byte changes.
        const auto key = c.cls.from_cryptography_key(c.key);
        EXPECT_EQ(&key->key_class(), &c.cls);
        EXPECT_EQ(key->at(3), cbor::Value(*c.cls.algorithm));
        // The map survives a CBOR round trip and parses back to the same class.
        const auto parsed = CoseKey::parse(cbor::decode(cbor::encode(key->to_cbor())));
        EXPECT_EQ(&parsed->key_class(), &c.cls);
        Bytes sig = sign(c.key, c.md, msg, c.pss, c.salt);
        EXPECT_NO_THROW(parsed->verify(msg, sig));
        Bytes other = msg;
        other[0] ^= 1;
        EXPECT_THROW(parsed->verify(other, sig), InvalidSignature);
        sig.back() ^= 1;
        EXPECT_THROW(parsed->verify(msg, sig), InvalidSignature);
    }
}

// A PKCS#1 v1.5 SHA-256 signature fails under PSS, under SHA-1 and under SHA-384, and a P-384
// signature fails under an ES256 key.
TEST_F(CoseVerify, SchemesAreNotInterchangeable) {
    const Bytes msg = {1, 2, 3};
    const Bytes pkcs1 = sign(rsa, EVP_sha256(), msg);
    EXPECT_THROW(PS256::from_cryptography_key(rsa)->verify(msg, pkcs1), InvalidSignature);
    EXPECT_THROW(RS1::from_cryptography_key(rsa)->verify(msg, pkcs1), InvalidSignature);
    EXPECT_THROW(RS384::from_cryptography_key(rsa)->verify(msg, pkcs1), InvalidSignature);
    const Bytes es384 = sign(ec384, EVP_sha384(), msg);
    EXPECT_THROW(ES256::from_cryptography_key(ec)->verify(msg, es384), InvalidSignature);
    // Each ECDSA class takes only keys on its own curve.
    EXPECT_THROW(ES384::from_cryptography_key(ec), std::runtime_error);
    EXPECT_THROW(ES512::from_cryptography_key(ec384), std::runtime_error);
    // P-521 coordinates are 66 bytes, since (521 + 7) / 8 = 66, and P-384 is COSE curve 2.
    EXPECT_EQ(ES512::from_cryptography_key(ec521)->at(-2).as_bytes().size(), 66u);
    EXPECT_EQ(ES384::from_cryptography_key(ec384)->at(-1), cbor::Value(2));
}

// kty 2 (EC2), crv 1 (P-256), and 32-byte coordinates. The encoding starts a5 for five pairs, then
// 01 02, 03 26 (alg -7), 20 01 (crv 1) and 21 (label -2).
TEST_F(CoseVerify, Es256MapHasFixedWidthCoordinates) {
    const auto key = ES256::from_cryptography_key(ec);
    EXPECT_EQ(key->at(1), cbor::Value(2));
    EXPECT_EQ(key->at(-1), cbor::Value(1));
    EXPECT_EQ(key->at(-2).as_bytes().size(), 32u);
    EXPECT_EQ(key->at(-3).as_bytes().size(), 32u);
    const Bytes enc = cbor::encode(key->to_cbor());
    EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 8), qztest::hx("a5 0102 0326 2001 21"));
    // The same point through the CTAP1 form.
    Bytes point{0x04};
    for (int label : {-2, -3}) {
        const Bytes& c = key->at(label).as_bytes();
        point.insert(point.end(), c.begin(), c.end());
    }
    EXPECT_EQ(ES256::from_ctap1(point)->map(), key->map());
    // A 64-byte input is not accepted as a point.
    EXPECT_THROW(ES256::from_ctap1(Bytes(64, 4)), std::runtime_error);
}

// Setting crv to 2 under ES256 must throw "Unsupported elliptic curve" before any signature is
// looked at.
TEST_F(CoseVerify, WrongCurveFailsBeforeSignatureCheck) {
    cbor::Map m = ES256::from_cryptography_key(ec)->map();
    for (auto& [k, v] : m)
        if (k == cbor::Value(-1)) v = 2;
    try {
        ES256(m).verify(Bytes{1}, Bytes{2});
        FAIL();
    } catch (const InvalidSignature&) {
        FAIL() << "signature checked first";
    } catch (const std::runtime_error& e) { EXPECT_STREQ(e.what(), "Unsupported elliptic curve"); }
    cbor::Map okp = EdDSA::from_cryptography_key(ed)->map();
    // Changing the third entry of the EdDSA map to 7 must also make verify throw a runtime_error.
    okp[2].second = 7;
    EXPECT_THROW(EdDSA(okp).verify(Bytes{1}, Bytes(64)), std::runtime_error);
}

// Cases: a point of all-0x01 coordinates, a 31-byte x, a missing y, and an RS256 key with an empty
// modulus. Each must throw a runtime_error from building or verifying.
TEST(Cose, MalformedKeysFailWhenBuilt) {
    const Bytes sig(64, 1), msg{1};
    // A point that is not on the curve, wrong lengths, a missing coordinate.
    EXPECT_THROW(ES256(cbor::Map{{1, 2}, {3, -7}, {-1, 1}, {-2, Bytes(32, 1)}, {-3, Bytes(32, 1)}})
                     .verify(msg, sig),
                 std::runtime_error);
    EXPECT_THROW(ES256(cbor::Map{{1, 2}, {3, -7}, {-1, 1}, {-2, Bytes(31, 1)}, {-3, Bytes(32, 1)}})
                     .verify(msg, sig),
                 std::runtime_error);
    EXPECT_THROW(ES256(cbor::Map{{1, 2}, {3, -7}, {-1, 1}, {-2, Bytes(32, 1)}}).verify(msg, sig),
                 std::runtime_error);
    EXPECT_THROW(
        RS256(cbor::Map{{1, 3}, {3, -257}, {-1, Bytes{}}, {-2, Bytes{1, 0, 1}}}).verify(msg, sig),
        std::runtime_error);
}

// parse chooses the class from label 3 alone. An unknown number such as -25, or a text alg, gives
// UnsupportedKey, while a missing alg or alg 0 is an error.
TEST(Cose, ParseSelectsClassByAlgorithm) {
    const struct {
        cbor::Value alg;
        std::string_view cls;
    } cases[] = {{-7, "ES256"},
                 {-8, "EdDSA"},
                 {-37, "PS256"},
                 {-38, "PS384"},
                 {-39, "PS512"},
                 {-35, "ES384"},
                 {-36, "ES512"},
                 {-258, "RS384"},
                 {-259, "RS512"},
                 {-257, "RS256"},
                 {-65535, "RS1"},
                 {-25, "UnsupportedKey"},
                 {"ES256", "UnsupportedKey"}};
    for (const auto& c : cases) {
        const auto key = CoseKey::parse(cbor::Map{{1, 2}, {3, c.alg}, {-1, 1}});
        EXPECT_EQ(key->key_class().name, c.cls) << c.alg.to_string();
    }
    for (const cbor::Map& bad : {cbor::Map{{1, 2}}, cbor::Map{{1, 2}, {3, 0}}}) {
        try {
            CoseKey::parse(bad);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "COSE alg identifier must be provided.");
        }
    }
}

// supported_algorithms lists only -7, -8, -37 and -257, though for_alg and parse also select other
// classes such as RS1. UnsupportedKey throws on both verify and creation.
TEST(Cose, ClassLookupsAndUnsupportedOperations) {
    EXPECT_EQ(&CoseKey::for_alg(-7), &ES256::CLASS);
    EXPECT_EQ(&CoseKey::for_alg(-999), &UnsupportedKey::CLASS);
    EXPECT_EQ(&CoseKey::for_name("PS256"), &PS256::CLASS);
    EXPECT_EQ(&CoseKey::for_name("RS1"), &RS1::CLASS);
    EXPECT_EQ(&CoseKey::for_name("HS256"), &UnsupportedKey::CLASS);
    EXPECT_EQ(CoseKey::supported_algorithms(), (std::vector<int64_t>{-7, -8, -37, -257}));
    try {
        UnsupportedKey(cbor::Map{{3, -25}}).verify(Bytes{1}, Bytes{1});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Signature verification not supported.");
    }
    try {
        UnsupportedKey::CLASS.from_cryptography_key(nullptr);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Creation from cryptography not supported.");
    }
}

}  // namespace
