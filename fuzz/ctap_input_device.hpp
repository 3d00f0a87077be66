// Shared by the qzfido2 fuzz targets that play a hostile authenticator: a CTAP device whose
// answers come from the fuzz input, and a helper that lets documented failures pass.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <span>
#include <stdexcept>

#include "qzfido2/ctap.hpp"
#include "qzfido2/ctap2/base.hpp"
#include "fuzz_support.hpp"

namespace qz::fuzz {

/// Answers getInfo with a fixed Info and MSG with 9000 (the selection), then every other
/// request with the next answer of the input: one length byte, then that many bytes (status
/// byte and CBOR). An exhausted input fails the request.
class InputDevice : public qzfido2::CtapDevice {
public:
    InputDevice(std::span<const uint8_t> in, const qzfido2::ctap2::Info& info) : in_(in) {
        info_.push_back(0x00);
        info_.insert(info_.end(), info.raw.begin(), info.raw.end());
    }
    qzfido2::Bytes call(uint8_t cmd, std::span<const uint8_t> data, const qzfido2::Event*,
                        const qzfido2::KeepAliveCallback&) override {
        if (cmd == 0x03) return {0x90, 0x00};
        if (!data.empty() && data[0] == 0x04) return info_;
        if (in_.empty()) throw std::runtime_error("input exhausted");
        const size_t n = std::min<size_t>(in_[0], in_.size() - 1);
        qzfido2::Bytes out(in_.begin() + 1, in_.begin() + 1 + n);
        in_ = in_.subspan(1 + n);
        return out;
    }

private:
    std::span<const uint8_t> in_;  ///< the answers not handed out yet
    qzfido2::Bytes info_;          ///< the getInfo answer
};

/// Runs `f`; the errors the library reports on bad answers are expected and ignored.
template <class F>
void attempt(F&& f) {
    try {
        f();
    }
    QZ_FUZZ_REFUSED
}

}  // namespace qz::fuzz
