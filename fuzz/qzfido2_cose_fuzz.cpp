// libFuzzer target: COSE keys decoded from hostile CBOR, built into OpenSSL keys and used to
// verify a fixed signature. Failures are expected; crashes and sanitizer reports are not.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "qzfido2/cose.hpp"
#include "fuzz_support.hpp"

using namespace qzfido2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qz::fuzz::seed_random(data, size);
    const std::span<const uint8_t> in(data, size);
    try {
        const cbor::Decoded d = cbor::decode_from(in);
        auto key = cose::CoseKey::parse(d.value);
        (void)cbor::encode(key->to_cbor());
        key->verify(in, d.rest);  // the bytes after the key serve as the signature
    }
    QZ_FUZZ_REFUSED
    if (size == 65) {
        try {
            cose::ES256::from_ctap1(in)->verify(in.first(1), in.last(64));
        }
        QZ_FUZZ_REFUSED
    }
    return 0;
}
