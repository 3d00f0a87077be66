// The client layer and libfido2 (a black box, through its I/O hooks) as two programs on one
// simulated authenticator: each makes a credential with the PIN, and each checks the other's
// attestation and assertion signatures.
#include <gtest/gtest.h>

#include <fido.h>
#include <fido/es256.h>

#include "qzfido2/attestation.hpp"
#include "qzfido2/client.hpp"
#include "qzfido2/hid.hpp"
#include "qzfido2/utils.hpp"
#include "sim/fido/ctap2_authenticator.hpp"
#include "sim/fido/fido_connection.hpp"
#include "tests/support/libfido2_sim_io.hpp"

namespace {

using qzfido2::Bytes;
namespace client = qzfido2::client;

// One PIN and RP ID shared by both programs, so each can assert with the other's credential.
const char* const PIN = "13572468";
const char* const RP = "peer.example";

/// libfido2's view of a credential qzfido2 made: fido_cred_verify on its parts.
int libfido2_verify_credential(const client::Credential& c, const Bytes& cdh) {
    fido_cred_t* cred = fido_cred_new();
    fido_cred_set_type(cred, COSE_ES256);
    fido_cred_set_clientdata_hash(cred, cdh.data(), cdh.size());
    fido_cred_set_rp(cred, RP, nullptr);
    fido_cred_set_uv(cred, FIDO_OPT_TRUE);
    fido_cred_set_fmt(cred, c.fmt.c_str());
    fido_cred_set_authdata_raw(cred, c.auth_data.raw.data(), c.auth_data.raw.size());
    const auto& stmt = c.attestation_object.att_statement;
    const Bytes& sig = stmt.at("sig").as_bytes();
    fido_cred_set_sig(cred, sig.data(), sig.size());
    if (const auto* x5c = stmt.find("x5c")) {
        // Only the leaf certificate of the x5c chain is handed to libfido2.
        const Bytes& leaf = x5c->as_array().at(0).as_bytes();
        fido_cred_set_x509(cred, leaf.data(), leaf.size());
    }
    // With an x5c the signature is checked against the certificate; without one, the statement is
    // treated as self-attestation.
    const int r = stmt.contains("x5c") ? fido_cred_verify(cred) : fido_cred_verify_self(cred);
    fido_cred_free(&cred);
    return r;
}

TEST(Libfido2Client, CredentialsOfEitherProgramVerifyForTheOther) {
    qz::sim::Ctap2Authenticator::Config config;
    config.attestation = "basic";  // a certificate path, as fido_cred_verify checks it
    qz::sim::CtaphidFunction fn;
    qz::sim::Ctap2Authenticator auth(config);
    auth.attach(fn);
    // Every U2F message gets the success status word 90 00, with no U2F behaviour behind it.
    fn.set_apdu_handler([](const Bytes&) { return Bytes{0x90, 0x00}; });
    qzfido2::hid::HidDescriptor d;
    d.path = "sim";
    // The qzfido2 device and the libfido2 device below both reach the same simulated function fn,
    // so they share one authenticator and its PIN.
    qzfido2::hid::CtapHidDevice qz_dev(d, std::make_unique<qz::sim::FidoConnection>(fn));
    client::Fido2Client qz(qz_dev);
    qz.set_pin(PIN);
    fido_init(0);
    fido_dev_t* dev = fido_dev_new();
    // The I/O hooks route libfido2's HID traffic into fn instead of a real device.
    ASSERT_EQ(fido_dev_set_io_functions(dev, &qz::testing::libfido2_sim_io()), FIDO_OK);
    ASSERT_EQ(fido_dev_open(dev, qz::testing::libfido2_sim_path(fn).c_str()), FIDO_OK);

    // qzfido2 makes a credential; libfido2 verifies its attestation, gets an assertion with
    // it and verifies that with the public key qzfido2 reported.
    client::MakeCredentialOptions reg;
    reg.rp = {RP, std::nullopt};
    reg.user = {Bytes{7, 7}, "carol", std::nullopt};
    reg.client_data_hash = Bytes(32, 0x31);
    reg.pin = PIN;
    const client::Credential ours = qz.make_credential(reg);
    EXPECT_EQ(libfido2_verify_credential(ours, reg.client_data_hash), FIDO_OK);
    Bytes other_cdh = reg.client_data_hash;
    other_cdh[0] ^= 1;
    // A changed client data hash must fail libfido2's check, so the pass above depends on the
    // hash.
    EXPECT_NE(libfido2_verify_credential(ours, other_cdh), FIDO_OK);

    const Bytes cdh(32, 0x32);
    fido_assert_t* as = fido_assert_new();
    fido_assert_set_clientdata_hash(as, cdh.data(), cdh.size());
    fido_assert_set_rp(as, RP);
    fido_assert_allow_cred(as, ours.credential_id.data(), ours.credential_id.size());
    // Giving the PIN makes the assertion user-verified, as qzfido2's credential was.
    ASSERT_EQ(fido_dev_get_assert(dev, as, PIN), FIDO_OK);
    es256_pk_t* pk = es256_pk_new();
    // Labels -2 and -3 are the x and y coordinates; 0x04 followed by x and y forms the
    // uncompressed point that es256_pk_from_ptr takes.
    const Bytes x = ours.key->at(-2).as_bytes(), y = ours.key->at(-3).as_bytes();
    Bytes point{0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    ASSERT_EQ(es256_pk_from_ptr(pk, point.data(), point.size()), FIDO_OK);
    EXPECT_EQ(fido_assert_verify(as, 0, COSE_ES256, pk), FIDO_OK);
    fido_assert_free(&as);

    // libfido2 makes a credential; qzfido2 verifies its attestation, gets an assertion with
    // it, verifies it with the key in libfido2's authenticator data, and libfido2 verifies
    // the same assertion with the key it reported.
    fido_cred_t* cred = fido_cred_new();
    const unsigned char uid[] = {8};
    fido_cred_set_type(cred, COSE_ES256);
    fido_cred_set_clientdata_hash(cred, cdh.data(), cdh.size());
    fido_cred_set_rp(cred, RP, nullptr);
    fido_cred_set_user(cred, uid, sizeof uid, "dave", nullptr, nullptr);
    ASSERT_EQ(fido_dev_make_cred(dev, cred, PIN), FIDO_OK);
    // libfido2's raw authenticator data is parsed with qzfido2's parser, which gives it the
    // credential ID and public key used below.
    const auto theirs = qzfido2::ctap2::AuthenticatorData::parse(
        Bytes(fido_cred_authdata_raw_ptr(cred),
              fido_cred_authdata_raw_ptr(cred) + fido_cred_authdata_raw_len(cred)));
    // Rebuilds a packed attestation statement from libfido2's fields: alg -7 (ES256), the
    // signature and a one-certificate x5c.
    qzfido2::cbor::Map stmt{
        {"alg", -7},
        {"sig", Bytes(fido_cred_sig_ptr(cred), fido_cred_sig_ptr(cred) + fido_cred_sig_len(cred))}};
    stmt.emplace_back(
        "x5c", qzfido2::cbor::Array{Bytes(fido_cred_x5c_ptr(cred),
                                          fido_cred_x5c_ptr(cred) + fido_cred_x5c_len(cred))});
    const auto checked =
        qzfido2::attestation::Attestation::for_type(fido_cred_fmt(cred))->verify(stmt, theirs, cdh);
    // The simulated key was set to basic attestation, and qzfido2's checker classifies it as
    // BASIC.
    EXPECT_EQ(checked.attestation_type, qzfido2::attestation::AttestationType::BASIC);

    client::GetAssertionOptions get;
    get.rp_id = RP;
    get.client_data_hash = Bytes(32, 0x33);
    get.allow_list = {theirs.credential_data->credential_id};
    get.pin = PIN;
    const client::Assertion a = qz.get_assertions(get).at(0);
    EXPECT_TRUE(a.user_verified());
    // The assertion verifies against the public key found in libfido2's authenticator data, not a
    // key qzfido2 made.
    a.verify(get.client_data_hash, *theirs.credential_data->public_key);

    fido_assert_t* as2 = fido_assert_new();
    fido_assert_set_clientdata_hash(as2, get.client_data_hash.data(), get.client_data_hash.size());
    fido_assert_set_rp(as2, RP);
    // The count must be set before slot 0 can take authenticator data and a signature.
    fido_assert_set_count(as2, 1);
    fido_assert_set_authdata_raw(as2, 0, a.auth_data.raw.data(), a.auth_data.raw.size());
    fido_assert_set_sig(as2, 0, a.signature.data(), a.signature.size());
    // uv true makes libfido2 require the user-verified flag in the authenticator data qzfido2
    // received.
    fido_assert_set_uv(as2, FIDO_OPT_TRUE);
    es256_pk_t* pk2 = es256_pk_new();
    ASSERT_EQ(es256_pk_from_ptr(pk2, fido_cred_pubkey_ptr(cred), fido_cred_pubkey_len(cred)),
              FIDO_OK);
    EXPECT_EQ(fido_assert_verify(as2, 0, COSE_ES256, pk2), FIDO_OK);

    es256_pk_free(&pk);
    es256_pk_free(&pk2);
    fido_assert_free(&as2);
    fido_cred_free(&cred);
    fido_dev_close(dev);
    fido_dev_free(&dev);
}

}  // namespace
