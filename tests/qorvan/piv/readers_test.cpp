// The key and certificate file readers on files made by the openssl tool: every accepted
// private key form with and without a password, PKCS#12, DER, and what is refused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "card.hpp"

namespace piv_test {
namespace {

namespace fs = std::filesystem;
using qorvan::repr;

/// Key and certificate files made once for the suite.
class PivReaders : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = fs::temp_directory_path() / ("piv_readers_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        const std::string d = dir.string();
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
            "openssl pkey -in ec.pem -pubout -outform DER -out ec_pub.der && "
            "openssl pkey -in ec.pem -pubout -outform DER -ec_conv_form compressed -out "
            "ec_pubc.der && "
            "openssl pkey -in ec.pem -pubout -outform DER -ec_param_enc explicit -out ec_pubx.der "
            "&& "
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out p384.pem && "
            "openssl pkey -in p384.pem -pubout -outform DER -out p384_pub.der && "
            "openssl pkey -in rsa.pem -pubout -outform DER -out rsa_pub.der";
        ASSERT_EQ(std::system(script.c_str()), 0);
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
    static Bytes file(const std::string& name) {
        std::ifstream f(dir / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    static inline fs::path dir;
};

std::optional<Bytes> pw(const char* p) {
    if (!p) return std::nullopt;
    return Bytes(p, p + std::strlen(p));
}

TEST_F(PivReaders, PrivateKeyForms) {
    qorvan::PKey ec = qorvan::parse_private_key(file("ec.pem"), std::nullopt);
    struct Case {
        const char* file;
        const char* password;
        const char* error;
    };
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
    for (const auto& c : cases) {
        try {
            qorvan::PKey k = qorvan::parse_private_key(file(c.file), pw(c.password));
            EXPECT_EQ(c.error, nullptr) << c.file;
            if (std::string(c.file).rfind("ec", 0) == 0) {
                EXPECT_EQ(EVP_PKEY_eq(k.get(), ec.get()), 1) << c.file;
            }
        } catch (const std::runtime_error& e) {
            ASSERT_NE(c.error, nullptr) << c.file << ": " << e.what();
            EXPECT_STREQ(e.what(), c.error) << c.file;
        }
    }
    EXPECT_THROW(qorvan::parse_private_key(file("ec.p12"), pw("wrong")), std::runtime_error);
    EXPECT_THROW(qorvan::parse_private_key({}, std::nullopt), std::runtime_error);
}

TEST_F(PivReaders, CertificatesAndPublicKeys) {
    for (const char* name : {"ec_cert.pem", "ec_cert.der"})
        EXPECT_EQ(qorvan::parse_certificates(file(name), std::nullopt).size(), 1u) << name;
    Bytes both = file("ec.pem");
    const Bytes cert = file("ec_cert.pem");
    both.insert(both.end(), cert.begin(), cert.end());
    EXPECT_EQ(qorvan::parse_certificates(both, std::nullopt).size(), 1u)
        << "a private key block is skipped";
    EXPECT_EQ(qorvan::parse_certificates(file("ec.p12"), pw("secret")).size(), 1u);
    EXPECT_THROW(qorvan::parse_certificates(file("ec.p12"), pw("wrong")), std::runtime_error);
    EXPECT_THROW(qorvan::parse_certificates(file("ec.pem"), std::nullopt), std::runtime_error);

    EXPECT_EQ(piv::algo_from_public_key(qorvan::parse_pem_public_key(file("ec_pub.pem")).get()),
              piv::ECCP256);
    EXPECT_EQ(piv::algo_from_public_key(qorvan::parse_pem_public_key(file("rsa_pub1.pem")).get()),
              piv::RSA1024);
    for (const char* bad : {"ec_pub.der", "ec.pem", "ec_cert.pem"})
        EXPECT_THROW(qorvan::parse_pem_public_key(file(bad)), std::runtime_error) << bad;
}

/// `der` as a PEM block, with `header` lines when given.
Bytes pem_of(const char* name, const Bytes& der, const char* header = "") {
    qorvan::Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio(bio.get(), name, header, der.data(), static_cast<long>(der.size()));
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &p);
    return Bytes(p, p + n);
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Public-key files: the usual one is decoded straight from its DER, the rest the general
// way; either way the key, the refusals and the DER a request gets are what OpenSSL's PEM
// decoder and encoder give.
TEST_F(PivReaders, PublicKeyFilesReadAsOpenSslReadsThem) {
    const Bytes ec = file("ec_pub.der"), rsa = file("rsa_pub.der");
    Bytes off_curve = ec;
    off_curve.back() ^= 1;
    Bytes trailing = ec;
    trailing.push_back(0);
    Bytes long_length = ec;  // 30 81 59: BER, not DER
    long_length.insert(long_length.begin() + 1, 0x81);
    Bytes rsa_long_length = rsa;  // 30 81 9F → 30 82 00 9F
    rsa_long_length[1] = 0x82;
    rsa_long_length.insert(rsa_long_length.begin() + 2, 0x00);
    const std::string rsa1 = [&] {
        const Bytes b = file("rsa_pub1.pem");
        return std::string(b.begin(), b.end());
    }();
    const Bytes text = {'m', 'y', ' ', 'k', 'e', 'y', '\n'};
    struct Case {
        const char* what;
        Bytes pem;
        const char* same_key_as;  ///< DER file of the expected key; null: refused
        bool der_kept;            ///< the file's DER comes back with the key
    };
    const Case cases[] = {
        {"P-256", pem_of("PUBLIC KEY", ec), "ec_pub.der", true},
        {"P-384", pem_of("PUBLIC KEY", file("p384_pub.der")), "p384_pub.der", true},
        {"compressed point", pem_of("PUBLIC KEY", file("ec_pubc.der")), "ec_pub.der", true},
        {"explicit curve", pem_of("PUBLIC KEY", file("ec_pubx.der")), "ec_pub.der", true},
        {"RSA", pem_of("PUBLIC KEY", rsa), "rsa_pub.der", true},
        {"PKCS#1", file("rsa_pub1.pem"), "rsa_pub.der", false},
        {"text before the block", text + pem_of("PUBLIC KEY", ec), "ec_pub.der", true},
        {"two blocks", pem_of("PUBLIC KEY", ec) + pem_of("PUBLIC KEY", rsa), "ec_pub.der", false},
        {"point off the curve", pem_of("PUBLIC KEY", off_curve), nullptr, false},
        {"long length form", pem_of("PUBLIC KEY", long_length), "ec_pub.der", true},
        {"RSA, long length form", pem_of("PUBLIC KEY", rsa_long_length), "rsa_pub.der", true},
        {"a byte after the key", pem_of("PUBLIC KEY", trailing), "ec_pub.der", false},
        {"header line", pem_of("PUBLIC KEY", ec, "Comment: mine"), nullptr, false},
        {"certificate first", file("ec_cert.pem") + pem_of("PUBLIC KEY", ec), nullptr, false},
        {"DER", ec, nullptr, false},
    };
    for (const auto& c : cases) {
        if (!c.same_key_as) {
            EXPECT_THROW(qorvan::read_pem_public_key(c.pem), std::runtime_error) << c.what;
            continue;
        }
        const qorvan::PemPublicKey got = qorvan::read_pem_public_key(c.pem);
        const Bytes want_der = file(c.same_key_as);
        const unsigned char* p = want_der.data();
        qorvan::PKey want(d2i_PUBKEY(nullptr, &p, static_cast<long>(want_der.size())));
        EXPECT_EQ(EVP_PKEY_eq(got.key.get(), want.get()), 1) << c.what;
        EXPECT_EQ(!got.spki.empty(), c.der_kept) << c.what;
        const std::uint8_t algo = piv::algo_from_public_key(got.key.get());
        EXPECT_EQ(piv::public_key_info(got.key.get(), algo, got.spki),
                  piv::encode_public_key(got.key.get(), true))
            << c.what;
    }
}

// Files named on the command line are regular files of bounded size: a FIFO or a device
// would block or never end, a huge file would exhaust memory (all inside the lock). Each
// refusal has its own message; opening never waits for a FIFO's other end.
TEST_F(PivReaders, OnlyBoundedRegularFilesAreReadOrWritten) {
    const std::string fifo = (dir / "fifo").string(), big = (dir / "big").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    { std::ofstream(big) << ""; }
    ASSERT_EQ(::truncate(big.c_str(), piv::kMaxInputFile + 1), 0);
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {fifo, "Not a regular file: " + fifo},
        {"/dev/zero", "Not a regular file: /dev/zero"},
        {dir.string(), "Not a regular file: " + dir.string()},
        {big, "File too large (more than 1048576 bytes): " + big},
        {(dir / "none").string(),
         "Could not open file: " + (dir / "none").string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        try {
            qorvan::read_key_file(c.path, piv::kMaxInputFile);
            ADD_FAILURE() << c.path << ": read";
        } catch (const std::runtime_error& e) { EXPECT_EQ(e.what(), c.error); }
    }
    ASSERT_EQ(::truncate(big.c_str(), piv::kMaxInputFile), 0);
    EXPECT_EQ(qorvan::read_key_file(big, piv::kMaxInputFile).size(), piv::kMaxInputFile);

    // Output files: a FIFO (with or without a reader) is refused before the card is asked.
    SoftCard card;
    piv::Session s(
        card, [](const qorvan::Record&) {}, [](const std::string&) { return ""; });
    piv::GenerateKeyOptions o{.slot = 0x9A,
                              .public_key_path = fifo,
                              .auth = {kPin, kManagementKey},
                              .algorithm = piv::ECCP256};
    EXPECT_EQ(repr(piv::generate_key(s, o)), "{'SW': '80900000', 'INFO': 'Could not open file: " +
                                                 fifo + ": No such device or address'}");
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(repr(piv::generate_key(s, o)),
              "{'SW': '80900000', 'INFO': 'Not a regular file: " + fifo + "'}");
    ::close(reader);
    EXPECT_TRUE(card.with_ins(piv::GENERATE_ASYMMETRIC).empty());
    fs::remove(fifo);
    fs::remove(big);
}

/// An encrypted PKCS#8 structure whose PBKDF2 count is `iter` (parameters only: the
/// encrypted bytes are filler, so no key derivation runs to make it).
X509_SIG* pkcs8_with_iterations(int iter) {
    unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    X509_ALGOR* alg =
        PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), iter, salt, sizeof salt, nullptr, NID_hmacWithSHA256);
    X509_SIG* sig = X509_SIG_new();
    X509_ALGOR* slot = nullptr;
    ASN1_OCTET_STRING* data = nullptr;
    X509_SIG_getm(sig, &slot, &data);
    X509_ALGOR_set0(slot, OBJ_dup(alg->algorithm), alg->parameter->type,
                    ASN1_STRING_dup(alg->parameter->value.sequence));
    X509_ALGOR_free(alg);
    const unsigned char filler[48] = {};
    ASN1_OCTET_STRING_set(data, filler, sizeof filler);
    return sig;
}

template <class T, class F>
Bytes der(T* obj, F encode) {
    unsigned char* out = nullptr;
    const int n = encode(obj, &out);
    Bytes b(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    return b;
}

// A key file may not make the back end derive keys for minutes: PBKDF2 counts beyond the
// bound are refused with their own message before any derivation runs, in encrypted
// PKCS#8 (PEM and DER) and in PKCS#12 (MAC, shrouded key bags); counts of real files pass
// the check (the wrong filler then fails as an unreadable key).
TEST_F(PivReaders, KeyDerivationCountsAreBounded) {
    const int too_many = 50'000'000;  // several seconds of PBKDF2 when not refused
    X509_SIG* costly = pkcs8_with_iterations(too_many);
    X509_SIG* fair = pkcs8_with_iterations(2048);
    const Bytes costly_der = der(costly, i2d_X509_SIG), fair_der = der(fair, i2d_X509_SIG);
    auto pem_of = [](X509_SIG* sig) {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PKCS8(bio, sig);
        char* p = nullptr;
        const long n = BIO_get_mem_data(bio, &p);
        Bytes b(p, p + n);
        BIO_free(bio);
        return b;
    };
    const Bytes costly_pem = pem_of(costly);

    // PKCS#12 without MAC whose one safe holds a shrouded key bag with the costly count.
    STACK_OF(PKCS12_SAFEBAG)* bags = sk_PKCS12_SAFEBAG_new_null();
    sk_PKCS12_SAFEBAG_push(bags, PKCS12_SAFEBAG_create0_pkcs8(costly));
    STACK_OF(PKCS7)* safes = sk_PKCS7_new_null();
    sk_PKCS7_push(safes, PKCS12_pack_p7data(bags));
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    PKCS12* bag_p12 = PKCS12_add_safes(safes, 0);
    const Bytes costly_bag_p12 = der(bag_p12, i2d_PKCS12);
    // The same container with a MAC of the costly count (set up, never computed).
    unsigned char salt[8] = {};
    PKCS12_setup_mac(bag_p12, too_many, salt, sizeof salt, EVP_sha256());
    const Bytes costly_mac_p12 = der(bag_p12, i2d_PKCS12);
    PKCS12_free(bag_p12);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    X509_SIG_free(fair);

    const std::string refused = "Key derivation of the file asks for too many iterations (more "
                                "than 10000000).";
    struct Case {
        const char* what;
        Bytes file;
    } cases[] = {{"PKCS#8 DER", costly_der},
                 {"PKCS#8 PEM", costly_pem},
                 {"PKCS#12 shrouded key bag", costly_bag_p12},
                 {"PKCS#12 MAC", costly_mac_p12}};
    for (const auto& c : cases) {
        try {
            qorvan::parse_private_key(c.file, pw("secret"));
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const qorvan::KdfTooCostly& e) {
            EXPECT_EQ(e.what(), refused) << c.what;
        } catch (const std::exception& e) { ADD_FAILURE() << c.what << ": " << e.what(); }
    }
    EXPECT_THROW(qorvan::parse_certificates(costly_mac_p12, pw("secret")), qorvan::KdfTooCostly);
    try {
        qorvan::parse_private_key(fair_der, pw("secret"));
        ADD_FAILURE() << "filler accepted as a key";
    } catch (const qorvan::KdfTooCostly&) {
        ADD_FAILURE() << "a count of 2048 refused";
    } catch (const std::exception&) {}
}

}  // namespace
}  // namespace piv_test
