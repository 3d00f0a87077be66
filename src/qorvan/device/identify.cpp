// Key identification (`monitor deviceinfo`) and the interface and application probes of
// `device list`: the identification readers (serial number, COS version, CPLC and key
// index), the application probes and the model table match, over the shared transports.
#include "qorvan/device/identify.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <tuple>

#include "qorvan/keys/keys.hpp"
#include "qorvan/front/util.hpp"
#include "utils/codec/hex.hpp"
#include "utils/transport/apdu.hpp"
#include "utils/platform/definition.hpp"
#include "utils/platform/ports.hpp"
#include "utils/transport/qz_ccid.hpp"
#include "utils/transport/qz_hid.hpp"
#include "utils/platform/qz_logger.hpp"
#include "utils/transport/transports.hpp"

namespace qorvan {
namespace {

using qz::port::platform;

constexpr std::uint32_t kOk = 0x9000;
constexpr std::uint32_t kNoAnswer = 0xFFFF;
/// Host challenge of INITIALIZE UPDATE (only the answer's first bytes are used).
const Bytes kHostChallenge{0x51, 0x5A, 0x48, 0x4F, 0x53, 0x54, 0x30, 0x31};

/// Runs `attempt` up to three times while it asks for another try.
void up_to_three(const std::function<bool()>& attempt) {
    for (int i = 0; i < 3 && attempt(); ++i) {}
}

std::string printable(Bytes::const_iterator from, Bytes::const_iterator to) {
    std::string s;
    for (auto it = from; it != to; ++it)
        if (*it >= 0x20 && *it <= 0x7E) s.push_back(static_cast<char>(*it));
    return s;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

void add_once(std::vector<std::string>& list, const std::string& name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

bool has(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

/// The FIDO state byte as an application name ("" for none); no byte counts as all.
std::string fido_name(const Bytes& r) {
    if (r.empty()) return "FIDO2U2F";
    static const char* names[] = {"", "U2F", "FIDO2", "FIDO2U2F"};
    return r[0] <= 3 ? names[r[0]] : "";
}

/// A state answer counts as "on" when it carries no state byte or the byte 1.
bool state_on(const Bytes& r) { return r.empty() || r[0] == 1; }

/// One smart-card application of the probes: SELECT, its own state read, then P1 0.
struct CardApp {
    const char* name;        ///< name in the application list
    const std::string* aid;  ///< application identifier
    std::uint8_t p1;         ///< P1 of its state commands
};

/// The card applications in the order `device list` probes them.
const CardApp kCardApps[] = {
    {"PIV", &AID_PIV, 1}, {"OPENPGP", &AID_OPENPGP, 2}, {"NDEF", &AID_NDEF, 3}};

std::string state_read(std::uint8_t cla, std::uint8_t p1) {
    return APDU::build(cla, 0xE1, p1, 0xCB);
}

/// SELECT of the OTP application and, when that works, its state read (P1 0: the selected
/// application). A key keeps an OTP application that is switched off selectable for its
/// state commands; it counts as absent then. A key without the state read counts it on.
/// Returns the SELECT's status, or 6A82 for an application that is off.
std::uint32_t select_otp_on(ApduChannel& ch) {
    const std::uint32_t sw = select_aid(ch, AID_OTP);
    if (sw != kOk) return sw;
    auto [r, rsw] = ch.sendApdu(state_read(0x00, 0x00));
    return rsw == kOk && !state_on(r) ? 0x6A82 : kOk;
}

const DeviceInfo* match_row(const std::string& atr, std::uint16_t pid, std::uint16_t vid,
                            const std::string& cplc) {
    for (const DeviceInfo& row : DEVICE_INFOS) {
        if (!atr.empty() && upper(row.ATR) != atr) continue;
        if (pid != 0 && std::find(row.PID.begin(), row.PID.end(), pid) == row.PID.end()) continue;
        if (vid != 0 && row.VID != vid) continue;
        if (!cplc.empty() && row.CPLC != cplc) continue;
        return &row;
    }
    return nullptr;
}

void forget_if_searched_anew(monitor_win_thread& m, std::optional<std::uint64_t>& seen,
                             std::uint64_t now) {
    // What was read belongs to the key of the searches it was read under; a search made
    // since (the key was swapped while no monitor ran) makes it another key's.
    if (seen && *seen != now) {
        m.atr.clear();
        m.serial_number.clear();
        m.cos_version.clear();
        m.cplc.clear();
        m.key_index.clear();
    }
    seen = now;
}

std::string read_serial(ApduChannel& ch) {
    std::string serial;
    up_to_three([&] {
        auto [r, sw] = ch.sendApdu("80E3030000");
        if (sw == kNoAnswer) return true;
        if (sw != kOk) return false;
        serial = r.size() == 8 ? hex::encode(r) : printable(r.begin(), r.end());
        if (serial.size() < 6) serial.clear();
        return false;
    });
    return serial;
}

std::string read_cos_version(monitor_win_thread& m, ApduChannel& ch) {
    std::string version;
    up_to_three([&] {
        auto [r, sw] = ch.sendApdu("80E3000003");
        if (sw == kNoAnswer) return true;
        char buf[32];
        if (sw == kOk && r.size() >= 3) {
            if ((r[0] >> 4) == 0)
                std::snprintf(buf, sizeof buf, "%d.%d%02X", r[0], r[1] & 0x0F, r[2]);
            else
                std::snprintf(buf, sizeof buf, "%d.%d.%02d", r[0] >> 4, r[0] & 0x0F, r[1]);
            version = buf;
            return false;
        }
        const std::uint32_t sel = ch.sendApdu("00A4040000").second;
        if (sel == kNoAnswer) return true;
        if (sel != kOk) return false;
        auto [c, csw] = ch.sendApdu("00CA9F7F00");
        if (csw == kNoAnswer) return true;
        if (csw != kOk || c.size() <= 20) return false;
        if (c[8] == 1)
            std::snprintf(buf, sizeof buf, "%X.%02X", c[8], c[9]);
        else if (c[8] == 0)
            std::snprintf(buf, sizeof buf, "%X.%X%02X", c[9], c[10], c[11]);
        if (c[8] <= 1) version = buf;
        if (m.serial_number.size() < 8) m.serial_number = hex::encode({c.data() + 12, 4});
        return false;
    });
    return version;
}

void read_cplc_and_key_index(monitor_win_thread& m, ApduChannel& ch) {
    std::string index, data;
    up_to_three([&] {
        const std::uint32_t sel = ch.sendApdu("00A4040000").second;
        if (sel == kNoAnswer) return true;
        if (sel != kOk) return false;
        const std::string init = APDU::build(0x80, 0x50, 0x00, 0x00, kHostChallenge);
        auto [r, sw] = ch.sendApdu(init);
        if (sw == 0x6700) std::tie(r, sw) = ch.sendApdu(init + "00");
        if (sw == kOk && r.size() >= 4) index = hex::encode({r.data(), 4});
        auto [c, csw] = ch.sendApdu("00CA9F7F00");
        if (csw == kNoAnswer && sw == kNoAnswer) return true;
        if (csw != kOk || c.size() <= 10) return false;
        data = hex::encode({c.data(), 6});
        // The serial number sits in the last 12 bytes; a shorter answer offers all it has.
        const std::string chars = printable(
            c.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(12, c.size())), c.end());
        if (m.serial_number.size() < 8 && chars.size() >= 8) m.serial_number = upper(chars);
        return false;
    });
    if (!index.empty() && !data.empty()) {
        m.key_index = index;
        m.cplc = data;
    }
}

void hid_app_probe(monitor_win_thread& m, ApduChannel& ch) {
    up_to_three([&] {
        const std::uint32_t sw = select_otp_on(ch);
        if (sw == kOk) add_once(m.application_list, "OTP");
        return sw == kNoAnswer;
    });
    up_to_three([&] {
        const std::uint32_t sw = select_aid(ch, AID_NDEF);
        if (sw != kOk) return sw == kNoAnswer;
        auto [r, rsw] = ch.sendApdu(state_read(0x00, 3));
        if (rsw != kOk) return true;
        if (state_on(r)) add_once(m.application_list, "NDEF");
        return false;
    });
    up_to_three([&] {
        platform().clock->sleep_ms(100);
        const std::uint32_t sw = select_aid(ch, AID_FIDO2);
        if (sw != kOk) return sw == kNoAnswer;
        auto [r, rsw] = ch.sendApdu(state_read(0x80, 0x00));
        std::string name;
        if (rsw == kOk)
            name = fido_name(r);
        else if (rsw == 0x6D00 || rsw == 0x6A86)
            name = "FIDO2U2F";
        else
            return true;
        if (!name.empty()) add_once(m.application_list, name);
        return false;
    });
}

void ccid_app_probe(monitor_win_thread& m, ApduChannel& ch) {
    up_to_three([&] {
        const std::uint32_t sw = select_otp_on(ch);
        if (sw == kOk) add_once(m.application_list, "OTP");
        return sw == kNoAnswer;
    });
    // The identification probes NDEF before OpenPGP.
    for (const CardApp* app_ptr : {&kCardApps[0], &kCardApps[2], &kCardApps[1]}) {
        const CardApp& app = *app_ptr;
        up_to_three([&] {
            const std::uint32_t sw = select_aid(ch, *app.aid);
            if (sw != kOk) return sw == kNoAnswer;
            auto [r, rsw] = ch.sendApdu(state_read(0x00, app.p1));
            if (rsw == 0x6D00) {
                add_once(m.application_list, app.name);
                return false;
            }
            if (rsw != kOk) std::tie(r, rsw) = ch.sendApdu(state_read(0x00, 0x00));
            if (rsw != kOk) return rsw == kNoAnswer;
            if (state_on(r)) add_once(m.application_list, app.name);
            return false;
        });
    }
}

void identify_over(monitor_win_thread& m, ApduChannel& ch, bool smart_card) {
    struct Close {
        ApduChannel& ch;
        ~Close() { ch.close(); }
    } close{ch};
    if (m.serial_number.empty()) m.serial_number = read_serial(ch);
    if (m.cos_version.empty()) m.cos_version = read_cos_version(m, ch);
    if (m.cplc.empty()) read_cplc_and_key_index(m, ch);
    if (smart_card)
        ccid_app_probe(m, ch);
    else
        hid_app_probe(m, ch);
}

// ---------------------------------------------------------------- `device list` probes

void list_over_hid(QZ_HID& hid, std::vector<std::string>& apps) {
    if (has(hid.get_hid_transport(), "OTP") && select_otp_on(hid) == kOk) apps.push_back("OTP");
    if (select_aid(hid, AID_FIDO2) != kOk) return;
    auto [r, sw] = hid.sendApdu(state_read(0x80, 0x00));
    std::string name;
    if (sw == kOk)
        name = fido_name(r);
    else if (sw == 0x6D00)
        name = "FIDO2U2F";
    if (!name.empty()) apps.push_back(name);
}

void list_over_card(QZ_CCID& cc, bool has_otp, std::vector<std::string>& apps) {
    if (has_otp && select_otp_on(cc) == kOk) apps.push_back("OTP");
    for (const CardApp& app : kCardApps) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (select_aid(cc, *app.aid) != kOk) continue;
            auto [r, sw] = cc.sendApdu(state_read(0x00, app.p1));
            if (sw != kOk) std::tie(r, sw) = cc.sendApdu(state_read(0x00, 0x00));
            if (sw != kOk) continue;
            if (state_on(r)) apps.push_back(app.name);
            break;
        }
    }
}

}  // namespace

std::optional<Record> identify_key(monitor_win_thread& m) {
    // The same order as a command line: the lock first, then the transports.
    m_lock().acquire();
    struct Release {
        ~Release() { m_lock().release(); }
    } release;
    std::lock_guard<std::recursive_mutex> hold(transport_mutex());
    try {
        m.application_list.clear();
        m.transport_list.clear();
        const KeyIds ids = m.key_ids();
        const std::uint16_t key_pid = ids.pid, key_vid = ids.vid;
        const bool native = key_pid == NATIVE_PID_1 || key_pid == NATIVE_PID_2;

        QZ_HID& hid = m_hid_obj();
        const std::size_t n = hid.find().size();
        forget_if_searched_anew(m, m.seen_hid_search, hid.search_count());
        if (n == 1 || n == 2) {
            static std::mt19937 rng{std::random_device{}()};
            platform().clock->sleep_ms(std::uniform_int_distribution<unsigned>(0, 300)(rng));
            apdu::trace("Monitor", "Begin open device with HID, sendAPDU");
            // Opening may find the interfaces anew (a swapped key): read the search after it.
            const bool opened = hid.open();
            forget_if_searched_anew(m, m.seen_hid_search, hid.search_count());
            auto [sn, cos] = hid.get_hid_info();
            if (m.serial_number.empty()) m.serial_number = sn;
            if (m.cos_version.empty()) m.cos_version = cos;
            for (const auto& t : hid.get_hid_transport()) add_once(m.transport_list, t);
            if (opened) identify_over(m, hid, false);
            apdu::trace("Monitor", "End open device with HID, sendAPDU");
        }
        QZ_CCID& cc = m_ccid_obj();
        const std::size_t readers = cc.find().size();
        forget_if_searched_anew(m, m.seen_ccid_search, cc.search_count());
        if (readers == 1) {
            apdu::trace("Monitor", "Begin open device with CCID, sendAPDU");
            const bool opened = cc.open();
            forget_if_searched_anew(m, m.seen_ccid_search, cc.search_count());
            if (cc.reader) add_once(m.transport_list, "CCID");
            if (opened) {
                m.atr = cc.get_atr();
                identify_over(m, cc, true);
            }
            apdu::trace("Monitor", "End open device with CCID, sendAPDU");
        }
        const std::string transports = join_names(m.transport_list);
        if (native && has(m.transport_list, "FIDO")) add_once(m.application_list, "FIDO2U2F");
        if (native && has(m.transport_list, "OTP")) add_once(m.application_list, "OTP");

        const DeviceInfo* row = match_row(m.atr, key_pid, key_vid, m.cplc);
        if (!row) return std::nullopt;
        std::string name = row->NAME, module = row->MODULE;
        if (module == "XR3" && m.key_index == "00000002") {
            module = "XR5";
            name = "Zeline FIDO-NFC";
        }
        std::vector<std::string> apps;
        for (const auto& a : m.application_list)
            if (!(module == "XR3" && a == "NDEF")) apps.push_back(a);
        const std::string applications = join_names(apps);
        if (transports.empty() && applications.empty()) {
            release_transports();
            return std::nullopt;
        }
        // XR3 and XR5 print the version without its last dot; the cached field keeps the
        // key's own form, so a later identification formats the same text again.
        std::string cos = m.cos_version;
        if (module == "XR3" || module == "XR5") {
            const auto dot = cos.rfind('.');
            if (dot != std::string::npos && dot >= 2) cos.erase(dot, 1);
        }
        char pid_text[16];
        std::snprintf(pid_text, sizeof pid_text, "%04X&%04X", key_pid, key_vid);
        Map data{{"NAME", name},
                 {"MODULE", module},
                 {"TRANSPORT", transports},
                 {"APPLICATION", applications},
                 {"PID", std::string(pid_text)},
                 {"SERIAL_NUMBER",
                  m.serial_number.size() > 5 ? upper(m.serial_number) : std::string("00000000")},
                 {"COS_VERSION", cos.empty() ? std::string("1.0.00") : cos}};
        Record rec;
        rec[RES_SW] = "9000";
        rec[RES_DATA] = data;
        return rec;
    } catch (const std::exception&) {
        m_hid_obj().close();
        m_ccid_obj().close();
        return std::nullopt;
    }
}

KeyListing list_key() {
    std::lock_guard<std::recursive_mutex> hold(transport_mutex());
    KeyListing out;
    QZ_HID& hid = m_hid_obj();
    const std::size_t n = hid.find().size();
    if (n == 1 || n == 2) {
        // Opening may find the interfaces anew (a swapped key): read the search after it.
        const bool opened = hid.open();
        for (const auto& t : hid.get_hid_transport()) out.transports.push_back(t);
        if (opened) {
            struct Close {
                QZ_HID& ch;
                ~Close() { ch.close(); }
            } close{hid};
            list_over_hid(hid, out.applications);
        }
    }
    QZ_CCID& cc = m_ccid_obj();
    if (cc.find().size() == 1) {
        const bool opened = cc.open();
        if (cc.reader) out.transports.push_back("CCID");
        if (opened) {
            struct Close {
                QZ_CCID& ch;
                ~Close() { ch.close(); }
            } close{cc};
            list_over_card(cc, has(hid.get_hid_transport(), "OTP"), out.applications);
        }
    }
    return out;
}

}  // namespace qorvan
