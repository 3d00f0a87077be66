// The simulator's clock: real waits, or an "instant" mode for fast tests.
#pragma once

#include <atomic>
#include <cstdint>

#include "utils/platform/ports.hpp"

namespace qz::sim {

/// Clock twin. Real mode sleeps. Instant mode returns at once and advances a virtual
/// time instead, but still yields (1 ms of real sleep for waits of 100 ms or more) so a
/// thread that polls in a loop (the monitor, every 0.5 s) never spins.
class SimClock : public qz::port::Clock {
public:
    explicit SimClock(bool instant = false) : instant_(instant) {}
    void sleep_ms(unsigned ms) override;
    /// Milliseconds since an arbitrary start: virtual in instant mode, steady otherwise.
    std::uint64_t now_ms() const;
    void set_instant(bool on) { instant_ = on; }
    bool instant() const { return instant_; }

private:
    std::atomic<bool> instant_;
    std::atomic<std::uint64_t> virtual_ms_{0};
};

}  // namespace qz::sim
