// authenticatorClientPIN and the PIN/UV auth protocols one and two (CTAP 2.1 §6.5).
#include "qzfido2/ctap2/pin.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "qzfido2/utils.hpp"
#include "../openssl_handles.hpp"

namespace qzfido2::ctap2 {

using cbor::Value;

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Turns an OpenSSL status test into an exception naming the step; for example, check(false,
// "ECDH") throws "OpenSSL: ECDH failed".
void check(bool ok, const char* what) {
    if (!ok) fail(std::string("OpenSSL: ") + what + " failed");
}

using namespace qzfido2::detail;

/// Wipes secret buffers when the scope ends.
class Wipe {
public:
    // Holds raw pointers, so every listed buffer must outlive the Wipe; declared after the buffers
    // it guards, it is destroyed first.
    explicit Wipe(std::initializer_list<Bytes*> secrets) : secrets_(secrets) {}
    // Cleansing runs both on normal return and during exception unwinding; empty buffers are
    // skipped.
    ~Wipe() {
        for (Bytes* s : secrets_)
            if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
    }
    Wipe(const Wipe&) = delete;
    Wipe& operator=(const Wipe&) = delete;

private:
    std::vector<Bytes*> secrets_;
};

// Byte length of one P-256 coordinate, of the private scalar and of the ECDH output; the
// uncompressed point is 1 + 2*32 = 65 bytes.
constexpr size_t COORD = 32;

// ---- P-256 keys ---------------------------------------------------------------------------

Pkey generate_p256() {
    // A fresh ephemeral key for each encapsulation; a null result means generation failed.
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "P-256 key generation");
    return key;
}

/// A P-256 private key from its scalar, through a SEC1 ECPrivateKey structure (the public
/// point is computed while decoding).
Pkey p256_from_scalar(std::span<const uint8_t> scalar) {
    if (scalar.size() != COORD) fail("P-256 private scalar must be 32 bytes");
    // The DER buffer is the fixed prefix, then the 32 scalar bytes, then the fixed suffix below;
    // d2i_PrivateKey parses it as one structure.
    Bytes der = {0x30, 0x31, 0x02, 0x01, 0x01, 0x04, 0x20};
    der.insert(der.end(), scalar.begin(), scalar.end());
    const uint8_t oid[] = {0xA0, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    der.insert(der.end(), std::begin(oid), std::end(oid));
    const unsigned char* p = der.data();
    // d2i_PrivateKey advances p; it is a separate pointer, so der.data() still marks the buffer's
    // start for the cleanse below.
    Pkey key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
    // The DER buffer holds the secret scalar, so it is wiped before the import result is checked,
    // on success and on failure alike.
    OPENSSL_cleanse(der.data(), der.size());
    check(key != nullptr, "P-256 private key import");
    return key;
}

/// The uncompressed public point 04 || x || y of a P-256 key.
Bytes public_point(EVP_PKEY* key) {
    Bytes point(1 + 2 * COORD);
    size_t len = 0;
    // The buffer is sized for exactly 65 bytes; any other length or leading byte counts as a
    // failed export.
    check(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                          &len) == 1 &&
              len == point.size() && point[0] == 0x04,
          "P-256 public point export");
    return point;
}

/// The authenticator's P-256 public key from COSE labels -2 and -3; rejects points that
/// are malformed or not on the curve. P-256 has a prime order (cofactor 1), so a point on the
/// curve other than infinity is a valid public key (SP 800-56A r3 §5.6.2.3.4): the quick check
/// is the whole check, and the full one's extra n·Q multiplication is not paid.
Pkey peer_p256(const Value& cose) {
    // Value::negative(n) stands for -(n+1), so these look up labels -2 and -3.
    const Value* x = cose.find(Value::negative(1));
    const Value* y = cose.find(Value::negative(2));
    // All shape checks come before any byte is copied: both coordinates must be byte strings of
    // exactly 32 bytes.
    if (!cose.is_map() || !x || !y || !x->is_bytes() || !y->is_bytes() ||
        x->as_bytes().size() != COORD || y->as_bytes().size() != COORD)
        fail("Invalid key agreement key from authenticator");
    // Rebuilds the 65-byte uncompressed point 04 || x || y, the form imported below as the public
    // key.
    Bytes point{0x04};
    point.insert(point.end(), x->as_bytes().begin(), x->as_bytes().end());
    point.insert(point.end(), y->as_bytes().begin(), y->as_bytes().end());

    ParamBld bld(OSSL_PARAM_BLD_new());
    check(bld &&
              OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1",
                                              0) &&
              OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                               point.size()),
          "parameter build");
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    check(params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1, "EC import");
    // A failed fromdata means the bytes do not form a key of this group. It is reported as an
    // invalid peer key, not as an OpenSSL fault.
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        fail("Invalid key agreement key from authenticator");
    // Wrapped only after fromdata succeeded, so raw is non-null here.
    Pkey peer(raw);
    PkeyCtx check_ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
    // A point that fails the quick check stops the handshake here, before ecdh ever uses it.
    if (!check_ctx || EVP_PKEY_public_check_quick(check_ctx.get()) != 1)
        fail("Invalid key agreement key from authenticator");
    return peer;
}

/// The ECDH shared x-coordinate; `peer` comes from peer_p256, which validated it already.
Bytes ecdh(EVP_PKEY* own, EVP_PKEY* peer) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    size_t len = 0;
    // Two derive calls are made: the first, with a null buffer, asks for the length, which must be
    // 32 for P-256; the second writes the x-coordinate.
    check(ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
              EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 0) == 1 &&
              EVP_PKEY_derive(ctx.get(), nullptr, &len) == 1 && len == COORD,
          "ECDH");
    Bytes z(len);
    check(EVP_PKEY_derive(ctx.get(), z.data(), &len) == 1 && len == COORD, "ECDH");
    return z;
}

PinProtocolV1::Encapsulation encapsulate_with(const PinProtocolV1& protocol, const Value& peer_cose,
                                              EVP_PKEY* own) {
    // The peer key is validated before the own public point is exported or any secret is derived.
    Pkey peer = peer_p256(peer_cose);
    Bytes point = public_point(own);
    // The own public key in COSE form. Labels 1, 3 and -1 carry fixed values, and -2 and -3 carry
    // the x and y halves that follow the point's leading 0x04, the layout peer_p256 reads.
    cbor::Map key{{Value(1), Value(2)},
                  {Value(3), Value::negative(24)},
                  {Value::negative(0), Value(1)},
                  {Value::negative(1), Value(Bytes(point.begin() + 1, point.begin() + 1 + COORD))},
                  {Value::negative(2), Value(Bytes(point.begin() + 1 + COORD, point.end()))}};
    Bytes z = ecdh(own, peer.get());
    // The raw ECDH output is wiped when the function returns, after the protocol's kdf has derived
    // the shared secret from it.
    Wipe wipe{&z};
    return {Value(std::move(key)), protocol.kdf(z)};
}

// ---- symmetric primitives ---------------------------------------------------------------

Bytes aes256_cbc(bool encrypt, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                 std::span<const uint8_t> input) {
    // Key length and block alignment are checked here because padding is disabled below: callers
    // supply whole 16-byte blocks and get the same length back.
    if (key.size() != 32) fail("AES-256 key must be 32 bytes");
    if (input.size() % 16 != 0) fail("AES-CBC data must be a multiple of 16 bytes");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    check(ctx &&
              EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(),
                                encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1,
          "AES-256-CBC init");
    // One spare block of room for the final call; the resize below trims the buffer to the bytes
    // actually written.
    Bytes out(input.size() + 16);
    int len = 0, tail = 0;
    check(EVP_CipherUpdate(ctx.get(), out.data(), &len, input.data(),
                           static_cast<int>(input.size())) == 1 &&
              EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) == 1,
          "AES-256-CBC");
    out.resize(static_cast<size_t>(len + tail));
    return out;
}

/// HKDF-SHA-256 (zero salt) of `ikm` into out[0..32).
void hkdf_sha256(std::span<const uint8_t> ikm, std::string_view info, uint8_t* out) {
    // A failed fetch leaves ctx null, so both failures surface as the one HKDF fetch error.
    Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    KdfCtx ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    check(ctx != nullptr, "HKDF fetch");
    // The salt is 32 zero bytes, the SHA-256 output size.
    uint8_t salt[32] = {};
    // A writable array because OSSL_PARAM_construct_utf8_string takes a non-const char pointer;
    // the const_casts below serve the same signatures.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()),
                                          ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, sizeof salt),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                          info.size()),
        OSSL_PARAM_construct_end()};
    // Writes exactly 32 bytes; PinProtocolV2::kdf calls it twice, once into each half of a 64-byte
    // buffer.
    check(EVP_KDF_derive(ctx.get(), out, 32, params) == 1, "HKDF");
}

Bytes random_bytes(size_t n) {
    Bytes out(n);
    check(RAND_bytes(out.data(), static_cast<int>(n)) == 1, "random bytes");
    return out;
}

size_t code_points(const std::string& s) {
    size_t n = 0;
    // Counts code points by counting every byte that is not a UTF-8 continuation byte (10xxxxxx);
    // "1234" gives 4, and a two-byte character counts once.
    for (char c : s) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
    return n;
}

Bytes concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace

// ---- protocol one -----------------------------------------------------------------------

PinProtocolV1::Encapsulation PinProtocolV1::encapsulate(const Value& peer_cose_key) const {
    // Protocol one's handshake with a freshly generated key, so each call yields a new key
    // agreement and shared secret.
    Pkey own = generate_p256();
    return encapsulate_with(*this, peer_cose_key, own.get());
}

PinProtocolV1::Encapsulation
PinProtocolV1::encapsulate(const Value& peer_cose_key,
                           std::span<const uint8_t> private_scalar) const {
    // The same handshake with a caller-chosen private scalar in place of a random key, so the key
    // agreement and shared secret are reproducible.
    Pkey own = p256_from_scalar(private_scalar);
    return encapsulate_with(*this, peer_cose_key, own.get());
}

// Protocol one's shared secret is SHA-256 of the ECDH x-coordinate, 32 bytes that serve as both
// the AES key and the HMAC key.
SecureBytes PinProtocolV1::kdf(std::span<const uint8_t> z) const {
    SecureBytes out(32);
    unsigned int len = 0;
    check(EVP_Digest(z.data(), z.size(), out.data(), &len, EVP_sha256(), nullptr) == 1 && len == 32,
          "SHA-256");
    return out;
}

Bytes PinProtocolV1::encrypt(std::span<const uint8_t> key,
                             std::span<const uint8_t> plaintext) const {
    // Protocol one uses the fixed IV member, so no IV travels with the data, and equal plaintexts
    // under one key give equal ciphertexts.
    return aes256_cbc(true, key, IV, plaintext);
}

Bytes PinProtocolV1::decrypt(std::span<const uint8_t> key,
                             std::span<const uint8_t> ciphertext) const {
    return aes256_cbc(false, key, IV, ciphertext);
}

Bytes PinProtocolV1::authenticate(std::span<const uint8_t> key,
                                  std::span<const uint8_t> message) const {
    // HMAC-SHA-256 cut to its first 16 bytes.
    Bytes mac = hmac_sha256(key, message);
    mac.resize(16);
    return mac;
}

void PinProtocolV1::validate_token(std::span<const uint8_t> token) const {
    // Protocol one accepts tokens of 16 or 32 bytes.
    if (token.size() != 16 && token.size() != 32) fail("PIN/UV token must be 16 or 32 bytes");
}

// ---- protocol two -----------------------------------------------------------------------

SecureBytes PinProtocolV2::kdf(std::span<const uint8_t> z) const {
    // 64 bytes: the HMAC key in the first half and the AES key in the second; encrypt, decrypt and
    // authenticate each take their half.
    SecureBytes out(64);
    hkdf_sha256(z, "CTAP2 HMAC key", out.data());
    hkdf_sha256(z, "CTAP2 AES key", out.data() + 32);
    return out;
}

Bytes PinProtocolV2::encrypt(std::span<const uint8_t> key,
                             std::span<const uint8_t> plaintext) const {
    if (key.size() != 64) fail("Protocol two shared secret must be 64 bytes");
    // A fresh random IV for each message is placed in front, so the output is 16 bytes longer than
    // the plaintext.
    Bytes iv = random_bytes(16);
    return concat(iv, aes256_cbc(true, key.subspan(32), iv, plaintext));
}

Bytes PinProtocolV2::decrypt(std::span<const uint8_t> key,
                             std::span<const uint8_t> ciphertext) const {
    if (key.size() != 64) fail("Protocol two shared secret must be 64 bytes");
    // The first 16 bytes are the IV, so anything shorter cannot hold one; aes256_cbc still checks
    // that the remainder is whole blocks.
    if (ciphertext.size() < 16) fail("Ciphertext too short");
    return aes256_cbc(false, key.subspan(32), ciphertext.first(16), ciphertext.subspan(16));
}

Bytes PinProtocolV2::authenticate(std::span<const uint8_t> key,
                                  std::span<const uint8_t> message) const {
    // Uses at most the first 32 key bytes: the HMAC half of a 64-byte shared secret, or all of a
    // 32-byte token. The full 32-byte MAC is kept, unlike in protocol one.
    return hmac_sha256(key.first(std::min<size_t>(key.size(), 32)), message);
}

void PinProtocolV2::validate_token(std::span<const uint8_t> token) const {
    // Protocol two tokens must be exactly 32 bytes.
    if (token.size() != 32) fail("PIN/UV token must be 32 bytes");
}

// ---- PIN padding --------------------------------------------------------------------------

SecureBytes pad_pin(const std::string& pin) {
    // The minimum is counted in code points, the maximum below in bytes.
    if (code_points(pin) < 4) fail("PIN must be >= 4 characters");
    // The padded size is known before anything is copied: one exact allocation.
    const size_t size = (std::max<size_t>(pin.size(), 64) + 15) / 16 * 16;
    // A 4-byte PIN pads to 64 and a 70-byte one to 80; a 241-byte PIN rounds up to 256 and fails,
    // so 240 bytes is the longest accepted.
    if (size > 255) fail("PIN must be <= 255 bytes");
    SecureBytes padded(size);
    // Copies the PIN to the front of the buffer; the bytes after it are the padding.
    std::copy(pin.begin(), pin.end(), padded.begin());
    return padded;
}

SecureBytes pin_hash(const std::string& pin) {
    uint8_t digest[32];
    unsigned int len = 0;
    // SHA-256 of the raw PIN bytes; only the first 16 bytes are kept as the PIN hash.
    const bool ok =
        EVP_Digest(pin.data(), pin.size(), digest, &len, EVP_sha256(), nullptr) == 1 && len == 32;
    SecureBytes hash(std::span<const uint8_t>(digest, 16));
    // The full digest is wiped before check can throw, so a failed digest leaves nothing of it on
    // the stack.
    OPENSSL_cleanse(digest, sizeof digest);
    check(ok, "SHA-256");
    return hash;
}

// ---- ClientPin ------------------------------------------------------------------------------

namespace {

std::shared_ptr<const PinProtocolV1> choose_protocol(const Info& info) {
    // Protocol two is chosen whenever the authenticator lists it, wherever it sits in the list;
    // otherwise protocol one, otherwise failure.
    for (uint64_t v : info.pin_uv_protocols)
        if (v == PinProtocolV2::VERSION) return std::make_shared<PinProtocolV2>();
    for (uint64_t v : info.pin_uv_protocols)
        if (v == PinProtocolV1::VERSION) return std::make_shared<PinProtocolV1>();
    fail("No compatible PIN/UV protocols supported!");
}

const Info& require_client_pin(const Ctap2& ctap) {
    // Returns the Info so the constructor can use it inside its initializer list before choosing a
    // protocol.
    if (!ClientPin::is_supported(ctap.info())) fail("Authenticator does not support ClientPin");
    return ctap.info();
}

Value result_key(ClientPin::RESULT key) { return Value(static_cast<int>(key)); }
int sub(ClientPin::CMD cmd) { return static_cast<int>(cmd); }

/// The answer map of a sub-command that must return data.
Value require_map(std::optional<Value> answer) {
    if (!answer || !answer->is_map()) fail("ClientPIN answer must be a CBOR map");
    return std::move(*answer);
}

}  // namespace

bool ClientPin::is_supported(const Info& info) { return info.has_option("clientPin"); }

ClientPin::ClientPin(Ctap2& ctap, std::shared_ptr<const PinProtocolV1> protocol)
    : ctap_(ctap),
      protocol_(protocol ? std::move(protocol) : choose_protocol(require_client_pin(ctap))),
      supports_permissions_(ctap.info().option("pinUvAuthToken")) {
    require_client_pin(ctap);
}

PinProtocolV1::Encapsulation ClientPin::key_agreement() {
    // Each call makes a new handshake, with a new peer key from the authenticator and a new shared
    // secret, used for one exchange.
    Value answer = require_map(ctap_.client_pin(protocol_->version(), sub(CMD::GET_KEY_AGREEMENT)));
    const Value* peer = answer.find(result_key(RESULT::KEY_AGREEMENT));
    if (!peer) fail("ClientPIN answer lacks keyAgreement");
    return protocol_->encapsulate(*peer);
}

SecureBytes ClientPin::read_token(const Value& answer,
                                  std::span<const uint8_t> shared_secret) const {
    // The token arrives encrypted under this exchange's shared secret.
    const Value* enc = answer.find(result_key(RESULT::PIN_UV_TOKEN));
    if (!enc || !enc->is_bytes()) fail("ClientPIN answer lacks pinUvAuthToken");
    Bytes plain = protocol_->decrypt(shared_secret, enc->as_bytes());
    SecureBytes token(plain);
    // The plain Bytes copy is wiped before validate_token can throw, so a rejected token does not
    // stay in it.
    OPENSSL_cleanse(plain.data(), plain.size());
    protocol_->validate_token(token);
    return token;
}

SecureBytes ClientPin::get_pin_token(const std::string& pin, std::optional<uint32_t> permissions,
                                     const std::optional<std::string>& permissions_rpid) {
    auto ka = key_agreement();
    const SecureBytes hash = pin_hash(pin);
    // The PIN hash is sent encrypted under this exchange's shared secret; the same secret then
    // decrypts the returned token.
    Bytes pin_hash_enc = protocol_->encrypt(ka.shared_secret, hash);
    // Permissions are sent only when the authenticator supports pinUvAuthToken and a nonzero mask
    // is given. Otherwise the legacy subcommand goes out and permissions_rpid is dropped.
    bool with_permissions = supports_permissions_ && permissions.value_or(0) != 0;
    std::optional<Value> answer =
        with_permissions
            ? ctap_.client_pin(protocol_->version(), sub(CMD::GET_TOKEN_USING_PIN),
                               ka.key_agreement, {}, {}, pin_hash_enc, *permissions,
                               opt(permissions_rpid))
            : ctap_.client_pin(protocol_->version(), sub(CMD::GET_TOKEN_USING_PIN_LEGACY),
                               ka.key_agreement, {}, {}, pin_hash_enc);
    return read_token(require_map(std::move(answer)), ka.shared_secret);
}

SecureBytes ClientPin::get_uv_token(std::optional<uint32_t> permissions,
                                    const std::optional<std::string>& permissions_rpid,
                                    const Event* event, const KeepAliveCallback& on_keepalive) {
    // UV tokens need pinUvAuthToken support, so without it this fails before any key agreement.
    if (!ctap_.info().option("pinUvAuthToken")) fail("Authenticator does not support get_uv_token");
    auto ka = key_agreement();
    // event and on_keepalive are passed on to the transport call that waits for user verification.
    Value answer = require_map(ctap_.client_pin(protocol_->version(), sub(CMD::GET_TOKEN_USING_UV),
                                                ka.key_agreement, {}, {}, {}, opt(permissions),
                                                opt(permissions_rpid), event, on_keepalive));
    return read_token(answer, ka.shared_secret);
}

ClientPin::Retries ClientPin::read_retries(int sub_cmd, RESULT counter_key) {
    Value answer = require_map(ctap_.client_pin(protocol_->version(), sub_cmd));
    const Value* count = answer.find(result_key(counter_key));
    // The counter must be a non-negative integer; powerCycleState is optional and stays nullopt
    // when absent.
    if (!count || !count->is_int() || count->as_integer().negative)
        fail("ClientPIN answer lacks a retry counter");
    Retries out{count->as_integer().arg, std::nullopt};
    if (const Value* state = answer.find(result_key(RESULT::POWER_CYCLE_STATE))) {
        if (!state->is_bool()) fail("ClientPIN powerCycleState must be a boolean");
        out.power_cycle_state = state->as_bool();
    }
    return out;
}

ClientPin::Retries ClientPin::get_pin_retries() {
    return read_retries(sub(CMD::GET_PIN_RETRIES), RESULT::PIN_RETRIES);
}

ClientPin::Retries ClientPin::get_uv_retries() {
    return read_retries(sub(CMD::GET_UV_RETRIES), RESULT::UV_RETRIES);
}

void ClientPin::set_pin(const std::string& pin) {
    // The new PIN is padded and checked before any traffic, so a PIN that is too short or too long
    // fails without a key agreement.
    const SecureBytes padded = pad_pin(pin);
    auto ka = key_agreement();
    Bytes new_pin_enc = protocol_->encrypt(ka.shared_secret, padded);
    // pinUvAuthParam for setPIN is the MAC of the encrypted new PIN under the shared secret.
    Bytes pin_uv_param = protocol_->authenticate(ka.shared_secret, new_pin_enc);
    ctap_.client_pin(protocol_->version(), sub(CMD::SET_PIN), ka.key_agreement, pin_uv_param,
                     new_pin_enc);
}

void ClientPin::change_pin(const std::string& old_pin, const std::string& new_pin) {
    // Both PINs are prepared before the handshake; the MAC covers newPinEnc followed by
    // pinHashEnc, in that order.
    const SecureBytes padded = pad_pin(new_pin);
    const SecureBytes hash = pin_hash(old_pin);
    auto ka = key_agreement();
    Bytes pin_hash_enc = protocol_->encrypt(ka.shared_secret, hash);
    Bytes new_pin_enc = protocol_->encrypt(ka.shared_secret, padded);
    Bytes pin_uv_param =
        protocol_->authenticate(ka.shared_secret, concat(new_pin_enc, pin_hash_enc));
    ctap_.client_pin(protocol_->version(), sub(CMD::CHANGE_PIN), ka.key_agreement, pin_uv_param,
                     new_pin_enc, pin_hash_enc);
}

}  // namespace qzfido2::ctap2
