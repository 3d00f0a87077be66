// A device whose INIT capabilities set NMSG answers CTAPHID MSG with an error: Ctap2 must
// not send its FIDO application selection to it, or such a device could never be opened.
#include <gtest/gtest.h>

#include <deque>

#include "qzfido2/ctap2/base.hpp"
#include "qzfido2/hid.hpp"

namespace {

using qzfido2::Bytes;

/// A one-packet-per-message CTAPHID device with chosen capabilities.
class ScriptedHid : public qzfido2::hid::CtapHidConnection {
public:
    // caps is the capability byte returned in the INIT answer. seen collects every command byte
    // written.
    explicit ScriptedHid(std::uint8_t caps, std::vector<std::uint8_t>* seen)
        : caps_(caps), seen_(seen) {}
    // Answers queued by write_packet come out in order. An empty queue reads as no packet.
    std::optional<Bytes> read_packet(std::chrono::milliseconds) override {
        if (out_.empty()) return std::nullopt;
        Bytes p = out_.front();
        out_.pop_front();
        return p;
    }
    void write_packet(std::span<const std::uint8_t> p) override {
        // Byte 4 holds the command with the top bit set. Masking leaves the bare command.
        const std::uint8_t cmd = p[4] & 0x7F;
        seen_->push_back(cmd);
        // Bytes 5 and 6 give the big-endian length, and the payload starts at byte 7. Every
        // message must therefore fit in one 64-byte packet.
        const Bytes payload(p.begin() + 7, p.begin() + 7 + (p[5] << 8 | p[6]));
        if (cmd == 0x06) {
            // The INIT answer goes on the broadcast channel. It echoes the first 8 payload bytes,
            // assigns channel 7 and ends with caps.
            Bytes r(payload.begin(), payload.begin() + 8);
            r.insert(r.end(), {0x00, 0x00, 0x00, 0x07, 2, 1, 0, 0, caps_});
            return reply(0xFFFFFFFF, 0x06, r);
        }
        // When bit 0x08 is set in caps, MSG gets an error answer instead of a status.
        if (cmd == 0x03 && (caps_ & 0x08)) return reply(7, 0x3F, {0x01});
        if (cmd == 0x03) return reply(7, 0x03, {0x90, 0x00});
        // getInfo: {1: ["FIDO_2_1"], 3: 16 zero bytes}
        Bytes info = {0x00, 0xA2, 0x01, 0x81, 0x68, 'F',  'I', 'D',
                      'O',  '_',  '2',  '_',  '1',  0x03, 0x50};
        info.resize(info.size() + 16, 0);
        // Every other command gets the fixed getInfo answer shown above.
        reply(7, 0x10, info);
    }
    void close() override {}

private:
    void reply(std::uint32_t cid, std::uint8_t cmd, const Bytes& data) {
        // A single 64-byte packet: channel id, command with the top bit set, big-endian length,
        // then data.
        Bytes p(64, 0);
        p[0] = cid >> 24, p[1] = cid >> 16, p[2] = cid >> 8, p[3] = cid;
        p[4] = 0x80 | cmd;
        p[5] = static_cast<std::uint8_t>(data.size() >> 8),
        p[6] = static_cast<std::uint8_t>(data.size());
        std::copy(data.begin(), data.end(), p.begin() + 7);
        out_.push_back(p);
    }
    std::uint8_t caps_;
    std::vector<std::uint8_t>* seen_;
    std::deque<Bytes> out_;
};

TEST(Nmsg, SelectionIsSentOnlyToDevicesThatTakeMsg) {
    // 0x04 has bit 0x08 clear, while 0x0C has it set.
    for (std::uint8_t caps : {std::uint8_t{0x04}, std::uint8_t{0x0C}}) {
        SCOPED_TRACE(static_cast<int>(caps));
        std::vector<std::uint8_t> seen;
        qzfido2::hid::HidDescriptor d;
        d.path = "scripted";
        qzfido2::hid::CtapHidDevice dev(d, std::make_unique<ScriptedHid>(caps, &seen));
        qzfido2::ctap2::Ctap2 ctap(dev);
        // Ctap2 is built and reads the info in both cases.
        EXPECT_TRUE(ctap.info().has_version("FIDO_2_1"));
        const bool msg_sent = std::find(seen.begin(), seen.end(), 0x03) != seen.end();
        // MSG must go out only when bit 0x08 is clear.
        EXPECT_EQ(msg_sent, caps == 0x04);
    }
}

}  // namespace
