// Outside check of qzfido2's credential management: libfido2 (through its I/O hooks) and
// qzfido2 share one simulated authenticator; resident credentials made by either are
// listed alike by the other, and a deletion by qzfido2 is seen by libfido2.
#include <gtest/gtest.h>

#include <fido.h>
#include <fido/credman.h>

#include <set>

#include "qzfido2/ctap2/credman.hpp"
#include "qzfido2/ctap2/pin.hpp"
#include "qzfido2/hid.hpp"
#include "sim/fido/ctap2_authenticator.hpp"
#include "sim/fido/fido_connection.hpp"
#include "tests/support/libfido2_sim_io.hpp"

namespace {

using qzfido2::Bytes;
using qzfido2::cbor::Value;
using qzfido2::ctap2::ClientPin;
using qzfido2::ctap2::CredentialManagement;
using RESULT = CredentialManagement::RESULT;
namespace cbor = qzfido2::cbor;

const char* PIN = "246810";
// 32 bytes of 7, the clientDataHash of every makeCredential in the test.
const Bytes CDH(32, 7);

/// (RP ID, user name, credential ID) of every resident credential, as qzfido2 lists them.
std::set<std::tuple<std::string, std::string, Bytes>> qz_listing(qzfido2::ctap2::Ctap2& ctap) {
    ClientPin cp(ctap);
    auto token = cp.get_pin_token(PIN, ClientPin::CREDENTIAL_MGMT);
    // A single token with the credential-management permission serves the whole enumeration.
    CredentialManagement cm(ctap, cp.protocol_ptr(), token);
    // A set, so the order of enumeration doesn't matter and both listings compare directly.
    std::set<std::tuple<std::string, std::string, Bytes>> out;
    // RPs are listed first. Each RP's credentials are then fetched by the RP ID hash from its
    // answer.
    for (const Value& rp : cm.enumerate_rps())
        for (const Value& c :
             cm.enumerate_creds(rp.at(CredentialManagement::key(RESULT::RP_ID_HASH)).as_bytes()))
            out.emplace(rp.at(CredentialManagement::key(RESULT::RP)).at("id").as_text(),
                        c.at(CredentialManagement::key(RESULT::USER)).at("name").as_text(),
                        c.at(CredentialManagement::key(RESULT::CREDENTIAL_ID)).at("id").as_bytes());
    return out;
}

/// The same through libfido2's credential management.
std::set<std::tuple<std::string, std::string, Bytes>> libfido2_listing(fido_dev_t* dev) {
    std::set<std::tuple<std::string, std::string, Bytes>> out;
    fido_credman_rp_t* rp = fido_credman_rp_new();
    EXPECT_EQ(fido_credman_get_dev_rp(dev, rp, PIN), FIDO_OK);
    for (size_t i = 0; i < fido_credman_rp_count(rp); ++i) {
        fido_credman_rk_t* rk = fido_credman_rk_new();
        // Credentials fetched by RP ID string, where qz_listing uses the hash.
        EXPECT_EQ(fido_credman_get_dev_rk(dev, fido_credman_rp_id(rp, i), rk, PIN), FIDO_OK);
        for (size_t k = 0; k < fido_credman_rk_count(rk); ++k) {
            const fido_cred_t* c = fido_credman_rk(rk, k);
            out.emplace(fido_credman_rp_id(rp, i), fido_cred_user_name(c),
                        Bytes(fido_cred_id_ptr(c), fido_cred_id_ptr(c) + fido_cred_id_len(c)));
        }
        // Each rk is freed inside the loop, and the RP list after it.
        fido_credman_rk_free(&rk);
    }
    fido_credman_rp_free(&rp);
    return out;
}

TEST(Libfido2Credman, CredentialsOfEitherClientAreListedAlike) {
    qz::sim::Ctap2Authenticator::Config config;
    // libfido2 sends the CTAP 2.1-PRE credential management command; the key serves it
    // when it lists that version.
    config.versions = {"FIDO_2_0", "FIDO_2_1_PRE", "FIDO_2_1"};
    qz::sim::CtaphidFunction fn;
    qz::sim::Ctap2Authenticator auth(config);
    auth.attach(fn);
    // Every APDU is answered with 9000.
    fn.set_apdu_handler([](const Bytes&) { return Bytes{0x90, 0x00}; });
    fido_init(0);
    fido_dev_t* dev = fido_dev_new();
    ASSERT_EQ(fido_dev_set_io_functions(dev, &qz::testing::libfido2_sim_io()), FIDO_OK);
    ASSERT_EQ(fido_dev_open(dev, qz::testing::libfido2_sim_path(fn).c_str()), FIDO_OK);
    ASSERT_EQ(fido_dev_set_pin(dev, PIN, nullptr), FIDO_OK);

    // libfido2 makes two resident credentials.
    for (const char* user : {"alice", "bob"}) {
        fido_cred_t* cred = fido_cred_new();
        // The user id is the name's first letter, distinct for alice and bob.
        const unsigned char uid[] = {static_cast<unsigned char>(user[0])};
        fido_cred_set_type(cred, COSE_ES256);
        fido_cred_set_clientdata_hash(cred, CDH.data(), CDH.size());
        fido_cred_set_rp(cred, "peer.example", nullptr);
        fido_cred_set_user(cred, uid, sizeof uid, user, nullptr, nullptr);
        fido_cred_set_rk(cred, FIDO_OPT_TRUE);
        ASSERT_EQ(fido_dev_make_cred(dev, cred, PIN), FIDO_OK);
        fido_cred_free(&cred);
    }
    // qzfido2 makes one.
    qzfido2::hid::HidDescriptor d;
    d.path = "sim";
    qzfido2::hid::CtapHidDevice qz_dev(d, std::make_unique<qz::sim::FidoConnection>(fn));
    qzfido2::ctap2::Ctap2 ctap(qz_dev);
    {
        ClientPin cp(ctap);
        // A token bound to qz.example with the makeCredential permission, turned into the
        // pinUvAuthParam over CDH below.
        auto t = cp.get_pin_token(PIN, ClientPin::MAKE_CREDENTIAL, std::string("qz.example"));
        ctap.make_credential(
            CDH, cbor::Map{{"id", "qz.example"}}, cbor::Map{{"id", Bytes{9}}, {"name", "carol"}},
            cbor::Array{cbor::Map{{"alg", -7}, {"type", "public-key"}}}, {}, {},
            cbor::Map{{"rk", true}}, cp.protocol().authenticate(t, CDH), cp.protocol().version());
    }

    auto ours = qz_listing(ctap);
    // Two credentials from libfido2 and one from qzfido2.
    EXPECT_EQ(ours.size(), 3u);
    EXPECT_EQ(ours, libfido2_listing(dev));

    // qzfido2 deletes libfido2's "bob"; libfido2 sees it gone.
    {
        ClientPin cp(ctap);
        auto token = cp.get_pin_token(PIN, ClientPin::CREDENTIAL_MGMT);
        CredentialManagement cm(ctap, cp.protocol_ptr(), token);
        for (const auto& [rp, user, id] : ours)
            if (user == "bob") cm.delete_cred(cbor::Map{{"id", id}, {"type", "public-key"}});
    }
    auto after = libfido2_listing(dev);
    EXPECT_EQ(after.size(), 2u);
    // bob is gone from libfido2's listing, and the rest still agrees with qzfido2's.
    for (const auto& [rp, user, id] : after) EXPECT_NE(user, "bob");
    EXPECT_EQ(after, qz_listing(ctap));

    // The device is closed and then freed.
    fido_dev_close(dev);
    fido_dev_free(&dev);
}

}  // namespace
