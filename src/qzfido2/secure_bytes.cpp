// SecureBytes: exact allocations, wiped with OPENSSL_cleanse before they are freed.
#include "qzfido2/secure_bytes.hpp"

#include <cstring>
#include <utility>

#include <openssl/crypto.h>

namespace qzfido2 {

// The value-initialising new[]() zeroes all n bytes, and n == 0 allocates nothing and keeps data_
// null, which clear() and operator== rely on.
SecureBytes::SecureBytes(size_t n) : data_(n ? new uint8_t[n]() : nullptr), size_(n) {}

SecureBytes::SecureBytes(std::span<const uint8_t> bytes) : SecureBytes(bytes.size()) {
    if (size_) std::memcpy(data_, bytes.data(), size_);
}

SecureBytes SecureBytes::from_text(std::string_view text) {
    return SecureBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

SecureBytes::SecureBytes(std::initializer_list<uint8_t> bytes)
    : SecureBytes(std::span<const uint8_t>(bytes.begin(), bytes.size())) {}

SecureBytes::SecureBytes(const SecureBytes& other) : SecureBytes(other.span()) {}

// Leaves other null and zero-sized, so its destructor and clear() wipe and free nothing that now
// belongs to this object.
SecureBytes::SecureBytes(SecureBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecureBytes& SecureBytes::operator=(const SecureBytes& other) {
    if (this != &other) {
        SecureBytes copy(other);  // the new buffer first: a failed allocation leaves this intact
        *this = std::move(copy);
    }
    return *this;
}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
    if (this != &other) {
        // The old buffer is wiped and freed before other's is taken, so the replaced secret is not
        // left behind in freed memory.
        clear();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SecureBytes::~SecureBytes() { clear(); }

void SecureBytes::clear() noexcept {
    if (data_) {
        OPENSSL_cleanse(data_, size_);
        delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
}

// Capacity is not tracked: for 32 bytes shrunk to 16, bytes 16 to 31 are wiped now, and clear()
// later wipes the first 16 and deletes the whole 32-byte allocation.
void SecureBytes::shrink_to(size_t n) noexcept {
    if (n >= size_) return;
    OPENSSL_cleanse(data_ + n, size_ - n);
    size_ = n;
}

// Lengths are compared first, so only the length can show in timing; CRYPTO_memcmp's time does not
// depend on where bytes differ, and empty inputs skip it since data() may be null.
bool operator==(const SecureBytes& a, std::span<const uint8_t> b) noexcept {
    return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace qzfido2
