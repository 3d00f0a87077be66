// Helpers of the simulated key's tests.
#pragma once

#include <string>

#include "sim/state/profile.hpp"
#include "sim/key/sim_key.hpp"

namespace qz::sim::test {

inline Bytes hex(const std::string& s) { return from_hex(s); }

/// Status word at the end of an answer (0 when it is shorter than two bytes).
inline unsigned sw_of(const Bytes& r) {
    return r.size() < 2 ? 0 : static_cast<unsigned>(r[r.size() - 2] << 8 | r.back());
}
/// The answer without its status word.
inline Bytes data_of(const Bytes& r) {
    return r.size() < 2 ? Bytes{} : Bytes(r.begin(), r.end() - 2);
}

}  // namespace qz::sim::test
