// Internals of the simulated key's CTAP2 authenticator, shared by the files of its command
// families: status and command codes, the crypto and CBOR helpers, the PIN/UV auth
// protocols, and Impl, the one state every command family works on.
//   ctap2_authenticator.cpp   public face, dispatch, power-up, touch
//   ctap2_state.cpp           Config and State to and from JSON (the state file)
//   ctap2_support.cpp         crypto, CBOR access, PIN/UV auth protocols
//   ctap2_info.cpp            authenticatorGetInfo, authenticatorReset, authenticatorSelection
//   ctap2_client_pin.cpp      authenticatorClientPIN and PIN/UV auth token checks
//   ctap2_credentials.cpp     authenticatorMakeCredential, GetAssertion, GetNextAssertion
//   ctap2_credman.cpp         authenticatorCredentialManagement
//   ctap2_large_blobs.cpp     authenticatorLargeBlobs
//   ctap2_config.cpp          authenticatorConfig, the settings it changes
//   ctap2_bio.cpp             authenticatorBioEnrollment, the simulated fingerprint sensor
//   ctap1_u2f.cpp             CTAP1/U2F VERSION, REGISTER, AUTHENTICATE
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "qzfido2/cbor.hpp"
#include "utils/codec/hex.hpp"
#include "sim/fido/ctap2_authenticator.hpp"
#include "utils/platform/crypto.hpp"
#include "utils/platform/openssl_ptr.hpp"

namespace qz::sim {
namespace ctap2 {

namespace cbor = qzfido2::cbor;
using Bytes = Ctap2Authenticator::Bytes;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------------ status codes (CTAP 2.1 §8.2)

enum : std::uint8_t {
    OK = 0x00,
    INVALID_COMMAND = 0x01,
    INVALID_PARAMETER = 0x02,
    INVALID_LENGTH = 0x03,
    INVALID_SEQ = 0x04,
    CBOR_UNEXPECTED_TYPE = 0x11,
    INVALID_CBOR = 0x12,
    MISSING_PARAMETER = 0x14,
    FP_DATABASE_FULL = 0x17,
    LARGE_BLOB_STORAGE_FULL = 0x18,
    CREDENTIAL_EXCLUDED = 0x19,
    UNSUPPORTED_ALGORITHM = 0x26,
    KEY_STORE_FULL = 0x28,
    UNSUPPORTED_OPTION = 0x2B,
    INVALID_OPTION = 0x2C,
    KEEPALIVE_CANCEL = 0x2D,
    NO_CREDENTIALS = 0x2E,
    USER_ACTION_TIMEOUT = 0x2F,
    NOT_ALLOWED = 0x30,
    PIN_INVALID = 0x31,
    PIN_BLOCKED = 0x32,
    PIN_AUTH_INVALID = 0x33,
    PIN_AUTH_BLOCKED = 0x34,
    PIN_NOT_SET = 0x35,
    PUAT_REQUIRED = 0x36,
    PIN_POLICY_VIOLATION = 0x37,
    REQUEST_TOO_LARGE = 0x39,
    UV_BLOCKED = 0x3C,
    INTEGRITY_FAILURE = 0x3D,
    INVALID_SUBCOMMAND = 0x3E,
    UV_INVALID = 0x3F,
    UNAUTHORIZED_PERMISSION = 0x40,
    ERR_OTHER = 0x7F,
};

/// Ends a command with a CTAP status code.
struct CtapStatus {
    std::uint8_t code;
};

[[noreturn]] inline void fail(std::uint8_t code) { throw CtapStatus{code}; }

enum : std::uint8_t {
    CMD_MAKE_CREDENTIAL = 0x01,
    CMD_GET_ASSERTION = 0x02,
    CMD_GET_INFO = 0x04,
    CMD_CLIENT_PIN = 0x06,
    CMD_RESET = 0x07,
    CMD_GET_NEXT_ASSERTION = 0x08,
    CMD_BIO_ENROLLMENT = 0x09,
    CMD_CREDENTIAL_MANAGEMENT = 0x0A,
    CMD_SELECTION = 0x0B,
    CMD_LARGE_BLOBS = 0x0C,
    CMD_CONFIG = 0x0D,
    // Prototypes of CTAP 2.1 (versions "FIDO_2_1_PRE").
    CMD_BIO_ENROLLMENT_PRE = 0x40,
    CMD_CREDENTIAL_MANAGEMENT_PRE = 0x41,
};

// Permissions of a PIN/UV auth token (CTAP 2.1 §6.5.5.7).
enum : std::uint32_t {
    PERM_MC = 0x01,
    PERM_GA = 0x02,
    PERM_CM = 0x04,
    PERM_BE = 0x08,
    PERM_LBW = 0x10,
    PERM_ACFG = 0x20
};

// ------------------------------------------------------------------ OpenSSL helpers

/// An owned EVP_PKEY.
using Pkey = qorvan::PKey;

Bytes random_bytes(std::size_t n);
using qorvan::sha256;
Bytes hmac_sha256(const std::uint8_t* key, std::size_t key_len, const Bytes& data);
Bytes hkdf_sha256(const Bytes& ikm, const Bytes& salt, const std::string& info, std::size_t n);
/// AES-256-CBC without padding; the input must be a multiple of 16 bytes.
Bytes aes_cbc(bool encrypt, const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* in,
              std::size_t len);
/// AES-256-GCM; on decryption returns nullopt when the tag does not verify.
std::optional<Bytes> aes_gcm(bool encrypt, const Bytes& key, const std::uint8_t* nonce,
                             const Bytes& aad, const std::uint8_t* in, std::size_t len,
                             std::uint8_t* tag);
Pkey p256_generate();
Bytes p256_scalar(EVP_PKEY* key);
/// The uncompressed public point 0x04 | x | y.
Bytes p256_point(EVP_PKEY* key);
/// A P-256 key from its 32-byte private scalar.
Pkey p256_from_scalar(const Bytes& scalar);
/// A peer's public key from its coordinates; nullptr when the point is not on the curve.
Pkey p256_from_xy(const Bytes& x, const Bytes& y);
/// ECDH on P-256: the x-coordinate of the shared point (32 bytes).
Bytes ecdh(EVP_PKEY* own, EVP_PKEY* peer);
/// ECDSA with SHA-256; DER-encoded signature.
Bytes es256_sign(EVP_PKEY* key, const Bytes& message);
/// A self-signed certificate for a packed "basic" attestation key (WebAuthn §8.2.1).
Bytes self_signed_attestation_cert(EVP_PKEY* key, const Bytes& aaguid);

// ------------------------------------------------------------------ small helpers

Bytes concat(Bytes a, const Bytes& b);
bool equal_ct(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
/// Lower-case hexadecimal text, as the state file holds bytes.
inline std::string hex_encode(const Bytes& b) {
    return qorvan::hex::encode(b, qorvan::hex::Case::lower);
}
/// Number of Unicode code points in UTF-8 text (continuation bytes not counted).
std::size_t code_points(const Bytes& utf8);
/// The COSE_Key of an ES256 public point.
cbor::Value cose_es256(const Bytes& point);
Bytes be32(std::uint32_t v);

// Typed parameter access; a value of the wrong CBOR type is CBOR_UNEXPECTED_TYPE.
const cbor::Value* param(const cbor::Value& map, int key);
/// The parameter, or MISSING_PARAMETER.
const cbor::Value& required(const cbor::Value& map, int key);
const Bytes& as_bytes(const cbor::Value& v);
const std::string& as_text(const cbor::Value& v);
std::int64_t as_int(const cbor::Value& v);
const cbor::Map& as_map(const cbor::Value& v);
const cbor::Array& as_array(const cbor::Value& v);
std::string text_or_empty(const cbor::Value& map, const char* key);
/// Reads an options map ({"up": bool, ...}); each listed key is set when present.
std::map<std::string, bool> read_options(const cbor::Value* v);
/// Status OK followed by the CBOR encoding of `v`.
Bytes answer(const cbor::Value& v);

// ------------------------------------------------------------------ PIN/UV auth protocols

/// The authenticator side of PIN/UV auth protocols one and two (CTAP 2.1 §6.5.6, §6.5.7).
struct PinProtocol {
    int version;

    Bytes kdf(const Bytes& z) const;
    /// Decrypts with the shared secret; nullopt for a malformed ciphertext.
    std::optional<Bytes> decrypt(const Bytes& secret, const Bytes& ct) const;
    Bytes encrypt(const Bytes& secret, const Bytes& pt) const;
    /// Checks pinUvAuthParam over `message` with a shared secret or a token.
    bool verify(const Bytes& key, const Bytes& message, const Bytes& signature) const;
};

}  // namespace ctap2

namespace cbor = qzfido2::cbor;

/// Everything behind the public face: state, volatile power-up state and the commands.
struct Ctap2Authenticator::Impl {
    using Clock = ctap2::Clock;
    using PinProtocol = ctap2::PinProtocol;
    using Pkey = ctap2::Pkey;
    /// A credential found for a request: its ID, private key and (if discoverable) entry.
    struct Found {
        Bytes id;
        Bytes scalar;
        const ResidentCredential* resident = nullptr;
    };
    /// What getNextAssertion continues with.
    struct NextAssertion {
        std::vector<Found> remaining;
        Bytes rp_id_hash, client_data_hash;
        std::uint8_t flags = 0;
        bool uv = false;
        bool large_blob_key = false;  ///< the largeBlobKey extension was asked for
        Clock::time_point deadline;
    };
    /// Where an RP or credential enumeration of credentialManagement stands.
    struct Enumeration {
        enum Kind { RPS, CREDENTIALS } kind;
        std::vector<std::string> rp_ids;  ///< RPS: the RP IDs, in order
        std::size_t position = 0;         ///< index of the next answer
        std::vector<Bytes> ids;           ///< CREDENTIALS: the credential IDs, in order
    };
    /// A fingerprint enrollment in progress.
    struct Enrollment {
        Bytes id;       ///< the template ID it will get
        int remaining;  ///< good samples still needed
    };

    const Config& config;
    State state;
    mutable std::mutex mu;
    bool dirty = false;
    std::function<void()> on_change;

    // Volatile, renewed at power-up.
    Pkey key_agreement;
    Bytes token;
    std::uint32_t token_permissions = 0;
    std::optional<std::string> token_rp_id;
    Clock::time_point token_expiry{};
    Clock::time_point power_up;
    std::optional<NextAssertion> next;
    std::optional<Enumeration> enumeration;  ///< dropped by any other command
    std::optional<Enrollment> enrollment;
    /// A large-blob array being written: the fragments so far and the announced length.
    struct PendingBlob {
        Bytes data;
        std::size_t expected = 0;
    };
    std::optional<PendingBlob> pending_blob;

    // Touch of the simulated user.
    mutable std::mutex touch_mu;
    std::condition_variable touch_cv;
    bool touch_pending = false;
    bool touch_waiting = false;
    std::atomic<bool> auto_touch;
    // Fingers of the simulated user (under touch_mu, like the touch).
    std::deque<FingerSample> fingers;
    bool finger_waiting = false;
    std::atomic<bool> auto_finger;
    std::atomic<bool> u2f_served{false};  ///< U2F messages reach handle_u2f: "U2F_V2" listed

    Impl(const Config& c, State s);

    // ------------------------------------------------------------ power-up, touch and dispatch

    void power_cycle();
    /// Waits for the user's touch with `lk` released; fails with the CTAP status on
    /// time-out or cancel.
    void require_touch(std::unique_lock<std::mutex>& lk, HandlerContext& ctx);
    Bytes dispatch(std::unique_lock<std::mutex>& lk, HandlerContext& ctx, const Bytes& request);

    // ------------------------------------------------------------ authenticatorGetInfo, Reset, Selection

    Bytes get_info() const;
    Bytes reset(std::unique_lock<std::mutex>& lk, HandlerContext& ctx);
    Bytes selection(std::unique_lock<std::mutex>& lk, HandlerContext& ctx);

    // ------------------------------------------------------------ authenticatorClientPIN and token checks

    std::optional<PinProtocol> protocol(int version) const;
    PinProtocol require_protocol(const cbor::Value& params, int key) const;
    /// Checks pinUvAuthParam against the current token for `permission` and the RP; on
    /// success binds the token to the RP (CTAP 2.1 §6.1.2 step 11).
    void check_token(const PinProtocol& p, const Bytes& client_data_hash, const Bytes& auth_param,
                     std::uint32_t permission, const std::string& rp_id);
    /// The "touch to pick an authenticator" probe: a zero-length pinUvAuthParam.
    [[noreturn]] void probe(std::unique_lock<std::mutex>& lk, HandlerContext& ctx);
    Bytes client_pin(std::unique_lock<std::mutex>& lk, HandlerContext& ctx,
                     const cbor::Value& params);
    Bytes get_retries(const cbor::Value& params) const;
    Bytes get_key_agreement(const cbor::Value& params) const;
    /// The shared secret with the platform's key agreement key (param 3).
    Bytes shared_secret(const PinProtocol& p, const cbor::Value& params) const;
    /// Decrypts newPinEnc and checks the PIN policy; returns LEFT(SHA-256(PIN), 16) and
    /// stores the PIN's length in code points in `length`.
    Bytes new_pin_hash(const PinProtocol& p, const Bytes& secret, const Bytes& new_pin_enc,
                       int& length) const;
    /// Checks pinHashEnc against the stored PIN, counting retries (CTAP 2.1 §6.5.5.5).
    void verify_pin_hash(const PinProtocol& p, const Bytes& secret, const Bytes& pin_hash_enc);
    void check_not_blocked() const;
    Bytes set_pin(const cbor::Value& params);
    Bytes change_pin(const cbor::Value& params);
    Bytes get_token(const cbor::Value& params, bool with_permissions);
    /// The permissions this authenticator can grant.
    std::uint32_t supported_permissions() const;
    /// getPinUvAuthTokenUsingUvWithPermissions: a finger on the sensor instead of the PIN.
    Bytes get_token_using_uv(std::unique_lock<std::mutex>& lk, HandlerContext& ctx,
                             const cbor::Value& params);
    /// Makes a fresh token with these permissions; returns it encrypted for the platform.
    Bytes issue_token(const PinProtocol& p, const Bytes& secret, std::uint32_t permissions,
                      std::optional<std::string> rp_id);
    /// Common checks of pinUvAuthParam/options for makeCredential and getAssertion.
    /// Returns whether the user was verified (a valid token was used).
    bool user_verification(std::unique_lock<std::mutex>& lk, HandlerContext& ctx,
                           const cbor::Value& params, int auth_key, int protocol_key,
                           const Bytes& cdh, std::uint32_t permission, const std::string& rp_id);

    // ------------------------------------------------------------ MakeCredential, GetAssertion, GetNextAssertion

    Bytes wrap(const Bytes& scalar, bool resident, const Bytes& rp_id_hash) const;
    /// Opens a credential ID for this RP; nullopt when it is not one of ours (or a
    /// discoverable credential that was deleted).
    std::optional<Found> unwrap(const Bytes& id, const std::string& rp_id,
                                const Bytes& rp_id_hash) const;
    Bytes make_credential(std::unique_lock<std::mutex>& lk, HandlerContext& ctx,
                          const cbor::Value& params);
    /// The "basic" attestation key, made (with its certificate) on first use.
    Pkey attestation_key();
    Bytes get_assertion(std::unique_lock<std::mutex>& lk, HandlerContext& ctx,
                        const cbor::Value& params);
    Bytes assertion(const Found& f, const Bytes& rp_id_hash, const Bytes& cdh, std::uint8_t flags,
                    bool uv, int count, bool large_blob_key = false);
    /// The largeBlobKey extension input of a request's extensions map (CTAP 2.1 §12.3):
    /// true when asked for and served; false is INVALID_OPTION.
    bool wants_large_blob_key(const cbor::Value* extensions) const;
    Bytes get_next_assertion();

    // ------------------------------------------------------------ credential management

    bool credential_management_supported() const;
    Bytes credential_management(const cbor::Value& params);
    /// Checks pinUvAuthParam over subCommand || subCommandParams, the cm permission and the
    /// token's RP (given as ID or ID hash, when the request concerns one RP).
    void check_cm_token(const cbor::Value& params, std::int64_t sub, const cbor::Value* sub_params,
                        const std::string* rp_id, const Bytes* rp_id_hash);
    /// The RP IDs of the stored credentials, oldest first.
    std::vector<std::string> rp_ids_in_order() const;
    ResidentCredential* resident_by_id(const Bytes& id);
    Bytes next_rp(Enumeration e, bool first);
    Bytes next_credential(Enumeration e, bool first);

    // ------------------------------------------------------------ large blobs and configuration

    bool large_blobs_supported() const { return config.max_large_blob_array > 0; }
    Bytes large_blobs(const cbor::Value& params);
    /// The stored array, or the initial one (an empty CBOR array and its check).
    Bytes blob_array() const;
    Bytes authenticator_config(const cbor::Value& params);
    /// The minimum PIN length in force: the configured one, or the profile's.
    int min_pin_length() const;
    /// alwaysUv in force (only with authenticatorConfig).
    bool always_uv() const { return config.authenticator_config && state.always_uv; }
    /// Checks pinUvAuthParam over `message` with the current token and `permission`, for
    /// commands that concern no RP (large blobs, configuration).
    void check_token_no_rp(const cbor::Value& params, int auth_key, int protocol_key,
                           const Bytes& message, std::uint32_t permission);
    /// The authenticator is protected by user verification (a PIN or an enrolled finger).
    bool uv_protected() const;

    // ------------------------------------------------------------ bio enrollment and the sensor

    /// Versions list "FIDO_2_1_PRE": the prototype command codes 0x40 and 0x41 are served.
    bool prototype_commands() const;
    Bytes bio_enrollment(std::unique_lock<std::mutex>& lk, HandlerContext& ctx,
                         const cbor::Value& params);
    /// Checks pinUvAuthParam over modality || subCommand || subCommandParams and the be permission.
    void check_be_token(const cbor::Value& params, std::int64_t sub, const cbor::Value* sub_params);
    /// Waits up to `timeout_ms` for a sample with `lk` released and UPNEEDED keep-alives;
    /// nullopt on time-out, KEEPALIVE_CANCEL when the host cancels.
    std::optional<FingerSample> wait_finger(std::unique_lock<std::mutex>& lk, HandlerContext& ctx,
                                            int timeout_ms);
    Bytes new_template_id();
    /// Applies one sample to the enrollment in progress and builds the answer.
    Bytes enrollment_sample(const FingerSample& s, bool first);

    // ------------------------------------------------------------ CTAP1/U2F (ctap1_u2f.cpp)

    /// One U2F request APDU; answer data followed by SW1 SW2.
    Bytes u2f(const Bytes& apdu);
    Bytes u2f_register(const Bytes& data);
    Bytes u2f_authenticate(std::uint8_t control, const Bytes& data);
    /// Takes a touch that has come (or the automatic one) without waiting; false when none
    /// has: the key then shows it wants one.
    bool take_u2f_touch();
};

}  // namespace qz::sim
