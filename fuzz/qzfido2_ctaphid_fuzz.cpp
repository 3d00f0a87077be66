// libFuzzer target: CTAPHID receive path fed by a hostile device. The first input byte picks
// the report size (bits 0-1), whether packets keep their own channel bytes (bit 2), a
// cancelled call (bit 3) and a hostile INIT answer (bit 4: after the echoed nonce, one
// length byte and that many bytes of the input); the rest is cut into input reports.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>

#include "qzfido2/hid.hpp"
#include "fuzz_support.hpp"

using namespace qzfido2;
using namespace qzfido2::hid;

namespace {

// Raised when the script has no more packets: ends the exchange at once.
struct ScriptEnd {};

// Plays the fuzz input as the device's reports; answers INIT with the right nonce, followed
// by a sound answer or (hostile INIT) by bytes of the script.
class FuzzConnection : public CtapHidConnection {
public:
    FuzzConnection(std::span<const uint8_t> script, size_t report, bool raw_channel,
                   bool hostile_init)
        : script_(script), report_(report), raw_channel_(raw_channel), hostile_init_(hostile_init) {
    }

    std::optional<Bytes> read_packet(std::chrono::milliseconds) override {
        if (!init_answer_.empty()) {
            Bytes p = std::move(init_answer_.front());
            init_answer_.pop_front();
            return p;
        }
        if (script_.empty()) throw ScriptEnd{};
        const size_t n = std::min(report_, script_.size());
        Bytes p(script_.begin(), script_.begin() + static_cast<std::ptrdiff_t>(n));
        script_ = script_.subspan(n);
        if (!raw_channel_ && p.size() >= 4) p[0] = 0, p[1] = 0, p[2] = 0, p[3] = 7;  // our channel
        return p;
    }

    void write_packet(std::span<const uint8_t> packet) override {
        if (packet.size() != report_) std::abort();  // every packet is padded to the report size
        // The nonce may span packets on small reports; collect it from the INIT frames.
        if (packet[4] == 0x86)
            collecting_ = true, nonce_.insert(nonce_.end(), packet.begin() + 7, packet.end());
        else if (collecting_)
            nonce_.insert(nonce_.end(), packet.begin() + 5, packet.end());
        if (!collecting_ || nonce_.size() < 8) return;
        collecting_ = false;
        Bytes payload(nonce_.begin(), nonce_.begin() + 8);
        if (hostile_init_ && !script_.empty()) {
            // The nonce echoed, then what the input says (channel, versions, capabilities,
            // too little or too much of it).
            const size_t n = std::min<size_t>(script_[0], script_.size() - 1);
            payload.insert(payload.end(), script_.begin() + 1,
                           script_.begin() + 1 + static_cast<std::ptrdiff_t>(n));
            script_ = script_.subspan(1 + n);
        } else {
            payload.insert(payload.end(), {0, 0, 0, 7, 2, 1, 0, 0, 5});
        }
        nonce_.clear();
        frame_init_answer(payload);
    }

    void close() override {}

private:
    void frame_init_answer(const Bytes& payload) {
        size_t off = 0;
        for (int seq = -1; off < payload.size(); ++seq) {
            Bytes p{0xFF, 0xFF, 0xFF, 0xFF};
            if (seq < 0)
                p.insert(p.end(), {0x86, 0, static_cast<uint8_t>(payload.size())});
            else
                p.push_back(static_cast<uint8_t>(seq));
            const size_t n = std::min(payload.size() - off, report_ - p.size());
            p.insert(p.end(), payload.begin() + static_cast<std::ptrdiff_t>(off),
                     payload.begin() + static_cast<std::ptrdiff_t>(off + n));
            off += n;
            p.resize(report_, 0);
            init_answer_.push_back(std::move(p));
        }
    }

    std::span<const uint8_t> script_;
    size_t report_;
    bool raw_channel_;
    bool hostile_init_;  ///< the INIT answer after the nonce comes from the script
    std::deque<Bytes> init_answer_;
    Bytes nonce_;
    bool collecting_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qz::fuzz::seed_random(data, size);
    if (size < 1) return 0;
    static constexpr size_t reports[] = {64, 8, 17, 128};
    const size_t report = reports[data[0] & 3];
    const bool raw_channel = data[0] & 4;
    const bool cancel = data[0] & 8;
    const bool hostile_init = data[0] & 16;
    try {
        HidDescriptor d{"fuzz", 1, 2, report, report, {}, {}};
        CtapHidDevice dev(d, std::make_unique<FuzzConnection>(std::span(data + 1, size - 1), report,
                                                              raw_channel, hostile_init));
        Event event;
        if (cancel) event.set();
        const uint8_t request[] = {0x04};
        const Bytes answer = dev.call(0x10, request, &event, [](STATUS) {});
        if (answer.size() > 0xFFFF) std::abort();
    } catch (const ScriptEnd&) {}
    QZ_FUZZ_REFUSED
    return 0;
}
