// otpauth key URIs and RFC 4648 Base32 (see otpauth_codec.hpp).
#include "utils/codec/otpauth_codec.hpp"

#include <algorithm>
#include <utility>

#include "utils/codec/hex.hpp"

namespace qorvan::otpauth {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii_upper);
    return out;
}

/// Value of one RFC 4648 Base32 character, -1 for any other.
int base32_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

/// Length of the well-formed UTF-8 sequence at the start of `s` (> 0), or minus the
/// length of its maximal ill-formed subpart (Unicode §3.9, "maximal subpart"): the
/// bytes that one U+FFFD replaces.
int utf8_sequence(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(0);
    if (lead < 0x80) return 1;
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i <= need; ++i) {
        if (std::size_t(i) >= s.size()) return -i;
        const unsigned char c = b(std::size_t(i));
        const bool ok = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) return -i;
    }
    return need + 1;
}

/// `bytes` as UTF-8 text, each maximal ill-formed subpart replaced by U+FFFD.
template <class Text>
void append_utf8_lossy(std::string_view bytes, Text& out) {
    while (!bytes.empty()) {
        const int n = utf8_sequence(bytes);
        if (n > 0) {
            out.append(bytes.substr(0, std::size_t(n)));
            bytes.remove_prefix(std::size_t(n));
        } else {
            out.append(REPLACEMENT);
            bytes.remove_prefix(std::size_t(-n));
        }
    }
}

bool is_escape(std::string_view s, std::size_t i) {
    return i + 2 < s.size() && s[i] == '%' && hex::digit(s[i + 1]) >= 0 &&
           hex::digit(s[i + 2]) >= 0;
}

/// percent_decode() into `out` (a std::string, or a SecretText for what may be a secret).
template <class Text>
void percent_decode_into(std::string_view text, bool plus_is_blank, Text& out) {
    SecretText run;  // the bytes of one run of escapes
    for (std::size_t i = 0; i < text.size();) {
        if (!is_escape(text, i)) {
            out.push_back(plus_is_blank && text[i] == '+' ? ' ' : text[i]);
            ++i;
            continue;
        }
        while (is_escape(text, i)) {
            run.push_back(char(hex::digit(text[i + 1]) * 16 + hex::digit(text[i + 2])));
            i += 3;
        }
        append_utf8_lossy(run.view(), out);
        run.clear();
    }
}

/// One parameter of a query or fragment, decoded.
struct Param {
    std::string name;  ///< decoded name
    SecretText value;  ///< decoded first value (the secret's, for one of them)
};

/// Splits a query or fragment at '&' and decodes each piece once; pieces without '=' or
/// with an empty value are dropped; a repeated name keeps its first value and place.
std::vector<Param> parse_params(std::string_view text) {
    std::vector<Param> params;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('&', start), text.size());
        const std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos || eq + 1 == piece.size()) continue;
        std::string name = percent_decode(piece.substr(0, eq), true);
        const bool seen = std::any_of(params.begin(), params.end(),
                                      [&](const Param& p) { return p.name == name; });
        if (seen) continue;
        SecretText value;
        percent_decode_into(piece.substr(eq + 1), true, value);
        params.push_back({std::move(name), std::move(value)});
    }
    return params;
}

/// The account part of the label: after "/" + issuer + ":" when the label starts so,
/// else the whole label without its leading "/".
std::string header_of(std::string_view path, const std::string& issuer) {
    const std::string prefix = "/" + issuer + ":";
    if (path.substr(0, prefix.size()) == prefix) return std::string(path.substr(prefix.size()));
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(path);
}

/// Applies the parameters to the account being built (the first rule whose word the
/// name contains wins); `secret` collects the secret text.
void apply(const std::vector<Param>& params, const std::string& path, Account& acc,
           SecretText& secret) {
    for (const auto& p : params) {
        const std::string_view value = p.value.view();
        if (p.name.find("issuer") != std::string::npos) {
            acc.issuer = value;
            acc.header = header_of(path, acc.issuer);
        } else if (p.name.find("algorithm") != std::string::npos) {
            acc.algorithm = value;
        } else if (p.name.find("secret") != std::string::npos) {
            secret = p.value;
            std::transform(secret.begin(), secret.end(), secret.begin(), ascii_upper);
        } else if (p.name.find("digits") != std::string::npos) {
            acc.digits = value;
        } else if (p.name.find("period") != std::string::npos) {
            acc.period = value;
        }
    }
}

}  // namespace

std::optional<SecretBytes> base32_decode(std::string_view text) {
    if (text.size() % 8 != 0) return std::nullopt;
    const std::size_t data_len = text.find_last_not_of('=') + 1;  // 0 when all padding or empty
    const std::size_t pad = text.size() - data_len;
    if (pad == 2 || pad == 5 || pad >= 7) return std::nullopt;
    SecretBytes out;
    out.reserve(data_len * 5 / 8);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        const int v = base32_value(text[i]);
        if (v < 0) return std::nullopt;
        acc = (acc << 5) | std::uint32_t(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(std::uint8_t(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    acc = 0;
    return out;
}

std::optional<SecretBytes> decode_secret(std::string_view text) {
    if (auto b = base32_decode(text)) return b;
    if (text.size() % 8 == 0) return std::nullopt;
    SecretText padded(text);
    padded.append(std::string(8 - text.size() % 8, '='));
    return base32_decode(padded.view());
}

bool valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const int n = utf8_sequence(text);
        if (n < 0) return false;
        text.remove_prefix(std::size_t(n));
    }
    return true;
}

std::string percent_decode(std::string_view text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    percent_decode_into(text, plus_is_blank, out);
    return out;
}

std::optional<UriParts> split_uri(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = text.substr(0, colon);
    const auto scheme_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '-' || c == '.';
    };
    const char first = ascii_lower(scheme[0]);
    if (first < 'a' || first > 'z' || !std::all_of(scheme.begin(), scheme.end(), scheme_char))
        return std::nullopt;
    UriParts parts;
    parts.scheme = scheme;
    std::string_view rest = text.substr(colon + 1);
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
        parts.query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const std::size_t slash = std::min(rest.find('/'), rest.size());
        parts.host = rest.substr(0, slash);
        rest.remove_prefix(slash);
    }
    parts.path = rest;
    return parts;
}

std::optional<Account> parse(std::string_view data) {
    if (!valid_utf8(data)) return std::nullopt;
    const auto parts = split_uri(data);
    if (!parts) return std::nullopt;
    std::string scheme(parts->scheme);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), ascii_lower);
    const std::string host = percent_decode(parts->host);
    if (scheme != "otpauth" || (host != "totp" && host != "hotp")) return std::nullopt;
    Account acc;
    acc.type = upper(host);
    const std::string path = percent_decode(parts->path);
    SecretText secret;
    apply(parse_params(parts->query), path, acc, secret);
    apply(parse_params(parts->fragment), path, acc, secret);
    auto bytes = decode_secret(secret.view());
    if (!bytes) return std::nullopt;
    acc.secret = std::move(*bytes);
    acc.algorithm = upper(acc.algorithm);
    return acc;
}

}  // namespace qorvan::otpauth
