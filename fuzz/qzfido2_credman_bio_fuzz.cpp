// libFuzzer target: credential management and fingerprint enrollment answers as a hostile
// authenticator could send them. The input is a series of answers (one length byte, then
// that many bytes: status byte and CBOR), handed out in turn to an enumeration of relying
// parties and credentials, a deletion, the sensor information, an enrollment and a template
// listing. Failures are expected; crashes, sanitizer reports and endless loops are not.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <stdexcept>

#include "qzfido2/ctap2/bio.hpp"
#include "qzfido2/ctap2/credman.hpp"

namespace {

using qzfido2::Bytes;

/// Answers getInfo and the selection itself, then every request from the fuzz input.
class InputDevice : public qzfido2::CtapDevice {
public:
    explicit InputDevice(std::span<const uint8_t> in) : in_(in) {}
    Bytes call(uint8_t cmd, std::span<const uint8_t> data, const qzfido2::Event*,
               const qzfido2::KeepAliveCallback&) override {
        if (cmd == 0x03) return {0x90, 0x00};
        if (!data.empty() && data[0] == 0x04) return info();
        if (in_.empty()) throw std::runtime_error("input exhausted");
        const size_t n = std::min<size_t>(in_[0], in_.size() - 1);
        Bytes out(in_.begin() + 1, in_.begin() + 1 + n);
        in_ = in_.subspan(1 + n);
        return out;
    }

private:
    static Bytes info() {
        Bytes raw = qzfido2::ctap2::Info::create(
                        {"FIDO_2_1"}, {}, Bytes(16, 0),
                        {{"credMgmt", true}, {"bioEnroll", true}, {"clientPin", true}})
                        .raw;
        raw.insert(raw.begin(), 0x00);
        return raw;
    }
    std::span<const uint8_t> in_;
};

template <class F>
void attempt(F&& f) {
    try {
        f();
    } catch (const std::exception&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qzfido2::ctap2;
    InputDevice dev({data, size});
    Ctap2 ctap(dev);
    const Bytes token(32, 0x5A);
    auto protocol = std::make_shared<PinProtocolV2>();
    CredentialManagement cm(ctap, protocol, token);
    attempt([&] { (void)cm.get_metadata(); });
    attempt([&] {
        for (const auto& rp : cm.enumerate_rps()) {
            const auto* hash =
                rp.find(CredentialManagement::key(CredentialManagement::RESULT::RP_ID_HASH));
            if (hash && hash->is_bytes())
                for (const auto& cred : cm.enumerate_creds(hash->as_bytes()))
                    (void)cred.to_string();
        }
    });
    attempt([&] { cm.delete_cred(qzfido2::cbor::Value(qzfido2::cbor::Map{})); });
    attempt([&] {
        FPBioEnrollment bio(ctap, protocol, token);
        attempt([&] { (void)bio.get_fingerprint_sensor_info(); });
        attempt([&] {
            auto ctx = bio.enroll();
            for (int i = 0; i < 4; ++i) attempt([&] { (void)ctx.capture(); });
        });
        attempt([&] { (void)bio.enumerate_enrollments(); });
    });
    return 0;
}
