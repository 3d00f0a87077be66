// The "tpm" attestation statement format and the TPM 2.0 structures it carries. Every read
// goes through ByteBuffer, which checks each length against what is left.
#include "qzfido2/attestation/tpm.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include <openssl/core_names.h>
#include <openssl/x509v3.h>

#include "common.hpp"
#include "qzfido2/utils.hpp"

namespace qzfido2::attestation {
namespace {

using qzfido2::detail::Bn;
using qzfido2::detail::ParamBld;
using qzfido2::detail::Params;
using qzfido2::detail::PkeyCtx;

// Used only to build error messages; 16 bytes holds "0x", eight hex digits and the terminator.
std::string hex_value(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

/// A TPM2B: 16-bit length and that many bytes.
Bytes read_tpm2b(ByteBuffer& in) { return in.read(in.unpack_u16()); }

// TPM integers are big-endian, so the high word comes first. For example, 00 00 00 01 00 00 00 02
// gives 0x0000000100000002. high is widened to 64 bits before the shift so that the shift does not
// overflow.
uint64_t read_u64(ByteBuffer& in) {
    const uint64_t high = in.unpack_u32();
    return high << 32 | in.unpack_u32();
}

// Only the two ids 0x0001 and 0x0023 are accepted; any other value throws before the cast, so the
// enum never holds an unlisted value.
TpmAlgAsym read_asym(ByteBuffer& in) {
    const uint16_t v = in.unpack_u16();
    if (v != 0x0001 && v != 0x0023) throw std::runtime_error("invalid TPM_ALG_ID " + hex_value(v));
    return static_cast<TpmAlgAsym>(v);
}

// Accepts 0x0004 and the range 0x000B to 0x000D; anything else throws.
TpmAlgHash read_hash(ByteBuffer& in) {
    const uint16_t v = in.unpack_u16();
    if (v != 0x0004 && (v < 0x000B || v > 0x000D))
        throw std::runtime_error("invalid TPM_ALG_ID " + hex_value(v));
    return static_cast<TpmAlgHash>(v);
}

// Accepts 0 through 5, 0x10, 0x11 and 0x20; whether a curve is usable is decided later, by
// to_curve.
TpmEccCurve read_curve(ByteBuffer& in) {
    const uint16_t v = in.unpack_u16();
    if (v > 5 && v != 0x10 && v != 0x11 && v != 0x20)
        throw std::runtime_error("invalid TPM_ECC_CURVE " + hex_value(v));
    return static_cast<TpmEccCurve>(v);
}

TpmiAlgKdf read_kdf(ByteBuffer& in) {
    const uint16_t v = in.unpack_u16();
    if (v != 0x0010 && (v < 0x0020 || v > 0x0022))
        throw std::runtime_error("invalid TPMI_ALG_KDF " + hex_value(v));
    return static_cast<TpmiAlgKdf>(v);
}

// When or_null is set, TPM_ALG_NULL counts as a match as well as the listed schemes.
bool is_one_of(uint16_t v, std::initializer_list<TpmRsaScheme> schemes, bool or_null) {
    if (or_null && v == TPM_ALG_NULL) return true;
    for (auto s : schemes)
        if (v == static_cast<uint16_t>(s)) return true;
    return false;
}

// The allowed symmetric and scheme values depend on the restricted, decrypt and sign bits. For
// example, a sign-only key may use NULL, while a key with both restricted and sign must name
// RSASSA or RSAPSS. symmetric may be non-NULL only when both restricted and decrypt are set.
TpmsRsaParms read_rsa_parms(ByteBuffer& in, uint32_t attributes) {
    using A = TpmObjectAttributes;
    const bool r = attributes & A::RESTRICTED, d = attributes & A::DECRYPT,
               s = attributes & A::SIGN_ENCRYPT;
    TpmsRsaParms p;
    p.symmetric = in.unpack_u16();
    if (p.symmetric != TPM_ALG_NULL && !(r && d))
        throw std::runtime_error("symmetric is expected to be NULL");
    p.scheme = in.unpack_u16();
    using S = TpmRsaScheme;
    if (s && !r && !is_one_of(p.scheme, {S::RSASSA, S::RSAPSS}, true))
        throw std::runtime_error("key is an unrestricted signing key, scheme is expected to be "
                                 "TPM_ALG_RSAPSS, TPM_ALG_RSASSA, or TPM_ALG_NULL");
    if (r && s && !is_one_of(p.scheme, {S::RSASSA, S::RSAPSS}, false))
        throw std::runtime_error("key is a restricted signing key, scheme is expected to be "
                                 "TPM_ALG_RSAPSS, or TPM_ALG_RSASSA");
    if (d && !r && !is_one_of(p.scheme, {S::OAEP, S::RSAES}, true))
        throw std::runtime_error("key is an unrestricted decryption key, scheme is expected to "
                                 "be TPM_ALG_RSAES, TPM_ALG_OAEP, or TPM_ALG_NULL");
    if (r && d && p.scheme != TPM_ALG_NULL)
        throw std::runtime_error("key is an restricted decryption key, scheme is expected to be "
                                 "TPM_ALG_NULL");
    p.key_bits = in.unpack_u16();
    // An exponent of 0 is stored as read; public_key and matches_credential both turn 0 into
    // 65537.
    p.exponent = in.unpack_u32();
    return p;
}

// Both fields are read before either is checked, so a bad scheme is reported only when symmetric
// is NULL.
TpmsEccParms read_ecc_parms(ByteBuffer& in) {
    TpmsEccParms p;
    p.symmetric = in.unpack_u16();
    p.scheme = in.unpack_u16();
    if (p.symmetric != TPM_ALG_NULL) throw std::runtime_error("symmetric is expected to be NULL");
    if (p.scheme != TPM_ALG_NULL) throw std::runtime_error("scheme is expected to be NULL");
    p.curve_id = read_curve(in);
    p.kdf = read_kdf(in);
    return p;
}

/// Builds an OpenSSL public key of `type` from parameters; checks the key.
TpmPublicKey key_from(const char* type, OSSL_PARAM_BLD* bld) {
    // Each failure path clears the OpenSSL error queue, so no stale errors are left behind for
    // later OpenSSL calls.
    Params params(OSSL_PARAM_BLD_to_param(bld));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        ERR_clear_error();
        throw std::runtime_error("Invalid public key in pubArea");
    }
    TpmPublicKey key(raw, EVP_PKEY_free);
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // The quick public check rejects parameters that OpenSSL imported but cannot use as a key, for
    // example a point that is not on the curve.
    if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) {
        ERR_clear_error();
        throw std::runtime_error("Invalid public key in pubArea");
    }
    return key;
}

// Gives the coordinate length in bytes. The default of 66 serves P-521 (521 bits round up to 66
// bytes). public_key calls to_curve first, so unsupported curves have already thrown when this
// runs.
size_t field_size(TpmEccCurve curve) {
    switch (curve) {
    case TpmEccCurve::NIST_P192: return 24;
    case TpmEccCurve::NIST_P224: return 28;
    case TpmEccCurve::NIST_P256: return 32;
    case TpmEccCurve::NIST_P384: return 48;
    default: return 66;
    }
}

// Strips leading zero bytes only while the value is longer than len, then left-pads it with zeros.
// For example, with len 32, a 33-byte value starting with 00 becomes 32 bytes and a 31-byte value
// gains one leading zero. A 33-byte value with a non-zero first byte throws.
Bytes left_pad(const Bytes& b, size_t len) {
    size_t skip = 0;
    while (skip < b.size() && b.size() - skip > len && b[skip] == 0) ++skip;
    if (b.size() - skip > len) throw std::runtime_error("ECC coordinate too long");
    Bytes out(len - (b.size() - skip), 0);
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(skip), b.end());
    return out;
}

/// The minimal big-endian form of an unsigned number (no leading zero bytes).
Bytes minimal(std::span<const uint8_t> b) {
    size_t skip = 0;
    while (skip < b.size() && b[skip] == 0) ++skip;
    // An empty or all-zero input gives an empty result.
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(skip), b.end());
}

/// The credential key rebuilt from the public area in the credential key's own COSE class
/// equals the credential key. Built from the area's numbers directly (as the class would
/// encode them), so no OpenSSL key is made; unsupported curves fail as public_key() does.
bool matches_credential(const TpmPublicFormat& area, const cose::CoseKey& cred) {
    const cose::KeyClass& cls = cred.key_class();
    // A class without an algorithm cannot be rebuilt, so it never matches.
    if (!cls.algorithm) return false;
    cbor::Map rebuilt;
    const int64_t alg = *cls.algorithm;
    if (const auto* rsa = std::get_if<TpmsRsaParms>(&area.parameters)) {
        // Only the RSA algorithms listed can match an RSA area; any other class gives false rather
        // than an error.
        if (alg != -257 && alg != -258 && alg != -259 && alg != -37 && alg != -38 && alg != -39 &&
            alg != -65535)
            return false;
        // Leading zeros are removed so that a padded modulus in unique encodes the same way as the
        // credential key's; a zero or empty modulus never matches.
        const Bytes n = minimal(std::get<Bytes>(area.unique));
        if (n.empty()) return false;
        rebuilt = {
            {1, 3}, {3, alg}, {-1, n}, {-2, int2bytes(rsa->exponent ? rsa->exponent : 65537)}};
    } else {
        const auto& ecc = std::get<TpmsEccParms>(area.parameters);
        // Called only for its exceptions, so that an unsupported curve fails here exactly as it
        // would in public_key.
        to_curve(ecc.curve_id);
        // The COSE EC2 curve and coordinate size of each ECDSA class.
        const struct {
            int64_t alg;
            TpmEccCurve curve;
            int64_t crv;
            size_t size;
        } EC[] = {{-7, TpmEccCurve::NIST_P256, 1, 32},
                  {-35, TpmEccCurve::NIST_P384, 2, 48},
                  {-36, TpmEccCurve::NIST_P521, 3, 66}};
        const auto* ec =
            std::find_if(std::begin(EC), std::end(EC), [&](const auto& e) { return e.alg == alg; });
        // The class's algorithm must be in the table and its curve must equal the area's curve;
        // otherwise the result is false.
        if (ec == std::end(EC) || ecc.curve_id != ec->curve) return false;
        const auto& point = std::get<TpmsEccPoint>(area.unique);
        // This size check runs first so that an oversized coordinate returns false instead of
        // making left_pad throw.
        if (minimal(point.x).size() > ec->size || minimal(point.y).size() > ec->size) return false;
        rebuilt = {{1, 2},
                   {3, alg},
                   {-1, ec->crv},
                   {-2, left_pad(point.x, ec->size)},
                   {-3, left_pad(point.y, ec->size)}};
    }
    // The two encodings are compared byte for byte, so every label and value must match, including
    // the padded coordinate lengths.
    return cbor::encode(cbor::Value(std::move(rebuilt))) == cbor::encode(cred.to_cbor());
}

void validate_tpm(const X509* cert, std::span<const uint8_t> aaguid) {
    detail::validate_cert_common(cert);
    // The AIK certificate's subject must be empty; the SubjectAlternativeName check below tests
    // only that the extension is present, not what it contains.
    if (X509_NAME_entry_count(X509_get_subject_name(cert)) != 0)
        throw InvalidData("Certificate should not have Subject");
    if (X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) < 0)
        throw InvalidData("Certificate should have SubjectAlternativeName");
    bool aik = false;
    // The result is null when the extension is absent or fails to decode; the loop condition
    // covers that case, and aik stays false.
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
        X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
    for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku); ++i) {
        char oid[80];
        // With the last argument set to 1, the OID is always written in dotted numeric form; an
        // OID longer than the 80-byte buffer is truncated and cannot equal the AIK OID.
        OBJ_obj2txt(oid, sizeof oid, sk_ASN1_OBJECT_value(eku, i), 1);
        aik = aik || std::string_view(oid) == OID_AIK_CERTIFICATE;
    }
    EXTENDED_KEY_USAGE_free(eku);
    // Clears errors that decoding a missing or malformed extension may have left in the OpenSSL
    // error queue.
    ERR_clear_error();
    if (!aik)
        throw InvalidData("Extended key usage MUST contain the \"joint-iso-itu-t(2) "
                          "internationalorganizations(23) 133 tcg-kp(8) "
                          "tcg-kp-AIKCertificate(3)\" OID.");
    // An empty aaguid skips the AAGUID extension check; validate_tpm_cert relies on this.
    if (!aaguid.empty()) detail::check_aaguid_extension(cert, aaguid);
}

}  // namespace

Bytes tpm_hash(TpmAlgHash alg, std::span<const uint8_t> data) {
    // Any value other than SHA1, SHA256 or SHA384 falls through to SHA-512.
    const EVP_MD* md = alg == TpmAlgHash::SHA1     ? EVP_sha1()
                       : alg == TpmAlgHash::SHA256 ? EVP_sha256()
                       : alg == TpmAlgHash::SHA384 ? EVP_sha384()
                                                   : EVP_sha512();
    // The output is sized from the digest, so it holds 20, 32, 48 or 64 bytes.
    Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1)
        throw std::runtime_error("Digest failed");
    return out;
}

const char* to_curve(TpmEccCurve curve) {
    switch (curve) {
    case TpmEccCurve::NIST_P192: return "prime192v1";
    case TpmEccCurve::NIST_P224: return "secp224r1";
    case TpmEccCurve::NIST_P256: return "prime256v1";
    case TpmEccCurve::NIST_P384: return "secp384r1";
    case TpmEccCurve::NIST_P521: return "secp521r1";
    // NONE and the unsupported curves throw with different messages; the supported ones map to
    // OpenSSL curve names.
    case TpmEccCurve::NONE: throw std::runtime_error("No such curve");
    default: throw std::runtime_error("curve is not supported");
    }
}

TpmAttestationFormat TpmAttestationFormat::parse(std::span<const uint8_t> data) {
    ByteBuffer in(data);
    // Fields are read in their fixed wire order. Each read goes through ByteBuffer, so a truncated
    // structure throws at the first field that is short.
    if (in.unpack_u32() != TPM_GENERATED_VALUE)
        throw std::runtime_error("generated value field is invalid");
    if (in.unpack_u16() != TPM_ST_ATTEST_CERTIFY)
        throw std::runtime_error("tpmi_st_attest field is invalid");
    TpmAttestationFormat f;
    f.name = read_tpm2b(in);
    f.data = read_tpm2b(in);
    f.clock_info.clock = read_u64(in);
    f.clock_info.reset_count = in.unpack_u32();
    f.clock_info.restart_count = in.unpack_u32();
    // TPMI_YES_NO: read as relying parties and the WebAuthn test vectors do, any non-zero
    // byte meaning YES (the field is informational; the signature covers it).
    f.clock_info.safe = in.unpack_u8() != 0;
    f.firmware_version = read_u64(in);
    f.attested.name = read_tpm2b(in);
    f.attested.qualified_name = read_tpm2b(in);
    return f;
}

TpmPublicFormat TpmPublicFormat::parse(std::span<const uint8_t> data) {
    ByteBuffer in(data);
    const TpmAlgAsym type = read_asym(in);
    const TpmAlgHash name_alg = read_hash(in);
    const uint32_t attributes = in.unpack_u32();
    // Attribute bits in SHALL_BE_ZERO must be clear; the error message shows the whole attributes
    // word in hex.
    if (attributes & TpmObjectAttributes::SHALL_BE_ZERO)
        throw std::runtime_error("attributes is not formated correctly: " + hex_value(attributes));
    Bytes auth_policy = read_tpm2b(in);
    // The parameters and unique fields start as placeholders and are replaced below. data keeps
    // the exact input bytes so that name() hashes what was received.
    TpmPublicFormat f{type,
                      name_alg,
                      attributes,
                      std::move(auth_policy),
                      TpmsRsaParms{},
                      Bytes{},
                      Bytes(data.begin(), data.end())};
    // read_asym allows only two types, so the else branch is always ECC.
    if (type == TpmAlgAsym::RSA) {
        f.parameters = read_rsa_parms(in, attributes);
        f.unique = read_tpm2b(in);
    } else {
        f.parameters = read_ecc_parms(in);
        TpmsEccPoint point;
        point.x = read_tpm2b(in);
        point.y = read_tpm2b(in);
        f.unique = std::move(point);
    }
    // Trailing bytes are rejected, so the data that name() hashes is exactly the parsed structure.
    if (in.remaining() != 0)
        throw std::runtime_error("there should not be any data left in buffer");
    return f;
}

TpmPublicKey TpmPublicFormat::public_key() const {
    ParamBld bld(OSSL_PARAM_BLD_new());
    // Allocation failure is thrown as bad_alloc, which guarded passes through unchanged.
    if (!bld) throw std::bad_alloc();
    if (const auto* rsa = std::get_if<TpmsRsaParms>(&parameters)) {
        const Bytes& n = std::get<Bytes>(unique);
        if (n.empty()) throw std::runtime_error("RSA modulus is empty");
        // OpenSSL works with moduli up to 16384 bits; a larger one would only cost time.
        if (n.size() > 16384 / 8) throw std::runtime_error("RSA modulus is too large");
        // BN_bin2bn reads the modulus as a big-endian unsigned number, so leading zero bytes do
        // not change its value.
        Bn bn_n(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
        Bn bn_e(BN_new());
        if (!bn_n || !bn_e || BN_set_word(bn_e.get(), rsa->exponent ? rsa->exponent : 65537) != 1 ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
            throw std::runtime_error("Invalid RSA key in pubArea");
        return key_from("RSA", bld.get());
    }
    const auto& ecc = std::get<TpmsEccParms>(parameters);
    const char* curve = to_curve(ecc.curve_id);
    const auto& point = std::get<TpmsEccPoint>(unique);
    const size_t len = field_size(ecc.curve_id);
    // Builds an uncompressed point: 0x04 followed by X and Y, each padded to the field size. For
    // P-256 this is 1 + 32 + 32 = 65 bytes.
    Bytes encoded{0x04};
    for (const Bytes* c : {&point.x, &point.y}) {
        const Bytes padded = left_pad(*c, len);
        encoded.insert(encoded.end(), padded.begin(), padded.end());
    }
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(),
                                          encoded.size()))
        throw std::runtime_error("Invalid ECC key in pubArea");
    return key_from("EC", bld.get());
}

// The name is name_alg in two bytes followed by the hash of the whole pubArea. With SHA-256 it is
// 2 + 32 = 34 bytes.
Bytes TpmPublicFormat::name() const {
    Bytes out = int2bytes(static_cast<uint16_t>(name_alg), 2);
    const Bytes digest = tpm_hash(name_alg, data);
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
}

void validate_tpm_cert(std::span<const uint8_t> cert_der) {
    // An empty aaguid skips the AAGUID extension check, so only the certificate itself is
    // validated.
    detail::guarded([&] { validate_tpm(detail::decode_cert(cert_der).get(), {}); });
}

AttestationResult TpmAttestation::verify(const cbor::Value& statement,
                                         const ctap2::AuthenticatorData& auth_data,
                                         std::span<const uint8_t> client_data_hash) const {
    return detail::guarded([&] {
        if (statement.contains(cbor::Value("ecdaaKeyId")))
            throw NotImplemented("ECDAA not implemented");
        const int64_t alg = detail::entry(statement, "alg").as_int();
        // Unlike packed attestation, "x5c" is required here; entry throws when it is missing.
        const std::vector<Bytes> chain = detail::cert_list(detail::entry(statement, "x5c"));
        const Bytes& cert_info = detail::entry(statement, "certInfo").as_bytes();
        if (chain.empty()) throw InvalidData("TPM attestation requires a certificate!");
        const auto& cred = detail::credential(auth_data);
        const auto cert = detail::decode_cert(chain[0]);
        // The leaf certificate is validated before its key is used for anything.
        validate_tpm(cert.get(), cred.aaguid);
        const cose::KeyClass& aik_class = detail::algorithm_class(alg);
        const auto aik = detail::cert_key(cert.get());
        // The key must fit the algorithm before anything else is read.
        detail::require_fit(aik_class, aik.get());

        // A failure to parse pubArea becomes InvalidData with the cause nested inside; bad_alloc
        // is rethrown unchanged.
        TpmPublicFormat pub_area = [&] {
            try {
                return TpmPublicFormat::parse(detail::entry(statement, "pubArea").as_bytes());
            } catch (const std::bad_alloc&) { throw; } catch (const std::exception&) {
                std::throw_with_nested(InvalidData("unable to parse pubArea"));
            }
        }();
        // The pubArea must describe the credential key itself; this is checked before certInfo is
        // parsed.
        if (!matches_credential(pub_area, *cred.public_key))
            throw InvalidSignature("attestation pubArea does not match attestedCredentialData");

        // A parse failure here throws runtime_error, which guarded turns into InvalidData.
        const TpmAttestationFormat info = TpmAttestationFormat::parse(cert_info);
        // extraData is the hash of attToBeSigned with the hash of "alg" (WebAuthn §8.3).
        const std::string_view md =
            cose::digest_name(aik_class) ? cose::digest_name(aik_class) : "";
        // The digest of the AIK's class selects the TPM hash; a class without a digest gives ""
        // and ends in UnsupportedAlgorithm.
        TpmAlgHash hash;
        if (md == "SHA1")
            hash = TpmAlgHash::SHA1;
        else if (md == "SHA256")
            hash = TpmAlgHash::SHA256;
        else if (md == "SHA384")
            hash = TpmAlgHash::SHA384;
        else if (md == "SHA512")
            hash = TpmAlgHash::SHA512;
        else
            throw UnsupportedAlgorithm(std::to_string(alg) + " (for TPM attestation)");
        if (info.data != tpm_hash(hash, detail::signed_data(auth_data, client_data_hash)))
            throw InvalidSignature("attestation does not sign for authData and ClientData");
        // certInfo must certify exactly this pubArea: its attested name has to equal name_alg plus
        // the hash of the received bytes.
        if (info.attested.name != pub_area.name())
            throw InvalidData("TPMS_CERTIFY_INFO does not include a valid name for pubArea");
        // The signature covers the raw certInfo bytes as received, not a re-encoding of them.
        detail::verify_with_key(aik_class, aik.get(), cert_info,
                                detail::entry(statement, "sig").as_bytes(),
                                "signature of certInfo does not match");
        return AttestationResult{AttestationType::ATT_CA, chain};
    });
}

}  // namespace qzfido2::attestation
