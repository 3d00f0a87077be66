// The simulated key's CTAP2.1 authenticator (authenticatorGetInfo, ClientPIN with PIN/UV
// auth protocols one and two and token permissions, MakeCredential and GetAssertion with ES256
// and resident credentials, GetNextAssertion, Reset, Selection, CredentialManagement, and
// BioEnrollment with a simulated fingerprint sensor that also serves built-in UV). It is the CBOR handler of the key's
// CTAPHID function. Its Config comes from the key's profile; its State is what the key
// persists in its state file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/fido/ctaphid_function.hpp"

namespace qz::sim {

/// A CTAP2.1 authenticator with ES256 credentials and a client PIN; thread-safe.
class Ctap2Authenticator {
public:
    using Bytes = std::vector<std::uint8_t>;

    /// Fixed properties of the authenticator, from the key's profile.
    struct Config {
        /// getInfo versions (0x01).
        std::vector<std::string> versions{"FIDO_2_0", "FIDO_2_1"};
        /// getInfo extensions (0x02), reported only; requests' extensions are ignored.
        std::vector<std::string> extensions{};
        /// getInfo options (0x04) besides "clientPin", which follows whether a PIN is set.
        std::map<std::string, bool> options{{"rk", true},       {"up", true},
                                            {"plat", false},    {"pinUvAuthToken", true},
                                            {"credMgmt", true}, {"makeCredUvNotRqd", true}};
        /// Report the "clientPin" option and serve authenticatorClientPIN.
        bool client_pin = true;
        /// Serve CTAP1/U2F raw messages (handle_u2f); getInfo lists "U2F_V2" once served.
        bool u2f = true;
        /// PIN/UV auth protocols offered (0x06), in order of preference.
        std::vector<int> pin_uv_protocols{2, 1};
        /// Largest request accepted and reported as maxMsgSize (0x05), in bytes.
        std::size_t max_msg_size = 1200;
        /// AAGUID (0x03), 16 bytes.
        Bytes aaguid = Bytes(16, 0);
        /// Minimum PIN length in Unicode code points (0x0D).
        int min_pin_length = 4;
        /// PIN retries after a successful PIN entry (CTAP 2.1: 8).
        int pin_retries = 8;
        /// Wrong PINs in a row after which PIN_AUTH_BLOCKED holds until a power cycle.
        int max_consecutive_pin_failures = 3;
        /// authenticatorReset needs a touch.
        bool reset_requires_touch = true;
        /// authenticatorReset is allowed only this long after power-up (ms); 0: always.
        int reset_window_ms = 10000;
        /// The simulated user touches at once whenever the key asks; when false a touch
        /// comes only through touch() (tests and the simulator's UI).
        bool auto_touch = true;
        /// How long the key waits for a touch before USER_ACTION_TIMEOUT (ms).
        int touch_timeout_ms = 30000;
        /// Attestation: "self" (packed, signed with the credential key) or "basic" (packed,
        /// signed with a generated attestation key whose self-signed certificate is in x5c).
        std::string attestation = "self";
        /// How many resident credentials fit (remainingDiscoverableCredentials 0x14).
        std::size_t max_resident_credentials = 25;
        /// maxCredentialCountInList (0x07).
        int max_creds_in_list = 8;
        /// maxCredentialIdLength (0x08).
        int max_cred_id_length = 128;
        /// transports (0x09).
        std::vector<std::string> transports{"usb"};
        /// firmwareVersion (0x0E); absent when negative.
        std::int64_t firmware_version = 0x050403;
        /// How long a PIN/UV auth token stays usable after it was issued (ms).
        int token_lifetime_ms = 600000;
        /// How long getNextAssertion may follow getAssertion (ms).
        int next_assertion_timeout_ms = 30000;
        /// A fingerprint sensor: bioEnrollment (0x09; 0x40 with "FIDO_2_1_PRE") and built-in UV
        /// (getPinUvAuthTokenUsingUvWithPermissions, getUVRetries).
        bool fingerprint_sensor = false;
        /// fingerprintKind: 1 touch sensor, 2 swipe sensor.
        int fingerprint_kind = 1;
        /// maxCaptureSamplesRequiredForEnroll: good samples one enrollment takes.
        int samples_required = 4;
        /// How many fingerprint templates fit.
        std::size_t max_templates = 5;
        /// maxTemplateFriendlyName: longest template name, in bytes.
        std::size_t max_template_name = 64;
        /// uvRetries after a successful match (and the most a sample wait ever lasts, below).
        int uv_retries = 8;
        /// Longest wait for a finger (ms); a request's shorter time-out wins.
        int capture_timeout_ms = 30000;
        /// The simulated user gives a good, matching sample at once whenever the sensor asks;
        /// when false samples come only through present_finger().
        bool auto_finger = true;
        /// maxSerializedLargeBlobArray (0x0B): authenticatorLargeBlobs and the largeBlobKey
        /// extension are served when it is not 0 (CTAP 2.1 asks for at least 1024).
        std::size_t max_large_blob_array = 4096;
        /// authenticatorConfig (alwaysUv, setMinPINLength) is served ("authnrCfg").
        bool authenticator_config = true;
        /// maxRPIDsForSetMinPINLength (0x10): RP IDs setMinPINLength may name.
        int max_rpids_for_min_pin = 4;

        /// Reads a profile object; missing keys keep their defaults, bad values throw.
        static Config from_json(const nlohmann::json& j);
        nlohmann::json to_json() const;
    };

    /// A discoverable credential. Its private key is recovered from its ID, so the store
    /// holds no key material of its own.
    struct ResidentCredential {
        Bytes id;                   ///< credential ID (wrapped key, see the .cpp)
        std::string rp_id;          ///< relying party ID
        std::string rp_name;        ///< relying party name, empty when not given
        Bytes user_id;              ///< user handle
        std::string user_name;      ///< user name, empty when not given
        std::string display_name;   ///< user display name, empty when not given
        std::uint64_t created = 0;  ///< creation order, newest highest
        Bytes large_blob_key;       ///< 32-byte largeBlobKey, empty when none was asked for
    };

    /// An enrolled fingerprint.
    struct Template {
        Bytes id;          ///< templateId
        std::string name;  ///< templateFriendlyName, empty when none was given
    };

    /// Persistent state of the authenticator (the key saves it in its state file).
    struct State {
        std::optional<Bytes> pin_hash;     ///< LEFT(SHA-256(PIN), 16); absent: no PIN
        int pin_retries = 8;               ///< PIN retries left
        int pin_consecutive_failures = 0;  ///< wrong PINs since power-up (reset by power_cycle)
        bool force_pin_change = false;     ///< the PIN must be changed before use
        std::vector<ResidentCredential> credentials;  ///< discoverable credentials
        std::uint32_t sign_count = 0;                 ///< global signature counter
        std::uint64_t next_created = 1;               ///< creation stamp of the next credential
        Bytes wrapping_key;                           ///< 32-byte secret wrapping credential keys
        Bytes attestation_key;               ///< P-256 scalar of the "basic" attestation key
        Bytes attestation_cert;              ///< its self-signed certificate (DER)
        std::vector<Template> templates;     ///< enrolled fingerprints
        int uv_retries = 8;                  ///< built-in UV attempts left (capped by Config)
        std::uint32_t next_template_id = 1;  ///< number of the next template ID
        Bytes large_blob_array;  ///< serialized large-blob array; empty: the initial one
        bool always_uv = false;  ///< alwaysUv set through authenticatorConfig
        int min_pin_length =
            0;  ///< minimum PIN length set through authenticatorConfig; 0: the profile's
        std::vector<std::string> min_pin_length_rpids;  ///< RP IDs that may read minPinLength
        int pin_length = 0;  ///< code points of the current PIN; 0: unknown (older state files)

        nlohmann::json to_json() const;
        /// Missing keys keep their defaults; malformed values throw.
        static State from_json(const nlohmann::json& j);
    };

    /// A factory-fresh authenticator (no PIN, no credentials, new secrets).
    explicit Ctap2Authenticator(Config config);
    Ctap2Authenticator(Config config, State state);
    ~Ctap2Authenticator();
    Ctap2Authenticator(const Ctap2Authenticator&) = delete;
    Ctap2Authenticator& operator=(const Ctap2Authenticator&) = delete;

    /// Handles one CTAP2 request (command byte + CBOR); returns status byte + CBOR.
    Bytes handle(const Bytes& request, HandlerContext& ctx);
    /// Same, for callers without a CTAPHID transaction (never cancelled).
    Bytes handle(const Bytes& request);
    /// Installs this authenticator as the CBOR handler of `fn`.
    void attach(CtaphidFunction& fn);
    /// Handles one CTAP1/U2F request APDU (VERSION, REGISTER, AUTHENTICATE, SELECT of the FIDO
    /// application; sim/fido/ctap1_u2f.cpp); returns response data followed by SW1 SW2. Never
    /// waits: a request that needs the user's presence answers 6985 until a touch has come.
    /// With Config::u2f off only SELECT is answered (6D00 otherwise).
    Bytes handle_u2f(const Bytes& apdu);
    /// Marks CTAP1/U2F as served by whoever passes it the key's U2F messages, so getInfo
    /// lists "U2F_V2"; false (and nothing marked) when Config::u2f is off.
    bool serve_u2f();
    /// Installs handle_u2f as the CTAPHID MSG handler of `fn`, and serve_u2f().
    void attach_u2f(CtaphidFunction& fn);

    /// Power-up: clears the consecutive-failure counter, tokens and key agreement key,
    /// and opens the reset window.
    void power_cycle();
    /// A copy of the persistent state.
    State state() const;
    nlohmann::json state_json() const;
    const Config& config() const { return config_; }
    /// Called (outside any lock) after every change of the persistent state.
    void set_on_change(std::function<void()> callback);

    /// The simulated user touches the key: satisfies the current (or the next) wait.
    void touch();
    /// True while a request waits for a touch.
    bool waiting_for_touch() const;
    /// Switches automatic touches on or off at run time.
    void set_auto_touch(bool on);

    /// One fingerprint sample the simulated user gives the sensor.
    struct FingerSample {
        std::uint8_t feedback = 0;  ///< lastEnrollSampleStatus (CTAP 2.1 §6.7); 0 is FP_GOOD
        bool matches = true;        ///< for built-in UV: the finger matches an enrolled one

        /// "good" (or "match"), "nomatch", a status name ("fp_too_fast", "too_fast",
        /// "no_user_activity"...) or its number ("5", "0x05"); nullopt for anything else.
        static std::optional<FingerSample> parse(const std::string& word);
    };
    /// Queues a sample: the sensor's current (or next) wait takes it.
    void present_finger(FingerSample sample);
    /// Switches automatic good samples on or off at run time.
    void set_auto_finger(bool on);
    /// True while a request waits for a finger on the sensor.
    bool waiting_for_finger() const;

    /// The internals, shared by the files of the command families (ctap2_impl.hpp).
    struct Impl;

private:
    Config config_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qz::sim
