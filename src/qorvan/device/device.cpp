// The `device` command group: interfaces and applications of the key as a whole, the
// interface and application switches, and raw APDU pass-through.
#include <algorithm>
#include <array>
#include <map>

#include "qorvan/front/groups.hpp"
#include "qorvan/device/identify.hpp"
#include "qorvan/keys/keys.hpp"
#include "qorvan/front/output.hpp"
#include "qorvan/front/util.hpp"
#include "utils/codec/hex.hpp"
#include "utils/transport/apdu.hpp"
#include "utils/platform/definition.hpp"
#include "utils/transport/qz_ccid.hpp"
#include "utils/transport/qz_hid.hpp"

namespace qorvan {
namespace {

// Status word of a successful exchange; every switch and pass-through below compares against it.
constexpr std::uint32_t kOk = 0x9000;

/// Closes a transport when the scope ends (also when an error escapes).
struct CloseOnExit {
    ApduChannel& ch;  ///< the opened transport
    ~CloseOnExit() { ch.close(); }
};

// Builds the key's state command (INS E1). With a value it is a set carrying that one data byte,
// as switch_app sends with P2 DB; without one it is a read.
std::string state_cmd(std::uint8_t cla, std::uint8_t p1, std::uint8_t p2,
                      std::optional<std::uint8_t> value) {
    if (value) return APDU::build(cla, 0xE1, p1, p2, Bytes{*value});
    return APDU::build(cla, 0xE1, p1, p2);
}

Record status_record(std::int64_t sw) { return SW::get_info(sw); }

// ---------------------------------------------------------------- device list

void cmd_list(cli::Context&) {
    // list_key gathers both the interface names and the application names. The listing always
    // reports 9000, so a key that is absent shows only as empty lists.
    const KeyListing found = list_key();
    Record rec;
    rec[RES_SW] = "9000";
    rec[RES_DATA] = Map{{"TRANSPORT", join_names(found.transports)},
                        {"APPLICATION", join_names(found.applications)}};
    echo(rec);
}

// ---------------------------------------------------------------- device send_apdu

Record apdu_result(ApduChannel& ch, const std::string& text) {
    // The guard is declared first, so the channel closes after the transaction below has ended,
    // and also when anything in between throws.
    CloseOnExit c{ch};
    // A PIN verified or a key authenticated by this APDU must not reach any other client
    // of the card: no one else gets in until the card is reset, as in the PIV commands.
    const bool security = apdu::touches_security_state(text);
    // Only APDUs that touches_security_state flags run inside a transaction; any other APDU is
    // sent with no reset afterwards.
    if (security) {
        try {
            ch.begin_transaction();
        } catch (const std::exception& e) {
            // When the transaction cannot start, the APDU is never sent. The record carries
            // ERR_CUSTOMER and the error's text.
            Record rec;
            rec[RES_SW] = SW::to_text(SW::ERR_CUSTOMER);
            rec[RES_INFO] = std::string(e.what());
            return rec;
        }
    }
    auto [r, sw] = ch.sendApdu(text);
    if (security) {
        // The card is reset while it is still held exclusively, so the verified state is dropped
        // before any other client can reach the card.
        ch.reset_card();
        ch.end_transaction();
    }
    // On a non-OK status the record is built from the status alone, and any answer data is
    // dropped.
    if (sw != kOk) return status_record(sw);
    Record rec;
    rec[RES_SW] = "9000";
    rec[RES_INFO] = hex::encode(r);
    return rec;
}

void cmd_send_apdu(cli::Context& ctx) {
    std::lock_guard<std::recursive_mutex> hold(transport_mutex());
    // Blanks are removed from the typed hex before it is sent.
    const std::string text = hex::strip_blanks(ctx.value<std::string>("cmd"));
    std::optional<Record> noted;
    try {
        QZ_CCID& cc = m_ccid_obj();
        const std::size_t readers = cc.find().size();
        // CCID is preferred. More than one reader ends with the multiple-device status. No reader
        // notes "none" and moves on to HID. A reader that fails to open also moves on to HID, but
        // notes nothing.
        if (readers > 1) return echo(status_record(SW::ERR_DEVICE_MULTIPLE));
        if (readers == 0)
            noted = status_record(SW::ERR_DEVICE_NONE);
        else if (cc.open())
            return echo(apdu_result(cc, text));
        QZ_HID& hid = m_hid_obj();
        const std::size_t n = hid.find().size();
        // One key shows at most two HID interfaces, so three or more means more than one key.
        if (n > 2) return echo(status_record(SW::ERR_DEVICE_MULTIPLE));
        if (n == 0)
            noted = status_record(SW::ERR_DEVICE_NONE);
        else if (hid.open())
            return echo(apdu_result(hid, text));
    } catch (const std::exception&) {
        // The exchange failed: the record noted so far tells the outcome.
    }
    // Reached when nothing answered or an exchange threw. For example, with one reader that would
    // not open and one HID interface that would not open, nothing was noted, so the fallback
    // "none" is echoed.
    echo(noted.value_or(status_record(SW::ERR_DEVICE_NONE)));
}

// ---------------------------------------------------------------- device set_transport

std::uint8_t transport_code(const std::string& text) {
    // The texts "10" to "70" each pick an interface combination. Any other text, including the
    // option's default "112", maps to all three interfaces.
    static const std::map<std::string, std::uint8_t> codes{
        {"10", device::OTP},        {"20", device::FIDO},    {"30", device::OTPFIDO},
        {"40", device::CCID},       {"50", device::OTPCCID}, {"60", device::FIDOCCID},
        {"70", device::OTPFIDOCCID}};
    auto it = codes.find(text);
    return it == codes.end() ? static_cast<std::uint8_t>(device::OTPFIDOCCID) : it->second;
}

void cmd_set_transport(cli::Context& ctx) {
    std::lock_guard<std::recursive_mutex> hold(transport_mutex());
    const std::string code = ctx.get<std::string>("support").value_or("112");
    const std::string cmd = APDU::build(0x80, 0xE1, 0xFF, 0x00, Bytes{transport_code(code)});
    QZ_CCID& cc = m_ccid_obj();
    // CCID is tried first, and only with exactly one reader that opens. The status is taken inside
    // the inner scope so that the channel is closed before the transports are released.
    if (cc.find().size() == 1 && cc.open()) {
        std::uint32_t sw;
        {
            CloseOnExit c{cc};
            sw = cc.sendApdu(cmd).second;
        }
        // A switch refused over CCID is not final; HID is tried next.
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
    // Reached when no transport accepted the switch, including a HID command that was answered
    // with a non-OK status.
    Record rec;
    rec[RES_SW] = SW::to_text(SW::ERR_CUSTOMER);
    echo(rec);
}

// ---------------------------------------------------------------- device set_application

/// Up to three rounds of SELECT and set-state; the last status.
std::uint32_t switch_app(ApduChannel& ch, const std::string& aid, std::uint8_t cla, std::uint8_t p1,
                         std::uint8_t value) {
    std::uint32_t sw = 0xFFFF;
    // A failed SELECT uses up one attempt, and a refused set-state retries from SELECT. The loop
    // runs at least once, so the returned status is always that of the last step tried.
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
    // Mask bits: 0x03 picks the FIDO state through fido_of_mask, 0x04 is PIV, 0x08 is OpenPGP and
    // 0x10 is NDEF. For example, 10 (0x0A) gives U2F with OpenPGP on and both PIV and NDEF off.
    const auto mask = ctx.get<std::int64_t>("support");
    // Without --support nothing is sent to the key and success is reported.
    if (!mask) return echo(status_record(kOk));
    const bool piv_on = *mask & 0x04, pgp_on = *mask & 0x08, ndef_on = *mask & 0x10;
    static const std::uint8_t fido_of_mask[] = {device::fido_state::OFF, device::fido_state::FIDO2,
                                                device::fido_state::U2F,
                                                device::fido_state::FIDO2U2F};
    const std::uint8_t fido = fido_of_mask[*mask & 0x03];
    // NDEF starts with a non-OK status, so that if the CCID side never runs, NDEF is switched over
    // HID. The others start as OK, so a transport that is not reached raises no error for them.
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
        // Only an application being turned on must succeed; a failure to turn one off is not
        // reported.
        if ((piv_on && st_piv != kOk) || (ndef_on && st_ndef != kOk) || (pgp_on && st_pgp != kOk))
            return echo(not_found);
    }
    QZ_HID& hid = m_hid_obj();
    const std::size_t n = hid.find().size();
    if ((n == 1 || n == 2) && hid.open()) {
        {
            CloseOnExit c{hid};
            st_fido = switch_app(hid, AID_FIDO2, 0x80, 0, fido);
            // NDEF is switched over HID only when the CCID attempt failed or never ran.
            if (st_ndef != kOk) st_ndef = switch_app(hid, AID_NDEF, 0x00, 3, ndef_on);
        }
        // FIDO counts as failed only when a state other than OFF was asked for.
        if ((fido != device::fido_state::OFF && st_fido != kOk) || (ndef_on && st_ndef != kOk))
            return echo(not_found);
    }
    echo(status_record(kOk));
}

}  // namespace

void register_device_commands(cli::Group& group) {
    group.help = "Manage the key's interfaces and applications.";
    group.callback = click_postpone_execution([](cli::Context&) {});
    group.command("list", "List the key's interfaces and applications.", cmd_list);
    group.command("send_apdu", "Send an APDU to the key.", cmd_send_apdu)
        .option(
            {.short_name = "-c", .long_name = "--cmd", .help = "cmd of apdu", .required = true});
    group.command("get_transport", "Get the key's interfaces.", [](cli::Context&) {});
    group.command("set_transport", "Switch the key's USB interfaces.", cmd_set_transport)
        .option({.short_name = "-s",
                 .long_name = "--support",
                 .help = "protocol switch. ",
                 .default_value = "112",
                 .show_default = true});
    // The option has no default, so an omitted --support reaches cmd_set_application as no value.
    group.command("set_application", "Switch the key's applications.", cmd_set_application)
        .option({.short_name = "-s",
                 .long_name = "--support",
                 .help = "Application switch. ",
                 .type = cli::Integer()});
}

}  // namespace qorvan
