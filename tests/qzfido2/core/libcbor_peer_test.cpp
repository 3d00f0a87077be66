// Outside check against libcbor (used as a black box): random values of the codec's model
// must encode to the same bytes in both libraries and decode to the same values in both.
// libcbor's canonical form is built by inserting map keys in canonical order, which is
// computed from libcbor's own encoding of each key.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include <cbor.h>
#include <gtest/gtest.h>

#include "qzfido2/cbor.hpp"
#include "test_bytes.hpp"

using namespace qzfido2::cbor;
using qzfido2::Bytes;

namespace {

// Owning reference to a libcbor item.
struct ItemRef {
    // cbor_decref takes the address of the pointer and drops one reference, so each Item owns
    // exactly one libcbor reference and the item is freed when its count reaches zero.
    void operator()(cbor_item_t* p) const { cbor_decref(&p); }
};
using Item = std::unique_ptr<cbor_item_t, ItemRef>;

// cbor_serialize_alloc mallocs the buffer and returns the number of bytes used, so only len bytes
// are copied out before the buffer goes back to std::free; a zero length gives empty Bytes.
Bytes serialize(const cbor_item_t* item) {
    unsigned char* buf = nullptr;
    size_t cap = 0;
    const size_t len = cbor_serialize_alloc(item, &buf, &cap);
    Bytes out(buf, buf + len);
    std::free(buf);
    return out;
}

// Picks the narrowest libcbor builder that holds the argument so libcbor writes the shortest head,
// as the model's encoder must. For example, arg 300 exceeds 0xFF but not 0xFFFF, so it takes the
// 16-bit builder. For negatives the stored argument is passed unchanged, and from_lib reads it
// back the same way.
cbor_item_t* int_item(const Int& n) {
    const uint64_t a = n.arg;
    if (a <= 0xFF)
        return n.negative ? cbor_build_negint8(uint8_t(a)) : cbor_build_uint8(uint8_t(a));
    if (a <= 0xFFFF)
        return n.negative ? cbor_build_negint16(uint16_t(a)) : cbor_build_uint16(uint16_t(a));
    if (a <= 0xFFFFFFFF)
        return n.negative ? cbor_build_negint32(uint32_t(a)) : cbor_build_uint32(uint32_t(a));
    return n.negative ? cbor_build_negint64(a) : cbor_build_uint64(a);
}

// Declared ahead because map_item and to_lib call each other for nested values.
Item to_lib(const Value& v);

// Builds the canonical map by sorting entries on libcbor's own encoding of each key: first by the
// first byte, then by encoded length, then bytewise. For example, "b" (61 62) sorts before "aa"
// (62 61 61) because 0x61 < 0x62, and 5 (05) sorts before 24 (18 18).
cbor_item_t* map_item(const Map& m) {
    struct Entry {
        Bytes sort_key;
        Item key, value;
    };
    std::vector<Entry> entries;
    for (const auto& [k, val] : m) {
        Item key = to_lib(k);
        Bytes enc = serialize(key.get());
        entries.push_back({std::move(enc), std::move(key), to_lib(val)});
    }
    // sort_key[0] can be read because every CBOR encoding has at least one head byte.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.sort_key[0] != b.sort_key[0]) return a.sort_key[0] < b.sort_key[0];
        if (a.sort_key.size() != b.sort_key.size()) return a.sort_key.size() < b.sort_key.size();
        return a.sort_key < b.sort_key;
    });
    // Entries are added in sorted order into a definite map of exactly entries.size() pairs.
    // release() gives up the unique_ptr's reference and cbor_move hands it to the map, which
    // leaves the map as the only owner of each key and value.
    cbor_item_t* map = cbor_new_definite_map(entries.size());
    for (auto& e : entries)
        cbor_map_add(map, cbor_pair{cbor_move(e.key.release()), cbor_move(e.value.release())});
    return map;
}

Item to_lib(const Value& v) {
    // A one-byte dummy gives cbor_build_bytestring a non-null pointer for an empty string; with
    // length zero none of it is copied.
    static const unsigned char none = 0;
    switch (v.kind()) {
    case Value::Kind::Int: return Item(int_item(v.as_integer()));
    case Value::Kind::Bytes: {
        const Bytes& b = v.as_bytes();
        return Item(cbor_build_bytestring(b.empty() ? &none : b.data(), b.size()));
    }
    case Value::Kind::Text: return Item(cbor_build_stringn(v.as_text().data(), v.as_text().size()));
    case Value::Kind::Array: {
        cbor_item_t* a = cbor_new_definite_array(v.as_array().size());
        // Each converted element is moved into the array, so the array holds the only reference to
        // it.
        for (const auto& e : v.as_array()) cbor_array_push(a, cbor_move(to_lib(e).release()));
        return Item(a);
    }
    case Value::Kind::Map: return Item(map_item(v.as_map()));
    case Value::Kind::Bool: return Item(cbor_build_bool(v.as_bool()));
    // Undefined has no mapping here and falls through to the throw; the generator never produces
    // it.
    case Value::Kind::Undefined: break;
    }
    throw std::logic_error("value outside the model");
}

// Converts libcbor's decoded tree back into the model. Map pairs keep libcbor's order, so results
// are compared only after normalized.
Value from_lib(const cbor_item_t* it) {
    switch (cbor_typeof(it)) {
    // cbor_get_int widens the argument to 64 bits whatever its head width, so the Int keeps only
    // the sign and the argument.
    case CBOR_TYPE_UINT: return Value(Int{false, cbor_get_int(it)});
    case CBOR_TYPE_NEGINT: return Value(Int{true, cbor_get_int(it)});
    case CBOR_TYPE_BYTESTRING:
        return Value(Bytes(cbor_bytestring_handle(it),
                           cbor_bytestring_handle(it) + cbor_bytestring_length(it)));
    case CBOR_TYPE_STRING:
        return Value(std::string(reinterpret_cast<const char*>(cbor_string_handle(it)),
                                 cbor_string_length(it)));
    case CBOR_TYPE_ARRAY: {
        Array a;
        for (size_t i = 0; i < cbor_array_size(it); ++i)
            a.push_back(from_lib(cbor_array_handle(it)[i]));
        return Value(std::move(a));
    }
    case CBOR_TYPE_MAP: {
        Map m;
        for (size_t i = 0; i < cbor_map_size(it); ++i)
            m.emplace_back(from_lib(cbor_map_handle(it)[i].key),
                           from_lib(cbor_map_handle(it)[i].value));
        return Value(std::move(m));
    }
    case CBOR_TYPE_FLOAT_CTRL:
        // Floats and simple values other than booleans fall through to the throw.
        if (cbor_is_bool(it)) return Value(cbor_get_bool(it));
        break;
    default: break;
    }
    throw std::logic_error("libcbor item outside the model");
}

// The value with every map's entries in one fixed order, so that maps compare as sets.
Value normalized(const Value& v) {
    // Arrays keep their order; only the maps inside them are reordered.
    if (v.is_array()) {
        Array a;
        for (const auto& e : v.as_array()) a.push_back(normalized(e));
        return Value(std::move(a));
    }
    // Scalars come back unchanged.
    if (!v.is_map()) return v;
    Map m;
    // Keys are left as they are and only values are normalized; key() produces only scalars.
    for (const auto& [k, e] : v.as_map()) m.emplace_back(k, normalized(e));
    // Sorting the pairs orders them by key first, so with unique keys two maps with the same
    // entries end up identical whatever their insertion order.
    std::sort(m.begin(), m.end());
    return Value(std::move(m));
}

// Random values of the model: integers of every head width and sign, byte and text strings
// (with multi-byte UTF-8), booleans, arrays and maps with unique keys of every key kind.
class Generator {
public:
    // A fixed seed replays the same sequence on every run, so a failing value number can be
    // reproduced.
    explicit Generator(uint64_t seed) : rng_(seed) {}

    // Below depth 3 all six kinds are possible; from depth 3 only the four scalar kinds are, so
    // containers nest at most three levels.
    Value any(int depth) {
        switch (pick(depth < 3 ? 6 : 4)) {
        case 0: return integer();
        case 1: return bytes();
        case 2: return text();
        case 3: return Value(pick(2) == 1);
        case 4: {
            Array a;
            // Zero to five elements, so empty arrays are included.
            for (size_t n = pick(6); n > 0; --n) a.push_back(any(depth + 1));
            return Value(std::move(a));
        }
        default: {
            Map m;
            // Up to six attempts; a key that is already present is skipped, so the map can end up
            // with fewer entries.
            for (size_t n = pick(7); n > 0; --n) {
                Value k = key();
                if (std::none_of(m.begin(), m.end(), [&](const auto& e) { return e.first == k; }))
                    m.emplace_back(std::move(k), any(depth + 1));
            }
            return Value(std::move(m));
        }
        }
    }

private:
    // Uniform over 0..n-1; every caller passes a constant n of at least 2.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    Value integer() {
        // A width class is picked first and a value is then drawn up to that limit, so each head
        // width gets about a fifth of the draws. A single uniform draw over the full 64-bit range
        // would almost always need eight bytes.
        static const uint64_t limits[] = {23, 0xFF, 0xFFFF, 0xFFFFFFFF, UINT64_MAX};
        const uint64_t arg = std::uniform_int_distribution<uint64_t>(0, limits[pick(5)])(rng_);
        // The sign is independent of the argument, so a negative with argument UINT64_MAX also
        // occurs.
        return Value(Int{pick(2) == 1, arg});
    }

    Value bytes() {
        // One string in eight has 256 to 555 bytes and so needs a two-byte length head. The rest
        // have 0 to 29 bytes, which covers both inline lengths and one-byte lengths (24 to 29).
        Bytes b(pick(8) == 0 ? 256 + pick(300) : pick(30));
        // rng_() yields 64 bits and the cast keeps the low byte.
        for (auto& x : b) x = static_cast<uint8_t>(rng_());
        return Value(std::move(b));
    }

    Value text() {
        // The pieces are one to four bytes long. At most eleven are joined, so a text is at most
        // 99 bytes and needs at most a one-byte length head.
        static const char* const pieces[] = {
            "a", "Z", "0", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "rk", "clientPin"};
        std::string s;
        for (size_t n = pick(12); n > 0; --n) s += pieces[pick(9)];
        return Value(std::move(s));
    }

    // Single-byte byte-string keys take only four values (0 to 3), so duplicate keys come up often
    // and exercise the uniqueness check.
    Value key() {
        switch (pick(4)) {
        case 0: return integer();
        case 1: return text();
        case 2: return Value(Bytes{static_cast<uint8_t>(pick(4))});
        default: return Value(pick(2) == 1);
        }
    }

    std::mt19937_64 rng_;
};

// For each value: our encoding must match libcbor's bytes, our decoder must read libcbor's bytes
// back to the value, and libcbor must load our bytes to the same value. Maps are compared through
// normalized because decoding yields canonical order while v keeps insertion order.
TEST(LibcborPeer, RandomValuesAgreeInBothDirections) {
    Generator gen(20261214);
    for (int i = 0; i < 3000; ++i) {
        const Value v = gen.any(0);
        const Bytes ours = encode(v);
        const Item lib_item = to_lib(v);
        const Bytes theirs = serialize(lib_item.get());
        ASSERT_EQ(ours, theirs) << "value #" << i << ": " << v.to_string();
        ASSERT_EQ(normalized(decode(theirs)), normalized(v)) << "value #" << i;
        // cbor_load reports its status and the count of bytes consumed through res.
        cbor_load_result res{};
        Item loaded(cbor_load(ours.data(), ours.size(), &res));
        ASSERT_EQ(res.error.code, CBOR_ERR_NONE) << "value #" << i;
        // Consuming exactly the whole buffer rules out trailing bytes that libcbor ignored.
        ASSERT_EQ(res.read, ours.size());
        ASSERT_EQ(normalized(from_lib(loaded.get())), normalized(v)) << "value #" << i;
    }
}

}  // namespace
