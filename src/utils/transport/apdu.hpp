// APDU text: the upper-case hexadecimal form in which command groups hand APDUs to a
// transport, and the trace lines that show an exchange without its secret data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qorvan {

using Bytes = std::vector<std::uint8_t>;

/// Builds command APDUs as text (ISO 7816-4 §5.1, short and extended Lc).
struct APDU {
    /// CLA INS P1 P2, then either Le (no data) or Lc and the data (no Le).
    static std::string build(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                             const std::optional<Bytes>& data = std::nullopt, std::uint8_t le = 0);
};

namespace apdu {

/// True when the APDU text's INS is one that can leave a PIN verified or a key
/// authenticated on the card: VERIFY (20), CHANGE REFERENCE DATA (24), RESET RETRY
/// COUNTER (2C) or GENERAL AUTHENTICATE (87). Either case of hexadecimal digits.
bool touches_security_state(std::string_view apdu_text);

/// True when the debug trace (QZ_Logger) is on.
bool tracing();
/// Appends one debug-trace entry (QZ_Logger; nothing when debugging is off).
void trace(std::string_view title, std::string_view message);
/// The same with the message built by `make()`, which runs only when debugging is on:
/// formatting an exchange's trace lines costs more than the rest of its host work.
template <class Make>
requires std::is_invocable_r_v<std::string, Make&>
void trace(std::string_view title, Make&& make) {
    if (tracing()) trace(title, std::string_view(make()));
}

}  // namespace apdu
}  // namespace qorvan
