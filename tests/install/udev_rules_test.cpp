// The generated udev rules give the user access to every product of the vendor/product
// table, on both the hidraw and the usb subsystem, and to nothing else.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "utils/platform/definition.hpp"
#include "utils/platform/udev_rules.hpp"

namespace {

using Match = std::tuple<std::string, unsigned, unsigned>;  ///< subsystem, vendor, product

/// Every (subsystem, vendor, product) that a rule of `text` tags with uaccess; a rule line
/// that tags but cannot be read fails the test.
std::set<Match> tagged(const std::string& text) {
    static const std::regex rule(
        R"re(.*SUBSYSTEM=="(hidraw|usb)".*ATTRS\{idVendor\}=="([0-9a-f]{4})", ATTRS\{idProduct\}=="([0-9a-f]{4})", TAG\+="uaccess")re");
    std::set<Match> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line.find("uaccess") == std::string::npos) continue;
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, rule)) << line;
        if (m.empty()) continue;
        out.emplace(m[1], std::stoul(m[2], nullptr, 16), std::stoul(m[3], nullptr, 16));
    }
    return out;
}

std::set<Match> expected() {
    std::set<Match> out;
    for (const auto& [vid, pids] : qorvan::DICT_VID_PID)
        for (auto pid : pids)
            for (const char* sub : {"hidraw", "usb"}) out.emplace(sub, vid, pid);
    return out;
}

TEST(UdevRules, GeneratedFileMatchesEveryProductAndNothingElse) {
    std::ifstream in(QZ_UDEV_RULES_FILE);
    ASSERT_TRUE(in) << QZ_UDEV_RULES_FILE;
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(tagged(text.str()), expected());
    EXPECT_EQ(text.str(), qorvan::make_udev_rules(qorvan::DICT_VID_PID));  // not stale
}

TEST(UdevRules, TableChangesReachTheRules) {
    const std::map<std::uint16_t, std::vector<std::uint16_t>> table{{0x1234, {0x00ab}},
                                                                    {0x0001, {0x0002, 0xfffe}}};
    const std::set<Match> want{{"hidraw", 0x1234, 0xab}, {"usb", 0x1234, 0xab},
                               {"hidraw", 1, 2},         {"usb", 1, 2},
                               {"hidraw", 1, 0xfffe},    {"usb", 1, 0xfffe}};
    EXPECT_EQ(tagged(qorvan::make_udev_rules(table)), want);
}

}  // namespace
