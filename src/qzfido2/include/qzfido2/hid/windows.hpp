// Windows HID backend: finds FIDO devices through SetupAPI and the Hid library and talks to
// them through file handles. The logic here is written against WinApi, the few system calls
// it makes; the real WinApi is built on Windows only (hid/windows_system.cpp), and tests put a
// fake in its place.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qzfido2/hid.hpp"

namespace qzfido2::hid::os_windows {

/// An opaque system handle (a HANDLE, an HDEVINFO or preparsed data) as an integer.
using Handle = std::uintptr_t;
/// INVALID_HANDLE_VALUE.
inline constexpr Handle INVALID_HANDLE = ~Handle{0};

// The system constants the backend uses, named after the system's own with WIN_ in front
// (the system headers make those names macros).
inline constexpr uint32_t WIN_DIGCF_PRESENT = 0x02;
inline constexpr uint32_t WIN_DIGCF_DEVICEINTERFACE = 0x10;
inline constexpr uint32_t WIN_GENERIC_READ = 0x80000000;
inline constexpr uint32_t WIN_GENERIC_WRITE = 0x40000000;
inline constexpr uint32_t WIN_FILE_SHARE_READ = 1;
inline constexpr uint32_t WIN_FILE_SHARE_WRITE = 2;
inline constexpr uint32_t WIN_OPEN_EXISTING = 3;
inline constexpr uint32_t WIN_HIDP_STATUS_SUCCESS = 0x00110000;
/// Wide characters asked for by HidD_GetProductString and HidD_GetSerialNumberString.
inline constexpr size_t STRING_CHARS = 128;

/// The fields of HIDP_CAPS the backend reads.
struct HidCaps {
    uint16_t usage = 0;                      ///< top-level collection usage
    uint16_t usage_page = 0;                 ///< top-level collection usage page
    uint16_t input_report_byte_length = 0;   ///< input report length with its report-ID byte
    uint16_t output_report_byte_length = 0;  ///< output report length with its report-ID byte
};

/// The fields of HIDD_ATTRIBUTES the backend reads.
struct HidAttributes {
    uint16_t vendor_id = 0;   ///< USB vendor ID
    uint16_t product_id = 0;  ///< USB product ID
};

/// The bytes of one SP_DEVICE_INTERFACE_DATA, kept opaque (its layout is the system's).
struct InterfaceData {
    std::array<unsigned char, 32> raw{};  ///< large enough on every Windows architecture
};

/// How an overlapped ReadFile ended.
enum class ReadOutcome {
    DONE,       ///< completed; the byte count is valid
    TIMED_OUT,  ///< nothing arrived in time (the read was cancelled, nothing lost)
    FAILED,     ///< failed; get_last_error() says why
};

/// The system calls of the Windows backend (SetupAPI, Hid, Kernel32). Calls that fail
/// leave their reason for get_last_error(), as the system does.
class WinApi {
public:
    virtual ~WinApi() = default;
    /// HidD_GetHidGuid, then SetupDiGetClassDevsA(guid, NULL, NULL, flags).
    virtual Handle setup_di_get_class_devs(uint32_t flags) = 0;
    /// SetupDiEnumDeviceInterfaces(set, NULL, HID guid, index, &data); false when none is left.
    virtual bool setup_di_enum_device_interfaces(Handle set, uint32_t index,
                                                 InterfaceData& data) = 0;
    /// SetupDiGetDeviceInterfaceDetailA with no buffer: stores the size it needs.
    virtual bool setup_di_get_device_interface_detail_size(Handle set, const InterfaceData& data,
                                                           uint32_t& required) = 0;
    /// SetupDiGetDeviceInterfaceDetailA with a buffer of `size` bytes (cbSize set to the size
    /// of the system's SP_DEVICE_INTERFACE_DETAIL_DATA_A); stores the text at DevicePath.
    virtual bool setup_di_get_device_interface_detail(Handle set, const InterfaceData& data,
                                                      uint32_t size, std::string& path) = 0;
    /// SetupDiDestroyDeviceInfoList.
    virtual void setup_di_destroy_device_info_list(Handle set) = 0;
    /// CreateFileA(path, access, share, NULL, disposition, overlapped ? FILE_FLAG_OVERLAPPED
    /// : 0, NULL).
    virtual Handle create_file(const std::string& path, uint32_t access, uint32_t share,
                               uint32_t disposition, bool overlapped) = 0;
    /// CloseHandle.
    virtual void close_handle(Handle handle) = 0;
    /// HidD_GetPreparsedData.
    virtual bool hidd_get_preparsed_data(Handle device, Handle& preparsed) = 0;
    /// HidD_FreePreparsedData.
    virtual void hidd_free_preparsed_data(Handle preparsed) = 0;
    /// HidP_GetCaps; returns the HIDP status.
    virtual uint32_t hidp_get_caps(Handle preparsed, HidCaps& caps) = 0;
    /// HidD_GetAttributes.
    virtual bool hidd_get_attributes(Handle device, HidAttributes& attributes) = 0;
    /// HidD_GetProductString into `buffer` (its size in bytes passed to the system).
    virtual bool hidd_get_product_string(Handle device, std::span<char16_t> buffer) = 0;
    /// HidD_GetSerialNumberString into `buffer`.
    virtual bool hidd_get_serial_number_string(Handle device, std::span<char16_t> buffer) = 0;
    /// WriteFile of all of `data` (waiting for an overlapped write to end); stores the count.
    virtual bool write_file(Handle device, std::span<const uint8_t> data, uint32_t& written) = 0;
    /// An overlapped ReadFile into `buffer` that waits at most `timeout` (negative: without
    /// limit) and cancels the read when it runs out; stores the count.
    virtual ReadOutcome read_file(Handle device, std::span<uint8_t> buffer,
                                  std::chrono::milliseconds timeout, uint32_t& got) = 0;
    /// GetLastError.
    virtual uint32_t get_last_error() = 0;
};

/// The real system calls; defined in Windows builds only.
WinApi& system_api();

/// Thrown by get_descriptor for a HID device that is no FIDO authenticator.
class NotCtapDevice : public std::runtime_error {
public:
    NotCtapDevice() : std::runtime_error("Not a CTAP device") {}
};

/// UTF-8 of a UTF-16 text that ends at its first zero character or at the end of `text`;
/// absent when it is empty or holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

/// A device-interface path handle with report-ID 0 framing: each write is 0x00 and the packet,
/// each read one full report whose first byte (the report ID) is dropped.
class WinCtapHidConnection : public CtapHidConnection {
public:
    /// Opens descriptor.path for overlapped reading and writing; throws std::system_error.
    WinCtapHidConnection(WinApi& api, const HidDescriptor& descriptor);
    ~WinCtapHidConnection() override;
    WinCtapHidConnection(const WinCtapHidConnection&) = delete;
    WinCtapHidConnection& operator=(const WinCtapHidConnection&) = delete;

    /// One input report, or std::nullopt when none came within `timeout`.
    std::optional<Bytes> read_packet(std::chrono::milliseconds timeout) override;
    void write_packet(std::span<const uint8_t> packet) override;
    void close() override;

private:
    WinApi& api_;                     ///< the system calls
    Handle handle_ = INVALID_HANDLE;  ///< the open device, INVALID_HANDLE once closed
    size_t report_size_in_;           ///< input report size without the report-ID byte
};

/// Every FIDO HID device present, in SetupAPI's order (other HID devices are skipped).
std::vector<HidDescriptor> list_descriptors(WinApi& api);
/// The descriptor of the device at `path`; throws NotCtapDevice for other HID devices and
/// std::system_error for system failures.
HidDescriptor get_descriptor(WinApi& api, const std::string& path);
/// Opens a connection to the device.
std::unique_ptr<WinCtapHidConnection> open_connection(WinApi& api, const HidDescriptor& d);

/// The three operations over one WinApi.
class WindowsBackend : public Backend {
public:
    explicit WindowsBackend(WinApi& api) : api_(api) {}
    std::vector<HidDescriptor> list_descriptors() override {
        return os_windows::list_descriptors(api_);
    }
    HidDescriptor get_descriptor(const std::string& path) override {
        return os_windows::get_descriptor(api_, path);
    }
    std::unique_ptr<CtapHidConnection> open_connection(const HidDescriptor& d) override {
        return os_windows::open_connection(api_, d);
    }

private:
    WinApi& api_;  ///< the system calls
};

}  // namespace qzfido2::hid::os_windows
