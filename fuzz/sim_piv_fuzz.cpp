// libFuzzer target of the simulated key's PIV application, the code that faces any PC/SC
// client. Each run starts from a card holding keys of every algorithm and some objects;
// byte 0 chooses what the session has already done (bit 0: PIN verified, bit 1:
// management key authenticated, bit 2: the finger is on the sensor; 0x08 in the high
// bits: save and reload the state at the end); the rest is a
// sequence of 2-byte-length-prefixed command APDUs. Every APDU must get a status word.
// Only the first two GENERATE commands of an input run (RSA generation is slow).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "sim/card/piv_applet.hpp"
#include "sim/card/piv_keys.hpp"
#include "sim/state/profile.hpp"
#include "fuzz_support.hpp"

namespace {

using qz::sim::Apdu;
using qz::sim::Bytes;
using qz::sim::PivApplet;

/// The key services without a key behind them.
struct Services : qz::sim::KeyServices {
    bool touch = true;
    bool wait_for_touch() override { return touch; }
    void save() override {}
};

qz::sim::Response run(PivApplet& a, Services& s, const Bytes& raw) {
    auto apdu = Apdu::parse(raw);
    if (!apdu) return {{}, 0x6700};
    return a.process(*apdu, s);
}

Bytes value_at(const Bytes& r, std::size_t off, std::size_t n) {
    return r.size() >= off + n ? Bytes(r.begin() + long(off), r.begin() + long(off + n)) : Bytes{};
}

void authenticate(PivApplet& a, Services& s, const Bytes& mgm) {
    const auto w = run(a, s, {0x00, 0x87, 0x03, 0x9B, 0x04, 0x7C, 0x02, 0x80, 0x00});
    const Bytes enc = value_at(w.data, 4, 8);
    if (enc.size() != 8) __builtin_trap();
    Bytes step2 = {0x00, 0x87, 0x03, 0x9B, 0x16, 0x7C, 0x14, 0x80, 0x08};
    const Bytes plain = qz::sim::piv::tdes_block(mgm, enc, false);
    step2.insert(step2.end(), plain.begin(), plain.end());
    step2.insert(step2.end(), {0x81, 0x08, 1, 2, 3, 4, 5, 6, 7, 8});
    if (run(a, s, step2).sw != 0x9000) __builtin_trap();
}

void verify(PivApplet& a, Services& s, const std::string& pin) {
    Bytes v = {0x00, 0x20, 0x00, 0x80, 0x08};
    v.insert(v.end(), pin.begin(), pin.end());
    v.resize(13, 0xFF);
    run(a, s, v);
}

/// The starting card: a key in several slots of every algorithm and a few objects.
const qz::sim::PivState& start_state() {
    static const qz::sim::PivState state = [] {
        const auto settings = qz::sim::profile_by_name("full").piv;
        PivApplet a(settings);
        Services s;
        authenticate(a, s, settings.management_key);
        const std::uint8_t gen[][2] = {
            {0x9A, 0x11}, {0x9C, 0x14}, {0x9D, 0x06}, {0x9E, 0x07}, {0x82, 0x11}};
        for (const auto& g : gen)
            run(a, s, {0x00, 0x47, 0x00, g[0], 0x05, 0xAC, 0x03, 0x80, 0x01, g[1]});
        run(a, s, {0x00, 0x47, 0x00, 0x83, 0x08, 0xAC, 0x06, 0x80, 0x01, 0x11, 0xBC, 0x01, 0x03});
        run(a, s,
            {0x00, 0xDB, 0x3F, 0xFF, 0x0C, 0x5C, 0x03, 0x5F, 0xC1, 0x05, 0x53, 0x05, 0x70, 0x01,
             0x00, 0xFE, 0x00});
        return qz::sim::PivState::from_json(a.save());  // through the state file form once
    }();
    return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qz::fuzz::seed_random(data, size);
    if (size < 1) return 0;
    const auto settings = qz::sim::profile_by_name("full").piv;
    PivApplet a(settings, start_state());
    Services s;
    s.touch = data[0] & 4;
    if (data[0] & 1) verify(a, s, settings.pin);
    if (data[0] & 2) authenticate(a, s, settings.management_key);
    std::size_t off = 1;
    unsigned generations = 0;
    while (off + 2 <= size) {
        std::size_t len = std::size_t(data[off] << 8 | data[off + 1]) % 1100;
        off += 2;
        len = std::min(len, size - off);
        const Bytes raw(data + off, data + off + len);
        off += len;
        auto apdu = Apdu::parse(raw);
        if (!apdu) continue;
        // Key generation is costly (RSA: up to a few hundred milliseconds): two per input,
        // whatever they ask for; the applet parses them all the same.
        if (apdu->ins == 0x47 && ++generations > 2) continue;
        const auto r = a.process(*apdu, s);
        if (r.sw == 0 || r.data.size() > 8192) __builtin_trap();
    }
    if ((data[0] & 0xF8) == 0x08) {  // the state written must read back as it was
        const nlohmann::json saved = a.save();
        a.load(saved);
        if (a.save() != saved) __builtin_trap();
    }
    return 0;
}
