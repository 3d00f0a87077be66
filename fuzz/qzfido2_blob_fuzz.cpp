// libFuzzer target: the large-blob array and its entries as a hostile authenticator (or
// another client sharing the array) could leave them. The first byte picks the path:
//   0  LargeBlobs over a device whose answers come from the input (one length byte, then
//      status byte and CBOR), maxMsgSize from the second byte: read, get, put, delete;
//   1  the rest, with its check appended, as a serialized array: every entry opened and read;
//   2  eight bytes of stated size (little-endian), then compressed data: inflated with that
//      bound, which must hold (at most the size plus one byte, nothing allocated from it).
// Failures are expected; crashes, sanitizer reports, endless loops and allocations over the
// malloc limit are not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>
#include <stdexcept>

#include "ctap_input_device.hpp"
#include "qzfido2/ctap2/blob.hpp"
#include "qzfido2/utils.hpp"
#include "fuzz_support.hpp"

namespace {

using qzfido2::Bytes;
namespace lb = qzfido2::ctap2::large_blob;

using qz::fuzz::attempt;
using qz::fuzz::InputDevice;

const Bytes KEY(32, 0x4B);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qz::fuzz::seed_random(data, size);
    if (size < 2) return 0;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        // maxMsgSize 0 ... 1020: small values must fail, not loop. maxSerializedLargeBlobArray
        // (0x0B, which CTAP 2.1 requires with largeBlobs) 0 ... 16320 from the same byte.
        auto info = qzfido2::ctap2::Info::create({"FIDO_2_1"}, {}, Bytes(16, 0),
                                                 {{"largeBlobs", true}}, uint64_t(rest[0]) * 4);
        info.data.set(qzfido2::cbor::Value(0x0B), qzfido2::cbor::Value(uint64_t(rest[0]) * 64));
        InputDevice dev(rest.subspan(1),
                        qzfido2::ctap2::Info::parse(qzfido2::cbor::encode(info.data)));
        attempt([&] {
            qzfido2::ctap2::Ctap2 ctap(dev);
            qzfido2::ctap2::LargeBlobs blobs(ctap);
            attempt([&] { (void)blobs.get_blob(KEY); });
            attempt([&] { blobs.put_blob(KEY, Bytes{1, 2, 3}); });
            attempt([&] { blobs.delete_blob(KEY); });
        });
        break;
    }
    case 1: {
        Bytes serialized(rest.begin(), rest.end());
        const Bytes check = qzfido2::sha256(serialized);
        serialized.insert(serialized.end(), check.begin(), check.begin() + lb::CHECK_SIZE);
        attempt([&] {
            for (const auto& entry : lb::deserialize(serialized)) {
                attempt([&] { (void)lb::open(KEY, entry); });
                (void)lb::read(KEY, entry);
            }
        });
        break;
    }
    default: {
        if (rest.size() < 8) return 0;
        uint64_t stated = 0;
        for (int i = 0; i < 8; ++i) stated |= uint64_t(rest[i]) << (8 * i);
        attempt([&] {
            const Bytes out = lb::decompress(rest.subspan(8), stated);
            if (stated < UINT64_MAX && out.size() > stated + 1) std::abort();
        });
        break;
    }
    }
    return 0;
}
