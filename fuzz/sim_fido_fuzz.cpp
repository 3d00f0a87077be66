// libFuzzer target of the simulated key's FIDO side, the code that faces any host process:
// byte 0 picks the target (even: the CTAP2 authenticator, odd: the CTAPHID function); the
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

void authenticator(const std::uint8_t* data, std::size_t size) {
    qz::sim::Ctap2Authenticator::Config cfg;
    cfg.reset_window_ms = 0;
    qz::sim::Ctap2Authenticator a(cfg);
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
        while (fn.next_report(report, 0)) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    if (data[0] & 1)
        ctaphid(data + 1, size - 1);
    else
        authenticator(data + 1, size - 1);
    return 0;
}
