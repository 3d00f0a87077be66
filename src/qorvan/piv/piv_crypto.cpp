// Host-side cryptography of the `piv` group on OpenSSL 3 (EVP only): 3DES for the
// management key, random bytes, throwaway keys, public keys from card answers
// and private keys cut into the card's import layout.
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "qorvan/piv/piv.hpp"

namespace qorvan::piv {
namespace {

// Each failure empties OpenSSL's thread error queue before throwing, so later OpenSSL calls and
// error reports start from a clean queue.
[[noreturn]] void fail(const std::string& what) {
    ERR_clear_error();
    throw std::runtime_error(what);
}

std::string group_name(EVP_PKEY* key) {
    // A failed lookup returns an empty name. algo_from_public_key then reports that key as an
    // unsupported EC key.
    char name[64] = {};
    std::size_t len = 0;
    if (!EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len))
        return {};
    return std::string(name, len);
}

/// A big-number parameter of a key as big-endian bytes (wiped when freed).
SecretBytes bn_param(EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &raw)) fail(std::string("The key has no ") + name);
    SecretBn bn(raw);  // a secret number
    // BN_num_bytes gives the minimal length, so leading zero bytes are dropped. For example, a
    // value of 0x00ABCD comes out as the two bytes AB CD.
    SecretBytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

PKey from_params(const char* type, OSSL_PARAM* params) {
    // Builds a public key from the parameters, then runs EVP_PKEY_public_check so unusable card
    // answers are rejected here. Both failures report the same message.
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        fail("The card's public key is unusable");
    PKey out(key);
    PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, out.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1)
        fail("The card's public key is unusable");
    return out;
}

}  // namespace

std::uint8_t algo_from_public_key(EVP_PKEY* key) {
    // Only RSA of exactly 1024 or 2048 bits and EC on P-256 or P-384 map to a card algorithm. The
    // curve is matched under either of its two names.
    if (EVP_PKEY_is_a(key, "RSA")) {
        const int bits = EVP_PKEY_get_bits(key);
        if (bits == 1024) return RSA1024;
        if (bits == 2048) return RSA2048;
        fail("Unsupported key type: RSA" + std::to_string(bits));
    }
    if (EVP_PKEY_is_a(key, "EC")) {
        const std::string g = group_name(key);
        if (g == "prime256v1" || g == "P-256") return ECCP256;
        if (g == "secp384r1" || g == "P-384") return ECCP384;
        fail("Unsupported key type: EC " + g);
    }
    const char* name = EVP_PKEY_get0_type_name(key);
    fail(std::string("Unsupported key type: ") + (name ? name : "unknown"));
}

namespace {

/// A new software key of `algo`.
PKey make_dummy_key(std::uint8_t algo) {
    EVP_PKEY* key = nullptr;
    switch (algo) {
    case RSA1024: key = EVP_RSA_gen(1024); break;
    case RSA2048: key = EVP_RSA_gen(2048); break;
    case ECCP256: key = EVP_EC_gen("P-256"); break;
    case ECCP384: key = EVP_EC_gen("P-384"); break;
    // fail never returns, so every path that reaches the null check below has set key.
    default: fail("Unsupported algorithm: " + algo_name(algo));
    }
    if (!key) fail("Could not make a software key");
    return PKey(key);
}

}  // namespace

PKey dummy_key(std::uint8_t algo) {
    // The throwaway key only signs templates whose signature the card's replaces, and never
    // anything that is kept, so one key per algorithm serves the whole process (a new RSA-2048
    // key costs about 0.2 s). Never freed: no destructor runs after OpenSSL's own clean-up.
    static std::mutex lock;
    static auto* made = new std::map<std::uint8_t, EVP_PKEY*>;
    // The mutex guards both lookup and insertion, so two threads never create two keys for one
    // algorithm.
    std::lock_guard<std::mutex> guard(lock);
    auto it = made->find(algo);
    if (it == made->end()) it = made->emplace(algo, make_dummy_key(algo).release()).first;
    // The map keeps its own reference. The extra reference taken here is the one the returned PKey
    // owns and releases.
    EVP_PKEY_up_ref(it->second);
    return PKey(it->second);
}

PKey public_key_from_parts(std::uint8_t algo, const PublicKeyParts& parts) {
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld) fail("Out of memory");
    if (is_rsa(algo)) {
        // The modulus and exponent are read as unsigned big-endian bytes.
        Bn n(BN_bin2bn(parts.modulus.data(), static_cast<int>(parts.modulus.size()), nullptr));
        Bn e(BN_bin2bn(parts.exponent.data(), static_cast<int>(parts.exponent.size()), nullptr));
        if (!n || !e || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
            fail("Out of memory");
        Params params(OSSL_PARAM_BLD_to_param(bld.get()));
        return from_params("RSA", params.get());
    }
    // Any algorithm that is not RSA is treated as EC here: ECCP256 selects P-256 and every other
    // value selects P-384. The point bytes go in as the encoded public point.
    const char* group = algo == ECCP256 ? "P-256" : "P-384";
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, parts.point.data(),
                                          parts.point.size()))
        fail("Out of memory");
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    return from_params("EC", params.get());
}

std::pair<std::uint8_t, SecretBytes> key_import_data(EVP_PKEY* key, std::uint8_t pin_policy,
                                                     std::uint8_t bio_policy) {
    // Keys that are neither RSA nor EC fail here, before algo_from_public_key looks at their size
    // or curve.
    if (!EVP_PKEY_is_a(key, "RSA") && !EVP_PKEY_is_a(key, "EC")) {
        const char* name = EVP_PKEY_get0_type_name(key);
        fail(std::string("Unsupported key type: ") + (name ? name : "unknown"));
    }
    const std::uint8_t algo = algo_from_public_key(key);
    std::vector<SecretBytes> numbers;
    numbers.reserve(5);
    if (is_rsa(algo)) {
        // RSA keys contribute the five CRT numbers in the order p, q, dP, dQ, qInv, while EC keys
        // contribute only the private scalar. Each comes from bn_param as minimal-length
        // big-endian bytes.
        for (const char* p : {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                              OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                              OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
            numbers.push_back(bn_param(key, p));
    } else {
        numbers.push_back(bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY));
    }
    return {algo, import_key_data(algo, numbers, pin_policy, bio_policy)};
}

Bytes encode_public_key(EVP_PKEY* key, bool der) {
    // DER comes from i2d_PUBKEY. Otherwise a PEM block is written to a memory BIO, and its bytes
    // are copied out before the BIO is freed.
    if (der) {
        unsigned char* out = nullptr;
        const int n = i2d_PUBKEY(key, &out);
        if (n <= 0) fail("Could not encode the public key");
        Bytes b(out, out + n);
        OPENSSL_free(out);
        return b;
    }
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_PUBKEY(bio.get(), key)) fail("Could not encode the public key");
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &p);
    return Bytes(p, p + n);
}

namespace {

/// Whether `file_der` is already what encode_public_key(key, true) gives: judged from
/// `file_der` itself (EC) or from the key's numbers (RSA).
bool canonical_info(EVP_PKEY* key, std::uint8_t algo, const Bytes& file_der) {
    // For RSA, the SubjectPublicKeyInfo is rebuilt from n and e and compared byte for byte with
    // the file's. For EC, the file's encoding is accepted when standard_ec_point returns a
    // non-empty point from it.
    if (is_rsa(algo)) {
        const SecretBytes n = bn_param(key, OSSL_PKEY_PARAM_RSA_N);
        const SecretBytes e = bn_param(key, OSSL_PKEY_PARAM_RSA_E);
        return rsa_public_key_info(Bytes(n.begin(), n.end()), Bytes(e.begin(), e.end())) ==
               file_der;
    }
    return !standard_ec_point(algo, file_der).empty();
}

}  // namespace

Bytes public_key_info(EVP_PKEY* key, std::uint8_t algo, const Bytes& file_der) {
    // The file's own SubjectPublicKeyInfo is kept when it is already canonical; otherwise it is
    // re-encoded from the key. An empty file_der always takes the re-encoding.
    if (!file_der.empty() && canonical_info(key, algo, file_der)) return file_der;
    return encode_public_key(key, true);
}

bool verify_sha256(EVP_PKEY* key, const Bytes& data, const Bytes& signature) {
    MdCtx ctx(EVP_MD_CTX_new());
    // Any failure, including a malformed signature, gives false. The error queue is cleared on
    // every path.
    const bool ok =
        ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) ==
            1;
    ERR_clear_error();
    return ok;
}

Bytes tdes_ecb(std::span<const std::uint8_t> key, const Bytes& data, bool encrypt) {
    if (key.size() != kManagementKeyLength)
        throw BadFormat("Management key must be exactly 24 bytes long, was: " +
                            std::to_string(key.size()),
                        std::to_string(key.size()));
    // ECB without padding needs whole 8-byte blocks, so an 8-byte witness or challenge gives
    // exactly 8 bytes out. The buffer has one spare block for EVP_CipherFinal_ex, which resize
    // then trims.
    if (data.empty() || data.size() % 8) throw BadFormat("fail", std::to_string(data.size()));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    Bytes out(data.size() + 8);
    int n = 0, m = 0;
    if (!ctx ||
        !EVP_CipherInit_ex2(ctx.get(), EVP_des_ede3_ecb(), key.data(), nullptr, encrypt ? 1 : 0,
                            nullptr) ||
        !EVP_CIPHER_CTX_set_padding(ctx.get(), 0) ||
        !EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) ||
        !EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m))
        fail("3DES failed");
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    // A request for zero bytes returns an empty vector without calling RAND_bytes.
    if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1) fail("No random bytes");
    return out;
}

}  // namespace qorvan::piv
