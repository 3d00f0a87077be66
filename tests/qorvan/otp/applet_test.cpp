// The simulated OTP application, driven with raw APDUs: RFC 4226 / RFC 6238 / RFC 2202 /
// RFC 4231 vectors, slot bookkeeping, the short-form profile, and its saved state.
#include <gtest/gtest.h>

#include "applet_channel.hpp"

namespace otp_test {
namespace {

// The 20-byte secret shared by the RFC 4226, RFC 6238 SHA-1 and RFC 2202 vectors.
const std::string RFC_SHA1 = "3132333435363738393031323334353637383930";
// 12 more bytes make the 32-byte secret of the RFC 6238 SHA-256 vectors.
const std::string RFC_SHA256 = RFC_SHA1 + "313233343536373839303132";

/// Drives the applet with APDU texts.
class AppletTest : public ::testing::Test {
protected:
    // Goes straight to the applet, so `AppletChannel::sendApdu`'s SELECT shortcut and its `sent`
    // record play no part.
    qz::sim::Response run(const std::string& apdu) {
        return ch.applet->process(parse_apdu(hex_bytes(apdu)), ch.key);
    }
    std::uint16_t sw(const std::string& apdu) { return run(apdu).sw; }
    /// PUT of a credential (hash, type byte, digits, secret hex, name hex, optional touch TLV).
    std::uint16_t put(int slot, int hash, int type, int digits, const std::string& secret,
                      const std::string& name, const std::string& touch = "") {
        // The decoded bytes are used only for their counts; the secret and name are appended as
        // text.
        const auto s = hex_bytes(secret), n = hex_bytes(name);
        char head[32];
        // The tag 53 length byte is the secret's byte count plus 2, so a 20-byte secret gives
        // 0x16.
        std::snprintf(head, sizeof head, "53%02X%02X%02X%02X", unsigned(2 + s.size()), hash, type,
                      digits);
        char nhead[8];
        std::snprintf(nhead, sizeof nhead, "51%02X", unsigned(n.size()));
        const std::string data = head + secret + nhead + name + touch;
        char apdu[16];
        // INS 09 with the slot as P2 (240 prints as F0) and Lc equal to the data's hex length
        // halved.
        std::snprintf(apdu, sizeof apdu, "000900%02X%02X", slot, unsigned(data.size() / 2));
        return sw(apdu + data);
    }
    /// CALCULATE with P1, slot, challenge hex and name hex; returns the answer.
    qz::sim::Response calc(int p1, int slot, const std::string& challenge,
                           const std::string& name) {
        char head[40];
        // Challenge under tag 54, then the name under tag 51, each with a one-byte length.
        std::snprintf(head, sizeof head, "54%02X", unsigned(challenge.size() / 2));
        std::string data = head + challenge;
        std::snprintf(head, sizeof head, "51%02X", unsigned(name.size() / 2));
        data += head + name;
        // INS A2 with P1 choosing the calculation and P2 the slot. These tests use 1 for HOTP/TOTP
        // and 0 for challenge-response and static answers.
        std::snprintf(head, sizeof head, "00A2%02X%02X%02X", p1, slot, unsigned(data.size() / 2));
        return run(head + data);
    }
    AppletChannel ch;
};

/// The decimal code of a truncated answer (76 05 d t0..t3).
std::string code_of(const qz::sim::Response& r) {
    // Clears the top bit of the four truncated bytes and takes the value modulo 10^8 or 10^6,
    // depending on the digits byte. It then pads with leading zeros: 7081804 with 8 digits becomes
    // "07081804".
    EXPECT_EQ(r.sw, 0x9000);
    if (r.data.size() != 7) return "short answer " + hex_text(r.data);
    std::uint32_t v =
        (std::uint32_t(r.data[3] & 0x7F) << 24) | (r.data[4] << 16) | (r.data[5] << 8) | r.data[6];
    std::uint32_t mod = r.data[2] == 8 ? 100000000 : 1000000;
    std::string s = std::to_string(v % mod);
    return std::string(r.data[2] - s.size(), '0') + s;
}

TEST_F(AppletTest, HotpFollowsRfc4226AppendixD) {
    ASSERT_EQ(put(0, 1, 0x10, 6, RFC_SHA1, "41"), 0x9000);
    const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                              "254676", "287922", "162583", "399871", "520489"};
    // The counter starts at 0 and each CALCULATE advances it, so the ten calls yield the codes for
    // counters 0 to 9.
    for (const char* code : expected) EXPECT_EQ(code_of(calc(1, 0, "", "41")), code);
}

// The challenge is the 8-byte time step the caller computed, not a clock the applet reads. For
// example, T = 59 with 30-second steps gives step 1, "0000000000000001".
TEST_F(AppletTest, TotpFollowsRfc6238AppendixB) {
    ASSERT_EQ(put(1, 1, 0x20, 8, RFC_SHA1, "31"), 0x9000);
    // Same slot, same secret prefix, different hash and name; the name picks which credential
    // answers.
    ASSERT_EQ(put(1, 2, 0x20, 8, RFC_SHA256, "32"), 0x9000);
    struct Case {
        const char* counter;
        const char* sha1;
        const char* sha256;
    };
    const Case cases[] = {
        {"0000000000000001", "94287082", "46119246"},  // T = 59
        {"00000000023523EC", "07081804", "68084774"},  // T = 1111111109
        {"000000000273EF07", "89005924", "91819424"},  // T = 1234567890
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code_of(calc(1, 1, c.counter, "31")), c.sha1) << c.counter;
        EXPECT_EQ(code_of(calc(1, 1, c.counter, "32")), c.sha256) << c.counter;
    }
}

// Both credentials in slot 240 answer with untruncated bytes. A static credential's stored secret
// appears at the end of its expected answer.
TEST_F(AppletTest, ChallengeResponseAndStaticPasswordAnswerInFull) {
    ASSERT_EQ(put(240, 1, 0x40, 6, "0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B", "6331"), 0x9000);
    ASSERT_EQ(put(240, 2, 0x40, 6, "0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B", "6332"), 0x9000);
    ASSERT_EQ(put(240, 1, 0x30, 6, "73656372657421", "7077"), 0x9000);
    const std::string hi_there = "4869205468657265";
    // RFC 2202 test case 1 and RFC 4231 test case 1.
    EXPECT_EQ(hex_text(calc(0, 240, hi_there, "6331").data),
              "551541B617318655057264E28BC0B6FB378C8EF146BE00");
    EXPECT_EQ(hex_text(calc(0, 240, hi_there, "6332").data),
              "552142B0344C61D8DB38535CA8AFCEAF0BF12B881DC200C9833DA726E9376C2E32CFF7");
    EXPECT_EQ(hex_text(calc(0, 240, "", "7077").data), "55083173656372657421");
}

TEST_F(AppletTest, RefusesWhatItCannotServe) {
    ASSERT_EQ(put(0, 1, 0x10, 6, RFC_SHA1, "41"), 0x9000);
    ASSERT_EQ(put(0, 1, 0x20, 6, RFC_SHA1, "42"), 0x9000);
    ASSERT_EQ(put(0, 1, 0x40, 6, RFC_SHA1, "43"), 0x9000);
    struct Case {
        const char* what;
        std::function<std::uint16_t()> run;
        std::uint16_t sw;
    };
    // Each row gets its own status word, so a refusal that comes from an earlier check shows up as
    // a mismatch.
    const Case cases[] = {
        {"slot 2", [&] { return sw("0017000200"); }, 0x6A86},
        {"class 80", [&] { return sw("8017000000"); }, 0x6E00},
        {"unknown instruction", [&] { return sw("00FF000000"); }, 0x6D00},
        {"unknown name", [&] { return calc(1, 0, "", "99").sw; }, 0x6A88},
        {"HOTP asked with P1 00", [&] { return calc(0, 0, "", "41").sw; }, 0x6A86},
        {"CR asked with P1 01", [&] { return calc(1, 0, "01", "43").sw; }, 0x6A86},
        {"TOTP with a 4-byte challenge", [&] { return calc(1, 0, "00000001", "42").sw; }, 0x6A80},
        {"CR with no challenge", [&] { return calc(0, 0, "", "43").sw; }, 0x6A80},
        {"hash 3", [&] { return put(0, 3, 0x10, 6, "00", "44"); }, 0x6A80},
        {"type 0x50", [&] { return put(0, 1, 0x50, 6, "00", "44"); }, 0x6A80},
        {"7 digits", [&] { return put(0, 1, 0x10, 7, "00", "44"); }, 0x6A80},
        {"empty name", [&] { return put(0, 1, 0x10, 6, "00", ""); }, 0x6A80},
        {"trailing junk after touch", [&] { return put(0, 1, 0x10, 6, "00", "44", "5C010100"); },
         0x6A80},
        {"key length off by one",
         [&] {
             // A hand-built PUT whose tag 53 length does not match the bytes that follow it.
             return sw("000900000D5308011006303132333451014"
                       "4");
         },
         0x6A80},
        {"name with the indefinite length",
         [&] {
             // Length byte 0x80 is BER's indefinite form, which the applet refuses.
             return sw("000900000A530301100600"
                       "51800144");
         },
         0x6A80},
        {"name whose length runs past the end",
         [&] {
             // 0x81 0x02 announces two name bytes, but only one follows.
             return sw("000900000A530301100600"
                       "51810244");
         },
         0x6A80},
        {"delete unknown", [&] { return sw("0008000003510199"); }, 0x6A88},
        {"set default unknown", [&] { return sw("00E5000003510199"); }, 0x6A88},
        {"layout not in entries of three",
         [&] {
             // A layout set (INS A7, P2 01) whose four data bytes are not a whole number of
             // three-byte entries.
             return sw("00A7000104010203"
                       "04");
         },
         0x6700},
        {"layout with P2 00", [&] { return sw("00A7000003010203"); }, 0x6A86},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run(), c.sw) << c.what;
    // BER allows a longer length form than needed; the applet reads it like any other.
    EXPECT_EQ(sw("000900000A530301100600"
                 "51810144"),
              0x9000);
    // A DELETE whose name uses the two-byte long form 0x82 0x00 0x01.
    EXPECT_EQ(sw("0008000005"
                 "5182000144"),
              0x9000);
}

TEST_F(AppletTest, TouchFlagAsksForATouchEveryTime) {
    // The trailing 5C0101 turns on touch, and each CALCULATE then waits for one.
    ASSERT_EQ(put(0, 1, 0x10, 6, RFC_SHA1, "41", "5C0101"), 0x9000);
    EXPECT_EQ(code_of(calc(1, 0, "", "41")), "755224");
    ch.key.touch = false;
    // A refused touch gives 6985, and the counter stays where it was.
    EXPECT_EQ(calc(1, 0, "", "41").sw, 0x6985);
    ch.key.touch = true;
    EXPECT_EQ(code_of(calc(1, 0, "", "41")), "287082")
        << "a refused touch must not use up a counter";
    // One wait per CALCULATE, the refused one included.
    EXPECT_EQ(ch.key.touches, 3);
}

TEST_F(AppletTest, ListDefaultsSwapDeleteAndReset) {
    ASSERT_EQ(put(0, 1, 0x10, 6, "00", "41"), 0x9000);
    ASSERT_EQ(put(0, 2, 0x20, 8, "00", "4242"), 0x9000);
    ASSERT_EQ(put(1, 1, 0x40, 6, "00", "43"), 0x9000);
    // Each list entry is tag 52, a length, a byte equal to type plus hash (0x10 + 1 = 0x11), then
    // the name.
    EXPECT_EQ(hex_text(run("0017000000").data), "520211415203224242");
    // Through the first PUT in a slot, slot 0's default is "41". Its answer is type plus hash,
    // digits, a zero byte, then the name.
    EXPECT_EQ(hex_text(run("00E6000000").data), "11060041")
        << "first credential becomes the default";
    EXPECT_EQ(sw("00E50000045102"
                 "4242"),
              0x9000);
    EXPECT_EQ(hex_text(run("00E6000000").data), "220800"
                                                "4242");

    // INS E7 swaps slots 0 and 1, so slot 0 now lists the challenge-response credential (0x40 + 1
    // = 0x41).
    EXPECT_EQ(sw("00E7000000"), 0x9000);
    EXPECT_EQ(hex_text(run("0017000000").data), "52024143");
    EXPECT_EQ(hex_text(run("00E6000100").data), "220800"
                                                "4242")
        << "defaults travel with their slot";

    // DELETE (INS 08) by name in slot 1. Removing the default leaves the slot with none.
    EXPECT_EQ(sw("00080001045102"
                 "4242"),
              0x9000);
    EXPECT_EQ(hex_text(run("0017000100").data), "52021141");
    EXPECT_EQ(run("00E6000100").data.size(), 0u) << "deleting the default leaves none";

    // Putting a name again replaces the credential in place.
    ASSERT_EQ(put(1, 2, 0x30, 6, "00", "41"), 0x9000);
    // 0x32 shows the replaced entry now holds type 0x30 with hash 2, still named 41.
    EXPECT_EQ(hex_text(run("0017000100").data), "52023241");

    // INS 07 empties every slot, slot 240 included.
    EXPECT_EQ(sw("0007000000"), 0x9000);
    for (const char* list : {"0017000000", "0017000100", "001700F000"})
        EXPECT_TRUE(run(list).data.empty());
}

TEST_F(AppletTest, SlotRefusesAPutItCouldNotList) {
    int stored = 0;
    // Each name is 61 bytes and differs in its last two hex digits, so every PUT adds a new
    // credential. The loop stops at the first refusal.
    while (put(0, 1, 0x10, 6, "00",
               std::string(120, '4') + char('A' + stored % 6) + char('0' + stored / 6)) == 0x9000)
        ++stored;
    EXPECT_EQ(stored, 4);  // 4 entries of 63 bytes fit in 256
    EXPECT_LE(run("0017000000").data.size(), 256u);
}

TEST(AppletProfile, ShortFormServesOnlyTheFourByteListAndReset) {
    // In the short-form profile, list and reset are taken only as 4-byte APDUs; sent with an Le
    // byte they give 6700.
    AppletChannel ch({.short_form = true});
    auto sw = [&](const char* apdu) {
        return ch.applet->process(parse_apdu(hex_bytes(apdu)), ch.key).sw;
    };
    EXPECT_EQ(sw("0017000000"), 0x6700);
    EXPECT_EQ(sw("0007000000"), 0x6700);
    EXPECT_EQ(sw("00170000"), 0x9000);
    EXPECT_EQ(sw("00070000"), 0x9000);
    EXPECT_EQ(sw("00E6000000"), 0x9000) << "other commands keep their Le";
}

TEST_F(AppletTest, SavedStateComesBackWithCountersAndLayout) {
    // Touch TLV with value 00 on the HOTP credential, and a static credential in slot 240.
    ASSERT_EQ(put(0, 1, 0x10, 6, RFC_SHA1, "41", "5C0100"), 0x9000);
    ASSERT_EQ(put(240, 2, 0x30, 8, "7061", "42"), 0x9000);
    // The layout data, six bytes, comes back through the saved state as lowercase hex.
    ASSERT_EQ(sw("00A7000106"
                 "0D0028310"
                 "01E"),
              0x9000);
    EXPECT_EQ(code_of(calc(1, 0, "", "41")), "755224");
    EXPECT_GT(ch.key.saves, 0);
    // The saved state is JSON; loading it into a fresh applet and saving again gives the same
    // JSON.
    const auto state = ch.applet->save();
    EXPECT_EQ(state.at("layout"), "0d002831001e");

    AppletChannel other;
    other.applet->load(state);
    EXPECT_EQ(other.applet->save(), state);
    // The loaded applet replaces the original, so `run` and `calc` now reach it. Its HOTP counter
    // continues at 1.
    ch.applet = std::move(other.applet);
    EXPECT_EQ(code_of(calc(1, 0, "", "41")), "287082") << "the HOTP counter survives";
    EXPECT_EQ(hex_text(run("001700F000").data), "52023242");

    for (const char* bad :
         {R"({"slots": 3})",
          R"({"slots": [{"slot": 7, "default": null, "credentials": []}], "layout": ""})",
          R"({"slots": [{"slot": 0, "default": "99", "credentials": []}], "layout": ""})"}) {
        // A malformed state is refused as a whole (the key then refuses its state file).
        EXPECT_THROW(ch.applet->load(nlohmann::json::parse(bad)), std::exception) << bad;
        // A refused load leaves every slot empty, not the state it held before.
        EXPECT_TRUE(run("0017000000").data.empty()) << bad;
        EXPECT_TRUE(run("001700F000").data.empty()) << bad;
    }
}

}  // namespace
}  // namespace otp_test
