// The key resolver, the device commands and identification, run as command lines against
// scripted ports (exact wire checks). The same on the simulated key: simulated_key_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "command_lines.hpp"
#include "fakes.hpp"
#include "qorvan/front/command_loop.hpp"
#include "qorvan/keys/key_commands.hpp"
#include "qorvan/front/output.hpp"
#include "sim/serve/simulator.hpp"
#include "utils/codec/hex.hpp"
#include "utils/transport/apdu.hpp"
#include "utils/platform/definition.hpp"
#include "qorvan/device/monitor.hpp"
#include "utils/transport/qz_ccid.hpp"
#include "utils/transport/qz_hid.hpp"
#include "utils/platform/qz_logger.hpp"

using namespace keys_test;

namespace {

// The one reader `plain_card` puts on the bus. Adding a second reader name brings up the "multiple
// keys" answers.
constexpr const char* kReader = "QZ Key FIDO CCID 00 00";

/// Every command the fake card received, as text.
std::vector<std::string> card_log(const FakePlatform& fp) {
    // Each command the card received, in hex and in order, so whole exchanges compare with one
    // vector equality.
    std::vector<std::string> out;
    for (const auto& c : fp.pcsc.commands) out.push_back(hex(c));
    return out;
}

/// Command lines against the scripted ports.
class FakeKeyTest : public ::testing::Test {
public:
    // The command tree in `run` is static and shared by all tests, so any transport it still holds
    // is dropped before and after each test.
    void SetUp() override { forget_transports(); }
    /// Back to an empty bus with no waits counted.
    void reset() {
        fp.hid.devices.clear();
        fp.hid.make = nullptr;
        fp.pcsc.readers.clear();
        fp.pcsc.respond = nullptr;
        // Back to accepting both T=0 and T=1; a case that clears this makes the card refuse to
        // connect.
        fp.pcsc.accepted = {PcscProtocol::T0, PcscProtocol::T1};
        fp.pcsc.commands.clear();
        fp.clock.waits.clear();
        fp.clock.total_ms = 0;
        hid_log.clear();
        forget_transports();
    }
    void TearDown() override { forget_transports(); }

    /// A card that answers every command with 9000 (and `state` to state reads).
    void plain_card(std::uint8_t state = 1) {
        fp.pcsc.readers = {kReader};
        fp.pcsc.respond = [state](const Bytes& c) {
            // Byte 1 is INS and byte 3 is P2 of the APDU header. A command with INS E1 and P2 CB
            // gets `state` before 9000; everything else gets a plain 9000.
            if (c[1] == 0xE1 && c[3] == 0xCB) return Bytes{state, 0x90, 0x00};
            return Bytes{0x90, 0x00};
        };
    }
    /// A FIDO interface whose key answers `apdu` (data + status word).
    void hid_key(std::function<Bytes(const Bytes&)> apdu, bool with_kb = false) {
        // One FIDO HID interface of the maker's vendor ID, with a listed product ID that is not
        // native.
        qz::port::HidDeviceInfo fido;
        fido.path = "fido";
        fido.vendor_id = qorvan::QZ_VID;
        fido.product_id = listed_pid();
        fido.manufacturer = "QZ";
        fido.product = "FIDO";
        fido.usage_page = 0xF1D0;
        fido.usage = 1;
        fp.hid.devices = {fido};
        // The keyboard entry copies the FIDO entry and differs only in path, product name and
        // usage 6, so both look like the same key.
        if (with_kb) {
            auto kb = fido;
            kb.path = "kb";
            kb.product = "KB";
            kb.usage = 6;
            fp.hid.devices.push_back(kb);
        }
        // Called each time the FIDO interface is opened. Each handle logs every APDU it receives
        // in hex to `hid_log`, then answers with `apdu`. The lambda captures `this`, so it must
        // not outlive the fixture.
        fp.hid.make = [apdu, this] {
            auto h = std::make_unique<FakeHidHandle>();
            h->respond = ctaphid_key([apdu, this](const Bytes& r) {
                hid_log.push_back(hex(r));
                return apdu(r);
            });
            return h;
        };
    }

    FakePlatform fp;
    // Shows whether and in what order the HID path was used, for example when the card path fails.
    std::vector<std::string> hid_log;  ///< APDUs the FIDO interface received
};

Bytes unhex_bytes(const std::string& s) { return qorvan::hex::decode(s); }

// Appends status 9000 to `data`: `ok({1})` gives 01 90 00.
Bytes ok(Bytes data = {}) {
    data.insert(data.end(), {0x90, 0x00});
    return data;
}

}  // namespace

// ---------------------------------------------------------------- key resolver

TEST_F(FakeKeyTest, ResolverReportsWhyNoKeyCouldBeOpened) {
    // `setup` runs after `reset()`; `out` is the exact printed record, including the newline.
    struct Case {
        const char* name;
        std::function<void(FakeKeyTest&)> setup;
        std::string line;
        std::string out;
    } cases[] = {
        {"no key", [](FakeKeyTest&) {}, "u2f get_application",
         "{'SW': '80900000', 'INFO': 'No security key found on external reader.'}\n"},
        {"two readers",
         [](FakeKeyTest& t) {
             t.plain_card();
             t.fp.pcsc.readers.push_back("KJ Token CCID 00 00");
         },
         "piv get_application",
         "{'SW': '80900000', 'INFO': 'Multiple security keys on external readers detected.'}\n"},
        {"application missing",
         [](FakeKeyTest& t) { t.hid_key([](const Bytes&) {
                                  // 6A82 to every APDU, so the HID key is found but the
                                  // application is not.
                                  return Bytes{0x6A, 0x82};
                              }); },
         "u2f get_application",
         "{'SW': '80900000', 'INFO': 'This key does not have U2F function'}\n"},
        {"card does not connect, no fallback",
         [](FakeKeyTest& t) {
             t.plain_card();
             t.fp.pcsc.accepted.clear();
             t.hid_key([](const Bytes&) { return ok(); });
         },
         "ndef get_application", "{'SW': '80900000', 'INFO': ''}\n"},
    };
    bool fallback_tried = false;
    for (const auto& c : cases) {
        reset();
        c.setup(*this);
        EXPECT_EQ(run(c.line), c.out) << c.name;
        const auto& w = fp.clock.waits;
        // Each case, whatever its failure, must show exactly five 300 ms waits on the fake clock.
        EXPECT_EQ(std::count(w.begin(), w.end(), 300u), 5)
            << c.name << ": five attempts, 0.3 s apart";
        // Only the "no fallback" case sets the flag: any APDU in `hid_log` means the HID path was
        // tried.
        if (std::string(c.name).find("no fallback") != std::string::npos)
            fallback_tried = !hid_log.empty();
    }
    EXPECT_FALSE(fallback_tried)
        << "an opening that returned nothing is not followed by the fallback";
}

TEST_F(FakeKeyTest, ResolverFallsBackToHidAndClosesAtTheEnd) {
    fp.pcsc.readers = {kReader};
    // Every card command gets 6A82, so NDEF is missing on the card and only the HID key can serve
    // the command.
    fp.pcsc.respond = [](const Bytes&) { return Bytes{0x6A, 0x82}; };  // NDEF missing on the card
    // The state read (INS E1) gets the byte 01, which shows up as APPSTATE 1 in the output.
    hid_key([](const Bytes& r) { return r[1] == 0xE1 ? ok({1}) : ok(); });
    EXPECT_EQ(run("ndef get_application"), "{'SW': '9000', 'DATA': [{'APPSTATE': 1}]}\n");
    // Two APDUs over HID: the select, then the state read.
    EXPECT_EQ(hid_log, (std::vector<std::string>{"00A4040007D2760000850101", "00E103CB00"}));
    EXPECT_EQ(qorvan::m_hid_obj().dev, nullptr) << "closed when the command ended";
}

TEST_F(FakeKeyTest, OpenSelectsTheApplicationOnTheChosenInterface) {
    plain_card();
    // Opening by type and AID returns the shared CCID object and sends exactly one SELECT.
    ASSERT_EQ(qorvan::device::open(qorvan::TYPE_CCID, qorvan::AID_PIV), &qorvan::m_ccid_obj());
    EXPECT_EQ(card_log(fp), std::vector<std::string>{"00A4040005A000000308"});
    // Closed between opens, so the next open starts from a fresh connection.
    qorvan::m_ccid_obj().close();
    EXPECT_EQ(qorvan::device::open(qorvan::TYPE_CCID, std::nullopt), &qorvan::m_ccid_obj());
    // An unknown interface type gives nullptr.
    EXPECT_EQ(qorvan::device::open("OTHER", qorvan::AID_PIV), nullptr);
    // A keyboard entry is present too, yet the select arrives in `hid_log`, so the FIDO interface
    // was the one opened.
    hid_key([](const Bytes&) { return ok(); }, true);
    ASSERT_EQ(qorvan::device::open(qorvan::TYPE_HID, qorvan::AID_FIDO2), &qorvan::m_hid_obj());
    EXPECT_EQ(hid_log, std::vector<std::string>{"00A4040008A0000006472F0001"});
    qorvan::m_hid_obj().close();
}

// ---------------------------------------------------------------- device commands

TEST_F(FakeKeyTest, SetTransportSendsTheInterfaceCode) {
    struct Case {
        std::string line;
        std::string apdu;
    } cases[] = {
        {"device set_transport -s 40", "80E1FF000140"},
        {"device set_transport -s 70", "80E1FF000170"},
        {"device set_transport -s 99", "80E1FF000170"},
        {"device set_transport", "80E1FF000170"},
    };
    for (const auto& c : cases) {
        // The log is cleared per case so exactly one APDU is expected each time.
        fp.pcsc.commands.clear();
        plain_card();
        EXPECT_EQ(run(c.line), "{'SW': '9000'}\n") << c.line;
        EXPECT_EQ(card_log(fp), std::vector<std::string>{c.apdu}) << c.line;
        // After the switch the CCID object holds no reader.
        EXPECT_FALSE(qorvan::m_ccid_obj().reader.has_value()) << "released after the switch";
    }
}

TEST_F(FakeKeyTest, SetTransportOverTheKeyboardInterface) {
    struct Case {
        std::string line;
        std::string sent;  ///< the vendor command in the SET_REPORT data
        std::string out;
    } cases[] = {
        {"device set_transport -s 99", "0680E1FF000199", "{'SW': '9000'}\n"},
        {"device set_transport", "",
         "{'SW': 'FFFF', 'INFO': 'Unknown error.'}\n"},  // odd length: refused
    };
    for (const auto& c : cases) {
        forget_transports();
        hid_key([](const Bytes&) { return ok(); }, true);
        // The factory returns an empty pointer, so the FIDO interface cannot open and the command
        // goes to the USB control path instead.
        fp.hid.make = [] {
            return std::unique_ptr<FakeHidHandle>();
        };  // the FIDO interface does not open
        fp.usb.sent.clear();
        fp.usb.next = std::make_unique<FakeUsbHandle>();
        // The fake USB handle answers with one byte, then 9000.
        fp.usb.next->answer = {0x02, 0x90, 0x00};
        EXPECT_EQ(run(c.line), c.out) << c.line;
        // Only the first seven bytes (14 hex digits) are compared; the text is empty when nothing
        // was sent.
        std::string sent = fp.usb.sent.empty() ? "" : hex(fp.usb.sent[0]).substr(0, 14);
        EXPECT_EQ(sent, c.sent) << c.line;
    }
    reset();
    // With no key at all the record is 80900000 and has no INFO.
    EXPECT_EQ(run("device set_transport -s 40"), "{'SW': '80900000'}\n") << "no key";
}

TEST_F(FakeKeyTest, SetApplicationSwitchesEachApplication) {
    struct Case {
        std::string mask;
        std::vector<std::string> card;
        std::string fido;
    } cases[] = {
        {"31",
         {"00A4040005A000000308", "00E101DB0101", "00A4040007D2760000850101", "00E103DB0101",
          "00A4040010D276000124010200000B000000010000", "00E102DB0101"},
         "80E100DB0103"},
        {"1",
         {"00A4040005A000000308", "00E101DB0100", "00A4040007D2760000850101", "00E103DB0100",
          "00A4040010D276000124010200000B000000010000", "00E102DB0100"},
         "80E100DB0102"},
        {"2", {}, "80E100DB0101"},
    };
    // Clears the transports and both logs per case, so each mask's APDUs are checked on their own.
    for (const auto& c : cases) {
        forget_transports();
        fp.pcsc.commands.clear();
        hid_log.clear();
        plain_card();
        hid_key([](const Bytes&) { return ok(); });
        EXPECT_EQ(run("device set_application -s " + c.mask), "{'SW': '9000'}\n") << c.mask;
        if (!c.card.empty()) { EXPECT_EQ(card_log(fp), c.card) << c.mask; }
        // The HID side always gets two APDUs: the select first, then the set command compared at
        // index 1.
        ASSERT_EQ(hid_log.size(), 2u) << c.mask;
        EXPECT_EQ(hid_log[1], c.fido) << c.mask;
    }
}

TEST_F(FakeKeyTest, SetApplicationReportsAMissingApplication) {
    fp.pcsc.readers = {kReader};
    fp.pcsc.respond = [](const Bytes& c) {
        // Byte 5 is the first AID byte of a SELECT, so only SELECTs of an AID starting with A0 get
        // 6A82.
        return c[1] == 0xA4 && c[5] == 0xA0 ? Bytes{0x6A, 0x82} : Bytes{0x90, 0x00};  // no PIV
    };
    EXPECT_EQ(run("device set_application -s 4"), "{'SW': '6A82'}\n");
    EXPECT_EQ(run("device set_application -s 8"), "{'SW': '9000'}\n") << "PIV off needs no PIV";
    forget_transports();
    fp.pcsc.readers.clear();
    // With no key present, the command still reports 9000.
    EXPECT_EQ(run("device set_application -s 31"), "{'SW': '9000'}\n") << "no key: nothing failed";
    EXPECT_EQ(run("device set_application"), "{'SW': '9000'}\n");
}

TEST_F(FakeKeyTest, SendApduPicksTheInterfaceAndReportsTheAnswer) {
    plain_card();
    // Spaces between hex pairs are accepted. INFO holds the answer data in hex; it is empty here.
    EXPECT_EQ(run("device send_apdu -c \"00 a4 04 00 08 a0 00 00 06 47 2f 00 01\""),
              "{'SW': '9000', 'INFO': ''}\n");
    EXPECT_EQ(card_log(fp), std::vector<std::string>{"00A4040008A0000006472F0001"});
    // For the answer CA FE 6A 82, SW is the last two bytes and the record carries the status text,
    // not the data.
    fp.pcsc.respond = [](const Bytes&) { return Bytes{0xCA, 0xFE, 0x6A, 0x82}; };
    EXPECT_EQ(run("device send_apdu -c 00ca000000"),
              "{'SW': '6A82', 'INFO': 'Application not found.'}\n");
    forget_transports();
    // Two readers give SW 80900003 instead of sending the APDU.
    fp.pcsc.readers = {kReader, "KJ Token CCID 00 00"};
    EXPECT_EQ(run("device send_apdu -c 00ca000000"),
              "{'SW': '80900003', 'INFO': 'Multiple QzKeys on external readers detected.'}\n");
    forget_transports();
    fp.pcsc.readers.clear();
    EXPECT_EQ(run("device send_apdu -c 00ca000000"),
              "{'SW': '80900001', 'INFO': 'No QzKey found on external reader.'}\n");
    // With no reader and an HID key present, the APDU goes over HID and the data 1234 lands in
    // INFO.
    hid_key([](const Bytes&) { return ok({0x12, 0x34}); });
    EXPECT_EQ(run("device send_apdu -c 00ca000000"), "{'SW': '9000', 'INFO': '1234'}\n")
        << "over HID";
    EXPECT_EQ(run("device send_apdu -c 00zz"),
              "{'SW': '80900001', 'INFO': 'No QzKey found on external reader.'}\n")
        << "not hexadecimal: the record noted so far";
    // `get_transport` prints nothing here.
    EXPECT_EQ(run("device get_transport"), "");
}

// An APDU that may verify a PIN or authenticate a key runs inside a PC/SC transaction and
// is followed by a card reset before anyone else reaches the card; other APDUs are not.
TEST_F(FakeKeyTest, SendApduResetsTheCardAfterSecurityCommands) {
    struct Case {
        const char* apdu;
        std::vector<std::string> events;
    } cases[] = {
        {"00 20 00 80 08 31 32 33 34 35 36 ff ff", {"begin", "reset", "end"}},  // VERIFY
        {"0024008010", {"begin", "reset", "end"}},          // CHANGE REFERENCE DATA
        {"002c008110", {"begin", "reset", "end"}},          // RESET RETRY COUNTER
        {"0087039b047c028000", {"begin", "reset", "end"}},  // GENERAL AUTHENTICATE
        {"00a4040005a000000308", {}},
        {"00cb3fff055c035fc105", {}},
    };
    for (const auto& c : cases) {
        plain_card();
        // Events are cleared per case, so only the PC/SC events of this one APDU are compared.
        fp.pcsc.events.clear();
        EXPECT_EQ(run(std::string("device send_apdu -c \"") + c.apdu + "\""),
                  "{'SW': '9000', 'INFO': ''}\n")
            << c.apdu;
        // A security APDU must give begin, reset, end in that order; any other APDU must give no
        // events at all.
        EXPECT_EQ(fp.pcsc.events, c.events) << c.apdu;
    }
}

// ---------------------------------------------------------------- identification readers

TEST_F(FakeKeyTest, DeviceinfoReadsShortCplcAnswersWithinTheirBytes) {
    // GET DATA 9F7F answers of 11 bytes and more: the serial number comes from the last
    // (at most) 12 bytes, the CPLC from the first six.
    struct Case {
        const char* name;
        // Data bytes only; `ok()` appends 9000 in the responder.
        Bytes cplc;  ///< the 9F7F answer without status word
        std::string serial;
    } cases[] = {
        {"11 bytes", unhex_bytes("479051674751534E313233"), "GQGGQSN123"},
        {"12 bytes", unhex_bytes("47905167475141534E313233"), "GQGGQASN123"},
        {"16 bytes: the first four fall outside",
         unhex_bytes("47905167475141424344"
                     "313233343536"),
         "GQABCD123456"},
    };
    for (const auto& c : cases) {
        reset();
        qorvan::current_monitor().init_value();
        fp.pcsc.readers = {kReader};
        fp.pcsc.atr = unhex_bytes("3B8501515A4B6579D8");
        const Bytes cplc = c.cplc;
        // 80 E3 gets 6D00. INS 50 returns four bytes, INS CA returns the case's CPLC, and INS E1
        // returns state 1. Everything else gets 9000.
        fp.pcsc.respond = [cplc](const Bytes& cmd) {
            if (cmd[0] == 0x80 && cmd[1] == 0xE3) return Bytes{0x6D, 0x00};
            if (cmd[1] == 0x50) return ok({0x00, 0x00, 0x00, 0x01});
            if (cmd[1] == 0xCA) return ok(cplc);
            if (cmd[1] == 0xE1) return ok({1});
            return ok();
        };
        // Only SERIAL_NUMBER depends on the case; every other field must come out the same for all
        // three answer lengths.
        EXPECT_EQ(
            run("monitor deviceinfo"),
            "{'SW': '9000', 'DATA': {'NAME': 'QZ Key Pro', 'MODULE': 'XK1', 'TRANSPORT': 'CCID', "
            "'APPLICATION': 'NDEF+OPENPGP+OTP+PIV', 'PID': '0000&0000', 'SERIAL_NUMBER': '" +
                c.serial + "', 'COS_VERSION': '1.0.00'}}\n")
            << c.name;
    }
    qorvan::current_monitor().init_value();
}
