// Hexadecimal text: the one encoder and the one strict decoder of the back end, the
// simulated key and their tools. Records, APDU text and the trace show bytes in upper case;
// lower case is kept where a file format or a peer has it (the simulated key's state files,
// the text form of a TLV element, the FIDO template IDs).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorvan {

using Bytes = std::vector<std::uint8_t>;

namespace hex {

/// The letters A to F or a to f.
enum class Case { upper, lower };

/// Bytes as two hexadecimal digits each, no separators ("00A4" for 00 A4).
std::string encode(std::span<const std::uint8_t> bytes, Case letters = Case::upper);
/// The same appended to `out`, which grows once (reserve it to keep it from moving at all).
void append(std::string& out, std::span<const std::uint8_t> bytes, Case letters = Case::upper);

/// The value of one hexadecimal digit of either case, or -1.
int digit(char c) noexcept;

/// Text of an even number of hexadecimal digits of either case, without separators, as
/// bytes; nullopt for anything else (an odd length, a blank, a sign, any other character).
/// The empty text gives no bytes.
std::optional<Bytes> try_decode(std::string_view text);
/// The same, throwing std::invalid_argument "Non-hexadecimal digit found" for text that is
/// not hexadecimal (an odd length included).
Bytes decode(std::string_view text);

/// Text with every blank (space, tab) removed, as typed APDUs and secrets may carry them.
std::string strip_blanks(std::string_view text);

}  // namespace hex
}  // namespace qorvan
