// Hexadecimal text: the one encoder and the one strict decoder of the back end, the
// simulated key and their tools. Records, APDU text and the trace show bytes in upper case;
// lower case is kept where a file format or a peer has it (the simulated key's state files,
// the text form of a TLV element, the FIDO template IDs).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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

/// Writes the text.size() / 2 bytes of `text`, an even number of hexadecimal digits of
/// either case, to `out`; false (`out` partly written) for an odd length or any character
/// that is not a digit (a blank, a sign, a prefix).
bool decode_to(std::string_view text, std::uint8_t* out) noexcept;

/// The bytes of `text` (see decode_to) in a new byte container, e.g. SecretBytes for a
/// secret: the empty text gives no bytes; nullopt for text that is not hexadecimal.
template <class Out = Bytes>
std::optional<Out> try_decode(std::string_view text) {
    Out out(text.size() / 2);
    if (!decode_to(text, out.data())) return std::nullopt;
    return out;
}

/// The same, throwing std::invalid_argument "Non-hexadecimal digit found" for text that is
/// not hexadecimal (an odd length included).
template <class Out = Bytes>
Out decode(std::string_view text) {
    auto out = try_decode<Out>(text);
    if (!out) throw std::invalid_argument("Non-hexadecimal digit found");
    return std::move(*out);
}

/// Text with every blank (space, tab) removed, as typed APDUs and secrets may carry them.
std::string strip_blanks(std::string_view text);

}  // namespace hex
}  // namespace qorvan
