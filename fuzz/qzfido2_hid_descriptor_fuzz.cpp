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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        (void)qzfido2::hid::parse_report_descriptor({data, size});
    } catch (const std::exception&) {}
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const qzfido2::Bytes decoded = qzfido2::websafe_decode(text);
        if (qzfido2::websafe_decode(qzfido2::websafe_encode(decoded)) != decoded) std::abort();
    } catch (const std::exception&) {}
    if (qzfido2::websafe_decode(qzfido2::websafe_encode({data, size})) !=
        qzfido2::Bytes(data, data + size))
        std::abort();
    return 0;
}
