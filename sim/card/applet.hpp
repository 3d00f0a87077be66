// The simulated key's card applications. The key routes every APDU (from its smart-card
// reader, from CTAPHID MSG on its FIDO interface) to the applet selected on that
// interface; each applet keeps its own persistent state as a JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qz::sim {

using Bytes = std::vector<std::uint8_t>;

/// A parsed command APDU (short or extended form, ISO 7816-4 §5.1).
struct Apdu {
    std::uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;  ///< header
    Bytes data;                                     ///< command data field (may be empty)
    int le = -1;                                    ///< expected length; -1 when absent
    bool extended = false;                          ///< extended-length form (ISO 7816-4 §5.1)
    /// Parses raw APDU bytes; nullopt when the bytes are not a well-formed APDU.
    static std::optional<Apdu> parse(const Bytes& raw);
};

/// A response APDU: data and status word.
struct Response {
    Bytes data;                 ///< response data
    std::uint16_t sw = 0x9000;  ///< status word
};

/// What the key offers its applets besides the APDU itself.
class KeyServices {
public:
    virtual ~KeyServices() = default;
    /// Waits for the simulated user's touch; false when it did not come (time-out/denied).
    virtual bool wait_for_touch() = 0;
    /// Persists the key state now (applets call it after a change).
    virtual void save() = 0;
};

/// One card application of the simulated key.
class Applet {
public:
    virtual ~Applet() = default;
    /// Short stable name, also the key of this applet's state in the state file ("otp", "piv"...).
    virtual std::string name() const = 0;
    /// The application identifier SELECT by name matches (prefix match on the AID given).
    virtual Bytes aid() const = 0;
    /// Called when the applet becomes selected on an interface; returns the SELECT answer.
    virtual Response select() { return {}; }
    /// Handles one APDU addressed to the selected applet.
    virtual Response process(const Apdu& apdu, KeyServices& key) = 0;
    /// Its persistent state.
    virtual nlohmann::json save() const = 0;
    /// Restores persistent state written by save() (or by an older release: absent fields
    /// keep their defaults). Throws std::exception naming the field for a malformed state
    /// (sim/state/state_json.hpp); the key then refuses the whole state file.
    virtual void load(const nlohmann::json& state) = 0;
    /// Power-on reset of volatile state (card reset, USB re-plug).
    virtual void power_cycle() {}
};

}  // namespace qz::sim
