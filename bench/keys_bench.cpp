// The back end's own cost of three key commands on the simulated key, in process:
// `device list`, `monitor deviceinfo` and `u2f get_application`. The clock counts the
// waits the commands prescribe (enumeration passes, retries) instead of sleeping, so the
// wall time shown is the work itself; "waits_ms" is the waiting a real run would add.
#include <benchmark/benchmark.h>

#include <atomic>

#include "qorvan/front/command_loop.hpp"
#include "qorvan/keys/key_commands.hpp"
#include "qorvan/front/output.hpp"
#include "sim/serve/simulator.hpp"
#include "utils/transport/qz_ccid.hpp"
#include "utils/transport/qz_hid.hpp"

namespace {

/// Counts waits without sleeping.
class CountingClock : public qz::port::Clock {
public:
    void sleep_ms(unsigned ms) override { total_ms += ms; }
    std::atomic<unsigned long long> total_ms{0};  ///< waits asked for
};

/// One simulated full key and the command tree, set up once.
struct Bench {
    qz::sim::Simulator sim{true};
    CountingClock clock;
    std::unique_ptr<qorvan::cli::Group> root;
    Bench() {
        sim.plug("full");
        qz::port::Platform p = sim.platform();
        p.clock = &clock;
        qz::port::set_platform(p);
        qorvan::install_key_resolver();
        root = qorvan::build_cli();
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

void run_command(benchmark::State& state, const std::string& line, bool fresh_search) {
    Bench& b = bench();
    unsigned long long waits = 0;
    for (auto _ : state) {
        if (fresh_search) {
            qorvan::m_hid_obj().release();
            qorvan::m_ccid_obj().release();
        }
        const unsigned long long before = b.clock.total_ms;
        std::string out = qorvan::run_line(*b.root, line);
        waits += b.clock.total_ms - before;
        benchmark::DoNotOptimize(out);
    }
    state.counters["waits_ms"] =
        benchmark::Counter(static_cast<double>(waits), benchmark::Counter::kAvgIterations);
}

void BM_DeviceList(benchmark::State& s) { run_command(s, "device list", false); }
void BM_DeviceListFreshSearch(benchmark::State& s) { run_command(s, "device list", true); }
void BM_MonitorDeviceinfo(benchmark::State& s) { run_command(s, "monitor deviceinfo", false); }
void BM_U2fGetApplication(benchmark::State& s) { run_command(s, "u2f get_application", false); }

}  // namespace

BENCHMARK(BM_DeviceList)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DeviceListFreshSearch)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MonitorDeviceinfo)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_U2fGetApplication)->Unit(benchmark::kMicrosecond)->UseRealTime();
