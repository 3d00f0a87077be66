// The `piv` key and certificate commands against scripted and software cards: generating
// and importing keys, storing and reading certificates, and that refusals, broken answers
// and bad files are never taken for success.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "card.hpp"
#include "on_card.hpp"

namespace piv_test {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory under the system temp path, emptied first and removed again in
// TearDown.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep concurrent runs and different tests from sharing a
        // directory.
        dir = fs::temp_directory_path() /
              ("piv_test_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // The whole file is read as bytes; a missing file reads as an empty string, which the guard
    // test relies on.
    static std::string slurp(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    static void write(const fs::path& p, const std::string& text) {
        // An existing file is truncated before the text is written.
        std::ofstream(p, std::ios::binary) << text;
    }
    fs::path dir;
};

// ------------------------------------------------------------------ keys

class PivKeys : public TempDir {};

TEST_F(PivKeys, GenerateWritesAVerifiablePublicKey) {
    // For each algorithm, the PEM written to the file must be the same key the soft card holds in
    // slot 9A; EVP_PKEY_eq gives 1 only for equal keys.
    for (auto algo : {piv::RSA1024, piv::RSA2048, piv::ECCP256, piv::ECCP384}) {
        SoftCard card;
        OnCard r(card);
        const fs::path out = dir / "pub.pem";
        piv::GenerateKeyOptions o{
            .slot = 0x9A, .public_key_path = out, .auth = good_auth(), .algorithm = algo};
        ASSERT_EQ(repr(piv::generate_key(r.s, o)), "{'SW': '9000'}") << piv::algo_name(algo);
        EXPECT_EQ(r.printed, std::vector<std::string>{"{'SW': '9000'}"});
        const std::string pem = slurp(out);
        qorvan::PKey pub = qorvan::parse_pem_public_key(Bytes(pem.begin(), pem.end()));
        EXPECT_EQ(EVP_PKEY_eq(pub.get(), card.keys.at(0x9A).get()), 1) << piv::algo_name(algo);
        // The request is 00 47 00 9A with Lc 05 and the template AC 03 80 01, followed by the
        // algorithm byte.
        EXPECT_EQ(card.with_ins(piv::GENERATE_ASYMMETRIC).front(),
                  "0047009A05AC038001" + hex(Bytes{algo}));
    }
}

TEST_F(PivKeys, GenerateRequestCarriesPolicies) {
    SoftCard card;
    OnCard r(card);
    piv::GenerateKeyOptions o{.slot = 0x9A,
                              .public_key_path = dir / "k",
                              .auth = good_auth(),
                              .pin_policy = piv::PIN_NEVER,
                              .bio_policy = piv::BIO_CACHED};
    piv::generate_key(r.s, o);
    // With no algorithm given the 80 tag carries 07; PIN_NEVER adds AA 01 01 and BIO_CACHED adds
    // BC 01 03. That is 9 template bytes under AC, and Lc 0B = 11.
    EXPECT_EQ(card.with_ins(piv::GENERATE_ASYMMETRIC).front(), "004700"
                                                               "9A"
                                                               "0B"
                                                               "AC09800107AA0101BC0103");
}

TEST_F(PivKeys, GenerateGuardsTheOutputFile) {
    const fs::path existing = dir / "existing.pem", link = dir / "link.pem",
                   target = dir / "target";
    write(existing, "keep me");
    write(target, "keep me too");
    fs::create_symlink(target, link);
    struct Case {
        const char* what;
        fs::path path;
        std::uint32_t gen_sw;
        bool generate_sent;
        std::string record;
    };
    const Case cases[] = {
        {"directory missing", dir / "no" / "such.pem", 0x9000, false, ""},
        {"a link", link, 0x9000, false, ""},
        {"refused generation keeps the old file", existing, 0x6A80, true,
         kErr + "'Generated key failed.'}"},
        {"refused generation leaves no new file", dir / "new.pem", 0x6A80, true,
         kErr + "'Generated key failed.'}"},
        {"truncated answer", dir / "new.pem", 0x9000, true, ""},
    };
    for (const auto& c : cases) {
        SoftCard card;
        auto soft = card.script;
        // Generation still runs on the soft card. Its answer is then either replaced by the case's
        // refusal or cut short by ten bytes.
        card.script = [&](const Bytes& a) {
            if (a[1] != piv::GENERATE_ASYMMETRIC) return soft(a);
            auto ans = soft(a);
            if (c.gen_sw != 0x9000) return ScriptedCard::Answer{{}, c.gen_sw};
            ans.data.resize(ans.data.size() - 10);
            return ans;
        };
        OnCard r(card);
        piv::GenerateKeyOptions o{.slot = 0x9A, .public_key_path = c.path, .auth = good_auth()};
        const std::string rec = repr(piv::generate_key(r.s, o));
        // rfind(kErr, 0) == 0 checks that the record starts with kErr; an empty record field means
        // only this prefix is checked.
        EXPECT_EQ(rec.rfind(kErr, 0), 0u) << c.what << ": " << rec;
        if (!c.record.empty()) { EXPECT_EQ(rec, c.record) << c.what; }
        EXPECT_EQ(!card.with_ins(piv::GENERATE_ASYMMETRIC).empty(), c.generate_sent) << c.what;
        EXPECT_EQ(slurp(existing), "keep me") << c.what;
        EXPECT_EQ(slurp(target), "keep me too") << c.what;
        EXPECT_FALSE(fs::exists(dir / "new.pem")) << c.what;
    }
}

TEST(PivKeysImport, ImportLayoutAndRefusals) {
    SoftCard card;
    OnCard r(card);
    qorvan::PKey rsa = piv::dummy_key(piv::RSA2048);
    qorvan::PKey ec = piv::dummy_key(piv::ECCP256);
    // This serializes an unencrypted PEM private key through a memory BIO into Bytes.
    auto pem_of = [](EVP_PKEY* k) {
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
        char* p = nullptr;
        const long n = BIO_get_mem_data(b, &p);
        Bytes out(p, p + n);
        BIO_free(b);
        return out;
    };
    piv::ImportKeyOptions o{.slot = 0x9A, .key_file = pem_of(rsa.get()), .auth = good_auth()};
    EXPECT_EQ(repr(piv::import_key(r.s, o)), "{'SW': '9000'}");
    const auto imports = card.with_ins(piv::IMPORT_KEY);
    // The RSA-2048 key goes out in three pieces: two chained (CLA 10) with 255 bytes each and a
    // last one of 0x91 = 145 bytes, so 655 bytes in all, with P2 9A.
    ASSERT_EQ(imports.size(), 3u);
    EXPECT_EQ(imports[0].substr(0, 10), "10E3079AFF");
    EXPECT_EQ(imports[1].substr(0, 10), "10E3079AFF");
    EXPECT_EQ(imports[2].substr(0, 10), "00E3079A91");

    // Refusals are never reported as success.
    SoftCard refusing;
    auto soft = refusing.script;
    // Only IMPORT_KEY is refused; VERIFY and AUTHENTICATE still succeed on the soft card, so the
    // record must be the 6A80 refusal.
    refusing.script = [&](const Bytes& a) {
        return a[1] == piv::IMPORT_KEY ? ScriptedCard::Answer{{}, 0x6A80} : soft(a);
    };
    OnCard rr(refusing);
    o.key_file = pem_of(ec.get());
    EXPECT_EQ(repr(piv::import_key(rr.s, o)), repr(qorvan::SW::get_info(0x6A80)));

    SoftCard other;
    OnCard ro(other);
    // A wrong PIN gives the 6982 authentication record as shown.
    o.auth.pin = "000000";
    EXPECT_EQ(repr(piv::import_key(ro.s, o)), "{'SW': '6982', 'INFO': 'Authenticate  failed'}");
    o.auth = good_auth();
    // An empty key file gives the 6982 'Wrong password.' record.
    o.key_file = Bytes{};
    EXPECT_EQ(repr(piv::import_key(ro.s, o)), "{'SW': '6982', 'INFO': 'Wrong password.'}");
    // A key file whose key derivation is beyond the bound says so (not "Wrong password.").
    X509_SIG* sig = X509_SIG_new();
    X509_ALGOR* alg = nullptr;
    X509_SIG_getm(sig, &alg, nullptr);
    unsigned char salt[8] = {};
    X509_ALGOR* costly = PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 50'000'000, salt, sizeof salt,
                                           nullptr, NID_hmacWithSHA256);
    // The OID and parameter sequence are duplicated into the signature's algorithm, so costly can
    // be freed right after.
    X509_ALGOR_set0(alg, OBJ_dup(costly->algorithm), V_ASN1_SEQUENCE,
                    ASN1_STRING_dup(costly->parameter->value.sequence));
    X509_ALGOR_free(costly);
    unsigned char* der = nullptr;
    const int der_len = i2d_X509_SIG(sig, &der);
    o.key_file = Bytes(der, der + der_len);
    OPENSSL_free(der);
    X509_SIG_free(sig);
    // A password is set so the import gets as far as key derivation instead of stopping for want
    // of a password.
    o.password = "secret";
    EXPECT_EQ(repr(piv::import_key(ro.s, o)),
              kErr + "'Key derivation of the file asks for too many iterations (more than "
                     "10000000).'}");
    // A P-521 key parses but is not among the card's algorithms, so it gets the unsupported-type
    // record.
    o.password.reset();
    qorvan::PKey big(EVP_EC_gen("P-521"));
    o.key_file = pem_of(big.get());
    EXPECT_EQ(repr(piv::import_key(ro.s, o)), kErr + "'Unsupported key type: EC secp521r1'}");
    // None of the refused imports on this card sent IMPORT_KEY.
    EXPECT_TRUE(other.with_ins(piv::IMPORT_KEY).empty());
}

// ------------------------------------------------------------------ certificates

class PivCerts : public TempDir {
protected:
    /// Generates a key in 9A of `card` and returns its public key as PEM.
    Bytes generate(SoftCard& card, std::uint8_t algo) {
        // The generation result is not checked; if it failed, the file would be missing and the
        // returned bytes empty.
        OnCard r(card);
        const fs::path out = dir / "pub.pem";
        piv::generate_key(
            r.s, {.slot = 0x9A, .public_key_path = out, .auth = good_auth(), .algorithm = algo});
        const std::string pem = slurp(out);
        return Bytes(pem.begin(), pem.end());
    }
};

// For RSA-1024 and P-384, a certificate stored in 9A must read back with the given subject as both
// issuer and subject. Exported as DER, it must verify with the soft card's key.
TEST_F(PivCerts, SelfSignedCertificateIsStoredAndReadBack) {
    for (auto algo : {piv::RSA1024, piv::ECCP384}) {
        SoftCard card;
        const Bytes pub = generate(card, algo);
        OnCard r(card);
        piv::SignedObjectOptions o{.slot = 0x9A,
                                   .public_key_file = pub,
                                   .auth = good_auth(),
                                   .subject = "my key",
                                   .valid_days = 10};
        ASSERT_EQ(repr(piv::generate_certificate(r.s, o)), "{'SW': '9000'}");
        // generate_certificate prints two 9000 records for this one command.
        EXPECT_EQ(r.printed, (std::vector<std::string>{"{'SW': '9000'}", "{'SW': '9000'}"}));
        const Record rec = piv::read_object(r.s, 0x9A);
        EXPECT_EQ(rec.at("SW"), qorvan::Value("9000"));
        const auto& d = rec.at("DATA").as_list().at(0).as_map();
        EXPECT_EQ(d.at("ISSUER"), qorvan::Value("my key"));
        EXPECT_EQ(d.at("SBJECT"), qorvan::Value("my key"));
        EXPECT_EQ(d.at("VALIDITY").as_text().size(), 21u);

        const fs::path der = dir / "cert.der";
        // The flag passed as true gives a DER file here, since the bytes are parsed with d2i_X509.
        EXPECT_EQ(repr(piv::export_certificate(r.s, 0x9A, der, true)), "{'SW': '9000'}");
        const std::string bytes = slurp(der);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
        qorvan::Cert cert(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
        ASSERT_TRUE(cert);
        EXPECT_EQ(X509_verify(cert.get(), card.keys.at(0x9A).get()), 1);
    }
}

TEST_F(PivCerts, SignatureThatDoesNotVerifyIsNeitherStoredNorWritten) {
    SoftCard card;
    const Bytes pub = generate(card, piv::ECCP256);
    // Flipping the lowest bit of the last signature byte makes the card's signature fail to
    // verify.
    card.tamper = [](Bytes sig) {
        sig[sig.size() - 1] ^= 1;
        return sig;
    };
    OnCard r(card);
    piv::SignedObjectOptions o{.slot = 0x9A,
                               .public_key_file = pub,
                               .auth = good_auth(),
                               .subject = "x",
                               .csr_path = dir / "req.pem"};
    const std::string bad =
        kErr + "\"The card's signature does not verify with the given public key.\"}";
    EXPECT_EQ(repr(piv::generate_certificate(r.s, o)), bad);
    // The bad certificate never reaches the card, and the CSR file is not created.
    EXPECT_TRUE(card.with_ins(piv::PUT_DATA).empty());
    EXPECT_EQ(repr(piv::generate_csr(r.s, o)), bad);
    EXPECT_FALSE(fs::exists(dir / "req.pem"));
    card.tamper = nullptr;
    // With tampering cleared, the same options produce the CSR file.
    EXPECT_EQ(repr(piv::generate_csr(r.s, o)), "{'SW': '9000'}");
    EXPECT_TRUE(fs::exists(dir / "req.pem"));
}

// The scripted card returns a fixed signature, so the written PEM must match the stored request
// byte for byte, for each key-file form.
TEST_F(PivCerts, CsrIsFixedByKeyFileSubjectAndSignature) {
    // Requests written before (openssl-verified): the same public-key file, subject and card
    // signature give the same bytes, for a key whose file is already canonical DER and for
    // ones that are not (compressed point, PKCS#1).
    struct Case {
        const char* what;
        const char* public_key;
        const char* subject;
        const char* signature;
        const char* csr;
    };
    const Case cases[] = {
        {"P-256",
         R"(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEq/J7gPHudCHl7bZiEOwY/7Bj4P0S
y35eMIwnTGo/Or/qjXAXnS3PrJIgKkYlpm3gRRV/XMMb+t5NnR4BOpGWig==
-----END PUBLIC KEY-----
)",
         "golden csr",
         "3046022100815A5EC83D8387275AE3FB84610C7A2F985F51F1859003491D9E49B638B919F0022100"
         "C91C803E4BBF8CB937A11795A65B580C3F8459800DF28BAF84015CD7E18E331B",
         R"(-----BEGIN CERTIFICATE REQUEST-----
MIHQMHcCAQAwFTETMBEGA1UEAwwKZ29sZGVuIGNzcjBZMBMGByqGSM49AgEGCCqG
SM49AwEHA0IABKvye4Dx7nQh5e22YhDsGP+wY+D9Est+XjCMJ0xqPzq/6o1wF50t
z6ySICpGJaZt4EUVf1zDG/reTZ0eATqRloqgADAKBggqhkjOPQQDAgNJADBGAiEA
gVpeyD2Dhyda4/uEYQx6L5hfUfGFkANJHZ5Jtji5GfACIQDJHIA+S7+MuTehF5Wm
W1gMP4RZgA3yi6+EAVzX4Y4zGw==
-----END CERTIFICATE REQUEST-----
)"},
        {"P-256, compressed point",
         R"(-----BEGIN PUBLIC KEY-----
MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgACq/J7gPHudCHl7bZiEOwY/7Bj4P0S
y35eMIwnTGo/Or8=
-----END PUBLIC KEY-----
)",
         "compressed",
         "304402203824C5DC4116855789EADDCD856CC111D84F2494E99DA3132A6F570EFDEA2B15022046DF"
         "5419A2C5E0E47DB1CBF2DC86FCC8A967F7BF3D188C7E664E6A9C2D3B8846",
         R"(-----BEGIN CERTIFICATE REQUEST-----
MIGuMFcCAQAwFTETMBEGA1UEAwwKY29tcHJlc3NlZDA5MBMGByqGSM49AgEGCCqG
SM49AwEHAyIAAqvye4Dx7nQh5e22YhDsGP+wY+D9Est+XjCMJ0xqPzq/oAAwCgYI
KoZIzj0EAwIDRwAwRAIgOCTF3EEWhVeJ6t3NhWzBEdhPJJTpnaMTKm9XDv3qKxUC
IEbfVBmixeDkfbHL8tyG/MipZ/e/PRiMfmZOapwtO4hG
-----END CERTIFICATE REQUEST-----
)"},
        {"RSA-1024",
         R"(-----BEGIN PUBLIC KEY-----
MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDhp2L7F3Bl/veIUcV5b27S0dK5
EmxPubQVaM8xbmNb5MuhvghXwlhH7+5DgVdE8lSdTNCouFjMmpHAWE8SKlk/ko2A
l1z1xL5tZtOIyl+so2RDJHSHXoN4OEnbIOHZL6TQwIe52nIYbCWxPmvzV4RngPpz
hP7QUSfbV6RmlQPG0QIDAQAB
-----END PUBLIC KEY-----
)",
         "clé rsa",
         "31F21BB288D0FD72B9332FF8085195929A2D21F388270D63A9905568867463648FFE55D61A01B741"
         "7013DCE7183B0BBDF8AA2A3D088F51C0202E45153D268A80C052F30B05AF6EF954B1BAA888F8D067"
         "2B5EF053F547F3EB94DB613EE20521DDE9F0E32F0B6A506E51073A54CD5265975815BE4F4F700452"
         "CB2BA6EAE98D3D89",
         R"(-----BEGIN CERTIFICATE REQUEST-----
MIIBUjCBvAIBADATMREwDwYDVQQDDAhjbMOpIHJzYTCBnzANBgkqhkiG9w0BAQEF
AAOBjQAwgYkCgYEA4adi+xdwZf73iFHFeW9u0tHSuRJsT7m0FWjPMW5jW+TLob4I
V8JYR+/uQ4FXRPJUnUzQqLhYzJqRwFhPEipZP5KNgJdc9cS+bWbTiMpfrKNkQyR0
h16DeDhJ2yDh2S+k0MCHudpyGGwlsT5r81eEZ4D6c4T+0FEn21ekZpUDxtECAwEA
AaAAMA0GCSqGSIb3DQEBCwUAA4GBADHyG7KI0P1yuTMv+AhRlZKaLSHziCcNY6mQ
VWiGdGNkj/5V1hoBt0FwE9znGDsLvfiqKj0Ij1HAIC5FFT0mioDAUvMLBa9u+VSx
uqiI+NBnK17wU/VH8+uU22E+4gUh3enw4y8LalBuUQc6VM1SZZdYFb5PT3AEUssr
purpjT2J
-----END CERTIFICATE REQUEST-----
)"},
        {"RSA-1024, PKCS#1 file",
         R"(-----BEGIN RSA PUBLIC KEY-----
MIGJAoGBAOGnYvsXcGX+94hRxXlvbtLR0rkSbE+5tBVozzFuY1vky6G+CFfCWEfv
7kOBV0TyVJ1M0Ki4WMyakcBYTxIqWT+SjYCXXPXEvm1m04jKX6yjZEMkdIdeg3g4
Sdsg4dkvpNDAh7nachhsJbE+a/NXhGeA+nOE/tBRJ9tXpGaVA8bRAgMBAAE=
-----END RSA PUBLIC KEY-----
)",
         "pkcs1",
         "88A70DD9F1E6E4D0A74116A68DB81673091D678E44644643929801514F5E543ABD9DD1E792818889"
         "CF4A80EF37A6DFCD8A820609DC6EC44AFD9C9B08B20D9A733B90FF287EEA7C1042149CBF949E6AE7"
         "7C31C07D63F521359ADD5C3D70560578405A256EE8CE65621631A2F899CE37FB0E906A68F0E17CDC"
         "B2251631B45F429C",
         R"(-----BEGIN CERTIFICATE REQUEST-----
MIIBTzCBuQIBADAQMQ4wDAYDVQQDDAVwa2NzMTCBnzANBgkqhkiG9w0BAQEFAAOB
jQAwgYkCgYEA4adi+xdwZf73iFHFeW9u0tHSuRJsT7m0FWjPMW5jW+TLob4IV8JY
R+/uQ4FXRPJUnUzQqLhYzJqRwFhPEipZP5KNgJdc9cS+bWbTiMpfrKNkQyR0h16D
eDhJ2yDh2S+k0MCHudpyGGwlsT5r81eEZ4D6c4T+0FEn21ekZpUDxtECAwEAAaAA
MA0GCSqGSIb3DQEBCwUAA4GBAIinDdnx5uTQp0EWpo24FnMJHWeORGRGQ5KYAVFP
XlQ6vZ3R55KBiInPSoDvN6bfzYqCBgncbsRK/ZybCLINmnM7kP8ofup8EEIUnL+U
nmrnfDHAfWP1ITWa3Vw9cFYFeEBaJW7ozmViFjGi+JnON/sOkGpo8OF83LIlFjG0
X0Kc
-----END CERTIFICATE REQUEST-----
)"},
    };
    for (const auto& c : cases) {
        ScriptedCard card;
        card.script = [&](const Bytes& apdu) {
            // Only AUTHENTICATE, the signing step, returns data: the signature wrapped as 7C { 82
            // { signature } }. Everything else gets the default answer.
            if (apdu[1] != piv::AUTHENTICATE) return ScriptedCard::Answer{};
            return ScriptedCard::Answer{piv::tlv(0x7C, piv::tlv(0x82, hex(c.signature)))};
        };
        OnCard r(card);
        const std::string pem = c.public_key;
        piv::SignedObjectOptions o{.slot = 0x9A,
                                   .public_key_file = Bytes(pem.begin(), pem.end()),
                                   .auth = good_auth(),
                                   .subject = c.subject,
                                   .csr_path = dir / "req.pem"};
        EXPECT_EQ(repr(piv::generate_csr(r.s, o)), "{'SW': '9000'}") << c.what;
        EXPECT_EQ(slurp(dir / "req.pem"), c.csr) << c.what;
    }
}

// The to-be-signed part generate-certificate puts together is OpenSSL's encoding of the
// same certificate built with its X509 objects (the way it used to be made), for both
// signature algorithms, serial numbers of every length and both kinds of Time.
TEST(PivCertificateInfo, IsOpenSslsEncodingOfTheSameCertificate) {
    // random is 20 bytes as hex, now is a Unix time, and days is the validity length passed to
    // both builders.
    struct Case {
        const char* what;
        std::uint8_t algo;
        const char* random;
        std::time_t now;
        std::int64_t days;
    };
    // Forty hex characters are 20 bytes of all ones or all zeros, the serial's extreme values.
    const std::string ff(40, 'F'), zero(40, '0');
    const Case cases[] = {
        {"P-256", piv::ECCP256, "8899AABBCCDDEEFF00112233445566778899AABB", 1709596800, 365},
        {"RSA-1024", piv::RSA1024, "0123456789ABCDEF0123456789ABCDEF01234567", 1709596800, 1},
        {"serial shortened by its zero top byte", piv::ECCP256,
         "0001FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 1709596800, 30},
        {"serial all ones", piv::ECCP256, ff.c_str(), 1709596800, 30},
        {"serial zero", piv::ECCP256, zero.c_str(), 1709596800, 30},
        {"notAfter past 2049: GeneralizedTime", piv::ECCP384,
         "0123456789ABCDEF0123456789ABCDEF01234567", 2524521600, 2},  // 2049-12-31
        {"valid days zero", piv::RSA1024, "0123456789ABCDEF0123456789ABCDEF01234567", 1709596800,
         0},
    };
    for (const auto& c : cases) {
        qorvan::PKey key = piv::dummy_key(c.algo);
        const Bytes random = hex(c.random);
        qorvan::Cert cert(X509_new());
        X509_NAME* name = X509_NAME_new();
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("my key"), -1, -1, 0);
        // The serial is random read big-endian and shifted right one bit, so its top bit is clear.
        // For example, 0001FFFF… becomes 0000FFFF…, and its DER INTEGER loses the leading zero
        // bytes.
        qorvan::Bn serial(BN_bin2bn(random.data(), static_cast<int>(random.size()), nullptr));
        BN_rshift1(serial.get(), serial.get());
        // X509 version 2 means v3. notAfter is now plus days, and the certificate is signed with
        // SHA-256, so the algorithm identifiers can be compared.
        ASSERT_TRUE(
            X509_set_version(cert.get(), 2) && X509_set_subject_name(cert.get(), name) &&
            X509_set_issuer_name(cert.get(), name) &&
            ASN1_TIME_set(X509_getm_notBefore(cert.get()), c.now) &&
            ASN1_TIME_adj(X509_getm_notAfter(cert.get()), c.now, static_cast<int>(c.days), 0) &&
            X509_set_pubkey(cert.get(), key.get()) &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) &&
            X509_sign(cert.get(), key.get(), EVP_sha256()) > 0)
            << c.what;
        X509_NAME_free(name);
        unsigned char* der = nullptr;
        const int n = i2d_X509(cert.get(), &der);
        const Bytes openssl(der, der + n);
        OPENSSL_free(der);
        // Our to-be-signed bytes come from the DER public key and the same random, time and days,
        // and must equal the tbs part of OpenSSL's encoding.
        const Bytes ours = piv::self_signed_info(piv::encode_public_key(key.get(), true), c.algo,
                                                 "my key", random, c.now, c.days);
        // split_signed separates the to-be-signed bytes and the signature algorithm from OpenSSL's
        // DER, so the card-independent parts can be compared.
        const piv::SignedParts parts = piv::split_signed(openssl);
        EXPECT_EQ(hex(ours), hex(parts.tbs)) << c.what;
        EXPECT_EQ(hex(piv::sha256_signature_algorithm(piv::is_rsa(c.algo))), hex(parts.algorithm))
            << c.what;
    }
}

TEST_F(PivCerts, RefusalsAndBrokenObjects) {
    // PUT DATA refused: the last record is the refusal, not 9000.
    SoftCard card;
    const Bytes pub = generate(card, piv::ECCP256);
    auto soft = card.script;
    // Every PUT DATA is refused with 6A84, while generation and signing still succeed on the soft
    // card.
    card.script = [&](const Bytes& a) {
        return a[1] == piv::PUT_DATA ? ScriptedCard::Answer{{}, 0x6A84} : soft(a);
    };
    OnCard r(card);
    const std::string refused = repr(qorvan::SW::get_info(0x6A84));
    piv::SignedObjectOptions o{
        .slot = 0x9A, .public_key_file = pub, .auth = good_auth(), .subject = "x"};
    EXPECT_EQ(repr(piv::generate_certificate(r.s, o)), refused);
    EXPECT_EQ(repr(piv::delete_certificate(r.s, 0x9A, good_auth())), refused);
    // Deleting writes an empty 53 object to 5FC105: 00 DB 3F FF with Lc 07 and 5C 03 5F C1 05 53
    // 00.
    EXPECT_EQ(card.with_ins(piv::PUT_DATA).back(), "00DB3FFF075C035FC1055300");

    struct Case {
        const char* what;
        std::string answer;
        std::string info;
    };
    // Each answer is a 53 object holding 70 (certificate) and 71 (info). 71 01 01 marks
    // compression. The third case uses outer tag 54. 5320 claims 32 bytes with 5 present, and 7010
    // claims 16 bytes with 3 present.
    const Case cases[] = {
        {"compressed",
         "5308"
         "7003300100"
         "710101",
         "Compressed certificates are not supported!"},
        {"no certificate tag",
         "5303"
         "710100",
         "Failed to parse certificate in slot 9a"},
        {"wrong outer tag",
         "5403"
         "710100",
         "Wrong tag in response data!"},
        {"value cut short",
         "5320"
         "7003300100",
         "Truncated TLV: value shorter than its length"},
        {"inner value cut short",
         "5305"
         "7010300100",
         "Truncated TLV: value shorter than its length"},
    };
    for (const auto& c : cases) {
        ScriptedCard broken;
        // Every APDU gets the same broken answer, so read and export see identical data.
        broken.script = [&](const Bytes&) { return ScriptedCard::Answer{hex(c.answer), 0x9000}; };
        OnCard b(broken);
        EXPECT_EQ(repr(piv::read_object(b.s, 0x9A)), kErr + "'" + c.info + "'}") << c.what;
        EXPECT_EQ(repr(piv::export_certificate(b.s, 0x9A, dir / "out", false)),
                  kErr + "'" + c.info + "'}")
            << c.what;
        // A parse failure must leave no output file behind.
        EXPECT_FALSE(fs::exists(dir / "out")) << c.what;
    }
    ScriptedCard empty;
    // With every command answered 6A82, export prints only that refusal. Reading 9B gives a kErr
    // record naming the slot instead of the raw status.
    empty.script = [](const Bytes&) { return ScriptedCard::Answer{{}, 0x6A82}; };
    OnCard e(empty);
    piv::export_certificate(e.s, 0x9A, dir / "out", false);
    EXPECT_EQ(e.printed, std::vector<std::string>{repr(qorvan::SW::get_info(0x6A82))});
    EXPECT_EQ(repr(piv::read_object(e.s, 0x9B)), kErr + "'Slot 9b has no data object'}");
}

TEST_F(PivCerts, ImportPicksTheLeafAndReportsUnreadableFiles) {
    SoftCard card;
    OnCard r(card);
    // Root → intermediate → leaf, made with OpenSSL's API, as one PEM file in root-first order.
    auto make = [](const std::string& subject, const std::string& issuer, EVP_PKEY* key,
                   EVP_PKEY* signer) {
        // Each certificate gets a CN subject and a CN issuer, is valid for one hour from now, and
        // is signed by signer. Only the root is signed by its own key.
        qorvan::Cert c(X509_new());
        X509_NAME* s = X509_NAME_new();
        X509_NAME_add_entry_by_txt(s, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1,
                                   0);
        X509_NAME* i = X509_NAME_new();
        X509_NAME_add_entry_by_txt(i, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(issuer.c_str()), -1, -1,
                                   0);
        X509_set_subject_name(c.get(), s);
        X509_set_issuer_name(c.get(), i);
        X509_gmtime_adj(X509_getm_notBefore(c.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600);
        X509_set_pubkey(c.get(), key);
        X509_sign(c.get(), signer, EVP_sha256());
        X509_NAME_free(s);
        X509_NAME_free(i);
        return c;
    };
    qorvan::PKey k1 = piv::dummy_key(piv::ECCP256), k2 = piv::dummy_key(piv::ECCP256),
                 k3 = piv::dummy_key(piv::ECCP256);
    auto root = make("root", "root", k1.get(), k1.get());
    auto mid = make("mid", "root", k2.get(), k1.get());
    auto leaf = make("leaf", "mid", k3.get(), k2.get());
    // Text before the first PEM block checks that the parser skips it.
    std::string pem = "text before\n";
    for (X509* c : {root.get(), mid.get(), leaf.get()}) {
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, c);
        char* p = nullptr;
        pem.append(p, static_cast<std::size_t>(BIO_get_mem_data(b, &p)));
        BIO_free(b);
    }
    EXPECT_EQ(repr(piv::import_certificate(r.s, 0x9A, Bytes(pem.begin(), pem.end()), good_auth(),
                                           std::nullopt)),
              "{'SW': '9000'}");
    // The stored certificate must be the leaf, issued by mid. VALIDITY is taken from the read-back
    // itself because it depends on the current time.
    EXPECT_EQ(
        repr(piv::read_object(r.s, 0x9A).at("DATA")),
        "[{'ISSUER': 'mid', 'SBJECT': 'leaf', 'VALIDITY': '" +
            piv::read_object(r.s, 0x9A).at("DATA").as_list()[0].as_map().at("VALIDITY").as_text() +
            "'}]");

    struct Case {
        const char* what;
        std::string file;
        std::string record;
    };
    const Case cases[] = {
        {"garbage", "not a certificate", kErr + "'Wrong password.'}"},
        {"self-signed twice, no leaf",
         pem.substr(0, pem.find("-----BEGIN", pem.find("-----BEGIN") + 1)) +
             pem.substr(0, pem.find("-----BEGIN", pem.find("-----BEGIN") + 1)),
         kErr + "\"No leaf certificate among the file's certificates.\"}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(repr(piv::import_certificate(r.s, 0x9A, Bytes(c.file.begin(), c.file.end()),
                                               good_auth(), std::nullopt)),
                  c.record)
            << c.what;
    // With PIN 000000 and an empty file, the record is the authentication failure rather than a
    // file error.
    EXPECT_EQ(repr(piv::import_certificate(r.s, 0x9A, {}, {std::string("000000"), kManagementKey},
                                           std::nullopt)),
              kErr + "'Authenticate failed'}");
}

}  // namespace
}  // namespace piv_test
