// Command APDU parsing (ISO 7816-4 §5.1: cases 1, 2, 3, 4 in short and extended form).
#include "sim/card/applet.hpp"

namespace qz::sim {

std::optional<Apdu> Apdu::parse(const Bytes& raw) {
    if (raw.size() < 4) return std::nullopt;
    Apdu a;
    a.cla = raw[0];
    a.ins = raw[1];
    a.p1 = raw[2];
    a.p2 = raw[3];
    const std::size_t n = raw.size();
    if (n == 4) return a;  // case 1
    const std::size_t b = raw[4];
    if (n == 5) {  // case 2 short
        a.le = b == 0 ? 256 : static_cast<int>(b);
        return a;
    }
    if (b != 0) {  // short Lc
        if (n == 5 + b || n == 6 + b) {
            a.data.assign(raw.begin() + 5, raw.begin() + 5 + b);
            if (n == 6 + b) a.le = raw[n - 1] == 0 ? 256 : raw[n - 1];
            return a;
        }
        return std::nullopt;
    }
    // Extended form: 00 followed by two length bytes.
    if (n < 7) return std::nullopt;
    a.extended = true;
    const std::size_t len = static_cast<std::size_t>(raw[5]) << 8 | raw[6];
    if (n == 7) {  // case 2 extended
        a.le = len == 0 ? 65536 : static_cast<int>(len);
        return a;
    }
    if (len == 0) {
        // Lc 0000 followed by an extended Le: the form U2F hosts send for requests without
        // data (FIDO U2F Raw Message Formats §3.1.2, e.g. VERSION 00 03 00 00 00 00 00 00 00).
        if (n != 9) return std::nullopt;
        const int le = raw[7] << 8 | raw[8];
        a.le = le == 0 ? 65536 : le;
        return a;
    }
    if (n == 7 + len || n == 9 + len) {
        a.data.assign(raw.begin() + 7, raw.begin() + 7 + len);
        if (n == 9 + len) {
            const int le = raw[n - 2] << 8 | raw[n - 1];
            a.le = le == 0 ? 65536 : le;
        }
        return a;
    }
    return std::nullopt;
}

}  // namespace qz::sim
