// The `fido` command group: authenticator information, reset, PIN, resident credentials,
// fingerprint enrollment and the FIDO application switch, served by Fido2Controller.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qorvan/front/cli_parser.hpp"
#include "qorvan/front/command_loop.hpp"
#include "qorvan/front/groups.hpp"
#include "qorvan/keys/keys.hpp"
#include "qorvan/front/output.hpp"
#include "qorvan/front/record.hpp"
#include "qorvan/front/util.hpp"
#include "utils/codec/hex.hpp"
#include "utils/codec/secret_bytes.hpp"
#include "qzfido2/utils.hpp"
#include "utils/platform/definition.hpp"
#include "utils/transport/qz_fido.hpp"

namespace qorvan {
namespace {

using qzfido2::CtapError;
using qzfido2::ctap2::FPBioEnrollment;

// Messages of the two failures that `open_fido` throws before anything is opened.
constexpr const char* kNoKey = "No security key found on external reader.";
constexpr const char* kSeveralKeys = "Multiple security keys on external readers detected.";

/// The opening rule of the FIDO interface: the one maker's device, as a controller.
std::optional<OpenedKey> open_fido() {
    // Exactly one device has to be found. The controller and the finder's open both use that same
    // first device.
    QZ_FIDO& finder = m_fido_obj();
    auto devices = finder.find();
    if (devices.empty()) throw std::runtime_error(kNoKey);
    if (devices.size() > 1) throw std::runtime_error(kSeveralKeys);
    auto controller = std::make_shared<Fido2Controller>(devices.front());
    finder.open(devices.front());
    // The std::any holds only a raw pointer. The shared_ptr copied into the closing lambda is what
    // keeps the controller alive, so the pointer is valid only while that closer exists. Closing
    // shuts the controller first and the finder after it.
    return OpenedKey{std::any(controller.get()), [controller] {
                         controller->close();
                         m_fido_obj().close();
                     }};
}

Fido2Controller& controller(cli::Context& ctx) {
    // std::any_cast throws std::bad_any_cast when the "dev" entry holds anything other than a
    // Fido2Controller pointer.
    return *std::any_cast<Fido2Controller*>((*ctx.obj)["dev"]);
}

/// One code point (0 ... 255) as UTF-8.
void append_utf8(std::string& out, unsigned cp) {
    // Code points up to 0x7F take one byte. Higher ones take two: 0xE9 gives 0xC0|3 = C3, then
    // 0x80|0x29 = A9. Since the input stops at 255, the lead byte is only ever C2 or C3.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

/// The PIN option's text: two hex digits per character (code 0 ... 255), a single
/// leftover digit dropped. Throws for an empty option or a piece that is not hex.
std::string pin_from_hex(const std::string& text) {
    if (text.empty()) throw std::invalid_argument("empty PIN");
    const auto codes = hex::try_decode<SecretBytes>(
        std::string_view(text).substr(0, text.size() - text.size() % 2));
    // try_decode signals text that is not hex by its empty result rather than by throwing.
    if (!codes) throw std::invalid_argument("PIN is not hexadecimal");
    std::string pin;
    // Each decoded byte becomes one character: "41" stays "A", while "E9" becomes the two bytes C3
    // A9.
    for (std::uint8_t code : *codes) append_utf8(pin, code);
    return pin;
}

Record ok() { return SW::get_info(SW::OK); }

/// Runs a command body that builds its record: a CtapError becomes the status record of
/// its code, any other failure an empty record.
void run(const std::function<Record()>& body) {
    Record rec;
    try {
        rec = body();
    } catch (const cli::Exit&) {
        throw;  // the key resolver printed its record
    } catch (const CtapError& e) { rec = SW::get_info(e.value()); } catch (const std::exception&) {
        rec = Record{};
    }
    // A record is printed once whether the body succeeded or failed. Only cli::Exit and exceptions
    // not derived from std::exception skip the echo.
    echo(rec);
}

Value feedback(FPBioEnrollment::FEEDBACK f) { return Verbatim{FPBioEnrollment::feedback_repr(f)}; }

/// The user name as listed: the text form of a byte string (b'...') back to its content.
std::string listed_user_name(const std::string& name) {
    // "b'alice'" (8 chars) yields substr(2, 5) = "alice", and "b''" yields an empty name. Any
    // other text passes unchanged.
    if (name.size() >= 3 && name.compare(0, 2, "b'") == 0 && name.back() == '\'')
        return name.substr(2, name.size() - 3);
    return name;
}

// ---- Fido2Controller commands ---------------------------------------------------------

void info_cmd(cli::Context& ctx) {
    // Both the controller lookup and info() sit outside `run`, so a failure here escapes the
    // command instead of becoming a record. The status field is ERR_CUSTOMER's text, not the OK
    // record the other commands use.
    Fido2Controller& c = controller(ctx);
    Record rec;
    rec[RES_SW] = SW::to_text(SW::ERR_CUSTOMER);
    rec[RES_INFO] = Verbatim{c.info().to_string()};
    echo(rec);
}

void reset_cmd(cli::Context& ctx) {
    // The controller is resolved before `run`, so a missing controller escapes instead of printing
    // an empty record. This differs from the PIN commands, which resolve it inside.
    Fido2Controller& c = controller(ctx);
    run([&] {
        c.reset();
        return ok();
    });
}

void get_pin_retries_cmd(cli::Context& ctx) {
    Fido2Controller& c = controller(ctx);
    run([&] {
        // Without a PIN, the answer is the PIN-not-set status, and no retry count is asked for.
        if (!c.has_pin()) return SW::get_info(SW::CTAP2_ERR_PIN_NOT_SET);
        auto r = c.get_pin_retries();
        Record rec = ok();
        // The info is the pair (retries, power-cycle state), with None when the key gives no
        // power-cycle state.
        rec[RES_INFO] = Tuple{{static_cast<std::int64_t>(r.retries),
                               r.power_cycle_state ? Value(*r.power_cycle_state) : Value(None{})}};
        return rec;
    });
}

void set_pin_cmd(cli::Context& ctx) {
    run([&] {
        // The PIN is decoded before the controller is reached. A malformed option ends in an empty
        // record with no call on the key.
        const std::string pin = pin_from_hex(ctx.value<std::string>("pin"));
        controller(ctx).set_pin(pin);
        return ok();
    });
}

void change_pin_cmd(cli::Context& ctx) {
    run([&] {
        // Both PINs must decode before change_pin runs. If either fails, the PIN is left
        // untouched.
        const std::string old_pin = pin_from_hex(ctx.value<std::string>("old_pin"));
        const std::string new_pin = pin_from_hex(ctx.value<std::string>("new_pin"));
        controller(ctx).change_pin(old_pin, new_pin);
        return ok();
    });
}

void get_resident_credentials_cmd(cli::Context& ctx) {
    run([&] {
        const std::string pin = pin_from_hex(ctx.value<std::string>("pin"));
        List data;
        for (const ResidentCredential& cred : controller(ctx).get_resident_credentials(pin)) {
            data.push_back(Map{{"USER_NAME", listed_user_name(cred.user_name)},
                               {"RP_ID", cred.rp_id},
                               {"CREDENTIAL_ID", hex::encode(cred.id())},
                               {"CREDENTIAL_TYPE", cred.type()}});
        }
        Record rec = ok();
        // RES_DATA is set only when credentials exist, so a key without any prints a bare OK
        // record.
        if (!data.empty()) rec[RES_DATA] = std::move(data);
        return rec;
    });
}

void delete_resident_credential_cmd(cli::Context& ctx) {
    run([&] {
        const std::string pin = pin_from_hex(ctx.value<std::string>("pin"));
        using qzfido2::cbor::Value;
        // The descriptor is the CBOR map {"id": raw credential id bytes, "type": type text} built
        // from the two options.
        Value descriptor(qzfido2::cbor::Map{
            {Value("id"), Value(hex::decode(ctx.value<std::string>("credential_id")))},
            {Value("type"), Value(ctx.value<std::string>("credential_type"))}});
        controller(ctx).delete_resident_credential(descriptor, pin);
        return ok();
    });
}

// ---- fingerprint commands -------------------------------------------------------------

void enrollment_begin_cmd(cli::Context& ctx) {
    run([&] {
        // This PIN is passed as typed, not decoded from hex as the fido PIN commands do.
        const std::string pin = ctx.value<std::string>("pin");
        EnrollmentBegin b = controller(ctx).enrollment_begin(pin);
        // The template id is printed as the bytes of its lower-case hex text, not as the raw id.
        // For example, {0x0A} becomes "0a", the bytes 30 61.
        const std::string id = hex::encode(b.template_id, hex::Case::lower);
        Record rec = ok();
        rec[RES_DATA] = List{Map{{"TEMPLATE_ID", Bytes(id.begin(), id.end())}},
                             Map{{"REMAINING", static_cast<std::int64_t>(b.remaining)}},
                             Map{{"STATUS", feedback(b.status)}}};
        return rec;
    });
}

void enrollment_next_cmd(cli::Context& ctx) {
    run([&] {
        // The option's hex is decoded back to the raw id, the inverse of the text that
        // enrollment-begin prints.
        const Bytes id = hex::decode(ctx.value<std::string>("template_id"));
        auto s = controller(ctx).enrollment_next(id);
        Record rec = ok();
        rec[RES_DATA] = List{Map{{"REMAINING", static_cast<std::int64_t>(s.remaining)}},
                             Map{{"STATUS", feedback(s.status)}}};
        return rec;
    });
}

void enumerate_cmd(cli::Context& ctx) {
    run([&] {
        List data;
        // Only the names are listed; the template ids are dropped.
        for (const auto& [id, name] : controller(ctx).enumerate())
            data.push_back(Map{{"TEMP_NAME", name}});
        Record rec = ok();
        if (!data.empty()) rec[RES_DATA] = std::move(data);
        return rec;
    });
}

void remove_enrollment_cmd(cli::Context& ctx) {
    run([&] {
        const Bytes id = hex::decode(ctx.value<std::string>("template_id"));
        // As in enrollment-begin, the PIN goes to the key as typed, without hex decoding.
        controller(ctx).removeenrollment(id, ctx.value<std::string>("pin"));
        return ok();
    });
}

void cancel_enrollment_cmd(cli::Context& ctx) {
    Fido2Controller& c = controller(ctx);
    run([&] {
        c.cancel_enrollment();
        return ok();
    });
}

void verify_enrollment_cmd(cli::Context& ctx) {
    Fido2Controller& c = controller(ctx);
    run([&] {
        c.verify_enrollment();
        return ok();
    });
}

// ---- the FIDO application switch, in CTAPHID MSG on the controller's device -----------

const std::vector<std::pair<std::string, std::int64_t>> kFidoStates{
    {"OFF", 0}, {"U2F", 1}, {"FIDO2", 2}, {"FIDO2U2F", 3}};

/// The finder with the controller's device in use (opening the key first).
QZ_FIDO& switch_channel(cli::Context& ctx) {
    // The result is dropped. The call only makes the command fail through any_cast, before the
    // finder is used, when "dev" holds no controller.
    controller(ctx);
    return m_fido_obj();
}

void get_application_cmd(cli::Context& ctx) {
    // The status always comes from the answer. APPSTATE, the first data byte, is added only when
    // the key returned data.
    auto [r, status] = switch_channel(ctx).sendApdu("80E100CB00");
    Record rec = SW::get_info(status);
    if (!r.empty()) rec[RES_DATA] = List{Map{{"APPSTATE", static_cast<int>(r[0])}}};
    echo(rec);
}

void set_application_cmd(cli::Context& ctx) {
    const std::int64_t value = ctx.value<std::int64_t>("support");
    // EnumChoice turns the chosen name into its number from kFidoStates. For example, "FIDO2"
    // gives 2, so the command ends in the data byte 02.
    const std::string cmd = "80E100DB01" + hex::encode(Bytes{static_cast<std::uint8_t>(value)});
    echo(SW::get_info(switch_channel(ctx).sendApdu(cmd).second));
}

cli::Param text_option(const char* short_name, const char* long_name, const char* help) {
    // Every such option is required and has no type, so its value is read as text.
    return {.short_name = short_name, .long_name = long_name, .help = help, .required = true};
}

}  // namespace

void register_fido_commands(cli::Group& group) {
    group.help = "Manage the FIDO application.";
    // `open_fido` is registered as the opener that puts the "dev" entry into the context.
    set_fido_opener(open_fido);
    // The enrollment tokens' forget_all is registered to run with the other exit hooks.
    add_exit_hook(bio_tokens::forget_all);
    group.callback = click_postpone_execution([](cli::Context& ctx) {
        // A group without an opened key stops here, so no command body runs without "dev". `run`
        // passes cli::Exit through for the same reason.
        if (!ctx.obj || !ctx.obj->contains("dev")) throw cli::Exit{};
    });

    group.command("info", "Show the authenticator information.", info_cmd);
    group.command("reset", "Reset the FIDO application.", reset_cmd);
    group.command("get_pin_retries", "Get the number of PIN retries left.", get_pin_retries_cmd);
    group.command("set-pin", "Set the FIDO2 PIN.", set_pin_cmd)
        .option(text_option("-p", "--pin", "A new PIN."));
    group.command("change-pin", "Change the FIDO2 PIN.", change_pin_cmd)
        .option(text_option("-p", "--old_pin", "old PIN."))
        .option(text_option("-n", "--new_pin", "new PIN."));
    group
        .command("get-resident-credentials", "List the resident credentials.",
                 get_resident_credentials_cmd)
        .option(text_option("-p", "--pin", "Current PIN."));
    group
        .command("delete-resident-credential", "Delete a resident credential.",
                 delete_resident_credential_cmd)
        .option(text_option("-p", "--pin", "Current PIN."))
        .option(text_option("-i", "--credential_id", "credential_id"))
        .option(text_option("-t", "--credential_type", "credential_type."));
    group.command("enrollment-begin", "Start a fingerprint enrollment.", enrollment_begin_cmd)
        .option(text_option("-p", "--pin", "Current PIN."));
    group.command("enrollment-next", "Capture the next fingerprint sample.", enrollment_next_cmd)
        .option(text_option("-i", "--template_id", "template_id"));
    group.command("enumerate", "List the enrolled fingerprints.", enumerate_cmd);
    group.command("remove-enrollment", "Remove an enrolled fingerprint.", remove_enrollment_cmd)
        .option(text_option("-p", "--pin", "Current PIN."))
        .option(text_option("-i", "--template_id", "template_id"));
    group.command("cancel-enrollment", "Cancel the enrollment in progress.", cancel_enrollment_cmd);
    group.command("verify-enrollment", "Verify an enrolled fingerprint.", verify_enrollment_cmd);

    group.command("get_application", "Get application support state.", get_application_cmd);
    // Without the option, the switch sets FIDO2U2F, the state value 3.
    group.command("set_application", "Set application support state.", set_application_cmd)
        .option({.short_name = "-s",
                 .long_name = "--support",
                 .help = "Application of switching. choose(OFF or U2F or FIDO2 or FIDO2U2F)",
                 .type = EnumChoice(kFidoStates),
                 .default_value = "FIDO2U2F",
                 .show_default = true});
}

}  // namespace qorvan
