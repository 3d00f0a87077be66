// CTAPHID (CTAP 2.1 §11.2): command codes, capabilities, the HID authenticator device and
// the platform backend that finds and opens such devices.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qzfido2/ctap.hpp"
#include "qzfido2/hid/base.hpp"

namespace qzfido2::hid {

/// CTAPHID command codes (without the initialisation-packet bit).
enum class CTAPHID : uint8_t {
    PING = 0x01,
    MSG = 0x03,
    LOCK = 0x04,
    INIT = 0x06,
    WINK = 0x08,
    CBOR = 0x10,
    CANCEL = 0x11,
    KEEPALIVE = 0x3B,
    ERROR = 0x3F,
    VENDOR_FIRST = 0x40,
};
/// Bit OR-ed into the command byte of an initialisation packet.
inline constexpr uint8_t TYPE_INIT = 0x80;

/// Bits of the capabilities byte returned by CTAPHID_INIT.
enum class CAPABILITY : uint8_t { WINK = 0x01, LOCK = 0x02, CBOR = 0x04, NMSG = 0x08 };
/// True when `flag` is set in `flags`.
constexpr bool supported(CAPABILITY flag, uint8_t flags) {
    return (flags & static_cast<uint8_t>(flag)) != 0;
}

/// Finds and opens FIDO HID devices on one platform.
class Backend {
public:
    virtual ~Backend() = default;
    /// Every FIDO HID device present, in the platform's order.
    virtual std::vector<HidDescriptor> list_descriptors() = 0;
    /// The descriptor of the device at `path`; throws when it is no FIDO device or cannot be read.
    virtual HidDescriptor get_descriptor(const std::string& path) = 0;
    /// Opens a packet connection to the device.
    virtual std::unique_ptr<CtapHidConnection> open_connection(const HidDescriptor& descriptor) = 0;
};

/// The backend in use: the platform's own unless replaced by set_backend().
Backend& backend();
/// Replaces the backend (e.g. with an in-process authenticator); nullptr restores the platform's.
void set_backend(std::shared_ptr<Backend> replacement);

/// A FIDO authenticator over CTAPHID. The constructor performs the INIT handshake.
class CtapHidDevice : public CtapDevice {
public:
    /// Longest silence (no packet at all, keep-alives included) a call waits by default.
    static constexpr std::chrono::milliseconds DEFAULT_RESPONSE_TIMEOUT{30000};

    /// Takes the connection and allocates a channel (CTAPHID_INIT); throws "Wrong nonce" etc.
    CtapHidDevice(HidDescriptor descriptor, std::unique_ptr<CtapHidConnection> connection,
                  std::chrono::milliseconds response_timeout = DEFAULT_RESPONSE_TIMEOUT);
    ~CtapHidDevice() override;
    CtapHidDevice(const CtapHidDevice&) = delete;
    CtapHidDevice& operator=(const CtapHidDevice&) = delete;

    /// Sends one CTAPHID message and returns the response payload (see CtapDevice::call).
    /// Packets of other channels are skipped. Throws CtapError for ERROR frames and for an
    /// answer to another command (INVALID_COMMAND), std::runtime_error for "Wrong sequence
    /// number", a payload over 65535 bytes, or when no packet of our channel arrives within
    /// the response time-out.
    Bytes call(uint8_t cmd, std::span<const uint8_t> data = {}, const Event* event = nullptr,
               const KeepAliveCallback& on_keepalive = {}) override;
    /// Same with a CTAPHID command name.
    Bytes call(CTAPHID cmd, std::span<const uint8_t> data = {}, const Event* event = nullptr,
               const KeepAliveCallback& on_keepalive = {}) {
        return call(static_cast<uint8_t>(cmd), data, event, on_keepalive);
    }

    /// CTAPHID_WINK.
    void wink();
    /// CTAPHID_PING; returns the echoed bytes (default payload "Hello FIDO").
    Bytes ping(std::span<const uint8_t> msg);
    Bytes ping();
    /// CTAPHID_LOCK for `lock_time` seconds (0 releases).
    void lock(uint8_t lock_time = 10);
    /// Closes the connection once; later calls do nothing.
    void close() override;

    const HidDescriptor& descriptor() const { return descriptor_; }
    /// CTAPHID protocol version from INIT.
    uint8_t version() const { return version_; }
    /// Device version (major, minor, build) from INIT.
    std::array<uint8_t, 3> device_version() const { return device_version_; }
    /// Capabilities byte from INIT (see CAPABILITY).
    uint8_t capabilities() const { return capabilities_; }
    /// The channel allocated by INIT.
    uint32_t channel_id() const { return channel_id_; }
    const std::optional<std::string>& product_name() const { return descriptor_.product_name; }
    const std::optional<std::string>& serial_number() const { return descriptor_.serial_number; }
    /// "CtapHidDevice(<path>)".
    std::string to_string() const;

    /// Longest silence a call tolerates before failing (keep-alives restart it; 0 waits forever).
    std::chrono::milliseconds response_timeout() const { return response_timeout_; }
    void set_response_timeout(std::chrono::milliseconds t) { response_timeout_ = t; }
    /// Longest a call may go on receiving keep-alives before it is cancelled and fails
    /// (0, the default: keep-alives may go on for ever).
    std::chrono::milliseconds call_limit() const { return call_limit_; }
    void set_call_limit(std::chrono::milliseconds t) { call_limit_ = t; }

    /// A device for every descriptor of the backend, each opened and initialised. An INIT
    /// failure ends the listing with that failure.
    static std::vector<std::unique_ptr<CtapHidDevice>> list_devices();

private:
    void send_frames(uint8_t cmd, std::span<const uint8_t> data);
    void send_cancel();
    Bytes receive(uint8_t cmd, const Event* event, const KeepAliveCallback& on_keepalive);
    Bytes read_one(const Event* event, std::chrono::steady_clock::time_point deadline);
    [[noreturn]] void throw_no_answer() const;

    HidDescriptor descriptor_;                       ///< identity and report sizes
    std::unique_ptr<CtapHidConnection> connection_;  ///< the packet pipe
    uint32_t channel_id_ = 0xFFFFFFFF;               ///< broadcast until INIT allocates one
    uint8_t version_ = 0;                            ///< CTAPHID protocol version
    std::array<uint8_t, 3> device_version_{};        ///< major, minor, build
    uint8_t capabilities_ = 0;                       ///< CAPABILITY bits
    std::chrono::milliseconds response_timeout_;     ///< longest silence tolerated (<= 0: none)
    std::chrono::milliseconds call_limit_{0};        ///< longest keep-alive wait (<= 0: none)
    bool closed_ = false;                            ///< close() already ran
};

/// Same as CtapHidDevice::list_devices().
std::vector<std::unique_ptr<CtapHidDevice>> list_devices();
/// Opens the device at `path` through the backend.
std::unique_ptr<CtapHidDevice> open_device(const std::string& path);

}  // namespace qzfido2::hid
