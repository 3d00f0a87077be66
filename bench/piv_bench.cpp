// The back end's own CPU per `piv` command on the simulated key. Whole command lines run
// in process (parser, key resolver, transport, the command); the card's side of every
// exchange (the simulated applet, its key generation and signing) is left out of the
// timing by pausing the clock around each transmission. Host-side key crypto that a
// command needs (a throwaway key for certificates and requests, 3DES, verification) is
// in, so those commands are run with P-256 keys; RSA variants show the key generation.
//
// Under callgrind (bench/callgrind.sh) `piv_bench [N]` with QZ_BENCH_CASE naming one of
// kCallgrindCases runs that command N times (default 20) instead of the timed benchmarks:
// QZ_BENCH_SIDE=host instruments the back end's side only (every card exchange left out),
// QZ_BENCH_SIDE=whole the whole command, card included.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "qorvan/front/command_loop.hpp"
#include "qorvan/keys/key_commands.hpp"
#include "qorvan/keys/keys.hpp"
#include "qorvan/front/output.hpp"
#include "sim/serve/simulator.hpp"
#include "utils/transport/qz_ccid.hpp"
#include "bench/rounds.hpp"

namespace {

namespace fs = std::filesystem;
benchmark::State* g_state = nullptr;  ///< the running benchmark, for pausing
bool g_host_only = false;             ///< collecting under callgrind, card exchanges left out

/// Pauses the benchmark clock (or callgrind's instrumentation) for as long as it lives
/// (card time).
struct CardTime {
    CardTime() {
        if (g_state) g_state->PauseTiming();
        if (g_host_only) CALLGRIND_STOP_INSTRUMENTATION;
    }
    ~CardTime() {
        if (g_host_only) CALLGRIND_START_INSTRUMENTATION;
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

/// Runs `line` on every iteration; `output`, when given, is removed (off the clock) before
/// each run, so that the command writes a new file as a user's would, rather than rewriting
/// one it has just written (whose truncation waits for the disk on ext4).
void run(benchmark::State& state, const std::string& line, const std::string& output = "") {
    Bench& b = bench();
    const std::string first = b.line(line);
    if (first.find("80900000") != std::string::npos)
        state.SkipWithError(("the command failed: " + first).c_str());
    g_state = &state;
    for (auto _ : state) {
        if (!output.empty()) {
            state.PauseTiming();
            fs::remove(output);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(b.line(line));
    }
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
std::string certificate_p256() {
    return "piv generate-certificate 9a " + bench().path("pub_9a") + " -s bench" + kAuth;
}
std::string csr_p256() {
    return "piv generate-csr 9a " + bench().path("pub_9a") + " " + bench().path("req.pem") +
           " -s bench -p 123456";
}
void BM_GenerateCertificateP256(benchmark::State& s) { run(s, certificate_p256()); }
void BM_GenerateCsrP256(benchmark::State& s) { run(s, csr_p256(), bench().path("req.pem")); }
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

namespace {

/// The commands bench/callgrind.sh counts: QZ_BENCH_CASE name and command line.
const std::pair<const char*, std::string (*)()> kCallgrindCases[] = {
    {"piv generate-csr P-256", csr_p256},
    {"piv generate-certificate P-256", certificate_p256},
};

/// Runs the QZ_BENCH_CASE command `n` times under callgrind's instrumentation (after one
/// run that must succeed); 1 when the case is unknown or the command fails.
int collect_case(const std::string& side, int n) {
    for (const auto& [name, line_of] : kCallgrindCases) {
        if (!qz::bench::case_selected(name)) continue;
        const std::string line = line_of();
        const std::string first = bench().line(line);
        if (first.find("80900000") != std::string::npos) {
            std::fprintf(stderr, "the command failed: %s\n", first.c_str());
            return 1;
        }
        g_host_only = side == "host";
        qz::bench::collect(
            name, [&] { benchmark::DoNotOptimize(bench().line(line)); }, n);
        g_host_only = false;
        return 0;
    }
    std::fprintf(stderr, "no such case\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string side = qz::bench::side_only();
    if (side == "host" || side == "whole")
        return collect_case(side, argc > 1 ? std::atoi(argv[1]) : 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
