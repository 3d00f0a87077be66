// Built-in key models and their JSON form.
#include "utils/codec/hex.hpp"
#include "sim/state/profile.hpp"

#include <set>
#include <stdexcept>

#include "sim/state/state_json.hpp"
#include "utils/platform/definition.hpp"

namespace qz::sim {
namespace {

// Product IDs of the simulated models (from the maker's vendor/product table).
constexpr std::uint16_t kPidFull = 0x0A01;  // three-interface key
constexpr std::uint16_t kPidXr3 = 0x0B01;   // XR3 / XR5 family
constexpr std::uint16_t kPidCcid = 0x0A02;  // smart-card-only key

Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

// 42 bytes of CPLC (GlobalPlatform card production life cycle data): IC fabricator
// first, OS release level at bytes 8-9, IC serial at 12-15, and the printable serial
// number in the last 12 bytes.
Bytes make_cplc(std::uint16_t fabricator, std::uint16_t ic_type, std::uint8_t os_major,
                std::uint8_t os_minor, std::uint32_t ic_serial, const std::string& serial12) {
    Bytes c(42, 0);
    c[0] = fabricator >> 8;
    c[1] = fabricator & 0xFF;
    c[2] = ic_type >> 8;
    c[3] = ic_type & 0xFF;
    c[4] = 0x47;
    c[5] = 0x51;  // OS identifier
    c[6] = 0x62;
    c[7] = 0x40;  // OS release date
    c[8] = os_major;
    c[9] = os_minor;  // OS release level
    c[10] = 0x62;
    c[11] = 0x41;  // IC fabrication date
    c[12] = ic_serial >> 24;
    c[13] = (ic_serial >> 16) & 0xFF;
    c[14] = (ic_serial >> 8) & 0xFF;
    c[15] = ic_serial & 0xFF;
    for (std::size_t i = 0; i < 12 && i < serial12.size(); ++i) c[30 + i] = serial12[i];
    return c;
}

Profile full_profile() {
    Profile p;
    p.name = "full";
    p.vendor_id = qorvan::QZ_VID;
    p.product_id = kPidFull;
    p.usb_serial = "QZ2026000001";
    p.release = 0x1205;  // firmware 1.2.05, as 80 E3 00 00 reports it
    p.fido = {"QZ", "FIDO", 0xF1D0, 0x01, 1};
    p.kb = {"QZ", "KB", 0x01, 0x06, 0};
    p.atr = make_t1_atr(ascii("QZKey"));
    p.cplc = make_cplc(0x4790, 0x5167, 0x01, 0x25, 0x1A2B3C4D, "QZ2026000001");
    p.key_index = {0x00, 0x00, 0x00, 0x01};
    p.serial_answer = ascii("QZ2026000001");
    p.cos_version = {0x01, 0x02, 0x05};
    p.interfaces = iface::ALL;
    p.applets = {"fido", "otp", "piv", "ndef", "openpgp"};
    p.piv.pin = "123456";
    p.piv.puk = "12345678";
    p.piv.pin_tries = 3;
    p.piv.puk_tries = 3;
    p.piv.management_key = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    p.piv.fingerprint = true;
    // Lists the CTAP 2.1 prototype as keys in the field do, so that clients that know only
    // its commands (0x40, 0x41) reach credential management and bio enrollment.
    p.fido_config = {{"versions", {"FIDO_2_0", "FIDO_2_1_PRE", "FIDO_2_1"}}};
    return p;
}

Profile xr_profile(bool xr5) {
    Profile p = full_profile();
    p.name = xr5 ? "xr5" : "xr3";
    p.product_id = kPidXr3;
    p.usb_serial = xr5 ? "QZ5026000005" : "QZ3026000003";
    p.serial_answer = ascii(p.usb_serial);
    p.release = 0x1205;
    p.fido.product = "FIDO CCID";
    p.kb.product = "FIDO CCID KB";
    p.atr = make_t1_atr(ascii("QZXR3"));
    p.cplc = make_cplc(0x4790, 0x5183, 0x01, 0x05, xr5 ? 0x00005005 : 0x00003003, p.usb_serial);
    p.key_index = {0x00, 0x00, 0x00, static_cast<std::uint8_t>(xr5 ? 0x02 : 0x01)};
    p.cos_version = {0x12, 0x05, 0x00};
    p.applets = {"fido", "otp", "piv", "ndef"};
    p.piv.fingerprint = xr5;  // only the XR5 has a sensor
    return p;
}

Profile native_profile() {
    Profile p = full_profile();
    p.name = "native";
    p.product_id = qorvan::NATIVE_PID_1;
    p.usb_serial = "QZN026000009";
    p.serial_answer = ascii(p.usb_serial);
    p.fido = {"QZ", "HID", 0xF1D0, 0x01, 0};
    p.kb = {"QZ", "KB", 0x01, 0x06, 1};
    p.interfaces = iface::FIDO | iface::KB;
    p.applets = {"fido", "otp"};
    p.fido_state_command = false;
    return p;
}

Profile ccid_profile() {
    Profile p = full_profile();
    p.name = "ccid";
    p.product_id = kPidCcid;
    p.usb_serial = "QZC026000004";
    p.serial_answer = ascii(p.usb_serial);
    p.interfaces = iface::CCID;
    p.applets = {"otp", "piv", "ndef", "openpgp"};
    p.piv.fingerprint = false;
    return p;
}

/// The full key on older firmware: its OTP application serves LIST and RESET only in their
/// four-byte form (no Le) and answers 6700 to the five-byte form.
Profile legacy_profile() {
    Profile p = full_profile();
    p.name = "legacy";
    p.otp_short_form = true;
    return p;
}

/// The full key with a fingerprint sensor: bio enrollment and built-in user verification.
Profile bio_profile() {
    Profile p = full_profile();
    p.name = "bio";
    p.usb_serial = "QZB026000007";
    p.serial_answer = ascii(p.usb_serial);
    p.cplc = make_cplc(0x4790, 0x5167, 0x01, 0x25, 0x1A2B3C57, p.usb_serial);
    // Lists the prototype version too, as keys of this generation do: libfido2 1.12 reaches
    // credential management and bio enrollment only through the prototype commands.
    p.fido_config = {{"fingerprint_sensor", true},
                     {"versions", {"FIDO_2_0", "FIDO_2_1_PRE", "FIDO_2_1"}}};
    return p;
}

}  // namespace

std::vector<std::string> profile_names() {
    return {"full", "xr3", "xr5", "native", "ccid", "legacy", "bio"};
}

Profile profile_by_name(const std::string& name) {
    if (name == "full" || name == "default" || name.empty()) return full_profile();
    if (name == "xr3") return xr_profile(false);
    if (name == "xr5") return xr_profile(true);
    if (name == "native") return native_profile();
    if (name == "ccid") return ccid_profile();
    if (name == "legacy") return legacy_profile();
    if (name == "bio") return bio_profile();
    throw std::invalid_argument("unknown key profile: " + name);
}

Bytes make_t1_atr(const Bytes& historical) {
    // TS=3B (direct convention); T0: TD1 follows, K historical bytes; TD1: T=1, nothing more.
    Bytes atr{0x3B, static_cast<std::uint8_t>(0x80 | (historical.size() & 0x0F)), 0x01};
    for (std::size_t i = 0; i < (historical.size() & 0x0F); ++i) atr.push_back(historical[i]);
    std::uint8_t tck = 0;
    for (std::size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
    atr.push_back(tck);  // TCK: XOR of T0..last, present because T=1 is indicated
    return atr;
}

namespace {
nlohmann::json hid_json(const HidModel& h) {
    return {{"manufacturer", h.manufacturer},
            {"product", h.product},
            {"usage_page", h.usage_page},
            {"usage", h.usage},
            {"interface_number", h.interface_number}};
}
void hid_from(const nlohmann::json& j, HidModel& h) {
    namespace sj = state_json;
    sj::object(j);
    h.manufacturer = sj::optional(j, "manufacturer", h.manufacturer);
    h.product = sj::optional(j, "product", h.product);
    h.usage_page = sj::optional(j, "usage_page", h.usage_page);
    h.usage = sj::optional(j, "usage", h.usage);
    h.interface_number = sj::optional(j, "interface_number", h.interface_number);
}
nlohmann::json piv_json(const PivSettings& s) {
    return {{"pin", s.pin},
            {"puk", s.puk},
            {"pin_tries", s.pin_tries},
            {"puk_tries", s.puk_tries},
            {"management_key", qorvan::hex::encode(s.management_key)},
            {"fingerprint", s.fingerprint}};
}
void piv_from(const nlohmann::json& j, PivSettings& s) {
    namespace sj = state_json;
    sj::object(j);
    s.pin = sj::optional(j, "pin", s.pin);
    s.puk = sj::optional(j, "puk", s.puk);
    s.pin_tries = sj::optional(j, "pin_tries", s.pin_tries);
    s.puk_tries = sj::optional(j, "puk_tries", s.puk_tries);
    s.management_key = sj::optional_hex(j, "management_key", s.management_key);
    s.fingerprint = sj::optional(j, "fingerprint", s.fingerprint);
}
}  // namespace

void to_json(nlohmann::json& j, const Profile& p) {
    j = {{"name", p.name},
         {"vendor_id", p.vendor_id},
         {"product_id", p.product_id},
         {"usb_serial", p.usb_serial},
         {"release", p.release},
         {"fido", hid_json(p.fido)},
         {"kb", hid_json(p.kb)},
         {"reader_name", p.reader_name},
         {"atr", qorvan::hex::encode(p.atr)},
         {"cplc", qorvan::hex::encode(p.cplc)},
         {"key_index", qorvan::hex::encode(p.key_index)},
         {"serial_answer", qorvan::hex::encode(p.serial_answer)},
         {"cos_version", qorvan::hex::encode(p.cos_version)},
         {"interfaces", p.interfaces},
         {"applets", p.applets},
         {"fido_state_command", p.fido_state_command},
         {"init_update_needs_le", p.init_update_needs_le},
         {"otp_short_form", p.otp_short_form},
         {"fido_config", p.fido_config},
         {"piv", piv_json(p.piv)}};
}

void from_json(const nlohmann::json& j, Profile& p) {
    namespace sj = state_json;
    if (!j.is_object()) throw std::invalid_argument("key profile is not an object");
    p = profile_by_name(sj::optional(j, "name", std::string("full")));
    p.vendor_id = sj::optional(j, "vendor_id", p.vendor_id);
    p.product_id = sj::optional(j, "product_id", p.product_id);
    p.usb_serial = sj::optional(j, "usb_serial", p.usb_serial);
    p.release = sj::optional(j, "release", p.release);
    if (j.contains("fido")) sj::within("fido", [&] { hid_from(j["fido"], p.fido); });
    if (j.contains("kb")) sj::within("kb", [&] { hid_from(j["kb"], p.kb); });
    p.reader_name = sj::optional(j, "reader_name", p.reader_name);
    p.atr = sj::optional_hex(j, "atr", p.atr);
    p.cplc = sj::optional_hex(j, "cplc", p.cplc);
    p.key_index = sj::optional_hex(j, "key_index", p.key_index);
    p.serial_answer = sj::optional_hex(j, "serial_answer", p.serial_answer);
    p.cos_version = sj::optional_hex(j, "cos_version", p.cos_version);
    p.interfaces = sj::optional(j, "interfaces", p.interfaces);
    if (j.contains("applets")) {
        const auto names = sj::required<std::vector<std::string>>(j, "applets");
        p.applets = std::set<std::string>(names.begin(), names.end());
    }
    p.fido_state_command = sj::optional(j, "fido_state_command", p.fido_state_command);
    p.init_update_needs_le = sj::optional(j, "init_update_needs_le", p.init_update_needs_le);
    p.otp_short_form = sj::optional(j, "otp_short_form", p.otp_short_form);
    if (const auto* fc = sj::optional_object(j, "fido_config")) p.fido_config = *fc;
    if (j.contains("piv")) sj::within("piv", [&] { piv_from(j["piv"], p.piv); });
}

}  // namespace qz::sim
