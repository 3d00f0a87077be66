// The `monitor` command group: follow keys arriving and leaving, identify the attached key.
#include "qorvan/cli_parser.hpp"
#include "qorvan/command_loop.hpp"
#include "qorvan/groups.hpp"
#include "qorvan/output.hpp"
#include "qorvan/util.hpp"
#include "utils/monitor_win.hpp"

namespace qorvan {

void register_monitor_commands(cli::Group& group) {
    group.help = "Watch for keys and identify the attached key.";
    group.callback = click_postpone_execution([](cli::Context&) {});
    // "exit" and the end of input stop a running monitor: it never keeps the process alive.
    add_exit_hook(stop_monitor);
    group.command("start", "Start watching for keys arriving and leaving.", [](cli::Context&) { start_monitor(); });
    group.command("stop", "Stop watching for keys.", [](cli::Context&) { stop_monitor(); });
    group.command("deviceinfo", "Identify the attached key.", [](cli::Context&) {
        if (auto rec = current_monitor().deviceinfo()) echo(*rec);
    });
}

} // namespace qorvan
