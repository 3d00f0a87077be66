// Key and certificate file readers (PEM, DER, PKCS#8, PKCS#12) on OpenSSL 3. Every reader
// is handed a password callback: OpenSSL's default one would prompt on the terminal.
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "qorvan/piv_codec.hpp"
#include "qorvan/util.hpp"

namespace qorvan {
namespace {

using Bio = std::unique_ptr<BIO, OpensslFree<BIO_free>>;
using P12 = std::unique_ptr<PKCS12, OpensslFree<PKCS12_free>>;
using DecoderCtx = std::unique_ptr<OSSL_DECODER_CTX, OpensslFree<OSSL_DECODER_CTX_free>>;

// Wraps the bytes in a read-only OpenSSL memory BIO that reads `data` in place, so the buffer must
// outlive the BIO; the size is narrowed to int.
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
    // `u` is the PasswordSource handed to OpenSSL. `asked` is set before any check, so a call that
    // fails for lack of a password still records that the input was encrypted.
    auto* src = static_cast<PasswordSource*>(u);
    if (!src) return -1;
    src->asked = true;
    if (!src->password || !*src->password) return -1;
    const Bytes& pw = **src->password;
    // A password longer than the buffer is refused rather than cut short, so a truncated password
    // is never tried.
    if (pw.size() > static_cast<std::size_t>(size)) return -1;
    std::memcpy(buf, pw.data(), pw.size());
    return static_cast<int>(pw.size());
}

/// OSSL_PASSPHRASE_CALLBACK for the decoders: as pem_password.
int decoder_password(char* pass, std::size_t size, std::size_t* len, const OSSL_PARAM*, void* u) {
    // The size is capped at 1 MiB so it fits pem_password's int. Its -1 becomes 0, the decoder
    // callback's failure value, and on success the length goes out through `len`.
    const int n = pem_password(pass, static_cast<int>(std::min<std::size_t>(size, 1u << 20)), 0, u);
    if (n < 0) return 0;
    *len = static_cast<std::size_t>(n);
    return 1;
}

/// A password for PKCS12_parse as a C string (absent: none); NUL inside is refused.
std::optional<std::string> c_password(const std::optional<Bytes>& password) {
    if (!password) return std::nullopt;
    std::string s(password->begin(), password->end());
    // PKCS12_parse takes a C string, which would end at an inner NUL and so use a shorter password
    // than the one given.
    if (s.find('\0') != std::string::npos) throw std::runtime_error("Password holds a NUL byte");
    return s;
}

/// The text of OpenSSL's last error (and clears the queue), or `fallback`.
std::string openssl_error(const std::string& fallback) {
    // Only the most recent queued error is reported; clearing the whole queue keeps stale errors
    // out of later calls.
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (!e) return fallback;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

struct Pkcs12Contents {
    PKey key;   ///< the container's private key, may be empty
    Cert cert;  ///< its main certificate, may be empty
};

Pkcs12Contents open_pkcs12(const Bytes& data, const std::optional<Bytes>& password) {
    Bio bio = mem_bio(data.data(), data.size());
    P12 p12(d2i_PKCS12_bio(bio.get(), nullptr));
    if (!p12) throw std::runtime_error(openssl_error("Could not read the PKCS#12 container"));
    const auto pw = c_password(password);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    if (!PKCS12_parse(p12.get(), pw ? pw->c_str() : nullptr, &key, &cert, &ca))
        throw std::runtime_error(openssl_error("Could not open the PKCS#12 container"));
    // The extra CA certificates are not returned, so the stack and its entries are freed here. The
    // key and certificate pointers, either possibly null, pass to their owning wrappers.
    sk_X509_pop_free(ca, X509_free);
    return {PKey(key), Cert(cert)};
}

/// A private key decoded from DER with the password callback; empty when it is none.
PKey decode_der_private_key(const Bytes& data, PasswordSource& src) {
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

bool contains(const Bytes& data, std::string_view part) {
    return std::search(data.begin(), data.end(), part.begin(), part.end()) != data.end();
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

// The result depends on whether the password was used. An encrypted PEM key must open with it. A
// password given for an unencrypted PEM key sends the data on to the PKCS#12 and DER paths, and
// the DER path also refuses a key that never asked for it.
PKey parse_private_key(const Bytes& data, const std::optional<Bytes>& password) {
    PasswordSource src{&password};
    if (piv::is_pem(data)) {
        // The marker is searched anywhere in the bytes, so an encrypted PEM key without a password
        // fails here, before OpenSSL is called.
        if (contains(data, "ENCRYPTED") && !password)
            throw std::runtime_error("No password provided for encrypted key.");
        Bio bio = mem_bio(data.data(), data.size());
        PKey key(
            PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, pem_password, &src, nullptr, nullptr));
        ERR_clear_error();
        // OpenSSL asked for a password, so either none was given or it did not open the key.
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
    // Reset so that only the DER decoder's own request counts in the check below.
    src.asked = false;
    PKey key = decode_der_private_key(data, src);
    ERR_clear_error();
    if (!key || (password && !src.asked)) throw std::runtime_error("Could not parse private key.");
    return key;
}

// PEM input may hold several blocks. Each is read on its own, so blocks that are not certificates,
// such as a private key, are skipped. If no block yields a certificate, the PKCS#12 and DER forms
// are tried; the password is used only for PKCS#12.
std::vector<Cert> parse_certificates(const Bytes& data, const std::optional<Bytes>& password) {
    static const std::string_view marker = "-----BEGIN";
    if (piv::is_pem(data)) {
        std::vector<Cert> out;
        std::vector<std::size_t> starts;
        for (auto it = data.begin();
             (it = std::search(it, data.end(), marker.begin(), marker.end())) != data.end(); ++it)
            starts.push_back(static_cast<std::size_t>(it - data.begin()));
        for (std::size_t i = 0; i < starts.size(); ++i) {
            // A block runs to the next marker or to the end of the data. For markers at 0 and 500
            // in 900 bytes, the blocks are [0,500) and [500,900).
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

// A certificate is a leaf when its list of subject common names equals no certificate's issuer
// list. For A (subject leaf, issuer CA) and B (subject CA, issuer CA), A is a leaf and B is not.
// The pointers are borrowed from `certificates`.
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

PKey parse_pem_public_key(const Bytes& data) {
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

}  // namespace qorvan
