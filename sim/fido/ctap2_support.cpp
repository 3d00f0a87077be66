// Crypto, CBOR access and PIN/UV auth protocol helpers of the simulated CTAP2 authenticator.
// Crypto by OpenSSL 3.
#include "sim/fido/ctap2_impl.hpp"

#include <algorithm>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qz::sim::ctap2 {

namespace {

// Wraps OpenSSL 3 for the authenticator's crypto: random bytes, HMAC, HKDF, AES-CBC/GCM, P-256
// keys, ECDH, ECDSA and an attestation certificate. It also adds byte helpers, typed readers for
// CBOR request maps, and PIN/UV auth protocols 1 and 2. OpenSSL failures throw std::runtime_error
// through crypto_failure, except where callers need a soft answer: a GCM tag mismatch gives
// nullopt and an off-curve peer point gives nullptr. PinProtocol turns an ECDH output into a
// shared secret with kdf, then uses parts of that secret in encrypt, decrypt and verify.
[[noreturn]] void crypto_failure(const char* what) {
    throw std::runtime_error(std::string("OpenSSL: ") + what + " failed");
}

/// A P-256 key from its public point and, for a key pair, its scalar. A peer's point alone is
/// checked to lie on the curve (the quick check is the whole one on a prime-order curve, SP
/// 800-56A r3 §5.6.2.3.4); a key pair's point was computed here from its scalar.
Pkey p256_from_params(const Bytes& point, const BIGNUM* scalar) {
    // The group name, the uncompressed point and, for a key pair, the scalar are collected into
    // one parameter list for EVP_PKEY_fromdata.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    if (scalar) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, scalar);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    // The selection decides what OpenSSL imports: both halves when a scalar is given, otherwise
    // only the public point.
    const bool ok =
        params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
        EVP_PKEY_fromdata(ctx, &key, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    // Import failure gives nullptr rather than throwing, so p256_from_xy can report a bad peer
    // point to its caller.
    if (!ok) return nullptr;
    Pkey out(key);
    // A key pair skips the curve check because p256_from_scalar computed its point from the
    // scalar.
    if (scalar) return out;
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(key, nullptr);
    const bool valid = check && EVP_PKEY_public_check_quick(check) == 1;
    EVP_PKEY_CTX_free(check);
    return valid ? std::move(out) : nullptr;
}

}  // namespace

Bytes random_bytes(std::size_t n) {
    Bytes b(n);
    // With n == 0 no call is made and an empty vector comes back.
    if (n && RAND_bytes(b.data(), int(n)) != 1) crypto_failure("RAND_bytes");
    return b;
}

Bytes hmac_sha256(const std::uint8_t* key, std::size_t key_len, const Bytes& data) {
    // SHA-256 output is always 32 bytes, so the buffer is sized before the call and the returned
    // length is not needed.
    Bytes out(32);
    unsigned len = 0;
    if (!HMAC(EVP_sha256(), key, int(key_len), data.data(), data.size(), out.data(), &len))
        crypto_failure("HMAC-SHA-256");
    return out;
}

Bytes hkdf_sha256(const Bytes& ikm, const Bytes& salt, const std::string& info, std::size_t n) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) crypto_failure("HKDF fetch");
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so the fetched handle can be released
    // right away.
    EVP_KDF_free(kdf);
    // A writable array because OSSL_PARAM_construct_utf8_string takes a non-const char pointer.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                          ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                          info.size()),
        OSSL_PARAM_construct_end()};
    Bytes out(n);
    // Exactly n bytes are derived; PinProtocol::kdf asks for 32 per info string.
    const int ok = ctx && EVP_KDF_derive(ctx, out.data(), n, params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok) crypto_failure("HKDF");
    return out;
}

/// AES-256-CBC without padding; the input must be a multiple of 16 bytes.
Bytes aes_cbc(bool encrypt, const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* in,
              std::size_t len) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Sixteen spare bytes leave room for a final block; the result is then cut to the bytes
    // actually produced.
    Bytes out(len + 16);
    int n1 = 0, n2 = 0;
    const bool ok =
        ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &n1, in, int(len)) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) crypto_failure("AES-256-CBC");
    out.resize(std::size_t(n1 + n2));
    return out;
}

/// AES-256-GCM; on decryption returns nullopt when the tag does not verify.
std::optional<Bytes> aes_gcm(bool encrypt, const Bytes& key, const std::uint8_t* nonce,
                             const Bytes& aad, const std::uint8_t* in, std::size_t len,
                             std::uint8_t* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(len);
    int n = 0, fin = 0;
    // The cipher is set up first, then the IV length is set to 12, then key and nonce are loaded;
    // the AAD goes through an update with no output buffer.
    bool ok = ctx &&
              EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce, encrypt) == 1 &&
              EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), int(aad.size())) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, in, int(len)) == 1;
    // On decryption the expected 16-byte tag must be set before the final step, which verifies it.
    if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx, out.data() + n, &fin) == 1;
    // On encryption the tag exists only after the final step, so it is read into `tag` afterwards.
    if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        // Only encryption failures throw; a decryption failure, including a wrong tag, returns
        // nullopt.
        if (encrypt) crypto_failure("AES-256-GCM");
        return std::nullopt;
    }
    return out;
}

Pkey p256_generate() {
    Pkey key(EVP_EC_gen("P-256"));
    if (!key) crypto_failure("P-256 key generation");
    return key;
}

Bytes p256_scalar(EVP_PKEY* key) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &bn) != 1)
        crypto_failure("private key export");
    Bytes out(32);
    // Padding to 32 keeps leading zero bytes, so a small scalar still exports as 32 bytes;
    // BN_clear_free wipes the copy.
    BN_bn2binpad(bn, out.data(), 32);
    BN_clear_free(bn);
    return out;
}

/// The uncompressed public point 0x04 | x | y.
Bytes p256_point(EVP_PKEY* key) {
    Bytes out(65);
    std::size_t len = 0;
    // Anything other than 65 bytes, the size of an uncompressed P-256 point, is treated as a
    // failure.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(),
                                        &len) != 1 ||
        len != 65)
        crypto_failure("public key export");
    return out;
}

/// A P-256 key from its 32-byte private scalar.
Pkey p256_from_scalar(const Bytes& scalar) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    BIGNUM* bn = BN_bin2bn(scalar.data(), int(scalar.size()), nullptr);
    EC_POINT* pub = EC_POINT_new(group);
    Bytes point(65);
    const bool ok =
        group && bn && pub && EC_POINT_mul(group, pub, bn, nullptr, nullptr, nullptr) == 1 &&
        EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, point.data(), 65, nullptr) ==
            65;
    // bn is passed as the scalar, which makes p256_from_params import a key pair without a curve
    // check.
    Pkey key = ok ? p256_from_params(point, bn) : nullptr;
    EC_POINT_free(pub);
    BN_clear_free(bn);
    EC_GROUP_free(group);
    if (!key) crypto_failure("P-256 key import");
    return key;
}

/// A peer's public key from its coordinates; nullptr when the point is not on the curve.
Pkey p256_from_xy(const Bytes& x, const Bytes& y) {
    if (x.size() != 32 || y.size() != 32) return nullptr;
    // Builds the 65-byte uncompressed form: the 0x04 prefix, then 32 bytes of x and 32 of y.
    Bytes point{0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    return p256_from_params(point, nullptr);
}

/// ECDH on P-256: the x-coordinate of the shared point (32 bytes); `peer` comes from
/// p256_from_xy, which validated it already.
Bytes ecdh(EVP_PKEY* own, EVP_PKEY* peer) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    Bytes z(32);
    std::size_t len = z.size();
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 &&
                    EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) == 1 &&
                    EVP_PKEY_derive(ctx, z.data(), &len) == 1 && len == 32;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) crypto_failure("ECDH");
    return z;
}

/// ECDSA with SHA-256; DER-encoded signature.
Bytes es256_sign(EVP_PKEY* key, const Bytes& message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    Bytes sig;
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(ctx, nullptr, &len, message.data(), message.size()) == 1;
    if (ok) {
        sig.resize(len);
        ok = EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1;
        // A DER signature can be shorter than the bound, so the vector is trimmed to the length
        // the second call wrote.
        sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    if (!ok) crypto_failure("ECDSA");
    return sig;
}

/// A self-signed certificate for a packed "basic" attestation key (WebAuthn §8.2.1).
Bytes self_signed_attestation_cert(EVP_PKEY* key, const Bytes& aaguid) {
    X509* cert = X509_new();
    // The value 2 selects an X.509 v3 certificate, which extensions require.
    X509_set_version(cert, 2);
    // The serial number is 8 random bytes.
    const Bytes serial = random_bytes(8);
    BIGNUM* bn = BN_bin2bn(serial.data(), 8, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // Valid from now for 20 * 365 days.
    X509_gmtime_adj(X509_getm_notAfter(cert), 20L * 365 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    auto add = [&](const char* field, const char* value) {
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
    };
    add("C", "US");
    add("O", "Qorvan Simulated Key");
    add("OU", "Authenticator Attestation");
    add("CN", "Qorvan Simulated FIDO Attestation");
    // Issuer and subject are the same name, which makes the certificate self-signed.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_EXTENSION* bc =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:FALSE");
    X509_add_ext(cert, bc, -1);
    X509_EXTENSION_free(bc);
    // id-fido-gen-ce-aaguid (1.3.6.1.4.1.45724.1.1.4): OCTET STRING holding the AAGUID.
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.45724.1.1.4", 1);
    // The extension value is itself a DER OCTET STRING: tag 0x04, a one-byte length, then the
    // AAGUID; a 16-byte AAGUID gives 18 bytes.
    Bytes der{0x04, std::uint8_t(aaguid.size())};
    der.insert(der.end(), aaguid.begin(), aaguid.end());
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, der.data(), int(der.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(oid);
    Bytes out;
    if (X509_sign(cert, key, EVP_sha256()) > 0) {
        // The first i2d_X509 call only measures the encoding; the second writes it and advances p.
        const int len = i2d_X509(cert, nullptr);
        out.resize(std::size_t(len));
        unsigned char* p = out.data();
        i2d_X509(cert, &p);
    }
    X509_free(cert);
    // An empty result means signing failed, and that throws.
    if (out.empty()) crypto_failure("attestation certificate");
    return out;
}

// ------------------------------------------------------------------ small helpers

Bytes concat(Bytes a, const Bytes& b) {
    // `a` is taken by value, so the caller's first buffer is left unchanged.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool equal_ct(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    std::uint8_t d = 0;
    // Differences are ORed over all n bytes with no early exit, so the work does not depend on
    // where the first mismatch is.
    for (std::size_t i = 0; i < n; ++i) d |= std::uint8_t(a[i] ^ b[i]);
    return d == 0;
}

/// Number of Unicode code points in UTF-8 text (continuation bytes not counted).
std::size_t code_points(const Bytes& utf8) {
    // Only bytes of the form 10xxxxxx are skipped; for example "é" (C3 A9) counts as 1.
    return std::size_t(
        std::count_if(utf8.begin(), utf8.end(), [](std::uint8_t c) { return (c & 0xC0) != 0x80; }));
}

// Needs the 65-byte uncompressed point: byte 0 is skipped, bytes 1-32 become x under label -2 and
// bytes 33-64 become y under label -3.
cbor::Value cose_es256(const Bytes& point) {
    cbor::Map m;
    m.emplace_back(1, 2);
    m.emplace_back(3, -7);
    m.emplace_back(-1, 1);
    m.emplace_back(-2, Bytes(point.begin() + 1, point.begin() + 33));
    m.emplace_back(-3, Bytes(point.begin() + 33, point.end()));
    return cbor::Value(std::move(m));
}

Bytes be32(std::uint32_t v) {
    // Big-endian: 0x01020304 gives 01 02 03 04.
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// Typed parameter access; a value of the wrong CBOR type is CBOR_UNEXPECTED_TYPE.
const cbor::Value* param(const cbor::Value& map, int key) { return map.find(cbor::Value(key)); }

const cbor::Value& required(const cbor::Value& map, int key) {
    // An absent key calls fail with MISSING_PARAMETER; a present value of the wrong type is left
    // to the as_* readers.
    const auto* v = param(map, key);
    if (!v) fail(MISSING_PARAMETER);
    return *v;
}

const Bytes& as_bytes(const cbor::Value& v) {
    if (!v.is_bytes()) fail(CBOR_UNEXPECTED_TYPE);
    return v.as_bytes();
}

const std::string& as_text(const cbor::Value& v) {
    if (!v.is_text()) fail(CBOR_UNEXPECTED_TYPE);
    return v.as_text();
}

std::int64_t as_int(const cbor::Value& v) {
    if (!v.is_int()) fail(CBOR_UNEXPECTED_TYPE);
    try {
        return v.as_int();
    } catch (const cbor::CborError&) { fail(INVALID_PARAMETER); }
}

const cbor::Map& as_map(const cbor::Value& v) {
    if (!v.is_map()) fail(CBOR_UNEXPECTED_TYPE);
    return v.as_map();
}

const cbor::Array& as_array(const cbor::Value& v) {
    if (!v.is_array()) fail(CBOR_UNEXPECTED_TYPE);
    return v.as_array();
}

// Looks up a text key; when it is absent the result is an empty string, and a present non-text
// value is CBOR_UNEXPECTED_TYPE.
std::string text_or_empty(const cbor::Value& map, const char* key) {
    const auto* v = map.find(cbor::Value(key));
    return v ? as_text(*v) : std::string();
}

/// Reads an options map ({"up": bool, ...}); each listed key is set when present.
std::map<std::string, bool> read_options(const cbor::Value* v) {
    std::map<std::string, bool> out;
    // A missing options parameter gives an empty map, so callers fall back to their defaults.
    if (!v) return out;
    for (const auto& [k, val] : as_map(*v)) {
        if (!k.is_text()) fail(CBOR_UNEXPECTED_TYPE);
        if (!val.is_bool()) fail(CBOR_UNEXPECTED_TYPE);
        // When a key appears twice, the later value overwrites the earlier one.
        out[k.as_text()] = val.as_bool();
    }
    return out;
}

Bytes answer(const cbor::Value& v) {
    // The reply is the OK status byte followed by the CBOR encoding of v.
    Bytes out{OK};
    cbor::encode_to(v, out);
    return out;
}

// ------------------------------------------------------------------ PIN/UV auth protocols

Bytes PinProtocol::kdf(const Bytes& z) const {
    // Version 1 uses SHA-256(z) as a single 32-byte secret. Version 2 returns 64 bytes: the HMAC
    // key first, then the AES key, each from HKDF with a zero salt.
    if (version == 1) return sha256(z);
    const Bytes salt(32, 0);
    return concat(hkdf_sha256(z, salt, "CTAP2 HMAC key", 32),
                  hkdf_sha256(z, salt, "CTAP2 AES key", 32));
}

std::optional<Bytes> PinProtocol::decrypt(const Bytes& secret, const Bytes& ct) const {
    if (version == 1) {
        // Version 1 uses a zero IV and needs at least one whole 16-byte block.
        if (ct.empty() || ct.size() % 16) return std::nullopt;
        const Bytes iv(16, 0);
        return aes_cbc(false, secret.data(), iv.data(), ct.data(), ct.size());
    }
    if (ct.size() < 32 || ct.size() % 16) return std::nullopt;
    // Version 2 ciphertext is a 16-byte IV followed by the blocks, and the AES key is the second
    // half of the secret; for example 48 bytes give a 32-byte plaintext.
    return aes_cbc(false, secret.data() + 32, ct.data(), ct.data() + 16, ct.size() - 16);
}

Bytes PinProtocol::encrypt(const Bytes& secret, const Bytes& pt) const {
    if (version == 1) {
        const Bytes iv(16, 0);
        return aes_cbc(true, secret.data(), iv.data(), pt.data(), pt.size());
    }
    const Bytes iv = random_bytes(16);
    // Version 2 prefixes a fresh random IV to the ciphertext, which matches what decrypt expects.
    return concat(iv, aes_cbc(true, secret.data() + 32, iv.data(), pt.data(), pt.size()));
}

bool PinProtocol::verify(const Bytes& key, const Bytes& message, const Bytes& signature) const {
    // Only the first 32 bytes of the key are used, which for a version 2 secret is the HMAC half.
    const Bytes mac = hmac_sha256(key.data(), 32, message);
    // Version 1 compares the first 16 bytes of the MAC, version 2 all 32; a signature of any other
    // length is rejected.
    const std::size_t n = version == 1 ? 16 : 32;
    return signature.size() == n && equal_ct(mac.data(), signature.data(), n);
}

}  // namespace qz::sim::ctap2
