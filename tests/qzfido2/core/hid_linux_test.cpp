// Linux backend without FUSE: enumeration over a temporary directory of stand-in nodes,
// the report-descriptor parser, and the node connection's framing and read time-out.
#include "qzfido2/hid/linux.hpp"

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_bytes.hpp"

using namespace qzfido2;
using namespace qzfido2::hid;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A temporary directory that the node pattern points at for the test's lifetime.
class NodeDir : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX suffix of the buffer in place. The environment variable then
    // aims the hidraw glob at this directory, so enumeration sees only the nodes a test creates.
    // The final 1 overwrites any value left by an earlier test.
    void SetUp() override {
        char tmpl[] = "/tmp/qzfido2-hidraw-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ::setenv(os_linux::HIDRAW_GLOB_ENV, (dir / "hidraw*").c_str(), 1);
    }
    // Unsetting the variable first sends later tests back to the default patterns. The log sink is
    // reset because tests install lambdas that capture their own locals, and those locals are gone
    // after the test.
    void TearDown() override {
        ::unsetenv(os_linux::HIDRAW_GLOB_ENV);
        set_log_sink({});
        fs::remove_all(dir);
    }
    // Creates or overwrites a regular file named name under dir and returns its full path. With
    // the default empty content, the file has length zero.
    fs::path touch(const std::string& name, const Bytes& content = {}) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()),
                   static_cast<std::streamsize>(content.size()));
        return dir / name;
    }
    fs::path dir;
};

// Without the variable there are exactly two patterns: the default glob, then the virtual-key run
// directory. Once the variable is set, it replaces both, leaving a single pattern.
TEST(NodePatterns, WithoutTheVariableAlsoTheVirtualKeysNodes) {
    ::unsetenv(os_linux::HIDRAW_GLOB_ENV);
    const auto patterns = os_linux::node_patterns();
    ASSERT_EQ(patterns.size(), 2u);
    EXPECT_EQ(patterns[0], os_linux::DEFAULT_HIDRAW_GLOB);
    // where a running qz-virtual-key serves its FIDO nodes (the build's setting)
    EXPECT_EQ(patterns[1], std::string(QZ_TEST_VIRTUAL_KEY_RUN_DIR) + "/hid/hidraw*");
    ::setenv(os_linux::HIDRAW_GLOB_ENV, "/tmp/x/hidraw*", 1);
    EXPECT_EQ(os_linux::node_patterns(), std::vector<std::string>{"/tmp/x/hidraw*"});
    ::unsetenv(os_linux::HIDRAW_GLOB_ENV);
}

TEST_F(NodeDir, NoNodesGiveAnEmptyList) { EXPECT_TRUE(os_linux::list_descriptors().empty()); }

// Regular files match hidraw* but cannot answer the HID queries. The listing catches each failure
// and logs one "Skip device: " note per node, so two nodes give two notes. get_descriptor on the
// same path, or on a path that does not exist, lets the std::system_error escape.
TEST_F(NodeDir, NodesThatCannotBeQueriedAreSkippedWithADebugNote) {
    touch("hidraw0");
    touch("hidraw1");
    // keyboard0 does not match hidraw*, which is why the note count stays at two.
    touch("keyboard0");  // outside the pattern: never looked at
    std::vector<std::string> notes;
    set_log_sink([&](std::string_view m) { notes.emplace_back(m); });
    EXPECT_TRUE(os_linux::list_descriptors().empty());
    ASSERT_EQ(notes.size(), 2u);
    for (const auto& n : notes) EXPECT_EQ(n.rfind("Skip device: ", 0), 0u) << n;
    EXPECT_THROW(os_linux::get_descriptor((dir / "hidraw0").string()), std::system_error);
    EXPECT_THROW(os_linux::get_descriptor((dir / "missing").string()), std::system_error);
}

// On a regular file the write lands in the file itself. It holds 65 bytes: a leading 0x00 report
// ID followed by the 64-byte packet unchanged.
TEST_F(NodeDir, WritesCarryReportIdZero) {
    const auto path = touch("hidraw0");
    HidDescriptor d{path.string(), 1, 2, 64, 64, {}, {}};
    auto conn = os_linux::open_connection(d);
    Bytes packet(64);
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(0xA0 + i);
    conn->write_packet(packet);
    // Closing twice must not throw; the second call has to be a no-op.
    conn->close();
    conn->close();
    std::ifstream in(path, std::ios::binary);
    Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(written.size(), 65u);
    EXPECT_EQ(written[0], 0x00);
    EXPECT_EQ(Bytes(written.begin() + 1, written.end()), packet);
    // Opening a node that does not exist throws at once, instead of returning a connection that
    // fails later.
    EXPECT_THROW(
        os_linux::open_connection(HidDescriptor{(dir / "nope").string(), 1, 2, 64, 64, {}, {}}),
        std::system_error);
}

// A FIFO stands in for the node because a read on an empty regular file would return end-of-file
// at once rather than wait. The empty FIFO gives nullopt after about 20 ms. After 64 bytes are
// written, the next read returns them exactly, with no report-ID byte stripped on input.
TEST_F(NodeDir, ReadsWaitAtMostTheirTimeOut) {
    const auto path = dir / "fifo";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    HidDescriptor d{path.string(), 1, 2, 64, 64, {}, {}};
    FileCtapHidConnection conn(d);  // O_RDWR on a FIFO never blocks on open
    EXPECT_EQ(conn.read_packet(20ms), std::nullopt);
    const int w = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    const Bytes report(64, 0x5A);
    ASSERT_EQ(::write(w, report.data(), report.size()), 64);
    ::close(w);
    EXPECT_EQ(conn.read_packet(1000ms), report);
}

// The FIDO report descriptor of CTAP 2.1 §11.2.8.1 with 64-byte reports.
const char* const FIDO_DESCRIPTOR =
    "06d0f1 0901 a101 0920 1500 26ff00 7508 9540 8102 0921 1500 26ff00 7508 9540 9102 c0";

// Each case either parses to the expected input and output sizes or throws std::runtime_error with
// the text "Not a FIDO device". The truncated and empty descriptors must fail with that same
// message rather than read past the end. ADD_FAILURE records a case that did not throw and lets
// the loop go on.
TEST(ReportDescriptor, FindsFidoReportSizes) {
    const struct {
        const char* name;
        std::string hex;
        std::optional<ReportSizes> sizes;
    } cases[] = {
        {"fido 64/64", FIDO_DESCRIPTOR, ReportSizes{64, 64}},
        {"count before size", "06d0f1 0901 a101 9540 7508 8102 9520 7508 9102 c0",
         ReportSizes{64, 32}},
        {"4-byte data item", "07d0f10000 0901 7508 9540 8102 7508 9540 9102", ReportSizes{64, 64}},
        {"vendor page", "0600ff 0901 a101 7508 9540 8102 7508 9540 9102 c0", std::nullopt},
        {"other usage", "06d0f1 0902 a101 7508 9540 8102 7508 9540 9102 c0", std::nullopt},
        {"no output report", "06d0f1 0901 a101 7508 9540 8102 c0", std::nullopt},
        {"cut short", "06d0f1 0901 a101 7508 95", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const Bytes data = qztest::hx(c.hex);
        if (c.sizes) {
            EXPECT_EQ(parse_report_descriptor(data), *c.sizes) << c.name;
        } else {
            try {
                parse_report_descriptor(data);
                ADD_FAILURE() << c.name;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Not a FIDO device") << c.name;
            }
        }
    }
}

}  // namespace
