// libFuzzer target: the simulated key's outside input besides APDUs. The first byte picks
// the reader: even, the rest is a key state file (strict loading: it must load or be
// refused with std::runtime_error, never crash); odd, the rest is control-channel bytes
// (lines run, overlong lines dropped, errors reported).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "sim/key/sim_key.hpp"
#include "sim/serve/simulator.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qz::fuzz::seed_random(data, size);
    if (size == 0) return 0;
    const bool control = data[0] & 1;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!control) {
        try {
            auto key = qz::sim::SimKey::from_text(text, "fuzz", nullptr, nullptr);
            (void)key->state_json().dump();  // what it loaded saves again
        } catch (const std::runtime_error&) {}
        return 0;
    }
    qz::sim::Simulator sim(true);
    sim.set_reporter([](const std::string&) {});
    sim.feed_control(text.data(), text.size());
    return 0;
}
