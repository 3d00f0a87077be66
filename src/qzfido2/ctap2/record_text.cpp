// Record notation (the printing of result records): CBOR values as the answers'
// to_string() show them.
#include "record_text.hpp"

#include <cstdint>
#include <cstdio>
#include <span>

namespace qzfido2::ctap2 {

using cbor::Value;

namespace {

/// Decodes one UTF-8 sequence at `i`; returns the code point (or the byte for bad input).
uint32_t next_code_point(const std::string& s, size_t& i) {
    auto c = static_cast<uint8_t>(s[i++]);
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    uint32_t cp = extra == 3 ? c & 0x07 : extra == 2 ? c & 0x0F : extra == 1 ? c & 0x1F : c;
    for (int k = 0; k < extra && i < s.size(); ++k)
        cp = (cp << 6) | (static_cast<uint8_t>(s[i++]) & 0x3F);
    return cp;
}

/// Code points above 0x7F that print as escapes: controls, separators, format characters,
/// surrogates, private use and non-characters.
bool printable_above_ascii(uint32_t cp) {
    if (cp <= 0xA0 || cp == 0xAD) return false;
    if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
        (cp >= 0x205F && cp <= 0x206F))
        return false;
    if (cp == 0x1680 || cp == 0x3000 || cp == 0xFEFF || cp == 0x061C || cp == 0x180E) return false;
    if ((cp >= 0xD800 && cp <= 0xF8FF) || (cp >= 0xFFF0 && cp <= 0xFFFF) || cp >= 0xE0000)
        return false;
    return true;
}

std::string hex_escape(uint32_t cp) {
    char buf[16];
    if (cp <= 0xFF)
        std::snprintf(buf, sizeof buf, "\\x%02x", cp);
    else if (cp <= 0xFFFF)
        std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    else
        std::snprintf(buf, sizeof buf, "\\U%08x", cp);
    return buf;
}

/// The delimiter of a quoted text: double quotes only if it holds ' and no ".
char pick_quote(std::span<const uint8_t> s) {
    bool single = false, dbl = false;
    for (uint8_t c : s) {
        single |= c == '\'';
        dbl |= c == '"';
    }
    return single && !dbl ? '"' : '\'';
}

/// Escape of one ASCII character shared by texts and byte strings, or empty when it stands.
std::string ascii_escape(uint32_t c, char quote) {
    if (c == '\\') return "\\\\";
    if (c == static_cast<uint32_t>(quote)) return std::string("\\") + quote;
    if (c == '\t') return "\\t";
    if (c == '\n') return "\\n";
    if (c == '\r') return "\\r";
    if (c < 0x20 || c == 0x7F) return hex_escape(c);
    return {};
}

std::string quote_text(const std::string& s) {
    char q = pick_quote({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    std::string out(1, q);
    for (size_t i = 0; i < s.size();) {
        size_t start = i;
        uint32_t cp = next_code_point(s, i);
        if (cp < 0x80) {
            std::string esc = ascii_escape(cp, q);
            out += esc.empty() ? std::string(1, static_cast<char>(cp)) : esc;
        } else {
            out += printable_above_ascii(cp) ? s.substr(start, i - start) : hex_escape(cp);
        }
    }
    return out + q;
}

std::string quote_bytes(const Bytes& b) {
    char q = pick_quote(b);
    std::string out = std::string("b") + q;
    for (uint8_t c : b) {
        std::string esc = c < 0x80 ? ascii_escape(c, q) : hex_escape(c);
        out += esc.empty() ? std::string(1, static_cast<char>(c)) : esc;
    }
    return out + q;
}

}  // namespace

std::string record_text(const Value& v, KeyPrinter key_printer) {
    switch (v.kind()) {
    case Value::Kind::Int:
        return v.as_integer().negative ? (v.as_integer().arg == UINT64_MAX
                                              ? "-18446744073709551616"
                                              : "-" + std::to_string(v.as_integer().arg + 1))
                                       : std::to_string(v.as_integer().arg);
    case Value::Kind::Bytes: return quote_bytes(v.as_bytes());
    case Value::Kind::Text: return quote_text(v.as_text());
    case Value::Kind::Bool: return v.as_bool() ? "True" : "False";
    case Value::Kind::Array: {
        std::string out = "[";
        for (size_t i = 0; i < v.as_array().size(); ++i)
            out += (i ? ", " : "") + record_text(v.as_array()[i]);
        return out + "]";
    }
    case Value::Kind::Map: {
        std::string out = "{";
        bool first = true;
        for (const auto& [k, val] : v.as_map()) {
            out += (first ? "" : ", ") + (key_printer ? key_printer(k) : record_text(k)) + ": " +
                   record_text(val);
            first = false;
        }
        return out + "}";
    }
    default: return "None";
    }
}

}  // namespace qzfido2::ctap2
