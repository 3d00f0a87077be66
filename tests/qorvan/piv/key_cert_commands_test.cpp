// The `piv` key and certificate commands against scripted and software cards: generating
// and importing keys, storing and reading certificates, and that refusals, broken answers
// and bad files are never taken for success.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "card.hpp"
#include "on_card.hpp"

namespace piv_test {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("piv_test_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    static std::string slurp(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    static void write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    fs::path dir;
};

// ------------------------------------------------------------------ keys

class PivKeys : public TempDir {};

TEST_F(PivKeys, GenerateWritesAVerifiablePublicKey) {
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
    ASSERT_EQ(imports.size(), 3u);
    EXPECT_EQ(imports[0].substr(0, 10), "10E3079AFF");
    EXPECT_EQ(imports[1].substr(0, 10), "10E3079AFF");
    EXPECT_EQ(imports[2].substr(0, 10), "00E3079A91");

    // Refusals are never reported as success.
    SoftCard refusing;
    auto soft = refusing.script;
    refusing.script = [&](const Bytes& a) {
        return a[1] == piv::IMPORT_KEY ? ScriptedCard::Answer{{}, 0x6A80} : soft(a);
    };
    OnCard rr(refusing);
    o.key_file = pem_of(ec.get());
    EXPECT_EQ(repr(piv::import_key(rr.s, o)), repr(qorvan::SW::get_info(0x6A80)));

    SoftCard other;
    OnCard ro(other);
    o.auth.pin = "000000";
    EXPECT_EQ(repr(piv::import_key(ro.s, o)), "{'SW': '6982', 'INFO': 'Authenticate  failed'}");
    o.auth = good_auth();
    o.key_file = Bytes{};
    EXPECT_EQ(repr(piv::import_key(ro.s, o)), "{'SW': '6982', 'INFO': 'Wrong password.'}");
    // A key file whose key derivation is beyond the bound says so (not "Wrong password.").
    X509_SIG* sig = X509_SIG_new();
    X509_ALGOR* alg = nullptr;
    X509_SIG_getm(sig, &alg, nullptr);
    unsigned char salt[8] = {};
    X509_ALGOR* costly = PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 50'000'000, salt, sizeof salt,
                                           nullptr, NID_hmacWithSHA256);
    X509_ALGOR_set0(alg, OBJ_dup(costly->algorithm), V_ASN1_SEQUENCE,
                    ASN1_STRING_dup(costly->parameter->value.sequence));
    X509_ALGOR_free(costly);
    unsigned char* der = nullptr;
    const int der_len = i2d_X509_SIG(sig, &der);
    o.key_file = Bytes(der, der + der_len);
    OPENSSL_free(der);
    X509_SIG_free(sig);
    o.password = "secret";
    EXPECT_EQ(repr(piv::import_key(ro.s, o)),
              kErr + "'Key derivation of the file asks for too many iterations (more than "
                     "10000000).'}");
    o.password.reset();
    qorvan::PKey big(EVP_EC_gen("P-521"));
    o.key_file = pem_of(big.get());
    EXPECT_EQ(repr(piv::import_key(ro.s, o)), kErr + "'Unsupported key type: EC secp521r1'}");
    EXPECT_TRUE(other.with_ins(piv::IMPORT_KEY).empty());
}

// ------------------------------------------------------------------ certificates

class PivCerts : public TempDir {
protected:
    /// Generates a key in 9A of `card` and returns its public key as PEM.
    Bytes generate(SoftCard& card, std::uint8_t algo) {
        OnCard r(card);
        const fs::path out = dir / "pub.pem";
        piv::generate_key(
            r.s, {.slot = 0x9A, .public_key_path = out, .auth = good_auth(), .algorithm = algo});
        const std::string pem = slurp(out);
        return Bytes(pem.begin(), pem.end());
    }
};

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
        EXPECT_EQ(r.printed, (std::vector<std::string>{"{'SW': '9000'}", "{'SW': '9000'}"}));
        const Record rec = piv::read_object(r.s, 0x9A);
        EXPECT_EQ(rec.at("SW"), qorvan::Value("9000"));
        const auto& d = rec.at("DATA").as_list().at(0).as_map();
        EXPECT_EQ(d.at("ISSUER"), qorvan::Value("my key"));
        EXPECT_EQ(d.at("SBJECT"), qorvan::Value("my key"));
        EXPECT_EQ(d.at("VALIDITY").as_text().size(), 21u);

        const fs::path der = dir / "cert.der";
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
    EXPECT_TRUE(card.with_ins(piv::PUT_DATA).empty());
    EXPECT_EQ(repr(piv::generate_csr(r.s, o)), bad);
    EXPECT_FALSE(fs::exists(dir / "req.pem"));
    card.tamper = nullptr;
    EXPECT_EQ(repr(piv::generate_csr(r.s, o)), "{'SW': '9000'}");
    EXPECT_TRUE(fs::exists(dir / "req.pem"));
}

TEST_F(PivCerts, RefusalsAndBrokenObjects) {
    // PUT DATA refused: the last record is the refusal, not 9000.
    SoftCard card;
    const Bytes pub = generate(card, piv::ECCP256);
    auto soft = card.script;
    card.script = [&](const Bytes& a) {
        return a[1] == piv::PUT_DATA ? ScriptedCard::Answer{{}, 0x6A84} : soft(a);
    };
    OnCard r(card);
    const std::string refused = repr(qorvan::SW::get_info(0x6A84));
    piv::SignedObjectOptions o{
        .slot = 0x9A, .public_key_file = pub, .auth = good_auth(), .subject = "x"};
    EXPECT_EQ(repr(piv::generate_certificate(r.s, o)), refused);
    EXPECT_EQ(repr(piv::delete_certificate(r.s, 0x9A, good_auth())), refused);
    EXPECT_EQ(card.with_ins(piv::PUT_DATA).back(), "00DB3FFF075C035FC1055300");

    struct Case {
        const char* what;
        std::string answer;
        std::string info;
    };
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
        broken.script = [&](const Bytes&) { return ScriptedCard::Answer{hex(c.answer), 0x9000}; };
        OnCard b(broken);
        EXPECT_EQ(repr(piv::read_object(b.s, 0x9A)), kErr + "'" + c.info + "'}") << c.what;
        EXPECT_EQ(repr(piv::export_certificate(b.s, 0x9A, dir / "out", false)),
                  kErr + "'" + c.info + "'}")
            << c.what;
        EXPECT_FALSE(fs::exists(dir / "out")) << c.what;
    }
    ScriptedCard empty;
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
    EXPECT_EQ(repr(piv::import_certificate(r.s, 0x9A, {}, {std::string("000000"), kManagementKey},
                                           std::nullopt)),
              kErr + "'Authenticate failed'}");
}

}  // namespace
}  // namespace piv_test
