// The simulated key's PIV application, APDU by APDU through the key's firmware (so long
// answers come back through GET RESPONSE as a host sees them): PIN and PUK, the management
// key, data objects, the session and its state file, the fingerprint extensions. Keys and
// signing are in piv_keys_test.cpp.
#include <gtest/gtest.h>

#include "piv_card.hpp"

namespace qz::sim {
namespace {
using namespace piv_test;

// ---------------------------------------------------------------- PIN and PUK

TEST_F(Piv, PinAndPukRetryCountersBlockAndRecover) {
    // One APDU and its expected status word. The steps share one key and run in order, so each
    // expected value depends on the steps before it.
    struct Step {
        const char* what;
        std::uint8_t ins, p1, p2;
        Bytes data;
        unsigned sw;
    };
    // Per ISO 7816, 63Cx means x tries are left. Starting from 3: a wrong PIN leaves 2, and a PIN
    // of another length gives 6A80 without counting, since the next status is still 63C2. Three
    // wrong PINs block the PIN (6983). A malformed new PIN in the unblock step is also not
    // counted, because the wrong PUK that follows still leaves 2. A successful unblock brings the
    // PUK back to 3 and replaces the PIN.
    const Step steps[] = {
        {"status before", 0x20, 0x00, 0x80, {}, 0x63C3},
        {"wrong PIN", 0x20, 0x00, 0x80, pin8("000000"), 0x63C2},
        {"PIN of another length", 0x20, 0x00, 0x80, hex("313233"), 0x6A80},
        {"status counts down", 0x20, 0x00, 0x80, {}, 0x63C2},
        {"right PIN resets the counter", 0x20, 0x00, 0x80, pin8("123456"), 0x9000},
        {"status when verified", 0x20, 0x00, 0x80, {}, 0x9000},
        {"log out", 0x20, 0xFF, 0x80, {}, 0x9000},
        {"status after log out", 0x20, 0x00, 0x80, {}, 0x63C3},
        {"wrong 1", 0x20, 0x00, 0x80, pin8("000000"), 0x63C2},
        {"wrong 2", 0x20, 0x00, 0x80, pin8("000000"), 0x63C1},
        {"wrong 3 blocks", 0x20, 0x00, 0x80, pin8("000000"), 0x63C0},
        {"blocked refuses the right PIN", 0x20, 0x00, 0x80, pin8("123456"), 0x6983},
        {"blocked status", 0x20, 0x00, 0x80, {}, 0x6983},
        {"change refused while blocked", 0x24, 0x00, 0x80, cat(pin8("123456"), pin8("654321")),
         0x6983},
        {"unblock with a malformed new PIN", 0x2C, 0x00, 0x80, cat(pin8("12345678"), pin8("12345")),
         0x6A80},
        {"unblock with a wrong PUK", 0x2C, 0x00, 0x80, cat(pin8("87654321"), pin8("111111")),
         0x63C2},
        {"unblock", 0x2C, 0x00, 0x80, cat(pin8("12345678"), pin8("111111")), 0x9000},
        {"PUK counter back", 0x20, 0x00, 0x81, {}, 0x63C3},
        {"old PIN gone", 0x20, 0x00, 0x80, pin8("123456"), 0x63C2},
        {"new PIN works", 0x20, 0x00, 0x80, pin8("111111"), 0x9000},
        {"unknown reference", 0x20, 0x00, 0x82, pin8("111111"), 0x6A88},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        // SCOPED_TRACE names the failing step, because one wrong answer shifts every later
        // counter.
        EXPECT_EQ(sw(s.ins, s.p1, s.p2, s.data), s.sw);
    }
}

TEST_F(Piv, ChangeReferenceForPinAndPuk) {
    struct Case {
        std::uint8_t ref;
        const char* current;
        const char* next;
    };
    // The same checks run for the PIN (0x80) and the PUK (0x81). A wrong current value uses one
    // try (3 to 2), and the malformed new values after it are refused without counting.
    for (const Case& c : {Case{0x80, "123456", "87654321"}, Case{0x81, "12345678", "abcdef"}}) {
        SCOPED_TRACE(c.ref);
        EXPECT_EQ(sw(0x24, 0x00, c.ref, cat(pin8("999999"), pin8(c.next))), 0x63C2u);
        // A malformed new value is refused before the comparison: nothing is counted.
        EXPECT_EQ(sw(0x24, 0x00, c.ref, cat(pin8(c.current), pin8("12345"))), 0x6A80u);
        EXPECT_EQ(sw(0x24, 0x00, c.ref, cat(pin8(c.current), hex("31FF313131313131"))), 0x6A80u);
        EXPECT_EQ(sw(0x20, 0x00, c.ref), 0x63C2u);
        EXPECT_EQ(sw(0x24, 0x00, c.ref, cat(pin8(c.current), pin8(c.next))), 0x9000u);
        // A successful change leaves the PIN verified (9000), while the PUK only gets its counter
        // back to 3.
        EXPECT_EQ(sw(0x20, 0x00, c.ref), c.ref == 0x80 ? 0x9000u : 0x63C3u);
        // The old value now fails and counts down again, and the new value is accepted.
        EXPECT_EQ(verify(c.current, c.ref), 0x63C2u);
        EXPECT_EQ(verify(c.next, c.ref), 0x9000u);
    }
}

TEST_F(Piv, ResetOnlyWithPinAndPukBlocked) {
    // Builds up state first (a generated key, a data object, a new management key) so that the
    // checks after the reset can show each one gone.
    ASSERT_EQ(verify("123456"), 0x9000u);
    ASSERT_EQ(authenticate(), 0x9000u);
    ASSERT_EQ(sw_of(generate(0x9A, piv::algo::ECCP256)), 0x9000u);
    ASSERT_EQ(sw(0xDB, 0x3F, 0xFF, hex("5C035FC1025303112233")), 0x9000u);
    ASSERT_EQ(sw(0xCF, 0xFF, 0xFF,
                 cat(hex("039B18"), hex("0A0B0C0D0E0F10111213141516171819202122232425262F"))),
              0x9000u);
    // Reset is refused (6985) while either the PIN or the PUK is still usable. Blocking only the
    // PIN is not enough.
    EXPECT_EQ(sw(0xFC, 0x00, 0x00), 0x6985u);
    for (int i = 0; i < 3; ++i) verify("000000");
    EXPECT_EQ(sw(0xFC, 0x00, 0x00), 0x6985u);  // PUK still open
    for (int i = 0; i < 3; ++i) verify("00000000", 0x81);
    EXPECT_EQ(sw(0x20, 0x00, 0x81), 0x6983u);
    // With both blocked, the reset is accepted.
    EXPECT_EQ(sw(0xFC, 0x00, 0x00), 0x9000u);
    // Factory state: PIN, PUK, management key; keys and objects gone, discovery back.
    EXPECT_EQ(verify("123456"), 0x9000u);
    EXPECT_EQ(verify("12345678", 0x81), 0x9000u);
    EXPECT_EQ(authenticate(), 0x9000u);
    // After the reset, slot 9A holds no key (6A88) and the written object is gone (6A82), while
    // the discovery object is back.
    EXPECT_EQ(sw_of(sign(0x9A, piv::algo::ECCP256, Bytes(32, 1))), 0x6A88u);
    EXPECT_EQ(sw(0xCB, 0x3F, 0xFF, hex("5C035FC102")), 0x6A82u);
    EXPECT_EQ(sw(0xCB, 0x3F, 0xFF, hex("5C017E")), 0x9000u);
}

// ---------------------------------------------------------------- management key

TEST_F(Piv, ManagementKeyAuthentication) {
    const Bytes put = hex("5C035FC1025303112233");
    // PUT DATA needs the management key. Each refused sequence below must still leave it at 6982.
    EXPECT_EQ(sw(0xDB, 0x3F, 0xFF, put), 0x6982u);
    struct Case {
        const char* what;
        std::vector<std::pair<Bytes, unsigned>> steps;  // GENERAL AUTHENTICATE data, SW
    };
    const Case refused[] = {
        {"second step without the first",
         {{hex("7C148008000000000000000081080011223344556677"), 0x6982}}},
        {"wrong witness",
         {{hex("7C028000"), 0x9000},
          {hex("7C148008000000000000000081080011223344556677"), 0x6982}}},
        {"external: wrong cryptogram",
         {{hex("7C028100"), 0x9000}, {hex("7C0A82080000000000000000"), 0x6982}}},
        {"external: cryptogram without a challenge", {{hex("7C0A82080000000000000000"), 0x6982}}},
        {"malformed template", {{hex("7C038000"), 0x6A80}}},
        {"unexpected tags", {{hex("7C028500"), 0x6A80}}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        for (const auto& [data, expected] : c.steps)
            EXPECT_EQ(sw(0x87, 0x03, 0x9B, data), expected);
        EXPECT_EQ(sw(0xDB, 0x3F, 0xFF, put), 0x6982u);
    }
    // A key that differs from the factory key only in its last byte still fails.
    EXPECT_EQ(authenticate(hex("0102030405060708010203040506070801020304050607FF")), 0x6982u);
    // P1 selects an algorithm other than the key's own, which is refused as 6A86 before any step
    // runs.
    EXPECT_EQ(sw(0x87, 0x07, 0x9B, hex("7C028000")), 0x6A86u);  // not the key's algorithm

    // A witness is good once: replaying the second step fails.
    const Bytes r = send(0x87, 0x03, 0x9B, hex("7C028000"));
    // Step one returns a witness under 0x7C/0x80. Step two sends it back transformed with the
    // factory key, together with a host challenge under 0x81.
    const Bytes w = piv::tdes_block(kFactoryKey, value_of(value_of(data_of(r), 0x7C), 0x80), false);
    const Bytes step2 = tlv(0x7C, cat(tlv(0x80, w), tlv(0x81, hex("0102030405060708"))));
    EXPECT_EQ(sw(0x87, 0x03, 0x9B, step2), 0x9000u);
    EXPECT_EQ(sw(0xDB, 0x3F, 0xFF, put), 0x9000u);
    // The same step two is refused the second time, because the witness was used up by the first
    // success.
    EXPECT_EQ(sw(0x87, 0x03, 0x9B, step2), 0x6982u);

    // Another command between the two steps ends the authentication.
    const Bytes r1 = send(0x87, 0x03, 0x9B, hex("7C028000"));
    const Bytes w1 =
        piv::tdes_block(kFactoryKey, value_of(value_of(data_of(r1), 0x7C), 0x80), false);
    // Any command between the two steps ends the pending authentication, so the correct step two
    // then gets 6982.
    EXPECT_EQ(sw(0xCB, 0x3F, 0xFF, hex("5C017E")), 0x9000u);
    EXPECT_EQ(
        sw(0x87, 0x03, 0x9B, tlv(0x7C, cat(tlv(0x80, w1), tlv(0x81, hex("0102030405060708"))))),
        0x6982u);

    // External authentication, as middleware does it.
    key_->power_on_ccid();
    select();
    const Bytes c =
        value_of(value_of(data_of(send(0x87, 0x03, 0x9B, hex("7C028100"))), 0x7C), 0x81);
    ASSERT_EQ(c.size(), 8u);
    // The key's 8-byte challenge comes back transformed with the factory key under 0x82, and that
    // alone authenticates.
    EXPECT_EQ(sw(0x87, 0x03, 0x9B, tlv(0x7C, tlv(0x82, piv::tdes_block(kFactoryKey, c, true)))),
              0x9000u);
    EXPECT_EQ(sw(0xDB, 0x3F, 0xFF, put), 0x9000u);
}

TEST_F(Piv, SetManagementKey) {
    const Bytes next = hex("A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8C1C2C3C4C5C6C7C8");
    const Bytes set = cat(hex("039B18"), next);
    // Setting the key is refused until the current management key has been authenticated.
    EXPECT_EQ(sw(0xCF, 0xFF, 0xFF, set), 0x6982u);
    ASSERT_EQ(authenticate(), 0x9000u);
    // The three refused cases each change the three-byte header or cut the key short by one byte.
    // Only the unchanged command is accepted.
    const std::pair<Bytes, unsigned> cases[] = {
        {cat(hex("039B17"), Bytes(next.begin(), next.end() - 1)), 0x6A80},
        {cat(hex("079B18"), next), 0x6A80},
        {cat(hex("039A18"), next), 0x6A80},
        {set, 0x9000},
    };
    for (const auto& [data, expected] : cases) EXPECT_EQ(sw(0xCF, 0xFF, 0xFF, data), expected);
    key_->power_on_ccid();
    select();
    // After a power-up the factory key fails and the new one works, so the change took effect at
    // once.
    EXPECT_EQ(authenticate(), 0x6982u);
    EXPECT_EQ(authenticate(next), 0x9000u);
}

// ---------------------------------------------------------------- data objects

TEST_F(Piv, DataObjectsWriteReadAndDelete) {
    // A certificate object of 1,209 bytes: PUT DATA of 1,218 bytes in five pieces.
    Bytes cert(1200);
    // Fills the certificate with i * 7, truncated to a byte, so that any reordering or loss in the
    // chunked transfer changes the bytes read back.
    for (std::size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes content = cat(cat(tlv(0x70, cert), hex("710100")), hex("FE00"));
    const Bytes put = cat(hex("5C035FC105"), tlv(0x53, content));
    // Worked size: the 0x70 TLV is 1 + 3 + 1200 = 1204 bytes, and adding "710100" and "FE00" makes
    // 1209. Wrapping that in 0x53 gives 1 + 3 + 1209 = 1213, and the 5-byte tag list brings it to
    // 1218.
    ASSERT_EQ(put.size(), 1218u);
    EXPECT_EQ(sw(0xCB, 0x3F, 0xFF, hex("5C035FC105")), 0x6A82u);
    EXPECT_EQ(sw(0xDB, 0x3F, 0xFF, put), 0x6982u);
    ASSERT_EQ(authenticate(), 0x9000u);
    EXPECT_EQ(sw(0xDB, 0x3F, 0xFF, put), 0x9000u);
    // The whole object comes back intact, which means the long answer was reassembled through GET
    // RESPONSE.
    EXPECT_EQ(data_of(send(0xCB, 0x3F, 0xFF, hex("5C035FC105"))), tlv(0x53, content));

    struct Case {
        const char* what;
        Bytes put;
        unsigned sw;
        Bytes get, answer;  // GET DATA afterwards and its whole answer
    };
    // Later cases rely on the CHUID from the first case. Each refused PUT must leave that object
    // exactly as it was.
    const Case cases[] = {
        {"CHUID", hex("5C035FC10253083019D4E739DA739C"), 0x9000, hex("5C035FC102"),
         hex("53083019D4E739DA739C9000")},
        {"CCC", hex("5C035FC1075303F00100"), 0x9000, hex("5C035FC107"), hex("5303F001009000")},
        {"key history", hex("5C035FC10C5306C10100C20100"), 0x9000, hex("5C035FC10C"),
         hex("5306C10100C201009000")},
        {"discovery as itself", hex("7E064F04A0000003"), 0x9000, hex("5C017E"),
         hex("7E064F04A00000039000")},
        {"discovery by tag list", hex("5C017E53034F0100"), 0x9000, hex("5C017E"),
         hex("7E034F01009000")},
        {"an empty object deletes", hex("5C035FC1055300"), 0x9000, hex("5C035FC105"), hex("6A82")},
        {"deleting what is not there", hex("5C035FC1055300"), 0x9000, hex("5C035FC105"),
         hex("6A82")},
        {"unknown object", hex("5C035FC2015301AA"), 0x6A80, hex("5C035FC201"), hex("6A82")},
        {"trailing bytes", hex("5C035FC1025301AA00"), 0x6A80, hex("5C035FC102"),
         hex("53083019D4E739DA739C9000")},
        {"no tag list", hex("5301AA"), 0x6A80, hex("5C035FC102"), hex("53083019D4E739DA739C9000")},
        {"length beyond the data", hex("5C035FC1025305AA"), 0x6A80, hex("5C035FC102"),
         hex("53083019D4E739DA739C9000")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sw(0xDB, 0x3F, 0xFF, c.put), c.sw);
        EXPECT_EQ(to_hex(send(0xCB, 0x3F, 0xFF, c.get)), to_hex(c.answer));
    }
    // GET DATA with P2 0x00 is refused as incorrect parameters (6A86).
    EXPECT_EQ(sw(0xCB, 0x3F, 0x00, hex("5C035FC102")), 0x6A86u);
    // A tag list one byte longer than the object id is refused as malformed.
    EXPECT_EQ(sw(0xCB, 0x3F, 0xFF, hex("5C045FC10200")), 0x6A80u);

    // Size bounds: one object, then the whole store.
    EXPECT_EQ(sw(0xDB, 0x3F, 0xFF, cat(hex("5C035FC10A"), tlv(0x53, Bytes(3073, 1)))), 0x6A84u);
    EXPECT_EQ(sw(0xDB, 0x3F, 0xFF, cat(hex("5C035FC10A"), tlv(0x53, Bytes(3072, 1)))), 0x9000u);
    unsigned last = 0;
    // Writes 3072-byte objects to ids 5FC10D to 5FC123 (23 ids) and stops at the first 6A84. The
    // whole store must run out before all of them fit.
    for (std::uint32_t id = 0x5FC10D; id <= 0x5FC123 && last != 0x6A84; ++id)
        last = sw(0xDB, 0x3F, 0xFF,
                  cat(tlv(0x5C, {0x5F, 0xC1, std::uint8_t(id)}), tlv(0x53, Bytes(3072, 2))));
    EXPECT_EQ(last, 0x6A84u);
}

TEST_F(Piv, PinProtectedObjectsNeedThePin) {
    ASSERT_EQ(authenticate(), 0x9000u);
    // This object is written under the management key, but reading it back needs the PIN.
    ASSERT_EQ(sw(0xDB, 0x3F, 0xFF, hex("5C035FC1035302BC00")), 0x9000u);
    EXPECT_EQ(sw(0xCB, 0x3F, 0xFF, hex("5C035FC103")), 0x6982u);
    ASSERT_EQ(verify("123456"), 0x9000u);
    EXPECT_EQ(sw(0xCB, 0x3F, 0xFF, hex("5C035FC103")), 0x9000u);
}

TEST_F(Piv, CommandChaining) {
    ASSERT_EQ(authenticate(), 0x9000u);
    // A chain interrupted by another command is dropped: its last piece alone is no object.
    EXPECT_EQ(sw_of(raw(hex("10DB3FFF055C035FC102"))), 0x9000u);
    EXPECT_EQ(sw_of(raw(hex("00CB3FFF055C035FC10700"))), 0x6A82u);
    EXPECT_EQ(sw_of(raw(hex("00DB3FFF035301AA"))), 0x6A80u);
    // A piece with another header starts a new chain.
    EXPECT_EQ(sw_of(raw(hex("10DB3FFF055C035FC102"))), 0x9000u);
    // A chained piece with a different instruction starts a new chain and drops the PUT DATA piece
    // before it.
    EXPECT_EQ(sw_of(raw(hex("1024008001FF"))), 0x9000u);
    EXPECT_EQ(sw_of(raw(hex("00DB3FFF035301AA"))), 0x6A80u);
    // A chain is bounded.
    Bytes piece = hex("10DB3FFFFF");
    // Each piece carries 255 data bytes. Twenty pieces would add up to 5100 bytes, and the chain
    // must hit its limit (6A84) before that.
    piece.resize(piece.size() + 255, 0x00);
    unsigned last = 0x9000;
    for (int i = 0; i < 20 && last == 0x9000; ++i) last = sw_of(raw(piece));
    EXPECT_EQ(last, 0x6A84u);
    // A chain does not survive a power-up.
    EXPECT_EQ(sw_of(raw(hex("10DB3FFF055C035FC102"))), 0x9000u);
    // The pending chain is dropped by the power-up, so the final piece after a new select and
    // authentication is again incomplete.
    key_->power_on_ccid();
    select();
    ASSERT_EQ(authenticate(), 0x9000u);
    EXPECT_EQ(sw_of(raw(hex("00DB3FFF035301AA"))), 0x6A80u);
    // Class byte 0x80 is not served by this application (6E00).
    EXPECT_EQ(sw_of(raw(hex("80DB3FFF035301AA"))), 0x6E00u);
}

// ---------------------------------------------------------------- session and persistence

TEST_F(Piv, PowerUpClearsPinAndManagementKey) {
    ASSERT_EQ(verify("123456"), 0x9000u);
    ASSERT_EQ(authenticate(), 0x9000u);
    ASSERT_EQ(sw_of(generate(0x9A, piv::algo::ECCP256)), 0x9000u);
    // A second select must not end the session, because middleware selects before each step.
    select();  // selecting again keeps the session (middleware does it before each step)
    EXPECT_EQ(sw(0x20, 0x00, 0x80), 0x9000u);
    key_->power_on_ccid();
    select();
    // After a power-up the PIN counts as unverified (63C3). Slot 9A needs the PIN to sign, and PUT
    // DATA needs the management key again.
    EXPECT_EQ(sw(0x20, 0x00, 0x80), 0x63C3u);
    EXPECT_EQ(sw_of(sign(0x9A, piv::algo::ECCP256, Bytes(32, 1))), 0x6982u);
    EXPECT_EQ(sw(0xDB, 0x3F, 0xFF, hex("5C035FC1025301AA")), 0x6982u);
}

class PivFile : public Piv {
protected:
    // Each test gets its own folder and key.json file, so the first reopen() creates a new state
    // file.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("qz-piv-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "key.json").string();
    }
    void TearDown() override { fs::remove_all(dir_); }
    void reopen() {
        key_.reset();  // one process at a time serves a state file
        key_ = SimKey::open(path_, profile_by_name("full"), nullptr, nullptr);
        select();
    }
    // Reads the whole state file as text.
    std::string file_text() {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;
    std::string path_;
};

TEST_F(PivFile, StateSurvivesReopeningWithoutSecretsInTheClear) {
    reopen();
    ASSERT_EQ(verify("123456"), 0x9000u);
    ASSERT_EQ(authenticate(), 0x9000u);
    // The key is generated in slot 9C with a PIN policy given in the command. After reopening,
    // signing must still succeed without the PIN.
    const Bytes gen = generate(0x9C, piv::algo::ECCP256, hex("AA0101"));
    ASSERT_EQ(sw_of(gen), 0x9000u);
    ASSERT_EQ(sw(0xDB, 0x3F, 0xFF, hex("5C035FC10A5303700100")), 0x9000u);
    ASSERT_EQ(sw(0x24, 0x00, 0x80, cat(pin8("123456"), pin8("24681357"))), 0x9000u);
    // This spends one PUK try, so the counter must read 2 after reopening.
    ASSERT_EQ(verify("000000", 0x81), 0x63C2u);
    ASSERT_EQ(sw(0xCF, 0xFF, 0xFF, cat(hex("039B18"), Bytes(24, 0x5B))), 0x9000u);
    // The state file may be read and written by its owner only.
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The new PIN must not appear in the file, either as ASCII text or as the hex of its bytes.
    EXPECT_EQ(file_text().find(to_hex(Bytes{'2', '4', '6', '8', '1', '3', '5', '7'})),
              std::string::npos);
    EXPECT_EQ(file_text().find("24681357"), std::string::npos);

    reopen();
    // Reopening acts as a fresh power-up: the PIN is unverified, but the PUK counter, the new PIN
    // and the new management key are all kept.
    EXPECT_EQ(sw(0x20, 0x00, 0x80), 0x63C3u);  // a fresh power-up: not verified
    EXPECT_EQ(sw(0x20, 0x00, 0x81), 0x63C2u);
    EXPECT_EQ(verify("24681357"), 0x9000u);
    EXPECT_EQ(authenticate(Bytes(24, 0x5B)), 0x9000u);
    EXPECT_EQ(to_hex(send(0xCB, 0x3F, 0xFF, hex("5C035FC10A"))), "53037001009000");
    // The public key comes from the generate answer taken before the reopen, so a valid signature
    // shows that the private key survived.
    auto pub = public_key(piv::algo::ECCP256, data_of(gen));
    const Bytes digest(32, 0x77);
    const Bytes r = sign(0x9C, piv::algo::ECCP256, digest);  // PIN policy never, kept
    ASSERT_EQ(sw_of(r), 0x9000u);
    EXPECT_TRUE(signature_valid(pub.get(), piv::algo::ECCP256, digest,
                                value_of(value_of(data_of(r), 0x7C), 0x82)));
}

TEST_F(PivFile, OlderStateFilesLoadWithFactoryPiv) {
    // A state file written before the PIV application kept state: no "piv" anywhere.
    reopen();
    auto j = nlohmann::json::parse(file_text());
    // Removes the "piv" entries from both the applets section and the profile, leaving a file that
    // predates PIV state.
    j["applets"].erase("piv");
    j["profile"].erase("piv");
    std::ofstream(path_) << j.dump();
    reopen();
    // Such a file loads with the factory PIN, the factory management key and the discovery object.
    EXPECT_EQ(verify("123456"), 0x9000u);
    EXPECT_EQ(authenticate(), 0x9000u);
    EXPECT_EQ(sw(0xCB, 0x3F, 0xFF, hex("5C017E")), 0x9000u);
}

TEST_F(PivFile, DamagedPivStateIsRefusedAndKept) {
    reopen();
    ASSERT_EQ(sw(0x24, 0x00, 0x80, cat(pin8("123456"), pin8("24681357"))), 0x9000u);
    const auto good = nlohmann::json::parse(file_text());
    // Each entry damages one field of a copy of the good file. The changed PIN makes the good file
    // differ from the factory state.
    const std::pair<const char*, nlohmann::json> damage[] = {
        {"/applets/piv/pin/tries", 9},
        {"/applets/piv/pin/hash", "00"},
        {"/applets/piv/management_key", "0102"},
        {"/applets/piv/keys", nlohmann::json{{"9a", {{"algorithm", 17}, {"private", "3000"}}}}},
        {"/applets/piv/objects", nlohmann::json{{"123456", "00"}}},
    };
    for (const auto& [where, value] : damage) {
        SCOPED_TRACE(where);
        auto j = good;
        j[nlohmann::json::json_pointer(where)] = value;
        std::ofstream(path_) << j.dump();
        const std::string damaged = file_text();
        // Any exception is accepted, but loading must fail rather than fall back to a factory PIV.
        EXPECT_THROW(reopen(), std::exception);
        EXPECT_EQ(file_text(), damaged);  // never replaced by a factory state
    }
}

TEST_F(PivFile, FactoryValuesComeFromTheProfile) {
    Profile p = profile_by_name("full");
    p.piv.pin = "777777";
    p.piv.pin_tries = 5;
    p.piv.management_key = Bytes(24, 0x3C);
    // Factory values come from the profile passed here when the file does not exist yet.
    key_ = SimKey::open(path_, p, nullptr, nullptr);
    select();
    // pin_tries of 5 shows as 63C5 before any attempt.
    EXPECT_EQ(sw(0x20, 0x00, 0x80), 0x63C5u);
    EXPECT_EQ(verify("777777"), 0x9000u);
    EXPECT_EQ(authenticate(Bytes(24, 0x3C)), 0x9000u);
    // reopen() passes the plain "full" profile, yet 777777 still works, so the values stored with
    // the file are the ones used.
    reopen();  // the settings travel with the key's profile
    EXPECT_EQ(verify("777777"), 0x9000u);
}

// ---------------------------------------------------------------- fingerprint extensions

TEST_F(Piv, FingerprintExtensions) {
    struct Case {
        const char* profile;
        const char* has;
        unsigned policy_sw;
    };
    // "full" supports the extensions and "xr3" does not. On xr3 the policy commands give 6A81 and
    // a generate carrying that policy gives 6A80.
    for (const Case& c : {Case{"full", "019000", 0x9000}, Case{"xr3", "009000", 0x6A81}}) {
        SCOPED_TRACE(c.profile);
        open(c.profile);
        EXPECT_EQ(to_hex(raw(hex("00FD008400"))), c.has);
        // P2 0x00 is refused for this instruction on both models.
        EXPECT_EQ(sw_of(raw(hex("00FD000000"))), 0x6A86u);
        ASSERT_EQ(authenticate(), 0x9000u);
        ASSERT_EQ(sw_of(generate(0x9E, piv::algo::ECCP256)), 0x9000u);
        EXPECT_EQ(sw(0xED, 0x00, 0x9E, hex("BC0102")), c.policy_sw);
        EXPECT_EQ(sw(0xEB, 0x00, 0x1E), c.policy_sw);
        EXPECT_EQ(sw_of(generate(0x9A, piv::algo::ECCP256, hex("BC0103"))),
                  c.policy_sw == 0x9000 ? 0x9000u : 0x6A80u);
    }
    open("full");
    ASSERT_EQ(authenticate(), 0x9000u);
    ASSERT_EQ(sw_of(generate(0x9E, piv::algo::ECCP256, hex("BC0102"))), 0x9000u);
    ASSERT_EQ(sw_of(generate(0x9D, piv::algo::ECCP256, hex("AA0101BC0103"))), 0x9000u);
    // A policy cannot be set on an empty slot (6A88), and an unknown policy value is refused as
    // malformed.
    EXPECT_EQ(sw(0xED, 0x00, 0x9A, hex("BC0102")), 0x6A88u);  // empty slot
    EXPECT_EQ(sw(0xED, 0x00, 0x9E, hex("BC0104")), 0x6A80u);
    EXPECT_EQ(sw(0xEB, 0x00, 0x3C), 0x9000u);
    const Bytes digest(32, 9);
    EXPECT_EQ(sw_of(sign(0x9E, piv::algo::ECCP256, digest)), 0x9000u);
    EXPECT_EQ(sw_of(sign(0x9D, piv::algo::ECCP256, digest)), 0x9000u);  // match cached for 60 s
    key_->set_touch(false);                                             // the finger is not there
    // Without touch, slot 9E refuses to sign, and the policy commands also get 6982.
    EXPECT_EQ(sw_of(sign(0x9E, piv::algo::ECCP256, digest)), 0x6982u);
    EXPECT_EQ(sw_of(sign(0x9D, piv::algo::ECCP256, digest)), 0x9000u);  // still cached
    EXPECT_EQ(sw(0xED, 0x00, 0x9E, hex("BC0101")), 0x6982u);
    EXPECT_EQ(sw(0xEB, 0x00, 0x00), 0x6982u);
    key_->set_touch(true);
    // With touch, the new policy for 9E is accepted, and after it 9E signs without touch.
    EXPECT_EQ(sw(0xED, 0x00, 0x9E, hex("BC0101")), 0x9000u);
    key_->set_touch(false);
    EXPECT_EQ(sw_of(sign(0x9E, piv::algo::ECCP256, digest)), 0x9000u);  // policy now never
}

}  // namespace
}  // namespace qz::sim
