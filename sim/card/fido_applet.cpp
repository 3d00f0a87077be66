// FIDO application over ISO 7816 (CTAP 2.1 §11.3 / FIDO U2F raw messages).
#include "sim/card/fido_applet.hpp"

#include "sim/card/status_words.hpp"

namespace qz::sim {
namespace {
// The six ASCII bytes of the U2F version string, answered both to SELECT and to the VERSION
// instruction.
const Bytes kVersion{'U', '2', 'F', '_', 'V', '2'};
// Instruction bytes of the U2F raw messages this applet recognises.
constexpr std::uint8_t kU2fRegister = 0x01, kU2fAuthenticate = 0x02, kU2fVersion = 0x03;
}  // namespace

Response FidoApplet::select() { return {kVersion, sw::OK}; }

Response FidoApplet::process(const Apdu& apdu, KeyServices&) {
    if (apdu.cla != 0x00) return {{}, sw::CLA_NOT_SUPPORTED};
    if (apdu.ins == kU2fVersion) return {kVersion, sw::OK};
    // REGISTER and AUTHENTICATE go to the handler only when one is attached; without one they fall
    // through to INS not supported. The handler takes raw bytes, so the parsed APDU is encoded
    // again first.
    if ((apdu.ins == kU2fRegister || apdu.ins == kU2fAuthenticate) && u2f_) {
        Bytes out = u2f_(encode_apdu(apdu));
        // The handler's reply must end in SW1 SW2, so a reply shorter than two bytes becomes
        // sw::UNKNOWN.
        if (out.size() < 2) return {{}, sw::UNKNOWN};
        Response r;
        // The last two bytes form the status word and everything before them is the data, e.g. AA
        // BB 90 00 gives data AA BB and 0x9000.
        r.sw = static_cast<std::uint16_t>(out[out.size() - 2] << 8 | out.back());
        r.data.assign(out.begin(), out.end() - 2);
        return r;
    }
    return {{}, sw::INS_NOT_SUPPORTED};
}

Bytes encode_apdu(const Apdu& a) {
    Bytes out{a.cla, a.ins, a.p1, a.p2};
    // The extended form is kept when the parsed APDU used it, and forced when Lc or Le cannot fit
    // one byte; a short Le of 256 fits because it encodes as 00.
    const bool ext = a.extended || a.data.size() > 255 || a.le > 256;
    if (!a.data.empty()) {
        if (ext) {
            out.push_back(0);
            out.push_back(static_cast<std::uint8_t>(a.data.size() >> 8));
        }
        out.push_back(static_cast<std::uint8_t>(a.data.size() & 0xFF));
        out.insert(out.end(), a.data.begin(), a.data.end());
    }
    if (a.le >= 0) {
        if (ext) {
            // With no data, the extended Le carries its own leading 00; with data, the Lc's 00
            // already marks the form. The masks turn Le 65536 into 00 00.
            if (a.data.empty()) out.push_back(0);
            out.push_back(static_cast<std::uint8_t>((a.le >> 8) & 0xFF));
        }
        out.push_back(static_cast<std::uint8_t>(a.le & 0xFF));
    }
    return out;
}

}  // namespace qz::sim
