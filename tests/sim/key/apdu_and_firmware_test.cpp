// APDU parsing and the firmware's answers the back end relies on.
#include <gtest/gtest.h>

#include "sim/state/fault.hpp"
#include "sim_test_util.hpp"

namespace qz::sim {
namespace {
using test::data_of;
using test::hex;
using test::sw_of;
using test::to_hex;

// Each case gives the hex APDU, whether parsing succeeds, the data length, Le (-1 when absent) and
// the extended flag. For example, 00DB3FFF followed by 00 012C is an extended Lc of 300, matched
// by 600 hex characters. A short Le of 00 reads as 256, an extended 0000 as 65536.
TEST(ApduParse, CasesShortAndExtended) {
    struct Case {
        std::string raw;
        bool ok;
        std::size_t data_len;
        int le;
        bool extended;
    };
    const Case cases[] = {
        {"00A40400", true, 0, -1, false},                                 // case 1
        {"80E100CB00", true, 0, 256, false},                              // case 2, Le 00 = 256
        {"80E3000003", true, 0, 3, false},                                // case 2, Le 3
        {"00A4040008A0000006472F0001", true, 8, -1, false},               // case 3
        {"00A4040008A0000006472F000100", true, 8, 256, false},            // case 4
        {"00CA9F7F000000", true, 0, 65536, true},                         // case 2 extended
        {"00DB3FFF00012C" + std::string(600, 'A'), true, 300, -1, true},  // case 3E
        {"00DB3FFF00012C" + std::string(600, 'A') + "0000", true, 300, 65536, true},
        {"00A404", false, 0, 0, false},                // too short
        {"00A4040008A000", false, 0, 0, false},        // Lc longer than the data
        {"00A4040002A0000000", false, 0, 0, false},    // trailing bytes
        {"00A404000000", false, 0, 0, false},          // extended, no length
        {"000300000000000000", true, 0, 65536, true},  // U2F: Lc 0000, then Le 0000
        {"000300000000000100", true, 0, 256, true},
        {"0003000000000000", false, 0, 0, false},  // Lc 0000 with half an Le
        {"00030000000000000000", false, 0, 0, false},
    };
    for (const auto& c : cases) {
        // Only the first 16 hex characters are traced, so the 600-character cases stay readable.
        SCOPED_TRACE(c.raw.substr(0, 16));
        auto a = Apdu::parse(hex(c.raw));
        ASSERT_EQ(a.has_value(), c.ok);
        // Rejected cases check only that parsing failed.
        if (!c.ok) continue;
        EXPECT_EQ(a->data.size(), c.data_len);
        EXPECT_EQ(a->le, c.le);
        EXPECT_EQ(a->extended, c.extended);
    }
}

// One exchange of a script: the APDU sent and what the answer must be (whole answer in
// hex, or only its status word when `data` is null).
struct Step {
    const char* apdu;
    // An empty string requires the answer to carry no data.
    const char* data;  // expected data (hex) or nullptr: not checked
    // Status word expected in every step.
    unsigned sw;
};

// Steps run in order on one channel, so a SELECT earlier in the script sets the context for the
// commands after it. The status word is always compared; the data only when the step gives it.
void run_script(SimKey& key, Channel ch, const std::vector<Step>& steps) {
    for (const auto& s : steps) {
        SCOPED_TRACE(s.apdu);
        Bytes r = key.process(ch, hex(s.apdu));
        EXPECT_EQ(sw_of(r), s.sw);
        if (s.data) { EXPECT_EQ(to_hex(data_of(r)), s.data); }
    }
}

TEST(Firmware, AnswersTheIdentificationAndStateCommands) {
    SimKey key(profile_by_name("full"), "", nullptr, nullptr);
    const Profile& p = key.profile();
    // Kept in a named string so that its c_str() stays valid while the script below points at it.
    const std::string cplc = to_hex(p.cplc);
    // A value written with P2 DB is what the next read with P2 CB returns; values outside the
    // accepted set are refused with 6A80. The FIDO value left at the end is what fido_state()
    // reports.
    const std::vector<Step> script{
        {"80E3030000", "515A32303236303030303031", 0x9000},  // serial "QZ2026000001"
        {"80E3000003", "010205", 0x9000},
        {"80E3050000", "", 0x6A86},
        {"00A4040000", nullptr, 0x9000},  // issuer security domain
        {"00CA9F7F00", cplc.c_str(), 0x9000},
        {"00CA006600", "", 0x6A88},
        {"00A4040008A0000006472F0001", "5532465F5632", 0x9000},  // "U2F_V2"
        {"80E100CB00", "03", 0x9000},
        {"80E100DB0102", "", 0x9000},
        {"80E100CB00", "02", 0x9000},
        {"80E100DB0104", "", 0x6A80},               // no such FIDO state
        {"80E100DB", "", 0x6700},                   // set without the value
        {"00A4040005A000000308", nullptr, 0x9000},  // PIV by its short AID
        {"00E101CB00", "01", 0x9000},
        {"00E101DB0100", "", 0x9000},
        {"00E101CB00", "00", 0x9000},
        {"00E100CB00", "00", 0x9000},  // P1 0: the selected one
        {"00E101DB0102", "", 0x6A80},
        {"00E104CB00", "", 0x6A86},
        {"00A4040007D2760000850101", "", 0x9000},  // NDEF
        {"00E103CB00", "01", 0x9000},
        {"00A4040010D276000124010200000B000000010000", "", 0x9000},
        {"00E102CB00", "01", 0x9000},
        {"00CA004F00", "D276000124010200000B000000010000", 0x9000},
        {"00A4040009D15600013283260101", nullptr, 0x9000},  // OTP
        {"00E100CB00", "01", 0x9000},
        {"00A4040005A000000999", "", 0x6A82},  // unknown application
        {"00C0000010", "", 0x6985},            // GET RESPONSE, nothing left
        {"00A4", "", 0x6700},                  // malformed
    };
    run_script(key, Channel::Ccid, script);
    // After the script, fido_state() must report FIDO2 and app_state("piv") must be 0.
    EXPECT_EQ(key.fido_state(), fido_state::FIDO2);
    EXPECT_EQ(key.app_state("piv"), 0);
}

TEST(Firmware, InitializeUpdateCarriesTheKeyIndex) {
    struct Case {
        const char* profile;
        const char* key_index;
    };
    // After selecting the issuer security domain, the first four bytes of the 28-byte INITIALIZE
    // UPDATE answer must match each profile: 00000001 for full and xr3, 00000002 for xr5.
    for (const Case& c :
         {Case{"full", "00000001"}, Case{"xr3", "00000001"}, Case{"xr5", "00000002"}}) {
        SCOPED_TRACE(c.profile);
        SimKey key(profile_by_name(c.profile), "", nullptr, nullptr);
        key.process(Channel::Hid, hex("00A4040000"));
        Bytes r = key.process(Channel::Hid, hex("80500000081122334455667788"));
        ASSERT_EQ(sw_of(r), 0x9000u);
        ASSERT_EQ(data_of(r).size(), 28u);
        EXPECT_EQ(to_hex(Bytes(r.begin(), r.begin() + 4)), c.key_index);
    }
    Profile needs_le = profile_by_name("xr3");
    needs_le.init_update_needs_le = true;
    SimKey key(needs_le, "", nullptr, nullptr);
    key.process(Channel::Hid, hex("00A4040000"));
    // With init_update_needs_le set, the command without Le is refused with 6700, while the same
    // bytes followed by Le 00 are accepted.
    EXPECT_EQ(sw_of(key.process(Channel::Hid, hex("80500000081122334455667788"))), 0x6700u);
    EXPECT_EQ(sw_of(key.process(Channel::Hid, hex("8050000008112233445566778800"))), 0x9000u);
}

// CCID selects PIV and HID selects NDEF, and state reads with P1 0 answer for each channel's own
// selection. Changing the PIV state over CCID leaves HID's answer unchanged.
TEST(Firmware, ChannelsKeepTheirOwnSelection) {
    SimKey key(profile_by_name("full"), "", nullptr, nullptr);
    key.process(Channel::Ccid, hex("00A4040005A000000308"));
    key.process(Channel::Hid, hex("00A4040007D2760000850101"));
    EXPECT_EQ(to_hex(key.process(Channel::Ccid, hex("00E100CB00"))), "019000");  // PIV
    key.process(Channel::Ccid, hex("00E101DB0100"));
    EXPECT_EQ(to_hex(key.process(Channel::Ccid, hex("00E100CB00"))), "009000");
    EXPECT_EQ(to_hex(key.process(Channel::Hid, hex("00E100CB00"))), "019000");  // NDEF
    // A smart-card power-on forgets the smart-card selection only.
    key.power_on_ccid();
    // With no application selected on CCID after power-on, the same read is refused with 6985.
    EXPECT_EQ(sw_of(key.process(Channel::Ccid, hex("00E100CB00"))), 0x6985u);
    EXPECT_EQ(to_hex(key.process(Channel::Hid, hex("00E100CB00"))), "019000");
}

TEST(Firmware, NdefFilesReadAndWrite) {
    SimKey key(profile_by_name("full"), "", nullptr, nullptr);
    // P1 and P2 give the file offset. Five bytes written at offset 0 of E104 read back unchanged
    // with Le 00. File E103 reads as 15 bytes, and E105 does not exist.
    run_script(key, Channel::Ccid,
               {{"00A4040007D2760000850101", "", 0x9000},
                {"00B0000002", "", 0x6985},  // no file selected
                {"00A4000C02E103", "", 0x9000},
                {"00B000000F", "000F20003B00340406E10404000000", 0x9000},
                {"00A4000C02E105", "", 0x6A82},
                {"00A4000C02E104", "", 0x9000},
                {"00D60000050003D00000", "", 0x9000},
                {"00B0000000", "0003D00000", 0x9000},
                {"00D603FF020000", "", 0x6B00}});  // past the end of the file
}

TEST(Firmware, LongAnswersAreChainedWithGetResponse) {
    SimKey key(profile_by_name("full"), "", nullptr, nullptr);
    key.process(Channel::Ccid, hex("00A4040000"));
    // Pieces of 16 bytes: 42 CPLC bytes come as 16 + 16 + 10.
    Bytes r = key.process(Channel::Ccid, hex("00CA9F7F00"), 16);
    EXPECT_EQ(sw_of(r), 0x611Au);
    Bytes all = data_of(r);
    // The loop cap of 10 ends the test instead of looping forever if 61xx never stops.
    for (int i = 0; i < 10 && (sw_of(r) & 0xFF00) == 0x6100; ++i) {
        r = key.process(Channel::Ccid, hex("00C0000000"), 16);
        Bytes d = data_of(r);
        all.insert(all.end(), d.begin(), d.end());
    }
    EXPECT_EQ(sw_of(r), 0x9000u);
    EXPECT_EQ(all, key.profile().cplc);
}

TEST(Faults, ParseModesAndArguments) {
    struct Case {
        const char* text;
        bool ok;
        Fault::Mode mode;
        int arg;
        int count;
    };
    // A count of -1 means no count= was given. 61xx defaults to 0x10 and reads its argument as
    // hex, so 2a gives 0x2A and 1FF is refused. mute takes no argument, and chain 0, slow -5 and a
    // non-numeric count are all refused.
    const Case cases[] = {
        {"none", true, Fault::Mode::None, 0, -1},
        {"mute", true, Fault::Mode::Mute, 0, -1},
        {"61xx", true, Fault::Mode::MoreData, 0x10, -1},
        {"61xx 2a", true, Fault::Mode::MoreData, 0x2A, -1},
        {"slow 250 count=2", true, Fault::Mode::Slow, 250, 2},
        {"chain 8", true, Fault::Mode::Chain, 8, -1},
        {"vanish", true, Fault::Mode::Vanish, 0, -1},
        {"", false, Fault::Mode::None, 0, 0},
        {"explode", false, Fault::Mode::None, 0, 0},
        {"mute 3", false, Fault::Mode::None, 0, 0},
        {"61xx 1FF", false, Fault::Mode::None, 0, 0},
        {"chain 0", false, Fault::Mode::None, 0, 0},
        {"slow -5", false, Fault::Mode::None, 0, 0},
        {"short count=x", false, Fault::Mode::None, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (!c.ok) {
            // Every malformed text must throw std::invalid_argument rather than give a default
            // Fault.
            EXPECT_THROW(parse_fault(c.text), std::invalid_argument);
            continue;
        }
        Fault f = parse_fault(c.text);
        EXPECT_EQ(f.mode, c.mode);
        EXPECT_EQ(f.arg, c.arg);
        EXPECT_EQ(f.count, c.count);
    }
}

TEST(Faults, CountedFaultClearsItself) {
    FaultInjector inj;
    inj.set(parse_fault("short count=2"));
    // With count=2, take() succeeds twice, then fails, and the injector falls back to mode None.
    EXPECT_TRUE(inj.take());
    EXPECT_TRUE(inj.take());
    EXPECT_FALSE(inj.take());
    EXPECT_EQ(inj.get().mode, Fault::Mode::None);
}

}  // namespace
}  // namespace qz::sim
