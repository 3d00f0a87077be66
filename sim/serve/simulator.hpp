// The simulator: the keys on a simulated bus, hot-plug, fault injection, the control
// channel, and the in-process twins of the platform ports that reach the keys.
//
// Control channel (for transcript tests of the built binary): with QZ_SIM_CONTROL=<path>
// the simulator creates a FIFO at <path> (unless one is there) and reads it, without
// blocking, at the start of every port call, so a line written to the FIFO before a
// command line is written to the back end's input takes effect before that command
// touches the bus. One command per line:
//   plug <profile>          plug a new key of that profile (full, xr3, xr5, native, ccid)
//   unplug [n]              unplug key n (0 = first plugged; default: the last one)
//   replug                  plug the most recently unplugged key back in (its state kept)
//   fault <mode> [args]     mute | garbage | 61xx [xx] | 6cxx | slow [ms] | short |
//                           vanish | chain [n], each optionally with count=N
//   fault none              answers are normal again
//   touch yes|no            whether the simulated user touches the key when asked
//   finger auto|manual|SAMPLE...  fingerprint sensor: good samples whenever asked (auto), or
//                           only the queued ones; each SAMPLE is good, nomatch or a
//                           lastEnrollSampleStatus name or number (too_fast, 0x05, ...)
// Control lines are at most 4096 bytes; a longer one is dropped whole. The FIFO must be
// the user's own and writable by nobody else (it is created 0600 when missing). Errors in
// control lines are reported on standard error ("qz-sim: ...") and in the debug trace,
// never in a command's answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/state/fault.hpp"
#include "sim/state/profile.hpp"
#include "sim/state/report.hpp"
#include "sim/state/sim_clock.hpp"
#include "sim/key/sim_key.hpp"
#include "utils/platform/ports.hpp"

namespace qzfido2::hid {
class Backend;
}

namespace qz::sim {

/// A simulated USB bus with any number of keys, and the port twins reaching them.
class Simulator {
public:
    /// `instant_clock`: waits of the clock twin return at once (virtual time).
    explicit Simulator(bool instant_clock = false);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    /// Plugs a new key of `profile` (persisted to `state_file` unless empty).
    std::shared_ptr<SimKey> plug(const Profile& profile, const std::string& state_file = "");
    /// Plugs a new key of the built-in profile of that name.
    std::shared_ptr<SimKey> plug(const std::string& profile_name);
    /// Plugs an existing key (again); its handles from before stay dead.
    void plug(const std::shared_ptr<SimKey>& key);
    /// Unplugs key `index` (plug order among plugged keys); false when there is none.
    bool unplug(std::size_t index);
    /// Plugs the most recently unplugged key back; false when there is none.
    bool replug();
    /// The plugged keys in plug order.
    std::vector<std::shared_ptr<SimKey>> keys();
    /// Plugged key `index`, nullptr when there is none.
    std::shared_ptr<SimKey> key(std::size_t index);

    void set_fault(const Fault& f) { faults_->set(f); }
    Fault fault() const { return faults_->get(); }
    SimClock& clock() { return clock_; }

    /// The twins of the ports (valid while the simulator lives).
    qz::port::Platform platform();
    /// The FIDO2 library's HID backend reaching the keys' FIDO interfaces
    /// (install it with qzfido2::hid::set_backend).
    std::shared_ptr<qzfido2::hid::Backend> fido_backend();

    /// Runs one control line; returns the empty text, or what was wrong with it.
    std::string control(const std::string& line);
    /// Reads control lines from the FIFO at `path` (created 0600 when missing). Throws
    /// std::runtime_error when the path is anything but a FIFO owned by this user that
    /// nobody else may write to (a link is refused, not followed).
    void set_control_path(const std::string& path);
    /// Runs the control lines waiting in the FIFO, if any (called by every port twin).
    void poll_control();
    /// Takes bytes of the control stream: runs each complete line; a line longer than
    /// kMaxControlLine is dropped whole, with a report.
    void feed_control(const char* data, std::size_t n);
    /// Where reports about control lines go (default: standard error and the trace).
    void set_reporter(std::function<void(const std::string&)> reporter);

    /// Longest control line taken, in bytes (line end not counted).
    static constexpr std::size_t kMaxControlLine = 4096;

    /// The PC/SC reader name of a plugged key ("QZ Key FIDO CCID 00 00").
    std::string reader_name(const std::shared_ptr<SimKey>& key);
    /// Stable small number of a key on this bus (part of its HID paths).
    std::uint32_t key_number(const std::shared_ptr<SimKey>& key);

private:
    std::recursive_mutex mu_;
    SimClock clock_;
    std::shared_ptr<FaultInjector> faults_ = std::make_shared<FaultInjector>();
    std::vector<std::shared_ptr<SimKey>> keys_;
    std::vector<std::shared_ptr<SimKey>> gone_;
    std::map<const SimKey*, std::uint32_t> numbers_;
    std::map<const SimKey*, unsigned> reader_slots_;
    std::uint32_t next_number_ = 0;
    int control_fd_ = -1;
    std::string control_buf_;        ///< the control line read so far
    bool control_skipping_ = false;  ///< dropping the rest of an overlong line
    std::function<void(const std::string&)> reporter_ = [](const std::string& t) { report(t); };
    std::unique_ptr<qz::port::HidPort> hid_;
    std::unique_ptr<qz::port::UsbPort> usb_;
    std::unique_ptr<qz::port::PcscPort> pcsc_;
};

}  // namespace qz::sim
