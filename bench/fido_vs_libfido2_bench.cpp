// qzfido2 against libfido2, both talking to the same in-process simulated authenticator:
// one operation = getInfo, a PIN/UV auth token with the getAssertion permission, and one
// getAssertion using it (libfido2 has no call that stops at the token). Before timing, one
// assertion of each side is checked against the credential's public key. The clients take turns
// in short slices within every round; every round is kept and the ratio's spread printed.
//
// A second measure lists 50 resident credentials over 10 relying parties through credential
// management, PIN token included, with the same protocol work on both sides: libfido2's API
// takes a token per call (one for the relying parties, one for each relying party's
// credentials), so qzfido2 does the same there. A third line measures what qzfido2's one
// token for the whole listing saves against its own per-call form. Both sides must list the
// same credentials.
// Usage: fido_vs_libfido2_bench [ITERATIONS-PER-ROUND] [ROUNDS]
#include <fido.h>
#include <fido/es256.h>
#include <fido/credman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <string>
#include <vector>

#include "versus.hpp"
#include "qzfido2/ctap2/base.hpp"
#include "qzfido2/ctap2/credman.hpp"
#include "qzfido2/ctap2/pin.hpp"
#include "qzfido2/hid.hpp"
#include "sim/fido/ctap2_authenticator.hpp"
#include "sim/fido/fido_connection.hpp"

namespace {

using qz::sim::CtaphidFunction;
namespace cbor = qzfido2::cbor;

const char* PIN = "314159";
const char* RP = "bench.example";
const qzfido2::Bytes CDH(32, 0x42);

using qzfido2::ctap2::CredentialManagement;

/// The RP ID hash of one relying party of a listing.
qzfido2::Bytes rp_id_hash(const cbor::Value& rp) {
    return rp.at(CredentialManagement::key(CredentialManagement::RESULT::RP_ID_HASH)).as_bytes();
}

/// The relying parties, with a token of their own (as fido_credman_get_dev_rp takes one).
std::vector<cbor::Value> list_rps(qzfido2::ctap2::Ctap2& ctap) {
    qzfido2::ctap2::ClientPin cp(ctap);
    const auto token = cp.get_pin_token(PIN, qzfido2::ctap2::ClientPin::CREDENTIAL_MGMT);
    return CredentialManagement(ctap, cp.protocol_ptr(), token).enumerate_rps();
}

/// One relying party's credentials, with a token of their own (as fido_credman_get_dev_rk).
std::vector<cbor::Value> list_creds(qzfido2::ctap2::Ctap2& ctap, const cbor::Value& rp) {
    qzfido2::ctap2::ClientPin cp(ctap);
    const auto token = cp.get_pin_token(PIN, qzfido2::ctap2::ClientPin::CREDENTIAL_MGMT);
    return CredentialManagement(ctap, cp.protocol_ptr(), token).enumerate_creds(rp_id_hash(rp));
}

/// One assertion of each client, each checked against the credential's public key (qzfido2's
/// with the library's COSE key, libfido2's with fido_assert_verify); exits when one fails.
void check_assertions(qzfido2::ctap2::Ctap2& ctap, fido_dev_t* fdev,
                      const qzfido2::ctap2::AttestationObject& att, const cbor::Value& allow,
                      const qzfido2::Bytes& cred_id) {
    const auto& cose_key = *att.auth_data.credential_data->public_key;
    qzfido2::ctap2::ClientPin cp(ctap);
    const auto token = cp.get_pin_token(PIN, qzfido2::ctap2::ClientPin::GET_ASSERTION, RP);
    const auto ours = ctap.get_assertion(
        RP, CDH, allow, {}, {}, cp.protocol().authenticate(token, CDH), cp.protocol().version());
    ours.verify(CDH, cose_key);  // throws when the signature is wrong
    fido_assert_t* as = fido_assert_new();
    fido_assert_set_clientdata_hash(as, CDH.data(), CDH.size());
    fido_assert_set_rp(as, RP);
    fido_assert_allow_cred(as, cred_id.data(), cred_id.size());
    qzfido2::Bytes point = cose_key.at(-2).as_bytes();
    const qzfido2::Bytes& y = cose_key.at(-3).as_bytes();
    point.insert(point.end(), y.begin(), y.end());
    es256_pk_t* pk = es256_pk_new();
    const bool ok = fido_dev_get_assert(fdev, as, PIN) == FIDO_OK &&
                    es256_pk_from_ptr(pk, point.data(), point.size()) == FIDO_OK &&
                    fido_assert_verify(as, 0, COSE_ES256, pk) == FIDO_OK;
    es256_pk_free(&pk);
    fido_assert_free(&as);
    if (!ok) {
        std::fprintf(stderr, "libfido2's assertion does not verify\n");
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::atoi(argv[1]) : 200;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

    CtaphidFunction fn;
    qz::sim::Ctap2Authenticator::Config config;
    config.max_resident_credentials = 64;
    // libfido2 sends the credential management command of CTAP 2.1-PRE (0x41), which the
    // simulated key serves only when it lists that version.
    config.versions = {"FIDO_2_0", "FIDO_2_1_PRE", "FIDO_2_1"};
    qz::sim::Ctap2Authenticator auth(config);
    auth.attach(fn);
    fn.set_apdu_handler([](const qzfido2::Bytes&) { return qzfido2::Bytes{0x90, 0x00}; });

    // qzfido2: PIN and one credential to assert with.
    qzfido2::hid::HidDescriptor d;
    d.path = "sim";
    qzfido2::hid::CtapHidDevice dev(d, std::make_unique<qz::sim::FidoConnection>(fn));
    qzfido2::ctap2::Ctap2 ctap(dev);
    qzfido2::ctap2::ClientPin(ctap).set_pin(PIN);
    const auto pin_proto = qzfido2::ctap2::ClientPin(ctap).protocol_ptr();
    const auto mc_token = qzfido2::ctap2::ClientPin(ctap).get_pin_token(
        PIN, qzfido2::ctap2::ClientPin::MAKE_CREDENTIAL, RP);
    const auto att = ctap.make_credential(
        CDH, cbor::Map{{"id", RP}}, cbor::Map{{"id", qzfido2::Bytes{1}}, {"name", "u"}},
        cbor::Array{cbor::Map{{"alg", -7}, {"type", "public-key"}}}, {}, {}, {},
        pin_proto->authenticate(mc_token, CDH), pin_proto->version());
    const qzfido2::Bytes cred_id = att.auth_data.credential_data->credential_id;
    const cbor::Value allow = cbor::Array{cbor::Map{{"id", cred_id}, {"type", "public-key"}}};

    // libfido2 on the same function.
    fido_dev_t* fdev = qz::bench::open_libfido2(fn);
    if (!fdev) return 1;

    auto ours = [&] {
        ctap.get_info();
        qzfido2::ctap2::ClientPin cp(ctap);
        const auto token = cp.get_pin_token(PIN, qzfido2::ctap2::ClientPin::GET_ASSERTION, RP);
        ctap.get_assertion(RP, CDH, allow, {}, {}, cp.protocol().authenticate(token, CDH),
                           cp.protocol().version());
    };
    auto theirs = [&] {
        fido_cbor_info_t* ci = fido_cbor_info_new();
        if (fido_dev_get_cbor_info(fdev, ci) != FIDO_OK) std::abort();
        fido_cbor_info_free(&ci);
        fido_assert_t* as = fido_assert_new();
        fido_assert_set_clientdata_hash(as, CDH.data(), CDH.size());
        fido_assert_set_rp(as, RP);
        fido_assert_allow_cred(as, cred_id.data(), cred_id.size());
        if (fido_dev_get_assert(fdev, as, PIN) != FIDO_OK) std::abort();
        fido_assert_free(&as);
    };

    check_assertions(ctap, fdev, att, allow, cred_id);  // also the warm-up of both paths
    const qz::bench::Versus best("getInfo + PIN token + getAssertion", rounds, iterations, ours,
                                 theirs);
    best.print();

    // Credential enumeration: 50 resident credentials over 10 relying parties.
    if (!qzfido2::ctap2::CredentialManagement::is_supported(ctap.get_info())) {
        std::printf("credential enumeration: skipped (the simulated authenticator has no "
                    "credential management)\n");
    } else {
        std::vector<std::string> rps;
        for (int r = 0; r < 10; ++r) rps.push_back("rp" + std::to_string(r) + ".example");
        for (int c = 0; c < 50; ++c) {
            const std::string& rp = rps[c % 10];
            const auto t = qzfido2::ctap2::ClientPin(ctap).get_pin_token(
                PIN, qzfido2::ctap2::ClientPin::MAKE_CREDENTIAL, rp);
            ctap.make_credential(CDH, cbor::Map{{"id", rp}},
                                 cbor::Map{{"id", qzfido2::Bytes{static_cast<uint8_t>(c + 2)}},
                                           {"name", "user" + std::to_string(c)}},
                                 cbor::Array{cbor::Map{{"alg", -7}, {"type", "public-key"}}}, {},
                                 {}, cbor::Map{{"rk", true}}, pin_proto->authenticate(t, CDH),
                                 pin_proto->version());
        }
        size_t listed_ours = 0, listed_theirs = 0, listed_one = 0;
        // qzfido2 with a token per call, as libfido2's API does it.
        auto enum_ours = [&] {
            listed_ours = 0;
            for (const auto& rp : list_rps(ctap)) listed_ours += list_creds(ctap, rp).size();
        };
        // qzfido2 with one token for the whole listing.
        auto enum_one = [&] {
            qzfido2::ctap2::ClientPin cp(ctap);
            const auto token = cp.get_pin_token(PIN, qzfido2::ctap2::ClientPin::CREDENTIAL_MGMT);
            qzfido2::ctap2::CredentialManagement cm(ctap, cp.protocol_ptr(), token);
            listed_one = 0;
            for (const auto& rp : cm.enumerate_rps())
                listed_one += cm.enumerate_creds(rp_id_hash(rp)).size();
        };
        auto enum_theirs = [&] {
            fido_credman_rp_t* rp = fido_credman_rp_new();
            if (int r = fido_credman_get_dev_rp(fdev, rp, PIN); r != FIDO_OK) {
                std::fprintf(stderr, "libfido2 credman rp: %s\n", fido_strerr(r));
                std::abort();
            }
            listed_theirs = 0;
            for (size_t i = 0; i < fido_credman_rp_count(rp); ++i) {
                fido_credman_rk_t* rk = fido_credman_rk_new();
                if (int r = fido_credman_get_dev_rk(fdev, fido_credman_rp_id(rp, i), rk, PIN);
                    r != FIDO_OK) {
                    std::fprintf(stderr, "libfido2 credman rk: %s\n", fido_strerr(r));
                    std::abort();
                }
                listed_theirs += fido_credman_rk_count(rk);
                fido_credman_rk_free(&rk);
            }
            fido_credman_rp_free(&rp);
        };
        enum_ours();
        enum_one();
        enum_theirs();
        if (listed_ours != 50 || listed_one != 50 || listed_theirs != 50) {
            std::fprintf(stderr, "the listings differ: %zu, %zu and %zu credentials\n", listed_ours,
                         listed_one, listed_theirs);
            return 1;
        }
        const int n = std::max(1, iterations / 20);
        const qz::bench::Versus enum_best(
            "credential enumeration, 50 credentials, a token per call on both sides", rounds, n,
            enum_ours, enum_theirs);
        enum_best.print();
        // Our own two forms against each other: what one token for the listing saves.
        qz::bench::Versus one_token("credential enumeration, qzfido2 one token / a token per call",
                                    rounds, n, enum_one, enum_ours);
        one_token.ours_label = "qzfido2, one token";
        one_token.theirs_label = "qzfido2, token per call";
        one_token.print();
    }
    fido_dev_close(fdev);
    fido_dev_free(&fdev);
    return 0;
}
