// Test fixture: an APDU channel that hands every command to the simulated OTP application
// in-process, and records what was sent.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/card/otp_applet.hpp"
#include "utils/codec/hex.hpp"
#include "utils/transport/apdu_channel.hpp"

namespace otp_test {

using Bytes = std::vector<std::uint8_t>;

/// Key services of a bench key: touches come or not as told, saves are counted.
class BenchKey : public qz::sim::KeyServices {
public:
    bool touch = true;  ///< answer of the next touch waits
    int touches = 0;    ///< touch waits so far
    int saves = 0;      ///< state saves so far
    bool wait_for_touch() override {
        ++touches;
        return touch;
    }
    void save() override { ++saves; }
};

inline Bytes hex_bytes(const std::string& text) { return qorvan::hex::decode(text); }

inline std::string hex_text(const Bytes& b) { return qorvan::hex::encode(b); }

/// Parses a command APDU (ISO 7816-4 §5.1, short and extended cases 1 to 4).
inline qz::sim::Apdu parse_apdu(const Bytes& raw) {
    if (raw.size() < 4) throw std::invalid_argument("APDU shorter than its header");
    qz::sim::Apdu a;
    a.cla = raw[0], a.ins = raw[1], a.p1 = raw[2], a.p2 = raw[3];
    const std::size_t n = raw.size() - 4;
    auto at = [&](std::size_t i) { return std::size_t(raw[4 + i]); };
    if (n == 0) return a;
    if (n == 1) {
        a.le = at(0) ? int(at(0)) : 256;
    } else if (at(0) != 0 && n >= 1 + at(0)) {
        a.data.assign(raw.begin() + 5, raw.begin() + 5 + at(0));
        if (n == 2 + at(0))
            a.le = at(1 + at(0)) ? int(at(1 + at(0))) : 256;
        else if (n != 1 + at(0))
            throw std::invalid_argument("bad short APDU");
    } else if (at(0) == 0 && n >= 3) {
        const std::size_t lc = at(1) << 8 | at(2);
        if (n == 3)
            a.le = lc ? int(lc) : 65536;
        else if (n >= 3 + lc) {
            a.data.assign(raw.begin() + 7, raw.begin() + 7 + lc);
            if (n != 3 + lc && n != 5 + lc) throw std::invalid_argument("bad extended APDU");
        } else
            throw std::invalid_argument("bad extended APDU");
    } else {
        throw std::invalid_argument("bad APDU");
    }
    return a;
}

/// An opened key whose OTP application is the simulated one. `sent` keeps every APDU
/// text in order; `script`, when set, answers instead of the applet (for broken keys).
class AppletChannel : public qorvan::ApduChannel {
public:
    using Answer = std::pair<Bytes, std::uint32_t>;
    explicit AppletChannel(qz::sim::OtpAppletConfig cfg = {})
        : applet(qz::sim::make_otp_applet(cfg)) {}

    std::pair<Bytes, std::uint32_t> sendApdu(const std::string& apdu_text) override {
        sent.push_back(apdu_text);
        if (script) return script(apdu_text);
        const auto apdu = parse_apdu(hex_bytes(apdu_text));
        if (apdu.ins == 0xA4) return {{}, 0x9000};
        const auto r = applet->process(apdu, key);
        return {r.data, r.sw};
    }
    bool close() override { return true; }

    std::unique_ptr<qz::sim::Applet> applet;           ///< the OTP application
    BenchKey key;                                      ///< its key services
    std::vector<std::string> sent;                     ///< APDU texts in the order sent
    std::function<Answer(const std::string&)> script;  ///< replaces the applet when set
};

}  // namespace otp_test
