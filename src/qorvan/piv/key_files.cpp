// Key and certificate file readers (PEM, DER, PKCS#8, PKCS#12) on OpenSSL 3. Every reader
// is handed a password callback: OpenSSL's default one would prompt on the terminal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string_view>

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "utils/codec/piv_codec.hpp"
#include "qorvan/piv/key_files.hpp"

namespace qorvan {
namespace {

using Span = std::span<const std::uint8_t>;

Bio mem_bio(const std::uint8_t* data, std::size_t n) {
    Bio b(BIO_new_mem_buf(data, static_cast<int>(n)));
    if (!b) throw std::runtime_error("Out of memory");
    return b;
}

/// What a password callback hands out, and whether OpenSSL asked for it.
struct PasswordSource {
    const std::optional<Bytes>* password;  ///< the password, absent when none was given
    bool asked = false;                    ///< the key turned out to be encrypted
};

/// pem_password_cb: the given password, or failure (never a prompt).
int pem_password(char* buf, int size, int, void* u) {
    auto* src = static_cast<PasswordSource*>(u);
    if (!src) return -1;
    src->asked = true;
    if (!src->password || !*src->password) return -1;
    const Bytes& pw = **src->password;
    if (pw.size() > static_cast<std::size_t>(size)) return -1;
    std::memcpy(buf, pw.data(), pw.size());
    return static_cast<int>(pw.size());
}

/// OSSL_PASSPHRASE_CALLBACK for the decoders: as pem_password.
int decoder_password(char* pass, std::size_t size, std::size_t* len, const OSSL_PARAM*, void* u) {
    const int n = pem_password(pass, static_cast<int>(std::min<std::size_t>(size, 1u << 20)), 0, u);
    if (n < 0) return 0;
    *len = static_cast<std::size_t>(n);
    return 1;
}

/// A password for PKCS12_parse as a C string (absent: none); NUL inside is refused.
std::optional<std::string> c_password(const std::optional<Bytes>& password) {
    if (!password) return std::nullopt;
    std::string s(password->begin(), password->end());
    if (s.find('\0') != std::string::npos) throw std::runtime_error("Password holds a NUL byte");
    return s;
}

/// The text of OpenSSL's last error (and clears the queue), or `fallback`.
std::string openssl_error(const std::string& fallback) {
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (!e) return fallback;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

bool contains(Span data, std::string_view part) {
    return std::search(data.begin(), data.end(), part.begin(), part.end()) != data.end();
}

// ---- bounded key derivation

/// Adds up the key-derivation work a file asks for (PBKDF2 and PKCS#12 PBE iterations,
/// scrypt N*r*p) and refuses it beyond kMaxKdfIterations.
class KdfBudget {
public:
    void spend(std::uint64_t cost) {
        if (cost > kMaxKdfIterations - used_) throw KdfTooCostly();
        used_ += cost;
    }

private:
    std::uint64_t used_ = 0;  ///< work counted so far
};

/// An ASN.1 INTEGER as a count: negative counts nothing, one too large for 64 bits all.
std::uint64_t count_of(const ASN1_INTEGER* n) {
    if (!n) return 0;
    std::uint64_t v = 0;
    if (ASN1_INTEGER_get_uint64(&v, n) == 1) return v;
    ERR_clear_error();
    return (n->type & V_ASN1_NEG) ? 0 : UINT64_MAX;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}

/// The work of one password-based encryption algorithm (0 when it is none, or when its
/// parameters are unreadable: OpenSSL refuses those itself).
std::uint64_t kdf_cost(const X509_ALGOR* alg) {
    if (!alg) return 0;
    const int nid = OBJ_obj2nid(alg->algorithm);
    if (nid == NID_pbes2) {
        OpensslPtr<PBE2PARAM, PBE2PARAM_free> p2(static_cast<PBE2PARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)));
        if (!p2 || !p2->keyfunc) return 0;
        const ASN1_TYPE* kp = p2->keyfunc->parameter;
        switch (OBJ_obj2nid(p2->keyfunc->algorithm)) {
        case NID_id_pbkdf2: {
            OpensslPtr<PBKDF2PARAM, PBKDF2PARAM_free> k(static_cast<PBKDF2PARAM*>(
                ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kp)));
            return k ? count_of(k->iter) : 0;
        }
        case NID_id_scrypt: {
            OpensslPtr<SCRYPT_PARAMS, SCRYPT_PARAMS_free> k(static_cast<SCRYPT_PARAMS*>(
                ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), kp)));
            if (!k) return 0;
            return saturating_mul(
                saturating_mul(count_of(k->costParameter), count_of(k->blockSize)),
                count_of(k->parallelizationParameter));
        }
        default: return 0;
        }
    }
    // PKCS#5 v1.5 and PKCS#12 PBE schemes: PBEParameter {salt, iterationCount}.
    if (!EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr)) return 0;
    OpensslPtr<PBEPARAM, PBEPARAM_free> p(static_cast<PBEPARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter)));
    return p ? count_of(p->iter) : 0;
}

void spend_on_sig(KdfBudget& budget, const X509_SIG* sig) {
    const X509_ALGOR* alg = nullptr;
    X509_SIG_get0(sig, &alg, nullptr);
    budget.spend(kdf_cost(alg));
}

/// Every encrypted PKCS#8 block of a PEM file (the traditional encrypted forms derive
/// their key with one round and need no count). Files without such a block are not read
/// here at all; blocks are decoded into secure, wiped memory.
void check_pem_pkcs8_cost(Span data) {
    if (!contains(data, "-----BEGIN " PEM_STRING_PKCS8 "-----")) return;
    Bio bio = mem_bio(data.data(), data.size());
    KdfBudget budget;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* der = nullptr;
        long len = 0;
        if (!PEM_read_bio_ex(bio.get(), &name, &header, &der, &len,
                             PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE))
            break;
        X509Sig sig;
        if (std::strcmp(name, PEM_STRING_PKCS8) == 0) {
            const unsigned char* p = der;
            sig.reset(d2i_X509_SIG(nullptr, &p, len));
        }
        OPENSSL_secure_free(name);
        OPENSSL_secure_free(header);
        wipe(der, static_cast<std::size_t>(len));
        OPENSSL_secure_free(der);
        if (sig) spend_on_sig(budget, sig.get());
    }
    ERR_clear_error();
}

/// A DER file that is an encrypted PKCS#8 key.
void check_der_pkcs8_cost(Span data) {
    const unsigned char* p = data.data();
    X509Sig sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(data.size())));
    ERR_clear_error();
    if (!sig) return;
    KdfBudget budget;
    spend_on_sig(budget, sig.get());
}

using Bags = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), void (*)(STACK_OF(PKCS12_SAFEBAG)*)>;
void free_bags(STACK_OF(PKCS12_SAFEBAG) * b) { sk_PKCS12_SAFEBAG_pop_free(b, PKCS12_SAFEBAG_free); }
void free_safes(STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); }

/// Shrouded key bags, also inside nested safe contents (at most 8 deep).
void spend_on_bags(KdfBudget& budget, const STACK_OF(PKCS12_SAFEBAG) * bags, int depth) {
    if (depth > 8) throw KdfTooCostly();
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_pkcs8ShroudedKeyBag: spend_on_sig(budget, PKCS12_SAFEBAG_get0_pkcs8(bag)); break;
        case NID_safeContentsBag:
            spend_on_bags(budget, PKCS12_SAFEBAG_get0_safes(bag), depth + 1);
            break;
        default: break;
        }
    }
}

/// The MAC, every encrypted safe and every shrouded key bag of a PKCS#12 container.
/// Encrypted safes are opened (each after its own count was accepted) to reach the bags
/// inside, with the password and, without one, as PKCS12_parse tries it (empty, none).
void check_pkcs12_cost(PKCS12* p12, const std::optional<std::string>& pw) {
    KdfBudget budget;
    const ASN1_INTEGER* mac_iter = nullptr;
    if (PKCS12_mac_present(p12)) {
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &mac_iter, p12);
        budget.spend(mac_iter ? count_of(mac_iter) : 1);  // absent: one round
    }
    std::unique_ptr<STACK_OF(PKCS7), void (*)(STACK_OF(PKCS7)*)> safes(PKCS12_unpack_authsafes(p12),
                                                                       free_safes);
    ERR_clear_error();
    if (!safes) return;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
        Bags bags(nullptr, free_bags);
        switch (OBJ_obj2nid(p7->type)) {
        case NID_pkcs7_data: bags.reset(PKCS12_unpack_p7data(p7)); break;
        case NID_pkcs7_encrypted:
            if (p7->d.encrypted && p7->d.encrypted->enc_data)
                budget.spend(kdf_cost(p7->d.encrypted->enc_data->algorithm));
            if (pw) {
                bags.reset(PKCS12_unpack_p7encdata(p7, pw->c_str(), -1));
            } else {
                bags.reset(PKCS12_unpack_p7encdata(p7, "", 0));
                if (!bags) bags.reset(PKCS12_unpack_p7encdata(p7, nullptr, 0));
            }
            break;
        default: break;
        }
        ERR_clear_error();
        if (bags) spend_on_bags(budget, bags.get(), 0);
    }
}

struct Pkcs12Contents {
    PKey key;   ///< the container's private key, may be empty
    Cert cert;  ///< its main certificate, may be empty
};

Pkcs12Contents open_pkcs12(Span data, const std::optional<Bytes>& password) {
    Bio bio = mem_bio(data.data(), data.size());
    P12 p12(d2i_PKCS12_bio(bio.get(), nullptr));
    if (!p12) throw std::runtime_error(openssl_error("Could not read the PKCS#12 container"));
    const auto pw = c_password(password);
    check_pkcs12_cost(p12.get(), pw);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    if (!PKCS12_parse(p12.get(), pw ? pw->c_str() : nullptr, &key, &cert, &ca))
        throw std::runtime_error(openssl_error("Could not open the PKCS#12 container"));
    sk_X509_pop_free(ca, X509_free);
    return {PKey(key), Cert(cert)};
}

/// A private key decoded from DER with the password callback; empty when it is none.
PKey decode_der_private_key(Span data, PasswordSource& src) {
    EVP_PKEY* key = nullptr;
    DecoderCtx dctx(OSSL_DECODER_CTX_new_for_pkey(&key, "DER", nullptr, nullptr, EVP_PKEY_KEYPAIR,
                                                  nullptr, nullptr));
    if (!dctx) return nullptr;
    OSSL_DECODER_CTX_set_passphrase_cb(dctx.get(), decoder_password, &src);
    const unsigned char* p = data.data();
    std::size_t left = data.size();
    if (!OSSL_DECODER_from_data(dctx.get(), &p, &left)) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return PKey(key);
}

std::vector<std::string> common_names(const X509_NAME* name) {
    std::vector<std::string> out;
    for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) {
        const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
        unsigned char* utf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(&utf8, s);
        out.emplace_back(
            n > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n)) : "");
        OPENSSL_free(utf8);
    }
    return out;
}

}  // namespace

SecretBytes read_key_file(const std::string& path, std::size_t max_size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("Could not open file: " + path + ": " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error("Not a regular file: " + path);
    if (static_cast<std::uint64_t>(st.st_size) > max_size)
        throw std::runtime_error("File too large (more than " + std::to_string(max_size) +
                                 " bytes): " + path);
    SecretBytes data(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("Could not read file: " + path);
        if (n == 0) break;  // the file shrank meanwhile
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}

PKey parse_private_key(Span data, const std::optional<Bytes>& password) {
    PasswordSource src{&password};
    if (piv::is_pem(data)) {
        if (contains(data, "ENCRYPTED") && !password)
            throw std::runtime_error("No password provided for encrypted key.");
        check_pem_pkcs8_cost(data);
        Bio bio = mem_bio(data.data(), data.size());
        PKey key(
            PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, pem_password, &src, nullptr, nullptr));
        ERR_clear_error();
        if (!key && src.asked) throw std::runtime_error("Could not parse private key.");
        if (key && (src.asked || !password)) return key;
        if (!key && !password) throw std::runtime_error("Could not parse private key.");
        // A password for a key that has none: not accepted here, try the other forms.
    }
    if (piv::is_pkcs12(data)) {
        Pkcs12Contents c = open_pkcs12(data, password);
        if (!c.key) throw std::runtime_error("The PKCS#12 container holds no private key");
        return std::move(c.key);
    }
    src.asked = false;
    check_der_pkcs8_cost(data);
    PKey key = decode_der_private_key(data, src);
    ERR_clear_error();
    if (!key || (password && !src.asked)) throw std::runtime_error("Could not parse private key.");
    return key;
}

std::vector<Cert> parse_certificates(Span data, const std::optional<Bytes>& password) {
    static const std::string_view marker = "-----BEGIN";
    if (piv::is_pem(data)) {
        std::vector<Cert> out;
        std::vector<std::size_t> starts;
        for (auto it = data.begin();
             (it = std::search(it, data.end(), marker.begin(), marker.end())) != data.end(); ++it)
            starts.push_back(static_cast<std::size_t>(it - data.begin()));
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : data.size();
            Bio bio = mem_bio(data.data() + starts[i], end - starts[i]);
            PasswordSource none{nullptr};
            if (X509* c = PEM_read_bio_X509(bio.get(), nullptr, pem_password, &none))
                out.emplace_back(c);
            ERR_clear_error();
        }
        if (!out.empty()) return out;
    }
    if (piv::is_pkcs12(data)) {
        Pkcs12Contents c = open_pkcs12(data, password);
        if (!c.cert) throw std::runtime_error("The PKCS#12 container holds no certificate");
        std::vector<Cert> out;
        out.push_back(std::move(c.cert));
        return out;
    }
    const unsigned char* p = data.data();
    X509* c = d2i_X509(nullptr, &p, static_cast<long>(data.size()));
    ERR_clear_error();
    if (!c) throw std::runtime_error("Could not parse certificate.");
    std::vector<Cert> out;
    out.emplace_back(c);
    return out;
}

std::vector<X509*> get_leaf_certificates(const std::vector<Cert>& certificates) {
    std::vector<std::vector<std::string>> issuers;
    for (const auto& c : certificates)
        issuers.push_back(common_names(X509_get_issuer_name(c.get())));
    std::vector<X509*> leaves;
    for (const auto& c : certificates) {
        const auto subject = common_names(X509_get_subject_name(c.get()));
        if (std::find(issuers.begin(), issuers.end(), subject) == issuers.end())
            leaves.push_back(c.get());
    }
    return leaves;
}

namespace {

/// The key of a SubjectPublicKeyInfo laid out exactly as that of a P-256 or P-384 key with
/// an uncompressed point, made from its point (which OpenSSL checks on the curve, as its
/// decoders do); null for any other layout or a point off the curve.
PKey named_curve_key(const Bytes& spki) {
    struct Curve {
        std::uint8_t algo;
        const char* group;
    };
    for (const Curve& c : {Curve{piv::ECCP256, "P-256"}, Curve{piv::ECCP384, "P-384"}}) {
        Bytes point = piv::standard_ec_point(c.algo, spki);
        if (point.empty()) continue;
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(c.group),
                                             0),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
            OSSL_PARAM_construct_end()};
        PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        EVP_PKEY* key = nullptr;
        if (ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0 &&
            EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) > 0)
            return PKey(key);
        return nullptr;
    }
    return nullptr;
}

/// The key of a file that is one "PUBLIC KEY" block without headers whose DER is exactly one
/// SubjectPublicKeyInfo, with that DER; nullopt for any other file. d2i_PUBKEY runs the
/// DER decoders that the PEM decoder chain hands the block to, so the key is the same.
std::optional<PemPublicKey> read_plain_spki(Span data) {
    static const std::string_view begin = "-----BEGIN";
    const auto first = std::search(data.begin(), data.end(), begin.begin(), begin.end());
    if (first == data.end() ||
        std::search(first + 1, data.end(), begin.begin(), begin.end()) != data.end())
        return std::nullopt;
    Bio bio = mem_bio(data.data(), data.size());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    const bool read = PEM_read_bio(bio.get(), &name, &header, &der, &len) == 1;
    const bool plain = read && std::strcmp(name, "PUBLIC KEY") == 0 && header[0] == '\0';
    std::optional<PemPublicKey> out;
    if (plain) {
        Bytes spki(der, der + len);
        PKey key = named_curve_key(spki);
        if (!key) {  // any other key: OpenSSL's DER decoders, which must take all of it
            const unsigned char* p = der;
            key.reset(d2i_PUBKEY(nullptr, &p, len));
            if (p != der + len) key.reset();
        }
        if (key) out = PemPublicKey{std::move(key), std::move(spki)};
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    ERR_clear_error();
    return out;
}

/// Any PEM public key through OpenSSL's decoder chain.
PKey decode_pem_public_key(Span data) {
    static const std::string_view spki = "-----BEGIN PUBLIC KEY-----",
                                  pkcs1 = "-----BEGIN RSA PUBLIC KEY-----";
    const bool is_spki = contains(data, spki), is_pkcs1 = contains(data, pkcs1);
    if (!is_spki && !is_pkcs1)
        throw std::runtime_error("Could not parse public key: not a PEM public key");
    EVP_PKEY* key = nullptr;
    DecoderCtx dctx(OSSL_DECODER_CTX_new_for_pkey(
        &key, "PEM", is_spki ? "SubjectPublicKeyInfo" : "type-specific", is_spki ? nullptr : "RSA",
        EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
    if (!dctx) throw std::runtime_error("Could not parse public key");
    PasswordSource none{nullptr};
    OSSL_DECODER_CTX_set_passphrase_cb(dctx.get(), decoder_password, &none);
    const unsigned char* p = data.data();
    std::size_t left = data.size();
    const bool ok = OSSL_DECODER_from_data(dctx.get(), &p, &left) == 1;
    ERR_clear_error();
    if (!ok || !key) {
        EVP_PKEY_free(key);
        throw std::runtime_error("Could not parse public key");
    }
    return PKey(key);
}

}  // namespace

PemPublicKey read_pem_public_key(Span data) {
    if (auto plain = read_plain_spki(data)) return std::move(*plain);
    return {decode_pem_public_key(data), {}};
}

PKey parse_pem_public_key(Span data) { return read_pem_public_key(data).key; }

}  // namespace qorvan
