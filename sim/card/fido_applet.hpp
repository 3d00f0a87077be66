// The FIDO application as seen through SELECT (ISO 7816 path of CTAP1/U2F).
#pragma once

#include <functional>

#include "sim/card/applet.hpp"

namespace qz::sim {

/// FIDO application: answers SELECT with "U2F_V2", VERSION itself, and hands U2F
/// REGISTER/AUTHENTICATE to the authenticator when one is attached.
class FidoApplet : public Applet {
public:
    /// Takes a raw CTAP1 request APDU; returns response data followed by SW1 SW2.
    using U2fHandler = std::function<Bytes(const Bytes& apdu)>;

    std::string name() const override { return "fido"; }
    Bytes aid() const override { return {0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01}; }
    Response select() override;
    Response process(const Apdu& apdu, KeyServices& key) override;
    nlohmann::json save() const override { return nlohmann::json::object(); }
    void load(const nlohmann::json&) override {}
    /// Attaches the CTAP1 message handler (the authenticator).
    void set_u2f_handler(U2fHandler h) { u2f_ = std::move(h); }

private:
    U2fHandler u2f_;
};

/// Re-encodes a parsed APDU (short form when it fits, else extended).
Bytes encode_apdu(const Apdu& a);

}  // namespace qz::sim
