// The PIV application of the simulated key (NIST SP 800-73-4).
#pragma once

#include <stdexcept>

#include "sim/applet.hpp"

namespace qz::sim {

/// PIV application: SELECT answers the application property template; the card
/// commands come with later work and answer 6D00 until then.
class PivApplet : public Applet {
public:
    std::string name() const override { return "piv"; }
    Bytes aid() const override {
        return {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
    }
    Response select() override;
    Response process(const Apdu& apdu, KeyServices& key) override;
    nlohmann::json save() const override { return state_; }
    void load(const nlohmann::json& state) override {
        if (!state.is_object()) throw std::invalid_argument("expected an object");
        state_ = state;
    }

private:
    nlohmann::json state_ = nlohmann::json::object();  ///< persisted PIV data (objects, keys)
};

} // namespace qz::sim
