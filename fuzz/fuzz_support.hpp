// Shared by every fuzz target (one translation unit each, so the definitions below are
// made once per target):
// - `expect<Errors...>(f)`: runs `f` and lets through only the errors an API documents for
//   bad input; anything else (std::out_of_range from .at(), std::length_error,
//   std::bad_optional_access, std::bad_variant_access, std::bad_alloc...) escapes, ends the
//   run and is saved as a finding;
// - `seed_random(data, size)`: every random source of the process (OpenSSL's RAND_bytes and
//   RAND_priv_bytes, so key generation and signature nonces too, and getrandom(2)) becomes
//   one deterministic stream drawn from the input, so a saved input replays what it did.
#pragma once

#include <openssl/rand.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace qz::fuzz {

/// The plain errors with a message that the libraries raise for bad outside bytes
/// (CtapError, CborError, InvalidAttestation, the sim's StateError... are runtime_errors).
struct BadInput {
    template <class F>
    static void run(F& f) {
        try {
            f();
        } catch (const std::runtime_error&) {
        } catch (const std::invalid_argument&) {}
    }
};

namespace detail {
template <class F>
void expect_all(F& f) {
    f();
}
template <class E, class... Rest, class F>
void expect_all(F& f) {
    try {
        expect_all<Rest...>(f);
    } catch (const E&) {}
}
}  // namespace detail

/// Runs `f`; an error of one of the types `Errors` is a refusal of the input and is
/// ignored, any other error escapes (a finding).
template <class... Errors, class F>
void expect(F&& f) {
    detail::expect_all<Errors...>(f);
}

/// The catch clauses of a refusal, for `try { ... } QZ_FUZZ_REFUSED`: the documented errors
/// for bad input only (as `BadInput`).
#define QZ_FUZZ_REFUSED                                                                            \
    catch (const std::runtime_error&) {                                                            \
    }                                                                                              \
    catch (const std::invalid_argument&) {                                                         \
    }

/// Runs `f`, letting through only `BadInput`'s documented errors.
template <class F>
void refused_ok(F&& f) {
    BadInput::run(f);
}

namespace detail {
/// splitmix64 state of the deterministic random stream.
inline std::uint64_t& random_state() {
    static std::uint64_t state = 0x5eed;
    return state;
}
inline void random_fill(void* out, std::size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n) {
        std::uint64_t z = (random_state() += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        const std::size_t k = n < 8 ? n : 8;
        std::memcpy(p, &z, k);
        p += k;
        n -= k;
    }
}
inline int rand_bytes(unsigned char* buf, int num) {
    if (num > 0) random_fill(buf, static_cast<std::size_t>(num));
    return 1;
}
inline int rand_status() { return 1; }
}  // namespace detail

/// Restarts the process's random stream from `data` (FNV-1a of the input); installs the
/// deterministic OpenSSL random method on first use.
inline void seed_random(const std::uint8_t* data, std::size_t size) {
    static const RAND_METHOD method = {nullptr, detail::rand_bytes, nullptr,
                                       nullptr, detail::rand_bytes, detail::rand_status};
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    static const bool installed = RAND_set_rand_method(&method) == 1;
#pragma clang diagnostic pop
    if (!installed) __builtin_trap();
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ULL;
    detail::random_state() = h;
}

}  // namespace qz::fuzz

/// getrandom(2) of this process (the CTAPHID INIT nonce, the sim's file names) draws from
/// the same deterministic stream; the executable's definition wins over the C library's.
extern "C" ssize_t getrandom(void* buf, std::size_t n, unsigned int) {
    qz::fuzz::detail::random_fill(buf, n);
    return static_cast<ssize_t>(n);
}
