// Opening a key for a command group: the opening operation for the HID and smart-card
// interfaces, the `dev` resolver with its five attempts, and the guard that keeps the
// monitor thread's searches and releases of the shared transports away from a command.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qorvan/cli_parser.hpp"
#include "utils/apdu_channel.hpp"

namespace qorvan {

/// A key opened for one command: the object `ctx.obj['dev']` holds and how to close it.
struct OpenedKey {
    std::any object;             ///< e.g. an ApduChannel*
    std::function<void()> close; ///< called when the invocation ends
};

/// The opening operation of the FIDO interface (TYPE_FIDO); installed by the FIDO
/// controller. Returns nothing when the key cannot be opened, throws with a message.
using FidoOpener = std::function<std::optional<OpenedKey>()>;
/// Installs the TYPE_FIDO opening operation (none: the `fido` group gets no key).
void set_fido_opener(FidoOpener opener);

namespace device {

/// USB interface combinations (one byte sent to the key).
enum TRANSPORT : std::uint8_t {
    OTP = 0x10,
    FIDO = 0x20,
    CCID = 0x40,
    OTPFIDO = 0x30,
    OTPCCID = 0x50,
    FIDOCCID = 0x60,
    OTPFIDOCCID = 0x70,
};
/// On/off state of one application.
enum APPSTATE : std::uint8_t { OFF = 0, ON = 1 };
/// State of the FIDO application.
namespace fido_state {
inline constexpr std::uint8_t OFF = 0, U2F = 1, FIDO2 = 2, FIDO2U2F = 3;
}

/// Opens the key on `interface` (TYPE_HID or TYPE_CCID) with `aid` selected. Returns the
/// process-wide transport (not opened when `aid` is absent), or nullptr when the
/// interface could not be opened; throws std::runtime_error with the failure's text.
ApduChannel* open(const std::string& interface, const std::optional<std::string>& aid);

} // namespace device

/// SELECT by name of `aid_hex` (no Le); the status word.
std::uint32_t select_aid(ApduChannel& ch, const std::string& aid_hex);

/// Distinct names in ascending text order joined with "+" ("" for none).
std::string join_names(std::vector<std::string> names);

/// The key resolver of `group`: five attempts 0.3 s apart; on success closes the key
/// when the invocation ends; otherwise prints the error record and throws cli::Exit.
std::any resolve_key(const std::string& group, cli::Context& ctx);

/// Sets the key resolver hook of the command loop to resolve_key (start-up).
void install_key_resolver();

/// Held by whoever uses the shared transports (a command's key from resolution to the
/// end of the invocation, the `device` commands, `monitor deviceinfo`) and by the
/// monitor thread around its searches and releases.
std::recursive_mutex& transport_mutex();

} // namespace qorvan

namespace qorvan {

/// One member of the application-switch family (`get_application`/`set_application`).
struct AppSwitch {
    std::string read_cmd;   ///< APDU text of the state read ("80E100CB00")
    std::string set_prefix; ///< APDU text of the set command without its value byte
    std::vector<std::pair<std::string, std::int64_t>> choices; ///< `-s` enumeration
    std::string default_choice; ///< default of `-s`
    std::string option_help;    ///< help text of `-s`
    std::string get_help;       ///< help text of get_application
    std::string set_help;       ///< help text of set_application
    bool guarded = false;       ///< failures become error records (the `piv` member)
};

/// The switch of the `u2f`, `ndef`, `otp` and `piv` groups.
AppSwitch u2f_switch();
AppSwitch ndef_switch();
AppSwitch otp_switch();
AppSwitch piv_switch();

/// Adds get_application and set_application to `group`; the key comes from ctx.obj['dev'].
void add_application_switch(cli::Group& group, const AppSwitch& sw);

/// Group callback of the groups that need their key: ends the command silently when the
/// context holds no key.
void require_dev_callback(cli::Group& group);

} // namespace qorvan
