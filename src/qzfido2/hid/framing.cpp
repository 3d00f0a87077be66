// CTAPHID answer reassembly (CTAP 2.1 §11.2.4).
#include "qzfido2/hid/framing.hpp"

namespace qzfido2::hid::framing {

// Clears every piece of progress so the next feed must again be an initialization packet; channel_
// and command_ are not touched here.
void Reassembler::reset() {
    started_ = false;
    length_ = 0;
    seq_ = 0;
    status_ = 0;
    payload_.clear();
}

// Each call takes one packet and reports one Step. payload_ grows only until it holds length_
// bytes, because each copy is capped at the bytes still missing, so trailing padding in the last
// packet is dropped.
Reassembler::Step Reassembler::feed(std::span<const uint8_t> packet) {
    if (packet.size() < 4) return Step::SHORT;
    // The channel is checked before the header size, so a short packet from another channel
    // reports OTHER_CHANNEL rather than SHORT.
    if (channel_of(packet) != channel_) return Step::OTHER_CHANNEL;
    if (packet.size() < (started_ ? CONT_HEADER : INIT_HEADER)) return Step::SHORT;
    const uint8_t head = packet[4];
    if (started_) {
        // Continuation packets must count up from 0. For example, with seq_ at 2, a packet whose
        // byte 4 is 2 is taken and seq_ becomes 3. Once seq_ passes MAX_SEQ, every further packet
        // is refused.
        if (seq_ > MAX_SEQ || head != seq_) return Step::BAD_SEQUENCE;
        seq_ = static_cast<uint8_t>(seq_ + 1);
        const size_t n = std::min(packet.size() - CONT_HEADER, length_ - payload_.size());
        payload_.insert(payload_.end(), packet.begin() + CONT_HEADER,
                        packet.begin() + CONT_HEADER + n);
        return payload_.size() >= length_ ? Step::COMPLETE : Step::INCOMPLETE;
    }
    // Keepalive and error frames are recognised only before an answer has started. status_ keeps
    // the first byte after the header.
    if (head == KEEPALIVE_FRAME || head == ERROR_FRAME) {
        if (packet.size() <= INIT_HEADER) return Step::SHORT;
        status_ = packet[INIT_HEADER];
        return head == KEEPALIVE_FRAME ? Step::KEEPALIVE : Step::ERROR;
    }
    if (head != command_) return Step::OTHER_COMMAND;
    // The length is big-endian in bytes 5 and 6: 0x01 then 0x02 gives 258. A length above
    // max_payload returns before any state changes.
    const size_t length = size_t{packet[5]} << 8 | packet[6];
    if (length > max_payload(packet.size())) return Step::TOO_LONG;
    started_ = true;
    length_ = length;
    payload_.clear();
    payload_.reserve(length_);
    // When the whole length fits in this packet, COMPLETE comes back at once. A length of 0
    // completes with an empty payload.
    const size_t n = std::min(packet.size() - INIT_HEADER, length_);
    payload_.insert(payload_.end(), packet.begin() + INIT_HEADER, packet.begin() + INIT_HEADER + n);
    return payload_.size() >= length_ ? Step::COMPLETE : Step::INCOMPLETE;
}

}  // namespace qzfido2::hid::framing
