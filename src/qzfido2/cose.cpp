// COSE_Key classes (RFC 8152 §13, RFC 9053 §2, RFC 8812) with OpenSSL 3 EVP verification.
#include "qzfido2/cose.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "openssl_handles.hpp"

namespace qzfido2::cose {

namespace {

using namespace qzfido2::detail;

// Pops the oldest error from OpenSSL's per-thread error queue and then empties the queue, so later
// OpenSSL calls do not report stale reasons. An empty queue gives "unknown reason".
// ERR_error_string_n truncates the text to fit the 256-byte buffer.
std::string openssl_reason() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return "unknown reason";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// Every OpenSSL failure while building or checking a key ends here. All such errors therefore
// share the "Invalid public key: " prefix, followed by the reason taken from the error queue.
[[noreturn]] void invalid_key() {
    throw std::runtime_error("Invalid public key: " + openssl_reason());
}

// Builds a public key of `type` ("EC", "RSA") from an OpenSSL parameter list.
Pkey key_from_params(const char* type, OSSL_PARAM_BLD* bld) {
    // Turns the pushed parameters into an OSSL_PARAM array and opens a context for `type` in the
    // default library context. Key data is imported as public only. A null array, a null context
    // or either fromdata step failing all throw through invalid_key.
    Params params(OSSL_PARAM_BLD_to_param(bld));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        invalid_key();
    // raw is wrapped only after EVP_PKEY_fromdata has succeeded, so the returned Pkey is never
    // built from a null pointer.
    return Pkey(raw);
}

/// An elliptic-curve scheme: the OpenSSL group, the COSE curve label and the coordinate size.
struct Curve {
    const char* group;  ///< OpenSSL group name
    int64_t crv;        ///< COSE curve identifier (label -1)
    size_t size;        ///< coordinate length in bytes
};

// The sizes are the curves' field lengths in bytes. For example, 521 bits round up to 66 bytes,
// which is why P521 uses 66 rather than 64.
constexpr Curve P256{"prime256v1", 1, 32};
constexpr Curve P384{"secp384r1", 2, 48};
constexpr Curve P521{"secp521r1", 3, 66};

Pkey ec_key(const Curve& curve, const cbor::Bytes& x, const cbor::Bytes& y) {
    // Both coordinates must be exactly curve.size bytes. Short values are not left-padded here, so
    // a 31-byte x for P256 throws. ec_map pads its output with left_pad so that its maps pass this
    // check.
    if (x.size() != curve.size || y.size() != curve.size)
        throw std::runtime_error(std::string("Invalid public key: bad ") + curve.group +
                                 " coordinate length");
    // Builds the uncompressed SEC1 point 0x04 || x || y, which is 1 + 32 + 32 = 65 bytes for P256.
    // This is the form OSSL_PKEY_PARAM_PUB_KEY takes alongside the group name.
    cbor::Bytes point{0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.group, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                          point.size()))
        invalid_key();
    Pkey key = key_from_params("EC", bld.get());
    // OpenSSL 3.0's fromdata already refuses a point off the curve; the check keeps that so
    // whatever the provider. The NIST curves have a prime order (cofactor 1): on the curve and
    // not infinity is the whole validation (SP 800-56A r3 §5.6.2.3.4), so the quick check
    // suffices and the full check's n·Q multiplication is not paid.
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // A failed context allocation is treated exactly like a failed quick check: both throw through
    // invalid_key.
    if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) invalid_key();
    return key;
}

Pkey rsa_key(const cbor::Bytes& n, const cbor::Bytes& e) {
    // Empty n or e is refused before conversion. BN_bin2bn reads each as an unsigned big-endian
    // integer, so leading zero bytes do not change the value.
    if (n.empty() || e.empty()) throw std::runtime_error("Invalid public key: empty RSA parameter");
    Bn bn_n(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
    Bn bn_e(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bn_n || !bn_e || !bld ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
        invalid_key();
    return key_from_params("RSA", bld.get());
}

Pkey ed25519_key(const cbor::Bytes& raw) {
    // Ed25519 public keys are exactly 32 raw bytes, the form EVP_PKEY_new_raw_public_key takes.
    // Any other length throws before OpenSSL is called.
    if (raw.size() != 32) throw std::runtime_error("Invalid public key: bad Ed25519 key length");
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    if (!key) invalid_key();
    return key;
}

// RSA padding applied to a verification context.
enum class RsaPadding { None, Pkcs1, Pss };

/// How one COSE algorithm signs: digest, RSA padding, key type and (EC) curve.
struct Scheme {
    int64_t alg;         ///< COSE algorithm identifier
    const char* md;      ///< OpenSSL digest name; null for EdDSA
    RsaPadding padding;  ///< RSA padding (None for EC and EdDSA)
    int pkey_type;       ///< EVP_PKEY_EC, EVP_PKEY_RSA or EVP_PKEY_ED25519
    const Curve* curve;  ///< the curve of an ECDSA scheme, else null
};

// scheme_of, key_fits and digest_name each scan this table linearly and stop at the first entry
// whose alg matches. The -8 row has no digest because EVP_DigestVerify with Ed25519 hashes the
// whole message itself. The -65535 row pairs SHA1 with PKCS#1 v1.5 padding.
const Scheme SCHEMES[] = {
    {-7, "SHA256", RsaPadding::None, EVP_PKEY_EC, &P256},
    {-35, "SHA384", RsaPadding::None, EVP_PKEY_EC, &P384},
    {-36, "SHA512", RsaPadding::None, EVP_PKEY_EC, &P521},
    {-8, nullptr, RsaPadding::None, EVP_PKEY_ED25519, nullptr},
    {-257, "SHA256", RsaPadding::Pkcs1, EVP_PKEY_RSA, nullptr},
    {-258, "SHA384", RsaPadding::Pkcs1, EVP_PKEY_RSA, nullptr},
    {-259, "SHA512", RsaPadding::Pkcs1, EVP_PKEY_RSA, nullptr},
    {-65535, "SHA1", RsaPadding::Pkcs1, EVP_PKEY_RSA, nullptr},
    {-37, "SHA256", RsaPadding::Pss, EVP_PKEY_RSA, nullptr},
    {-38, "SHA384", RsaPadding::Pss, EVP_PKEY_RSA, nullptr},
    {-39, "SHA512", RsaPadding::Pss, EVP_PKEY_RSA, nullptr},
};

/// The scheme of `alg`; throws "Signature verification not supported." when there is none.
const Scheme& scheme_of(std::optional<int64_t> alg) {
    // An absent alg (nullopt) never matches any row, so it throws the same "not supported" error
    // as an unknown number.
    for (const Scheme& s : SCHEMES)
        if (alg && s.alg == *alg) return s;
    throw std::runtime_error("Signature verification not supported.");
}

// The null name of the EdDSA row yields a null EVP_MD, which EVP_DigestVerifyInit requires for
// Ed25519 keys. An unknown digest name would also yield null here.
const EVP_MD* digest_of(const Scheme& s) { return s.md ? EVP_get_digestbyname(s.md) : nullptr; }

/// The OpenSSL group name of an EC key ("" for other keys).
std::string group_of(const EVP_PKEY* key) {
    // The name buffer holds at most 63 characters plus the terminator. If the group name does not
    // fit, the query fails and the function returns an empty string.
    char name[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
        EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) !=
            1) {
        // Both the non-EC case and a failed query clear the error queue, so a leftover error
        // cannot appear in a later openssl_reason message.
        ERR_clear_error();
        return {};
    }
    return std::string(name, len);
}

// A key fits when its base type is the scheme's. For ECDSA schemes its group must also equal the
// scheme's curve, so a secp384r1 key does not fit -7. RSA and Ed25519 keys get no size or curve
// test here.
bool fits(const Scheme& s, const EVP_PKEY* key) {
    if (EVP_PKEY_get_base_id(key) != s.pkey_type) return false;
    return !s.curve || group_of(key) == s.curve->group;
}

void verify_with(const Scheme& s, const EVP_PKEY* key, std::span<const uint8_t> message,
                 std::span<const uint8_t> signature) {
    // EVP_DigestVerifyInit fills pctx with the key's operation context. The RSA padding options
    // below must be set on pctx after this init and before EVP_DigestVerify. Every failure throws
    // InvalidSignature with the OpenSSL reason.
    const EVP_MD* md = digest_of(s);
    MdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx ||
        EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, const_cast<EVP_PKEY*>(key)) != 1)
        throw InvalidSignature("Signature verification failed: " + openssl_reason());
    if (s.padding == RsaPadding::Pkcs1 &&
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
        throw InvalidSignature("Signature verification failed: " + openssl_reason());
    // PSS: MGF1 with the message digest; the salt length is read from the signature, so both
    // RFC 8230's (the hash length) and the largest the key allows verify.
    if (s.padding == RsaPadding::Pss &&
        (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1 ||
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1))
        throw InvalidSignature("Signature verification failed: " + openssl_reason());
    // An empty span may carry a null data pointer. For that case the address of a static byte is
    // passed with length zero, so OpenSSL reads no bytes from it.
    static const uint8_t empty = 0;
    const int rc =
        EVP_DigestVerify(ctx.get(), signature.empty() ? &empty : signature.data(), signature.size(),
                         message.empty() ? &empty : message.data(), message.size());
    // Any result other than 1 throws InvalidSignature: both 0, a mismatch, and negative values, an
    // error.
    if (rc != 1) throw InvalidSignature("Signature verification failed: " + openssl_reason());
}

// Reads a BIGNUM parameter and writes its minimal big-endian bytes, dropping leading zeros. A
// P-256 x beginning with 0x00 therefore comes out as 31 bytes, which ec_map restores with
// left_pad.
cbor::Bytes bn_param(const EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) invalid_key();
    Bn bn(raw);
    cbor::Bytes out(static_cast<size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

// Zero-extends on the left to len. For example, 31 bytes with len 32 gives one 0x00 followed by
// the 31 bytes. Input longer than len throws.
cbor::Bytes left_pad(cbor::Bytes b, size_t len) {
    if (b.size() > len) throw std::runtime_error("Invalid public key: coordinate too long");
    b.insert(b.begin(), len - b.size(), 0);
    return b;
}

std::unique_ptr<CoseKey> rsa_map(const EVP_PKEY* key, const KeyClass& cls) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        throw std::runtime_error("Invalid public key: not an RSA key");
    // Builds the COSE RSA map: kty 3 at label 1, the class's alg at 3, n at -1 and e at -2.
    // cls.algorithm is dereferenced, so callers must pass a class that has an algorithm, as every
    // RSA CLASS does.
    cbor::Map m{{1, 3},
                {3, *cls.algorithm},
                {-1, bn_param(key, OSSL_PKEY_PARAM_RSA_N)},
                {-2, bn_param(key, OSSL_PKEY_PARAM_RSA_E)}};
    return cls.make(std::move(m));
}

// This is the from-cryptography hook of the two classes without an algorithm (CoseKey and
// UnsupportedKey). It always throws.
[[noreturn]] std::unique_ptr<CoseKey> no_cryptography(const EVP_PKEY*) {
    throw std::runtime_error("Creation from cryptography not supported.");
}

template <class K>
std::unique_ptr<CoseKey> make_key(cbor::Map m) {
    // One instantiation per class is stored in that class's CLASS record. KeyClass::make can
    // therefore build the matching subclass from a map.
    return std::make_unique<K>(std::move(m));
}

bool ed25519_available() {
    // The function-local static runs the probe once per process. The lambda checks whether the
    // loaded providers can open an Ed25519 context, and the cached answer is reused afterwards.
    // Errors from the probe are cleared so they cannot surface in a later openssl_reason.
    static const bool available = [] {
        PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
        ERR_clear_error();
        return ctx != nullptr;
    }();
    return available;
}

// The key classes in declaration order (for_alg takes the first match).
const KeyClass* const DECLARED[] = {&UnsupportedKey::CLASS, &ES256::CLASS, &RS256::CLASS,
                                    &PS256::CLASS,          &EdDSA::CLASS, &RS1::CLASS,
                                    &ES384::CLASS,          &ES512::CLASS, &RS384::CLASS,
                                    &RS512::CLASS,          &PS384::CLASS, &PS512::CLASS};

/// The COSE map of an EC key on the curve of `cls`'s scheme.
std::unique_ptr<CoseKey> ec_map(const EVP_PKEY* key, const KeyClass& cls) {
    // The curve is found through the class's algorithm, so only classes whose scheme has a
    // non-null curve (the ES classes) may call this. Keys of another type or group are refused
    // before any parameter is exported.
    const Curve& curve = *scheme_of(cls.algorithm).curve;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
        throw std::runtime_error("Invalid public key: not an EC key");
    if (group_of(key) != curve.group)
        throw std::runtime_error(std::string("Invalid public key: not a ") + curve.group + " key");
    // Builds the COSE EC2 map: kty 2, alg, crv, then x and y padded to curve.size. The map
    // therefore passes ec_key's exact-length check when it is later verified.
    cbor::Map m{{1, 2},
                {3, *cls.algorithm},
                {-1, curve.crv},
                {-2, left_pad(bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X), curve.size)},
                {-3, left_pad(bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y), curve.size)}};
    return cls.make(std::move(m));
}

/// Verification with a COSE EC2 map of `cls`: the curve label must be the scheme's.
void verify_ec(const CoseKey& k, std::span<const uint8_t> message,
               std::span<const uint8_t> signature) {
    // The scheme comes from the object's class, not from the map's label 3, so an ES384 object
    // always verifies with SHA384 on P-384. Its crv at -1 must equal the scheme's label, for
    // example 2 for ES384.
    const Scheme& s = scheme_of(k.key_class().algorithm);
    if (k.at(-1) != cbor::Value(s.curve->crv))
        throw std::runtime_error("Unsupported elliptic curve");
    // at throws if label -2 or -3 is missing. A fresh OpenSSL key is built from the map on every
    // verification.
    const Pkey key = ec_key(*s.curve, k.at(-2).as_bytes(), k.at(-3).as_bytes());
    verify_with(s, key.get(), message, signature);
}

/// Verification with a COSE RSA map (n at -1, e at -2) of `cls`.
void verify_rsa(const CoseKey& k, std::span<const uint8_t> message,
                std::span<const uint8_t> signature) {
    // n is read from label -1 and e from label -2 each time this runs. The class's algorithm then
    // selects the digest and padding (PKCS#1 or PSS) in verify_with.
    const Pkey key = rsa_key(k.at(-1).as_bytes(), k.at(-2).as_bytes());
    verify_with(scheme_of(k.key_class().algorithm), key.get(), message, signature);
}

}  // namespace

void verify_with_key(const EVP_PKEY* key, int64_t alg, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature) {
    // An unknown alg throws "not supported" before the key is looked at. A null key, or one that
    // does not fit, throws a runtime_error before any verification is attempted.
    const Scheme& s = scheme_of(alg);
    if (!key || !fits(s, key)) throw std::runtime_error("Key does not fit the algorithm");
    verify_with(s, key, message, signature);
}

// Each record ties a name, an optional alg, a factory for the matching subclass and a
// from-cryptography hook. CoseKey and UnsupportedKey carry no alg, so for_alg can never select
// them by number.
const KeyClass CoseKey::CLASS{"CoseKey", std::nullopt, &make_key<CoseKey>, &no_cryptography};
const KeyClass UnsupportedKey::CLASS{"UnsupportedKey", std::nullopt, &make_key<UnsupportedKey>,
                                     &no_cryptography};
const KeyClass ES256::CLASS{"ES256", ES256::ALGORITHM, &make_key<ES256>,
                            &ES256::from_cryptography_key};
const KeyClass RS256::CLASS{"RS256", RS256::ALGORITHM, &make_key<RS256>,
                            &RS256::from_cryptography_key};
const KeyClass PS256::CLASS{"PS256", PS256::ALGORITHM, &make_key<PS256>,
                            &PS256::from_cryptography_key};
const KeyClass EdDSA::CLASS{"EdDSA", EdDSA::ALGORITHM, &make_key<EdDSA>,
                            &EdDSA::from_cryptography_key};
const KeyClass RS1::CLASS{"RS1", RS1::ALGORITHM, &make_key<RS1>, &RS1::from_cryptography_key};
const KeyClass ES384::CLASS{"ES384", ES384::ALGORITHM, &make_key<ES384>,
                            &ES384::from_cryptography_key};
const KeyClass ES512::CLASS{"ES512", ES512::ALGORITHM, &make_key<ES512>,
                            &ES512::from_cryptography_key};
const KeyClass RS384::CLASS{"RS384", RS384::ALGORITHM, &make_key<RS384>,
                            &RS384::from_cryptography_key};
const KeyClass RS512::CLASS{"RS512", RS512::ALGORITHM, &make_key<RS512>,
                            &RS512::from_cryptography_key};
const KeyClass PS384::CLASS{"PS384", PS384::ALGORITHM, &make_key<PS384>,
                            &PS384::from_cryptography_key};
const KeyClass PS512::CLASS{"PS512", PS512::ALGORITHM, &make_key<PS512>,
                            &PS512::from_cryptography_key};

bool key_fits(const KeyClass& cls, const EVP_PKEY* key) {
    // Returns false, rather than throwing, for a class with no alg or with an alg missing from
    // SCHEMES.
    for (const Scheme& s : SCHEMES)
        if (cls.algorithm && s.alg == *cls.algorithm) return fits(s, key);
    return false;
}

void verify_with_key(const KeyClass& cls, const EVP_PKEY* key, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature) {
    // key is passed straight to fits, so a non-null key is a precondition of this overload.
    const Scheme& s = scheme_of(cls.algorithm);
    if (!fits(s, key)) throw std::runtime_error("Key does not fit the signature algorithm");
    verify_with(s, key, message, signature);
}

const char* digest_name(const KeyClass& cls) {
    // Returns null both for EdDSA, which has no digest, and for classes with no alg or an alg
    // missing from SCHEMES.
    for (const Scheme& s : SCHEMES)
        if (cls.algorithm && s.alg == *cls.algorithm) return s.md;
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// CoseKey

void CoseKey::verify(std::span<const uint8_t>, std::span<const uint8_t>) const {
    // The base class has no algorithm to verify with, so it always throws. Each algorithm class
    // below overrides this method.
    throw std::runtime_error("Signature verification not supported.");
}

const KeyClass& CoseKey::key_class() const { return CLASS; }

const cbor::Value* CoseKey::get(int64_t label) const {
    // Labels are compared as integer Values. A label stored under any other key type is not found,
    // a duplicated label returns its first entry, and an absent one returns null.
    const cbor::Value key(label);
    for (const auto& [k, v] : map_)
        if (k == key) return &v;
    return nullptr;
}

const cbor::Value& CoseKey::at(int64_t label) const {
    // This is the throwing form of get. Its message names the label, for example "Missing COSE key
    // parameter -2".
    if (const cbor::Value* v = get(label)) return *v;
    throw std::runtime_error("Missing COSE key parameter " + std::to_string(label));
}

const KeyClass& CoseKey::for_alg(int64_t alg) {
    // When Ed25519 is unavailable, alg -8 maps to UnsupportedKey, so such maps parse but never
    // become EdDSA objects. Algorithms not in DECLARED also fall back to UnsupportedKey.
    if (alg == EdDSA::ALGORITHM && !ed25519_available()) return UnsupportedKey::CLASS;
    for (const KeyClass* cls : DECLARED)
        if (cls->algorithm == alg) return *cls;
    return UnsupportedKey::CLASS;
}

const KeyClass& CoseKey::for_name(std::string_view name) {
    // Names match exactly and case-sensitively. "CoseKey" is not in DECLARED, so that name also
    // yields UnsupportedKey::CLASS.
    for (const KeyClass* cls : DECLARED)
        if (cls->name == name) return *cls;
    return UnsupportedKey::CLASS;
}

std::unique_ptr<CoseKey> CoseKey::parse(const cbor::Map& cose) {
    const cbor::Value* alg = nullptr;
    // The scan runs over the whole map, so if label 3 appears more than once the last occurrence
    // wins.
    for (const auto& [k, v] : cose)
        if (k == cbor::Value(3)) alg = &v;
    if (!alg || *alg == cbor::Value(0))
        throw std::runtime_error("COSE alg identifier must be provided.");
    // An alg that is not an integer, or whose integer arg exceeds INT64_MAX, cannot become an
    // int64_t. Such a map is kept as UnsupportedKey instead of being converted by as_int.
    const cbor::Int* n = alg->is_int() ? &alg->as_integer() : nullptr;
    if (!n || n->arg > static_cast<uint64_t>(INT64_MAX)) return UnsupportedKey::CLASS.make(cose);
    return for_alg(alg->as_int()).make(cose);
}

std::unique_ptr<CoseKey> CoseKey::parse(const cbor::Value& cose) { return parse(cose.as_map()); }

std::vector<int64_t> CoseKey::supported_algorithms() {
    // The advertised list has a fixed order and includes EdDSA only when Ed25519 is available.
    // ES384, ES512 and the other RSA classes can verify but are not listed.
    if (ed25519_available())
        return {ES256::ALGORITHM, EdDSA::ALGORITHM, PS256::ALGORITHM, RS256::ALGORITHM};
    return {ES256::ALGORITHM, PS256::ALGORITHM, RS256::ALGORITHM};
}

// ---------------------------------------------------------------------------------------
// ES256

void ES256::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
    verify_ec(*this, message, signature);
}

std::unique_ptr<CoseKey> ES256::from_cryptography_key(const EVP_PKEY* public_key) {
    // Goes through ec_map with ES256's class, so only prime256v1 keys are accepted. ES384 and
    // ES512 below do the same with their own curves.
    return ec_map(public_key, CLASS);
}

void ES384::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
    verify_ec(*this, message, signature);
}

std::unique_ptr<CoseKey> ES384::from_cryptography_key(const EVP_PKEY* public_key) {
    return ec_map(public_key, CLASS);
}

void ES512::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
    verify_ec(*this, message, signature);
}

std::unique_ptr<CoseKey> ES512::from_cryptography_key(const EVP_PKEY* public_key) {
    return ec_map(public_key, CLASS);
}

std::unique_ptr<ES256> ES256::from_ctap1(std::span<const uint8_t> data) {
    // The CTAP1 key is a 65-byte uncompressed point. Byte 0 is not read; x is taken from bytes 1
    // to 32 and y from bytes 33 to 64, with crv 1 (P-256).
    if (data.size() != 65) throw std::runtime_error("Invalid CTAP1 public key length");
    cbor::Map m{
        {1, 2}, {3, ALGORITHM}, {-1, 1}, {-2, data.subspan(1, 32)}, {-3, data.subspan(33, 32)}};
    return std::make_unique<ES256>(std::move(m));
}

// ---------------------------------------------------------------------------------------
// RSA classes

void RS256::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
    // Every RSA class verifies through verify_rsa. The digest and padding differ only by the
    // class's alg, as looked up in SCHEMES.
    verify_rsa(*this, message, signature);
}

std::unique_ptr<CoseKey> RS256::from_cryptography_key(const EVP_PKEY* k) {
    return rsa_map(k, CLASS);
}

void RS384::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
    verify_rsa(*this, message, signature);
}

std::unique_ptr<CoseKey> RS384::from_cryptography_key(const EVP_PKEY* k) {
    return rsa_map(k, CLASS);
}

void RS512::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
    verify_rsa(*this, message, signature);
}

std::unique_ptr<CoseKey> RS512::from_cryptography_key(const EVP_PKEY* k) {
    return rsa_map(k, CLASS);
}

void PS256::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
    verify_rsa(*this, message, signature);
}

std::unique_ptr<CoseKey> PS256::from_cryptography_key(const EVP_PKEY* k) {
    return rsa_map(k, CLASS);
}

void PS384::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
    verify_rsa(*this, message, signature);
}

std::unique_ptr<CoseKey> PS384::from_cryptography_key(const EVP_PKEY* k) {
    return rsa_map(k, CLASS);
}

void PS512::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
    verify_rsa(*this, message, signature);
}

std::unique_ptr<CoseKey> PS512::from_cryptography_key(const EVP_PKEY* k) {
    return rsa_map(k, CLASS);
}

void RS1::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
    verify_rsa(*this, message, signature);
}

// RS1 resolves to the -65535 row of SCHEMES, which is SHA1 with PKCS#1 v1.5 padding.
std::unique_ptr<CoseKey> RS1::from_cryptography_key(const EVP_PKEY* k) { return rsa_map(k, CLASS); }

// ---------------------------------------------------------------------------------------
// EdDSA

void EdDSA::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
    // Label -1 must be 6, the COSE curve value for Ed25519. The 32-byte raw key is read from label
    // -2.
    if (at(-1) != cbor::Value(6)) throw std::runtime_error("Unsupported elliptic curve");
    const Pkey key = ed25519_key(at(-2).as_bytes());
    // The -8 scheme has no digest, so verify_with runs a one-shot EdDSA verification over the
    // whole message.
    verify_with(scheme_of(ALGORITHM), key.get(), message, signature);
}

std::unique_ptr<CoseKey> EdDSA::from_cryptography_key(const EVP_PKEY* public_key) {
    if (EVP_PKEY_get_base_id(public_key) != EVP_PKEY_ED25519)
        throw std::runtime_error("Invalid public key: not an Ed25519 key");
    cbor::Bytes raw(32);
    size_t len = raw.size();
    // len goes in as the buffer size and comes back as the bytes written. Anything other than
    // exactly 32 bytes is refused. The map built below uses kty 1 and crv 6.
    if (EVP_PKEY_get_raw_public_key(public_key, raw.data(), &len) != 1 || len != 32) invalid_key();
    return std::make_unique<EdDSA>(
        cbor::Map{{1, 1}, {3, ALGORITHM}, {-1, 6}, {-2, std::move(raw)}});
}

}  // namespace qzfido2::cose
