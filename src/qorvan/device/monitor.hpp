// The `monitor` group's side of the monitor thread: the current thread object (created
// with the hooks that print its event records and take the cross-process lock around
// its bus listings), and starting and stopping it.
#pragma once

#include "utils/transport/monitor_win.hpp"

namespace qorvan {

/// The current monitor thread object (created, not started, on first use).
monitor_win_thread& current_monitor();
/// `monitor start`: stops the current thread, makes a new one current and starts it.
void start_monitor();
/// `monitor stop` and the end of the back end: asks the current thread to stop and
/// waits for it.
void stop_monitor();

}  // namespace qorvan
