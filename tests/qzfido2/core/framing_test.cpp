// The CTAPHID framing codec on golden packets: the exact bytes of a split message, and
// what the reassembler makes of every kind of packet a device node can deliver.
#include "qzfido2/hid/framing.hpp"

#include <string>

#include <gtest/gtest.h>

#include "test_bytes.hpp"

using namespace qzfido2;
using namespace qzfido2::hid::framing;
using qztest::hx;

namespace {

// Collects every packet that encode emits, accepting each one. The size of the scratch packet sets
// the packet size.
std::vector<Bytes> encode_all(uint32_t cid, uint8_t cmd, const Bytes& payload, size_t size) {
    std::vector<Bytes> out;
    Bytes packet(size);
    const bool ok = encode(cid, cmd, payload, packet, [&](std::span<const uint8_t> p) {
        out.emplace_back(p.begin(), p.end());
        return true;
    });
    // A refused message yields an empty list, so tests can compare refusals with empty().
    if (!ok) out.clear();
    return out;
}

// Turns hex text into bytes and zero-pads to the packet size, as encode pads its packets.
Bytes padded(std::string text, size_t size = 16) {
    Bytes b = hx(std::move(text));
    b.resize(size, 0);
    return b;
}

}  // namespace

// 16-byte packets leave 16−7 = 9 payload bytes in the first and 16−5 = 11 in each continuation.
// The 21 (0x15) bytes split as 9, 11 and 1.
TEST(CtaphidFraming, SplitsIntoGoldenPackets) {
    // 16-byte packets: 9 payload bytes in the first, 11 in each continuation packet.
    const Bytes payload = hx("0102030405060708090A0B0C0D0E0F101112131415");
    EXPECT_EQ(encode_all(0xCAFEF00D, 0x10, payload, 16),
              (std::vector<Bytes>{padded("CAFEF00D 90 0015 010203040506070809"),
                                  padded("CAFEF00D 00 0A0B0C0D0E0F1011121314"),
                                  padded("CAFEF00D 01 15")}));
    EXPECT_EQ(encode_all(0xFFFFFFFF, 0x86, {}, 16),
              (std::vector<Bytes>{padded("FFFFFFFF 86 0000")}))
        << "an empty message still sends one packet";
    // max_payload(16) is 9 + 128×11 = 1417, and one byte more cannot be framed.
    EXPECT_TRUE(encode_all(1, 0x10, Bytes(max_payload(16) + 1), 16).empty())
        << "too long for 128 continuations";
    EXPECT_EQ(encode_all(1, 0x10, Bytes(max_payload(16)), 16).size(), 129u);
    EXPECT_EQ(max_payload(64), 7609u);
    // 40 bytes would need four packets, 9+11+11+9. The callback accepts the first and refuses the
    // second, so encode stops after two calls and returns false.
    int emitted = 0;
    Bytes packet(16);
    EXPECT_FALSE(encode(1, 0x10, Bytes(40), packet, [&](std::span<const uint8_t>) {
        return ++emitted < 2;
    })) << "a refused write stops the message";
    EXPECT_EQ(emitted, 2);
}

// A Reassembler for channel 0x01020304 and command 0x10 completes only on 0x90 answers on that
// channel. Every other packet is classified by the step it returns.
TEST(CtaphidFraming, ReassemblesOnlyTheAnswerToOurCommandOnOurChannel) {
    using S = Reassembler::Step;
    // In the cases below, packets may be shorter than a full report. Only the announced length
    // decides how many payload bytes are taken. In "two packets", 11 bytes are 8 from the first
    // and 3 of the 5 in the continuation.
    const uint32_t cid = 0x01020304;
    struct Case {
        const char* name;
        std::vector<std::string> packets;
        std::vector<S> steps;
        std::string payload;  ///< when the last step is COMPLETE
    } cases[] = {
        {"one packet", {"01020304 90 0002 AABB"}, {S::COMPLETE}, "AABB"},
        {"padding cut off", {"01020304 90 0001 AA0000000000"}, {S::COMPLETE}, "AA"},
        {"empty answer", {"01020304 90 0000"}, {S::COMPLETE}, ""},
        {"two packets",
         {"01020304 90 000B 0102030405060708", "01020304 00 0910111213"},
         {S::INCOMPLETE, S::COMPLETE},
         "0102030405060708091011"},
        {"other channel spliced in",
         {"0A0B0C0D 90 0001 EE", "01020304 90 000B 0102030405060708", "0A0B0C0D 00 EEEEEE",
          "01020304 00 0910111213"},
         {S::OTHER_CHANNEL, S::INCOMPLETE, S::OTHER_CHANNEL, S::COMPLETE},
         "0102030405060708091011"},
        {"keep-alive first",
         {"01020304 BB 0001 02", "01020304 90 0001 07"},
         {S::KEEPALIVE, S::COMPLETE},
         "07"},
        {"error frame", {"01020304 BF 0001 31"}, {S::ERROR}, ""},
        {"answer to another command", {"01020304 81 0001 07"}, {S::OTHER_COMMAND}, ""},
        {"continuation before any start", {"01020304 00 070809"}, {S::OTHER_COMMAND}, ""},
        {"sequence gap",
         {"01020304 90 0020 0102030405060708", "01020304 01 09"},
         {S::INCOMPLETE, S::BAD_SEQUENCE},
         ""},
        {"new frame inside an answer",
         {"01020304 90 0020 0102030405060708", "01020304 BB 0001 01"},
         {S::INCOMPLETE, S::BAD_SEQUENCE},
         ""},
        {"short packets",
         {"010203", "01020304 90 00", "01020304 BF 0001"},
         {S::SHORT, S::SHORT, S::SHORT},
         ""},
    };
    // A fresh Reassembler per case, since state from one case would change the next.
    for (const auto& c : cases) {
        Reassembler r(cid, 0x10);
        std::vector<S> steps;
        for (const auto& p : c.packets) steps.push_back(r.feed(hx(p)));
        EXPECT_EQ(steps, c.steps) << c.name;
        // The payload is only compared when the answer completed.
        if (steps.back() == S::COMPLETE) EXPECT_EQ(r.payload(), hx(c.payload)) << c.name;
    }
    // After an ERROR step, status() holds the error code byte.
    Reassembler r(cid, 0x10);
    r.feed(hx("01020304 BF 0001 31"));
    EXPECT_EQ(r.status(), 0x31);
    // This packet starts a 32-byte answer that is left unfinished. reset() must discard it, so the
    // next start completes on its own.
    r.feed(hx("01020304 90 0020 01"));
    r.reset();
    EXPECT_EQ(r.feed(hx("01020304 90 0001 05")), Reassembler::Step::COMPLETE)
        << "reset starts over";
}

// 0x1DBA is 7610 and 0x1DB9 is 7609 = 57 + 128×59.
TEST(CtaphidFraming, AnAnswerIsBoundedByWhat128ContinuationPacketsCarry) {
    using S = Reassembler::Step;
    const uint32_t cid = 0x01020304;
    // 64-byte packets carry at most 7609 bytes: a longer announcement is refused at once.
    Bytes first = padded("01020304 90 1DBA", 64);  // 7610
    EXPECT_EQ(Reassembler(cid, 0x10).feed(first), S::TOO_LONG);
    first = padded("01020304 90 1DB9", 64);  // 7609
    Reassembler whole(cid, 0x10);
    // 7609 is accepted, so the bound is inclusive.
    EXPECT_EQ(whole.feed(first), S::INCOMPLETE);

    // Continuation packets shorter than the first leave the answer unfinished after the
    // 128th (sequence 0x7F); one numbered 0x80 is out of sequence, not more of the answer.
    Reassembler r(cid, 0x10);
    // The padded first packet carries 57 bytes. Each 6-byte continuation below carries only one,
    // so 128 of them leave the answer well short.
    ASSERT_EQ(r.feed(first), S::INCOMPLETE);
    for (int seq = 0; seq <= 0x7F; ++seq)
        ASSERT_EQ(r.feed(Bytes{0x01, 0x02, 0x03, 0x04, uint8_t(seq), 0xAA}), S::INCOMPLETE) << seq;
    // Sequence 0x80 is past the 128 continuations allowed.
    EXPECT_EQ(r.feed(Bytes{0x01, 0x02, 0x03, 0x04, 0x80, 0xAA}), S::BAD_SEQUENCE);
}
