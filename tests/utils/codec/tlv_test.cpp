// BER-TLV values, bytes2int and bit-flag enumerations.
#include <gtest/gtest.h>

#include "utils/codec/tlv.hpp"

using namespace qorvan;

namespace {

Bytes filled(std::size_t n, std::uint8_t b = 0xAB) { return Bytes(n, b); }

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct EncodeCase {
    const char* name;   ///< what the case shows
    std::uint32_t tag;  ///< tag given
    Bytes value;        ///< value given
    Bytes head;         ///< expected tag and length bytes
};

TEST(TlvTest, EncodesMinimally) {
    const EncodeCase cases[] = {
        {"short", 0x5C, {0x5F, 0xC1, 0x05}, {0x5C, 0x03}},
        {"two_byte_tag_81", 0x7F49, filled(200), {0x7F, 0x49, 0x81, 0xC8}},
        {"len_127", 0x53, filled(127), {0x53, 0x7F}},
        {"len_128", 0x53, filled(128), {0x53, 0x81, 0x80}},
        {"len_254", 0x53, filled(254), {0x53, 0x81, 0xFE}},
        {"len_255", 0x53, filled(255), {0x53, 0x82, 0x00, 0xFF}},
        {"len_65535", 0x53, filled(65535), {0x53, 0x82, 0xFF, 0xFF}},
        {"empty", 0x80, {}, {0x80, 0x00}},
        {"tag_5fc1", 0x5FC1, {0x01}, {0x5F, 0xC1, 0x01}},
    };
    for (const auto& c : cases) {
        Tlv t(c.tag, c.value);
        EXPECT_EQ(t.bytes(), cat(c.head, c.value)) << c.name;
        EXPECT_EQ(t.tag(), c.tag) << c.name;
        EXPECT_EQ(t.length(), c.value.size()) << c.name;
        EXPECT_EQ(t.value(), c.value) << c.name;
        EXPECT_EQ(Tlv(t.bytes()), t) << c.name << " round trip";
    }
    EXPECT_EQ(Tlv(0x80).bytes(), (Bytes{0x80, 0x00}));
}

TEST(TlvTest, RejectsUnencodable) {
    const std::uint32_t bad_tags[] = {0x5001, 0x10000, 0x1FFFF};
    for (auto tag : bad_tags) {
        try {
            Tlv t(tag, Bytes{1});
            FAIL() << std::hex << tag;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Unsupported tag value");
        }
    }
    EXPECT_THROW(Tlv(0x53, filled(65536)), std::invalid_argument);
}

TEST(TlvTest, ParsesAndReencodes) {
    // long form of a short length becomes minimal; trailing bytes are ignored
    Tlv t(Bytes{0x53, 0x82, 0x00, 0x02, 0xAA, 0xBB, 0xCC});
    EXPECT_EQ(t.bytes(), (Bytes{0x53, 0x02, 0xAA, 0xBB}));
    // a value cut short is taken as far as it goes
    EXPECT_EQ(Tlv(Bytes{0x53, 0x05, 0x01}).value(), (Bytes{0x01}));
    // 0x80 as a first length byte is the length 128
    EXPECT_EQ(Tlv(cat({0x53, 0x80}, filled(128))).length(), 128u);
    EXPECT_EQ(Tlv(Bytes{0x5C, 0x03, 0x5F, 0xC1, 0x05}).str(), "Tlv(tag=5c, value=5fc105)");
}

TEST(TlvTest, MalformedInputThrowsInsteadOfReadingPastTheEnd) {
    const Bytes cases[] = {{}, {0x5F}, {0x53}, {0x53, 0x82}, {0x53, 0xFF}};
    for (const auto& c : cases) EXPECT_THROW(Tlv{c}, std::invalid_argument) << c.size();
    // a huge long-form length must not overflow
    EXPECT_EQ(Tlv(cat({0x53, 0x89}, filled(9, 0xFF))).value(), Bytes{});
}

TEST(TlvTest, ListsDictsAndUnpack) {
    const Bytes data{0x01, 0x01, 0xAA, 0x02, 0x00};
    auto [first, rest] = Tlv::parse_from(data);
    EXPECT_EQ(first.tag(), 1u);
    EXPECT_EQ(rest, (Bytes{0x02, 0x00}));
    EXPECT_EQ(Tlv::parse_list(data).size(), 2u);
    auto dict = Tlv::parse_dict(cat(data, {0x01, 0x01, 0xBB}));
    EXPECT_EQ(dict.size(), 2u);
    EXPECT_EQ(dict[1], (Bytes{0xBB}));
    EXPECT_EQ(dict[2], Bytes{});
    EXPECT_EQ(Tlv::unpack(0x7C, Bytes{0x7C, 0x01, 0x09}), (Bytes{0x09}));
    try {
        Tlv::unpack(0x7C, Bytes{0x7D, 0x00});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Wrong tag, got 7d expected 7c");
    }
}

// Lists whose elements use longer length forms than the minimal one: the next element
// starts after the bytes actually read, not after the re-encoded element.
TEST(TlvTest, ListsWithLongAndNonMinimalLengths) {
    struct Case {
        const char* name;                                       ///< what the case shows
        Bytes data;                                             ///< the list as received
        std::vector<std::pair<std::uint32_t, Bytes>> elements;  ///< expected (tag, value)
    };
    const Case cases[] = {
        {"81_short_value",
         {0x5C, 0x81, 0x03, 0xAA, 0xBB, 0xCC, 0x53, 0x01, 0x01},
         {{0x5C, {0xAA, 0xBB, 0xCC}}, {0x53, {0x01}}}},
        {"82_short_value",
         {0x53, 0x82, 0x00, 0x02, 0xAA, 0xBB, 0x01, 0x00},
         {{0x53, {0xAA, 0xBB}}, {0x01, {}}}},
        {"83_three_length_bytes",
         {0x53, 0x83, 0x00, 0x00, 0x01, 0x09, 0x7F, 0x49, 0x00},
         {{0x53, {0x09}}, {0x7F49, {}}}},
        {"81_zero", {0x53, 0x81, 0x00, 0x54, 0x01, 0x07}, {{0x53, {}}, {0x54, {0x07}}}},
        {"long_form_200",
         cat(cat({0x7F, 0x49, 0x81, 0xC8}, filled(200)), {0x86, 0x00}),
         {{0x7F49, filled(200)}, {0x86, {}}}},
        {"82_for_200",
         cat(cat({0x53, 0x82, 0x00, 0xC8}, filled(200)), {0x54, 0x01, 0x02}),
         {{0x53, filled(200)}, {0x54, {0x02}}}},
    };
    for (const auto& c : cases) {
        const auto list = Tlv::parse_list(c.data);
        ASSERT_EQ(list.size(), c.elements.size()) << c.name;
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].tag(), c.elements[i].first) << c.name << " #" << i;
            EXPECT_EQ(list[i].value(), c.elements[i].second) << c.name << " #" << i;
        }
        const auto dict = Tlv::parse_dict(c.data);
        EXPECT_EQ(dict.at(c.elements.back().first), c.elements.back().second) << c.name;
    }
    auto [first, rest] = Tlv::parse_from({0x5C, 0x81, 0x03, 0xAA, 0xBB, 0xCC, 0x53, 0x01, 0x01});
    EXPECT_EQ(first.bytes(), (Bytes{0x5C, 0x03, 0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(rest, (Bytes{0x53, 0x01, 0x01}));
}

TEST(BytesTest, Bytes2Int) {
    EXPECT_EQ(bytes2int({0x01, 0x00}), 256u);
    EXPECT_EQ(bytes2int({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}), 1u);
    EXPECT_THROW(bytes2int({}), std::invalid_argument);
    EXPECT_THROW(bytes2int(filled(9, 0x01)), std::overflow_error);
}

}  // namespace
