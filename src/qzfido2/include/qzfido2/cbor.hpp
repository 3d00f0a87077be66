// CBOR codec for the subset of RFC 8949 that CTAP2 messages use (CTAP 2.1 §8).
// Encoding is always canonical in the CTAP2 sense: shortest heads, definite lengths and
// map keys sorted by (first byte, encoded length, encoded bytes).
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qzfido2 {

/// A byte string, the currency of the whole library.
using Bytes = std::vector<uint8_t>;

}  // namespace qzfido2

namespace qzfido2::cbor {

/// Byte strings (same type as qzfido2::Bytes).
using Bytes = qzfido2::Bytes;

class Value;
/// An array: values in order.
using Array = std::vector<Value>;
/// A map: (key, value) entries in insertion order (decoded maps keep the input order).
using Map = std::vector<std::pair<Value, Value>>;

/// An integer of the CBOR model: -2^64 ... 2^64-1, held as sign + 64-bit argument
/// (the value is `arg` when not negative, -1 - `arg` when negative).
struct Int {
    bool negative = false;  ///< major type 1 when true
    uint64_t arg = 0;       ///< the head's argument
    friend bool operator==(const Int&, const Int&) = default;
    friend auto operator<=>(const Int&, const Int&) = default;
};

/// Thrown for every codec failure (bad input while decoding, unsupported value while encoding).
class CborError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// One CBOR value: integer, byte string, text string, array, map or boolean. A
/// default-constructed value is "undefined": it cannot be encoded.
class Value {
public:
    /// The kinds of the model; `Undefined` only exists for default-constructed values.
    enum class Kind { Undefined, Int, Bytes, Text, Array, Map, Bool };

    Value() = default;
    Value(bool b) : v_(b) {}
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T n) : v_(from_integral(n)) {}
    Value(Int n) : v_(n) {}
    Value(Bytes b) : v_(std::move(b)) {}
    Value(std::span<const uint8_t> b) : v_(Bytes(b.begin(), b.end())) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Map m) : v_(std::move(m)) {}

    /// The integer -1 - n (CBOR major type 1 with argument n).
    static Value negative(uint64_t n) { return Value(Int{true, n}); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_undefined() const { return kind() == Kind::Undefined; }
    bool is_int() const { return kind() == Kind::Int; }
    bool is_bytes() const { return kind() == Kind::Bytes; }
    bool is_text() const { return kind() == Kind::Text; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_map() const { return kind() == Kind::Map; }
    bool is_bool() const { return kind() == Kind::Bool; }

    /// Accessors; each throws CborError when the value is of another kind.
    const Int& as_integer() const;
    /// The integer as int64_t; throws CborError when it does not fit.
    int64_t as_int() const;
    /// The integer as uint64_t; throws CborError when it is negative.
    uint64_t as_uint() const;
    const Bytes& as_bytes() const;
    const std::string& as_text() const;
    const Array& as_array() const;
    Array& as_array();
    const Map& as_map() const;
    Map& as_map();
    bool as_bool() const;

    /// Map lookup: the value stored under `key`, or nullptr (also when this is no map).
    const Value* find(const Value& key) const;
    Value* find(const Value& key);
    bool contains(const Value& key) const { return find(key) != nullptr; }
    /// Map lookup that throws CborError("Missing map key: ...") when the key is absent.
    const Value& at(const Value& key) const;
    /// Map insert: replaces the value of an existing key in place, else appends the entry.
    Value& set(Value key, Value value);

    /// Diagnostic notation (RFC 8949 §8), e.g. {1: h'0102', "up": true, -7: [1, 2]}.
    std::string to_string() const;

    friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }
    /// A strict total order (kind first, then content); for use as a key in ordered containers.
    friend bool operator<(const Value& a, const Value& b);

private:
    template <class T>
    static Int from_integral(T n) {
        if constexpr (std::is_signed_v<T>) {
            if (n < 0) return Int{true, static_cast<uint64_t>(-(n + 1))};
        }
        return Int{false, static_cast<uint64_t>(n)};
    }
    std::variant<std::monostate, Int, Bytes, std::string, Array, Map, bool> v_;
};

/// The canonical encoding of `value`; throws CborError("Unsupported value: ...") for an
/// undefined value anywhere inside it.
Bytes encode(const Value& value);
/// Appends the canonical encoding of `value` to `out`.
void encode_to(const Value& value, Bytes& out);

/// Result of decode_from: the first item and a view of the input bytes after it.
struct Decoded {
    Value value;                    ///< the decoded item
    std::span<const uint8_t> rest;  ///< the untouched remainder (points into the input)
};

/// Decodes the first item of `data` and returns it with the rest of the input.
Decoded decode_from(std::span<const uint8_t> data);
/// Decodes exactly one item; throws CborError("Extraneous data") if bytes are left over.
Value decode(std::span<const uint8_t> data);

/// Deepest nesting of arrays/maps the decoder accepts (CTAP2 messages use at most 4).
inline constexpr int MAX_DEPTH = 32;

}  // namespace qzfido2::cbor
