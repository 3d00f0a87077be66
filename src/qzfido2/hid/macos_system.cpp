// The real MacApi: one IOKit or CoreFoundation call per function, nothing else.
#include "qzfido2/hid/macos.hpp"

#if defined(__APPLE__)

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/hid/IOHIDDevice.h>
#include <IOKit/hid/IOHIDManager.h>

namespace qzfido2::hid::os_macos {

namespace {

// These convert between Ref and CoreFoundation or IOKit pointers in both directions without
// retaining or releasing anything.
CFTypeRef cf(Ref r) { return reinterpret_cast<CFTypeRef>(r); }
IOHIDDeviceRef dev(Ref r) { return reinterpret_cast<IOHIDDeviceRef>(r); }
Ref ref(const void* p) { return reinterpret_cast<Ref>(p); }

// context is the ReportSink passed at registration. The report bytes are valid only during this
// call, so on_report has to copy them.
void on_input_report(void* context, IOReturn, void*, IOHIDReportType, uint32_t, uint8_t* report,
                     CFIndex length) {
    static_cast<ReportSink*>(context)->on_report(
        std::span<const uint8_t>(report, static_cast<size_t>(length)));
}

// Stopping the current run loop makes CFRunLoopRunInMode return early instead of waiting out its
// slice when the device goes away.
void on_removal(void*, IOReturn, void*) { CFRunLoopStop(CFRunLoopGetCurrent()); }

// The system's own calls behind MacApi.
class SystemMacApi : public MacApi {
public:
    Ref hid_manager_create() override {
        return ref(IOHIDManagerCreate(kCFAllocatorDefault, kIOHIDOptionsTypeNone));
    }
    void hid_manager_set_device_matching_all(Ref manager) override {
        // A null matching dictionary makes the manager match every HID device.
        IOHIDManagerSetDeviceMatching(reinterpret_cast<IOHIDManagerRef>(manager), nullptr);
    }
    Ref hid_manager_copy_devices(Ref manager) override {
        // Under the Copy rule the returned set is owned by the caller, which releases it. The
        // result may be null.
        return ref(IOHIDManagerCopyDevices(reinterpret_cast<IOHIDManagerRef>(manager)));
    }
    std::vector<Ref> set_values(Ref set) override {
        const auto s = reinterpret_cast<CFSetRef>(set);
        // The vector is sized to the set's count and filled by CFSetGetValues. The values are not
        // retained.
        std::vector<const void*> values(static_cast<size_t>(CFSetGetCount(s)));
        CFSetGetValues(s, values.data());
        std::vector<Ref> refs;
        for (const void* v : values) refs.push_back(ref(v));
        return refs;
    }
    void cf_release(Ref object) override { CFRelease(cf(object)); }
    Ref cf_string_create(const std::string& text) override {
        return ref(
            CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8));
    }
    Ref hid_device_get_property(Ref device, Ref key) override {
        // Under the Get rule the value is not retained.
        return ref(IOHIDDeviceGetProperty(dev(device), reinterpret_cast<CFStringRef>(key)));
    }
    uint64_t cf_get_type_id(Ref object) override { return CFGetTypeID(cf(object)); }
    uint64_t cf_number_type_id() override { return CFNumberGetTypeID(); }
    uint64_t cf_string_type_id() override { return CFStringGetTypeID(); }
    bool cf_number_get_i32(Ref number, int32_t& value) override {
        // Returns false when the number cannot be converted exactly to a signed 32-bit value.
        return CFNumberGetValue(reinterpret_cast<CFNumberRef>(number), kCFNumberSInt32Type, &value);
    }
    bool cf_string_get_utf8(Ref string, std::span<char> buffer) override {
        // Returns false when the UTF-8 text and its terminator do not fit in the buffer.
        return CFStringGetCString(reinterpret_cast<CFStringRef>(string), buffer.data(),
                                  static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8);
    }
    Service hid_device_get_service(Ref device) override {
        return IOHIDDeviceGetService(dev(device));
    }
    int32_t registry_entry_get_id(Service service, uint64_t& id) override {
        // Returns the kernel return code, which is 0 on success.
        return IORegistryEntryGetRegistryEntryID(service, &id);
    }
    Ref registry_entry_id_matching(uint64_t id) override {
        return ref(IORegistryEntryIDMatching(id));
    }
    Service service_get_matching_service(Ref matching) override {
        // The call consumes one reference to the matching dictionary, which is why callers never
        // release it.
        return IOServiceGetMatchingService(MACH_PORT_NULL,
                                           reinterpret_cast<CFDictionaryRef>(matching));
    }
    Ref hid_device_create(Service service) override {
        return ref(IOHIDDeviceCreate(kCFAllocatorDefault, service));
    }
    void io_object_release(Service service) override { IOObjectRelease(service); }
    int32_t hid_device_open(Ref device) override {
        return IOHIDDeviceOpen(dev(device), kIOHIDOptionsTypeNone);
    }
    void register_input_report_callback(Ref device, std::span<uint8_t> buffer,
                                        ReportSink* sink) override {
        // A null sink also clears the callback, and close relies on this.
        IOHIDDeviceRegisterInputReportCallback(dev(device), buffer.data(),
                                               static_cast<CFIndex>(buffer.size()),
                                               sink ? on_input_report : nullptr, sink);
    }
    int32_t hid_device_set_report(Ref device, std::span<const uint8_t> packet) override {
        // The packet is sent as it is, with report ID 0 given separately, unlike the Linux
        // backend, which puts the ID byte in front.
        return IOHIDDeviceSetReport(dev(device), kIOHIDReportTypeOutput, 0, packet.data(),
                                    static_cast<CFIndex>(packet.size()));
    }
    int32_t run_loop_once(Ref device, std::chrono::milliseconds limit) override {
        CFRunLoopRef loop = CFRunLoopGetCurrent();
        if (!loop) return NO_RUN_LOOP;
        // The device is scheduled on the calling thread's run loop only for the length of this
        // call.
        IOHIDDeviceScheduleWithRunLoop(dev(device), loop, kCFRunLoopDefaultMode);
        IOHIDDeviceRegisterRemovalCallback(dev(device), on_removal, nullptr);
        // Milliseconds become seconds, so 100 ms is 0.1 s. Passing true returns after the first
        // handled source, so one input report ends the run at once.
        const auto result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, limit.count() / 1000.0, true);
        IOHIDDeviceRegisterRemovalCallback(dev(device), nullptr, nullptr);
        IOHIDDeviceUnscheduleFromRunLoop(dev(device), loop, kCFRunLoopDefaultMode);
        // The run-loop result is compared in macos.cpp with HANDLED_SOURCE and TIMED_OUT.
        return static_cast<int32_t>(result);
    }
};

}  // namespace

MacApi& system_api() {
    // A function-local static gives one shared instance, initialised on the first call.
    static SystemMacApi api;
    return api;
}

}  // namespace qzfido2::hid::os_macos

#endif  // __APPLE__
