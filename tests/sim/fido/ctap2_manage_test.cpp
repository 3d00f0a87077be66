// Management side of the simulated authenticator: token permissions, credential management,
// the fingerprint sensor (bio enrollment, built-in UV), their state in the state file and
// the control line that scripts the simulated user's fingers.
#include <gtest/gtest.h>

#include <thread>

#include "sim/serve/simulator.hpp"
#include "tests/sim/fido/ctap2_platform.hpp"

namespace qz::sim {
namespace {

using qzfido2::ctap2::PinProtocolV1;
using qzfido2::ctap2::PinProtocolV2;
using Finger = Ctap2Authenticator::FingerSample;

// Bio enrollment and credential management commands, and their prototype codes served by keys that
// list FIDO_2_1_PRE instead of FIDO_2_1.
constexpr std::uint8_t BIO = 0x09, CM = 0x0A, BIO_PRE = 0x40, CM_PRE = 0x41;

// Three samples per enrollment, room for two templates, three UV attempts and a 40 ms capture
// timeout so a missing finger fails fast.
Ctap2Authenticator::Config bio_config() {
    auto c = config();
    c.fingerprint_sensor = true;
    c.samples_required = 3;
    c.max_templates = 2;
    c.uv_retries = 3;
    c.capture_timeout_ms = 40;
    return c;
}

/// A key from before CTAP 2.1: prototype commands, legacy tokens only.
Ctap2Authenticator::Config pre21_config() {
    auto c = bio_config();
    // Without FIDO_2_1 and with only protocol 1 the key offers no permission tokens; the
    // credentialMgmtPreview option makes it answer the prototype code.
    c.versions = {"FIDO_2_0", "FIDO_2_1_PRE"};
    c.options = {{"rk", true}, {"up", true}, {"plat", false}, {"credentialMgmtPreview", true}};
    c.pin_uv_protocols = {1};
    return c;
}

/// A platform with a PIN set and helpers for the authenticated management commands.
struct Manager {
    // A reference, so a Manager must not outlive its authenticator.
    Ctap2Authenticator& a;
    Platform p;
    std::unique_ptr<PinProtocolV1> proto;
    // The token from the latest grant or make; cm, bio and make authenticate with it.
    Bytes token;
    // Switched to CM_PRE and BIO_PRE to talk to a prototype key.
    std::uint8_t cm_cmd = CM, bio_cmd = BIO;

    // set_pin false is for an authenticator loaded from a state that already holds the PIN "1234".
    Manager(Ctap2Authenticator& auth, int version, bool set_pin = true) : a(auth), p(auth) {
        if (version == 1)
            proto = std::make_unique<PinProtocolV1>();
        else
            proto = std::make_unique<PinProtocolV2>();
        if (set_pin) EXPECT_EQ(p.set_pin(*proto, "1234"), 0);
    }
    // Keeps whatever token comes back and returns the clientPin status; nullopt asks without
    // permissions, as the legacy getPinToken does.
    std::uint8_t grant(std::optional<int> permissions, std::optional<std::string> rp = {}) {
        auto [st, t] = p.token(*proto, "1234", permissions, rp);
        token = t;
        return st;
    }
    // The MAC covers the sub-command byte followed by the CBOR of the parameters; keys 3 and 4
    // carry protocol and pinUvAuthParam and are left out when auth is false.
    Answer cm(int sub, std::optional<cbor::Map> params = {}, bool auth = true) {
        cbor::Map m{{1, sub}};
        Bytes msg{std::uint8_t(sub)};
        if (params) {
            m.emplace_back(2, *params);
            cbor::encode_to(cbor::Value(*params), msg);
        }
        if (auth) {
            m.emplace_back(3, proto->version());
            m.emplace_back(4, proto->authenticate(token, msg));
        }
        return p.call(cm_cmd, m);
    }
    // Same scheme with modality 1 (fingerprint) in front: the MAC covers modality, sub-command and
    // encoded parameters, and each request key moves up by one.
    Answer bio(int sub, std::optional<cbor::Map> params = {}, bool auth = true) {
        cbor::Map m{{1, 1}, {2, sub}};
        Bytes msg{1, std::uint8_t(sub)};
        if (params) {
            m.emplace_back(3, *params);
            cbor::encode_to(cbor::Value(*params), msg);
        }
        if (auth) {
            m.emplace_back(4, proto->version());
            m.emplace_back(5, proto->authenticate(token, msg));
        }
        return p.call(bio_cmd, m);
    }
    /// A resident credential for (rp, user); its authenticator data.
    Attested make(const std::string& rp, Bytes user) {
        // Fetches a fresh legacy token each time, so after make the token from an earlier grant is
        // gone and callers must grant again.
        EXPECT_EQ(grant(std::nullopt), 0);
        auto r = p.make_credential(rp, user, true, CDH,
                                   {{8, proto->authenticate(token, CDH)}, {9, proto->version()}});
        EXPECT_EQ(r.status, 0);
        return parse_attested(r[2].as_bytes());
    }
    /// Enrolls one finger with automatic samples; its template ID.
    Bytes enroll() {
        auto b = bio(1, cbor::Map{});
        EXPECT_EQ(b.status, 0);
        Bytes id = b[4].as_bytes();
        // Key 6 is remainingSamples; capture-next-sample (2) repeats for the same template ID
        // until none remain, which needs samples to arrive without present_finger.
        for (auto left = b[6].as_int(); left > 0; left = bio(2, cbor::Map{{1, id}})[6].as_int()) {}
        return id;
    }
};

// Each Management TEST_P runs with pinUvAuthProtocol 1 and 2.
class Management : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(PinUvAuthProtocols, Management, ::testing::Values(1, 2));

// ------------------------------------------------------------------ permissions

TEST_P(Management, TokenPermissionsAndRefusals) {
    auto cfg = config();
    Ctap2Authenticator plain(cfg);  // no sensor
    Ctap2Authenticator bio(bio_config());
    Manager m(plain, GetParam());
    Manager mb(bio, GetParam());
    struct Case {
        const char* name;
        Manager* who;
        std::optional<int> perms;
        std::uint8_t status;
    };
    // Permission bits: 0x04 credential management, 0x08 bio enrollment, granted only with a
    // sensor; 0x80 is not offered, and 0 is INVALID_PARAMETER.
    const Case grants[] = {
        {"cm", &m, 0x04, 0x00},
        {"be without a sensor", &m, 0x08, 0x40},
        {"be with a sensor", &mb, 0x08, 0x00},
        {"a permission not offered", &mb, 0x80, 0x40},
        {"no permission at all", &m, 0, 0x02},
    };
    for (const auto& c : grants) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.who->grant(c.perms), c.status);
    }
    // A token is good only for what it was granted.
    m.make("a.com", {1});
    // A cm-only token opens metadata but its MAC fails getAssertion with PIN_AUTH_INVALID.
    ASSERT_EQ(m.grant(0x04), 0);
    EXPECT_EQ(m.cm(1).status, 0);
    EXPECT_EQ(m.p.get_assertion("a.com", CDH, {},
                                {{6, m.proto->authenticate(m.token, CDH)}, {7, GetParam()}})
                  .status,
              0x33);
    // 0x03 is makeCredential plus getAssertion, which lacks cm.
    ASSERT_EQ(m.grant(0x03), 0);
    EXPECT_EQ(m.cm(1).status, 0x33);
    ASSERT_EQ(m.grant(std::nullopt), 0);  // legacy getPinToken: mc and ga only on CTAP 2.1
    EXPECT_EQ(m.cm(1).status, 0x33);
    // A cm token does not open bio enumeration.
    ASSERT_EQ(mb.grant(0x04), 0);
    EXPECT_EQ(mb.bio(4).status, 0x33);
    // Missing pinUvAuthParam, a wrong one, an unknown sub-command.
    ASSERT_EQ(m.grant(0x04), 0);
    // Without pinUvAuthParam the answer is PUAT_REQUIRED; with one token bit flipped the MAC no
    // longer matches.
    EXPECT_EQ(m.cm(1, {}, false).status, 0x36);
    auto wrong = m.token;
    wrong[0] ^= 1;
    // The swaps put the corrupt token in place for one call and then restore the good one, so the
    // last request fails only on its unknown sub-command.
    std::swap(wrong, m.token);
    EXPECT_EQ(m.cm(1).status, 0x33);
    std::swap(wrong, m.token);
    EXPECT_EQ(m.cm(9).status, 0x3E);
}

TEST_P(Management, TokenBoundToAnRpServesOnlyThatRp) {
    Ctap2Authenticator a(config());
    Manager m(a, GetParam());
    m.make("a.com", {1});
    auto b = m.make("b.com", {2});
    // Bound to a.com, the token lists only a.com's credentials; sub-commands spanning every RP, or
    // touching b.com's credential, give PIN_AUTH_INVALID.
    ASSERT_EQ(m.grant(0x04, std::string("a.com")), 0);
    EXPECT_EQ(m.cm(1).status, 0x33);  // metadata and RP enumeration span every RP
    EXPECT_EQ(m.cm(2).status, 0x33);
    // Parameter key 1 is the RP ID hash.
    EXPECT_EQ(m.cm(4, cbor::Map{{1, sha256("a.com")}}).status, 0);
    EXPECT_EQ(m.cm(4, cbor::Map{{1, sha256("b.com")}}).status, 0x33);
    EXPECT_EQ(m.cm(6, cbor::Map{{2, cbor::Map{{"id", b.cred_id}, {"type", "public-key"}}}}).status,
              0x33);
}

TEST(Management, PreviewKeyHasLegacyTokensWithEveryPermission) {
    Ctap2Authenticator a(pre21_config());
    Manager m(a, 1);
    m.cm_cmd = CM_PRE;
    m.bio_cmd = BIO_PRE;
    EXPECT_EQ(m.grant(0x04), 0x3E);  // no permissions sub-command before CTAP 2.1
    m.make("a.com", {1});
    // A legacy token on the prototype key opens both management commands.
    ASSERT_EQ(m.grant(std::nullopt), 0);
    EXPECT_EQ(m.cm(1).status, 0);
    EXPECT_EQ(m.bio(4).status, 0x2C);  // authorised; nothing enrolled yet
    m.cm_cmd = CM;
    m.bio_cmd = BIO;
    EXPECT_EQ(m.cm(1).status, 0x01);  // the final codes are not served
    EXPECT_EQ(m.bio(4).status, 0x01);
    auto info = m.p.call(INFO);
    EXPECT_EQ(info[4].at("credentialMgmtPreview"), cbor::Value(true));
    EXPECT_EQ(info[4].at("userVerificationMgmtPreview"), cbor::Value(false));
    EXPECT_EQ(info[4].find(cbor::Value("bioEnroll")), nullptr);
    // And a CTAP 2.1 key without the prototypes does not answer them.
    Ctap2Authenticator b(config());
    Platform q(b);
    EXPECT_EQ(q.call(CM_PRE, {{1, 1}}).status, 0x01);
}

// ------------------------------------------------------------------ credential management

TEST_P(Management, EnumerateUpdateAndDelete) {
    auto cfg = config();
    cfg.max_resident_credentials = 5;
    Ctap2Authenticator a(cfg);
    Manager m(a, GetParam());
    ASSERT_EQ(m.grant(0x04), 0);
    EXPECT_EQ(m.cm(2).status, 0x2E);  // no credentials yet
    auto a1 = m.make("a.com", {1});
    auto b1 = m.make("b.com", {2});
    auto a2 = m.make("a.com", {3});
    // Made with the token make just fetched; being non-resident it is not counted below.
    m.p.make_credential(
        "a.com", {4}, false, CDH,
        {{8, m.proto->authenticate(m.token, CDH)}, {9, GetParam()}});  // not resident
    // Granted again because make replaced the token with a legacy one.
    ASSERT_EQ(m.grant(0x04), 0);
    auto meta = m.cm(1);
    ASSERT_EQ(meta.status, 0);
    // Three resident credentials; with room for five, two more fit.
    EXPECT_EQ(meta[1].as_int(), 3);
    EXPECT_EQ(meta[2].as_int(), 2);

    auto rp = m.cm(2);
    ASSERT_EQ(rp.status, 0);
    // Key 5, total RPs, comes only with the first RP; RPs come in creation order, with names the
    // test expects as "RP " plus the ID.
    EXPECT_EQ(rp[5].as_int(), 2);
    EXPECT_EQ(rp[3].at("id").as_text(), "a.com");
    EXPECT_EQ(rp[3].at("name").as_text(), "RP a.com");
    EXPECT_EQ(rp[4].as_bytes(), sha256("a.com"));
    // The next-RP and next-credential sub-commands go without pinUvAuthParam, continuing the
    // enumeration begun with the token.
    auto rp2 = m.cm(3, {}, false);
    ASSERT_EQ(rp2.status, 0);
    EXPECT_EQ(rp2[3].at("id").as_text(), "b.com");
    EXPECT_EQ(rp2.body.find(cbor::Value(5)), nullptr);
    EXPECT_EQ(m.cm(3, {}, false).status, 0x30);  // past the end

    auto c1 = m.cm(4, cbor::Map{{1, sha256("a.com")}});
    ASSERT_EQ(c1.status, 0);
    // a.com has two credentials; key 9, the total, comes only with the first answer, and they come
    // oldest first, a1 then a2.
    EXPECT_EQ(c1[9].as_int(), 2);
    auto c2 = m.cm(5, {}, false);
    ASSERT_EQ(c2.status, 0);
    EXPECT_EQ(c2.body.find(cbor::Value(9)), nullptr);
    for (auto [got, want] : {std::pair{&c1, &a1}, std::pair{&c2, &a2}}) {
        EXPECT_EQ((*got)[7].at("id").as_bytes(), want->cred_id);
        EXPECT_EQ((*got)[7].at("type").as_text(), "public-key");
        // Key 8 is the COSE public key; -2 and -3 are its x and y.
        EXPECT_EQ((*got)[8].at(cbor::Value(-2)).as_bytes(), want->x);
        EXPECT_EQ((*got)[8].at(cbor::Value(-3)).as_bytes(), want->y);
        EXPECT_EQ((*got)[6].at("name").as_text(), "user");
    }
    EXPECT_EQ(m.cm(4, cbor::Map{{1, sha256("c.com")}}).status, 0x2E);
    // Without the RP ID hash the answer is MISSING_PARAMETER.
    EXPECT_EQ(m.cm(4).status, 0x14);

    // Update: the user handle must match; fields left out are removed.
    const cbor::Map a1_desc{{"id", a1.cred_id}, {"type", "public-key"}};
    // User ID 9 does not match the credential's user 1, so the update is INVALID_PARAMETER.
    EXPECT_EQ(
        m.cm(7, cbor::Map{{2, a1_desc}, {3, cbor::Map{{"id", Bytes{9}}, {"name", "x"}}}}).status,
        0x02);
    ASSERT_EQ(
        m.cm(7, cbor::Map{{2, a1_desc}, {3, cbor::Map{{"id", Bytes{1}}, {"name", "renamed"}}}})
            .status,
        0);
    auto after = m.cm(4, cbor::Map{{1, sha256("a.com")}});
    // The stored user becomes exactly the map sent.
    EXPECT_EQ(after[6], cbor::Value(cbor::Map{{"id", Bytes{1}}, {"name", "renamed"}}));

    // Delete: gone from the store, the listing and getAssertion.
    ASSERT_EQ(m.cm(6, cbor::Map{{2, a1_desc}}).status, 0);
    // A second delete gives NO_CREDENTIALS; resident count drops to two and a.com's total to one.
    EXPECT_EQ(m.cm(6, cbor::Map{{2, a1_desc}}).status, 0x2E);
    EXPECT_EQ(m.cm(1)[1].as_int(), 2);
    EXPECT_EQ(m.p.get_assertion("a.com", CDH, {a1.cred_id}).status, 0x2E);
    EXPECT_EQ(m.cm(4, cbor::Map{{1, sha256("a.com")}})[9].as_int(), 1);
    (void)b1;
}

TEST(Management, EnumerationEndsWithAnyOtherCommand) {
    struct Case {
        const char* name;
        std::function<void(Manager&)> between;
        std::uint8_t status;
    };
    const Case cases[] = {
        {"nothing in between", [](Manager&) {}, 0x00},
        {"getInfo", [](Manager& m) { m.p.call(INFO); }, 0x30},
        {"clientPin", [](Manager& m) { m.p.retries(); }, 0x30},
        {"another management request", [](Manager& m) { m.cm(1); }, 0x30},
        {"power cycle", [](Manager& m) { m.a.power_cycle(); }, 0x30},
        {"reset", [](Manager& m) { m.p.call(RESET); }, 0x30},
    };
    // Each case starts fresh with RPs a.com and b.com, so after begin exactly one RP is left for
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ctap2Authenticator a(config());
        Manager m(a, 2);
        m.make("a.com", {1});
        m.make("b.com", {2});
        m.make("b.com", {3});
        ASSERT_EQ(m.grant(0x04), 0);
        ASSERT_EQ(m.cm(2).status, 0);
        c.between(m);
        EXPECT_EQ(m.cm(3, {}, false).status, c.status);
        // The same check with a credential enumeration pending: next-RP does not continue it, even
        // with nothing in between.
        if (c.status == 0) {
            ASSERT_EQ(m.cm(4, cbor::Map{{1, sha256("b.com")}}).status, 0);
            c.between(m);
            EXPECT_EQ(m.cm(3, {}, false).status,
                      0x30);  // an RP "next" does not continue credentials
        }
    }
}

// ------------------------------------------------------------------ fingerprint sensor

TEST_P(Management, EnrollNameRemoveWithScriptedSamples) {
    auto cfg = bio_config();
    cfg.auto_finger = false;
    Ctap2Authenticator a(cfg);
    Manager m(a, GetParam());
    // Key 6 getModality needs no token; modality 1 is fingerprint.
    EXPECT_EQ(m.p.call(BIO, {{6, true}})[1].as_int(), 1);  // getModality, unauthenticated
    auto info = m.bio(7, {}, false);
    ASSERT_EQ(info.status, 0);
    // getFingerprintSensorInfo: kind 1, three samples per enrollment, names up to 64 bytes.
    EXPECT_EQ(info[2].as_int(), 1);
    EXPECT_EQ(info[3].as_int(), 3);
    EXPECT_EQ(info[8].as_int(), 64);
    ASSERT_EQ(m.grant(0x08), 0);
    EXPECT_EQ(m.bio(4).status, 0x2C);               // nothing enrolled
    // auto_finger is off and nothing is queued, so enrollBegin times out after capture_timeout_ms
    // (40 ms).
    EXPECT_EQ(m.bio(1, cbor::Map{}).status, 0x2F);  // no finger comes: time-out

    // Queued samples are used in order, one per capture.
    for (const char* s : {"good", "too_fast", "0x07", "good", "good"})
        a.present_finger(*Finger::parse(s));
    // Timeout key 3 is 1000 ms; begin takes "good", so status 0 with two samples left.
    auto begin = m.bio(1, cbor::Map{{3, 1000}});
    ASSERT_EQ(begin.status, 0);
    const Bytes id = begin[4].as_bytes();
    EXPECT_EQ(begin[5].as_int(), 0);
    EXPECT_EQ(begin[6].as_int(), 2);
    // Trace: too_fast reports 0x05 and 0x07 is reported as given, neither counting; the two good
    // samples bring the count to 1 and 0.
    const std::pair<int, int> expected[] = {{0x05, 2}, {0x07, 2}, {0x00, 1}, {0x00, 0}};
    for (auto [status, left] : expected) {
        auto next = m.bio(2, cbor::Map{{1, id}});
        ASSERT_EQ(next.status, 0);
        EXPECT_EQ(next[5].as_int(), status);
        EXPECT_EQ(next[6].as_int(), left);
    }
    EXPECT_EQ(m.bio(2, cbor::Map{{1, id}}).status, 0x02);  // finished: no enrollment in progress
    auto list = m.bio(4);
    ASSERT_EQ(list.status, 0);
    // Key 7, templateInfos, holds one entry with only the template ID.
    EXPECT_EQ(list[7], cbor::Value(cbor::Array{cbor::Map{{1, id}}}));  // no name yet
    auto gi = m.p.call(INFO);
    EXPECT_EQ(gi[4].at("bioEnroll"), cbor::Value(true));
    EXPECT_EQ(gi[4].at("uv"), cbor::Value(true));
    EXPECT_EQ(gi[0x11].as_int(), 3);  // preferredPlatformUvAttempts
    EXPECT_EQ(gi[0x12].as_int(), 2);  // uvModality

    // A 65-byte name exceeds the 64 reported, and an unknown template ID is INVALID_PARAMETER too.
    EXPECT_EQ(m.bio(5, cbor::Map{{1, id}, {2, std::string(65, 'x')}}).status, 0x02);
    EXPECT_EQ(m.bio(5, cbor::Map{{1, Bytes{0xEE}}, {2, "thumb"}}).status, 0x02);
    ASSERT_EQ(m.bio(5, cbor::Map{{1, id}, {2, "thumb"}}).status, 0);
    EXPECT_EQ(m.bio(4)[7], cbor::Value(cbor::Array{cbor::Map{{1, id}, {2, "thumb"}}}));
    EXPECT_EQ(m.bio(6, cbor::Map{{1, Bytes{0xEE}}}).status, 0x02);
    // Removing the only template empties the store and clears bioEnroll in getInfo.
    ASSERT_EQ(m.bio(6, cbor::Map{{1, id}}).status, 0);
    EXPECT_EQ(m.bio(4).status, 0x2C);
    EXPECT_EQ(m.p.call(INFO)[4].at("bioEnroll"), cbor::Value(false));
}

TEST(Management, EnrollmentCancelFullStoreAndCommandCodes) {
    Ctap2Authenticator a(bio_config());
    Manager m(a, 2);
    ASSERT_EQ(m.grant(0x08), 0);
    auto begin = m.bio(1, cbor::Map{});
    ASSERT_EQ(begin.status, 0);
    EXPECT_EQ(m.bio(2, cbor::Map{{1, Bytes{0xEE}}}).status,
              0x02);                           // not the enrollment in progress
    // Cancel goes without pinUvAuthParam and succeeds; the cancelled ID is no longer accepted.
    EXPECT_EQ(m.bio(3, {}, false).status, 0);  // cancel needs no token
    EXPECT_EQ(m.bio(2, cbor::Map{{1, begin[4].as_bytes()}}).status, 0x02);
    // Two full enrollments fill max_templates, so a third begin is FP_DATABASE_FULL; the cancelled
    // one took no slot.
    const Bytes t1 = m.enroll(), t2 = m.enroll();
    EXPECT_NE(t1, t2);
    EXPECT_EQ(m.bio(1, cbor::Map{}).status, 0x17);            // FP_DATABASE_FULL
    // Modality 2 is refused; the prototype code on a CTAP 2.1 key and any bio code on a key
    // without a sensor are INVALID_COMMAND.
    EXPECT_EQ(m.p.call(BIO, {{1, 2}, {2, 7}}).status, 0x02);  // not a fingerprint modality
    EXPECT_EQ(m.p.call(BIO_PRE, {{1, 1}, {2, 7}}).status, 0x01);
    Ctap2Authenticator none(config());
    EXPECT_EQ(Platform(none).call(BIO, {{1, 1}, {2, 7}}).status, 0x01);
}

TEST(Management, EnrollmentCancelledWhileWaitingForAFinger) {
    auto cfg = bio_config();
    cfg.auto_finger = false;
    cfg.capture_timeout_ms = 5000;
    Ctap2Authenticator a(cfg);
    Manager m(a, 2);
    ASSERT_EQ(m.grant(0x08), 0);
    // Begin uses this sample; the next capture then waits up to 5 s.
    a.present_finger({});
    auto begin = m.bio(1, cbor::Map{});
    ASSERT_EQ(begin.status, 0);
    std::uint8_t status = 0xFF;
    // The capture runs in a thread so the test can cancel it; status is read only after join.
    std::thread waiting([&] { status = m.bio(2, cbor::Map{{1, begin[4].as_bytes()}}).status; });
    while (!a.waiting_for_finger()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Platform other(a);
    // Cancel from another platform, without a token.
    EXPECT_EQ(other.call(BIO, {{1, 1}, {2, 3}}).status, 0);  // another client cancels meanwhile
    // Queued after the cancel; the test expects the waiting capture to end with KEEPALIVE_CANCEL
    // anyway.
    a.present_finger({});
    waiting.join();
    EXPECT_EQ(status, 0x2D);
}

TEST(Management, UserVerificationWithTheSensor) {
    auto cfg = bio_config();
    cfg.auto_finger = false;
    Ctap2Authenticator a(cfg);
    Manager m(a, 2);
    // Sub-command 6 asks for a token through built-in UV with the given permissions; key 2 of the
    // answer is the token encrypted under the shared secret.
    auto uv_token = [&](int perms) {
        auto e = m.p.agree(*m.proto);
        auto r = m.p.call(CLIENT_PIN, {{1, 2}, {2, 6}, {3, e.key_agreement}, {9, perms}});
        if (r.status == 0) m.token = m.proto->decrypt(e.shared_secret, r[2].as_bytes());
        return r.status;
    };
    // Sub-command 7 reads uvRetries from key 5.
    auto uv_retries = [&] { return m.p.call(CLIENT_PIN, {{1, 2}, {2, 7}})[5].as_int(); };
    // NOT_ALLOWED while no template is enrolled.
    EXPECT_EQ(uv_token(0x08), 0x30);  // nothing enrolled to match
    a.set_auto_finger(true);
    ASSERT_EQ(m.grant(0x08), 0);
    m.enroll();
    a.set_auto_finger(false);
    EXPECT_EQ(uv_retries(), 3);
    a.present_finger(*Finger::parse("good"));
    ASSERT_EQ(uv_token(0x08), 0);
    EXPECT_EQ(m.bio(4).status, 0);    // the UV token carries its permissions
    EXPECT_EQ(uv_token(0x80), 0x40);  // not offered
    EXPECT_EQ(uv_token(0x08), 0x2F);  // no finger: time-out, no attempt counted
    EXPECT_EQ(uv_retries(), 3);
    // Retries 3, then nomatch leaves 2, too_fast 1, nomatch 0: too_fast fails as UV_INVALID and
    // uses an attempt, so the third failure gives UV_BLOCKED.
    a.present_finger(*Finger::parse("nomatch"));
    EXPECT_EQ(uv_token(0x08), 0x3F);
    a.present_finger(*Finger::parse("too_fast"));
    EXPECT_EQ(uv_token(0x08), 0x3F);
    a.present_finger(*Finger::parse("nomatch"));
    EXPECT_EQ(uv_token(0x08), 0x3C);  // UV_BLOCKED
    a.present_finger(*Finger::parse("good"));
    EXPECT_EQ(uv_token(0x08), 0x3C);  // stays blocked
    // A PIN token brings the UV attempts back to three.
    ASSERT_EQ(m.grant(0x08), 0);      // until the PIN is entered
    EXPECT_EQ(uv_retries(), 3);
}

TEST(Management, FingerWaitOverCtaphidSendsKeepAlivesAndCancels) {
    auto cfg = bio_config();
    cfg.auto_finger = false;
    cfg.capture_timeout_ms = 5000;
    CtaphidFunction::Config hid;
    hid.keepalive_ms = 10;
    CtaphidFunction fn(hid);
    Ctap2Authenticator a(cfg);
    a.attach(fn);
    Manager m(a, 2);
    ASSERT_EQ(m.grant(0x08), 0);
    // Built once and sent on both rounds; the MAC covers modality 1, sub-command 1 and 0xA0, the
    // encoded empty map.
    Bytes req{BIO};
    Bytes msg{1, 1, 0xA0};
    cbor::encode_to(
        cbor::Value(cbor::Map{
            {1, 1}, {2, 1}, {3, cbor::Map{}}, {4, 2}, {5, m.proto->authenticate(m.token, msg)}}),
        req);
    auto send = [&](std::uint32_t cid, std::uint8_t cmd, const Bytes& data) {
        std::uint8_t r[64] = {};
        r[0] = cid >> 24;
        r[1] = cid >> 16;
        r[2] = cid >> 8;
        r[3] = cid;
        r[4] = 0x80 | cmd;
        r[6] = std::uint8_t(data.size());
        std::copy(data.begin(), data.end(), r + 7);
        fn.receive(r);
    };
    send(ctaphid::BROADCAST_CID, ctaphid::INIT, Bytes(8, 1));
    std::uint8_t r[64];
    ASSERT_TRUE(fn.next_report(r, 1000));
    const std::uint32_t cid = (r[15] << 24) | (r[16] << 16) | (r[17] << 8) | r[18];
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel" : "finger");
        // Must fit one initialization frame of 57 payload bytes.
        ASSERT_LT(req.size(), 58u);
        send(cid, ctaphid::CBOR, req);
        bool upneeded = false;
        Bytes got;
        while (fn.next_report(r, 5000)) {
            if (r[4] == (0x80 | ctaphid::KEEPALIVE)) {
                // Acts once, on the first UPNEEDED that arrives while the capture waits: cancel in
                // the first round, a sample in the second.
                if (r[7] == ctaphid::STATUS_UPNEEDED && a.waiting_for_finger() && !upneeded) {
                    upneeded = true;
                    if (cancel)
                        send(cid, ctaphid::CANCEL, {});
                    else
                        a.present_finger({});
                }
                continue;
            }
            // Keeps command, both length bytes and the first payload byte, which is the status.
            got.assign(r + 4, r + 8);
            break;
        }
        EXPECT_TRUE(upneeded);
        EXPECT_EQ(got, (Bytes{0x80 | ctaphid::CBOR, 0, got.size() > 2 ? r[6] : std::uint8_t(0),
                              std::uint8_t(cancel ? 0x2D : 0x00)}));
    }
}

// ------------------------------------------------------------------ state file and control

TEST(Management, TemplatesAndRetriesSurviveSaveAndLoad) {
    Ctap2Authenticator a(bio_config());
    Manager m(a, 2);
    m.make("a.com", {1});
    ASSERT_EQ(m.grant(0x08), 0);
    const Bytes id = m.enroll();
    ASSERT_EQ(m.bio(5, cbor::Map{{1, id}, {2, "thumb"}}).status, 0);
    a.set_auto_finger(false);
    auto e = m.p.agree(*m.proto);
    // The failed UV attempt leaves two of three, a count the reload must keep.
    a.present_finger(*Finger::parse("nomatch"));
    ASSERT_EQ(m.p.call(CLIENT_PIN, {{1, 2}, {2, 6}, {3, e.key_agreement}, {9, 8}}).status, 0x3F);

    Ctap2Authenticator b(bio_config(), Ctap2Authenticator::State::from_json(
                                           nlohmann::json::parse(a.state_json().dump())));
    // No setPIN: the PIN comes from the loaded state.
    Manager n(b, 2, false);
    EXPECT_EQ(n.p.call(CLIENT_PIN, {{1, 2}, {2, 7}})[5].as_int(), 2);
    // 0x0C is cm plus be.
    ASSERT_EQ(n.grant(0x0C), 0);
    EXPECT_EQ(n.bio(4)[7], cbor::Value(cbor::Array{cbor::Map{{1, id}, {2, "thumb"}}}));
    EXPECT_EQ(n.cm(1)[1].as_int(), 1);

    // A state file from before the sensor: no templates, every UV attempt left.
    auto old = a.state_json();
    // Without these keys loading gives no templates and the full uv_retries from config, while
    // credentials load as before.
    old.erase("templates");
    old.erase("uv_retries");
    old.erase("next_template_id");
    Ctap2Authenticator c(bio_config(), Ctap2Authenticator::State::from_json(old));
    EXPECT_TRUE(c.state().templates.empty());
    EXPECT_EQ(c.state().uv_retries, 3);
    EXPECT_EQ(c.state().credentials.size(), 1u);
}

TEST(Management, FingerSamplesAndTheControlLine) {
    struct Case {
        const char* word;
        std::optional<std::uint8_t> feedback;
        bool matches;
    };
    // Words ignore case, too_fast and fp_too_fast both work, and numbers in decimal or hex up to
    // 14 give a matching sample with that feedback; nomatch is feedback 0 without a match, and
    // unknown words or the empty string give none.
    const Case cases[] = {
        {"good", 0, true},
        {"GOOD", 0, true},
        {"nomatch", 0, false},
        {"fp_too_fast", 5, true},
        {"too_fast", 5, true},
        {"0x0D", 0x0D, true},
        {"14", 14, true},
        {"15", std::nullopt, false},
        {"no_user_activity", 0x0D, true},
        {"wet", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        auto s = Finger::parse(c.word);
        ASSERT_EQ(s.has_value(), c.feedback.has_value());
        if (s) {
            EXPECT_EQ(s->feedback, *c.feedback);
            EXPECT_EQ(s->matches, c.matches);
        }
    }
    // "finger manual" switches to manual capture and queues the listed samples; errors come back
    // as text, success as an empty string.
    Simulator sim(true);
    auto key = sim.plug("bio");
    auto* a = key->authenticator();
    ASSERT_TRUE(a && a->config().fingerprint_sensor);
    EXPECT_EQ(sim.control("finger manual too_fast good"), "");
    EXPECT_EQ(sim.control("finger wet"), "unknown finger sample: wet");
    EXPECT_EQ(sim.control("finger"), "finger takes auto, manual or samples");
    Manager m(*a, 2);
    ASSERT_EQ(m.grant(0x08), 0);
    auto begin = m.bio(1, cbor::Map{});
    // Begin takes the queued too_fast (status 5) and the next capture takes good (status 0).
    EXPECT_EQ(begin[5].as_int(), 5);
    EXPECT_EQ(m.bio(2, cbor::Map{{1, begin[4].as_bytes()}})[5].as_int(), 0);
    // Key 3 sets a 50 ms timeout; with the queue empty the capture times out.
    EXPECT_EQ(m.bio(2, cbor::Map{{1, begin[4].as_bytes()}, {3, 50}}).status,
              0x2F);  // manual: nothing queued
}

}  // namespace
}  // namespace qz::sim
