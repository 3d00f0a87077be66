// Clock twin.
#include "sim/state/sim_clock.hpp"

#include <chrono>
#include <thread>

namespace qz::sim {

void SimClock::sleep_ms(unsigned ms) {
    if (!instant_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    // Virtual time advances by the whole request; only waits of 100 ms or more also sleep 1 ms of
    // real time, and shorter ones return at once.
    virtual_ms_ += ms;
    if (ms >= 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::uint64_t SimClock::now_ms() const {
    if (instant_) return virtual_ms_;
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace qz::sim
