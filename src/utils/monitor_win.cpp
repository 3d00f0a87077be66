// Key monitor thread and key identification.
#include "utils/monitor_win.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>

#include "qorvan/keys.hpp"
#include "qorvan/output.hpp"
#include "qorvan/util.hpp"
#include "utils/apdu.hpp"
#include "utils/definition.hpp"
#include "utils/ports.hpp"
#include "utils/qz_ccid.hpp"
#include "utils/qz_hid.hpp"

namespace qorvan {
namespace {

using qz::port::platform;

constexpr std::uint32_t kOk = 0x9000;
// On this status the probes ask up_to_three for another try; any other failing status ends the
// probe.
constexpr std::uint32_t kNoAnswer = 0xFFFF;
/// Host challenge of INITIALIZE UPDATE (only the answer's first bytes are used).
const Bytes kHostChallenge{0x51, 0x5A, 0x48, 0x4F, 0x53, 0x54, 0x30, 0x31};

void release_transports() {
    m_hid_obj().release();
    m_ccid_obj().release();
}

/// Runs `attempt` up to three times while it asks for another try.
void up_to_three(const std::function<bool()>& attempt) {
    // Ends at the first false or after the third call, so attempt runs one to three times.
    for (int i = 0; i < 3 && attempt(); ++i) {
    }
}

// Keeps bytes 0x20 to 0x7E: {0x41, 0x00, 0x42} gives "AB".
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

/// The FIDO state byte as an application name ("" for none).
std::string fido_name(const Bytes& r) {
    // An empty answer counts as both applications; else byte 0 gives "" for 0, then U2F, FIDO2 and
    // FIDO2U2F for 1 to 3, and "" above 3; an empty name adds nothing.
    if (r.empty()) return "FIDO2U2F";
    static const char* names[] = {"", "U2F", "FIDO2", "FIDO2U2F"};
    return r[0] <= 3 ? names[r[0]] : "";
}

// Returns the first row agreeing on each given key; an empty atr or cplc or a zero pid or vid
// skips that check. Rows with empty ATR or CPLC pass only for an empty argument: CPLC
// 479051834751, no ATR and product 0x0B01 skip the first row and match the first Zeline FIDO row.
const DeviceInfo* match_row(const std::string& atr, std::uint16_t pid, std::uint16_t vid, const std::string& cplc) {
    for (const DeviceInfo& row : DEVICE_INFOS) {
        if (!atr.empty() && upper(row.ATR) != atr) continue;
        if (pid != 0 && std::find(row.PID.begin(), row.PID.end(), pid) == row.PID.end()) continue;
        if (vid != 0 && row.VID != vid) continue;
        if (!cplc.empty() && row.CPLC != cplc) continue;
        return &row;
    }
    return nullptr;
}

std::unique_ptr<monitor_win_thread>& current_slot() {
    // The transports, the lock and the ports outlive the monitor: construct them first.
    m_lock();
    m_hid_obj();
    m_ccid_obj();
    transport_mutex();
    platform();
    // Built after the statics touched above, so destroyed before them: its destructor joins the
    // thread while they still exist.
    static std::unique_ptr<monitor_win_thread> slot = std::make_unique<monitor_win_thread>();
    return slot;
}

} // namespace

// ---------------------------------------------------------------- thread

monitor_win_thread::~monitor_win_thread() {
    // Stop before join: the loop ends only once is_stop is set.
    stop();
    join();
}

void monitor_win_thread::start() {
    is_stop = false;
    thread_ = std::thread([this] { run(); });
}

void monitor_win_thread::join() {
    // Joining from the polling thread itself would throw std::system_error, so that case is
    // skipped.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void monitor_win_thread::init_value() {
    release_transports();
    // 0 means no key polled; deviceinfo() then gets product and vendor 0, which match_row does not
    // check.
    pid_vid = 0;
    atr.clear();
    serial_number.clear();
    cos_version.clear();
    transport_list.clear();
    application_list.clear();
    cplc.clear();
    key_index.clear();
}

void monitor_win_thread::run() {
    {
        std::lock_guard<std::recursive_mutex> hold(transport_mutex());
        release_transports();
    }
    // Starting at 0, a first poll with no key prints nothing, while one finding keys reports at
    // once.
    std::size_t previous = 0;
    while (!is_stop) {
        try {
            const std::size_t count = poll_bus();
            if (count != previous) {
                previous = count;
                on_count(count);
            }
        } catch (const std::exception&) {
            // A failing poll is skipped; the next one looks again.
        }
        wait_poll();
    }
    // Reset under the mutex so a concurrent deviceinfo() never sees the fields half cleared.
    std::lock_guard<std::recursive_mutex> hold(transport_mutex());
    init_value();
}

std::size_t monitor_win_thread::poll_bus() {
    // Held for the whole scan; Release frees it on return or on an exception.
    m_lock().acquire();
    struct Release {
        ~Release() { m_lock().release(); }
    } release;
    std::size_t count = 0;
    for (const auto& d : platform().usb->list_devices()) {
        if (!is_qz_key(d.vendor_id, d.product_id)) continue;
        ++count;
        // With several keys the last listed wins: product 0x0B03 and vendor 0x3A7C give
        // 0x0B033A7C; without a match the old value stays.
        pid_vid = std::uint32_t{d.product_id} << 16 | d.vendor_id;
    }
    return count;
}

void monitor_win_thread::on_count(std::size_t count) {
    // Runs only when the count changed: zero also resets every field; one prints success only if
    // HID or CCID finds a device.
    if (count == 0) {
        echo(SW::get_info(SW::ERR_DEVICE_NONE));
        std::lock_guard<std::recursive_mutex> hold(transport_mutex());
        init_value();
    } else if (count == 1) {
        bool found;
        {
            std::lock_guard<std::recursive_mutex> hold(transport_mutex());
            // Bitwise | runs both find() calls even when HID already found one.
            found = !m_hid_obj().find().empty() | !m_ccid_obj().find().empty();
        }
        if (found) echo(SW::get_info(SW::ERR_DEVICE_SUCCESS));
    } else {
        echo(SW::get_info(SW::ERR_DEVICE_MULTIPLE));
    }
}

void monitor_win_thread::wait_poll() {
    // In five steps, so that a stop request is seen within 0.1 s.
    for (unsigned waited = 0; waited < kPollMs && !is_stop; waited += 100) platform().clock->sleep_ms(100);
}

// ---------------------------------------------------------------- identification

std::optional<Record> monitor_win_thread::deviceinfo() {
    // The same order as a command line: the lock first, then the transports.
    m_lock().acquire();
    struct Release {
        ~Release() { m_lock().release(); }
    } release;
    std::lock_guard<std::recursive_mutex> hold(transport_mutex());
    try {
        // The lists are rebuilt each call; serial, version and CPLC persist and are only filled
        // while empty.
        application_list.clear();
        transport_list.clear();
        // Read once so both IDs come from one poll: 0x0B033A7C gives product 0x0B03 and vendor
        // 0x3A7C.
        const std::uint32_t ids = pid_vid;
        const auto key_pid = static_cast<std::uint16_t>(ids >> 16);
        const auto key_vid = static_cast<std::uint16_t>(ids);
        const bool native = key_pid == NATIVE_PID_1 || key_pid == NATIVE_PID_2;

        QZ_HID& hid = m_hid_obj();
        const std::size_t n = hid.find().size();
        // HID identification runs for one or two HID devices, CCID below only for exactly one.
        if (n == 1 || n == 2) {
            static std::mt19937 rng{std::random_device{}()};
            platform().clock->sleep_ms(std::uniform_int_distribution<unsigned>(0, 300)(rng));
            auto [sn, cos] = hid.get_hid_info();
            if (serial_number.empty()) serial_number = sn;
            if (cos_version.empty()) cos_version = cos;
            for (const auto& t : hid.get_hid_transport()) add_once(transport_list, t);
            apdu::trace("Monitor", "Begin open device with HID, sendAPDU");
            if (hid.open()) identify_over(hid, false);
            apdu::trace("Monitor", "End open device with HID, sendAPDU");
        }
        QZ_CCID& cc = m_ccid_obj();
        if (cc.find().size() == 1) {
            add_once(transport_list, "CCID");
            apdu::trace("Monitor", "Begin open device with CCID, sendAPDU");
            if (cc.open()) {
                atr = cc.get_atr();
                identify_over(cc, true);
            }
            apdu::trace("Monitor", "End open device with CCID, sendAPDU");
        }
        const std::string transports = join_names(transport_list);
        // For the native products, FIDO and OTP follow from the interfaces found, not from APDU
        // probes.
        if (native && has(transport_list, "FIDO")) add_once(application_list, "FIDO2U2F");
        if (native && has(transport_list, "OTP")) add_once(application_list, "OTP");

        const DeviceInfo* row = match_row(atr, key_pid, key_vid, cplc);
        if (!row) return std::nullopt;
        std::string name = row->NAME, module = row->MODULE;
        // An XR3 with key index 00000002 becomes XR5 under another name; as XR5 it keeps NDEF in
        // the filter below.
        if (module == "XR3" && key_index == "00000002") {
            module = "XR5";
            name = "Zeline FIDO-NFC";
        }
        std::vector<std::string> apps;
        for (const auto& a : application_list)
            if (!(module == "XR3" && a == "NDEF")) apps.push_back(a);
        const std::string applications = join_names(apps);
        if (transports.empty() && applications.empty()) {
            release_transports();
            return std::nullopt;
        }
        if (module == "XR3" || module == "XR5") {
            // The last dot goes when at index 2 or later: "1.2.05" becomes "1.205", while "2.53A"
            // (dot at 1) stays.
            const auto dot = cos_version.rfind('.');
            if (dot != std::string::npos && dot >= 2) cos_version.erase(dot, 1);
        }
        char pid_text[16];
        // Product first, four upper-case hex digits each: 0x0B03 and 0x3A7C give "0B03&3A7C".
        std::snprintf(pid_text, sizeof pid_text, "%04X&%04X", key_pid, key_vid);
        // Serials of five characters or fewer print as 00000000, and a missing version as 1.0.00.
        Map data{{"NAME", name},
                 {"MODULE", module},
                 {"TRANSPORT", transports},
                 {"APPLICATION", applications},
                 {"PID", std::string(pid_text)},
                 {"SERIAL_NUMBER", serial_number.size() > 5 ? upper(serial_number) : std::string("00000000")},
                 {"COS_VERSION", cos_version.empty() ? std::string("1.0.00") : cos_version}};
        Record rec;
        rec[RES_SW] = "9000";
        rec[RES_DATA] = data;
        return rec;
    } catch (const std::exception&) {
        // Any exception closes both channels and yields no record; the guards above still free the
        // lock and the mutex.
        m_hid_obj().close();
        m_ccid_obj().close();
        return std::nullopt;
    }
}

void monitor_win_thread::identify_over(ApduChannel& ch, bool smart_card) {
    // Closes the channel on every exit, exceptions included.
    struct Close {
        ApduChannel& ch;
        ~Close() { ch.close(); }
    } close{ch};
    // Each read runs only while its field is empty, so the CCID pass fills only what the HID pass
    // left unknown.
    if (serial_number.empty()) serial_number = read_serial(ch);
    if (cos_version.empty()) cos_version = read_cos_version(ch);
    if (cplc.empty()) read_cplc_and_key_index(ch);
    if (smart_card) ccid_app_probe(ch);
    else hid_app_probe(ch);
}

std::string monitor_win_thread::read_serial(ApduChannel& ch) {
    std::string serial;
    up_to_three([&] {
        auto [r, sw] = ch.sendApdu("80E3030000");
        if (sw == kNoAnswer) return true;
        if (sw != kOk) return false;
        // 8 bytes give 16 hex digits, other lengths their printable characters; under six
        // characters count as no serial.
        serial = r.size() == 8 ? apdu::to_hex(r) : printable(r.begin(), r.end());
        if (serial.size() < 6) serial.clear();
        return false;
    });
    return serial;
}

std::string monitor_win_thread::read_cos_version(ApduChannel& ch) {
    std::string version;
    up_to_three([&] {
        auto [r, sw] = ch.sendApdu("80E3000003");
        if (sw == kNoAnswer) return true;
        char buf[32];
        if (sw == kOk && r.size() >= 3) {
            // High nibble of byte 0 zero: 02 15 3A gives "2.53A"; otherwise 12 05 gives "1.2.05".
            if ((r[0] >> 4) == 0) std::snprintf(buf, sizeof buf, "%d.%d%02X", r[0], r[1] & 0x0F, r[2]);
            else std::snprintf(buf, sizeof buf, "%d.%d.%02d", r[0] >> 4, r[0] & 0x0F, r[1]);
            version = buf;
            return false;
        }
        // Reached when the first command fails or answers with under 3 bytes.
        const std::uint32_t sel = ch.sendApdu("00A4040000").second;
        if (sel == kNoAnswer) return true;
        if (sel != kOk) return false;
        auto [c, csw] = ch.sendApdu("00CA9F7F00");
        if (csw == kNoAnswer) return true;
        // Over 20 bytes so that bytes 8 to 15 exist.
        if (csw != kOk || c.size() <= 20) return false;
        // Byte 8 picks the format: 1 with byte 9 = 0x05 gives "1.05"; 0 formats bytes 9 to 11;
        // above 1 leaves the version empty.
        if (c[8] == 1) std::snprintf(buf, sizeof buf, "%X.%02X", c[8], c[9]);
        else if (c[8] == 0) std::snprintf(buf, sizeof buf, "%X.%X%02X", c[9], c[10], c[11]);
        if (c[8] <= 1) version = buf;
        // Bytes 12 to 15 as 8 hex digits replace a shorter serial, whatever byte 8 was.
        if (serial_number.size() < 8) serial_number = apdu::to_hex(c.data() + 12, 4);
        return false;
    });
    return version;
}

void monitor_win_thread::read_cplc_and_key_index(ApduChannel& ch) {
    std::string index, data;
    up_to_three([&] {
        const std::uint32_t sel = ch.sendApdu("00A4040000").second;
        if (sel == kNoAnswer) return true;
        if (sel != kOk) return false;
        const std::string init = APDU::build(0x80, 0x50, 0x00, 0x00, kHostChallenge);
        auto [r, sw] = ch.sendApdu(init);
        // On status 0x6700 the command is sent once more with a trailing 00 byte.
        if (sw == 0x6700) std::tie(r, sw) = ch.sendApdu(init + "00");
        if (sw == kOk && r.size() >= 4) index = apdu::to_hex(r.data(), 4);
        auto [c, csw] = ch.sendApdu("00CA9F7F00");
        // Another try only when neither command was answered.
        if (csw == kNoAnswer && sw == kNoAnswer) return true;
        if (csw != kOk || c.size() <= 10) return false;
        data = apdu::to_hex(c.data(), 6);
        // Printable characters of the last 12 bytes, if at least 8, replace a serial under 8
        // characters.
        const std::string chars = printable(c.end() - 12, c.end());
        if (serial_number.size() < 8 && chars.size() >= 8) serial_number = upper(chars);
        return false;
    });
    // Stored only as a pair; otherwise both stay empty and are read again next time.
    if (!index.empty() && !data.empty()) {
        key_index = index;
        cplc = data;
    }
}

void monitor_win_thread::hid_app_probe(ApduChannel& ch) {
    up_to_three([&] {
        const std::uint32_t sw = select_aid(ch, AID_OTP);
        if (sw == kOk) add_once(application_list, "OTP");
        return sw == kNoAnswer;
    });
    up_to_three([&] {
        const std::uint32_t sw = select_aid(ch, AID_NDEF);
        // A failing select retries only on no answer; a failing follow-up command always asks for
        // another try.
        if (sw != kOk) return sw == kNoAnswer;
        auto [r, rsw] = ch.sendApdu("00E103CB00");
        if (rsw != kOk) return true;
        // An empty answer or first byte 1 counts as present.
        if (r.empty() || r[0] == 1) add_once(application_list, "NDEF");
        return false;
    });
    up_to_three([&] {
        // This wait precedes every FIDO select, retries included.
        platform().clock->sleep_ms(100);
        const std::uint32_t sw = select_aid(ch, AID_FIDO2);
        if (sw != kOk) return sw == kNoAnswer;
        auto [r, rsw] = ch.sendApdu("80E100CB00");
        std::string name;
        // Status 0x6D00 or 0x6A86 still counts as both FIDO applications; any other failure
        // retries.
        if (rsw == kOk) name = fido_name(r);
        else if (rsw == 0x6D00 || rsw == 0x6A86) name = "FIDO2U2F";
        else return true;
        if (!name.empty()) add_once(application_list, name);
        return false;
    });
}

void monitor_win_thread::ccid_app_probe(ApduChannel& ch) {
    up_to_three([&] {
        const std::uint32_t sw = select_aid(ch, AID_OTP);
        if (sw == kOk) add_once(application_list, "OTP");
        return sw == kNoAnswer;
    });
    struct App {
        const char* name;
        const std::string* aid;
        std::uint8_t p1;
    };
    // P1 of the query per application: PIV 1, NDEF 3, OPENPGP 2.
    const App apps[] = {{"PIV", &AID_PIV, 1}, {"NDEF", &AID_NDEF, 3}, {"OPENPGP", &AID_OPENPGP, 2}};
    for (const App& app : apps) {
        up_to_three([&] {
            const std::uint32_t sw = select_aid(ch, *app.aid);
            if (sw != kOk) return sw == kNoAnswer;
            auto [r, rsw] = ch.sendApdu(APDU::build(0x00, 0xE1, app.p1, 0xCB));
            // Status 0x6D00 counts the application as present without an answer.
            if (rsw == 0x6D00) {
                add_once(application_list, app.name);
                return false;
            }
            // Other failures retry the query once with P1 0.
            if (rsw != kOk) std::tie(r, rsw) = ch.sendApdu(APDU::build(0x00, 0xE1, 0x00, 0xCB));
            if (rsw != kOk) return rsw == kNoAnswer;
            if (r.empty() || r[0] == 1) add_once(application_list, app.name);
            return false;
        });
    }
}

// ---------------------------------------------------------------- the current thread

monitor_win_thread& current_monitor() { return *current_slot(); }

void start_monitor() {
    auto& slot = current_slot();
    // The old thread is stopped and joined before the new one starts, so two never poll together;
    // the move then destroys the old object, whose stop and join do nothing more.
    slot->stop();
    slot->join();
    auto next = std::make_unique<monitor_win_thread>();
    next->start();
    slot = std::move(next);
}

// The stopped object stays in the slot until start_monitor() replaces it.
void stop_monitor() {
    auto& slot = current_slot();
    slot->stop();
    slot->join();
}

} // namespace qorvan
