// qzfido2 against libfido2 on one in-process simulated authenticator, as the comparison
// benchmarks measure it: libfido2 opened through the in-process hooks, rounds alternating
// between the two clients, the best round of each counting.
#pragma once

#include <fido.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>

#include "sim/ctaphid_function.hpp"
#include "tests/support/libfido2_sim_io.hpp"

namespace qz::bench {

using Clock = std::chrono::steady_clock;

/// CPU time of the whole process (every thread), in seconds.
inline double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

/// Best wall-clock and CPU time per operation over the rounds run so far.
struct Best {
    double wall = 1e9;  ///< seconds per operation, wall clock
    double cpu = 1e9;   ///< seconds per operation, CPU time of the process
    /// Runs `op` `iterations` times and keeps the round if it beats the best.
    void round(const std::function<void()>& op, int iterations) {
        const auto t0 = Clock::now();
        const double c0 = cpu_seconds();
        for (int i = 0; i < iterations; ++i) op();
        cpu = std::min(cpu, (cpu_seconds() - c0) / iterations);
        wall =
            std::min(wall, std::chrono::duration<double>(Clock::now() - t0).count() / iterations);
    }
};

/// The best of `rounds` rounds of `iterations` operations each for `ours` and `theirs`,
/// taken in turn.
struct Versus {
    Best ours;    ///< qzfido2
    Best theirs;  ///< libfido2
    Versus(int rounds, int iterations, const std::function<void()>& our_op,
           const std::function<void()>& their_op) {
        for (int r = 0; r < rounds; ++r) {
            ours.round(our_op, iterations);
            theirs.round(their_op, iterations);
        }
    }
    /// Prints both wall-clock times per operation and their ratio.
    void print_wall() const {
        std::printf("  qzfido2   %8.1f us/op\n", ours.wall * 1e6);
        std::printf("  libfido2  %8.1f us/op\n", theirs.wall * 1e6);
        std::printf("  ratio qzfido2/libfido2 = %.3f (target <= 1)\n", ours.wall / theirs.wall);
    }
};

/// libfido2 opened on `fn` through the in-process hooks (10 s time-out); nullptr, after a
/// message on standard error, when it cannot be.
inline fido_dev_t* open_libfido2(qz::sim::CtaphidFunction& fn) {
    fido_init(0);
    fido_dev_t* dev = fido_dev_new();
    fido_dev_set_io_functions(dev, &qz::testing::libfido2_sim_io());
    fido_dev_set_timeout(dev, 10000);
    if (fido_dev_open(dev, qz::testing::libfido2_sim_path(fn).c_str()) != FIDO_OK) {
        std::fprintf(stderr, "libfido2 could not open the simulated authenticator\n");
        fido_dev_free(&dev);
        return nullptr;
    }
    return dev;
}

}  // namespace qz::bench
