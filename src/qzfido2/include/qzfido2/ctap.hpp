// Transport-neutral pieces of the FIDO2 client: the CTAP status error, keep-alive statuses,
// the cancel event and the abstract authenticator device.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "qzfido2/cbor.hpp"  // Bytes

namespace qzfido2 {

/// Keep-alive status byte of CTAPHID KEEPALIVE (CTAP 2.1 §11.2.9.2.1). Unlisted bytes
/// travel through this type unchanged.
enum class STATUS : uint8_t { PROCESSING = 1, UPNEEDED = 2 };

/// A status code reported by an authenticator or by the CTAPHID layer (CTAP 2.1 §8.2, §11.2.9.1.6).
/// what() is "CTAP error: 0x31 - PIN_INVALID" (or "CTAP error: 0x50 - UNKNOWN").
class CtapError : public std::runtime_error {
public:
    /// The listed status codes. A value of this type may hold any byte; is_listed() tells.
    enum class ERR : uint8_t {
        SUCCESS = 0x00,
        INVALID_COMMAND = 0x01,
        INVALID_PARAMETER = 0x02,
        INVALID_LENGTH = 0x03,
        INVALID_SEQ = 0x04,
        TIMEOUT = 0x05,
        CHANNEL_BUSY = 0x06,
        LOCK_REQUIRED = 0x0A,
        INVALID_CHANNEL = 0x0B,
        CBOR_UNEXPECTED_TYPE = 0x11,
        INVALID_CBOR = 0x12,
        MISSING_PARAMETER = 0x14,
        LIMIT_EXCEEDED = 0x15,
        FP_DATABASE_FULL = 0x17,
        LARGE_BLOB_STORAGE_FULL = 0x18,
        CREDENTIAL_EXCLUDED = 0x19,
        PROCESSING = 0x21,
        INVALID_CREDENTIAL = 0x22,
        USER_ACTION_PENDING = 0x23,
        OPERATION_PENDING = 0x24,
        NO_OPERATIONS = 0x25,
        UNSUPPORTED_ALGORITHM = 0x26,
        OPERATION_DENIED = 0x27,
        KEY_STORE_FULL = 0x28,
        UNSUPPORTED_OPTION = 0x2B,
        INVALID_OPTION = 0x2C,
        KEEPALIVE_CANCEL = 0x2D,
        NO_CREDENTIALS = 0x2E,
        USER_ACTION_TIMEOUT = 0x2F,
        NOT_ALLOWED = 0x30,
        PIN_INVALID = 0x31,
        PIN_BLOCKED = 0x32,
        PIN_AUTH_INVALID = 0x33,
        PIN_AUTH_BLOCKED = 0x34,
        PIN_NOT_SET = 0x35,
        PUAT_REQUIRED = 0x36,
        PIN_POLICY_VIOLATION = 0x37,
        PIN_TOKEN_EXPIRED = 0x38,
        REQUEST_TOO_LARGE = 0x39,
        ACTION_TIMEOUT = 0x3A,
        UP_REQUIRED = 0x3B,
        UV_BLOCKED = 0x3C,
        INTEGRITY_FAILURE = 0x3D,
        INVALID_SUBCOMMAND = 0x3E,
        UV_INVALID = 0x3F,
        UNAUTHORIZED_PERMISSION = 0x40,
        OTHER = 0x7F,
        SPEC_LAST = 0xDF,
        EXTENSION_FIRST = 0xE0,
        EXTENSION_LAST = 0xEF,
        VENDOR_FIRST = 0xF0,
        VENDOR_LAST = 0xFF,
    };

    explicit CtapError(ERR code);
    explicit CtapError(uint8_t code) : CtapError(static_cast<ERR>(code)) {}

    /// The status code (possibly an unlisted byte).
    ERR code() const noexcept { return code_; }
    /// The status code as a number.
    uint8_t value() const noexcept { return static_cast<uint8_t>(code_); }

    /// True when `code` is one of the listed members.
    static bool is_listed(ERR code) noexcept;
    /// Member name ("PIN_INVALID"), or "UNKNOWN" for an unlisted byte.
    static std::string name(ERR code);
    /// Text form: "0x31 - PIN_INVALID", "0x50 - UNKNOWN".
    static std::string code_text(ERR code);
    /// Debug form: "<ERR.PIN_INVALID: 49>", "<ERR.UNKNOWN: 80>".
    static std::string code_repr(ERR code);

private:
    ERR code_;
};

/// A cancellation flag that another thread may set while a call waits for the device.
class Event {
public:
    void set() noexcept { flag_.store(true, std::memory_order_release); }
    void clear() noexcept { flag_.store(false, std::memory_order_release); }
    bool is_set() const noexcept { return flag_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> flag_{false};
};

/// Called with each new keep-alive status while a call waits (unlisted bytes passed as-is).
using KeepAliveCallback = std::function<void(STATUS)>;

/// An authenticator reached over some transport. Destroying it closes it.
class CtapDevice {
public:
    virtual ~CtapDevice() = default;
    /// Sends command `cmd` with `data` and returns the response payload. `event`, when set by
    /// another thread, asks the device to cancel; `on_keepalive` hears keep-alive statuses.
    virtual Bytes call(uint8_t cmd, std::span<const uint8_t> data = {},
                       const Event* event = nullptr,
                       const KeepAliveCallback& on_keepalive = {}) = 0;
    /// Releases the transport; does nothing unless overridden.
    virtual void close() {}
};

}  // namespace qzfido2
