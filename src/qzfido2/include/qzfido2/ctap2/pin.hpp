// authenticatorClientPIN (CTAP 2.1 §6.5): the PIN/UV auth protocols one and two and the
// client that sets and changes the PIN, reads retry counters and obtains PIN/UV auth tokens.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "qzfido2/cbor.hpp"
#include "qzfido2/ctap.hpp"
#include "qzfido2/ctap2/base.hpp"
#include "qzfido2/secure_bytes.hpp"

namespace qzfido2::ctap2 {

/// PIN/UV auth protocol one (CTAP 2.1 §6.5.6): SHA-256 KDF, AES-256-CBC with a zero IV,
/// HMAC-SHA-256 truncated to 16 bytes. Stateless; the base of protocol two.
class PinProtocolV1 {
public:
    /// The protocol number sent as pinUvAuthProtocol.
    static constexpr int VERSION = 1;
    /// The all-zero IV of protocol one.
    static constexpr uint8_t IV[16] = {};

    /// Result of key agreement: the platform's COSE key to send and the shared secret.
    struct Encapsulation {
        cbor::Value key_agreement;  ///< {1: 2, 3: -25, -1: 1, -2: x, -3: y}
        SecureBytes shared_secret;  ///< kdf(ECDH z)
    };

    virtual ~PinProtocolV1() = default;
    /// This object's protocol number.
    virtual int version() const { return VERSION; }

    /// ECDH on P-256 with a fresh key pair against the authenticator's COSE key (labels -2
    /// and -3); throws for a point that is malformed or not on the curve.
    Encapsulation encapsulate(const cbor::Value& peer_cose_key) const;
    /// The same with a given 32-byte private scalar (for known-answer checks).
    Encapsulation encapsulate(const cbor::Value& peer_cose_key,
                              std::span<const uint8_t> private_scalar) const;

    /// Shared secret from the ECDH x-coordinate z.
    virtual SecureBytes kdf(std::span<const uint8_t> z) const;
    /// Encrypts a whole number of AES blocks.
    virtual Bytes encrypt(std::span<const uint8_t> key, std::span<const uint8_t> plaintext) const;
    /// Decrypts; throws for a ciphertext that is not a whole number of blocks.
    virtual Bytes decrypt(std::span<const uint8_t> key, std::span<const uint8_t> ciphertext) const;
    /// The pinUvAuthParam of `message`.
    virtual Bytes authenticate(std::span<const uint8_t> key,
                               std::span<const uint8_t> message) const;
    /// Throws unless `token` has a length this protocol allows.
    virtual void validate_token(std::span<const uint8_t> token) const;
};

/// PIN/UV auth protocol two (CTAP 2.1 §6.5.7): HKDF-SHA-256 into an HMAC key and an AES
/// key, AES-256-CBC with a random IV prepended, full 32-byte HMAC-SHA-256.
class PinProtocolV2 : public PinProtocolV1 {
public:
    /// The protocol number sent as pinUvAuthProtocol.
    static constexpr int VERSION = 2;
    int version() const override { return VERSION; }

    SecureBytes kdf(std::span<const uint8_t> z) const override;
    Bytes encrypt(std::span<const uint8_t> key, std::span<const uint8_t> plaintext) const override;
    Bytes decrypt(std::span<const uint8_t> key, std::span<const uint8_t> ciphertext) const override;
    Bytes authenticate(std::span<const uint8_t> key,
                       std::span<const uint8_t> message) const override;
    void validate_token(std::span<const uint8_t> token) const override;
};

/// Drives authenticatorClientPIN through a Ctap2. Every operation that needs a shared
/// secret performs its own key agreement. Shared secrets, PIN hashes, padded PINs and the
/// tokens returned live in SecureBytes, wiped when they go.
class ClientPin {
public:
    /// Sub-commands (key 2).
    enum class CMD : uint8_t {
        GET_PIN_RETRIES = 1,
        GET_KEY_AGREEMENT = 2,
        SET_PIN = 3,
        CHANGE_PIN = 4,
        GET_TOKEN_USING_PIN_LEGACY = 5,
        GET_TOKEN_USING_UV = 6,
        GET_UV_RETRIES = 7,
        GET_TOKEN_USING_PIN = 9,
    };
    /// Keys of the answer map.
    enum class RESULT : uint8_t {
        KEY_AGREEMENT = 1,
        PIN_UV_TOKEN = 2,
        PIN_RETRIES = 3,
        POWER_CYCLE_STATE = 4,
        UV_RETRIES = 5
    };
    /// Permission bits of a PIN/UV auth token (combine with |).
    enum PERMISSION : uint32_t {
        MAKE_CREDENTIAL = 0x01,
        GET_ASSERTION = 0x02,
        CREDENTIAL_MGMT = 0x04,
        BIO_ENROLL = 0x08,
        LARGE_BLOB_WRITE = 0x10,
        AUTHENTICATOR_CFG = 0x20,
    };

    /// A retry counter and the power-cycle state (absent when not reported).
    struct Retries {
        uint64_t retries = 0;                   ///< remaining attempts
        std::optional<bool> power_cycle_state;  ///< true when a power cycle is needed first
        friend bool operator==(const Retries&, const Retries&) = default;
    };

    /// True when "clientPin" is a key of the options, whatever its value.
    static bool is_supported(const Info& info);

    /// Uses `protocol`, or without one the first of protocol two, one that the authenticator
    /// lists. Throws "Authenticator does not support ClientPin" or "No compatible PIN/UV
    /// protocols supported!".
    explicit ClientPin(Ctap2& ctap, std::shared_ptr<const PinProtocolV1> protocol = nullptr);

    /// The protocol in use.
    const PinProtocolV1& protocol() const { return *protocol_; }
    /// The protocol in use, to share with other command clients.
    std::shared_ptr<const PinProtocolV1> protocol_ptr() const { return protocol_; }

    /// A PIN/UV auth token for `pin`; with permissions (on authenticators that support them)
    /// through getPinUvAuthTokenUsingPinWithPermissions, else the legacy getPinToken.
    SecureBytes get_pin_token(const std::string& pin, std::optional<uint32_t> permissions = {},
                              const std::optional<std::string>& permissions_rpid = {});
    /// A PIN/UV auth token through built-in user verification.
    SecureBytes get_uv_token(std::optional<uint32_t> permissions = {},
                             const std::optional<std::string>& permissions_rpid = {},
                             const Event* event = nullptr,
                             const KeepAliveCallback& on_keepalive = {});
    /// Remaining PIN attempts.
    Retries get_pin_retries();
    /// Remaining built-in UV attempts.
    Retries get_uv_retries();
    /// Sets the first PIN.
    void set_pin(const std::string& pin);
    /// Changes the PIN.
    void change_pin(const std::string& old_pin, const std::string& new_pin);

private:
    SecureBytes read_token(const cbor::Value& answer, std::span<const uint8_t> shared_secret) const;
    PinProtocolV1::Encapsulation key_agreement();
    Retries read_retries(int sub_cmd, RESULT counter_key);

    Ctap2& ctap_;
    std::shared_ptr<const PinProtocolV1> protocol_;
    bool supports_permissions_;
};

/// Pads a PIN for setPIN/changePIN: UTF-8, at least 64 bytes, a multiple of 16; throws
/// "PIN must be >= 4 characters" or "PIN must be <= 255 bytes".
SecureBytes pad_pin(const std::string& pin);
/// LEFT(SHA-256(pin), 16), the PIN hash of CTAP 2.1 §6.5.5.
SecureBytes pin_hash(const std::string& pin);

}  // namespace qzfido2::ctap2
