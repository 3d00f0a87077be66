// Fault injection: how the simulated key misbehaves on the APDUs it receives.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace qz::sim {

/// One fault and how long it lasts.
struct Fault {
    /// What goes wrong with an APDU's answer.
    enum class Mode {
        None,         ///< normal answers
        Mute,         ///< no answer at all
        Garbage,      ///< random bytes instead of the answer
        MoreData,     ///< 61xx to everything, GET RESPONSE included (forever)
        WrongLength,  ///< 6Cxx (xx = the right length) unless Le is exactly right
        Slow,         ///< the answer comes after `arg` milliseconds
        Short,        ///< only the first byte of the answer (shorter than a status word)
        Vanish,       ///< the key is unplugged while the command runs
        Chain,        ///< answers longer than `arg` bytes come in pieces (61xx, GET RESPONSE)
    };
    Mode mode = Mode::None;  ///< the fault
    int arg = 0;             ///< Slow: delay in ms; MoreData: xx; Chain: piece size
    int count = -1;          ///< APDUs it affects before it clears itself; -1: until cleared
};

/// Parses "none", "mute", "garbage", "61xx [xx]", "6cxx", "slow [ms]", "short",
/// "vanish", "chain [n]", each optionally followed by "count=N". Throws
/// std::invalid_argument for anything else.
Fault parse_fault(const std::string& text);
/// The text form parse_fault() reads.
std::string fault_name(Fault::Mode mode);

/// The fault currently set; shared by the keys of one simulator. Thread-safe.
class FaultInjector {
public:
    void set(const Fault& f);
    Fault get() const;
    /// The fault to apply to the next APDU (consuming one of its count), if any.
    std::optional<Fault> take();

private:
    mutable std::mutex mu_;
    Fault fault_;
};

}  // namespace qz::sim
