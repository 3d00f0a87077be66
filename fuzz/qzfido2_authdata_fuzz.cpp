// libFuzzer target: authenticator data and the answers that carry it, as a hostile
// authenticator could send them. Parse failures are expected; crashes, sanitizer reports
// and runaway allocations are not.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "qzfido2/ctap2/base.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qz::fuzz::seed_random(data, size);
    std::span<const uint8_t> input(data, size);
    using namespace qzfido2::ctap2;
    try {
        auto ad = AuthenticatorData::parse(input);
        (void)ad.to_string();
    }
    QZ_FUZZ_REFUSED
    try {
        auto att = AttestationObject::parse(input);
        (void)att.with_string_keys();
    }
    QZ_FUZZ_REFUSED
    try {
        (void)AssertionResponse::parse(input).to_string();
    }
    QZ_FUZZ_REFUSED
    return 0;
}
