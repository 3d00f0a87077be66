// The interface combinations the simulated key accepts, shared by its firmware's files
// (the state file's "interfaces" and the interface switch command check the same rule).
#pragma once

#include <cstdint>

namespace qz::sim {

/// True for a non-empty combination of the key's interfaces (iface bits only).
bool valid_transport(std::uint8_t v);

}  // namespace qz::sim
