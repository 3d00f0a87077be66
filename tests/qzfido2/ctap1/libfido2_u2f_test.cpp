// Outside check of Ctap1: libfido2 (forced to U2F, through its I/O hooks) and qzfido2 share
// one simulated authenticator. A credential registered by either is authenticated by the
// other, and libfido2 accepts the fido-u2f attestation object made from our RegistrationData.
#include <gtest/gtest.h>

#include <fido.h>
#include <fido/es256.h>

#include "qzfido2/ctap1.hpp"
#include "qzfido2/ctap2/base.hpp"
#include "qzfido2/hid.hpp"
#include "qzfido2/utils.hpp"
#include "sim/fido/ctap2_authenticator.hpp"
#include "sim/fido/fido_connection.hpp"
#include "tests/support/libfido2_sim_io.hpp"

namespace {

using qzfido2::Bytes;
using qzfido2::ctap1::Ctap1;
using qzfido2::ctap1::RegistrationData;
using qzfido2::ctap1::SignatureData;
using qzfido2::ctap2::AttestationObject;

// Ctap1 takes the application parameter directly, so it is set to the SHA-256 of the RP ID that
// libfido2 is given, letting both clients reach the same credentials.
const std::string RP = "peer-u2f.example";
const Bytes CLIENT(32, 0x5C);
const Bytes APP =
    qzfido2::sha256(std::span(reinterpret_cast<const uint8_t*>(RP.data()), RP.size()));

/// One authenticator, reached by libfido2 (forced to U2F) and by qzfido2.
class Peers : public ::testing::Test {
protected:
    // Both the CTAP2 and the U2F handler are attached to the one CTAPHID function; libfido2
    // reaches it through the simulator I/O hooks and qzfido2 through a FidoConnection, so both see
    // the same credentials and counter.
    void SetUp() override {
        auth_.attach(fn_);
        auth_.attach_u2f(fn_);
        fido_init(0);
        dev_ = fido_dev_new();
        ASSERT_EQ(fido_dev_set_io_functions(dev_, &qz::testing::libfido2_sim_io()), FIDO_OK);
        ASSERT_EQ(fido_dev_open(dev_, qz::testing::libfido2_sim_path(fn_).c_str()), FIDO_OK);
        // From here on libfido2 sends U2F messages instead of CTAP2 commands.
        fido_dev_force_u2f(dev_);
        qz_dev_ = std::make_unique<qzfido2::hid::CtapHidDevice>(
            descriptor(), std::make_unique<qz::sim::FidoConnection>(fn_));
    }
    // fido_dev_free also sets dev_ to null.
    void TearDown() override {
        fido_dev_close(dev_);
        fido_dev_free(&dev_);
    }
    // Only the path is set; the other descriptor fields stay at their defaults.
    static qzfido2::hid::HidDescriptor descriptor() {
        qzfido2::hid::HidDescriptor d;
        d.path = "sim";
        return d;
    }

    qz::sim::CtaphidFunction fn_;
    qz::sim::Ctap2Authenticator auth_{qz::sim::Ctap2Authenticator::Config{}};
    fido_dev_t* dev_ = nullptr;
    std::unique_ptr<qzfido2::hid::CtapHidDevice> qz_dev_;
};

// The fido-u2f format shows libfido2 registered over U2F. Its credential ID is the key handle, and
// its 64-byte x | y public key gets a 0x04 prefix to form the point SignatureData::verify takes.
TEST_F(Peers, Libfido2RegistersCtap1Authenticates) {
    fido_cred_t* cred = fido_cred_new();
    const unsigned char uid[] = {1};
    fido_cred_set_type(cred, COSE_ES256);
    fido_cred_set_clientdata_hash(cred, CLIENT.data(), CLIENT.size());
    fido_cred_set_rp(cred, RP.c_str(), nullptr);
    fido_cred_set_user(cred, uid, sizeof uid, "u", nullptr, nullptr);
    ASSERT_EQ(fido_dev_make_cred(dev_, cred, nullptr), FIDO_OK);
    EXPECT_STREQ(fido_cred_fmt(cred), "fido-u2f");
    EXPECT_EQ(fido_cred_verify(cred), FIDO_OK);
    const Bytes handle(fido_cred_id_ptr(cred), fido_cred_id_ptr(cred) + fido_cred_id_len(cred));
    ASSERT_EQ(fido_cred_pubkey_len(cred), 64u);  // x | y
    Bytes point{0x04};
    point.insert(point.end(), fido_cred_pubkey_ptr(cred), fido_cred_pubkey_ptr(cred) + 64);
    fido_cred_free(&cred);

    Ctap1 ctap(*qz_dev_);
    const SignatureData sig = ctap.authenticate(CLIENT, APP, handle);
    sig.verify(APP, CLIENT, point);
    EXPECT_EQ(sig.user_presence, 1);
}

// libfido2 asserts with our key handle as its only allowed credential and checks the signature
// with the 65-byte point from our registration.
TEST_F(Peers, Ctap1RegistersLibfido2Authenticates) {
    Ctap1 ctap(*qz_dev_);
    const RegistrationData reg = ctap.register_(CLIENT, APP);

    fido_assert_t* assert = fido_assert_new();
    fido_assert_set_rp(assert, RP.c_str());
    fido_assert_set_clientdata_hash(assert, CLIENT.data(), CLIENT.size());
    fido_assert_allow_cred(assert, reg.key_handle.data(), reg.key_handle.size());
    ASSERT_EQ(fido_dev_get_assert(dev_, assert, nullptr), FIDO_OK);
    ASSERT_EQ(fido_assert_count(assert), 1u);
    es256_pk_t* pk = es256_pk_new();
    ASSERT_EQ(es256_pk_from_ptr(pk, reg.public_key.data(), reg.public_key.size()), FIDO_OK);
    EXPECT_EQ(fido_assert_verify(assert, 0, COSE_ES256, pk), FIDO_OK);
    const uint32_t libfido2_count = fido_assert_sigcount(assert, 0);
    es256_pk_free(&pk);
    fido_assert_free(&assert);
    // One counter: the next signature through Ctap1 counts on.
    EXPECT_EQ(ctap.authenticate(CLIENT, APP, reg.key_handle).counter, libfido2_count + 1);
}

// from_ctap1 turns the registration parts into authenticator data and a fido-u2f statement, which
// libfido2 must accept with the same client data hash and RP.
TEST_F(Peers, Libfido2VerifiesTheAttestationObjectOfOurRegistration) {
    Ctap1 ctap(*qz_dev_);
    const RegistrationData reg = ctap.register_(CLIENT, APP);
    auto check = [&](const RegistrationData& r) {
        const AttestationObject att = AttestationObject::from_ctap1(APP, r.key_handle, r.public_key,
                                                                    r.certificate, r.signature);
        const Bytes stmt = qzfido2::cbor::encode(att.att_statement);
        fido_cred_t* cred = fido_cred_new();
        fido_cred_set_type(cred, COSE_ES256);
        fido_cred_set_clientdata_hash(cred, CLIENT.data(), CLIENT.size());
        fido_cred_set_rp(cred, RP.c_str(), nullptr);
        EXPECT_EQ(
            fido_cred_set_authdata_raw(cred, att.auth_data.raw.data(), att.auth_data.raw.size()),
            FIDO_OK);
        EXPECT_EQ(fido_cred_set_fmt(cred, att.fmt.c_str()), FIDO_OK);
        EXPECT_EQ(fido_cred_set_attstmt(cred, stmt.data(), stmt.size()), FIDO_OK);
        const int rc = fido_cred_verify(cred);
        fido_cred_free(&cred);
        return rc;
    };
    EXPECT_EQ(check(reg), FIDO_OK);
    // A signature over another challenge is refused.
    const RegistrationData other = ctap.register_(Bytes(32, 0), APP);
    // The signature is the tail of the record, so it is cut off and replaced by the signature of a
    // registration made for another client parameter; the certificate still matches but the signed
    // message does not.
    Bytes spliced = reg.bytes();
    spliced.resize(spliced.size() - reg.signature.size());
    spliced.insert(spliced.end(), other.signature.begin(), other.signature.end());
    EXPECT_EQ(check(RegistrationData(spliced)), FIDO_ERR_INVALID_SIG);
}

}  // namespace
