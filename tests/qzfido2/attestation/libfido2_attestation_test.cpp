// Outside check with libfido2: fido_cred_verify accepts the packed, fido-u2f and tpm (RS1)
// statements our builder makes, and both clients' statements from the simulated
// authenticator; qzfido2 accepts what libfido2 verified.
#include <gtest/gtest.h>

#include <fido.h>

#include "qzfido2/attestation.hpp"
#include "qzfido2/hid.hpp"
#include "sim/fido/ctap2_authenticator.hpp"
#include "sim/fido/fido_connection.hpp"
#include "statements.hpp"
#include "tests/support/libfido2_sim_io.hpp"

namespace qzfido2::attestation::test {
namespace {

const char* const RP = "example.org";

/// fido_cred_verify (x5c) or fido_cred_verify_self on a statement.
int libfido2_verify(const std::string& fmt, const ctap2::AuthenticatorData& auth_data,
                    const cbor::Value& statement, std::span<const uint8_t> cdh, const char* rp,
                    bool self) {
    // Each setter runs only while rc is still FIDO_OK, so the code of the first failing step is
    // returned and the later steps are skipped. The credential is freed whatever the outcome. The
    // credential type is ES256 for every format passed in.
    fido_cred_t* cred = fido_cred_new();
    const Bytes stmt = cbor::encode(statement);
    int rc = fido_cred_set_type(cred, COSE_ES256);
    if (rc == FIDO_OK) rc = fido_cred_set_fmt(cred, fmt.c_str());
    if (rc == FIDO_OK) rc = fido_cred_set_rp(cred, rp, nullptr);
    if (rc == FIDO_OK) rc = fido_cred_set_clientdata_hash(cred, cdh.data(), cdh.size());
    if (rc == FIDO_OK)
        rc = fido_cred_set_authdata_raw(cred, auth_data.raw.data(), auth_data.raw.size());
    if (rc == FIDO_OK) rc = fido_cred_set_attstmt(cred, stmt.data(), stmt.size());
    // With self, fido_cred_verify_self is used, which expects no x5c and a signature by the
    // credential key itself. Otherwise fido_cred_verify checks the signature against the x5c leaf
    // certificate.
    if (rc == FIDO_OK) rc = self ? fido_cred_verify_self(cred) : fido_cred_verify(cred);
    fido_cred_free(&cred);
    return rc;
}

TEST(Libfido2, AcceptsBuiltPackedAndU2fStatements) {
    // Kept static so the P-256 root and intermediate are generated and signed only once for this
    // test.
    static const TestPki pki;
    const Built full = build_packed({}, pki);
    EXPECT_EQ(
        libfido2_verify("packed", full.auth_data, full.statement, full.client_data_hash, RP, false),
        FIDO_OK);
    PackedOpts self_opts;
    self_opts.self = true;
    const Built self = build_packed(self_opts, pki);
    EXPECT_EQ(
        libfido2_verify("packed", self.auth_data, self.statement, self.client_data_hash, RP, true),
        FIDO_OK);
    const Built u2f = build_u2f({}, pki);
    EXPECT_EQ(
        libfido2_verify("fido-u2f", u2f.auth_data, u2f.statement, u2f.client_data_hash, RP, false),
        FIDO_OK);
    // libfido2 checks TPM statements of the RS1 kind (RSA AIK, SHA-1).
    TpmOpts tpm_opts;
    // alg_sig maps -65535 to SHA-1 with PKCS#1 v1.5 padding. That is the RSA AIK kind of TPM
    // statement the comment above says libfido2 checks.
    tpm_opts.alg = -65535;
    const Built tpm = build_tpm(tpm_opts, pki);
    EXPECT_EQ(libfido2_verify("tpm", tpm.auth_data, tpm.statement, tpm.client_data_hash, RP, false),
              FIDO_OK);
    // And a mutation libfido2 refuses too: another client-data hash.
    Bytes other = full.client_data_hash;
    // Flipping one bit of the first byte changes the signed data, so the packed signature made
    // over the original hash must no longer verify.
    other[0] ^= 1;
    EXPECT_NE(libfido2_verify("packed", full.auth_data, full.statement, other, RP, false), FIDO_OK);
}

TEST(Libfido2, SimulatedAuthenticatorStatementsThroughBothClients) {
    const Bytes cdh(32, 0x42);
    const char* rp = "sim.example";
    // The mode string becomes the simulator's attestation setting. "self" expects self attestation
    // with an empty trust path, and "basic" expects one certificate in the trust path.
    for (const std::string mode : {"basic", "self"}) {
        SCOPED_TRACE(mode);
        const bool self = mode == "self";
        qz::sim::Ctap2Authenticator::Config config;
        config.attestation = mode;
        qz::sim::CtaphidFunction fn;
        qz::sim::Ctap2Authenticator auth(config);
        auth.attach(fn);
        // Every APDU that reaches the simulated function is answered with the status word 90 00.
        fn.set_apdu_handler([](const Bytes&) { return Bytes{0x90, 0x00}; });
        fido_init(0);

        // libfido2 makes a credential and verifies it; qzfido2 verifies the same statement.
        fido_dev_t* dev = fido_dev_new();
        ASSERT_EQ(fido_dev_set_io_functions(dev, &qz::testing::libfido2_sim_io()), FIDO_OK);
        ASSERT_EQ(fido_dev_open(dev, qz::testing::libfido2_sim_path(fn).c_str()), FIDO_OK);
        fido_cred_t* cred = fido_cred_new();
        const unsigned char uid[] = {1};
        fido_cred_set_type(cred, COSE_ES256);
        fido_cred_set_clientdata_hash(cred, cdh.data(), cdh.size());
        fido_cred_set_rp(cred, rp, nullptr);
        fido_cred_set_user(cred, uid, sizeof uid, "alice", nullptr, nullptr);
        ASSERT_EQ(fido_dev_make_cred(dev, cred, nullptr), FIDO_OK);
        EXPECT_EQ(self ? fido_cred_verify_self(cred) : fido_cred_verify(cred), FIDO_OK);
        const auto auth_data = ctap2::AuthenticatorData::parse(
            std::span(fido_cred_authdata_raw_ptr(cred), fido_cred_authdata_raw_len(cred)));
        const auto statement =
            cbor::decode(std::span(fido_cred_attstmt_ptr(cred), fido_cred_attstmt_len(cred)));
        // The statement libfido2 received is handed straight to PackedAttestation, so this check
        // passes only if the simulator answers in the packed format.
        const auto r = PackedAttestation().verify(statement, auth_data, cdh);
        EXPECT_EQ(r.attestation_type, self ? AttestationType::SELF : AttestationType::BASIC);
        EXPECT_EQ(r.trust_path.size(), self ? 0u : 1u);
        fido_cred_free(&cred);
        fido_dev_close(dev);
        fido_dev_free(&dev);

        // qzfido2 makes one and verifies it; libfido2 verifies the same statement.
        hid::HidDescriptor d;
        d.path = "sim";
        // The second client is wired to the same CtaphidFunction as libfido2 was, so both clients
        // talk to one simulated authenticator within each mode.
        hid::CtapHidDevice qz_dev(d, std::make_unique<qz::sim::FidoConnection>(fn));
        ctap2::Ctap2 ctap(qz_dev);
        const auto obj = ctap.make_credential(
            cdh, cbor::Map{{"id", rp}}, cbor::Map{{"id", Bytes{2}}, {"name", "bob"}},
            cbor::Array{cbor::Map{{"alg", -7}, {"type", "public-key"}}});
        // The verifier is chosen from the fmt the authenticator returned. libfido2 then checks the
        // very same statement, with the same self flag, for agreement.
        const auto mine =
            Attestation::for_type(obj.fmt)->verify(obj.att_statement, obj.auth_data, cdh);
        EXPECT_EQ(mine.attestation_type, self ? AttestationType::SELF : AttestationType::BASIC);
        EXPECT_EQ(libfido2_verify(obj.fmt, obj.auth_data, obj.att_statement, cdh, rp, self),
                  FIDO_OK);
    }
}

}  // namespace
}  // namespace qzfido2::attestation::test
