// SecureBytes and the PIN helpers leave no secret in freed memory: every block is looked at
// as it is freed (tests/support/freed_blocks.hpp).
#include "qzfido2/secure_bytes.hpp"
#include "qzfido2/ctap2/bio.hpp"
#include "qzfido2/ctap2/blob.hpp"
#include "qzfido2/ctap2/config.hpp"
#include "qzfido2/ctap2/credman.hpp"
#include "qzfido2/ctap2/pin.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/qzfido2/ctap2/fake_device.hpp"
#include "tests/support/freed_blocks.hpp"

namespace {

/// Counts the freed blocks holding `secret` while `f` runs.
template <class F>
int freed_copies(std::span<const uint8_t> secret, F&& f) {
    // The whole secret, including any zero byte, becomes one pattern. The watch is created before
    // f runs and read after it, so only blocks freed during f are counted.
    const std::vector<std::string> patterns{std::string(secret.begin(), secret.end())};
    qz::testing::FreedBlockWatch watch(patterns);
    f();
    return watch.hits();
}

}  // namespace

using qzfido2::SecureBytes;

TEST(SecureBytes, WipesEveryBufferItGivesUp) {
    // The zero byte in the middle ensures the full six-byte span is matched, not a C string cut at
    // the zero.
    static constexpr std::array<uint8_t, 6> secret{0x5E, 0xC2, 0xE7, 0x00, 0xAB, 0xCD};
    // Each case is a captureless lambda stored as a function pointer. secret is static constexpr,
    // so the lambdas can use it without capturing it.
    const struct {
        const char* name;
        void (*op)();
    } cases[] = {
        {"destroyed", [] { SecureBytes s(secret); }},
        {"cleared",
         [] {
             SecureBytes s(secret);
             // The buffer must be wiped before it is released, and the object must then report
             // empty.
             s.clear();
             EXPECT_TRUE(s.empty());
         }},
        {"copy assigned over",
         [] {
             SecureBytes s(secret);
             const SecureBytes other{1, 2, 3};
             // The old secret-holding buffer must be wiped whether copy assignment reuses it or
             // frees it.
             s = other;
             EXPECT_EQ(s, other);
         }},
        {"move assigned over",
         [] {
             SecureBytes s(secret);
             // Move assignment over a secret-holding object must wipe the buffer it gives up.
             s = SecureBytes{1, 2, 3};
         }},
        {"copied, both destroyed",
         [] {
             SecureBytes s(secret);
             // The copy holds a second buffer with the secret, and both are freed when the scope
             // ends.
             SecureBytes copy = s;
             EXPECT_EQ(copy, s);
         }},
        {"moved from",
         [] {
             SecureBytes s(secret);
             // After the move only one object holds the secret, and the moved-from object must
             // leave nothing unwiped behind.
             SecureBytes moved = std::move(s);
             EXPECT_EQ(moved, std::span<const uint8_t>(secret));
         }},
    };
    // Every case must free no block that still contains the secret.
    for (const auto& c : cases) EXPECT_EQ(freed_copies(secret, c.op), 0) << c.name;
    // The watch itself sees a plain buffer freed with the secret in it.
    EXPECT_EQ(freed_copies(secret,
                           [] {
                               // Control case: a plain vector freed with the secret in it. The asm
                               // statement takes the data pointer as input and clobbers memory, so
                               // the compiler cannot drop the stores or the allocation; exactly
                               // one hit must therefore be seen.
                               auto* plain = new std::vector<uint8_t>(secret.begin(), secret.end());
                               asm volatile("" : : "g"(plain->data()) : "memory");
                               delete plain;
                           }),
              1);
}

TEST(SecureBytes, ShrinksInPlaceAndServesAsASpan) {
    SecureBytes s{1, 2, 3, 4, 5};
    // The pointer is kept to check that shrink_to works inside the same allocation.
    const uint8_t* before = s.data();
    s.shrink_to(2);
    EXPECT_EQ(s.data(), before) << "no reallocation";
    EXPECT_EQ(s.size(), 2u);
    // Reading past the new size through the old pointer stays within the block because no
    // reallocation took place, as checked above.
    EXPECT_EQ(before[2] | before[3] | before[4], 0) << "the tail is wiped";
    const std::span<const uint8_t> view = s;  // what token-taking code receives
    EXPECT_EQ(view.size(), 2u);
    EXPECT_EQ(view[1], 2);
    EXPECT_EQ(SecureBytes::from_text("1234"), (std::vector<uint8_t>{'1', '2', '3', '4'}));
    // Equality also compares length, so a trailing zero byte makes the two values differ.
    EXPECT_FALSE(SecureBytes{1} == SecureBytes({1, 0}));
    // The parenthesized form builds three zero bytes, not a single byte of value 3.
    EXPECT_EQ(SecureBytes(3), (std::vector<uint8_t>{0, 0, 0}));
}

TEST(SecureBytes, PinPaddingAndHashingLeaveNoCopyBehind) {
    // Long enough to live outside the string's own storage, short enough to need padding.
    const std::string pin = "pin-7391-secret-digits";
    // The PIN's characters viewed as bytes form the pattern. The string itself is freed only after
    // the watch ends.
    const std::span<const uint8_t> pin_bytes(reinterpret_cast<const uint8_t*>(pin.data()),
                                             pin.size());
    EXPECT_EQ(freed_copies(pin_bytes,
                           [&] {
                               // Any temporary that held the PIN while it was padded to 64 bytes
                               // must be wiped before it is freed.
                               const SecureBytes padded = qzfido2::ctap2::pad_pin(pin);
                               EXPECT_EQ(padded.size(), 64u);
                           }),
              0)
        << "padding";
    // The hash is made outside the watch and copied into a plain vector that outlives the watch,
    // so the copy can serve as the pattern. The second hash inside the watch is a temporary that
    // is destroyed there and must be wiped.
    const SecureBytes hash = qzfido2::ctap2::pin_hash(pin);
    const std::vector<uint8_t> hash_copy(hash.begin(), hash.end());
    EXPECT_EQ(freed_copies(hash_copy, [&] { qzfido2::ctap2::pin_hash(pin); }), 0) << "hashing";
}

TEST(SecureBytes, TokenHoldersLeaveNoCopyWhenTheirConstructorFails) {
    using namespace qzfido2;
    using cbor::Value;
    static constexpr std::array<uint8_t, 32> token{0x7A, 0x0C, 0xE2, 0x11, 0x5B, 0x93, 0x4F, 0xD8,
                                                   0x26, 0xA1, 0x6E, 0x0D, 0xC4, 0x37, 0x88, 0xF1,
                                                   0x19, 0x52, 0xBE, 0x6A, 0x03, 0xDD, 0x7C, 0x45,
                                                   0x90, 0x2F, 0xE6, 0x1B, 0xA8, 0x64, 0xCF, 0x3E};
    // getInfo (FIDO_2_1) with the options given and maxMsgSize 1024.
    const auto info = [](cbor::Map options) {
        // A leading 0x00 status byte precedes the CBOR body of the reply.
        Bytes out{0x00};
        // Keys 1, 3, 4 and 5 carry the versions, sixteen zero bytes, the options and the maximum
        // message size.
        cbor::encode_to(Value(cbor::Map{{1, cbor::Array{"FIDO_2_1"}},
                                        {3, Bytes(16, 0)},
                                        {4, std::move(options)},
                                        {5, 1024}}),
                        out);
        return out;
    };
    // Each case gives a constructor that must fail, either from its getInfo options or from a
    // one-byte nonzero-status reply to its follow-up query.
    const struct {
        const char* name;
        std::vector<Bytes> answers;  ///< getInfo, then what the constructor asks
        void (*make)(ctap2::Ctap2&);
    } cases[] = {
        {"credential management without a protocol",
         {info({{"credMgmt", true}})},
         [](ctap2::Ctap2& c) { ctap2::CredentialManagement(c, nullptr, token); }},
        {"fingerprint enrollment whose modality query fails",
         {info({{"bioEnroll", true}}), Bytes{0x01}},
         [](ctap2::Ctap2& c) { ctap2::FPBioEnrollment(c, nullptr, token); }},
        {"configuration unsupported",
         {info({})},
         [](ctap2::Ctap2& c) { ctap2::Config(c, nullptr, token); }},
        {"large blobs without their maximum",
         {info({{"largeBlobs", true}})},
         [](ctap2::Ctap2& c) { ctap2::LargeBlobs(c, nullptr, token); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(freed_copies(token,
                               [&] {
                                   // A fresh device per case serves the queued answers in order.
                                   test::FakeDevice dev;
                                   for (const auto& a : c.answers) dev.answers.push_back(a);
                                   // Ctap2 is built inside the watch, so its allocations are
                                   // watched too.
                                   ctap2::Ctap2 ctap(dev);
                                   // Each constructor must throw, and the token it received must
                                   // not be left in any unwiped freed block as the exception
                                   // unwinds.
                                   EXPECT_ANY_THROW(c.make(ctap)) << c.name;
                               }),
                  0)
            << c.name;
    }
}
