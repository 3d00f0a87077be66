// libFuzzer target: ClientPin reading hostile authenticatorClientPIN answers (retry
// counters, key agreement keys, encrypted tokens, status codes). The first byte picks the
// operation; the rest is the authenticator's answer (status byte + CBOR). The SELECT and
// getInfo are answered correctly, and where the operation needs a key agreement first, a valid P-256
// key is answered before the fuzzed answer.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "qzfido2/cbor.hpp"
#include "qzfido2/ctap.hpp"
#include "qzfido2/ctap2/base.hpp"
#include "qzfido2/ctap2/pin.hpp"
#include "fuzz_support.hpp"

using namespace qzfido2;
namespace cbor = qzfido2::cbor;

namespace {

Bytes with_status(const cbor::Value& v) {
    Bytes out{0x00};
    cbor::encode_to(v, out);
    return out;
}

/// getInfo: clientPin set, tokens with permissions, protocols two and one.
Bytes info_answer() {
    return with_status(cbor::Map{
        {cbor::Value(1),
         cbor::Value(cbor::Array{cbor::Value("FIDO_2_0"), cbor::Value("FIDO_2_1")})},
        {cbor::Value(3), cbor::Value(Bytes(16, 0))},
        {cbor::Value(4),
         cbor::Value(cbor::Map{{cbor::Value("clientPin"), cbor::Value(true)},
                               {cbor::Value("pinUvAuthToken"), cbor::Value(true)}})},
        {cbor::Value(6), cbor::Value(cbor::Array{cbor::Value(2), cbor::Value(1)})},
    });
}

/// A keyAgreement answer with a valid P-256 point: the curve's generator (the same in every
/// run, so a saved input replays).
const Bytes& key_agreement_answer() {
    static const Bytes answer = [] {
        const Bytes x = {0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6,
                         0xE5, 0x63, 0xA4, 0x40, 0xF2, 0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB,
                         0x33, 0xA0, 0xF4, 0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96};
        const Bytes y = {0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A, 0x7F, 0x9B, 0x8E, 0xE7, 0xEB,
                         0x4A, 0x7C, 0x0F, 0x9E, 0x16, 0x2B, 0xCE, 0x33, 0x57, 0x6B, 0x31,
                         0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5};
        cbor::Map cose{{cbor::Value(1), cbor::Value(2)},
                       {cbor::Value(3), cbor::Value::negative(24)},
                       {cbor::Value::negative(0), cbor::Value(1)},
                       {cbor::Value::negative(1), cbor::Value(x)},
                       {cbor::Value::negative(2), cbor::Value(y)}};
        return with_status(cbor::Map{{cbor::Value(1), cbor::Value(std::move(cose))}});
    }();
    return answer;
}

/// Answers the SELECT and getInfo, then (optionally) a good key agreement, then the fuzzed
/// bytes for every further request.
class FuzzDevice : public CtapDevice {
public:
    FuzzDevice(std::span<const uint8_t> answer, bool agree_first)
        : answer_(answer), agree_first_(agree_first) {}
    Bytes call(uint8_t cmd, std::span<const uint8_t> data, const Event*,
               const KeepAliveCallback&) override {
        if (cmd == 0x03) return {0x90, 0x00};  // the SELECT before getInfo
        if (!data.empty() && data[0] == 0x04) return info_answer();
        if (agree_first_) {
            agree_first_ = false;
            return key_agreement_answer();
        }
        return Bytes(answer_.begin(), answer_.end());
    }

private:
    std::span<const uint8_t> answer_;
    bool agree_first_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qz::fuzz::seed_random(data, size);
    if (size < 1) return 0;
    const uint8_t op = data[0] % 6;
    const bool agree_first = op >= 3 && op != 5;  // operations whose second answer is fuzzed
    FuzzDevice device({data + 1, size - 1}, agree_first);
    try {
        ctap2::Ctap2 ctap(device);
        ctap2::ClientPin pin(ctap,
                             (data[0] & 0x80) ? std::make_shared<ctap2::PinProtocolV1>() : nullptr);
        switch (op) {
        case 0: pin.get_pin_retries(); break;
        case 1: pin.get_uv_retries(); break;
        case 2:
            pin.get_uv_token(ctap2::ClientPin::GET_ASSERTION, "example.com");
            break;  // fuzzed key agreement
        case 3: pin.get_pin_token("1234"); break;
        case 4: pin.get_pin_token("1234", ctap2::ClientPin::MAKE_CREDENTIAL, "example.com"); break;
        case 5: pin.set_pin("123456"); break;  // fuzzed key agreement
        }
    }
    QZ_FUZZ_REFUSED
    return 0;
}
