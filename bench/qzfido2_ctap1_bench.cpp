// qzfido2's Ctap1 against libfido2 forced to U2F, both talking to the same in-process
// simulated authenticator: one operation = U2F REGISTER of a new key and AUTHENTICATE with
// it (libfido2: fido_dev_make_cred and fido_dev_get_assert, which also asks check-only
// first, as every U2F platform does before signing). Before any timing, one operation of each
// side is checked: the registration's attestation and the authentication's signature verify
// (qzfido2's answers with its own checks, libfido2's with fido_cred_verify and
// fido_assert_verify). The clients take turns in short slices within every round; every round
// is kept. Prints per-operation CPU and wall-clock times and the spread of their ratios
// (target <= 1). The authenticator's own work (key generation, signatures, its threads) is in
// both figures. libfido2 pauses between U2F exchanges of its own accord, so its wall-clock
// time is mostly waiting; the CPU ratio compares the work done.
// Usage: qzfido2_ctap1_bench [ITERATIONS-PER-ROUND] [ROUNDS]
#include <fido.h>
#include <fido/es256.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>

#include "versus.hpp"
#include "qzfido2/ctap1.hpp"
#include "qzfido2/hid.hpp"
#include "qzfido2/utils.hpp"
#include "sim/fido/ctap2_authenticator.hpp"
#include "sim/fido/fido_connection.hpp"

namespace {

using qz::sim::CtaphidFunction;

const char* RP = "bench-u2f.example";
const qzfido2::Bytes CLIENT(32, 0x42);

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::atoi(argv[1]) : 20;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

    CtaphidFunction fn;
    qz::sim::Ctap2Authenticator auth(qz::sim::Ctap2Authenticator::Config{});
    auth.attach(fn);
    auth.attach_u2f(fn);

    qzfido2::hid::HidDescriptor d;
    d.path = "sim";
    qzfido2::hid::CtapHidDevice dev(d, std::make_unique<qz::sim::FidoConnection>(fn));
    qzfido2::ctap1::Ctap1 ctap(dev);
    const qzfido2::Bytes app =
        qzfido2::sha256(std::span(reinterpret_cast<const uint8_t*>(RP), std::strlen(RP)));

    fido_dev_t* fdev = qz::bench::open_libfido2(fn);
    if (!fdev) return 1;
    fido_dev_force_u2f(fdev);

    auto ours_checked = [&](bool check) {
        const auto reg = ctap.register_(CLIENT, app);
        const auto sig = ctap.authenticate(CLIENT, app, reg.key_handle);
        if (!check) return;
        reg.verify(app, CLIENT);  // throws when the attestation signature is wrong
        sig.verify(app, CLIENT, reg.public_key);
    };
    auto ours = [&] { ours_checked(false); };
    auto theirs_checked = [&](bool check) {
        fido_cred_t* cred = fido_cred_new();
        const unsigned char uid[] = {1};
        fido_cred_set_type(cred, COSE_ES256);
        fido_cred_set_clientdata_hash(cred, CLIENT.data(), CLIENT.size());
        fido_cred_set_rp(cred, RP, nullptr);
        fido_cred_set_user(cred, uid, sizeof uid, "u", nullptr, nullptr);
        if (fido_dev_make_cred(fdev, cred, nullptr) != FIDO_OK) std::abort();
        fido_assert_t* as = fido_assert_new();
        fido_assert_set_clientdata_hash(as, CLIENT.data(), CLIENT.size());
        fido_assert_set_rp(as, RP);
        fido_assert_allow_cred(as, fido_cred_id_ptr(cred), fido_cred_id_len(cred));
        if (fido_dev_get_assert(fdev, as, nullptr) != FIDO_OK) std::abort();
        if (check) {
            es256_pk_t* pk = es256_pk_new();
            const bool ok = fido_cred_verify(cred) == FIDO_OK &&
                            es256_pk_from_ptr(pk, fido_cred_pubkey_ptr(cred),
                                              fido_cred_pubkey_len(cred)) == FIDO_OK &&
                            fido_assert_verify(as, 0, COSE_ES256, pk) == FIDO_OK;
            es256_pk_free(&pk);
            if (!ok) {
                std::fprintf(stderr, "libfido2's U2F answers do not verify\n");
                std::exit(1);
            }
        }
        fido_assert_free(&as);
        fido_cred_free(&cred);
    };
    auto theirs = [&] { theirs_checked(false); };

    // Warm-up of both paths (the first REGISTER also makes the attestation key), checked.
    ours_checked(true);
    theirs_checked(true);
    const qz::bench::Versus best("U2F register + authenticate", rounds, iterations, ours, theirs);
    best.print();
    fido_dev_close(fdev);
    fido_dev_free(&fdev);
    return 0;
}
