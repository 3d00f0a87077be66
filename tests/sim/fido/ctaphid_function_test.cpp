// CTAPHID device function: framing, channels, framing errors, keep-alives, CANCEL, LOCK.
#include "sim/fido/ctaphid_function.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qz::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace ctaphid;

/// A minimal host side: frames requests into reports and reassembles answers.
struct Host {
    // Borrowed by reference; the function under test must outlive the Host.
    CtaphidFunction& fn;

    // Builds one zero-padded 64-byte report: big-endian CID in bytes 0..3, then byte 4 (command
    // with 0x80 for an initialisation packet, or a sequence number). At most 59 further bytes are
    // copied; the rest are dropped.
    void send_raw(std::uint32_t cid, std::uint8_t b4, const Bytes& rest = {}) {
        std::uint8_t r[64] = {};
        r[0] = cid >> 24;
        r[1] = cid >> 16;
        r[2] = cid >> 8;
        r[3] = cid;
        r[4] = b4;
        if (!rest.empty()) std::memcpy(r + 5, rest.data(), std::min<std::size_t>(rest.size(), 59));
        fn.receive(r);
    }
    void send(std::uint32_t cid, std::uint8_t cmd, const Bytes& data) {
        // The initialisation packet carries the big-endian total length, then up to 57 payload
        // bytes.
        Bytes first{std::uint8_t(data.size() >> 8), std::uint8_t(data.size())};
        std::size_t off = std::min<std::size_t>(57, data.size());
        first.insert(first.end(), data.begin(), data.begin() + off);
        send_raw(cid, 0x80 | cmd, first);
        // Continuation packets carry 59 bytes each, numbered from 0. A 58-byte message becomes 57
        // bytes plus one continuation (seq 0) holding 1 byte.
        for (std::uint8_t seq = 0; off < data.size(); ++seq) {
            std::size_t n = std::min<std::size_t>(59, data.size() - off);
            send_raw(cid, seq, Bytes(data.begin() + off, data.begin() + off + n));
            off += n;
        }
    }
    /// Reads one whole answer: (cid, command byte without 0x80, payload); skips nothing.
    struct Msg {
        std::uint32_t cid;
        std::uint8_t cmd;
        Bytes data;
    };
    // Throws when no report arrives within the timeout. The length comes from bytes 5..6, and each
    // continuation must carry the next sequence number starting at 0.
    Msg recv(int timeout_ms = 2000) {
        std::uint8_t r[64];
        if (!fn.next_report(r, timeout_ms)) throw std::runtime_error("no report");
        Msg m{(std::uint32_t(r[0]) << 24) | (r[1] << 16) | (r[2] << 8) | r[3],
              std::uint8_t(r[4] & 0x7F),
              {}};
        EXPECT_TRUE(r[4] & 0x80) << "expected an initialisation packet";
        std::size_t len = (r[5] << 8) | r[6];
        // Reports are always 64 bytes, so bytes beyond the declared length are padding and are not
        // copied.
        m.data.assign(r + 7, r + 7 + std::min<std::size_t>(len, 57));
        for (std::uint8_t seq = 0; m.data.size() < len; ++seq) {
            if (!fn.next_report(r, timeout_ms)) throw std::runtime_error("no continuation");
            EXPECT_EQ(r[4], seq);
            m.data.insert(m.data.end(), r + 5,
                          r + 5 + std::min<std::size_t>(59, len - m.data.size()));
        }
        return m;
    }
    // INIT goes out and comes back on the broadcast channel. The answer echoes the 8-byte nonce
    // and carries the new big-endian channel ID in bytes 8..11.
    std::uint32_t init() {
        Bytes nonce{1, 2, 3, 4, 5, 6, 7, 8};
        send(BROADCAST_CID, INIT, nonce);
        Msg m = recv();
        EXPECT_EQ(m.cid, BROADCAST_CID);
        EXPECT_EQ(m.cmd, INIT);
        EXPECT_EQ(Bytes(m.data.begin(), m.data.begin() + 8), nonce);
        return (std::uint32_t(m.data[8]) << 24) | (m.data[9] << 16) | (m.data[10] << 8) |
               m.data[11];
    }
    // A zero timeout asks whether a report is queued right now, without waiting.
    bool idle() {
        std::uint8_t r[64];
        return !fn.next_report(r, 0);
    }
};

TEST(CtaphidFunction, InitAllocatesDistinctChannelsAndReportsIdentity) {
    CtaphidFunction fn;
    Host h{fn};
    const std::uint32_t a = h.init(), b = h.init();
    EXPECT_NE(a, b);
    // Zero and broadcast are reserved and must never be handed out.
    for (auto cid : {a, b}) EXPECT_TRUE(cid != 0 && cid != BROADCAST_CID);
    h.send(BROADCAST_CID, INIT, Bytes(8, 9));
    auto m = h.recv();
    // The INIT answer is 17 bytes: nonce, channel ID, protocol version, three version bytes and
    // the capability flags at index 16.
    ASSERT_EQ(m.data.size(), 17u);
    EXPECT_EQ(m.data[12], 2);  // CTAPHID protocol version
    EXPECT_EQ(m.data[16], CAP_WINK | CAP_LOCK | CAP_CBOR);
    // Both earlier channels still work.
    for (auto cid : {a, b}) {
        h.send(cid, PING, {0x42});
        auto p = h.recv();
        EXPECT_EQ(p.cid, cid);
        EXPECT_EQ(p.data, Bytes{0x42});
    }
}

TEST(CtaphidFunction, PingEchoesPayloadsOfEveryFramingSize) {
    CtaphidFunction fn;
    Host h{fn};
    const auto cid = h.init();
    // Boundary sizes: empty; 57 (fills the initialisation packet); 58 (needs one continuation);
    // 116 (fills one continuation); 7609 (57 + 128 × 59, which uses sequence numbers 0..127).
    for (std::size_t n : {0u, 57u, 58u, 59u + 57u, 7609u}) {
        Bytes data(n);
        for (std::size_t i = 0; i < n; ++i) data[i] = std::uint8_t(i * 7);
        h.send(cid, PING, data);
        auto m = h.recv();
        EXPECT_EQ(m.cmd, PING) << n;
        EXPECT_EQ(m.data, data) << n;
        // One answer per request and no extra reports left behind.
        EXPECT_TRUE(h.idle()) << n;
    }
}

TEST(CtaphidFunction, FramingErrorsAnswerWithErrorCodes) {
    struct Case {
        const char* name;
        std::uint32_t cid;
        std::uint8_t b4;
        Bytes rest;
        std::uint8_t err;
    };
    CtaphidFunction fn;
    Host h{fn};
    const auto cid = h.init();
    // 0x1DBA declares 7610 bytes, one more than the largest message that framing can carry. INIT
    // needs an 8-byte nonce, so 7 bytes is rejected. A LOCK time of 11 is rejected. MSG fails
    // because no APDU handler is set.
    const Case cases[] = {
        {"command on broadcast", BROADCAST_CID, 0x80 | PING, {0, 1, 7}, ERR_INVALID_CHANNEL},
        {"unallocated channel", 0x0BADCAFE, 0x80 | PING, {0, 1, 7}, ERR_INVALID_CHANNEL},
        {"channel zero", 0, 0x80 | PING, {0, 0}, ERR_INVALID_CHANNEL},
        {"INIT to unallocated channel",
         0x0BADCAFE,
         0x80 | INIT,
         {0, 8, 1, 2, 3, 4, 5, 6, 7, 8},
         ERR_INVALID_CHANNEL},
        {"unknown command", cid, 0x80 | 0x33, {0, 0}, ERR_INVALID_CMD},
        {"message too long", cid, 0x80 | PING, {0x1D, 0xBA}, ERR_INVALID_LEN},
        {"INIT nonce too short",
         BROADCAST_CID,
         0x80 | INIT,
         {0, 7, 1, 2, 3, 4, 5, 6, 7},
         ERR_INVALID_LEN},
        {"WINK with payload", cid, 0x80 | WINK, {0, 1, 1}, ERR_INVALID_LEN},
        {"LOCK time too long", cid, 0x80 | LOCK, {0, 1, 11}, ERR_INVALID_PAR},
        {"empty CBOR", cid, 0x80 | CBOR, {0, 0}, ERR_INVALID_LEN},
        {"MSG without applet", cid, 0x80 | MSG, {0, 4, 0, 0xA4, 4, 0}, ERR_INVALID_CMD},
    };
    // The handler would answer with a CBOR reply. Getting ERR_INVALID_LEN for the empty CBOR case
    // shows the length check runs before the handler.
    fn.set_cbor_handler([](const Bytes&, HandlerContext&) { return Bytes{0}; });
    for (const auto& c : cases) {
        h.send_raw(c.cid, c.b4, c.rest);
        auto m = h.recv();
        EXPECT_EQ(m.cmd, ERROR) << c.name;
        EXPECT_EQ(m.data, Bytes{c.err}) << c.name;
        EXPECT_TRUE(h.idle()) << c.name;
    }
}

TEST(CtaphidFunction, ContinuationErrorsAndStrayPackets) {
    CtaphidFunction fn;
    Host h{fn};
    const auto a = h.init(), b = h.init();
    // A stray continuation packet is ignored.
    h.send_raw(a, 0, {1, 2, 3});
    EXPECT_TRUE(h.idle());
    // Wrong sequence number aborts the message.
    h.send_raw(a, 0x80 | PING, {0, 100});
    h.send_raw(a, 1, {});
    auto m = h.recv();
    EXPECT_EQ(m.cid, a);
    EXPECT_EQ(m.data, Bytes{ERR_INVALID_SEQ});
    // Another channel is busy while one message is being assembled; the first still completes.
    h.send_raw(a, 0x80 | PING, {0, 60});
    h.send_raw(b, 0x80 | PING, {0, 1, 9});
    m = h.recv();
    EXPECT_EQ(m.cid, b);
    EXPECT_EQ(m.data, Bytes{ERR_CHANNEL_BUSY});
    // The continuation with seq 0 supplies the last 3 zero bytes and completes the 60-byte echo.
    h.send_raw(a, 0, {});
    m = h.recv();
    EXPECT_EQ(m.cid, a);
    EXPECT_EQ(m.cmd, PING);
    EXPECT_EQ(m.data.size(), 60u);
    // A new request on the same channel in the middle of a message is a sequence error.
    h.send_raw(a, 0x80 | PING, {0, 60});
    h.send_raw(a, 0x80 | PING, {0, 1, 1});
    EXPECT_EQ(h.recv().data, Bytes{ERR_INVALID_SEQ});
}

TEST(CtaphidFunction, PartialMessageTimesOut) {
    CtaphidFunction::Config cfg;
    cfg.message_timeout_ms = 30;
    CtaphidFunction fn(cfg);
    Host h{fn};
    const auto cid = h.init();
    // The declared 100 bytes never all arrive, so after 30 ms the channel receives
    // ERR_MSG_TIMEOUT. The 5-second read allows for scheduling delays.
    h.send_raw(cid, 0x80 | PING, {0, 100});
    auto m = h.recv(5000);
    EXPECT_EQ(m.cid, cid);
    EXPECT_EQ(m.cmd, ERROR);
    EXPECT_EQ(m.data, Bytes{ERR_MSG_TIMEOUT});
    // The late continuation is a stray packet now.
    h.send_raw(cid, 0, {});
    EXPECT_TRUE(h.idle());
}

TEST(CtaphidFunction, HandlersGetTheirPayloadsAndFailuresAreContained) {
    CtaphidFunction fn;
    Host h{fn};
    // Echoes the APDU with 90 00 appended, and throws on an empty one.
    fn.set_apdu_handler([](const Bytes& apdu) {
        if (apdu.empty()) throw std::runtime_error("boom");
        Bytes r = apdu;
        r.insert(r.end(), {0x90, 0x00});
        return r;
    });
    fn.set_cbor_handler([](const Bytes& req, HandlerContext&) {
        if (req[0] == 0xEE) throw std::runtime_error("boom");
        return Bytes{0x00, req[0]};
    });
    const auto cid = h.init();
    struct Case {
        std::uint8_t cmd;
        Bytes in, out;
    };
    // A throwing APDU handler yields the status word 6F 00, and a throwing CBOR handler yields the
    // one-byte ERR_OTHER. In both cases the answer keeps the request's command.
    const Case cases[] = {
        {MSG, {0x00, 0xA4, 0x04, 0x00}, {0x00, 0xA4, 0x04, 0x00, 0x90, 0x00}},
        {MSG, {}, {0x6F, 0x00}},
        {CBOR, {0x04}, {0x00, 0x04}},
        {CBOR, {0xEE}, {ERR_OTHER}},
    };
    for (const auto& c : cases) {
        h.send(cid, c.cmd, c.in);
        auto m = h.recv();
        EXPECT_EQ(m.cmd, c.cmd);
        EXPECT_EQ(m.data, c.out);
    }
}

TEST(CtaphidFunction, KeepAlivesWhileWaitingForTouchAndCancel) {
    CtaphidFunction::Config cfg;
    cfg.keepalive_ms = 10;
    CtaphidFunction fn(cfg);
    Host h{fn};
    // Reports that user presence is needed, then waits up to 20 s for a cancel: 0x2D when
    // cancelled, 0x2F when the wait ends otherwise.
    fn.set_cbor_handler([](const Bytes&, HandlerContext& ctx) {
        ctx.set_status(STATUS_UPNEEDED);
        return ctx.wait_cancelled(std::chrono::seconds(20)) ? Bytes{0x2D} : Bytes{0x2F};
    });
    const auto a = h.init(), b = h.init();
    h.send(a, CBOR, {0x01});
    auto m = h.recv();
    while (m.cmd == KEEPALIVE && m.data == Bytes{STATUS_PROCESSING}) m = h.recv();
    EXPECT_EQ(m.cid, a);
    EXPECT_EQ(m.cmd, KEEPALIVE);
    EXPECT_EQ(m.data, Bytes{STATUS_UPNEEDED});
    // The device is busy for another channel while the handler runs ...
    h.send(b, PING, {1});
    // Keep-alives for channel a keep arriving, so they are skipped to reach b's answer.
    do m = h.recv();
    while (m.cmd == KEEPALIVE);
    EXPECT_EQ(m.cid, b);
    EXPECT_EQ(m.data, Bytes{ERR_CHANNEL_BUSY});
    // ... and CANCEL from another channel changes nothing; from its own it ends the wait.
    h.send(b, CANCEL, {});
    h.send(a, CANCEL, {});
    do m = h.recv();
    while (m.cmd == KEEPALIVE);
    EXPECT_EQ(m.cid, a);
    EXPECT_EQ(m.cmd, CBOR);
    EXPECT_EQ(m.data, Bytes{0x2D});
    EXPECT_TRUE(h.idle());
}

TEST(CtaphidFunction, LockKeepsOtherChannelsOut) {
    CtaphidFunction fn;
    Host h{fn};
    const auto a = h.init(), b = h.init();
    // Locks the device to channel a for 5 seconds; a LOCK with 0 releases it early.
    h.send(a, LOCK, {5});
    EXPECT_EQ(h.recv().cmd, LOCK);
    h.send(b, PING, {1});
    EXPECT_EQ(h.recv().data, Bytes{ERR_CHANNEL_BUSY});
    h.send(a, PING, {1});
    EXPECT_EQ(h.recv().cmd, PING);
    h.send(a, LOCK, {0});
    EXPECT_EQ(h.recv().cmd, LOCK);
    h.send(b, PING, {1});
    EXPECT_EQ(h.recv().cmd, PING);
}

TEST(CtaphidFunction, PowerCycleForgetsChannelsAndDropsARunningAnswer) {
    CtaphidFunction fn;
    Host h{fn};
    std::atomic<bool> entered{false};
    fn.set_cbor_handler([&](const Bytes&, HandlerContext& ctx) {
        entered = true;
        ctx.wait_cancelled(std::chrono::seconds(20));
        return Bytes{0x2D};
    });
    const auto cid = h.init();
    h.send(cid, CBOR, {0x01});
    while (!entered) std::this_thread::yield();
    // Called while the handler is blocked. The old channel becomes unknown, and the handler's
    // answer never reaches the host, as the idle check shows.
    fn.power_cycle();
    h.send(cid, PING, {1});
    auto m = h.recv();
    EXPECT_EQ(m.data, Bytes{ERR_INVALID_CHANNEL});
    EXPECT_TRUE(h.idle());
    const auto fresh = h.init();
    h.send(fresh, PING, {3});
    EXPECT_EQ(h.recv().data, Bytes{3});
}

TEST(CtaphidFunction, ShutdownReleasesReaderAndWaitsForTheRunningHandler) {
    CtaphidFunction fn;
    Host h{fn};
    std::atomic<bool> entered{false}, returned{false};
    fn.set_cbor_handler([&](const Bytes&, HandlerContext& ctx) {
        entered = true;
        ctx.wait_cancelled(std::chrono::seconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // still using its owner
        returned = true;
        return Bytes{0x2D};
    });
    const auto cid = h.init();
    h.send(cid, CBOR, {0x01});
    while (!entered) std::this_thread::yield();
    // Blocks in next_report with no timeout; the loop only ends once shutdown makes next_report
    // return false.
    std::thread reader([&] {
        std::uint8_t r[64];
        while (fn.next_report(r, -1)) {}
    });
    fn.shutdown();
    // shutdown must not return before the handler has finished, including its 20 ms sleep after
    // the wait ends.
    EXPECT_TRUE(returned);  // the handler's owner may be destroyed now
    reader.join();
    // After shutdown, requests produce no reports.
    h.send(cid, PING, {1});
    std::uint8_t r[64];
    EXPECT_FALSE(fn.next_report(r, 0));
}

}  // namespace
}  // namespace qz::sim
