// Strict reading of the simulated key's state file: every field a loader reads must have
// the type it expects, or loading fails with an error naming the field. A field that is
// absent keeps its default (older state files lack fields added later); a field that is
// present with the wrong type, or a number out of range, is never taken as absent.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/codec/hex.hpp"

namespace qz::sim::state_json {

using Json = nlohmann::json;

/// A state file that does not read as a key state; what() names the field.
class StateError : public std::runtime_error {
public:
    explicit StateError(const std::string& what) : std::runtime_error(what) {}
};

/// Prefixes the field path of a StateError thrown by `read`: errors of nested loaders
/// then name the whole path ("applets.otp.slots[0].credentials[1].counter"). Any other
/// exception becomes a StateError with the path and its text.
template <class F>
auto within(const std::string& prefix, F&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const StateError& e) {
        const std::string inner = e.what();
        const bool attached = !inner.empty() && (inner[0] == '[' || inner[0] == ':');
        throw StateError(prefix + (attached ? "" : ".") + inner);
    } catch (const std::exception& e) {  // a loader's own error: the path, then its text
        throw StateError(prefix + ": " + e.what());
    }
}

/// Throws unless `j` is an object; the message attaches to the path `within` gives it.
inline const Json& object(const Json& j) {
    if (!j.is_object()) throw StateError(": expected an object");
    return j;
}

namespace detail {

template <class T>
T convert(const Json& v, const std::string& key) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) throw StateError(key + ": expected true or false");
        return v.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        // Integers only: no floats, no booleans, nothing that would be cut to fit.
        if (v.is_number_unsigned()) {
            const auto n = v.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                throw StateError(key + ": number out of range");
            return static_cast<T>(n);
        }
        if (v.is_number_integer()) {
            const auto n = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (n < 0) throw StateError(key + ": number out of range");
                if (static_cast<std::uint64_t>(n) >
                    static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                    throw StateError(key + ": number out of range");
            } else {
                if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
                    throw StateError(key + ": number out of range");
            }
            return static_cast<T>(n);
        }
        throw StateError(key + ": expected an integer");
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) throw StateError(key + ": expected a text");
        return v.get<std::string>();
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        if (!v.is_array()) throw StateError(key + ": expected a list of texts");
        std::vector<std::string> out;
        for (const auto& e : v) {
            if (!e.is_string()) throw StateError(key + ": expected a list of texts");
            out.push_back(e.get<std::string>());
        }
        return out;
    } else {
        static_assert(sizeof(T) == 0, "no strict reading for this type");
    }
}

}  // namespace detail

/// The field `key` of object `j`, which must be there and have type T.
template <class T>
T required(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) throw StateError(std::string(key) + ": missing");
    return detail::convert<T>(*it, key);
}

/// The field `key` of object `j` when present (and of type T), else `fallback`.
template <class T>
T optional(const Json& j, const char* key, T fallback) {
    auto it = j.find(key);
    if (it == j.end()) return fallback;
    return detail::convert<T>(*it, key);
}

/// Bytes from hexadecimal text (either case); throws naming `key` for anything else.
inline std::vector<std::uint8_t> hex_text(const std::string& s, const std::string& key) {
    auto bytes = qorvan::hex::try_decode(s);
    if (!bytes) throw StateError(key + ": expected hexadecimal text");
    return std::move(*bytes);
}

/// The hexadecimal field `key`, which must be there.
inline std::vector<std::uint8_t> required_hex(const Json& j, const char* key) {
    return hex_text(required<std::string>(j, key), key);
}

/// The hexadecimal field `key` when present, else `fallback`.
inline std::vector<std::uint8_t> optional_hex(const Json& j, const char* key,
                                              std::vector<std::uint8_t> fallback) {
    auto it = j.find(key);
    if (it == j.end()) return fallback;
    return hex_text(detail::convert<std::string>(*it, key), key);
}

/// The object field `key` when present, else nullptr; a non-object is an error.
inline const Json* optional_object(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return nullptr;
    if (!it->is_object()) throw StateError(std::string(key) + ": expected an object");
    return &*it;
}

/// The array field `key` when present, else nullptr; a non-array is an error.
inline const Json* optional_array(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return nullptr;
    if (!it->is_array()) throw StateError(std::string(key) + ": expected a list");
    return &*it;
}

}  // namespace qz::sim::state_json
