// Models of the simulated key: what each kind of key shows on the bus and answers about
// itself. A profile is plain data; the key state file carries the profile it was made from.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qz::sim {

using Bytes = std::vector<std::uint8_t>;

/// USB interface bits as the interface-switch command (80 E1 FF 00) carries them.
namespace iface {
inline constexpr std::uint8_t KB = 0x10;    ///< keyboard HID interface (OTP)
inline constexpr std::uint8_t FIDO = 0x20;  ///< FIDO HID interface
inline constexpr std::uint8_t CCID = 0x40;  ///< smart-card interface
inline constexpr std::uint8_t ALL = 0x70;   ///< every interface
}  // namespace iface

/// One HID interface of the key as hidapi enumerates it.
struct HidModel {
    std::string manufacturer = "QZ";  ///< manufacturer string
    std::string product;              ///< product string ("FIDO", "KB", "HID"...)
    std::uint16_t usage_page = 0;     ///< top-level usage page
    std::uint16_t usage = 0;          ///< top-level usage
    int interface_number = 0;         ///< USB interface number
};

/// Factory settings of the PIV application: what a new key and a PIV reset start from.
struct PivSettings {
    std::string pin;           ///< factory PIN (6 to 8 bytes)
    std::string puk;           ///< factory PUK (6 to 8 bytes)
    int pin_tries = 3;         ///< PIN retry counter after a reset (1 to 15)
    int puk_tries = 3;         ///< PUK retry counter after a reset (1 to 15)
    Bytes management_key;      ///< factory three-key 3DES management key (24 bytes)
    bool fingerprint = false;  ///< the key has a fingerprint sensor (bio policies apply)
};

/// A model of key: identity, interfaces and applications.
struct Profile {
    std::string name = "full";                     ///< profile name ("full", "xr3", ...)
    std::uint16_t vendor_id = 0;                   ///< USB idVendor
    std::uint16_t product_id = 0;                  ///< USB idProduct
    std::string usb_serial;                        ///< USB serial-number string
    std::uint16_t release = 0;                     ///< USB bcdDevice
    HidModel fido;                                 ///< the FIDO HID interface
    HidModel kb;                                   ///< the keyboard HID interface
    std::string reader_name = "QZ Key FIDO CCID";  ///< PC/SC reader name (pcscd adds " 00 00")
    Bytes atr;                                     ///< answer to reset (T=1 only)
    Bytes cplc;                                    ///< 42 bytes of GlobalPlatform CPLC data
    Bytes key_index;                       ///< first 4 bytes of the key-diversification data
    Bytes serial_answer;                   ///< answer of 80 E3 03 00 (serial number)
    Bytes cos_version;                     ///< answer of 80 E3 00 00 (firmware version)
    std::uint8_t interfaces = iface::ALL;  ///< interfaces the hardware has (iface bits)
    std::set<std::string> applets;         ///< "fido", "otp", "piv", "ndef", "openpgp"
    bool fido_state_command = true;        ///< false: 80 E1 00 CB/DB answer 6D00
    bool init_update_needs_le = false;     ///< true: INITIALIZE UPDATE without Le answers 6700
    bool otp_short_form = false;  ///< true: OTP LIST/RESET with Le answer 6700 (older firmware)
    nlohmann::json fido_config = nlohmann::json::object();  ///< FIDO authenticator settings
    PivSettings piv;                                        ///< PIV application factory settings

    bool has(const std::string& applet) const { return applets.count(applet) != 0; }
};

/// Names of the built-in profiles: "full" (default), "xr3", "xr5", "native", "ccid", "legacy",
/// "bio" (the full key with a fingerprint sensor).
std::vector<std::string> profile_names();
/// The built-in profile of that name; throws std::invalid_argument for an unknown one.
Profile profile_by_name(const std::string& name);
/// A T=1-only ATR with the given historical bytes (TCK computed).
Bytes make_t1_atr(const Bytes& historical);

void to_json(nlohmann::json& j, const Profile& p);
/// Missing fields keep the values of the built-in profile named in the object ("full").
void from_json(const nlohmann::json& j, Profile& p);

}  // namespace qz::sim
