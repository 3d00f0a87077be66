// Comparison rounds of the benchmarks that race qzfido2 against libfido2: within a round the
// two sides take turns in short slices, and every round is kept, so that the spread of the ratio is reported
// (median, lowest and highest), in CPU time (which the machine's other work disturbs less)
// and in wall time.
//
// Under callgrind (bench/callgrind.sh) a benchmark runs one side only: QZ_BENCH_SIDE=ours or
// theirs, and QZ_BENCH_CASE names the comparison to run (all when unset); only the
// instructions of that side's operations are collected.
#pragma once

#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace qz::bench {

using Clock = std::chrono::steady_clock;

/// CPU time of the whole process (every thread), in seconds.
inline double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

/// The side a callgrind run measures ("ours", "theirs"), or "" for a timed run of both.
inline std::string side_only() {
    const char* s = std::getenv("QZ_BENCH_SIDE");
    return s ? s : "";
}

/// Whether the comparison `name` runs: every one, unless QZ_BENCH_CASE names one.
inline bool case_selected(const std::string& name) {
    const char* c = std::getenv("QZ_BENCH_CASE");
    return !c || !*c || name == c;
}

/// Runs `op` `n` times with callgrind instrumenting every thread (the simulated authenticator
/// may answer on threads of its own), and says how many operations ran (the script divides
/// the instruction total by it).
inline void collect(const std::string& name, const std::function<void()>& op, int n) {
    CALLGRIND_START_INSTRUMENTATION;
    for (int i = 0; i < n; ++i) op();
    CALLGRIND_STOP_INSTRUMENTATION;
    std::printf("callgrind case=%s side=%s ops=%d\n", name.c_str(), side_only().c_str(), n);
}

/// The median of `v` (which it sorts).
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

/// Per-operation times of every round of one side.
struct Rounds {
    std::vector<double> wall;  ///< seconds per operation, wall clock, one entry a round
    std::vector<double> cpu;   ///< seconds per operation, CPU time of the process
};

/// Time of one side within a round, summed over its slices.
struct Tally {
    double wall = 0;  ///< seconds, wall clock
    double cpu = 0;   ///< seconds, CPU time of the process
    /// Runs `op` `n` times and adds the time taken.
    void run(const std::function<void()>& op, int n) {
        const auto t0 = Clock::now();
        const double c0 = cpu_seconds();
        for (int i = 0; i < n; ++i) op();
        cpu += cpu_seconds() - c0;
        wall += std::chrono::duration<double>(Clock::now() - t0).count();
    }
};

/// One round: `iterations` operations of each side, interleaved in slices of a few operations
/// (the side that goes first alternating), so that a burst of the machine's other work falls
/// on both sides alike instead of on whichever ran during it.
inline void interleaved_round(const std::function<void()>& a, const std::function<void()>& b,
                              int iterations, Rounds& ra, Rounds& rb) {
    constexpr int SLICES = 16;
    const int slices = std::max(1, std::min(iterations, SLICES));
    Tally ta, tb;
    for (int s = 0; s < slices; ++s) {
        const int n = iterations / slices + (s < iterations % slices ? 1 : 0);
        if (s % 2 == 0) {
            ta.run(a, n);
            tb.run(b, n);
        } else {
            tb.run(b, n);
            ta.run(a, n);
        }
    }
    ra.cpu.push_back(ta.cpu / iterations);
    ra.wall.push_back(ta.wall / iterations);
    rb.cpu.push_back(tb.cpu / iterations);
    rb.wall.push_back(tb.wall / iterations);
}

/// `rounds` rounds of `iterations` operations each for `ours` and `theirs`, interleaved;
/// under callgrind, only the side QZ_BENCH_SIDE names, once.
struct Versus {
    std::string name;                       ///< what is compared; matched against QZ_BENCH_CASE
    Rounds ours;                            ///< qzfido2
    Rounds theirs;                          ///< the peer
    std::string ours_label = "qzfido2";     ///< printed name of the first side
    std::string theirs_label = "libfido2";  ///< printed name of the second side
    Versus(std::string what, int rounds, int iterations, const std::function<void()>& our_op,
           const std::function<void()>& their_op)
        : name(std::move(what)) {
        if (!case_selected(name)) return;
        const std::string side = side_only();
        if (side == "ours" || side == "theirs") {
            collect(name, side == "ours" ? our_op : their_op, iterations);
            return;
        }
        for (int r = 0; r < rounds; ++r)
            interleaved_round(our_op, their_op, iterations, ours, theirs);
    }
    /// Per-round ratios ours/theirs of one measure.
    static std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
        std::vector<double> r;
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
        return r;
    }
    /// Prints the median times per operation of both sides and the ratio's spread, plus one
    /// machine-readable line `ratio <name> cpu <median> <min> <max> wall <median>` that
    /// scripts/bench.sh gathers into its table.
    void print() const {
        if (ours.cpu.empty()) return;
        const auto rc = ratios(ours.cpu, theirs.cpu);
        const auto rw = ratios(ours.wall, theirs.wall);
        std::printf("%s, median of %zu rounds:\n", name.c_str(), rc.size());
        std::printf("  %-22s %10.1f us/op CPU  %10.1f us/op wall\n", ours_label.c_str(),
                    median(ours.cpu) * 1e6, median(ours.wall) * 1e6);
        std::printf("  %-22s %10.1f us/op CPU  %10.1f us/op wall\n", theirs_label.c_str(),
                    median(theirs.cpu) * 1e6, median(theirs.wall) * 1e6);
        std::printf("  ratio CPU %.3f (rounds %.3f..%.3f), wall %.3f (target <= 1)\n", median(rc),
                    *std::min_element(rc.begin(), rc.end()),
                    *std::max_element(rc.begin(), rc.end()), median(rw));
        std::printf("ratio %s | cpu %.3f %.3f %.3f | wall %.3f\n", name.c_str(), median(rc),
                    *std::min_element(rc.begin(), rc.end()),
                    *std::max_element(rc.begin(), rc.end()), median(rw));
    }
};

}  // namespace qz::bench
