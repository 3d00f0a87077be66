// qorvan-backend: reads one command line at a time on standard input and prints each
// command's result record on standard output, until "exit" or the end of input.
//
//   qorvan-backend [--simulate [STATE-FILE]] [--json] | --help | --version
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include <unistd.h>

#include "qorvan/front/command_loop.hpp"
#include "qorvan/front/output.hpp"
#include "sim/serve/in_process.hpp"
#include "utils/platform/ports.hpp"
#include "utils/platform/qz_logger.hpp"
#if __has_include("qorvan/keys/key_commands.hpp")
#include "qorvan/keys/key_commands.hpp"
#define QZ_HAVE_KEY_RESOLVER 1
#endif

namespace {

/// Start-up options of the process (not part of the command tree).
struct StartOptions {
    bool simulate = false;   ///< use the simulated key
    std::string state_file;  ///< simulated key state; empty: default profile in memory
    bool json = false;       ///< print each record as one JSON object
};

constexpr const char* kUsage =
    "usage: qorvan-backend [--simulate [STATE-FILE]] [--json] | --help | --version\n";

/// The text of --help: usage, start-up options, the standard input/output contract and
/// where the debug trace goes.
void print_help(std::ostream& out) {
    out << kUsage
        << "\n"
           "Manages the maker's USB security keys for a controlling application: reads one\n"
           "command line at a time on standard input and answers each on standard output with\n"
           "its result record and an empty line, until the line \"exit\" or the end of input.\n"
           "Type \"-h\" as a command line for the command tree.\n"
           "\n"
           "Start-up options:\n"
           "  --simulate [STATE-FILE]  run on the simulated key instead of real keys; its state\n"
           "                           is kept in STATE-FILE (created when absent)\n"
           "  --json                   print each result record as one JSON object (same keys\n"
           "                           and values; bytes as hex text, tuples as arrays)\n"
           "  --help                   show this text and exit\n"
           "  --version                show the version and exit\n"
           "\n"
           "Debug trace: /tmp/Config.ini with [system] debug = true (a regular file owned by\n"
           "the user) writes a trace of the key exchanges to /tmp/QZ_Log.txt (mode 0600);\n"
           "command data other than SELECT never appears in it.\n";
}

/// What the start-up options ask for.
enum class StartAction { Run, Exit, UsageError };

/// Parses the process arguments: --help and --version print and ask to exit; an unknown
/// argument prints the usage on standard error.
StartAction parse_start_options(int argc, char** argv, StartOptions& opts) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--simulate") == 0) {
            opts.simulate = true;
            if (i + 1 < argc && argv[i + 1][0] != '-') opts.state_file = argv[++i];
            continue;
        }
        if (std::strcmp(argv[i], "--json") == 0) {
            opts.json = true;
            continue;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            print_help(std::cout);
            return StartAction::Exit;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "qorvan-backend " << QZ_VERSION << "\n";
            return StartAction::Exit;
        }
        std::cerr << kUsage << "qorvan-backend: unknown argument: " << argv[i] << "\n";
        return StartAction::UsageError;
    }
    return StartAction::Run;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, SIG_IGN);  // console interrupts must not end the back end
    StartOptions opts;
    switch (parse_start_options(argc, argv, opts)) {
    case StartAction::Exit: return 0;
    case StartAction::UsageError: return 2;
    case StartAction::Run: break;
    }
    if (opts.simulate) {
        try {
            qz::port::set_platform(qz::sim::start_in_process(opts.state_file));
        } catch (const std::exception& e) {
            // A key state that cannot be served safely ends the start-up; the file is kept.
            std::cerr << "qorvan-backend: " << e.what() << "\n";
            return 1;
        }
    }
    qorvan::set_json_records(opts.json);
    qorvan::load_config();
#ifdef QZ_HAVE_KEY_RESOLVER
    qorvan::install_key_resolver();
#endif
    auto cli = qorvan::build_cli();
    // A person at a terminal gets one sign of life, on the error stream: the record stream
    // of a controlling application (a pipe) stays as it is.
    if (isatty(STDIN_FILENO)) std::cerr << "ready; -h lists the commands" << std::endl;
    return qorvan::run_loop(*cli, std::cin);
}
