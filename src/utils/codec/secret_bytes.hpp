// The one home of secrets (PINs, PIN/UV auth tokens, management keys, key files, key
// import data, OTP seeds, passwords): SecretBytes and SecretText keep them in storage that
// is overwritten before it goes back to the heap, copies and growth included; wipe() is
// the one way to overwrite memory the code does not own (a buffer handed back by OpenSSL,
// libxml2 or X11, a fixed C record of the seed library, a stack answer buffer).
#pragma once

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorvan {

/// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
inline void wipe(void* data, std::size_t size) noexcept {
    if (data && size) ::explicit_bzero(data, size);
}

/// std::allocator that wipes what it frees.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

/// A byte vector whose storage is wiped when freed. Made from plain bytes on purpose only
/// (the source stays the caller's to wipe); never turns back into plain bytes by itself.
class SecretBytes : public std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> {
public:
    using Base = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
    using Base::Base;
    SecretBytes() = default;
    /// A copy of `plain` (tests and public data).
    SecretBytes(const std::vector<std::uint8_t>& plain) : Base(plain.begin(), plain.end()) {}
    /// A copy of `bytes`.
    explicit SecretBytes(std::span<const std::uint8_t> bytes) : Base(bytes.begin(), bytes.end()) {}

    /// Same bytes as `plain`.
    friend bool operator==(const SecretBytes& a, const std::vector<std::uint8_t>& plain) {
        return std::equal(a.begin(), a.end(), plain.begin(), plain.end());
    }
};

/// Text that may hold a secret (a PIN, a password, an otpauth secret), NUL-terminated in
/// wiping storage. Not a std::string on purpose: a short string keeps its characters in
/// the object itself (the small-string buffer), which no allocator sees and which a move
/// or a growth leaves behind unwiped; a vector always keeps them on the heap.
class SecretText {
public:
    SecretText() = default;
    /// A copy of `text` (the source stays the caller's to wipe).
    SecretText(std::string_view text) { append(text); }
    SecretText(const std::string& text) : SecretText(std::string_view(text)) {}
    SecretText(const char* text) : SecretText(std::string_view(text)) {}

    /// The NUL-terminated text ("" when empty).
    const char* c_str() const { return chars_.empty() ? "" : chars_.data(); }
    std::string_view view() const { return {c_str(), size()}; }
    std::size_t size() const { return chars_.empty() ? 0 : chars_.size() - 1; }
    bool empty() const { return size() == 0; }
    char* data() { return chars_.empty() ? nullptr : chars_.data(); }
    char* begin() { return data(); }
    char* end() { return data() + size(); }

    void append(std::string_view text) {
        if (text.empty()) return;
        if (!chars_.empty()) chars_.pop_back();
        chars_.insert(chars_.end(), text.begin(), text.end());
        chars_.push_back('\0');
    }
    void push_back(char c) { append(std::string_view(&c, 1)); }
    /// Room for `n` characters without growing (growth copies, then wipes, the old storage).
    void reserve(std::size_t n) { chars_.reserve(n + 1); }
    /// Empties the text (its bytes are wiped when the storage goes).
    void clear() { chars_.clear(); }

    friend bool operator==(const SecretText& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const SecretText& a, const SecretText& b) {
        return a.view() == b.view();
    }

private:
    std::vector<char, WipingAllocator<char>> chars_;  ///< the text and its NUL; empty when empty
};

}  // namespace qorvan
