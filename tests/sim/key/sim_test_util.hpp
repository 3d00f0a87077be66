// Helpers of the simulated key's tests.
#pragma once

#include <string>

#include "sim/state/profile.hpp"
#include "utils/codec/hex.hpp"
#include "sim/key/sim_key.hpp"

namespace qz::sim::test {

/// Hexadecimal text (either case) to bytes.
inline Bytes hex(const std::string& s) { return qorvan::hex::decode(s); }
/// Bytes as upper-case hexadecimal text.
inline std::string to_hex(const Bytes& b) { return qorvan::hex::encode(b); }

/// Status word at the end of an answer (0 when it is shorter than two bytes).
inline unsigned sw_of(const Bytes& r) {
    return r.size() < 2 ? 0 : static_cast<unsigned>(r[r.size() - 2] << 8 | r.back());
}
/// The answer without its status word.
inline Bytes data_of(const Bytes& r) {
    return r.size() < 2 ? Bytes{} : Bytes(r.begin(), r.end() - 2);
}

}  // namespace qz::sim::test
