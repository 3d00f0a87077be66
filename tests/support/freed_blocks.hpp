// Looks at every heap block as it is freed, for slices of a secret: a test that a secret
// never reaches the heap's free lists unwiped. Include this in exactly one source file of a
// test program: it replaces the global allocation functions (malloc/free underneath, so the
// sanitizers still see matching pairs).
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace qz::testing {

namespace freed_blocks_detail {

/// The slices looked for while a watch is armed (null: none).
inline std::atomic<const std::vector<std::string>*> patterns{nullptr};
/// Freed blocks that held one of them.
inline std::atomic<int> hits{0};

inline void look_at(void* p) noexcept {
    const auto* pats = patterns.load();
    if (!pats || !p) return;
    const std::size_t n = ::malloc_usable_size(p);
    for (const auto& pat : *pats)
        if (!pat.empty() && n >= pat.size() && ::memmem(p, n, pat.data(), pat.size())) ++hits;
}

inline void* allocate(std::size_t n) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace freed_blocks_detail

/// Counts, for its lifetime, the freed blocks that hold one of `patterns` (kept by
/// reference: they must outlive the watch). One watch at a time.
class FreedBlockWatch {
public:
    explicit FreedBlockWatch(const std::vector<std::string>& patterns) {
        freed_blocks_detail::hits = 0;
        freed_blocks_detail::patterns = &patterns;
    }
    ~FreedBlockWatch() { freed_blocks_detail::patterns = nullptr; }
    FreedBlockWatch(const FreedBlockWatch&) = delete;
    FreedBlockWatch& operator=(const FreedBlockWatch&) = delete;
    /// Freed blocks seen holding a pattern so far.
    int hits() const { return freed_blocks_detail::hits.load(); }
};

}  // namespace qz::testing

void* operator new(std::size_t n) { return qz::testing::freed_blocks_detail::allocate(n); }
void* operator new[](std::size_t n) { return qz::testing::freed_blocks_detail::allocate(n); }
void operator delete(void* p) noexcept {
    qz::testing::freed_blocks_detail::look_at(p);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    qz::testing::freed_blocks_detail::look_at(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    qz::testing::freed_blocks_detail::look_at(p);
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    qz::testing::freed_blocks_detail::look_at(p);
    std::free(p);
}
