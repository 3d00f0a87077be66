// Result records: the ordered map, the one-line record notation and the SW table.
#include "qorvan/front/record.hpp"

#include "qorvan/front/unicode.hpp"

#include <cstdio>
#include <stdexcept>

namespace qorvan {

// ------------------------------------------------------------------ Map

bool Tuple::operator==(const Tuple& other) const { return items == other.items; }

// Each entry goes through set, so a repeated key keeps its first position and takes its last
// value: {{"a", 1}, {"b", 2}, {"a", 3}} yields a: 3, b: 2.
Map::Map(std::initializer_list<std::pair<Value, Value>> entries) {
    for (const auto& [k, v] : entries) set(k, v);
}

// Linear scan using Value equality, so lookup cost grows with the map size. Keys of different
// kinds never match: integer 1, text "1" and true are three distinct keys. Returns the index into
// both parallel vectors, or -1 when absent.
std::ptrdiff_t Map::find(const Value& key) const {
    for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] == key) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

// A new key is appended to keys_ together with a default (None) value in values_, which keeps the
// two vectors the same length. The returned reference points into values_, so a later insertion or
// erase may invalidate it.
Value& Map::operator[](const Value& key) {
    auto i = find(key);
    if (i >= 0) return values_[static_cast<std::size_t>(i)];
    keys_.push_back(key);
    values_.emplace_back();
    return values_.back();
}

const Value& Map::at(const Value& key) const {
    auto i = find(key);
    // The message carries the key in record notation, e.g. no such key: 'DATA'.
    if (i < 0) throw std::out_of_range("no such key: " + repr(key));
    return values_[static_cast<std::size_t>(i)];
}

// Reuses the const lookup; because *this is non-const here, casting the result back gives a
// writable reference to the stored value.
Value& Map::at(const Value& key) {
    return const_cast<Value&>(static_cast<const Map&>(*this).at(key));
}

void Map::set(const Value& key, Value value) { (*this)[key] = std::move(value); }

// Calls set entry by entry in other's order, so keys already present keep their place and new keys
// are appended after the existing ones.
void Map::update(const Map& other) {
    for (std::size_t i = 0; i < other.keys_.size(); ++i) set(other.keys_[i], other.values_[i]);
}

bool Map::contains(const Value& key) const { return find(key) >= 0; }

// Both vectors are erased at the same index so they stay parallel; later entries shift down one
// place.
bool Map::erase(const Value& key) {
    auto i = find(key);
    if (i < 0) return false;
    keys_.erase(keys_.begin() + i);
    values_.erase(values_.begin() + i);
    return true;
}

// Order counts: two maps holding the same entries inserted in different orders compare unequal.
bool Map::operator==(const Map& other) const {
    return keys_ == other.keys_ && values_ == other.values_;
}

// ------------------------------------------------------------------ notation

namespace {

void append_hex_escape(std::string& out, char kind, std::uint32_t cp, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\%c%0*x", kind, digits, cp);
    out += buf;
}

/// Python's str.isprintable for one code point (ASCII decided here, the rest by ICU).
bool printable(std::uint32_t cp) {
    // For ASCII, printable means 0x20 through 0x7E; 0x7F and the control characters are not
    // printable.
    if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
    return unicode::printable(cp);
}

/// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length; an invalid
/// byte decodes as U+DC80+byte (a lone surrogate, as a surrogate-escaping decoder does).
std::pair<std::uint32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // Built before the ASCII test but returned only for non-ASCII lead bytes. Its code point
    // therefore lies in 0xDC80..0xDCFF, and its length of 1 lets the caller resume at the next
    // byte.
    auto bad = std::pair<std::uint32_t, std::size_t>{0xDC00u + b0, 1};
    if (b0 < 0x80) return {b0, 1};
    std::size_t n;
    std::uint32_t cp, min;
    // Continuation bytes 0x80..0xBF, the lead bytes 0xC0 and 0xC1, and 0xF5..0xFF all fall to the
    // final else and decode as bad.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else
        return bad;
    // A sequence cut off by the end of s decodes as bad, consuming its lead byte only.
    if (i + n > s.size()) return bad;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return bad;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms are rejected as bad, e.g. E0 80 80 assembles 0, which is below the minimum
    // 0x800. Values above U+10FFFF and encoded surrogates are rejected the same way.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
    return {cp, n};
}

// Uses single quotes unless the text holds a single quote and no double quote. So it's prints as
// "it's", while a text containing both kinds keeps ' and escapes its single quotes.
char pick_quote(std::string_view s) {
    const bool single = s.find('\'') != std::string_view::npos;
    const bool dbl = s.find('"') != std::string_view::npos;
    return (single && !dbl) ? '"' : '\'';
}

/// Escapes shared by text and bytes; returns false when `c` needs no escape.
bool common_escape(std::string& out, std::uint32_t c, char quote) {
    switch (c) {
    case '\\': out += "\\\\"; return true;
    case '\t': out += "\\t"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    default: break;
    }
    // Only the chosen quote needs escaping; the other quote kind prints as it is.
    if (c == static_cast<unsigned char>(quote)) {
        out += '\\';
        out += quote;
        return true;
    }
    // Any remaining control character takes a two-digit escape, e.g. 0x1B prints as \x1b.
    if (c < 0x20 || c == 0x7F) {
        append_hex_escape(out, 'x', c, 2);
        return true;
    }
    return false;
}

void repr_into(std::string& out, const Value& v);

template <class Seq>
void repr_items(std::string& out, const Seq& items, char open, char close, bool tuple) {
    out += open;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        repr_into(out, items[i]);
    }
    if (tuple && items.size() == 1) out += ',';
    out += close;
}

void repr_map(std::string& out, const Map& m) {
    out += '{';
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (i) out += ", ";
        repr_into(out, m.keys()[i]);
        out += ": ";
        repr_into(out, m.values()[i]);
    }
    out += '}';
}

void repr_into(std::string& out, const Value& v) {
    const auto& var = v.variant();
    // The case numbers follow the alternative order of Value::Variant (None, bool, int64, text,
    // Bytes, List, Tuple, Map, Verbatim), so reordering that variant changes which case runs.
    // Verbatim, at index 8, takes the default branch.
    switch (var.index()) {
    case 0: out += "None"; break;
    case 1: out += std::get<bool>(var) ? "True" : "False"; break;
    case 2: out += std::to_string(std::get<std::int64_t>(var)); break;
    case 3: out += repr_text(std::get<std::string>(var)); break;
    case 4: out += repr_bytes(std::get<Bytes>(var)); break;
    case 5: repr_items(out, std::get<List>(var), '[', ']', false); break;
    case 6: repr_items(out, std::get<Tuple>(var).items, '(', ')', true); break;
    case 7: repr_map(out, std::get<Map>(var)); break;
    default: out += std::get<Verbatim>(var).text; break;
    }
}

}  // namespace

std::string repr_text(std::string_view s) {
    const char quote = pick_quote(s);
    std::string out(1, quote);
    out.reserve(s.size() + 2);
    for (std::size_t i = 0; i < s.size();) {
        // Each step consumes n bytes: a valid sequence as a whole, or an invalid byte on its own.
        auto [cp, n] = decode_utf8(s, i);
        if (cp < 0x80) {
            if (!common_escape(out, cp, quote)) out += static_cast<char>(cp);
        } else if (printable(cp)) {
            out.append(s.substr(i, n));
        } else if (cp <= 0xFF) {
            append_hex_escape(out, 'x', cp, 2);
        } else if (cp <= 0xFFFF) {
            append_hex_escape(out, 'u', cp, 4);
        } else {
            append_hex_escape(out, 'U', cp, 8);
        }
        i += n;
    }
    out += quote;
    return out;
}

std::string repr_bytes(const Bytes& bytes) {
    // The byte vector is viewed as characters only so that pick_quote can search it for quote
    // bytes.
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const char quote = pick_quote(view);
    std::string out = "b";
    out += quote;
    for (std::uint8_t c : bytes) {
        // 0x7F and the control bytes are already escaped by common_escape, so bytes below 0x7F
        // that reach the next test are printable ASCII and copied as they are. Bytes from 0x80 up
        // print as \xNN, so {0x41, 0x00, 0xFF} gives b'A\x00\xff'.
        if (common_escape(out, c, quote)) continue;
        if (c < 0x7F)
            out += static_cast<char>(c);
        else
            append_hex_escape(out, 'x', c, 2);
    }
    out += quote;
    return out;
}

std::string repr(const Map& map) {
    std::string out;
    repr_map(out, map);
    return out;
}

std::string repr(const Value& value) {
    std::string out;
    repr_into(out, value);
    return out;
}

// ------------------------------------------------------------------ SW

namespace {

// One row of the message table, searched by SW::message.
struct SwMessage {
    std::uint32_t code;   ///< status word or result code
    const char* message;  ///< the message get_info gives
};

// Codes with a message of their own; every other code gives "Unknown error.".
constexpr SwMessage kMessages[] = {
    {0x63C0, "PIN is blocked."},
    {0x63C2, "Verify failed. Wrong current PIN,2 tries left."},
    {0x63C1, "Verify failed. Wrong current PIN,1 tries left."},
    {0x6700, "Wrong length in Lc."},
    {0x6982, "Security status not satisfied."},
    {0x6983, "Authentication method locking."},
    {0x6984, "The data is invalid."},
    {0x6985, "The service conditions are not satisfied."},
    {0x6986, "No EF file selected."},
    {0x6A80, "Incorrect values in command data."},
    {0x6A82, "Application not found."},
    {0x6A84, "Not enough memory space."},
    {0x6A86, "Incorrect P1 P2."},
    {0x6A88, "Referenced data not found."},
    {0x6D00, "Invalid instruction."},
    {0x6E00, "Invalid class."},
    {0x6581, "Memory error."},
    {0x6200, "Application has been logically deleted."},
    {0x9000, "successful"},
    {0x80900001, "No QzKey found on external reader."},
    {0x80900002, ""},
    {0x80900003, "Multiple QzKeys on external readers detected."},
    {0x6400, "No specific diagnosis."},
    {0x6310, "More data available."},
    {0x00, "successful."},
    {0x01, "The command is not a valid SW.CTAP command."},
    {0x02, "The command included an invalid parameter."},
    {0x03, "Invalid message or item length."},
    {0x04, "Invalid message sequencing."},
    {0x05, "Message timed out."},
    {0x06, "Channel busy."},
    {0x0A, "Command requires channel lock."},
    {0x0B, "Command not allowed on this cid."},
    {0x10, "Error while parsing CBOR."},
    {0x11, "Invalid/unexpected CBOR error."},
    {0x12, "Error when parsing CBOR."},
    {0x13, "Invalid or unexpected CBOR type."},
    {0x14, "Missing non-optional parameter."},
    {0x15, "Limit for number of items exceeded."},
    {0x16, "Unsupported extension."},
    {0x17, "Limit for number of items exceeded."},
    {0x18, "Unsupported extension."},
    {0x19, "Valid credential found in the exclude list."},
    {0x21, "Processing (Lengthy operation is in progress)."},
    {0x22, "Credential not valid for the authenticator."},
    {0x23, "Authentication is waiting for user interaction."},
    {0x24, "Processing, lengthy operation is in progress."},
    {0x25, "No request is pending."},
    {0x26, "Authenticator does not support requested algorithm."},
    {0x27, "Not authorized for requested operation."},
    {0x28, "Internal key storage is full."},
    {0x29, "Authenticator cannot cancel as it is not busy."},
    {0x2A, "No outstanding operations."},
    {0x2B, "Unsupported option."},
    {0x2C, "Unsupported option."},
    {0x2D, "Pending keep alive was cancelled."},
    {0x2E, "No valid credentials provided."},
    {0x2F, "Timeout waiting for user interaction."},
    {0x30, "Continuation command, such as, authenticatorGetNextAssertion not allowed."},
    {0x31, "PIN Invalid."},
    {0x32, "PIN Blocked."},
    {0x33, "PIN authentication,pinAuth, verification failed."},
    {0x34, "PIN authentication,pinAuth, blocked. Requires power recycle to reset."},
    {0x35, "No PIN has been set."},
    {0x36, "PIN is required for the selected operation."},
    {0x37, "PIN policy violation. Currently only enforces minimum length."},
    {0x38, "pinToken expired on authenticator."},
    {0x39, "Authenticator cannot handle this request due to memory constraints."},
    {0x3A, "The current operation has timed out."},
    {0x3B, "User presence is required for the requested operation."},
    {0x7F, "Other unspecified error."},
    {0xDF, "SW.CTAP 2 spec last error."},
    {0xE0, "Extension specific error."},
    {0xEF, "Extension specific error."},
    {0xF0, "Vendor specific error."},
    {0xFF, "Vendor specific error."},
};

}  // namespace

// Linear search in table order; the first matching code wins. The uint32 codes widen to int64
// without sign change, so 0x80900001 matches only the positive value, and a negative sw never
// matches and gives "Unknown error.".
std::string SW::message(std::int64_t sw) {
    for (const auto& m : kMessages)
        if (static_cast<std::int64_t>(m.code) == sw) return m.message;
    return "Unknown error.";
}

std::string SW::to_text(std::int64_t sw) {
    // 24 bytes hold a minus sign, up to 16 hex digits and the terminator.
    char buf[24];
    const bool neg = sw < 0;
    // Prints the magnitude with a sign rather than the 64-bit two's-complement pattern: 0x6A82
    // gives 6A82, 0 gives 0 and -1 gives -1. Negating in unsigned arithmetic also covers
    // INT64_MIN, whose magnitude does not fit in int64.
    const auto mag = neg ? 0 - static_cast<std::uint64_t>(sw) : static_cast<std::uint64_t>(sw);
    std::snprintf(buf, sizeof buf, "%s%llX", neg ? "-" : "", static_cast<unsigned long long>(mag));
    return buf;
}

Record SW::get_info(std::int64_t sw) {
    Record rec;
    rec["SW"] = to_text(sw);
    // 0x9000 and 0 are the two success codes and get no INFO entry. So get_info(0x9000) is {'SW':
    // '9000'}, while get_info(0x6A82) adds 'INFO': 'Application not found.'.
    if (sw != OK && sw != CTAP1_ERR_SUCCESS) rec["INFO"] = message(sw);
    return rec;
}

// Any low nibble counts, not only the three codes listed in the table; 0x63C5 is also a verify
// failure.
bool SW::is_verify_fail(std::int64_t sw) { return sw >= 0x63C0 && sw <= 0x63CF; }

int SW::tries_left(std::int64_t sw) {
    // A blocked authentication method counts as zero tries left rather than raising an error.
    if (sw == AUTH_METHOD_BLOCKED) return 0;
    // The low four bits are the count: 0x63C2 gives 2 and 0x63C0 gives 0.
    if (is_verify_fail(sw)) return static_cast<int>(sw & 0x0F);
    // Any other status word, e.g. 0x9000, throws, and the message shows sw in lower-case hex.
    char buf[80];
    std::snprintf(buf, sizeof buf, "Cannot read remaining tries from status word: %llx",
                  static_cast<unsigned long long>(sw));
    throw std::runtime_error(buf);
}

}  // namespace qorvan
