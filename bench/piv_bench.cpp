// The back end's own CPU per `piv` command on the simulated key. Whole command lines run
// in process (parser, key resolver, transport, the command); the card's side of every
// exchange (the simulated applet, its key generation and signing) is left out of the
// timing by pausing the clock around each transmission. Host-side key crypto that a
// command needs (a throwaway key for certificates and requests, 3DES, verification) is
// in, so those commands are run with P-256 keys; RSA variants show the key generation.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "qorvan/front/command_loop.hpp"
#include "qorvan/keys/key_commands.hpp"
#include "qorvan/keys/keys.hpp"
#include "qorvan/front/output.hpp"
#include "sim/serve/simulator.hpp"
#include "utils/transport/qz_ccid.hpp"

namespace {

namespace fs = std::filesystem;
benchmark::State* g_state = nullptr;  ///< the running benchmark, for pausing

/// Pauses the benchmark clock for as long as it lives (card time).
struct CardTime {
    CardTime() {
        if (g_state) g_state->PauseTiming();
    }
    ~CardTime() {
        if (g_state) g_state->ResumeTiming();
    }
};

class TimedCard : public qz::port::PcscCard {
public:
    explicit TimedCard(std::unique_ptr<qz::port::PcscCard> c) : c_(std::move(c)) {}
    qz::port::PcscResult transmit(const qz::port::Bytes& cmd, qz::port::Bytes& resp) override {
        CardTime t;
        return c_->transmit(cmd, resp);
    }
    qz::port::Bytes atr() override { return c_->atr(); }
    qz::port::PcscResult reconnect() override {
        CardTime t;
        return c_->reconnect();
    }
    void disconnect() override { c_->disconnect(); }

private:
    std::unique_ptr<qz::port::PcscCard> c_;
};

class TimedPcsc : public qz::port::PcscPort {
public:
    explicit TimedPcsc(qz::port::PcscPort* p) : p_(p) {}
    qz::port::PcscResult list_readers(std::vector<std::string>& r) override {
        return p_->list_readers(r);
    }
    qz::port::PcscResult connect(const std::string& reader, qz::port::PcscProtocol proto,
                                 std::unique_ptr<qz::port::PcscCard>& card) override {
        qz::port::PcscResult rv;
        {
            CardTime t;
            rv = p_->connect(reader, proto, card);
        }
        if (card) card = std::make_unique<TimedCard>(std::move(card));
        return rv;
    }

private:
    qz::port::PcscPort* p_;
};

class NoWaitClock : public qz::port::Clock {
public:
    void sleep_ms(unsigned) override {}
};

const std::string K = "010203040506070801020304050607080102030405060708";

/// One simulated key with keys and certificates in place, and the command tree.
struct Bench {
    qz::sim::Simulator sim{true};
    std::unique_ptr<TimedPcsc> pcsc;
    NoWaitClock clock;
    std::unique_ptr<qorvan::cli::Group> root;
    fs::path dir = fs::temp_directory_path() / ("piv_bench_" + std::to_string(::getpid()));
    Bench() {
        fs::create_directories(dir);
        sim.plug("full");
        qz::port::Platform p = sim.platform();
        pcsc = std::make_unique<TimedPcsc>(p.pcsc);
        p.pcsc = pcsc.get();
        p.clock = &clock;
        qz::port::set_platform(p);
        qorvan::install_key_resolver();
        root = qorvan::build_cli();
        for (const char* slot : {"9a", "9c"}) {
            const std::string algo = std::string(slot) == "9a" ? "eccp256" : "rsa2048";
            line("piv generate-key " + std::string(slot) + " " + path(std::string("pub_") + slot) +
                 " -a " + algo + " -p 123456 -k " + K);
            line("piv generate-certificate " + std::string(slot) + " " +
                 path(std::string("pub_") + slot) + " -s bench -p 123456 -k " + K);
        }
    }
    ~Bench() { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    std::string line(const std::string& l) { return qorvan::run_line(*root, l); }
};

Bench& bench() {
    static Bench b;
    return b;
}

void run(benchmark::State& state, const std::string& line) {
    Bench& b = bench();
    const std::string first = b.line(line);
    if (first.find("80900000") != std::string::npos)
        state.SkipWithError(("the command failed: " + first).c_str());
    g_state = &state;
    for (auto _ : state) benchmark::DoNotOptimize(b.line(line));
    g_state = nullptr;
}

const std::string kAuth = " -p 123456 -k " + K;

void BM_ReadObject(benchmark::State& s) { run(s, "piv read-object 9a"); }
void BM_ExportCertificate(benchmark::State& s) {
    run(s, "piv export-certificate 9a " + bench().path("out.pem"));
}
void BM_SetCachedTime(benchmark::State& s) { run(s, "piv set_cachedtime -t 30"); }
void BM_HasFingerprint(benchmark::State& s) { run(s, "piv has_fingerprint"); }
void BM_ChangePin(benchmark::State& s) { run(s, "piv change-pin -p 123456 -n 123456"); }
void BM_DeleteCertificate(benchmark::State& s) { run(s, "piv delete-certificate 9d" + kAuth); }
void BM_ImportCertificate(benchmark::State& s) {
    bench().line("piv export-certificate 9a " + bench().path("c.pem"));
    run(s, "piv import-certificate 9d " + bench().path("c.pem") + kAuth);
}
void BM_ChangeManagementKey(benchmark::State& s) {
    run(s, "piv change-management-key" + kAuth + " -n " + K);
}
void BM_GenerateKeyP256(benchmark::State& s) {
    run(s, "piv generate-key 9d " + bench().path("pub_9d") + " -a eccp256" + kAuth);
}
void BM_GenerateCertificateP256(benchmark::State& s) {
    run(s, "piv generate-certificate 9a " + bench().path("pub_9a") + " -s bench" + kAuth);
}
void BM_GenerateCsrP256(benchmark::State& s) {
    run(s, "piv generate-csr 9a " + bench().path("pub_9a") + " " + bench().path("req.pem") +
               " -s bench -p 123456");
}
void BM_GenerateCertificateRsa2048(benchmark::State& s) {
    run(s, "piv generate-certificate 9c " + bench().path("pub_9c") + " -s bench" + kAuth);
}

}  // namespace

BENCHMARK(BM_ReadObject)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExportCertificate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetCachedTime)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HasFingerprint)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChangePin)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeleteCertificate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImportCertificate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChangeManagementKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GenerateKeyP256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GenerateCertificateP256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GenerateCsrP256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GenerateCertificateRsa2048)->Unit(benchmark::kMicrosecond)->Iterations(5);
