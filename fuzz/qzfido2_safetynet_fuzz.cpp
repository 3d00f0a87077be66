// libFuzzer target: the android-safetynet token. Input: a 16-bit big-endian length, that many
// bytes of authenticator data, a 32-byte client-data hash, then the compact JWS.
#include <cstddef>
#include <cstdint>
#include <span>

#include "qzfido2/attestation/android.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qz::fuzz::seed_random(data, size);
    using namespace qzfido2;
    const std::span<const uint8_t> in(data, size);
    if (in.size() < 2) return 0;
    const size_t auth_len = size_t{in[0]} << 8 | in[1];
    if (in.size() < 2 + auth_len + 32) return 0;
    try {
        const auto auth_data = ctap2::AuthenticatorData::parse(in.subspan(2, auth_len));
        const auto cdh = in.subspan(2 + auth_len, 32);
        const cbor::Value statement(
            cbor::Map{{"ver", "1"}, {"response", in.subspan(2 + auth_len + 32)}});
        for (bool rooted : {false, true})
            attestation::AndroidSafetynetAttestation(rooted).verify(statement, auth_data, cdh);
    }
    QZ_FUZZ_REFUSED
    return 0;
}
