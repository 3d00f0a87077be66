// The `piv` commands for keys, certificates, requests and data objects: on-card key
// generation and key import, certificate objects, self-signed certificates and CSRs
// signed by the card (the to-be-signed part put together in DER, the card's signature
// appended and checked against the given public key before anything is stored or written).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "qorvan/front/output.hpp"
#include "qorvan/piv/piv.hpp"
#include "utils/transport/apdu.hpp"
#include "utils/platform/definition.hpp"

namespace qorvan::piv {
namespace {

constexpr std::uint32_t kOk = 0x9000;
/// import-key's record for a refused PIN: the controlling application matches this text,
/// two blanks included, so it stays exactly as it has always been printed.
constexpr const char* kImportAuthFailed = "Authenticate  failed";

/// An output file named on the command line ("-": standard output). It is opened without
/// truncation and without following a link; the contents are replaced only by commit(),
/// and a file this object created is removed again when nothing was committed.
class OutputFile {
public:
    explicit OutputFile(std::string path) : path_(std::move(path)) {}
    ~OutputFile() {
        if (fd_ >= 0) ::close(fd_);
        if (created_ && !committed_) ::unlink(path_.c_str());
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    /// Makes sure the file can be written (creates it when missing).
    void prepare() {
        if (path_ == "-" || fd_ >= 0) return;
        constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        fd_ = ::open(path_.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
        if (fd_ >= 0) {
            created_ = true;
        } else if (errno == EEXIST) {
            fd_ = ::open(path_.c_str(), kFlags);  // a FIFO without reader: ENXIO, no wait
        }
        if (fd_ < 0)
            throw std::runtime_error("Could not open file: " + path_ + ": " + std::strerror(errno));
        // Only a regular file: a FIFO or a device could block the command (and the lock).
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
            throw std::runtime_error("Not a regular file: " + path_);
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }
    /// Replaces the contents with `data` (text goes to standard output as it is).
    void commit(const Bytes& data) {
        prepare();
        if (path_ == "-") {
            echo(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), false);
            committed_ = true;
            return;
        }
        if (::ftruncate(fd_, 0) != 0)
            throw std::runtime_error("Could not write " + path_ + ": " + std::strerror(errno));
        for (std::size_t done = 0; done < data.size();) {
            const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                throw std::runtime_error("Could not write " + path_ + ": " + std::strerror(errno));
            done += static_cast<std::size_t>(n);
        }
        committed_ = true;
    }

private:
    std::string path_;        ///< the name as typed
    int fd_ = -1;             ///< open descriptor, -1 before prepare()
    bool created_ = false;    ///< this object created the file
    bool committed_ = false;  ///< the contents were written
};

Record final_record(const Answer& a) { return SW::get_info(a.sw == kOk ? kOk : a.sw); }

Record or_text(const std::exception& e, const char* fallback) {
    const std::string text = e.what();
    return error_record(text.empty() ? fallback : text);
}

std::optional<Bytes> password_bytes(const std::optional<std::string>& pw) {
    if (!pw) return std::nullopt;
    return Bytes(pw->begin(), pw->end());
}

Bytes der_of(X509* cert) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(cert, &out);
    if (n <= 0) throw std::runtime_error("Could not encode the certificate");
    Bytes b(out, out + n);
    OPENSSL_free(out);
    return b;
}

Cert cert_from_der(const Bytes& der) {
    const unsigned char* p = der.data();
    X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ERR_clear_error();
    return Cert(c);
}

/// PUT DATA of a slot's certificate object; the answer.
Answer put_certificate(Session& s, std::uint8_t slot, const Bytes& der) {
    return s.send_cmd(PUT_DATA, 0x3F, 0xFF,
                      put_data_request(obj_from_slot(slot), certificate_object(der)));
}

/// GET DATA of an answer: the certificate, or the failure.
Cert certificate_of_answer(std::uint8_t slot, const Answer& a) {
    if (a.sw != kOk) throw std::runtime_error(SW::message(a.sw));
    const auto der = certificate_of_object(object_content(a.data));
    Cert c = der ? cert_from_der(*der) : nullptr;
    if (!c) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "Failed to parse certificate in slot %x",
                      static_cast<unsigned>(slot));
        throw std::runtime_error(buf);
    }
    return c;
}

X509_NAME* common_name(const std::string& cn) {
    X509_NAME* name = X509_NAME_new();
    if (!name || !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                             reinterpret_cast<const unsigned char*>(cn.data()),
                                             static_cast<int>(cn.size()), -1, 0)) {
        X509_NAME_free(name);
        throw std::runtime_error("Could not make the subject name");
    }
    return name;
}

/// The DER Name of one common-name attribute (OpenSSL picks and checks the string type).
Bytes common_name_der(const std::string& cn) {
    X509_NAME* name = common_name(cn);
    unsigned char* out = nullptr;
    const int n = i2d_X509_NAME(name, &out);
    X509_NAME_free(name);
    if (n <= 0) throw std::runtime_error("Could not make the subject name");
    Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

/// `der` as a PEM block labelled `label` (64-column base64, as OpenSSL writes it).
Bytes pem_block(const char* label, const Bytes& der) {
    Bio bio(BIO_new(BIO_s_mem()));
    char* text = nullptr;
    if (!bio || PEM_write_bio(bio.get(), label, "", der.data(), static_cast<long>(der.size())) <= 0)
        throw std::runtime_error("Could not encode");
    const long len = BIO_get_mem_data(bio.get(), &text);
    return Bytes(text, text + len);
}

/// DER Time of `now` plus `days` days, as OpenSSL sets a certificate's validity.
Bytes validity_time(std::time_t now, std::int64_t days) {
    ASN1_TIME* t = ASN1_TIME_adj(nullptr, now, static_cast<int>(days), 0);
    unsigned char* out = nullptr;
    const int n = t ? i2d_ASN1_TIME(t, &out) : 0;
    ASN1_TIME_free(t);
    if (n <= 0) throw std::runtime_error("Could not build the certificate");
    Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

constexpr const char* kBadSignature =
    "The card's signature does not verify with the given public key.";

std::string first_common_name(const X509_NAME* name) {
    const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (i < 0) return "None";
    unsigned char* utf8 = nullptr;
    const int n =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    std::string out =
        n >= 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n)) : "None";
    OPENSSL_free(utf8);
    return out;
}

std::string ymd(const ASN1_TIME* t) {
    std::tm tm{};
    if (!ASN1_TIME_to_tm(t, &tm)) throw std::runtime_error("Unreadable validity time");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d.%02d.%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

}  // namespace

Bytes self_signed_info(const Bytes& public_key_info, std::uint8_t algo, const std::string& cn,
                       const Bytes& random, std::time_t now, std::int64_t days) {
    const Bytes name = common_name_der(cn);
    const Bytes not_before = validity_time(now, 0), not_after = validity_time(now, days);
    Bytes serial = random;  // shifted right by one bit: positive, at most 159 bits
    for (std::size_t i = serial.size(); i-- > 0;)
        serial[i] = static_cast<std::uint8_t>(serial[i] >> 1 | (i ? serial[i - 1] << 7 : 0));
    return certificate_info(unsigned_integer(serial), sha256_signature_algorithm(is_rsa(algo)),
                            name, not_before, not_after, name, public_key_info);
}

// ------------------------------------------------------------------ keys

Record generate_key(Session& s, const GenerateKeyOptions& o) {
    try {
        // The card replaces the slot's key for good: the file must be writable first.
        OutputFile out(o.public_key_path);
        out.prepare();
        if (!s.ensure_authenticated(o.auth.pin, o.auth.management_key))
            return error_record("PIV PIN verification failed");
        const Answer a = s.send_cmd(GENERATE_ASYMMETRIC, 0x00, o.slot,
                                    generate_request(o.algorithm, o.pin_policy, o.bio_policy));
        if (a.sw != kOk) return error_record("Generated key failed.");
        PKey key = public_key_from_parts(o.algorithm, parse_public_key(o.algorithm, a.data));
        out.commit(encode_public_key(key.get(), o.der));
        return SW::get_info(kOk);
    } catch (const std::exception& e) { return or_text(e, "Generated key failed."); }
}

Record import_key(Session& s, const ImportKeyOptions& o) {
    try {
        if (!s.ensure_authenticated(o.auth.pin, o.auth.management_key))
            return Record{{RES_SW, "6982"}, {RES_INFO, kImportAuthFailed}};
        PKey key;
        try {
            key = parse_private_key(o.key_file, password_bytes(o.password));
        } catch (const KdfTooCostly& e) {
            return error_record(e.what());
        } catch (const std::exception&) {
            return Record{{RES_SW, "6982"}, {RES_INFO, "Wrong password."}};
        }
        auto [algo, data] = key_import_data(key.get(), o.pin_policy, o.bio_policy);
        return final_record(s.send_cmd(IMPORT_KEY, algo, o.slot, data));
    } catch (const std::exception& e) { return or_text(e, "Import key failed."); }
}

// ------------------------------------------------------------------ certificates

Record import_certificate(Session& s, std::uint8_t slot, std::span<const std::uint8_t> file,
                          const AuthOptions& auth, const std::optional<std::string>& password) {
    try {
        if (!s.ensure_authenticated(auth.pin, auth.management_key))
            return error_record("Authenticate failed");
        std::vector<Cert> certs;
        try {
            certs = parse_certificates(file, password_bytes(password));
        } catch (const KdfTooCostly& e) {
            return error_record(e.what());
        } catch (const std::exception&) { return error_record("Wrong password."); }
        X509* chosen = certs.front().get();
        if (certs.size() > 1) {
            const auto leaves = get_leaf_certificates(certs);
            if (leaves.empty())
                return error_record("No leaf certificate among the file's certificates.");
            chosen = leaves.front();
        }
        return final_record(put_certificate(s, slot, der_of(chosen)));
    } catch (const std::exception& e) { return or_text(e, "Import certificate failed."); }
}

Record export_certificate(Session& s, std::uint8_t slot, const std::string& path, bool der) {
    try {
        const std::uint32_t object = obj_from_slot(slot);
        Cert cert =
            certificate_of_answer(slot, s.send_cmd(GET_DATA, 0x3F, 0xFF, get_data_request(object)));
        Bytes bytes;
        if (der) {
            bytes = der_of(cert.get());
        } else {
            Bio bio(BIO_new(BIO_s_mem()));
            char* p = nullptr;
            if (!bio || !PEM_write_bio_X509(bio.get(), cert.get()))
                throw std::runtime_error("Could not encode");
            const long n = BIO_get_mem_data(bio.get(), &p);
            bytes.assign(p, p + n);
        }
        OutputFile(path).commit(bytes);
        return SW::get_info(kOk);
    } catch (const std::exception& e) { return error_record(e.what()); }
}

Record delete_certificate(Session& s, std::uint8_t slot, const AuthOptions& auth) {
    try {
        if (!s.ensure_authenticated(auth.pin, auth.management_key))
            return error_record("Authenticate management key failed");
        return final_record(
            s.send_cmd(PUT_DATA, 0x3F, 0xFF, put_data_request(obj_from_slot(slot), {})));
    } catch (const std::exception& e) { return error_record(e.what()); }
}

Record generate_certificate(Session& s, const SignedObjectOptions& o) {
    try {
        // Put together in DER around the card's signature, as generate_csr.
        if (!s.ensure_authenticated(o.auth.pin, o.auth.management_key))
            return error_record("Authenticate management key failed");
        const PemPublicKey pub = read_pem_public_key(o.public_key_file);
        EVP_PKEY* key = pub.key.get();
        const std::uint8_t algo = algo_from_public_key(key);
        obj_from_slot(o.slot);  // a slot without an object fails before the card signs
        const Bytes info = self_signed_info(public_key_info(key, algo, pub.spki), algo, o.subject,
                                            random_bytes(20), std::time(nullptr), o.valid_days);
        const Bytes signature = s.sign(o.slot, o.auth.pin, algo, info);
        if (!verify_sha256(key, info, signature)) return error_record(kBadSignature);
        return final_record(put_certificate(
            s, o.slot,
            splice_signature({info, sha256_signature_algorithm(is_rsa(algo)), {}}, signature)));
    } catch (const std::exception& e) { return error_record(e.what()); }
}

Record generate_csr(Session& s, const SignedObjectOptions& o) {
    try {
        // The request is put together in DER around the card's signature: the same bytes a
        // template signed with a throwaway key and then re-signed by the card would have,
        // without encoding and parsing it through OpenSSL's request objects.
        OutputFile out(o.csr_path);
        const PemPublicKey pub = read_pem_public_key(o.public_key_file);
        EVP_PKEY* key = pub.key.get();
        const std::uint8_t algo = algo_from_public_key(key);
        const Bytes info =
            request_info(common_name_der(o.subject), public_key_info(key, algo, pub.spki));
        const Bytes signature = s.sign(o.slot, o.auth.pin, algo, info);
        if (!verify_sha256(key, info, signature)) return error_record(kBadSignature);
        const Bytes der =
            splice_signature({info, sha256_signature_algorithm(is_rsa(algo)), {}}, signature);
        out.commit(pem_block("CERTIFICATE REQUEST", der));
        return SW::get_info(kOk);
    } catch (const std::exception& e) { return error_record(e.what()); }
}

Record read_object(Session& s, std::uint8_t slot) {
    try {
        const Answer a = s.transfer(GET_DATA, 0x3F, 0xFF, get_data_request(obj_from_slot(slot)));
        Cert cert = certificate_of_answer(slot, a);
        Record rec = SW::get_info(a.sw);
        rec[RES_SW] = "9000";
        rec[RES_DATA] = List{Map{{"ISSUER", first_common_name(X509_get_issuer_name(cert.get()))},
                                 {"SBJECT", first_common_name(X509_get_subject_name(cert.get()))},
                                 {"VALIDITY", ymd(X509_get0_notBefore(cert.get())) + "-" +
                                                  ymd(X509_get0_notAfter(cert.get()))}}};
        return rec;
    } catch (const std::exception& e) { return error_record(e.what()); }
}

}  // namespace qorvan::piv
