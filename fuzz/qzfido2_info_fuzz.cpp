// libFuzzer target: authenticatorGetInfo answers as a hostile authenticator could send
// them, parsed and printed. Parse failures are expected; crashes and sanitizer reports are not.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "qzfido2/ctap2/base.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qz::fuzz::seed_random(data, size);
    try {
        auto info = qzfido2::ctap2::Info::parse(std::span<const uint8_t>(data, size));
        (void)info.to_string();
    }
    QZ_FUZZ_REFUSED
    return 0;
}
