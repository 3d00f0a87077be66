// The "tpm" attestation statement format (WebAuthn §8.3) and the two TPM 2.0 structures it
// carries, TPMS_ATTEST and TPMT_PUBLIC (TPM 2.0 Library, Part 2: Structures). All integers
// are big-endian; a sized buffer (TPM2B) is a 16-bit length and that many bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include <openssl/evp.h>

#include "qzfido2/attestation/base.hpp"

namespace qzfido2::attestation {

/// TPM_ALG_NULL.
inline constexpr uint16_t TPM_ALG_NULL = 0x0010;
/// tcg-kp-AIKCertificate.
inline constexpr const char* OID_AIK_CERTIFICATE = "2.23.133.8.3";

/// Asymmetric algorithms of a public area.
enum class TpmAlgAsym : uint16_t { RSA = 0x0001, ECC = 0x0023 };
/// Hash algorithms.
enum class TpmAlgHash : uint16_t {
    SHA1 = 0x0004,
    SHA256 = 0x000B,
    SHA384 = 0x000C,
    SHA512 = 0x000D
};
/// The digest of `data` with `alg`.
Bytes tpm_hash(TpmAlgHash alg, std::span<const uint8_t> data);
/// RSA schemes.
enum class TpmRsaScheme : uint16_t {
    RSASSA = 0x0014,
    RSAES = 0x0015,
    RSAPSS = 0x0016,
    OAEP = 0x0017
};
/// ECC curves.
enum class TpmEccCurve : uint16_t {
    NONE = 0,
    NIST_P192 = 1,
    NIST_P224 = 2,
    NIST_P256 = 3,
    NIST_P384 = 4,
    NIST_P521 = 5,
    BN_P256 = 0x10,
    BN_P638 = 0x11,
    SM2_P256 = 0x20
};
/// The OpenSSL group name of a NIST curve; throws "No such curve" for NONE and "curve is not
/// supported" for the BN and SM2 curves.
const char* to_curve(TpmEccCurve curve);
/// Key derivation functions.
enum class TpmiAlgKdf : uint16_t {
    NULL_ = 0x0010,
    KDF1_SP800_56A = 0x0020,
    KDF2 = 0x0021,
    KDF1_SP800_108 = 0x0022
};

/// TPMS_CLOCK_INFO.
struct TpmsClockInfo {
    uint64_t clock = 0;          ///< milliseconds the TPM has run
    uint32_t reset_count = 0;    ///< TPM resets
    uint32_t restart_count = 0;  ///< restarts since the last reset
    bool safe = false;           ///< the clock has not gone back
};

/// TPMS_CERTIFY_INFO.
struct TpmsCertifyInfo {
    Bytes name;            ///< the certified object's name
    Bytes qualified_name;  ///< its qualified name
};

/// TPMS_ATTEST of type TPM_ST_ATTEST_CERTIFY (the statement's "certInfo").
struct TpmAttestationFormat {
    static constexpr uint32_t TPM_GENERATED_VALUE = 0xFF544347;
    static constexpr uint16_t TPM_ST_ATTEST_CERTIFY = 0x8017;

    Bytes name;                 ///< qualifiedSigner
    Bytes data;                 ///< extraData
    TpmsClockInfo clock_info;   ///< clock, resetCount, restartCount, safe
    uint64_t firmware_version;  ///< firmwareVersion
    TpmsCertifyInfo attested;   ///< the certified object

    /// Parses the structure; bytes after its last field are not examined.
    static TpmAttestationFormat parse(std::span<const uint8_t> data);
};

/// The bits of TPMA_OBJECT.
struct TpmObjectAttributes {
    static constexpr uint32_t FIXED_TPM = 0x2;
    static constexpr uint32_t ST_CLEAR = 0x4;
    static constexpr uint32_t FIXED_PARENT = 0x10;
    static constexpr uint32_t SENSITIVE_DATA_ORIGIN = 0x20;
    static constexpr uint32_t USER_WITH_AUTH = 0x40;
    static constexpr uint32_t ADMIN_WITH_POLICY = 0x80;
    static constexpr uint32_t NO_DA = 0x400;
    static constexpr uint32_t ENCRYPTED_DUPLICATION = 0x800;
    static constexpr uint32_t RESTRICTED = 0x10000;
    static constexpr uint32_t DECRYPT = 0x20000;
    static constexpr uint32_t SIGN_ENCRYPT = 0x40000;
    static constexpr uint32_t SHALL_BE_ZERO = 0xFFF8F309;
};

/// TPMS_RSA_PARMS.
struct TpmsRsaParms {
    uint16_t symmetric = 0;  ///< symmetric algorithm (NULL unless a restricted decryption key)
    uint16_t scheme = 0;     ///< signing or encryption scheme
    uint16_t key_bits = 0;   ///< modulus size
    uint32_t exponent = 0;   ///< the public exponent as given (0 stands for 65537)
};

/// TPMS_ECC_PARMS.
struct TpmsEccParms {
    uint16_t symmetric = 0;                    ///< must be NULL
    uint16_t scheme = 0;                       ///< must be NULL
    TpmEccCurve curve_id = TpmEccCurve::NONE;  ///< the curve
    TpmiAlgKdf kdf = TpmiAlgKdf::NULL_;        ///< the KDF
};

/// TPMS_ECC_POINT.
struct TpmsEccPoint {
    Bytes x;  ///< x coordinate, unsigned big-endian
    Bytes y;  ///< y coordinate, unsigned big-endian
};

/// An owned OpenSSL public key.
using TpmPublicKey = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

/// TPMT_PUBLIC (the statement's "pubArea").
struct TpmPublicFormat {
    TpmAlgAsym sign_alg;                                  ///< type
    TpmAlgHash name_alg;                                  ///< nameAlg
    uint32_t attributes;                                  ///< objectAttributes
    Bytes auth_policy;                                    ///< authPolicy
    std::variant<TpmsRsaParms, TpmsEccParms> parameters;  ///< by type
    std::variant<Bytes, TpmsEccPoint> unique;             ///< RSA modulus, or the ECC point
    Bytes data;                                           ///< the raw area

    /// Parses the structure, which must end right after `unique`.
    static TpmPublicFormat parse(std::span<const uint8_t> data);
    /// The public key: RSA modulus and exponent, or the ECC point on its curve.
    TpmPublicKey public_key() const;
    /// The TPM name: nameAlg (2 bytes) ‖ nameAlg digest of `data`.
    Bytes name() const;
};

/// Checks "tpm" statements: the AIK certificate, the public area against the credential key,
/// certInfo against the authenticator data and the public area, and the AIK's signature.
class TpmAttestation : public Attestation {
public:
    static constexpr std::string_view FORMAT = "tpm";
    std::string_view format() const override { return FORMAT; }
    /// ATT_CA with the "x5c" list.
    AttestationResult verify(const cbor::Value& statement,
                             const ctap2::AuthenticatorData& auth_data,
                             std::span<const uint8_t> client_data_hash) const override;
};

/// The rules for a TPM attestation (AIK) certificate (WebAuthn §8.3.1): the common checks, an
/// empty subject, Subject Alternative Name, and tcg-kp-AIKCertificate in Extended Key Usage.
void validate_tpm_cert(std::span<const uint8_t> cert_der);

}  // namespace qzfido2::attestation
