// The PIV layouts: strict TLV reading, PIN packing, key generation / import / signing
// templates, data objects, public key answers and signature splicing.
#include <gtest/gtest.h>

#include "card.hpp"

namespace piv_test {
namespace {

// Each cut-short or unsupported input must throw piv::Malformed with exactly the listed message;
// returning anything counts as a failure.
TEST(PivCodec, TlvReadingRefusesCutShortElements) {
    struct Case {
        const char* what;
        std::string data;
        std::string error;
    };
    // "5382" announces two length bytes and has none, "538201000102" claims 256 value bytes but
    // holds two, a lone "7F" opens a two-byte tag with no second byte, and "5380" is the
    // indefinite form.
    const Case cases[] = {
        {"empty", "", "Truncated TLV: no tag"},
        {"tag only", "53", "Truncated TLV: no length"},
        {"two-byte tag cut", "7F", "Truncated TLV: tag cut short"},
        {"long length cut", "5382", "Truncated TLV: length cut short"},
        {"value short by one", "5303AABB", "Truncated TLV: value shorter than its length"},
        {"long form value short", "538201000102", "Truncated TLV: value shorter than its length"},
        {"indefinite length", "5380", "Unsupported TLV length"},
    };
    for (const auto& c : cases) {
        try {
            piv::read_element(hex(c.data));
            ADD_FAILURE() << c.what;
        } catch (const piv::Malformed& e) { EXPECT_EQ(std::string(e.what()), c.error) << c.what; }
    }
    // size counts tag, length and value (2 + 1 + 3 = 6); the trailing FF lies past the element and
    // is not read.
    const auto e = piv::read_element(hex("7F4903860100FF"));
    EXPECT_EQ(e.tag, 0x7F49u);
    EXPECT_EQ(e.value, hex("860100"));
    EXPECT_EQ(e.size, 6u);
    // The first element 80 01 07 is whole, but 81 02 has no value, so the whole list is refused.
    EXPECT_THROW(piv::read_elements(hex("8001078102")), piv::Malformed);
    // A value of 0x4B9 bytes needs the 82 form, so the header is 53 82 04 B9, four bytes.
    EXPECT_EQ(piv::tlv(0x53, Bytes(0x4B9, 0)).size(), 4u + 0x4B9);
}

// PINs are right-filled with FF to eight bytes; the length rule counts characters while the limit
// on packing counts bytes.
TEST(PivCodec, PinPacking) {
    EXPECT_EQ(hex(piv::pack_pin("123456")), "313233343536FFFF");
    EXPECT_EQ(hex(piv::pack_pin("12345678")), "3132333435363738");
    EXPECT_EQ(hex(piv::pack_pin("12345\xC3\xA9")), "3132333435C3A9FF");
    EXPECT_TRUE(piv::valid_pin_length("12345\xC3\xA9"));  // 6 characters, 7 bytes
    // Five characters are too few even though they take six bytes.
    EXPECT_FALSE(piv::valid_pin_length("1234\xC3\xA9"));
    EXPECT_TRUE(piv::valid_pin_length("123456\xC3\xA9"));  // 7 characters, 8 bytes
    try {
        piv::pack_pin("1234567\xC3\xA9");
        ADD_FAILURE();
    } catch (const piv::BadFormat& e) {
        EXPECT_STREQ(e.what(), "PIN/PUK too large (max 8 bytes, was 9)");
    }
}

// Slots are read as hexadecimal with leading zeros allowed; the listed unknown slots, prefixes,
// signs and spaces are all refused.
TEST(PivCodec, OptionParsers) {
    EXPECT_EQ(piv::parse_slot("9a"), 0x9A);
    EXPECT_EQ(piv::parse_slot("9b"), 0x9B);
    EXPECT_EQ(piv::parse_slot("95"), 0x95);
    EXPECT_EQ(piv::parse_slot("009A"), 0x9A);
    // Only hexadecimal digits: "0x9a" is refused like any other text that is not.
    for (const char* bad : {"96", "9f", "81", "", "9a0", "zz", "f9x", "0x9a", "0X9A", "+9a", " 9a"})
        EXPECT_THROW(piv::parse_slot(bad), std::invalid_argument) << bad;
    EXPECT_TRUE(piv::parse_management_key("").empty());
    EXPECT_EQ(piv::parse_management_key(hex(kManagementKey)), kManagementKey);
    // The key follows a three-byte header whose last byte, 0x18, is the key's 24-byte length.
    EXPECT_EQ(hex(piv::set_management_key_data(kManagementKey)), "039B18" + hex(kManagementKey));
    // An odd digit count, a 25-byte key and non-hex text are each refused, with the offending text
    // as the exception message.
    for (std::string bad :
         {hex(kManagementKey).substr(1), hex(kManagementKey) + "00", std::string(48, 'g')}) {
        try {
            piv::parse_management_key(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) { EXPECT_EQ(e.what(), bad); }
    }
    EXPECT_EQ(hex(piv::obj_id_bytes(piv::obj_from_slot(0x9A))), "5FC105");
    EXPECT_EQ(hex(piv::obj_id_bytes(piv::obj_from_slot(0x95))), "5FC120");
    EXPECT_EQ(hex(piv::obj_id_bytes(piv::OBJ_DISCOVERY)), "7E");
    // Slot 9B maps to no data object.
    EXPECT_THROW(piv::obj_from_slot(0x9B), std::invalid_argument);
}

TEST(PivCodec, Templates) {
    // With default policies the template holds only the algorithm element; sign_request puts an
    // empty 82 before the 81 input.
    EXPECT_EQ(hex(piv::generate_request(piv::RSA2048, piv::PIN_DEFAULT, piv::BIO_DEFAULT)),
              "AC03800107");
    EXPECT_EQ(hex(piv::sign_request(hex("0102"))), "7C06820081020102");
    // 0x14 is 20 bytes: two 2-byte headers plus two 8-byte values.
    EXPECT_EQ(hex(piv::challenge_request(hex("0001020304050607"), hex("08090A0B0C0D0E0F"))),
              "7C14800800010203040506078108"
              "08090A0B0C0D0E0F");
    EXPECT_EQ(hex(piv::put_data_request(piv::OBJ_AUTHENTICATION, {})), "5C035FC1055300");

    // A 1,200-byte certificate: 1,209 bytes of content, 1,218 bytes of PUT DATA, four
    // pieces of 255 and one of 198.
    const Bytes content = piv::certificate_object(Bytes(1200, 0x30));
    // 1209 = 4 (70 82 04B0) + 1200 + 3 (71 01 00) + 2 (FE 00); the PUT DATA adds 5 bytes of object
    // id and a 4-byte 53 header, making 1218, and 1218 − 4 × 255 = 198.
    EXPECT_EQ(content.size(), 1209u);
    EXPECT_EQ(hex(Bytes(content.begin(), content.begin() + 4)), "708204B0");
    EXPECT_EQ(hex(Bytes(content.end() - 5, content.end())), "710100FE00");
    const Bytes put = piv::put_data_request(piv::OBJ_AUTHENTICATION, content);
    EXPECT_EQ(hex(Bytes(put.begin(), put.begin() + 9)), "5C035FC105538204B9");
    const auto pieces = piv::chain_pieces(put);
    ASSERT_EQ(pieces.size(), 5u);
    EXPECT_EQ(pieces.back().size(), 198u);

    // Import: widths are fixed and short numbers left-filled.
    const qorvan::SecretBytes data = piv::import_key_data(
        piv::RSA2048, {Bytes(127, 1), Bytes(128, 2), Bytes(128, 3), Bytes(128, 4), Bytes(128, 5)},
        piv::PIN_DEFAULT, piv::BIO_DEFAULT);
    // Each of the five components takes 3 header bytes plus 128, so 5 × 131 = 655; the 127-byte
    // first one gains a leading 00.
    EXPECT_EQ(data.size(), 655u);
    EXPECT_EQ(hex(Bytes(data.begin(), data.begin() + 5)), "0181800001");
    // For RSA1024 each component is 2 + 64 bytes, so 5 × 66 = 330.
    EXPECT_EQ(
        piv::import_key_data(piv::RSA1024, std::vector<qorvan::SecretBytes>(5, Bytes{1}), 0, 0)
            .size(),
        330u);
    // The one-byte scalar is left-filled to 32 bytes, and the non-default PIN and biometric
    // policies append two three-byte elements.
    EXPECT_EQ(hex(piv::import_key_data(piv::ECCP256, {Bytes{7}}, piv::PIN_ONCE, piv::BIO_ALWAYS)),
              "0620" + std::string(62, '0') +
                  "07"
                  "AA0102BC0102");
    // A 33-byte scalar is wider than the fixed 32-byte field.
    EXPECT_THROW(piv::import_key_data(piv::ECCP256, {Bytes(33, 1)}, 0, 0), piv::Malformed);

    const Bytes hash(32, 0xAB);
    // After 00 01 and FF filling, the 00 separator sits at 204, leaving 51 bytes: a 19-byte
    // DigestInfo header and the 32-byte hash.
    const Bytes em = piv::pkcs1_15_pad(piv::RSA2048, hash);
    ASSERT_EQ(em.size(), 256u);
    EXPECT_EQ(hex(Bytes(em.begin(), em.begin() + 3)), "0001FF");
    EXPECT_EQ(em[204], 0x00);
    EXPECT_EQ(em[203], 0xFF);
    EXPECT_EQ(piv::pkcs1_15_pad(piv::RSA1024, hash).size(), 128u);
    EXPECT_TRUE(piv::sign_len_ok(piv::ECCP384, 32));
    EXPECT_FALSE(piv::sign_len_ok(piv::RSA2048, 255));
}

TEST(PivCodec, PublicKeyAnswersMustHaveTheRightSize) {
    // 256 modulus bytes whose first byte has the top bit set, as a full 2048-bit key needs.
    const std::string modulus = "80" + std::string(510, '1');
    struct Case {
        const char* what;
        std::uint8_t algo;
        std::string answer;
        bool ok;
    };
    // Lengths follow 265 = 4 + 256 + 5; a single leading zero (257 bytes) is accepted, but 255
    // bytes, a clear top bit, a missing or cut exponent and a 128-byte modulus are all refused.
    const Case cases[] = {
        {"RSA 2048", piv::RSA2048,
         "7F49820109"
         "81820100" +
             modulus + "8203010001",
         true},
        {"RSA 2048 with a leading zero", piv::RSA2048,
         "7F4982010A"
         "81820101"
         "00" +
             modulus + "8203010001",
         true},
        {"RSA 2048 modulus with its top bit clear (a 2047-bit key)", piv::RSA2048,
         "7F49820109"
         "81820100"
         "7F" +
             modulus.substr(2) + "8203010001",
         false},
        {"RSA modulus one byte short", piv::RSA2048,
         "7F49820108"
         "818200FF" +
             modulus.substr(2) + "8203010001",
         false},
        {"RSA answer cut short", piv::RSA2048,
         "7F49820109"
         "81820100" +
             modulus + "820301",
         false},
        {"RSA without exponent", piv::RSA2048,
         "7F49820104"
         "81820100" +
             modulus,
         false},
        {"RSA 1024 modulus for 2048", piv::RSA2048,
         "7F49"
         "8188"
         "818180"
         "80" +
             std::string(254, '1') + "8203010001",
         false},
        {"P-256 point", piv::ECCP256,
         "7F494386"
         "41"
         "04" +
             std::string(128, '2'),
         true},
        {"P-256 point short", piv::ECCP256,
         "7F494286"
         "40"
         "04" +
             std::string(126, '2'),
         false},
        {"P-256 point compressed", piv::ECCP256,
         "7F494386"
         "41"
         "02" +
             std::string(128, '2'),
         false},
        {"P-384 point for P-256", piv::ECCP256,
         "7F496386"
         "61"
         "04" +
             std::string(192, '2'),
         false},
        {"wrong tag", piv::ECCP256,
         "7F484386"
         "41"
         "04" +
             std::string(128, '2'),
         false},
        {"TDES", piv::TDES, "7F4900", false},
    };
    // Any std::exception counts as a refusal, whatever its type.
    for (const auto& c : cases) {
        bool ok = true;
        try {
            piv::parse_public_key(c.algo, hex(c.answer));
        } catch (const std::exception&) { ok = false; }
        EXPECT_EQ(ok, c.ok) << c.what;
    }
}

TEST(PivCodec, SplicingAndFileFormats) {
    // SEQUENCE { tbs, alg, BIT STRING } with a short signature replaced by a long one.
    const Bytes der = hex("300D"
                          "3003020101"
                          "3002"
                          "0500"
                          "03020000");
    const auto parts = piv::split_signed(der);
    EXPECT_EQ(hex(parts.tbs), "3003020101");
    const Bytes spliced = piv::splice_signature(parts, Bytes(200, 0x11));
    // The new BIT STRING is 03 81 C9 00 plus 200 bytes (201 content bytes with the unused-bits
    // byte), 204 in all; 5 + 4 + 204 = 213 = 0xD5, which needs the 81 form.
    EXPECT_EQ(hex(Bytes(spliced.begin(), spliced.begin() + 3)), "3081D5");
    EXPECT_EQ(hex(Bytes(spliced.begin() + 3 + 5 + 4, spliced.begin() + 3 + 5 + 4 + 4)), "0381C900");
    // The SEQUENCE holds only the tbs, with no algorithm or signature.
    EXPECT_THROW(piv::split_signed(hex("3005"
                                       "3003020101")),
                 piv::Malformed);
    // 0x10 declares 16 bytes but only 5 follow.
    EXPECT_THROW(piv::split_signed(hex("3010"
                                       "3003020101")),
                 piv::Malformed);
    // Every non-overlapping occurrence is replaced, not just the first.
    EXPECT_EQ(hex(piv::replace_all(hex("0102030102"), hex("0102"), hex("FF"))), "FF03FF");

    // Only an INTEGER 3 opening the SEQUENCE passes; another value, a cut-short integer or no
    // bytes all fail.
    EXPECT_TRUE(piv::is_pkcs12(hex("3005020103"
                                   "3000")));
    EXPECT_FALSE(piv::is_pkcs12(hex("3005020102"
                                    "3000")));
    EXPECT_FALSE(piv::is_pkcs12(hex("30050201")));
    EXPECT_FALSE(piv::is_pkcs12({}));
    const std::string pem = "junk -----BEGIN X";
    // The PEM marker is found after leading junk, not only at the start.
    EXPECT_TRUE(piv::is_pem(Bytes(pem.begin(), pem.end())));
    EXPECT_FALSE(piv::is_pem({}));
    EXPECT_EQ(piv::decimal_list({}), "[]");
    EXPECT_EQ(piv::decimal_list({1, 255}), "[1, 255]");
}

}  // namespace
}  // namespace piv_test
