// The key resolver's record, the application switches and the group callback that ends a
// command without a key.
#include "qorvan/keys/key_commands.hpp"

#include <stdexcept>

#include "qorvan/front/output.hpp"
#include "qorvan/front/util.hpp"
#include "utils/codec/hex.hpp"
#include "utils/platform/definition.hpp"

namespace qorvan {

// Returns the resolver's object when an attempt succeeds. Otherwise it prints one record, with the
// customer-error status text as SW and the last attempt's message as INFO. It then throws
// cli::Exit, so the command body never runs.
std::any resolve_key(const std::string& group, cli::Context& ctx) {
    std::string message;
    if (auto key = resolve_key_object(group, ctx, message)) return *key;
    Record rec;
    rec[RES_SW] = SW::to_text(SW::ERR_CUSTOMER);
    rec[RES_INFO] = message;
    echo(rec);
    throw cli::Exit{};
}

// Called at start-up so that every group asking the command loop for its `dev` object gets it
// through resolve_key.
void install_key_resolver() { set_key_resolver_factory(resolve_key); }

// ---------------------------------------------------------------- application switches

namespace {

const std::vector<std::pair<std::string, std::int64_t>> kOnOff{{"ON", 1}, {"OFF", 0}};
const char* const kOtpHelp = "Whether to support otp application. choose(OFF or ON)";

// Expects ctx.obj["dev"] to hold an ApduChannel*. A std::any holding any other type makes
// std::any_cast throw std::bad_any_cast.
ApduChannel& channel_of(cli::Context& ctx) {
    return *std::any_cast<ApduChannel*>((*ctx.obj)["dev"]);
}

// Has the same shape as resolve_key's error record: the customer-error status text as SW and
// `text` as INFO.
Record failure_record(const std::string& text) {
    Record rec;
    rec[RES_SW] = SW::to_text(SW::ERR_CUSTOMER);
    rec[RES_INFO] = text;
    return rec;
}

// Unguarded switches report the key's own status, add APPSTATE only when the answer has a byte,
// and let sendApdu exceptions propagate. Guarded switches catch exceptions into a failure record
// and force SW to "9000" whenever a state byte came back. Example: answer {0x01} prints SW 9000
// with DATA [{APPSTATE: 1}].
void get_application(cli::Context& ctx, const AppSwitch& sw) {
    ApduChannel& dev = channel_of(ctx);
    if (!sw.guarded) {
        auto [r, status] = dev.sendApdu(sw.read_cmd);
        Record rec = SW::get_info(status);
        if (!r.empty()) rec[RES_DATA] = List{Map{{"APPSTATE", static_cast<int>(r[0])}}};
        return echo(rec);
    }
    Record rec;
    try {
        auto [r, status] = dev.sendApdu(sw.read_cmd);
        // On the guarded path an empty answer becomes a failure record, even when the status word
        // itself was success.
        if (r.empty()) {
            rec = failure_record("The key answered without a state byte.");
        } else {
            rec = SW::get_info(status);
            rec[RES_SW] = "9000";
            rec[RES_DATA] = List{Map{{"APPSTATE", static_cast<int>(r[0])}}};
        }
    } catch (const std::exception& e) { rec = failure_record(e.what()); }
    echo(rec);
}

void set_application(cli::Context& ctx, const AppSwitch& sw) {
    // `value` is the `-s` choice already mapped to its number by EnumChoice, e.g. FIDO2 gives 2.
    // Only its low byte is used: it is hex-encoded and appended to set_prefix, giving set_prefix
    // followed by "02".
    const std::int64_t value = ctx.value<std::int64_t>("support");
    ApduChannel& dev = channel_of(ctx);
    const std::string cmd = sw.set_prefix + hex::encode(Bytes{static_cast<std::uint8_t>(value)});
    // Unguarded: a throwing sendApdu propagates out of the command. Guarded: the exception text
    // becomes a failure record below.
    if (!sw.guarded) return echo(SW::get_info(dev.sendApdu(cmd).second));
    Record rec;
    try {
        rec = SW::get_info(dev.sendApdu(cmd).second);
    } catch (const std::exception& e) { rec = failure_record(e.what()); }
    echo(rec);
}

}  // namespace

// Of the four switches, only u2f has four choices, numbered 0–3 like device::fido_state; its
// default is FIDO2U2F.
AppSwitch u2f_switch() {
    return {"80E100CB00",
            "80E100DB01",
            {{"OFF", 0}, {"U2F", 1}, {"FIDO2", 2}, {"FIDO2U2F", 3}},
            "FIDO2U2F",
            "Application of switching. choose(OFF or U2F or FIDO2 or FIDO2U2F)",
            "Get application support state.",
            "Set application support state.",
            false};
}

AppSwitch ndef_switch() {
    return {"00E103CB00",
            "00E103DB01",
            kOnOff,
            "ON",
            kOtpHelp,
            "Get application support state.",
            "Whether to support NDEF application.",
            false};
}

AppSwitch otp_switch() {
    return {"00E100CB00",
            "00E100DB01",
            kOnOff,
            "ON",
            kOtpHelp,
            "Get application support state.",
            "Whether to support OTP application.",
            false};
}

// Of the four switches, only piv sets guarded to true, so only its get and set failures print a
// record instead of propagating.
AppSwitch piv_switch() {
    return {"00E101CB00",
            "00E101DB01",
            kOnOff,
            "ON",
            "Whether to support PIV application. choose(OFF or ON)",
            "Get application support state.",
            "Whether to support PIV application.",
            true};
}

// Both lambdas capture `sw` by value, so passing a temporary such as otp_switch()'s result is fine
// after this returns.
void add_application_switch(cli::Group& group, const AppSwitch& sw) {
    group.command("get_application", sw.get_help,
                  [sw](cli::Context& ctx) { get_application(ctx, sw); });
    group
        .command("set_application", sw.set_help,
                 [sw](cli::Context& ctx) { set_application(ctx, sw); })
        .option({.short_name = "-s",
                 .long_name = "--support",
                 .help = sw.option_help,
                 .type = EnumChoice(sw.choices),
                 .default_value = sw.default_choice,
                 .show_default = true});
}

// The check is wrapped by click_postpone_execution. A context with no obj, or with no "dev" entry,
// ends the command through cli::Exit without printing anything here.
void require_dev_callback(cli::Group& group) {
    group.callback = click_postpone_execution([](cli::Context& ctx) {
        if (!ctx.obj || !ctx.obj->contains("dev")) throw cli::Exit{};
    });
}

}  // namespace qorvan
