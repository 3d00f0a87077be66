// CBOR codec: canonical encoding, lenient decoding, and hostile input.
#include "qzfido2/cbor.hpp"

#include <gtest/gtest.h>

#include "test_bytes.hpp"

using namespace qzfido2::cbor;
using qzfido2::Bytes;
using qztest::hx;

namespace {

// A value and its expected canonical encoding.
struct EncodeCase {
    const char* name;
    Value value;
    const char* hex;
};

// Integers take the shortest head: 23 fits in the initial byte (17), 24 needs a one-byte argument
// (18 18), 256 needs two (19 01 00). A negative n is stored as -1-n, so -25 is 38 18. Map keys
// sort by the bytes of their encoding, so 256 (19 01 00) comes before -1 (20), and text "rk" (62
// 72 6b) before "plat" (64 ...).
TEST(Cbor, EncodesCanonically) {
    const uint64_t two64m1 = UINT64_MAX;
    const EncodeCase cases[] = {
        {"0", 0, "00"},
        {"23", 23, "17"},
        {"24", 24, "1818"},
        {"255", 255, "18ff"},
        {"256", 256, "190100"},
        {"65536", 65536, "1a00010000"},
        {"2^32", uint64_t{1} << 32, "1b0000000100000000"},
        {"2^64-1", two64m1, "1bffffffffffffffff"},
        {"-1", -1, "20"},
        {"-24", -24, "37"},
        {"-25", -25, "3818"},
        {"-257", -257, "390100"},
        {"-2^64", Value::negative(UINT64_MAX), "3bffffffffffffffff"},
        {"true", true, "f5"},
        {"false", false, "f4"},
        {"empty map", Map{}, "a0"},
        {"empty array", Array{}, "80"},
        {"empty bytes", Bytes{}, "40"},
        {"text", "IETF", "6449455446"},
        {"utf8 text", "\xc3\xbc", "62c3bc"},
        {"array", Array{1, Array{2, 3}, true}, "8301820203f5"},
        {"cose key order", Map{{-3, Bytes{2}}, {-2, Bytes{1}}, {-1, 1}, {3, -7}, {1, 2}},
         "a5010203262001214101224102"},
        {"text key order", Map{{"clientPin", false}, {"plat", true}, {"rk", true}, {"up", true}},
         "a462726bf5627570f564706c6174f569636c69656e7450696ef4"},
        {"mixed key kinds",
         Map{{true, 1}, {"a", 1}, {Bytes{1}, 1}, {-1, 1}, {256, 1}, {24, 1}, {0, 1}},
         "a70001181801190100012001410101616101f501"},
        {"nested map sorted", Map{{2, Map{{"b", 1}, {"a", 2}}}, {1, 0}}, "a2010002a2616102616201"},
    };
    // The case name is streamed into the failure message to tell the cases apart.
    for (const auto& c : cases) EXPECT_EQ(encode(c.value), hx(c.hex)) << c.name;
}

// true encodes as f5, not as the integer 1, and the two values compare unequal.
TEST(Cbor, BooleanIsNeverAnInteger) {
    EXPECT_EQ(encode(Value(true)), hx("f5"));
    EXPECT_EQ(Value(true).kind(), Value::Kind::Bool);
    EXPECT_EQ(Value(1).kind(), Value::Kind::Int);
    EXPECT_NE(Value(true), Value(1));
}

// A default-constructed Value is undefined; encoding throws even when it sits inside an array.
TEST(Cbor, UndefinedValueCannotBeEncoded) {
    try {
        encode(Value(Array{1, Value()}));
        FAIL() << "no exception";
    } catch (const CborError& e) { EXPECT_STREQ(e.what(), "Unsupported value: undefined"); }
}

// An input and the value it decodes to.
struct DecodeCase {
    const char* name;
    const char* hex;
    Value expected;
};

// Decoding accepts what encoding never writes. Null and undefined read as false, and long-form
// heads are taken. For example, 39 01 ff is -1-0x1ff = -512. In a3 01 0a 02 0b 01 14 the key 1
// appears twice, so it keeps its first place and takes the later value 20.
TEST(Cbor, DecodesLeniently) {
    const DecodeCase cases[] = {
        {"true", "f5", true},
        {"false", "f4", false},
        {"null reads as false", "f6", false},
        {"undefined reads as false", "f7", false},
        {"long form int", "1805", 5},
        {"long form length", "5900020102", Bytes{1, 2}},
        {"negative", "3901ff", -512},
        {"-2^64", "3bffffffffffffffff", Value::negative(UINT64_MAX)},
        {"unsorted map keeps input order", "a2030401f5", Map{{3, 4}, {1, true}}},
        {"repeated key: later value, first place", "a3010a020b0114", Map{{1, 20}, {2, 11}}},
        {"bool map key", "a1f501", Map{{true, 1}}},
        {"text", "63e282ac", "\xe2\x82\xac"},
    };
    for (const auto& c : cases) {
        const Value v = decode(hx(c.hex));
        EXPECT_EQ(v, c.expected) << c.name << ": " << v.to_string();
    }
    // Not canonical, so re-encoding differs from the input.
    EXPECT_EQ(encode(decode(hx("1805"))), hx("05"));
}

// B8 29 declares a map of 41 pairs. The loop writes 40 pairs whose keys cycle through 0..23, each
// with value 18 18, meaning 24.
TEST(Cbor, RepeatedKeysInLargeMap) {
    // Beyond the linear-scan size the decoder switches to an index; the rule stays the same.
    Bytes in{0xB8, 41};
    for (int i = 0; i < 40; ++i) in.insert(in.end(), {static_cast<uint8_t>(i % 24), 0x18, 0x18});
    in.insert(in.end(), {0x05, 0x07});  // key 5 again
    const Map m = decode(in).as_map();
    EXPECT_EQ(m.size(), 24u);
    // Keys first appear in order 0..23, so entry 5 has key 5, and the last pair's value 7 has
    // replaced its earlier 24.
    EXPECT_EQ(m[5].first, Value(5));
    EXPECT_EQ(m[5].second, Value(7));
}

// decode_from reads one item and returns the unread bytes as a view into the same buffer, as the
// pointer check shows.
TEST(Cbor, DecodeFromReturnsRest) {
    const Bytes in = hx("0102");
    const Decoded d = decode_from(in);
    EXPECT_EQ(d.value, Value(1));
    ASSERT_EQ(d.rest.size(), 1u);
    EXPECT_EQ(d.rest[0], 0x02);
    EXPECT_EQ(d.rest.data(), in.data() + 1);
}

// A bad input and the decoder's message for it.
struct ErrorCase {
    const char* name;
    Bytes input;
    const char* message;
};

TEST(Cbor, RejectsBadInput) {
    // MAX_DEPTH + 1 nested one-element arrays (81) around a 0 exceed the bound by one;
    // AcceptsNestingUpToTheBound passes with exactly MAX_DEPTH.
    Bytes deep(MAX_DEPTH + 1, 0x81);
    deep.push_back(0x00);
    const ErrorCase cases[] = {
        {"extraneous", hx("0102"), "Extraneous data"},
        {"indefinite bytes", hx("5f4101ff"), "Invalid additional information"},
        {"indefinite array", hx("9f01ff"), "Invalid additional information"},
        {"ai 28", hx("1c"), "Invalid additional information"},
        {"empty input", {}, "Unexpected end of data"},
        {"cut head argument", hx("1901"), "Unexpected end of data"},
        {"tag", hx("c100"), "Unsupported major type: 6"},
        {"array key", hx("a18001"), "Unsupported map key: []"},
        {"map key", hx("a1a001"), "Unsupported map key: {}"},
        {"bad utf8", hx("62c328"), "Invalid UTF-8 text"},
        {"surrogate utf8", hx("63eda080"), "Invalid UTF-8 text"},
        {"overlong utf8", hx("62c0af"), "Invalid UTF-8 text"},
        {"missing array items", hx("830102"), "Unexpected end of data"},
        {"missing map value", hx("a101"), "Unexpected end of data"},
        // Declared sizes the rest of the input cannot hold fail before any allocation.
        {"short bytes", hx("4501020304"), "Unexpected end of data"},
        {"short text", hx("6461"), "Unexpected end of data"},
        {"huge byte length", hx("5bffffffffffffffff00"), "Unexpected end of data"},
        {"huge array count", hx("9bffffffffffffffff00"), "Unexpected end of data"},
        {"huge map count", hx("bb0fffffffffffffff0000"), "Unexpected end of data"},
        {"nesting too deep", deep, "Nesting too deep"},
    };
    // ADD_FAILURE rather than FAIL, so one missing exception does not stop the remaining cases.
    for (const auto& c : cases) {
        try {
            decode(c.input);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const CborError& e) { EXPECT_STREQ(e.what(), c.message) << c.name; }
    }
}

TEST(Cbor, AcceptsNestingUpToTheBound) {
    Bytes in(MAX_DEPTH, 0x81);
    in.push_back(0x00);
    EXPECT_NO_THROW(decode(in));
}

// A CTAP-shaped value survives a round trip, and re-encoding the decoded value gives the same
// bytes again.
TEST(Cbor, RoundTripsCtapShapedValue) {
    const Value v = Map{
        {1, "fmt"},
        {2, Bytes(37, 0xAB)},
        {3, Map{{"alg", -7}, {"sig", Bytes(71, 1)}, {"x5c", Array{Bytes(300, 2)}}}},
        {"ext", Map{{"credProtect", 2}, {"hmac-secret", true}}},
    };
    EXPECT_EQ(decode(encode(v)), v);
    EXPECT_EQ(encode(decode(encode(v))), encode(v));
}

// set replaces a present key in its place and appends a new key at the end. at throws on a missing
// key, while find returns nullptr. as_int and as_uint throw when the value is outside int64 or
// uint64.
TEST(Cbor, AccessorsAndMapHelpers) {
    Value m = Map{{1, "a"}, {"k", Bytes{9}}};
    EXPECT_EQ(m.at(1).as_text(), "a");
    EXPECT_EQ(m.at("k").as_bytes(), Bytes{9});
    EXPECT_EQ(m.find(2), nullptr);
    m.set(1, "b");
    m.set(2, true);
    EXPECT_EQ(m, Value(Map{{1, "b"}, {"k", Bytes{9}}, {2, true}}));
    EXPECT_THROW(m.at(7), CborError);
    EXPECT_THROW(Value(1).as_text(), CborError);
    EXPECT_THROW(Value(UINT64_MAX).as_int(), CborError);
    EXPECT_THROW(Value(-1).as_uint(), CborError);
    EXPECT_EQ(Value(INT64_MIN).as_int(), INT64_MIN);
    // to_string writes byte strings as h'..' in hex and quotes text.
    EXPECT_EQ(Value(Map{{1, Bytes{0xA, 0xB}}, {"x", Array{-2, false}}}).to_string(),
              "{1: h'0a0b', \"x\": [-2, false]}");
}

}  // namespace
