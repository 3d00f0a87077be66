// The `monitor` command group: follow keys arriving and leaving, identify the attached key.
#include "qorvan/device/monitor.hpp"

#include <memory>

#include "qorvan/front/cli_parser.hpp"
#include "qorvan/front/command_loop.hpp"
#include "qorvan/front/groups.hpp"
#include "qorvan/device/identify.hpp"
#include "qorvan/front/output.hpp"
#include "qorvan/front/util.hpp"
#include "utils/platform/ports.hpp"
#include "utils/transport/qz_ccid.hpp"
#include "utils/transport/qz_hid.hpp"
#include "utils/transport/transports.hpp"

namespace qorvan {
namespace {

/// The record of a monitor event.
Record event_record(MonitorEvent e) {
    switch (e) {
    case MonitorEvent::ARRIVED: return SW::get_info(SW::ERR_DEVICE_SUCCESS);
    case MonitorEvent::LEFT: return SW::get_info(SW::ERR_DEVICE_NONE);
    case MonitorEvent::SEVERAL: break;
    }
    return SW::get_info(SW::ERR_DEVICE_MULTIPLE);
}

/// The doors the monitor thread reports and locks through.
MonitorHooks monitor_hooks() {
    MonitorHooks hooks;
    hooks.report = [](MonitorEvent e) { echo(event_record(e)); };
    hooks.under_lock = [](const std::function<void()>& listing) {
        m_lock().acquire();
        struct Release {
            ~Release() { m_lock().release(); }
        } release;
        listing();
    };
    return hooks;
}

std::unique_ptr<monitor_win_thread>& current_slot() {
    // The transports, the lock and the ports outlive the monitor: construct them first.
    m_lock();
    m_hid_obj();
    m_ccid_obj();
    transport_mutex();
    qz::port::platform();
    static std::unique_ptr<monitor_win_thread> slot =
        std::make_unique<monitor_win_thread>(monitor_hooks());
    return slot;
}

}  // namespace

monitor_win_thread& current_monitor() { return *current_slot(); }

void start_monitor() {
    auto& slot = current_slot();
    slot->stop();
    slot->join();
    auto next = std::make_unique<monitor_win_thread>(monitor_hooks());
    next->start();
    slot = std::move(next);
}

void stop_monitor() {
    auto& slot = current_slot();
    slot->stop();
    slot->join();
}

void register_monitor_commands(cli::Group& group) {
    group.help = "Watch for keys and identify the attached key.";
    group.callback = click_postpone_execution([](cli::Context&) {});
    // "exit" and the end of input stop a running monitor: it never keeps the process alive.
    add_exit_hook(stop_monitor);
    group.command("start", "Start watching for keys arriving and leaving.",
                  [](cli::Context&) { start_monitor(); });
    group.command("stop", "Stop watching for keys.", [](cli::Context&) { stop_monitor(); });
    group.command("deviceinfo", "Identify the attached key.", [](cli::Context&) {
        if (auto rec = identify_key(current_monitor())) echo(*rec);
    });
}

}  // namespace qorvan
