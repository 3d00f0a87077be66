// Attestation base: errors, the format lookup, the "none" format, the certificate-chain check
// and the certificate helpers shared by the checkers.
#include "qzfido2/attestation/base.hpp"

#include <array>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "common.hpp"
#include "qzfido2/attestation/android.hpp"
#include "qzfido2/attestation/apple.hpp"
#include "qzfido2/attestation/packed.hpp"
#include "qzfido2/attestation/tpm.hpp"
#include "qzfido2/attestation/u2f.hpp"

namespace qzfido2::attestation {
namespace {

std::string unsupported_message(const std::optional<std::string>& fmt) {
    if (!fmt) return "This attestation format is not supported!";
    return "Attestation format \"" + *fmt + "\" is not supported";
}

/// The hash a certificate's signature uses is one of the broken ones.
bool broken_digest(const X509* cert) {
    int md = NID_undef, pk = NID_undef;
    if (!OBJ_find_sigid_algs(X509_get_signature_nid(cert), &md, &pk)) return false;
    return md == NID_md2 || md == NID_md4 || md == NID_md5;
}

/// `issuer` may sign certificates: Basic Constraints CA true, keyCertSign if Key Usage is there.
bool is_ca(X509* issuer) {
    const uint32_t flags = X509_get_extension_flags(issuer);
    if (flags & EXFLAG_INVALID) return false;
    if (!(flags & EXFLAG_BCONS) || !(flags & EXFLAG_CA)) return false;
    return !(flags & EXFLAG_KUSAGE) || (X509_get_key_usage(issuer) & KU_KEY_CERT_SIGN);
}

}  // namespace

UnsupportedType::UnsupportedType(std::optional<ctap2::AuthenticatorData> auth_data,
                                 std::optional<std::string> fmt)
    : InvalidAttestation(unsupported_message(fmt)), auth_data(std::move(auth_data)),
      fmt(std::move(fmt)) {}

const char* to_string(AttestationType type) {
    switch (type) {
    case AttestationType::NONE: return "NONE";
    case AttestationType::BASIC: return "BASIC";
    case AttestationType::SELF: return "SELF";
    case AttestationType::ATT_CA: return "ATT_CA";
    case AttestationType::ANON_CA: return "ANON_CA";
    }
    return "?";
}

std::unique_ptr<Attestation> Attestation::for_type(std::string_view fmt) {
    if (fmt == NoneAttestation::FORMAT) return std::make_unique<NoneAttestation>();
    if (fmt == PackedAttestation::FORMAT) return std::make_unique<PackedAttestation>();
    if (fmt == FidoU2FAttestation::FORMAT) return std::make_unique<FidoU2FAttestation>();
    if (fmt == AppleAttestation::FORMAT) return std::make_unique<AppleAttestation>();
    if (fmt == AndroidSafetynetAttestation::FORMAT)
        return std::make_unique<AndroidSafetynetAttestation>();
    if (fmt == TpmAttestation::FORMAT) return std::make_unique<TpmAttestation>();
    return std::make_unique<UnsupportedAttestation>(std::string(fmt));
}

AttestationResult UnsupportedAttestation::verify(const cbor::Value&,
                                                 const ctap2::AuthenticatorData& auth_data,
                                                 std::span<const uint8_t>) const {
    throw UnsupportedType(auth_data, fmt_);
}

AttestationResult NoneAttestation::verify(const cbor::Value& statement,
                                          const ctap2::AuthenticatorData&,
                                          std::span<const uint8_t>) const {
    if (!statement.is_map() || !statement.as_map().empty())
        throw InvalidData("None Attestation requires empty statement.");
    return {AttestationType::NONE, {}};
}

void verify_x509_chain(const std::vector<Bytes>& chain) {
    detail::guarded([&] {
        std::vector<detail::X509Ptr> certs;
        for (const Bytes& der : chain) certs.push_back(detail::decode_cert(der));
        for (size_t i = 0; i + 1 < certs.size(); ++i) {
            X509* cert = certs[i].get();
            X509* issuer = certs[i + 1].get();
            if (broken_digest(cert))
                throw InvalidData("Certificate is signed with a broken hash algorithm!");
            if (!is_ca(issuer)) throw InvalidData("Issuer certificate is not a CA!");
            const detail::Pkey key = detail::cert_key(issuer);
            if (X509_verify(cert, key.get()) != 1) {
                ERR_clear_error();
                throw InvalidSignature();
            }
        }
    });
}

void validate_cert_common(std::span<const uint8_t> cert_der) {
    detail::guarded([&] { detail::validate_cert_common(detail::decode_cert(cert_der).get()); });
}

namespace detail {

namespace {

/// The certificates decoded last on this thread. Decoding dominates verification time (OpenSSL
/// 3 decodes the subject key through its provider framework), and a relying party sees the
/// same attestation certificates again and again: a batch certificate is shared by at least
/// 100,000 authenticators. Entries are matched on their whole DER encoding, and a decoded
/// certificate is never changed by the checkers.
class DecodedCerts {
public:
    /// The certificate decoded from exactly `der`, or null.
    X509* find(std::span<const uint8_t> der) {
        for (auto& e : entries_)
            if (e.cert && std::equal(der.begin(), der.end(), e.der.begin(), e.der.end()))
                return e.cert.get();
        return nullptr;
    }
    /// Remembers `cert` (shared) for `der`, replacing the oldest entry.
    void add(std::span<const uint8_t> der, X509* cert) {
        Entry& e = entries_[next_++ % entries_.size()];
        X509_up_ref(cert);
        e.cert.reset(cert);
        e.der.assign(der.begin(), der.end());
    }

private:
    struct Entry {
        Bytes der;     ///< the encoding
        X509Ptr cert;  ///< its decoded certificate (one reference)
    };
    std::array<Entry, 8> entries_;
    size_t next_ = 0;
};

}  // namespace

X509Ptr decode_cert(std::span<const uint8_t> der) {
    thread_local DecodedCerts cache;
    if (X509* known = cache.find(der)) {
        X509_up_ref(known);
        return X509Ptr(known);
    }
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size()) {
        ERR_clear_error();
        throw std::runtime_error("Invalid certificate");
    }
    cache.add(der, cert.get());
    return cert;
}

Pkey cert_key(const X509* cert) {
    Pkey key(X509_get_pubkey(const_cast<X509*>(cert)));
    if (!key) {
        ERR_clear_error();
        throw std::runtime_error("Invalid certificate public key");
    }
    return key;
}

void validate_cert_common(const X509* cert) {
    if (X509_get_version(cert) != X509_VERSION_3)
        throw InvalidData("Attestation certificate must use version 3!");
    int crit = 0;
    BASIC_CONSTRAINTS* bc = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(cert, NID_basic_constraints, &crit, nullptr));
    if (!bc) {
        ERR_clear_error();
        if (crit == -1) throw InvalidData("Attestation certificate must have Basic Constraints!");
        throw std::runtime_error("Invalid Basic Constraints extension");
    }
    const bool ca = bc->ca != 0;
    BASIC_CONSTRAINTS_free(bc);
    if (ca) throw InvalidData("Attestation certificate must have CA=false!");
}

std::optional<Extension> extension(const X509* cert, const char* oid) {
    using Obj = qzfido2::detail::OpensslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
    Obj obj(OBJ_txt2obj(oid, 1));
    if (!obj) throw std::runtime_error("Invalid OID");
    const int at = X509_get_ext_by_OBJ(cert, obj.get(), -1);
    if (at < 0) return std::nullopt;
    if (X509_get_ext_by_OBJ(cert, obj.get(), at) >= 0)
        throw std::runtime_error("Duplicate certificate extension");
    X509_EXTENSION* ext = X509_get_ext(cert, at);
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    const uint8_t* bytes = ASN1_STRING_get0_data(data);
    return Extension{Bytes(bytes, bytes + ASN1_STRING_length(data)),
                     X509_EXTENSION_get_critical(ext) != 0};
}

void check_aaguid_extension(const X509* cert, std::span<const uint8_t> aaguid) {
    const auto ext = extension(cert, "1.3.6.1.4.1.45724.1.1.4");
    if (!ext) return;
    if (ext->critical) throw InvalidData("AAGUID extension must not be marked as critical");
    // Exactly OCTET STRING (04), length 16, the AAGUID.
    const Bytes& v = ext->value;
    if (v.size() != 18 || v[0] != 0x04 || v[1] != 16)
        throw InvalidData("AAGUID extension must be an OCTET STRING of 16 bytes!");
    if (!std::equal(v.begin() + 2, v.end(), aaguid.begin(), aaguid.end()))
        throw InvalidData("AAGUID in Authenticator data does not match attestation certificate!");
}

namespace {

/// `key` is of the type (and curve) that `cls`'s algorithm uses.
bool fits(const cose::KeyClass& cls, const EVP_PKEY* key) {
    const int id = EVP_PKEY_get_base_id(key);
    if (cls.name == "ES256" && id == EVP_PKEY_EC) {
        std::array<char, 64> curve{};
        size_t len = 0;
        const bool p256 = EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME,
                                                         curve.data(), curve.size(), &len) == 1 &&
                          std::string_view(curve.data(), len) == "prime256v1";
        ERR_clear_error();
        return p256;
    }
    if (cls.name == "RS256" || cls.name == "PS256" || cls.name == "RS1") return id == EVP_PKEY_RSA;
    return cls.name == "EdDSA" && id == EVP_PKEY_ED25519;
}

}  // namespace

void require_fit(const cose::KeyClass& cls, const EVP_PKEY* key) {
    if (!fits(cls, key))
        throw InvalidData("Statement algorithm does not match the certificate key!");
}

void verify_with_key(const cose::KeyClass& cls, const EVP_PKEY* key,
                     std::span<const uint8_t> message, std::span<const uint8_t> signature) {
    if (!fits(cls, key))
        throw InvalidData("Statement algorithm does not match the certificate key!");
    if (cls.name == "PS256") {  // its salt rule lives with the COSE key
        cls.from_cryptography_key(key)->verify(message, signature);
        return;
    }
    const EVP_MD* md = cls.name == "RS1"     ? EVP_sha1()
                       : cls.name == "EdDSA" ? nullptr
                                             : EVP_sha256();
    qzfido2::detail::MdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx ||
        EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, const_cast<EVP_PKEY*>(key)) != 1 ||
        (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
         EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)) {
        ERR_clear_error();
        throw std::runtime_error("Cannot set up signature verification");
    }
    static const uint8_t empty = 0;
    const int rc =
        EVP_DigestVerify(ctx.get(), signature.empty() ? &empty : signature.data(), signature.size(),
                         message.empty() ? &empty : message.data(), message.size());
    ERR_clear_error();
    if (rc != 1) throw InvalidSignature();
}

std::unique_ptr<cose::CoseKey> key_of_class(const cose::KeyClass& cls, const EVP_PKEY* key) {
    if (!fits(cls, key))
        throw InvalidData("Statement algorithm does not match the certificate key!");
    return cls.from_cryptography_key(key);
}

bool same_key(const cose::CoseKey& a, const cose::CoseKey& b) {
    return cbor::encode(a.to_cbor()) == cbor::encode(b.to_cbor());
}

const cbor::Value& entry(const cbor::Value& statement, std::string_view key) {
    if (!statement.is_map()) throw std::runtime_error("Attestation statement must be a map");
    return statement.at(cbor::Value(key));
}

std::vector<Bytes> cert_list(const cbor::Value& x5c) {
    std::vector<Bytes> out;
    for (const cbor::Value& c : x5c.as_array()) out.push_back(c.as_bytes());
    return out;
}

Bytes signed_data(const ctap2::AuthenticatorData& auth_data, std::span<const uint8_t> hash) {
    Bytes m = auth_data.raw;
    m.insert(m.end(), hash.begin(), hash.end());
    return m;
}

const ctap2::AttestedCredentialData& credential(const ctap2::AuthenticatorData& auth_data) {
    if (!auth_data.credential_data || !auth_data.credential_data->public_key)
        throw std::runtime_error("Authenticator data holds no attested credential");
    return *auth_data.credential_data;
}

}  // namespace detail
}  // namespace qzfido2::attestation
