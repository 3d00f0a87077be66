// Fuzzes the command-line path of the front end: a line goes through lower-casing,
// splitting and a command tree with every kind of option (help, usage errors, values,
// callbacks, the context object); the same bytes also go through the record notation,
// SW records, TLV parsing and the APDU trace rule.
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "qorvan/front/command_loop.hpp"
#include "qorvan/front/output.hpp"
#include "qorvan/front/record.hpp"
#include "qorvan/front/util.hpp"
#include "utils/platform/qz_logger.hpp"
#include "fuzz_support.hpp"

using namespace qorvan;

namespace {

/// A tree shaped like the back end's: `cli` with groups, commands and all option kinds.
std::unique_ptr<cli::Group> make_tree() {
    // The lock's shared-memory name carries the process id, so fuzzing processes running side by
    // side do not share one lock; the exit handler unlinks it.
    static const std::string lock_name = "/qz_fuzz_lock_" + std::to_string(::getpid());
    set_m_lock_settings(LockSettings{.shm_name = lock_name});
    std::atexit([] { ::shm_unlink(lock_name.c_str()); });
    auto root = make_cli_root();
    // Any attempt to resolve a key ends the command with cli::Exit, so no command in this tree
    // reaches a device.
    set_key_resolver_factory(
        [](const std::string&, cli::Context&) -> std::any { throw cli::Exit(); });
    auto& device = root->group("device", "Manage the key's interfaces.");
    device.command("list", "List things.", [](cli::Context&) { echo(SW::get_info(0x9000)); });
    device
        .command("send_apdu", "Send an APDU.",
                 [](cli::Context& ctx) {
                     // The required --cmd text comes back as text, as bytes and in its trace form,
                     // so the record notation and the APDU trace rule both see text chosen by the
                     // fuzzer.
                     const std::string cmd = ctx.value<std::string>("cmd");
                     Record rec = SW::get_info(0x6A82);
                     rec["DATA"] = Map{{"CMD", cmd},
                                       {"BYTES", Bytes(cmd.begin(), cmd.end())},
                                       {"TRACE", trace_command_line(std::string_view(cmd))}};
                     echo(rec);
                 })
        .option(
            {.short_name = "-c", .long_name = "--cmd", .help = "cmd of apdu", .required = true});
    device
        .command("set_transport", "Switch.",
                 [](cli::Context& ctx) {
                     // --support is parsed as an Integer with the default "112", so a value that
                     // is not a number goes through the conversion error path.
                     echo(Map{{"SW", "9000"}, {"DATA", ctx.value<std::int64_t>("support")}});
                 })
        .option({.short_name = "-s",
                 .long_name = "--support",
                 .help = "protocol switch. ",
                 .type = cli::Integer(),
                 .default_value = "112",
                 .show_default = true});
    for (const char* name : {"fido", "u2f", "otp", "ndef", "piv"}) {
        auto& g = root->group(name, "A key group.");
        // The group callback exits the context whenever the context object has no "dev" entry.
        g.callback = click_postpone_execution([](cli::Context& ctx) {
            if (!ctx.obj->contains("dev")) ctx.exit();
        });
        g.command("set_application", "Switch the application.",
                  [](cli::Context& ctx) { (void)(*ctx.obj)["dev"]; })
            .option({.short_name = "-s",
                     .long_name = "--state",
                     .type = UpperCaseChoice({"ON", "OFF"}),
                     .default_value = "ON",
                     .show_default = true});
        g.command("generate-key", "Generate a key.",
                  [](cli::Context& ctx) {
                      echo(Map{{"SW", "9000"},
                               {"INFO", Tuple{{ctx.value<std::int64_t>("algorithm"), None{}}}}});
                  })
            .option({.short_name = "-a",
                     .long_name = "--algorithm",
                     .type = EnumChoice({{"RSA2048", 7}, {"ECCP256", 17}}),
                     .default_value = "RSA2048"})
            .option({.short_name = "-k",
                     .long_name = "--management-key",
                     .callback = click_callback(
                         [](cli::Context&, const cli::Param&, const std::any& v) -> std::any {
                             // Any management key that is not exactly 48 characters long is
                             // refused with std::invalid_argument.
                             const auto s = std::any_cast<std::string>(v);
                             if (s.size() != 48) throw std::invalid_argument(s);
                             return s;
                         })})
            .option({.long_name = "--force", .is_flag = true})
            .argument({.name = "slot"});
    }
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qz::fuzz::seed_random(data, size);
    // The tree is built once per process, so the lock settings and the key resolver are set only
    // once.
    static const auto tree = make_tree();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string line = lower_line(text);
    // A line that lower-cases to "exit" is not run; for any other line the output is filtered and
    // the result dropped.
    if (line != "exit") {
        const std::string out = run_line(*tree, line);
        (void)filter_command_output(out);
    }
    // The same input bytes also go through the record notation.
    const Bytes bytes(data, data + size);
    (void)repr(
        Map{{"SW", SW::to_text(size)}, {"T", text}, {"B", bytes}, {"L", List{Tuple{{text}}}}});
    (void)repr(SW::get_info(size ? (static_cast<std::int64_t>(data[0]) << 8 | data[size - 1]) : 0));
    // Only TlvError and std::invalid_argument are expected from parse_list; any other error
    // escapes and is saved as a finding.
    try {
        for (const auto& t : Tlv::parse_list(bytes)) (void)t.str();
    } catch (const TlvError&) {
    } catch (const std::invalid_argument&) {}  // a value longer than a Tlv holds
    (void)trace_command_line(bytes);
    return 0;
}
