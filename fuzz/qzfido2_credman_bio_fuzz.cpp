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

#include "ctap_input_device.hpp"
#include "qzfido2/ctap2/bio.hpp"
#include "qzfido2/ctap2/credman.hpp"
#include "fuzz_support.hpp"

namespace {

using qzfido2::Bytes;

using qz::fuzz::attempt;
using qz::fuzz::InputDevice;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qz::fuzz::seed_random(data, size);
    using namespace qzfido2::ctap2;
    InputDevice dev({data, size},
                    Info::create({"FIDO_2_1"}, {}, Bytes(16, 0),
                                 {{"credMgmt", true}, {"bioEnroll", true}, {"clientPin", true}}));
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
