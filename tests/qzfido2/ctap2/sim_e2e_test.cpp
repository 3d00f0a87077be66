// End to end: Ctap2 and ClientPin over CTAPHID against the simulated key's CTAP2.1
// authenticator, served in-process (no device node).
#include <gtest/gtest.h>

#include <memory>

#include "fake_device.hpp"
#include "qzfido2/ctap2/pin.hpp"
#include "qzfido2/hid.hpp"
#include "sim/fido/ctap2_authenticator.hpp"
#include "sim/fido/fido_connection.hpp"

namespace qzfido2::test {
namespace {

using ctap2::ClientPin;
using ctap2::Ctap2;
using ctap2::PinProtocolV1;
using ctap2::PinProtocolV2;

/// A factory-fresh simulated authenticator behind a CtapHidDevice.
class SimKey {
public:
    SimKey() : auth_(qz::sim::Ctap2Authenticator::Config{}) {
        auth_.attach(fn_);
        fn_.set_apdu_handler([](const auto&) {
            return qz::sim::CtaphidFunction::Bytes{0x90, 0x00};
        });
        device_ = std::make_unique<hid::CtapHidDevice>(
            descriptor("sim:fido"), std::make_unique<qz::sim::FidoConnection>(fn_));
    }
    hid::CtapHidDevice& device() { return *device_; }
    qz::sim::Ctap2Authenticator& auth() { return auth_; }

private:
    qz::sim::CtaphidFunction fn_;
    qz::sim::Ctap2Authenticator auth_;
    std::unique_ptr<hid::CtapHidDevice> device_;
};

/// The CTAP status of a call that must fail with CtapError.
template <class F>
int ctap_status(F&& f) {
    try {
        f();
    } catch (const CtapError& e) { return e.value(); }
    return 0;
}

TEST(SimAuthenticator, GetInfo) {
    SimKey key;
    Ctap2 ctap(key.device());
    EXPECT_TRUE(ctap.info().has_version("FIDO_2_1"));
    EXPECT_EQ(ctap.info().pin_uv_protocols, (std::vector<uint64_t>{2, 1}));
    EXPECT_EQ(ctap.info().aaguid.size(), 16u);
    EXPECT_TRUE(ClientPin::is_supported(ctap.info()));
    EXPECT_FALSE(ctap.info().option("clientPin"));  // no PIN yet
    EXPECT_TRUE(ctap.info().option("pinUvAuthToken"));
    EXPECT_NE(ctap.info().to_string().find("<VERSIONS: 0x01>: ['FIDO_2_0', 'FIDO_2_1']"),
              std::string::npos);
}

// Set, use and change the PIN with each protocol.
TEST(SimAuthenticator, PinLifecycleWithBothProtocols) {
    for (auto protocol :
         {std::shared_ptr<const PinProtocolV1>(std::make_shared<PinProtocolV1>()),
          std::shared_ptr<const PinProtocolV1>(std::make_shared<PinProtocolV2>())}) {
        SCOPED_TRACE(protocol->version());
        SimKey key;
        Ctap2 ctap(key.device());
        ClientPin pin(ctap, protocol);
        EXPECT_EQ(ctap_status([&] { pin.get_pin_token("1234"); }), 0x35);  // PIN_NOT_SET
        pin.set_pin("1234");
        EXPECT_TRUE(ctap.get_info().option("clientPin"));
        EXPECT_EQ(ctap_status([&] { pin.set_pin("5678"); }), 0x33);  // PIN_AUTH_INVALID once set
        EXPECT_EQ(pin.get_pin_token("1234").size(), 32u);
        EXPECT_EQ(pin.get_pin_token("1234", ClientPin::MAKE_CREDENTIAL, "example.com").size(), 32u);
        EXPECT_EQ(pin.get_pin_retries().retries, 8u);

        pin.change_pin("1234", "\xc3\xa9t\xc3\xa9-2026");
        EXPECT_EQ(ctap_status([&] { pin.get_pin_token("1234"); }), 0x31);  // PIN_INVALID
        EXPECT_EQ(pin.get_pin_retries().retries, 7u);
        EXPECT_EQ(pin.get_pin_token("\xc3\xa9t\xc3\xa9-2026").size(), 32u);
        EXPECT_EQ(pin.get_pin_retries().retries, 8u);  // restored by the right PIN
        EXPECT_EQ(ctap_status([&] { pin.change_pin("wrong", "99999999"); }), 0x31);
    }
}

// Wrong PINs: three in a row block PIN use until a power cycle; eight block the PIN.
TEST(SimAuthenticator, WrongPinsUntilBlocked) {
    SimKey key;
    Ctap2 ctap(key.device());
    ClientPin pin(ctap);
    pin.set_pin("1234");
    std::vector<int> statuses;
    for (int attempt = 0; attempt < 9; ++attempt) {
        int status = ctap_status([&] { pin.get_pin_token("0000"); });
        statuses.push_back(status);
        if (status == 0x34) key.auth().power_cycle();
    }
    EXPECT_EQ(statuses, (std::vector<int>{0x31, 0x31, 0x34, 0x31, 0x31, 0x34, 0x31, 0x32, 0x32}));
    EXPECT_EQ(pin.get_pin_retries().retries, 0u);
    EXPECT_EQ(ctap_status([&] { pin.get_pin_token("1234"); }), 0x32);  // PIN_BLOCKED
}

// A credential made and used with a PIN token; the assertion signature verifies.
TEST(SimAuthenticator, MakeCredentialAndAssertWithPinToken) {
    SimKey key;
    Ctap2 ctap(key.device());
    ClientPin pin(ctap);
    pin.set_pin("1234");
    Bytes cdh(32, 0x42);
    const SecureBytes token = pin.get_pin_token(
        "1234", ClientPin::MAKE_CREDENTIAL | ClientPin::GET_ASSERTION, "example.com");
    auto att = ctap.make_credential(
        cdh, cbor::Map{{"id", "example.com"}}, cbor::Map{{"id", Bytes{1, 2, 3}}},
        cbor::Array{cbor::Map{{"alg", -7}, {"type", "public-key"}}}, {}, {}, {},
        pin.protocol().authenticate(token, cdh), pin.protocol().version());
    ASSERT_TRUE(att.auth_data.credential_data);
    EXPECT_TRUE(att.auth_data.is_user_verified());
    auto& cred = *att.auth_data.credential_data;
    auto assertion = ctap.get_assertion(
        "example.com", cdh,
        cbor::Array{cbor::Map{{"id", cred.credential_id}, {"type", "public-key"}}});
    EXPECT_TRUE(assertion.auth_data.is_user_present());
    EXPECT_GT(assertion.auth_data.counter, att.auth_data.counter);
    EXPECT_NO_THROW(assertion.verify(cdh, *cred.public_key));
}

}  // namespace
}  // namespace qzfido2::test
