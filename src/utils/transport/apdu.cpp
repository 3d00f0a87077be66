// APDU text builder and the trace lines of an exchange.
#include "utils/transport/apdu.hpp"

#include <cctype>

#include "utils/codec/hex.hpp"
#include "utils/platform/qz_logger.hpp"

namespace qorvan {

// Without data the command is CLA INS P1 P2 Le; with data it is CLA INS P1 P2 Lc data, and le is
// ignored.
std::string APDU::build(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                        const std::optional<Bytes>& data, std::uint8_t le) {
    Bytes raw{cla, ins, p1, p2};
    if (!data) {
        raw.push_back(le);
        return hex::encode(raw);
    }
    const std::size_t n = data->size();
    // Up to 255 bytes take a one-byte Lc. Longer data takes 00 followed by two length bytes, so
    // 300 bytes give 00 01 2C.
    if (n <= 255) {
        raw.push_back(static_cast<std::uint8_t>(n));
    } else {
        raw.insert(raw.end(),
                   {0x00, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    raw.insert(raw.end(), data->begin(), data->end());
    return hex::encode(raw);
}

namespace apdu {

bool touches_security_state(std::string_view apdu_text) {
    if (apdu_text.size() < 4) return false;
    // INS is the second byte, which is characters 2 and 3 of the text: "0020008106..." gives "20".
    std::string ins(apdu_text.substr(2, 2));
    for (char& c : ins) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ins == "20" || ins == "24" || ins == "2C" || ins == "87";
}

bool tracing() { return QZ_Logger::isDebug(); }

void trace(std::string_view title, std::string_view message) {
    if (QZ_Logger::isDebug()) QZ_Logger::d(std::string(title), std::string(message));
}

}  // namespace apdu
}  // namespace qorvan
