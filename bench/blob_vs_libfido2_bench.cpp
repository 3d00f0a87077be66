// qzfido2 against libfido2 on the same in-process simulated authenticator: one operation
// stores a 4 KB large blob for a credential (PIN/UV auth token with the lbw permission
// included, as libfido2 gets one per call) and reads it back. The clients take turns in
// short slices within every round; every round is kept. Each side reads back what it stored and stops the run when it
// differs. Prints per-operation times and the ratio's spread.
// Usage: blob_vs_libfido2_bench [ITERATIONS-PER-ROUND] [ROUNDS]
#include <fido.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "versus.hpp"
#include "qzfido2/ctap2/blob.hpp"
#include "qzfido2/ctap2/pin.hpp"
#include "qzfido2/hid.hpp"
#include "sim/fido/ctap2_authenticator.hpp"
#include "sim/fido/fido_connection.hpp"

namespace {

using qz::sim::CtaphidFunction;
using qzfido2::Bytes;

const char* PIN = "314159";

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::atoi(argv[1]) : 50;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

    CtaphidFunction fn;
    qz::sim::Ctap2Authenticator::Config config;
    config.max_large_blob_array = 16384;
    qz::sim::Ctap2Authenticator auth(config);
    auth.attach(fn);
    fn.set_apdu_handler([](const Bytes&) { return Bytes{0x90, 0x00}; });

    qzfido2::hid::HidDescriptor d;
    d.path = "sim";
    qzfido2::hid::CtapHidDevice dev(d, std::make_unique<qz::sim::FidoConnection>(fn));
    qzfido2::ctap2::Ctap2 ctap(dev);
    qzfido2::ctap2::ClientPin(ctap).set_pin(PIN);

    fido_dev_t* fdev = qz::bench::open_libfido2(fn);
    if (!fdev) return 1;

    // 4 KB that do not compress, and two credentials' keys (one per client).
    Bytes data(4096);
    uint32_t seed = 7;
    for (auto& b : data) b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
    const Bytes key_ours(32, 0x01), key_theirs(32, 0x02);

    auto ours = [&] {
        qzfido2::ctap2::ClientPin cp(ctap);
        const auto token = cp.get_pin_token(PIN, qzfido2::ctap2::ClientPin::LARGE_BLOB_WRITE);
        qzfido2::ctap2::LargeBlobs blobs(ctap, cp.protocol_ptr(), token);
        blobs.put_blob(key_ours, data);
        if (blobs.get_blob(key_ours) != data) std::abort();
    };
    auto theirs = [&] {
        if (int r = fido_dev_largeblob_set(fdev, key_theirs.data(), key_theirs.size(), data.data(),
                                           data.size(), PIN);
            r != FIDO_OK) {
            std::fprintf(stderr, "libfido2 largeblob_set: %s\n", fido_strerr(r));
            std::abort();
        }
        unsigned char* p = nullptr;
        size_t n = 0;
        if (fido_dev_largeblob_get(fdev, key_theirs.data(), key_theirs.size(), &p, &n) != FIDO_OK ||
            Bytes(p, p + n) != data)
            std::abort();
        std::free(p);
    };

    ours();  // warm-up of both paths; from here on the array holds both entries
    theirs();
    const qz::bench::Versus best("4 KB large-blob put + get (PIN token included)", rounds,
                                 iterations, ours, theirs);
    best.print();
    fido_dev_close(fdev);
    fido_dev_free(&fdev);
    return 0;
}
