// The `device` command group: interfaces and applications of the key as a whole, the
// interface and application switches, and raw APDU pass-through.
#include <algorithm>
#include <array>
#include <map>

#include "qorvan/groups.hpp"
#include "qorvan/keys.hpp"
#include "qorvan/output.hpp"
#include "qorvan/util.hpp"
#include "utils/apdu.hpp"
#include "utils/definition.hpp"
#include "utils/qz_ccid.hpp"
#include "utils/qz_hid.hpp"

namespace qorvan {
namespace {

using Names = std::vector<std::string>;

constexpr std::uint32_t kOk = 0x9000;

/// Closes a transport when the scope ends (also when an error escapes).
struct CloseOnExit {
    ApduChannel& ch; ///< the opened transport
    ~CloseOnExit() { ch.close(); }
};

bool has(const Names& names, const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); }

/// A state answer counts as "on" when it carries no state byte or the byte 1.
bool state_on(const Bytes& r) { return r.empty() || r[0] == 1; }

std::string state_cmd(std::uint8_t cla, std::uint8_t p1, std::uint8_t p2, std::optional<std::uint8_t> value) {
    if (value) return APDU::build(cla, 0xE1, p1, p2, Bytes{*value});
    return APDU::build(cla, 0xE1, p1, p2);
}

void release_transports() {
    m_hid_obj().release();
    m_ccid_obj().release();
}

Record status_record(std::int64_t sw) { return SW::get_info(sw); }

// ---------------------------------------------------------------- device list

void hid_probe(QZ_HID& hid, Names& apps) {
    if (has(hid.get_hid_transport(), "OTP") && select_aid(hid, AID_OTP) == kOk) apps.push_back("OTP");
    if (select_aid(hid, AID_FIDO2) != kOk) return;
    auto [r, sw] = hid.sendApdu(state_cmd(0x80, 0x00, 0xCB, std::nullopt));
    static const char* names[] = {nullptr, "U2F", "FIDO2", "FIDO2U2F"};
    if (sw == kOk && (r.empty() || r[0] == 3)) apps.push_back("FIDO2U2F");
    else if (sw == kOk && (r[0] == 1 || r[0] == 2)) apps.push_back(names[r[0]]);
    else if (sw == 0x6D00) apps.push_back("FIDO2U2F");
}

/// One smart-card application of the probes: SELECT, its own state read, then P1 0.
struct CardApp {
    const char* name;       ///< name in the application list
    const std::string* aid; ///< application identifier
    std::uint8_t p1;        ///< P1 of its state commands
};

const std::array<CardApp, 3>& card_apps() {
    static const std::array<CardApp, 3> apps{{{"PIV", &AID_PIV, 1}, {"OPENPGP", &AID_OPENPGP, 2}, {"NDEF", &AID_NDEF, 3}}};
    return apps;
}

void ccid_probe(QZ_CCID& cc, bool has_otp, Names& apps) {
    if (has_otp && select_aid(cc, AID_OTP) == kOk) apps.push_back("OTP");
    for (const CardApp& app : card_apps()) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (select_aid(cc, *app.aid) != kOk) continue;
            auto [r, sw] = cc.sendApdu(state_cmd(0x00, app.p1, 0xCB, std::nullopt));
            if (sw != kOk) std::tie(r, sw) = cc.sendApdu(state_cmd(0x00, 0x00, 0xCB, std::nullopt));
            if (sw != kOk) continue;
            if (state_on(r)) apps.push_back(app.name);
            break;
        }
    }
}

void cmd_list(cli::Context&) {
    std::lock_guard<std::recursive_mutex> hold(transport_mutex());
    Names transports, apps;
    QZ_HID& hid = m_hid_obj();
    const std::size_t n = hid.find().size();
    if (n == 1 || n == 2) {
        // Opening may find the interfaces anew (a swapped key): read the search after it.
        const bool opened = hid.open();
        for (const auto& t : hid.get_hid_transport()) transports.push_back(t);
        if (opened) {
            CloseOnExit c{hid};
            hid_probe(hid, apps);
        }
    }
    QZ_CCID& cc = m_ccid_obj();
    if (cc.find().size() == 1) {
        const bool opened = cc.open();
        if (cc.reader) transports.push_back("CCID");
        if (opened) {
            CloseOnExit c{cc};
            ccid_probe(cc, has(hid.get_hid_transport(), "OTP"), apps);
        }
    }
    Record rec;
    rec[RES_SW] = "9000";
    rec[RES_DATA] = Map{{"TRANSPORT", join_names(transports)}, {"APPLICATION", join_names(apps)}};
    echo(rec);
}

// ---------------------------------------------------------------- device send_apdu

Record apdu_result(ApduChannel& ch, const std::string& text) {
    CloseOnExit c{ch};
    auto [r, sw] = ch.sendApdu(text);
    if (sw != kOk) return status_record(sw);
    Record rec;
    rec[RES_SW] = "9000";
    rec[RES_INFO] = apdu::to_hex(r);
    return rec;
}

void cmd_send_apdu(cli::Context& ctx) {
    std::lock_guard<std::recursive_mutex> hold(transport_mutex());
    const std::string text = apdu::strip_blanks(ctx.value<std::string>("cmd"));
    std::optional<Record> noted;
    try {
        QZ_CCID& cc = m_ccid_obj();
        const std::size_t readers = cc.find().size();
        if (readers > 1) return echo(status_record(SW::ERR_DEVICE_MULTIPLE));
        if (readers == 0) noted = status_record(SW::ERR_DEVICE_NONE);
        else if (cc.open()) return echo(apdu_result(cc, text));
        QZ_HID& hid = m_hid_obj();
        const std::size_t n = hid.find().size();
        if (n > 2) return echo(status_record(SW::ERR_DEVICE_MULTIPLE));
        if (n == 0) noted = status_record(SW::ERR_DEVICE_NONE);
        else if (hid.open()) return echo(apdu_result(hid, text));
    } catch (const std::exception&) {
        // The exchange failed: the record noted so far tells the outcome.
    }
    echo(noted.value_or(status_record(SW::ERR_DEVICE_NONE)));
}

// ---------------------------------------------------------------- device set_transport

std::uint8_t transport_code(const std::string& text) {
    static const std::map<std::string, std::uint8_t> codes{
        {"10", device::OTP},     {"20", device::FIDO},     {"30", device::OTPFIDO},
        {"40", device::CCID},    {"50", device::OTPCCID},  {"60", device::FIDOCCID},
        {"70", device::OTPFIDOCCID}};
    auto it = codes.find(text);
    return it == codes.end() ? static_cast<std::uint8_t>(device::OTPFIDOCCID) : it->second;
}

void cmd_set_transport(cli::Context& ctx) {
    std::lock_guard<std::recursive_mutex> hold(transport_mutex());
    const std::string code = ctx.get<std::string>("support").value_or("112");
    const std::string cmd = APDU::build(0x80, 0xE1, 0xFF, 0x00, Bytes{transport_code(code)});
    QZ_CCID& cc = m_ccid_obj();
    if (cc.find().size() == 1 && cc.open()) {
        std::uint32_t sw;
        {
            CloseOnExit c{cc};
            sw = cc.sendApdu(cmd).second;
        }
        if (sw == kOk) {
            release_transports();
            return echo(status_record(kOk));
        }
    }
    QZ_HID& hid = m_hid_obj();
    const std::size_t n = hid.find().size();
    if (n == 1 || n == 2) {
        if (hid.open()) {
            std::uint32_t sw;
            {
                CloseOnExit c{hid};
                sw = hid.sendApdu(cmd).second;
            }
            if (sw == kOk) {
                release_transports();
                return echo(status_record(kOk));
            }
        } else if (hid.open(true)) {
            std::uint32_t sw;
            {
                CloseOnExit c{hid};
#ifdef _WIN32
                sw = hid.ctrlTransfer("80E1FF0001" + code).second;
#else
                sw = hid.ctrlTransfer_Mac("80E1FF0001" + code).second;
#endif
            }
            release_transports();
            return echo(status_record(sw));
        }
    }
    Record rec;
    rec[RES_SW] = SW::to_text(SW::ERR_CUSTOMER);
    echo(rec);
}

// ---------------------------------------------------------------- device set_application

/// Up to three rounds of SELECT and set-state; the last status.
std::uint32_t switch_app(ApduChannel& ch, const std::string& aid, std::uint8_t cla, std::uint8_t p1, std::uint8_t value) {
    std::uint32_t sw = 0xFFFF;
    for (int attempt = 0; attempt < 3; ++attempt) {
        sw = select_aid(ch, aid);
        if (sw != kOk) continue;
        sw = ch.sendApdu(state_cmd(cla, p1, 0xDB, value)).second;
        if (sw == kOk) break;
    }
    return sw;
}

void cmd_set_application(cli::Context& ctx) {
    std::lock_guard<std::recursive_mutex> hold(transport_mutex());
    const auto mask = ctx.get<std::int64_t>("support");
    if (!mask) return echo(status_record(kOk));
    const bool piv_on = *mask & 0x04, pgp_on = *mask & 0x08, ndef_on = *mask & 0x10;
    static const std::uint8_t fido_of_mask[] = {device::fido_state::OFF, device::fido_state::FIDO2,
                                                device::fido_state::U2F, device::fido_state::FIDO2U2F};
    const std::uint8_t fido = fido_of_mask[*mask & 0x03];
    std::uint32_t st_ndef = 0x6A82, st_piv = kOk, st_pgp = kOk, st_fido = kOk;
    Record not_found;
    not_found[RES_SW] = SW::to_text(SW::NOT_FOUND);

    QZ_CCID& cc = m_ccid_obj();
    if (cc.find().size() == 1 && cc.open()) {
        {
            CloseOnExit c{cc};
            st_piv = switch_app(cc, AID_PIV, 0x00, 1, piv_on);
            st_ndef = switch_app(cc, AID_NDEF, 0x00, 3, ndef_on);
            st_pgp = switch_app(cc, AID_OPENPGP, 0x00, 2, pgp_on);
        }
        if ((piv_on && st_piv != kOk) || (ndef_on && st_ndef != kOk) || (pgp_on && st_pgp != kOk))
            return echo(not_found);
    }
    QZ_HID& hid = m_hid_obj();
    const std::size_t n = hid.find().size();
    if ((n == 1 || n == 2) && hid.open()) {
        {
            CloseOnExit c{hid};
            st_fido = switch_app(hid, AID_FIDO2, 0x80, 0, fido);
            if (st_ndef != kOk) st_ndef = switch_app(hid, AID_NDEF, 0x00, 3, ndef_on);
        }
        if ((fido != device::fido_state::OFF && st_fido != kOk) || (ndef_on && st_ndef != kOk))
            return echo(not_found);
    }
    echo(status_record(kOk));
}

} // namespace

void register_device_commands(cli::Group& group) {
    group.help = "Manage the key's interfaces and applications.";
    group.callback = click_postpone_execution([](cli::Context&) {});
    group.command("list", "List the key's interfaces and applications.", cmd_list);
    group.command("send_apdu", "Send an APDU to the key.", cmd_send_apdu)
        .option({.short_name = "-c", .long_name = "--cmd", .help = "cmd of apdu", .required = true});
    group.command("get_transport", "Get the key's interfaces.", [](cli::Context&) {});
    group.command("set_transport", "Switch the key's USB interfaces.", cmd_set_transport)
        .option({.short_name = "-s", .long_name = "--support", .help = "protocol switch. ",
                 .default_value = "112", .show_default = true});
    group.command("set_application", "Switch the key's applications.", cmd_set_application)
        .option({.short_name = "-s", .long_name = "--support", .help = "Application switch. ",
                 .type = cli::Integer()});
}

} // namespace qorvan
