// Fuzzes the whole command tree on the simulated key: each input is one command line that
// runs as the loop runs it (lower-casing, splitting, the lock, the real groups and their
// commands, the key resolver, the transports, the simulated key's applications reached over
// HID, PC/SC and the FIDO2 library, and the debug trace's redaction), from the same state
// every time (command_world.hpp).
#include <cstddef>
#include <cstdint>
#include <string>

#include "command_world.hpp"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qz::fuzz::absolute_artifact_prefix(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qz::fuzz::run_command(data, size, std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
