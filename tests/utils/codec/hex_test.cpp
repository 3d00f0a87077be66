// Hexadecimal text: both cases out, the strict decoder, blanks stripped.
#include <gtest/gtest.h>

#include "utils/codec/hex.hpp"

using namespace qorvan;

namespace {

TEST(HexTest, EncodesInTheCaseAsked) {
    const Bytes bytes{0x00, 0x0A, 0xA4, 0xFF};
    EXPECT_EQ(hex::encode(bytes), "000AA4FF");
    EXPECT_EQ(hex::encode(bytes, hex::Case::lower), "000aa4ff");
    EXPECT_EQ(hex::encode(Bytes{}), "");
    std::string out = "5C";
    hex::append(out, Bytes{0x5F, 0xC1});
    EXPECT_EQ(out, "5C5FC1");
}

TEST(HexTest, DecodesEvenHexTextOfEitherCaseOnly) {
    struct Case {
        const char* text;
        std::optional<Bytes> bytes;  ///< nullopt: refused
    };
    const Case cases[] = {
        {"00a4Ff", Bytes{0x00, 0xA4, 0xFF}},
        {"", Bytes{}},
        {"0", std::nullopt},         // odd length
        {"00A", std::nullopt},       // odd length after good pairs
        {"0G", std::nullopt},        // not a digit
        {"g0", std::nullopt},        // not a digit, high nibble
        {"00 A4", std::nullopt},     // a blank
        {"+f", std::nullopt},        // a sign
        {"0x1F", std::nullopt},      // a prefix
        {"\xC3\xA9", std::nullopt},  // not ASCII
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex::try_decode(c.text), c.bytes) << c.text;
        if (c.bytes) {
            EXPECT_EQ(hex::decode(c.text), *c.bytes) << c.text;
        } else {
            try {
                hex::decode(c.text);
                ADD_FAILURE() << c.text;
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Non-hexadecimal digit found") << c.text;
            }
        }
    }
}

TEST(HexTest, RoundTripsEveryByte) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(hex::decode(hex::encode(all)), all);
    EXPECT_EQ(hex::decode(hex::encode(all, hex::Case::lower)), all);
    for (int i = 0; i < 256; ++i) {
        const char c = static_cast<char>(i);
        const bool is_digit =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        EXPECT_EQ(hex::digit(c) >= 0, is_digit) << i;
    }
}

TEST(HexTest, StripsBlanks) {
    EXPECT_EQ(hex::strip_blanks(" 00 a4\t04 "), "00a404");
    EXPECT_EQ(hex::strip_blanks("00\n"), "00\n");  // only spaces and tabs are blanks
}

}  // namespace
