// Credential management and fingerprint enrollment against a scripted device: the request
// bytes and their pinUvAuthParam, enumeration counts, the empty answers, and hostile
// answers that must end in an error (never a crash or an endless enumeration).
#include <gtest/gtest.h>

#include "fake_device.hpp"
#include "qzfido2/ctap2/bio.hpp"
#include "qzfido2/ctap2/credman.hpp"

namespace qzfido2::test {
namespace {

using cbor::Value;
using ctap2::CaptureError;
using ctap2::CredentialManagement;
using ctap2::Ctap2;
using ctap2::FPBioEnrollment;
using ctap2::Info;
using ctap2::PinProtocolV1;

using RESULT = CredentialManagement::RESULT;
using FEEDBACK = FPBioEnrollment::FEEDBACK;

// Tests the credential-management and fingerprint-enrollment clients against a FakeDevice whose
// answers are queued in order: getInfo first, then the modality answer for enrollment, then one
// answer per command. request() decodes what the client sent, skipping getInfo, so tests can
// compare the command byte, the map and the pinUvAuthParam that mac() computes with protocol one
// over TOKEN. Hostile cases queue a single bad answer and check that an exception follows with no
// further request sent.
const Bytes TOKEN(16, 0x11);

/// A status-0 answer carrying `v`.
Bytes ok(const Value& v) {
    Bytes out{0x00};
    cbor::encode_to(v, out);
    return out;
}

/// A getInfo answer with these options.
Bytes info_with(std::map<std::string, bool> options,
                std::vector<std::string> versions = {"FIDO_2_0", "FIDO_2_1"}) {
    Bytes out{0x00};
    // Info::create builds the getInfo map with a zero AAGUID; its raw encoding follows the status
    // byte.
    Bytes raw = Info::create(std::move(versions), {}, Bytes(16, 0), std::move(options)).raw;
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

/// The pinUvAuthParam protocol one computes over `message` with TOKEN.
Bytes mac(const Bytes& message) { return PinProtocolV1().authenticate(TOKEN, message); }

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/// The request after getInfo, decoded: command byte and map.
std::pair<uint8_t, Value> request(const FakeDevice& dev, size_t n) {
    // Index n+1 skips the getInfo request. Byte 0 is the command, and the rest is its CBOR map.
    Bytes r = dev.cbor_requests().at(n + 1);
    return {r[0], cbor::decode(std::span<const uint8_t>(r).subspan(1))};
}

Value rp_answer(const std::string& id, std::optional<uint64_t> total = {}) {
    // Key 3 holds the RP map and key 4 a 32-byte RP ID hash. Key 5, the total, is given only on
    // the first answer of an enumeration.
    cbor::Map m{{3, cbor::Map{{Value("id"), Value(id)}}}, {4, Bytes(32, 0xAB)}};
    if (total) m.emplace_back(5, *total);
    return m;
}

class CredMan : public ::testing::Test {
public:
    void SetUp() override {
        // Every test here starts from a getInfo answer with credMgmt and clientPin.
        dev.answers.push_back(info_with({{"credMgmt", true}, {"clientPin", true}}));
    }
    FakeDevice dev;
};

TEST_F(CredMan, EnumerateCredsBeginIsAuthenticatedOverTheRpIdHash) {
    Ctap2 ctap(dev);
    CredentialManagement cm(ctap, std::make_shared<PinProtocolV1>(), TOKEN);
    const Bytes h(32, 0x42);
    dev.answers.push_back(
        ok(cbor::Map{{6, cbor::Map{}}, {7, cbor::Map{}}}));  // no key 9: one credential
    EXPECT_EQ(cm.enumerate_creds(h).size(), 1u);
    // {1: hash} encodes as A1 01 58 20 followed by the 32 hash bytes. The MAC covers sub-command
    // 0x04 and then these bytes.
    Bytes params = concat(hx("a1 01 58 20"), h);
    Value expected(
        cbor::Map{{1, 4}, {2, cbor::Map{{1, h}}}, {3, 1}, {4, mac(concat({0x04}, params))}});
    EXPECT_EQ(request(dev, 0), std::make_pair(uint8_t{0x0A}, expected));
    EXPECT_EQ(dev.cbor_requests().size(), 2u);  // no ENUMERATE_CREDS_NEXT
}

TEST_F(CredMan, RpEnumerationFollowsTheAnnouncedTotal) {
    Ctap2 ctap(dev);
    CredentialManagement cm(ctap, std::make_shared<PinProtocolV1>(), TOKEN);
    // The first answer announces 3, so two next requests follow and the enumeration stops without
    // asking a fourth.
    dev.answers.push_back(ok(rp_answer("a.example", 3)));
    dev.answers.push_back(ok(rp_answer("b.example")));
    dev.answers.push_back(ok(rp_answer("c.example")));
    auto rps = cm.enumerate_rps();
    ASSERT_EQ(rps.size(), 3u);
    EXPECT_EQ(rps[2].at(3).at("id").as_text(), "c.example");
    // Only the begin request carries a protocol and a MAC, and the MAC covers the sub-command 0x02
    // alone.
    EXPECT_EQ(request(dev, 0).second, Value(cbor::Map{{1, 2}, {3, 1}, {4, mac({0x02})}}));
    EXPECT_EQ(request(dev, 1).second, Value(cbor::Map{{1, 3}}));  // next: sub-command alone
    EXPECT_EQ(request(dev, 2).second, Value(cbor::Map{{1, 3}}));
}

TEST_F(CredMan, NoCredentialsIsAnEmptyList) {
    Ctap2 ctap(dev);
    CredentialManagement cm(ctap, std::make_shared<PinProtocolV1>(), TOKEN);
    // A bare 0x2E status turns both enumerations into empty lists.
    dev.answers.push_back(hx("2e"));
    EXPECT_TRUE(cm.enumerate_rps().empty());
    dev.answers.push_back(hx("2e"));
    EXPECT_TRUE(cm.enumerate_creds(Bytes(32, 1)).empty());
    dev.answers.push_back(hx("2e"));  // elsewhere it is the key's refusal
    EXPECT_THROW(cm.get_metadata(), CtapError);
}

TEST_F(CredMan, DeleteAndUpdateAuthenticateTheirCanonicalParameters) {
    Ctap2 ctap(dev);
    CredentialManagement cm(ctap, std::make_shared<PinProtocolV1>(), TOKEN);
    Value descriptor(
        cbor::Map{{Value("type"), Value("public-key")}, {Value("id"), Value(hx("c0ffee"))}});
    dev.answers.push_back(hx("00"));
    cm.delete_cred(descriptor);
    // "id" sorts before "type" in the canonical encoding.
    Bytes params = hx("a1 02 a2 62 6964 43 c0ffee 64 74797065 6a 7075626c69632d6b6579");
    // Confirms that the client's canonical encoding equals this hand-written hex before the hex is
    // used in the MAC.
    EXPECT_EQ(cbor::encode(Value(cbor::Map{{2, descriptor}})), params);
    Value expected(cbor::Map{
        {1, 6}, {2, cbor::Map{{2, descriptor}}}, {3, 1}, {4, mac(concat({0x06}, params))}});
    EXPECT_EQ(dev.cbor_requests().at(1), concat({0x0A}, cbor::encode(expected)));
    // update_user_info authenticates sub-command 0x07 followed by the encoding of {2: descriptor,
    // 3: user}.
    dev.answers.push_back(hx("00"));
    Value user(cbor::Map{{Value("id"), Value(hx("01"))}, {Value("name"), Value("bob")}});
    cm.update_user_info(descriptor, user);
    Bytes update = cbor::encode(Value(cbor::Map{{2, descriptor}, {3, user}}));
    EXPECT_EQ(request(dev, 1).second.at(4).as_bytes(), mac(concat({0x07}, update)));
}

TEST_F(CredMan, HostileAnswersEndInAnError) {
    struct Case {
        const char* name;
        Bytes answer;
    };
    // Each case is the answer to the first enumerate_rps request. A total above MAX_ENUMERATION is
    // refused instead of followed.
    const Case cases[] = {
        {"not a map", ok(Value(cbor::Array{1, 2}))},
        {"status only", hx("00")},
        {"total missing", ok(rp_answer("a.example"))},
        {"total is text", ok(cbor::Map{{3, cbor::Map{}}, {4, Bytes(32, 0)}, {5, "3"}})},
        {"total negative", ok(cbor::Map{{3, cbor::Map{}}, {4, Bytes(32, 0)}, {5, -1}})},
        {"total beyond any key",
         ok(rp_answer("a.example", CredentialManagement::MAX_ENUMERATION + 1))},
        {"garbage", hx("00 ff ff")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice d;
        d.answers.push_back(info_with({{"credMgmt", true}}));
        Ctap2 ctap(d);
        CredentialManagement cm(ctap, std::make_shared<PinProtocolV1>(), TOKEN);
        d.answers.push_back(c.answer);
        EXPECT_THROW(cm.enumerate_rps(), std::runtime_error);
        EXPECT_EQ(d.cbor_requests().size(), 2u);  // no "next" was asked
    }
}

TEST(CredManSupport, OptionsDecide) {
    struct Case {
        std::map<std::string, bool> options;
        std::vector<std::string> versions;
        bool supported;
    };
    // credMgmt decides under FIDO_2_1. credentialMgmtPreview counts only alongside FIDO_2_1_PRE,
    // and with neither option the feature is unsupported.
    const Case cases[] = {
        {{{"credMgmt", true}}, {"FIDO_2_1"}, true},
        {{{"credMgmt", false}}, {"FIDO_2_1"}, false},
        {{{"credentialMgmtPreview", true}}, {"FIDO_2_1_PRE"}, true},
        {{{"credentialMgmtPreview", true}}, {"FIDO_2_0"}, false},
        {{}, {"FIDO_2_1"}, false},
    };
    for (const auto& c : cases) {
        Info info = Info::create(c.versions, {}, Bytes(16, 0), c.options);
        EXPECT_EQ(CredentialManagement::is_supported(info), c.supported);
    }
    FakeDevice d;
    // Without either option, the constructor throws this message.
    d.answers.push_back(info_with({{"clientPin", true}}));
    Ctap2 ctap(d);
    expect_error([&] { CredentialManagement(ctap, std::make_shared<PinProtocolV1>(), TOKEN); },
                 "Authenticator does not support Credential Management");
}

// ---- fingerprint enrollment ------------------------------------------------------------

class Bio : public ::testing::Test {
public:
    void SetUp() override {
        // The constructor queries the modality, so its answer is queued right after getInfo.
        dev.answers.push_back(info_with({{"bioEnroll", true}, {"clientPin", true}}));
        dev.answers.push_back(ok(cbor::Map{{1, 1}}));  // getModality: fingerprint
    }
    /// The request after getInfo and getModality, decoded.
    Value sent(size_t n) const { return request(dev, n + 1).second; }
    FakeDevice dev;
};

TEST_F(Bio, ConstructionAsksTheModalityFirst) {
    Ctap2 ctap(dev);
    FPBioEnrollment bio(ctap);
    // getModality is command 0x09 with {6: true} and no authentication.
    EXPECT_EQ(request(dev, 0), std::make_pair(uint8_t{0x09}, Value(cbor::Map{{6, true}})));
}

TEST_F(Bio, EnrollmentRequestsAndTheirAuthentication) {
    Ctap2 ctap(dev);
    FPBioEnrollment bio(ctap, std::make_shared<PinProtocolV1>(), TOKEN);
    // Template 01, feedback 0 (FP_GOOD), 4 samples remaining.
    dev.answers.push_back(ok(cbor::Map{{4, hx("01")}, {5, 0}, {6, 4}}));
    auto b = bio.enroll_begin();
    EXPECT_EQ(b.template_id, hx("01"));
    EXPECT_EQ(b.status, FEEDBACK::FP_GOOD);
    EXPECT_EQ(b.remaining, 4u);
    // Modality 1, sub-command 1, empty parameters, protocol 1. The MAC covers 01 01 A0: modality,
    // sub-command and the encoded empty map.
    EXPECT_EQ(sent(0),
              Value(cbor::Map{{1, 1}, {2, 1}, {3, cbor::Map{}}, {4, 1}, {5, mac(hx("01 01 a0"))}}));

    dev.answers.push_back(ok(cbor::Map{{5, 5}, {6, 3}}));
    // The capture sends {1: template 01, 3: timeout 10000}, encoded A2 01 41 01 03 19 2710 (0x2710
    // is 10000), and its MAC covers 01 02 followed by those bytes. Feedback 5 reads as
    // FP_TOO_FAST.
    auto s = bio.enroll_capture_next(hx("01"), 10000);
    EXPECT_EQ(s.status, FEEDBACK::FP_TOO_FAST);
    EXPECT_EQ(sent(1).at(5).as_bytes(), mac(concat(hx("01 02"), hx("a2 01 41 01 03 19 2710"))));

    dev.answers.push_back(hx("00"));
    bio.enroll_cancel();
    // Cancel sends only the modality and sub-command 3, unauthenticated.
    EXPECT_EQ(sent(2), Value(cbor::Map{{1, 1}, {2, 3}}));
}

TEST_F(Bio, EnumerationListsUnnamedTemplatesAndNoneOnInvalidOption) {
    Ctap2 ctap(dev);
    FPBioEnrollment bio(ctap, std::make_shared<PinProtocolV1>(), TOKEN);
    // The second template has no key 2, so its name comes back as an empty string.
    dev.answers.push_back(ok(cbor::Map{
        {7, cbor::Array{cbor::Map{{1, hx("01")}, {2, "thumb"}}, cbor::Map{{1, hx("02")}}}}}));
    auto t = bio.enumerate_enrollments();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], std::make_pair(hx("01"), std::string("thumb")));
    EXPECT_EQ(t[1], std::make_pair(hx("02"), std::string()));
    // A bare 0x2C status yields no templates instead of an error.
    dev.answers.push_back(hx("2c"));
    EXPECT_TRUE(bio.enumerate_enrollments().empty());
}

TEST_F(Bio, CaptureErrorKeepsTheEnrollmentGoing) {
    Ctap2 ctap(dev);
    FPBioEnrollment bio(ctap, std::make_shared<PinProtocolV1>(), TOKEN);
    // enroll() returns a context. Its first capture begins enrollment, and later captures continue
    // with the template ID it keeps.
    auto ctx = bio.enroll();
    dev.answers.push_back(ok(cbor::Map{{4, hx("07")}, {5, 5}, {6, 2}}));
    // A feedback other than good throws with the feedback's text, yet template 07 is kept for the
    // next capture.
    expect_error([&] { ctx.capture(); }, "Fingerprint capture error: 0x05 - FP_TOO_FAST");
    dev.answers.push_back(ok(cbor::Map{{5, 0}, {6, 0}}));
    // Remaining 0 ends enrollment and returns the template ID. The continuation used sub-command 2
    // with template 07.
    EXPECT_EQ(ctx.capture(), hx("07"));
    EXPECT_EQ(sent(1).at(2).as_int(), 2);
    EXPECT_EQ(sent(1).at(3).at(1).as_bytes(), hx("07"));
}

TEST_F(Bio, WithoutTokenAuthenticatedSubCommandsSendNothing) {
    Ctap2 ctap(dev);
    FPBioEnrollment bio(ctap);
    // Without a token the authenticated call throws, and nothing is sent beyond getInfo and
    // getModality.
    EXPECT_THROW(bio.enumerate_enrollments(), std::runtime_error);
    EXPECT_EQ(dev.cbor_requests().size(), 2u);
}

TEST(BioHostile, BadAnswersEndInAnError) {
    struct Case {
        const char* name;
        Bytes modality;
        Bytes answer;
    };
    // A bad modality breaks construction, so no third answer is queued for those cases. The rest
    // break enroll_begin: feedback 15 lies past the table's last value, 14, and the others lack or
    // mistype a field.
    const Case cases[] = {
        {"modality not fingerprint", ok(cbor::Map{{1, 2}}), {}},
        {"modality missing", ok(cbor::Map{}), {}},
        {"modality text", ok(cbor::Map{{1, "fp"}}), {}},
        {"feedback outside the table", ok(cbor::Map{{1, 1}}),
         ok(cbor::Map{{4, hx("01")}, {5, 15}, {6, 1}})},
        {"template id not bytes", ok(cbor::Map{{1, 1}}), ok(cbor::Map{{4, 1}, {5, 0}, {6, 1}})},
        {"remaining missing", ok(cbor::Map{{1, 1}}), ok(cbor::Map{{4, hx("01")}, {5, 0}})},
        {"answer a list", ok(cbor::Map{{1, 1}}), ok(cbor::Array{})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice d;
        d.answers.push_back(info_with({{"bioEnroll", true}}));
        d.answers.push_back(c.modality);
        if (!c.answer.empty()) d.answers.push_back(c.answer);
        Ctap2 ctap(d);
        EXPECT_THROW(
            {
                FPBioEnrollment bio(ctap, std::make_shared<PinProtocolV1>(), TOKEN);
                bio.enroll_begin();
            },
            std::runtime_error);
    }
    FakeDevice d;
    d.answers.push_back(info_with({{"clientPin", true}}));
    Ctap2 ctap(d);
    // Without bioEnroll, construction fails with this message.
    expect_error([&] { FPBioEnrollment bio(ctap); }, "Authenticator does not support BioEnroll");
}

TEST(BioFeedback, TextForms) {
    // feedback_text writes the value as two hex digits and then the name; feedback_repr writes it
    // in decimal. FP_MERGE_FAILURE, 10, appears as 0x0A.
    EXPECT_EQ(FPBioEnrollment::feedback_text(FEEDBACK::FP_GOOD), "0x00 - FP_GOOD");
    EXPECT_EQ(FPBioEnrollment::feedback_repr(FEEDBACK::FP_GOOD), "<FEEDBACK.FP_GOOD: 0>");
    EXPECT_EQ(FPBioEnrollment::feedback_repr(FEEDBACK::NO_UP_TRANSITION),
              "<FEEDBACK.NO_UP_TRANSITION: 14>");
    EXPECT_EQ(FPBioEnrollment::feedback_text(FEEDBACK::FP_MERGE_FAILURE),
              "0x0A - FP_MERGE_FAILURE");
}

}  // namespace
}  // namespace qzfido2::test
