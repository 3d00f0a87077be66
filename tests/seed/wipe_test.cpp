// A decoded OTP secret never reaches the heap's free lists: while a check is armed, every
// block handed back through operator delete is searched for a slice of the secret.
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pskc.hpp"

namespace {

/// The slice looked for while armed.
std::atomic<const std::string*> g_pattern{nullptr};
std::atomic<int> g_hits{0};

void look_at(void* p) {
    const std::string* pattern = g_pattern.load();
    if (!pattern || !p) return;
    const std::size_t n = ::malloc_usable_size(p);
    if (n >= pattern->size() && ::memmem(p, n, pattern->data(), pattern->size())) ++g_hits;
}

}  // namespace

void operator delete(void* p) noexcept {
    look_at(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    look_at(p);
    std::free(p);
}

namespace {

TEST(PskcWipe, PlainSecretIsWipedWhenFreed) {
    // 64 bytes (the most a record holds): decoding base64 grows its buffer several times.
    std::string secret(MAX_TOKENKEY_SIZE, '\0');
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = char(0x80 + i);
    std::string b64(4 * ((secret.size() + 2) / 3), '\0');
    b64.resize(std::size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                           reinterpret_cast<const unsigned char*>(secret.data()),
                                           int(secret.size()))));
    const std::string xml =
        "<KeyContainer xmlns=\"urn:ietf:params:xml:ns:keyprov:pskc\"><KeyPackage>"
        "<Key Algorithm=\"urn:ietf:params:xml:ns:keyprov:pskc:hotp\"><Data><Secret><PlainValue>" +
        b64 + "</PlainValue></Secret></Data></Key></KeyPackage></KeyContainer>";
    // Decoded while the container is read (into the records' secret arena), copied out
    // when the record is decoded.
    const std::string pattern = secret.substr(0, 16);  // in every buffer the decoding grows
    std::uint8_t key[MAX_TOKENKEY_SIZE];
    std::uint32_t len = 0;
    g_hits = 0;
    g_pattern = &pattern;
    int rc = qzauthng::ERR_RECORD;
    {
        qzauthng::Container c;
        ASSERT_EQ(qzauthng::parse_container(xml.data(), xml.size(), nullptr, nullptr, c),
                  qzauthng::OK);
        ASSERT_EQ(c.records.size(), 1u);
        rc = qzauthng::decode_secret(c, c.records[0], key, len);
    }
    g_pattern = nullptr;
    ASSERT_EQ(rc, qzauthng::OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), len), secret);
    EXPECT_EQ(g_hits.load(), 0) << "the decoded secret was freed unwiped";
}

}  // namespace
