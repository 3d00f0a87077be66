// The PIV application of the simulated key (NIST SP 800-73-4 Part 2, plus the maker's
// instructions for key import, management-key change, reset and fingerprint policies).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>

#include "sim/card/applet.hpp"
#include "sim/card/piv_keys.hpp"
#include "sim/state/profile.hpp"

namespace qz::sim {

/// What the PIV application keeps across power cycles (the key's state file).
struct PivState {
    /// A PIN or PUK: salted SHA-256 of its 8-byte padded form and its retry counter.
    struct Secret {
        Bytes salt;     ///< 16 random bytes
        Bytes hash;     ///< SHA-256(salt || padded value)
        int tries = 0;  ///< tries left; 0 = blocked
        int max = 0;    ///< value the counter returns to after a success
    };
    /// A key pair in a slot with its policies.
    struct Key {
        piv::SlotKey key;             ///< the key pair
        std::uint8_t pin_policy = 0;  ///< 0 default, 1 never, 2 once, 3 always
        std::uint8_t bio_policy = 0;  ///< 0 default, 1 never, 2 always, 3 cached
    };
    Secret pin;                              ///< the PIV PIN (reference 80)
    Secret puk;                              ///< the PUK (reference 81)
    Bytes management_key;                    ///< 3DES key of reference 9B
    std::map<std::uint8_t, Key> keys;        ///< slot -> key
    std::map<std::uint32_t, Bytes> objects;  ///< object identifier -> content
    std::uint8_t cached_time = 0;            ///< seconds a fingerprint match is kept (CACHED)

    /// Factory state of these settings.
    static PivState factory(const PivSettings& settings);
    /// JSON form for the state file (private keys as PKCS#8 DER, PIN/PUK only hashed).
    nlohmann::json to_json() const;
    /// Reads to_json()'s form; throws std::exception for a malformed one.
    static PivState from_json(const nlohmann::json& j);
};

/// The PIV application: PIN/PUK with retry counters, management-key authentication,
/// key generation and import, signing, data objects, command chaining.
class PivApplet : public Applet {
public:
    /// A PIV application in its factory state.
    explicit PivApplet(PivSettings settings);
    /// A PIV application holding `state` (a reset still returns to the settings' factory state).
    PivApplet(PivSettings settings, PivState state);
    std::string name() const override { return "piv"; }
    Bytes aid() const override {
        return {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
    }
    Response select() override;
    Response process(const Apdu& apdu, KeyServices& key) override;
    nlohmann::json save() const override { return state_.to_json(); }
    void load(const nlohmann::json& state) override;
    void power_cycle() override;

private:
    /// A command chain being received (ISO 7816-4 §5.3.3).
    struct Chain {
        std::uint8_t ins = 0, p1 = 0, p2 = 0;  ///< header of the chained command
        Bytes data;                            ///< data received so far
    };
    /// Step of a management-key authentication in progress.
    enum class Pending { None, Witness, Challenge };

    Response dispatch(const Apdu& a, KeyServices& key);
    Response verify(const Apdu& a, KeyServices& key);
    Response change_reference(const Apdu& a, KeyServices& key);
    Response reset_retry(const Apdu& a, KeyServices& key);
    Response reset(const Apdu& a, KeyServices& key);
    Response general_authenticate(const Apdu& a, KeyServices& key);
    Response admin_authenticate(const Apdu& a, const std::map<std::uint8_t, Bytes>& t);
    Response key_operation(const Apdu& a, const std::map<std::uint8_t, Bytes>& t, KeyServices& key);
    Response generate(const Apdu& a, KeyServices& key);
    Response import_key(const Apdu& a, KeyServices& key);
    Response set_management_key(const Apdu& a, KeyServices& key);
    Response get_data(const Apdu& a);
    Response put_data(const Apdu& a, KeyServices& key);
    Response set_bio_policy(const Apdu& a, KeyServices& key);
    Response set_cached_time(const Apdu& a, KeyServices& key);
    Response has_fingerprint(const Apdu& a) const;
    /// The retry-counter answer of a failed comparison (63Cx), after counting it.
    std::uint16_t count_failure(PivState::Secret& s, KeyServices& key);
    bool pin_policy_met(std::uint8_t slot, const PivState::Key& k);
    bool bio_policy_met(const PivState::Key& k, KeyServices& key);
    void clear_session();

    PivSettings settings_;
    PivState state_;
    // Volatile: lost at every power-up / card reset.
    bool pin_verified_ = false;  ///< the PIN was verified in this session
    bool pin_fresh_ = false;     ///< ... and not yet used by a PIN-always key
    bool admin_ = false;         ///< the management key was authenticated
    Pending pending_ = Pending::None;
    Bytes pending_value_;  ///< witness or challenge of the step in progress
    std::optional<Chain> chain_;
    std::chrono::steady_clock::time_point bio_until_{};  ///< end of a cached fingerprint match
};

}  // namespace qz::sim
