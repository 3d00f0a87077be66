// Opening a key for a command group: the opening operation for the HID and smart-card
// interfaces and the `dev` resolver with its five attempts. Nothing here prints or
// registers commands (see key_commands.hpp).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qorvan/front/cli_parser.hpp"
#include "utils/transport/apdu_channel.hpp"
#include "utils/transport/transports.hpp"

namespace qorvan {

/// A key opened for one command: the object `ctx.obj['dev']` holds and how to close it.
struct OpenedKey {
    std::any object;              ///< e.g. an ApduChannel*
    std::function<void()> close;  ///< called when the invocation ends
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

}  // namespace device

/// SELECT by name of `aid_hex` (no Le); the status word.
std::uint32_t select_aid(ApduChannel& ch, const std::string& aid_hex);

/// Distinct names in ascending text order joined with "+" ("" for none).
std::string join_names(std::vector<std::string> names);

/// The key resolver of `group`: five attempts 0.3 s apart, each applying the group's
/// opening rule. On success the key closes when the invocation ends and its object is
/// returned; otherwise nothing, with the last attempt's message in `message` (a missing
/// application already reads "This key does not have GROUP function").
std::optional<std::any> resolve_key_object(const std::string& group, cli::Context& ctx,
                                           std::string& message);

}  // namespace qorvan
