// The simulated key's smart-card interface through a real pcscd: a private daemon in its
// own mount namespace loads the project's reader driver, which reaches the card process
// qz-cardd over a UNIX socket. Clients: pcsc-lite itself, the back end's pcsc-lite adapter,
// the built back end, and OpenSC as an outside check.
#include <gtest/gtest.h>
#include <PCSC/winscard.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/spawn.hpp"
#include "utils/codec/hex.hpp"
#include "utils/platform/ports.hpp"

namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const std::string kReader = "QZ Key FIDO CCID 00 00";

using qz::testing::spawn;
using qz::testing::stop;

std::string run_capture(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

// The private pcscd and the card process, shared by the tests of this file.
class Pcscd : public ::testing::Test {
protected:
    static inline fs::path dir_;
    static inline pid_t pcscd_ = -1;
    static inline pid_t cardd_ = -1;
    static inline std::string skip_;

    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            skip_ = "needs root (mount namespace for a private pcscd)";
            return;
        }
        if (!fs::exists("/usr/sbin/pcscd")) {
            skip_ = "pcscd is not installed";
            return;
        }
        dir_ = fs::temp_directory_path() / ("qz-pcscd-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "run");
        fs::create_directories(dir_ / "conf");
        std::ofstream(dir_ / "conf" / "qzkey")
            << "FRIENDLYNAME \"QZ Key FIDO CCID\"\n"
            << "DEVICENAME   unix:" << (dir_ / "card.sock").string() << "\n"
            << "LIBPATH      " << QZ_IFD_PATH << "\n"
            << "CHANNELID    0x00\n";
        ::setenv("PCSCLITE_CSOCK_NAME", (dir_ / "run" / "pcscd.comm").c_str(), 1);
        const std::string script = "mkdir -p /run/pcscd && mount --bind " +
                                   (dir_ / "run").string() + " /run/pcscd && exec pcscd -f -c " +
                                   (dir_ / "conf").string();
        pcscd_ = spawn({"unshare", "--mount", "--propagation", "private", "sh", "-c", script},
                       (dir_ / "pcscd.log").string());
        start_card();
        if (!wait_present(true)) skip_ = "private pcscd did not come up (see pcscd.log)";
    }
    static void TearDownTestSuite() {
        stop(cardd_);
        stop(pcscd_);
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }

    static void start_card() {
        cardd_ = spawn({QZ_CARDD_PATH, "--socket", (dir_ / "card.sock").string(), "--state",
                        (dir_ / "key.json").string(), "--control", (dir_ / "control").string()},
                       (dir_ / "cardd.log").string());
    }

    // Waits (SCardGetStatusChange, deadline 8 s) until the card is present or absent.
    static bool wait_present(bool present) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (std::chrono::steady_clock::now() < deadline) {
            SCARDCONTEXT ctx;
            if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) !=
                SCARD_S_SUCCESS) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            SCARD_READERSTATE rs{};
            rs.szReader = kReader.c_str();
            rs.dwCurrentState = SCARD_STATE_UNAWARE;
            bool done = false;
            for (int i = 0; i < 20 && !done; ++i) {
                LONG rc = SCardGetStatusChange(ctx, 500, &rs, 1);
                if (rc == SCARD_E_TIMEOUT) continue;
                if (rc != SCARD_S_SUCCESS) break;
                const bool is_present = (rs.dwEventState & SCARD_STATE_PRESENT) != 0;
                if (is_present == present) done = true;
                rs.dwCurrentState = rs.dwEventState & ~SCARD_STATE_CHANGED;
                if (std::chrono::steady_clock::now() > deadline) break;
            }
            SCardReleaseContext(ctx);
            if (done) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

std::string hex(const Bytes& b) { return qorvan::hex::encode(b); }
Bytes unhex(const std::string& s) { return qorvan::hex::decode(s); }

TEST_F(Pcscd, AdapterListsTheReaderAndExchangesApdus) {
    qz::port::Platform real = qz::port::real_platform();
    ASSERT_NE(real.pcsc, nullptr);
    std::vector<std::string> readers;
    ASSERT_EQ(real.pcsc->list_readers(readers), qz::port::kPcscSuccess);
    EXPECT_EQ(readers, std::vector<std::string>{kReader});  // exactly one reader per key

    std::unique_ptr<qz::port::PcscCard> card;
    EXPECT_EQ(real.pcsc->connect(kReader, qz::port::PcscProtocol::T0, card),
              qz::port::kPcscProtoMismatch);
    ASSERT_EQ(real.pcsc->connect(kReader, qz::port::PcscProtocol::T1, card),
              qz::port::kPcscSuccess);
    EXPECT_EQ(hex(card->atr()).substr(0, 6), "3B8501");

    struct Step {
        const char* apdu;
        const char* answer_end;
    };
    const Step steps[] = {
        {"00A4040005A000000308", "A0000003089000"},
        {"00E101CB00", "019000"},
        {"80E3000003", "0102059000"},
        {"00A4040000", "9000"},
        {"00CA9F7F00", "9000"},
        {"00A4040007D2760000850101", "9000"},
        {"00E103CB00", "019000"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.apdu);
        Bytes resp;
        ASSERT_EQ(card->transmit(unhex(s.apdu), resp), qz::port::kPcscSuccess);
        const std::string h = hex(resp), end = s.answer_end;
        ASSERT_GE(h.size(), end.size());
        EXPECT_EQ(h.substr(h.size() - end.size()), end);
    }
    // An extended-length APDU crosses pcscd and the driver whole.
    Bytes big = unhex("00A4040000012C");
    big.resize(big.size() + 300, 0x11);
    Bytes resp;
    ASSERT_EQ(card->transmit(big, resp), qz::port::kPcscSuccess);
    EXPECT_EQ(hex(resp), "6A82");
    card->disconnect();
}

TEST_F(Pcscd, CardRemovalAndReturn) {
    qz::port::Platform real = qz::port::real_platform();
    std::unique_ptr<qz::port::PcscCard> card;
    ASSERT_EQ(real.pcsc->connect(kReader, qz::port::PcscProtocol::T1, card),
              qz::port::kPcscSuccess);
    Bytes resp;
    ASSERT_EQ(card->transmit(unhex("00A4040005A000000308"), resp), qz::port::kPcscSuccess);
    ASSERT_EQ(card->transmit(unhex("00E101DB0100"), resp), qz::port::kPcscSuccess);
    EXPECT_EQ(hex(resp), "9000");

    stop(cardd_);  // the key leaves
    ASSERT_TRUE(wait_present(false));
    EXPECT_NE(card->transmit(unhex("00A4040000"), resp), qz::port::kPcscSuccess);
    std::unique_ptr<qz::port::PcscCard> none;
    EXPECT_NE(real.pcsc->connect(kReader, qz::port::PcscProtocol::T1, none),
              qz::port::kPcscSuccess);
    card->disconnect();

    start_card();  // and comes back with its state
    ASSERT_TRUE(wait_present(true));
    ASSERT_EQ(real.pcsc->connect(kReader, qz::port::PcscProtocol::T1, card),
              qz::port::kPcscSuccess);
    ASSERT_EQ(card->transmit(unhex("00A4040005A000000308"), resp), qz::port::kPcscSuccess);
    ASSERT_EQ(card->transmit(unhex("00E101CB00"), resp), qz::port::kPcscSuccess);
    EXPECT_EQ(hex(resp), "009000");
    ASSERT_EQ(card->transmit(unhex("00E101DB0101"), resp), qz::port::kPcscSuccess);
    card->disconnect();
}

// Control lines to the card process (its FIFO exists once it runs).
void control(const fs::path& fifo, const std::string& line) {
    for (int i = 0; i < 100 && !fs::exists(fifo); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ofstream(fifo) << line << "\n";
}

TEST_F(Pcscd, FaultsOfTheCardProcess) {
    qz::port::Platform real = qz::port::real_platform();
    std::unique_ptr<qz::port::PcscCard> card;
    ASSERT_EQ(real.pcsc->connect(kReader, qz::port::PcscProtocol::T1, card),
              qz::port::kPcscSuccess);
    Bytes resp;
    control(dir_ / "control", "fault 61xx 2a count=1");
    ASSERT_EQ(card->transmit(unhex("80E3000003"), resp), qz::port::kPcscSuccess);
    EXPECT_EQ(hex(resp), "612A");
    control(dir_ / "control", "fault mute count=1");  // a silent card: the exchange fails
    EXPECT_NE(card->transmit(unhex("80E3000003"), resp), qz::port::kPcscSuccess);
    // The card vanishes mid-command and comes back: a fresh connection works again.
    card->disconnect();
    ASSERT_TRUE(wait_present(true));
    ASSERT_EQ(real.pcsc->connect(kReader, qz::port::PcscProtocol::T1, card),
              qz::port::kPcscSuccess);
    control(dir_ / "control", "fault vanish count=1");
    resp.assign(4, 0xEE);
    const auto rc = card->transmit(unhex("80E3000003"), resp);
    EXPECT_TRUE(rc != qz::port::kPcscSuccess || resp.size() < 2) << std::hex << rc;
    card->disconnect();
    ASSERT_TRUE(wait_present(true));
    bool ok = false;
    for (int i = 0; i < 40 && !ok; ++i) {  // until pcscd has seen the card leave and return
        std::unique_ptr<qz::port::PcscCard> again;
        ok = real.pcsc->connect(kReader, qz::port::PcscProtocol::T1, again) ==
                 qz::port::kPcscSuccess &&
             again->transmit(unhex("80E3000003"), resp) == qz::port::kPcscSuccess &&
             hex(resp) == "0102059000";
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(ok);
}

TEST_F(Pcscd, OpenScReachesTheReader) {
    if (!fs::exists("/usr/bin/opensc-tool")) GTEST_SKIP() << "opensc-tool is not installed";
    EXPECT_NE(run_capture("opensc-tool -l 2>&1").find(kReader), std::string::npos);
    const std::string out = run_capture("opensc-tool -r 0 -s 00A4040005A000000308 2>&1");
    EXPECT_NE(out.find("SW1=0x90, SW2=0x00"), std::string::npos) << out;
}

#ifdef QZ_BACKEND_PATH
TEST_F(Pcscd, BackEndAnswersThroughTheReader) {
    if (!fs::exists(QZ_BACKEND_PATH)) GTEST_SKIP() << "the back end is not built";
    const std::string out = run_capture("printf 'piv get_application\\ndevice list\\nexit\\n' | " +
                                        std::string(QZ_BACKEND_PATH) + " 2>&1");
    EXPECT_NE(out.find("{'SW': '9000', 'DATA': [{'APPSTATE': 1}]}"), std::string::npos) << out;
    EXPECT_NE(out.find("{'SW': '9000', 'DATA': {'TRANSPORT': 'CCID', 'APPLICATION': "
                       "'NDEF+OPENPGP+PIV'}}"),
              std::string::npos)
        << out;
}

// A second client races the back end's PIV commands: from the back end's VERIFY to its
// card reset it holds a PC/SC transaction, so the racer's APDUs are refused while the PIN
// is verified, and the back end's own commands are not disturbed. Without the transaction
// the racer signs dozens of times in 8 commands and most of the back end's commands fail.
// pcscd checks the lock when it takes an APDU and runs it later: an APDU the racer had
// handed over just before the transaction began can still land inside it (seen on a
// heavily loaded machine: at most 2 signatures and 1 failed command), hence the margins.
TEST_F(Pcscd, SecondClientCannotUseTheBackEndsPin) {
    if (!fs::exists(QZ_BACKEND_PATH)) GTEST_SKIP() << "the back end is not built";
    const std::string key = " -p 123456 -k 010203040506070801020304050607080102030405060708";
    const std::string pub = (dir_ / "race_pub.pem").string();
    const std::string setup = run_capture("printf 'piv generate-key 9a " + pub + " -a eccp256" +
                                          key + "\\nexit\\n' | " + QZ_BACKEND_PATH + " 2>&1");
    ASSERT_NE(setup.find("{'SW': '9000'}"), std::string::npos) << setup;

    std::atomic<bool> stop_racing{false};
    std::atomic<int> tries{0}, signatures{0};
    std::thread racer([&] {
        SCARDCONTEXT ctx;
        SCARDHANDLE h;
        DWORD proto = 0;
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS)
            return;
        if (SCardConnect(ctx, kReader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h, &proto) !=
            SCARD_S_SUCCESS) {
            SCardReleaseContext(ctx);
            return;
        }
        const Bytes select = unhex("00A4040005A000000308");
        // GENERAL AUTHENTICATE: sign 32 bytes with the P-256 key of slot 9a, no VERIFY.
        const Bytes sign = unhex("0087119A267C2482008120" + std::string(64, 'A'));
        auto send = [&](const Bytes& apdu, Bytes& resp) {
            std::uint8_t buf[600];
            DWORD len = sizeof buf;
            const LONG rv =
                SCardTransmit(h, SCARD_PCI_T1, apdu.data(), apdu.size(), nullptr, buf, &len);
            resp.assign(buf, buf + (rv == SCARD_S_SUCCESS ? len : 0));
            return rv;
        };
        Bytes resp;
        send(select, resp);
        while (!stop_racing) {
            const LONG rv = send(sign, resp);
            ++tries;
            if (rv == SCARD_W_RESET_CARD) {  // the back end reset the card: join again
                SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &proto);
                send(select, resp);
            } else if (rv == SCARD_S_SUCCESS && resp.size() > 2 && resp[resp.size() - 2] == 0x90 &&
                       resp.back() == 0x00) {
                ++signatures;
            } else if (rv != SCARD_S_SUCCESS) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        SCardDisconnect(h, SCARD_LEAVE_CARD);
        SCardReleaseContext(ctx);
    });
    std::string lines;
    constexpr int kRounds = 8;
    for (int i = 0; i < kRounds; ++i)
        lines += "piv generate-certificate 9a " + pub + key + " -s race\\n";
    const std::string out =
        run_capture("printf '" + lines + "exit\\n' | " + QZ_BACKEND_PATH + " 2>&1");
    stop_racing = true;
    racer.join();
    EXPECT_GT(tries.load(), kRounds) << "the racer never ran";
    EXPECT_LE(signatures.load(), kRounds / 2) << "signatures made with the back end's PIN";
    // Each command: AUTHENTICATE's status, PUT DATA's status, the final record.
    int ok = 0;
    for (std::size_t at = 0; (at = out.find("{'SW': '9000'}", at)) != std::string::npos; ++at) ++ok;
    EXPECT_GE(ok, 3 * (kRounds - 2)) << out;
}
#endif

}  // namespace
