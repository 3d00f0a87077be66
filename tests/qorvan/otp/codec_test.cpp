// The OTP data layouts on their own: layout tables, TLV lengths, the PUT key element at
// its size limit, wall-clock parsing and LIST parsing.
#include <gtest/gtest.h>

#include "utils/codec/otp_codec.hpp"

namespace {

namespace otp = qorvan::otp;
using Bytes = otp::Bytes;

/// The entry (modifier, usage) of `c` in a layout table.
std::pair<int, int> key_of(const Bytes& table, char c) {
    // Steps through whole triples only, since i + 2 < size keeps table[i + 2] in range; a trailing
    // partial triple is never read, and the first match wins.
    for (std::size_t i = 0; i + 2 < table.size(); i += 3)
        if (table[i] == std::uint8_t(c)) return {table[i + 1], table[i + 2]};
    // No triple of bytes can equal this pair, so a character missing from the table fails the
    // comparison.
    return {-1, -1};
}

TEST(OtpLayouts, TablesHoldEveryCharacterInOrder) {
    // The expected character of each triple, in table order: 96 characters, so an en table is 3 ×
    // 96 = 288 bytes.
    const std::string order = "\r1234567890abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'-=["
                              "];`\\,./ ~_+{}:\"|<>?!@#$%^&*()";
    std::string fr_order = order;
    // The fr table lacks '<' and '>', which leaves 94 characters, or 282 bytes.
    fr_order.erase(fr_order.find("<>"), 2);
    struct Case {
        const char* country;
        std::string order;
        std::vector<std::pair<char, std::pair<int, int>>> keys;
    };
    const Case cases[] = {
        {"en",
         order,
         {{'1', {0x00, 0x1E}}, {'a', {0x00, 0x04}}, {'@', {0x02, 0x1F}}, {'Z', {0x02, 0x1D}}}},
        {"Fr",
         fr_order,
         {{'1', {0x02, 0x1E}}, {'a', {0x00, 0x14}}, {'@', {0x40, 0x27}}, {'m', {0x00, 0x33}}}},
    };
    for (const auto& c : cases) {
        const auto table = otp::layout_table(c.country);
        ASSERT_TRUE(table) << c.country;
        // Exactly three bytes per character, so a missing or extra entry fails here before the
        // per-entry checks run.
        ASSERT_EQ(table->size(), 3 * c.order.size()) << c.country;
        for (std::size_t i = 0; i < c.order.size(); ++i)
            EXPECT_EQ(char((*table)[3 * i]), c.order[i]) << c.country << i;
        // Byte 1 of each triple is the modifier, and only these three values may appear.
        for (std::size_t i = 1; i < table->size(); i += 3)
            EXPECT_TRUE((*table)[i] == 0x00 || (*table)[i] == 0x02 || (*table)[i] == 0x40)
                << c.country << i;
        for (const auto& [ch, key] : c.keys)
            EXPECT_EQ(key_of(*table, ch), key) << c.country << " " << ch;
    }
    // A country without a table gives an empty result, not an exception.
    EXPECT_FALSE(otp::layout_table("de"));
}

TEST(OtpData, TlvLengthsAndTheKeyElementLimit) {
    struct Case {
        std::size_t n;
        std::string head;
    };
    // Traced headers: 0 and 127 fit one length byte (00, 7F), 128 and 254 take 81 plus one byte,
    // and 255 takes 82 plus the two bytes 00FF.
    for (const Case& c : {Case{0, "5100"}, Case{127, "517F"}, Case{128, "518180"},
                          Case{254, "5181FE"}, Case{255, "518200FF"}}) {
        const Bytes t = otp::tlv(0x51, Bytes(c.n, 0xAB));
        char head[16];
        int len = 0;
        // The header is every byte in front of the n value bytes, and each becomes two hex digits;
        // a size of 4 leaves room for two digits and the terminator.
        for (std::size_t i = 0; i < t.size() - c.n; ++i)
            len += std::snprintf(head + len, 4, "%02X", t[i]);
        EXPECT_EQ(std::string(head), c.head) << c.n;
    }
    const Bytes max = otp::put_data(2, 0x20, 8, Bytes(124, 0x11), {0x41}, std::nullopt);
    EXPECT_EQ(max[1], 0x7E) << "127-byte value, one-byte form, lowered by one";
    // Two header bytes, then the 127-byte value (124 key bytes plus three leading bytes), then the
    // three-byte name element 51 01 41.
    EXPECT_EQ(max.size(), 2 + 127 + 3u);
    // 125 key bytes make a 128-byte value, which is past the one-byte length form, so put_data
    // throws instead.
    EXPECT_THROW(otp::put_data(2, 0x20, 8, Bytes(125, 0x11), {0x41}, std::nullopt),
                 std::length_error);
}

TEST(OtpData, WallClockTexts) {
    struct Case {
        const char* text;
        long long seconds;
    };
    // Texts are read as UTC, so the epoch is 0 and one second earlier is -1. Single-digit fields
    // are accepted, and 2100 has no 29 February but does have 1 March.
    const Case good[] = {
        {"1970-01-01 00:00:00", 0},          {"2020-02-02 00:02:00", 1580572920 + 8 * 3600},
        {"2024-2-29 1:2:3", 1709168523},     {"1969-12-31 23:59:59", -1},
        {"2100-03-01 00:00:00", 4107542400},
    };
    for (const auto& c : good) EXPECT_EQ(otp::parse_wall_clock(c.text), c.seconds) << c.text;
    // Each text breaks one rule: a full date and time, exactly one blank, a four-digit unsigned
    // year, dashes and colons, at most two digits per field, nothing trailing, and valid hour,
    // minute, month and day.
    for (const char* bad : {"", "2020-02-02", "2020-02-02  00:02:00", "20-02-02 00:02:00",
                            "2020-02-02 00:02:00 ", "2020/02/02 00:02:00", "2020-002-02 00:02:00",
                            "2020-02-02 24:00:00", "2020-13-01 00:00:00", "2100-02-29 00:00:00",
                            "2020-02-02 00:60:00", "+020-02-02 00:02:00"})
        EXPECT_THROW(otp::parse_wall_clock(bad), otp::BadTime) << bad;
}

}  // namespace
