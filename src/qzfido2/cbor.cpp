// CBOR codec: canonical CTAP2 encoder and a bounded decoder (RFC 8949, CTAP 2.1 §8).
#include "qzfido2/cbor.hpp"

#include "qzfido2/utils.hpp"

#include <algorithm>
#include <cstring>
#include <map>

namespace qzfido2::cbor {

namespace {

// Errors raised through fail reach callers as CborError, so encoding and decoding problems can be
// caught as one type.
[[noreturn]] void fail(const std::string& message) { throw CborError(message); }

[[noreturn]] void wrong_kind(const char* wanted) {
    fail(std::string("CBOR value is not ") + wanted);
}

// ---------------------------------------------------------------------------------------
// Writers

void write_head(uint8_t major, uint64_t v, Bytes& out) {
    // The major type goes in the top three bits. The low five bits hold either the value itself (0
    // to 23) or a marker from 24 to 27 that says how many argument bytes follow.
    const uint8_t m = static_cast<uint8_t>(major << 5);
    if (v <= 23) {
        out.push_back(static_cast<uint8_t>(m | v));
        return;
    }
    int n = 0;
    uint8_t ai = 0;
    if (v <= 0xFF) {
        n = 1;
        ai = 24;
    } else if (v <= 0xFFFF) {
        n = 2;
        ai = 25;
    } else if (v <= 0xFFFFFFFFull) {
        n = 4;
        ai = 26;
    } else {
        n = 8;
        ai = 27;
    }
    out.push_back(static_cast<uint8_t>(m | ai));
    // Argument bytes are written big-endian in the shortest width that fits. Example: 500 as a
    // byte-string length is above 0xFF but within 0xFFFF, so n is 2, ai is 25, and the output is
    // 0x59 0x01 0xF4.
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void dump(const Value& value, Bytes& out);

// A negative Int stores its magnitude as -1 - value, so -5 is written as major type 1 with
// argument 4. The arg is emitted unchanged.
void dump_int(const Int& n, Bytes& out) { write_head(n.negative ? 1 : 0, n.arg, out); }

void dump_bool(bool b, Bytes& out) { out.push_back(b ? 0xF5 : 0xF4); }

void dump_bytes(const Bytes& b, Bytes& out) {
    // The head carries the byte count, then the raw bytes follow with no escaping.
    write_head(2, b.size(), out);
    out.insert(out.end(), b.begin(), b.end());
}

void dump_text(const std::string& s, Bytes& out) {
    // The length is the string's byte count, not its character count, and the text is not checked
    // as UTF-8 when it is encoded.
    write_head(3, s.size(), out);
    out.insert(out.end(), s.begin(), s.end());
}

void dump_list(const Array& a, Bytes& out) {
    // Elements are encoded recursively in order, so any map nested inside an array also gets its
    // keys sorted.
    write_head(4, a.size(), out);
    for (const auto& v : a) dump(v, out);
}

// One encoded map entry inside the output buffer: key at [start, start+klen), value after it.
struct EncodedEntry {
    size_t start;  // offset of the key in the output
    size_t klen;   // encoded key length
    size_t len;    // encoded key + value length
};

// Canonical CTAP2 key order: first byte, then encoded length, then the bytes.
bool key_less(const uint8_t* base, const EncodedEntry& a, const EncodedEntry& b) {
    // Comparing the first byte first puts every unsigned integer key before every negative one,
    // because the major type sits in the top bits. Example: key 5 encodes as 0x05 and key 24 as
    // 0x18 0x18, so 5 sorts first. Key -1 starts with 0x20 and follows all unsigned keys.
    const uint8_t* ka = base + a.start;
    const uint8_t* kb = base + b.start;
    if (ka[0] != kb[0]) return ka[0] < kb[0];
    // When first bytes are equal the shorter encoding wins, so memcmp only runs on keys of equal
    // length and never reads past the shorter one.
    if (a.klen != b.klen) return a.klen < b.klen;
    return std::memcmp(ka, kb, a.klen) < 0;
}

void dump_dict(const Map& m, Bytes& out) {
    write_head(5, m.size(), out);
    // Zero or one entries are already in order, so they skip the offset bookkeeping.
    if (m.size() < 2) {
        for (const auto& [k, v] : m) {
            dump(k, out);
            dump(v, out);
        }
        return;
    }
    // Encode the entries in place, then reorder that region only if the keys were unsorted.
    const size_t region = out.size();
    std::vector<EncodedEntry> entries;
    entries.reserve(m.size());
    bool sorted = true;
    for (const auto& [k, v] : m) {
        const size_t start = out.size();
        dump(k, out);
        const size_t klen = out.size() - start;
        dump(v, out);
        entries.push_back({start, klen, out.size() - start});
        // Each new entry is compared only with its predecessor, and only while the run is still
        // ascending. Once one pair is out of order the check stops and the full sort below runs.
        if (entries.size() > 1 && sorted &&
            !key_less(out.data(), entries[entries.size() - 2], entries.back()))
            sorted = false;
    }
    if (sorted) return;
    // base is read only after all entries have been written, because growing out inside the loop
    // may move its storage.
    const uint8_t* base = out.data();
    std::sort(entries.begin(), entries.end(), [base](const EncodedEntry& a, const EncodedEntry& b) {
        return key_less(base, a, b);
    });
    // The entries are copied out first, because writing the region back in sorted order would
    // overwrite bytes that later entries still need. Each offset is moved into tail by subtracting
    // region.
    Bytes tail(out.begin() + static_cast<std::ptrdiff_t>(region), out.end());
    out.resize(region);
    for (const auto& e : entries) {
        const auto* p = tail.data() + (e.start - region);
        out.insert(out.end(), p, p + e.len);
    }
}

void dump(const Value& value, Bytes& out) {
    switch (value.kind()) {
    case Value::Kind::Bool: dump_bool(value.as_bool(), out); return;
    case Value::Kind::Int: dump_int(value.as_integer(), out); return;
    case Value::Kind::Bytes: dump_bytes(value.as_bytes(), out); return;
    case Value::Kind::Text: dump_text(value.as_text(), out); return;
    case Value::Kind::Array: dump_list(value.as_array(), out); return;
    case Value::Kind::Map: dump_dict(value.as_map(), out); return;
    case Value::Kind::Undefined: break;
    }
    // Undefined has no encoding here, so encoding it throws CborError with the value's diagnostic
    // text.
    fail("Unsupported value: " + value.to_string());
}

// ---------------------------------------------------------------------------------------
// Readers

// Decoding state: a cursor over the input and the current nesting depth.
class Reader {
public:
    // The reader keeps raw pointers into data, so the span's bytes must outlive every call made on
    // it.
    explicit Reader(std::span<const uint8_t> data)
        : p_(data.data()), end_(data.data() + data.size()) {}

    // depth counts the containers already entered. Scalars are accepted at any depth; only arrays
    // and maps compare depth against MAX_DEPTH.
    Value load(int depth) {
        const uint8_t first = byte();
        const uint8_t major = first >> 5;
        const uint8_t ai = first & 31;
        switch (major) {
        case 0: return load_int(ai);
        case 1: return load_nint(ai);
        case 2: return load_bytes(ai);
        case 3: return load_text(ai);
        case 4: return load_array(ai, depth);
        case 5: return load_map(ai, depth);
        case 7: return load_bool(ai);
        // Major type 6 (tags) lands here, so tagged input throws instead of being skipped.
        default: fail("Unsupported major type: " + std::to_string(major));
        }
    }

    size_t remaining() const { return static_cast<size_t>(end_ - p_); }
    const uint8_t* position() const { return p_; }

private:
    uint8_t byte() {
        if (p_ == end_) fail("Unexpected end of data");
        return *p_++;
    }

    uint64_t argument(uint8_t ai) {
        if (ai < 24) return ai;
        if (ai > 27) fail("Invalid additional information");
        // ai values 24 to 27 select 1, 2, 4 or 8 bytes. The bounds check before the loop lets it
        // read without checking for the end on each byte.
        const size_t n = size_t{1} << (ai - 24);
        if (remaining() < n) fail("Unexpected end of data");
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | *p_++;
        return v;
    }

    // A length that the rest of the input must hold, `unit` bytes per element at least.
    size_t bounded(uint64_t count, uint64_t unit) {
        // Dividing the remaining size, instead of multiplying count by unit, avoids overflow on
        // huge counts. Example: a map that claims 2^63 entries with 10 bytes left fails, because
        // 2^63 exceeds 10 / 2 = 5, before reserve could allocate anything.
        if (count > remaining() / unit) fail("Unexpected end of data");
        return static_cast<size_t>(count);
    }

    Value load_int(uint8_t ai) { return Value(Int{false, argument(ai)}); }
    Value load_nint(uint8_t ai) { return Value(Int{true, argument(ai)}); }

    Value load_bytes(uint8_t ai) {
        // With unit 1, bounded guarantees that all n bytes are present before the copy.
        const size_t n = bounded(argument(ai), 1);
        Bytes b(p_, p_ + n);
        p_ += n;
        return Value(std::move(b));
    }

    Value load_text(uint8_t ai) {
        // The length is bounded first, then the text is checked as UTF-8 before it is copied, so
        // invalid text throws without advancing the cursor.
        const size_t n = bounded(argument(ai), 1);
        if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p_), n)))
            fail("Invalid UTF-8 text");
        std::string s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return Value(std::move(s));
    }

    Value load_array(uint8_t ai, int depth) {
        // Each element needs at least one byte, so the count check also caps what reserve can
        // allocate to the size of the input.
        const size_t n = bounded(argument(ai), 1);
        // The length is checked before the depth, so a truncated container that is also too deep
        // reports end of data.
        if (depth >= MAX_DEPTH) fail("Nesting too deep");
        Array a;
        a.reserve(n);
        for (size_t i = 0; i < n; ++i) a.push_back(load(depth + 1));
        return Value(std::move(a));
    }

    Value load_map(uint8_t ai, int depth) {
        // The unit is 2 because each entry needs at least one byte for its key and one for its
        // value.
        const size_t n = bounded(argument(ai), 2);
        if (depth >= MAX_DEPTH) fail("Nesting too deep");
        Map m;
        m.reserve(n);
        std::map<Value, size_t> index;  // used once the map grows beyond a linear scan
        for (size_t i = 0; i < n; ++i) {
            Value key = load(depth + 1);
            // Only scalar keys (integers, strings, booleans) are kept, which keeps equality and
            // the ordering index simple.
            if (key.is_array() || key.is_map()) fail("Unsupported map key: " + key.to_string());
            Value value = load(depth + 1);
            insert(m, index, std::move(key), std::move(value));
        }
        return Value(std::move(m));
    }

    // A repeated key keeps its first position and takes the later value.
    static void insert(Map& m, std::map<Value, size_t>& index, Value key, Value value) {
        // While the map holds fewer than 16 entries, duplicates are found by a linear scan. From
        // 16 entries on, the ordered index takes over.
        constexpr size_t linear_limit = 16;
        if (m.size() < linear_limit) {
            for (auto& e : m)
                if (e.first == key) {
                    e.second = std::move(value);
                    return;
                }
            m.emplace_back(std::move(key), std::move(value));
            return;
        }
        // The index is built the first time the map reaches the limit, from all entries collected
        // so far. After that, every append also goes into the index.
        if (index.empty())
            for (size_t i = 0; i < m.size(); ++i) index.emplace(m[i].first, i);
        // emplace both looks up the key and claims its slot. When the key is new, m.size() is
        // exactly the position the emplace_back below will fill.
        auto [it, fresh] = index.emplace(key, m.size());
        if (!fresh) {
            m[it->second].second = std::move(value);
            return;
        }
        m.emplace_back(std::move(key), std::move(value));
    }

    // Major type 7: true for 0xF5, false for everything else; no argument bytes are read.
    Value load_bool(uint8_t ai) { return Value(ai == 21); }

    const uint8_t* p_;    // next byte to read
    const uint8_t* end_;  // one past the last input byte
};

// ---------------------------------------------------------------------------------------
// Diagnostic notation

void diag(const Value& v, std::string& out);

void diag_text(const std::string& s, std::string& out) {
    out += '"';
    for (char c : s) {
        // Only the double quote and the backslash are escaped; all other characters, control bytes
        // included, are copied as they are.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

void diag(const Value& v, std::string& out) {
    static const char* hex = "0123456789abcdef";
    switch (v.kind()) {
    case Value::Kind::Undefined: out += "undefined"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: {
        const Int& n = v.as_integer();
        // Negative values print as -1 - arg. Computing arg + 1 would overflow for UINT64_MAX, so
        // that one case, -2^64, is written out literally.
        if (!n.negative)
            out += std::to_string(n.arg);
        else if (n.arg == UINT64_MAX)
            out += "-18446744073709551616";
        else
            out += "-" + std::to_string(n.arg + 1);
        return;
    }
    case Value::Kind::Bytes:
        out += "h'";
        for (uint8_t b : v.as_bytes()) {
            // Each byte becomes two lowercase hex digits, high nibble first.
            out += hex[b >> 4];
            out += hex[b & 15];
        }
        out += '\'';
        return;
    case Value::Kind::Text: diag_text(v.as_text(), out); return;
    case Value::Kind::Array: {
        out += '[';
        bool first = true;
        for (const auto& e : v.as_array()) {
            if (!first) out += ", ";
            first = false;
            diag(e, out);
        }
        out += ']';
        return;
    }
    case Value::Kind::Map: {
        out += '{';
        bool first = true;
        for (const auto& [k, e] : v.as_map()) {
            if (!first) out += ", ";
            first = false;
            diag(k, out);
            out += ": ";
            diag(e, out);
        }
        out += '}';
        return;
    }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Value

const Int& Value::as_integer() const {
    // On a type mismatch wrong_kind throws, so each accessor either returns a reference or throws
    // CborError.
    if (auto* p = std::get_if<Int>(&v_)) return *p;
    wrong_kind("an integer");
}

int64_t Value::as_int() const {
    const Int& n = as_integer();
    // The same bound applies to both signs and still covers the whole int64 range. Arg 2^63 - 1
    // with the negative flag gives -1 - (2^63 - 1) = INT64_MIN, while a positive 2^63 throws.
    if (n.arg > static_cast<uint64_t>(INT64_MAX)) fail("CBOR integer out of range: " + to_string());
    return n.negative ? -1 - static_cast<int64_t>(n.arg) : static_cast<int64_t>(n.arg);
}

uint64_t Value::as_uint() const {
    const Int& n = as_integer();
    if (n.negative) fail("CBOR integer is negative: " + to_string());
    return n.arg;
}

const Bytes& Value::as_bytes() const {
    if (auto* p = std::get_if<Bytes>(&v_)) return *p;
    wrong_kind("a byte string");
}

const std::string& Value::as_text() const {
    if (auto* p = std::get_if<std::string>(&v_)) return *p;
    wrong_kind("a text string");
}

const Array& Value::as_array() const {
    if (auto* p = std::get_if<Array>(&v_)) return *p;
    wrong_kind("an array");
}

Array& Value::as_array() {
    if (auto* p = std::get_if<Array>(&v_)) return *p;
    wrong_kind("an array");
}

const Map& Value::as_map() const {
    if (auto* p = std::get_if<Map>(&v_)) return *p;
    wrong_kind("a map");
}

Map& Value::as_map() {
    if (auto* p = std::get_if<Map>(&v_)) return *p;
    wrong_kind("a map");
}

bool Value::as_bool() const {
    if (auto* p = std::get_if<bool>(&v_)) return *p;
    wrong_kind("a boolean");
}

const Value* Value::find(const Value& key) const {
    auto* m = std::get_if<Map>(&v_);
    if (!m) return nullptr;
    // Lookup is a linear scan using Value equality. A value that is not a map yields nullptr
    // instead of throwing.
    for (const auto& e : *m)
        if (e.first == key) return &e.second;
    return nullptr;
}

Value* Value::find(const Value& key) {
    // The const overload does the search. Casting its result back to non-const is valid because
    // this object is itself non-const.
    return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

const Value& Value::at(const Value& key) const {
    if (const Value* v = find(key)) return *v;
    fail("Missing map key: " + key.to_string());
}

Value& Value::set(Value key, Value value) {
    // as_map throws when the value is not a map. An existing key keeps its position and takes the
    // new value; otherwise the pair is appended at the end.
    Map& m = as_map();
    for (auto& e : m)
        if (e.first == key) return e.second = std::move(value);
    m.emplace_back(std::move(key), std::move(value));
    return m.back().second;
}

std::string Value::to_string() const {
    std::string out;
    diag(*this, out);
    return out;
}

static bool int_less(const Int& a, const Int& b) {
    // Negatives sort before non-negatives. Among negatives a larger arg is a smaller number, so -5
    // (arg 4) comes before -1 (arg 0).
    if (a.negative != b.negative) return a.negative;
    return a.negative ? a.arg > b.arg : a.arg < b.arg;
}

bool operator<(const Value& a, const Value& b) {
    // Values of different kinds are ordered by their variant alternative. Values of the same kind,
    // other than integers, use the variant's own comparison.
    if (a.v_.index() != b.v_.index()) return a.v_.index() < b.v_.index();
    if (a.is_int()) return int_less(a.as_integer(), b.as_integer());
    return a.v_ < b.v_;
}

// ---------------------------------------------------------------------------------------
// Codec entry points

Bytes encode(const Value& value) {
    Bytes out;
    // The 64-byte reserve saves early regrowth for small messages; larger output still grows as
    // needed.
    out.reserve(64);
    dump(value, out);
    return out;
}

void encode_to(const Value& value, Bytes& out) { dump(value, out); }

Decoded decode_from(std::span<const uint8_t> data) {
    Reader r(data);
    Value v = r.load(0);
    // The consumed count is the reader's cursor offset, so rest starts right after the first
    // complete item.
    const size_t used = static_cast<size_t>(r.position() - data.data());
    return Decoded{std::move(v), data.subspan(used)};
}

Value decode(std::span<const uint8_t> data) {
    Decoded d = decode_from(data);
    // decode accepts exactly one item: trailing bytes throw even when that item parsed without
    // error.
    if (!d.rest.empty()) fail("Extraneous data");
    return std::move(d.value);
}

}  // namespace qzfido2::cbor
