// APDU text builder, hexadecimal codec and the trace lines of an exchange.
#include "utils/transport/apdu.hpp"

#include <cctype>

#include "utils/platform/qz_logger.hpp"

#include <stdexcept>

namespace qorvan {

std::string APDU::build(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                        const std::optional<Bytes>& data, std::uint8_t le) {
    Bytes raw{cla, ins, p1, p2};
    if (!data) {
        raw.push_back(le);
        return apdu::to_hex(raw);
    }
    const std::size_t n = data->size();
    if (n <= 255) {
        raw.push_back(static_cast<std::uint8_t>(n));
    } else {
        raw.insert(raw.end(),
                   {0x00, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    raw.insert(raw.end(), data->begin(), data->end());
    return apdu::to_hex(raw);
}

namespace apdu {
namespace {

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string to_hex(const std::uint8_t* data, std::size_t len) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out(len * 2, '0');
    for (std::size_t i = 0; i < len; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return out;
}

Bytes from_hex(std::string_view text) {
    if (text.size() % 2 != 0) throw std::invalid_argument("Non-hexadecimal digit found");
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) throw std::invalid_argument("Non-hexadecimal digit found");
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string strip_blanks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != ' ' && c != '\t') out.push_back(c);
    return out;
}

bool touches_security_state(std::string_view apdu_text) {
    if (apdu_text.size() < 4) return false;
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
