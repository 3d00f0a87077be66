// CTAP2.1 authenticator of the simulated key (CTAP 2.1 §6). Crypto by OpenSSL 3.
//
// Credential IDs wrap the credential's private key: 0x01 | nonce(12) | AES-256-GCM(wrapping
// key, scalar(32) | flags(1)) | tag(16), with SHA-256(rpId) as associated data. A credential
// therefore only opens for its own RP, and a reset (new wrapping key) voids every credential.
// Flag bit 0 marks a discoverable credential, which is valid only while it is in the store.
#include "sim/ctap2_authenticator.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "qzfido2/cbor.hpp"
#include "sim/state_json.hpp"

namespace qz::sim {

namespace cbor = qzfido2::cbor;
using Bytes = Ctap2Authenticator::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

// ------------------------------------------------------------------ status codes (CTAP 2.1 §8.2)

enum : std::uint8_t {
    // Each value is sent as the first byte of a response. A failed command answers with that byte
    // alone; a successful one answers with OK followed by its CBOR (see answer and handle).
    OK = 0x00, INVALID_COMMAND = 0x01, INVALID_PARAMETER = 0x02, INVALID_LENGTH = 0x03,
    CBOR_UNEXPECTED_TYPE = 0x11, INVALID_CBOR = 0x12, MISSING_PARAMETER = 0x14,
    CREDENTIAL_EXCLUDED = 0x19, UNSUPPORTED_ALGORITHM = 0x26, KEY_STORE_FULL = 0x28,
    UNSUPPORTED_OPTION = 0x2B, INVALID_OPTION = 0x2C, KEEPALIVE_CANCEL = 0x2D,
    NO_CREDENTIALS = 0x2E, USER_ACTION_TIMEOUT = 0x2F, NOT_ALLOWED = 0x30, PIN_INVALID = 0x31,
    PIN_BLOCKED = 0x32, PIN_AUTH_INVALID = 0x33, PIN_AUTH_BLOCKED = 0x34, PIN_NOT_SET = 0x35,
    PUAT_REQUIRED = 0x36, PIN_POLICY_VIOLATION = 0x37, REQUEST_TOO_LARGE = 0x39,
    INVALID_SUBCOMMAND = 0x3E, UNAUTHORIZED_PERMISSION = 0x40, ERR_OTHER = 0x7F,
};

/// Ends a command with a CTAP status code.
struct CtapStatus {
    // Carries the code up to handle, which turns it into a one-byte answer.
    std::uint8_t code;
};

// Throwing unwinds through the handler but keeps state changes already made. verify_pin_hash, for
// example, has already spent a retry and set dirty before it fails, so handle still saves that
// retry.
[[noreturn]] void fail(std::uint8_t code) { throw CtapStatus{code}; }

// The command byte is the first byte of a request; dispatch switches on it.
enum : std::uint8_t {
    CMD_MAKE_CREDENTIAL = 0x01, CMD_GET_ASSERTION = 0x02, CMD_GET_INFO = 0x04,
    CMD_CLIENT_PIN = 0x06, CMD_RESET = 0x07, CMD_GET_NEXT_ASSERTION = 0x08, CMD_SELECTION = 0x0B,
};

// Permissions of a PIN/UV auth token (CTAP 2.1 §6.5.5.7).
enum : std::uint32_t { PERM_MC = 0x01, PERM_GA = 0x02 };

// ------------------------------------------------------------------ OpenSSL helpers

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The runtime_error reaches handle, which answers ERR_OTHER.
[[noreturn]] void crypto_failure(const char* what) {
    throw std::runtime_error(std::string("OpenSSL: ") + what + " failed");
}

// A zero-length request returns an empty vector without calling RAND_bytes.
Bytes random_bytes(std::size_t n) {
    Bytes b(n);
    if (n && RAND_bytes(b.data(), int(n)) != 1) crypto_failure("RAND_bytes");
    return b;
}

Bytes sha256(const Bytes& data) {
    Bytes out(32);
    unsigned len = 0;
    // The output always has 32 bytes, since the digest is SHA-256.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
        crypto_failure("SHA-256");
    return out;
}

// Hashes the text's bytes as they are. This gives the rpId hash that goes into authData and into
// the credential ID's associated data.
Bytes sha256(const std::string& text) { return sha256(Bytes(text.begin(), text.end())); }

// Callers pass key_len 32. For protocol 2 the 64-byte shared secret therefore contributes only its
// first half, the HMAC key.
Bytes hmac_sha256(const std::uint8_t* key, std::size_t key_len, const Bytes& data) {
    Bytes out(32);
    unsigned len = 0;
    if (!HMAC(EVP_sha256(), key, int(key_len), data.data(), data.size(), out.data(), &len))
        crypto_failure("HMAC-SHA-256");
    return out;
}

Bytes hkdf_sha256(const Bytes& ikm, const Bytes& salt, const std::string& info, std::size_t n) {
    // The algorithm is freed right after the context is made because the context keeps its own
    // reference; a null ctx is caught in the ok expression below.
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) crypto_failure("HKDF fetch");
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end()};
    Bytes out(n);
    // Derives exactly n bytes; kdf asks for 32 twice with different info strings.
    const int ok = ctx && EVP_KDF_derive(ctx, out.data(), n, params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok) crypto_failure("HKDF");
    return out;
}

/// AES-256-CBC without padding; the input must be a multiple of 16 bytes.
Bytes aes_cbc(bool encrypt, const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* in,
              std::size_t len) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // There is one spare block of room for EVP_CipherFinal_ex, and out is then cut to the real
    // length. With padding off, an input that is not a multiple of 16 fails Final and throws,
    // which is why decrypt checks sizes first.
    Bytes out(len + 16);
    int n1 = 0, n2 = 0;
    const bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &n1, in, int(len)) == 1 &&
                    EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) crypto_failure("AES-256-CBC");
    out.resize(std::size_t(n1 + n2));
    return out;
}

/// AES-256-GCM; on decryption returns nullopt when the tag does not verify.
std::optional<Bytes> aes_gcm(bool encrypt, const Bytes& key, const std::uint8_t* nonce, const Bytes& aad,
                             const std::uint8_t* in, std::size_t len, std::uint8_t* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(len);
    int n = 0, fin = 0;
    // The IV length must be set to 12 before the key and nonce are given. The AAD goes in through
    // an update with a null output buffer, and the ciphertext length equals the plaintext length.
    bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce, encrypt) == 1 &&
              EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), int(aad.size())) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, in, int(len)) == 1;
    // When decrypting, the expected tag must be set before Final, which then fails if it does not
    // match.
    if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx, out.data() + n, &fin) == 1;
    if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        // An encryption failure throws, while a failed decryption only returns nullopt, so unwrap
        // can treat a foreign or corrupt ID as not found.
        if (encrypt) crypto_failure("AES-256-GCM");
        return std::nullopt;
    }
    return out;
}

Pkey p256_generate() {
    // A fresh P-256 key pair; power_cycle, reset, a wrong PIN and make_credential each create one.
    Pkey key(EVP_EC_gen("P-256"));
    if (!key) crypto_failure("P-256 key generation");
    return key;
}

Bytes p256_scalar(EVP_PKEY* key) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &bn) != 1) crypto_failure("private key export");
    Bytes out(32);
    // BN_bn2binpad pads with leading zeros, so a scalar whose top byte is zero still exports as 32
    // bytes, the size wrap puts into every credential ID.
    BN_bn2binpad(bn, out.data(), 32);
    BN_clear_free(bn);
    return out;
}

/// The uncompressed public point 0x04 | x | y.
Bytes p256_point(EVP_PKEY* key) {
    Bytes out(65);
    std::size_t len = 0;
    // Anything other than an uncompressed 65-byte point throws. cose_es256 and get_key_agreement
    // depend on the x and y offsets 1 and 33.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len) != 1 ||
        len != 65)
        crypto_failure("public key export");
    return out;
}

// Builds an EC key from the named group, the point and, when given, the scalar. It imports a key
// pair when a scalar is present and only a public key otherwise.
Pkey p256_from_params(const Bytes& point, const BIGNUM* scalar) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    if (scalar) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, scalar);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    const bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
                    EVP_PKEY_fromdata(ctx, &key, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    if (!ok) return nullptr;
    Pkey out(key);
    // out already owns key, so a point that fails EVP_PKEY_public_check (for example one not on
    // the curve) is freed on the nullptr return.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(key, nullptr);
    const bool valid = check && EVP_PKEY_public_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    return valid ? std::move(out) : nullptr;
}

/// A P-256 key from its 32-byte private scalar.
Pkey p256_from_scalar(const Bytes& scalar) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    BIGNUM* bn = BN_bin2bn(scalar.data(), int(scalar.size()), nullptr);
    EC_POINT* pub = EC_POINT_new(group);
    Bytes point(65);
    // Computes the public point as scalar times the generator. If any step fails to yield a
    // 65-byte uncompressed point, the key is left null and the function throws.
    const bool ok = group && bn && pub && EC_POINT_mul(group, pub, bn, nullptr, nullptr, nullptr) == 1 &&
                    EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, point.data(), 65, nullptr) == 65;
    Pkey key = ok ? p256_from_params(point, bn) : nullptr;
    EC_POINT_free(pub);
    BN_clear_free(bn);
    EC_GROUP_free(group);
    if (!key) crypto_failure("P-256 key import");
    return key;
}

/// A peer's public key from its coordinates; nullptr when the point is not on the curve.
Pkey p256_from_xy(const Bytes& x, const Bytes& y) {
    // Coordinates of any length other than 32 bytes are refused before OpenSSL sees them. The
    // point is then built as 04 | x | y and checked by p256_from_params.
    if (x.size() != 32 || y.size() != 32) return nullptr;
    Bytes point{0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    return p256_from_params(point, nullptr);
}

/// ECDH on P-256: the x-coordinate of the shared point (32 bytes).
Bytes ecdh(EVP_PKEY* own, EVP_PKEY* peer) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    Bytes z(32);
    std::size_t len = z.size();
    // The shared secret must come out exactly 32 bytes. Any failure, including a peer key of the
    // wrong type, throws.
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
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
    // The first EVP_DigestSign call only asks for the maximum size. The second call signs, and sig
    // is shrunk to the real length, since a DER signature's length varies.
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(ctx, nullptr, &len, message.data(), message.size()) == 1;
    if (ok) {
        sig.resize(len);
        ok = EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1;
        sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    if (!ok) crypto_failure("ECDSA");
    return sig;
}

/// A self-signed certificate for a packed "basic" attestation key (WebAuthn §8.2.1).
Bytes self_signed_attestation_cert(EVP_PKEY* key, const Bytes& aaguid) {
    X509* cert = X509_new();
    // Version value 2 is X.509 v3. The serial is 8 random bytes, and the certificate is valid from
    // now for 20 years of 365 days.
    X509_set_version(cert, 2);
    const Bytes serial = random_bytes(8);
    BIGNUM* bn = BN_bin2bn(serial.data(), 8, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 20L * 365 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    auto add = [&](const char* field, const char* value) {
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
    };
    add("C", "US");
    add("O", "Qorvan Simulated Key");
    add("OU", "Authenticator Attestation");
    add("CN", "Qorvan Simulated FIDO Attestation");
    // Issuer and subject are the same name and the same key signs, which makes the certificate
    // self-signed.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:FALSE");
    X509_add_ext(cert, bc, -1);
    X509_EXTENSION_free(bc);
    // id-fido-gen-ce-aaguid (1.3.6.1.4.1.45724.1.1.4): OCTET STRING holding the AAGUID.
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.45724.1.1.4", 1);
    // The extension's value is itself a DER OCTET STRING: tag 04, then a one-byte length, 0x10 for
    // the 16-byte AAGUID that Config::from_json enforces, then the AAGUID.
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
        // i2d_X509 runs twice, first with a null buffer to learn the length and then to encode.
        // Only a failed sign leaves out empty, which throws.
        const int len = i2d_X509(cert, nullptr);
        out.resize(std::size_t(len));
        unsigned char* p = out.data();
        i2d_X509(cert, &p);
    }
    X509_free(cert);
    if (out.empty()) crypto_failure("attestation certificate");
    return out;
}

// ------------------------------------------------------------------ small helpers

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Always walks all n bytes and ORs the differences, so the time depends only on n, not on where
// the bytes differ.
bool equal_ct(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    std::uint8_t d = 0;
    for (std::size_t i = 0; i < n; ++i) d |= std::uint8_t(a[i] ^ b[i]);
    return d == 0;
}

std::string to_hex(const Bytes& b) {
    // Two lowercase digits per byte: {0x0A, 0xFF} becomes "0aff".
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

Bytes from_hex(const std::string& s) {
    // An odd length throws invalid_argument before any byte is decoded.
    if (s.size() % 2) throw std::invalid_argument("odd hex length");
    Bytes out;
    for (std::size_t i = 0; i < s.size(); i += 2) out.push_back(std::uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

/// Number of Unicode code points in UTF-8 text (continuation bytes not counted).
std::size_t code_points(const Bytes& utf8) {
    // Counts every byte that is not a continuation byte 10xxxxxx. "é1" is C3 A9 31, three bytes
    // but two code points.
    return std::size_t(std::count_if(utf8.begin(), utf8.end(), [](std::uint8_t c) { return (c & 0xC0) != 0x80; }));
}

// Builds a COSE EC2 key (kty 2) for ES256 (alg -7) on P-256 (crv 1). x and y are the two 32-byte
// halves of the point after its leading 04.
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
    // Big-endian: 258 becomes 00 00 01 02. It is used for the signature counter in authData.
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// Typed parameter access; a value of the wrong CBOR type is CBOR_UNEXPECTED_TYPE.
const cbor::Value* param(const cbor::Value& map, int key) { return map.find(cbor::Value(key)); }

const cbor::Value& required(const cbor::Value& map, int key) {
    const auto* v = param(map, key);
    // A parameter that is absent fails with MISSING_PARAMETER. One of the wrong type is caught by
    // the as_* helpers as CBOR_UNEXPECTED_TYPE.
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
    } catch (const cbor::CborError&) {
        // An integer that as_int cannot return fails with INVALID_PARAMETER, not
        // CBOR_UNEXPECTED_TYPE.
        fail(INVALID_PARAMETER);
    }
}

const cbor::Map& as_map(const cbor::Value& v) {
    if (!v.is_map()) fail(CBOR_UNEXPECTED_TYPE);
    return v.as_map();
}

const cbor::Array& as_array(const cbor::Value& v) {
    if (!v.is_array()) fail(CBOR_UNEXPECTED_TYPE);
    return v.as_array();
}

std::string text_or_empty(const cbor::Value& map, const char* key) {
    const auto* v = map.find(cbor::Value(key));
    // An absent key gives an empty string; a present non-text value still fails with
    // CBOR_UNEXPECTED_TYPE.
    return v ? as_text(*v) : std::string();
}

/// Reads an options map ({"up": bool, ...}); each listed key is set when present.
std::map<std::string, bool> read_options(const cbor::Value* v) {
    std::map<std::string, bool> out;
    // With no options map the result is empty, so the callers' count() checks fall back to their
    // defaults.
    if (!v) return out;
    for (const auto& [k, val] : as_map(*v)) {
        // Any key that is not text, and any value that is not a bool, rejects the whole request.
        if (!k.is_text()) fail(CBOR_UNEXPECTED_TYPE);
        if (!val.is_bool()) fail(CBOR_UNEXPECTED_TYPE);
        out[k.as_text()] = val.as_bool();
    }
    return out;
}

Bytes answer(const cbor::Value& v) {
    // A successful answer is the OK byte followed by the CBOR encoding of v.
    Bytes out{OK};
    cbor::encode_to(v, out);
    return out;
}

// ------------------------------------------------------------------ PIN/UV auth protocols

/// The authenticator side of PIN/UV auth protocols one and two (CTAP 2.1 §6.5.6, §6.5.7).
struct PinProtocol {
    // Always 1 or 2, because protocol() only builds one for those versions.
    int version;

    Bytes kdf(const Bytes& z) const {
        if (version == 1) return sha256(z);
        // Protocol 2 derives 64 bytes, the HMAC key first and then the AES key, using a 32-byte
        // all-zero salt. That layout is why encrypt and decrypt use secret + 32 and verify uses
        // the first 32 bytes.
        const Bytes salt(32, 0);
        return concat(hkdf_sha256(z, salt, "CTAP2 HMAC key", 32), hkdf_sha256(z, salt, "CTAP2 AES key", 32));
    }
    /// Decrypts with the shared secret; nullopt for a malformed ciphertext.
    std::optional<Bytes> decrypt(const Bytes& secret, const Bytes& ct) const {
        if (version == 1) {
            // Protocol 1 uses a zero IV and needs a non-empty whole number of blocks.
            if (ct.empty() || ct.size() % 16) return std::nullopt;
            const Bytes iv(16, 0);
            return aes_cbc(false, secret.data(), iv.data(), ct.data(), ct.size());
        }
        // Protocol 2 takes its IV from the first 16 bytes and needs at least one more block. An
        // 80-byte newPinEnc yields 64 bytes of plaintext.
        if (ct.size() < 32 || ct.size() % 16) return std::nullopt;
        return aes_cbc(false, secret.data() + 32, ct.data(), ct.data() + 16, ct.size() - 16);
    }
    Bytes encrypt(const Bytes& secret, const Bytes& pt) const {
        if (version == 1) {
            const Bytes iv(16, 0);
            return aes_cbc(true, secret.data(), iv.data(), pt.data(), pt.size());
        }
        // Protocol 2 sends a fresh random IV ahead of the ciphertext, so a 32-byte token is sent
        // as 48 bytes, against 32 bytes under protocol 1.
        const Bytes iv = random_bytes(16);
        return concat(iv, aes_cbc(true, secret.data() + 32, iv.data(), pt.data(), pt.size()));
    }
    /// Checks pinUvAuthParam over `message` with a shared secret or a token.
    bool verify(const Bytes& key, const Bytes& message, const Bytes& signature) const {
        const Bytes mac = hmac_sha256(key.data(), 32, message);
        // Protocol 1 accepts the first 16 bytes of the HMAC and protocol 2 the whole 32. Any other
        // signature length is refused before comparing.
        const std::size_t n = version == 1 ? 16 : 32;
        return signature.size() == n && equal_ct(mac.data(), signature.data(), n);
    }
};

} // namespace

// ------------------------------------------------------------------ Config / State JSON

Ctap2Authenticator::Config Ctap2Authenticator::Config::from_json(const nlohmann::json& j) {
    Config c;
    // Each key is optional; a missing key keeps the default already in c.
    auto get = [&](const char* key, auto& field) {
        if (j.contains(key)) j.at(key).get_to(field);
    };
    get("versions", c.versions);
    get("extensions", c.extensions);
    get("options", c.options);
    get("client_pin", c.client_pin);
    get("pin_uv_protocols", c.pin_uv_protocols);
    get("max_msg_size", c.max_msg_size);
    if (j.contains("aaguid")) {
        // The AAGUID goes into authData and the attestation certificate, so any length other than
        // 16 bytes is refused.
        c.aaguid = from_hex(j.at("aaguid").get<std::string>());
        if (c.aaguid.size() != 16) throw std::invalid_argument("aaguid must be 16 bytes");
    }
    get("min_pin_length", c.min_pin_length);
    get("pin_retries", c.pin_retries);
    get("max_consecutive_pin_failures", c.max_consecutive_pin_failures);
    get("reset_requires_touch", c.reset_requires_touch);
    get("reset_window_ms", c.reset_window_ms);
    get("auto_touch", c.auto_touch);
    get("touch_timeout_ms", c.touch_timeout_ms);
    get("attestation", c.attestation);
    // Only these two attestation modes are known to make_credential.
    if (c.attestation != "self" && c.attestation != "basic")
        throw std::invalid_argument("attestation must be \"self\" or \"basic\"");
    get("max_resident_credentials", c.max_resident_credentials);
    get("max_creds_in_list", c.max_creds_in_list);
    get("max_cred_id_length", c.max_cred_id_length);
    get("transports", c.transports);
    get("firmware_version", c.firmware_version);
    get("token_lifetime_ms", c.token_lifetime_ms);
    get("next_assertion_timeout_ms", c.next_assertion_timeout_ms);
    return c;
}

nlohmann::json Ctap2Authenticator::Config::to_json() const {
    // Writes every field, so reading the result back with from_json gives the same Config.
    return {{"versions", versions},
            {"extensions", extensions},
            {"options", options},
            {"client_pin", client_pin},
            {"pin_uv_protocols", pin_uv_protocols},
            {"max_msg_size", max_msg_size},
            {"aaguid", to_hex(aaguid)},
            {"min_pin_length", min_pin_length},
            {"pin_retries", pin_retries},
            {"max_consecutive_pin_failures", max_consecutive_pin_failures},
            {"reset_requires_touch", reset_requires_touch},
            {"reset_window_ms", reset_window_ms},
            {"auto_touch", auto_touch},
            {"touch_timeout_ms", touch_timeout_ms},
            {"attestation", attestation},
            {"max_resident_credentials", max_resident_credentials},
            {"max_creds_in_list", max_creds_in_list},
            {"max_cred_id_length", max_cred_id_length},
            {"transports", transports},
            {"firmware_version", firmware_version},
            {"token_lifetime_ms", token_lifetime_ms},
            {"next_assertion_timeout_ms", next_assertion_timeout_ms}};
}

nlohmann::json Ctap2Authenticator::State::to_json() const {
    nlohmann::json creds = nlohmann::json::array();
    // A resident credential keeps only its ID and its user and RP data. Its private key is inside
    // the ID, encrypted under wrapping_key, so the ID alone restores it.
    for (const auto& c : credentials)
        creds.push_back({{"id", to_hex(c.id)},
                         {"rp_id", c.rp_id},
                         {"rp_name", c.rp_name},
                         {"user_id", to_hex(c.user_id)},
                         {"user_name", c.user_name},
                         {"display_name", c.display_name},
                         {"created", c.created}});
    // An unset PIN is written as JSON null, which from_json reads back as no PIN.
    return {{"pin_hash", pin_hash ? nlohmann::json(to_hex(*pin_hash)) : nlohmann::json(nullptr)},
            {"pin_retries", pin_retries},
            {"pin_consecutive_failures", pin_consecutive_failures},
            {"force_pin_change", force_pin_change},
            {"credentials", creds},
            {"sign_count", sign_count},
            {"next_created", next_created},
            {"wrapping_key", to_hex(wrapping_key)},
            {"attestation_key", to_hex(attestation_key)},
            {"attestation_cert", to_hex(attestation_cert)}};
}

Ctap2Authenticator::State Ctap2Authenticator::State::from_json(const nlohmann::json& j) {
    namespace sj = state_json;
    State s;
    sj::object(j);
    // Keys that are missing keep the State defaults; the state_json helpers report malformed
    // values.
    auto get = [&](const char* key, auto& field) { field = sj::optional(j, key, field); };
    auto hex = [&](const char* key, Bytes& field) { field = sj::optional_hex(j, key, field); };
    if (j.contains("pin_hash") && !j.at("pin_hash").is_null()) {
        s.pin_hash = sj::required_hex(j, "pin_hash");
        // The stored PIN hash is the left 16 bytes of SHA-256(PIN), as new_pin_hash produces it.
        if (s.pin_hash->size() != 16) throw sj::StateError("pin_hash: must be 16 bytes");
    }
    get("pin_retries", s.pin_retries);
    get("pin_consecutive_failures", s.pin_consecutive_failures);
    get("force_pin_change", s.force_pin_change);
    get("sign_count", s.sign_count);
    get("next_created", s.next_created);
    // The wrapping key's length is not checked here. The Impl constructor replaces any key that is
    // not 32 bytes with a new one, which voids every existing credential ID.
    hex("wrapping_key", s.wrapping_key);
    hex("attestation_key", s.attestation_key);
    hex("attestation_cert", s.attestation_cert);
    if (const auto* creds = sj::optional_array(j, "credentials")) {
        for (std::size_t i = 0; i < creds->size(); ++i) {
            const auto& c = (*creds)[i];
            // Each credential is read under the label credentials[i], for example credentials[2].
            sj::within("credentials[" + std::to_string(i) + "]", [&] {
                sj::object(c);
                ResidentCredential rc;
                rc.id = sj::required_hex(c, "id");
                rc.rp_id = sj::required<std::string>(c, "rp_id");
                rc.user_id = sj::required_hex(c, "user_id");
                rc.rp_name = sj::optional<std::string>(c, "rp_name", "");
                rc.user_name = sj::optional<std::string>(c, "user_name", "");
                rc.display_name = sj::optional<std::string>(c, "display_name", "");
                rc.created = sj::optional<std::uint64_t>(c, "created", 0);
                s.credentials.push_back(std::move(rc));
            });
        }
    }
    return s;
}

// ------------------------------------------------------------------ the authenticator

/// Everything behind the public face: state, volatile power-up state and the commands.
struct Ctap2Authenticator::Impl {
    /// A credential found for a request: its ID, private key and (if discoverable) entry.
    struct Found {
        // Always the 62-byte ID that unwrap accepted.
        Bytes id;
        // The 32-byte private scalar taken out of the ID.
        Bytes scalar;
        // Points into state.credentials, so it is only valid until that vector changes.
        // NextAssertion clears it and get_next_assertion looks the entry up again.
        const ResidentCredential* resident = nullptr;
    };
    /// What getNextAssertion continues with.
    struct NextAssertion {
        // Credentials still to be answered, in the order getAssertion found them, newest first.
        std::vector<Found> remaining;
        Bytes rp_id_hash, client_data_hash;
        std::uint8_t flags = 0;
        bool uv = false;
        // After this time get_next_assertion answers NOT_ALLOWED.
        Clock::time_point deadline;
    };

    // A reference to the owner's Config, not a copy.
    const Config& config;
    // The persistent part of the authenticator. Every change to it sets dirty, so that handle or
    // power_cycle calls on_change once, outside mu.
    State state;
    // Held for a whole command, and released only while require_touch waits.
    mutable std::mutex mu;
    bool dirty = false;
    std::function<void()> on_change;

    // Volatile, renewed at power-up.
    Pkey key_agreement;
    // 32 random bytes. Until get_token grants permissions it cannot be used, because check_token
    // requires a permission bit.
    Bytes token;
    std::uint32_t token_permissions = 0;
    // Once set, the token only works for this RP. check_token fills it on the token's first use.
    std::optional<std::string> token_rp_id;
    // The default is the clock's epoch, so a token never issued by get_token is always expired.
    Clock::time_point token_expiry{};
    Clock::time_point power_up;
    // Cleared by dispatch for every command except getNextAssertion.
    std::optional<NextAssertion> next;

    // Touch of the simulated user.
    mutable std::mutex touch_mu;
    std::condition_variable touch_cv;
    // touch() sets this even when nobody is waiting. It is cleared only when a wait ends, so an
    // earlier touch satisfies the next wait at once.
    bool touch_pending = false;
    bool touch_waiting = false;
    // Atomic because set_auto_touch writes it without holding either lock.
    std::atomic<bool> auto_touch;

    Impl(const Config& c, State s) : config(c), state(std::move(s)), auto_touch(c.auto_touch) {
        // A state without a usable wrapping key gets a new one, and dirty makes sure it is saved.
        if (state.wrapping_key.size() != 32) {
            state.wrapping_key = random_bytes(32);
            dirty = true;
        }
        // Also sets up the volatile key agreement key and token before the first command.
        power_cycle();
    }

    void power_cycle() {
        key_agreement = p256_generate();
        token = random_bytes(32);
        token_permissions = 0;
        token_rp_id.reset();
        power_up = Clock::now();
        next.reset();
        // Consecutive PIN failures last only until power-up, so PIN_AUTH_BLOCKED ends with a power
        // cycle while pin_retries stays saved.
        if (state.pin_consecutive_failures) {
            state.pin_consecutive_failures = 0;
            dirty = true;
        }
    }

    // ------------------------------------------------------------ touch

    /// Waits for the user's touch with `lk` released; fails with the CTAP status on
    /// time-out or cancel.
    void require_touch(std::unique_lock<std::mutex>& lk, HandlerContext& ctx) {
        // With auto touch on, the wait is skipped and no UPNEEDED status is sent.
        if (auto_touch) return;
        ctx.set_status(ctaphid::STATUS_UPNEEDED);
        // Releasing mu lets other commands run during the wait. Callers must not rely on state
        // read before this call; get_assertion checks its credentials again for that reason.
        lk.unlock();
        bool touched = false;
        bool cancelled = false;
        {
            std::unique_lock tl(touch_mu);
            touch_waiting = true;
            const auto deadline = Clock::now() + std::chrono::milliseconds(config.touch_timeout_ms);
            while (!touched && !cancelled && Clock::now() < deadline) {
                // Wakes at least every 10 ms to poll ctx.cancelled(). A 30000 ms timeout therefore
                // means up to about 3000 checks.
                touch_cv.wait_until(tl, std::min(deadline, Clock::now() + std::chrono::milliseconds(10)),
                                    [&] { return touch_pending || auto_touch.load(); });
                touched = touch_pending || auto_touch;
                cancelled = ctx.cancelled();
            }
            // Any pending touch is used up here, even when the wait ended by timeout or cancel.
            touch_pending = false;
            touch_waiting = false;
        }
        ctx.set_status(ctaphid::STATUS_PROCESSING);
        lk.lock();
        // A touch wins over a cancel that arrives in the same round.
        if (cancelled && !touched) fail(KEEPALIVE_CANCEL);
        if (!touched) fail(USER_ACTION_TIMEOUT);
    }

    // ------------------------------------------------------------ credentials

    Bytes wrap(const Bytes& scalar, bool resident, const Bytes& rp_id_hash) const {
        // The plaintext is 33 bytes: the 32-byte scalar and one flag byte. The ID is therefore 1 +
        // 12 + 33 + 16 = 62 bytes.
        const Bytes nonce = random_bytes(12);
        Bytes plain = scalar;
        plain.push_back(resident ? 1 : 0);
        std::uint8_t tag[16];
        // The rpId hash is the associated data, so the same ID presented for a different RP fails
        // the tag check.
        const Bytes ct = *aes_gcm(true, state.wrapping_key, nonce.data(), rp_id_hash, plain.data(), plain.size(), tag);
        Bytes id{0x01};
        id.insert(id.end(), nonce.begin(), nonce.end());
        id.insert(id.end(), ct.begin(), ct.end());
        id.insert(id.end(), tag, tag + 16);
        return id;
    }

    /// Opens a credential ID for this RP; nullopt when it is not one of ours (or a
    /// discoverable credential that was deleted).
    std::optional<Found> unwrap(const Bytes& id, const std::string& rp_id, const Bytes& rp_id_hash) const {
        // Only the exact 62-byte layout with the leading 01 is tried. Any other ID is simply not
        // ours, not an error.
        if (id.size() != 1 + 12 + 33 + 16 || id[0] != 0x01) return std::nullopt;
        Bytes tag(id.end() - 16, id.end());
        auto plain = aes_gcm(false, state.wrapping_key, id.data() + 1, rp_id_hash, id.data() + 13, 33, tag.data());
        if (!plain) return std::nullopt;
        Found f{id, Bytes(plain->begin(), plain->begin() + 32), nullptr};
        // A discoverable ID is only valid while an entry with the same ID and the same rp_id is in
        // the store.
        if ((*plain)[32] & 1) {
            for (const auto& c : state.credentials)
                if (c.id == id && c.rp_id == rp_id) f.resident = &c;
            if (!f.resident) return std::nullopt;
        }
        return f;
    }

    // ------------------------------------------------------------ PIN/UV auth tokens

    std::optional<PinProtocol> protocol(int version) const {
        const auto& p = config.pin_uv_protocols;
        // The version must be listed in config.pin_uv_protocols and also be 1 or 2.
        if (std::find(p.begin(), p.end(), version) == p.end() || (version != 1 && version != 2)) return std::nullopt;
        return PinProtocol{version};
    }

    const PinProtocol require_protocol(const cbor::Value& params, int key) const {
        // A missing parameter fails with MISSING_PARAMETER, a non-integer with
        // CBOR_UNEXPECTED_TYPE, and an unsupported version with INVALID_PARAMETER.
        auto p = protocol(int(as_int(required(params, key))));
        if (!p) fail(INVALID_PARAMETER);
        return *p;
    }

    /// Checks pinUvAuthParam against the current token for `permission` and the RP; on
    /// success binds the token to the RP (CTAP 2.1 §6.1.2 step 11).
    void check_token(const PinProtocol& p, const Bytes& client_data_hash, const Bytes& auth_param,
                     std::uint32_t permission, const std::string& rp_id) {
        // The MAC is checked before expiry, permission and RP, and every failure gives the same
        // PIN_AUTH_INVALID.
        if (!p.verify(token, client_data_hash, auth_param)) fail(PIN_AUTH_INVALID);
        if (Clock::now() >= token_expiry) fail(PIN_AUTH_INVALID);
        if (!(token_permissions & permission)) fail(PIN_AUTH_INVALID);
        if (token_rp_id && *token_rp_id != rp_id) fail(PIN_AUTH_INVALID);
        // A token obtained without an rpId becomes bound to the first RP it is used for, and later
        // requests for other RPs fail.
        token_rp_id = rp_id;
    }

    /// The "touch to pick an authenticator" probe: a zero-length pinUvAuthParam.
    [[noreturn]] void probe(std::unique_lock<std::mutex>& lk, HandlerContext& ctx) {
        require_touch(lk, ctx);
        // Even after the touch, the probe always ends in an error: PIN_INVALID when a PIN is set,
        // PIN_NOT_SET otherwise.
        fail(state.pin_hash ? PIN_INVALID : PIN_NOT_SET);
    }

    // ------------------------------------------------------------ commands

    Bytes get_info() const {
        cbor::Map m;
        cbor::Array versions(config.versions.begin(), config.versions.end());
        m.emplace_back(0x01, std::move(versions));
        if (!config.extensions.empty()) m.emplace_back(0x02, cbor::Array(config.extensions.begin(), config.extensions.end()));
        m.emplace_back(0x03, config.aaguid);
        cbor::Map options;
        for (const auto& [k, v] : config.options) options.emplace_back(k, v);
        // clientPin reports whether a PIN is set now, not only whether the feature exists.
        if (config.client_pin) options.emplace_back("clientPin", state.pin_hash.has_value());
        m.emplace_back(0x04, std::move(options));
        m.emplace_back(0x05, config.max_msg_size);
        if (config.client_pin) m.emplace_back(0x06, cbor::Array(config.pin_uv_protocols.begin(), config.pin_uv_protocols.end()));
        m.emplace_back(0x07, config.max_creds_in_list);
        m.emplace_back(0x08, config.max_cred_id_length);
        m.emplace_back(0x09, cbor::Array(config.transports.begin(), config.transports.end()));
        cbor::Map alg;
        alg.emplace_back("alg", -7);
        alg.emplace_back("type", "public-key");
        // ES256 is the only algorithm advertised, matching the only one make_credential accepts.
        m.emplace_back(0x0A, cbor::Array{cbor::Value(std::move(alg))});
        if (config.client_pin) {
            m.emplace_back(0x0C, state.force_pin_change);
            m.emplace_back(0x0D, config.min_pin_length);
        }
        if (config.firmware_version >= 0) m.emplace_back(0x0E, config.firmware_version);
        const std::size_t used = state.credentials.size();
        // Remaining discoverable slots, clamped at 0. With a maximum of 25 and 3 stored
        // credentials this reports 22.
        m.emplace_back(0x14, used >= config.max_resident_credentials ? 0 : config.max_resident_credentials - used);
        return answer(cbor::Value(std::move(m)));
    }

    Bytes client_pin(const cbor::Value& params) {
        if (!config.client_pin) fail(INVALID_COMMAND);
        // Subcommand 5 gets a token with default permissions and subcommand 9 one with requested
        // permissions; every other value fails with INVALID_SUBCOMMAND.
        const auto sub = as_int(required(params, 2));
        switch (sub) {
        case 1: return get_retries(params);
        case 2: return get_key_agreement(params);
        case 3: return set_pin(params);
        case 4: return change_pin(params);
        case 5: return get_token(params, false);
        case 9: return get_token(params, true);
        default: fail(INVALID_SUBCOMMAND);
        }
    }

    Bytes get_retries(const cbor::Value& params) const {
        // getPINRetries needs no shared secret: the protocol, if sent, is not checked.
        if (const auto* v = param(params, 1)) as_int(*v);
        cbor::Map m;
        // Key 3 carries the remaining retries. Key 4 is true once consecutive failures reach the
        // limit, which only a power cycle clears.
        m.emplace_back(3, state.pin_retries);
        m.emplace_back(4, state.pin_consecutive_failures >= config.max_consecutive_pin_failures);
        return answer(cbor::Value(std::move(m)));
    }

    Bytes get_key_agreement(const cbor::Value& params) const {
        require_protocol(params, 1);
        cbor::Map cose;
        const Bytes point = p256_point(key_agreement.get());
        cose.emplace_back(1, 2);
        // Marked with alg -25. The key stays the same until the next power cycle, reset or wrong
        // PIN.
        cose.emplace_back(3, -25);
        cose.emplace_back(-1, 1);
        cose.emplace_back(-2, Bytes(point.begin() + 1, point.begin() + 33));
        cose.emplace_back(-3, Bytes(point.begin() + 33, point.end()));
        cbor::Map m;
        m.emplace_back(1, std::move(cose));
        return answer(cbor::Value(std::move(m)));
    }

    /// The shared secret with the platform's key agreement key (param 3).
    Bytes shared_secret(const PinProtocol& p, const cbor::Value& params) const {
        const auto& cose = required(params, 3);
        // The platform key must be a map holding -2 and -3. A point that is not on P-256 fails
        // with INVALID_PARAMETER before any ECDH.
        as_map(cose);
        const auto* x = cose.find(cbor::Value(-2));
        const auto* y = cose.find(cbor::Value(-3));
        if (!x || !y) fail(INVALID_PARAMETER);
        Pkey peer = p256_from_xy(as_bytes(*x), as_bytes(*y));
        if (!peer) fail(INVALID_PARAMETER);
        return p.kdf(ecdh(key_agreement.get(), peer.get()));
    }

    /// Decrypts newPinEnc and checks the PIN policy; returns LEFT(SHA-256(PIN), 16).
    Bytes new_pin_hash(const PinProtocol& p, const Bytes& secret, const Bytes& new_pin_enc) const {
        const auto padded = p.decrypt(secret, new_pin_enc);
        // The padded PIN must decrypt to at least 64 bytes.
        if (!padded || padded->size() < 64) fail(INVALID_PARAMETER);
        const auto end = std::find(padded->begin(), padded->end(), 0);
        const Bytes pin(padded->begin(), end);
        // The PIN ends at the first zero byte. With min_pin_length 4, "é12" is 4 bytes but only 3
        // code points and is refused.
        if (pin.size() > 63 || code_points(pin) < std::size_t(config.min_pin_length)) fail(PIN_POLICY_VIOLATION);
        Bytes h = sha256(pin);
        h.resize(16);
        return h;
    }

    /// Checks pinHashEnc against the stored PIN, counting retries (CTAP 2.1 §6.5.5.5).
    void verify_pin_hash(const PinProtocol& p, const Bytes& secret, const Bytes& pin_hash_enc) {
        // A retry is spent and saved before the comparison, so an attempt counts even if the
        // command ends early. A match gives back the configured retries.
        state.pin_retries = std::max(0, state.pin_retries - 1);
        dirty = true;
        const auto hash = p.decrypt(secret, pin_hash_enc);
        if (hash && hash->size() == 16 && equal_ct(hash->data(), state.pin_hash->data(), 16)) {
            state.pin_retries = config.pin_retries;
            state.pin_consecutive_failures = 0;
            return;
        }
        // A wrong PIN replaces the key agreement key, so the platform must run getKeyAgreement
        // again before its next attempt.
        key_agreement = p256_generate();
        ++state.pin_consecutive_failures;
        // With 8 retries left, a wrong PIN leaves 7. If the limit of consecutive failures is 3,
        // the third wrong PIN in a row answers PIN_AUTH_BLOCKED.
        if (state.pin_retries == 0) fail(PIN_BLOCKED);
        if (state.pin_consecutive_failures >= config.max_consecutive_pin_failures) fail(PIN_AUTH_BLOCKED);
        fail(PIN_INVALID);
    }

    void check_not_blocked() const {
        // Checked before any retry is spent, so a blocked state costs no more retries.
        if (state.pin_retries <= 0) fail(PIN_BLOCKED);
        if (state.pin_consecutive_failures >= config.max_consecutive_pin_failures) fail(PIN_AUTH_BLOCKED);
    }

    Bytes set_pin(const cbor::Value& params) {
        const auto p = require_protocol(params, 1);
        const auto& auth = as_bytes(required(params, 4));
        const auto& enc = as_bytes(required(params, 5));
        required(params, 3);
        // All parameters are checked for presence and type before this, so a malformed request
        // fails on its form even when a PIN is already set.
        if (state.pin_hash) fail(PIN_AUTH_INVALID);
        const Bytes secret = shared_secret(p, params);
        // The MAC covers newPinEnc and is checked with the fresh shared secret before the new PIN
        // is decrypted.
        if (!p.verify(secret, enc, auth)) fail(PIN_AUTH_INVALID);
        state.pin_hash = new_pin_hash(p, secret, enc);
        state.pin_retries = config.pin_retries;
        state.force_pin_change = false;
        dirty = true;
        return {OK};
    }

    Bytes change_pin(const cbor::Value& params) {
        const auto p = require_protocol(params, 1);
        const auto& auth = as_bytes(required(params, 4));
        const auto& new_enc = as_bytes(required(params, 5));
        const auto& hash_enc = as_bytes(required(params, 6));
        required(params, 3);
        if (!state.pin_hash) fail(PIN_NOT_SET);
        check_not_blocked();
        const Bytes secret = shared_secret(p, params);
        // The MAC covers newPinEnc followed by pinHashEnc.
        if (!p.verify(secret, concat(new_enc, hash_enc), auth)) fail(PIN_AUTH_INVALID);
        // The old PIN is checked before the new one is decoded, so a new PIN that breaks policy
        // still costs nothing once the old one matched. dirty is already set here, so the new hash
        // is saved.
        verify_pin_hash(p, secret, hash_enc);
        const Bytes hash = new_pin_hash(p, secret, new_enc);
        // While a PIN change is forced, setting the same PIN again is refused.
        if (state.force_pin_change && hash == *state.pin_hash) fail(PIN_POLICY_VIOLATION);
        state.pin_hash = hash;
        state.force_pin_change = false;
        // Changing the PIN revokes any token issued earlier.
        token = random_bytes(32);
        token_permissions = 0;
        token_rp_id.reset();
        return {OK};
    }

    Bytes get_token(const cbor::Value& params, bool with_permissions) {
        const auto p = require_protocol(params, 1);
        const auto& hash_enc = as_bytes(required(params, 6));
        required(params, 3);
        std::uint32_t permissions = PERM_MC | PERM_GA;
        std::optional<std::string> rp_id;
        if (with_permissions) {
            const auto perm = as_int(required(params, 9));
            // The permission must fit in 32 bits and be non-zero. A permission with bits outside
            // makeCredential and getAssertion fails with UNAUTHORIZED_PERMISSION.
            if (perm <= 0 || perm > 0xFFFFFFFF) fail(INVALID_PARAMETER);
            permissions = std::uint32_t(perm);
            // Only makeCredential and getAssertion are served here.
            if (permissions & ~std::uint32_t(PERM_MC | PERM_GA)) fail(UNAUTHORIZED_PERMISSION);
            if (const auto* r = param(params, 10)) rp_id = as_text(*r);
        } else if (param(params, 9) || param(params, 10)) {
            fail(INVALID_PARAMETER);
        }
        if (!state.pin_hash) fail(PIN_NOT_SET);
        check_not_blocked();
        const Bytes secret = shared_secret(p, params);
        verify_pin_hash(p, secret, hash_enc);
        // A correct PIN still gives no token while a PIN change is forced.
        if (state.force_pin_change) fail(PIN_POLICY_VIOLATION);
        // Each new token replaces the previous one, which stops working.
        token = random_bytes(32);
        token_permissions = permissions;
        token_rp_id = rp_id;
        token_expiry = Clock::now() + std::chrono::milliseconds(config.token_lifetime_ms);
        cbor::Map m;
        // The token is sent encrypted under the shared secret, never in clear.
        m.emplace_back(2, p.encrypt(secret, token));
        return answer(cbor::Value(std::move(m)));
    }

    /// Common checks of pinUvAuthParam/options for makeCredential and getAssertion.
    /// Returns whether the user was verified (a valid token was used).
    bool user_verification(std::unique_lock<std::mutex>& lk, HandlerContext& ctx, const cbor::Value& params,
                           int auth_key, int protocol_key, const Bytes& cdh, std::uint32_t permission,
                           const std::string& rp_id) {
        const auto* auth = param(params, auth_key);
        // An empty pinUvAuthParam is the touch probe and never returns.
        if (auth && as_bytes(*auth).empty()) probe(lk, ctx);
        // Without a pinUvAuthParam the request goes on unverified, and makeCredential's
        // PUAT_REQUIRED rule decides whether that is allowed.
        if (!auth) return false;
        const auto p = require_protocol(params, protocol_key);
        if (!state.pin_hash) fail(PIN_NOT_SET);
        // as_bytes on the line before already checked the type, so the direct as_bytes call here
        // cannot fail.
        check_token(p, cdh, auth->as_bytes(), permission, rp_id);
        return true;
    }

    Bytes make_credential(std::unique_lock<std::mutex>& lk, HandlerContext& ctx, const cbor::Value& params) {
        const auto& cdh = as_bytes(required(params, 1));
        const auto& rp = required(params, 2);
        const auto& user = required(params, 3);
        const auto& algs = as_array(required(params, 4));
        as_map(rp);
        as_map(user);
        const auto* rp_id_v = rp.find(cbor::Value("id"));
        const auto* user_id_v = user.find(cbor::Value("id"));
        if (!rp_id_v || !user_id_v) fail(MISSING_PARAMETER);
        const std::string rp_id = as_text(*rp_id_v);
        const Bytes user_id = as_bytes(*user_id_v);
        // User IDs longer than 64 bytes are refused.
        if (user_id.size() > 64) fail(INVALID_PARAMETER);
        bool es256 = false;
        for (const auto& a : algs) {
            as_map(a);
            const auto* alg = a.find(cbor::Value("alg"));
            const auto* type = a.find(cbor::Value("type"));
            if (!alg || !type) fail(MISSING_PARAMETER);
            // Entries of other types or algorithms are skipped. Only a {"public-key", -7} pair
            // sets es256.
            if (as_text(*type) == "public-key" && as_int(*alg) == -7) es256 = true;
        }
        const auto options = read_options(param(params, 7));
        const bool uv = user_verification(lk, ctx, params, 8, 9, cdh, PERM_MC, rp_id);
        // Checked after user verification, so token errors take priority over an unsupported
        // algorithm.
        if (!es256) fail(UNSUPPORTED_ALGORITHM);
        const bool rk = options.count("rk") && options.at("rk");
        // rk needs an "rk" entry in the configured options; its value does not matter.
        if (rk && !config.options.count("rk")) fail(UNSUPPORTED_OPTION);
        if (options.count("up") && !options.at("up")) fail(INVALID_OPTION);
        // up false and uv true are both refused; uv can only come from a token.
        if (options.count("uv") && options.at("uv")) fail(INVALID_OPTION);
        const bool uv_not_required = config.options.count("makeCredUvNotRqd") && config.options.at("makeCredUvNotRqd");
        // With a PIN set, an unverified request is refused when it asks for rk. A non-discoverable
        // request without a token is refused unless makeCredUvNotRqd is configured true.
        if (state.pin_hash && !uv && (rk || !uv_not_required)) fail(PUAT_REQUIRED);
        const Bytes rp_id_hash = sha256(rp_id);
        if (const auto* ex = param(params, 5)) {
            for (const auto& d : as_array(*ex)) {
                as_map(d);
                const auto* id = d.find(cbor::Value("id"));
                if (!id) fail(MISSING_PARAMETER);
                // Any excluded ID that opens for this RP ends the command, but only after a touch.
                if (unwrap(as_bytes(*id), rp_id, rp_id_hash)) {
                    require_touch(lk, ctx);
                    fail(CREDENTIAL_EXCLUDED);
                }
            }
        }
        const bool replaces = rk && std::any_of(state.credentials.begin(), state.credentials.end(), [&](auto& c) {
                                  return c.rp_id == rp_id && c.user_id == user_id;
                              });
        // Replacing the same RP and user ID does not need a free slot, so a full store can still
        // refresh an existing entry.
        if (rk && !replaces && state.credentials.size() >= config.max_resident_credentials) fail(KEY_STORE_FULL);
        require_touch(lk, ctx);

        Pkey key = p256_generate();
        const Bytes id = wrap(p256_scalar(key.get()), rk, rp_id_hash);
        if (rk) {
            // The old entry for this RP and user is dropped, so there is at most one discoverable
            // credential per pair.
            std::erase_if(state.credentials, [&](auto& c) { return c.rp_id == rp_id && c.user_id == user_id; });
            ResidentCredential c;
            c.id = id;
            c.rp_id = rp_id;
            c.rp_name = text_or_empty(rp, "name");
            c.user_id = user_id;
            c.user_name = text_or_empty(user, "name");
            c.display_name = text_or_empty(user, "displayName");
            // A creation counter that only grows; getAssertion lists a RP's credentials newest
            // first by it.
            c.created = state.next_created++;
            state.credentials.push_back(std::move(c));
        }
        // One signature counter is shared by every credential and assertion.
        ++state.sign_count;
        dirty = true;
        Bytes auth_data = rp_id_hash;
        // Flags: 0x01 user present, 0x04 user verified, and 0x40 because attested credential data
        // follows.
        auth_data.push_back(std::uint8_t(0x01 | (uv ? 0x04 : 0) | 0x40));
        auth_data = concat(auth_data, be32(state.sign_count));
        auth_data = concat(auth_data, config.aaguid);
        // The credential ID length as two big-endian bytes; 62 gives 00 3E.
        auth_data.push_back(std::uint8_t(id.size() >> 8));
        auth_data.push_back(std::uint8_t(id.size()));
        auth_data = concat(auth_data, id);
        auth_data = concat(auth_data, cbor::encode(cose_es256(p256_point(key.get()))));

        cbor::Map stmt;
        stmt.emplace_back("alg", -7);
        const Bytes signed_data = concat(auth_data, cdh);
        // Basic attestation signs with the shared attestation key and sends its certificate. Self
        // attestation signs with the new credential key itself.
        if (config.attestation == "basic") {
            Pkey att = attestation_key();
            stmt.emplace_back("sig", es256_sign(att.get(), signed_data));
            stmt.emplace_back("x5c", cbor::Array{cbor::Value(state.attestation_cert)});
        } else {
            stmt.emplace_back("sig", es256_sign(key.get(), signed_data));
        }
        cbor::Map m;
        m.emplace_back(1, "packed");
        m.emplace_back(2, auth_data);
        m.emplace_back(3, std::move(stmt));
        return answer(cbor::Value(std::move(m)));
    }

    /// The "basic" attestation key, made (with its certificate) on first use.
    Pkey attestation_key() {
        // Both the key and the certificate are made again if either is missing, as after a reset,
        // so the two always belong together.
        if (state.attestation_key.size() != 32 || state.attestation_cert.empty()) {
            Pkey k = p256_generate();
            state.attestation_key = p256_scalar(k.get());
            state.attestation_cert = self_signed_attestation_cert(k.get(), config.aaguid);
            dirty = true;
        }
        // Only the scalar is stored, so the key is rebuilt from it on every call.
        return p256_from_scalar(state.attestation_key);
    }

    Bytes get_assertion(std::unique_lock<std::mutex>& lk, HandlerContext& ctx, const cbor::Value& params) {
        const std::string rp_id = as_text(required(params, 1));
        const auto& cdh = as_bytes(required(params, 2));
        const auto options = read_options(param(params, 5));
        const bool uv = user_verification(lk, ctx, params, 6, 7, cdh, PERM_GA, rp_id);
        // Any rk option, true or false, is refused.
        if (options.count("rk")) fail(UNSUPPORTED_OPTION);
        if (options.count("uv") && options.at("uv")) fail(INVALID_OPTION);
        // up defaults to true. With up false no touch is asked and the UP flag is 0.
        const bool up = !options.count("up") || options.at("up");
        const Bytes rp_id_hash = sha256(rp_id);

        std::vector<Found> found;
        const auto* allow = param(params, 3);
        if (allow && !as_array(*allow).empty()) {
            for (const auto& d : as_array(*allow)) {
                as_map(d);
                const auto* id = d.find(cbor::Value("id"));
                if (!id) fail(MISSING_PARAMETER);
                if (auto f = unwrap(as_bytes(*id), rp_id, rp_id_hash)) {
                    found.push_back(std::move(*f));
                    // Only the first allowList entry that opens is answered, so an allowList never
                    // starts a getNextAssertion sequence.
                    break;
                }
            }
        } else {
            std::vector<const ResidentCredential*> rks;
            for (const auto& c : state.credentials)
                if (c.rp_id == rp_id) rks.push_back(&c);
            // Without an allowList, all of the RP's discoverable credentials are used, newest
            // first.
            std::sort(rks.begin(), rks.end(), [](auto* a, auto* b) { return a->created > b->created; });
            for (const auto* c : rks)
                if (auto f = unwrap(c->id, rp_id, rp_id_hash)) found.push_back(std::move(*f));
        }
        if (found.empty()) fail(NO_CREDENTIALS);
        if (up) require_touch(lk, ctx);
        // The touch wait released the lock: the store may have changed meanwhile.
        std::vector<Found> current;
        // Every credential is opened again after the wait. A reset during the touch changes the
        // wrapping key, so nothing opens and the answer is NO_CREDENTIALS.
        for (const auto& f : found)
            if (auto again = unwrap(f.id, rp_id, rp_id_hash)) current.push_back(std::move(*again));
        found = std::move(current);
        if (found.empty()) fail(NO_CREDENTIALS);
        const std::uint8_t flags = std::uint8_t((up ? 0x01 : 0) | (uv ? 0x04 : 0));
        const bool many = found.size() > 1;
        // With several credentials the first answer carries their total count.
        Bytes out = assertion(found.front(), rp_id_hash, cdh, flags, uv, many ? int(found.size()) : 0);
        if (many) {
            NextAssertion n;
            n.remaining.assign(found.begin() + 1, found.end());
            n.rp_id_hash = rp_id_hash;
            n.client_data_hash = cdh;
            n.flags = flags;
            n.uv = uv;
            n.deadline = Clock::now() + std::chrono::milliseconds(config.next_assertion_timeout_ms);
            // Cleared because pointers into state.credentials may dangle once the store changes.
            for (auto& f : n.remaining) f.resident = nullptr;  // looked up again when used
            next = std::move(n);
        }
        return out;
    }

    Bytes assertion(const Found& f, const Bytes& rp_id_hash, const Bytes& cdh, std::uint8_t flags, bool uv,
                    int count) {
        ++state.sign_count;
        dirty = true;
        // authData here is 37 bytes: the rpId hash, the flags and the counter.
        Bytes auth_data = rp_id_hash;
        auth_data.push_back(flags);
        auth_data = concat(auth_data, be32(state.sign_count));
        Pkey key = p256_from_scalar(f.scalar);
        cbor::Map cred;
        cred.emplace_back("id", f.id);
        cred.emplace_back("type", "public-key");
        cbor::Map m;
        m.emplace_back(1, std::move(cred));
        m.emplace_back(2, auth_data);
        // Signs authData followed by the client data hash with the credential's own key.
        m.emplace_back(3, es256_sign(key.get(), concat(auth_data, cdh)));
        // The user map is only sent for discoverable credentials.
        if (f.resident) {
            cbor::Map user;
            user.emplace_back("id", f.resident->user_id);
            // Names only after user verification and when the platform must let the user pick.
            if (uv && count > 1) {
                if (!f.resident->user_name.empty()) user.emplace_back("name", f.resident->user_name);
                if (!f.resident->display_name.empty()) user.emplace_back("displayName", f.resident->display_name);
            }
            m.emplace_back(4, std::move(user));
        }
        // Only the first answer of a sequence has count > 1. getNextAssertion passes 0, so its
        // answers carry neither the count nor names.
        if (count > 1) m.emplace_back(5, count);
        return answer(cbor::Value(std::move(m)));
    }

    Bytes get_next_assertion() {
        // A missing, finished or expired sequence ends with NOT_ALLOWED, and its state is dropped.
        if (!next || next->remaining.empty() || Clock::now() >= next->deadline) {
            next.reset();
            fail(NOT_ALLOWED);
        }
        Found f = std::move(next->remaining.front());
        next->remaining.erase(next->remaining.begin());
        // Every remaining credential came from the discoverable path, so each must still be in the
        // store.
        for (const auto& c : state.credentials)
            if (c.id == f.id) f.resident = &c;
        if (!f.resident) {  // deleted since getAssertion
            next.reset();
            fail(NO_CREDENTIALS);
        }
        // next is moved out before assertion runs and put back only if credentials remain.
        auto n = std::move(*next);
        Bytes out = assertion(f, n.rp_id_hash, n.client_data_hash, n.flags, n.uv, 0);
        if (!n.remaining.empty()) next = std::move(n);
        else next.reset();
        return out;
    }

    Bytes reset(std::unique_lock<std::mutex>& lk, HandlerContext& ctx) {
        // With reset_window_ms 10000, a reset 12 s after power-up answers NOT_ALLOWED. A window of
        // 0 turns the limit off.
        if (config.reset_window_ms > 0 &&
            Clock::now() - power_up > std::chrono::milliseconds(config.reset_window_ms))
            fail(NOT_ALLOWED);
        if (config.reset_requires_touch) require_touch(lk, ctx);
        // The counter and the creation counter survive a reset, so neither ever goes back.
        const auto sign_count = state.sign_count;
        const auto next_created = state.next_created;
        // This clears the PIN, the credentials and the attestation key and certificate. The new
        // wrapping key below voids every credential ID handed out before.
        state = State{};
        state.pin_retries = config.pin_retries;
        state.sign_count = sign_count;
        state.next_created = next_created;
        state.wrapping_key = random_bytes(32);
        key_agreement = p256_generate();
        token = random_bytes(32);
        token_permissions = 0;
        token_rp_id.reset();
        dirty = true;
        return {OK};
    }

    Bytes selection(std::unique_lock<std::mutex>& lk, HandlerContext& ctx) {
        // Only waits for a touch, under the same timeout and cancel rules as any other touch.
        require_touch(lk, ctx);
        return {OK};
    }

    Bytes dispatch(std::unique_lock<std::mutex>& lk, HandlerContext& ctx, const Bytes& request) {
        if (request.empty()) fail(INVALID_LENGTH);
        // Size limits are checked before any parsing.
        if (request.size() > config.max_msg_size) fail(REQUEST_TOO_LARGE);
        const std::uint8_t cmd = request[0];
        // Cleared even if the command then fails, so any other command ends an assertion sequence.
        if (cmd != CMD_GET_NEXT_ASSERTION) next.reset();
        // A request made of the command byte alone gets an empty parameter map.
        cbor::Value params{cbor::Map{}};
        if (request.size() > 1) {
            try {
                params = cbor::decode(std::span(request).subspan(1));
            } catch (const cbor::CborError&) {
                fail(INVALID_CBOR);
            }
            // The parameters must decode to a map; any other CBOR type is refused.
            if (!params.is_map()) fail(CBOR_UNEXPECTED_TYPE);
        }
        switch (cmd) {
        case CMD_GET_INFO: return get_info();
        case CMD_CLIENT_PIN: return client_pin(params);
        case CMD_MAKE_CREDENTIAL: return make_credential(lk, ctx, params);
        case CMD_GET_ASSERTION: return get_assertion(lk, ctx, params);
        case CMD_GET_NEXT_ASSERTION: return get_next_assertion();
        case CMD_RESET: return reset(lk, ctx);
        case CMD_SELECTION: return selection(lk, ctx);
        default: fail(INVALID_COMMAND);
        }
    }
};

namespace {
/// Context for requests that do not come through CTAPHID: never cancelled.
class NoTransaction : public HandlerContext {
public:
    // Keepalive statuses go nowhere, and waits end only by touch or timeout.
    void set_status(std::uint8_t) override {}
    bool cancelled() const override { return false; }
    bool wait_cancelled(std::chrono::milliseconds) override { return false; }
};
} // namespace

Ctap2Authenticator::Ctap2Authenticator(Config config, State state)
    : config_(std::move(config)), impl_(std::make_unique<Impl>(config_, std::move(state))) {}

Ctap2Authenticator::Ctap2Authenticator(Config config)
    : Ctap2Authenticator(config, [&] {
          State s;
          // A fresh state starts with the configured retries. Impl then adds a new wrapping key.
          s.pin_retries = config.pin_retries;
          return s;
      }()) {}

Ctap2Authenticator::~Ctap2Authenticator() = default;

Bytes Ctap2Authenticator::handle(const Bytes& request, HandlerContext& ctx) {
    Bytes out;
    std::function<void()> notify;
    {
        std::unique_lock lk(impl_->mu);
        try {
            // A failed command's partial changes stay, and dirty still triggers saving below.
            out = impl_->dispatch(lk, ctx, request);
        } catch (const CtapStatus& s) {
            out = {s.code};
        } catch (const cbor::CborError&) {
            out = {CBOR_UNEXPECTED_TYPE};
        } catch (const std::exception&) {
            out = {ERR_OTHER};
        }
        if (impl_->dirty) {
            impl_->dirty = false;
            // The callback is copied under the lock but run after mu is released, so it may call
            // state() without deadlocking.
            notify = impl_->on_change;
        }
    }
    if (notify) notify();
    return out;
}

Bytes Ctap2Authenticator::handle(const Bytes& request) {
    // Without CTAPHID, touches still block unless auto touch is on, and nothing cancels the wait.
    NoTransaction ctx;
    return handle(request, ctx);
}

void Ctap2Authenticator::attach(CtaphidFunction& fn) {
    // The handler captures this, so the authenticator must outlive every use of fn's handler.
    fn.set_cbor_handler([this](const Bytes& req, HandlerContext& ctx) { return handle(req, ctx); });
}

void Ctap2Authenticator::power_cycle() {
    std::function<void()> notify;
    {
        std::lock_guard lk(impl_->mu);
        // on_change fires only when consecutive PIN failures were cleared.
        impl_->power_cycle();
        if (impl_->dirty) {
            impl_->dirty = false;
            notify = impl_->on_change;
        }
    }
    if (notify) notify();
}

Ctap2Authenticator::State Ctap2Authenticator::state() const {
    std::lock_guard lk(impl_->mu);
    // Returns a copy taken under the lock, consistent with the end of the last command.
    return impl_->state;
}

nlohmann::json Ctap2Authenticator::state_json() const { return state().to_json(); }

void Ctap2Authenticator::set_on_change(std::function<void()> callback) {
    std::lock_guard lk(impl_->mu);
    impl_->on_change = std::move(callback);
}

void Ctap2Authenticator::touch() {
    {
        std::lock_guard tl(impl_->touch_mu);
        // Pending even when nobody waits, so the next touch wait succeeds at once.
        impl_->touch_pending = true;
    }
    impl_->touch_cv.notify_all();
}

bool Ctap2Authenticator::waiting_for_touch() const {
    std::lock_guard tl(impl_->touch_mu);
    return impl_->touch_waiting;
}

void Ctap2Authenticator::set_auto_touch(bool on) {
    // Wakes any waiter. A waiter that misses the wake-up still sees the flag at its next 10 ms
    // check.
    impl_->auto_touch = on;
    impl_->touch_cv.notify_all();
}

} // namespace qz::sim
