// libFuzzer target of the simulated authenticator's CTAP1/U2F side: the rest of the input
// after byte 0 is a sequence of 2-byte-length-prefixed request APDUs for handle_u2f. Byte 0:
// bit 0 switches automatic touches off, bit 1 adds a touch before every request. An
// AUTHENTICATE whose key-handle length byte is FF gets the handle of the last successful
// REGISTER instead, so the signing path is reached. Every request must get an answer with a
// status word; nothing may crash or leak.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "sim/fido/ctap2_authenticator.hpp"
#include "fuzz_support.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

/// The request with its key handle replaced by `handle` (extended-length form).
Bytes with_handle(const Bytes& apdu, const Bytes& handle) {
    Bytes data(apdu.begin() + 7, apdu.begin() + 7 + 64);
    data.push_back(static_cast<std::uint8_t>(handle.size()));
    data.insert(data.end(), handle.begin(), handle.end());
    Bytes out(apdu.begin(), apdu.begin() + 4);
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qz::fuzz::seed_random(data, size);
    if (size == 0) return 0;
    qz::sim::Ctap2Authenticator::Config cfg;
    cfg.auto_touch = !(data[0] & 1);
    qz::sim::Ctap2Authenticator a(cfg);
    Bytes last_handle;
    std::size_t off = 1;
    while (off + 2 <= size) {
        std::size_t len = std::size_t(data[off] << 8 | data[off + 1]) % 1024;
        off += 2;
        len = std::min(len, size - off);
        Bytes apdu(data + off, data + off + len);
        off += len;
        if (apdu.size() >= 7 + 65 && apdu[1] == 0x02 && apdu[4] == 0 && apdu[7 + 64] == 0xFF &&
            !last_handle.empty())
            apdu = with_handle(apdu, last_handle);
        if (data[0] & 2) a.touch();
        const Bytes out = a.handle_u2f(apdu);
        if (out.size() < 2) __builtin_trap();
        const bool ok = out[out.size() - 2] == 0x90 && out.back() == 0x00;
        if (ok && apdu.size() > 1 && apdu[1] == 0x01) {
            if (out.size() < 67 || out[0] != 0x05) __builtin_trap();
            const std::size_t n = out[66];
            last_handle.assign(out.begin() + 67,
                               out.begin() + 67 + std::min<std::size_t>(n, out.size() - 67));
        }
    }
    return 0;
}
