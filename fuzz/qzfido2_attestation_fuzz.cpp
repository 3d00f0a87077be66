// libFuzzer target: a whole attestation object (CBOR) fed to the verifier as qzfido2-verify
// does: parsed, checked by its format's checker, then the returned chain checked. The
// client-data hash is fixed (32 bytes of 0x5A, as the seeds were made with).
#include <cstddef>
#include <cstdint>
#include <span>

#include "qzfido2/attestation.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qz::fuzz::seed_random(data, size);
    using namespace qzfido2;
    static const Bytes cdh(32, 0x5A);
    try {
        const auto obj = ctap2::AttestationObject::parse(std::span(data, size));
        const auto result = attestation::Attestation::for_type(obj.fmt)->verify(obj.att_statement,
                                                                                obj.auth_data, cdh);
        attestation::verify_x509_chain(result.trust_path);
    }
    QZ_FUZZ_REFUSED
    return 0;
}
