// CTAP2 authenticator of the simulated key: getInfo, PIN rules (both PIN/UV protocols),
// reset rules, makeCredential/getAssertion with signatures checked by OpenSSL, resident
// credentials with getNextAssertion, state persistence, touch and cancel over CTAPHID.
#include "sim/fido/ctap2_authenticator.hpp"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <thread>

#include "qzfido2/cbor.hpp"
#include "qzfido2/ctap2/pin.hpp"
#include "tests/sim/fido/ctap2_platform.hpp"

namespace qz::sim {
namespace {

// ------------------------------------------------------------------ getInfo

TEST(Ctap2Authenticator, GetInfoFollowsConfigAndPinState) {
    auto cfg = config();
    cfg.min_pin_length = 6;
    cfg.max_resident_credentials = 2;
    Ctap2Authenticator a(cfg);
    Platform p(a);
    auto info = p.call(INFO);
    ASSERT_EQ(info.status, 0);
    // getInfo keys: 1 versions, 3 AAGUID, 4 options, 5 maxMsgSize, 6 PIN/UV protocols in
    // preference order, 0x0D minPINLength, 0x14 remaining discoverable credentials; the values
    // expected here come from config() plus the two overrides above.
    EXPECT_EQ(info[1], cbor::Value(cbor::Array{"FIDO_2_0", "FIDO_2_1"}));
    EXPECT_EQ(info[3].as_bytes(), Bytes(16, 0xAA));
    EXPECT_EQ(info[4].at("clientPin"), cbor::Value(false));
    EXPECT_EQ(info[4].at("rk"), cbor::Value(true));
    EXPECT_EQ(info[5].as_int(), 1200);
    EXPECT_EQ(info[6], cbor::Value(cbor::Array{2, 1}));
    EXPECT_EQ(info[0x0D].as_int(), 6);
    EXPECT_EQ(info[0x14].as_int(), 2);
    // The answer is canonical CBOR.
    const Bytes raw = a.handle({INFO});
    // handle takes the raw request, command byte first, and returns the status byte followed by
    // the CBOR body, so re-encoding the parsed body must reproduce exactly the bytes after the
    // status.
    EXPECT_EQ(cbor::encode(info.body), Bytes(raw.begin() + 1, raw.end()));

    EXPECT_EQ(p.set_pin(PinProtocolV2(), "123456"), 0);
    // Key 8 is pinUvAuthParam and 9 the protocol; a resident credential (rk true) takes one of the
    // two slots, so remaining discoverable credentials drops from 2 to 1.
    ASSERT_EQ(p.make_credential("example.com", {1}, true, CDH,
                                {{8, PinProtocolV2().authenticate(
                                         p.token(PinProtocolV2(), "123456").second, CDH)},
                                 {9, 2}})
                  .status,
              0);
    info = p.call(INFO);
    EXPECT_EQ(info[4].at("clientPin"), cbor::Value(true));
    EXPECT_EQ(info[0x14].as_int(), 1);
}

// ------------------------------------------------------------------ client PIN

class PinProtocols : public ::testing::TestWithParam<int> {
protected:
    // PinProtocolV2 is held through a PinProtocolV1 pointer, so one test body drives either
    // protocol, chosen by the parameter 1 or 2.
    std::unique_ptr<PinProtocolV1> proto() const {
        if (GetParam() == 1) return std::make_unique<PinProtocolV1>();
        return std::make_unique<PinProtocolV2>();
    }
};

TEST_P(PinProtocols, SetChangeAndTokens) {
    Ctap2Authenticator a(config());
    Platform p(a);
    auto pr = proto();
    // Before setPIN succeeds, both token requests and changePIN answer PIN_NOT_SET.
    EXPECT_EQ(p.token(*pr, "1234").first, 0x35);  // PIN_NOT_SET
    EXPECT_EQ(p.change_pin(*pr, "1234", "5678"), 0x35);
    ASSERT_EQ(p.set_pin(*pr, "1234"), 0);
    EXPECT_EQ(p.set_pin(*pr, "9999"), 0x33);  // PIN_AUTH_INVALID: already set
    // A fresh PIN starts with eight retries.
    EXPECT_EQ(p.retries(), 8);
    auto [st, token] = p.token(*pr, "1234");
    ASSERT_EQ(st, 0);
    EXPECT_EQ(token.size(), 32u);
    // The token authorises makeCredential and getAssertion.
    auto mc = p.make_credential("example.com", {1}, true, CDH,
                                {{8, pr->authenticate(token, CDH)}, {9, GetParam()}});
    ASSERT_EQ(mc.status, 0);
    // Byte 32 of authenticator data is the flags byte; 0x04 is UV, set because a valid
    // pinUvAuthParam came with the request.
    EXPECT_TRUE(parse_attested(mc[2].as_bytes()).flags & 0x04);  // UV
    ASSERT_EQ(p.change_pin(*pr, "1234", "56789"), 0);
    // Changing the PIN voids the old token.
    EXPECT_EQ(p.get_assertion("example.com", CDH, {},
                              {{6, pr->authenticate(token, CDH)}, {7, GetParam()}})
                  .status,
              0x33);
    EXPECT_EQ(p.token(*pr, "1234").first, 0x31);  // PIN_INVALID
    // Permission 0x02 is getAssertion and the RP ID binds the token to example.com; the correct
    // PIN leaves the retries at eight.
    auto perm = p.token(*pr, "56789", 0x02, std::string("example.com"));
    ASSERT_EQ(perm.first, 0);
    EXPECT_EQ(p.retries(), 8);
    // Empty allow list, so the resident credential made above is found by RP; key 6 is
    // pinUvAuthParam and 7 the protocol.
    auto ga = p.get_assertion("example.com", CDH, {},
                              {{6, pr->authenticate(perm.second, CDH)}, {7, GetParam()}});
    ASSERT_EQ(ga.status, 0);
    EXPECT_TRUE(ga[2].as_bytes()[32] & 0x04);
    // A getAssertion-only token bound to example.com serves neither makeCredential nor another RP.
    EXPECT_EQ(p.make_credential("example.com", {2}, false, CDH,
                                {{8, pr->authenticate(perm.second, CDH)}, {9, GetParam()}})
                  .status,
              0x33);
    EXPECT_EQ(p.get_assertion("other.com", CDH, {},
                              {{6, pr->authenticate(perm.second, CDH)}, {7, GetParam()}})
                  .status,
              0x33);
}

TEST_P(PinProtocols, WrongPinsBlockUntilPowerCycleThenForGood) {
    Ctap2Authenticator a(config());
    Platform p(a);
    auto pr = proto();
    ASSERT_EQ(p.set_pin(*pr, "1234"), 0);
    EXPECT_EQ(p.token(*pr, "0000").first, 0x31);
    EXPECT_EQ(p.token(*pr, "0000").first, 0x31);
    EXPECT_EQ(p.token(*pr, "0000").first, 0x34);  // PIN_AUTH_BLOCKED on the third in a row
    EXPECT_EQ(p.token(*pr, "1234").first, 0x34);  // even the right PIN, until a power cycle
    // Sub-command 1 is getPINRetries: key 3 holds retries left (8 minus 3 wrong tries) and key 4
    // powerCycleState, true while only a power cycle unblocks entry.
    auto r = p.call(CLIENT_PIN, {{1, GetParam()}, {2, 1}});
    EXPECT_EQ(r[3].as_int(), 5);
    EXPECT_EQ(r[4], cbor::Value(true));
    a.power_cycle();
    EXPECT_EQ(p.call(CLIENT_PIN, {{1, GetParam()}, {2, 1}})[4], cbor::Value(false));
    EXPECT_EQ(p.token(*pr, "1234").first, 0);  // the right PIN restores all retries
    EXPECT_EQ(p.retries(), 8);
    // Eight wrong PINs (power cycles between the blocks) block the PIN for good.
    std::vector<std::uint8_t> seen;
    // Trace from eight: cycle, 0x31 (7), 0x31 (6), 0x34 (5); cycle, 0x31 (4), 0x31 (3), 0x34 (2);
    // cycle, 0x31 (1), and the eighth failure gives PIN_BLOCKED with zero left.
    for (int i = 0; i < 8; ++i) {
        if (i % 3 == 0) a.power_cycle();
        seen.push_back(p.token(*pr, "0000").first);
    }
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{0x31, 0x31, 0x34, 0x31, 0x31, 0x34, 0x31, 0x32}));
    EXPECT_EQ(p.retries(), 0);
    a.power_cycle();
    EXPECT_EQ(p.token(*pr, "1234").first, 0x32);  // PIN_BLOCKED
    EXPECT_EQ(p.change_pin(*pr, "1234", "5678"), 0x32);
}

// Every PinProtocols test runs once with protocol 1 and once with protocol 2.
INSTANTIATE_TEST_SUITE_P(Both, PinProtocols, ::testing::Values(1, 2));

TEST(Ctap2Authenticator, PinPolicyAndMalformedRequests) {
    auto cfg = config();
    // Only protocol 1 is offered, so any request naming protocol 2 is INVALID_PARAMETER.
    cfg.pin_uv_protocols = {1};
    Ctap2Authenticator a(cfg);
    Platform p(a);
    PinProtocolV1 v1;
    struct Case {
        std::string pin;
        std::uint8_t status;
    };
    // PIN length counts Unicode code points against the minimum that "1234" meets and "123"
    // misses, and the encoding is capped at 63 bytes; 0x37 is PIN_POLICY_VIOLATION.
    const Case cases[] = {
        {"123", 0x37},                       // too short
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 0x37},  // 6 bytes but 3 code points
        {std::string(64, '7'), 0x37},        // longer than 63 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(p.set_pin(v1, c.pin), c.status) << c.pin;
    EXPECT_EQ(p.call(CLIENT_PIN, {{1, 2}, {2, 2}}).status, 0x02);  // protocol 2 not offered
    // Requests that are malformed at the CBOR or parameter level.
    EXPECT_EQ(p.call(CLIENT_PIN, {{1, 1}}).status, 0x14);             // no sub-command
    EXPECT_EQ(p.call(CLIENT_PIN, {{1, 1}, {2, 0x42}}).status, 0x3E);  // unknown sub-command
    EXPECT_EQ(p.call(CLIENT_PIN, {{1, 1}, {2, "x"}}).status, 0x11);   // wrong type
    // raw sends the bytes as given: 0xA1 announces a one-pair map but only the key follows, while
    // 0x81 is a one-element array where a map is required.
    EXPECT_EQ(p.raw(CLIENT_PIN, {0xA1, 0x01}).status, 0x12);          // truncated CBOR
    EXPECT_EQ(p.raw(CLIENT_PIN, {0x81, 0x01}).status, 0x11);          // not a map
    EXPECT_EQ(p.call(0x55).status, 0x01);                             // unknown command
    // e carries the platform's COSE key for the request and the shared secret used to encrypt and
    // authenticate.
    auto e = p.agree(v1);
    Bytes enc = v1.encrypt(e.shared_secret, pad("1234"));
    Bytes bad_auth = v1.authenticate(e.shared_secret, enc);
    // One flipped bit in the MAC makes setPIN (sub-command 3) fail with PIN_AUTH_INVALID.
    bad_auth[0] ^= 1;
    EXPECT_EQ(
        p.call(CLIENT_PIN, {{1, 1}, {2, 3}, {3, e.key_agreement}, {4, bad_auth}, {5, enc}}).status,
        0x33);
    // A key agreement point that is not on the curve.
    cbor::Map off_curve{{1, 2}, {3, -25}, {-1, 1}, {-2, Bytes(32, 1)}, {-3, Bytes(32, 2)}};
    // A COSE EC2 key with x of 32 bytes 0x01 and y of 32 bytes 0x02; the agreement is refused as
    // INVALID_PARAMETER.
    EXPECT_EQ(p.call(CLIENT_PIN, {{1, 1}, {2, 3}, {3, off_curve}, {4, Bytes(16)}, {5, enc}}).status,
              0x02);
    EXPECT_EQ(p.set_pin(v1, "1234"), 0);
    // Legacy getPinToken takes no permissions; unsupported permissions are refused.
    auto e2 = p.agree(v1);
    // Sub-command 5 is the legacy getPinToken; adding a permissions key (9) makes the request
    // INVALID_PARAMETER.
    EXPECT_EQ(p.call(CLIENT_PIN, {{1, 1},
                                  {2, 5},
                                  {3, e2.key_agreement},
                                  {6, p.pin_hash_enc(v1, e2.shared_secret, "1234")},
                                  {9, 1}})
                  .status,
              0x02);
    // A permission bit the key does not offer is UNAUTHORIZED_PERMISSION, while an empty
    // permission set is INVALID_PARAMETER.
    EXPECT_EQ(p.token(v1, "1234", 0x80).first, 0x40);  // not offered
    EXPECT_EQ(p.token(v1, "1234", 0).first, 0x02);
}

TEST(Ctap2Authenticator, ForcedPinChange) {
    Ctap2Authenticator a(config());
    {
        Platform p(a);
        ASSERT_EQ(p.set_pin(PinProtocolV2(), "1234"), 0);
    }
    // The saved state is copied, flagged and loaded into a second authenticator, which must honour
    // the flag from the start.
    auto state = a.state();
    state.force_pin_change = true;
    Ctap2Authenticator b(config(), state);
    Platform p(b);
    PinProtocolV2 v2;
    // getInfo key 0x0C is forcePINChange.
    EXPECT_EQ(p.call(INFO)[0x0C], cbor::Value(true));
    // While the flag is set no token is issued and the new PIN must differ from the old one; both
    // refusals are PIN_POLICY_VIOLATION.
    EXPECT_EQ(p.token(v2, "1234").first, 0x37);
    EXPECT_EQ(p.change_pin(v2, "1234", "1234"), 0x37);
    EXPECT_EQ(p.change_pin(v2, "1234", "4321"), 0);
    // A successful change clears the flag.
    EXPECT_EQ(p.call(INFO)[0x0C], cbor::Value(false));
    EXPECT_EQ(p.token(v2, "4321").first, 0);
}

// ------------------------------------------------------------------ credentials

TEST(Ctap2Authenticator, MakeCredentialAndAssertionSignaturesVerify) {
    // Both modes give a packed statement: self attestation signs with the credential key and omits
    // x5c, basic signs with the key of the certificate it sends.
    for (const std::string att : {"self", "basic"}) {
        SCOPED_TRACE(att);
        auto cfg = config();
        cfg.attestation = att;
        Ctap2Authenticator a(cfg);
        Platform p(a);
        auto mc = p.make_credential("example.com", {7, 7}, false, CDH);
        ASSERT_EQ(mc.status, 0);
        EXPECT_EQ(mc[1].as_text(), "packed");
        const Bytes& ad = mc[2].as_bytes();
        const auto cred = parse_attested(ad);
        EXPECT_EQ(cred.rp_id_hash, sha256("example.com"));
        // 0x41 is UP (0x01) plus AT (0x40); UV stays clear because no PIN was used.
        EXPECT_EQ(cred.flags, 0x41);  // UP + AT
        // Layout: 32-byte RP ID hash, flags at byte 32, counter at 33 to 36, then the AAGUID at 37
        // to 52 ahead of the credential data.
        EXPECT_EQ(Bytes(ad.begin() + 37, ad.begin() + 53), Bytes(16, 0xAA));
        // The statement signature covers authenticator data followed by the client data hash.
        Bytes signed_data = ad;
        signed_data.insert(signed_data.end(), CDH.begin(), CDH.end());
        const auto& stmt = mc[3];
        // -7 is the COSE identifier for ES256.
        EXPECT_EQ(stmt.at("alg").as_int(), -7);
        if (att == "self") {
            EXPECT_TRUE(es256_verify(cred.x, cred.y, signed_data, stmt.at("sig").as_bytes()));
            EXPECT_FALSE(stmt.contains("x5c"));
        } else {
            const Bytes& der = stmt.at("x5c").as_array().at(0).as_bytes();
            const unsigned char* q = der.data();
            X509* cert = d2i_X509(nullptr, &q, long(der.size()));
            ASSERT_NE(cert, nullptr);
            EVP_PKEY* key = X509_get0_pubkey(cert);
            EVP_MD_CTX* md = EVP_MD_CTX_new();
            const Bytes& sig = stmt.at("sig").as_bytes();
            EXPECT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
            EXPECT_EQ(EVP_DigestVerify(md, sig.data(), sig.size(), signed_data.data(),
                                       signed_data.size()),
                      1);
            // The certificate must verify under its own public key, so the test expects it to be
            // self-signed.
            EXPECT_EQ(X509_verify(cert, key), 1);
            EVP_MD_CTX_free(md);
            X509_free(cert);
        }
        const Bytes cdh2(32, 0x22);
        // An unknown 70-byte ID comes first in the allow list; the assertion must name the
        // credential this key created.
        auto ga = p.get_assertion("example.com", cdh2, {Bytes(70, 1), cred.cred_id});
        ASSERT_EQ(ga.status, 0);
        EXPECT_EQ(ga[1].at("id").as_bytes(), cred.cred_id);
        const Bytes& gad = ga[2].as_bytes();
        // 37 bytes are RP ID hash, flags and counter with no attested credential data; flags 0x01
        // is UP alone.
        ASSERT_EQ(gad.size(), 37u);
        EXPECT_EQ(gad[32], 0x01);
        // The big-endian counter at bytes 33 to 36 must have moved past the value recorded at
        // creation.
        EXPECT_GT((gad[33] << 24) | (gad[34] << 16) | (gad[35] << 8) | gad[36], int(cred.counter));
        Bytes msg = gad;
        msg.insert(msg.end(), cdh2.begin(), cdh2.end());
        EXPECT_TRUE(es256_verify(cred.x, cred.y, msg, ga[3].as_bytes()));
        EXPECT_FALSE(ga.body.contains(cbor::Value(4)));  // no user for a non-resident credential
        // The credential only opens for its own RP; up=false gives an assertion without UP.
        EXPECT_EQ(p.get_assertion("evil.com", cdh2, {cred.cred_id}).status, 0x2E);
        // Option up=false gives an assertion whose flags byte is 0x00.
        auto silent =
            p.get_assertion("example.com", cdh2, {cred.cred_id}, {{5, cbor::Map{{"up", false}}}});
        ASSERT_EQ(silent.status, 0);
        EXPECT_EQ(silent[2].as_bytes()[32], 0x00);
    }
}

TEST(Ctap2Authenticator, RequestErrors) {
    Ctap2Authenticator a(config());
    Platform p(a);
    const auto cred =
        parse_attested(p.make_credential("example.com", {1}, false, CDH)[2].as_bytes());
    struct Case {
        const char* name;
        Answer got;
        std::uint8_t status;
    };
    // Each call runs while the array is built, in the listed order, so every request sees the
    // state left by those before it; no PIN is set yet.
    const Case cases[] = {
        {"missing rp", p.call(MC, {{1, CDH}}), 0x14},
        {"unsupported algorithm",
         p.call(MC, {{1, CDH},
                     {2, cbor::Map{{"id", "a.com"}}},
                     {3, cbor::Map{{"id", Bytes{1}}}},
                     {4, cbor::Array{cbor::Map{{"alg", -257}, {"type", "public-key"}}}}}),
         0x26},
        {"up false", p.make_credential("a.com", {1}, false, CDH, {{7, cbor::Map{{"up", false}}}}),
         0x2C},
        {"uv without built-in UV",
         p.make_credential("a.com", {1}, false, CDH, {{7, cbor::Map{{"uv", true}}}}), 0x2C},
        {"excluded",
         p.make_credential(
             "example.com", {2}, false, CDH,
             {{5, cbor::Array{cbor::Map{{"id", cred.cred_id}, {"type", "public-key"}}}}}),
         0x19},
        {"exclude list of another RP",
         p.make_credential(
             "other.com", {2}, false, CDH,
             {{5, cbor::Array{cbor::Map{{"id", cred.cred_id}, {"type", "public-key"}}}}}),
         0x00},
        {"token without PIN", p.make_credential("a.com", {1}, false, CDH, {{8, Bytes(32)}, {9, 2}}),
         0x35},
        {"probe without PIN", p.make_credential("a.com", {1}, false, CDH, {{8, Bytes{}}, {9, 2}}),
         0x35},
        {"token without protocol", p.make_credential("a.com", {1}, false, CDH, {{8, Bytes(32)}}),
         0x14},
        {"no credentials", p.get_assertion("nobody.com", CDH), 0x2E},
        {"rk option in getAssertion",
         p.get_assertion("example.com", CDH, {cred.cred_id}, {{5, cbor::Map{{"rk", true}}}}), 0x2B},
        {"getNextAssertion without getAssertion", p.call(NEXT), 0x30},
        {"request too large", p.raw(GA, Bytes(1300, 0)), 0x39},
    };
    // Codes: 0x14 MISSING_PARAMETER, 0x26 UNSUPPORTED_ALGORITHM for -257, 0x2C INVALID_OPTION,
    // 0x19 CREDENTIAL_EXCLUDED only for the excluded credential's own RP, 0x35 PIN_NOT_SET, 0x2B
    // UNSUPPORTED_OPTION, 0x30 NOT_ALLOWED, 0x39 REQUEST_TOO_LARGE since 1300 bytes exceed
    // maxMsgSize 1200.
    for (const auto& c : cases) EXPECT_EQ(c.got.status, c.status) << c.name;
    // With a PIN set, a resident credential needs a token; zero-length pinUvAuthParam is the probe.
    ASSERT_EQ(p.set_pin(PinProtocolV1(), "1234"), 0);
    // With a PIN set, rk=true without pinUvAuthParam is PUAT_REQUIRED, a non-resident credential
    // still goes through, and the zero-length probe answers PIN_INVALID instead of PIN_NOT_SET.
    EXPECT_EQ(p.make_credential("a.com", {1}, true, CDH).status, 0x36);
    EXPECT_EQ(p.make_credential("a.com", {1}, false, CDH).status, 0x00);  // makeCredUvNotRqd
    EXPECT_EQ(p.make_credential("a.com", {1}, false, CDH, {{8, Bytes{}}, {9, 1}}).status, 0x31);
}

TEST(Ctap2Authenticator, ResidentCredentialsAndNextAssertion) {
    auto cfg = config();
    cfg.max_resident_credentials = 4;
    Ctap2Authenticator a(cfg);
    Platform p(a);
    std::map<Bytes, std::pair<Bytes, Bytes>> keys;  // credential ID -> (x, y)
    // Users 1, 2, 3, 2 leave three credentials for example.com because the second user 2 replaces
    // the first; other.com then fills the fourth of four slots.
    for (std::uint8_t user : {1, 2, 3, 2}) {        // user 2 twice: the second replaces the first
        auto c = parse_attested(p.make_credential("example.com", {user}, true, CDH)[2].as_bytes());
        keys[c.cred_id] = {c.x, c.y};
    }
    ASSERT_EQ(p.make_credential("other.com", {9}, true, CDH).status, 0);
    EXPECT_EQ(a.state().credentials.size(), 4u);
    EXPECT_EQ(p.make_credential("third.com", {1}, true, CDH).status, 0x28);  // KEY_STORE_FULL
    EXPECT_EQ(p.make_credential("third.com", {1}, false, CDH).status,
              0);  // non-resident still fine

    // Key 5, numberOfCredentials, comes only with the first answer; each NEXT returns one more
    // from the sequence the authenticator keeps between calls.
    auto first = p.get_assertion("example.com", CDH);
    ASSERT_EQ(first.status, 0);
    EXPECT_EQ(first[5].as_int(), 3);
    std::vector<Bytes> users{first[4].at("id").as_bytes()};
    std::vector<Answer> answers{first};
    for (int i = 0; i < 2; ++i) {
        answers.push_back(p.call(NEXT));
        ASSERT_EQ(answers.back().status, 0);
        EXPECT_FALSE(answers.back().body.contains(cbor::Value(5)));
        users.push_back(answers.back()[4].at("id").as_bytes());
    }
    // Newest first: user 2 was written last, then 3, then 1.
    EXPECT_EQ(users, (std::vector<Bytes>{{2}, {3}, {1}}));  // newest first
    // Each signature is checked with the public key of the credential that answer names, over its
    // authData plus the client data hash.
    for (const auto& ans : answers) {
        const auto& [x, y] = keys.at(ans[1].at("id").as_bytes());
        Bytes msg = ans[2].as_bytes();
        msg.insert(msg.end(), CDH.begin(), CDH.end());
        EXPECT_TRUE(es256_verify(x, y, msg, ans[3].as_bytes()));
    }
    // After three answers the sequence is used up, so NEXT is NOT_ALLOWED.
    EXPECT_EQ(p.call(NEXT).status, 0x30);
    // Any other command in between ends the sequence.
    ASSERT_EQ(p.get_assertion("example.com", CDH).status, 0);
    // getInfo in between drops the pending sequence.
    p.call(INFO);
    EXPECT_EQ(p.call(NEXT).status, 0x30);
}

TEST(Ctap2Authenticator, StateSurvivesSaveAndLoad) {
    Ctap2Authenticator a(config());
    int changes = 0;
    // Counts state-change notifications; setPIN, the failed try, the PIN token and the two
    // credentials are expected to raise at least four.
    a.set_on_change([&] { ++changes; });
    Platform p(a);
    ASSERT_EQ(p.set_pin(PinProtocolV2(), "1234"), 0);
    EXPECT_EQ(p.token(PinProtocolV2(), "0000").first, 0x31);
    auto rk = parse_attested(
        p.make_credential(
             "example.com", {5}, true, CDH,
             {{8, PinProtocolV2().authenticate(p.token(PinProtocolV2(), "1234").second, CDH)},
              {9, 2}})[2]
            .as_bytes());
    auto nrk = parse_attested(p.make_credential("example.com", {6}, false, CDH)[2].as_bytes());
    EXPECT_GE(changes, 4);

    // The JSON goes through text and back, as a state file would.
    const auto saved = nlohmann::json::parse(a.state_json().dump());
    Ctap2Authenticator b(config(), Ctap2Authenticator::State::from_json(saved));
    Platform q(b);
    EXPECT_EQ(q.call(INFO)[4].at("clientPin"), cbor::Value(true));
    // The correct PIN had restored the failed try to eight before saving.
    EXPECT_EQ(q.retries(), 8);
    EXPECT_EQ(q.token(PinProtocolV2(), "1234").first, 0);
    // The non-resident credential still opens, so what the authenticator needs to accept its ID
    // survives the reload.
    auto ga = q.get_assertion("example.com", CDH, {nrk.cred_id});
    ASSERT_EQ(ga.status, 0);
    auto disc = q.get_assertion(
        "example.com", CDH, {},
        {{6, PinProtocolV2().authenticate(q.token(PinProtocolV2(), "1234", 2).second, CDH)},
         {7, 2}});
    ASSERT_EQ(disc.status, 0);
    EXPECT_EQ(disc[1].at("id").as_bytes(), rk.cred_id);
    // The counter carries on from the saved value.
    EXPECT_EQ(b.state().sign_count, a.state().sign_count + 2);
    // Malformed state or config JSON must throw; "none" is not an accepted attestation mode.
    EXPECT_THROW(Ctap2Authenticator::State::from_json({{"pin_hash", "abc"}}), std::exception);
    EXPECT_THROW(Ctap2Authenticator::Config::from_json({{"attestation", "none"}}), std::exception);
}

// ------------------------------------------------------------------ reset and touch

TEST(Ctap2Authenticator, ResetRules) {
    struct Case {
        const char* name;
        int window_ms;
        bool needs_touch;
        bool give_touch;
        std::uint8_t status;
    };
    // window_ms 1 makes the test sleep 6 ms, past the window after power-up, giving NOT_ALLOWED;
    // touch_timeout_ms 50 bounds the wait when no touch comes, giving USER_ACTION_TIMEOUT (0x2F).
    const Case cases[] = {
        {"no touch needed", 0, false, false, 0x00},
        {"touch given", 0, true, true, 0x00},
        {"touch never comes", 0, true, false, 0x2F},
        {"after the power-up window", 1, false, false, 0x30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = config();
        cfg.reset_window_ms = c.window_ms;
        cfg.reset_requires_touch = c.needs_touch;
        cfg.auto_touch = false;
        cfg.touch_timeout_ms = 50;
        Ctap2Authenticator a(cfg);
        Platform p(a);
        // Automatic touch is on only for setup so setPIN and makeCredential do not wait, then off
        // so reset sees only the scripted touch.
        a.set_auto_touch(true);
        ASSERT_EQ(p.set_pin(PinProtocolV1(), "1234"), 0);
        auto cred = parse_attested(p.make_credential("example.com", {1}, false, CDH)[2].as_bytes());
        a.set_auto_touch(false);
        if (c.window_ms) std::this_thread::sleep_for(std::chrono::milliseconds(c.window_ms + 5));
        // The touch comes before RESET is sent, and the case expects it to count for the reset.
        if (c.give_touch) a.touch();
        EXPECT_EQ(p.call(RESET).status, c.status);
        const bool wiped = c.status == 0;
        // A successful reset removes the PIN and the credential, so the later assertion gives
        // NO_CREDENTIALS.
        EXPECT_EQ(p.call(INFO)[4].at("clientPin"), cbor::Value(!wiped));
        a.set_auto_touch(true);
        EXPECT_EQ(p.get_assertion("example.com", CDH, {cred.cred_id}).status, wiped ? 0x2E : 0x00);
    }
}

TEST(Ctap2Authenticator, TouchWaitOverCtaphidAndCancel) {
    auto cfg = config();
    cfg.auto_touch = false;
    CtaphidFunction::Config hid;
    // 10 ms keep-alives make UPNEEDED reports arrive quickly while the authenticator waits.
    hid.keepalive_ms = 10;
    CtaphidFunction fn(hid);
    Ctap2Authenticator a(cfg);
    a.attach(fn);
    // Builds one CTAPHID initialization frame: channel ID big-endian in bytes 0 to 3, command with
    // bit 0x80 in byte 4, length low byte in 6 (high byte 5 stays 0), payload from byte 7, so data
    // must fit 57 bytes.
    auto send = [&](std::uint32_t cid, std::uint8_t cmd, Bytes data) {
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
    // Reads reports until a non-keep-alive one; records the keep-alive statuses seen.
    auto answer = [&](std::vector<std::uint8_t>& statuses) {
        std::uint8_t r[64];
        while (fn.next_report(r, 5000)) {
            if (r[4] == (0x80 | ctaphid::KEEPALIVE)) {
                statuses.push_back(r[7]);
                // Returns the sentinel 0xFF once UPNEEDED arrives while the authenticator still
                // waits, letting the caller act mid-request; a real reply comes back as command,
                // both length bytes and payload.
                if (r[7] == ctaphid::STATUS_UPNEEDED && a.waiting_for_touch()) return Bytes{0xFF};
                continue;
            }
            return Bytes(r + 4, r + 7 + r[6]);
        }
        // Empty means no report within five seconds.
        return Bytes{};
    };
    // INIT on the broadcast channel with an 8-byte nonce; the reply echoes the nonce in bytes 7 to
    // 14 and gives the new channel ID in bytes 15 to 18.
    send(ctaphid::BROADCAST_CID, ctaphid::INIT, Bytes(8, 1));
    std::uint8_t r[64];
    ASSERT_TRUE(fn.next_report(r, 1000));
    const std::uint32_t cid = (r[15] << 24) | (r[16] << 16) | (r[17] << 8) | r[18];

    // Cancel runs first on the same channel the touch case then uses, so a cancelled request must
    // leave the channel usable.
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel" : "touch");
        std::vector<std::uint8_t> statuses;
        send(cid, ctaphid::CBOR, {SELECTION});
        ASSERT_EQ(answer(statuses), Bytes{0xFF});  // waiting with UPNEEDED keep-alives
        if (cancel)
            send(cid, ctaphid::CANCEL, {});
        else
            a.touch();
        Bytes got;
        // More UPNEEDED keep-alives can follow the cancel or touch, so sentinels are skipped until
        // the reply.
        do got = answer(statuses);
        while (got == Bytes{0xFF});
        // A CBOR reply of one byte: KEEPALIVE_CANCEL (0x2D) after CTAPHID_CANCEL, success after a
        // touch.
        EXPECT_EQ(got, (Bytes{0x80 | ctaphid::CBOR, 0, 1, std::uint8_t(cancel ? 0x2D : 0x00)}));
    }
}

}  // namespace
}  // namespace qz::sim
