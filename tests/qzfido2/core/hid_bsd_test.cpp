// FreeBSD and OpenBSD HID backend logic over a fake of their node system calls: uhid node
// names, pnpinfo parsing, report descriptors read with USB_GET_REPORT_DESC, /dev/fido
// entries with USB_GET_DEVICEINFO, the listing loops, and the opening pings (bounded on a
// silent node).
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "qzfido2/hid/freebsd.hpp"
#include "qzfido2/hid/openbsd.hpp"
#include "qzfido2/utils.hpp"

using namespace qzfido2;
using namespace qzfido2::hid;
using namespace std::chrono_literals;

namespace {

// The report descriptor of a FIDO interface with 64-byte input and output reports.
const Bytes FIDO_REPORT_DESC = {0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x20,
                                0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40,
                                0x81, 0x02, 0x09, 0x21, 0x15, 0x00, 0x26, 0xFF, 0x00,
                                0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xC0};
// A keyboard's: usage page 1, usage 6.
const Bytes KEYBOARD_REPORT_DESC = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x75, 0x08, 0x95,
                                    0x08, 0x81, 0x00, 0x95, 0x01, 0x91, 0x00, 0xC0};

// One device node.
struct FakeNode {
    int open_errno = 0;                ///< non-zero: open fails with it
    int ioctl_result = 0;              ///< what ioctl returns
    Bytes report_desc;                 ///< FreeBSD: the descriptor USB_GET_REPORT_DESC gives
    os_openbsd::UsbDeviceInfo info{};  ///< OpenBSD: what USB_GET_DEVICEINFO gives
    bool answers_pings = true;         ///< each write is answered with one report
    int write_errno = 0;               ///< non-zero: writes fail with it
};

// Scripted nodes, directories and sysctl values; every descriptor is counted until closed, and
// a read with nothing to read counts as one that would block.
class FakeNodeApi : public NodeApi {
public:
    // Directory listings by path. A directory not in the map lists as empty.
    std::map<std::string, std::vector<std::string>> dirs;
    std::map<std::string, std::string> sysctl;  ///< missing names fail
    // Nodes by path. Opening a path not in the map fails with ENOENT.
    std::map<std::string, FakeNode> nodes;

    // Every open attempt is counted, failed ones included.
    std::map<std::string, int> opens;  ///< open calls per path
    // Maps each live descriptor to its path. close() erases it, and TearDown requires the map to
    // be empty.
    std::map<int, std::string> fds;    ///< open descriptors
    std::vector<std::string> sysctl_names;
    std::vector<unsigned long> ioctl_requests;
    std::vector<os_freebsd::UsbGenDescriptor> gen_requests;
    std::vector<Bytes> writes;
    std::vector<int> poll_timeouts;
    // blocking_reads counts reads made with nothing queued, which a real node would block on.
    int reads = 0, blocking_reads = 0;

    std::vector<std::string> list_directory(const std::string& dir) override {
        const auto it = dirs.find(dir);
        return it == dirs.end() ? std::vector<std::string>{} : it->second;
    }
    // The flag argument is ignored. Descriptors count up from 3 and are never reused.
    int open(const std::string& path, bool) override {
        ++opens[path];
        const auto it = nodes.find(path);
        if (it == nodes.end() || it->second.open_errno) {
            errno = it == nodes.end() ? ENOENT : it->second.open_errno;
            return -1;
        }
        fds[next_] = path;
        return next_++;
    }
    int close(int fd) override {
        // Erasing anything but exactly one entry fails the test, so closing twice or closing an
        // unknown descriptor is caught.
        EXPECT_EQ(fds.erase(fd), 1u) << "closed twice: " << fd;
        return 0;
    }
    // Every request is recorded, failed ones too, so tests can count the ioctls tried.
    int ioctl(int fd, unsigned long request, void* arg) override {
        ioctl_requests.push_back(request);
        FakeNode& n = node(fd);
        // A non-zero ioctl_result fails every request on that node with EINVAL.
        if (n.ioctl_result) {
            errno = EINVAL;
            return n.ioctl_result;
        }
        if (request == os_freebsd::USB_GET_REPORT_DESC) {
            auto* ugd = static_cast<os_freebsd::UsbGenDescriptor*>(arg);
            gen_requests.push_back(*ugd);
            std::memcpy(ugd->ugd_data, n.report_desc.data(), n.report_desc.size());
            ugd->ugd_actlen = static_cast<uint16_t>(n.report_desc.size());
        } else if (request == os_openbsd::USB_GET_DEVICEINFO) {
            *static_cast<os_openbsd::UsbDeviceInfo*>(arg) = n.info;
        }
        return 0;
    }
    // The time-out is only recorded and never waited out. The result says whether an answer is
    // queued.
    int poll_readable(int fd, int timeout_ms) override {
        poll_timeouts.push_back(timeout_ms);
        return pending_[fd].empty() ? 0 : 1;
    }
    // Reads come from a per-descriptor queue. A longer queued report is cut to the buffer size.
    ssize_t read(int fd, std::span<uint8_t> buf) override {
        ++reads;
        auto& q = pending_[fd];
        if (q.empty()) {
            ++blocking_reads;  // a real node would block here for ever
            errno = EIO;
            return -1;
        }
        const Bytes r = std::move(q.front());
        q.pop_front();
        const size_t n = std::min(buf.size(), r.size());
        std::copy_n(r.begin(), n, buf.begin());
        return static_cast<ssize_t>(n);
    }
    // A failing write is not recorded, so writes holds only packets that were accepted.
    ssize_t write(int fd, std::span<const uint8_t> buf) override {
        if (const int e = node(fd).write_errno) {
            errno = e;
            return -1;
        }
        writes.emplace_back(buf.begin(), buf.end());
        // The echo makes each accepted write its own answer. That is how pings get answered.
        if (node(fd).answers_pings) pending_[fd].push_back(writes.back());
        return static_cast<ssize_t>(buf.size());
    }
    // Values are copied with their terminating NUL, and len is set to include it.
    int sysctl_by_name(const std::string& name, char* buf, size_t& len) override {
        sysctl_names.push_back(name);
        // Callers must offer the full SYSCTL_BUFFER each time.
        EXPECT_EQ(len, os_freebsd::SYSCTL_BUFFER);
        const auto it = sysctl.find(name);
        if (it == sysctl.end()) {
            errno = ENOENT;
            return -1;
        }
        std::memcpy(buf, it->second.c_str(), it->second.size() + 1);
        len = it->second.size() + 1;
        return 0;
    }

private:
    // at() throws for a descriptor or path the fake does not know.
    FakeNode& node(int fd) { return nodes.at(fds.at(fd)); }
    std::map<int, std::deque<Bytes>> pending_;
    int next_ = 3;
};

// Collects the debug messages and checks that every node was closed.
class BsdBackendTest : public ::testing::Test {
protected:
    // Debug messages are collected so tests can compare the exact notes a backend writes.
    void SetUp() override {
        set_log_sink([this](std::string_view m) { notes.emplace_back(m); });
    }
    // The sink is cleared before the check, so the fixture's vector is no longer written to after
    // the test.
    void TearDown() override {
        set_log_sink({});
        EXPECT_TRUE(api.fds.empty()) << api.fds.size() << " descriptors left open";
    }
    FakeNodeApi api;
    std::vector<std::string> notes;
};

// An empty sernum gives no serial. vendor= must not match inside intvendor=. 0x12345 overflows 16
// bits, 1234 lacks the 0x prefix, and an unclosed quote gives no serial.
TEST(FreeBsdPnpInfo, ReadsVendorProductAndSerial) {
    using os_freebsd::parse_pnpinfo;
    const struct {
        const char* text;
        std::optional<uint16_t> vid, pid;
        std::optional<std::string> serial;
    } cases[] = {
        {"vendor=0x1234 product=0x5678 devclass=0x00 sernum=\"\" release=0x0100", 0x1234, 0x5678,
         std::nullopt},
        {"vendor=0x1050 product=0x0407 sernum=\"AB 12\" mode=host intclass=0x03", 0x1050, 0x0407,
         "AB 12"},
        {"intvendor=0x1 product=0xffff", std::nullopt, 0xFFFF, std::nullopt},
        {"vendor=0x12345 product=1234 sernum=\"open", std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
    };
    // Each field is optional on its own, so one bad value does not hide the others.
    for (const auto& c : cases) {
        const auto info = parse_pnpinfo(c.text);
        EXPECT_EQ(info.vendor_id, c.vid) << c.text;
        EXPECT_EQ(info.product_id, c.pid) << c.text;
        EXPECT_EQ(info.serial_number, c.serial) << c.text;
    }
}

// Only "uhid" followed by nothing but digits gives a unit number.
TEST(FreeBsdNodes, OnlyUhidFollowedByDigitsCounts) {
    using os_freebsd::uhid_unit;
    EXPECT_EQ(uhid_unit("uhid0"), 0u);
    EXPECT_EQ(uhid_unit("uhid12"), 12u);
    for (const char* name : {"uhid.ctl", "uhid", "uhid1a", "xuhid1", "hidraw0", "uhid-1"})
        EXPECT_EQ(uhid_unit(name), std::nullopt) << name;
}

// In this trace, uhid.ctl is never queried and uhid0 is found. uhid1's keyboard descriptor and
// uhid4's failed ioctl are skipped without a note. uhid2 has no pnpinfo and is never opened.
// uhid3's open failure is the only note.
TEST_F(BsdBackendTest, FreeBsdListingKeepsFidoNodesAndOpensEachOnce) {
    api.dirs["/dev"] = {"null", "uhid.ctl", "uhid0", "uhid1", "uhid2", "uhid3", "uhid4"};
    api.sysctl = {
        {"dev.uhid.0.%pnpinfo", "vendor=0x1050 product=0x0407 sernum=\"S1\""},
        {"dev.uhid.0.%desc", "Qz Key"},
        {"dev.uhid.1.%pnpinfo", "vendor=0x1050 product=0x0407"},
        {"dev.uhid.3.%pnpinfo", "vendor=0x1 product=0x2"},
        {"dev.uhid.3.%desc", ""},
        {"dev.uhid.4.%pnpinfo", "vendor=0x1 product=0x2"},
    };
    api.nodes["/dev/uhid0"].report_desc = FIDO_REPORT_DESC;
    api.nodes["/dev/uhid1"].report_desc = KEYBOARD_REPORT_DESC;  // silently skipped
    api.nodes["/dev/uhid2"].report_desc = FIDO_REPORT_DESC;      // no pnpinfo: not a node
    api.nodes["/dev/uhid3"].open_errno = EACCES;
    api.nodes["/dev/uhid4"].ioctl_result = -1;  // silently skipped

    // The listing's note messages and per-path open counts are checked below, not just its result.
    const auto found = os_freebsd::list_descriptors(api);

    ASSERT_EQ(found.size(), 1u);
    // The product name comes from %desc and the serial from sernum. The report sizes are read from
    // the report descriptor.
    EXPECT_EQ(found[0], (HidDescriptor{"/dev/uhid0", 0x1050, 0x0407, 64, 64, "Qz Key", "S1"}));
    EXPECT_EQ(notes, (std::vector<std::string>{"Found CTAP device: /dev/uhid0",
                                               "Failed opening HID device"}));
    // No node is opened twice, and uhid2 is not opened at all.
    EXPECT_EQ(api.opens,
              (std::map<std::string, int>{
                  {"/dev/uhid0", 1}, {"/dev/uhid1", 1}, {"/dev/uhid3", 1}, {"/dev/uhid4", 1}}));
    // No sysctl name is built for the uhid.ctl entry.
    for (const auto& name : api.sysctl_names)
        EXPECT_EQ(name.find("ctl"), std::string::npos) << name;
    // The request: the descriptor buffer and its size, everything else zero.
    ASSERT_FALSE(api.gen_requests.empty());
    // The recorded request is the struct as the backend filled it, before the fake wrote into it.
    const auto& ugd = api.gen_requests[0];
    EXPECT_NE(ugd.ugd_data, nullptr);
    EXPECT_EQ(ugd.ugd_maxlen, 4096);
    EXPECT_EQ(ugd.ugd_lang_id + ugd.ugd_actlen + ugd.ugd_offset + ugd.ugd_config_index +
                  ugd.ugd_string_index + ugd.ugd_iface_index + ugd.ugd_altif_index +
                  ugd.ugd_endpt_index + ugd.ugd_report_type,
              0);
    // The first ioctl must use exactly this request code.
    EXPECT_EQ(api.ioctl_requests[0], 0xC0205515u);
}

// Only the named node is examined: one open, and no directory listing.
TEST_F(BsdBackendTest, FreeBsdGetDescriptorLooksAtThatNodeOnly) {
    api.sysctl = {{"dev.uhid.7.%pnpinfo", "vendor=0x1234 product=0x5678 sernum=\"\""}};
    api.nodes["/dev/uhid7"].report_desc = FIDO_REPORT_DESC;
    api.nodes["/dev/uhid8"].report_desc = KEYBOARD_REPORT_DESC;
    api.sysctl["dev.uhid.8.%pnpinfo"] = "vendor=0x1 product=0x2";
    const auto d = os_freebsd::get_descriptor(api, "/dev/uhid7");
    EXPECT_EQ(d, (HidDescriptor{"/dev/uhid7", 0x1234, 0x5678, 64, 64, {}, {}}));
    // Looking up uhid7 touches no other node.
    EXPECT_EQ(api.opens, (std::map<std::string, int>{{"/dev/uhid7", 1}}));
    // A missing unit, the control node, a unit with a leading zero, a relative name and a path of
    // the other layout all fail with the same message.
    for (const char* bad : {"/dev/uhid9", "/dev/uhid.ctl", "/dev/uhid07", "uhid7", "/dev/fido/0"}) {
        try {
            os_freebsd::get_descriptor(api, bad);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) { EXPECT_STREQ(e.what(), "Device not found"); }
    }
    // A node whose report descriptor is not FIDO throws as well.
    EXPECT_THROW(os_freebsd::get_descriptor(api, "/dev/uhid8"), std::runtime_error);
}

// A device-info answer with the given strings.
os_openbsd::UsbDeviceInfo device_info(const char* product, const char* serial) {
    // Vendor and product numbers are fixed. Only the strings vary between tests.
    os_openbsd::UsbDeviceInfo info{};
    info.udi_vendorNo = 0x1050;
    info.udi_productNo = 0x0407;
    std::strncpy(info.udi_product, product, sizeof info.udi_product);
    std::strncpy(info.udi_serial, serial, sizeof info.udi_serial);
    std::strncpy(info.udi_vendor, "Qz", sizeof info.udi_vendor);
    return info;
}

// Every entry under /dev/fido is opened once. An open failure and an ioctl failure both produce
// the same note.
TEST_F(BsdBackendTest, OpenBsdListingTakesEveryFidoEntry) {
    api.dirs["/dev/fido"] = {"0", "1", "2", "3"};
    api.nodes["/dev/fido/0"].info = device_info("Qz Key", "S0");
    api.nodes["/dev/fido/1"].open_errno = ENXIO;
    api.nodes["/dev/fido/2"].ioctl_result = -1;
    api.nodes["/dev/fido/3"].info = device_info("", "\xC3");  // empty, cut-off UTF-8

    // Entry 3 is still listed with its empty product and cut-off serial.
    const auto found = os_openbsd::list_descriptors(api);

    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (HidDescriptor{"/dev/fido/0", 0x1050, 0x0407, 64, 64, "Qz Key", "S0"}));
    // The empty product and the serial that is not valid UTF-8 both come out as absent strings.
    EXPECT_EQ(found[1], (HidDescriptor{"/dev/fido/3", 0x1050, 0x0407, 64, 64, {}, {}}));
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "Found CTAP device: /dev/fido/0", "Failed opening FIDO device",
                         "Failed opening FIDO device", "Found CTAP device: /dev/fido/3"}));
    // Three ioctls: entry 1 failed to open, so it never got one.
    EXPECT_EQ(api.ioctl_requests, std::vector<unsigned long>(3, 0x421C5570u));
    for (const auto& [path, n] : api.opens) EXPECT_EQ(n, 1) << path;
}

// Opening writes four broadcast pings (command 0x81, one zero byte) and reads each echo after a
// 100 ms poll.
TEST_F(BsdBackendTest, OpenBsdOpeningSendsFourPingsAndReadsTheirAnswers) {
    api.nodes["/dev/fido/0"] = {};
    const HidDescriptor d{"/dev/fido/0", 0x1050, 0x0407, 64, 64, {}, {}};
    {
        // The connection lives in its own scope, so TearDown checks that leaving it closed the
        // node.
        auto conn = os_openbsd::open_connection(api, d);
        ASSERT_EQ(api.writes.size(), 4u);
        Bytes ping(64, 0);
        const uint8_t head[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00, 0x01};
        std::copy(std::begin(head), std::end(head), ping.begin());
        for (const auto& w : api.writes) EXPECT_EQ(w, ping);
        EXPECT_EQ(api.reads, 4);
        // Each of the four reads was preceded by one poll of 100 ms.
        EXPECT_EQ(api.poll_timeouts, std::vector<int>(4, 100));
        // Later reads honour the caller's time-out.
        EXPECT_EQ(conn->read_packet(250ms), std::nullopt);
        EXPECT_EQ(api.poll_timeouts.back(), 250);
    }
    EXPECT_TRUE(notes.empty());
}

// The 250 ms bound is split across polls: 100 ms, then the 150 ms left. The opening then fails
// without a single read on the empty queue.
TEST_F(BsdBackendTest, OpenBsdOpeningASilentNodeFailsAfterTheTimeOutWithoutBlocking) {
    api.nodes["/dev/fido/0"].answers_pings = false;
    const HidDescriptor d{"/dev/fido/0", 0x1050, 0x0407, 64, 64, {}, {}};
    try {
        // The constructor throws, so the node must already be closed when the exception leaves it.
        os_openbsd::OpenBsdCtapHidConnection conn(api, d, 250ms);
        ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No answer from the device within 250 ms");
    }
    // The opening stops after the first ping goes unanswered.
    EXPECT_EQ(api.writes.size(), 1u);
    EXPECT_EQ(api.blocking_reads, 0);
    EXPECT_EQ(api.poll_timeouts, (std::vector<int>{100, 150}));
}

// A failed ping write throws std::system_error. TearDown then proves the node was closed anyway.
TEST_F(BsdBackendTest, OpenBsdOpeningFailsAndClosesWhenAPingCannotBeWritten) {
    api.nodes["/dev/fido/0"].write_errno = EIO;
    const HidDescriptor d{"/dev/fido/0", 0x1050, 0x0407, 64, 64, {}, {}};
    EXPECT_THROW(os_openbsd::open_connection(api, d), std::system_error);
    // A path with no node fails at open with ENOENT, again as std::system_error.
    EXPECT_THROW(
        os_openbsd::open_connection(api, HidDescriptor{"/dev/fido/9", 1, 2, 64, 64, {}, {}}),
        std::system_error);
}

// The packet is written as its 64 bytes exactly, with no report-id byte in front.
TEST_F(BsdBackendTest, NodeConnectionWritesWholePacketsWithoutReportId) {
    api.nodes["/dev/uhid0"] = {};
    auto conn = os_freebsd::open_connection(api, HidDescriptor{"/dev/uhid0", 1, 2, 64, 64, {}, {}});
    const Bytes packet(64, 0x42);
    conn->write_packet(packet);
    EXPECT_EQ(api.writes, std::vector<Bytes>{packet});
    // The echo returns the packet just written, after a poll with the caller's 10 ms.
    EXPECT_EQ(conn->read_packet(10ms), packet);  // the fake echoes
    EXPECT_EQ(api.poll_timeouts.back(), 10);
    // The second close must not reach the fake, which would flag a double close. Reading after
    // close throws.
    conn->close();
    conn->close();
    EXPECT_THROW(conn->read_packet(10ms), std::runtime_error);
}

}  // namespace
