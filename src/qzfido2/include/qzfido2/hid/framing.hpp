// CTAPHID message framing (CTAP 2.1 §11.2.4): splitting one message into initialisation
// and continuation packets, and putting an answer back together from the packets a device
// sends. A pure codec: no I/O, no clock; the HID device of this library and any other
// CTAPHID user (e.g. an APDU channel over CTAPHID MSG) drive it with their own packets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace qzfido2 {
using Bytes = std::vector<uint8_t>;
}

namespace qzfido2::hid::framing {

/// Bytes before the payload in an initialisation packet: channel, command, length.
inline constexpr size_t INIT_HEADER = 7;
/// Bytes before the payload in a continuation packet: channel, sequence number.
inline constexpr size_t CONT_HEADER = 5;
/// Bit of the command byte that marks an initialisation packet.
inline constexpr uint8_t INIT_BIT = 0x80;
/// Command bytes (with INIT_BIT) the device sends instead of an answer.
inline constexpr uint8_t KEEPALIVE_FRAME = 0xBB;
inline constexpr uint8_t ERROR_FRAME = 0xBF;
/// Highest sequence number of a continuation packet: one message has at most 128 of them.
inline constexpr uint8_t MAX_SEQ = 0x7F;

/// Longest payload one message can carry in packets of `packet_size` bytes (128
/// continuation packets; at most 65535, the reach of the length field).
constexpr size_t max_payload(size_t packet_size) {
    if (packet_size <= INIT_HEADER) return 0;
    return std::min<size_t>(0xFFFF,
                            (packet_size - INIT_HEADER) + 128 * (packet_size - CONT_HEADER));
}

/// The channel identifier at the start of a packet (big-endian, as on the wire).
inline uint32_t channel_of(std::span<const uint8_t> packet) {
    return uint32_t{packet[0]} << 24 | uint32_t{packet[1]} << 16 | uint32_t{packet[2]} << 8 |
           packet[3];
}

/// Writes the packets of one message, one after the other, into `packet` (every byte of
/// it: the packet size is packet.size(), zero padding included) and hands each to
/// `emit(std::span<const uint8_t>)`, which returns false to stop. `command` is the
/// CTAPHID command with or without INIT_BIT. At least one packet goes out, also for an
/// empty payload. Returns false when the payload does not fit (nothing is emitted) or
/// emit stopped.
template <class Emit>
bool encode(uint32_t channel, uint8_t command, std::span<const uint8_t> payload,
            std::span<uint8_t> packet, Emit&& emit) {
    const size_t p = packet.size();
    if (p <= INIT_HEADER || payload.size() > max_payload(p)) return false;
    size_t offset = 0;
    for (int seq = -1; seq < 0 || offset < payload.size(); ++seq) {
        std::fill(packet.begin(), packet.end(), uint8_t{0});
        packet[0] = static_cast<uint8_t>(channel >> 24);
        packet[1] = static_cast<uint8_t>(channel >> 16);
        packet[2] = static_cast<uint8_t>(channel >> 8);
        packet[3] = static_cast<uint8_t>(channel);
        size_t header = CONT_HEADER;
        if (seq < 0) {
            packet[4] = static_cast<uint8_t>(command | INIT_BIT);
            packet[5] = static_cast<uint8_t>(payload.size() >> 8);
            packet[6] = static_cast<uint8_t>(payload.size());
            header = INIT_HEADER;
        } else {
            packet[4] = static_cast<uint8_t>(seq);
        }
        const size_t n = std::min(payload.size() - offset, p - header);
        if (n) std::memcpy(packet.data() + header, payload.data() + offset, n);
        offset += n;
        if (!emit(std::span<const uint8_t>(packet))) return false;
    }
    return true;
}

/// Puts one answer together from the packets a device sends (CTAP 2.1 §11.2.4). Feed it
/// every packet read; each call says what the packet was. Packets of other channels are
/// reported and leave the state alone: a HID device node hands every reader every input
/// report, so other programs' traffic is normal there. An answer is bounded as the
/// specification bounds it: sequence numbers 0 to MAX_SEQ, and an announced length no
/// longer than max_payload() of the first packet's size.
class Reassembler {
public:
    /// What one packet was.
    enum class Step {
        INCOMPLETE,     ///< part of our answer; more packets to come
        COMPLETE,       ///< our answer is whole: take it with payload()
        OTHER_CHANNEL,  ///< a packet of another channel (ignored)
        KEEPALIVE,      ///< a keep-alive on our channel before the answer; status()
        ERROR,          ///< an ERROR frame on our channel; status() is its code
        OTHER_COMMAND,  ///< a packet on our channel that starts no answer to our command
        BAD_SEQUENCE,   ///< a continuation packet out of order, past MAX_SEQ, or a new
                        ///< frame mid-answer
        TOO_LONG,       ///< our answer starts announcing more than 128 continuation
                        ///< packets of this size can carry (max_payload)
        SHORT,          ///< too short for its header (or a keep-alive/error without status)
    };

    /// Expects the answer to `command` (with or without INIT_BIT) on `channel`.
    Reassembler(uint32_t channel, uint8_t command)
        : channel_(channel), command_(static_cast<uint8_t>(command | INIT_BIT)) {}

    /// Takes one packet (without report ID).
    Step feed(std::span<const uint8_t> packet);

    /// True once the first packet of our answer was seen.
    bool started() const { return started_; }
    /// Status byte of the last keep-alive or error frame.
    uint8_t status() const { return status_; }
    /// The answer so far; whole after COMPLETE.
    const Bytes& payload() const { return payload_; }
    /// Moves the answer out.
    Bytes take() { return std::move(payload_); }
    /// Forgets everything fed so far (same channel and command).
    void reset();

private:
    uint32_t channel_;
    uint8_t command_;
    bool started_ = false;
    size_t length_ = 0;
    uint8_t seq_ = 0;
    uint8_t status_ = 0;
    Bytes payload_;
};

}  // namespace qzfido2::hid::framing
