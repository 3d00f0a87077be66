// libFuzzer target: the HID report descriptor parser (hostile descriptors from a device
// node) and the websafe base64 codec (round trip checked).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <span>
#include <string>

#include "qzfido2/hid/base.hpp"
#include "qzfido2/utils.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qz::fuzz::seed_random(data, size);
    try {
        (void)qzfido2::hid::parse_report_descriptor({data, size});
    }
    QZ_FUZZ_REFUSED
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const qzfido2::Bytes decoded = qzfido2::websafe_decode(text);
        if (qzfido2::websafe_decode(qzfido2::websafe_encode(decoded)) != decoded) std::abort();
    }
    QZ_FUZZ_REFUSED
    if (qzfido2::websafe_decode(qzfido2::websafe_encode({data, size})) !=
        qzfido2::Bytes(data, data + size))
        std::abort();
    return 0;
}
