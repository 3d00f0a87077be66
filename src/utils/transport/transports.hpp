// What the users of the process-wide transports share: the guard that keeps the monitor
// thread's searches and releases away from a running command, and releasing both.
#pragma once

#include <mutex>

namespace qorvan {

/// Held by whoever uses the shared transports (a command's key from resolution to the
/// end of the invocation, the `device` commands, `monitor deviceinfo`) and by the
/// monitor thread around its searches and releases.
std::recursive_mutex& transport_mutex();

/// Forgets what both transports' last searches found (m_hid_obj and m_ccid_obj).
void release_transports();

}  // namespace qorvan
