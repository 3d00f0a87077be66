// The debug trace: entry layout, file handling in /tmp-like directories, the
// configuration switch and the APDU redaction rule.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "utils/platform/qz_logger.hpp"

using namespace qorvan;
namespace fs = std::filesystem;

namespace {

/// A private directory standing in for /tmp; the trace switch is restored afterwards.
class TraceDir : public ::testing::Test {
protected:
    // The directory name carries the process id, so test processes running side by side never
    // share a trace directory; the trace path in effect before the test is saved for TearDown.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qz_front_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        old_path_ = QZ_Logger::path();
    }
    void TearDown() override {
        // The switch goes off before the old path comes back and the directory is removed, so the
        // next test starts with tracing off.
        QZ_Logger::setDebug(false);
        QZ_Logger::set_path(old_path_);
        fs::remove_all(dir_);
    }
    std::string file(const char* name) const { return (dir_ / name).string(); }
    // Reads the whole file into a string; a file that cannot be opened gives an empty string.
    static std::string slurp(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;          ///< private directory
    std::string old_path_;  ///< trace path before the test
};

TEST_F(TraceDir, EntryLayout) {
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from zero, so these fields mean 2024-05-01 13:45:07
    // local time.
    tm.tm_year = 124, tm.tm_mon = 4, tm.tm_mday = 1, tm.tm_hour = 13, tm.tm_min = 45, tm.tm_sec = 7;
    // -1 lets mktime decide daylight saving, so the local time read back by format_entry matches
    // the fields set above.
    tm.tm_isdst = -1;
    auto when =
        std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(123);
    // The layout is the timestamp with milliseconds, seven spaces, the tag, a newline, the message
    // and a blank line.
    EXPECT_EQ(QZ_Logger::format_entry(when, "QZ_HID open", "Success"),
              "2024-05-01 13:45:07.123       QZ_HID open\nSuccess\n\n");
}

TEST_F(TraceDir, AppendsOnlyWhenSwitchedOn) {
    QZ_Logger::set_path(file("log.txt"));
    // With the switch off, d writes nothing and does not even create the file.
    QZ_Logger::d("T", "off");
    EXPECT_FALSE(fs::exists(file("log.txt")));
    QZ_Logger::setDebug(true);
    QZ_Logger::d("T", "one");
    QZ_Logger::d("T", "two");
    const std::string text = slurp(file("log.txt"));
    EXPECT_NE(text.find("T\none\n\n"), std::string::npos);
    EXPECT_NE(text.find("T\ntwo\n\n"), std::string::npos);
    // A trace file created by d carries only owner read and write permission.
    EXPECT_EQ(fs::status(file("log.txt")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// A trace file that cannot be used never makes the traced operation fail: the entry is
// dropped and nothing outside the trace file is touched.
TEST_F(TraceDir, UnusableTraceFileIsDroppedNotThrown) {
    QZ_Logger::setDebug(true);
    std::ofstream(file("target.txt")) << "keep";
    fs::create_symlink(file("target.txt"), file("link.txt"));
    ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
    fs::create_directories(file("dir"));
    // The paths are a symlink, a path under missing directories, a FIFO and a directory; each must
    // make d return false without throwing.
    const std::string unusable[] = {file("link.txt"), file("missing/dir/log.txt"), file("fifo"),
                                    file("dir")};
    for (const auto& path : unusable) {
        QZ_Logger::set_path(path);
        bool written = true;
        EXPECT_NO_THROW(written = QZ_Logger::d("T", "m")) << path;
        EXPECT_FALSE(written) << path;
    }
    EXPECT_EQ(slurp(file("target.txt")), "keep");
    if (::geteuid() == 0) {  // only root can hand a file to another user
        // Run only as root: a trace file owned by another user is refused and left unchanged.
        std::ofstream(file("foreign.txt")) << "x";
        ASSERT_EQ(::chown(file("foreign.txt").c_str(), 65534, 65534), 0);
        QZ_Logger::set_path(file("foreign.txt"));
        EXPECT_FALSE(QZ_Logger::d("T", "m"));
        EXPECT_EQ(slurp(file("foreign.txt")), "x");
    }
    // A plain new path still takes entries, so the earlier failures did not switch tracing off.
    QZ_Logger::set_path(file("log.txt"));
    EXPECT_TRUE(QZ_Logger::d("T", "m"));
}

TEST_F(TraceDir, ConfigSwitch) {
    struct Case {
        const char* text;  ///< Config.ini content
        bool on;           ///< expected switch
    };
    // Only section name case counts: the key and the value true match in any case, yes is not
    // accepted, and one malformed line turns the whole file off.
    const Case cases[] = {
        {"[system]\ndebug = true\n", true},
        {"[system]\nDEBUG=TrUe\n", true},
        {"[system]\ndebug = yes\n", false},
        {"[System]\ndebug = true\n", false},
        {"[other]\ndebug = true\n", false},
        {"[system]\n", false},
        {"", false},
        {"[system]\ndebug = true\nthis line is broken\n", false},
    };
    for (const auto& c : cases) {
        std::ofstream(file("Config.ini"), std::ios::trunc) << c.text;
        EXPECT_EQ(read_debug_switch(file("Config.ini")), c.on) << c.text;
    }
    EXPECT_FALSE(read_debug_switch(file("missing.ini")));
    // a FIFO in its place is never waited on (nobody writes to it: open would block)
    ASSERT_EQ(::mkfifo(file("fifo.ini").c_str(), 0600), 0);
    // The FIFO read must return false at once, not block.
    EXPECT_FALSE(read_debug_switch(file("fifo.ini")));
    if (::geteuid() == 0) {
        // Run only as root: a config file owned by another user is ignored even when it turns
        // tracing on.
        std::ofstream(file("Config.ini"), std::ios::trunc) << "[system]\ndebug = true\n";
        ASSERT_EQ(::chown(file("Config.ini").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(read_debug_switch(file("Config.ini")));
    }
}

TEST(TraceRule, CommandAndAnswerLines) {
    struct Case {
        const char* apdu;  ///< command APDU text
        const char* line;  ///< trace line
    };
    // In these cases only commands with instruction byte A4 keep their data bytes. Any other
    // command that carries data is shown as its four header bytes and a count of the data bytes
    // actually present. For example, 0020008002313233343536 declares two bytes but shows 6. Input
    // is uppercased and spaces are dropped. An odd number of hex digits or non-hex text gives
    // "(not an APDU)".
    const Case cases[] = {
        {"0020008008313233343536FFFF", "------>: 00200080 (8 data bytes)"},
        {"00A4040009D15600013283260101", "------>: 00A4040009D15600013283260101"},
        {"00a4040005a000000308", "------>: 00A4040005A000000308"},
        {"80E100CB00", "------>: 80E100CB00"},
        {"00CB3FFF", "------>: 00CB3FFF"},
        {"00DB3FFF000003AABBCC", "------>: 00DB3FFF (3 data bytes)"},
        {"00DB3FFF000003AABBCC0000", "------>: 00DB3FFF (3 data bytes)"},
        {"00CA7F6800000", "------>: (not an APDU)"},
        {"00DB3FFF0001", "------>: 00DB3FFF (1 data bytes)"},
        {"00CA7F68000000", "------>: 00CA7F68000000"},
        {"00DB3FFF03AABBCC00", "------>: 00DB3FFF (3 data bytes)"},
        {"00 20 00 80 02 31 32", "------>: 00200080 (2 data bytes)"},
        // length fields that do not describe the bytes: the data is never shown
        {"00DB3FFF000000AABBCC", "------>: 00DB3FFF (3 data bytes)"},
        {"002000800000083132333435363738", "------>: 00200080 (8 data bytes)"},
        {"0020008002313233343536", "------>: 00200080 (6 data bytes)"},
        {"00200080FF3132", "------>: 00200080 (2 data bytes)"},
        {"002000800000FF31323334", "------>: 00200080 (4 data bytes)"},
        {"0020008000313233", "------>: 00200080 (1 data bytes)"},
        {"0020008000", "------>: 0020008000"},
        {"0020008", "------>: (not an APDU)"},
        {"secret!", "------>: (not an APDU)"},
    };
    for (const auto& c : cases) EXPECT_EQ(trace_command_line(std::string_view(c.apdu)), c.line);
    // The answer line shows the byte count and the status word as four hex digits.
    EXPECT_EQ(trace_answer_line(0, 0x9000), "<------: (0 bytes) 9000");
    EXPECT_EQ(trace_answer_line(12, 0x6A82), "<------: (12 bytes) 6A82");
    // The third argument sets a minimum width, so 0x5 becomes 05 and 0x1234 is not cut.
    EXPECT_EQ(trace_answer_line(3, 0x5, 2), "<------: (3 bytes) 05");
    EXPECT_EQ(trace_answer_line(3, 0x1234, 2), "<------: (3 bytes) 1234");
}

}  // namespace
