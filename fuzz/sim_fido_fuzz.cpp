// libFuzzer target of the simulated key's FIDO side, the code that faces any host process:
// byte 0 picks the target (even: the CTAP2 authenticator, odd: the CTAPHID function; for the
// authenticator bit 1 adds the fingerprint sensor and the FIDO_2_1_PRE prototype codes, bit 2
// a PIN "1234" already set, so credential management and bio enrollment are reached); the
// rest is a sequence of 2-byte-length-prefixed CTAP2 requests, or of 64-byte output reports.
// Every request must get an answer with a status byte; nothing may crash or leak.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/ctap2_authenticator.hpp"
#include "sim/ctaphid_function.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void authenticator(std::uint8_t mode, const std::uint8_t* data, std::size_t size) {
    qz::sim::Ctap2Authenticator::Config cfg;
    cfg.reset_window_ms = 0;
    if (mode & 2) {
        cfg.fingerprint_sensor = true;
        cfg.versions = {"FIDO_2_0", "FIDO_2_1_PRE", "FIDO_2_1"};
        cfg.samples_required = 2;
        cfg.max_templates = 3;
        cfg.capture_timeout_ms = 1;
    }
    qz::sim::Ctap2Authenticator::State state;
    if (mode & 4) {
        // LEFT(SHA-256("1234"), 16)
        state.pin_hash = Bytes{0x03, 0xac, 0x67, 0x42, 0x16, 0xf3, 0xe1, 0x5c,
                               0x76, 0x1e, 0xe1, 0xa5, 0xe2, 0x55, 0xf0, 0x67};
    }
    qz::sim::Ctap2Authenticator a(cfg, state);
    std::size_t off = 0;
    while (off + 2 <= size) {
        std::size_t len = std::size_t(data[off] << 8 | data[off + 1]) % 1400;
        off += 2;
        len = std::min(len, size - off);
        const Bytes out = a.handle(Bytes(data + off, data + off + len));
        off += len;
        if (out.empty()) __builtin_trap();
    }
}

void ctaphid(const std::uint8_t* data, std::size_t size) {
    qz::sim::CtaphidFunction::Config cfg;
    cfg.message_timeout_ms = 5;
    qz::sim::CtaphidFunction fn(cfg);
    fn.set_cbor_handler([](const Bytes& r, qz::sim::HandlerContext&) { return r; });
    fn.set_apdu_handler([](const Bytes& r) { return r; });
    std::uint8_t report[qz::sim::ctaphid::REPORT_SIZE];
    for (std::size_t off = 0; off < size; off += sizeof report) {
        std::memset(report, 0, sizeof report);
        std::memcpy(report, data + off, std::min(sizeof report, size - off));
        fn.receive(report);
        while (fn.next_report(report, 0)) {}
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    if (data[0] & 1)
        ctaphid(data + 1, size - 1);
    else
        authenticator(data[0], data + 1, size - 1);
    return 0;
}
