// Key material never reaches the heap's free lists: while a check is armed, every block
// handed back through operator delete is searched for slices of a key (its bytes and
// their hexadecimal text). Covers the key file reader, the key import path (import
// data and the chained APDU texts), the PIN commands and the management key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include "card.hpp"
#include "tests/support/freed_blocks.hpp"

namespace piv_test {
namespace {

namespace fs = std::filesystem;

/// A channel that keeps nothing of what it is sent (unlike the test cards).
class QuietCard : public qorvan::ApduChannel {
public:
    std::pair<Bytes, std::uint32_t> sendApdu(const std::string&) override {
        ++sent;
        return {{}, 0x9000};
    }
    bool close() override { return true; }
    int sent = 0;
};

/// A card that keeps nothing and answers the management-key authentication for `key`.
class QuietAuthCard : public qorvan::ApduChannel {
public:
    explicit QuietAuthCard(const Bytes& key) : key_(key) {}
    std::pair<Bytes, std::uint32_t> sendApdu(const std::string& text) override {
        ++sent;
        if (text.substr(2, 2) != "87") return {{}, 0x9000};
        const bool witness = text.find("7C028000") != std::string::npos;
        // The witness is fixed; the challenge is the last 8 bytes of the request.
        const Bytes plain =
            witness ? Bytes{1, 2, 3, 4, 5, 6, 7, 8} : hex(text.substr(text.size() - 16));
        Bytes answer{0x7C, 0x0A, std::uint8_t(witness ? 0x80 : 0x82), 0x08};
        const Bytes cipher = piv::tdes_ecb(key_, plain, true);
        answer.insert(answer.end(), cipher.begin(), cipher.end());
        return {answer, 0x9000};
    }
    bool close() override { return true; }
    int sent = 0;

private:
    const Bytes& key_;
};

std::string pem_text(EVP_PKEY* key) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
}

TEST(PivWipe, KeyFileTextIsWipedWhenFreed) {
    qorvan::PKey key = piv::dummy_key(piv::RSA2048);
    const std::string pem = pem_text(key.get());
    const fs::path path = fs::temp_directory_path() / ("piv_wipe_" + std::to_string(::getpid()));
    std::ofstream(path, std::ios::binary) << pem;
    const std::vector<std::string> patterns{pem.substr(pem.size() / 2, 32)};
    int hits = 0;
    {
        qz::testing::FreedBlockWatch armed(patterns);
        {
            qorvan::SecretBytes data = qorvan::read_key_file(path.string(), piv::kMaxInputFile);
            ASSERT_EQ(data.size(), pem.size());
            qorvan::SecretBytes copy = data;  // copies are wiped as well
            copy.push_back(0);                // and so is the buffer left behind by growth
        }
        hits = armed.hits();
    }
    fs::remove(path);
    EXPECT_EQ(hits, 0) << "the key file's text was freed unwiped";
}

TEST(PivWipe, ImportDataAndApdusAreWipedWhenFreed) {
    qorvan::PKey key = piv::dummy_key(piv::RSA2048);
    BIGNUM* p = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, &p), 1);
    Bytes prime(static_cast<std::size_t>(BN_num_bytes(p)));
    BN_bn2bin(p, prime.data());
    BN_clear_free(p);
    const Bytes slice(prime.begin() + 16, prime.begin() + 48);
    const std::vector<std::string> patterns{std::string(slice.begin(), slice.end()), hex(slice)};
    const std::vector<qorvan::SecretBytes> numbers(5, prime);
    int hits = 0;
    {
        qz::testing::FreedBlockWatch armed(patterns);
        {
            qorvan::SecretBytes data = piv::import_key_data(piv::RSA2048, numbers, 0, 0);
            QuietCard card;
            piv::Session s(
                card, [](const qorvan::Record&) {}, [](const std::string&) { return ""; });
            s.send_cmd(piv::IMPORT_KEY, piv::RSA2048, 0x9A, data);
            EXPECT_EQ(card.sent, 3);
        }
        hits = armed.hits();
    }
    EXPECT_EQ(hits, 0) << "import data or its APDU text was freed unwiped";
}

TEST(PivWipe, PinsAndTheirApdusAreWipedWhenFreed) {
    // Eight digits: packed, a PIN is its own bytes. Short strings never reach the heap.
    const std::string pin = "87654321", puk = "24681357", fresh = "13572468";
    std::vector<std::string> patterns;
    for (const std::string& p : {pin, puk, fresh}) {
        patterns.push_back(p);
        patterns.push_back(hex(Bytes(p.begin(), p.end())));
    }
    int hits = 0;
    {
        qz::testing::FreedBlockWatch armed(patterns);
        {
            QuietCard card;
            piv::Session s(
                card, [](const qorvan::Record&) {}, [](const std::string&) { return ""; });
            EXPECT_TRUE(s.verify_pin(pin));
            piv::change_pin(s, pin, fresh);
            piv::change_puk(s, puk, fresh);
            EXPECT_EQ(card.sent, 3);
        }
        hits = armed.hits();
    }
    EXPECT_EQ(hits, 0) << "a PIN or its APDU text was freed unwiped";
}

TEST(PivWipe, ManagementKeysAreWipedWhenFreed) {
    const Bytes old_key(24, 0x5A),
        new_key = hex("A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8C1C2C3C4C5C6C7C8");
    std::vector<std::string> patterns;
    for (const Bytes& k : {old_key, new_key}) {
        patterns.emplace_back(k.begin(), k.begin() + 16);
        patterns.push_back(hex(Bytes(k.begin(), k.begin() + 16)));
    }
    int hits = 0;
    {
        qz::testing::FreedBlockWatch armed(patterns);
        {
            QuietAuthCard card(old_key);
            piv::Session s(
                card, [](const qorvan::Record&) {}, [](const std::string&) { return ""; });
            const qorvan::Record rec =
                piv::change_management_key(s, {std::string("87654321"), old_key}, new_key);
            EXPECT_EQ(card.sent, 4);  // VERIFY, witness, challenge, SET MANAGEMENT KEY
            EXPECT_EQ(rec.size(), 1u);
        }
        hits = armed.hits();
    }
    EXPECT_EQ(hits, 0) << "a management key or its APDU text was freed unwiped";
}

}  // namespace
}  // namespace piv_test
