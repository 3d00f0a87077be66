// CtapHidDevice over a scripted connection: INIT, framing, keep-alives, errors, cancel,
// the no-answer bound, and listing through a replaced backend.
#include "qzfido2/hid.hpp"
#include "qzfido2/utils.hpp"

#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "test_bytes.hpp"

using namespace qzfido2;
using namespace qzfido2::hid;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t CID = 0x01020304;
constexpr size_t P = 64;

// Builds one report of exactly P bytes: the channel id big-endian in the first four bytes, then
// the header bytes, then the payload, zero-padded. Anything past P is cut off by the resize.
Bytes frame(uint32_t cid, std::initializer_list<uint8_t> head, const Bytes& payload = {}) {
    Bytes p{static_cast<uint8_t>(cid >> 24), static_cast<uint8_t>(cid >> 16),
            static_cast<uint8_t>(cid >> 8), static_cast<uint8_t>(cid)};
    p.insert(p.end(), head);
    p.insert(p.end(), payload.begin(), payload.end());
    p.resize(P, 0);
    return p;
}

// Initialisation packet of a response: command byte (with 0x80), length, first payload bytes.
Bytes init_frame(uint8_t cmd, size_t len, const Bytes& payload = {}, uint32_t cid = CID) {
    // The length goes into two big-endian bytes after the command byte. For example, len 200 gives
    // 0x00, 0xC8. The caller passes the command byte with its high bit already set.
    return frame(cid, {cmd, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)}, payload);
}

// Both helpers build a one-byte answer on CID: command 0xBB carries a keep-alive status, and 0xBF
// carries an error code.
Bytes keepalive(uint8_t status) { return init_frame(0xBB, 1, {status}); }
Bytes error_frame(uint8_t code) { return init_frame(0xBF, 1, {code}); }

// A peer that answers INIT by itself and otherwise plays a script of packets. An empty
// script means silence: reads wait out their time-out.
class ScriptedConnection : public CtapHidConnection {
public:
    // A negative time-out waits at most 10 s. An empty script after the wait yields nullopt, which
    // the device sees as silence.
    std::optional<Bytes> read_packet(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        if (script_.empty()) {
            cv_.wait_for(lock, timeout < 0ms ? 10s : timeout, [&] { return !script_.empty(); });
            if (script_.empty()) return std::nullopt;
        }
        Bytes p = std::move(script_.front());
        script_.pop_front();
        // The lock is released before sleeping, so writers and push() can add packets while the
        // reader is held back. Each delivered packet thus costs delay_between_reads of wall time.
        if (delay_between_reads.count()) {
            lock.unlock();
            std::this_thread::sleep_for(delay_between_reads);
        }
        return p;
    }

    // Every written packet is recorded. Command bytes 0x86 and 0x91 also queue an answer, and the
    // waiting reader is woken either way.
    void write_packet(std::span<const uint8_t> packet) override {
        std::lock_guard lock(mutex_);
        written.emplace_back(packet.begin(), packet.end());
        // The nonce is read from bytes 7..14, right after the 7-byte header of the request. The
        // answer is those 8 bytes plus the new channel 01020304, version 2, device version 5.4.3
        // and capabilities 0x05, 17 bytes in all, sent on the broadcast channel 0xFFFFFFFF.
        if (packet[4] == 0x86 && auto_init) {
            Bytes nonce(packet.begin() + 7, packet.begin() + 15);
            // Flipping one bit makes the echoed nonce differ from the one sent, which the
            // handshake must reject.
            if (corrupt_nonce) nonce[0] ^= 1;
            Bytes answer = nonce;
            answer.insert(answer.end(), {0x01, 0x02, 0x03, 0x04, 2, 5, 4, 3, 0x05});
            // The bytes are dropped from the end and the announced length shrinks with them. The
            // answer stays well-formed but holds too few fields.
            answer.resize(answer.size() - truncate_init);
            script_.push_back(init_frame(0x86, answer.size(), answer, 0xFFFFFFFF));
        }
        // A 0x91 packet is answered with one error frame 0x2D, and only once. The flag is cleared
        // so later writes get no extra answer.
        if (packet[4] == 0x91 && answer_cancel) {
            script_.push_back(error_frame(0x2D));
            answer_cancel = false;
        }
        cv_.notify_all();
    }

    // Only counts the calls, so a test can tell whether the device closed its connection more than
    // once.
    void close() override { ++closes; }

    size_t unread() {
        std::lock_guard lock(mutex_);
        return script_.size();
    }

    void push(Bytes p) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(p));
        cv_.notify_all();
    }

    // Every packet written since make_device cleared it. make_device clears it after the
    // constructor's handshake, so tests see only their own calls.
    std::vector<Bytes> written;
    bool auto_init = true;
    bool corrupt_nonce = false;
    size_t truncate_init = 0;
    bool answer_cancel = false;
    // Zero means reads return at once. Non-zero simulates a device that sends one packet per
    // interval.
    std::chrono::milliseconds delay_between_reads{0};
    int closes = 0;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Bytes> script_;
};

// Both report sizes are P, so every packet the device writes must be exactly 64 bytes.
HidDescriptor descriptor(std::string path = "/fake/hidraw0") {
    return HidDescriptor{std::move(path), 0x1234, 0x5678, P, P, "Key", "SN1"};
}

// A device on a scripted connection; `conn` stays usable for the test.
struct Fixture {
    // A raw pointer into the connection owned by dev. It stays valid only while dev lives.
    ScriptedConnection* conn;
    std::unique_ptr<CtapHidDevice> dev;
};

// The bound is the no-answer time-out handed to the device. Several tests shorten it to keep
// silence cheap.
Fixture make_device(std::chrono::milliseconds bound = CtapHidDevice::DEFAULT_RESPONSE_TIMEOUT) {
    auto c = std::make_unique<ScriptedConnection>();
    auto* raw = c.get();
    auto dev = std::make_unique<CtapHidDevice>(descriptor(), std::move(c), bound);
    // Drops the INIT request written by the constructor.
    raw->written.clear();
    return {raw, std::move(dev)};
}

// Runs f and returns what() of an E it throws. Any other exception type propagates, and no
// exception at all yields "<no exception>".
template <class E, class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const E& e) { return e.what(); }
    return "<no exception>";
}

// Constructing the device performs the INIT handshake at once, writing exactly one packet.
TEST(CtapHid, InitHandshakeTakesChannelAndVersions) {
    auto c = std::make_unique<ScriptedConnection>();
    auto* conn = c.get();
    CtapHidDevice dev(descriptor(), std::move(c));
    ASSERT_EQ(conn->written.size(), 1u);
    const Bytes& init = conn->written[0];
    // The request goes on broadcast channel ffffffff with command 0x86 and an 8-byte payload, the
    // nonce.
    EXPECT_EQ(Bytes(init.begin(), init.begin() + 7), qztest::hx("ffffffff 86 0008"));
    EXPECT_EQ(dev.channel_id(), CID);
    EXPECT_EQ(dev.version(), 2);
    EXPECT_EQ(dev.device_version(), (std::array<uint8_t, 3>{5, 4, 3}));
    EXPECT_EQ(dev.capabilities(), 0x05);
    // Capabilities 0x05 count as CBOR-capable and as not NMSG, so CBOR and NMSG map to different
    // bits of that byte.
    EXPECT_TRUE(supported(CAPABILITY::CBOR, dev.capabilities()));
    EXPECT_FALSE(supported(CAPABILITY::NMSG, dev.capabilities()));
    EXPECT_EQ(dev.to_string(), "CtapHidDevice(/fake/hidraw0)");
    EXPECT_EQ(dev.product_name(), "Key");
    EXPECT_EQ(dev.serial_number(), "SN1");
}

// All three failures surface from the constructor itself, before any call.
TEST(CtapHid, InitFailures) {
    auto wrong = std::make_unique<ScriptedConnection>();
    wrong->corrupt_nonce = true;
    EXPECT_EQ(error_of<std::runtime_error>([&] { CtapHidDevice(descriptor(), std::move(wrong)); }),
              "Wrong nonce");
    auto cut = std::make_unique<ScriptedConnection>();
    cut->truncate_init = 2;
    EXPECT_EQ(error_of<std::runtime_error>([&] { CtapHidDevice(descriptor(), std::move(cut)); }),
              "Not enough data to read (need: 1, had: 0).");
    HidDescriptor tiny = descriptor();
    // A 7-byte out report is used up by the init header: 4 channel bytes, command, 2 length bytes.
    tiny.report_size_out = 7;  // no room for any payload byte
    EXPECT_EQ(error_of<std::runtime_error>(
                  [&] { CtapHidDevice(tiny, std::make_unique<ScriptedConnection>()); }),
              "Unsupported report size");
}

TEST(CtapHid, FramesPayloadsIntoPackets) {
    // Each size maps to a packet count. With 64-byte packets the first carries 57 bytes and each
    // continuation 59. So 58 needs 2 packets, 116 = 57+59 still 2, 117 needs 3, and 7609 =
    // 57+128×59 needs 129.
    const struct {
        size_t size;
        size_t packets;
    } cases[] = {{0, 1}, {1, 1}, {57, 1}, {58, 2}, {116, 2}, {117, 3}, {7609, 129}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto [conn, dev] = make_device();
        Bytes payload(c.size);
        for (size_t i = 0; i < c.size; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
        // The scripted peer only answers from its script, so the empty MSG answer (0x83) is queued
        // before the call.
        conn->push(init_frame(0x83, 0));
        EXPECT_EQ(dev->call(CTAPHID::MSG, payload), Bytes{});
        ASSERT_EQ(conn->written.size(), c.packets);
        Bytes joined;
        for (size_t i = 0; i < c.packets; ++i) {
            const Bytes& p = conn->written[i];
            ASSERT_EQ(p.size(), P);
            EXPECT_EQ(Bytes(p.begin(), p.begin() + 4), qztest::hx("01020304"));
            const size_t header = i == 0 ? 7 : 5;
            // The first packet carries command 0x80|0x03 and the full length. Continuations carry
            // a sequence byte counting from 0 at the second packet.
            if (i == 0)
                EXPECT_EQ(Bytes(p.begin() + 4, p.begin() + 7),
                          (Bytes{0x83, uint8_t(c.size >> 8), uint8_t(c.size)}));
            else
                EXPECT_EQ(p[4], i - 1);
            joined.insert(joined.end(), p.begin() + header, p.end());
        }
        // After the payload, the rest of the last packet must be zero padding.
        ASSERT_GE(joined.size(), c.size);
        EXPECT_EQ(Bytes(joined.begin(), joined.begin() + c.size), payload);
        EXPECT_TRUE(
            std::all_of(joined.begin() + c.size, joined.end(), [](uint8_t b) { return b == 0; }));
    }
}

// 7610 is one byte over the 7609 that 129 packets of 64 bytes carry. The call is refused before
// anything is written.
TEST(CtapHid, RefusesPayloadsThatCannotBeFramed) {
    auto [conn, dev] = make_device();
    EXPECT_EQ(error_of<std::runtime_error>([&] { dev->call(CTAPHID::CBOR, Bytes(7610)); }),
              "Payload too long: 7610 bytes");
    EXPECT_TRUE(conn->written.empty());
}

TEST(CtapHid, ReassemblesResponses) {
    auto [conn, dev] = make_device();
    Bytes answer(200);
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i);
    // 200 bytes arrive as 57 in the init packet, then 59, 59 and 25 in continuations 0, 1 and 2.
    // The loop's offsets 57, 116 and 175 stay within uint8_t and stop at 234.
    conn->push(init_frame(0x90, answer.size(), Bytes(answer.begin(), answer.begin() + 57)));
    for (uint8_t seq = 0, off = 57; off < answer.size(); ++seq, off += 59)
        conn->push(
            frame(CID, {seq},
                  Bytes(answer.begin() + off, answer.begin() + std::min<size_t>(off + 59, 200))));
    EXPECT_EQ(dev->call(CTAPHID::CBOR, Bytes{4}), answer);
    // Helpers: ping echoes "Hello FIDO", lock sends one byte.
    conn->push(init_frame(0x81, 10, Bytes{'H', 'e', 'l', 'l', 'o', ' ', 'F', 'I', 'D', 'O'}));
    EXPECT_EQ(dev->ping(), (Bytes{'H', 'e', 'l', 'l', 'o', ' ', 'F', 'I', 'D', 'O'}));
    // LOCK (0x84) is answered with an empty frame.
    conn->push(init_frame(0x84, 0));
    // The written packet must hold command 0x84, length 1 and the single byte 3.
    dev->lock(3);
    EXPECT_EQ(Bytes(conn->written.back().begin() + 4, conn->written.back().begin() + 8),
              qztest::hx("84 0001 03"));
}

// Consecutive equal statuses are reported once. A return to an earlier status counts as new, and
// an unlisted status value is passed through as cast.
TEST(CtapHid, KeepAlivesReportEachNewStatusOnce) {
    const struct {
        std::vector<uint8_t> statuses;
        std::vector<STATUS> heard;
    } cases[] = {
        {{1, 1, 1, 2}, {STATUS::PROCESSING, STATUS::UPNEEDED}},
        {{2, 2}, {STATUS::UPNEEDED}},
        {{5}, {static_cast<STATUS>(5)}},
        {{1, 2, 1}, {STATUS::PROCESSING, STATUS::UPNEEDED, STATUS::PROCESSING}},
    };
    for (const auto& c : cases) {
        auto [conn, dev] = make_device();
        for (uint8_t s : c.statuses) conn->push(keepalive(s));
        conn->push(init_frame(0x90, 1, {0}));
        std::vector<STATUS> heard;
        // 0x10 is given as a raw command byte. The answer is matched as 0x90, the same byte with
        // its high bit set.
        EXPECT_EQ(dev->call(0x10, Bytes{4}, nullptr, [&](STATUS s) { heard.push_back(s); }),
                  Bytes{0});
        EXPECT_EQ(heard, c.heard);
    }
    auto [conn, dev] = make_device();
    conn->push(keepalive(1));
    conn->push(init_frame(0x90, 1, {7}));
    // Without a callback, keep-alives are still consumed and skipped.
    EXPECT_EQ(dev->call(0x10, Bytes{4}), Bytes{7});  // no callback: read and ignored
}

// The ctap flag picks which exception type error_of catches. Cases with false must fail with a
// runtime_error whose text is the message.
TEST(CtapHid, ProtocolErrors) {
    const struct {
        const char* name;
        std::vector<Bytes> script;
        const char* message;
        bool ctap;
    } cases[] = {
        {"error frame", {error_frame(0x06)}, "CTAP error: 0x06 - CHANNEL_BUSY", true},
        {"unlisted error", {error_frame(0x50)}, "CTAP error: 0x50 - UNKNOWN", true},
        {"error after keep-alive",
         {keepalive(1), error_frame(0x31)},
         "CTAP error: 0x31 - PIN_INVALID",
         true},
        {"no init bit", {frame(CID, {0x10, 0, 1, 0})}, "CTAP error: 0x01 - INVALID_COMMAND", true},
        {"answer to another command",
         {init_frame(0x81, 1, {0})},
         "CTAP error: 0x01 - INVALID_COMMAND",
         true},
        {"keep-alive, then another command",
         {keepalive(2), init_frame(0x83, 2, {0x90, 0})},
         "CTAP error: 0x01 - INVALID_COMMAND",
         true},
        {"sequence gap",
         {init_frame(0x90, 100, Bytes(57, 1)), frame(CID, {1}, Bytes(59, 2))},
         "Wrong sequence number",
         false},
        {"init inside response",
         {init_frame(0x90, 100, Bytes(57, 1)), keepalive(1)},
         "Wrong sequence number",
         false},
        {"longer than 128 continuations carry",
         {init_frame(0x90, 7610, Bytes(57, 1))},
         "Answer of 7610 bytes announced, more than CTAPHID packets of 64 bytes can carry",
         false},
        {"short packet", {Bytes{1, 2, 3, 4, 0x90}}, "Short packet from the device", false},
        {"error without status",
         {Bytes{1, 2, 3, 4, 0xBF, 0, 1}},
         "Short packet from the device",
         false},
        {"keep-alive without status",
         {Bytes{1, 2, 3, 4, 0xBB, 0, 1}},
         "Short packet from the device",
         false},
    };
    // Each case gets a fresh device, so an error in one cannot disturb the next.
    for (const auto& c : cases) {
        auto [conn, dev] = make_device();
        for (const auto& p : c.script) conn->push(p);
        const std::string got =
            c.ctap ? error_of<CtapError>([&] { dev->call(0x10, Bytes{4}); })
                   : error_of<std::runtime_error>([&] { dev->call(0x10, Bytes{4}); });
        EXPECT_EQ(got, c.message) << c.name;
    }
}

// Packets for channel 0x0A0B0C0D, including its error frame, must be skipped while ours is
// reassembled. Ours is 57 bytes plus a 43-byte continuation, 100 bytes.
TEST(CtapHid, OtherChannelsAreSkippedWithinTheNoAnswerBound) {
    // Every reader of a hidraw node gets every input report: another program's frames,
    // whole or in pieces, pass by while we wait.
    const Bytes other_init = init_frame(0x90, 100, Bytes(57, 0xEE), 0x0A0B0C0D);
    const Bytes other_cont = frame(0x0A0B0C0D, {0}, Bytes(59, 0xEE));
    {
        auto [conn, dev] = make_device();
        conn->push(other_init);
        conn->push(init_frame(0x90, 100, Bytes(57, 1)));
        conn->push(other_cont);
        conn->push(init_frame(0xBF, 1, {0x06}, 0x0A0B0C0D));  // another channel's error
        conn->push(frame(CID, {0}, Bytes(43, 2)));
        Bytes want(57, 1);
        want.insert(want.end(), 43, 2);
        EXPECT_EQ(dev->call(0x10, Bytes{4}), want);
    }
    {
        // Foreign traffic does not restart the wait for our answer.
        auto [conn, dev] = make_device(150ms);
        // 40 foreign packets at 20 ms each take 800 ms, far past the 150 ms bound. The call must
        // give up while some are still unread.
        conn->delay_between_reads = 20ms;
        for (int i = 0; i < 40; ++i) conn->push(other_cont);
        EXPECT_EQ(error_of<std::runtime_error>([&] { dev->call(0x10, Bytes{4}); }),
                  "No answer from the device within 150 ms");
        EXPECT_GT(conn->unread(), 0u) << "the wait ended while foreign packets still came";
    }
}

// A CTAP error ends one call only. The next call on the same device gets its answer.
TEST(CtapHid, ErrorLeavesDeviceUsable) {
    auto [conn, dev] = make_device();
    conn->push(error_frame(0x2D));
    EXPECT_THROW(dev->call(0x10, Bytes{4}), CtapError);
    conn->push(init_frame(0x90, 1, {9}));
    EXPECT_EQ(dev->call(0x10, Bytes{4}), Bytes{9});
}

// The bound is 5 s, so an error within it comes from the event. The device writes a zero-length
// 0x91 on its channel, and the peer answers with 0x2D.
TEST(CtapHid, CancelEventSendsCancelBeforeReads) {
    auto [conn, dev] = make_device(5s);
    conn->answer_cancel = true;  // the authenticator answers a CANCEL with KEEPALIVE_CANCEL
    Event cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        cancel.set();
    });
    std::optional<CtapError> err;
    try {
        dev->call(0x10, Bytes{1}, &cancel);
    } catch (const CtapError& e) { err = e; }
    canceller.join();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code(), CtapError::ERR::KEEPALIVE_CANCEL);
    const Bytes& last = conn->written.back();
    EXPECT_EQ(last, frame(CID, {0x91}));
}

// Silence for the whole bound ends the call. A keep-alive, though, starts the bound over.
TEST(CtapHid, SilenceEndsWithAnErrorButKeepAlivesRestartTheBound) {
    {
        auto [conn, dev] = make_device(100ms);
        EXPECT_EQ(error_of<std::runtime_error>([&] { dev->call(0x10, Bytes{4}); }),
                  "No answer from the device within 100 ms");
    }
    {
        // Twelve keep-alives 40 ms apart span far more than the 300 ms bound.
        auto [conn, dev] = make_device(300ms);
        // 12 keep-alives × 40 ms = 480 ms, so the call only succeeds if each keep-alive restarts
        // the 300 ms bound.
        conn->delay_between_reads = 40ms;
        for (int i = 0; i < 12; ++i) conn->push(keepalive(2));
        conn->push(init_frame(0x90, 1, {0}));
        EXPECT_EQ(dev->call(0x10, Bytes{4}), Bytes{0});
    }
}

// The log sink is replaced for the call and reset before checking, so the assertions do not log
// into the vector.
TEST(CtapHid, TraceShowsFrameHeadersButNoPayload) {
    auto [conn, dev] = make_device();
    std::vector<std::string> lines;
    set_log_sink([&](std::string_view m) { lines.emplace_back(m); });
    const Bytes secret(40, 0xC7);  // e.g. an encrypted PIN hash
    conn->push(init_frame(0x90, 40, secret));
    EXPECT_EQ(dev->call(0x10, secret), secret);
    set_log_sink({});
    bool sent = false, received = false;
    for (const auto& l : lines) {
        // No logged line may contain the payload bytes. The SEND and RECV lines must start with
        // the channel and command byte.
        EXPECT_EQ(l.find("c7c7"), std::string::npos) << l;
        // rfind with position 0 only matches at the start, so this is a prefix test.
        sent |= l.rfind("SEND: 0102030490", 0) == 0;
        received |= l.rfind("RECV: 0102030490", 0) == 0;
    }
    EXPECT_TRUE(sent && received);
}

// A second close must not reach the connection, and any call afterwards throws.
TEST(CtapHid, CloseHappensOnce) {
    auto [conn, dev] = make_device();
    dev->close();
    dev->close();
    EXPECT_EQ(conn->closes, 1);
    EXPECT_THROW(dev->call(CTAPHID::PING), std::runtime_error);
}

// A backend over scripted connections, for the module-level listing and opening.
class FakeBackend : public Backend {
public:
    // Listing hands out the stored descriptors as they are, in order.
    std::vector<HidDescriptor> list_descriptors() override { return descriptors; }
    // An unknown path throws instead of returning a descriptor.
    HidDescriptor get_descriptor(const std::string& path) override {
        for (const auto& d : descriptors)
            if (d.path == path) return d;
        throw std::runtime_error("Not a FIDO device");
    }
    // Each open makes a fresh scripted connection. The one for the path named in broken answers
    // INIT with a corrupted nonce.
    std::unique_ptr<CtapHidConnection> open_connection(const HidDescriptor& d) override {
        auto c = std::make_unique<ScriptedConnection>();
        c->corrupt_nonce = d.path == broken;
        return c;
    }
    std::vector<HidDescriptor> descriptors{descriptor("a"), descriptor("b")};
    std::string broken;
};

TEST(CtapHid, ListsAndOpensThroughTheBackend) {
    auto fake = std::make_shared<FakeBackend>();
    // The backend is process-wide state, so it is cleared again at the end of the test.
    set_backend(fake);
    const auto devices = list_devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]->descriptor().path, "a");
    EXPECT_EQ(devices[1]->descriptor().vid, 0x1234);
    EXPECT_EQ(open_device("b")->to_string(), "CtapHidDevice(b)");
    EXPECT_THROW(open_device("c"), std::runtime_error);
    fake->broken = "b";
    // Listing opens every device, so a failed handshake on "b" makes the whole listing throw.
    EXPECT_EQ(error_of<std::runtime_error>([] { CtapHidDevice::list_devices(); }), "Wrong nonce");
    // Clears the replaced backend so later tests do not list through the fake.
    set_backend(nullptr);
}

// Codes format as upper-case two-digit hex plus a name. Unlisted codes, such as 0x0C and 0xAB,
// take the name UNKNOWN. The repr form shows the decimal value.
TEST(CtapError, TextForms) {
    const struct {
        uint8_t code;
        const char* text;
        const char* repr;
    } cases[] = {{0x31, "0x31 - PIN_INVALID", "<ERR.PIN_INVALID: 49>"},
                 {0x00, "0x00 - SUCCESS", "<ERR.SUCCESS: 0>"},
                 {0xFF, "0xFF - VENDOR_LAST", "<ERR.VENDOR_LAST: 255>"},
                 {0x0C, "0x0C - UNKNOWN", "<ERR.UNKNOWN: 12>"},
                 {0xAB, "0xAB - UNKNOWN", "<ERR.UNKNOWN: 171>"}};
    for (const auto& c : cases) {
        const CtapError e(c.code);
        // code_text, code_repr and what() must all agree for the same code, and value() returns
        // the raw byte.
        EXPECT_EQ(CtapError::code_text(e.code()), c.text);
        EXPECT_EQ(CtapError::code_repr(e.code()), c.repr);
        EXPECT_EQ(std::string(e.what()), std::string("CTAP error: ") + c.text);
        EXPECT_EQ(e.value(), c.code);
    }
    EXPECT_TRUE(CtapError::is_listed(CtapError::ERR::UV_INVALID));
    EXPECT_FALSE(CtapError::is_listed(static_cast<CtapError::ERR>(0x50)));
}

}  // namespace
