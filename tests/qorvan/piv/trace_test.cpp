// With the debug trace on, every `piv` command runs through the smart-card transport with
// known PIN, PUK, management keys and private key: none of their bytes reaches the trace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <openssl/pem.h>

#include "card.hpp"
#include "utils/transport/qz_ccid.hpp"
#include "utils/platform/qz_logger.hpp"

namespace piv_test {
namespace {

namespace fs = std::filesystem;

/// The PC/SC side of a software card: what QZ_CCID transmits goes to the SoftCard.
class PcscSoftCard : public qz::port::PcscCard {
public:
    explicit PcscSoftCard(SoftCard& card) : card_(card) {}
    qz::port::PcscResult transmit(const qz::port::Bytes& command,
                                  qz::port::Bytes& response) override {
        auto [data, sw] = card_.sendApdu(hex(command));
        response = data;
        response.push_back(std::uint8_t(sw >> 8));
        response.push_back(std::uint8_t(sw));
        return qz::port::kPcscSuccess;
    }
    qz::port::Bytes atr() override { return {0x3B, 0x00}; }
    qz::port::PcscResult reconnect() override {
        ++resets;
        card_.pin_ok = card_.mgm_ok = false;
        return qz::port::kPcscSuccess;
    }
    void disconnect() override {}
    int resets = 0;  ///< card resets asked for

private:
    SoftCard& card_;
};

std::string upper_hex(const std::string& ascii) { return hex(Bytes(ascii.begin(), ascii.end())); }

TEST(PivTrace, NoSecretReachesTheTrace) {
    // The process id in the directory name keeps parallel runs apart, and remove_all clears
    // anything left by an earlier run with the same id.
    const fs::path dir = fs::temp_directory_path() / ("piv_trace_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path trace = dir / "trace.txt";
    // The trace file and debug mode are both set before the card is opened, so every APDU of every
    // command below is written to this file.
    qorvan::QZ_Logger::set_path(trace.string());
    qorvan::QZ_Logger::setDebug(true);

    SoftCard card;
    qorvan::QZ_CCID ccid;
    // The raw pointer is kept only to read `resets` after the session ends; after the reset call
    // `ccid.cardconnection` holds the object.
    auto* pcsc = new PcscSoftCard(card);
    ccid.cardconnection.reset(pcsc);
    // Both callbacks do nothing: records are dropped and every prompt is answered with an empty
    // string.
    piv::Session s(
        ccid, [](const qorvan::Record&) {}, [](const std::string&) { return ""; });

    const Bytes new_key = hex("A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8C1C2C3C4C5C6C7C8");
    const std::string puk = "87651234", new_pin = "56781234";
    qorvan::PKey key = piv::dummy_key(piv::ECCP256);
    // The private key is written as PEM, encrypted under AES-256-CBC with the password "pass1234".
    // `import_key` later receives the same password. The bytes are copied into `key_file` before
    // `BIO_free`, because `p` points into the BIO's own memory.
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                             const_cast<char*>("pass1234"));
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    const Bytes key_file(p, p + n);
    BIO_free(b);
    const piv::AuthOptions auth{kPin, kManagementKey};

    piv::select(s);
    // The PIN is changed and then changed back, so the later steps can still authenticate with
    // `kPin`.
    piv::change_pin(s, kPin, new_pin);
    piv::change_pin(s, new_pin, kPin);
    piv::change_puk(s, puk, std::string("12348765"));
    piv::change_management_key(s, auth, new_key);
    piv::import_key(s, {.slot = 0x9C, .key_file = key_file, .auth = auth, .password = "pass1234"});
    piv::generate_key(s, {.slot = 0x9A,
                          .public_key_path = (dir / "pub.pem").string(),
                          .auth = auth,
                          .algorithm = piv::ECCP256});
    // The public key that `generate_key` wrote is read back and used as the certificate's public
    // key file.
    std::ifstream f(dir / "pub.pem");
    const std::string pub((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    piv::SignedObjectOptions o{.slot = 0x9A,
                               .public_key_file = Bytes(pub.begin(), pub.end()),
                               .auth = auth,
                               .subject = "traced",
                               .csr_path = (dir / "csr.pem").string()};
    EXPECT_EQ(qorvan::repr(piv::generate_certificate(s, o)), "{'SW': '9000'}");
    piv::generate_csr(s, o);
    piv::export_certificate(s, 0x9A, (dir / "cert.pem").string(), false);
    piv::read_object(s, 0x9A);
    piv::delete_certificate(s, 0x9A, auth);
    piv::has_fingerprint(s);
    piv::set_biopolicy(s, 0x9A, piv::BIO_CACHED);
    piv::set_cachedtime(s, 30);
    piv::reset(s);
    s.end();
    // `s.end()` must come first. Only there does the transport ask for the reset that clears the
    // SoftCard's authentication state.
    EXPECT_EQ(pcsc->resets, 1) << "the card is reset once the command is over";
    // Debug mode is turned off before the trace is read, so nothing more is appended while it is
    // searched.
    qorvan::QZ_Logger::setDebug(false);

    std::ifstream t(trace);
    const std::string text((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
    // This guards the absence checks below. Against an empty or missing trace, every `find` would
    // pass without testing anything.
    ASSERT_NE(text.find("------>"), std::string::npos) << "the trace was written";
    // The private scalar is written as exactly 32 big-endian bytes, left-padded with zeros. Only
    // its first 8 bytes (16 hex characters) are searched for.
    Bytes scalar(32);
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(key.get(), "priv", &d);
    BN_bn2binpad(d, scalar.data(), 32);
    BN_free(d);
    // Each PIN and the PUK is searched for twice: as the hex of its ASCII bytes, e.g. "1234" gives
    // "31323334", and as plain text.
    const std::pair<const char*, std::string> secrets[] = {
        {"PIN", upper_hex(kPin)},
        {"new PIN", upper_hex(new_pin)},
        {"PUK", upper_hex(puk)},
        {"PIN text", kPin},
        {"PUK text", puk},
        {"management key", hex(kManagementKey)},
        {"new management key", hex(new_key)},
        {"private scalar", hex(scalar).substr(0, 16)},
        {"key file password", "pass1234"},
    };
    // Each secret has its own `EXPECT`, named by `what`, so one leak does not hide another.
    for (const auto& [what, secret] : secrets)
        EXPECT_EQ(text.find(secret), std::string::npos) << what;
    fs::remove_all(dir);
}

}  // namespace
}  // namespace piv_test
