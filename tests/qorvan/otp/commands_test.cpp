// The `otp` command bodies against the simulated OTP application (and against scripted
// broken keys): what goes on the wire, what is printed, and what is refused.
#include <gtest/gtest.h>

#include "applet_channel.hpp"
#include "qorvan/otp/otp.hpp"

namespace otp_test {
namespace {

using qorvan::repr;
namespace otp = qorvan::otp;

// The key of every hotp() entry and of the TOTP entry below: 40 hex digits, so 20 bytes.
const std::string RFC_SHA1 = "3132333435363738393031323334353637383930";
const std::string HOTP_1 = "373535323234";  // 755224 as ASCII hex

// A valid HOTP entry that leaves digits and onkeydown unset, so put sends 6 digits and no 5C
// element, as the first put case shows.
otp::PutOptions hotp(const std::string& name, std::int64_t slot = 0) {
    return {.slot = slot, .key = RFC_SHA1, .hash_algorithm = "sha1", .type = "hotp", .name = name};
}

/// A fresh simulated OTP application behind an APDU channel for each test.
class OtpCommands : public ::testing::Test {
protected:
    /// Answers every APDU with the given status and data (a broken or odd key).
    void script_all(std::uint32_t sw, const std::string& data = "") {
        // Copies data and sw into the lambda. Every APDU, retries included, then gets this same
        // answer instead of reaching the simulated application.
        ch.script = [=](const std::string&) { return AppletChannel::Answer{hex_bytes(data), sw}; };
    }
    // gtest builds a new fixture for each test, so each test starts with an empty application and
    // an empty sent list.
    AppletChannel ch;
};

TEST_F(OtpCommands, PutSendsTheKeyLayout) {
    struct Case {
        const char* what;
        otp::PutOptions o;
        std::string apdu;
    };
    // The blanks between key bytes are dropped, so this key goes on the wire as RFC_SHA1.
    const std::string spaced = "31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 37 38 39 30";
    // Trace of the first case: Lc 1C is 28, made of the element header (2), three leading value
    // bytes, 20 key bytes and the name element (3). Its length byte 16 (22) is one less than the
    // 23 value bytes, as in the codec test. Slot 240 is sent as F0. An onkeydown of 0 still sends
    // 5C0100, while leaving it unset sends nothing, and digits 0 is sent as 6.
    const Case cases[] = {
        {"20-byte key, blanks removed, 6 digits by default",
         {.slot = 0, .key = spaced, .hash_algorithm = "sha1", .type = "hotp", .name = "41"},
         "000900001C"
         "5316011006" +
             RFC_SHA1 + "510141"},
        {"-d 0 means 6, SHA256 TOTP in lower case",
         {.slot = 1,
          .key = "00ff",
          .hash_algorithm = "sha256",
          .type = "totp",
          .digits = 0,
          .name = "4142"},
         "000900010B"
         "5304022006"
         "00FF"
         "51024142"},
        {"-d 8 and a touch flag",
         {.slot = 240,
          .key = "0a",
          .hash_algorithm = "SHA1",
          .type = "challenge_response",
          .digits = 8,
          .name = "43",
          .onkeydown = 1},
         "000900F00C"
         "530301400"
         "80A"
         "510143"
         "5C0101"},
        {"static password with touch off",
         {.slot = 0,
          .key = "7071",
          .hash_algorithm = "sha1",
          .type = "static_password",
          .name = "44",
          .onkeydown = 0},
         "000900000D"
         "5304013006"
         "7071"
         "510144"
         "5C0100"},
    };
    for (const auto& c : cases) {
        ch.sent.clear();
        // Every put here succeeds and sends exactly one APDU.
        EXPECT_EQ(repr(otp::put(ch, c.o)), "{'SW': '9000'}") << c.what;
        EXPECT_EQ(ch.sent, std::vector<std::string>{c.apdu}) << c.what;
    }
    // The static-password entry 44 is absent. Slot 0 already has a default, 41, the first entry
    // put there, and list then shows only that default for slot 0.
    EXPECT_EQ(repr(otp::list(ch)["DATA"]),
              "[{'slot': 0, 'type': 'HOTP', 'hash': 'SHA1', 'name': '41'}, "
              "{'slot': 1, 'type': 'TOTP', 'hash': 'SHA256', 'name': '4142'}, "
              "{'slot': 240, 'type': 'CHALLENGE_RESPONSE', 'hash': 'SHA1', 'name': '43'}]");
}

TEST_F(OtpCommands, BadOptionsGiveErrorRecordsAndSendNothing) {
    // Every refusal is a record with SW 80900000 and an INFO text, never an exception.
    const std::string err = "{'SW': '80900000', 'INFO': ";
    const std::string slot = err + "'slot must be in [0, 1, 240].'}";
    // Appended to every TOTP refusal. 1970-01-01 07:59:59 counts as a negative counter because
    // challenge times are read at UTC+8, which puts it one second before the epoch.
    const std::string hint = "...challenage must like this 2020-02-02 00:02:00";
    // Starts from a valid entry and applies one edit, so each case trips a single check.
    auto put = [&](auto edit) {
        auto o = hotp("41");
        edit(o);
        return otp::put(ch, o);
    };
    auto calc = [&](std::string type, std::optional<std::string> challenge,
                    std::optional<std::int64_t> period = {}, std::int64_t slot = 0,
                    std::string name = "41") {
        return otp::calc(
            ch,
            {.slot = slot, .challenge = challenge, .type = type, .name = name, .period = period});
    };
    struct Case {
        const char* what;
        std::function<qorvan::Record()> run;
        std::string record;
    };
    // The slot is checked before the key and the type, so 'put slot first' reports the slot.
    // Blanks are removed from keys (250 hex digits are 125 bytes, one over the limit), but put and
    // set_default keep blanks in names, so '41 42' fails. Odd-length hex gives the error record,
    // while a period of 0 has its own message apart from a negative period.
    const Case cases[] = {
        {"put slot 2", [&] { return put([](auto& o) { o.slot = 2; }); }, slot},
        {"put slot first",
         [&] { return put([](auto& o) { o.slot = -1, o.key = "1", o.type = "x"; }); }, slot},
        {"put odd key", [&] { return put([](auto& o) { o.key = "123 "; }); },
         err + "'key error.'}"},
        {"put key of 125 bytes",
         [&] { return put([](auto& o) { o.key = std::string(250, 'a'); }); },
         err + "'key error: at most 124 bytes.'}"},
        {"put hash md5", [&] { return put([](auto& o) { o.hash_algorithm = "md5"; }); },
         err + "\"hash_algorithm must be in ['SHA1', 'SHA256'].\"}"},
        {"put type motp", [&] { return put([](auto& o) { o.type = "motp"; }); },
         err + "\"type must be in ['HOTP', 'TOTP', 'STATIC_PASSWORD', 'CHALLENGE_RESPONSE'].\"}"},
        {"put 7 digits", [&] { return put([](auto& o) { o.digits = 7; }); },
         err + "'digits must be in [6, 8].'}"},
        {"put odd name", [&] { return put([](auto& o) { o.name = "414"; }); },
         err + "'name error.'}"},
        {"put name with a blank", [&] { return put([](auto& o) { o.name = "41 42"; }); },
         err + "'name error.'}"},
        {"delete slot 2", [&] { return otp::remove(ch, 2, "41"); }, slot},
        {"delete odd name", [&] { return otp::remove(ch, 0, "4"); }, err + "'name error.'}"},
        {"set_default slot 3", [&] { return otp::set_default(ch, 3, "41"); }, slot},
        {"set_default keeps blanks", [&] { return otp::set_default(ch, 0, "41 42"); },
         err + "'name error.'}"},
        {"get_default slot 241", [&] { return otp::get_default(ch, 241); }, slot},
        {"set_language de", [&] { return otp::set_language(ch, "de"); }, err + "'country error.'}"},
        {"calc slot 2", [&] { return calc("hotp", {}, {}, 2); }, slot},
        {"calc type", [&] { return calc("otp", {}); },
         err + "\"type must be in ['HOTP', 'TOTP', 'STATIC_PASSWORD', 'CHALLENGE_RESPONSE'].\"}"},
        {"calc odd name", [&] { return calc("hotp", {}, {}, 0, "123"); }, err + "'name error.'}"},
        {"CR without challenge", [&] { return calc("challenge_response", {}); },
         err + "'challenge error.'}"},
        {"CR empty challenge", [&] { return calc("challenge_response", ""); },
         err + "'challenge error.'}"},
        {"CR odd challenge", [&] { return calc("challenge_response", "01 2"); },
         err + "'challenge error.'}"},
        {"TOTP without time", [&] { return calc("totp", {}); },
         err + "'challenge is missing" + hint + "'}"},
        {"TOTP bad form", [&] { return calc("totp", "2020-02-02t00:02:00"); },
         err + "\"time data '2020-02-02t00:02:00' does not match format '%Y-%m-%d %H:%M:%S'" +
             hint + "\"}"},
        {"TOTP no real date", [&] { return calc("totp", "2021-02-29 00:00:00"); },
         err + "\"time data '2021-02-29 00:00:00' is not a valid date and time" + hint + "\"}"},
        {"TOTP before the base", [&] { return calc("totp", "1970-01-01 07:59:59"); },
         err + "'counter is negative" + hint + "'}"},
        {"TOTP period 0", [&] { return calc("totp", "2020-02-02 00:02:00", 0); },
         err + "'period must not be 0" + hint + "'}"},
        {"TOTP negative period", [&] { return calc("totp", "2020-02-02 00:02:00", -30); },
         err + "'counter is negative" + hint + "'}"},
    };
    for (const auto& c : cases) EXPECT_EQ(repr(c.run()), c.record) << c.what;
    // Checked after all cases: no refusal sent an APDU.
    EXPECT_TRUE(ch.sent.empty());
}

// Even-length text with digits that are not hex gives no error record; the command ends with an
// empty record. Touch values outside 0..255 end the same way. delete drops the blank in '4 x'
// before failing on 'x', since an odd length would have given the name error.
TEST_F(OtpCommands, TextThatIsNotHexEndsWithTheEmptyRecord) {
    struct Case {
        const char* what;
        std::function<qorvan::Record()> run;
    };
    const Case cases[] = {
        {"put key",
         [&] {
             auto o = hotp("41");
             o.key = "zz";
             return otp::put(ch, o);
         }},
        {"put name", [&] { return otp::put(ch, hotp("4g")); }},
        {"put touch 256",
         [&] {
             auto o = hotp("41");
             o.onkeydown = 256;
             return otp::put(ch, o);
         }},
        {"put touch -1",
         [&] {
             auto o = hotp("41");
             o.onkeydown = -1;
             return otp::put(ch, o);
         }},
        {"delete", [&] { return otp::remove(ch, 0, "4 x"); }},
        {"set_default", [&] { return otp::set_default(ch, 0, "xx"); }},
        {"calc name", [&] { return otp::calc(ch, {.slot = 0, .type = "hotp", .name = "qq"}); }},
        {"calc challenge",
         [&] {
             return otp::calc(
                 ch, {.slot = 0, .challenge = "0g", .type = "challenge_response", .name = "41"});
         }},
    };
    for (const auto& c : cases) EXPECT_EQ(repr(c.run()), "{}") << c.what;
    // None of these reached the channel.
    EXPECT_TRUE(ch.sent.empty());
}

TEST_F(OtpCommands, ListPutsTheDefaultOfSlotZeroFirst) {
    ASSERT_EQ(repr(otp::put(ch, hotp("41"))), "{'SW': '9000'}");
    ASSERT_EQ(repr(otp::put(ch, hotp("42"))), "{'SW': '9000'}");
    ASSERT_EQ(repr(otp::put(ch, hotp("43"))), "{'SW': '9000'}");
    ASSERT_EQ(repr(otp::put(ch, hotp("51", 1))), "{'SW': '9000'}");
    ASSERT_EQ(repr(otp::put(ch, hotp("61", 240))), "{'SW': '9000'}");
    // Makes 42 the default of slot 0, replacing the first entry put there.
    ASSERT_EQ(repr(otp::set_default(ch, 0, "42")), "{'SW': '9000'}");
    ch.sent.clear();
    // Slot 0 shows only its default, 42, ahead of slots 1 and 240, and INFO names the three
    // listings that answered.
    EXPECT_EQ(repr(otp::list(ch)), "{'SW': '9000', 'INFO': 'slot_1slot_2slot_default', 'DATA': ["
                                   "{'slot': 0, 'type': 'HOTP', 'hash': 'SHA1', 'name': '42'}, "
                                   "{'slot': 1, 'type': 'HOTP', 'hash': 'SHA1', 'name': '51'}, "
                                   "{'slot': 240, 'type': 'HOTP', 'hash': 'SHA1', 'name': '61'}]}");
    // One listing per slot with the slot in the fourth byte (00, 01, F0 for 240), then one
    // get-default request.
    EXPECT_EQ(ch.sent,
              (std::vector<std::string>{"0017000000", "0017000100", "001700F000", "00E6000000"}));

    // Without a default in slot 0 every entry is shown, in listing order.
    ASSERT_EQ(repr(otp::remove(ch, 0, "42")), "{'SW': '9000'}");
    EXPECT_EQ(repr(otp::list(ch)["DATA"]),
              "[{'slot': 0, 'type': 'HOTP', 'hash': 'SHA1', 'name': '41'}, "
              "{'slot': 0, 'type': 'HOTP', 'hash': 'SHA1', 'name': '43'}, "
              "{'slot': 1, 'type': 'HOTP', 'hash': 'SHA1', 'name': '51'}, "
              "{'slot': 240, 'type': 'HOTP', 'hash': 'SHA1', 'name': '61'}]");
}

TEST_F(OtpCommands, ListReadsOnlySlotZeroOfAShortFormKey) {
    // A short-form application: the five-byte listing of slot 0 is resent as the four-byte
    // 00170000. Slots 1 and 240 are never asked, so entry 51 is missing and INFO holds only
    // slot_1.
    AppletChannel old({.short_form = true});
    ASSERT_EQ(repr(otp::put(old, hotp("41"))), "{'SW': '9000'}");
    ASSERT_EQ(repr(otp::put(old, hotp("51", 1))), "{'SW': '9000'}");
    old.sent.clear();
    EXPECT_EQ(repr(otp::list(old)), "{'SW': '9000', 'INFO': 'slot_1', 'DATA': [{'slot': 0, 'type': "
                                    "'HOTP', 'hash': 'SHA1', 'name': '41'}]}");
    EXPECT_EQ(old.sent, (std::vector<std::string>{"0017000000", "00170000", "00E6000000"}));
}

TEST_F(OtpCommands, ListRetriesEachSlotAndStillEndsWith9000) {
    script_all(0x6A82);
    // Even when every listing fails, the record has SW 9000, with empty INFO and DATA.
    EXPECT_EQ(repr(otp::list(ch)), "{'SW': '9000', 'INFO': '', 'DATA': []}");
    const std::string select = "00A4040009D15600013283260101";
    std::vector<std::string> expected;
    // Each listing is tried three times, with a SELECT after every failed attempt (the third
    // included), before the next slot; the get-default request follows once.
    for (const char* list : {"0017000000", "0017000100", "001700F000"})
        for (int i = 0; i < 3; ++i) expected.insert(expected.end(), {list, select});
    expected.push_back("00E6000000");
    EXPECT_EQ(ch.sent, expected);
}

TEST_F(OtpCommands, ListOfOddAnswers) {
    struct Case {
        const char* what;
        std::function<AppletChannel::Answer(const std::string&)> key;
        std::string record;
    };
    // A scripted key: slot 0's listing answers slot0, the get-default request answers def, other
    // listings fail with 6A82, and anything else, such as the SELECT sent on retry, gets 9000 with
    // no data.
    auto list_answer = [](std::string slot0, std::string def = "") {
        return [=](const std::string& apdu) {
            if (apdu == "0017000000") return AppletChannel::Answer{hex_bytes(slot0), 0x9000};
            if (apdu == "00E6000000") return AppletChannel::Answer{hex_bytes(def), 0x9000};
            if (apdu.rfind("0017", 0) == 0) return AppletChannel::Answer{{}, 0x6A82};
            return AppletChannel::Answer{{}, 0x9000};
        };
    };
    // Each TLV value is one byte mapped to type and hash, then the name; a byte with no known
    // mapping shows None for both.
    const std::string entries = "'DATA': [{'slot': 0, 'type': None, 'hash': None, 'name': '41'}, "
                                "{'slot': 0, 'type': 'TOTP', 'hash': 'SHA256', 'name': '4242'}]}";
    // Malformed TLV in slot 0's answer (an empty value, too few value bytes, a lone tag, a
    // truncated long length, or 80 as a length) makes list return only SW 9000, without INFO or
    // DATA. A three-byte answer is an empty slot. A default answer longer than three bytes is
    // named by what follows its first three bytes, a shorter one by all of it. The long forms 81
    // and 83 read like the short form.
    const Case cases[] = {
        {"unknown codes show as None",
         list_answer("52025341"
                     "5203224242"),
         "{'SW': '9000', 'INFO': 'slot_1', " + entries},
        {"a default named after three leading bytes",
         list_answer("52025341"
                     "5203224242",
                     "2208004242"),
         "{'SW': '9000', 'INFO': 'slot_1', 'DATA': [{'slot': 0, 'type': 'TOTP', 'hash': 'SHA256', "
         "'name': '4242'}]}"},
        {"a default named by the whole answer",
         list_answer("52025341"
                     "5203224242",
                     "4242"),
         "{'SW': '9000', 'INFO': 'slot_1', 'DATA': [{'slot': 0, 'type': 'TOTP', 'hash': 'SHA256', "
         "'name': '4242'}]}"},
        {"three bytes are an empty slot", list_answer("520111"),
         "{'SW': '9000', 'INFO': 'slot_1', 'DATA': []}"},
        {"an empty TLV value",
         list_answer("52021141"
                     "5200"),
         "{'SW': '9000'}"},
        {"a value cut short",
         list_answer("52021141"
                     "520511"),
         "{'SW': '9000'}"},
        {"a lone tag at the end",
         list_answer("52021141"
                     "52"),
         "{'SW': '9000'}"},
        {"a long length cut short",
         list_answer("52021141"
                     "5282"),
         "{'SW': '9000'}"},
        {"the indefinite length 80 is no length",
         list_answer("52021141"
                     "5280" +
                     std::string(256, '4')),
         "{'SW': '9000'}"},
        {"longer length forms than needed",
         list_answer("5281025341"
                     "528300000322"
                     "4242"),
         "{'SW': '9000', 'INFO': 'slot_1', " + entries},
    };
    for (const auto& c : cases) {
        // Each case replaces the whole script, so list sees only that case's answers.
        ch.script = c.key;
        EXPECT_EQ(repr(otp::list(ch)), c.record) << c.what;
    }
}

TEST_F(OtpCommands, DefaultsSwapResetAndLanguage) {
    // The first entry put into slot 0 becomes that slot's default.
    ASSERT_EQ(repr(otp::put(ch, hotp("4142"))), "{'SW': '9000'}");
    EXPECT_EQ(repr(otp::get_default(ch, 0)), "{'SW': '9000', 'DATA': '4142'}");
    // With no default the record has no DATA key at all.
    EXPECT_EQ(repr(otp::get_default(ch, 1)), "{'SW': '9000'}");
    // An unknown name reaches the key and comes back as 6A88 with its message.
    EXPECT_EQ(repr(otp::set_default(ch, 0, "99")),
              "{'SW': '6A88', 'INFO': 'Referenced data not found.'}");
    // swap moves slot 0's default to slot 1.
    EXPECT_EQ(repr(otp::swap(ch)), "{'SW': '9000'}");
    EXPECT_EQ(repr(otp::get_default(ch, 1)), "{'SW': '9000', 'DATA': '4142'}");
    EXPECT_EQ(repr(otp::reset(ch)), "{'SW': '9000'}");
    EXPECT_EQ(repr(otp::get_default(ch, 1)), "{'SW': '9000'}");
    // remove drops the blank, so '41 42' reaches the key and fails only because reset removed the
    // entry.
    EXPECT_EQ(repr(otp::remove(ch, 1, "41 42")),
              "{'SW': '6A88', 'INFO': 'Referenced data not found.'}");

    ch.sent.clear();
    EXPECT_EQ(repr(otp::set_language(ch, "fr")), "{'SW': '9000'}");
    // Header 00 A7 00 01, then the three-byte length 00 01 1A, which is 282: the fr table's 94
    // characters × 3, stored as 564 hex digits.
    EXPECT_EQ(ch.sent.at(0).substr(0, 14), "00A70001000"
                                           "11A");
    EXPECT_EQ(ch.applet->save().at("layout").get<std::string>().size(), 2 * 282u);
    EXPECT_EQ(repr(otp::set_language(ch, "EN")), "{'SW': '9000'}");
    // Country codes are matched without regard to case. The en table's length is 0120, which is
    // 288 = 96 × 3.
    EXPECT_EQ(ch.sent.at(1).substr(0, 14), "00A70001000120");
    EXPECT_EQ(ch.sent.size(), 2u);
    // Seven header bytes plus the 288-byte table, at two hex digits per byte.
    EXPECT_EQ(ch.sent[1].size(), 2 * (7 + 288u));
    // The stored layout begins with the en table's carriage-return triple, then '1' with 00 1E as
    // in the codec test.
    EXPECT_EQ(ch.applet->save().at("layout").get<std::string>().substr(0, 12), "0d002831001e");

    // A three-byte answer carries no name, so the record has no DATA.
    script_all(0x9000, "112233");
    EXPECT_EQ(repr(otp::get_default(ch, 0)), "{'SW': '9000'}") << "three bytes carry no name";
    // A status with no known meaning gives 'Unknown error.'
    script_all(0xFFFF);
    EXPECT_EQ(repr(otp::swap(ch)), "{'SW': 'FFFF', 'INFO': 'Unknown error.'}");
}

// A short-form key refuses the five-byte reset, so it is resent as four bytes, and its entries are
// then gone. A full-form key accepts the first form, so only one reset APDU comes before swap.
TEST_F(OtpCommands, ResetFallsBackToTheFourByteForm) {
    AppletChannel old({.short_form = true});
    ASSERT_EQ(repr(otp::put(old, hotp("41"))), "{'SW': '9000'}");
    old.sent.clear();
    EXPECT_EQ(repr(otp::reset(old)), "{'SW': '9000'}");
    EXPECT_EQ(old.sent, (std::vector<std::string>{"0007000000", "00070000"}));
    EXPECT_EQ(repr(otp::list(old)["DATA"]), "[]");
    ch.sent.clear();
    EXPECT_EQ(repr(otp::reset(ch)), "{'SW': '9000'}");
    EXPECT_EQ(repr(otp::swap(ch)), "{'SW': '9000'}");
    EXPECT_EQ(ch.sent, (std::vector<std::string>{"0007000000", "00E7000000"}));
}

TEST_F(OtpCommands, CalcComputesCodesOnTheKey) {
    ASSERT_EQ(repr(otp::put(ch, hotp("41"))), "{'SW': '9000'}");
    auto calc = [&](otp::CalcOptions o) { return repr(otp::calc(ch, o)); };
    // The counter advances with each calc, so the second HOTP code differs from the first.
    // Upper-case type names are accepted.
    EXPECT_EQ(calc({.slot = 0, .type = "HOTP", .name = "41"}),
              "{'SW': '9000', 'INFO': '" + HOTP_1 + "'}");
    EXPECT_EQ(calc({.slot = 0, .type = "hotp", .name = "41"}),
              "{'SW': '9000', 'INFO': '323837303832'}");
    // HOTP sends an empty 54 challenge element; P1 is 01 and P2 is the slot.
    EXPECT_EQ(ch.sent.back(), "00A2010005"
                              "5400"
                              "510141");

    otp::PutOptions totp{.slot = 1,
                         .key = RFC_SHA1,
                         .hash_algorithm = "sha1",
                         .type = "totp",
                         .digits = 8,
                         .name = "54"};
    ASSERT_EQ(repr(otp::put(ch, totp)), "{'SW': '9000'}");
    // 2009-02-14 07:31:30 at UTC+8 is 1234567890 s past the epoch (RFC 6238 Appendix B).
    EXPECT_EQ(calc({.slot = 1, .challenge = "2009-02-14 07:31:30", .type = "totp", .name = "54"}),
              "{'SW': '9000', 'INFO': '3839303035393234'}");
    // Counter 0273EF07 is 41152263, and 1234567890 / 30 = 41152263, so the default period is 30.
    EXPECT_EQ(ch.sent.back(), "00A201010D"
                              "5408000000000273EF07"
                              "510154");
    struct Tc {
        const char* when;
        std::optional<std::int64_t> period;
        const char* counter;
    };
    // Traced counters: 1580572920 / 30 = 52685764 = 0323EBC4, and 1580572920 / 60 = 26342882 =
    // 0191F5E2. 08:00:29 at UTC+8 is 29 s past the epoch, and 29 / 30 floors to 0, while 08:00:30
    // gives 1.
    const Tc counters[] = {
        {"2020-02-02 00:02:00", {}, "0000000003 23EBC4"},
        {"2020-02-02 00:02:00", 60, "000000000191F5E2"},
        {"1970-01-01 08:00:29", 30, "0000000000000000"},
        {"1970-1-1 8:0:30", 30, "0000000000000001"},
    };
    for (const auto& c : counters) {
        // The record is ignored here; only the APDU is checked.
        calc({.slot = 1, .challenge = c.when, .type = "totp", .name = "54", .period = c.period});
        std::string counter = c.counter;
        counter.erase(std::remove(counter.begin(), counter.end(), ' '), counter.end());
        EXPECT_EQ(ch.sent.back(), "00A201010D"
                                  "5408" +
                                      counter + "510154")
            << c.when;
    }

    ASSERT_EQ(repr(otp::put(ch, {.slot = 240,
                                 .key = "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
                                 .hash_algorithm = "sha1",
                                 .type = "challenge_response",
                                 .name = "43"})),
              "{'SW': '9000'}");
    // The blank in the challenge is dropped, leaving eight bytes, and the 20-byte answer is passed
    // through as INFO.
    EXPECT_EQ(calc({.slot = 240,
                    .challenge = "48692054 68657265",
                    .type = "challenge_response",
                    .name = "43"}),
              "{'SW': '9000', 'INFO': 'B617318655057264E28BC0B6FB378C8EF146BE00'}");
    // Challenge-response uses P1 00 where HOTP and TOTP use 01, and slot 240 is F0.
    EXPECT_EQ(ch.sent.back(), "00A200F00D"
                              "54084869205468657265"
                              "510143");
    ASSERT_EQ(repr(otp::put(ch, {.slot = 240,
                                 .key = "70617373",
                                 .hash_algorithm = "sha1",
                                 .type = "static_password",
                                 .name = "50"})),
              "{'SW': '9000'}");
    // For a static password, calc returns the stored key bytes themselves.
    EXPECT_EQ(calc({.slot = 240, .type = "static_password", .name = "50"}),
              "{'SW': '9000', 'INFO': '70617373'}");
    EXPECT_EQ(ch.sent.back(), "00A200F005"
                              "5400"
                              "510150");
    // An unknown name comes back as 6A88.
    EXPECT_EQ(calc({.slot = 0, .type = "hotp", .name = "99"}),
              "{'SW': '6A88', 'INFO': 'Referenced data not found.'}");
}

TEST_F(OtpCommands, CalcReadsTheTruncatedAnswer) {
    struct Case {
        const char* what;
        const char* type;
        std::string answer;
        std::string record;
    };
    const char* when = "2020-02-02 00:02:00";
    // Each answer is 76 05, then a digit count, then four bytes. CC93CF18 with its top bit cleared
    // is 4C93CF18 = 1284755224, and 1284755224 mod 10^6 = 755224, given as ASCII hex; 7 with 8
    // digits pads to 00000007. Only three value bytes, or 9 digits, give no INFO. For
    // challenge-response the first three bytes are dropped and the rest becomes INFO, which is
    // empty when nothing is left.
    const Case cases[] = {
        {"top bit masked", "hotp",
         "7605"
         "06"
         "CC93CF18",
         "{'SW': '9000', 'INFO': '373535323234'}"},
        {"same without top bit", "totp",
         "7605"
         "06"
         "4C93CF18",
         "{'SW': '9000', 'INFO': '373535323234'}"},
        {"zero padding", "hotp",
         "7605"
         "08"
         "00000007",
         "{'SW': '9000', 'INFO': '3030303030303037'}"},
        {"answer too short", "hotp",
         "7605"
         "06"
         "4C93CF",
         "{'SW': '9000'}"},
        {"nine digits", "totp",
         "7605"
         "09"
         "4C93CF18",
         "{'SW': '9000'}"},
        {"CR of three bytes", "challenge_response",
         "5501"
         "11",
         "{'SW': '9000', 'INFO': ''}"},
        {"CR answer passed through", "challenge_response",
         "5503"
         "11"
         "ABCD",
         "{'SW': '9000', 'INFO': 'ABCD'}"},
    };
    for (const auto& c : cases) {
        script_all(0x9000, c.answer);
        // Challenge-response gets a hex challenge; the other types get a wall-clock text.
        const bool cr = std::string(c.type) == "challenge_response";
        const auto rec =
            otp::calc(ch, {.slot = 0, .challenge = cr ? "01" : when, .type = c.type, .name = "41"});
        EXPECT_EQ(repr(rec), c.record) << c.what;
    }
}

}  // namespace
}  // namespace otp_test
