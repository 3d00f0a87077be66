// Hexadecimal text to bytes and back.
#include "utils/codec/hex.hpp"

namespace qorvan::hex {

// Resizes once to the final length and then writes by index, so out grows at most one time; each
// byte gives its high nibble first, e.g. 0xA4 gives "A4" in upper case and "a4" in lower.
void append(std::string& out, std::span<const std::uint8_t> bytes, Case letters) {
    const char* digits = letters == Case::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::size_t at = out.size();
    out.resize(at + 2 * bytes.size());
    for (std::uint8_t b : bytes) {
        out[at++] = digits[b >> 4];
        out[at++] = digits[b & 0x0F];
    }
}

std::string encode(std::span<const std::uint8_t> bytes, Case letters) {
    std::string out;
    append(out, bytes, letters);
    return out;
}

int digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length check comes first, so "ABC" fails before any byte is written; otherwise bytes are
// stored pair by pair, so a bad digit in the third pair leaves the first two bytes already in out.
bool decode_to(std::string_view text, std::uint8_t* out) noexcept {
    if (text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size() / 2; ++i) {
        const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::string strip_blanks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != ' ' && c != '\t') out.push_back(c);
    return out;
}

}  // namespace qorvan::hex
