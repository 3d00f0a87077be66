// The NDEF application of the simulated key (NFC Forum Type 4 Tag).
#pragma once

#include "sim/card/applet.hpp"

namespace qz::sim {

/// NDEF application: the capability container (E103) and one NDEF file (E104) selected
/// by file identifier, READ BINARY and UPDATE BINARY.
class NdefApplet : public Applet {
public:
    static constexpr std::size_t kMaxFile = 1024;  ///< size of the NDEF file (NLEN included)

    std::string name() const override { return "ndef"; }
    Bytes aid() const override { return {0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01}; }
    Response select() override;
    Response process(const Apdu& apdu, KeyServices& key) override;
    nlohmann::json save() const override;
    void load(const nlohmann::json& state) override;
    void power_cycle() override { file_ = 0; }

private:
    Response select_file(const Apdu& apdu);
    Response read_binary(const Apdu& apdu) const;
    Response update_binary(const Apdu& apdu, KeyServices& key);

    Bytes ndef_{0x00, 0x00};  ///< NDEF file: NLEN (2 bytes) then the NDEF message
    std::uint16_t file_ = 0;  ///< selected file identifier, 0 when none
};

}  // namespace qz::sim
