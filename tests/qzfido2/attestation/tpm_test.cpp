// TPMS_ATTEST and TPMT_PUBLIC parsing, the parameter rules and the derived key and name.
#include <gtest/gtest.h>

#include <openssl/core_names.h>

#include "qzfido2/attestation/tpm.hpp"
#include "statements.hpp"

namespace qzfido2::attestation::test {
namespace {

/// The message of the exception `f` throws ("" when none).
template <class F>
std::string error_of(F&& f) {
    // Only exceptions derived from std::exception are caught; any other throw leaves the test. An
    // empty result means `f` returned normally, so the tables below use "" for "parses".
    try {
        f();
    } catch (const std::exception& e) { return e.what(); }
    return "";
}

// A TPMT_PUBLIC for an ECC key: type 0x0023, nameAlg 0x000B, the given attribute word, symmetric,
// scheme and curve. The default coordinates of 32 bytes of 1 and of 2 give the off-curve point
// used at the end of the ECC test.
Bytes ecc_area(uint32_t attrs, uint16_t symmetric, uint16_t scheme, uint16_t curve,
               const Bytes& x = Bytes(32, 1), const Bytes& y = Bytes(32, 2)) {
    Bytes a = cat(cat(be(0x0023, 2), be(0x000B, 2)), be(attrs, 4));
    // authPolicy is empty here, where pub_area_for puts a 32-byte digest; the parser must accept
    // both.
    a = cat(a, tpm2b(Bytes{}));
    a = cat(a, cat(cat(be(symmetric, 2), be(scheme, 2)), cat(be(curve, 2), be(0x0010, 2))));
    return cat(cat(a, tpm2b(x)), tpm2b(y));
}

Bytes rsa_area(uint32_t attrs, uint16_t symmetric, uint16_t scheme, uint32_t exponent,
               const Bytes& modulus) {
    Bytes a = cat(cat(be(0x0001, 2), be(0x000B, 2)), be(attrs, 4));
    a = cat(a, tpm2b(Bytes{}));
    a = cat(a, cat(cat(be(symmetric, 2), be(scheme, 2)), cat(be(2048, 2), be(exponent, 4))));
    return cat(a, tpm2b(modulus));
}

constexpr uint32_t SIGN = TpmObjectAttributes::SIGN_ENCRYPT;
constexpr uint32_t RESTRICTED = TpmObjectAttributes::RESTRICTED;
constexpr uint32_t DECRYPT = TpmObjectAttributes::DECRYPT;

TEST(TpmAttest, ParsesAndRefusesBadFields) {
    const Bytes name = cat(be(0x000B, 2), Bytes(32, 9));
    // safe defaults to 1. The fields after extraData are fixed by cert_info_for: clock 123456,
    // resetCount 3, restartCount 1, firmware 0x0001000200030004.
    const Bytes good = cert_info_for(Bytes(32, 7), name);
    const auto f = TpmAttestationFormat::parse(good);
    EXPECT_EQ(f.data, Bytes(32, 7));
    EXPECT_EQ(f.attested.name, name);
    EXPECT_EQ(f.clock_info.clock, 123456u);
    EXPECT_EQ(f.clock_info.reset_count, 3u);
    EXPECT_TRUE(f.clock_info.safe);
    EXPECT_EQ(f.firmware_version, 0x0001000200030004u);
    EXPECT_NO_THROW(TpmAttestationFormat::parse(cat(good, Bytes{1, 2})));  // tail not examined

    // Bytes 0-3 are the magic and bytes 4-5 the type 0x8017. Setting byte 5 gives 0x8014, which
    // must be refused.
    Bytes type = good;
    type[5] = 0x14;
    EXPECT_EQ(error_of([&] { TpmAttestationFormat::parse(type); }),
              "tpmi_st_attest field is invalid");
    // safe is read as relying parties read it: any non-zero byte is YES (the WebAuthn test
    // vector's certInfo has 0x33 there).
    for (uint8_t safe : {0x00, 0x02, 0x33}) {
        const auto f2 = TpmAttestationFormat::parse(cert_info_for(Bytes(32, 7), name, safe));
        EXPECT_EQ(f2.clock_info.safe, safe != 0) << int(safe);
    }
    // good is 173 bytes: magic 4, type 2, qualifiedSigner 2+34, extraData 2+32, clock 8, counts 8,
    // safe 1, firmware 8, name 2+34, extra digest 2+34. Cut 10 lands inside qualifiedSigner, 50
    // inside extraData, and size-1 inside the last TPM2B. Each prefix must fail on length, not
    // read past the end.
    for (size_t cut : {size_t{0}, size_t{3}, size_t{10}, size_t{50}, good.size() - 1}) {
        SCOPED_TRACE(cut);
        EXPECT_NE(error_of([&] {
                      TpmAttestationFormat::parse(std::span(good).first(cut));
                  }).find("Not enough data"),
                  std::string::npos);
    }
    // Byte 6 is the high byte of qualifiedSigner's length 0x0022. 0xFF there claims 65314 bytes of
    // a 173-byte buffer.
    Bytes long_name = good;
    long_name[6] = 0xFF;  // qualifiedSigner claims 0xFF22 bytes
    EXPECT_NE(error_of([&] { TpmAttestationFormat::parse(long_name); }).find("Not enough data"),
              std::string::npos);
}

TEST(TpmPublic, EccAreaKeepsCoordinatesApartAndNamesItself) {
    const PkeyPtr key = shared_key(KeyType::P256, 30);
    // A real P-256 area whose coordinates both parse and form a key, unlike ecc_area's defaults.
    const Bytes area = pub_area_for(key);
    const auto p = TpmPublicFormat::parse(area);
    // std::get throws if `unique` holds something other than an ECC point, which fails the test.
    const auto& point = std::get<TpmsEccPoint>(p.unique);
    EXPECT_NE(point.x, point.y);
    const Bytes full = point_of(key);
    // point_of returns 0x04 ‖ x ‖ y, 65 bytes for P-256. So x is bytes 1-32 and y bytes 33-64.
    EXPECT_EQ(point.x, Bytes(full.begin() + 1, full.begin() + 33));
    EXPECT_EQ(point.y, Bytes(full.begin() + 33, full.end()));
    EXPECT_EQ(EVP_PKEY_eq(p.public_key().get(), key.get()), 1);
    const Bytes n = p.name();
    // The name is the 2-byte nameAlg followed by the SHA-256 of the whole area: 2 + 32 = 34.
    ASSERT_EQ(n.size(), 34u);
    EXPECT_EQ(n, cat(Bytes{0x00, 0x0B}, sha256(area)));
    EXPECT_EQ(p.data, area);

    EXPECT_EQ(error_of([&] { TpmPublicFormat::parse(cat(area, Bytes{0})); }),
              "there should not be any data left in buffer");
    EXPECT_EQ(error_of([&] { TpmPublicFormat::parse(ecc_area(SIGN, 0x0006, 0x0010, 3)); }),
              "symmetric is expected to be NULL");
    EXPECT_EQ(error_of([&] { TpmPublicFormat::parse(ecc_area(SIGN, 0x0010, 0x0018, 3)); }),
              "scheme is expected to be NULL");
    // Curves 0x10 and 0 pass parsing and fail only when a key is built. 0x0099 fails already in
    // parse; only that it fails is checked.
    const auto bn = TpmPublicFormat::parse(ecc_area(SIGN, 0x0010, 0x0010, 0x10));
    EXPECT_EQ(error_of([&] { bn.public_key(); }), "curve is not supported");
    const auto none = TpmPublicFormat::parse(ecc_area(SIGN, 0x0010, 0x0010, 0));
    EXPECT_EQ(error_of([&] { none.public_key(); }), "No such curve");
    EXPECT_FALSE(
        error_of([&] { TpmPublicFormat::parse(ecc_area(SIGN, 0x0010, 0x0010, 0x0099)); }).empty());
    // A point off the curve is not a key.
    const auto off = TpmPublicFormat::parse(ecc_area(SIGN, 0x0010, 0x0010, 3));
    EXPECT_FALSE(error_of([&] { off.public_key(); }).empty());
}

TEST(TpmPublic, AttributesAndRsaSchemes) {
    // The refusal names the attribute word in hex: here 1 gives "0x1".
    EXPECT_EQ(error_of([&] { TpmPublicFormat::parse(ecc_area(1, 0x0010, 0x0010, 3)); }),
              "attributes is not formated correctly: 0x1");
    // BN_bn2bin writes the modulus big-endian with no leading zeros; its length comes from
    // BN_num_bytes.
    const Bytes modulus = [] {
        BIGNUM* n = nullptr;
        EVP_PKEY_get_bn_param(shared_key(KeyType::RSA2048, 31).get(), OSSL_PKEY_PARAM_RSA_N, &n);
        Bytes m(static_cast<size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, m.data());
        BN_free(n);
        return m;
    }();
    // Exponent 0 still yields a key equal to the generated one, and the parsed field stays 0.
    const auto rsa = TpmPublicFormat::parse(rsa_area(SIGN, 0x0010, 0x0010, 0, modulus));
    EXPECT_EQ(std::get<TpmsRsaParms>(rsa.parameters).exponent, 0u);
    EXPECT_EQ(EVP_PKEY_eq(rsa.public_key().get(), shared_key(KeyType::RSA2048, 31).get()), 1);
    // 2049 bytes of 0xFF pass parsing although keyBits says 2048; only public_key() refuses them.
    const auto huge = TpmPublicFormat::parse(rsa_area(SIGN, 0x0010, 0x0010, 0, Bytes(2049, 0xFF)));
    EXPECT_EQ(error_of([&] { huge.public_key(); }), "RSA modulus is too large");

    struct Row {
        uint32_t attrs;
        uint16_t symmetric, scheme;
        const char* error;  // "" when it parses
    };
    const char* unrestricted_sign = "key is an unrestricted signing key, scheme is expected to be "
                                    "TPM_ALG_RSAPSS, TPM_ALG_RSASSA, or TPM_ALG_NULL";
    const char* restricted_sign = "key is a restricted signing key, scheme is expected to be "
                                  "TPM_ALG_RSAPSS, or TPM_ALG_RSASSA";
    const char* unrestricted_decrypt = "key is an unrestricted decryption key, scheme is expected "
                                       "to be TPM_ALG_RSAES, TPM_ALG_OAEP, or TPM_ALG_NULL";
    const char* restricted_decrypt = "key is an restricted decryption key, scheme is expected to "
                                     "be TPM_ALG_NULL";
    // For each key kind, one row shows an accepted scheme and one a refused scheme, each with the
    // expected message. A non-NULL symmetric is refused for an unrestricted signing key, but it is
    // accepted for a restricted decryption key.
    for (const Row& r : std::vector<Row>{
             {SIGN, 0x0010, 0x0014, ""},
             {SIGN, 0x0010, 0x0017, unrestricted_sign},
             {SIGN, 0x0006, 0x0014, "symmetric is expected to be NULL"},
             {SIGN | RESTRICTED, 0x0010, 0x0016, ""},
             {SIGN | RESTRICTED, 0x0010, 0x0010, restricted_sign},
             {DECRYPT, 0x0010, 0x0017, ""},
             {DECRYPT, 0x0010, 0x0014, unrestricted_decrypt},
             {DECRYPT | RESTRICTED, 0x0006, 0x0010, ""},
             {DECRYPT | RESTRICTED, 0x0006, 0x0017, restricted_decrypt},
             {0, 0x0010, 0x1234, ""},  // neither signing nor decryption: any scheme
         }) {
        // Both traces are needed to tell which row failed, since several rows share attributes or
        // scheme.
        SCOPED_TRACE(r.attrs);
        SCOPED_TRACE(r.scheme);
        EXPECT_EQ(error_of([&] {
                      TpmPublicFormat::parse(rsa_area(r.attrs, r.symmetric, r.scheme, 0, modulus));
                  }),
                  r.error);
    }
}

}  // namespace
}  // namespace qzfido2::attestation::test
