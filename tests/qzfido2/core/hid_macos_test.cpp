// macOS HID backend logic over a fake of its IOKit and CoreFoundation calls: the HID
// manager listing (skipped devices, messages, releases in every case), typed properties,
// entry-ID paths, and the run-loop read with the caller's time-out.
#include "qzfido2/hid/macos.hpp"

#include <deque>
#include <map>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "qzfido2/utils.hpp"

using namespace qzfido2;
using namespace qzfido2::hid;
using namespace qzfido2::hid::os_macos;
using namespace std::chrono_literals;

namespace {

// These are arbitrary, distinct type IDs of the fake. The backend compares a property's type
// against cf_number_type_id() and cf_string_type_id(), and its messages print the type it
// received. "got 22" therefore means a number was found where a string was expected.
constexpr uint64_t NUMBER_TYPE = 22, STRING_TYPE = 7;

// A property value: a number, a string (nullopt: CFStringGetCString fails), or a raw type ID.
using Property = std::variant<int32_t, std::optional<std::string>, uint64_t>;

// One device of the HID manager.
struct FakeHidDevice {
    // Keyed by the text of the CFString key the backend creates, for example "PrimaryUsagePage".
    std::map<std::string, Property> properties;
    uint64_t entry_id = 0;
    // Returned by registry_entry_get_id; any non-zero value makes the entry-ID lookup fail, while
    // entry_id is still written out.
    int32_t entry_id_result = 0;
};

// A FIDO device's properties with the given entry ID.
FakeHidDevice fido_device(uint64_t id) {
    FakeHidDevice d;
    d.entry_id = id;
    // PrimaryUsagePage 0xF1D0 with PrimaryUsage 1 is the pair the listing keeps. Changing either
    // one drops the device, as the keyboard and odd devices in the listing test show.
    d.properties = {{"PrimaryUsagePage", int32_t{0xF1D0}},
                    {"PrimaryUsage", int32_t{1}},
                    {"VendorID", int32_t{0x1050}},
                    {"ProductID", int32_t{0x0407}},
                    {"MaxInputReportSize", int32_t{64}},
                    {"MaxOutputReportSize", int32_t{64}},
                    {"Product", std::optional<std::string>("Qz Key")},
                    {"SerialNumber", std::optional<std::string>("C0FFEE")}};
    return d;
}

// One scripted run of the run loop: its exit code and the reports it delivers.
struct FakeRun {
    // Defaults to a normal handled-source exit, so a scripted run only needs to list its reports.
    int32_t exit = HANDLED_SOURCE;
    std::vector<Bytes> reports;
};

// A scripted IOKit: the HID manager's devices and their properties, the registry, and run-loop
// runs; every object created is counted until released.
class FakeMacApi : public MacApi {
public:
    std::map<Ref, FakeHidDevice> devices;  ///< the HID manager's devices (device refs)
    // no_manager makes hid_manager_create return 0, and no_set makes hid_manager_copy_devices
    // return 0. These drive the two listing failures.
    bool no_manager = false, no_set = false;
    // Returned as-is by hid_device_open and hid_device_set_report; a non-zero value exercises the
    // error paths.
    int32_t open_result = 0, set_report_result = 0;
    // Consumed front first, one per run_loop_once call. When the queue is empty, each run simply
    // times out.
    std::deque<FakeRun> runs;
    // Filled on every run, so tests can check each run's limit and that runs happen off the
    // caller's thread.
    std::vector<std::chrono::milliseconds> run_limits;
    std::vector<std::thread::id> run_threads;
    std::vector<Bytes> reports_set;
    // Set by register_input_report_callback. Only that call writes it, so the null seen after
    // close means close re-registered with a null sink.
    ReportSink* sink = nullptr;
    std::map<Ref, int> live;  ///< objects created (or retained) and not yet released

    Ref hid_manager_create() override { return no_manager ? 0 : make(); }
    void hid_manager_set_device_matching_all(Ref manager) override {
        EXPECT_TRUE(live.count(manager));
    }
    // The returned set is a counted object, so the backend must release it. set_ keeps it so that
    // set_values can check it is passed the same set.
    Ref hid_manager_copy_devices(Ref manager) override {
        EXPECT_TRUE(live.count(manager));
        return no_set ? 0 : (set_ = make());
    }
    // Device refs come out in std::map order, so listing order follows ascending refs: 0x1001
    // first, then 0x1002, and so on.
    std::vector<Ref> set_values(Ref set) override {
        EXPECT_EQ(set, set_);
        std::vector<Ref> v;
        for (const auto& [ref, d] : devices) v.push_back(ref);
        return v;
    }
    // The count allows an object to be retained several times. hid_device_create adds one for each
    // connection, and only the release that brings the count to zero removes the entry.
    void cf_release(Ref object) override {
        ASSERT_TRUE(live.count(object)) << "released twice or never created: " << object;
        if (--live[object] == 0) live.erase(object);
    }
    // keys_ maps each created key ref to its text, so hid_device_get_property can find the
    // property it names.
    Ref cf_string_create(const std::string& text) override {
        const Ref r = make();
        keys_[r] = text;
        return r;
    }
    // A missing property gives 0. A found one gets a value ref equal to VALUE_BASE plus its index
    // in values_. These refs never enter live, so any cf_release of them fails the ASSERT in
    // cf_release.
    Ref hid_device_get_property(Ref device, Ref key) override {
        EXPECT_TRUE(live.count(key));
        const auto& props = device_of(device).properties;
        const auto it = props.find(keys_.at(key));
        if (it == props.end()) return 0;
        values_.push_back(&it->second);
        return VALUE_BASE + values_.size() - 1;
    }
    // An int32_t reports the number type and an optional string reports the string type. A raw
    // uint64_t is returned unchanged, letting a property claim any type, such as 99.
    uint64_t cf_get_type_id(Ref v) override {
        const Property& p = *values_.at(v - VALUE_BASE);
        if (std::holds_alternative<int32_t>(p)) return NUMBER_TYPE;
        if (std::holds_alternative<std::optional<std::string>>(p)) return STRING_TYPE;
        return std::get<uint64_t>(p);
    }
    uint64_t cf_number_type_id() override { return NUMBER_TYPE; }
    uint64_t cf_string_type_id() override { return STRING_TYPE; }
    // Always succeeds. std::get throws if the value is not an int32_t, so the backend has to check
    // the type first.
    bool cf_number_get_i32(Ref v, int32_t& out) override {
        out = std::get<int32_t>(*values_.at(v - VALUE_BASE));
        return true;
    }
    // Fails on nullopt, and also when the text plus its terminator does not fit. With a buffer of
    // STRING_BUFFER chars, at most STRING_BUFFER - 1 fit. Zero-filling first ensures the copied
    // text is terminated.
    bool cf_string_get_utf8(Ref v, std::span<char> buf) override {
        EXPECT_EQ(buf.size(), STRING_BUFFER);
        const auto& s = std::get<std::optional<std::string>>(*values_.at(v - VALUE_BASE));
        if (!s || s->size() >= buf.size()) return false;
        std::fill(buf.begin(), buf.end(), '\0');
        std::copy(s->begin(), s->end(), buf.begin());
        return true;
    }
    // A device's service is its ref.
    Service hid_device_get_service(Ref device) override {
        // Called only for devices.at's check, which throws on a ref the fake never listed.
        device_of(device);
        return static_cast<Service>(device);
    }
    // Reports the device's entry_id together with its scripted result code.
    int32_t registry_entry_get_id(Service service, uint64_t& id) override {
        const auto& d = device_of(service);
        id = d.entry_id;
        return d.entry_id_result;
    }
    // The matching dictionary is a counted object, remembered so the lookup can recover its ID.
    Ref registry_entry_id_matching(uint64_t id) override {
        const Ref r = make();
        matching_[r] = id;
        return r;
    }
    // The matching object is released here, so the backend must not release it a second time. A
    // hit counts one live service, which io_object_release later undoes. No hit returns 0, as for
    // a removed device.
    Service service_get_matching_service(Ref matching) override {
        const uint64_t id = matching_.at(matching);
        cf_release(matching);  // consumed
        for (const auto& [ref, d] : devices)
            if (d.entry_id == id) {
                ++services_live;
                return static_cast<Service>(ref);
            }
        return 0;
    }
    // The device object is the ref itself with its count raised. A connection therefore leaves a
    // leak in TearDown unless it releases the device on close and on a failed open.
    Ref hid_device_create(Service service) override {
        ++live[device_ref(service)];
        return device_ref(service);
    }
    void io_object_release(Service) override { --services_live; }
    int32_t hid_device_open(Ref) override { return open_result; }
    void register_input_report_callback(Ref device, std::span<uint8_t> buffer,
                                        ReportSink* s) override {
        EXPECT_TRUE(live.count(device));
        // 64 equals the descriptor's input report size, so the callback buffer must have exactly
        // that size.
        EXPECT_EQ(buffer.size(), 64u);
        sink = s;
    }
    int32_t hid_device_set_report(Ref, std::span<const uint8_t> packet) override {
        reports_set.emplace_back(packet.begin(), packet.end());
        return set_report_result;
    }
    // With nothing scripted, it sleeps min(limit, 2 ms) and returns TIMED_OUT, so silent waits
    // pass real time but stay short. Otherwise it hands every report of the run to the sink
    // synchronously and then returns the run's exit code.
    int32_t run_loop_once(Ref, std::chrono::milliseconds limit) override {
        run_limits.push_back(limit);
        run_threads.push_back(std::this_thread::get_id());
        if (runs.empty()) {
            std::this_thread::sleep_for(std::min(limit, 2ms));
            return TIMED_OUT;
        }
        FakeRun run = std::move(runs.front());
        runs.pop_front();
        for (const auto& r : run.reports) sink->on_report(r);
        return run.exit;
    }

    // Incremented by service_get_matching_service and decremented by io_object_release; TearDown
    // requires it to be back at zero.
    int services_live = 0;

private:
    // Far above the refs that make() hands out from 0x10, so value refs and object refs never
    // collide.
    static constexpr Ref VALUE_BASE = 0x100000;
    // Every created object starts with a count of one in live.
    Ref make() {
        const Ref r = next_++;
        live[r] = 1;
        return r;
    }
    FakeHidDevice& device_of(Ref r) { return devices.at(r); }
    Ref device_ref(Service s) {
        device_of(s);
        return s;
    }
    Ref next_ = 0x10;
    Ref set_ = 0;
    std::map<Ref, std::string> keys_;
    std::map<Ref, uint64_t> matching_;
    // Pointers into devices' property maps. They stay valid only while a test does not change
    // devices after reading properties.
    std::vector<const Property*> values_;
};

// Collects the debug messages and checks that every object was released.
class MacBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_log_sink([this](std::string_view m) { notes.emplace_back(m); });
    }
    // Runs after every test, so success and failure paths alike must have released every object
    // and service.
    void TearDown() override {
        set_log_sink({});
        EXPECT_TRUE(api.live.empty()) << api.live.size() << " objects not released";
        EXPECT_EQ(api.services_live, 0);
    }
    FakeMacApi api;
    std::vector<std::string> notes;
};

// Six devices go in and two come out. The keyboard's usage page is not FIDO, so it is dropped
// without a note. odd fails on a non-number type, and no_id fails its entry-ID query. bare is
// kept: its empty Product and non-UTF-8 serial become absent, and its missing VendorID becomes 0.
// unreadable fails because its SerialNumber is a number. The notes follow ref order.
TEST_F(MacBackendTest, ListingKeepsFidoDevicesAndReleasesTheManagerAndTheSet) {
    FakeHidDevice keyboard = fido_device(2);
    keyboard.properties["PrimaryUsagePage"] = int32_t{1};
    FakeHidDevice odd = fido_device(3);
    odd.properties["PrimaryUsage"] = uint64_t{99};  // not a number
    FakeHidDevice no_id = fido_device(4);
    no_id.entry_id_result = -536870212;
    FakeHidDevice bare = fido_device(18446744073709551615u);
    bare.properties["Product"] = std::optional<std::string>("");               // empty
    bare.properties["SerialNumber"] = std::optional<std::string>("\xFF\xFE");  // not UTF-8
    bare.properties.erase("VendorID");
    FakeHidDevice unreadable = fido_device(6);
    unreadable.properties["Product"] = std::optional<std::string>();  // call fails
    unreadable.properties["SerialNumber"] = int32_t{5};               // wrong type
    api.devices = {{0x1001, fido_device(1)}, {0x1002, keyboard}, {0x1003, odd},
                   {0x1004, no_id},          {0x1005, bare},     {0x1006, unreadable}};

    const auto found = list_descriptors(api);

    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (HidDescriptor{"1", 0x1050, 0x0407, 64, 64, "Qz Key", "C0FFEE"}));
    // The path is the decimal entry ID, which keeps all of UINT64_MAX.
    EXPECT_EQ(found[1], (HidDescriptor{"18446744073709551615", 0, 0x0407, 64, 64, {}, {}}));
    const std::vector<std::string> expected = {
        "Found CTAP device: 1",
        "Failed reading HID descriptor: Expected number type, got 99",
        "Failed reading HID descriptor: Failed to obtain IORegistry entry ID: -536870212",
        "Found CTAP device: 18446744073709551615",
        "Failed reading HID descriptor: Expected string type, got 22",
    };
    EXPECT_EQ(notes, expected);
}

TEST_F(MacBackendTest, ListingFailsWithoutManagerOrDevices) {
    // Returns the exception text, or "no error" when listing succeeds, so both failure messages
    // can be compared exactly.
    const auto message = [&] {
        try {
            list_descriptors(api);
        } catch (const std::exception& e) { return std::string(e.what()); }
        return std::string("no error");
    };
    api.no_manager = true;
    EXPECT_EQ(message(), "Unable to obtain HID manager reference");
    api.no_manager = false;
    api.no_set = true;
    EXPECT_EQ(message(), "Failed to obtain devices from HID manager");
}

// 4294967296 is 2^32, so the round trip shows that entry IDs wider than 32 bits survive.
// entry_id_of accepts only unsigned decimal digits within uint64_t. 18446744073709551616 is one
// past the maximum, and the empty string, letters, a sign, leading space and a Linux path are all
// rejected with std::invalid_argument.
TEST_F(MacBackendTest, PathsAreDecimalEntryIds) {
    api.devices = {{0x1001, fido_device(4294967296u)}};
    EXPECT_EQ(get_descriptor(api, "4294967296").path, "4294967296");
    try {
        get_descriptor(api, "42");  // a removed device
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Device ID 42 does not match any HID device on the system");
    }
    EXPECT_EQ(entry_id_of("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "18446744073709551616", "12a", "-1", " 1", "/dev/hidraw0"})
        EXPECT_THROW(entry_id_of(bad), std::invalid_argument) << bad;
}

// The whole connection lives in the inner scope, so by the time TearDown runs it must have
// released its device ref and service.
TEST_F(MacBackendTest, ConnectionWritesReportsAndReadsQueuedOnes) {
    api.devices = {{0x1001, fido_device(7)}};
    const HidDescriptor d{"7", 0x1050, 0x0407, 64, 64, {}, {}};
    {
        auto conn = open_connection(api, d);
        ASSERT_NE(api.sink, nullptr);
        const Bytes packet(64, 0x11);
        conn->write_packet(packet);
        EXPECT_EQ(api.reports_set, std::vector<Bytes>{packet});
        // Any non-zero set-report result turns the write into a std::runtime_error.
        api.set_report_result = -536870203;
        EXPECT_THROW(conn->write_packet(packet), std::runtime_error);

        // Two reports in one run: the second waits in the queue for the next read.
        api.runs.push_back({HANDLED_SOURCE, {Bytes(64, 1), Bytes(64, 2)}});
        EXPECT_EQ(conn->read_packet(1s), Bytes(64, 1));
        EXPECT_EQ(conn->read_packet(1s), Bytes(64, 2));
        // Both reports arrived in one run, so the second read came from the queue without running
        // the loop again.
        EXPECT_EQ(api.run_limits.size(), 1u);
        // The run loop runs on a thread other than the one calling read_packet.
        EXPECT_NE(api.run_threads[0], std::this_thread::get_id());
        conn->close();
        EXPECT_EQ(api.sink, nullptr);  // callback unregistered
        conn->close();
    }
    // A failed open must still release what it created, because TearDown checks this path as well.
    // The message carries the returned code.
    api.open_result = -536870207;
    try {
        open_connection(api, d);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to open device for communication: -536870207");
    }
}

// The read keeps running slices until a report arrives or the caller's limit passes. With 30 s
// left, the first run gets the full RUN_LOOP_SLICE.
TEST_F(MacBackendTest, ReadsWaitForTheCallersTimeOutNotAFixedFourSeconds) {
    api.devices = {{0x1001, fido_device(7)}};
    auto conn = open_connection(api, HidDescriptor{"7", 1, 2, 64, 64, {}, {}});
    // Two silent four-second runs, then the answer: the read still gets it.
    api.runs = {{TIMED_OUT, {}}, {TIMED_OUT, {}}, {HANDLED_SOURCE, {Bytes(64, 9)}}};
    EXPECT_EQ(conn->read_packet(30s), Bytes(64, 9));
    ASSERT_EQ(api.run_limits.size(), 3u);
    for (const auto l : api.run_limits) EXPECT_LE(l, RUN_LOOP_SLICE);
    EXPECT_EQ(api.run_limits[0], RUN_LOOP_SLICE);

    // A silent device: nothing after the caller's time-out, each run bounded by what is left.
    api.run_limits.clear();
    // With only 20 ms in total, each slice is cut to what remains, so no run's limit exceeds 20
    // ms.
    EXPECT_EQ(conn->read_packet(20ms), std::nullopt);
    ASSERT_FALSE(api.run_limits.empty());
    for (const auto l : api.run_limits) EXPECT_LE(l, 20ms);
}

// Each abnormal exit logs its own note, then throws the same generic "Failed reading a response".
// notes is cleared per case so that each case sees exactly one note.
TEST_F(MacBackendTest, ARunLoopThatEndsOtherwiseFailsTheRead) {
    api.devices = {{0x1001, fido_device(7)}};
    auto conn = open_connection(api, HidDescriptor{"7", 1, 2, 64, 64, {}, {}});
    const struct {
        int32_t exit;
        std::string note;
    } cases[] = {{STOPPED, "Unexpected run loop exit code: 2"},
                 {FINISHED, "Unexpected run loop exit code: 1"},
                 {NO_RUN_LOOP, "Failed to get current run loop"}};
    for (const auto& c : cases) {
        notes.clear();
        api.runs = {{c.exit, {}}};
        try {
            conn->read_packet(30s);
            ADD_FAILURE() << "no error for " << c.exit;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed reading a response");
        }
        EXPECT_EQ(notes, std::vector<std::string>{c.note});
    }
    // A report that came in before the device went away is still read.
    api.runs = {{STOPPED, {Bytes(64, 3)}}};
    EXPECT_EQ(conn->read_packet(30s), Bytes(64, 3));
}

}  // namespace
