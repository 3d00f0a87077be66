// The one BER-TLV reader and writer (and the front end's Tlv value on it), bytes2int.
#include <gtest/gtest.h>

#include "utils/codec/otp_codec.hpp"
#include "utils/codec/piv_codec.hpp"
#include "utils/codec/tlv.hpp"

using namespace qorvan;

namespace {

// Builds a value of n bytes all equal to b; the sizes near the length-form boundaries (127/128,
// 254/255/256, 65535/65536) in the cases below come from here.
Bytes filled(std::size_t n, std::uint8_t b = 0xAB) { return Bytes(n, b); }

// Takes `a` by value so it can append `b` and return it; `cat(head, value)` is how each case
// spells the full expected encoding.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// `head` holds only the tag and length bytes; the value follows it in the expected bytes.
struct EncodeCase {
    const char* name;   ///< what the case shows
    std::uint32_t tag;  ///< tag given
    Bytes value;        ///< value given
    Bytes head;         ///< expected tag and length bytes
};

// The Tlv value writes lengths up to 127 in one byte, 128–254 as 81 and one byte, and from 255 as
// 82 and two bytes: 200 gives 81 C8, 255 gives 82 00 FF.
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
        // Every accessor must give back what was passed in; `length()` is the value's size, not
        // the size of the whole encoding.
        Tlv t(c.tag, c.value);
        EXPECT_EQ(t.bytes(), cat(c.head, c.value)) << c.name;
        EXPECT_EQ(t.tag(), c.tag) << c.name;
        EXPECT_EQ(t.length(), c.value.size()) << c.name;
        EXPECT_EQ(t.value(), c.value) << c.name;
        if (c.tag != 0x5FC1) { EXPECT_EQ(Tlv(t.bytes()), t) << c.name << " round trip"; }
    }
    // 5F C1 is written as asked, but to a reader its C1 announces a third tag byte.
    EXPECT_THROW(Tlv(Bytes{0x5F, 0xC1, 0x01, 0x01}), TlvError);
    // The tag-only constructor gives an empty value, so the head is the tag and a zero length.
    EXPECT_EQ(Tlv(0x80).bytes(), (Bytes{0x80, 0x00}));
}

// The DER form (PIV, the simulated key) differs from the Tlv value's form only at 255.
TEST(TlvTest, DerLengthForm) {
    // In this form 81 reaches up to 255 (81 FF); 256 takes 82 01 00, and 65536 needs the
    // three-byte form 83 01 00 00.
    const EncodeCase cases[] = {
        {"len_127", 0x53, filled(127), {0x53, 0x7F}},
        {"len_254", 0x53, filled(254), {0x53, 0x81, 0xFE}},
        {"len_255", 0x53, filled(255), {0x53, 0x81, 0xFF}},
        {"len_256", 0x53, filled(256), {0x53, 0x82, 0x01, 0x00}},
        {"len_65536", 0x53, filled(65536), {0x53, 0x83, 0x01, 0x00, 0x00}},
        {"three_byte_tag", 0x5FC105, {0x01}, {0x5F, 0xC1, 0x05, 0x01}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_tlv(c.tag, c.value), cat(c.head, c.value)) << c.name;
        EXPECT_EQ(piv::tlv(c.tag, c.value), cat(c.head, c.value)) << c.name;
        // Reading back what encode_tlv wrote recovers the tag, including the three-byte tag 5F C1
        // 05.
        EXPECT_EQ(read_tlv(encode_tlv(c.tag, c.value)).tag, c.tag) << c.name;
    }
    // otp::tlv keeps the Tlv value's form at 255 (82 00 FF), not the DER one.
    EXPECT_EQ(otp::tlv(0x51, filled(255)), cat({0x51, 0x82, 0x00, 0xFF}, filled(255)));
    // 0x1000000 bytes would need four length bytes, so encode_tlv refuses it; otp::tlv already
    // refuses 65536, which is one past what two length bytes hold.
    EXPECT_THROW(encode_tlv(0x53, filled(0x1000000)), std::invalid_argument);
    EXPECT_THROW(otp::tlv(0x53, filled(65536)), std::invalid_argument);
}

TEST(TlvTest, RejectsUnencodable) {
    // Both the Tlv constructor and encode_tlv refuse each of these tags; the Tlv value must also
    // give the exact message checked below.
    const std::uint32_t bad_tags[] = {0x5001, 0x10000, 0x1FFFF, 0x5F0101, 0x500101, 0x1000000};
    for (auto tag : bad_tags) {
        try {
            Tlv t(tag, Bytes{1});
            FAIL() << std::hex << tag;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Unsupported tag value");
        }
        EXPECT_THROW(encode_tlv(tag, Bytes{1}), std::invalid_argument) << std::hex << tag;
    }
    // 65535 (82 FF FF) is the Tlv value's largest length, so one byte more is refused even though
    // encode_tlv could write it.
    EXPECT_THROW(Tlv(0x53, filled(65536)), std::invalid_argument);
}

TEST(TlvTest, ParsesAndReencodes) {
    // long form of a short length becomes minimal; trailing bytes are ignored
    Tlv t(Bytes{0x53, 0x82, 0x00, 0x02, 0xAA, 0xBB, 0xCC});
    EXPECT_EQ(t.bytes(), (Bytes{0x53, 0x02, 0xAA, 0xBB}));
    // `str()` prints the tag and the value in lowercase hex with no separators.
    EXPECT_EQ(Tlv(Bytes{0x5C, 0x03, 0x5F, 0xC1, 0x05}).str(), "Tlv(tag=5c, value=5fc105)");
    // The 81 after 5F has its high bit set, so the byte after it still belongs to the tag: three
    // tag bytes, then the length 01.
    EXPECT_EQ(Tlv(Bytes{0x5F, 0x81, 0x01, 0x01, 0x09}).str(), "Tlv(tag=5f8101, value=09)");
}

/// A well-formed encoding and the element read from it.
struct GoodCase {
    const char* name;   ///< what the case shows
    Bytes data;         ///< the bytes read
    std::uint32_t tag;  ///< expected tag
    Bytes value;        ///< expected value
    // Header plus value, i.e. the offset at which a following element would start.
    std::size_t size;   ///< expected bytes taken
};

/// A malformed encoding and the reader's refusal.
struct BadCase {
    const char* name;   ///< what the case shows
    Bytes data;         ///< the bytes read
    // The exact `what()` text, which every entry point must produce.
    const char* error;  ///< expected refusal
};

// The back end's Tlv value, the PIV layer's reader and the core are one reader: every
// entry point accepts and refuses the same bytes, with the same words.
TEST(TlvTest, OneStrictReaderForEveryEntryPoint) {
    // Non-minimal lengths are accepted on reading. Sizes are header plus value, e.g. "83 form": 1
    // tag byte + 1 (83) + 3 length bytes + 65536 = 65541.
    const GoodCase good[] = {
        {"short form", {0x53, 0x02, 0xAA, 0xBB}, 0x53, {0xAA, 0xBB}, 4},
        {"empty value", {0x80, 0x00}, 0x80, {}, 2},
        {"trailing bytes left", {0x53, 0x01, 0xAA, 0x90, 0x00}, 0x53, {0xAA}, 3},
        {"two-byte tag", {0x7F, 0x49, 0x01, 0x07}, 0x7F49, {0x07}, 4},
        {"three-byte tag", {0x5F, 0xC1, 0x05, 0x00}, 0x5FC105, {}, 4},
        {"81 form", cat({0x53, 0x81, 0x80}, filled(128)), 0x53, filled(128), 131},
        {"81 FF", cat({0x53, 0x81, 0xFF}, filled(255)), 0x53, filled(255), 258},
        {"82 00 FF", cat({0x53, 0x82, 0x00, 0xFF}, filled(255)), 0x53, filled(255), 259},
        {"non-minimal 81 01", {0x53, 0x81, 0x01, 0xAA}, 0x53, {0xAA}, 4},
        {"non-minimal 83", {0x53, 0x83, 0x00, 0x00, 0x01, 0xAA}, 0x53, {0xAA}, 6},
        {"83 form", cat({0x53, 0x83, 0x01, 0x00, 0x00}, filled(65536)), 0x53, filled(65536), 65541},
    };
    for (const auto& c : good) {
        const TlvElement e = read_tlv(c.data);
        EXPECT_EQ(e.tag, c.tag) << c.name;
        EXPECT_EQ(e.value, c.value) << c.name;
        EXPECT_EQ(e.size, c.size) << c.name;
        // The header alone must already give the total size (header plus announced length) and the
        // value length.
        const TlvHeader h = read_tlv_header(c.data);
        EXPECT_EQ(h.size(), c.size) << c.name;
        EXPECT_EQ(h.length, c.value.size()) << c.name;
        EXPECT_EQ(piv::read_element(c.data).value, c.value) << c.name;
        EXPECT_EQ(piv::unpack(c.tag, c.data), c.value) << c.name;
        // The 65536-byte case checks only the core and PIV readers.
        if (c.value.size() <= 0xFFFF) {  // the Tlv value's own limit
            const Tlv t(c.data);
            EXPECT_EQ(t.tag(), c.tag) << c.name;
            EXPECT_EQ(t.value(), c.value) << c.name;
            // Whatever follows the first element is returned untouched, e.g. the trailing 90 00
            // leaves two bytes.
            EXPECT_EQ(Tlv::parse_from(c.data).second.size(), c.data.size() - c.size) << c.name;
        }
    }
    // Only the 81, 82 and 83 long forms are read: 80, 84, FF and 89 are refused as unsupported.
    // "82 value far short" announces 65535 bytes but carries one.
    const BadCase bad[] = {
        {"empty", {}, "Truncated TLV: no tag"},
        {"tag only", {0x53}, "Truncated TLV: no length"},
        {"two-byte tag cut", {0x7F}, "Truncated TLV: tag cut short"},
        {"three-byte tag cut", {0x5F, 0xC1}, "Truncated TLV: tag cut short"},
        {"four-byte tag", {0x5F, 0x81, 0x81, 0x01, 0x00}, "Unsupported TLV tag length"},
        {"two-byte tag, no length", {0x7F, 0x49}, "Truncated TLV: no length"},
        {"long length cut", {0x53, 0x82}, "Truncated TLV: length cut short"},
        {"long length cut by one", {0x53, 0x83, 0x00, 0x01}, "Truncated TLV: length cut short"},
        {"indefinite length", {0x53, 0x80, 0xAA, 0x00, 0x00}, "Unsupported TLV length"},
        {"84 form", {0x53, 0x84, 0x00, 0x00, 0x00, 0x01, 0xAA}, "Unsupported TLV length"},
        {"FF length", {0x53, 0xFF}, "Unsupported TLV length"},
        {"huge 89 form", cat({0x53, 0x89}, filled(9, 0xFF)), "Unsupported TLV length"},
        {"value short by one",
         {0x53, 0x03, 0xAA, 0xBB},
         "Truncated TLV: value shorter than its length"},
        {"81 value short", cat({0x53, 0x81, 0x80}, filled(127)),
         "Truncated TLV: value shorter than its length"},
        {"82 value far short",
         {0x53, 0x82, 0xFF, 0xFF, 0x01},
         "Truncated TLV: value shorter than its length"},
    };
    for (const auto& c : bad) {
        // A read that returns fails the case. A read that throws must throw TlvError with the
        // case's exact message; any other exception leaves the loop and fails the test.
        auto refused = [&](const char* who, auto&& read) {
            try {
                read();
                ADD_FAILURE() << c.name << ": " << who << " accepted it";
            } catch (const TlvError& e) { EXPECT_STREQ(e.what(), c.error) << c.name << who; }
        };
        refused("read_tlv", [&] { read_tlv(c.data); });
        refused("Tlv", [&] { Tlv{c.data}; });
        refused("parse_from", [&] { Tlv::parse_from(c.data); });
        refused("unpack", [&] { Tlv::unpack(0x53, c.data); });
        refused("piv::read_element", [&] { piv::read_element(c.data); });
        if (!c.data.empty()) refused("piv::read_dict", [&] { piv::read_dict(c.data); });
    }
}

// A list is read to its last byte: what follows the last element must be elements too.
TEST(TlvTest, ListsCoverTheirInputExactly) {
    // Five bytes, exactly two elements: 01 01 AA and 02 00.
    const Bytes good{0x01, 0x01, 0xAA, 0x02, 0x00};
    EXPECT_EQ(read_tlvs(good).size(), 2u);
    EXPECT_EQ(Tlv::parse_list(good).size(), 2u);
    EXPECT_EQ(piv::read_elements(good).size(), 2u);
    // The extras are a lone tag, an element whose value is one byte short, and an indefinite
    // length. Each must make the whole list fail rather than being dropped; the OTP reader signals
    // this with its own MalformedReply.
    const Bytes bad[] = {cat(good, {0x03}), cat(good, {0x03, 0x02, 0x00}), cat(good, {0x03, 0x80})};
    for (const auto& data : bad) {
        EXPECT_THROW(read_tlvs(data), TlvError);
        EXPECT_THROW(Tlv::parse_list(data), TlvError);
        EXPECT_THROW(Tlv::parse_dict(data), TlvError);
        EXPECT_THROW(piv::read_elements(data), TlvError);
        EXPECT_THROW(otp::parse_list(0, data), otp::MalformedReply);
    }
}

TEST(TlvTest, ListsDictsAndUnpack) {
    const Bytes data{0x01, 0x01, 0xAA, 0x02, 0x00};
    // `parse_from` splits off the first element and returns the unread bytes after it.
    auto [first, rest] = Tlv::parse_from(data);
    EXPECT_EQ(first.tag(), 1u);
    EXPECT_EQ(rest, (Bytes{0x02, 0x00}));
    EXPECT_EQ(Tlv::parse_list(data).size(), 2u);
    // Tag 1 appears twice; the later value BB replaces AA, so the dict still has two entries.
    auto dict = Tlv::parse_dict(cat(data, {0x01, 0x01, 0xBB}));
    EXPECT_EQ(dict.size(), 2u);
    EXPECT_EQ(dict[1], (Bytes{0xBB}));
    // An element with length 0 is stored as empty bytes, not left out.
    EXPECT_EQ(dict[2], Bytes{});
    // `unpack` returns the value only when the tag matches; on a mismatch the message gives both
    // tags in lowercase hex.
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
    // In "81_short_value" the header 5C 81 03 takes three bytes, so 53 begins at offset 6, not at
    // offset 5 as the minimal re-encoding 5C 03 would place it.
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
        // The dict must also step over the long headers to reach the last element.
        EXPECT_EQ(dict.at(c.elements.back().first), c.elements.back().second) << c.name;
    }
    auto [first, rest] = Tlv::parse_from({0x5C, 0x81, 0x03, 0xAA, 0xBB, 0xCC, 0x53, 0x01, 0x01});
    // The element comes back minimally re-encoded (five bytes) while `rest` starts after the six
    // bytes actually read.
    EXPECT_EQ(first.bytes(), (Bytes{0x5C, 0x03, 0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(rest, (Bytes{0x53, 0x01, 0x01}));
}

TEST(BytesTest, Bytes2Int) {
    // The bytes are read big-endian: 01 00 is 256.
    EXPECT_EQ(bytes2int({0x01, 0x00}), 256u);
    // Leading zero bytes beyond eight are accepted as long as the number fits in 64 bits; nine
    // bytes that are not zero overflow, and empty input is refused with invalid_argument.
    EXPECT_EQ(bytes2int({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}), 1u);
    EXPECT_THROW(bytes2int({}), std::invalid_argument);
    EXPECT_THROW(bytes2int(filled(9, 0x01)), std::overflow_error);
}

}  // namespace
