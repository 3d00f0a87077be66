// OpenPGP application: GET DATA of the data objects a host reads first.
#include "sim/card/openpgp_applet.hpp"

#include "sim/card/status_words.hpp"

namespace qz::sim {

Response OpenPgpApplet::process(const Apdu& apdu, KeyServices&) {
    if (apdu.ins != 0xCA) return {{}, sw::INS_NOT_SUPPORTED};
    const Bytes id = aid();
    if (apdu.p1 == 0x00 && apdu.p2 == 0x4F) return {id, sw::OK};
    if (apdu.p1 == 0x00 && apdu.p2 == 0x6E) {
        Bytes d{0x6E, static_cast<std::uint8_t>(id.size() + 2), 0x4F,
                static_cast<std::uint8_t>(id.size())};
        d.insert(d.end(), id.begin(), id.end());
        return {d, sw::OK};
    }
    return {{}, sw::DATA_NOT_FOUND};
}

}  // namespace qz::sim
