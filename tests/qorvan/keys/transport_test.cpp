// The APDU text builder and the two key transports against scripted ports (finding the
// interfaces is in search_test.cpp).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "fakes.hpp"
#include "utils/codec/hex.hpp"
#include "utils/transport/apdu.hpp"
#include "utils/platform/definition.hpp"
#include "utils/transport/qz_ccid.hpp"
#include "utils/transport/qz_hid.hpp"
#include "utils/platform/qz_logger.hpp"

using namespace keys_test;
using qorvan::APDU;
using qorvan::QZ_CCID;
using qorvan::QZ_HID;

namespace {

// Lets the expected byte strings in the tables below be written as hex text and turned into
// `Bytes`.
Bytes unhex(const std::string& s) { return qorvan::hex::decode(s); }

/// A QZ_HID whose FIDO interface is open on `h` (default channel).
FakeHidHandle* attach(QZ_HID& hid) {
    auto h = std::make_unique<FakeHidHandle>();
    // The raw pointer is taken before the move, because `h` is empty afterwards. It stays valid
    // only while `hid.dev` owns the handle, so tests read the fake's records before any `close()`.
    FakeHidHandle* raw = h.get();
    hid.dev = std::move(h);
    return raw;
}

}  // namespace

// ---------------------------------------------------------------- APDU text

TEST(ApduText, BuildsShortAndExtendedForms) {
    // With data present, Lc and the data follow the header and `le` is dropped (the 0x07 row ends
    // at the data byte). Without data, `le` is appended as one byte, so 0 gives a trailing "00"
    // and 3 gives "03". An empty `Bytes{}` builds the same text as no data.
    struct Case {
        std::uint8_t cla, ins, p1, p2;
        std::optional<Bytes> data;
        std::uint8_t le;
        std::string want;
    } cases[] = {
        {0x00, 0xA4, 0x04, 0x00, unhex("A0000006472F0001"), 0, "00A4040008A0000006472F0001"},
        {0x80, 0xE1, 0x00, 0xCB, std::nullopt, 0, "80E100CB00"},
        {0x80, 0xE3, 0x00, 0x00, std::nullopt, 3, "80E3000003"},
        {0x00, 0xDA, 0x00, 0x00, Bytes{0x01}, 7, "00DA00000101"},  // no Le with data
        {0x00, 0xA4, 0x04, 0x00, Bytes{}, 0, "00A4040000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(APDU::build(c.cla, c.ins, c.p1, c.p2, c.data, c.le), c.want);
    // More than 255 data bytes switch to the extended form: 300 is 0x012C, so after the header
    // come "00" and "012C", 14 hex characters in all.
    EXPECT_EQ(APDU::build(0x00, 0xDB, 0x3F, 0xFF, Bytes(300, 0xAB)).substr(0, 14),
              "00DB3FFF00012C");
    // 255 bytes still fit the short form, so the single Lc byte at hex offset 8 is "FF".
    EXPECT_EQ(APDU::build(0x00, 0xDB, 0x3F, 0xFF, Bytes(255, 0xAB)).substr(8, 2), "FF");
}

// ---------------------------------------------------------------- HID framing

TEST(HidChannel, SplitsApdusIntoCtaphidPackets) {
    // Each report is 65 bytes: a zero report ID, four channel bytes, then one command or sequence
    // byte. The first packet also has a two-byte length, which leaves 57 APDU bytes; continuations
    // carry 59. So 58 bytes take two packets with one byte in the last, 116 = 57 + 59 fill two,
    // and 117 needs a third.
    struct Case {
        std::size_t len;
        std::size_t packets;
        std::size_t last_bytes;  ///< APDU bytes in the last packet
    } cases[] = {{5, 1, 5}, {57, 1, 57}, {58, 2, 1}, {116, 2, 59}, {117, 3, 1}};
    for (const auto& c : cases) {
        FakePlatform fp;
        QZ_HID hid;
        FakeHidHandle* h = attach(hid);
        // A bare 9000 answer ends the exchange after the single request, so only the outgoing
        // framing is exercised.
        h->respond = [](std::uint8_t, const Bytes&) { return Bytes{0x90, 0x00}; };
        Bytes apdu(c.len);
        // Filling with i + 1 keeps every APDU byte non-zero, so the last data byte cannot be
        // mistaken for the zero padding checked below.
        for (std::size_t i = 0; i < c.len; ++i) apdu[i] = static_cast<std::uint8_t>(i + 1);
        auto [resp, sw] = hid.sendApdu(hex(apdu));
        EXPECT_EQ(sw, 0x9000u);
        ASSERT_EQ(h->writes.size(), c.packets) << c.len;
        for (std::size_t i = 0; i < h->writes.size(); ++i) {
            const Bytes& w = h->writes[i];
            EXPECT_EQ(w.size(), 65u);
            EXPECT_EQ(w[0], 0);
            // The default channel 0x01000000 goes out least significant byte first, giving
            // "00000001".
            EXPECT_EQ(hex(Bytes(w.begin() + 1, w.begin() + 5)), "00000001");  // LSB first
            // The first packet carries command 0x83, and continuation packets carry sequence
            // numbers counted from 0.
            EXPECT_EQ(w[5], i == 0 ? 0x83 : i - 1) << "command byte / sequence number";
        }
        const Bytes& last = h->writes.back();
        // Payload starts after the length in a lone first packet (offset 8) and right after the
        // sequence byte in a continuation (offset 6).
        const std::size_t start = c.packets == 1 ? 8 : 6;
        EXPECT_EQ(last[start + c.last_bytes - 1], apdu.back());
        EXPECT_TRUE(std::all_of(last.begin() + static_cast<long>(start + c.last_bytes), last.end(),
                                [](std::uint8_t b) { return b == 0; }));
        // The fake reassembles what it received, so the whole APDU must arrive unchanged across
        // the packets.
        EXPECT_EQ(h->requests.at(0), apdu);
    }
}

// Each case scripts the key by request bytes and checks both the joined answer and the exact
// sequence of requests the channel sent.
TEST(HidChannel, CollectsAnswersAndFollowsStatusChains) {
    struct Case {
        const char* name;
        std::string cmd;
        std::function<Bytes(const Bytes&)> key;
        std::size_t resp_len;
        std::uint32_t sw;
        std::vector<std::string> requests;
    } cases[] = {
        {"300-byte answer",
         "00CA9F7F00",
         [](const Bytes&) { return with_sw(Bytes(298, 0x42), 0x9000); },
         298,
         0x9000,
         {"00CA9F7F00"}},
        {"status only",
         "80E100CB00",
         [](const Bytes&) { return with_sw({}, 0x9000); },
         0,
         0x9000,
         {"80E100CB00"}},
        {"61xx then GET RESPONSE",
         "00CB3FFF00",
         [](const Bytes& r) {
             // INS 0xC0 marks GET RESPONSE. The first answer's 6110 announces 0x10 more bytes, so
             // the channel sends 00C0000010 and joins 4 + 16 = 20 bytes.
             return r[1] == 0xC0 ? with_sw(Bytes(16, 1), 0x9000) : with_sw(Bytes(4, 2), 0x6110);
         },
         20,
         0x9000,
         {"00CB3FFF00", "00C0000010"}},
        {"6Cxx re-sent with Le",
         "80E3000003",
         [](const Bytes& r) {
             // The Le byte is at index 4. 6C05 makes the channel re-send the same header with Le
             // 05; a second 6C05 is returned as is, with no third send.
             return r[4] == 5 ? with_sw(Bytes(5, 3), 0x9000) : with_sw({}, 0x6C05);
         },
         5,
         0x9000,
         {"80E3000003", "80E3000005"}},
        {"6Cxx answered twice: one re-send",
         "80E3000003",
         [](const Bytes&) { return with_sw({}, 0x6C05); },
         0,
         0x6C05,
         {"80E3000003", "80E3000005"}},
    };
    for (const auto& c : cases) {
        FakePlatform fp;
        QZ_HID hid;
        FakeHidHandle* h = attach(hid);
        // `c` is captured by reference; the lambda lives only for this loop turn.
        h->respond = [&](std::uint8_t, const Bytes& req) { return c.key(req); };
        auto [resp, sw] = hid.sendApdu(c.cmd);
        EXPECT_EQ(resp.size(), c.resp_len) << c.name;
        EXPECT_EQ(sw, c.sw) << c.name;
        std::vector<std::string> got;
        for (const auto& r : h->requests) got.push_back(hex(r));
        EXPECT_EQ(got, c.requests) << c.name;
    }
}

// Every answer says more data follows. The channel stops after the first request plus
// `kMaxGetResponse` GET RESPONSEs, and reports 0xFFFF with nothing collected, although each answer
// carried a byte.
TEST(HidChannel, EndlessMoreDataEndsAfterBoundedRounds) {
    FakePlatform fp;
    QZ_HID hid;
    FakeHidHandle* h = attach(hid);
    h->respond = [](std::uint8_t, const Bytes&) { return with_sw(Bytes{7}, 0x6101); };
    auto [resp, sw] = hid.sendApdu("00CB3FFF00");
    EXPECT_EQ(sw, 0xFFFFu);
    EXPECT_TRUE(resp.empty());
    EXPECT_EQ(h->requests.size(), 1u + QZ_HID::kMaxGetResponse);
}

// At most 150 reads are made per answer. An answer that arrives only on the 150th read is not
// used, while one on read 149 is.
TEST(HidChannel, ReadsAreBoundedAndOddFramesIgnored) {
    // `frame_answer` yields the packets of one answer; these short payloads fit in one packet,
    // hence the `[0]`.
    const auto answer = frame_answer(0x01000000, 0x83, with_sw(Bytes{0xAA}, 0x9000));
    const auto keepalive = frame_answer(0x01000000, 0xBB, Bytes{0x01});
    const auto empty_len = frame_answer(0x01000000, 0x83, Bytes{});
    const auto one_byte = frame_answer(0x01000000, 0x83, Bytes{0x90});
    struct Case {
        const char* name;
        std::size_t silent_reads;  ///< reads that return nothing first
        std::vector<Bytes> then;
        std::uint32_t sw;
        int read_calls;
    } cases[] = {
        {"answer on read 149", 148, answer, 0x9000, 149},
        {"answer on read 150 discarded", 149, answer, 0xFFFF, 150},
        {"no answer at all", 0, {}, 0xFFFF, 150},
        {"keep-alive skipped", 0, {keepalive[0], answer[0]}, 0x9000, 2},
        {"zero length skipped", 0, {empty_len[0], answer[0]}, 0x9000, 2},
        {"one-byte answer is none", 0, one_byte, 0xFFFF, 1},
        {"short report ignored", 0, {Bytes(8, 0x83), answer[0]}, 0x9000, 2},
    };
    for (const auto& c : cases) {
        FakePlatform fp;
        QZ_HID hid;
        FakeHidHandle* h = attach(hid);
        // An empty read stands for a poll on which nothing arrived.
        for (std::size_t i = 0; i < c.silent_reads; ++i) h->reads.push_back({});
        for (const auto& r : c.then) h->reads.push_back(r);
        auto [resp, sw] = hid.sendApdu("80E100CB00");
        EXPECT_EQ(sw, c.sw) << c.name;
        EXPECT_EQ(h->read_calls, c.read_calls) << c.name;
    }
}

TEST(HidChannel, TakesOnlyItsOwnChannelsAnswerInSequence) {
    // Every hidraw handle receives every input report: other programs' packets must not
    // become part of our answer, and an ERROR frame ends the wait at once.
    constexpr std::uint32_t ours = 0x01000000, theirs = 0x55667788;
    // 60 bytes plus the status word are 62, more than the 57 a first packet holds, so the answer
    // spans two packets.
    const auto answer = frame_answer(ours, 0x83, with_sw(Bytes(60, 0xAA), 0x9000));  // two packets
    const auto foreign = frame_answer(theirs, 0x83, with_sw(Bytes(60, 0xEE), 0x9000));
    Bytes gap = answer[1];
    // The copy differs only in byte 4, which the "sequence gap" case expects the channel to reject
    // as a skipped sequence number.
    gap[4] = 1;
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        std::uint32_t sw;
        int read_calls;
    } cases[] = {
        {"foreign answer first", {foreign[0], foreign[1], answer[0], answer[1]}, 0x9000, 4},
        {"foreign packet spliced in", {answer[0], foreign[0], foreign[1], answer[1]}, 0x9000, 4},
        {"foreign error frame",
         {frame_answer(theirs, 0xBF, Bytes{0x06})[0], answer[0], answer[1]},
         0x9000,
         3},
        {"error frame ends the wait",
         {frame_answer(ours, 0xBF, Bytes{0x06})[0], answer[0], answer[1]},
         0xFFFF,
         1},
        {"sequence gap", {answer[0], gap}, 0xFFFF, 2},
        {"another command's frame skipped",
         {frame_answer(ours, 0x90, Bytes{1, 2, 3})[0], answer[0], answer[1]},
         0x9000,
         3},
    };
    // Foreign-channel packets and frames with other commands are skipped without using up the
    // answer. Only an ERROR frame (0xBF) on our own channel stops the wait after one read.
    for (const auto& c : cases) {
        FakePlatform fp;
        QZ_HID hid;
        FakeHidHandle* h = attach(hid);
        for (const auto& r : c.reads) h->reads.push_back(r);
        auto [resp, sw] = hid.sendApdu("80E100CB00");
        EXPECT_EQ(sw, c.sw) << c.name;
        EXPECT_EQ(h->read_calls, c.read_calls) << c.name;
        // The payload is compared only on success; the failure cases carry no defined answer.
        if (sw == 0x9000) EXPECT_EQ(resp, Bytes(60, 0xAA)) << c.name;
    }
}

TEST(HidChannel, WritesGoldenReports) {
    FakePlatform fp;
    QZ_HID hid;
    FakeHidHandle* h = attach(hid);
    h->respond = [](std::uint8_t, const Bytes&) { return Bytes{0x90, 0x00}; };
    // Sent least significant byte first, so it appears as "11223344" in the reports.
    hid.channelId = 0x44332211;  // sent LSB first
    Bytes apdu(60);
    for (std::size_t i = 0; i < apdu.size(); ++i) apdu[i] = static_cast<std::uint8_t>(i);
    hid.sendApdu(hex(apdu));
    ASSERT_EQ(h->writes.size(), 2u);
    // The length 60 is written big-endian as "003C". Header 8 bytes plus 57 APDU bytes make
    // exactly 65, so no padding is added.
    Bytes first = unhex("00"
                        "11223344"
                        "83"
                        "003C");
    first.insert(first.end(), apdu.begin(), apdu.begin() + 57);
    // The continuation has sequence 0 and holds the last three APDU bytes (57, 58, 59 as 39 3A
    // 3B), then zero padding to 65 bytes.
    Bytes second = unhex("00"
                         "11223344"
                         "00"
                         "393A3B");
    second.resize(65, 0);
    EXPECT_EQ(h->writes[0], first);
    EXPECT_EQ(h->writes[1], second);
}

TEST(HidChannel, FailuresGiveNoAnswer) {
    FakePlatform fp;
    QZ_HID hid;
    // With no handle open, the channel returns 0xFFFF instead of throwing.
    EXPECT_EQ(hid.sendApdu("00A4040000").second, 0xFFFFu) << "nothing open";
    FakeHidHandle* h = attach(hid);
    h->fail_writes = true;
    EXPECT_EQ(hid.sendApdu("00A4040000").second, 0xFFFFu) << "write refused";
    // Invalid hex text is not turned into a status word; the `invalid_argument` reaches the
    // caller.
    EXPECT_THROW(hid.sendApdu("00A404XX00"), std::invalid_argument);
}

// ---------------------------------------------------------------- HID open

TEST(HidChannel, AllocatesAChannelAndUsesIt) {
    // `open()` takes its handle from `fp.hid.next`, and `fp.hid.last` then points at the handle it
    // used.
    FakePlatform fp;
    QZ_HID hid;
    hid.dev_fido = HidDeviceInfo{};
    hid.dev_fido->path = "fido";
    fp.hid.next = std::make_unique<FakeHidHandle>();
    fp.hid.next->respond = ctaphid_key([](const Bytes&) { return with_sw({}, 0x9000); });
    ASSERT_TRUE(hid.open());
    FakeHidHandle* h = fp.hid.last;
    // Channel allocation goes out on the broadcast channel FFFFFFFF with command 0x86, carrying an
    // 8-byte nonce.
    EXPECT_EQ(hex(Bytes(h->writes[0].begin() + 1, h->writes[0].begin() + 6)), "FFFFFFFF86");
    EXPECT_EQ(h->requests[0].size(), 8u) << "the nonce";
    hid.sendApdu("00A4040000");
    // After INIT, writes use the channel bytes exactly as the key returned them, not re-encoded
    // from a number.
    EXPECT_EQ(hex(Bytes(h->writes[1].begin() + 1, h->writes[1].begin() + 6)), "4433221183")
        << "channel bytes in the order the key sent them";
    EXPECT_TRUE(hid.close());
    // `close()` drops the handle, which is what the "nothing open" path relies on.
    EXPECT_EQ(hid.dev, nullptr);
}

// Every failure mode gets three open attempts. Only a path that will not open costs time, 900 ms
// on the fake clock in total. After failure no handle is kept and `cmdTpe` is back at `kCmdMsg`.
TEST(HidChannel, OpeningGivesUpAfterThreeAttempts) {
    struct Case {
        const char* name;
        std::function<Bytes(std::uint8_t, const Bytes&)> key;  ///< null: the path does not open
        unsigned waited_ms;
    } cases[] = {
        {"path does not open", nullptr, 900},
        {"nonce not echoed", [](std::uint8_t, const Bytes&) { return Bytes(17, 0x01); }, 0},
        {"short INIT answer",
         [](std::uint8_t, const Bytes& r) { return Bytes(r.begin(), r.begin() + 8); }, 0},
    };
    for (const auto& c : cases) {
        FakePlatform fp;
        QZ_HID hid;
        hid.dev_fido = HidDeviceInfo{};
        hid.dev_fido->path = "fido";
        fp.hid.make = [&]() -> std::unique_ptr<FakeHidHandle> {
            if (!c.key) return nullptr;
            auto h = std::make_unique<FakeHidHandle>();
            h->respond = c.key;
            return h;
        };
        EXPECT_FALSE(hid.open()) << c.name;
        EXPECT_EQ(fp.hid.opens, 3) << c.name;
        EXPECT_EQ(fp.clock.total_ms, c.waited_ms) << c.name;
        EXPECT_EQ(hid.dev, nullptr) << c.name;
        EXPECT_EQ(hid.cmdTpe, QZ_HID::kCmdMsg) << c.name;
    }
    FakePlatform fp;
    QZ_HID hid;
    // Without a recorded FIDO or keyboard interface, `open` returns false and does not try to open
    // anything.
    EXPECT_FALSE(hid.open()) << "no FIDO interface seen";
    EXPECT_FALSE(hid.open(true)) << "no keyboard interface seen";
}

// ---------------------------------------------------------------- keyboard interface

TEST(KeyboardInterface, VendorCommandsThroughControlTransfers) {
    // The command goes out as report 0x06 followed by the APDU bytes in a 64-byte buffer. The
    // answer's first byte is a length, and its last two bytes are the status word. This path never
    // returns data, only the status.
    struct Case {
        const char* cmd;
        Bytes answer;  ///< GET_REPORT data
        bool sent;
        std::uint32_t sw;
    } cases[] = {
        {"80E1FF000140", {0x02, 0x90, 0x00}, true, 0x9000},
        {"80E1FF0001 99", {0x02, 0x6A, 0x80}, true, 0x6A80},
        {"80E1FF0001112", {0x02, 0x90, 0x00}, false, 0xFFFF},  // odd length
        {"", {0x02, 0x90, 0x00}, false, 0xFFFF},
        {"80E1FF000140", {0x3F, 0x90, 0x00}, true, 0x9000},  // length past the report: cut
        {"80E1FF000140", {0x01, 0x90}, true, 0xFFFF},        // no status word
        {"80E1FF000140", {}, true, 0xFFFF},                  // empty answer
    };
    for (const auto& c : cases) {
        FakePlatform fp;
        QZ_HID hid;
        auto usb = std::make_unique<FakeUsbHandle>();
        FakeUsbHandle* u = usb.get();
        u->answer = c.answer;
        hid.dev_usb = std::move(usb);
        auto [resp, sw] = hid.ctrlTransfer_Mac(c.cmd);
        EXPECT_EQ(sw, c.sw) << c.cmd;
        EXPECT_TRUE(resp.empty());
        EXPECT_EQ(!u->sent.empty(), c.sent) << c.cmd;
        if (c.sent) {
            EXPECT_EQ(u->sent[0].size(), 64u);
            EXPECT_EQ(hex(Bytes(u->sent[0].begin(), u->sent[0].begin() + 7)),
                      "0680E1FF0001" + std::string(c.cmd).substr(std::string(c.cmd).size() - 2));
            // Each sent command costs 300 ms on the fake clock.
            EXPECT_EQ(fp.clock.total_ms, 300u);
        }
    }
}

// Unlike the control-transfer path, the feature-report path returns the data. Here 0x40 claims
// more bytes than the three present, so it is cut to one data byte, "AB", plus 9000.
TEST(KeyboardInterface, FeatureReportAnswerIsCutToTheReport) {
    FakePlatform fp;
    QZ_HID hid;
    FakeHidHandle* h = attach(hid);
    h->feature_answer = {0x00, 0x40, 0xAB, 0x90, 0x00};  // length byte 0x40, three bytes there
    auto [resp, sw] = hid.ctrlTransfer("80E1FF000140");
    EXPECT_EQ(h->feature_sent.size(), 65u);
    // A 65-byte feature report: report ID 0, then 0x06, then the APDU.
    EXPECT_EQ(hex(Bytes(h->feature_sent.begin(), h->feature_sent.begin() + 8)), "000680E1FF000140");
    EXPECT_EQ(hex(resp), "AB");
    EXPECT_EQ(sw, 0x9000u);
}

// ---------------------------------------------------------------- smart card

TEST(CardChannel, ConnectsWithTheProtocolTheCardTakes) {
    FakePlatform fp;
    fp.pcsc.readers = {"QZ Key FIDO CCID 00 00"};
    fp.pcsc.accepted = {PcscProtocol::T1};
    QZ_CCID cc;
    // `open` needs a reader held by an earlier `find()`.
    EXPECT_FALSE(cc.open()) << "no reader held";
    cc.find();
    fp.clock.waits.clear();
    ASSERT_TRUE(cc.open());
    EXPECT_EQ(cc.protocol, PcscProtocol::T1);
    // T=0 is tried first. Its refusal costs one 200 ms wait before T=1 connects.
    EXPECT_EQ(fp.clock.waits, std::vector<unsigned>{200});
    EXPECT_EQ(cc.get_atr(), "3B800181");
    fp.pcsc.accepted.clear();
    cc.close();
    fp.pcsc.connects.clear();
    EXPECT_FALSE(cc.open());
    // With no protocol accepted, `open` fails after six connect attempts.
    EXPECT_EQ(fp.pcsc.connects.size(), 6u);
}

TEST(CardChannel, TheProtocolThatConnectedGoesFirstOnTheHeldReader) {
    // A T=1-only card: the first command of a search pays for the refused T=0; every later
    // command on the held reader connects at once, without the 200 ms wait.
    FakePlatform fp;
    fp.pcsc.readers = {"QZ Key FIDO CCID 00 00"};
    fp.pcsc.accepted = {PcscProtocol::T1};
    QZ_CCID cc;
    cc.find();
    fp.clock.total_ms = 0;
    ASSERT_TRUE(cc.open());
    // On the first command of a search, T=0 goes first and is refused, then T=1 connects.
    EXPECT_EQ(fp.pcsc.connects, (std::vector<PcscProtocol>{PcscProtocol::T0, PcscProtocol::T1}));
    EXPECT_EQ(fp.clock.total_ms, 200u);
    for (int command = 2; command <= 4; ++command) {
        cc.close();
        fp.pcsc.connects.clear();
        ASSERT_EQ(cc.find().size(), 1u);  // the held reader
        ASSERT_TRUE(cc.open());
        // The protocol that connected last is tried first, so each later command connects with one
        // attempt.
        EXPECT_EQ(fp.pcsc.connects, std::vector<PcscProtocol>{PcscProtocol::T1}) << command;
    }
    EXPECT_EQ(fp.clock.total_ms, 200u) << "no wait from the second command on";

    // Another card in the held reader still connects, after the wait.
    fp.pcsc.accepted = {PcscProtocol::T0};
    cc.close();
    fp.pcsc.connects.clear();
    ASSERT_TRUE(cc.open());
    // The remembered T=1 is still tried first. Its refusal falls back to T=0.
    EXPECT_EQ(fp.pcsc.connects, (std::vector<PcscProtocol>{PcscProtocol::T1, PcscProtocol::T0}));
    // A new search starts with T=0 again.
    cc.release();
    cc.find();
    fp.pcsc.accepted = {PcscProtocol::T1};
    fp.pcsc.connects.clear();
    ASSERT_TRUE(cc.open());
    EXPECT_EQ(fp.pcsc.connects, (std::vector<PcscProtocol>{PcscProtocol::T0, PcscProtocol::T1}));
}

// The card channel joins 61xx answers but returns 6Cxx as is. Faults (an answer shorter than a
// status word, or no card) are retried with reconnects before giving 0xFFFF.
TEST(CardChannel, ExchangesWithStatusChainsAndFaults) {
    struct Case {
        const char* name;
        std::function<Bytes(const Bytes&)> card;
        std::string resp;
        std::uint32_t sw;
        std::size_t commands;
    } cases[] = {
        {"plain", [](const Bytes&) { return with_sw({0x01}, 0x9000); }, "01", 0x9000, 1},
        {"61xx joined",
         [](const Bytes& c) {
             // 6110 makes the channel send GET RESPONSE 00C0000010 and append its byte, giving
             // "0102".
             return c[1] == 0xC0 ? with_sw({0x02}, 0x9000) : with_sw({0x01}, 0x6110);
         },
         "0102", 0x9000, 2},
        {"6Cxx returned as is", [](const Bytes&) { return with_sw({}, 0x6C05); }, "", 0x6C05, 1},
        {"61xx forever bounded", [](const Bytes&) { return with_sw({0x01}, 0x6101); }, "", 0xFFFF,
         33},
        {"answer shorter than a status word", [](const Bytes&) { return Bytes{0x90}; }, "", 0xFFFF,
         3},
        {"card gone", nullptr, "", 0xFFFF, 3},
    };
    for (const auto& c : cases) {
        FakePlatform fp;
        fp.pcsc.readers = {"QZ Key FIDO CCID 00 00"};
        fp.pcsc.respond = c.card;
        QZ_CCID cc;
        cc.find();
        ASSERT_TRUE(cc.open());
        auto [resp, sw] = cc.sendApdu("00CB3FFF00");
        EXPECT_EQ(hex(resp), c.resp) << c.name;
        EXPECT_EQ(sw, c.sw) << c.name;
        EXPECT_EQ(fp.pcsc.commands.size(), c.commands) << c.name;
        if (c.sw == 0xFFFF && c.commands == 3) {
            // Three connect calls in all, counting the one `open()` made.
            EXPECT_EQ(fp.pcsc.connects.size(), 3u) << c.name << ": reconnects";
        }
        if (std::string(c.name) == "61xx joined") {
            EXPECT_EQ(hex(fp.pcsc.commands[1]), "00C0000010");
        }
    }
}

// ---------------------------------------------------------------- debug trace

TEST(TransportTrace, ShowsSelectsWholeAndNeverOtherData) {
    const std::string path = ::testing::TempDir() + "keys_trace_test.txt";
    // Removes a file left by an earlier run, so the search below only sees this run's trace.
    std::remove(path.c_str());
    qorvan::QZ_Logger::set_path(path);
    qorvan::QZ_Logger::setDebug(true);
    FakePlatform fp;
    QZ_HID hid;
    FakeHidHandle* h = attach(hid);
    // VERIFY (INS 0x20) gets a bare 9000, and every other command gets two data bytes, so both
    // answer lengths appear in the trace.
    h->respond = [](std::uint8_t, const Bytes& r) {
        return r[1] == 0x20 ? with_sw({}, 0x9000) : with_sw({0xC0, 0xDE}, 0x9000);
    };
    hid.sendApdu("00A4040005A000000308");
    hid.sendApdu("002000800831323334353637FF");  // VERIFY with an 8-byte PIN
    hid.sendApdu("00CB3FFF00");
    fp.pcsc.readers = {"QZ Key FIDO CCID 00 00"};
    fp.pcsc.respond = [](const Bytes&) { return with_sw({0xC0, 0xDE}, 0x9000); };
    QZ_CCID cc;
    cc.find();
    cc.open();
    cc.sendApdu("0024008010313233343536373831323334353637FF");
    qorvan::QZ_Logger::setDebug(false);
    int built = 0;
    // The trace text is built by a lambda, which must not run while debug is off; `built` stays 0.
    qorvan::apdu::trace("QZ_HID sendApdu", [&] { return std::to_string(++built); });
    EXPECT_EQ(built, 0) << "trace lines are formatted only while tracing";

    std::ifstream in(path);
    const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // SELECT appears whole. Other commands show only their four header bytes and a count of data
    // bytes. Answers show only their length and status word.
    for (const char* want :
         {"QZ_HID sendApdu", "------>: 00A4040005A000000308", "------>: 00200080 (8 data bytes)",
          "<------: (0 bytes) 9000", "<------: (2 bytes) 9000", "QZ_CCID ATR", "QZ_CCID sendApdu",
          "------>: 00240080 (16 data bytes)"})
        EXPECT_NE(trace.find(want), std::string::npos) << want;
    // Neither the VERIFY data nor answer data may appear in the file.
    for (const char* secret : {"3132333435", "C0DE"})
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
    std::remove(path.c_str());
}
