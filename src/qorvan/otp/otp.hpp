// The `otp` command group: program and read the OTP application's slots, calculate codes
// and load the keyboard layout. Each command body is a plain function of the opened key
// and its option values that returns the record to print; register_otp_commands (in
// qorvan/front/groups.hpp) hangs them under the group with their options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qorvan/front/record.hpp"
#include "utils/transport/apdu_channel.hpp"

namespace qorvan::otp {

/// Option values of `otp put`.
struct PutOptions {
    std::int64_t slot = 0;                    ///< -s: 0, 1 or 240
    std::string key{};                        ///< -k: secret as hex text (blanks allowed)
    std::string hash_algorithm;               ///< -a: SHA1 or SHA256 (any case)
    std::string type;                         ///< -t: one of the four type names (any case)
    std::optional<std::int64_t> digits{};     ///< -d: 6 or 8; absent or 0 means 6
    std::string name;                         ///< -n: name as hex text
    std::optional<std::int64_t> onkeydown{};  ///< -o: touch flag byte, sent only when given
};

/// Option values of `otp calc`.
struct CalcOptions {
    std::int64_t slot = 0;                   ///< -s: 0, 1 or 240
    std::optional<std::string> challenge{};  ///< -c: hex challenge, or the TOTP date and time
    std::string type;                        ///< -t: one of the four type names (any case)
    std::string name;                        ///< -n: name as hex text
    std::optional<std::int64_t> period{};    ///< -p: TOTP period in seconds; absent means 30
};

/// `otp list`: every slot's credentials, the default credential of slot 0 first.
Record list(ApduChannel& dev);
/// `otp put`: writes one credential into a slot.
Record put(ApduChannel& dev, const PutOptions& o);
/// `otp delete`: removes the named credential from a slot.
Record remove(ApduChannel& dev, std::int64_t slot, const std::string& name);
/// `otp reset`: empties the application (four-byte form on a short-form key).
Record reset(ApduChannel& dev);
/// `otp swap`: swaps slots 0 and 1.
Record swap(ApduChannel& dev);
/// `otp set_default`: makes the named credential the slot's default.
Record set_default(ApduChannel& dev, std::int64_t slot, const std::string& name);
/// `otp get_default`: the name of the slot's default credential, as DATA.
Record get_default(ApduChannel& dev, std::int64_t slot);
/// `otp set_language`: sends the keyboard layout table of a country (EN or FR).
Record set_language(ApduChannel& dev, const std::string& country);
/// `otp calc`: the code of one credential.
Record calc(ApduChannel& dev, const CalcOptions& o);

/// The error record (SW 80900000) with `info`.
Record error_record(const std::string& info);

}  // namespace qorvan::otp
