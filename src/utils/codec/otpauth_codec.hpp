// otpauth key URIs (otpauth://TYPE/LABEL?PARAMETERS#PARAMETERS, as authenticator apps
// write them into QR codes) and RFC 4648 Base32: the pure decoding rules behind `qr scan`.
// No I/O, no outside library.
//
//   auto acc = qorvan::otpauth::parse("otpauth://totp/ACME:alice?secret=JBSWY3DPEHPK3PXP&issuer=ACME");
//   acc->type == "TOTP", acc->header == "alice", acc->secret == {0x48, 0x65, ...}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/codec/secret_bytes.hpp"

namespace qorvan::otpauth {

using Bytes = std::vector<std::uint8_t>;

/// RFC 4648 §6 Base32: upper-case alphabet A-Z 2-7, '=' padding to a multiple of eight
/// characters (0, 1, 3, 4 or 6 of them). nullopt when the text is not such an encoding.
/// Non-zero bits left over in the last character are accepted (RFC 4648 §3.5 lets a
/// decoder accept them).
std::optional<SecretBytes> base32_decode(std::string_view text);

/// The secret rule: `text` as Base32; when that fails, once more with '=' appended up to
/// the next multiple of eight characters. nullopt when both fail.
std::optional<SecretBytes> decode_secret(std::string_view text);

/// True when `text` is well-formed UTF-8 (RFC 3629: shortest forms, no surrogates, at
/// most U+10FFFF).
bool valid_utf8(std::string_view text);

/// Percent-decodes one URI component: every run of %XX sequences becomes its bytes, read
/// as UTF-8 with each ill-formed part replaced by U+FFFD; a '%' not followed by two hex
/// digits stays as it is. With `plus_is_blank` (query and fragment parameters) every '+'
/// of the text becomes a blank first, so "%2B" still gives "+".
std::string percent_decode(std::string_view text, bool plus_is_blank = false);

/// The parts of a URI after RFC 3986's generic syntax, still percent-encoded.
struct UriParts {
    std::string_view scheme;    ///< before the first ':'
    std::string_view host;      ///< the whole authority: between "//" and the next '/', '?' or '#'
    std::string_view path;      ///< from the '/' after the authority up to '?' or '#'
    std::string_view query;     ///< after '?', up to '#'
    std::string_view fragment;  ///< after the first '#'
};

/// Splits `text` into its parts; nullopt when it has no valid scheme.
std::optional<UriParts> split_uri(std::string_view text);

/// The account an otpauth URI describes: every field is text as it goes into the
/// record, except the secret, which is kept in wiping storage.
struct Account {
    std::string type;                ///< "TOTP" or "HOTP"
    std::string header;              ///< the account part of the label; empty without an issuer
    SecretBytes secret;              ///< the decoded Base32 secret (empty for none)
    std::string issuer;              ///< the issuer parameter, as given
    std::string algorithm = "SHA1";  ///< the algorithm parameter, upper-cased
    std::string digits = "6";        ///< the digits parameter, as given
    std::string period = "30";       ///< the period parameter, as given
};

/// Reads the data of one barcode as an otpauth URI for TOTP or HOTP. nullopt when the
/// data is not UTF-8, not such a URI, or its secret is not Base32.
std::optional<Account> parse(std::string_view data);

}  // namespace qorvan::otpauth
