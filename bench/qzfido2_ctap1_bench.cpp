// qzfido2's Ctap1 against libfido2 forced to U2F, both talking to the same in-process
// simulated authenticator: one operation = U2F REGISTER of a new key and AUTHENTICATE with
// it (libfido2: fido_dev_make_cred and fido_dev_get_assert, which also asks check-only
// first, as every U2F platform does before signing). Rounds alternate between the clients;
// the best round of each counts. Prints per-operation wall-clock and CPU times and their
// ratios (target <= 1). The authenticator's own work (key generation, signatures, its
// threads) is in both figures. libfido2 pauses between U2F exchanges of its own accord, so
// its wall-clock time is mostly waiting; the CPU ratio compares the work done.
// Usage: qzfido2_ctap1_bench [ITERATIONS-PER-ROUND] [ROUNDS]
#include <fido.h>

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
#include "sim/ctap2_authenticator.hpp"
#include "sim/fido_connection.hpp"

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

    auto ours = [&] {
        const auto reg = ctap.register_(CLIENT, app);
        ctap.authenticate(CLIENT, app, reg.key_handle);
    };
    auto theirs = [&] {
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
        fido_assert_free(&as);
        fido_cred_free(&cred);
    };

    ours();  // warm-up of both paths (the first REGISTER also makes the attestation key)
    theirs();
    const qz::bench::Versus best(rounds, iterations, ours, theirs);
    const qz::bench::Best &best_ours = best.ours, &best_theirs = best.theirs;
    std::printf("U2F register + authenticate, best of %d rounds x %d (wall / CPU):\n", rounds,
                iterations);
    std::printf("  qzfido2   %10.1f us/op  %8.1f us CPU/op\n", best_ours.wall * 1e6,
                best_ours.cpu * 1e6);
    std::printf("  libfido2  %10.1f us/op  %8.1f us CPU/op\n", best_theirs.wall * 1e6,
                best_theirs.cpu * 1e6);
    std::printf("  ratio qzfido2/libfido2 = %.3f wall, %.3f CPU (target <= 1)\n",
                best_ours.wall / best_theirs.wall, best_ours.cpu / best_theirs.cpu);
    fido_dev_close(fdev);
    fido_dev_free(&fdev);
    return 0;
}
