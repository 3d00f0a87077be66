// A scripted CtapDevice for the CTAP2 tests: it records every request and answers each
// one with the next scripted answer, or through a handler that plays the authenticator.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qzfido2/ctap.hpp"
#include "qzfido2/hid/base.hpp"
#include "qzfido2/utils.hpp"

namespace qzfido2::test {

/// Bytes from hexadecimal text (spaces allowed).
inline Bytes hx(std::string text) {
    std::erase(text, ' ');
    return from_hex(text);
}

/// A HID descriptor with only a path.
inline hid::HidDescriptor descriptor(const std::string& path) {
    hid::HidDescriptor d;
    d.path = path;
    return d;
}

/// Runs `f` and expects it to fail with exactly `message`.
template <class F>
void expect_error(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no error; expected: " << message;
    } catch (const std::exception& e) { EXPECT_EQ(std::string(e.what()), message); }
}

/// One request as the device saw it.
struct Request {
    uint8_t cmd;  ///< CTAPHID command
    Bytes data;   ///< payload
};

/// Answers requests from a queue of scripted answers, or with `handler` when the queue is empty.
class FakeDevice : public CtapDevice {
public:
    /// Plays the authenticator for CTAPHID CBOR requests (command byte + CBOR in, status + CBOR out).
    using Handler = std::function<Bytes(const Bytes& request)>;

    Bytes call(uint8_t cmd, std::span<const uint8_t> data, const Event*,
               const KeepAliveCallback&) override {
        requests.push_back({cmd, Bytes(data.begin(), data.end())});
        if (cmd == 0x03) return hx("9000");  // the FIDO application selection
        if (!answers.empty()) {
            Bytes out = std::move(answers.front());
            answers.pop_front();
            return out;
        }
        if (handler) return handler(requests.back().data);
        throw std::logic_error("FakeDevice: unscripted request");
    }

    /// The CBOR requests only (command byte + parameters), in order.
    std::vector<Bytes> cbor_requests() const {
        std::vector<Bytes> out;
        for (const auto& r : requests)
            if (r.cmd == 0x10) out.push_back(r.data);
        return out;
    }

    std::deque<Bytes> answers;      ///< scripted answers, taken in order
    Handler handler;                ///< used when no scripted answer is left
    std::vector<Request> requests;  ///< everything received
};

/// A minimal getInfo answer (status 00): versions ["FIDO_2_0"], a zero AAGUID, and `extra`
/// map entries (CBOR, already in canonical order after key 3) with the map head adjusted.
inline Bytes info_answer(const std::string& extra_hex = "", int extra_entries = 0) {
    std::string head = extra_entries == 0 ? "a2"
                                          : (extra_entries == 1   ? "a3"
                                             : extra_entries == 2 ? "a4"
                                                                  : "a5");
    return hx("00" + head + "01 81 68 4649444f5f325f30" + "03 50 00000000000000000000000000000000" +
              extra_hex);
}

}  // namespace qzfido2::test
