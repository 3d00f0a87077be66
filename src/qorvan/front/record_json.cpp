// JSON form of records and the reader of the record notation.
#include "qorvan/front/record_json.hpp"

#include <cstdio>
#include <stdexcept>

#include "utils/codec/hex.hpp"

namespace qorvan {

namespace {

// ------------------------------------------------------------------ reading the notation

/// A cursor over notation text; every read throws std::invalid_argument on bad input.
class ReprReader {
public:
    // The view is not copied, so the text must outlive the reader; reading starts at offset 0.
    explicit ReprReader(std::string_view text) : s_(text) {}

    // Dispatches on the first character of the next value and leaves i_ just past that value. No
    // whitespace is skipped, so the input must follow the exact spacing that repr writes.
    Value value() {
        if (at_end()) fail("value expected");
        const char c = s_[i_];
        if (c == '{') return map();
        if (c == '[') return Value(List(items('[', ']')));
        if (c == '(') return Value(Tuple{items('(', ')')});
        if (c == '\'' || c == '"') return Value(quoted(false));
        // A b counts as a byte-string prefix only when a quote follows it directly. Each character
        // of the unescaped content becomes one byte.
        if (c == 'b' && i_ + 1 < s_.size() && (s_[i_ + 1] == '\'' || s_[i_ + 1] == '"')) {
            ++i_;
            const std::string raw = quoted(true);
            return Value(Bytes(raw.begin(), raw.end()));
        }
        if (c == '<') return member();
        // Only a leading minus or a digit starts an integer; there is no plus sign and no hex
        // form.
        if (c == '-' || (c >= '0' && c <= '9')) return integer();
        // Words match as prefixes, so Truex reads as True and leaves x unread; parse_repr then
        // rejects it as trailing text.
        for (const auto& [word, v] :
             {std::pair{"True", Value(true)}, std::pair{"False", Value(false)},
              std::pair{"None", Value(None{})}})
            if (s_.substr(i_, std::string_view(word).size()) == word) {
                i_ += std::string_view(word).size();
                return v;
            }
        fail("unknown value");
    }
    bool at_end() const { return i_ >= s_.size(); }

private:
    // Every parse error carries the current read offset, e.g. "unknown value at offset 3".
    [[noreturn]] void fail(const std::string& what) const {
        throw std::invalid_argument(what + " at offset " + std::to_string(i_));
    }
    void expect(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) fail("expected \"" + std::string(word) + "\"");
        i_ += word.size();
    }
    // Separators must be exactly ": " and ", " as repr writes them, so {'a':1} fails at the colon.
    // Keys may be any value, and a repeated key keeps its first place.
    Value map() {
        Map m;
        ++i_;
        if (s_.substr(i_, 1) == "}") return ++i_, Value(std::move(m));
        for (;;) {
            Value k = value();
            expect(": ");
            m.set(k, value());
            if (s_.substr(i_, 1) == "}") return ++i_, Value(std::move(m));
            expect(", ");
        }
    }
    // Accepts a comma with an optional following space and allows a trailing comma, so (1,) reads
    // as a one-item tuple. If the text ends before the closing bracket, value() is called at the
    // end and fails with "value expected".
    std::vector<Value> items(char open, char close) {
        std::vector<Value> out;
        if (s_[i_] != open) fail("expected list");
        ++i_;
        while (s_.substr(i_, 1) != std::string(1, close)) {
            out.push_back(value());
            if (s_.substr(i_, 1) == ",") {
                ++i_;
                if (s_.substr(i_, 1) == " ") ++i_;
            } else if (s_.substr(i_, 1) != std::string(1, close)) {
                fail("expected \",\"");
            }
        }
        ++i_;
        return out;
    }
    // Takes everything from < up to the first >, e.g. <FEEDBACK.FP_GOOD: 0>, as verbatim text
    // without interpreting it.
    Value member() {
        const auto end = s_.find('>', i_);
        if (end == std::string_view::npos) fail("unclosed <");
        Verbatim v{std::string(s_.substr(i_, end + 1 - i_))};
        i_ = end + 1;
        return Value(std::move(v));
    }
    // A minus sign with no digits after it fails; the sign and digits are passed to std::stoll as
    // one string.
    Value integer() {
        std::size_t j = i_ + (s_[i_] == '-' ? 1 : 0);
        const std::size_t digits = j;
        while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') ++j;
        if (j == digits) fail("digits expected");
        const long long n = std::stoll(std::string(s_.substr(i_, j - i_)));
        i_ = j;
        return Value(n);
    }
    // Reads exactly n hex digits, most significant first: for n = 2, "e9" gives 0xE9.
    unsigned hex(std::size_t n) {
        if (i_ + n > s_.size()) fail("short escape");
        unsigned v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const int d = hex::digit(s_[i_++]);
            if (d < 0) fail("bad hex digit");
            v = v << 4 | static_cast<unsigned>(d);
        }
        return v;
    }
    // Encodes by code point range, e.g. 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC.
    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    /// A quoted text (UTF-8) or, for byte strings, the raw bytes.
    std::string quoted(bool bytes) {
        // The opening quote decides the closing one, so the other quote kind may appear unescaped
        // inside.
        const char q = s_[i_++];
        std::string out;
        for (;;) {
            if (at_end()) fail("unclosed quote");
            const char c = s_[i_++];
            if (c == q) return out;
            // Unescaped characters are copied byte by byte, so UTF-8 in the text passes through
            // unchanged.
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_end()) fail("unfinished escape");
            const char e = s_[i_++];
            switch (e) {
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            // In text, \xNN names code point U+00NN and is re-encoded as UTF-8, matching how
            // repr_text escapes 0x80..0xFF. In bytes it is the byte itself.
            case 'x':
                if (bytes)
                    out += static_cast<char>(hex(2));
                else
                    put_utf8(out, hex(2));
                break;
            case 'u':
                if (bytes) fail("\\u in bytes");
                put_utf8(out, hex(4));
                break;
            case 'U':
                if (bytes) fail("\\U in bytes");
                put_utf8(out, hex(8));
                break;
            default: out += e; break;  // \\ \' \"
            }
        }
    }

    std::string_view s_;  ///< the text
    std::size_t i_ = 0;   ///< read position
};

// ------------------------------------------------------------------ writing JSON

/// The name of an enumeration member written <NAME: n> or <ENUM.NAME: n>; empty otherwise.
std::string member_name(const std::string& text) {
    // Needs at least <, one character and >. Both <FEEDBACK.FP_GOOD: 0> and <FP_GOOD: 0> yield
    // FP_GOOD.
    if (text.size() < 3 || text.front() != '<' || text.back() != '>') return {};
    const auto colon = text.find(':');
    if (colon == std::string::npos) return {};
    const std::string full = text.substr(1, colon - 1);
    // The last dot separates the enumeration name from the member name.
    const auto dot = full.rfind('.');
    return dot == std::string::npos ? full : full.substr(dot + 1);
}

/// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Classifies the lead byte by its top bits (0xxxxxxx, 110xxxxx, 1110xxxx, 11110xxx). The only
    // other check is that each continuation byte is 10xxxxxx.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    return n;
}

void json_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Quote and backslash get a backslash in front; tab, newline and return take their short
        // escapes.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c == '\n' || c == '\t' || c == '\r') {
            out += c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\r";
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
            ++i;
        } else if (const std::size_t n = utf8_length(s, i); n > 0) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\\ufffd";  // a byte that is no UTF-8: JSON text must be UTF-8
            ++i;
        }
    }
    out += '"';
}

void json_into(std::string& out, const Value& v);

// JSON object keys must be strings. Text keys are written as they are, enumeration members by
// member name, and any other key as its record notation, so integer key 1 gives "1" and tuple key
// (1, 2) gives "(1, 2)".
void json_key(std::string& out, const Value& k) {
    if (k.is_text()) return json_string(out, k.as_text());
    if (k.is_verbatim()) {
        const std::string& text = std::get<Verbatim>(k.variant()).text;
        const std::string name = member_name(text);
        return json_string(out, name.empty() ? text : name);
    }
    json_string(out, repr(k));
}

void json_into(std::string& out, const Value& v) {
    const auto& var = v.variant();
    // Tuples become arrays like lists, and byte strings become the text that hex::encode makes of
    // them.
    if (v.is_none()) {
        out += "null";
    } else if (v.is_bool()) {
        out += v.as_bool() ? "true" : "false";
    } else if (v.is_int()) {
        out += std::to_string(v.as_int());
    } else if (v.is_text()) {
        json_string(out, v.as_text());
    } else if (v.is_bytes()) {
        json_string(out, hex::encode(v.as_bytes()));
    } else if (v.is_list() || v.is_tuple()) {
        const auto& items = v.is_list() ? v.as_list() : v.as_tuple().items;
        out += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out += ',';
            json_into(out, items[i]);
        }
        out += ']';
    } else if (v.is_map()) {
        const Map& m = v.as_map();
        out += '{';
        for (std::size_t i = 0; i < m.size(); ++i) {
            if (i) out += ',';
            json_key(out, m.keys()[i]);
            out += ':';
            json_into(out, m.values()[i]);
        }
        out += '}';
    } else {
        const std::string& text = std::get<Verbatim>(var).text;
        if (const std::string name = member_name(text); !name.empty())
            return json_string(out, name);
        // Only std::invalid_argument is caught, which is what ReprReader and parse_repr throw for
        // bad notation.
        try {
            json_into(out, parse_repr(text));
        } catch (const std::invalid_argument&) { json_string(out, text); }
    }
}

}  // namespace

// The whole text must be exactly one value; anything after it, even a single space, throws
// std::invalid_argument.
Value parse_repr(std::string_view text) {
    ReprReader reader(text);
    Value v = reader.value();
    if (!reader.at_end()) throw std::invalid_argument("text after the value");
    return v;
}

// Produces compact JSON with no whitespace between tokens.
std::string to_json(const Value& value) {
    std::string out;
    json_into(out, value);
    return out;
}

}  // namespace qorvan
