// macOS HID backend logic: the HID manager listing, properties, entry-ID paths and the
// run-loop read. IOKit and CoreFoundation calls go through MacApi.
#include "qzfido2/hid/macos.hpp"

#include <thread>
#include <utility>

#include "qzfido2/hid/node.hpp"  // c_text
#include "qzfido2/utils.hpp"

namespace qzfido2::hid::os_macos {

namespace {

// A CoreFoundation object released when it goes (0 is allowed).
class Owned {
public:
    // Takes ownership of r. A zero reference is never released.
    Owned(MacApi& api, Ref r) : api_(api), r_(r) {}
    ~Owned() {
        if (r_) api_.cf_release(r_);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Ref get() const { return r_; }
    // Hands ownership back to the caller and leaves 0 behind, so the destructor does nothing.
    Ref release() { return std::exchange(r_, 0); }

private:
    MacApi& api_;
    Ref r_;
};

// The property `key` of `device`, checked to be of type `type` ("Expected {what} type, got
// {type}"); 0 when the device has none.
Ref typed_property(MacApi& api, Ref device, const std::string& key, uint64_t type,
                   const char* what) {
    // The key string is released when this function returns. Under the CoreFoundation Get rule the
    // property value is not owned here, so it is not released.
    const Owned name(api, api.cf_string_create(key));
    const Ref value = api.hid_device_get_property(device, name.get());
    if (!value) return 0;
    // A property that is present but has the wrong type throws rather than returning 0, so the
    // whole describe call for that device fails.
    if (const uint64_t got = api.cf_get_type_id(value); got != type)
        throw std::runtime_error(std::string("Expected ") + what + " type, got " +
                                 std::to_string(got));
    return value;
}

// A report size property: missing or not positive means the device cannot be used.
size_t report_size(MacApi& api, Ref device, const std::string& key) {
    const auto v = number_property(api, device, key);
    // Both 0 and -1 throw here, just as a missing property does.
    if (!v || *v <= 0) throw std::runtime_error("Missing " + key);
    return static_cast<size_t>(*v);
}

// A retained HID device for an entry-ID path (released by the caller).
Ref create_device(MacApi& api, const std::string& path) {
    // A malformed path throws invalid_argument before any IOKit call is made.
    const uint64_t id = entry_id_of(path);
    // With the real API, the matching service consumes the matching dictionary, so that dictionary
    // is not released here.
    const Service service = api.service_get_matching_service(api.registry_entry_id_matching(id));
    if (!service)
        throw std::runtime_error("Device ID " + std::to_string(id) +
                                 " does not match any HID device on the system");
    const Ref device = api.hid_device_create(service);
    // The service is released straight after device creation, whether or not creation succeeded.
    api.io_object_release(service);
    if (!device) throw std::runtime_error("Failed to create HID device " + std::to_string(id));
    return device;
}

}  // namespace

std::optional<int32_t> number_property(MacApi& api, Ref device, const std::string& key) {
    const Ref value = typed_property(api, device, key, api.cf_number_type_id(), "number");
    int32_t n = 0;
    // nullopt is returned both when the property is missing and when the number cannot be read as
    // a 32-bit integer.
    if (!value || !api.cf_number_get_i32(value, n)) return std::nullopt;
    return n;
}

std::optional<std::string> string_property(MacApi& api, Ref device, const std::string& key) {
    const Ref value = typed_property(api, device, key, api.cf_string_type_id(), "string");
    if (!value) return std::nullopt;
    // The buffer starts zeroed. c_text cuts at the first zero byte and refuses an empty result or
    // invalid UTF-8.
    char buf[STRING_BUFFER] = {};
    if (!api.cf_string_get_utf8(value, std::span<char>(buf, sizeof buf))) return std::nullopt;
    return c_text(std::span<const char>(buf, sizeof buf));
}

uint64_t entry_id_of(const std::string& path) {
    // At most 20 decimal digits are allowed. The check before each step refuses overflow:
    // "18446744073709551615" is accepted, but "18446744073709551616" throws because
    // 1844674407370955161 exceeds (UINT64_MAX - 6) / 10.
    if (path.empty() || path.size() > 20) throw std::invalid_argument("Invalid device path");
    uint64_t id = 0;
    for (const char c : path) {
        if (c < '0' || c > '9') throw std::invalid_argument("Invalid device path");
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (id > (UINT64_MAX - d) / 10) throw std::invalid_argument("Invalid device path");
        id = id * 10 + d;
    }
    return id;
}

HidDescriptor describe(MacApi& api, Ref device) {
    const auto page = number_property(api, device, "PrimaryUsagePage");
    const auto usage = number_property(api, device, "PrimaryUsage");
    // The usage page and usage are checked first, so a non-FIDO device throws NotCtapDevice before
    // any other property is read. The casts compare the int32 values as unsigned.
    if (!page || !usage || static_cast<uint32_t>(*page) != FIDO_USAGE_PAGE ||
        static_cast<uint32_t>(*usage) != FIDO_USAGE)
        throw NotCtapDevice();
    uint64_t id = 0;
    // A nonzero kernel return means failure. On success the path is the decimal entry ID, which
    // entry_id_of later parses back.
    if (const int32_t kr = api.registry_entry_get_id(api.hid_device_get_service(device), id))
        throw std::runtime_error("Failed to obtain IORegistry entry ID: " + std::to_string(kr));
    HidDescriptor d;
    d.path = std::to_string(id);
    d.vid = static_cast<uint16_t>(number_property(api, device, "VendorID").value_or(0));
    d.pid = static_cast<uint16_t>(number_property(api, device, "ProductID").value_or(0));
    d.report_size_in = report_size(api, device, "MaxInputReportSize");
    d.report_size_out = report_size(api, device, "MaxOutputReportSize");
    d.product_name = string_property(api, device, "Product");
    d.serial_number = string_property(api, device, "SerialNumber");
    return d;
}

std::vector<HidDescriptor> list_descriptors(MacApi& api) {
    // The manager and the device set are both released when the function returns. The device
    // references come from the set and are not owned separately, so they are used only while the
    // set is alive.
    const Owned manager(api, api.hid_manager_create());
    if (!manager.get()) throw std::runtime_error("Unable to obtain HID manager reference");
    api.hid_manager_set_device_matching_all(manager.get());
    const Owned set(api, api.hid_manager_copy_devices(manager.get()));
    if (!set.get()) throw std::runtime_error("Failed to obtain devices from HID manager");
    std::vector<HidDescriptor> found;
    // Non-FIDO devices are left out silently; any other failure is logged and the loop continues.
    for (const Ref device : api.set_values(set.get())) {
        try {
            found.push_back(describe(api, device));
            log_debug("Found CTAP device: " + found.back().path);
        } catch (const NotCtapDevice&) {
        } catch (const std::exception& e) {
            log_debug(std::string("Failed reading HID descriptor: ") + e.what());
        }
    }
    return found;
}

HidDescriptor get_descriptor(MacApi& api, const std::string& path) {
    const Owned device(api, create_device(api, path));
    return describe(api, device.get());
}

MacCtapHidConnection::MacCtapHidConnection(MacApi& api, const HidDescriptor& descriptor)
    : api_(api), buffer_(descriptor.report_size_in) {
    // While the device is held by Owned, a failed open releases it. Ownership moves to device_
    // only after the callback has been registered.
    Owned device(api_, create_device(api_, descriptor.path));
    if (const int32_t r = api_.hid_device_open(device.get()))
        throw std::runtime_error("Failed to open device for communication: " + std::to_string(r));
    // this is registered as the sink, so each input report reaches on_report.
    api_.register_input_report_callback(device.get(), buffer_, this);
    device_ = device.release();
}

MacCtapHidConnection::~MacCtapHidConnection() { close(); }

void MacCtapHidConnection::close() {
    if (!device_) return;
    // The callback is cleared before the device is released, and the exchange leaves device_ at 0,
    // so a second close or the destructor does nothing.
    api_.register_input_report_callback(device_, buffer_, nullptr);
    api_.cf_release(std::exchange(device_, 0));
}

void MacCtapHidConnection::on_report(std::span<const uint8_t> report) {
    // on_report runs on the run-loop thread started by read_packet, so queue access is guarded by
    // the mutex.
    std::lock_guard lock(queue_mutex_);
    queue_.emplace_back(report.begin(), report.end());
}

std::optional<Bytes> MacCtapHidConnection::take_report() {
    std::lock_guard lock(queue_mutex_);
    if (queue_.empty()) return std::nullopt;
    // Reports come out in the order they arrived.
    Bytes r = std::move(queue_.front());
    queue_.pop_front();
    return r;
}

void MacCtapHidConnection::write_packet(std::span<const uint8_t> packet) {
    if (!device_) throw std::runtime_error("Connection is closed");
    if (const int32_t r = api_.hid_device_set_report(device_, packet))
        throw std::runtime_error("Failed to write report to device: " + std::to_string(r));
}

// Runs the run loop in slices of at most RUN_LOOP_SLICE until a report is queued or the
// caller's time-out has passed (a negative time-out waits without limit).
std::optional<Bytes> MacCtapHidConnection::read_packet(std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    if (!device_) throw std::runtime_error("Connection is closed");
    const auto deadline = clock::now() + timeout;
    for (;;) {
        if (auto report = take_report()) return report;
        // The slice is bounded by the time that remains: if 30 ms are left and RUN_LOOP_SLICE is
        // longer, the run loop runs for 30 ms.
        auto slice = RUN_LOOP_SLICE;
        if (timeout.count() >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0) return std::nullopt;
            slice = std::min(slice, left);
        }
        int32_t outcome = NO_RUN_LOOP;
        // Each slice runs on a fresh thread, whose current run loop is the one the device is
        // scheduled on. join() makes outcome safe to read afterwards.
        std::thread loop([&] { outcome = api_.run_loop_once(device_, slice); });
        loop.join();
        // A handled source or a time-out means the wait goes on. Any other exit, such as a stop
        // from the removal callback, ends the read after one last look at the queue.
        if (outcome == HANDLED_SOURCE || outcome == TIMED_OUT) continue;
        if (outcome == NO_RUN_LOOP)
            log_debug("Failed to get current run loop");
        else
            log_debug("Unexpected run loop exit code: " + std::to_string(outcome));
        if (auto report = take_report()) return report;
        throw std::runtime_error("Failed reading a response");
    }
}

std::unique_ptr<MacCtapHidConnection> open_connection(MacApi& api, const HidDescriptor& d) {
    return std::make_unique<MacCtapHidConnection>(api, d);
}

}  // namespace qzfido2::hid::os_macos
