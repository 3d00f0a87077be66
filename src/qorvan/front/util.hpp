// Helpers every command group uses: the per-command context object, option value types
// and wrappers, the key-resolver hook and bit-flag enumerations. The cross-process lock
// (utils/platform/lock.hpp) and BER-TLV values (utils/codec/tlv.hpp) come with it. (Records and `SW` live in qorvan/front/record.hpp, included here.)
#pragma once

#include <any>
#include <span>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qorvan/front/cli_parser.hpp"
#include "qorvan/front/record.hpp"
#include "utils/codec/secret_bytes.hpp"
#include "utils/codec/tlv.hpp"
#include "utils/platform/lock.hpp"

namespace qorvan {

// ------------------------------------------------------------------ context object

/// The context object of one command invocation (`ctx.obj`): entries are first stored as
/// resolvers and replaced by what they produce when the object is first read.
class QorvanContextObject {
public:
    /// An operation without arguments that produces an entry's object.
    using Resolver = std::function<std::any()>;

    /// Stores `f` under `key`; once resolved, calls `f` at once and stores its result.
    void add_resolver(const std::string& key, Resolver f);
    /// First call only: marks resolved, then runs every stored resolver in insertion order.
    void resolve();
    /// Reads an entry (resolves first). Throws std::out_of_range for an unknown key.
    std::any& operator[](const std::string& key);
    std::any& get(const std::string& key) { return (*this)[key]; }
    /// Writes an entry; before resolution throws std::logic_error
    /// "BUG: Attempted to set item when unresolved.".
    void set(const std::string& key, std::any value);
    /// True when `key` is present and its object is not empty (resolves first).
    bool contains(const std::string& key);
    /// Removes an entry; throws std::out_of_range for an unknown key.
    void erase(const std::string& key);
    /// Number of entries.
    std::size_t size() const { return objects_.size(); }
    /// Keys in insertion order.
    std::vector<std::string> keys() const;
    bool resolved() const { return resolved_; }

private:
    using Slot = std::variant<Resolver, std::any>;
    std::vector<std::pair<std::string, Slot>> objects_;  ///< `_objects`, insertion order
    bool resolved_ = false;                              ///< `_resolved`
};

/// Opens the key of a command group: called by the `dev` resolver with the group's name
/// and the invocation's root context. Returns the opened key (for HID/CCID groups a
/// `qorvan::ApduChannel*`), or throws cli::Exit after printing an error record.
using KeyResolverFactory = std::function<std::any(const std::string& group, cli::Context& ctx)>;
/// Installs the key resolver (done once at start-up by the key transports).
void set_key_resolver_factory(KeyResolverFactory factory);
/// The installed key resolver (an empty function until one is installed).
const KeyResolverFactory& key_resolver_factory();

// ------------------------------------------------------------------ option helpers

/// Wraps a group callback: instead of running, it is registered as a resolver of the
/// current context object and runs when the command body first reads ctx.obj.
cli::Callback click_postpone_execution(cli::Callback f);

/// Choice among upper-case texts; the value is upper-cased before the check.
/// Throws std::invalid_argument "Choice not all uppercase: X" for a bad choice list.
cli::ParamTypePtr UpperCaseChoice(std::vector<std::string> choices);

/// Choice among the member names of an integer enumeration ("_" shown as "-"); the
/// value is the member's integer (std::int64_t).
cli::ParamTypePtr EnumChoice(std::vector<std::pair<std::string, std::int64_t>> members);

/// Wraps a value parser f(ctx, param, value). When the option is not required, no value
/// was given and `invoke_on_missing` is false, f is not called and the value is absent.
/// An exception from f becomes the usage error 'Invalid value for "<name>": <text>'.
cli::ValueCallback click_callback(cli::ValueCallback f, bool invoke_on_missing = false);

/// Touch hook handed to operations that wait for a touch: does nothing, prints nothing.
void prompt_for_touch();

/// Base of an integer enumeration whose members are single bits. `Derived` lists its
/// members in declaration order as `static constexpr E members[]`.
template <class Derived, class E>
struct BitflagEnum {
    /// Members whose bits are set in `flags`, in declaration order.
    static std::vector<E> split(std::uint32_t flags) {
        std::vector<E> out;
        for (E m : Derived::members)
            if (flags & static_cast<std::uint32_t>(m)) out.push_back(m);
        return out;
    }
    /// True when every bit of `check` is set in `flags`.
    static bool has(std::uint32_t flags, std::uint32_t check) { return (flags & check) == check; }
};

namespace util {
/// The USB interfaces a command group may need (qorvan::device has its own TRANSPORT
/// with the one-byte codes sent to the key).
struct TRANSPORT : BitflagEnum<TRANSPORT, std::uint32_t> {
    static constexpr std::uint32_t OTP = 1;                        ///< keyboard interface
    static constexpr std::uint32_t FIDO = 2;                       ///< FIDO HID interface
    static constexpr std::uint32_t CCID = 4;                       ///< smart-card interface
    static constexpr std::uint32_t members[] = {OTP, FIDO, CCID};  ///< declaration order
    /// OTP | FIDO | CCID.
    static constexpr std::uint32_t usb_transports() { return OTP | FIDO | CCID; }
};
}  // namespace util

}  // namespace qorvan
