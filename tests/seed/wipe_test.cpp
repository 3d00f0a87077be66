// A decoded OTP secret never reaches the heap's free lists: while a check is armed, every
// block handed back through operator delete is searched for a slice of the secret.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "pskc.hpp"
#include "tests/support/freed_blocks.hpp"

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
    const std::vector<std::string> patterns{secret.substr(0, 16)};  // in every grown buffer
    std::uint8_t key[MAX_TOKENKEY_SIZE];
    std::uint32_t len = 0;
    int rc = qzauthng::ERR_RECORD;
    int hits = 0;
    {
        qz::testing::FreedBlockWatch watch(patterns);
        {
            qzauthng::Container c;
            ASSERT_EQ(qzauthng::parse_container(xml.data(), xml.size(), nullptr, nullptr, c),
                      qzauthng::OK);
            ASSERT_EQ(c.records.size(), 1u);
            rc = qzauthng::decode_secret(c, c.records[0], key, len);
        }  // the container's buffers are freed here, still watched
        hits = watch.hits();
    }
    ASSERT_EQ(rc, qzauthng::OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), len), secret);
    EXPECT_EQ(hits, 0) << "the decoded secret was freed unwiped";
}

}  // namespace
