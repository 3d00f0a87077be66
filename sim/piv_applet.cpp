// PIV application: SELECT (NIST SP 800-73-4 Part 2 §3.1.1).
#include "sim/piv_applet.hpp"

#include "sim/status_words.hpp"

namespace qz::sim {

Response PivApplet::select() {
    // Application property template: AID (PIX part), coexistent tag allocation authority.
    return {{0x61, 0x11, 0x4F, 0x06, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 0x79, 0x07, 0x4F,
             0x05, 0xA0, 0x00, 0x00, 0x03, 0x08},
            sw::OK};
}

Response PivApplet::process(const Apdu&, KeyServices&) { return {{}, sw::INS_NOT_SUPPORTED}; }

} // namespace qz::sim
