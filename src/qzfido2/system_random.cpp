// The system random source, one branch per operating system.
#include "system_random.hpp"

#include <cerrno>
#include <system_error>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <bcrypt.h>
#elif defined(__linux__)
#include <sys/random.h>
#else
#include <stdlib.h>
#endif

namespace qzfido2 {

void system_random(std::span<uint8_t> out) {
#if defined(_WIN32)
    // A null algorithm handle with BCRYPT_USE_SYSTEM_PREFERRED_RNG draws from the system's
    // preferred generator; a negative NTSTATUS means failure.
    const NTSTATUS st = ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0)
        throw std::system_error(static_cast<int>(st), std::system_category(), "BCryptGenRandom");
#elif defined(__linux__)
    size_t got = 0;
    // getrandom can return fewer bytes than asked, so each call asks only for the remainder,
    // starting at out.data() + got, until all of out is filled.
    while (got < out.size()) {
        const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            // A signal interrupted the call before it returned any bytes; retrying loses nothing.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<size_t>(n);
    }
#else
    ::arc4random_buf(out.data(), out.size());
#endif
}

}  // namespace qzfido2
