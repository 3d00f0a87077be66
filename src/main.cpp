// qorvan-backend: reads one command line at a time on standard input and prints each
// command's result record on standard output, until "exit" or the end of input.
//
//   qorvan-backend [--simulate [STATE-FILE]]
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "qorvan/command_loop.hpp"
#include "sim/in_process.hpp"
#include "utils/ports.hpp"
#include "utils/qz_logger.hpp"
#if __has_include("qorvan/keys.hpp")
#include "qorvan/keys.hpp"
#define QZ_HAVE_KEY_RESOLVER 1
#endif

namespace {

/// Start-up options of the process (not part of the command tree).
struct StartOptions {
    bool simulate = false;  ///< use the simulated key
    std::string state_file; ///< simulated key state; empty: default profile in memory
};

/// Parses the process arguments; returns false (after a message) for unknown ones.
bool parse_start_options(int argc, char** argv, StartOptions& opts) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--simulate") == 0) {
            opts.simulate = true;
            if (i + 1 < argc && argv[i + 1][0] != '-') opts.state_file = argv[++i];
            continue;
        }
        std::cerr << "usage: qorvan-backend [--simulate [STATE-FILE]]\n"
                  << "unknown argument: " << argv[i] << "\n";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, SIG_IGN);  // console interrupts must not end the back end
    StartOptions opts;
    if (!parse_start_options(argc, argv, opts)) return 2;
    if (opts.simulate) {
        try {
            qz::port::set_platform(qz::sim::start_in_process(opts.state_file));
        } catch (const std::exception& e) {
            // A key state that cannot be served safely ends the start-up; the file is kept.
            std::cerr << "qorvan-backend: " << e.what() << "\n";
            return 1;
        }
    }
    qorvan::load_config();
#ifdef QZ_HAVE_KEY_RESOLVER
    qorvan::install_key_resolver();
#endif
    auto cli = qorvan::build_cli();
    return qorvan::run_loop(*cli, std::cin);
}
