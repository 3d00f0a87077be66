// The OpenPGP card application of the simulated key.
#pragma once

#include "sim/card/applet.hpp"

namespace qz::sim {

/// OpenPGP application (OpenPGP card 3.4): SELECT and GET DATA of the application
/// identifier (4F) and the application related data (6E); more comes with later work.
class OpenPgpApplet : public Applet {
public:
    std::string name() const override { return "openpgp"; }
    Bytes aid() const override {
        return {0xD2, 0x76, 0x00, 0x01, 0x24, 0x01, 0x02, 0x00,
                0x00, 0x0B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    }
    Response process(const Apdu& apdu, KeyServices& key) override;
    nlohmann::json save() const override { return nlohmann::json::object(); }
    void load(const nlohmann::json&) override {}
};

}  // namespace qz::sim
