// macOS HID backend: finds FIDO devices through the IOKit HID manager; a device's path is its
// IORegistry entry ID in decimal. The logic is written against MacApi, the IOKit and
// CoreFoundation calls it makes; the real one is built on macOS only (hid/macos_system.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "qzfido2/hid.hpp"

namespace qzfido2::hid::os_macos {

/// A CoreFoundation object (CFTypeRef) as an integer; 0 is none.
using Ref = std::uintptr_t;
/// An IOKit object (io_service_t); 0 is none.
using Service = uint32_t;

/// Bytes read from a string property.
inline constexpr size_t STRING_BUFFER = 128;
/// Longest single run of the run loop in one read.
inline constexpr std::chrono::milliseconds RUN_LOOP_SLICE{4000};

/// How one run of the run loop ended (CFRunLoopRunResult, plus NO_RUN_LOOP).
enum RunLoopExit : int32_t {
    NO_RUN_LOOP = 0,     ///< the thread has no run loop (nothing was run)
    FINISHED = 1,        ///< kCFRunLoopRunFinished
    STOPPED = 2,         ///< kCFRunLoopRunStopped (the removal callback stops it)
    TIMED_OUT = 3,       ///< kCFRunLoopRunTimedOut
    HANDLED_SOURCE = 4,  ///< kCFRunLoopRunHandledSource
};

/// Receives the input reports of a device.
class ReportSink {
public:
    virtual ~ReportSink() = default;
    /// One input report's bytes (called on the run-loop thread).
    virtual void on_report(std::span<const uint8_t> report) = 0;
};

/// The IOKit and CoreFoundation calls of the macOS backend.
class MacApi {
public:
    virtual ~MacApi() = default;
    /// IOHIDManagerCreate(kCFAllocatorDefault, kIOHIDOptionsTypeNone).
    virtual Ref hid_manager_create() = 0;
    /// IOHIDManagerSetDeviceMatching(manager, NULL): every device.
    virtual void hid_manager_set_device_matching_all(Ref manager) = 0;
    /// IOHIDManagerCopyDevices (a CFSet, released by the caller).
    virtual Ref hid_manager_copy_devices(Ref manager) = 0;
    /// CFSetGetCount and CFSetGetValues: the devices of the set.
    virtual std::vector<Ref> set_values(Ref set) = 0;
    /// CFRelease.
    virtual void cf_release(Ref object) = 0;
    /// CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8).
    virtual Ref cf_string_create(const std::string& text) = 0;
    /// IOHIDDeviceGetProperty (not retained: the device owns it).
    virtual Ref hid_device_get_property(Ref device, Ref key) = 0;
    /// CFGetTypeID.
    virtual uint64_t cf_get_type_id(Ref object) = 0;
    /// CFNumberGetTypeID.
    virtual uint64_t cf_number_type_id() = 0;
    /// CFStringGetTypeID.
    virtual uint64_t cf_string_type_id() = 0;
    /// CFNumberGetValue(number, kCFNumberSInt32Type, &value).
    virtual bool cf_number_get_i32(Ref number, int32_t& value) = 0;
    /// CFStringGetCString(string, buffer, size, kCFStringEncodingUTF8).
    virtual bool cf_string_get_utf8(Ref string, std::span<char> buffer) = 0;
    /// IOHIDDeviceGetService.
    virtual Service hid_device_get_service(Ref device) = 0;
    /// IORegistryEntryGetRegistryEntryID; returns the kern_return_t.
    virtual int32_t registry_entry_get_id(Service service, uint64_t& id) = 0;
    /// IORegistryEntryIDMatching.
    virtual Ref registry_entry_id_matching(uint64_t id) = 0;
    /// IOServiceGetMatchingService on the default main port; consumes `matching`.
    virtual Service service_get_matching_service(Ref matching) = 0;
    /// IOHIDDeviceCreate(kCFAllocatorDefault, service).
    virtual Ref hid_device_create(Service service) = 0;
    /// IOObjectRelease.
    virtual void io_object_release(Service service) = 0;
    /// IOHIDDeviceOpen(device, kIOHIDOptionsTypeNone); returns the IOReturn.
    virtual int32_t hid_device_open(Ref device) = 0;
    /// IOHIDDeviceRegisterInputReportCallback with `buffer`, passing each report to `sink`
    /// (nullptr unregisters).
    virtual void register_input_report_callback(Ref device, std::span<uint8_t> buffer,
                                                ReportSink* sink) = 0;
    /// IOHIDDeviceSetReport(device, kIOHIDReportTypeOutput, 0, packet); returns the IOReturn.
    virtual int32_t hid_device_set_report(Ref device, std::span<const uint8_t> packet) = 0;
    /// On the calling thread: IOHIDDeviceScheduleWithRunLoop on CFRunLoopGetCurrent (none:
    /// NO_RUN_LOOP), a removal callback that stops the run loop, CFRunLoopRunInMode(default
    /// mode, `limit`, returnAfterSourceHandled = true), IOHIDDeviceUnscheduleFromRunLoop.
    virtual int32_t run_loop_once(Ref device, std::chrono::milliseconds limit) = 0;
};

/// The real calls; defined in macOS builds only.
MacApi& system_api();

/// Thrown for a HID device that is no FIDO authenticator.
class NotCtapDevice : public std::runtime_error {
public:
    NotCtapDevice() : std::runtime_error("Not a CTAP device") {}
};

/// A number property: absent when missing; throws "Expected number type, got {type}".
std::optional<int32_t> number_property(MacApi& api, Ref device, const std::string& key);
/// A string property (UTF-8, at most STRING_BUFFER bytes): absent when missing, empty,
/// unreadable or not UTF-8; throws "Expected string type, got {type}".
std::optional<std::string> string_property(MacApi& api, Ref device, const std::string& key);
/// The descriptor of a device of the HID manager; throws NotCtapDevice for other devices.
HidDescriptor describe(MacApi& api, Ref device);
/// The IORegistry entry ID of a path (decimal text of 64 bits); throws
/// std::invalid_argument for anything else.
uint64_t entry_id_of(const std::string& path);

/// IOKit output reports with report ID 0; input reports arrive through a callback onto a
/// queue, and each read runs the device's run loop on a short-lived thread until one comes.
class MacCtapHidConnection : public CtapHidConnection, private ReportSink {
public:
    /// Creates and opens the device of descriptor.path, registering the report callback.
    MacCtapHidConnection(MacApi& api, const HidDescriptor& descriptor);
    ~MacCtapHidConnection() override;
    MacCtapHidConnection(const MacCtapHidConnection&) = delete;
    MacCtapHidConnection& operator=(const MacCtapHidConnection&) = delete;

    /// A queued report, or one received within `timeout` (run-loop runs of at most
    /// RUN_LOOP_SLICE each); std::nullopt after the time-out, "Failed reading a response" when
    /// the run loop ends otherwise with nothing received (device removed, no run loop).
    std::optional<Bytes> read_packet(std::chrono::milliseconds timeout) override;
    void write_packet(std::span<const uint8_t> packet) override;
    void close() override;

private:
    void on_report(std::span<const uint8_t> report) override;
    std::optional<Bytes> take_report();

    MacApi& api_;              ///< the system calls
    Ref device_ = 0;           ///< the open device, 0 once closed
    Bytes buffer_;             ///< report buffer handed to the system
    std::mutex queue_mutex_;   ///< guards queue_ (filled on the run-loop thread)
    std::deque<Bytes> queue_;  ///< reports received and not yet read
};

/// Every FIDO device the HID manager knows.
std::vector<HidDescriptor> list_descriptors(MacApi& api);
/// The descriptor of the device whose entry ID is `path`.
HidDescriptor get_descriptor(MacApi& api, const std::string& path);
/// Opens a connection to the device.
std::unique_ptr<MacCtapHidConnection> open_connection(MacApi& api, const HidDescriptor& d);

/// The three operations over one MacApi.
class MacBackend : public Backend {
public:
    explicit MacBackend(MacApi& api) : api_(api) {}
    std::vector<HidDescriptor> list_descriptors() override {
        return os_macos::list_descriptors(api_);
    }
    HidDescriptor get_descriptor(const std::string& path) override {
        return os_macos::get_descriptor(api_, path);
    }
    std::unique_ptr<CtapHidConnection> open_connection(const HidDescriptor& d) override {
        return os_macos::open_connection(api_, d);
    }

private:
    MacApi& api_;  ///< the system calls
};

}  // namespace qzfido2::hid::os_macos
