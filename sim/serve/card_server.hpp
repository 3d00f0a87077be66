// The card side of the reader-driver link (sim/serve/ifd/card_link.hpp): listens on a UNIX socket
// and answers the driver's power-up, power-down and APDU frames from one simulated key.
// Used by qz-cardd (smart-card interface alone) and by qz-hidfs --card-socket (the same key
// also served as a hidraw-like node).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace qz::sim {

class SimKey;

/// Hooks of a card server loop.
struct CardServerHooks {
    /// The key to serve now; nullptr when it has vanished (the link then drops).
    std::function<std::shared_ptr<SimKey>()> key;
    /// Runs about every 200 ms while idle and before each frame (control lines); may be empty.
    std::function<void()> idle;
    /// Runs after a connection ended (e.g. bring a vanished key back); may be empty.
    std::function<void()> after_connection;
};

/// A listening UNIX stream socket at `path` (an old socket file there is replaced);
/// -1 with errno set on failure.
int listen_unix(const std::string& path);

/// Accepts and serves the driver's connections on `listen_fd`, one at a time, until `stop`
/// is set.
void serve_card_link(int listen_fd, const CardServerHooks& hooks, const std::atomic<bool>& stop);

}  // namespace qz::sim
