// ISO 7816-4 status words the simulated key answers with.
#pragma once

#include <cstdint>

namespace qz::sim::sw {
// OK is the only success word here. get_data sends it with the object TLV, and every error word in
// get_data and put_data goes out with empty data.
inline constexpr std::uint16_t OK = 0x9000;
inline constexpr std::uint16_t WRONG_LENGTH = 0x6700;
inline constexpr std::uint16_t SECURITY_NOT_SATISFIED = 0x6982;
inline constexpr std::uint16_t CONDITIONS_NOT_SATISFIED = 0x6985;
inline constexpr std::uint16_t WRONG_DATA = 0x6A80;
inline constexpr std::uint16_t FUNC_NOT_SUPPORTED = 0x6A81;
inline constexpr std::uint16_t FILE_NOT_FOUND = 0x6A82;
inline constexpr std::uint16_t NOT_ENOUGH_MEMORY = 0x6A84;
// GET DATA and PUT DATA answer this word whenever P1 P2 is not 3F FF.
inline constexpr std::uint16_t INCORRECT_P1P2 = 0x6A86;
inline constexpr std::uint16_t DATA_NOT_FOUND = 0x6A88;
inline constexpr std::uint16_t WRONG_P1P2 = 0x6B00;
inline constexpr std::uint16_t INS_NOT_SUPPORTED = 0x6D00;
inline constexpr std::uint16_t CLA_NOT_SUPPORTED = 0x6E00;
inline constexpr std::uint16_t UNKNOWN = 0x6F00;
}  // namespace qz::sim::sw
