// Device commands, application switches, the monitor and faults, run as command lines
// against the simulated key (the scripted-port checks are in commands_test.cpp).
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
#include "utils/transport/apdu.hpp"
#include "utils/platform/definition.hpp"
#include "qorvan/device/monitor.hpp"
#include "utils/transport/qz_ccid.hpp"
#include "utils/transport/qz_hid.hpp"
#include "utils/platform/qz_logger.hpp"

using namespace keys_test;

// ---------------------------------------------------------------- on the simulated key

namespace {

/// An output stream the monitor thread writes to while the test reads it.
class EventSink : public std::streambuf {
public:
    // Copies the text under the lock, so the test thread can read while the monitor thread may be
    // appending.
    std::string text() {
        std::lock_guard<std::mutex> g(mu_);
        return text_;
    }

protected:
    // No put area is ever set, so every single character arrives here; EOF is passed back
    // unstored, and returning c tells the stream the write succeeded.
    int overflow(int c) override {
        if (c != traits_type::eof()) {
            std::lock_guard<std::mutex> g(mu_);
            text_.push_back(static_cast<char>(c));
        }
        return c;
    }
    // A run written in one call is appended under one lock and stays contiguous; returning n
    // reports all of it written.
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
    // Every test starts on the simulator's ports with no held search, and records printed outside
    // commands go to events; KEYS_TRACE names a trace file and turns debug logging on.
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
        // The monitor is stopped before its stream is detached and the transports cleared, so its
        // thread writes nothing once the test's sink stops being the target.
        qorvan::stop_monitor();
        qorvan::set_output_stream(nullptr);
        forget_transports();
    }
    /// Waits (at most about 10 s of real time) until the monitor has printed `n` lines.
    std::string wait_events(std::size_t n) {
        // 1000 polls of 10 ms; on timeout the partial text is returned so the failing comparison
        // shows what did arrive.
        for (int i = 0; i < 1000; ++i) {
            std::string s = sink.text();
            if (static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) >= n) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return sink.text();
    }

    /// Waits (at most about 10 s of real time) until the monitor has printed `text`.
    std::string wait_for(const std::string& text) {
        // Same bound as wait_events; the caller checks where the text sits.
        for (int i = 0; i < 1000 && sink.text().find(text) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return sink.text();
    }

    qz::sim::Simulator sim{true};
    // Declared before events: members are built in declaration order and destroyed in reverse, so
    // the stream is gone before its buffer.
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
        // unplug(0) is repeated until it reports no key left, then the held search is dropped so
        // the listing reflects only this profile; the empty profile leaves the bus empty and still
        // expects status 9000 with empty fields.
        while (sim.unplug(0)) {}
        forget_transports();
        if (!c.profile.empty()) sim.plug(model(c.profile));
        EXPECT_EQ(run("device list"), c.out) << c.profile;
    }
}

// The steps share one key, so each reads the state the step before left; e.g. U2F starts at 3, set
// to fido2 it reads 2, and it is set back to fido2u2f before the NDEF steps.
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
    // Choice names are case-sensitive for this option: lower-case "on" is refused with a usage
    // message that lists the choices, and no record (no '{') is printed.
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
        // Keys, the monitor thread and the monitor's cached identity are cleared so each model is
        // read afresh.
        while (sim.unplug(0)) {}
        qorvan::stop_monitor();
        qorvan::current_monitor().init_value();
        auto key = sim.plug(model(c.profile));
        const std::string out = run("monitor deviceinfo");
        // Without a running monitor the PID field reads "0000&0000"; the serial is the simulated
        // key's own USB serial.
        const std::string want = "{'SW': '9000', 'DATA': {'NAME': '" + c.name + "', 'MODULE': '" +
                                 c.module + "', 'TRANSPORT': 'CCID+FIDO+OTP', 'APPLICATION': '" +
                                 c.apps + "', 'PID': '0000&0000', 'SERIAL_NUMBER': '" +
                                 key->profile().usb_serial + "', 'COS_VERSION': '" + c.cos +
                                 "'}}\n";
        EXPECT_EQ(out, want) << c.profile;
        EXPECT_EQ(run("monitor deviceinfo"), want)
            << c.profile << ": second call reuses what was read";
        // The cache holds "1.2.05" for all three models, though xr3 and xr5 print it as "1.205".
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
        // First the answer on a clean start with only the after-model plugged; it must be a 9000
        // record to be worth comparing.
        empty_bus();
        sim.plug(model(c.after));
        const std::string fresh = run(c.line);
        ASSERT_EQ(fresh.rfind("{'SW': '9000'", 0), 0u) << c.line << ": " << fresh;
        empty_bus();
        sim.plug(model(c.before));
        // Running the line on the before-model leaves its search held; the swap then happens
        // without forget_transports or a monitor.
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
    // monitor start answers nothing itself; its records arrive through the sink.
    EXPECT_EQ(run("monitor start"), "");
    EXPECT_EQ(wait_events(1), arrival);
    sim.unplug(0);
    EXPECT_EQ(wait_events(2), arrival + departure);
    sim.plug(model("full"));
    // A second key of another listed PID; whatever a poll saw in between, the several-keys record
    // must end the text.
    sim.plug(model("xr3", listed_pid(1)));  // a poll may see the first key alone in between
    std::string s = wait_for(several);
    EXPECT_EQ(s.substr(s.size() - several.size()), several);
    // 100 ms of real time with no new text shows the several-keys state is reported once.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sink.text(), s) << "reported once";
    EXPECT_EQ(run("monitor stop"), "");
    const std::string before = sink.text();
    // After stop, pulling a key must add no departure record.
    sim.unplug(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sink.text(), before) << "stopped: no more records";
}

TEST_F(SimKeyTest, MonitorRestartReportsTheKeyAgainAndFeedsDeviceinfo) {
    sim.plug(model("full"));
    run("monitor start");
    EXPECT_EQ(wait_events(1), "{'SW': '80900002', 'INFO': ''}\n");
    // A second start with the key still in reports its arrival again, giving two identical lines.
    run("monitor start");
    EXPECT_EQ(wait_events(2), "{'SW': '80900002', 'INFO': ''}\n{'SW': '80900002', 'INFO': ''}\n");
    char pid[16];
    // Product and vendor ID as four upper-case hex digits each; with the monitor running,
    // deviceinfo shows the real PID rather than the "0000&0000" seen without it.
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
    // Each fault is set for one line only: an exact record is expected where given, otherwise
    // exactly one line starting as a record.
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
        // The fault is cleared, a vanished key plugged back and the held search dropped, so the
        // PIV check shows the key and the tool recovered.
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
    // The logger's state is saved here and put back at the end so later tests keep their own trace
    // settings.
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
    // Same lines, same reset, now with debug on and a trace path in a directory that does not
    // exist; each answer must match the untraced one.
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
    // With a key plugged, get_transport still prints nothing.
    sim.plug(model("full"));
    EXPECT_EQ(run("device get_transport"), "");
}
