// Record notation and the SW table.
#include <gtest/gtest.h>

#include "qorvan/front/record.hpp"

using namespace qorvan;

namespace {

// One row of the parameterised `repr` table.
struct ReprCase {
    const char* name;  ///< what the case shows
    Value value;       ///< the value printed
    const char* text;  ///< its expected text form
};

class ReprTest : public ::testing::TestWithParam<ReprCase> {};

TEST_P(ReprTest, PrintsInRecordNotation) { EXPECT_EQ(repr(GetParam().value), GetParam().text); }

const ReprCase kReprCases[] = {
    {"none", None{}, "None"},
    {"true", true, "True"},
    {"false", false, "False"},
    {"negative", -12, "-12"},
    {"big", 0x80900000u, "2156920832"},
    {"plain_text", "abc", "'abc'"},
    {"empty_text", "", "''"},
    {"single_quote_only", "it's", "\"it's\""},
    {"both_quotes", "it's \"x\"", "'it\\'s \"x\"'"},
    {"double_quote_only", "say \"hi\"", "'say \"hi\"'"},
    {"backslash", "a\\b", "'a\\\\b'"},
    {"controls", "\t\n\r\x01\x7f", "'\\t\\n\\r\\x01\\x7f'"},
    {"latin1_printable", "caf\xc3\xa9", "'caf\xc3\xa9'"},
    {"nbsp_not_printable", "\xc2\xa0", "'\\xa0'"},
    {"c1_control", "\xc2\x85", "'\\x85'"},
    {"cjk_printable", "\xe4\xb8\xad", "'\xe4\xb8\xad'"},
    {"zero_width_space", "\xe2\x80\x8b", "'\\u200b'"},
    {"line_separator", "\xe2\x80\xa8", "'\\u2028'"},
    {"emoji_printable", "\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},
    {"private_use_astral", "\xf3\xb0\x80\x80", "'\\U000f0000'"},
    {"invalid_utf8", "a\xff", "'a\\udcff'"},
    {"bytes", Bytes{0x41, 0x00, 0xFF}, "b'A\\x00\\xff'"},
    {"bytes_single_quote", Bytes{'\'', 'a'}, "b\"'a\""},
    {"bytes_both_quotes", Bytes{'\'', '"'}, "b'\\'\"'"},
    {"bytes_escapes", Bytes{'\\', '\t', 0x7F, 0x80}, "b'\\\\\\t\\x7f\\x80'"},
    {"empty_list", List{}, "[]"},
    {"list", List{1, "a"}, "[1, 'a']"},
    {"one_tuple", Tuple{{1}}, "(1,)"},
    {"pair", Tuple{{3, None{}}}, "(3, None)"},
    {"empty_map", Map{}, "{}"},
    {"nested", Map{{"SW", "9000"}, {"DATA", List{Map{{"APPSTATE", 1}}}}},
     "{'SW': '9000', 'DATA': [{'APPSTATE': 1}]}"},
    {"int_keys", Map{{1, Bytes{0xAA}}, {2, Bytes{}}}, "{1: b'\\xaa', 2: b''}"},
    {"verbatim", Map{{"STATUS", Verbatim{"<FEEDBACK.FP_GOOD: 0>"}}},
     "{'STATUS': <FEEDBACK.FP_GOOD: 0>}"},
};

// gtest takes the row's name as the test name, so the output shows which row failed.
INSTANTIATE_TEST_SUITE_P(Values, ReprTest, ::testing::ValuesIn(kReprCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Storing again under an existing key changes only the value. The key keeps its first place, so SW
// stays ahead of DATA.
TEST(MapTest, KeepsFirstInsertionPlaceWhenStoredAgain) {
    Map m{{"SW", "9000"}};
    m["DATA"] = 1;
    m["SW"] = "6A82";
    EXPECT_EQ(repr(m), "{'SW': '6A82', 'DATA': 1}");
    // `erase` reports whether a key was actually removed; a second erase of the same key returns
    // false.
    EXPECT_TRUE(m.erase("SW"));
    EXPECT_FALSE(m.erase("SW"));
    EXPECT_EQ(repr(m), "{'DATA': 1}");
    EXPECT_THROW(m.at("nope"), std::out_of_range);
}

// Merging the status record into an empty record puts SW and INFO first. A key added after the
// merge then follows them.
TEST(MapTest, UpdateMergesStatusIntoEmptyRecordFirst) {
    Record rec;
    rec.update(SW::get_info(0x6A82));
    rec["DATA"] = "x";
    EXPECT_EQ(repr(rec), "{'SW': '6A82', 'INFO': 'Application not found.', 'DATA': 'x'}");
}

struct InfoCase {
    std::int64_t sw;   ///< status word or result code
    const char* text;  ///< printed record
};

// SW is printed as uppercase hex without zero padding (0 gives '0', 0x61 gives '61'). 9000 gets no
// INFO, and every other code gets an INFO, which may be empty (0x80900002).
TEST(SwTest, GetInfoRecords) {
    const InfoCase cases[] = {
        {0x9000, "{'SW': '9000'}"},
        {0, "{'SW': '0'}"},
        {0x6A82, "{'SW': '6A82', 'INFO': 'Application not found.'}"},
        {0x6F00, "{'SW': '6F00', 'INFO': 'Unknown error.'}"},
        {0xFFFF, "{'SW': 'FFFF', 'INFO': 'Unknown error.'}"},
        {0x61, "{'SW': '61', 'INFO': 'Unknown error.'}"},
        {0x80900000, "{'SW': '80900000', 'INFO': 'Unknown error.'}"},
        {0x80900002, "{'SW': '80900002', 'INFO': ''}"},
        {0x80900003, "{'SW': '80900003', 'INFO': 'Multiple QzKeys on external readers detected.'}"},
        {0x31, "{'SW': '31', 'INFO': 'PIN Invalid.'}"},
        {0x6400, "{'SW': '6400', 'INFO': 'No specific diagnosis.'}"},
        {0x6310, "{'SW': '6310', 'INFO': 'More data available.'}"},
        {0x63C1, "{'SW': '63C1', 'INFO': 'Verify failed. Wrong current PIN,1 tries left.'}"},
        {0x63C5, "{'SW': '63C5', 'INFO': 'Unknown error.'}"},
        {0xDF, "{'SW': 'DF', 'INFO': 'SW.CTAP 2 spec last error.'}"},
    };
    for (const auto& c : cases) EXPECT_EQ(repr(SW::get_info(c.sw)), c.text) << std::hex << c.sw;
}

TEST(SwTest, TriesLeft) {
    // The count is the low nibble of 63Cx: 0x63C2 gives 2 and 0x63CF gives 15. 0x6983 gives 0
    // without throwing.
    EXPECT_EQ(SW::tries_left(0x63C2), 2);
    EXPECT_EQ(SW::tries_left(0x63C0), 0);
    EXPECT_EQ(SW::tries_left(0x63CF), 15);
    EXPECT_EQ(SW::tries_left(0x6983), 0);
    // Only the 63Cx family counts as a failed verify; 0x63D0 is outside it.
    EXPECT_TRUE(SW::is_verify_fail(0x63C0));
    EXPECT_FALSE(SW::is_verify_fail(0x63D0));
    // A try/catch is used rather than `EXPECT_THROW` so the message text can be checked as well.
    // The status word appears in lowercase hex there.
    try {
        SW::tries_left(0x6A80);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot read remaining tries from status word: 6a80");
    }
}

}  // namespace
