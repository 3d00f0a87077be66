// Attestation statement verification (WebAuthn §8): the error kinds, attestation types and
// results, the checker interface with its lookup by format name, the "none" format, and the
// certificate checks shared by the certificate-based formats.
//
// A checker decides only whether the statement is consistent with the authenticator data and
// signed as its format requires. Whether the returned certificate path ends at a trusted root
// is the caller's decision: nothing here uses the network or a trust store, and certificate
// validity dates are not examined (genuine attestation certificates outlive their dates).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qzfido2/cbor.hpp"
#include "qzfido2/ctap2/base.hpp"

namespace qzfido2::attestation {

/// Base of the attestation errors; never thrown itself.
class InvalidAttestation : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    /// The error class name ("InvalidData", ...), as the command-line verifier prints it.
    virtual const char* kind() const noexcept { return "InvalidAttestation"; }
};

/// The statement or a certificate breaks a rule of its format, or the input is malformed.
class InvalidData : public InvalidAttestation {
public:
    using InvalidAttestation::InvalidAttestation;
    const char* kind() const noexcept override { return "InvalidData"; }
};

/// A signature does not verify.
class InvalidSignature : public InvalidAttestation {
public:
    explicit InvalidSignature(const std::string& message = "") : InvalidAttestation(message) {}
    const char* kind() const noexcept override { return "InvalidSignature"; }
};

/// The statement names a signature algorithm the library does not verify (a COSE algorithm
/// identifier, or a JWS algorithm name). Not a bad signature: the statement may well be sound.
class UnsupportedAlgorithm : public InvalidAttestation {
public:
    /// "Algorithm NAME is not supported" (NAME: the identifier as the statement gives it).
    explicit UnsupportedAlgorithm(const std::string& name)
        : InvalidAttestation("Algorithm " + name + " is not supported") {}
    const char* kind() const noexcept override { return "UnsupportedAlgorithm"; }
};

/// For callers that reject a verified statement on trust grounds; the library never throws it.
class UntrustedAttestation : public InvalidAttestation {
public:
    using InvalidAttestation::InvalidAttestation;
    const char* kind() const noexcept override { return "UntrustedAttestation"; }
};

/// No checker exists for the format.
class UnsupportedType : public InvalidAttestation {
public:
    UnsupportedType(std::optional<ctap2::AuthenticatorData> auth_data,
                    std::optional<std::string> fmt = std::nullopt);
    const char* kind() const noexcept override { return "UnsupportedType"; }

    std::optional<ctap2::AuthenticatorData> auth_data;  ///< the data the statement came with
    std::optional<std::string> fmt;                     ///< the format name, when known
};

/// A feature of a format that the library does not implement (ECDAA); not an attestation
/// error, since the statement may well be sound.
class NotImplemented : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// WebAuthn attestation types.
enum class AttestationType { NONE = 0, BASIC = 1, SELF = 2, ATT_CA = 3, ANON_CA = 4 };

/// "NONE", "BASIC", "SELF", "ATT_CA", "ANON_CA".
const char* to_string(AttestationType type);

/// What a successful check returns.
struct AttestationResult {
    AttestationType attestation_type;  ///< how the credential was attested
    std::vector<Bytes> trust_path;     ///< DER certificates, leaf first (empty for self/none)
};

/// A checker of one attestation statement format.
class Attestation {
public:
    virtual ~Attestation() = default;
    /// The format identifier ("packed", ...); empty for the unsupported checker.
    virtual std::string_view format() const = 0;
    /// Checks `statement` (the attStmt map) against the authenticator data and the client-data
    /// hash; throws an InvalidAttestation subclass (or NotImplemented) when it does not hold.
    virtual AttestationResult verify(const cbor::Value& statement,
                                     const ctap2::AuthenticatorData& auth_data,
                                     std::span<const uint8_t> client_data_hash) const = 0;

    /// A new checker for format `fmt`; for an unknown format one whose verify throws
    /// UnsupportedType naming `fmt`.
    static std::unique_ptr<Attestation> for_type(std::string_view fmt);
};

/// The checker of formats the library does not know.
class UnsupportedAttestation : public Attestation {
public:
    explicit UnsupportedAttestation(std::optional<std::string> fmt = std::nullopt)
        : fmt_(std::move(fmt)) {}
    std::string_view format() const override { return {}; }
    /// Always throws UnsupportedType(auth_data, fmt).
    AttestationResult verify(const cbor::Value& statement,
                             const ctap2::AuthenticatorData& auth_data,
                             std::span<const uint8_t> client_data_hash) const override;

private:
    std::optional<std::string> fmt_;
};

/// The "none" format: an empty statement.
class NoneAttestation : public Attestation {
public:
    static constexpr std::string_view FORMAT = "none";
    std::string_view format() const override { return FORMAT; }
    AttestationResult verify(const cbor::Value& statement,
                             const ctap2::AuthenticatorData& auth_data,
                             std::span<const uint8_t> client_data_hash) const override;
};

/// The longest certificate path verify_x509_chain takes (certificates, leaf included).
inline constexpr size_t MAX_CHAIN_LENGTH = 8;

/// Checks `chain` (DER certificates, leaf first, each followed by its issuer) the way X.509
/// path validation does (OpenSSL's X509_verify_cert): the last certificate is the trust
/// anchor, the ones between are untrusted intermediates; signatures, issuer and subject
/// names, CA flags and keyCertSign, pathLenConstraint and unknown critical extensions are
/// checked, validity dates are not. Links signed with MD2, MD4 or MD5 are refused. A path
/// of one certificate (or none) has nothing to check.
/// Throws InvalidSignature for a link whose issuer is not the next certificate or whose
/// signature does not verify, InvalidData for the rest (with OpenSSL's reason) and for a
/// path longer than MAX_CHAIN_LENGTH.
void verify_x509_chain(const std::vector<Bytes>& chain);

/// The checks shared by the packed and tpm formats on a DER attestation certificate:
/// version 3, Basic Constraints present with CA false.
void validate_cert_common(std::span<const uint8_t> cert_der);

}  // namespace qzfido2::attestation
