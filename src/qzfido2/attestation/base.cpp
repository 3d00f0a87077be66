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

// With no format name the message is generic; otherwise it quotes the name.
std::string unsupported_message(const std::optional<std::string>& fmt) {
    if (!fmt) return "This attestation format is not supported!";
    return "Attestation format \"" + *fmt + "\" is not supported";
}

/// The hash a certificate's signature uses is one of the broken ones.
bool broken_digest(const X509* cert) {
    // A signature algorithm that OpenSSL cannot split into a digest and a key type counts as not
    // broken.
    int md = NID_undef, pk = NID_undef;
    if (!OBJ_find_sigid_algs(X509_get_signature_nid(cert), &md, &pk)) return false;
    return md == NID_md2 || md == NID_md4 || md == NID_md5;
}

using Store = qzfido2::detail::OpensslPtr<X509_STORE, X509_STORE_free>;
using StoreCtx = qzfido2::detail::OpensslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
// The stack only borrows certificates owned by the caller's vector, so freeing the entries as well
// would free them twice.
void free_stack(STACK_OF(X509) * s) { sk_X509_free(s); }  // the list only, not its entries
using CertStack = qzfido2::detail::OpensslPtr<STACK_OF(X509), free_stack>;

/// X509_verify_cert's verdicts that mean the path does not link by signatures: the next
/// certificate is not the issuer (name or key identifier), or its signature does not verify.
bool unlinked(int error) {
    // These verdicts become InvalidSignature in verify_path. Every other failure, such as an
    // issuer that is not a CA, becomes InvalidData.
    switch (error) {
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED: return true;
    default: return false;
    }
}

/// Runs X509_verify_cert on `certs` (leaf first): the last one is the only trusted
/// certificate, partial chains are allowed, validity dates are not checked. The path it
/// builds must be `certs` itself, in the given order.
void verify_path(const std::vector<detail::X509Ptr>& certs) {
    Store store(X509_STORE_new());
    CertStack untrusted(sk_X509_new_null());
    StoreCtx ctx(X509_STORE_CTX_new());
    // The last certificate alone goes into the store as the trust anchor. PARTIAL_CHAIN below lets
    // it anchor the path even when it is not self-signed.
    if (!store || !untrusted || !ctx || X509_STORE_add_cert(store.get(), certs.back().get()) != 1)
        throw std::bad_alloc();
    // Only the certificates between the leaf and the anchor are offered as untrusted
    // intermediates; for three certificates that is just certs[1].
    for (size_t i = 1; i + 1 < certs.size(); ++i)
        if (!sk_X509_push(untrusted.get(), certs[i].get())) throw std::bad_alloc();
    if (X509_STORE_CTX_init(ctx.get(), store.get(), certs.front().get(), untrusted.get()) != 1)
        throw std::bad_alloc();
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
    // The depth cap keeps OpenSSL from building paths longer than the length limit that
    // verify_x509_chain enforces.
    X509_VERIFY_PARAM_set_depth(param, static_cast<int>(MAX_CHAIN_LENGTH));
    const int rc = X509_verify_cert(ctx.get());
    // Error and depth are read before the queue is cleared; depth counts from the leaf at 0.
    const int error = X509_STORE_CTX_get_error(ctx.get());
    const int depth = X509_STORE_CTX_get_error_depth(ctx.get());
    ERR_clear_error();
    if (rc != 1) {
        const std::string reason = std::string(X509_verify_cert_error_string(error)) +
                                   " (certificate " + std::to_string(depth) + ")";
        if (unlinked(error)) throw InvalidSignature("Certificate path does not verify: " + reason);
        throw InvalidData("Certificate path is not valid: " + reason);
    }
    STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
    // OpenSSL may build a different path than the one listed. In [leaf, A, root] with the leaf
    // signed straight by root, it builds [leaf, root]; comparing the length and each certificate
    // rejects that.
    bool same = built && static_cast<size_t>(sk_X509_num(built)) == certs.size();
    for (size_t i = 0; same && i < certs.size(); ++i)
        same = X509_cmp(sk_X509_value(built, static_cast<int>(i)), certs[i].get()) == 0;
    if (!same)
        throw InvalidData("Certificate path must list each issuer right after its certificate!");
}

}  // namespace

// The authenticator data is kept in the exception, so it stays readable when the format is
// unknown.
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
    // Reached only for values outside the enum's named cases.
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
    // Any other name gives a checker that keeps the name and fails on verify, rather than a null
    // result.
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
    // The statement must be a CBOR map with no entries; an array or any field fails.
    if (!statement.is_map() || !statement.as_map().empty())
        throw InvalidData("None Attestation requires empty statement.");
    return {AttestationType::NONE, {}};
}

void verify_x509_chain(const std::vector<Bytes>& chain) {
    detail::guarded([&] {
        // The length cap is checked first, before any certificate is decoded.
        if (chain.size() > MAX_CHAIN_LENGTH)
            throw InvalidData("Certificate path is longer than " +
                              std::to_string(MAX_CHAIN_LENGTH) + " certificates!");
        // An empty or one-certificate list has no link to check, but each entry must still decode
        // as DER.
        if (chain.size() < 2) {  // nothing to check, but it must decode
            for (const Bytes& der : chain) detail::decode_cert(der);
            return;
        }
        std::vector<detail::X509Ptr> certs;
        for (const Bytes& der : chain) certs.push_back(detail::decode_cert(der));
        // The last certificate's own signature is not examined, since it is the anchor; for [leaf,
        // A, root] only leaf and A are tested.
        for (size_t i = 0; i + 1 < certs.size(); ++i)
            if (broken_digest(certs[i].get()))
                throw InvalidData("Certificate is signed with a broken hash algorithm!");
        verify_path(certs);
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
        // Entries with no certificate are unfilled slots. A match needs equal lengths and equal
        // bytes, so a prefix of a cached encoding never matches.
        for (auto& e : entries_)
            if (e.cert && std::equal(der.begin(), der.end(), e.der.begin(), e.der.end()))
                return e.cert.get();
        return nullptr;
    }
    /// Remembers `cert` (shared) for `der`, replacing the oldest entry.
    void add(std::span<const uint8_t> der, X509* cert) {
        // Slots are reused round robin: the ninth certificate added replaces the first.
        Entry& e = entries_[next_++ % entries_.size()];
        // The cache takes its own reference, so the caller's X509Ptr and the cache each release
        // one.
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
    // thread_local gives each thread its own cache, so no locking is needed. A hit hands out a new
    // reference and leaves the cache's reference intact.
    thread_local DecodedCerts cache;
    if (X509* known = cache.find(der)) {
        X509_up_ref(known);
        return X509Ptr(known);
    }
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // Trailing bytes after the certificate are rejected, so a cache key is always exactly one
    // certificate's encoding.
    if (!cert || p != der.data() + der.size()) {
        ERR_clear_error();
        throw std::runtime_error("Invalid certificate");
    }
    cache.add(der, cert.get());
    return cert;
}

Pkey cert_key(const X509* cert) {
    // X509_get_pubkey returns a new reference, which Pkey releases; the const_cast only fits its
    // non-const signature.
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
        // A crit of -1 means the extension is absent. Any other failure means it is present but
        // cannot be decoded, or appears more than once.
        if (crit == -1) throw InvalidData("Attestation certificate must have Basic Constraints!");
        throw std::runtime_error("Invalid Basic Constraints extension");
    }
    const bool ca = bc->ca != 0;
    BASIC_CONSTRAINTS_free(bc);
    if (ca) throw InvalidData("Attestation certificate must have CA=false!");
}

std::optional<Extension> extension(const X509* cert, const char* oid) {
    using Obj = qzfido2::detail::OpensslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
    // The 1 limits OBJ_txt2obj to dotted numeric OIDs, not names.
    Obj obj(OBJ_txt2obj(oid, 1));
    if (!obj) throw std::runtime_error("Invalid OID");
    const int at = X509_get_ext_by_OBJ(cert, obj.get(), -1);
    if (at < 0) return std::nullopt;
    // A second search, starting after the first hit, detects a repeated extension, which is
    // refused rather than picking one.
    if (X509_get_ext_by_OBJ(cert, obj.get(), at) >= 0)
        throw std::runtime_error("Duplicate certificate extension");
    X509_EXTENSION* ext = X509_get_ext(cert, at);
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    const uint8_t* bytes = ASN1_STRING_get0_data(data);
    // The value is the extension's raw DER contents, not a decoded form, together with its
    // critical flag.
    return Extension{Bytes(bytes, bytes + ASN1_STRING_length(data)),
                     X509_EXTENSION_get_critical(ext) != 0};
}

void check_aaguid_extension(const X509* cert, std::span<const uint8_t> aaguid) {
    const auto ext = extension(cert, "1.3.6.1.4.1.45724.1.1.4");
    // A certificate without the extension passes; only a present one is checked.
    if (!ext) return;
    if (ext->critical) throw InvalidData("AAGUID extension must not be marked as critical");
    // Exactly OCTET STRING (04), length 16, the AAGUID.
    const Bytes& v = ext->value;
    // 18 bytes are the OCTET STRING tag and length bytes plus the 16 AAGUID bytes.
    if (v.size() != 18 || v[0] != 0x04 || v[1] != 16)
        throw InvalidData("AAGUID extension must be an OCTET STRING of 16 bytes!");
    // The four-iterator compare also fails when `aaguid` is not 16 bytes long.
    if (!std::equal(v.begin() + 2, v.end(), aaguid.begin(), aaguid.end()))
        throw InvalidData("AAGUID in Authenticator data does not match attestation certificate!");
}

const cose::KeyClass& algorithm_class(int64_t alg) {
    const cose::KeyClass& cls = cose::CoseKey::for_alg(alg);
    // An alg value with no supported class throws UnsupportedAlgorithm naming the number.
    if (!cls.algorithm) throw UnsupportedAlgorithm(std::to_string(alg));
    return cls;
}

void require_fit(const cose::KeyClass& cls, const EVP_PKEY* key) {
    if (!cls.algorithm) throw UnsupportedAlgorithm(std::string(cls.name));
    if (!cose::key_fits(cls, key))
        throw InvalidData("Statement algorithm does not match the certificate key!");
}

void verify_with_key(const cose::KeyClass& cls, const EVP_PKEY* key,
                     std::span<const uint8_t> message, std::span<const uint8_t> signature,
                     const char* what) {
    require_fit(cls, key);
    try {
        // Only cose's InvalidSignature is translated, into this module's InvalidSignature with
        // `what` as its message; other errors pass through unchanged.
        cose::verify_with_key(cls, key, message, signature);
    } catch (const cose::InvalidSignature&) {
        ERR_clear_error();
        throw InvalidSignature(what);
    }
}

std::unique_ptr<cose::CoseKey> key_of_class(const cose::KeyClass& cls, const EVP_PKEY* key) {
    require_fit(cls, key);
    return cls.from_cryptography_key(key);
}

bool same_key(const cose::CoseKey& a, const cose::CoseKey& b) {
    // Keys count as the same only when their CBOR encodings match byte for byte.
    return cbor::encode(a.to_cbor()) == cbor::encode(b.to_cbor());
}

const cbor::Value& entry(const cbor::Value& statement, std::string_view key) {
    // A statement that is not a map is refused before any lookup.
    if (!statement.is_map()) throw std::runtime_error("Attestation statement must be a map");
    return statement.at(cbor::Value(key));
}

std::vector<Bytes> cert_list(const cbor::Value& x5c) {
    std::vector<Bytes> out;
    // Each x5c entry must be a byte string.
    for (const cbor::Value& c : x5c.as_array()) out.push_back(c.as_bytes());
    return out;
}

Bytes signed_data(const ctap2::AuthenticatorData& auth_data, std::span<const uint8_t> hash) {
    // The message that attestations sign: the raw authenticator data followed by the client data
    // hash.
    Bytes m = auth_data.raw;
    m.insert(m.end(), hash.begin(), hash.end());
    return m;
}

const ctap2::AttestedCredentialData& credential(const ctap2::AuthenticatorData& auth_data) {
    // Both the attested credential data and its public key must be present.
    if (!auth_data.credential_data || !auth_data.credential_data->public_key)
        throw std::runtime_error("Authenticator data holds no attested credential");
    return *auth_data.credential_data;
}

}  // namespace detail
}  // namespace qzfido2::attestation
