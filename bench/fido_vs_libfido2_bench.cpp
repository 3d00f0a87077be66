// qzfido2 against libfido2, both talking to the same in-process simulated authenticator:
// one operation = getInfo, a PIN/UV auth token with the getAssertion permission, and one
// getAssertion using it (libfido2 has no call that stops at the token). Rounds alternate
// between the clients; the best round of each counts. Prints per-operation times and the
// ratio. A second measure lists 50 resident credentials over 10 relying parties through
// credential management, PIN token included (qzfido2: one token for the whole listing;
// libfido2: its credman calls, each of which gets its own token).
// Usage: fido_vs_libfido2_bench [ITERATIONS-PER-ROUND] [ROUNDS]
#include <fido.h>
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
#include "sim/ctap2_authenticator.hpp"
#include "sim/fido_connection.hpp"

namespace {

using qz::sim::CtaphidFunction;
namespace cbor = qzfido2::cbor;

const char* PIN = "314159";
const char* RP = "bench.example";
const qzfido2::Bytes CDH(32, 0x42);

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

    ours();  // warm-up of both paths
    theirs();
    const qz::bench::Versus best(rounds, iterations, ours, theirs);
    std::printf("getInfo + PIN token + getAssertion, best of %d rounds x %d:\n", rounds,
                iterations);
    best.print_wall();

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
        size_t listed_ours = 0, listed_theirs = 0;
        auto enum_ours = [&] {
            qzfido2::ctap2::ClientPin cp(ctap);
            const auto token = cp.get_pin_token(PIN, qzfido2::ctap2::ClientPin::CREDENTIAL_MGMT);
            qzfido2::ctap2::CredentialManagement cm(ctap, cp.protocol_ptr(), token);
            listed_ours = 0;
            for (const auto& rp : cm.enumerate_rps())
                listed_ours +=
                    cm.enumerate_creds(
                          rp.at(qzfido2::ctap2::CredentialManagement::key(
                                    qzfido2::ctap2::CredentialManagement::RESULT::RP_ID_HASH))
                              .as_bytes())
                        .size();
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
        enum_theirs();
        const int n = std::max(1, iterations / 20);
        const qz::bench::Versus enum_best(rounds, n, enum_ours, enum_theirs);
        std::printf("credential enumeration (%zu / %zu credentials, PIN token included), best of "
                    "%d rounds x %d:\n",
                    listed_ours, listed_theirs, rounds, n);
        enum_best.print_wall();
    }
    fido_dev_close(fdev);
    fido_dev_free(&fdev);
    return 0;
}
