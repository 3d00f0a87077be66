// In-process costs of the front end: printing a record, splitting a line, and running a
// parse-level line (help text, usage error, a small command) through a command tree.
#include <benchmark/benchmark.h>

#include "qorvan/front/command_loop.hpp"
#include "qorvan/front/output.hpp"
#include "qorvan/front/util.hpp"

using namespace qorvan;

namespace {

// Builds one record for repr to print: SW::get_info's record for 0x9000 plus a DATA map holding
// eight credential maps (strings, 16-byte IDs, alternating booleans), a tuple with None, and a
// text with non-ASCII bytes and an apostrophe.
Record typical_record() {
    Record rec = SW::get_info(0x9000);
    List creds;
    for (int i = 0; i < 8; ++i)
        creds.push_back(Map{{"NAME", "account-" + std::to_string(i) + "@example.com"},
                            {"TYPE", "TOTP"},
                            {"ID", Bytes(16, static_cast<std::uint8_t>(i))},
                            {"TOUCH", i % 2 == 0}});
    rec["DATA"] = Map{{"CREDS", creds}, {"INFO", Tuple{{3, None{}}}}, {"TEXT", "caf\xc3\xa9 it's"}};
    return rec;
}

void BM_RecordRepr(benchmark::State& state) {
    const Record rec = typical_record();
    for (auto _ : state) benchmark::DoNotOptimize(repr(rec));
}
BENCHMARK(BM_RecordRepr);

void BM_ShellSplit(benchmark::State& state) {
    // The line mixes a single-quoted word and a double-quoted word with an escaped quote inside,
    // so shell_split goes through both quoting rules.
    const std::string line = "piv generate-key 9a pub.pem -a eccp256 -p '123456' -k \"0102\\\"03\"";
    for (auto _ : state) benchmark::DoNotOptimize(shell_split(line));
}
BENCHMARK(BM_ShellSplit);

// The device group has two commands, and send_apdu requires -c/--cmd; the eight other groups are
// empty and only add entries for the help text.
std::unique_ptr<cli::Group> tree() {
    auto root = make_cli_root();
    auto& device = root->group("device", "Manage the key's interfaces and applications.");
    device.command("get_transport", "Get the key's interfaces.", [](cli::Context&) {});
    device
        .command("send_apdu", "Send an APDU to the key.",
                 [](cli::Context& ctx) {
                     echo(Map{{"SW", "9000"}, {"INFO", ctx.value<std::string>("cmd")}});
                 })
        .option(
            {.short_name = "-c", .long_name = "--cmd", .help = "cmd of apdu", .required = true});
    for (const char* g : {"fido", "u2f", "otp", "ndef", "piv", "monitor", "qr", "batch"})
        root->group(g, "A command group.");
    return root;
}

void BM_RunLine(benchmark::State& state, const char* line) {
    // Static, so the tree is built once, outside the timed loop, and shared by every capture
    // below.
    static const auto root = tree();
    for (auto _ : state) benchmark::DoNotOptimize(run_line(*root, line));
}
BENCHMARK_CAPTURE(BM_RunLine, empty_line_help, "");
// Leaves out the required --cmd option, so the parser reports a usage error.
BENCHMARK_CAPTURE(BM_RunLine, usage_error, "device send_apdu");
BENCHMARK_CAPTURE(BM_RunLine, unknown_command, "nope");
BENCHMARK_CAPTURE(BM_RunLine, command, "-d 7 device send_apdu -c 00a4040005a000000308");

}  // namespace
