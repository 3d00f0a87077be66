// A small test PKI and attestation statement builder on OpenSSL: keys, certificates with
// chosen subjects and extensions (root, intermediate, leaf), and packed, fido-u2f, apple-like,
// SafetyNet-like and TPM statements over freshly made authenticator data.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qzfido2/cose.hpp"
#include "qzfido2/ctap2/base.hpp"
#include "qzfido2/utils.hpp"

namespace qzfido2::attestation::test {

using PkeyPtr = std::shared_ptr<EVP_PKEY>;

/// Fails the calling test through an exception.
inline void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test builder: ") + what);
}

/// Key types the builder makes.
enum class KeyType { P256, P384, P521, RSA2048, ED25519 };

inline PkeyPtr make_key(KeyType type) {
    EVP_PKEY* k = nullptr;
    switch (type) {
    case KeyType::P256: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
    case KeyType::P384: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"); break;
    case KeyType::P521: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"); break;
    case KeyType::RSA2048: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}); break;
    case KeyType::ED25519: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    }
    check(k != nullptr, "keygen");
    return PkeyPtr(k, EVP_PKEY_free);
}

/// A cached key per type (RSA generation is slow; tests share keys where identity is moot).
inline PkeyPtr shared_key(KeyType type, int slot = 0) {
    static std::vector<std::tuple<KeyType, int, PkeyPtr>> cache;
    for (auto& [t, s, k] : cache)
        if (t == type && s == slot) return k;
    cache.emplace_back(type, slot, make_key(type));
    return std::get<2>(cache.back());
}

/// What a certificate holds.
struct CertSpec {
    std::vector<std::pair<std::string, std::string>> subject;  ///< ("C", "SE"), ...
    long version = X509_VERSION_3;                             ///< X509_VERSION_1 or _3
    std::optional<bool> ca;        ///< Basic Constraints; absent when nullopt
    int path_len = -1;             ///< pathLenConstraint of a CA; none when negative
    std::string key_usage;         ///< e.g. "keyCertSign"; absent when empty
    std::string ext_key_usage;     ///< e.g. "2.23.133.8.3"; absent when empty
    std::string subject_alt_name;  ///< e.g. "DNS:x"; absent when empty
    std::vector<std::tuple<std::string, Bytes, bool>> raw;  ///< (OID, DER value, critical)
    const char* digest = "SHA256";  ///< signing hash; ignored for Ed25519 issuers
    /// The issuer name written into the certificate; the issuer's subject when empty.
    std::vector<std::pair<std::string, std::string>> issuer_name;
};

/// A certificate with its key, for use as an issuer.
struct Cert {
    Bytes der;    ///< DER encoding
    PkeyPtr key;  ///< its subject key
};

inline std::shared_ptr<X509> parse_cert(const Bytes& der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    check(x != nullptr, "d2i_X509");
    return std::shared_ptr<X509>(x, X509_free);
}

inline void add_conf_ext(X509* x, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(e != nullptr, "extension");
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
}

/// Makes a certificate for `key` described by `spec`, signed by `issuer` (self-signed when
/// null).
inline Cert make_cert(const CertSpec& spec, PkeyPtr key, const Cert* issuer = nullptr) {
    static long serial = 1;
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    X509_set_version(x.get(), spec.version);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(x.get());
    for (const auto& [field, value] : spec.subject)
        X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0);
    std::shared_ptr<X509> issuer_x;
    if (issuer) issuer_x = parse_cert(issuer->der);
    X509_set_issuer_name(x.get(), issuer_x ? X509_get_subject_name(issuer_x.get()) : name);
    if (!spec.issuer_name.empty()) {
        X509_NAME* other = X509_NAME_new();
        for (const auto& [field, value] : spec.issuer_name)
            X509_NAME_add_entry_by_txt(other, field.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                       -1, 0);
        X509_set_issuer_name(x.get(), other);
        X509_NAME_free(other);
    }
    X509_set_pubkey(x.get(), key.get());
    if (spec.version == X509_VERSION_3) {
        if (spec.ca)
            add_conf_ext(x.get(), issuer_x.get(), NID_basic_constraints,
                         !*spec.ca ? "CA:FALSE"
                         : spec.path_len < 0
                             ? "critical,CA:TRUE"
                             : "critical,CA:TRUE,pathlen:" + std::to_string(spec.path_len));
        if (!spec.key_usage.empty())
            add_conf_ext(x.get(), issuer_x.get(), NID_key_usage, spec.key_usage);
        if (!spec.ext_key_usage.empty())
            add_conf_ext(x.get(), issuer_x.get(), NID_ext_key_usage, spec.ext_key_usage);
        if (!spec.subject_alt_name.empty())
            add_conf_ext(x.get(), issuer_x.get(), NID_subject_alt_name, spec.subject_alt_name);
        for (const auto& [oid, value, critical] : spec.raw) {
            ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
            ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(os, value.data(), static_cast<int>(value.size()));
            X509_EXTENSION* e = X509_EXTENSION_create_by_OBJ(nullptr, obj, critical, os);
            check(e != nullptr, "raw extension");
            X509_add_ext(x.get(), e, -1);
            X509_EXTENSION_free(e);
            ASN1_OCTET_STRING_free(os);
            ASN1_OBJECT_free(obj);
        }
    }
    EVP_PKEY* signer = issuer ? issuer->key.get() : key.get();
    const bool no_digest = EVP_PKEY_get_base_id(signer) == EVP_PKEY_ED25519;
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(
        no_digest ? nullptr : EVP_MD_fetch(nullptr, spec.digest, nullptr), EVP_MD_free);
    check(no_digest || md, "digest");
    check(X509_sign(x.get(), signer, md.get()) > 0, "X509_sign");
    const int len = i2d_X509(x.get(), nullptr);
    Bytes der(static_cast<size_t>(len));
    unsigned char* p = der.data();
    i2d_X509(x.get(), &p);
    return {der, key};
}

/// A CA certificate spec (Basic Constraints CA true, keyCertSign).
inline CertSpec ca_spec(const std::string& cn) {
    CertSpec s;
    s.subject = {{"C", "SE"}, {"O", "Test CA"}, {"CN", cn}};
    s.ca = true;
    s.key_usage = "critical,keyCertSign,cRLSign";
    return s;
}

/// Root and intermediate CA, both P-256.
struct TestPki {
    Cert root = make_cert(ca_spec("Test Root"), shared_key(KeyType::P256, 10));
    Cert intermediate =
        make_cert(ca_spec("Test Intermediate"), shared_key(KeyType::P256, 11), &root);
};

inline Bytes digest(const char* md, std::span<const uint8_t> data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    check(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_get_digestbyname(md),
                     nullptr) == 1,
          "digest");
    out.resize(len);
    return out;
}

/// Signs `message`: ECDSA (DER) or RSA PKCS#1 v1.5 with `md`, or PSS (MGF1 with `md`) with
/// salt length `salt` when `pss`.
inline Bytes sign(EVP_PKEY* key, std::span<const uint8_t> message, const char* md = "SHA256",
                  bool pss = false, int salt = RSA_PSS_SALTLEN_MAX) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    const bool ed = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
    check(EVP_DigestSignInit_ex(ctx.get(), &pctx, ed ? nullptr : md, nullptr, nullptr, key,
                                nullptr) == 1,
          "sign init");
    if (pss) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt);
    }
    size_t len = 0;
    check(EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) == 1, "sign");
    Bytes sig(len);
    check(EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) == 1, "sign");
    sig.resize(len);
    return sig;
}

/// How COSE algorithm `alg` signs: its digest and whether it is RSASSA-PSS.
struct AlgSig {
    const char* md;  ///< OpenSSL digest name (ignored for EdDSA)
    bool pss;        ///< RSASSA-PSS rather than PKCS#1 v1.5
};
inline AlgSig alg_sig(int64_t alg) {
    switch (alg) {
    case -35:
    case -258: return {"SHA384", false};
    case -36:
    case -259: return {"SHA512", false};
    case -37: return {"SHA256", true};
    case -38: return {"SHA384", true};
    case -39: return {"SHA512", true};
    case -65535: return {"SHA1", false};
    default: return {"SHA256", false};
    }
}

/// Standard base64 with padding.
inline std::string b64(std::span<const uint8_t> data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

inline Bytes cat(Bytes a, std::span<const uint8_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes be(uint64_t v, size_t n) { return int2bytes(v, n); }
inline Bytes tpm2b(std::span<const uint8_t> b) { return cat(be(b.size(), 2), b); }

/// A statement with what it is checked against.
struct Built {
    cbor::Value statement;                     ///< the attStmt map
    ctap2::AuthenticatorData auth_data;        ///< the authenticator data
    Bytes client_data_hash = Bytes(32, 0x5A);  ///< the client-data hash
    std::string fmt;                           ///< the format name
    Bytes attestation_object() const {         ///< the whole object, text keys
        return cbor::encode(
            cbor::Map{{"fmt", fmt}, {"attStmt", statement}, {"authData", auth_data.raw}});
    }
};

inline const Bytes AAGUID = from_hex("f8a011f38c0a4d15800617111f9edc7d");

/// Authenticator data attesting the credential key `cred` (a COSE key).
inline ctap2::AuthenticatorData auth_data_for(const cose::CoseKey& cred,
                                              std::span<const uint8_t> aaguid = AAGUID) {
    const Bytes rp = sha256(Bytes{'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g'});
    const Bytes cred_id(48, 0xC1);
    return ctap2::AuthenticatorData::create(
        rp, 0x41, 7, ctap2::AttestedCredentialData::create(aaguid, cred_id, cred.to_cbor()));
}

inline std::unique_ptr<cose::CoseKey> cose_of(const PkeyPtr& key, int64_t alg = -7) {
    return cose::CoseKey::for_alg(alg).from_cryptography_key(key.get());
}

/// The DER value of the FIDO AAGUID extension (OCTET STRING of 16 bytes).
inline Bytes aaguid_ext(std::span<const uint8_t> aaguid = AAGUID) {
    return cat(Bytes{0x04, static_cast<uint8_t>(aaguid.size())}, aaguid);
}

/// A packed attestation certificate spec (WebAuthn §8.2.1) with the AAGUID extension.
inline CertSpec packed_leaf_spec() {
    CertSpec s;
    s.subject = {{"C", "SE"},
                 {"O", "Qorvan Test"},
                 {"OU", "Authenticator Attestation"},
                 {"CN", "Test Attestation"}};
    s.ca = false;
    s.raw.emplace_back("1.3.6.1.4.1.45724.1.1.4", aaguid_ext(), false);
    return s;
}

}  // namespace qzfido2::attestation::test
