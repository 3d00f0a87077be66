// SecureBytes and the PIN helpers leave no secret in freed memory. This program replaces
// the global allocation functions (malloc/free underneath, so sanitizers still see matching
// pairs) to look at every block as it is freed.
#include "qzfido2/secure_bytes.hpp"
#include "qzfido2/ctap2/pin.hpp"

#include <malloc.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

/// What the allocator hook looks for in each freed block (empty: nothing).
std::span<const uint8_t> needle;
/// Freed blocks that still held the needle.
int leaks = 0;

void inspect(void* p) noexcept {
    if (!p || needle.empty()) return;
    const size_t n = malloc_usable_size(p);
    if (memmem(p, n, needle.data(), needle.size())) ++leaks;
}

void* allocate(size_t n) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

/// Counts the freed blocks holding `secret` while `f` runs.
template <class F>
int freed_copies(std::span<const uint8_t> secret, F&& f) {
    leaks = 0;
    needle = secret;
    f();
    needle = {};
    return leaks;
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { inspect(p), std::free(p); }
void operator delete[](void* p) noexcept { inspect(p), std::free(p); }
void operator delete(void* p, size_t) noexcept { inspect(p), std::free(p); }
void operator delete[](void* p, size_t) noexcept { inspect(p), std::free(p); }

using qzfido2::SecureBytes;

TEST(SecureBytes, WipesEveryBufferItGivesUp) {
    static constexpr std::array<uint8_t, 6> secret{0x5E, 0xC2, 0xE7, 0x00, 0xAB, 0xCD};
    const struct {
        const char* name;
        void (*op)();
    } cases[] = {
        {"destroyed", [] { SecureBytes s(secret); }},
        {"cleared",
         [] {
             SecureBytes s(secret);
             s.clear();
             EXPECT_TRUE(s.empty());
         }},
        {"copy assigned over",
         [] {
             SecureBytes s(secret);
             const SecureBytes other{1, 2, 3};
             s = other;
             EXPECT_EQ(s, other);
         }},
        {"move assigned over",
         [] {
             SecureBytes s(secret);
             s = SecureBytes{1, 2, 3};
         }},
        {"copied, both destroyed",
         [] {
             SecureBytes s(secret);
             SecureBytes copy = s;
             EXPECT_EQ(copy, s);
         }},
        {"moved from",
         [] {
             SecureBytes s(secret);
             SecureBytes moved = std::move(s);
             EXPECT_EQ(moved, std::span<const uint8_t>(secret));
         }},
    };
    for (const auto& c : cases) EXPECT_EQ(freed_copies(secret, c.op), 0) << c.name;
}

TEST(SecureBytes, ShrinksInPlaceAndServesAsASpan) {
    SecureBytes s{1, 2, 3, 4, 5};
    const uint8_t* before = s.data();
    s.shrink_to(2);
    EXPECT_EQ(s.data(), before) << "no reallocation";
    EXPECT_EQ(s.size(), 2u);
    EXPECT_EQ(before[2] | before[3] | before[4], 0) << "the tail is wiped";
    const std::span<const uint8_t> view = s;  // what token-taking code receives
    EXPECT_EQ(view.size(), 2u);
    EXPECT_EQ(view[1], 2);
    EXPECT_EQ(SecureBytes::from_text("1234"), (std::vector<uint8_t>{'1', '2', '3', '4'}));
    EXPECT_FALSE(SecureBytes{1} == SecureBytes({1, 0}));
    EXPECT_EQ(SecureBytes(3), (std::vector<uint8_t>{0, 0, 0}));
}

TEST(SecureBytes, PinPaddingAndHashingLeaveNoCopyBehind) {
    // Long enough to live outside the string's own storage, short enough to need padding.
    const std::string pin = "pin-7391-secret-digits";
    const std::span<const uint8_t> pin_bytes(reinterpret_cast<const uint8_t*>(pin.data()),
                                             pin.size());
    EXPECT_EQ(freed_copies(pin_bytes,
                           [&] {
                               const SecureBytes padded = qzfido2::ctap2::pad_pin(pin);
                               EXPECT_EQ(padded.size(), 64u);
                           }),
              0)
        << "padding";
    const SecureBytes hash = qzfido2::ctap2::pin_hash(pin);
    const std::vector<uint8_t> hash_copy(hash.begin(), hash.end());
    EXPECT_EQ(freed_copies(hash_copy, [&] { qzfido2::ctap2::pin_hash(pin); }), 0) << "hashing";
}
