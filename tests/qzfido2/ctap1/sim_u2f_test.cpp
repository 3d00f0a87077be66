// Ctap1 end to end against the simulated authenticator: register and authenticate with
// their signatures checked, touch as U2F hosts expect it, credentials shared with CTAP2,
// reset, the counter in the state file, and how the key routes U2F messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "qzfido2/cose.hpp"
#include "qzfido2/ctap1.hpp"
#include "qzfido2/ctap2/base.hpp"
#include "qzfido2/ctap2/config.hpp"
#include "qzfido2/hid.hpp"
#include "qzfido2/utils.hpp"
#include "sim/fido/ctap2_authenticator.hpp"
#include "sim/fido/fido_connection.hpp"
#include "sim/state/profile.hpp"
#include "sim/key/sim_key.hpp"

namespace {

using qzfido2::Bytes;
using qzfido2::ctap1::ApduError;
using qzfido2::ctap1::Ctap1;
using qzfido2::ctap1::RegistrationData;
using qzfido2::ctap1::SignatureData;
namespace cbor = qzfido2::cbor;
namespace fs = std::filesystem;

const Bytes CLIENT(32, 0xC1);
const std::string RP = "u2f.example";
// The SHA-256 of the RP ID, so that CTAP2 calls naming RP reach the same credentials as U2F calls
// using APP.
const Bytes APP =
    qzfido2::sha256(std::span(reinterpret_cast<const uint8_t*>(RP.data()), RP.size()));

qzfido2::hid::HidDescriptor descriptor() {
    qzfido2::hid::HidDescriptor d;
    d.path = "sim:u2f";
    return d;
}

/// One authenticator behind its CTAPHID function, reached by qzfido2 in-process.
class Authenticator {
public:
    // With serve_u2f false, every APDU is answered 6D00 alone.
    explicit Authenticator(qz::sim::Ctap2Authenticator::Config config = {}, bool serve_u2f = true)
        : auth_(std::move(config)) {
        auth_.attach(fn_);
        if (serve_u2f)
            auth_.attach_u2f(fn_);
        else  // a FIDO application that knows no U2F message
            fn_.set_apdu_handler([](const Bytes&) { return Bytes{0x6D, 0x00}; });
        device_ = std::make_unique<qzfido2::hid::CtapHidDevice>(
            descriptor(), std::make_unique<qz::sim::FidoConnection>(fn_));
    }
    qzfido2::hid::CtapHidDevice& device() { return *device_; }
    qz::sim::Ctap2Authenticator& auth() { return auth_; }

private:
    qz::sim::CtaphidFunction fn_;
    qz::sim::Ctap2Authenticator auth_;
    std::unique_ptr<qzfido2::hid::CtapHidDevice> device_;
};

/// The status word of a call that must fail with ApduError.
template <class F>
unsigned apdu_status(F&& f) {
    try {
        f();
    } catch (const ApduError& e) { return e.code(); }
    return 0x9000;
}

// Register then authenticate twice, each signature checked; the counter rises by one per
// signature.
TEST(SimU2f, RegisterAndAuthenticateVerify) {
    Authenticator a;
    Ctap1 ctap(a.device());
    EXPECT_EQ(ctap.get_version(), "U2F_V2");
    const RegistrationData reg = ctap.register_(CLIENT, APP);
    reg.verify(APP, CLIENT);
    EXPECT_THROW(reg.verify(Bytes(32, 0), CLIENT), qzfido2::cose::InvalidSignature);
    EXPECT_EQ(reg.public_key.size(), 65u);
    // The attestation is the authenticator's "basic" key and certificate.
    EXPECT_EQ(reg.certificate, a.auth().state().attestation_cert);

    const SignatureData first = ctap.authenticate(CLIENT, APP, reg.key_handle);
    first.verify(APP, CLIENT, reg.public_key);
    EXPECT_EQ(first.user_presence, 1);
    const SignatureData second = ctap.authenticate(Bytes(32, 9), APP, reg.key_handle);
    second.verify(APP, Bytes(32, 9), reg.public_key);
    EXPECT_EQ(second.counter, first.counter + 1);

    struct Case {
        const char* name;
        Bytes app, handle;
        bool check_only;
        unsigned sw;
    };
    Bytes other_handle = reg.key_handle;
    other_handle.back() ^= 1;
    // Check-only with a valid handle answers 6985; a handle made for another application, damaged
    // in its last bit or empty answers 6A80.
    const Case cases[] = {
        {"check-only, own handle", APP, reg.key_handle, true, 0x6985},
        {"check-only, other application", Bytes(32, 1), reg.key_handle, true, 0x6A80},
        {"sign, other application", Bytes(32, 1), reg.key_handle, false, 0x6A80},
        {"sign, damaged handle", APP, other_handle, false, 0x6A80},
        {"sign, empty handle", APP, {}, false, 0x6A80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apdu_status([&] { ctap.authenticate(CLIENT, c.app, c.handle, c.check_only); }),
                  c.sw);
    }
    // Malformed requests, sent raw.
    EXPECT_EQ(apdu_status([&] { ctap.send_apdu(0, 0x01, 0, 0, Bytes(63, 0)); }), 0x6700u);
    EXPECT_EQ(apdu_status([&] { ctap.send_apdu(0, 0x02, 3, 0, Bytes(66, 5)); }), 0x6700u);
    // P1 05 is neither sign nor check-only, so 6A86; class 0x80 gives 6E00 and the unknown
    // instruction 04 gives 6D00.
    EXPECT_EQ(apdu_status([&] { ctap.send_apdu(0, 0x02, 0x05, 0, Bytes(65, 0)); }), 0x6A86u);
    EXPECT_EQ(apdu_status([&] { ctap.send_apdu(0x80, 0x03); }), 0x6E00u);
    EXPECT_EQ(apdu_status([&] { ctap.send_apdu(0, 0x04); }), 0x6D00u);
    // Selecting this AID returns the same bytes as get_version; send_apdu strips the status word.
    EXPECT_EQ(ctap.send_apdu(0, 0xA4, 4, 0, qzfido2::from_hex("A0000006472F0001")),
              qzfido2::from_hex("5532465F5632"));
}

// Without a touch each request fails at once with 6985 instead of waiting, so a host can keep
// asking.
TEST(SimU2f, TouchIsAskedForWithoutBlocking) {
    qz::sim::Ctap2Authenticator::Config config;
    config.auto_touch = false;
    Authenticator a(config);
    Ctap1 ctap(a.device());
    // Nobody touches: 6985 at once, as often as asked, and the key shows it wants a touch.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(apdu_status([&] { ctap.register_(CLIENT, APP); }), 0x6985u);
    // The refused requests leave the key waiting, and touch() lets exactly one later request
    // through.
    EXPECT_TRUE(a.auth().waiting_for_touch());
    a.auth().touch();
    const RegistrationData reg = ctap.register_(CLIENT, APP);
    EXPECT_FALSE(a.auth().waiting_for_touch());
    // One touch, one request.
    EXPECT_EQ(apdu_status([&] { ctap.authenticate(CLIENT, APP, reg.key_handle); }), 0x6985u);
    a.auth().touch();
    ctap.authenticate(CLIENT, APP, reg.key_handle).verify(APP, CLIENT, reg.public_key);
    // Check-only needs no touch; a handle that is not ours is refused before any touch.
    EXPECT_EQ(apdu_status([&] { ctap.authenticate(CLIENT, APP, reg.key_handle, true); }), 0x6985u);
    a.auth().touch();
    EXPECT_EQ(apdu_status([&] { ctap.authenticate(CLIENT, Bytes(32, 0), reg.key_handle); }),
              0x6A80u);
    // ... and the touch is still there for the next request.
    ctap.authenticate(CLIENT, APP, reg.key_handle);
}

TEST(SimU2f, CredentialsAreSharedWithCtap2) {
    Authenticator a;
    Ctap1 ctap(a.device());
    qzfido2::ctap2::Ctap2 ctap2(a.device());
    // U2F_V2 comes first in the version list.
    EXPECT_EQ(ctap2.info().versions.front(), "U2F_V2");

    // Made over U2F, asserted over CTAP2 for the RP ID whose hash is the application parameter.
    const RegistrationData reg = ctap.register_(CLIENT, APP);
    const auto assertion = ctap2.get_assertion(
        RP, CLIENT, cbor::Array{cbor::Map{{"id", reg.key_handle}, {"type", "public-key"}}});
    // from_ctap1 turns the 65-byte U2F point into a COSE key for the assertion check.
    assertion.verify(CLIENT, *qzfido2::cose::ES256::from_ctap1(reg.public_key));

    // Made over CTAP2, signed over U2F; one counter for both.
    const auto att = ctap2.make_credential(
        CLIENT, cbor::Map{{"id", RP}}, cbor::Map{{"id", Bytes{1}}, {"name", "u"}},
        cbor::Array{cbor::Map{{"alg", -7}, {"type", "public-key"}}});
    const auto& cred = *att.auth_data.credential_data;
    // The CTAP2 credential ID works as a U2F key handle because APP is the hash of the RP ID given
    // to make_credential.
    const SignatureData sig = ctap.authenticate(CLIENT, APP, cred.credential_id);
    EXPECT_GT(sig.counter, assertion.auth_data.counter);
    // COSE EC2 labels -2 and -3 are the x and y coordinates; 04 | x | y gives the point U2F
    // verification takes.
    const Bytes& x = cred.public_key->at(-2).as_bytes();
    const Bytes& y = cred.public_key->at(-3).as_bytes();
    Bytes point{0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    sig.verify(APP, CLIENT, point);
}

// A CTAP2 reset voids old handles (6A80) and makes a new attestation certificate, yet the counter
// keeps climbing.
TEST(SimU2f, ResetVoidsHandlesAndKeepsTheCounter) {
    Authenticator a;
    Ctap1 ctap(a.device());
    const RegistrationData reg = ctap.register_(CLIENT, APP);
    const SignatureData before = ctap.authenticate(CLIENT, APP, reg.key_handle);
    qzfido2::ctap2::Ctap2(a.device()).reset();
    EXPECT_EQ(apdu_status([&] { ctap.authenticate(CLIENT, APP, reg.key_handle); }), 0x6A80u);
    const RegistrationData again = ctap.register_(CLIENT, APP);
    again.verify(APP, CLIENT);
    EXPECT_NE(again.certificate, reg.certificate);  // a new attestation key
    EXPECT_GT(ctap.authenticate(CLIENT, APP, again.key_handle).counter, before.counter);
}

// U2F_V2 is listed only when the config enables U2F and the U2F handler is attached.
TEST(SimU2f, GetInfoListsU2fOnlyWhenServed) {
    struct Case {
        const char* name;
        bool config_u2f, attached;
        bool listed;
    };
    for (const Case& c :
         {Case{"served", true, true, true}, Case{"not attached", true, false, false},
          Case{"switched off", false, true, false}}) {
        SCOPED_TRACE(c.name);
        qz::sim::Ctap2Authenticator::Config config;
        config.u2f = c.config_u2f;
        Authenticator a(config, c.attached);
        EXPECT_EQ(qzfido2::ctap2::Ctap2(a.device()).info().has_version("U2F_V2"), c.listed);
    }
}

// With always-UV on, getInfo drops U2F_V2 and every U2F message gets 6D00; switching it off again
// restores both.
TEST(SimU2f, AlwaysUvSwitchesU2fOff) {
    Authenticator a;
    qzfido2::ctap2::Ctap2 ctap(a.device());
    Ctap1 u2f(a.device());
    qzfido2::ctap2::Config(ctap).toggle_always_uv();  // no PIN set: no token needed
    EXPECT_FALSE(ctap.get_info().has_version("U2F_V2"));
    EXPECT_EQ(apdu_status([&] { u2f.get_version(); }), 0x6D00u);
    EXPECT_EQ(apdu_status([&] { u2f.register_(CLIENT, APP); }), 0x6D00u);
    qzfido2::ctap2::Config(ctap).toggle_always_uv();
    EXPECT_TRUE(ctap.get_info().has_version("U2F_V2"));
    EXPECT_EQ(u2f.get_version(), "U2F_V2");
}

// ---------------------------------------------------------------- the whole simulated key

class SimKeyU2f : public ::testing::Test {
protected:
    // The process ID and test name keep parallel runs apart, and old leftovers are removed before
    // the directory is made again.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("qz-u2f-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "key.json").string();
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::shared_ptr<qz::sim::SimKey> open() {
        return qz::sim::SimKey::open(path_, qz::sim::profile_by_name("full"), nullptr, nullptr);
    }
    static Bytes hid(qz::sim::SimKey& key, const std::string& hex) {
        return key.process(qz::sim::Channel::Hid, qzfido2::from_hex(hex));
    }
    // The last two bytes, big-endian; answers shorter than two bytes give 0, which matches no
    // expected status.
    static unsigned sw(const Bytes& r) {
        return r.size() < 2 ? 0 : r[r.size() - 2] << 8 | r.back();
    }
    fs::path dir_;
    std::string path_;
};

// The state file is read while the key is still open, so the counter must be saved after each
// signature; the reopened key signs with the same credential and counts on by one.
TEST_F(SimKeyU2f, CounterPersistsInTheStateFile) {
    Bytes handle, point;
    uint32_t counter = 0;
    {
        auto key = open();
        qzfido2::hid::CtapHidDevice dev(descriptor(),
                                        std::make_unique<qz::sim::FidoConnection>(key->ctaphid()));
        Ctap1 ctap(dev);
        const RegistrationData reg = ctap.register_(CLIENT, APP);
        handle = reg.key_handle;
        point = reg.public_key;
        for (int i = 0; i < 3; ++i) counter = ctap.authenticate(CLIENT, APP, handle).counter;
        std::ifstream in(path_);
        const auto saved = nlohmann::json::parse(in);
        EXPECT_EQ(saved.at("fido2").at("sign_count").get<uint32_t>(), counter);
    }
    auto key = open();
    qzfido2::hid::CtapHidDevice dev(descriptor(),
                                    std::make_unique<qz::sim::FidoConnection>(key->ctaphid()));
    const SignatureData after = Ctap1(dev).authenticate(CLIENT, APP, handle);
    after.verify(APP, CLIENT, point);
    EXPECT_EQ(after.counter, counter + 1);
}

TEST_F(SimKeyU2f, U2fMessagesReachTheFidoApplicationWhateverWasSelected) {
    auto key = open();
    // Short form: CLA 00, INS 01, P1 P2 00 00, Lc 0x40 (64 bytes of 0xAA), then Le 00.
    const std::string reg_apdu = "0001000040" + std::string(128, 'A') + "00";  // short form
    for (const char* select : {"", "00A4040009D15600013283260101",             // OTP
                               "00A4040005A000000308",                         // PIV
                               "00A4040007D2760000850101",                     // NDEF
                               "00A4040000"}) {                                // issuer domain
        SCOPED_TRACE(select);
        if (*select) ASSERT_EQ(sw(hid(*key, select)), 0x9000u);
        // The same version request as extended with Lc and Le, bare header, short Le and extended
        // Le; each gets the same answer.
        for (const char* version :
             {"000300000000000000", "00030000", "0003000000", "00030000000000"}) {
            SCOPED_TRACE(version);
            EXPECT_EQ(hid(*key, version), qzfido2::from_hex("5532465F56329000"));
        }
        // A register answer is longer than 256 bytes and still comes whole, not in pieces.
        const Bytes r = hid(*key, reg_apdu);
        // More than 256 data bytes plus the status word arrive in one answer, with the reserved
        // byte 05 first.
        ASSERT_EQ(sw(r), 0x9000u);
        EXPECT_GT(r.size(), 258u);
        EXPECT_EQ(r[0], 0x05);
    }
    // Over the smart-card interface the selection still decides.
    EXPECT_EQ(sw(key->process(qz::sim::Channel::Ccid, qzfido2::from_hex("00A4040005A000000308"))),
              0x9000u);
    // Over CCID the PIV selection made above stays in force, so the version request is not
    // answered with 9000.
    EXPECT_NE(sw(key->process(qz::sim::Channel::Ccid, qzfido2::from_hex("000300000000000000"))),
              0x9000u);
}

// The profile is written before the key is opened, so U2F is off from the start: the raw register
// request gets 6D00 and getInfo leaves out U2F_V2.
TEST_F(SimKeyU2f, ProfileCanSwitchU2fOff) {
    {
        std::ofstream out(path_);
        nlohmann::json j{{"profile", {{"name", "full"}, {"fido_config", {{"u2f", false}}}}}};
        out << j.dump();
    }
    auto key = open();
    EXPECT_EQ(sw(hid(*key, "0001000040" + std::string(128, 'A'))), 0x6D00u);
    qzfido2::hid::CtapHidDevice dev(descriptor(),
                                    std::make_unique<qz::sim::FidoConnection>(key->ctaphid()));
    EXPECT_FALSE(qzfido2::ctap2::Ctap2(dev).info().has_version("U2F_V2"));
}

}  // namespace
