// CTAP1 / FIDO U2F raw messages (FIDO U2F Raw Message Formats v1.2, CTAP 2.1 §11.2.9.1.1):
// ISO 7816 APDUs in CTAPHID MSG frames. Ctap1 sends VERSION, REGISTER and AUTHENTICATE;
// RegistrationData and SignatureData are the two answers with their signature checks.
// AttestationObject::from_ctap1 and AssertionResponse::from_ctap1 (qzfido2/ctap2/base.hpp)
// turn their fields into CTAP2 structures.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "qzfido2/cbor.hpp"  // Bytes
#include "qzfido2/ctap.hpp"

namespace qzfido2::ctap1 {

/// Status words of CTAP1 answers (ISO 7816-4).
enum class APDU : uint16_t { OK = 0x9000, USE_NOT_SATISFIED = 0x6985, WRONG_DATA = 0x6A80 };

/// An answer whose status word is not 9000. what() is "APDU error: 0x6985 0 bytes of data".
class ApduError : public std::runtime_error {
public:
    explicit ApduError(uint16_t code, Bytes data = {});
    /// The status word.
    uint16_t code() const noexcept { return code_; }
    /// The answer's data (without the status word).
    const Bytes& data() const noexcept { return data_; }

private:
    uint16_t code_;
    Bytes data_;
};

/// The raw answer to REGISTER, kept whole, with the fields read from it:
///   05 | public key (65) | L (1) | key handle (L) | certificate (one DER element) | signature.
/// Fields the answer is too short for are cut at its end; an answer of fewer than 67 bytes,
/// or without the certificate's tag and first length byte, is refused.
class RegistrationData {
public:
    /// Parses `data`; throws std::invalid_argument("Reserved byte != 0x05") when byte 0 is
    /// not 05, std::invalid_argument for an answer too short to read.
    explicit RegistrationData(std::span<const uint8_t> data);

    /// The whole answer.
    const Bytes& bytes() const noexcept { return raw_; }
    operator std::span<const uint8_t>() const noexcept { return raw_; }
    bool operator==(const RegistrationData& other) const { return raw_ == other.raw_; }

    Bytes public_key;   ///< uncompressed P-256 point of the new key (65 bytes)
    Bytes key_handle;   ///< the authenticator's handle of the key
    Bytes certificate;  ///< attestation certificate (DER)
    Bytes signature;    ///< attestation signature over the registration message

    /// Checks the attestation signature over 00 | app_param | client_param | key handle |
    /// public key with the certificate's key (ES256). Throws cose::InvalidSignature on a
    /// mismatch, std::runtime_error for a certificate that is unreadable or not P-256.
    void verify(std::span<const uint8_t> app_param, std::span<const uint8_t> client_param) const;

    /// The answer in URL-safe base64 without padding.
    std::string b64() const;
    /// Parses URL-safe base64 text (std::invalid_argument for bad text).
    static RegistrationData from_b64(std::string_view text);
    /// "RegistrationData(public_key: h'..', key_handle: h'..', certificate: h'..',
    /// signature: h'..')", bytes in lower-case hexadecimal.
    std::string to_string() const;

private:
    Bytes raw_;
};

/// The raw answer to AUTHENTICATE, kept whole: user presence (1) | counter (4, big-endian)
/// | signature.
class SignatureData {
public:
    /// Parses `data`; throws std::invalid_argument for fewer than 5 bytes.
    explicit SignatureData(std::span<const uint8_t> data);

    /// The whole answer.
    const Bytes& bytes() const noexcept { return raw_; }
    operator std::span<const uint8_t>() const noexcept { return raw_; }
    bool operator==(const SignatureData& other) const { return raw_ == other.raw_; }

    uint8_t user_presence = 0;  ///< bit 0: the user was present
    uint32_t counter = 0;       ///< signature counter
    Bytes signature;            ///< ECDSA signature (DER)

    /// Checks the signature over app_param | user presence | counter | client_param with
    /// `public_key` (a 65-byte uncompressed P-256 point). Throws cose::InvalidSignature on a
    /// mismatch, std::runtime_error for a malformed key.
    void verify(std::span<const uint8_t> app_param, std::span<const uint8_t> client_param,
                std::span<const uint8_t> public_key) const;

    /// The answer in URL-safe base64 without padding.
    std::string b64() const;
    /// Parses URL-safe base64 text (std::invalid_argument for bad text).
    static SignatureData from_b64(std::string_view text);
    /// "SignatureData(user_presence: 0x01, counter: 42, signature: h'..')".
    std::string to_string() const;

private:
    Bytes raw_;
};

std::ostream& operator<<(std::ostream& os, const RegistrationData& r);
std::ostream& operator<<(std::ostream& os, const SignatureData& s);

/// CTAP1 requests to one authenticator. Not thread-safe; the device must outlive it.
class Ctap1 {
public:
    /// U2F instruction bytes.
    enum class INS : uint8_t { REGISTER = 0x01, AUTHENTICATE = 0x02, VERSION = 0x03 };
    /// AUTHENTICATE control byte (P1): check-only, enforce user presence and sign.
    static constexpr uint8_t CHECK_ONLY = 0x07, ENFORCE_USER_PRESENCE = 0x03;

    /// `device`: any CtapDevice, in practice a hid::CtapHidDevice.
    explicit Ctap1(CtapDevice& device) : device_(device) {}
    CtapDevice& device() const noexcept { return device_; }

    /// Sends CLA INS P1 P2 00 Lc(2) data 00 00 in a CTAPHID MSG and returns the answer's
    /// data; throws ApduError for a status other than 9000, std::invalid_argument for data
    /// over 65535 bytes. Transport failures pass through.
    Bytes send_apdu(uint8_t cla = 0, uint8_t ins = 0, uint8_t p1 = 0, uint8_t p2 = 0,
                    std::span<const uint8_t> data = {});
    /// VERSION, answered "U2F_V2" by a U2F authenticator.
    std::string get_version();
    /// REGISTER with the SHA-256 hashes of the client data and of the application ID
    /// (`register` is a C++ keyword). Parameters that are not 32 bytes are refused with
    /// std::invalid_argument before anything is sent.
    RegistrationData register_(std::span<const uint8_t> client_param,
                               std::span<const uint8_t> app_param);
    /// AUTHENTICATE (P1 07 when `check_only`, else 03). A check-only request always ends in
    /// ApduError (6985: the key handle is this authenticator's; 6A80: it is not). Parameters
    /// that are not 32 bytes and key handles over 255 bytes are refused with
    /// std::invalid_argument before anything is sent.
    SignatureData authenticate(std::span<const uint8_t> client_param,
                               std::span<const uint8_t> app_param,
                               std::span<const uint8_t> key_handle, bool check_only = false);

private:
    CtapDevice& device_;
};

/// The second name of Ctap1.
using CTAP1 = Ctap1;

}  // namespace qzfido2::ctap1
