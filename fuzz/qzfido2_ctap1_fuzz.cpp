// libFuzzer target: CTAP1 answers as a hostile authenticator could send them. Byte 0 picks
// what the rest is: 0 a register answer (RegistrationData: fields, text forms, base64 round
// trip, attestation check), 1 an authenticate answer (SignatureData with its check under a
// fixed key), 2 and 3 the whole MSG answer (data and status word) to Ctap1::register_ and
// Ctap1::authenticate. Refusals are expected; crashes and sanitizer reports are not.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "qzfido2/ctap1.hpp"
#include "qzfido2/utils.hpp"
#include "fuzz_support.hpp"

namespace {

using qzfido2::Bytes;
using namespace qzfido2::ctap1;

const Bytes APP(32, 0xA1), CLIENT(32, 0xC1);
// The key the seed's authenticate answer is signed with.
const Bytes PUBLIC_KEY = qzfido2::from_hex(
    "0401ea14d054af3b56a884d92eaf27ad951d170781ccfaf7df0071e307106156d932995b2f458ca32c516d2c4"
    "079175864450269fc1ce9647dabb40b145f88b0e8");

/// Answers every request with the fuzz input.
class Answering : public qzfido2::CtapDevice {
public:
    explicit Answering(std::span<const uint8_t> answer) : answer_(answer) {}
    Bytes call(uint8_t, std::span<const uint8_t>, const qzfido2::Event*,
               const qzfido2::KeepAliveCallback&) override {
        return Bytes(answer_.begin(), answer_.end());
    }

private:
    std::span<const uint8_t> answer_;
};

void registration(std::span<const uint8_t> data) {
    const RegistrationData r(data);
    (void)r.to_string();
    if (RegistrationData::from_b64(r.b64()) != r) __builtin_trap();
    try {
        r.verify(APP, CLIENT);
    }
    QZ_FUZZ_REFUSED
}

void signature(std::span<const uint8_t> data) {
    const SignatureData s(data);
    (void)s.to_string();
    if (SignatureData::from_b64(s.b64()) != s) __builtin_trap();
    try {
        s.verify(APP, CLIENT, PUBLIC_KEY);
    }
    QZ_FUZZ_REFUSED
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qz::fuzz::seed_random(data, size);
    if (size == 0) return 0;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    try {
        switch (data[0] % 4) {
        case 0: registration(rest); break;
        case 1: signature(rest); break;
        case 2: {
            Answering dev(rest);
            registration(Ctap1(dev).register_(CLIENT, APP));
            break;
        }
        default: {
            Answering dev(rest);
            signature(Ctap1(dev).authenticate(CLIENT, APP, Bytes(64, 7)));
            break;
        }
        }
    }
    QZ_FUZZ_REFUSED
    return 0;
}
