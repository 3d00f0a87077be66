// The OTP application's vocabulary and data layouts: tags, instructions, credential types,
// hash codes, slots, the keyboard layout tables, and the pure builders and parsers the
// `otp` commands use. No device access here.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/codec/tlv.hpp"

namespace qorvan::otp {

using Bytes = std::vector<std::uint8_t>;

/// TLV tags of the OTP application (one byte each).
enum TAG : std::uint8_t {
    OTP_NAME = 0x51,
    OTP_NAME_LIST = 0x52,
    OTP_KEY = 0x53,
    OTP_CHALLENGE = 0x54,
    OTP_RESPONSE = 0x55,
    OTP_T_RESPONSE = 0x76,
    OTP_NO_RESPONSE = 0x77,
    OTP_PROPERTY = 0x58,
    OTP_VERSION = 0x59,
    OTP_IMF = 0x5A,
    OTP_ALGORITHM = 0x5B,
    OTP_KEYDOWN = 0x5C,
};

/// Instruction codes of the OTP application (CLA is always 00).
enum INS : std::uint8_t {
    OTP_PUT = 0x09,
    OTP_DELETE = 0x08,
    OTP_SET_CODE = 0x02,
    OTP_RESET = 0x07,
    OTP_LIST = 0x17,
    OTP_CALCULATE = 0xA2,
    OTP_VALIDATE = 0x19,
    OTP_CALCULATE_ALL = 0x1A,
    OTP_SEND_REMAINING = 0x1B,
    OTP_QZ_SEND_REMAINING = 0xC0,
    OTP_SET_DEFAULT = 0xE5,
    OTP_GET_DEFAULT = 0xE6,
    OTP_SWAP_SLOT = 0xE7,
    OTP_APPLICATION = 0xE1,
    OTP_LANGUAGE = 0xA7,
};

/// The application switch values (`otp get_application` / `set_application`).
enum APPSTATE : std::uint8_t { OFF = 0, ON = 1 };

/// Credential type codes; the code fills the high four bits of a byte.
enum OtpType : std::uint8_t {
    OTP_TYPE_HOTP = 0x10,
    OTP_TYPE_TOTP = 0x20,
    OTP_TYPE_STATIC_PASSWORD = 0x30,
    OTP_TYPE_CHALLENGE_RESPONSE = 0x40,
};

/// Keys of a listed credential's map.
inline constexpr const char* OTP_STR_SLOT = "slot";
inline constexpr const char* OTP_STR_TYPE = "type";
inline constexpr const char* OTP_STR_HASH = "hash";
inline constexpr const char* OTP_STR_NAME = "name";

/// Code lengths a credential may have; the first is the default.
inline constexpr int OTP_DIGITS[] = {6, 8};

/// Largest secret whose OTP_KEY element still takes the one-byte length form.
inline constexpr std::size_t MAX_SECRET = 124;

/// `DICT_TYPE`: code -> name, in table order.
const std::vector<std::pair<std::uint8_t, std::string>>& dict_type();
/// `DICT_HASH`: code -> name, in table order.
const std::vector<std::pair<std::uint8_t, std::string>>& dict_hash();
/// `DICT_SLOT`: slot number -> name, in the order 0, 1, 240.
const std::vector<std::pair<int, std::string>>& dict_slot();

/// Code of a type or hash name (compared in upper case); nullopt for an unknown name.
std::optional<std::uint8_t> type_code(std::string_view name);
std::optional<std::uint8_t> hash_code(std::string_view name);
/// Name of a type or hash code; nullopt for an unknown code.
std::optional<std::string> type_name(std::uint8_t code);
std::optional<std::string> hash_name(std::uint8_t code);

/// The validation messages of the group, with their lists filled in.
std::string slot_error();    ///< "slot must be in [0, 1, 240]."
std::string hash_error();    ///< "hash_algorithm must be in ['SHA1', 'SHA256']."
std::string type_error();    ///< "type must be in ['HOTP', 'TOTP', ...]."
std::string digits_error();  ///< "digits must be in [6, 8]."

/// True when `slot` is 0, 1 or 240.
bool valid_slot(long long slot);
/// True when the text holds an even number of characters (hex digits are checked on decode).
inline bool even_hex(std::string_view text) { return text.size() % 2 == 0; }

/// One-byte-tag BER-TLV element as the OTP commands send it: the minimal length form,
/// but 82 00 FF for a 255-byte value (TlvLengthForm::two_bytes_from_255).
inline Bytes tlv(std::uint8_t tag, const Bytes& value) {
    return encode_tlv(tag, value, TlvLengthForm::two_bytes_from_255);
}

/// Data of PUT: OTP_KEY (its length byte lowered by one, leaving out the hash byte),
/// OTP_NAME, and OTP_KEYDOWN when a touch flag is given. The secret must not exceed
/// MAX_SECRET bytes (std::length_error otherwise).
Bytes put_data(std::uint8_t hash, std::uint8_t type, std::uint8_t digits, const Bytes& secret,
               const Bytes& name, std::optional<std::uint8_t> touch);

/// Data of CALCULATE: OTP_CHALLENGE then OTP_NAME.
Bytes calc_data(const Bytes& challenge, const Bytes& name);

/// One credential as LIST reports it.
struct ListEntry {
    int slot = 0;                     ///< slot number it was listed from
    std::optional<std::string> type;  ///< DICT_TYPE name, nullopt for an unknown code
    std::optional<std::string> hash;  ///< DICT_HASH name, nullopt for an unknown code
    Bytes name;                       ///< credential name
};

/// Thrown when a key's answer cannot be taken apart (the BER-TLV reader's own error).
using MalformedReply = TlvError;

/// Entries of a LIST answer of `slot` (a sequence of TLVs of type|hash then name, read by
/// the strict BER-TLV reader; tags are not checked). Answers of three bytes or fewer hold
/// no entry. Throws MalformedReply when the answer is not a sequence of well-formed TLVs
/// covering it exactly or an element has an empty value.
std::vector<ListEntry> parse_list(int slot, const Bytes& reply);

/// The keyboard layout table sent by LANGUAGE for a country name (compared in upper
/// case: "EN" or "FR"); nullopt for any other country.
std::optional<Bytes> layout_table(std::string_view country);

/// Base of the TOTP moving factor: 1970-01-01 08:00:00, i.e. times are read as UTC+8.
inline constexpr long long TOTP_BASE_OFFSET = 8 * 3600;
/// The text appended to every TOTP challenge error.
inline constexpr const char* TOTP_HINT = "...challenage must like this 2020-02-02 00:02:00";

/// Thrown for a TOTP challenge that gives no counter; what() is the short description.
class BadTime : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// Seconds since 1970-01-01 00:00:00 of a "Y-M-D h:m:s" text read as a civil date;
/// throws BadTime when the text does not have that form or names no real moment.
long long parse_wall_clock(std::string_view text);

/// The TOTP counter (RFC 6238 T) of a wall-clock text for `period` seconds, counted from
/// TOTP_BASE_OFFSET. Throws BadTime for a bad text, a period of 0, or a negative counter.
std::uint64_t totp_counter(std::string_view text, long long period);

/// The counter as the 8-byte big-endian challenge.
Bytes be64(std::uint64_t v);

/// INFO of a HOTP/TOTP answer (skip 2 bytes, digit count d, 4 truncated bytes): the code
/// reduced to d decimal digits, zero-padded, as the hex of its ASCII characters.
/// nullopt when the answer is shorter than seven bytes or d is above 8.
std::optional<std::string> truncated_code(const Bytes& reply);

}  // namespace qorvan::otp
