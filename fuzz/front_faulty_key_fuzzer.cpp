// Fuzzes the command tree on a simulated key that misbehaves: the first line of the input is
// a fault as the simulator's control channel takes it ("garbage", "short", "mute", "61xx
// [xx]", "6cxx", "chain N", "vanish", each with an optional "count=N"), the rest the command
// line. Every command family then parses hostile answers of the key through its real code
// (device, u2f, ndef, otp, piv, fido, monitor). A first line the fault reader refuses leaves
// the key sound. Otherwise as front_command_fuzzer (command_world.hpp).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "command_world.hpp"
#include "sim/state/fault.hpp"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qz::fuzz::absolute_artifact_prefix(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = text.find('\n');
    qz::sim::Fault fault;
    try {
        fault = qz::sim::parse_fault(text.substr(0, nl));
    } catch (const std::invalid_argument&) {}
    qz::fuzz::run_command(data, size, nl == std::string::npos ? std::string() : text.substr(nl + 1),
                          fault);
    return 0;
}
