// The key resolver and the opening operation of the HID and smart-card interfaces.
#include "qorvan/keys.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

#include "qorvan/output.hpp"
#include "qorvan/util.hpp"
#include "utils/apdu.hpp"
#include "utils/definition.hpp"
#include "utils/ports.hpp"
#include "utils/qz_ccid.hpp"
#include "utils/qz_hid.hpp"

namespace qorvan {
namespace {

constexpr const char* kNoKey = "No security key found on external reader.";
constexpr const char* kSeveralKeys = "Multiple security keys on external readers detected.";
constexpr const char* kSelectFailed = "Select applet failed.";
// Five attempts with a 300 ms wait after each failure: a key that never opens costs 5 × 300 = 1500
// ms of waiting before the error record.
constexpr int kAttempts = 5;
constexpr unsigned kRetryWaitMs = 300;

// Empty until set_fido_opener installs one; until then the fido rule never opens a key.
FidoOpener& fido_opener() {
    static FidoOpener f;
    return f;
}

/// Opened transport with `aid` selected; a refused SELECT closes it and raises.
ApduChannel* select_or_raise(ApduChannel& ch, const std::string& aid) {
    // Any status word but 0x9000 closes the channel and throws kSelectFailed, whose text
    // resolve_key looks for.
    if (select_aid(ch, aid) != 0x9000) {
        ch.close();
        throw std::runtime_error(kSelectFailed);
    }
    return &ch;
}

ApduChannel* open_hid(const std::optional<std::string>& aid) {
    QZ_HID& hid = m_hid_obj();
    // Devices are counted before aid is checked, so finding none always throws; one or two found
    // devices pass.
    const std::size_t n = hid.find().size();
    if (n == 0) throw std::runtime_error(kNoKey);
    if (n > 2) throw std::runtime_error(kSeveralKeys);
    if (!aid) return &hid;
    apdu::trace("HID", "open device ");
    // A failed open returns nullptr without throwing, which attempt reports as no key with an
    // empty message.
    if (!hid.open()) return nullptr;
    return select_or_raise(hid, *aid);
}

ApduChannel* open_ccid(const std::optional<std::string>& aid) {
    QZ_CCID& cc = m_ccid_obj();
    const std::size_t n = cc.find().size();
    // Without an AID no reader count is checked; with one, exactly one reader must be found.
    if (!aid) return &cc;
    if (n == 0) throw std::runtime_error(kNoKey);
    if (n > 1) throw std::runtime_error(kSeveralKeys);
    apdu::trace("CCID", "open device " + cc.reader.value_or(""));
    if (!cc.open()) return nullptr;
    return select_or_raise(cc, *aid);
}

/// One opening of a group's rule: the key, or nothing.
using Opening = std::function<std::optional<OpenedKey>()>;

Opening apdu_opening(const std::string& interface, const std::string& aid) {
    return [interface, aid]() -> std::optional<OpenedKey> {
        ApduChannel* ch = device::open(interface, aid);
        if (!ch) return std::nullopt;
        // The channel pointer travels as std::any, which resolve_key returns, together with a
        // close action for the end of the invocation.
        return OpenedKey{std::any(ch), [ch] { ch->close(); }};
    };
}

/// The group's first opening and its fallback (empty when none).
std::pair<Opening, Opening> opening_rule(const std::string& group) {
    // OTP and NDEF try the smart-card interface first and fall back to HID. FIDO, U2F and PIV have
    // one opening, and an unknown group gets an opening that never yields a key.
    if (group == "fido")
        return {[]() -> std::optional<OpenedKey> {
                    if (!fido_opener()) return std::nullopt;
                    return fido_opener()();
                },
                nullptr};
    if (group == "u2f") return {apdu_opening(TYPE_HID, AID_FIDO2), nullptr};
    if (group == "otp") return {apdu_opening(TYPE_CCID, AID_OTP), apdu_opening(TYPE_HID, AID_OTP)};
    if (group == "piv") return {apdu_opening(TYPE_CCID, AID_PIV), nullptr};
    if (group == "ndef") return {apdu_opening(TYPE_CCID, AID_NDEF), apdu_opening(TYPE_HID, AID_NDEF)};
    return {[]() -> std::optional<OpenedKey> { return std::nullopt; }, nullptr};
}

/// One attempt: the key, or the failure message in `message`.
std::optional<OpenedKey> attempt(const std::pair<Opening, Opening>& rule, std::string& message) {
    // Cleared so that an opening returning nothing without an exception leaves an empty message.
    message.clear();
    try {
        // The fallback runs only when the first opening throws; if it returns nothing, that empty
        // result is final. When both throw, only the fallback's message is kept.
        return rule.first();
    } catch (const std::exception& e) {
        if (!rule.second) {
            message = e.what();
            return std::nullopt;
        }
    }
    try {
        return rule.second();
    } catch (const std::exception& e) {
        message = e.what();
    }
    return std::nullopt;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

void set_fido_opener(FidoOpener opener) { fido_opener() = std::move(opener); }

std::recursive_mutex& transport_mutex() {
    static std::recursive_mutex mu;
    return mu;
}

namespace device {

ApduChannel* open(const std::string& interface, const std::optional<std::string>& aid) {
    if (interface == TYPE_HID) return open_hid(aid);
    if (interface == TYPE_CCID) return open_ccid(aid);
    return nullptr;
}

} // namespace device

std::uint32_t select_aid(ApduChannel& ch, const std::string& aid_hex) {
    // SELECT by name: CLA 00, INS A4, P1 04, P2 00, with the AID bytes as data; only the status
    // word is returned.
    return ch.sendApdu(APDU::build(0x00, 0xA4, 0x04, 0x00, apdu::from_hex(aid_hex))).second;
}

std::string join_names(std::vector<std::string> names) {
    // Sorted and deduplicated before joining with "+": {"piv","fido","piv"} gives "fido+piv".
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : "+") + n;
    return out;
}

std::any resolve_key(const std::string& group, cli::Context& ctx) {
    // The transports stay ours from here to the end of the invocation.
    auto hold = std::make_shared<std::unique_lock<std::recursive_mutex>>(transport_mutex());
    ctx.root().call_on_close([hold] { hold->unlock(); });
    const auto rule = opening_rule(group);
    std::string message;
    for (int i = 0; i < kAttempts; ++i) {
        if (auto key = attempt(rule, message)) {
            if (key->close) ctx.root().call_on_close(key->close);
            return key->object;
        }
        // A refused SELECT becomes a message naming the group, e.g. "This key does not have PIV
        // function" for piv.
        if (message.find("Select applet failed") != std::string::npos)
            message = "This key does not have " + upper(group) + " function";
        qz::port::platform().clock->sleep_ms(kRetryWaitMs);
    }
    // After every attempt has failed, the last message is printed as an ERR_CUSTOMER record; it is
    // empty if the opening gave nothing without throwing. Then cli::Exit ends the command.
    Record rec;
    rec[RES_SW] = SW::to_text(SW::ERR_CUSTOMER);
    rec[RES_INFO] = message;
    echo(rec);
    throw cli::Exit{};
}

void install_key_resolver() { set_key_resolver_factory(resolve_key); }

// ---------------------------------------------------------------- application switches

namespace {

const std::vector<std::pair<std::string, std::int64_t>> kOnOff{{"ON", 1}, {"OFF", 0}};
const char* const kOtpHelp = "Whether to support otp application. choose(OFF or ON)";

// Reading ctx.obj resolves it first, which runs pending resolvers. std::any_cast throws
// std::bad_any_cast if "dev" holds no ApduChannel*.
ApduChannel& channel_of(cli::Context& ctx) { return *std::any_cast<ApduChannel*>((*ctx.obj)["dev"]); }

Record failure_record(const std::string& text) {
    Record rec;
    rec[RES_SW] = SW::to_text(SW::ERR_CUSTOMER);
    rec[RES_INFO] = text;
    return rec;
}

void get_application(cli::Context& ctx, const AppSwitch& sw) {
    ApduChannel& dev = channel_of(ctx);
    // Unguarded switches let exceptions from the exchange propagate, and a response without bytes
    // leaves DATA out.
    if (!sw.guarded) {
        auto [r, status] = dev.sendApdu(sw.read_cmd);
        Record rec = SW::get_info(status);
        if (!r.empty()) rec[RES_DATA] = List{Map{{"APPSTATE", static_cast<int>(r[0])}}};
        return echo(rec);
    }
    Record rec;
    try {
        // Guarded path: any std::exception becomes a failure record, and an empty response is a
        // failure too. A response with a first byte records SW 9000 with that byte as APPSTATE.
        auto [r, status] = dev.sendApdu(sw.read_cmd);
        if (r.empty()) {
            rec = failure_record("The key answered without a state byte.");
        } else {
            rec = SW::get_info(status);
            rec[RES_SW] = "9000";
            rec[RES_DATA] = List{Map{{"APPSTATE", static_cast<int>(r[0])}}};
        }
    } catch (const std::exception& e) {
        rec = failure_record(e.what());
    }
    echo(rec);
}

void set_application(cli::Context& ctx, const AppSwitch& sw) {
    const std::int64_t value = ctx.value<std::int64_t>("support");
    ApduChannel& dev = channel_of(ctx);
    // The chosen member's integer is appended as one hex byte, so value 3 adds "03" after
    // sw.set_prefix.
    const std::string cmd = sw.set_prefix + apdu::to_hex(Bytes{static_cast<std::uint8_t>(value)});
    if (!sw.guarded) return echo(SW::get_info(dev.sendApdu(cmd).second));
    Record rec;
    try {
        rec = SW::get_info(dev.sendApdu(cmd).second);
    } catch (const std::exception& e) {
        rec = failure_record(e.what());
    }
    echo(rec);
}

} // namespace

AppSwitch u2f_switch() {
    return {"80E100CB00", "80E100DB01", {{"OFF", 0}, {"U2F", 1}, {"FIDO2", 2}, {"FIDO2U2F", 3}}, "FIDO2U2F",
            "Application of switching. choose(OFF or U2F or FIDO2 or FIDO2U2F)",
            "Get application support state.", "Set application support state.", false};
}

AppSwitch ndef_switch() {
    return {"00E103CB00", "00E103DB01", kOnOff, "ON", kOtpHelp,
            "Get application support state.", "Whether to support NDEF application.", false};
}

AppSwitch otp_switch() {
    return {"00E100CB00", "00E100DB01", kOnOff, "ON", kOtpHelp,
            "Get application support state.", "Whether to support OTP application.", false};
}

AppSwitch piv_switch() {
    return {"00E101CB00", "00E101DB01", kOnOff, "ON", "Whether to support PIV application. choose(OFF or ON)",
            "Get application support state.", "Whether to support PIV application.", true};
}

void add_application_switch(cli::Group& group, const AppSwitch& sw) {
    group.command("get_application", sw.get_help, [sw](cli::Context& ctx) { get_application(ctx, sw); });
    // Both commands capture sw by value. --support uses EnumChoice, so set_application reads the
    // member's integer as std::int64_t.
    group.command("set_application", sw.set_help, [sw](cli::Context& ctx) { set_application(ctx, sw); })
        .option({.short_name = "-s", .long_name = "--support", .help = sw.option_help,
                 .type = EnumChoice(sw.choices), .default_value = sw.default_choice, .show_default = true});
}

void require_dev_callback(cli::Group& group) {
    // Runs postponed, when the body first reads ctx.obj. With no context object, or when
    // contains("dev") is false, it throws cli::Exit out of that read, so the body stops before
    // using a channel.
    group.callback = click_postpone_execution([](cli::Context& ctx) {
        if (!ctx.obj || !ctx.obj->contains("dev")) throw cli::Exit{};
    });
}

} // namespace qorvan
