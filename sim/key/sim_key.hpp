// One simulated key: the key state shared by all its interfaces, its firmware (SELECT,
// vendor commands, issuer security domain, response chaining), its applets, and the
// file it is persisted to.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/card/applet.hpp"
#include "sim/fido/ctap2_authenticator.hpp"
#include "sim/fido/ctaphid_function.hpp"
#include "sim/state/fault.hpp"
#include "sim/state/profile.hpp"
#include "sim/state/sim_clock.hpp"

namespace qz::sim {

/// The APDU paths into the key; each has its own selected application.
enum class Channel { Ccid = 0, Hid = 1, Keyboard = 2 };

/// FIDO application states (80 E1 00 CB/DB).
namespace fido_state {
inline constexpr std::uint8_t OFF = 0, U2F = 1, FIDO2 = 2, FIDO2U2F = 3;
}

class StateFile;

/// A simulated key. Thread-safe: the CTAPHID worker, PC/SC callers and the keyboard
/// interface may reach it at the same time; APDUs are processed one at a time.
class SimKey : public KeyServices, public std::enable_shared_from_this<SimKey> {
public:
    /// Handles one CTAP2 request (command byte + CBOR) for the FIDO interface.
    using CborHandler = CtaphidFunction::CborHandler;

    /// A key of `profile` with factory state; persisted to `state_file` unless empty.
    SimKey(Profile profile, std::string state_file, std::shared_ptr<FaultInjector> faults,
           SimClock* clock);
    ~SimKey() override;
    SimKey(const SimKey&) = delete;
    SimKey& operator=(const SimKey&) = delete;

    /// Loads the key from `state_file`, or creates it there with `fallback` when the file
    /// does not exist or is empty, and holds the file (its folder open, a flock on the
    /// file itself; see StateFile) while the key lives. Throws std::runtime_error naming
    /// the file, and leaves it untouched, when the path is not a regular file (a symbolic
    /// link, FIFO or device is refused, not followed), cannot be read, does not read as a
    /// key state as a whole (field types included), or is served by another process.
    static std::shared_ptr<SimKey> open(const std::string& state_file, const Profile& fallback,
                                        std::shared_ptr<FaultInjector> faults, SimClock* clock);
    /// A key from state-file text (`name` in messages), persisted nowhere. Throws
    /// std::runtime_error as open() does for text that is not a key state.
    static std::shared_ptr<SimKey> from_text(const std::string& text, const std::string& name,
                                             std::shared_ptr<FaultInjector> faults,
                                             SimClock* clock);

    const Profile& profile() const { return profile_; }
    const std::string& state_file() const { return state_file_; }

    // ------------------------------------------------ bus view
    /// Interfaces the key shows now (hardware AND the interface switch).
    std::uint8_t shown_interfaces() const;
    /// The interface switch value (80 E1 FF 00), pending switches not included.
    std::uint8_t interface_mask() const;
    /// Changes on every (re-)enumeration: handles of an older generation are dead.
    std::uint64_t generation() const { return generation_; }
    /// False once the key was unplugged (or vanished).
    bool plugged() const { return plugged_; }
    /// Applies an interface switch whose answer has gone out: the key re-enumerates.
    void settle();
    /// Unplugs the key (its handles die, it leaves the bus).
    void unplug();
    /// Plugs it back in (fresh power-on; handles from before stay dead).
    void plug_in();

    // ------------------------------------------------ APDU paths
    /// One APDU with the current fault applied; nullopt when the key gives no answer.
    std::optional<Bytes> transmit(Channel ch, const Bytes& apdu);
    /// One APDU through the firmware, without faults; answer = data + SW1 SW2.
    Bytes process(Channel ch, const Bytes& apdu, std::size_t chunk = 0);
    /// A vendor command in a keyboard-interface feature report; answer = data + SW.
    Bytes keyboard_command(const Bytes& cmd);
    /// Card power-on (PC/SC connect or reset): volatile state of the smart-card path reset.
    void power_on_ccid();
    /// The answer to reset.
    const Bytes& atr() const { return profile_.atr; }
    /// The FIDO interface's CTAPHID function.
    CtaphidFunction& ctaphid() { return *ctaphid_; }
    /// True when the last MSG on the FIDO interface got no answer (mute or vanished key).
    bool hid_silent() const { return hid_silent_; }
    /// The host wrote to the FIDO interface: an answer is expected again.
    void hid_expect_answer() { hid_silent_ = false; }
    /// Replaces the CTAP2 handler behind CTAPHID CBOR (default: the key's authenticator).
    void set_cbor_handler(CborHandler h);
    /// One CTAP2 request to the key's authenticator as its FIDO interface passes it on:
    /// a change that cannot be saved answers CTAP1_ERR_OTHER and is undone.
    Bytes handle_cbor(const Bytes& request, HandlerContext& ctx);
    /// The key's CTAP2 authenticator; nullptr when the profile has no FIDO application.
    Ctap2Authenticator* authenticator() { return fido2_.get(); }

    // ------------------------------------------------ state
    std::uint8_t fido_state() const;
    /// On/off state of "otp", "piv", "openpgp" or "ndef" (1 on, 0 off).
    std::uint8_t app_state(const std::string& app) const;
    /// The hosted applet of that name, nullptr when the profile has none.
    Applet* applet(const std::string& name);
    /// The whole persistent state as written to the state file.
    nlohmann::json state_json() const;
    /// Whether the simulated user touches the key when asked (default: yes).
    void set_touch(bool approve);
    bool wait_for_touch() override { return touch_; }
    /// Writes the state file now (atomic, in the folder held since the key was opened:
    /// StateFile::replace).
    /// Inside an APDU the write happens when the APDU ends: a write that fails there makes
    /// the APDU answer 6581 (memory failure) with the state as it was before it. Throws
    /// std::runtime_error when the write fails outside an APDU.
    void save() override;

private:
    struct ChannelState {
        Applet* selected = nullptr;  ///< selected applet (nullptr: none, &isd_ for the ISD)
        Bytes pending;               ///< response data still to fetch with GET RESPONSE
    };
    class IssuerDomain;

    void build_applets();
    void make_authenticator(const nlohmann::json* state);
    void install_cbor_handler();
    void on_fido_change();
    void load_state(const nlohmann::json& j, bool with_authenticator);
    void restore_locked();
    void save_locked();
    Bytes process_locked(Channel ch, const Apdu& a, std::size_t chunk);
    Response command(Channel ch, const Apdu& a);
    Response dispatch(Channel ch, const Apdu& a);
    bool app_off(const Applet* a) const;
    Response select_by_name(Channel ch, const Apdu& a);
    Response state_command(Channel ch, const Apdu& a);
    Response interface_switch(const Apdu& a);
    Response identification(const Apdu& a);
    Bytes finish(ChannelState& cs, Response r, std::size_t max_piece);
    Bytes apply_fault(const Fault& f, Channel ch, const Bytes& apdu);
    void reset_channels();

    Profile profile_;
    std::string state_file_;
    std::shared_ptr<FaultInjector> faults_;
    SimClock* clock_;

    mutable std::recursive_mutex mu_;
    std::vector<std::unique_ptr<Applet>> applets_;
    std::unique_ptr<Applet> isd_;
    ChannelState channels_[3];
    std::uint8_t mask_ = iface::ALL;
    std::optional<std::uint8_t> pending_mask_;
    std::uint8_t fido_state_ = fido_state::FIDO2U2F;
    std::map<std::string, std::uint8_t> app_states_;
    nlohmann::json extra_ = nlohmann::json::object();  ///< state of parts kept elsewhere (fido2)
    std::atomic<std::uint64_t> generation_{1};
    std::atomic<bool> plugged_{true};
    std::atomic<bool> touch_{true};
    std::atomic<bool> hid_silent_{false};
    std::mt19937 rng_{0x51A7u};
    std::unique_ptr<CtaphidFunction> ctaphid_;
    std::unique_ptr<Ctap2Authenticator> fido2_;
    CborHandler cbor_;
    bool cbor_wrapper_ = false;                  ///< the key's own CBOR handler is installed
    std::unique_ptr<StateFile> file_;            ///< the held state file, nullptr without one
    nlohmann::json persisted_;                   ///< the state as last written (rollback target)
    bool in_command_ = false;                    ///< an APDU runs: saves wait for its end
    bool dirty_ = false;                         ///< the running APDU changed the persistent state
    std::atomic<bool> fido_save_failed_{false};  ///< the last CTAP2 change could not be saved
};

}  // namespace qz::sim
