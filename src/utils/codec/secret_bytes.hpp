// Bytes that may hold secrets (key files, key import data): every buffer they ever
// occupy is overwritten before it is given back to the heap, copies and growth included.
#pragma once

#include <string.h>  // explicit_bzero

#include <cstdint>
#include <memory>
#include <vector>

namespace qorvan {

/// std::allocator that wipes what it frees.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        ::explicit_bzero(p, n * sizeof(T));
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
};

}  // namespace qorvan
