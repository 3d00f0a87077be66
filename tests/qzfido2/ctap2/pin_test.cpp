// PIN/UV auth protocols against values computed independently with the openssl command
// line, PIN padding, and ClientPin against a small authenticator played by the test.
#include <gtest/gtest.h>

#include <memory>

#include "fake_device.hpp"
#include "qzfido2/ctap2/pin.hpp"

namespace qzfido2::test {
namespace {

using cbor::Value;
using ctap2::ClientPin;
using ctap2::Ctap2;
using ctap2::PinProtocolV1;
using ctap2::PinProtocolV2;

// Known values (openssl dgst / kdf / enc / pkeyutl -derive).
const std::string Z = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
// KEY serves as the whole AES-256 key for protocol one and as the second half of a protocol two
// key.
const std::string KEY = "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f";
const std::string IV = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
// PIN_1234 is the four PIN bytes followed by 60 zero bytes, 64 bytes in all, the padded form that
// pad_pin produces.
const std::string PIN_1234 = "31323334" + std::string(120, '0');
// The output is 64 bytes, four AES blocks: the input is already block-aligned, so no padding is
// added.
const std::string ENC_V1 =  // AES-256-CBC(KEY, zero IV, PIN_1234)
    "166af60ef22a75f3e17bfe8c33c706528230b247bbe163dbc11696ae9044bdaa"
    "799a7839175db831b626e1c43972669f4688833d674df06d3f4b92699ea8a2b1";
// ENC_IV is the same plaintext under IV; protocol two reads it with IV placed in front.
const std::string ENC_IV =  // AES-256-CBC(KEY, IV, PIN_1234)
    "2486806904217c6e69214126c9ac52d322472b1da7ae7f6ec74856b394d6b98f"
    "a3809139d0ae78488a6678e53e674f6cb1c47e6e510957787751dba64919aacb";
// HMAC_ABC is the full 32-byte MAC of "abc" under KEY; protocol one keeps only its first half.
const std::string HMAC_ABC = "910f4315f170bdf2f5a197d760828322c22cf67c043b7df72b6920db6e4caf97";

// Two P-256 key pairs (openssl genpkey) and their ECDH x-coordinate.
const std::string PLATFORM_PRIV =
    "90fdae058f66c4286b3b4b52b53ecf69b4aae4fc5cd3de4e1b063313e1ae9615";
const std::string PLATFORM_X = "c9cc08cf46ddbc87be36cac5a1e0199dbcf9ccba8a69994fbc8132bda0598fbc";
const std::string PLATFORM_Y = "bc13d389c3eda979f82c5f96289585e2c5f57040a30d57572bf4d335378ee2fa";
const std::string AUTH_X = "45723136c197b3500d1748e52cc6351f07bef151a73f29c74103b372b4d83120";
const std::string AUTH_Y = "f151212879f29527e6c6d3595cb9f689e2ffb2c6452612a455ab0c51e38afb2f";
// AUTH_PRIV is the authenticator's scalar, which PinAuthenticator uses to play its side of ECDH.
const std::string AUTH_PRIV = "c206a6d8ef43326b76aba3456972e854220d7e872654560be4af2227ee56dc12";

Value cose_p256(const Bytes& x, const Bytes& y) {
    // These are the COSE EC2 labels: kty 2, alg -25 and crv 1, then x under -2 and y under -3.
    return cbor::Map{{1, 2}, {3, -25}, {-1, 1}, {-2, x}, {-3, y}};
}

TEST(PinProtocol, KnownValues) {
    PinProtocolV1 v1;
    PinProtocolV2 v2;
    // Protocol one derives a 32-byte key, while protocol two derives 64 bytes, two 32-byte halves.
    EXPECT_EQ(v1.kdf(hx(Z)),
              hx("ae216c2ef5247a3782c135efa279a3e4cdc61094270f5d2be58c6204b7a612c9"));
    EXPECT_EQ(v2.kdf(hx(Z)),
              hx("9EB685EA1BD795E05CBFBE28F0EF46F1B89AE3A73161C4D64D1181082E82DB67"
                 "E56B82398CBB09E2A1B546808A716BEFA7907D17976B72193C6F909413C73184"));
    EXPECT_EQ(v1.encrypt(hx(KEY), hx(PIN_1234)), hx(ENC_V1));
    EXPECT_EQ(v1.decrypt(hx(KEY), hx(ENC_V1)), hx(PIN_1234));
    // Protocol two uses key bytes 32..63 for AES and prepends its IV.
    Bytes v2_key = Bytes(32, 0x00);
    Bytes k = hx(KEY);
    v2_key.insert(v2_key.end(), k.begin(), k.end());
    // Decrypting IV || ENC_IV gives back the PIN, so protocol two takes its IV from the first 16
    // bytes of the input.
    EXPECT_EQ(v2.decrypt(v2_key, hx(IV + ENC_IV)), hx(PIN_1234));
    Bytes enc = v2.encrypt(v2_key, hx(PIN_1234));
    // 16 IV bytes plus 64 ciphertext bytes.
    ASSERT_EQ(enc.size(), 16u + 64u);
    EXPECT_EQ(v2.decrypt(v2_key, enc), hx(PIN_1234));
    EXPECT_NE(v2.encrypt(v2_key, hx(PIN_1234)), enc);  // a fresh IV per call
    // authenticate: protocol one truncates to 16 bytes; two keys HMAC with bytes 0..31.
    Bytes abc = {'a', 'b', 'c'};
    // substr(0, 32) is 32 hex digits, the first 16 bytes of the MAC.
    EXPECT_EQ(v1.authenticate(hx(KEY), abc), hx(HMAC_ABC.substr(0, 32)));
    EXPECT_EQ(v2.authenticate(hx(KEY), abc), hx(HMAC_ABC));
    Bytes key64 = hx(KEY);
    // Bytes 32 to 63 become 0xEE and the MAC does not change, so only bytes 0 to 31 key the HMAC.
    key64.resize(64, 0xEE);
    EXPECT_EQ(v2.authenticate(key64, abc), hx(HMAC_ABC));
}

TEST(PinProtocol, EncapsulateAgreesWithIndependentEcdh) {
    Value peer = cose_p256(hx(AUTH_X), hx(AUTH_Y));
    PinProtocolV1 v1;
    // Passing PLATFORM_PRIV fixes the platform scalar, which makes the result repeatable; without
    // it a fresh key is generated (see the last line of this test).
    auto e1 = v1.encapsulate(peer, hx(PLATFORM_PRIV));
    EXPECT_EQ(e1.shared_secret,
              hx("3b6b83af291cc560b4dc9b360f77dc8cb779aa68a6f77384af60ade50f7c4672"));
    // key_agreement returns the platform public key in the same COSE form that cose_p256 builds.
    EXPECT_EQ(e1.key_agreement, cose_p256(hx(PLATFORM_X), hx(PLATFORM_Y)));
    // From the same ECDH result, protocol two yields a 64-byte shared secret.
    auto e2 = PinProtocolV2().encapsulate(peer, hx(PLATFORM_PRIV));
    EXPECT_EQ(e2.shared_secret,
              hx("4D792DB78337586D934262C3003A5C2D87AB4EC5F1A8FD61DEAC4A5D98AF3076"
                 "850ED7A305EC82CE3FF634F456AE44FBE414F498E82A5244F97A8097D9D422AE"));
    // A fresh key each time: the key agreement differs between two calls.
    EXPECT_NE(v1.encapsulate(peer).key_agreement, v1.encapsulate(peer).key_agreement);
}

TEST(PinProtocol, BadPeerKeysAndTokens) {
    Bytes y_off = hx(AUTH_Y);
    // Flipping the lowest bit of y moves the point off the curve.
    y_off[31] ^= 1;
    const Value bad_peers[] = {
        cose_p256(hx(AUTH_X), y_off),                  // not on the curve
        cose_p256(hx(AUTH_X), Bytes(31, 1)),           // short coordinate
        cbor::Map{{1, 2}, {-2, hx(AUTH_X)}},           // y missing
        cbor::Map{{1, 2}, {-2, 5}, {-3, hx(AUTH_Y)}},  // x not bytes
        Value(7),                                      // not a map
        cose_p256(Bytes(32, 0), Bytes(32, 0)),         // point at the origin
    };
    for (const auto& peer : bad_peers) {
        SCOPED_TRACE(peer.to_string());
        // Every bad peer fails with the same message and never crashes.
        expect_error([&] { PinProtocolV1().encapsulate(peer); },
                     "Invalid key agreement key from authenticator");
    }
    PinProtocolV1 v1;
    PinProtocolV2 v2;
    // Protocol one accepts tokens of 16 or 32 bytes; protocol two accepts only 32.
    EXPECT_NO_THROW(v1.validate_token(Bytes(16)));
    EXPECT_NO_THROW(v1.validate_token(Bytes(32)));
    expect_error([&] { v1.validate_token(Bytes(24)); }, "PIN/UV token must be 16 or 32 bytes");
    expect_error([&] { v2.validate_token(Bytes(16)); }, "PIN/UV token must be 32 bytes");
    // Hostile ciphertexts: not whole blocks, or shorter than the IV.
    EXPECT_THROW(v1.decrypt(hx(KEY), Bytes(17)), std::runtime_error);
    // 8 bytes is shorter than the 16-byte IV that protocol two expects at the front.
    EXPECT_THROW(v2.decrypt(Bytes(64), Bytes(8)), std::runtime_error);
}

TEST(PinPadding, Lengths) {
    struct Case {
        std::string pin;
        size_t padded;  // 0: fails
        const char* message;
    } cases[] = {
        {"1234", 64, nullptr},
        {std::string(64, '1'), 64, nullptr},
        {std::string(65, '1'), 80, nullptr},
        {std::string(240, '1'), 240, nullptr},
        {std::string(241, '1'), 0, "PIN must be <= 255 bytes"},
        {"123", 0, "PIN must be >= 4 characters"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 0, "PIN must be >= 4 characters"},  // 3 characters, 6 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin);
        // A null message marks a case expected to pad successfully.
        if (!c.message) {
            const SecureBytes p = ctap2::pad_pin(c.pin);
            EXPECT_EQ(p.size(), c.padded);
            // The PIN bytes come first unchanged, and every byte after them must be zero.
            EXPECT_EQ(Bytes(p.begin(), p.begin() + c.pin.size()),
                      Bytes(c.pin.begin(), c.pin.end()));
            for (size_t i = c.pin.size(); i < p.size(); ++i) EXPECT_EQ(p[i], 0);
        } else {
            expect_error([&] { ctap2::pad_pin(c.pin); }, c.message);
        }
    }
    // é123 is 4 characters in 5 bytes, so it meets the minimum and pads to 64.
    EXPECT_EQ(ctap2::pad_pin("\xc3\xa9"
                             "123")
                  .size(),
              64u);  // é counts once, as two bytes
}

// ---- ClientPin against an authenticator played by the test (CTAP 2.1 §6.5.5) -----------

/// Holds a PIN, a retry counter and a key agreement key pair, and answers ClientPIN
/// requests the way an authenticator does.
class PinAuthenticator {
public:
    explicit PinAuthenticator(std::string options_hex) : options_hex_(std::move(options_hex)) {}

    Bytes handle(const Bytes& request) {
        // Any command other than ClientPIN (06) gets a one-byte error status.
        if (request[0] != 0x06) return hx("01");
        // The command byte is skipped and the rest is decoded as the parameter map.
        Value req = cbor::decode(std::span(request).subspan(1));
        // last keeps each request map so that tests can check the fields the client sent.
        last = req;
        int version = static_cast<int>(req.at(1).as_int());
        // Key 1 chooses the protocol: 2 selects PinProtocolV2, and anything else selects
        // PinProtocolV1. Both are held through a PinProtocolV1 pointer.
        std::unique_ptr<PinProtocolV1> proto =
            version == 2 ? std::make_unique<PinProtocolV2>() : std::make_unique<PinProtocolV1>();
        // Key 2 is the subcommand: 1 returns retries, 2 returns the key agreement key, 3 sets a
        // PIN, 4 changes it, and 5 or 9 hands out a token.
        switch (req.at(2).as_int()) {
        case 1: return answer(cbor::Map{{3, retries}});
        case 2: return answer(cbor::Map{{1, cose_p256(hx(AUTH_X), hx(AUTH_Y))}});
        case 3: return set_pin(*proto, req);
        case 4: return change_pin(*proto, req);
        case 5:
        case 9: return get_token(*proto, req);
        // Subcommands this authenticator does not play get a one-byte error status.
        default: return hx("3e");
        }
    }

    std::string options_hex_;
    std::string pin;         ///< the PIN set (empty: none)
    // A correct PIN hash resets this to 8, and each wrong one takes one away.
    uint64_t retries = 8;    ///< PIN retries left
    // A size that is not a multiple of 16 is sent unencrypted, so tests can return malformed
    // tokens.
    size_t token_size = 32;  ///< size of the tokens handed out
    Bytes token;             ///< the last token handed out
    Value last;              ///< the last request map

private:
    // An answer is the 00 status followed by the encoded map.
    static Bytes answer(const Value& map) {
        Bytes out{0x00};
        cbor::encode_to(map, out);
        return out;
    }

    /// The authenticator's side of key agreement: ECDH with its own key.
    SecureBytes shared_secret(const PinProtocolV1& proto, const Value& req) {
        // encapsulate() with the authenticator's scalar yields kdf(ECDH(auth, platform)).
        return proto.encapsulate(req.at(3), hx(AUTH_PRIV)).shared_secret;
    }

    bool check_pin_hash(const PinProtocolV1& proto, std::span<const uint8_t> secret,
                        const Value& req) {
        // Once no retries are left, every check fails without decrypting anything.
        if (retries == 0) return false;
        // Key 6 holds the encrypted PIN hash, which must equal the first 16 bytes of SHA-256 of
        // the stored PIN.
        Bytes hash = proto.decrypt(secret, req.at(6).as_bytes());
        Bytes expected = sha256({reinterpret_cast<const uint8_t*>(pin.data()), pin.size()});
        expected.resize(16);
        if (hash == expected) {
            retries = 8;
            return true;
        }
        --retries;
        return false;
    }

    std::string new_pin(const PinProtocolV1& proto, std::span<const uint8_t> secret,
                        const Bytes& auth_message, const Value& req) {
        // The MAC under key 4 must match auth_message; if it does not, the empty string signals
        // failure to the caller.
        if (proto.authenticate(secret, auth_message) != req.at(4).as_bytes()) return {};
        Bytes padded = proto.decrypt(secret, req.at(5).as_bytes());
        // The padded PIN ends at its first zero byte.
        return std::string(padded.begin(), std::find(padded.begin(), padded.end(), 0));
    }

    Bytes set_pin(const PinProtocolV1& proto, const Value& req) {
        // A second setPIN is refused while a PIN is set.
        if (!pin.empty()) return hx("30");
        const SecureBytes secret = shared_secret(proto, req);
        // For setPIN the MAC covers the new PIN ciphertext (key 5) alone.
        pin = new_pin(proto, secret, req.at(5).as_bytes(), req);
        // An empty result means the MAC failed, so no PIN is stored.
        return pin.empty() ? hx("33") : hx("00");
    }

    Bytes change_pin(const PinProtocolV1& proto, const Value& req) {
        const SecureBytes secret = shared_secret(proto, req);
        // For changePIN the MAC covers the new PIN ciphertext followed by the PIN hash ciphertext.
        Bytes message = req.at(5).as_bytes();
        message.insert(message.end(), req.at(6).as_bytes().begin(), req.at(6).as_bytes().end());
        // The status is 0x32 (PIN_BLOCKED) when retries are exhausted and 0x31 (PIN_INVALID)
        // otherwise, as RetriesWrongPinAndBlocked expects.
        if (!check_pin_hash(proto, secret, req)) return retries == 0 ? hx("32") : hx("31");
        std::string next = new_pin(proto, secret, message, req);
        if (next.empty()) return hx("33");
        pin = next;
        return hx("00");
    }

    Bytes get_token(const PinProtocolV1& proto, const Value& req) {
        // With no PIN set the status is 0x35, shown as PIN_NOT_SET in AnswersAndLocalFailures.
        if (pin.empty()) return hx("35");
        const SecureBytes secret = shared_secret(proto, req);
        if (!check_pin_hash(proto, secret, req)) return retries == 0 ? hx("32") : hx("31");
        // The token is filled with 0x7A and kept, so tests can compare it with what the client
        // decrypts.
        token = Bytes(token_size, 0x7A);
        Bytes enc = token_size % 16 ? token : proto.encrypt(secret, token);
        return answer(cbor::Map{{2, enc}});
    }
};

/// A Ctap2 over a FakeDevice whose authenticator is a PinAuthenticator.
struct PinRig {
    explicit PinRig(const std::string& options_hex = "a1 69 636c69656e7450696e f5",
                    const std::string& protocols = "82 02 01")
        : auth(options_hex) {
        // The options and the protocol list make two extra entries, so the head becomes a4; by
        // default the protocols are [2, 1].
        dev.answers.push_back(info_answer("04" + options_hex + "06" + protocols, 2));
        // Queued answers are used first; the handler plays the authenticator for every request
        // after them.
        dev.handler = [this](const Bytes& r) { return auth.handle(r); };
        // The handler is set before Ctap2 is built, though the constructor's getInfo is answered
        // by the queued answer.
        ctap = std::make_unique<Ctap2>(dev);
    }
    // sent counts CBOR requests only, which lets a test show that a local failure sent nothing.
    size_t sent() const { return dev.cbor_requests().size(); }

    PinAuthenticator auth;
    FakeDevice dev;
    std::unique_ptr<Ctap2> ctap;
};

const std::string WITH_PERMISSIONS =  // {"clientPin": true, "pinUvAuthToken": true}
    "a2 69 636c69656e7450696e f5 6e 70696e5576417574685 46f6b656e f5";

TEST(ClientPin, ProtocolChoiceAndSupport) {
    PinRig both;
    // With protocols [2, 1] and no protocol given, ClientPin picks version 2; passing a protocol
    // overrides this choice.
    EXPECT_EQ(ClientPin(*both.ctap).protocol().version(), 2);
    EXPECT_EQ(ClientPin(*both.ctap, std::make_shared<PinProtocolV1>()).protocol().version(), 1);
    PinRig one("a1 69 636c69656e7450696e f4",
               "81 01");  // clientPin false still counts as supported
    EXPECT_EQ(ClientPin(*one.ctap).protocol().version(), 1);
    // The only protocol offered, 3, is unknown, so no protocol can be chosen.
    PinRig none("a1 69 636c69656e7450696e f5", "81 03");
    expect_error([&] { ClientPin pin(*none.ctap); }, "No compatible PIN/UV protocols supported!");
    // Without a clientPin option, ClientPin refuses even when given an explicit protocol.
    PinRig unsupported("a1 62 726b f5");
    expect_error([&] { ClientPin pin(*unsupported.ctap, std::make_shared<PinProtocolV1>()); },
                 "Authenticator does not support ClientPin");
}

// Set, use and change a PIN with each protocol; the authenticator checks every field.
TEST(ClientPin, SetChangeAndTokenWithBothProtocols) {
    struct Case {
        std::shared_ptr<const PinProtocolV1> protocol;
        size_t new_pin_enc, pin_uv_param;
    } cases[] = {{std::make_shared<PinProtocolV1>(), 64, 16},
                 {std::make_shared<PinProtocolV2>(), 80, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol->version());
        PinRig rig;
        ClientPin client(*rig.ctap, c.protocol);
        client.set_pin("\xc3\xa9"
                       "123");
        EXPECT_EQ(rig.auth.pin, "\xc3\xa9"
                                "123");
        EXPECT_EQ(rig.auth.last.at(1).as_int(), c.protocol->version());
        EXPECT_EQ(rig.auth.last.at(5).as_bytes().size(), c.new_pin_enc);
        EXPECT_EQ(rig.auth.last.at(4).as_bytes().size(), c.pin_uv_param);

        // The token comes back decrypted and equal to the authenticator's copy; subcommand 5 is
        // used because the default options lack pinUvAuthToken.
        EXPECT_EQ(client.get_pin_token("\xc3\xa9"
                                       "123"),
                  rig.auth.token);
        EXPECT_EQ(rig.auth.last.at(2).as_int(), 5);

        // The authenticator checks the old PIN hash and the MAC before it stores the new PIN.
        client.change_pin("\xc3\xa9"
                          "123",
                          "new-pin-5678");
        EXPECT_EQ(rig.auth.pin, "new-pin-5678");
        EXPECT_EQ(client.get_pin_token("new-pin-5678"), rig.auth.token);
    }
}

TEST(ClientPin, PermissionsNeedTokenSupport) {
    struct Case {
        std::string options;
        int sub_cmd;
    } cases[] = {{"a1 69 636c69656e7450696e f5", 5}, {WITH_PERMISSIONS, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sub_cmd);
        PinRig rig(c.options);
        rig.auth.pin = "1234";
        ClientPin client(*rig.ctap);
        client.get_pin_token("1234", ClientPin::BIO_ENROLL, "example.com");
        EXPECT_EQ(rig.auth.last.at(2).as_int(), c.sub_cmd);
        EXPECT_EQ(rig.auth.last.contains(9), c.sub_cmd == 9);
        EXPECT_EQ(rig.auth.last.contains(10), c.sub_cmd == 9);
        if (c.sub_cmd == 9) { EXPECT_EQ(rig.auth.last.at(9).as_int(), ClientPin::BIO_ENROLL); }
        client.get_pin_token("1234", 0);  // zero permissions: the legacy command
        EXPECT_EQ(rig.auth.last.at(2).as_int(), 5);
    }
}

TEST(ClientPin, RetriesWrongPinAndBlocked) {
    PinRig rig;
    rig.auth.pin = "1234";
    ClientPin client(*rig.ctap, std::make_shared<PinProtocolV1>());
    // The second member is nullopt because this answer has no key 4.
    EXPECT_EQ(client.get_pin_retries(), (ClientPin::Retries{8, std::nullopt}));
    rig.auth.retries = 2;
    // Starting from 2 retries: the first wrong PIN leaves 1 (PIN_INVALID), the second leaves 0
    // (PIN_BLOCKED), and the third finds retries at 0 already (PIN_BLOCKED).
    for (auto expected :
         {CtapError::ERR::PIN_INVALID, CtapError::ERR::PIN_BLOCKED, CtapError::ERR::PIN_BLOCKED}) {
        try {
            client.get_pin_token("9999");
            ADD_FAILURE() << "accepted a wrong PIN";
        } catch (const CtapError& e) { EXPECT_EQ(e.code(), expected); }
    }
    EXPECT_EQ(client.get_pin_retries().retries, 0u);
    // Once blocked, even the correct PIN fails, with the status shown in this text form.
    expect_error([&] { client.get_pin_token("1234"); }, "CTAP error: 0x32 - PIN_BLOCKED");
}

TEST(ClientPin, AnswersAndLocalFailures) {
    PinRig rig;
    ClientPin client(*rig.ctap, std::make_shared<PinProtocolV2>());
    size_t before = rig.sent();
    // Both PIN errors come from pad_pin before anything is sent.
    expect_error([&] { client.set_pin("12"); }, "PIN must be >= 4 characters");
    expect_error([&] { client.change_pin("1234", std::string(241, 'x')); },
                 "PIN must be <= 255 bytes");
    EXPECT_EQ(rig.sent(), before);  // nothing was sent for a bad PIN

    expect_error([&] { client.get_pin_token("1234"); }, "CTAP error: 0x35 - PIN_NOT_SET");

    // Tokens of the wrong length, and answers that lack fields or have wrong types.
    rig.auth.pin = "1234";
    // A 16-byte token is still encrypted, since 16 is a multiple of 16, but protocol two rejects
    // it after decryption.
    rig.auth.token_size = 16;
    expect_error([&] { client.get_pin_token("1234"); }, "PIN/UV token must be 32 bytes");
    ClientPin v1(*rig.ctap, std::make_shared<PinProtocolV1>());
    EXPECT_EQ(v1.get_pin_token("1234").size(), 16u);

    // Scripted answers come before the handler. A retry counter that is not an integer is reported
    // as lacking.
    rig.dev.answers.push_back(hx("00 a1 03 f5"));
    expect_error([&] { client.get_pin_retries(); }, "ClientPIN answer lacks a retry counter");
    // Key 4 = true fills the optional second member.
    rig.dev.answers.push_back(hx("00 a2 03 05 04 f5"));
    EXPECT_EQ(client.get_pin_retries(), (ClientPin::Retries{5, true}));
    // UV retries are read from key 5; the request is subcommand 07 with protocol 2.
    rig.dev.answers.push_back(hx("00 a1 05 02"));
    EXPECT_EQ(client.get_uv_retries(), (ClientPin::Retries{2, std::nullopt}));
    EXPECT_EQ(rig.dev.cbor_requests().back(), hx("06 a2 01 02 02 07"));
    // This answer's key 1 holds an integer, not a COSE map, so the key agreement fails.
    rig.dev.answers.push_back(hx("00 a1 01 01"));
    expect_error([&] { client.get_pin_token("1234"); },
                 "Invalid key agreement key from authenticator");
    // A bare status arrives where a ClientPIN map is needed.
    rig.dev.answers.push_back(hx("00"));
    expect_error([&] { client.get_pin_token("1234"); }, "ClientPIN answer must be a CBOR map");
    expect_error([&] { client.get_uv_token(); }, "Authenticator does not support get_uv_token");
}

}  // namespace
}  // namespace qzfido2::test
