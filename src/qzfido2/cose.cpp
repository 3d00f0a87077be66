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

std::string openssl_reason() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return "unknown reason";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

[[noreturn]] void invalid_key() {
    throw std::runtime_error("Invalid public key: " + openssl_reason());
}

// Builds a public key of `type` ("EC", "RSA") from an OpenSSL parameter list.
Pkey key_from_params(const char* type, OSSL_PARAM_BLD* bld) {
    Params params(OSSL_PARAM_BLD_to_param(bld));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        invalid_key();
    return Pkey(raw);
}

Pkey ec_p256_key(const cbor::Bytes& x, const cbor::Bytes& y) {
    if (x.size() != 32 || y.size() != 32)
        throw std::runtime_error("Invalid public key: bad P-256 coordinate length");
    cbor::Bytes point{0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                          point.size()))
        invalid_key();
    Pkey key = key_from_params("EC", bld.get());
    // fromdata does not check that the point lies on the curve.
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) invalid_key();
    return key;
}

Pkey rsa_key(const cbor::Bytes& n, const cbor::Bytes& e) {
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
    if (raw.size() != 32) throw std::runtime_error("Invalid public key: bad Ed25519 key length");
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    if (!key) invalid_key();
    return key;
}

// RSA padding applied to a verification context (PKCS#1 v1.5, or PSS with MGF1-SHA-256).
enum class RsaPadding { None, Pkcs1, PssMaxSalt };

void verify_with(const EVP_PKEY* key, const EVP_MD* md, RsaPadding padding,
                 std::span<const uint8_t> message, std::span<const uint8_t> signature) {
    MdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx ||
        EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, const_cast<EVP_PKEY*>(key)) != 1)
        throw InvalidSignature("Signature verification failed: " + openssl_reason());
    if (padding == RsaPadding::Pkcs1 && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
        throw InvalidSignature("Signature verification failed: " + openssl_reason());
    if (padding == RsaPadding::PssMaxSalt) {
        // Salt length: the largest the key allows, emLen - hLen - 2.
        const int em_len = (EVP_PKEY_get_bits(key) - 1 + 7) / 8;
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, em_len - 32 - 2) != 1)
            throw InvalidSignature("Signature verification failed: " + openssl_reason());
    }
    static const uint8_t empty = 0;
    const int rc =
        EVP_DigestVerify(ctx.get(), signature.empty() ? &empty : signature.data(), signature.size(),
                         message.empty() ? &empty : message.data(), message.size());
    if (rc != 1) throw InvalidSignature("Signature verification failed: " + openssl_reason());
}

cbor::Bytes bn_param(const EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) invalid_key();
    Bn bn(raw);
    cbor::Bytes out(static_cast<size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

cbor::Bytes left_pad(cbor::Bytes b, size_t len) {
    if (b.size() > len) throw std::runtime_error("Invalid public key: coordinate too long");
    b.insert(b.begin(), len - b.size(), 0);
    return b;
}

std::unique_ptr<CoseKey> rsa_map(const EVP_PKEY* key, const KeyClass& cls) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        throw std::runtime_error("Invalid public key: not an RSA key");
    cbor::Map m{{1, 3},
                {3, *cls.algorithm},
                {-1, bn_param(key, OSSL_PKEY_PARAM_RSA_N)},
                {-2, bn_param(key, OSSL_PKEY_PARAM_RSA_E)}};
    return cls.make(std::move(m));
}

[[noreturn]] std::unique_ptr<CoseKey> no_cryptography(const EVP_PKEY*) {
    throw std::runtime_error("Creation from cryptography not supported.");
}

template <class K>
std::unique_ptr<CoseKey> make_key(cbor::Map m) {
    return std::make_unique<K>(std::move(m));
}

bool ed25519_available() {
    static const bool available = [] {
        PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
        ERR_clear_error();
        return ctx != nullptr;
    }();
    return available;
}

// The key classes in declaration order (for_alg takes the first match).
const KeyClass* const DECLARED[] = {&UnsupportedKey::CLASS, &ES256::CLASS, &RS256::CLASS,
                                    &PS256::CLASS,          &EdDSA::CLASS, &RS1::CLASS};

}  // namespace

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

// ---------------------------------------------------------------------------------------
// CoseKey

void CoseKey::verify(std::span<const uint8_t>, std::span<const uint8_t>) const {
    throw std::runtime_error("Signature verification not supported.");
}

const KeyClass& CoseKey::key_class() const { return CLASS; }

const cbor::Value* CoseKey::get(int64_t label) const {
    const cbor::Value key(label);
    for (const auto& [k, v] : map_)
        if (k == key) return &v;
    return nullptr;
}

const cbor::Value& CoseKey::at(int64_t label) const {
    if (const cbor::Value* v = get(label)) return *v;
    throw std::runtime_error("Missing COSE key parameter " + std::to_string(label));
}

const KeyClass& CoseKey::for_alg(int64_t alg) {
    if (alg == EdDSA::ALGORITHM && !ed25519_available()) return UnsupportedKey::CLASS;
    for (const KeyClass* cls : DECLARED)
        if (cls->algorithm == alg) return *cls;
    return UnsupportedKey::CLASS;
}

const KeyClass& CoseKey::for_name(std::string_view name) {
    for (const KeyClass* cls : DECLARED)
        if (cls->name == name) return *cls;
    return UnsupportedKey::CLASS;
}

std::unique_ptr<CoseKey> CoseKey::parse(const cbor::Map& cose) {
    const cbor::Value* alg = nullptr;
    for (const auto& [k, v] : cose)
        if (k == cbor::Value(3)) alg = &v;
    if (!alg || *alg == cbor::Value(0))
        throw std::runtime_error("COSE alg identifier must be provided.");
    const cbor::Int* n = alg->is_int() ? &alg->as_integer() : nullptr;
    if (!n || n->arg > static_cast<uint64_t>(INT64_MAX)) return UnsupportedKey::CLASS.make(cose);
    return for_alg(alg->as_int()).make(cose);
}

std::unique_ptr<CoseKey> CoseKey::parse(const cbor::Value& cose) { return parse(cose.as_map()); }

std::vector<int64_t> CoseKey::supported_algorithms() {
    if (ed25519_available())
        return {ES256::ALGORITHM, EdDSA::ALGORITHM, PS256::ALGORITHM, RS256::ALGORITHM};
    return {ES256::ALGORITHM, PS256::ALGORITHM, RS256::ALGORITHM};
}

// ---------------------------------------------------------------------------------------
// ES256

void ES256::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
    if (at(-1) != cbor::Value(1)) throw std::runtime_error("Unsupported elliptic curve");
    const Pkey key = ec_p256_key(at(-2).as_bytes(), at(-3).as_bytes());
    verify_with(key.get(), EVP_sha256(), RsaPadding::None, message, signature);
}

std::unique_ptr<CoseKey> ES256::from_cryptography_key(const EVP_PKEY* public_key) {
    if (EVP_PKEY_get_base_id(public_key) != EVP_PKEY_EC)
        throw std::runtime_error("Invalid public key: not an EC key");
    cbor::Map m{{1, 2},
                {3, ALGORITHM},
                {-1, 1},
                {-2, left_pad(bn_param(public_key, OSSL_PKEY_PARAM_EC_PUB_X), 32)},
                {-3, left_pad(bn_param(public_key, OSSL_PKEY_PARAM_EC_PUB_Y), 32)}};
    return std::make_unique<ES256>(std::move(m));
}

std::unique_ptr<ES256> ES256::from_ctap1(std::span<const uint8_t> data) {
    if (data.size() != 65) throw std::runtime_error("Invalid CTAP1 public key length");
    cbor::Map m{
        {1, 2}, {3, ALGORITHM}, {-1, 1}, {-2, data.subspan(1, 32)}, {-3, data.subspan(33, 32)}};
    return std::make_unique<ES256>(std::move(m));
}

// ---------------------------------------------------------------------------------------
// RSA classes

void RS256::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
    const Pkey key = rsa_key(at(-1).as_bytes(), at(-2).as_bytes());
    verify_with(key.get(), EVP_sha256(), RsaPadding::Pkcs1, message, signature);
}

std::unique_ptr<CoseKey> RS256::from_cryptography_key(const EVP_PKEY* k) {
    return rsa_map(k, CLASS);
}

void PS256::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
    const Pkey key = rsa_key(at(-1).as_bytes(), at(-2).as_bytes());
    verify_with(key.get(), EVP_sha256(), RsaPadding::PssMaxSalt, message, signature);
}

std::unique_ptr<CoseKey> PS256::from_cryptography_key(const EVP_PKEY* k) {
    return rsa_map(k, CLASS);
}

void RS1::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
    const Pkey key = rsa_key(at(-1).as_bytes(), at(-2).as_bytes());
    verify_with(key.get(), EVP_sha1(), RsaPadding::Pkcs1, message, signature);
}

std::unique_ptr<CoseKey> RS1::from_cryptography_key(const EVP_PKEY* k) { return rsa_map(k, CLASS); }

// ---------------------------------------------------------------------------------------
// EdDSA

void EdDSA::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
    if (at(-1) != cbor::Value(6)) throw std::runtime_error("Unsupported elliptic curve");
    const Pkey key = ed25519_key(at(-2).as_bytes());
    verify_with(key.get(), nullptr, RsaPadding::None, message, signature);
}

std::unique_ptr<CoseKey> EdDSA::from_cryptography_key(const EVP_PKEY* public_key) {
    if (EVP_PKEY_get_base_id(public_key) != EVP_PKEY_ED25519)
        throw std::runtime_error("Invalid public key: not an Ed25519 key");
    cbor::Bytes raw(32);
    size_t len = raw.size();
    if (EVP_PKEY_get_raw_public_key(public_key, raw.data(), &len) != 1 || len != 32) invalid_key();
    return std::make_unique<EdDSA>(
        cbor::Map{{1, 1}, {3, ALGORITHM}, {-1, 6}, {-2, std::move(raw)}});
}

}  // namespace qzfido2::cose
