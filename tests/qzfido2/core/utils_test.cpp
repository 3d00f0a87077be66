// Byte helpers: integers, URL-safe base64, hex, ByteBuffer, digests.
#include "qzfido2/utils.hpp"

#include <gtest/gtest.h>

#include "test_bytes.hpp"

using namespace qzfido2;
using qztest::hx;

namespace {

// int2bytes writes big-endian using at least minlen bytes and never fewer than the value needs.
// For example, 255 with minlen 2 gives 00ff, and 0x0102 with minlen 1 still gives 0102. Zero with
// minlen 0 gives one byte, 00.
TEST(Utils, Int2BytesAndBack) {
    const struct {
        uint64_t value;
        size_t minlen;
        const char* hex;
    } cases[] = {{0, 0, "00"},     {1, 0, "01"},        {256, 0, "0100"},
                 {255, 2, "00ff"}, {0x0102, 1, "0102"}, {UINT64_MAX, 0, "ffffffffffffffff"}};
    for (const auto& c : cases) {
        EXPECT_EQ(int2bytes(c.value, c.minlen), hx(c.hex)) << c.value;
        EXPECT_EQ(bytes2int(hx(c.hex)), c.value);
    }
    // 31 zero bytes followed by 01 give 32 bytes in total.
    Bytes padded(31, 0);
    padded.push_back(1);
    EXPECT_EQ(int2bytes(1, 32), padded);
    EXPECT_EQ(bytes2int(padded), 1u);  // leading zeros do not count toward the 64-bit limit
    // An empty input throws, and so do nine significant bytes, which exceed 64 bits.
    EXPECT_THROW(bytes2int({}), std::invalid_argument);
    EXPECT_THROW(bytes2int(hx("010000000000000000")), std::invalid_argument);
}

// Padding is dropped, so one byte gives two characters, two give three and three give four. The
// bytes fbff show '-' and '_' for the last two alphabet entries.
TEST(Utils, WebsafeBase64) {
    const struct {
        const char* hex;
        const char* text;
    } cases[] = {{"", ""},        {"fbff", "-_8"},    {"00", "AA"},
                 {"0000", "AAA"}, {"000000", "AAAA"}, {"66 6f 6f 62 61 72", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        EXPECT_EQ(websafe_encode(hx(c.hex)), c.text);
        EXPECT_EQ(websafe_decode(c.text), hx(c.hex));
    }
    // Padding is still accepted when decoding.
    EXPECT_EQ(websafe_decode("AA=="), hx("00"));
    // A one-character remainder, the standard '+' and '/', non-ASCII bytes and spaces are all
    // refused.
    for (const char* bad : {"A", "AA+A", "AA/A", "A\xc3\xa9", "A A"})
        EXPECT_THROW(websafe_decode(bad), std::invalid_argument) << bad;
}

TEST(Utils, StandardBase64) {
    // Standard decoding accepts the same input with or without padding.
    EXPECT_EQ(base64_decode("+/8="), hx("fbff"));
    EXPECT_EQ(base64_decode("+/8"), hx("fbff"));
    EXPECT_EQ(base64_decode("Zm9vYmFy"), hx("66 6f 6f 62 61 72"));
    // The URL-safe letters, a lone character, and bits set after the last byte are refused.
    for (const char* bad : {"-_8", "A", "AB==", "AAB="})
        EXPECT_THROW(base64_decode(bad), std::invalid_argument) << bad;
    EXPECT_EQ(websafe_decode("AB"), hx("00"));  // the URL-safe form stays lenient there
}

TEST(Utils, ByteBufferChecksLengths) {
    // Multi-byte fields are read big-endian, as 0x0203 shows.
    const Bytes data = hx("01 0203 04050607 08");
    ByteBuffer b(data);
    EXPECT_EQ(b.unpack_u8(), 1);
    EXPECT_EQ(b.unpack_u16(), 0x0203);
    EXPECT_EQ(b.unpack_u32(), 0x04050607u);
    // read() with no length takes the rest, and once the buffer is exhausted it yields empty
    // bytes.
    EXPECT_EQ(b.read(), hx("08"));
    EXPECT_EQ(b.read(), Bytes{});
    ByteBuffer short_buf(hx("010203"));
    try {
        short_buf.read(4);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Not enough data to read (need: 4, had: 3).");
    }
    // The failed read consumed nothing; all three bytes remain.
    EXPECT_EQ(short_buf.remaining(), 3u);
}

TEST(Utils, DigestsMatchKnownAnswers) {
    // FIPS 180-2 "abc" and RFC 4231 test case 2.
    EXPECT_EQ(to_hex(sha256(Bytes{'a', 'b', 'c'})),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string key = "Jefe", data = "what do ya want for nothing?";
    EXPECT_EQ(to_hex(hmac_sha256(Bytes(key.begin(), key.end()), Bytes(data.begin(), data.end()))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // Hex input may mix cases; an odd length or a non-hex digit throws.
    EXPECT_EQ(from_hex("0aFF"), hx("0aff"));
    EXPECT_THROW(from_hex("0"), std::invalid_argument);
    EXPECT_THROW(from_hex("zz"), std::invalid_argument);
}

}  // namespace
