// libFuzzer target: the TPM structures of the "tpm" format. The first byte chooses the
// structure (even: TPMS_ATTEST, odd: TPMT_PUBLIC, whose key and name are derived too).
#include <cstddef>
#include <cstdint>
#include <span>

#include "qzfido2/attestation/tpm.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qz::fuzz::seed_random(data, size);
    using namespace qzfido2::attestation;
    if (size < 1) return 0;
    const std::span<const uint8_t> body(data + 1, size - 1);
    try {
        if (data[0] % 2 == 0) {
            TpmAttestationFormat::parse(body);
        } else {
            const auto area = TpmPublicFormat::parse(body);
            area.name();
            area.public_key();
        }
    }
    QZ_FUZZ_REFUSED
    return 0;
}
