// CTAP2 command layer (CTAP 2.1 §6): authenticator commands as CBOR requests over a
// CtapDevice, the canonical-form check of answers, and the response structures
// authenticatorGetInfo, authenticator data, attestation objects and assertions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qzfido2/cbor.hpp"
#include "qzfido2/cose.hpp"
#include "qzfido2/ctap.hpp"

namespace qzfido2::ctap2 {

/// Builds a CTAP2 parameter map: the i-th parameter goes under key i + 1; undefined
/// (default-constructed) values are absent and left out. false, 0 and empty values are kept.
cbor::Value args(std::initializer_list<cbor::Value> params);

/// An optional turned into a parameter: the value, or undefined (absent) when empty.
template <class T>
cbor::Value opt(const std::optional<T>& v) {
    return v ? cbor::Value(*v) : cbor::Value();
}

/// "h'0102ff'": a byte string in diagnostic notation.
std::string hexstr(std::span<const uint8_t> data);

/// The authenticatorGetInfo answer (CTAP 2.1 §6.4): the raw bytes, the decoded map and the
/// fields read from it. Parsing checks every field's type, so a hostile answer fails with
/// an error instead of yielding a half-typed object.
class Info {
public:
    /// The keys of the answer map.
    enum class KEY : uint8_t {
        VERSIONS = 0x01,
        EXTENSIONS = 0x02,
        AAGUID = 0x03,
        OPTIONS = 0x04,
        MAX_MSG_SIZE = 0x05,
        PIN_UV_PROTOCOLS = 0x06,
        MAX_CREDS_IN_LIST = 0x07,
        MAX_CRED_ID_LENGTH = 0x08,
        TRANSPORTS = 0x09,
        ALGORITHMS = 0x0A,
        MAX_LARGE_BLOB = 0x0B,
        FORCE_PIN_CHANGE = 0x0C,
        MIN_PIN_LENGTH = 0x0D,
        FIRMWARE_VERSION = 0x0E,
        MAX_CRED_BLOB_LENGTH = 0x0F,
        MAX_RPIDS_FOR_MIN_PIN = 0x10,
        PREFERRED_PLATFORM_UV_ATTEMPTS = 0x11,
        UV_MODALITY = 0x12,
        CERTIFICATIONS = 0x13,
        REMAINING_DISC_CREDS = 0x14,
    };
    /// Name of a listed key ("VERSIONS"), or nullptr for an unlisted number.
    static const char* key_name(uint64_t key);

    /// Parses the CBOR encoding of the answer map.
    static Info parse(std::span<const uint8_t> raw);
    /// Reads the fields of an already decoded answer map whose encoding is `raw`.
    Info(Bytes raw, cbor::Value decoded);

    /// Builds an Info from fields (keys 1 ... 10; absent values are left out).
    static Info create(std::vector<std::string> versions, std::vector<std::string> extensions = {},
                       Bytes aaguid = Bytes(16, 0), std::map<std::string, bool> options = {},
                       std::optional<uint64_t> max_msg_size = {},
                       std::vector<uint64_t> pin_uv_protocols = {},
                       std::optional<uint64_t> max_creds_in_list = {},
                       std::optional<uint64_t> max_cred_id_length = {},
                       std::vector<std::string> transports = {},
                       std::optional<cbor::Array> algorithms = {});

    Bytes raw;                                     ///< the answer's CBOR bytes
    cbor::Value data;                              ///< the decoded map, in answer order
    std::vector<std::string> versions;             ///< 0x01, required
    std::vector<std::string> extensions;           ///< 0x02, empty when absent
    Bytes aaguid;                                  ///< 0x03, required, 16 bytes
    std::map<std::string, bool> options;           ///< 0x04, empty when absent
    uint64_t max_msg_size = 1024;                  ///< 0x05
    std::vector<uint64_t> pin_uv_protocols;        ///< 0x06, empty when absent
    std::optional<uint64_t> max_creds_in_list;     ///< 0x07
    std::optional<uint64_t> max_cred_id_length;    ///< 0x08
    std::vector<std::string> transports;           ///< 0x09, empty when absent
    std::optional<cbor::Array> algorithms;         ///< 0x0A, list of credential parameter maps
    std::optional<uint64_t> max_large_blob;        ///< 0x0B
    bool force_pin_change = false;                 ///< 0x0C
    uint64_t min_pin_length = 4;                   ///< 0x0D
    std::optional<uint64_t> firmware_version;      ///< 0x0E
    std::optional<uint64_t> max_cred_blob_length;  ///< 0x0F
    uint64_t max_rpids_for_min_pin = 0;            ///< 0x10
    std::optional<uint64_t> uv_modality;           ///< 0x12
    cbor::Map certifications;                      ///< 0x13, empty when absent
    std::optional<uint64_t> remaining_disc_creds;  ///< 0x14

    /// True when `name` is a key of `options`, whatever its value.
    bool has_option(std::string_view name) const { return options.count(std::string(name)) != 0; }
    /// The option's value, or false when absent.
    bool option(std::string_view name) const;
    /// True when `versions` lists `version`.
    bool has_version(std::string_view version) const;

    /// Text form of `data`: "{<VERSIONS: 0x01>: ['FIDO_2_0'], ...}" (record notation).
    std::string to_string() const;
    friend bool operator==(const Info& a, const Info& b) { return a.raw == b.raw; }
};

/// Attested credential data inside authenticator data (WebAuthn §6.5.1).
class AttestedCredentialData {
public:
    /// Reads one structure from the front of `data`; returns it and the bytes after it.
    struct Unpacked;
    static Unpacked unpack_from(std::span<const uint8_t> data);
    /// Parses a structure that must end right after its public key ("Wrong length").
    static AttestedCredentialData parse(std::span<const uint8_t> data);
    /// Concatenates AAGUID, credential ID length, credential ID and the encoded key.
    static AttestedCredentialData create(std::span<const uint8_t> aaguid,
                                         std::span<const uint8_t> credential_id,
                                         const cbor::Value& public_key);
    /// From a CTAP1 registration: zero AAGUID and the 65-byte uncompressed P-256 point.
    static AttestedCredentialData from_ctap1(std::span<const uint8_t> key_handle,
                                             std::span<const uint8_t> public_key);

    Bytes raw;                                        ///< the structure's bytes
    Bytes aaguid;                                     ///< 16 bytes
    Bytes credential_id;                              ///< the credential ID
    std::shared_ptr<const cose::CoseKey> public_key;  ///< the credential public key

    std::string to_string() const;
    friend bool operator==(const AttestedCredentialData& a, const AttestedCredentialData& b) {
        return a.raw == b.raw;
    }
};

/// What AttestedCredentialData::unpack_from returns.
struct AttestedCredentialData::Unpacked {
    AttestedCredentialData value;   ///< the structure read
    std::span<const uint8_t> rest;  ///< the input after it
};

/// Authenticator data (WebAuthn §6.1): RP ID hash, flags, signature counter, and the
/// optional attested credential data and extension outputs.
class AuthenticatorData {
public:
    /// Bits of `flags`.
    enum FLAG : uint8_t {
        USER_PRESENT = 0x01,
        USER_VERIFIED = 0x04,
        ATTESTED = 0x40,
        EXTENSION_DATA = 0x80
    };

    /// Parses authenticator data; fails on short input ("Not enough data to read ..."),
    /// malformed parts, or bytes left over ("Wrong length").
    static AuthenticatorData parse(std::span<const uint8_t> data);
    /// Concatenates the parts (no credential data and no extensions unless given).
    static AuthenticatorData
    create(std::span<const uint8_t> rp_id_hash, uint8_t flags, uint32_t counter,
           const std::optional<AttestedCredentialData>& credential_data = {},
           const std::optional<cbor::Value>& extensions = {});

    Bytes raw;                                              ///< the whole structure
    Bytes rp_id_hash;                                       ///< 32 bytes
    uint8_t flags = 0;                                      ///< FLAG bits
    uint32_t counter = 0;                                   ///< signature counter
    std::optional<AttestedCredentialData> credential_data;  ///< present when ATTESTED is set
    std::optional<cbor::Value> extensions;  ///< a map, present when EXTENSION_DATA is set

    bool is_user_present() const { return flags & USER_PRESENT; }
    bool is_user_verified() const { return flags & USER_VERIFIED; }
    bool is_attested() const { return flags & ATTESTED; }
    bool has_extension_data() const { return flags & EXTENSION_DATA; }

    std::string to_string() const;
    friend bool operator==(const AuthenticatorData& a, const AuthenticatorData& b) {
        return a.raw == b.raw;
    }
};

/// The authenticatorMakeCredential answer (CTAP 2.1 §6.1.2), keyed by integers or by the
/// WebAuthn text names.
class AttestationObject {
public:
    /// The keys of the answer map.
    enum class KEY : uint8_t {
        FMT = 1,
        AUTH_DATA = 2,
        ATT_STMT = 3,
        EP_ATT = 4,
        LARGE_BLOB_KEY = 5
    };
    /// "authData" for AUTH_DATA and so on.
    static const char* text_key(KEY key);

    /// Parses the CBOR encoding of the answer map.
    static AttestationObject parse(std::span<const uint8_t> raw);
    /// Reads the fields of a decoded answer map.
    explicit AttestationObject(cbor::Value decoded);
    /// {1: fmt, 2: auth_data, 3: att_stmt}.
    static AttestationObject create(std::string fmt, const AuthenticatorData& auth_data,
                                    cbor::Value att_stmt);
    /// The FIDO U2F format from a CTAP1 registration's parts.
    static AttestationObject from_ctap1(std::span<const uint8_t> app_param,
                                        std::span<const uint8_t> key_handle,
                                        std::span<const uint8_t> public_key,
                                        std::span<const uint8_t> certificate,
                                        std::span<const uint8_t> signature);

    cbor::Value data;                     ///< the decoded map with its original keys
    std::string fmt;                      ///< attestation statement format
    AuthenticatorData auth_data;          ///< parsed authenticator data
    cbor::Value att_statement;            ///< the attestation statement map
    std::optional<bool> ep_att;           ///< enterprise attestation returned
    std::optional<Bytes> large_blob_key;  ///< large-blob key

    /// The map re-encoded with integer keys / with text keys.
    Bytes with_int_keys() const;
    Bytes with_string_keys() const;
    std::string to_string() const;
};

/// One authenticatorGetAssertion / authenticatorGetNextAssertion answer (CTAP 2.1 §6.2.2).
class AssertionResponse {
public:
    /// The keys of the answer map; any other key fails.
    enum class KEY : uint8_t {
        CREDENTIAL = 1,
        AUTH_DATA = 2,
        SIGNATURE = 3,
        USER = 4,
        N_CREDS = 5,
        USER_SELECTED = 6,
        LARGE_BLOB_KEY = 7,
    };

    static AssertionResponse parse(std::span<const uint8_t> raw);
    explicit AssertionResponse(cbor::Value decoded);
    /// Encodes keys 1 ... 5 (absent ones left out).
    static AssertionResponse create(const cbor::Value& credential,
                                    const AuthenticatorData& auth_data,
                                    std::span<const uint8_t> signature,
                                    const cbor::Value& user = {},
                                    std::optional<uint64_t> n_creds = {});
    /// From a CTAP1 authentication: user presence is bit 0 of `user_presence`.
    static AssertionResponse from_ctap1(std::span<const uint8_t> app_param,
                                        const cbor::Value& credential, uint8_t user_presence,
                                        uint32_t counter, std::span<const uint8_t> signature);

    cbor::Value data;                               ///< the decoded map
    std::optional<cbor::Value> credential;          ///< credential descriptor map
    AuthenticatorData auth_data;                    ///< parsed authenticator data
    Bytes signature;                                ///< assertion signature
    std::optional<cbor::Value> user;                ///< user entity map
    std::optional<uint64_t> number_of_credentials;  ///< credentials found (first answer only)
    bool user_selected = false;                     ///< user picked the credential
    std::optional<Bytes> large_blob_key;            ///< large-blob key

    /// Checks the signature over auth data followed by `client_param` with `public_key`.
    void verify(std::span<const uint8_t> client_param, const cose::CoseKey& public_key) const;
    std::string to_string() const;
};

/// The CTAP2 command layer over one device. Not thread-safe; only the cancel event may
/// be set from another thread. The device must outlive this object.
class Ctap2 {
public:
    /// Command bytes.
    enum class CMD : uint8_t {
        MAKE_CREDENTIAL = 0x01,
        GET_ASSERTION = 0x02,
        GET_INFO = 0x04,
        CLIENT_PIN = 0x06,
        RESET = 0x07,
        GET_NEXT_ASSERTION = 0x08,
        BIO_ENROLLMENT = 0x09,
        CREDENTIAL_MGMT = 0x0A,
        SELECTION = 0x0B,
        LARGE_BLOBS = 0x0C,
        CONFIG = 0x0D,
        BIO_ENROLLMENT_PRE = 0x40,
        CREDENTIAL_MGMT_PRE = 0x41,
    };

    /// Checks the device's CBOR capability (HID devices) and reads the authenticator's Info.
    /// With `strict_cbor` every answer must be in canonical CBOR.
    explicit Ctap2(CtapDevice& device, bool strict_cbor = true);

    /// The Info read at construction (never refreshed).
    const Info& info() const { return info_; }
    CtapDevice& device() const { return device_; }

    /// Sends `cmd` with `data` (undefined: no parameter map) and returns the answer body
    /// after the status byte, checked for canonical form, or nullopt for a status-only
    /// answer. Throws CtapError for a non-zero status.
    std::optional<Bytes> send_raw(CMD cmd, const cbor::Value& data = {},
                                  const Event* event = nullptr,
                                  const KeepAliveCallback& on_keepalive = {});
    /// As send_raw, with the body decoded.
    std::optional<cbor::Value> send_cbor(CMD cmd, const cbor::Value& data = {},
                                         const Event* event = nullptr,
                                         const KeepAliveCallback& on_keepalive = {});

    /// authenticatorGetInfo (after selecting the FIDO application); the cached Info stays.
    Info get_info();
    /// authenticatorReset.
    void reset(const Event* event = nullptr, const KeepAliveCallback& on_keepalive = {});
    /// authenticatorClientPIN with the parameters of CTAP 2.1 §6.5.5 (undefined = absent).
    std::optional<cbor::Value>
    client_pin(int pin_uv_protocol, int sub_cmd, const cbor::Value& key_agreement = {},
               const cbor::Value& pin_uv_param = {}, const cbor::Value& new_pin_enc = {},
               const cbor::Value& pin_hash_enc = {}, const cbor::Value& permissions = {},
               const cbor::Value& permissions_rpid = {}, const Event* event = nullptr,
               const KeepAliveCallback& on_keepalive = {});
    /// authenticatorCredentialManagement (or its preview command).
    std::optional<cbor::Value> credential_mgmt(int sub_cmd, const cbor::Value& sub_cmd_params = {},
                                               const cbor::Value& pin_uv_protocol = {},
                                               const cbor::Value& pin_uv_param = {});
    /// authenticatorBioEnrollment (or its preview command).
    std::optional<cbor::Value>
    bio_enrollment(const cbor::Value& modality = {}, const cbor::Value& sub_cmd = {},
                   const cbor::Value& sub_cmd_params = {}, const cbor::Value& pin_uv_protocol = {},
                   const cbor::Value& pin_uv_param = {}, const cbor::Value& get_modality = {},
                   const Event* event = nullptr, const KeepAliveCallback& on_keepalive = {});
    /// authenticatorMakeCredential.
    AttestationObject
    make_credential(std::span<const uint8_t> client_data_hash, const cbor::Value& rp,
                    const cbor::Value& user, const cbor::Value& key_params,
                    const cbor::Value& exclude_list = {}, const cbor::Value& extensions = {},
                    const cbor::Value& options = {}, const cbor::Value& pin_uv_param = {},
                    const cbor::Value& pin_uv_protocol = {}, const Event* event = nullptr,
                    const KeepAliveCallback& on_keepalive = {});
    /// authenticatorGetAssertion.
    AssertionResponse
    get_assertion(std::string_view rp_id, std::span<const uint8_t> client_data_hash,
                  const cbor::Value& allow_list = {}, const cbor::Value& extensions = {},
                  const cbor::Value& options = {}, const cbor::Value& pin_uv_param = {},
                  const cbor::Value& pin_uv_protocol = {}, const Event* event = nullptr,
                  const KeepAliveCallback& on_keepalive = {});
    /// authenticatorGetNextAssertion.
    AssertionResponse get_next_assertion();
    /// The first assertion and then numberOfCredentials - 1 further ones.
    std::vector<AssertionResponse>
    get_assertions(std::string_view rp_id, std::span<const uint8_t> client_data_hash,
                   const cbor::Value& allow_list = {}, const cbor::Value& extensions = {},
                   const cbor::Value& options = {}, const cbor::Value& pin_uv_param = {},
                   const cbor::Value& pin_uv_protocol = {}, const Event* event = nullptr,
                   const KeepAliveCallback& on_keepalive = {});
    /// authenticatorSelection.
    void selection(const Event* event = nullptr, const KeepAliveCallback& on_keepalive = {});
    /// authenticatorLargeBlobs.
    std::optional<cbor::Value> large_blobs(uint64_t offset, const cbor::Value& get = {},
                                           const cbor::Value& set = {},
                                           const cbor::Value& length = {},
                                           const cbor::Value& pin_uv_param = {},
                                           const cbor::Value& pin_uv_protocol = {});
    /// authenticatorConfig.
    std::optional<cbor::Value> config(int sub_cmd, const cbor::Value& sub_cmd_params = {},
                                      const cbor::Value& pin_uv_protocol = {},
                                      const cbor::Value& pin_uv_param = {});

private:
    CtapDevice& device_;
    bool strict_cbor_;
    Info info_;
};

/// The second name under which the FIDO controller knows the command layer.
using CTAP2 = Ctap2;

}  // namespace qzfido2::ctap2
