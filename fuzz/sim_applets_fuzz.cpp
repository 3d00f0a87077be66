// libFuzzer target of the simulated key's card side as any PC/SC or HID client reaches it:
// the firmware's application selection and every applet behind it (OTP, NDEF, OpenPGP,
// the FIDO applet's U2F APDUs, PIV, the vendor commands) and the keyboard interface's
// feature-report commands. Each input starts from a fresh key of the "full" profile, after
// a card power-on; byte 0 picks the road of every APDU (0: smart card, 1: CTAPHID MSG, 2:
// keyboard feature reports, 3: the road of each APDU from its own first byte); the rest is a
// sequence of 2-byte-length-prefixed APDUs. Every APDU must get an answer with a status
// word (two bytes at least).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sim/state/profile.hpp"
#include "sim/key/sim_key.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qz::fuzz::seed_random(data, size);
    if (size < 1) return 0;
    static const qz::sim::Profile profile = qz::sim::profile_by_name("full");
    qz::sim::SimKey key(profile, "", nullptr, nullptr);
    key.power_on_ccid();
    const std::uint8_t road = data[0] & 3;
    std::size_t off = 1;
    while (off + 2 <= size) {
        std::size_t len = std::size_t(data[off] << 8 | data[off + 1]) % 1400;
        off += 2;
        len = std::min(len, size - off);
        qz::sim::Bytes apdu(data + off, data + off + len);
        off += len;
        std::uint8_t r = road;
        if (road == 3) {
            if (apdu.empty()) continue;
            r = apdu[0] % 3;
            apdu.erase(apdu.begin());
        }
        if (r == 2) {
            (void)key.keyboard_command(apdu);
            continue;
        }
        const auto answer =
            key.process(r == 0 ? qz::sim::Channel::Ccid : qz::sim::Channel::Hid, apdu);
        if (answer.size() < 2) __builtin_trap();
    }
    return 0;
}
