// The JSON form of records (--json) and the reader of the record notation.
#include "qorvan/front/record_json.hpp"

#include <gtest/gtest.h>

#include "qorvan/front/output.hpp"

using namespace qorvan;

// Each pair holds a value and the exact compact JSON that `to_json` must give for it. The cases
// show that keys keep their insertion order, bytes become uppercase hex strings, tuples become
// arrays and `None` becomes null.
TEST(RecordJson, ValuesOfEveryKind) {
    // A verbatim like `<FEEDBACK.FP_GOOD: 0>` is written as the bare name "FP_GOOD", both as a
    // value and as a key. The integer key 7 comes out as the string "7", because JSON keys are
    // strings.
    const std::pair<Value, std::string> cases[] = {
        {Map{{"SW", "9000"}}, R"({"SW":"9000"})"},
        {Map{{"SW", "9000"}, {"DATA", List{Map{{"APPSTATE", 1}}}}},
         R"({"SW":"9000","DATA":[{"APPSTATE":1}]})"},
        {Bytes{0x41, 0x00, 0xFF}, R"("4100FF")"},
        {Tuple{{8, None{}}}, R"([8,null])"},
        {Tuple{{true, false}}, R"([true,false])"},
        {Value("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")"},
        {Value("caf\xc3\xa9 \xff"), "\"caf\xc3\xa9 \\ufffd\""},  // no UTF-8: replaced
        {Verbatim{"<FEEDBACK.FP_GOOD: 0>"}, R"("FP_GOOD")"},
        {Map{{Verbatim{"<VERSIONS: 0x01>"}, List{"FIDO_2_0"}}, {7, "x"}},
         R"({"VERSIONS":["FIDO_2_0"],"7":"x"})"},
        // a map written as text by the command (fido info): read, then written as JSON
        {Verbatim{"{<VERSIONS: 0x01>: ['U2F_V2'], <AAGUID: 0x03>: b'\\x00\\x10', "
                  "<OPTIONS: 0x04>: {'rk': True}, <MAX_MSG_SIZE: 0x05>: 1200}"},
         R"({"VERSIONS":["U2F_V2"],"AAGUID":"0010","OPTIONS":{"rk":true},"MAX_MSG_SIZE":1200})"},
        {Verbatim{"not a value {"}, R"("not a value {")"},
    };
    // The repr of the value goes into the failure message, so a failing row can be told apart from
    // the others.
    for (const auto& [value, json] : cases) EXPECT_EQ(to_json(value), json) << repr(value);
}

TEST(RecordJson, NotationReadsBackWhatReprWrites) {
    const Value values[] = {
        Map{{"SW", "6A82"}, {"INFO", "Application not found."}},
        Map{{"INFO", Tuple{{8, None{}}}}, {"ONE", Tuple{{1}}}, {"E", Map{}}, {"L", List{}}},
        Value("it's"),
        Value("both ' and \""),
        Value("tab\there \x7f \xe2\x82\xac \xf0\x9f\x98\x80"),
        Bytes{0x41, 0x00, 0xFF, '\'', '\\', '\n'},
        Value(-42),
    };
    // Writing a value with `repr` and reading it back with `parse_repr` must give an equal value.
    // This covers choosing between single and double quotes, escaped controls, multibyte UTF-8,
    // bytes that need escapes, and an empty map, list and tuple.
    for (const auto& v : values) EXPECT_EQ(parse_repr(repr(v)), v) << repr(v);
    for (const char* bad : {"", "{'a' 1}", "'open", "[1, 2", "{'SW': '9000'} x", "b'\\u0041'"})
        EXPECT_THROW(parse_repr(bad), std::invalid_argument) << bad;
}

TEST(RecordJson, ListRecordTextIsTheWholeRecordsText) {
    // Item by item, in both notations, the same bytes as the record printed whole.
    const List lists[] = {
        {},
        {Map{{"name", "it's"}, {"key", "00FF"}}},
        {Map{{"name", "a\"b"}}, Map{{"name", "\x01\xe2\x82\xac"}}, Value("x"), Value(List{})},
    };
    for (const bool json : {false, true}) {
        set_json_records(json);
        for (const auto& list : lists) {
            // The expected text comes from `record_text` of the whole map. So the INFO string "[]"
            // must come out as a quoted string and never as the list.
            const Map head{{"SW", "9000"}, {"INFO", "[]"}};
            ListRecordText text(head, "DATA");
            for (const auto& item : list) text.add(item);
            Map whole = head;
            // DATA is not in `head`, so `set` appends it after SW and INFO, which is where
            // `ListRecordText` writes its items.
            whole.set("DATA", list);
            // Equality here holds for the empty list and for a single item too, so the
            // item-by-item writer has no special cases of its own.
            EXPECT_EQ(text.finish().view(), record_text(Value(whole))) << json;
        }
    }
    set_json_records(false);
}
