// The operating system's random source, for values that need no cryptographic library
// (the CTAPHID INIT nonce): BCryptGenRandom on Windows, getrandom on Linux, arc4random_buf
// on macOS and the BSDs.
#pragma once

#include <cstdint>
#include <span>

namespace qzfido2 {

/// Fills `out` from the system's random source; throws std::system_error when it fails.
void system_random(std::span<uint8_t> out);

}  // namespace qzfido2
