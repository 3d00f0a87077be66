// Windows HID backend logic over a fake of its system calls: the SetupAPI listing loop
// (skipped devices, debug messages, clean-up, one open per device), descriptors from
// capabilities and attributes, UTF-16 strings, and the report-ID-0 connection with its
// read time-out.
#include "qzfido2/hid/windows.hpp"

#include <deque>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "qzfido2/utils.hpp"

using namespace qzfido2;
using namespace qzfido2::hid;
using namespace qzfido2::hid::os_windows;
using namespace std::chrono_literals;

namespace {

// One HID device behind a device-interface path.
struct FakeDevice {
    // The fields are usage, usage page, then input and output byte lengths. The lengths of 65
    // include the report-ID byte, which is why descriptors built from them show 64.
    HidCaps caps{0x01, FIDO_USAGE_PAGE, 65, 65};
    HidAttributes attributes{0x1050, 0x0407};
    std::optional<std::u16string> product;  ///< nullopt: the call fails
    std::optional<std::u16string> serial;
    uint32_t open_error = 0;   ///< non-zero: CreateFileA fails with it
    bool preparsed_ok = true;  ///< HidD_GetPreparsedData succeeds
    // Any status other than WIN_HIDP_STATUS_SUCCESS makes the listing log "HidP_GetCaps failed"
    // and skip the device.
    uint32_t caps_status = WIN_HIDP_STATUS_SUCCESS;
    bool attributes_ok = true;
};

// One device interface of the HID class set.
struct FakeInterface {
    std::string path;
    uint32_t detail_size = 100;  ///< 0: skipped
    // Normally the size query fails with error 122, as the listing expects. Returning true instead
    // ends the whole listing with a std::system_error.
    bool size_call_succeeds = false;
    // Makes the detail query fail, which skips only that interface.
    bool detail_fails = false;
};

// What a read returns: a report, or how it ended otherwise.
struct FakeRead {
    ReadOutcome outcome = ReadOutcome::DONE;
    Bytes report;
};

// A scripted Windows: the HID class set, its devices, and the reads and writes of an open
// handle, counting every handle so that leaks show.
class FakeWinApi : public WinApi {
public:
    // The interface's index travels in InterfaceData::raw[0] as one byte, so the fake serves at
    // most 256 interfaces.
    std::vector<FakeInterface> interfaces;
    std::map<std::string, FakeDevice> devices;
    bool class_devs_fail = false;
    std::deque<FakeRead> reads;
    std::vector<Bytes> writes;
    std::optional<uint32_t> short_write;  ///< count a write reports instead of the full one
    bool write_fails = false;
    std::vector<std::chrono::milliseconds> read_timeouts;
    std::function<void(const Bytes&)> on_write;  ///< answers a written report

    std::map<std::string, int> opens;  ///< CreateFileA calls per path
    // Records how each handle was opened, so tests can check the access rights and the overlapped
    // flag.
    struct Open {
        std::string path;
        uint32_t access;
        bool overlapped;
    };
    // Entries are erased on close; TearDown requires the map to be empty.
    std::map<Handle, Open> open_handles;
    // Preparsed handles are the device handle plus 0x10000, which lets hidp_get_caps map one back
    // to its device.
    std::set<Handle> preparsed;
    // Raised when the set is created and lowered when it is destroyed; TearDown expects zero.
    int sets_live = 0;
    uint32_t last_error = 0;

    // Only the fixed set handle 0x5E7 is handed out, and the other set calls check for it. On
    // failure it records an error code and returns INVALID_HANDLE.
    Handle setup_di_get_class_devs(uint32_t flags) override {
        EXPECT_EQ(flags, 0x12u);
        if (class_devs_fail) return fail(13);
        ++sets_live;
        return 0x5E7;
    }
    // Returning false past the last interface is what ends the enumeration loop.
    bool setup_di_enum_device_interfaces(Handle set, uint32_t index, InterfaceData& data) override {
        EXPECT_EQ(set, 0x5E7u);
        if (index >= interfaces.size()) return false;
        data.raw[0] = static_cast<unsigned char>(index);
        return true;
    }
    // Always reports the required size and sets error 122. The result follows size_call_succeeds.
    bool setup_di_get_device_interface_detail_size(Handle, const InterfaceData& data,
                                                   uint32_t& required) override {
        const auto& i = interfaces.at(data.raw[0]);
        required = i.detail_size;
        last_error = 122;  // ERROR_INSUFFICIENT_BUFFER
        return i.size_call_succeeds;
    }
    bool setup_di_get_device_interface_detail(Handle, const InterfaceData& data, uint32_t size,
                                              std::string& path) override {
        const auto& i = interfaces.at(data.raw[0]);
        // The detail call must be given exactly the size the previous query reported.
        EXPECT_EQ(size, i.detail_size);
        if (i.detail_fails) return !fail(1);
        path = i.path;
        return true;
    }
    void setup_di_destroy_device_info_list(Handle set) override {
        EXPECT_EQ(set, 0x5E7u);
        --sets_live;
    }
    // Counts the attempt before looking up the path, so failed opens also show up in opens. An
    // unknown path fails with error 2.
    Handle create_file(const std::string& path, uint32_t access, uint32_t share,
                       uint32_t disposition, bool overlapped) override {
        EXPECT_EQ(share, 3u);
        EXPECT_EQ(disposition, 3u);
        ++opens[path];
        const auto it = devices.find(path);
        if (it == devices.end()) return fail(2);
        if (it->second.open_error) return fail(it->second.open_error);
        const Handle h = next_++;
        open_handles[h] = {path, access, overlapped};
        return h;
    }
    // Erasing exactly one entry catches a double close and a close of a handle the fake never
    // returned.
    void close_handle(Handle h) override { EXPECT_EQ(open_handles.erase(h), 1u); }
    bool hidd_get_preparsed_data(Handle h, Handle& p) override {
        if (!device(h).preparsed_ok) return !fail(87);
        p = h + 0x10000;
        preparsed.insert(p);
        return true;
    }
    void hidd_free_preparsed_data(Handle p) override { EXPECT_EQ(preparsed.erase(p), 1u); }
    uint32_t hidp_get_caps(Handle p, HidCaps& caps) override {
        EXPECT_TRUE(preparsed.count(p));
        const auto& d = device(p - 0x10000);
        caps = d.caps;
        return d.caps_status;
    }
    bool hidd_get_attributes(Handle h, HidAttributes& a) override {
        if (!device(h).attributes_ok) return !fail(31);
        a = device(h).attributes;
        return true;
    }
    bool hidd_get_product_string(Handle h, std::span<char16_t> buf) override {
        return copy(device(h).product, buf);
    }
    bool hidd_get_serial_number_string(Handle h, std::span<char16_t> buf) override {
        return copy(device(h).serial, buf);
    }
    // Records the whole buffer, report ID included. The reported count is short_write if set,
    // otherwise the full size. on_write runs after the record so a test can queue the device's
    // answer.
    bool write_file(Handle h, std::span<const uint8_t> data, uint32_t& written) override {
        EXPECT_TRUE(open_handles.count(h));
        if (write_fails) return !fail(1167);  // ERROR_DEVICE_NOT_CONNECTED
        writes.emplace_back(data.begin(), data.end());
        written = short_write.value_or(static_cast<uint32_t>(data.size()));
        if (on_write) on_write(writes.back());
        return true;
    }
    // Records every time-out it is given. An empty queue means TIMED_OUT. A scripted FAILED sets
    // error 995 before returning. A DONE copies at most the buffer's size and sets got to that
    // count.
    ReadOutcome read_file(Handle h, std::span<uint8_t> buf, std::chrono::milliseconds timeout,
                          uint32_t& got) override {
        EXPECT_TRUE(open_handles.count(h));
        read_timeouts.push_back(timeout);
        if (reads.empty()) return ReadOutcome::TIMED_OUT;
        FakeRead r = std::move(reads.front());
        reads.pop_front();
        if (r.outcome == ReadOutcome::FAILED) fail(995);
        if (r.outcome != ReadOutcome::DONE) return r.outcome;
        got = static_cast<uint32_t>(std::min(buf.size(), r.report.size()));
        std::copy_n(r.report.begin(), got, buf.begin());
        return ReadOutcome::DONE;
    }
    uint32_t get_last_error() override { return last_error; }

private:
    Handle fail(uint32_t error) {
        last_error = error;
        return INVALID_HANDLE;
    }
    // Throws for an unknown handle or for a path that has no device.
    FakeDevice& device(Handle h) { return devices.at(open_handles.at(h).path); }
    // A nullopt string makes the call fail. Otherwise the text is truncated to the buffer. A
    // string of STRING_CHARS or more fills the buffer with no terminating zero.
    static bool copy(const std::optional<std::u16string>& s, std::span<char16_t> buf) {
        EXPECT_EQ(buf.size(), STRING_CHARS);
        if (!s) return false;
        std::fill(buf.begin(), buf.end(), u'\0');
        std::copy_n(s->begin(), std::min(s->size(), buf.size()), buf.begin());
        return true;
    }
    Handle next_ = 0x100;
};

// Collects the debug messages and checks that nothing was left open.
class WindowsBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_log_sink([this](std::string_view m) { notes.emplace_back(m); });
    }
    // Every test has to close all handles, free all preparsed data and destroy the set, whatever
    // path it took.
    void TearDown() override {
        set_log_sink({});
        EXPECT_TRUE(api.open_handles.empty()) << "handles left open";
        EXPECT_TRUE(api.preparsed.empty()) << "preparsed data not freed";
        EXPECT_EQ(api.sets_live, 0) << "device set not destroyed";
    }
    // Registers a default FIDO device under path and returns a descriptor for it with 64-byte
    // reports.
    HidDescriptor key(std::string path = "\\\\?\\hid#key") {
        api.devices[path] = FakeDevice{};
        return HidDescriptor{path, 0x1050, 0x0407, 64, 64, {}, {}};
    }
    FakeWinApi api;
    std::vector<std::string> notes;
};

// The interfaces are processed in order. "zero" reports a detail size of 0 and is skipped without
// an open or a note. kbd is not on the FIDO usage page and is dropped silently. gone fails to open
// and caps fails HidP_GetCaps, each with a note. plain is kept with no strings, which makes four
// notes in all.
TEST_F(WindowsBackendTest, ListingKeepsFidoDevicesAndSkipsTheRestWithTheirMessages) {
    FakeDevice fido;
    fido.product = u"Qz Key \u2713 \U0001F511";
    fido.serial = u"0123";
    FakeDevice keyboard;  // the key's OTP interface
    keyboard.caps = HidCaps{0x06, 0x01, 9, 0};
    FakeDevice gone;
    gone.open_error = 5;
    FakeDevice bad_caps;
    bad_caps.caps_status = 0xC0110001;
    FakeDevice plain;  // FIDO, but no strings
    plain.caps.input_report_byte_length = 65;
    plain.caps.output_report_byte_length = 65;
    api.devices = {
        {"fido", fido}, {"kbd", keyboard}, {"gone", gone}, {"caps", bad_caps}, {"plain", plain}};
    // Aggregate order is path and then detail_size, so {"zero", 0} is the interface with size 0.
    api.interfaces = {{"fido"}, {"kbd"}, {"zero", 0}, {"gone"}, {"caps"}, {"plain"}};

    const auto found = list_descriptors(api);

    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0],
              (HidDescriptor{"fido", 0x1050, 0x0407, 64, 64, "Qz Key \u2713 \U0001F511", "0123"}));
    EXPECT_EQ(found[1].path, "plain");
    EXPECT_EQ(found[1].product_name, std::nullopt);
    EXPECT_EQ(found[1].serial_number, std::nullopt);
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[0], "Found CTAP device: fido");
    EXPECT_EQ(notes[1].rfind("Failed reading HID descriptor: ", 0), 0u) << notes[1];
    EXPECT_EQ(notes[2], "Failed reading HID descriptor: HidP_GetCaps failed");
    EXPECT_EQ(notes[3], "Found CTAP device: plain");
    // The zero-size interface is never opened; every other device exactly once.
    EXPECT_EQ(api.opens, (std::map<std::string, int>{
                             {"fido", 1}, {"kbd", 1}, {"gone", 1}, {"caps", 1}, {"plain", 1}}));
}

// A failed class-set query throws before anything exists, so there is nothing to destroy.
TEST_F(WindowsBackendTest, ListingFailuresOfTheSetupCallsEndIt) {
    api.class_devs_fail = true;
    EXPECT_THROW(list_descriptors(api), std::system_error);

    // A size query that succeeds without a buffer ends the listing; the set is still freed.
    api.class_devs_fail = false;
    // The code is the 122 the fake set, taken from get_last_error. TearDown still requires the set
    // to have been destroyed.
    api.interfaces = {{"a", 100, true}};
    try {
        list_descriptors(api);
        FAIL() << "no error";
    } catch (const std::system_error& e) { EXPECT_EQ(e.code().value(), 122); }

    // A detail query that fails skips that interface with a debug message.
    api.interfaces = {{"a", 100, false, true}};
    EXPECT_TRUE(list_descriptors(api).empty());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind("Failed reading HID descriptor: ", 0), 0u);
}

// A non-FIDO usage page throws NotCtapDevice. Missing attributes, missing preparsed data and a
// missing path each throw std::system_error. TearDown checks that every case closed its handle and
// freed its preparsed data.
TEST_F(WindowsBackendTest, GetDescriptorReleasesEverythingOnEveryOutcome) {
    FakeDevice keyboard;
    keyboard.caps.usage_page = 0x01;
    FakeDevice no_attributes;
    no_attributes.attributes_ok = false;
    FakeDevice no_preparsed;
    no_preparsed.preparsed_ok = false;
    FakeDevice odd_sizes;
    odd_sizes.caps.input_report_byte_length = 0;
    odd_sizes.caps.output_report_byte_length = 1;
    api.devices = {
        {"kbd", keyboard}, {"attr", no_attributes}, {"pre", no_preparsed}, {"odd", odd_sizes}};
    EXPECT_THROW(get_descriptor(api, "kbd"), NotCtapDevice);
    EXPECT_THROW(get_descriptor(api, "attr"), std::system_error);
    EXPECT_THROW(get_descriptor(api, "pre"), std::system_error);
    EXPECT_THROW(get_descriptor(api, "missing"), std::system_error);
    // Each length loses one byte for the report ID: 1 becomes 0, and 0 is held at 0 instead of
    // wrapping around.
    const auto d = get_descriptor(api, "odd");  // no underflow below the report-ID byte
    EXPECT_EQ(d.report_size_in, 0u);
    EXPECT_EQ(d.report_size_out, 0u);
}

// Conversion stops at the first zero, so "ab\0cd" gives "ab". An empty result, including a leading
// zero, gives nullopt. A lone high or low surrogate gives nullopt. A full buffer without any zero
// converts all STRING_CHARS characters.
TEST(WindowsUtf16, ConvertsUpToTheFirstZeroAndRejectsUnpairedSurrogates) {
    const std::u16string full(STRING_CHARS, u'x');
    const struct {
        std::u16string in;
        std::optional<std::string> out;
    } cases[] = {
        {u"Security Key", "Security Key"},
        {std::u16string(u"ab\0cd", 5), "ab"},
        {u"", std::nullopt},
        {std::u16string(u"\0x", 2), std::nullopt},
        {u"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC"},
        {u"\U0001F511", "\xF0\x9F\x94\x91"},
        {std::u16string{char16_t(0xD83D)}, std::nullopt},
        {std::u16string{char16_t(0xDD11), u'a'}, std::nullopt},
        {std::u16string{char16_t(0xD83D), u'a'}, std::nullopt},
        {full, std::string(STRING_CHARS, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(utf16_to_utf8(c.in), c.out);
}

TEST_F(WindowsBackendTest, PacketsTravelWithReportIdZero) {
    // The connection opens its handle for read and write with overlapped I/O.
    auto conn = open_connection(api, key());
    ASSERT_EQ(api.open_handles.size(), 1u);
    EXPECT_EQ(api.open_handles.begin()->second.access, WIN_GENERIC_READ | WIN_GENERIC_WRITE);
    EXPECT_TRUE(api.open_handles.begin()->second.overlapped);

    Bytes packet(64);
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i + 1);
    // The write sends 65 bytes: a 0x00 report ID, then the packet.
    conn->write_packet(packet);
    ASSERT_EQ(api.writes.size(), 1u);
    ASSERT_EQ(api.writes[0].size(), 65u);
    EXPECT_EQ(api.writes[0][0], 0x00);
    EXPECT_EQ(Bytes(api.writes[0].begin() + 1, api.writes[0].end()), packet);

    Bytes report(65, 0xAB);
    report[0] = 0x00;
    api.reads.push_back({ReadOutcome::DONE, report});
    // The 65-byte report loses its first byte, leaving 64, and the caller's 250 ms reaches
    // read_file unchanged.
    EXPECT_EQ(conn->read_packet(250ms), Bytes(64, 0xAB));
    EXPECT_EQ(api.read_timeouts.back(), 250ms);
    conn->close();
    conn->close();
    // After close, a write throws; it does not touch the freed handle.
    EXPECT_THROW(conn->write_packet(packet), std::runtime_error);
}

TEST_F(WindowsBackendTest, ShortAndFailedTransfersFailWithTheirMessages) {
    auto conn = open_connection(api, key());
    const Bytes packet(64);
    const auto message = [](auto&& f) {
        try {
            f();
        } catch (const std::exception& e) { return std::string(e.what()); }
        return std::string("no error");
    };
    // 64 written out of 65 is a short write and produces the exact message.
    api.short_write = 64;
    EXPECT_EQ(message([&] { conn->write_packet(packet); }),
              "Failed to write complete packet.  Expected 65, but got 64");
    api.short_write.reset();
    api.write_fails = true;
    EXPECT_THROW(conn->write_packet(packet), std::system_error);

    // 64 bytes is one short of the 65-byte report, so the read is rejected as incomplete.
    api.reads.push_back({ReadOutcome::DONE, Bytes(64)});
    EXPECT_EQ(message([&] { conn->read_packet(1s); }),
              "Failed to read full length report from device.");
    api.reads.push_back({ReadOutcome::FAILED, {}});
    EXPECT_THROW(conn->read_packet(1s), std::system_error);
    // The queue is empty now, so read_file times out and the read gives nullopt, not an error.
    EXPECT_EQ(conn->read_packet(20ms), std::nullopt);  // timed out

    // Creates "gone" in devices with open error 2, so the open fails with that code.
    api.devices["gone"].open_error = 2;
    EXPECT_THROW(open_connection(api, HidDescriptor{"gone", 1, 2, 64, 64, {}, {}}),
                 std::system_error);
}

// The device's answer to INIT: the nonce echoed with channel 0x01020304, behind report ID 0.
Bytes init_answer(const Bytes& written) {
    // Index 0 is the report ID, so each field sits one byte later than in the packet that was
    // written.
    Bytes r(65, 0);
    // Copies bytes 1 to 4 of the written packet, the channel the request went out on, so the
    // answer comes back on it.
    std::copy_n(written.begin() + 1, 4, r.begin() + 1);  // broadcast channel
    r[5] = 0x86;
    r[7] = 17;
    // Echoes the eight nonce bytes at 8 to 15, so the device layer accepts the answer as its own.
    std::copy_n(written.begin() + 8, 8, r.begin() + 8);  // nonce
    const uint8_t rest[] = {1, 2, 3, 4, 2, 5, 1, 0, 0x05};
    std::copy(std::begin(rest), std::end(rest), r.begin() + 16);
    return r;
}

TEST_F(WindowsBackendTest, TheDeviceLayerInitialisesAndHonoursItsNoAnswerTimeOut) {
    const auto d = key();
    // Every write gets its answer queued at once, so construction finds the INIT response on its
    // first read.
    api.on_write = [&](const Bytes& w) {
        api.reads.push_back({ReadOutcome::DONE, init_answer(w)});
    };
    {
        CtapHidDevice dev(d, open_connection(api, d));
        // Bytes 16 to 19 of the answer, 1 2 3 4, become channel 0x01020304, and its last byte,
        // 0x05, becomes the capabilities.
        EXPECT_EQ(dev.channel_id(), 0x01020304u);
        EXPECT_EQ(dev.capabilities(), 0x05);
    }
    // A silent device: every read waits at most what is left of the time-out, then the
    // device layer gives up (a read without a limit would hang here).
    api.on_write = nullptr;
    api.read_timeouts.clear();
    EXPECT_THROW(CtapHidDevice(d, open_connection(api, d), 30ms), std::runtime_error);
    ASSERT_FALSE(api.read_timeouts.empty());
    for (const auto t : api.read_timeouts) {
        EXPECT_GE(t.count(), 0);
        EXPECT_LE(t, 30ms);
    }
}

}  // namespace
