// The `piv` command bodies against scripted and software cards: what goes on the wire,
// which records come out, and that refusals, broken answers and bad files are never
// taken for success.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "card.hpp"

namespace piv_test {
namespace {

using qorvan::Record;
using qorvan::repr;
namespace fs = std::filesystem;

const std::string kErr = "{'SW': '80900000', 'INFO': ";

/// A session on `card` that keeps the printed records and answers every prompt with "".
struct OnCard {
    explicit OnCard(ScriptedCard& c)
        : card(c), s(
                       c, [this](const Record& r) { printed.push_back(repr(r)); },
                       [](const std::string&) { return ""; }) {}
    ScriptedCard& card;
    std::vector<std::string> printed;
    piv::Session s;
};

piv::AuthOptions good_auth() { return {kPin, kManagementKey}; }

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

// ------------------------------------------------------------------ sending

TEST(PivSend, ChainsInPiecesAndStopsAtTheFirstRefusedPiece) {
    struct Case {
        const char* what;
        std::size_t len;
        std::uint32_t refuse_at;
        std::vector<std::string> heads;
        std::string record;
    };
    const Case cases[] = {
        {"600 bytes", 600, 99, {"10DB3FFFFF", "10DB3FFFFF", "00DB3FFF5A"}, "{'SW': '9000'}"},
        {"exactly 255 bytes", 255, 99, {"00DB3FFFFF"}, "{'SW': '9000'}"},
        {"nothing", 0, 99, {"00DB3FFF00"}, "{'SW': '9000'}"},
        {"second piece refused",
         600,
         1,
         {"10DB3FFFFF", "10DB3FFFFF"},
         repr(qorvan::SW::get_info(0x6A80))},
    };
    for (const auto& c : cases) {
        ScriptedCard card;
        std::size_t n = 0;
        card.script = [&](const Bytes&) {
            return ScriptedCard::Answer{{}, n++ == c.refuse_at ? 0x6A80u : 0x9000u};
        };
        OnCard r(card);
        const auto a = r.s.send_cmd(piv::PUT_DATA, 0x3F, 0xFF, Bytes(c.len, 0xAB));
        ASSERT_EQ(card.sent.size(), c.heads.size()) << c.what;
        for (std::size_t i = 0; i < c.heads.size(); ++i)
            EXPECT_EQ(card.sent[i].substr(0, 10), c.heads[i]) << c.what;
        EXPECT_EQ(r.printed, std::vector<std::string>{c.record}) << c.what;
        EXPECT_EQ(a.sw == 0x9000, c.refuse_at == 99) << c.what;
    }
}

TEST(PivSend, GetResponseGathersPiecesAndGivesUpOnEndless61xx) {
    ScriptedCard card;
    int calls = 0;
    card.script = [&](const Bytes&) {
        ++calls;
        return calls < 3 ? ScriptedCard::Answer{{std::uint8_t(calls)}, 0x6102}
                         : ScriptedCard::Answer{{3}, 0x9000};
    };
    OnCard r(card);
    auto a = r.s.send_cmd(piv::GET_DATA, 0x3F, 0xFF, hex("5C035FC105"));
    EXPECT_EQ(a.data, (Bytes{1, 2, 3}));
    EXPECT_EQ(card.sent.back(), "00C0000000");

    ScriptedCard endless;
    endless.script = [](const Bytes&) { return ScriptedCard::Answer{{0}, 0x61FF}; };
    OnCard e(endless);
    a = e.s.send_cmd(piv::GET_DATA, 0x3F, 0xFF, hex("5C035FC105"));
    EXPECT_EQ(a.sw, 0xFFFFu);
    EXPECT_TRUE(a.data.empty());
    EXPECT_EQ(endless.sent.size(), 1u + piv::kMaxGetResponse);
}

// ------------------------------------------------------------------ authentication

TEST(PivAuth, MutualAuthenticationWithTheSoftCard) {
    SoftCard card;
    OnCard r(card);
    EXPECT_TRUE(r.s.ensure_authenticated(kPin, kManagementKey));
    EXPECT_TRUE(card.mgm_ok);
    EXPECT_TRUE(r.printed.empty()) << "authentication prints nothing";

    SoftCard wrong_pin;
    OnCard w(wrong_pin);
    EXPECT_FALSE(w.s.ensure_authenticated(std::string("654321"), kManagementKey));
    EXPECT_TRUE(wrong_pin.with_ins(piv::AUTHENTICATE).empty());

    SoftCard no_pin;
    OnCard np(no_pin);
    EXPECT_FALSE(np.s.ensure_authenticated(std::nullopt, kManagementKey));
    EXPECT_TRUE(no_pin.sent.empty()) << "an empty PIN is not sent: it would only cost a try";
}

TEST(PivAuth, UnusableOrWrongAnswersEndAtOnce) {
    struct Case {
        const char* what;
        std::function<ScriptedCard::Answer(const Bytes&)> auth;
        std::size_t auth_sent;
    };
    const Case cases[] = {
        {"witness refused without data",
         [](const Bytes&) {
             return ScriptedCard::Answer{{}, 0x6A80};
         },
         1},
        {"witness cut short",
         [](const Bytes&) {
             return ScriptedCard::Answer{hex("7C0A8008010203"), 0x9000};
         },
         1},
        {"witness under a wrong tag",
         [](const Bytes&) {
             return ScriptedCard::Answer{hex("7C0A81080102030405060708"), 0x9000};
         },
         1},
        {"witness fine, challenge answered wrongly",
         [](const Bytes& a) {
             return a[4] == 4 ? ScriptedCard::Answer{hex("7C0A80080102030405060708"), 0x9000}
                              : ScriptedCard::Answer{hex("7C0A82080102030405060708"), 0x9000};
         },
         2},
    };
    for (const auto& c : cases) {
        ScriptedCard card;
        card.script = [&](const Bytes& a) {
            return a[1] == piv::AUTHENTICATE ? c.auth(a) : ScriptedCard::Answer{};
        };
        OnCard r(card);
        EXPECT_EQ(repr(piv::change_management_key(r.s, good_auth(), kManagementKey)),
                  kErr + "'Authenticate management key failed'}")
            << c.what;
        EXPECT_EQ(card.with_ins(piv::AUTHENTICATE).size(), c.auth_sent) << c.what;
        EXPECT_TRUE(card.with_ins(piv::SET_MGMKEY).empty()) << c.what;
    }
}

TEST(PivAuth, ManagementKeyCommand) {
    SoftCard card;
    OnCard r(card);
    EXPECT_EQ(repr(piv::change_management_key(r.s, good_auth(), Bytes{})),
              "{'SW': '6700', 'INFO': 'Management key must be exactly 24 bytes long, was: 0'}");
    EXPECT_TRUE(card.with_ins(piv::SET_MGMKEY).empty());
    EXPECT_EQ(repr(piv::change_management_key(r.s, {kPin, std::nullopt}, kManagementKey)),
              kErr + "'Management key must be exactly 24 bytes long, was: 0'}");
    EXPECT_EQ(repr(piv::change_management_key(r.s, good_auth(), kManagementKey)), "{'SW': '9000'}");
    EXPECT_EQ(card.with_ins(piv::SET_MGMKEY).back(), "00CFFFFF1B039B18" + hex(kManagementKey));
}

TEST(PivAuth, SecurityStateIsResetAfterCommandsThatTouchedIt) {
    struct Case {
        const char* what;
        std::function<void(piv::Session&)> body;
        bool touched;
    };
    const Case cases[] = {
        {"authenticated", [](piv::Session& s) { piv::delete_certificate(s, 0x9A, good_auth()); },
         true},
        {"pin only, refused", [](piv::Session& s) { s.verify_pin(std::string("000000")); }, true},
        {"change-pin", [](piv::Session& s) { piv::change_pin(s, kPin, std::string("87654321")); },
         true},
        {"read-object", [](piv::Session& s) { piv::read_object(s, 0x9A); }, false},
        {"set_cachedtime", [](piv::Session& s) { piv::set_cachedtime(s, 30); }, false},
    };
    for (const auto& c : cases) {
        for (bool can_reset : {true, false}) {
            SoftCard card;
            card.can_reset = can_reset;
            {
                OnCard r(card);
                c.body(r.s);
            }
            const bool logout = !card.sent.empty() && card.sent.back() == "0020FF80";
            EXPECT_EQ(card.resets, c.touched && can_reset ? 1 : 0) << c.what;
            EXPECT_EQ(logout, c.touched && !can_reset)
                << c.what << ": PIN logout where the card cannot be reset";
        }
    }
}

// No other client may reach the card from the first VERIFY or AUTHENTICATE to the reset
// at the end of the command: the transaction begins just before the first of them and
// ends just after the reset. A transaction that cannot be had ends the command with an
// error record, and nothing security-related reaches the card.
TEST(PivAuth, TransactionHeldFromFirstSecurityCommandToTheReset) {
    SoftCard card;
    {
        OnCard r(card);
        EXPECT_EQ(repr(piv::read_object(r.s, 0x9A)).rfind(kErr, 0), 0u);
        EXPECT_EQ(repr(piv::delete_certificate(r.s, 0x9A, good_auth())), "{'SW': '9000'}");
    }
    const auto begin = std::find(card.events.begin(), card.events.end(), "begin");
    ASSERT_NE(begin, card.events.end());
    const auto first_security = std::find_if(card.events.begin(), card.events.end(), [](auto& e) {
        return e.size() > 4 && (e.substr(2, 2) == "20" || e.substr(2, 2) == "87");
    });
    EXPECT_EQ(begin + 1, first_security) << "the read before it runs outside the transaction";
    EXPECT_EQ(std::count(card.events.begin(), card.events.end(), "begin"), 1);
    ASSERT_GE(card.events.size(), 2u);
    EXPECT_EQ(*(card.events.end() - 2), "reset");
    EXPECT_EQ(card.events.back(), "end");

    SoftCard refused;
    refused.can_transact = false;
    {
        OnCard r(refused);
        EXPECT_EQ(repr(piv::delete_certificate(r.s, 0x9A, good_auth())),
                  kErr + "'Could not get exclusive use of the card'}");
    }
    EXPECT_TRUE(refused.with_ins(piv::VERIFY).empty());
    EXPECT_TRUE(refused.with_ins(piv::PUT_DATA).empty());
}

// ------------------------------------------------------------------ PIN, PUK, reset

TEST(PivPin, ChangePinAndPukChecksAndWire) {
    struct Case {
        const char* what;
        bool puk;
        std::optional<std::string> cur, next;
        std::string record;
        std::string apdu;
    };
    const Case cases[] = {
        {"5-character PIN", false, "12345", "654321",
         kErr + "'Current PIN must be between 6 and 8 characters long.'}", ""},
        {"9-character new PIN", false, "123456", "123456789",
         kErr + "'New PIN must be between 6 and 8 characters long.'}", ""},
        {"missing PIN, empty answer", false, std::nullopt, "654321",
         kErr + "'Current PIN must be between 6 and 8 characters long.'}", ""},
        {"5-character PUK", true, "12345", "654321",
         "{'SW': '6700', 'INFO': 'Current PUK must be between 6 and 8 characters long.'}", ""},
        {"short new PUK", true, "12345678", "1",
         "{'SW': '6700', 'INFO': 'New PUK must be between 6 and 8 characters long.'}", ""},
        {"PIN change", false, "123456", "87654321", "{'SW': '9000'}",
         "0024008010313233343536FFFF3837363534333231"},
        {"PUK change", true, "12345678", "abcdef", "{'SW': '9000'}",
         "00240081103132333435363738616263646566FFFF"},
    };
    for (const auto& c : cases) {
        ScriptedCard card;
        OnCard r(card);
        const Record rec =
            c.puk ? piv::change_puk(r.s, c.cur, c.next) : piv::change_pin(r.s, c.cur, c.next);
        EXPECT_EQ(repr(rec), c.record) << c.what;
        EXPECT_EQ(card.sent,
                  c.apdu.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.apdu})
            << c.what;
    }
}

TEST(PivPin, ResetBlocksPinAndPukThenResets) {
    struct Case {
        const char* what;
        std::uint32_t verify_sw;
        std::size_t verifies;
    };
    const Case cases[] = {{"already blocked (6983)", 0x6983, 10},
                          {"last try at once (63C0)", 0x63C0, 2}};
    for (const auto& c : cases) {
        ScriptedCard card;
        card.script = [&](const Bytes& a) {
            return ScriptedCard::Answer{{}, a[1] == piv::VERIFY ? c.verify_sw : 0x9000u};
        };
        OnCard r(card);
        EXPECT_EQ(repr(piv::reset(r.s)), "{'SW': '9000'}") << c.what;
        const auto verifies = card.with_ins(piv::VERIFY);
        ASSERT_EQ(verifies.size(), c.verifies) << c.what;
        EXPECT_EQ(verifies.front().substr(0, 10), "0020008008");
        EXPECT_EQ(verifies.back().substr(0, 10), "0020008108");
        EXPECT_EQ(card.sent.back(), "00FC000000");
        // Random values: 8 distinct digits.
        const Bytes v = hex(verifies.front().substr(10));
        EXPECT_EQ(std::set<std::uint8_t>(v.begin(), v.end()).size(), 8u);
    }
}

// ------------------------------------------------------------------ maker's extensions

TEST(PivVendor, FingerprintCommands) {
    struct Case {
        const char* what;
        std::function<Record(piv::Session&)> run;
        std::uint32_t sw;
        Bytes data;
        std::vector<std::string> apdus;
        std::string record;
    };
    const Case cases[] = {
        {"has_fingerprint",
         [](piv::Session& s) { return piv::has_fingerprint(s); },
         0x9000,
         {1},
         {"00A4040005A000000308", "00FD008400"},
         "{'SW': '9000', 'INFO': '1'}"},
        {"has_fingerprint refused",
         [](piv::Session& s) { return piv::has_fingerprint(s); },
         0x6D00,
         {},
         {"00A4040005A000000308", "00FD008400"},
         repr(qorvan::SW::get_info(0x6D00))},
        {"set_biopolicy",
         [](piv::Session& s) { return piv::set_biopolicy(s, 0x9A, piv::BIO_CACHED); },
         0x9000,
         {},
         {"00ED009A03BC0103"},
         "{'SW': '9000'}"},
        {"set_biopolicy without policy",
         [](piv::Session& s) { return piv::set_biopolicy(s, 0x9A, std::nullopt); },
         0x9000,
         {},
         {},
         kErr + "'A bio policy is required (--bio-policy).'}"},
        {"set_cachedtime",
         [](piv::Session& s) { return piv::set_cachedtime(s, 30); },
         0x9000,
         {},
         {"00EB001E00"},
         "{'SW': '9000'}"},
        {"set_cachedtime 256",
         [](piv::Session& s) { return piv::set_cachedtime(s, 256); },
         0x9000,
         {},
         {},
         kErr + "'Bio cached time must be between 0 and 255.'}"},
    };
    for (const auto& c : cases) {
        ScriptedCard card;
        card.script = [&](const Bytes& a) {
            return a[1] == 0xA4 ? ScriptedCard::Answer{} : ScriptedCard::Answer{c.data, c.sw};
        };
        OnCard r(card);
        EXPECT_EQ(repr(c.run(r.s)), c.record) << c.what;
        EXPECT_EQ(card.sent, c.apdus) << c.what;
    }
}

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
