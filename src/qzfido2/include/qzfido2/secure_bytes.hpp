// A byte container for secrets (PINs, PIN hashes, padded PINs, PIN/UV auth tokens, shared
// secrets): it wipes its bytes when it is cleared, assigned over or destroyed, and never
// grows in place, so no copy of a secret is left behind in freed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace qzfido2 {

/// Owns exactly size() bytes, allocated once. Copying allocates a new exact buffer and
/// wipes the buffer it replaces; shrinking wipes the tail. A contiguous range (pointer
/// iterators, data(), size()), so `std::span<const uint8_t>` is built from it directly.
class SecureBytes {
public:
    using value_type = uint8_t;
    using size_type = size_t;
    using iterator = uint8_t*;
    using const_iterator = const uint8_t*;

    SecureBytes() noexcept = default;
    /// `n` zero bytes.
    explicit SecureBytes(size_t n);
    /// A copy of `bytes`.
    explicit SecureBytes(std::span<const uint8_t> bytes);
    /// A copy of the bytes of `text` (e.g. a PIN's UTF-8 bytes).
    static SecureBytes from_text(std::string_view text);
    SecureBytes(std::initializer_list<uint8_t> bytes);
    SecureBytes(const SecureBytes& other);
    SecureBytes(SecureBytes&& other) noexcept;
    SecureBytes& operator=(const SecureBytes& other);
    SecureBytes& operator=(SecureBytes&& other) noexcept;
    ~SecureBytes();

    /// Wipes and frees the bytes; empty afterwards.
    void clear() noexcept;
    /// Keeps the first `n` bytes (n <= size()), wiping the rest; no reallocation.
    void shrink_to(size_t n) noexcept;

    uint8_t* data() noexcept { return data_; }
    const uint8_t* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    uint8_t* begin() noexcept { return data_; }
    uint8_t* end() noexcept { return data_ + size_; }
    const uint8_t* begin() const noexcept { return data_; }
    const uint8_t* end() const noexcept { return data_ + size_; }
    uint8_t& operator[](size_t i) noexcept { return data_[i]; }
    uint8_t operator[](size_t i) const noexcept { return data_[i]; }
    /// The bytes as a read-only view.
    std::span<const uint8_t> span() const noexcept { return {data_, size_}; }

    /// Same length and bytes (compared in constant time).
    friend bool operator==(const SecureBytes& a, std::span<const uint8_t> b) noexcept;
    friend bool operator==(const SecureBytes& a, const SecureBytes& b) noexcept {
        return a == b.span();
    }

private:
    uint8_t* data_ = nullptr;  ///< exactly size_ bytes, or null
    size_t size_ = 0;          ///< bytes held
};

}  // namespace qzfido2
