// The simulated key's PIV application checked by OpenSC and OpenSSL through a real pcscd:
// a private daemon in its own mount namespace loads the project's reader driver, which
// reaches the card process qz-cardd. The card is prepared over pcsc-lite (PIN, management
// key, GENERATE, PUT DATA); OpenSC's tools then find, read and use what was stored.
#include <gtest/gtest.h>
#include <glob.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/card/piv_keys.hpp"
#include "tests/integration/spawn.hpp"
#include "utils/codec/hex.hpp"
#include "utils/codec/tlv.hpp"
#include "utils/platform/ports.hpp"

namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const std::string kReader = "QZ Key FIDO CCID 00 00";
const Bytes kMgmKey = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8};

using qz::testing::spawn;
using qz::testing::stop;

/// Runs a shell command; its output (stdout and stderr) and exit status.
std::pair<std::string, int> run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return {out, -1};
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int st = ::pclose(p);
    return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

std::string hex(const Bytes& b) { return qorvan::hex::encode(b); }

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes tlv(std::uint32_t tag, const Bytes& v) {
    Bytes out;
    if (tag > 0xFF) out.push_back(std::uint8_t(tag >> 8));
    out.push_back(std::uint8_t(tag));
    if (v.size() >= 0x100) {
        out.push_back(0x82);
        out.push_back(std::uint8_t(v.size() >> 8));
    } else if (v.size() >= 0x80) {
        out.push_back(0x81);
    }
    out.push_back(std::uint8_t(v.size()));
    return cat(out, v);
}

/// Value of the first TLV with `tag` at the top level of `d` (empty when none has it).
Bytes value_of(const Bytes& d, std::uint32_t tag) {
    for (const auto& e : qorvan::read_tlvs(d))
        if (e.tag == tag) return e.value;
    return {};
}

std::string opensc_module() {
    glob_t g{};
    std::string found;
    if (::glob("/usr/lib/*/opensc-pkcs11.so", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
        found = g.gl_pathv[0];
    ::globfree(&g);
    if (found.empty() && fs::exists("/usr/lib/opensc-pkcs11.so"))
        found = "/usr/lib/opensc-pkcs11.so";
    return found;
}

/// One PC/SC connection to the card with the PIV application selected.
class Card {
public:
    Card() {
        auto platform = qz::port::real_platform();
        pcsc_ = platform.pcsc;
        ok_ =
            pcsc_ &&
            pcsc_->connect(kReader, qz::port::PcscProtocol::T1, card_) == qz::port::kPcscSuccess &&
            sw(send(0xA4, 0x04, 0x00, {0xA0, 0x00, 0x00, 0x03, 0x08})) == 0x9000;
    }
    ~Card() {  // leaves the card reset, so no later client inherits this session
        if (!card_) return;
        card_->reconnect();
        card_->disconnect();
    }
    bool ok() const { return ok_; }
    /// Chains data in 255-byte pieces and gathers 61xx answers; data + SW.
    Bytes send(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& data = {}) {
        std::size_t off = 0;
        Bytes r;
        while (data.size() - off > 255) {
            Bytes piece{0x10, ins, p1, p2, 0xFF};
            piece.insert(piece.end(), data.begin() + long(off), data.begin() + long(off + 255));
            if (!xfer(piece, r) || sw(r) != 0x9000) return r;
            off += 255;
        }
        Bytes last{0x00, ins, p1, p2};
        if (data.size() > off) {
            last.push_back(std::uint8_t(data.size() - off));
            last.insert(last.end(), data.begin() + long(off), data.end());
        } else {
            last.push_back(0x00);
        }
        if (!xfer(last, r)) return {};
        Bytes all(r.begin(), r.end() - 2);
        for (int i = 0; i < 32 && r[r.size() - 2] == 0x61; ++i) {
            if (!xfer({0x00, 0xC0, 0x00, 0x00, 0x00}, r)) return {};
            all.insert(all.end(), r.begin(), r.end() - 2);
        }
        all.push_back(r[r.size() - 2]);
        all.push_back(r.back());
        return all;
    }
    static unsigned sw(const Bytes& r) {
        return r.size() < 2 ? 0 : unsigned(r[r.size() - 2] << 8 | r.back());
    }
    static Bytes data(const Bytes& r) {
        return r.size() < 2 ? Bytes{} : Bytes(r.begin(), r.end() - 2);
    }
    unsigned verify(const std::string& pin) {
        Bytes p(pin.begin(), pin.end());
        p.resize(8, 0xFF);
        return sw(send(0x20, 0x00, 0x80, p));
    }
    unsigned authenticate() {
        const Bytes r = send(0x87, 0x03, 0x9B, {0x7C, 0x02, 0x80, 0x00});
        const Bytes enc = value_of(value_of(data(r), 0x7C), 0x80);
        if (enc.size() != 8) return sw(r);
        const Bytes challenge = qz::sim::piv::random_bytes(8);
        const Bytes w = qz::sim::piv::tdes_block(kMgmKey, enc, false);
        const Bytes r2 = send(0x87, 0x03, 0x9B, tlv(0x7C, cat(tlv(0x80, w), tlv(0x81, challenge))));
        return value_of(value_of(data(r2), 0x7C), 0x82) ==
                       qz::sim::piv::tdes_block(kMgmKey, challenge, true)
                   ? 0x9000u
                   : sw(r2);
    }
    /// SCardReconnect with a card reset, then the PIV application selected again.
    bool reset() {
        return card_->reconnect() == qz::port::kPcscSuccess &&
               sw(send(0xA4, 0x04, 0x00, {0xA0, 0x00, 0x00, 0x03, 0x08})) == 0x9000;
    }

private:
    bool xfer(const Bytes& apdu, Bytes& r) {
        r.clear();
        return card_->transmit(apdu, r) == qz::port::kPcscSuccess && r.size() >= 2;
    }
    qz::port::PcscPort* pcsc_ = nullptr;  ///< process-wide real adapter
    std::unique_ptr<qz::port::PcscCard> card_;
    bool ok_ = false;
};

/// A certificate for `pub`, issued by a throwaway CA key (the card's key is the subject's).
Bytes make_certificate(EVP_PKEY* pub, const std::string& cn) {
    EVP_PKEY* ca = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 4242);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, subject);
    X509_set_pubkey(x, pub);
    X509_sign(x, ca, EVP_sha256());
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(ca);
    return out;
}

/// RSA public key from a 7F49 answer.
qz::sim::piv::Pkey rsa_public(const Bytes& answer) {
    const Bytes t = value_of(answer, 0x7F49);
    const Bytes n = value_of(t, 0x81), e = value_of(t, 0x82);
    Bytes ln(n.rbegin(), n.rend()), le(e.rbegin(), e.rend());  // native-endian for OSSL_PARAM_BN
    OSSL_PARAM params[] = {OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, ln.data(), ln.size()),
                           OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, le.data(), le.size()),
                           OSSL_PARAM_END};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    return qz::sim::piv::Pkey(key);
}

void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), long(b.size()));
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio, &p);
    std::string s(p, std::size_t(n));
    BIO_free(bio);
    return s;
}

// The private pcscd and the card process, started once per test (ctest runs each alone).
class PivOpenSc : public ::testing::Test {
protected:
    static inline fs::path dir_;
    static inline pid_t pcscd_ = -1;
    static inline pid_t cardd_ = -1;
    static inline std::string skip_;

    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            skip_ = "needs root (mount namespace for a private pcscd)";
            return;
        }
        if (!fs::exists("/usr/sbin/pcscd")) {
            skip_ = "pcscd is not installed";
            return;
        }
        if (!fs::exists("/usr/bin/pkcs11-tool") || opensc_module().empty()) {
            skip_ = "OpenSC is not installed";
            return;
        }
        // The directory of the other pcscd suites: pcsc-lite keeps the socket name of its
        // first context for the whole process, so every suite must use the same one.
        dir_ = fs::temp_directory_path() / ("qz-pcscd-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "run");
        fs::create_directories(dir_ / "conf");
        std::ofstream(dir_ / "conf" / "qzkey")
            << "FRIENDLYNAME \"QZ Key FIDO CCID\"\n"
            << "DEVICENAME   unix:" << (dir_ / "card.sock").string() << "\n"
            << "LIBPATH      " << QZ_IFD_PATH << "\n"
            << "CHANNELID    0x00\n";
        ::setenv("PCSCLITE_CSOCK_NAME", (dir_ / "run" / "pcscd.comm").c_str(), 1);
        const std::string script = "mkdir -p /run/pcscd && mount --bind " +
                                   (dir_ / "run").string() + " /run/pcscd && exec pcscd -f -c " +
                                   (dir_ / "conf").string();
        pcscd_ = spawn({"unshare", "--mount", "--propagation", "private", "sh", "-c", script},
                       (dir_ / "pcscd.log").string());
        cardd_ = spawn({QZ_CARDD_PATH, "--socket", (dir_ / "card.sock").string(), "--state",
                        (dir_ / "key.json").string(), "--control", (dir_ / "control").string()},
                       (dir_ / "cardd.log").string());
        if (!card_ready()) skip_ = "private pcscd did not come up (see pcscd.log)";
    }
    static void TearDownTestSuite() {
        stop(cardd_);
        stop(pcscd_);
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }
    static bool card_ready() {
        for (int i = 0; i < 80; ++i) {
            {
                Card c;
                if (c.ok()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    static std::string p11(const std::string& args) {
        return "pkcs11-tool --module " + opensc_module() + " " + args;
    }
    /// Generates an RSA 2048 key in 9A and stores a certificate for it; its public key.
    static qz::sim::piv::Pkey provision_9a(Bytes& cert) {
        Card c;
        if (!c.ok() || c.verify("123456") != 0x9000 || c.authenticate() != 0x9000) return nullptr;
        const Bytes gen = c.send(0x47, 0x00, 0x9A, {0xAC, 0x03, 0x80, 0x01, 0x07});
        if (Card::sw(gen) != 0x9000) return nullptr;
        auto pub = rsa_public(Card::data(gen));
        cert = make_certificate(pub.get(), "qz piv check");
        const Bytes content = cat(cat(tlv(0x70, cert), {0x71, 0x01, 0x00}), {0xFE, 0x00});
        const Bytes put = cat({0x5C, 0x03, 0x5F, 0xC1, 0x05}, tlv(0x53, content));
        if (Card::sw(c.send(0xDB, 0x3F, 0xFF, put)) != 0x9000) return nullptr;
        return pub;
    }
};

TEST_F(PivOpenSc, OpenScRecognisesAPivCard) {
    const auto [out, rc] = run("opensc-tool -n");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("Personal Identity Verification Card"), std::string::npos) << out;
}

TEST_F(PivOpenSc, CertificateReadAndSignatureMadeThroughOpenSc) {
    Bytes cert;
    auto pub = provision_9a(cert);
    ASSERT_TRUE(pub);
    write_file(dir_ / "cert.der", cert);
    // pkcs15-tool gives back the certificate stored with PUT DATA, byte for byte.
    auto [listing, lrc] = run("pkcs15-tool --list-certificates");
    ASSERT_EQ(lrc, 0) << listing;
    ASSERT_NE(listing.find("Certificate for PIV Authentication"), std::string::npos) << listing;
    auto [pem, rc] = run("pkcs15-tool --read-certificate 01");
    ASSERT_EQ(rc, 0) << pem;
    std::ofstream(dir_ / "read.pem") << pem.substr(pem.find("-----BEGIN"));
    auto [der, drc] = run("openssl x509 -in " + (dir_ / "read.pem").string() +
                          " -outform DER -out " + (dir_ / "read.der").string());
    ASSERT_EQ(drc, 0) << der;
    auto [cmp, crc] =
        run("cmp " + (dir_ / "read.der").string() + " " + (dir_ / "cert.der").string());
    EXPECT_EQ(crc, 0) << cmp;

    // pkcs11-tool signs with the PIN; OpenSSL accepts the signature with the card's key.
    std::ofstream(dir_ / "pub.pem") << pem_of(pub.get());
    std::ofstream(dir_ / "data") << "a message signed by the simulated key\n";
    const std::string data = (dir_ / "data").string(), sig = (dir_ / "sig").string();
    const std::string sign =
        p11("--login --pin %s --sign --id 01 -m SHA256-RSA-PKCS --input-file " + data +
            " --output-file " + sig);
    auto signed_with = [&](const std::string& pin) {
        std::string cmd = sign;
        cmd.replace(cmd.find("%s"), 2, pin);
        fs::remove(sig);
        return run(cmd);
    };
    auto [s1, s1rc] = signed_with("123456");
    ASSERT_EQ(s1rc, 0) << s1;
    auto [v1, v1rc] = run("openssl dgst -sha256 -verify " + (dir_ / "pub.pem").string() +
                          " -signature " + sig + " " + data);
    EXPECT_EQ(v1rc, 0) << v1;
    EXPECT_NE(v1.find("Verified OK"), std::string::npos) << v1;

    // CHANGE REFERENCE DATA: the old PIN fails in pkcs11-tool, the new one signs.
    {
        Card c;
        ASSERT_TRUE(c.ok());
        Bytes change = {'1', '2', '3', '4', '5', '6', 0xFF, 0xFF,
                        '9', '7', '5', '3', '1', '1', 0xFF, 0xFF};
        ASSERT_EQ(Card::sw(c.send(0x24, 0x00, 0x80, change)), 0x9000u);
    }
    auto [s2, s2rc] = signed_with("123456");
    EXPECT_NE(s2rc, 0) << s2;
    EXPECT_NE(s2.find("CKR_PIN_INCORRECT"), std::string::npos) << s2;
    EXPECT_FALSE(fs::exists(sig) && fs::file_size(sig) > 0);
    auto [s3, s3rc] = signed_with("975311");
    ASSERT_EQ(s3rc, 0) << s3;
    auto [v3, v3rc] = run("openssl dgst -sha256 -verify " + (dir_ / "pub.pem").string() +
                          " -signature " + sig + " " + data);
    EXPECT_EQ(v3rc, 0) << v3;
    Card c;  // the other tests of this card start from the factory PIN
    ASSERT_EQ(Card::sw(c.send(0x24, 0x00, 0x80,
                              {'9', '7', '5', '3', '1', '1', 0xFF, 0xFF, '1', '2', '3', '4', '5',
                               '6', 0xFF, 0xFF})),
              0x9000u);
}

/// The answer bytes of `piv-tool -s`: the hex dump after "Received" (16 bytes a line,
/// then their ASCII form from column 48).
Bytes piv_tool_answer(const std::string& out) {
    Bytes b;
    std::istringstream in(
        out.substr(out.find("Received") == std::string::npos ? out.size() : out.find("Received")));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream hexes(line.substr(0, 48));
        std::string t;
        while (hexes >> t)
            if (const auto byte = t.size() == 2 ? qorvan::hex::try_decode(t) : std::nullopt)
                b.push_back(byte->front());
    }
    return b;
}

TEST_F(PivOpenSc, KeyGeneratedByPivToolIsUsable) {
    // piv-tool authenticates with the management key from the file PIV_EXT_AUTH_KEY names
    // (mutual authentication, M). The key pair is generated through its APDU option: this
    // build's -G has the card generate the key but then fails to write the public key
    // out under OpenSSL 3 ("unable to gen RSA", "invalid curve"), for any card.
    std::string key_text;
    for (std::size_t i = 0; i < kMgmKey.size(); ++i) key_text += (i ? ":" : "") + hex({kMgmKey[i]});
    std::ofstream(dir_ / "mgm.key") << key_text << "\n";
    const std::string env = "PIV_EXT_AUTH_KEY=" + (dir_ / "mgm.key").string() + " ";
    auto [out, rc] = run(env + "piv-tool -A M:9B:03 -s 00:47:00:9C:05:AC:03:80:01:11");
    ASSERT_EQ(rc, 0) << out;
    ASSERT_NE(out.find("SW1=0x90, SW2=0x00"), std::string::npos) << out;
    const Bytes point = value_of(value_of(piv_tool_answer(out), 0x7F49), 0x86);
    ASSERT_EQ(point.size(), 65u) << out;
    char group[] = "P-256";
    Bytes pt = point;
    OSSL_PARAM params[] = {OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size()),
                           OSSL_PARAM_END};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* raw_key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &raw_key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    qz::sim::piv::Pkey key(raw_key);
    ASSERT_TRUE(key);
    const std::string pub = (dir_ / "9c.pem").string();
    std::ofstream(pub) << pem_of(key.get());

    // The card signs a digest with that key; OpenSSL verifies it with piv-tool's output.
    Bytes digest(32);
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = std::uint8_t(i * 11 + 3);
    Bytes sig;
    {
        Card c;
        ASSERT_TRUE(c.ok());
        ASSERT_EQ(c.verify("123456"), 0x9000u);
        const Bytes r = c.send(0x87, 0x11, 0x9C, tlv(0x7C, cat({0x82, 0x00}, tlv(0x81, digest))));
        ASSERT_EQ(Card::sw(r), 0x9000u);
        sig = value_of(value_of(Card::data(r), 0x7C), 0x82);
    }
    write_file(dir_ / "digest", digest);
    write_file(dir_ / "sig", sig);
    auto [v, vrc] = run("openssl pkeyutl -verify -pubin -inkey " + pub + " -in " +
                        (dir_ / "digest").string() + " -sigfile " + (dir_ / "sig").string());
    EXPECT_EQ(vrc, 0) << v;
    EXPECT_NE(v.find("Signature Verified Successfully"), std::string::npos) << v;
}

TEST_F(PivOpenSc, PinAndManagementKeyDoNotSurviveACardReset) {
    Card c;
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c.verify("123456"), 0x9000u);
    ASSERT_EQ(c.authenticate(), 0x9000u);
    const Bytes put = {0x5C, 0x03, 0x5F, 0xC1, 0x02, 0x53, 0x01, 0xAA};
    ASSERT_EQ(Card::sw(c.send(0xDB, 0x3F, 0xFF, put)), 0x9000u);
    ASSERT_EQ(Card::sw(c.send(0x20, 0x00, 0x80)), 0x9000u);
    ASSERT_TRUE(c.reset());
    EXPECT_EQ(Card::sw(c.send(0x20, 0x00, 0x80)), 0x63C3u);
    EXPECT_EQ(Card::sw(c.send(0xDB, 0x3F, 0xFF, put)), 0x6982u);
    // Another client after this one disconnected with a reset finds no session either.
    ASSERT_EQ(c.verify("123456"), 0x9000u);
    ASSERT_TRUE(c.reset());
    Card other;
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(Card::sw(other.send(0x20, 0x00, 0x80)), 0x63C3u);
}

}  // namespace

#ifdef QZ_BACKEND_PATH
namespace {

// The back end through the same pcscd: a command that verified the PIN and authenticated the
// management key ends with a card reset, so the next PC/SC client inherits neither.
TEST_F(PivOpenSc, BackEndLeavesNoPinOrManagementKeySessionBehind) {
    const auto [out, rc] = run(std::string("printf 'piv delete-certificate 82 -p 123456 -k ") +
                               hex(kMgmKey) + "\\nexit\\n' | " QZ_BACKEND_PATH);
    ASSERT_NE(out.find("{'SW': '9000'}"), std::string::npos) << out;
    Card other;
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(Card::sw(other.send(0x20, 0x00, 0x80)), 0x63C3u) << "PIN still verified";
    EXPECT_EQ(Card::sw(other.send(0xDB, 0x3F, 0xFF, {0x5C, 0x03, 0x5F, 0xC1, 0x0D, 0x53, 0x00})),
              0x6982u)
        << "management key still authenticated";
}

}  // namespace
#endif
