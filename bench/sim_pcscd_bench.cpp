// Round trip of one APDU to the simulated key: through a private pcscd, the project's
// reader driver and the card process (needs root), and through the in-process twins.
#include <benchmark/benchmark.h>
#include <PCSC/winscard.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sim/serve/simulator.hpp"

namespace {
namespace fs = std::filesystem;

const std::vector<std::uint8_t> kApdu{0x80, 0xE3, 0x00, 0x00, 0x03};  // COS version

pid_t spawn(std::vector<std::string> argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        ::execvp(a[0], a.data());
        ::_exit(127);
    }
    return pid;
}

void BM_PcscdRoundTrip(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root for a private pcscd");
        return;
    }
    const fs::path dir = fs::temp_directory_path() / ("qz-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "run");
    fs::create_directories(dir / "conf");
    std::ofstream(dir / "conf" / "qzkey")
        << "FRIENDLYNAME \"QZ Key FIDO CCID\"\nDEVICENAME unix:" << (dir / "card.sock").string()
        << "\nLIBPATH " << QZ_IFD_PATH << "\nCHANNELID 0x00\n";
    ::setenv("PCSCLITE_CSOCK_NAME", (dir / "run" / "pcscd.comm").c_str(), 1);
    // The card process starts first and listens on the socket the reader configuration above
    // names, so the driver that pcscd loads can reach it.
    pid_t cardd = spawn({QZ_CARDD_PATH, "--socket", (dir / "card.sock").string()});
    // pcscd runs in its own mount namespace with private propagation, so binding the temporary run
    // folder over /run/pcscd is seen only by this daemon. That is why root is needed, and why the
    // client finds it through PCSCLITE_CSOCK_NAME.
    pid_t pcscd = spawn({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                         "mkdir -p /run/pcscd && mount --bind " + (dir / "run").string() +
                             " /run/pcscd && exec pcscd -f -c " + (dir / "conf").string() +
                             " >/dev/null 2>&1"});
    SCARDCONTEXT ctx = 0;
    SCARDHANDLE card = 0;
    DWORD proto = 0;
    bool ok = false;
    // 100 tries of 50 ms each. Once a context exists it is kept, and only the connect is retried
    // until the card answers.
    for (int i = 0; i < 100 && !ok; ++i) {  // up to 5 s for the daemon and the card
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!ctx &&
            SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS)
            ctx = 0;
        ok = ctx && SCardConnect(ctx, "QZ Key FIDO CCID 00 00", SCARD_SHARE_SHARED,
                                 SCARD_PROTOCOL_T1, &card, &proto) == SCARD_S_SUCCESS;
    }
    if (!ok) {
        state.SkipWithError("private pcscd did not come up");
    } else {
        // 256 bytes of data plus the two status bytes of a short APDU answer.
        std::uint8_t resp[258];
        for (auto _ : state) {
            DWORD len = sizeof resp;
            if (SCardTransmit(card, SCARD_PCI_T1, kApdu.data(), kApdu.size(), nullptr, resp,
                              &len) != SCARD_S_SUCCESS) {
                state.SkipWithError("transmit failed");
                break;
            }
        }
        SCardDisconnect(card, SCARD_LEAVE_CARD);
    }
    if (ctx) SCardReleaseContext(ctx);
    // pcscd is stopped before the card process it talks to, and both are reaped so no zombie is
    // left.
    for (pid_t p : {pcscd, cardd}) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
    }
    fs::remove_all(dir);
}
// Real time is used because most of each round trip is spent in the daemon and card processes, not
// in this thread's CPU.
BENCHMARK(BM_PcscdRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TwinPcscTransmit(benchmark::State& state) {
    qz::sim::Simulator sim(true);
    sim.plug("full");
    auto ports = sim.platform();
    std::vector<std::string> readers;
    ports.pcsc->list_readers(readers);
    std::unique_ptr<qz::port::PcscCard> card;
    ports.pcsc->connect(readers.at(0), qz::port::PcscProtocol::T1, card);
    qz::port::Bytes resp;
    for (auto _ : state) {
        card->transmit(kApdu, resp);
        benchmark::DoNotOptimize(resp.data());
    }
}
BENCHMARK(BM_TwinPcscTransmit)->Unit(benchmark::kMicrosecond);

// One APDU in a CTAPHID MSG over the HID twin (write one report, read one report).
void BM_TwinHidApdu(benchmark::State& state) {
    qz::sim::Simulator sim(true);
    sim.plug("full");
    auto ports = sim.platform();
    std::unique_ptr<qz::port::HidHandle> h;
    for (const auto& d : ports.hid->enumerate())
        if (d.usage_page == 0xF1D0) h = ports.hid->open_path(d.path);
    // Written reports carry a leading report ID byte of 0, so the command byte is at index 5;
    // reports read back have no ID, so it is at index 4. This is INIT (0x86) on the broadcast
    // channel with an 8-byte nonce.
    std::uint8_t rep[65] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0x86, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    std::uint8_t in[64];
    h->write(rep, 65);
    h->read_timeout(in, 64, 1000);
    std::uint8_t msg[65] = {0};
    // in + 15 is payload byte 8 (after 4 channel, 1 command and 2 length bytes), where the INIT
    // answer puts the new channel.
    std::memcpy(msg + 1, in + 15, 4);  // the channel INIT gave
    msg[5] = 0x83;
    // Only the low length byte is set; the APDU fits one report, so msg[6] stays 0.
    msg[7] = static_cast<std::uint8_t>(kApdu.size());
    std::memcpy(msg + 8, kApdu.data(), kApdu.size());
    for (auto _ : state) {
        h->write(msg, 65);
        // Reads until a report carries the MSG command, or a read returns anything but 64 bytes,
        // such as on the 1000 ms timeout.
        while (h->read_timeout(in, 64, 1000) == 64 && in[4] != 0x83) {}
    }
}
BENCHMARK(BM_TwinHidApdu)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
