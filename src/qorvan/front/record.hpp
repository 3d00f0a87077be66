// Result records: the value type every command prints, its one-line text notation,
// and the status-word / result-code enumeration `SW` with its message table.
//
//   qorvan::Record rec = qorvan::SW::get_info(0x6A82);   // {'SW': '6A82', 'INFO': ...}
//   rec["DATA"] = qorvan::Map{{"APPSTATE", 1}};
//   qorvan::echo(rec);                                    // qorvan/front/output.hpp
//   qorvan::repr(rec) == "{'SW': '6A82', 'INFO': 'Application not found.', 'DATA': ...}"
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qorvan {

using Bytes = std::vector<std::uint8_t>;

class Value;

/// The absent value; prints as None.
struct None {
    bool operator==(const None&) const = default;
};

/// A value printed as its text, without quotes: the debug form of an enumeration member
/// (<FEEDBACK.FP_GOOD: 0>) or a structure's own text form.
struct Verbatim {
    std::string text;  ///< printed as it stands
    bool operator==(const Verbatim&) const = default;
};

/// A list of values; prints as [a, b].
using List = std::vector<Value>;

/// A tuple of values; prints as (a, b) and (a,) for one item.
struct Tuple {
    std::vector<Value> items;  ///< the items in order
    bool operator==(const Tuple&) const;
};

/// An insertion-ordered map. Storing a key again changes its value and keeps its place.
/// Keys are usually text, but any value may serve as a key (e.g. integer tags).
class Map {
public:
    Map() = default;
    Map(std::initializer_list<std::pair<Value, Value>> entries);

    /// The value under `key`; inserts the absent value at the end when the key is new.
    Value& operator[](const Value& key);
    /// The value under `key`; throws std::out_of_range when absent.
    const Value& at(const Value& key) const;
    Value& at(const Value& key);
    /// Stores `value` under `key` (keeps the key's place when it exists).
    void set(const Value& key, Value value);
    /// Stores every entry of `other`, in its order (existing keys keep their place).
    void update(const Map& other);
    bool contains(const Value& key) const;
    /// Removes `key`; returns false when it was absent.
    bool erase(const Value& key);
    std::size_t size() const;
    bool empty() const;
    /// Keys and values in insertion order (same length, same order).
    const std::vector<Value>& keys() const { return keys_; }
    const std::vector<Value>& values() const { return values_; }
    bool operator==(const Map& other) const;

private:
    std::ptrdiff_t find(const Value& key) const;
    std::vector<Value> keys_;    ///< keys in insertion order
    std::vector<Value> values_;  ///< values, parallel to keys_
};

/// A result record: a map from text keys ("SW", "INFO", "DATA") to values.
using Record = Map;

/// One value of a record: absent value, truth value, integer, text (UTF-8), byte string,
/// list, tuple, map or verbatim text.
class Value {
public:
    using Variant =
        std::variant<None, bool, std::int64_t, std::string, Bytes, List, Tuple, Map, Verbatim>;

    Value() : v_(None{}) {}
    Value(None) : v_(None{}) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(std::int64_t{i}) {}
    Value(long i) : v_(std::int64_t{i}) {}
    Value(long long i) : v_(std::int64_t{i}) {}
    Value(unsigned i) : v_(std::int64_t{i}) {}
    Value(unsigned long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned long long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Bytes b) : v_(std::move(b)) {}
    Value(List l) : v_(std::move(l)) {}
    Value(Tuple t) : v_(std::move(t)) {}
    Value(Map m) : v_(std::move(m)) {}
    Value(Verbatim t) : v_(std::move(t)) {}

    bool is_none() const { return std::holds_alternative<None>(v_); }
    bool is_bool() const { return std::holds_alternative<bool>(v_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_text() const { return std::holds_alternative<std::string>(v_); }
    bool is_bytes() const { return std::holds_alternative<Bytes>(v_); }
    bool is_list() const { return std::holds_alternative<List>(v_); }
    bool is_tuple() const { return std::holds_alternative<Tuple>(v_); }
    bool is_map() const { return std::holds_alternative<Map>(v_); }
    bool is_verbatim() const { return std::holds_alternative<Verbatim>(v_); }

    /// Typed access; throws std::bad_variant_access on a kind mismatch.
    bool as_bool() const { return std::get<bool>(v_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
    const std::string& as_text() const { return std::get<std::string>(v_); }
    const Bytes& as_bytes() const { return std::get<Bytes>(v_); }
    const List& as_list() const { return std::get<List>(v_); }
    List& as_list() { return std::get<List>(v_); }
    const Tuple& as_tuple() const { return std::get<Tuple>(v_); }
    const Map& as_map() const { return std::get<Map>(v_); }
    Map& as_map() { return std::get<Map>(v_); }

    /// Map entry access (the value must be a map).
    Value& operator[](const Value& key) { return as_map()[key]; }

    const Variant& variant() const { return v_; }
    bool operator==(const Value& other) const { return v_ == other.v_; }

private:
    Variant v_;
};

inline std::size_t Map::size() const { return keys_.size(); }
inline bool Map::empty() const { return keys_.empty(); }

/// The one-line text form of a value (the record notation: Python's repr layout).
std::string repr(const Value& value);
std::string repr(const Map& map);
/// Text form of a text value: quoted and escaped.
std::string repr_text(std::string_view utf8);
/// Text form of a byte string: b'...'.
std::string repr_bytes(const Bytes& bytes);

/// Status words, CTAP error codes and the back end's result codes in one value space.
struct SW {
    /// The members, in declaration order (values are ISO 7816 SWs, CTAP codes, result codes).
    enum Code : std::uint32_t {
        MORE_DATA = 0x61,
        NO_INPUT_DATA = 0x6285,
        VERIFY_FAIL_NO_RETRY = 0x63C0,
        VERIFY_FAIL_TWO_RETRY = 0x63C2,
        VERIFY_FAIL_ONE_RETRY = 0x63C1,
        WRONG_LENGTH = 0x6700,
        SECURITY_CONDITION_NOT_SATISFIED = 0x6982,
        AUTH_METHOD_BLOCKED = 0x6983,
        DATA_INVALID = 0x6984,
        CONDITIONS_NOT_SATISFIED = 0x6985,
        COMMAND_NOT_ALLOWED = 0x6986,
        INCORRECT_PARAMETERS = 0x6A80,
        NOT_FOUND = 0x6A82,
        NO_SPACE = 0x6A84,
        INCORRECT_P1_P2 = 0x6A86,
        REFERENCED_DATA = 0x6A88,
        INVALID_INSTRUCTION = 0x6D00,
        INVALID_CLASS = 0x6E00,
        COMMAND_ABORTED = 0x6F00,
        MEMORY_ERROR = 0x6581,
        NO_INFORMATION = 0x6200,
        OK = 0x9000,
        ERR_CUSTOMER = 0x80900000,
        ERR_DEVICE_NONE = 0x80900001,
        ERR_DEVICE_SUCCESS = 0x80900002,
        ERR_DEVICE_MULTIPLE = 0x80900003,
        CTAP1_ERR_SUCCESS = 0x00,
        CTAP1_ERR_INVALID_COMMAND = 0x01,
        CTAP1_ERR_INVALID_PARAMETER = 0x02,
        CTAP1_ERR_INVALID_LENGTH = 0x03,
        CTAP1_ERR_INVALID_SEQ = 0x04,
        CTAP1_ERR_TIMEOUT = 0x05,
        CTAP1_ERR_CHANNEL_BUSY = 0x06,
        CTAP1_ERR_LOCK_REQUIRED = 0x0A,
        CTAP1_ERR_INVALID_CHANNEL = 0x0B,
        CTAP2_ERR_CBOR_PARSING = 0x10,
        CTAP2_ERR_CBOR_UNEXPECTED_TYPE = 0x11,
        CTAP2_ERR_INVALID_CBOR = 0x12,
        CTAP2_ERR_INVALID_CBOR_TYPE = 0x13,
        CTAP2_ERR_MISSING_PARAMETER = 0x14,
        CTAP2_ERR_LIMIT_EXCEEDED = 0x15,
        CTAP2_ERR_UNSUPPORTED_EXTENSION = 0x16,
        CTAP2_ERR_TOO_MANY_ELEMENTS = 0x17,
        CTAP2_ERR_EXTENSION_NOT_SUPPORTED = 0x18,
        CTAP2_ERR_CREDENTIAL_EXCLUDED = 0x19,
        CTAP2_ERR_PROCESSING = 0x21,
        CTAP2_ERR_INVALID_CREDENTIAL = 0x22,
        CTAP2_ERR_USER_ACTION_PENDING = 0x23,
        CTAP2_ERR_OPERATION_PENDING = 0x24,
        CTAP2_ERR_NO_OPERATIONS = 0x25,
        CTAP2_ERR_UNSUPPORTED_ALGORITHM = 0x26,
        CTAP2_ERR_OPERATION_DENIED = 0x27,
        CTAP2_ERR_KEY_STORE_FULL = 0x28,
        CTAP2_ERR_NOT_BUSY = 0x29,
        CTAP2_ERR_NO_OPERATION_PENDING = 0x2A,
        CTAP2_ERR_UNSUPPORTED_OPTION = 0x2B,
        CTAP2_ERR_INVALID_OPTION = 0x2C,
        CTAP2_ERR_KEEPALIVE_CANCEL = 0x2D,
        CTAP2_ERR_NO_CREDENTIALS = 0x2E,
        CTAP2_ERR_USER_ACTION_TIMEOUT = 0x2F,
        CTAP2_ERR_NOT_ALLOWED = 0x30,
        CTAP2_ERR_PIN_INVALID = 0x31,
        CTAP2_ERR_PIN_BLOCKED = 0x32,
        CTAP2_ERR_PIN_AUTH_INVALID = 0x33,
        CTAP2_ERR_PIN_AUTH_BLOCKED = 0x34,
        CTAP2_ERR_PIN_NOT_SET = 0x35,
        CTAP2_ERR_PIN_REQUIRED = 0x36,
        CTAP2_ERR_PIN_POLICY_VIOLATION = 0x37,
        CTAP2_ERR_PIN_TOKEN_EXPIRED = 0x38,
        CTAP2_ERR_REQUEST_TOO_LARGE = 0x39,
        CTAP2_ERR_ACTION_TIMEOUT = 0x3A,
        CTAP2_ERR_UP_REQUIRED = 0x3B,
        CTAP1_ERR_OTHER = 0x7F,
        CTAP2_ERR_SPEC_LAST = 0xDF,
        CTAP2_ERR_EXTENSION_FIRST = 0xE0,
        CTAP2_ERR_EXTENSION_LAST = 0xEF,
        CTAP2_ERR_VENDOR_FIRST = 0xF0,
        CTAP2_ERR_VENDOR_LAST = 0xFF,
    };

    /// {SW} for 0x9000 and 0; {SW, INFO} with the table's message otherwise.
    static Record get_info(std::int64_t sw);
    /// The table's message for `sw` ("Unknown error." when it has none).
    static std::string message(std::int64_t sw);
    /// `sw` as record text: upper-case hexadecimal without leading zeros.
    static std::string to_text(std::int64_t sw);
    /// True for 0x63C0..0x63CF.
    static bool is_verify_fail(std::int64_t sw);
    /// Tries left: 0 for 0x6983, the low four bits for a verify failure; otherwise throws
    /// std::runtime_error "Cannot read remaining tries from status word: %x".
    static int tries_left(std::int64_t sw);
};

}  // namespace qorvan
