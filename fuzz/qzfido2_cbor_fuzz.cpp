// libFuzzer target: CBOR decoding of hostile authenticator answers. Whatever decodes must
// re-encode canonically and survive another decode/encode unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qzfido2/cbor.hpp"
#include "fuzz_support.hpp"

using namespace qzfido2::cbor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qz::fuzz::seed_random(data, size);
    const std::span<const uint8_t> in(data, size);
    try {
        const Decoded d = decode_from(in);
        if (d.rest.size() >= size) std::abort();  // an item always consumes input
        const qzfido2::Bytes once = encode(d.value);
        const qzfido2::Bytes twice = encode(decode(once));
        if (once != twice) std::abort();  // canonical form must be a fixed point
        (void)d.value.to_string();
    } catch (const CborError&) {}
    try {
        (void)decode(in);
    } catch (const CborError&) {}
    return 0;
}
