// The `piv` command bodies against scripted and software cards: what goes on the wire,
// which records come out, and that refusals and broken answers are never taken for
// success. Keys and certificates, with their files: key_cert_commands_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "card.hpp"
#include "on_card.hpp"

namespace piv_test {
namespace {

// ------------------------------------------------------------------ sending

TEST(PivSend, ChainsInPiecesAndStopsAtTheFirstRefusedPiece) {
    // refuse_at is the index of the one APDU answered with 6A80; 99 is past every piece, so
    // nothing is refused. heads holds the first ten hex characters of each APDU sent: CLA, INS,
    // P1, P2 and Lc.
    struct Case {
        const char* what;
        std::size_t len;
        std::uint32_t refuse_at;
        std::vector<std::string> heads;
        std::string record;
    };
    // 600 bytes go out as 255 + 255 + 90 (0x5A); the first two pieces carry CLA 10 for chaining
    // and the last carries 00. Exactly 255 bytes fit one unchained piece, and zero bytes still
    // send one APDU with Lc 00. When the second piece is refused, only two APDUs go out and the
    // record is the refusal's.
    const Case cases[] = {
        {"600 bytes", 600, 99, {"10DB3FFFFF", "10DB3FFFFF", "00DB3FFF5A"}, "{'SW': '9000'}"},
        {"exactly 255 bytes", 255, 99, {"00DB3FFFFF"}, "{'SW': '9000'}"},
        {"nothing", 0, 99, {"00DB3FFF00"}, "{'SW': '9000'}"},
        {"second piece refused",
         600,
         1,
         {"10DB3FFFFF", "10DB3FFFFF"},
         repr(qorvan::SW::get_info(0x6A80))},
    };
    for (const auto& c : cases) {
        ScriptedCard card;
        std::size_t n = 0;
        // n counts every APDU the card receives, so refusal lands on exactly the piece whose index
        // equals refuse_at.
        card.script = [&](const Bytes&) {
            return ScriptedCard::Answer{{}, n++ == c.refuse_at ? 0x6A80u : 0x9000u};
        };
        OnCard r(card);
        // The payload is that many 0xAB bytes, and only the APDU headers are checked below, so its
        // content does not matter.
        const auto a = r.s.send_cmd(piv::PUT_DATA, 0x3F, 0xFF, Bytes(c.len, 0xAB));
        ASSERT_EQ(card.sent.size(), c.heads.size()) << c.what;
        for (std::size_t i = 0; i < c.heads.size(); ++i)
            EXPECT_EQ(card.sent[i].substr(0, 10), c.heads[i]) << c.what;
        // Exactly one record is printed per send: 9000 after the last piece, or the refusal's info
        // record.
        EXPECT_EQ(r.printed, std::vector<std::string>{c.record}) << c.what;
        // The answer's status is 9000 only in the cases with no refusal configured.
        EXPECT_EQ(a.sw == 0x9000, c.refuse_at == 99) << c.what;
    }
}

TEST(PivSend, GetResponseGathersPiecesAndGivesUpOnEndless61xx) {
    ScriptedCard card;
    int calls = 0;
    // The first two answers bring one byte each with 6102 (more to fetch) and the third ends with
    // 9000, so the send must join the pieces into {1, 2, 3}.
    card.script = [&](const Bytes&) {
        ++calls;
        return calls < 3 ? ScriptedCard::Answer{{std::uint8_t(calls)}, 0x6102}
                         : ScriptedCard::Answer{{3}, 0x9000};
    };
    OnCard r(card);
    auto a = r.s.send_cmd(piv::GET_DATA, 0x3F, 0xFF, hex("5C035FC105"));
    EXPECT_EQ(a.data, (Bytes{1, 2, 3}));
    // The fetching command is GET RESPONSE (INS C0) with Le 00.
    EXPECT_EQ(card.sent.back(), "00C0000000");

    ScriptedCard endless;
    // A card that always answers 61FF would loop forever, so the send must give up after a bounded
    // number of GET RESPONSEs.
    endless.script = [](const Bytes&) { return ScriptedCard::Answer{{0}, 0x61FF}; };
    OnCard e(endless);
    a = e.s.send_cmd(piv::GET_DATA, 0x3F, 0xFF, hex("5C035FC105"));
    EXPECT_EQ(a.sw, 0xFFFFu);
    EXPECT_TRUE(a.data.empty());
    // The count is the first command plus kMaxGetResponse GET RESPONSEs, and the result is status
    // FFFF with no data.
    EXPECT_EQ(endless.sent.size(), 1u + piv::kMaxGetResponse);
}

// ------------------------------------------------------------------ authentication

TEST(PivAuth, MutualAuthenticationWithTheSoftCard) {
    // The soft card answers VERIFY and AUTHENTICATE itself; its mgm_ok flag is expected to be set
    // once management-key authentication succeeds.
    SoftCard card;
    OnCard r(card);
    EXPECT_TRUE(r.s.ensure_authenticated(kPin, kManagementKey));
    EXPECT_TRUE(card.mgm_ok);
    EXPECT_TRUE(r.printed.empty()) << "authentication prints nothing";

    SoftCard wrong_pin;
    OnCard w(wrong_pin);
    EXPECT_FALSE(w.s.ensure_authenticated(std::string("654321"), kManagementKey));
    // A refused PIN ends authentication before any AUTHENTICATE is sent.
    EXPECT_TRUE(wrong_pin.with_ins(piv::AUTHENTICATE).empty());

    SoftCard no_pin;
    OnCard np(no_pin);
    // With no PIN nothing reaches the card at all.
    EXPECT_FALSE(np.s.ensure_authenticated(std::nullopt, kManagementKey));
    EXPECT_TRUE(no_pin.sent.empty()) << "an empty PIN is not sent: it would only cost a try";
}

// Each broken AUTHENTICATE answer must end change_management_key with the same error record, and
// SET_MGMKEY must never be sent.
TEST(PivAuth, UnusableOrWrongAnswersEndAtOnce) {
    struct Case {
        const char* what;
        // auth answers the AUTHENTICATE APDUs only; auth_sent is how many of them must have gone
        // out before the command stops.
        std::function<ScriptedCard::Answer(const Bytes&)> auth;
        std::size_t auth_sent;
    };
    const Case cases[] = {
        {"witness refused without data",
         [](const Bytes&) {
             return ScriptedCard::Answer{{}, 0x6A80};
         },
         1},
        {"witness cut short",
         [](const Bytes&) {
             // The outer 7C announces ten bytes, but only five follow, and the inner 80 announces
             // eight but holds three.
             return ScriptedCard::Answer{hex("7C0A8008010203"), 0x9000};
         },
         1},
        {"witness under a wrong tag",
         [](const Bytes&) {
             // The same eight bytes sit under tag 81 instead of 80.
             return ScriptedCard::Answer{hex("7C0A81080102030405060708"), 0x9000};
         },
         1},
        {"witness fine, challenge answered wrongly",
         [](const Bytes& a) {
             // a[4] is the Lc byte. The request with four data bytes gets a well-formed witness,
             // and the later request gets an 82 answer that does not match, so two AUTHENTICATEs
             // go out.
             return a[4] == 4 ? ScriptedCard::Answer{hex("7C0A80080102030405060708"), 0x9000}
                              : ScriptedCard::Answer{hex("7C0A82080102030405060708"), 0x9000};
         },
         2},
    };
    for (const auto& c : cases) {
        ScriptedCard card;
        card.script = [&](const Bytes& a) {
            // VERIFY and any other command get the default answer, so only AUTHENTICATE can fail.
            return a[1] == piv::AUTHENTICATE ? c.auth(a) : ScriptedCard::Answer{};
        };
        OnCard r(card);
        EXPECT_EQ(repr(piv::change_management_key(r.s, good_auth(), kManagementKey)),
                  kErr + "'Authenticate management key failed'}")
            << c.what;
        EXPECT_EQ(card.with_ins(piv::AUTHENTICATE).size(), c.auth_sent) << c.what;
        EXPECT_TRUE(card.with_ins(piv::SET_MGMKEY).empty()) << c.what;
    }
}

TEST(PivAuth, ManagementKeyCommand) {
    SoftCard card;
    OnCard r(card);
    // An empty new key is refused with 6700 before anything is sent.
    EXPECT_EQ(repr(piv::change_management_key(r.s, good_auth(), Bytes{})),
              "{'SW': '6700', 'INFO': 'Management key must be exactly 24 bytes long, was: 0'}");
    EXPECT_TRUE(card.with_ins(piv::SET_MGMKEY).empty());
    // Auth without a management key is refused with a kErr record, using the same length message
    // (was: 0).
    EXPECT_EQ(repr(piv::change_management_key(r.s, {kPin, std::nullopt}, kManagementKey)),
              kErr + "'Management key must be exactly 24 bytes long, was: 0'}");
    EXPECT_EQ(repr(piv::change_management_key(r.s, good_auth(), kManagementKey)), "{'SW': '9000'}");
    // 0x1B = 27 data bytes: the 03 algorithm byte, the 9B 18 header and the 24 key bytes.
    EXPECT_EQ(card.with_ins(piv::SET_MGMKEY).back(), "00CFFFFF1B039B18" + hex(kManagementKey));
}

// With a card that can be reset, a command that touched the security state ends with exactly one
// reset. Otherwise its last APDU must be the PIN logout. read-object and set_cachedtime touch
// nothing and get neither.
TEST(PivAuth, SecurityStateIsResetAfterCommandsThatTouchedIt) {
    struct Case {
        const char* what;
        std::function<void(piv::Session&)> body;
        bool touched;
    };
    const Case cases[] = {
        {"authenticated", [](piv::Session& s) { piv::delete_certificate(s, 0x9A, good_auth()); },
         true},
        {"pin only, refused", [](piv::Session& s) { s.verify_pin(std::string("000000")); }, true},
        {"change-pin", [](piv::Session& s) { piv::change_pin(s, kPin, std::string("87654321")); },
         true},
        {"read-object", [](piv::Session& s) { piv::read_object(s, 0x9A); }, false},
        {"set_cachedtime", [](piv::Session& s) { piv::set_cachedtime(s, 30); }, false},
    };
    for (const auto& c : cases) {
        for (bool can_reset : {true, false}) {
            SoftCard card;
            card.can_reset = can_reset;
            {
                OnCard r(card);
                c.body(r.s);
            }
            // 0020FF80 is VERIFY with P1 FF and no data, the PIN logout.
            const bool logout = !card.sent.empty() && card.sent.back() == "0020FF80";
            EXPECT_EQ(card.resets, c.touched && can_reset ? 1 : 0) << c.what;
            EXPECT_EQ(logout, c.touched && !can_reset)
                << c.what << ": PIN logout where the card cannot be reset";
        }
    }
}

// No other client may reach the card from the first VERIFY or AUTHENTICATE to the reset
// at the end of the command: the transaction begins just before the first of them and
// ends just after the reset. A transaction that cannot be had ends the command with an
// error record, and nothing security-related reaches the card.
TEST(PivAuth, TransactionHeldFromFirstSecurityCommandToTheReset) {
    // events logs begin, end and reset as words, and every APDU as its hex string, in order.
    SoftCard card;
    {
        OnCard r(card);
        // A fresh soft card has nothing in 9A, so this read fails; it also runs before any
        // security command.
        EXPECT_EQ(repr(piv::read_object(r.s, 0x9A)).rfind(kErr, 0), 0u);
        EXPECT_EQ(repr(piv::delete_certificate(r.s, 0x9A, good_auth())), "{'SW': '9000'}");
    }
    const auto begin = std::find(card.events.begin(), card.events.end(), "begin");
    ASSERT_NE(begin, card.events.end());
    // Characters 2–3 of an APDU hex string are its INS: 20 is VERIFY and 87 is AUTHENTICATE. The
    // size check skips the short event names.
    const auto first_security = std::find_if(card.events.begin(), card.events.end(), [](auto& e) {
        return e.size() > 4 && (e.substr(2, 2) == "20" || e.substr(2, 2) == "87");
    });
    // begin must come immediately before the first security APDU, not at the start of the session.
    EXPECT_EQ(begin + 1, first_security) << "the read before it runs outside the transaction";
    EXPECT_EQ(std::count(card.events.begin(), card.events.end(), "begin"), 1);
    ASSERT_GE(card.events.size(), 2u);
    // The reset must happen inside the transaction, as the last step before it ends.
    EXPECT_EQ(*(card.events.end() - 2), "reset");
    EXPECT_EQ(card.events.back(), "end");

    SoftCard refused;
    // With can_transact false, beginning the transaction fails.
    refused.can_transact = false;
    {
        OnCard r(refused);
        EXPECT_EQ(repr(piv::delete_certificate(r.s, 0x9A, good_auth())),
                  kErr + "'Could not get exclusive use of the card'}");
    }
    EXPECT_TRUE(refused.with_ins(piv::VERIFY).empty());
    EXPECT_TRUE(refused.with_ins(piv::PUT_DATA).empty());
}

// ------------------------------------------------------------------ PIN, PUK, reset

TEST(PivPin, ChangePinAndPukChecksAndWire) {
    // apdu is the one APDU expected on the wire, or empty when a length check must stop the
    // command before anything is sent.
    struct Case {
        const char* what;
        bool puk;
        std::optional<std::string> cur, next;
        std::string record;
        std::string apdu;
    };
    // A PIN change is 00 24 00 80 with 16 data bytes: the current and the new value, each padded
    // with FF to 8. The PUK uses P2 81 instead. For example, 123456 becomes 313233343536FFFF.
    const Case cases[] = {
        {"5-character PIN", false, "12345", "654321",
         kErr + "'Current PIN must be between 6 and 8 characters long.'}", ""},
        {"9-character new PIN", false, "123456", "123456789",
         kErr + "'New PIN must be between 6 and 8 characters long.'}", ""},
        {"missing PIN, empty answer", false, std::nullopt, "654321",
         kErr + "'Current PIN must be between 6 and 8 characters long.'}", ""},
        {"5-character PUK", true, "12345", "654321",
         "{'SW': '6700', 'INFO': 'Current PUK must be between 6 and 8 characters long.'}", ""},
        {"short new PUK", true, "12345678", "1",
         "{'SW': '6700', 'INFO': 'New PUK must be between 6 and 8 characters long.'}", ""},
        {"PIN change", false, "123456", "87654321", "{'SW': '9000'}",
         "0024008010313233343536FFFF3837363534333231"},
        {"PUK change", true, "12345678", "abcdef", "{'SW': '9000'}",
         "00240081103132333435363738616263646566FFFF"},
    };
    for (const auto& c : cases) {
        ScriptedCard card;
        OnCard r(card);
        const Record rec =
            c.puk ? piv::change_puk(r.s, c.cur, c.next) : piv::change_pin(r.s, c.cur, c.next);
        EXPECT_EQ(repr(rec), c.record) << c.what;
        EXPECT_EQ(card.sent,
                  c.apdu.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.apdu})
            << c.what;
    }
}

// A reset blocks the PIN (P2 80) and then the PUK (P2 81) by wrong VERIFYs, then sends 00 FC. With
// 6983 on every try there are 10 VERIFYs; with 63C0 there are 2, one for each.
TEST(PivPin, ResetBlocksPinAndPukThenResets) {
    struct Case {
        const char* what;
        std::uint32_t verify_sw;
        std::size_t verifies;
    };
    const Case cases[] = {{"already blocked (6983)", 0x6983, 10},
                          {"last try at once (63C0)", 0x63C0, 2}};
    for (const auto& c : cases) {
        ScriptedCard card;
        // VERIFY gets the case's status and everything else gets 9000, including the final reset
        // command.
        card.script = [&](const Bytes& a) {
            return ScriptedCard::Answer{{}, a[1] == piv::VERIFY ? c.verify_sw : 0x9000u};
        };
        OnCard r(card);
        EXPECT_EQ(repr(piv::reset(r.s)), "{'SW': '9000'}") << c.what;
        const auto verifies = card.with_ins(piv::VERIFY);
        ASSERT_EQ(verifies.size(), c.verifies) << c.what;
        EXPECT_EQ(verifies.front().substr(0, 10), "0020008008");
        EXPECT_EQ(verifies.back().substr(0, 10), "0020008108");
        EXPECT_EQ(card.sent.back(), "00FC000000");
        // Random values: 8 distinct digits.
        const Bytes v = hex(verifies.front().substr(10));
        // The first VERIFY's eight data bytes must all differ.
        EXPECT_EQ(std::set<std::uint8_t>(v.begin(), v.end()).size(), 8u);
    }
}

// ------------------------------------------------------------------ maker's extensions

TEST(PivVendor, FingerprintCommands) {
    // apdus is the full list of APDUs expected; an empty list means the argument check stops the
    // command before it sends anything.
    struct Case {
        const char* what;
        std::function<Record(piv::Session&)> run;
        std::uint32_t sw;
        Bytes data;
        std::vector<std::string> apdus;
        std::string record;
    };
    // has_fingerprint selects by AID first and then sends FD, and the answer byte 1 becomes INFO
    // '1'. set_biopolicy puts the slot in P2 and the policy in a BC 01 03 TLV. set_cachedtime
    // carries 30 as P2 1E, while 256 fails the 0–255 check.
    const Case cases[] = {
        {"has_fingerprint",
         [](piv::Session& s) { return piv::has_fingerprint(s); },
         0x9000,
         {1},
         {"00A4040005A000000308", "00FD008400"},
         "{'SW': '9000', 'INFO': '1'}"},
        {"has_fingerprint refused",
         [](piv::Session& s) { return piv::has_fingerprint(s); },
         0x6D00,
         {},
         {"00A4040005A000000308", "00FD008400"},
         repr(qorvan::SW::get_info(0x6D00))},
        {"set_biopolicy",
         [](piv::Session& s) { return piv::set_biopolicy(s, 0x9A, piv::BIO_CACHED); },
         0x9000,
         {},
         {"00ED009A03BC0103"},
         "{'SW': '9000'}"},
        {"set_biopolicy without policy",
         [](piv::Session& s) { return piv::set_biopolicy(s, 0x9A, std::nullopt); },
         0x9000,
         {},
         {},
         kErr + "'A bio policy is required (--bio-policy).'}"},
        {"set_cachedtime",
         [](piv::Session& s) { return piv::set_cachedtime(s, 30); },
         0x9000,
         {},
         {"00EB001E00"},
         "{'SW': '9000'}"},
        {"set_cachedtime 256",
         [](piv::Session& s) { return piv::set_cachedtime(s, 256); },
         0x9000,
         {},
         {},
         kErr + "'Bio cached time must be between 0 and 255.'}"},
    };
    for (const auto& c : cases) {
        ScriptedCard card;
        card.script = [&](const Bytes& a) {
            // The SELECT (INS A4) gets the default answer; every other command gets the case's
            // data and status.
            return a[1] == 0xA4 ? ScriptedCard::Answer{} : ScriptedCard::Answer{c.data, c.sw};
        };
        OnCard r(card);
        EXPECT_EQ(repr(c.run(r.s)), c.record) << c.what;
        EXPECT_EQ(card.sent, c.apdus) << c.what;
    }
}

}  // namespace
}  // namespace piv_test
