// The key resolver, the device commands, the application switches and the monitor, run
// as command lines against scripted ports (exact wire checks) and the simulated key.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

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

constexpr const char* kReader = "QZ Key FIDO CCID 00 00";

/// A model of the maker's table that is not one of the native ones.
std::uint16_t listed_pid(int n = 0) {
    for (auto pid : qorvan::DICT_VID_PID.at(qorvan::QZ_VID))
        if (pid != qorvan::NATIVE_PID_1 && pid != qorvan::NATIVE_PID_2 && n-- == 0) return pid;
    return 0;
}

/// A simulated key of a built-in profile, moved to a product ID of the maker's table.
qz::sim::Profile model(const std::string& name, std::uint16_t pid = 0) {
    qz::sim::Profile p = qz::sim::profile_by_name(name);
    if (name != "native") p.product_id = pid ? pid : listed_pid();
    return p;
}

/// Runs one command line as the loop does and returns what the loop would write.
std::string run(const std::string& line) {
    static auto root = [] {
        qorvan::install_key_resolver();
        return qorvan::build_cli();
    }();
    return std::string(qorvan::filter_command_output(qorvan::run_line(*root, line)));
}

void forget_transports() {
    qorvan::m_hid_obj().release();
    qorvan::m_ccid_obj().release();
}

/// Every command the fake card received, as text.
std::vector<std::string> card_log(const FakePlatform& fp) {
    std::vector<std::string> out;
    for (const auto& c : fp.pcsc.commands) out.push_back(hex(c));
    return out;
}

/// Command lines against the scripted ports.
class FakeKeyTest : public ::testing::Test {
public:
    void SetUp() override { forget_transports(); }
    /// Back to an empty bus with no waits counted.
    void reset() {
        fp.hid.devices.clear();
        fp.hid.make = nullptr;
        fp.pcsc.readers.clear();
        fp.pcsc.respond = nullptr;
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
            if (c[1] == 0xE1 && c[3] == 0xCB) return Bytes{state, 0x90, 0x00};
            return Bytes{0x90, 0x00};
        };
    }
    /// A FIDO interface whose key answers `apdu` (data + status word).
    void hid_key(std::function<Bytes(const Bytes&)> apdu, bool with_kb = false) {
        qz::port::HidDeviceInfo fido;
        fido.path = "fido";
        fido.vendor_id = qorvan::QZ_VID;
        fido.product_id = listed_pid();
        fido.manufacturer = "QZ";
        fido.product = "FIDO";
        fido.usage_page = 0xF1D0;
        fido.usage = 1;
        fp.hid.devices = {fido};
        if (with_kb) {
            auto kb = fido;
            kb.path = "kb";
            kb.product = "KB";
            kb.usage = 6;
            fp.hid.devices.push_back(kb);
        }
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
    std::vector<std::string> hid_log;  ///< APDUs the FIDO interface received
};

Bytes unhex_bytes(const std::string& s) { return qorvan::hex::decode(s); }

Bytes ok(Bytes data = {}) {
    data.insert(data.end(), {0x90, 0x00});
    return data;
}

}  // namespace

// ---------------------------------------------------------------- key resolver

TEST_F(FakeKeyTest, ResolverReportsWhyNoKeyCouldBeOpened) {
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
        EXPECT_EQ(std::count(w.begin(), w.end(), 300u), 5)
            << c.name << ": five attempts, 0.3 s apart";
        if (std::string(c.name).find("no fallback") != std::string::npos)
            fallback_tried = !hid_log.empty();
    }
    EXPECT_FALSE(fallback_tried)
        << "an opening that returned nothing is not followed by the fallback";
}

TEST_F(FakeKeyTest, ResolverFallsBackToHidAndClosesAtTheEnd) {
    fp.pcsc.readers = {kReader};
    fp.pcsc.respond = [](const Bytes&) { return Bytes{0x6A, 0x82}; };  // NDEF missing on the card
    hid_key([](const Bytes& r) { return r[1] == 0xE1 ? ok({1}) : ok(); });
    EXPECT_EQ(run("ndef get_application"), "{'SW': '9000', 'DATA': [{'APPSTATE': 1}]}\n");
    EXPECT_EQ(hid_log, (std::vector<std::string>{"00A4040007D2760000850101", "00E103CB00"}));
    EXPECT_EQ(qorvan::m_hid_obj().dev, nullptr) << "closed when the command ended";
}

TEST_F(FakeKeyTest, OpenSelectsTheApplicationOnTheChosenInterface) {
    plain_card();
    ASSERT_EQ(qorvan::device::open(qorvan::TYPE_CCID, qorvan::AID_PIV), &qorvan::m_ccid_obj());
    EXPECT_EQ(card_log(fp), std::vector<std::string>{"00A4040005A000000308"});
    qorvan::m_ccid_obj().close();
    EXPECT_EQ(qorvan::device::open(qorvan::TYPE_CCID, std::nullopt), &qorvan::m_ccid_obj());
    EXPECT_EQ(qorvan::device::open("OTHER", qorvan::AID_PIV), nullptr);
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
        fp.pcsc.commands.clear();
        plain_card();
        EXPECT_EQ(run(c.line), "{'SW': '9000'}\n") << c.line;
        EXPECT_EQ(card_log(fp), std::vector<std::string>{c.apdu}) << c.line;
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
        fp.hid.make = [] {
            return std::unique_ptr<FakeHidHandle>();
        };  // the FIDO interface does not open
        fp.usb.sent.clear();
        fp.usb.next = std::make_unique<FakeUsbHandle>();
        fp.usb.next->answer = {0x02, 0x90, 0x00};
        EXPECT_EQ(run(c.line), c.out) << c.line;
        std::string sent = fp.usb.sent.empty() ? "" : hex(fp.usb.sent[0]).substr(0, 14);
        EXPECT_EQ(sent, c.sent) << c.line;
    }
    reset();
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
    for (const auto& c : cases) {
        forget_transports();
        fp.pcsc.commands.clear();
        hid_log.clear();
        plain_card();
        hid_key([](const Bytes&) { return ok(); });
        EXPECT_EQ(run("device set_application -s " + c.mask), "{'SW': '9000'}\n") << c.mask;
        if (!c.card.empty()) { EXPECT_EQ(card_log(fp), c.card) << c.mask; }
        ASSERT_EQ(hid_log.size(), 2u) << c.mask;
        EXPECT_EQ(hid_log[1], c.fido) << c.mask;
    }
}

TEST_F(FakeKeyTest, SetApplicationReportsAMissingApplication) {
    fp.pcsc.readers = {kReader};
    fp.pcsc.respond = [](const Bytes& c) {
        return c[1] == 0xA4 && c[5] == 0xA0 ? Bytes{0x6A, 0x82} : Bytes{0x90, 0x00};  // no PIV
    };
    EXPECT_EQ(run("device set_application -s 4"), "{'SW': '6A82'}\n");
    EXPECT_EQ(run("device set_application -s 8"), "{'SW': '9000'}\n") << "PIV off needs no PIV";
    forget_transports();
    fp.pcsc.readers.clear();
    EXPECT_EQ(run("device set_application -s 31"), "{'SW': '9000'}\n") << "no key: nothing failed";
    EXPECT_EQ(run("device set_application"), "{'SW': '9000'}\n");
}

TEST_F(FakeKeyTest, SendApduPicksTheInterfaceAndReportsTheAnswer) {
    plain_card();
    EXPECT_EQ(run("device send_apdu -c \"00 a4 04 00 08 a0 00 00 06 47 2f 00 01\""),
              "{'SW': '9000', 'INFO': ''}\n");
    EXPECT_EQ(card_log(fp), std::vector<std::string>{"00A4040008A0000006472F0001"});
    fp.pcsc.respond = [](const Bytes&) { return Bytes{0xCA, 0xFE, 0x6A, 0x82}; };
    EXPECT_EQ(run("device send_apdu -c 00ca000000"),
              "{'SW': '6A82', 'INFO': 'Application not found.'}\n");
    forget_transports();
    fp.pcsc.readers = {kReader, "KJ Token CCID 00 00"};
    EXPECT_EQ(run("device send_apdu -c 00ca000000"),
              "{'SW': '80900003', 'INFO': 'Multiple QzKeys on external readers detected.'}\n");
    forget_transports();
    fp.pcsc.readers.clear();
    EXPECT_EQ(run("device send_apdu -c 00ca000000"),
              "{'SW': '80900001', 'INFO': 'No QzKey found on external reader.'}\n");
    hid_key([](const Bytes&) { return ok({0x12, 0x34}); });
    EXPECT_EQ(run("device send_apdu -c 00ca000000"), "{'SW': '9000', 'INFO': '1234'}\n")
        << "over HID";
    EXPECT_EQ(run("device send_apdu -c 00zz"),
              "{'SW': '80900001', 'INFO': 'No QzKey found on external reader.'}\n")
        << "not hexadecimal: the record noted so far";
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
        fp.pcsc.events.clear();
        EXPECT_EQ(run(std::string("device send_apdu -c \"") + c.apdu + "\""),
                  "{'SW': '9000', 'INFO': ''}\n")
            << c.apdu;
        EXPECT_EQ(fp.pcsc.events, c.events) << c.apdu;
    }
}

// ---------------------------------------------------------------- identification readers

TEST_F(FakeKeyTest, DeviceinfoReadsShortCplcAnswersWithinTheirBytes) {
    // GET DATA 9F7F answers of 11 bytes and more: the serial number comes from the last
    // (at most) 12 bytes, the CPLC from the first six.
    struct Case {
        const char* name;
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
        fp.pcsc.respond = [cplc](const Bytes& cmd) {
            if (cmd[0] == 0x80 && cmd[1] == 0xE3) return Bytes{0x6D, 0x00};
            if (cmd[1] == 0x50) return ok({0x00, 0x00, 0x00, 0x01});
            if (cmd[1] == 0xCA) return ok(cplc);
            if (cmd[1] == 0xE1) return ok({1});
            return ok();
        };
        EXPECT_EQ(
            run("monitor deviceinfo"),
            "{'SW': '9000', 'DATA': {'NAME': 'QZ Key Pro', 'MODULE': 'XK1', 'TRANSPORT': 'CCID', "
            "'APPLICATION': 'NDEF+OPENPGP+OTP+PIV', 'PID': '0000&0000', 'SERIAL_NUMBER': '" +
                c.serial + "', 'COS_VERSION': '1.0.00'}}\n")
            << c.name;
    }
    qorvan::current_monitor().init_value();
}

// ---------------------------------------------------------------- on the simulated key

namespace {

/// An output stream the monitor thread writes to while the test reads it.
class EventSink : public std::streambuf {
public:
    std::string text() {
        std::lock_guard<std::mutex> g(mu_);
        return text_;
    }

protected:
    int overflow(int c) override {
        if (c != traits_type::eof()) {
            std::lock_guard<std::mutex> g(mu_);
            text_.push_back(static_cast<char>(c));
        }
        return c;
    }
    std::streamsize xsputn(const char* p, std::streamsize n) override {
        std::lock_guard<std::mutex> g(mu_);
        text_.append(p, static_cast<std::size_t>(n));
        return n;
    }

private:
    std::mutex mu_;
    std::string text_;
};

/// Command lines against the simulated key (instant clock).
class SimKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        qz::port::set_platform(sim.platform());
        forget_transports();
        qorvan::set_output_stream(&events);
        if (std::getenv("KEYS_TRACE")) {
            qorvan::QZ_Logger::set_path(std::getenv("KEYS_TRACE"));
            qorvan::QZ_Logger::setDebug(true);
        }
    }
    void TearDown() override {
        qorvan::stop_monitor();
        qorvan::set_output_stream(nullptr);
        forget_transports();
    }
    /// Waits (at most about 10 s of real time) until the monitor has printed `n` lines.
    std::string wait_events(std::size_t n) {
        for (int i = 0; i < 1000; ++i) {
            std::string s = sink.text();
            if (static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) >= n) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return sink.text();
    }

    /// Waits (at most about 10 s of real time) until the monitor has printed `text`.
    std::string wait_for(const std::string& text) {
        for (int i = 0; i < 1000 && sink.text().find(text) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return sink.text();
    }

    qz::sim::Simulator sim{true};
    EventSink sink;              ///< what the monitor printed outside commands
    std::ostream events{&sink};  ///< the stream it printed to
};

}  // namespace

TEST_F(SimKeyTest, DeviceListShowsInterfacesAndApplications) {
    struct Case {
        std::string profile;
        std::string out;
    } cases[] = {
        {"full", "{'SW': '9000', 'DATA': {'TRANSPORT': 'CCID+FIDO+OTP', 'APPLICATION': "
                 "'FIDO2U2F+NDEF+OPENPGP+OTP+PIV'}}\n"},
        {"native", "{'SW': '9000', 'DATA': {'TRANSPORT': 'FIDO', 'APPLICATION': "
                   "'FIDO2U2F'}}\n"},  // keyboard off page F1D0: skipped
        {"ccid",
         "{'SW': '9000', 'DATA': {'TRANSPORT': 'CCID', 'APPLICATION': 'NDEF+OPENPGP+PIV'}}\n"},
        {"", "{'SW': '9000', 'DATA': {'TRANSPORT': '', 'APPLICATION': ''}}\n"},
    };
    for (const auto& c : cases) {
        while (sim.unplug(0)) {}
        forget_transports();
        if (!c.profile.empty()) sim.plug(model(c.profile));
        EXPECT_EQ(run("device list"), c.out) << c.profile;
    }
}

TEST_F(SimKeyTest, ApplicationSwitchesReadAndSetTheState) {
    sim.plug(model("full"));
    struct Step {
        std::string line;
        std::string out;
    } steps[] = {
        {"u2f get_application", "{'SW': '9000', 'DATA': [{'APPSTATE': 3}]}\n"},
        {"u2f set_application -s fido2", "{'SW': '9000'}\n"},
        {"u2f get_application", "{'SW': '9000', 'DATA': [{'APPSTATE': 2}]}\n"},
        {"u2f set_application -s fido2u2f", "{'SW': '9000'}\n"},
        {"ndef set_application -s off", "{'SW': '9000'}\n"},
        {"ndef get_application", "{'SW': '9000', 'DATA': [{'APPSTATE': 0}]}\n"},
        {"ndef set_application", "{'SW': '9000'}\n"},
        {"piv get_application", "{'SW': '9000', 'DATA': [{'APPSTATE': 1}]}\n"},
        {"piv set_application -s ON", "{'SW': '9000'}\n"},
    };
    for (const auto& s : steps) EXPECT_EQ(run(s.line), s.out) << s.line;
    const std::string usage = run("u2f set_application -s on");
    EXPECT_NE(usage.find("invalid choice: on. (choose from OFF, U2F, FIDO2, FIDO2U2F)"),
              std::string::npos)
        << usage;
    EXPECT_EQ(usage.find('{'), std::string::npos);
}

TEST_F(SimKeyTest, DeviceinfoIdentifiesTheModel) {
    struct Case {
        std::string profile;
        std::string name, module, apps, cos;
    } cases[] = {
        {"full", "QZ Key Pro", "XK1", "FIDO2U2F+NDEF+OPENPGP+OTP+PIV",
         "1.2.05"},                                                  // bcdDevice 0x1205
        {"xr3", "Zeline FIDO", "XR3", "FIDO2U2F+OTP+PIV", "1.205"},  // last dot removed
        {"xr5", "Zeline FIDO-NFC", "XR5", "FIDO2U2F+NDEF+OTP+PIV", "1.205"},
    };
    for (const auto& c : cases) {
        while (sim.unplug(0)) {}
        qorvan::stop_monitor();
        qorvan::current_monitor().init_value();
        auto key = sim.plug(model(c.profile));
        const std::string out = run("monitor deviceinfo");
        const std::string want = "{'SW': '9000', 'DATA': {'NAME': '" + c.name + "', 'MODULE': '" +
                                 c.module + "', 'TRANSPORT': 'CCID+FIDO+OTP', 'APPLICATION': '" +
                                 c.apps + "', 'PID': '0000&0000', 'SERIAL_NUMBER': '" +
                                 key->profile().usb_serial + "', 'COS_VERSION': '" + c.cos +
                                 "'}}\n";
        EXPECT_EQ(out, want) << c.profile;
        EXPECT_EQ(run("monitor deviceinfo"), want)
            << c.profile << ": second call reuses what was read";
        EXPECT_EQ(qorvan::current_monitor().cos_version, "1.2.05")
            << c.profile << ": the cached version keeps the key's own form";
    }
    while (sim.unplug(0)) {}
    qorvan::current_monitor().init_value();
    EXPECT_EQ(run("monitor deviceinfo"), "") << "no key";
}

TEST_F(SimKeyTest, ASwappedKeyIsFoundAnewWithoutAMonitor) {
    // The transports hold their last search; with no monitor running nothing releases it
    // when one key is pulled and another put in. Each line must answer as it would on a
    // fresh start with the new key.
    struct Case {
        std::string line, before, after;
    } cases[] = {
        {"monitor deviceinfo", "full", "xr3"},  {"u2f get_application", "full", "xr3"},
        {"device list", "full", "xr3"},         {"device list", "xr3", "full"},
        {"monitor deviceinfo", "ccid", "full"},
    };
    auto empty_bus = [&] {
        while (sim.unplug(0)) {}
        forget_transports();
        qorvan::current_monitor().init_value();
    };
    for (const auto& c : cases) {
        empty_bus();
        sim.plug(model(c.after));
        const std::string fresh = run(c.line);
        ASSERT_EQ(fresh.rfind("{'SW': '9000'", 0), 0u) << c.line << ": " << fresh;
        empty_bus();
        sim.plug(model(c.before));
        run(c.line);
        sim.unplug(0);
        sim.plug(model(c.after));
        EXPECT_EQ(run(c.line), fresh) << c.line << " after " << c.before << " -> " << c.after;
    }
}

TEST_F(SimKeyTest, MonitorReportsArrivalDepartureAndSeveralKeys) {
    const std::string arrival = "{'SW': '80900002', 'INFO': ''}\n";
    const std::string departure =
        "{'SW': '80900001', 'INFO': 'No QzKey found on external reader.'}\n";
    const std::string several =
        "{'SW': '80900003', 'INFO': 'Multiple QzKeys on external readers detected.'}\n";
    sim.plug(model("full"));
    EXPECT_EQ(run("monitor start"), "");
    EXPECT_EQ(wait_events(1), arrival);
    sim.unplug(0);
    EXPECT_EQ(wait_events(2), arrival + departure);
    sim.plug(model("full"));
    sim.plug(model("xr3", listed_pid(1)));  // a poll may see the first key alone in between
    std::string s = wait_for(several);
    EXPECT_EQ(s.substr(s.size() - several.size()), several);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sink.text(), s) << "reported once";
    EXPECT_EQ(run("monitor stop"), "");
    const std::string before = sink.text();
    sim.unplug(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sink.text(), before) << "stopped: no more records";
}

TEST_F(SimKeyTest, MonitorRestartReportsTheKeyAgainAndFeedsDeviceinfo) {
    sim.plug(model("full"));
    run("monitor start");
    EXPECT_EQ(wait_events(1), "{'SW': '80900002', 'INFO': ''}\n");
    run("monitor start");
    EXPECT_EQ(wait_events(2), "{'SW': '80900002', 'INFO': ''}\n{'SW': '80900002', 'INFO': ''}\n");
    char pid[16];
    std::snprintf(pid, sizeof pid, "%04X&%04X", listed_pid(), qorvan::QZ_VID);
    EXPECT_NE(run("monitor deviceinfo").find(std::string("'PID': '") + pid + "'"),
              std::string::npos);
}

TEST_F(SimKeyTest, FaultsEndInOneRecordAndTheNextCommandWorks) {
    sim.plug(model("full"));
    struct Case {
        std::string fault;
        std::string line;
        std::string out;  ///< empty: any single record
    } cases[] = {
        {"mute", "piv get_application",
         "{'SW': '80900000', 'INFO': 'This key does not have PIV function'}\n"},
        {"61xx", "piv get_application",
         "{'SW': '80900000', 'INFO': 'This key does not have PIV function'}\n"},
        {"61xx", "u2f get_application",
         "{'SW': '80900000', 'INFO': 'This key does not have U2F function'}\n"},
        {"short", "piv get_application",
         "{'SW': '80900000', 'INFO': 'This key does not have PIV function'}\n"},
        {"short", "u2f get_application",
         "{'SW': '80900000', 'INFO': 'This key does not have U2F function'}\n"},
        {"chain 4", "piv get_application", "{'SW': '9000', 'DATA': [{'APPSTATE': 1}]}\n"},
        {"chain 4", "u2f get_application", "{'SW': '9000', 'DATA': [{'APPSTATE': 3}]}\n"},
        {"garbage", "u2f get_application", ""},
        {"garbage", "device list", ""},
        {"6cxx", "device list", ""},
        {"vanish count=1", "piv get_application", ""},
    };
    for (const auto& c : cases) {
        sim.set_fault(qz::sim::parse_fault(c.fault));
        const std::string out = run(c.line);
        if (c.out.empty()) {
            EXPECT_EQ(out.rfind("{'SW': '", 0), 0u) << c.fault << " / " << c.line << ": " << out;
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1)
                << c.fault << " / " << c.line << ": " << out;
        } else {
            EXPECT_EQ(out, c.out) << c.fault << " / " << c.line;
        }
        sim.set_fault(qz::sim::Fault{});
        if (sim.keys().empty()) sim.replug();
        forget_transports();
        EXPECT_EQ(run("piv get_application"), "{'SW': '9000', 'DATA': [{'APPSTATE': 1}]}\n")
            << "after " << c.fault;
    }
}

// The debug trace never changes what a command does: with tracing on and a trace file that
// cannot be written, every line answers as it does with tracing off.
TEST_F(SimKeyTest, UnusableTraceChangesNoAnswer) {
    sim.plug(model("full"));
    const bool was_on = qorvan::QZ_Logger::isDebug();
    const std::string old_path = qorvan::QZ_Logger::path();
    const char* lines[] = {"device list",         "otp list",
                           "u2f get_application", "piv get_application",
                           "monitor deviceinfo",  "device send_apdu -c 00a4040008a000000527210101"};
    qorvan::QZ_Logger::setDebug(false);
    std::vector<std::string> plain;
    // Each line starts from the same state: no search held, nothing identified yet.
    for (const char* line : lines) {
        forget_transports();
        qorvan::current_monitor().init_value();
        plain.push_back(run(line));
    }
    qorvan::QZ_Logger::set_path("/nonexistent-dir/QZ_Log.txt");
    qorvan::QZ_Logger::setDebug(true);
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        forget_transports();
        qorvan::current_monitor().init_value();
        EXPECT_EQ(run(lines[i]), plain[i]) << lines[i];
    }
    qorvan::QZ_Logger::set_path(old_path);
    qorvan::QZ_Logger::setDebug(was_on);
}

// The lines that print nothing by design stay silent: no error record is added for them.
TEST_F(SimKeyTest, SilentLinesStaySilent) {
    EXPECT_EQ(run("device get_transport"), "");
    qorvan::current_monitor().init_value();
    EXPECT_EQ(run("monitor deviceinfo"), "") << "no key";
    sim.plug(model("full"));
    EXPECT_EQ(run("device get_transport"), "");
}
