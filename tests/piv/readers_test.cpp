// The key and certificate file readers on files made by the openssl tool: every accepted
// private key form with and without a password, PKCS#12, DER, and what is refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "card.hpp"

namespace piv_test {
namespace {

namespace fs = std::filesystem;

/// Key and certificate files made once for the suite.
class PivReaders : public ::testing::Test {
protected:
    // Makes a directory named after the process id, clears leftovers, then runs one shell script
    // whose openssl steps are joined by &&, with all output discarded. If any step fails, system
    // returns nonzero and the assertion fails.
    static void SetUpTestSuite() {
        dir = fs::temp_directory_path() / ("piv_readers_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        const std::string d = dir.string();
        // ec.pem is the reference key. The other files are derived from ec.pem or rsa.pem:
        // encrypted PKCS#8 PEM, traditional RSA PEM with and without AES-256, DER with and without
        // a password, a self-signed certificate, and a PKCS#12 bundle under "secret". The public
        // keys come in PEM, RSAPublicKey PEM and DER forms.
        const std::string script =
            "cd " + d +
            " && exec >/dev/null 2>&1 && "
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem && "
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem && "
            "openssl pkey -in ec.pem -aes256 -passout pass:secret -out ec_enc.pem && "
            "openssl pkey -in rsa.pem -traditional -out rsa_trad.pem && "
            "openssl pkey -in rsa.pem -traditional -aes256 -passout pass:secret -out "
            "rsa_trad_enc.pem && "
            "openssl pkey -in ec.pem -outform DER -out ec.der && "
            "openssl pkcs8 -topk8 -in ec.pem -outform DER -passout pass:secret -out ec_enc.der && "
            "openssl req -x509 -new -key ec.pem -subj /CN=me -days 2 -out ec_cert.pem && "
            "openssl x509 -in ec_cert.pem -outform DER -out ec_cert.der && "
            "openssl pkcs12 -export -inkey ec.pem -in ec_cert.pem -passout pass:secret -out ec.p12 "
            "&& "
            "openssl pkey -in ec.pem -pubout -out ec_pub.pem && "
            "openssl rsa -in rsa.pem -RSAPublicKey_out -out rsa_pub1.pem && "
            "openssl pkey -in ec.pem -pubout -outform DER -out ec_pub.der";
        ASSERT_EQ(std::system(script.c_str()), 0);
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
    // Reads the whole file as bytes. A missing file gives an empty vector, because the failed
    // stream's iterator equals the end iterator.
    static Bytes file(const std::string& name) {
        std::ifstream f(dir / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    static inline fs::path dir;
};

// nullptr means no password. Otherwise the bytes of the C string without its terminator, so
// "secret" gives 6 bytes.
std::optional<Bytes> pw(const char* p) {
    if (!p) return std::nullopt;
    return Bytes(p, p + std::strlen(p));
}

TEST_F(PivReaders, PrivateKeyForms) {
    // Every accepted file whose name starts with "ec" must yield a key equal to this one.
    qorvan::PKey ec = qorvan::parse_private_key(file("ec.pem"), std::nullopt);
    struct Case {
        const char* file;
        const char* password;
        const char* error;
    };
    // A null error means the file must parse; otherwise the thrown message must match exactly. A
    // password given for an unencrypted file is refused as well.
    const Case cases[] = {
        {"ec.pem", nullptr, nullptr},
        {"ec_enc.pem", "secret", nullptr},
        {"rsa_trad.pem", nullptr, nullptr},
        {"rsa_trad_enc.pem", "secret", nullptr},
        {"ec.der", nullptr, nullptr},
        {"ec_enc.der", "secret", nullptr},
        {"ec.p12", "secret", nullptr},
        {"ec_enc.pem", nullptr, "No password provided for encrypted key."},
        {"rsa_trad_enc.pem", nullptr, "No password provided for encrypted key."},
        {"ec_enc.pem", "wrong", "Could not parse private key."},
        {"ec_enc.der", "wrong", "Could not parse private key."},
        {"ec_enc.der", nullptr, "Could not parse private key."},
        {"ec.pem", "secret", "Could not parse private key."},
        {"ec.der", "secret", "Could not parse private key."},
        {"ec_cert.pem", nullptr, "Could not parse private key."},
        {"ec_pub.der", nullptr, "Could not parse private key."},
    };
    // An unexpected success fails EXPECT_EQ and the loop continues. An unexpected throw stops the
    // test through ASSERT_NE. Exceptions other than runtime_error leave the loop uncaught.
    for (const auto& c : cases) {
        try {
            qorvan::PKey k = qorvan::parse_private_key(file(c.file), pw(c.password));
            EXPECT_EQ(c.error, nullptr) << c.file;
            // Prefix test: the rsa files are only required to parse, since there is no RSA
            // reference key.
            if (std::string(c.file).rfind("ec", 0) == 0) {
                EXPECT_EQ(EVP_PKEY_eq(k.get(), ec.get()), 1) << c.file;
            }
        } catch (const std::runtime_error& e) {
            ASSERT_NE(c.error, nullptr) << c.file << ": " << e.what();
            EXPECT_STREQ(e.what(), c.error) << c.file;
        }
    }
    // Both must throw, but their messages are not checked.
    EXPECT_THROW(qorvan::parse_private_key(file("ec.p12"), pw("wrong")), std::runtime_error);
    EXPECT_THROW(qorvan::parse_private_key({}, std::nullopt), std::runtime_error);
}

TEST_F(PivReaders, CertificatesAndPublicKeys) {
    for (const char* name : {"ec_cert.pem", "ec_cert.der"})
        EXPECT_EQ(qorvan::parse_certificates(file(name), std::nullopt).size(), 1u) << name;
    Bytes both = file("ec.pem");
    const Bytes cert = file("ec_cert.pem");
    both.insert(both.end(), cert.begin(), cert.end());
    // Private key PEM followed by certificate PEM: only the certificate is returned.
    EXPECT_EQ(qorvan::parse_certificates(both, std::nullopt).size(), 1u)
        << "a private key block is skipped";
    EXPECT_EQ(qorvan::parse_certificates(file("ec.p12"), pw("secret")).size(), 1u);
    EXPECT_THROW(qorvan::parse_certificates(file("ec.p12"), pw("wrong")), std::runtime_error);
    // A file holding only a private key yields no certificate and throws.
    EXPECT_THROW(qorvan::parse_certificates(file("ec.pem"), std::nullopt), std::runtime_error);

    EXPECT_EQ(piv::algo_from_public_key(qorvan::parse_pem_public_key(file("ec_pub.pem")).get()),
              piv::ECCP256);
    // The PKCS#1 "RSA PUBLIC KEY" form is accepted, and its 1024-bit modulus maps to RSA1024.
    EXPECT_EQ(piv::algo_from_public_key(qorvan::parse_pem_public_key(file("rsa_pub1.pem")).get()),
              piv::RSA1024);
    // DER public keys, private keys and certificates are all refused by the PEM public key reader.
    for (const char* bad : {"ec_pub.der", "ec.pem", "ec_cert.pem"})
        EXPECT_THROW(qorvan::parse_pem_public_key(file(bad)), std::runtime_error) << bad;
}

}  // namespace
}  // namespace piv_test
