// The port twins on the simulated bus: enumeration per profile, CTAPHID on the FIDO
// interface, keyboard feature reports, PC/SC, hot-plug, control channel, faults.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "qzfido2/ctap2/base.hpp"
#include "qzfido2/hid.hpp"
#include "sim/serve/simulator.hpp"
#include "sim_test_util.hpp"

namespace qz::sim {
namespace {
using qz::port::PcscProtocol;
using test::data_of;
using test::hex;
using test::sw_of;
using test::to_hex;

// A host talking CTAPHID over the HID twin, as the back end's HID transport does.
class HidHost {
public:
    explicit HidHost(std::unique_ptr<qz::port::HidHandle> h) : h_(std::move(h)) {}
    // Sends CTAPHID INIT (0x86) on the broadcast channel FFFFFFFF with an 8-byte nonce. The reply
    // starts by echoing those 8 bytes, so bytes 8 to 11 are the channel id the key assigned. A
    // reply shorter than 12 bytes fails. init must succeed before apdu, because apdu sends on
    // cid_.
    bool init() {
        Bytes nonce{1, 2, 3, 4, 5, 6, 7, 8};
        auto r = exchange({0xFF, 0xFF, 0xFF, 0xFF}, 0x86, nonce);
        if (!r || r->size() < 12) return false;
        cid_.assign(r->begin() + 8, r->begin() + 12);
        return true;
    }
    // Wraps the APDU in a CTAPHID MSG (0x83) on the channel that init obtained.
    std::optional<Bytes> apdu(const Bytes& a) { return exchange(cid_, 0x83, a); }
    qz::port::HidHandle& handle() { return *h_; }

private:
    // Splits the payload into 65-byte output reports: byte 0 is report ID 0, bytes 1-4 the
    // channel, and byte 5 the command (first packet) or the sequence number (later packets). The
    // first packet holds a big-endian length and 57 data bytes; each continuation holds 59.
    // Example: a 307-byte payload goes out as 57 bytes, then sequences 0 to 3 with 59 each (293 so
    // far), then sequence 4 with the last 14.
    std::optional<Bytes> exchange(const Bytes& cid, std::uint8_t cmd, const Bytes& payload) {
        std::size_t off = 0;
        // -1 marks the first packet; after it, seq counts continuations from 0.
        int seq = -1;
        // do-while, so an empty payload still sends one first packet with length 0.
        do {
            std::uint8_t rep[65] = {0};
            std::memcpy(rep + 1, cid.data(), 4);
            std::size_t room = 59, at = 6;
            if (seq < 0) {
                rep[5] = cmd;
                rep[6] = static_cast<std::uint8_t>(payload.size() >> 8);
                rep[7] = static_cast<std::uint8_t>(payload.size() & 0xFF);
                room = 57;
                at = 8;
            } else {
                rep[5] = static_cast<std::uint8_t>(seq);
            }
            const std::size_t n = std::min(room, payload.size() - off);
            std::memcpy(rep + at, payload.data() + off, n);
            off += n;
            ++seq;
            // A short or failed write abandons the exchange.
            if (h_->write(rep, 65) != 65) return std::nullopt;
        } while (off < payload.size());
        Bytes out;
        std::size_t want = 0;
        bool started = false;
        // Reading waits up to 150 reads of 200 ms each. Input reports come without a report ID, so
        // the command sits at byte 4, the length at bytes 5-6, and the first data at byte 7;
        // continuation data starts at byte 5.
        for (int reads = 0; reads < 150; ++reads) {
            std::uint8_t r[64];
            int n = h_->read_timeout(r, 64, 200);
            if (n < 0) return std::nullopt;
            // Reads shorter than a full report, such as timeouts returning 0, are skipped.
            if (n < 64) continue;
            if (!started) {
                if (r[4] != cmd) continue;  // keep-alives
                want = static_cast<std::size_t>(r[5] << 8 | r[6]);
                out.insert(out.end(), r + 7, r + 64);
                started = true;
            } else {
                out.insert(out.end(), r + 5, r + 64);
            }
            // Trailing padding is cut off. For example, an 8-byte reply arrives in one packet
            // carrying 57 bytes, which are resized to 8.
            if (started && out.size() >= want) {
                out.resize(want);
                return out;
            }
        }
        return std::nullopt;
    }
    std::unique_ptr<qz::port::HidHandle> h_;
    Bytes cid_;
};

// sim is declared before ports, so it is constructed first and platform() sees a built simulator.
class Bus : public ::testing::Test {
protected:
    Simulator sim{true};
    qz::port::Platform ports = sim.platform();

    std::vector<qz::port::HidDeviceInfo> hid() { return ports.hid->enumerate(); }
    std::vector<std::string> readers() {
        std::vector<std::string> r;
        ports.pcsc->list_readers(r);
        return r;
    }
    // Returns an empty pointer when there is no reader at index i; connects with T=1 only.
    std::unique_ptr<qz::port::PcscCard> card(std::size_t i = 0) {
        std::unique_ptr<qz::port::PcscCard> c;
        auto r = readers();
        if (i < r.size()) ports.pcsc->connect(r[i], PcscProtocol::T1, c);
        return c;
    }
    // Returns the response even on failure; the transmit result is handed back only through rc
    // when it is given.
    static Bytes tx(qz::port::PcscCard& c, const std::string& apdu, long* rc = nullptr) {
        Bytes resp;
        long res = c.transmit(hex(apdu), resp);
        if (rc) *rc = res;
        return resp;
    }
    // Takes the first HID interface on the FIDO usage page 0xF1D0 whose CTAPHID INIT succeeds.
    std::unique_ptr<HidHost> fido_host() {
        for (const auto& d : hid())
            if (d.usage_page == 0xF1D0) {
                auto h = std::make_unique<HidHost>(ports.hid->open_path(d.path));
                if (h->init()) return h;
            }
        return nullptr;
    }
};

TEST_F(Bus, EnumerationFollowsTheProfiles) {
    struct Case {
        const char* profile;
        std::vector<std::string> hid_products;
        std::size_t readers;
    };
    const Case cases[] = {
        {"full", {"KB", "FIDO"}, 1},
        {"xr3", {"FIDO CCID KB", "FIDO CCID"}, 1},
        {"native", {"HID", "KB"}, 0},
        {"ccid", {}, 1},
    };
    // Each profile is plugged alone and unplugged at index 0, so every case starts from an empty
    // bus.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        auto key = sim.plug(c.profile);
        std::vector<std::string> products;
        for (const auto& d : hid()) {
            products.push_back(d.product);
            EXPECT_EQ(d.vendor_id, key->profile().vendor_id);
            EXPECT_EQ(d.serial, key->profile().usb_serial);
            EXPECT_EQ(d.manufacturer, "QZ");
        }
        EXPECT_EQ(products, c.hid_products);
        auto r = readers();
        ASSERT_EQ(r.size(), c.readers);
        if (c.readers) { EXPECT_EQ(r[0], "QZ Key FIDO CCID 00 00"); }
        std::vector<qz::port::PcscResult> none;
        auto usb = ports.usb->list_devices();
        ASSERT_EQ(usb.size(), 1u);
        EXPECT_EQ(usb[0].product_id, key->profile().product_id);
        sim.unplug(0);
        EXPECT_TRUE(hid().empty());
        EXPECT_TRUE(ports.usb->list_devices().empty());
        std::vector<std::string> empty;
        // An empty bus reports kPcscNoReaders rather than an empty list.
        EXPECT_EQ(ports.pcsc->list_readers(empty), qz::port::kPcscNoReaders);
    }
}

TEST_F(Bus, SmartCardConnectIsT1OnlyAndResetsTheCard) {
    auto key = sim.plug("full");
    std::unique_ptr<qz::port::PcscCard> c;
    EXPECT_EQ(ports.pcsc->connect("QZ Key FIDO CCID 00 00", PcscProtocol::T0, c),
              qz::port::kPcscProtoMismatch);
    // With one key plugged, only reader "00 00" exists, so "01 00" cannot connect.
    EXPECT_NE(ports.pcsc->connect("QZ Key FIDO CCID 01 00", PcscProtocol::T1, c),
              qz::port::kPcscSuccess);
    ASSERT_EQ(ports.pcsc->connect("QZ Key FIDO CCID 00 00", PcscProtocol::T1, c),
              qz::port::kPcscSuccess);
    EXPECT_EQ(c->atr(), key->profile().atr);
    // substr(38) skips the first 19 response bytes, so the full answer is 21 bytes ending in SW
    // 9000.
    EXPECT_EQ(to_hex(tx(*c, "00A4040005A000000308")).substr(38), "9000");
    EXPECT_EQ(to_hex(tx(*c, "00E101CB00")), "019000");
    auto c2 = card();  // a new connection powers the card on: nothing selected
    EXPECT_EQ(sw_of(tx(*c2, "00E100CB00")), 0x6985u);
}

TEST_F(Bus, FidoInterfaceCarriesApdusInCtaphidMessages) {
    sim.plug("full");
    auto host = fido_host();
    ASSERT_TRUE(host);
    auto r = host->apdu(hex("00A4040008A0000006472F0001"));
    ASSERT_TRUE(r);
    EXPECT_EQ(to_hex(*r), "5532465F56329000");
    r = host->apdu(hex("80E100CB00"));
    ASSERT_TRUE(r);
    EXPECT_EQ(to_hex(*r), "039000");
    // A 300-byte APDU travels in several packets and reaches the firmware whole.
    r = host->apdu(hex("00A40400012C" + std::string(600, '0')));
    ASSERT_TRUE(r);
    EXPECT_EQ(to_hex(*r), "6700");  // Lc 1 byte but 300 bytes: malformed, as sent
    // This is the extended form, 00 followed by the two-byte length 012C (300). Its 307 bytes need
    // six CTAPHID packets.
    r = host->apdu(hex("00A4040000012C" + std::string(600, '0')));
    ASSERT_TRUE(r);
    EXPECT_EQ(to_hex(*r), "6A82");  // extended SELECT of an unknown 300-byte AID
}

TEST_F(Bus, InterfaceSwitchReEnumeratesTheKey) {
    auto key = sim.plug("full");
    auto c = card();
    ASSERT_TRUE(c);
    // Writes a one-byte interface mask. The checks below show that mask 20 leaves only the FIDO
    // HID interface and drops the smart-card reader, while 70 at the end restores iface::ALL.
    EXPECT_EQ(to_hex(tx(*c, "80E1FF000120")), "9000");
    long rc = 0;
    tx(*c, "00A4040000", &rc);
    EXPECT_EQ(rc, qz::port::kPcscRemovedCard);  // the old connection is gone
    EXPECT_TRUE(readers().empty());
    auto h = hid();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].product, "FIDO");
    // Back to all three over the FIDO interface.
    auto host = fido_host();
    ASSERT_TRUE(host);
    EXPECT_EQ(to_hex(*host->apdu(hex("80E1FF000170"))), "9000");
    EXPECT_EQ(hid().size(), 2u);
    EXPECT_EQ(readers().size(), 1u);
    EXPECT_EQ(key->interface_mask(), iface::ALL);
}

TEST_F(Bus, KeyboardInterfaceServesVendorCommandsInFeatureReports) {
    auto key = sim.plug("full");
    // libusb route: SET_REPORT [len, command], GET_REPORT [len, SW1, SW2].
    auto dev = ports.usb->open(key->profile().vendor_id, key->profile().product_id);
    ASSERT_TRUE(dev);
    // Layout on this route is a length byte followed by the command; the answer is a length byte,
    // data and SW. Request 0x21/0x09 is HID SET_REPORT and 0xA1/0x01 is GET_REPORT, with wValue
    // 0x0300 meaning feature report ID 0.
    std::uint8_t buf[64] = {5, 0x80, 0xE3, 0x00, 0x00, 0x03};
    ASSERT_EQ(dev->control_transfer(0x21, 0x09, 0x0300, 0, buf, 64, 1000), 64);
    ASSERT_EQ(dev->control_transfer(0xA1, 0x01, 0x0300, 0, buf, 64, 1000), 64);
    EXPECT_EQ(to_hex(Bytes(buf, buf + 6)), "050102059000");
    std::uint8_t sel[64] = {5, 0x00, 0xA4, 0x04, 0x00, 0x00};  // no SELECT on this route
    dev->control_transfer(0x21, 0x09, 0x0300, 0, sel, 64, 1000);
    dev->control_transfer(0xA1, 0x01, 0x0300, 0, sel, 64, 1000);
    // The answer is length 2 followed by SW 6D00.
    EXPECT_EQ(to_hex(Bytes(sel, sel + 3)), "026D00");
    // hidapi route (report ID 0 first): the interface switch.
    qz::port::HidDeviceInfo kb;
    for (const auto& d : hid())
        if (d.usage == 6) kb = d;
    auto h = ports.hid->open_path(kb.path);
    ASSERT_TRUE(h);
    // Through hidapi the buffer gains a leading report ID 0 in front of the same length-prefixed
    // layout, here length 6 and the mask command with 60.
    std::uint8_t rep[65] = {0, 6, 0x80, 0xE1, 0xFF, 0x00, 0x01, 0x60};
    ASSERT_EQ(h->send_feature_report(rep, 65), 65);
    std::memset(rep, 0, sizeof rep);
    ASSERT_EQ(h->get_feature_report(rep, 65), 65);
    EXPECT_EQ(to_hex(Bytes(rep, rep + 4)), "00029000");
    EXPECT_EQ(hid().size(), 1u);  // the keyboard interface left
    EXPECT_EQ(h->send_feature_report(rep, 65), -1);
    // The libusb twin reports -4 once the keyboard interface has gone.
    EXPECT_EQ(dev->control_transfer(0x21, 0x09, 0x0300, 0, buf, 64, 1000), -4);
}

TEST_F(Bus, TwoKeysAtOnceAndHotPlug) {
    auto a = sim.plug("full");
    auto b = sim.plug("xr5");
    EXPECT_EQ(hid().size(), 4u);
    // Readers are numbered in plug order, so the second key gets "01 00".
    EXPECT_EQ(readers(),
              (std::vector<std::string>{"QZ Key FIDO CCID 00 00", "QZ Key FIDO CCID 01 00"}));
    auto cb = card(1);
    ASSERT_TRUE(cb);
    ASSERT_TRUE(sim.unplug(0));
    EXPECT_EQ(readers(), (std::vector<std::string>{"QZ Key FIDO CCID 01 00"}));
    EXPECT_EQ(sw_of(tx(*cb, "00A4040000")), 0x9000u);  // the other key keeps working
    EXPECT_EQ(hid().size(), 2u);
    ASSERT_TRUE(sim.replug());
    EXPECT_EQ(sim.keys().size(), 2u);
    EXPECT_EQ(readers().size(), 2u);
    // The one unplugged key has already come back, so a second replug has nothing to restore.
    EXPECT_FALSE(sim.replug());
}

TEST_F(Bus, ControlChannelLines) {
    struct Case {
        const char* line;
        bool ok;
        std::size_t keys_after;
    };
    const Case cases[] = {
        {"plug full", true, 1},    {"plug xr3", true, 2},      {"plug nosuch", false, 2},
        {"unplug 5", false, 2},    {"unplug", true, 1},        {"replug", true, 2},
        {"unplug 0", true, 1},     {"fault 61xx 20", true, 1}, {"fault bogus", false, 1},
        {"touch maybe", false, 1}, {"touch no", true, 1},      {"dance", false, 1},
        {"fault none", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // control returns an empty string on success. Only plug, unplug and replug lines change
        // the key count. The final check shows xr3 is the key left after this sequence.
        EXPECT_EQ(sim.control(c.line).empty(), c.ok);
        EXPECT_EQ(sim.keys().size(), c.keys_after);
    }
    EXPECT_EQ(sim.keys()[0]->profile().name, "xr3");
}

TEST_F(Bus, ControlFifoIsReadBeforeThePortCall) {
    // The process id in the name keeps concurrent test runs apart; the remove clears a leftover
    // from an earlier run.
    const std::string path =
        std::filesystem::temp_directory_path() / ("qz-sim-ctl-" + std::to_string(::getpid()));
    std::filesystem::remove(path);
    sim.set_control_path(path);
    // On a FIFO, a non-blocking write-only open fails unless a reader already has it open, so this
    // checks that set_control_path is listening.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const std::string lines = "plug ccid\nfault short\n";
    ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    auto r = readers();  // the listing itself runs the waiting lines first
    EXPECT_EQ(r.size(), 1u);
    EXPECT_EQ(sim.fault().mode, Fault::Mode::Short);
    ::close(fd);
    std::filesystem::remove(path);
}

// Each fault as a client of the smart-card and FIDO twins sees it.
TEST_F(Bus, FaultModesAtThePorts) {
    struct Case {
        const char* fault;
        const char* apdu;
        long pcsc_rc;        // result of SCardTransmit
        const char* answer;  // expected answer (hex), "*" for anything not ending 9000
        bool hid_answers;    // an answer arrives over CTAPHID
    };
    const Case cases[] = {
        {"none", "80E3000003", 0, "0102059000", true},
        {"mute", "80E3000003", qz::port::kPcscNotTransacted, "", false},
        {"garbage", "80E3000003", 0, "*", true},
        {"61xx", "00C0000010", 0, "6110", true},
        {"6cxx", "80E3000000", 0, "6C03", true},
        {"6cxx", "80E3000003", 0, "0102059000", true},
        {"short", "80E3000003", 0, "01", true},
        {"slow 300", "80E3000003", 0, "0102059000", true},
        {"chain 2", "80E3000003", 0, "01026101", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " " + c.apdu);
        sim.plug("full");
        sim.set_fault(parse_fault(c.fault));
        auto cd = card();
        ASSERT_TRUE(cd);
        const auto t0 = sim.clock().now_ms();
        long rc = -1;
        Bytes r = tx(*cd, c.apdu, &rc);
        EXPECT_EQ(rc, c.pcsc_rc);
        if (std::string(c.answer) == "*") {
            EXPECT_NE(sw_of(r), 0x9000u);
        } else {
            EXPECT_EQ(to_hex(r), c.answer);
        }
        // The check reads the simulator clock, so a 300 ms delay is measured against it.
        if (std::string(c.fault) == "slow 300") { EXPECT_GE(sim.clock().now_ms() - t0, 300u); }
        sim.set_fault({});
        auto host = fido_host();
        ASSERT_TRUE(host);
        sim.set_fault(parse_fault(c.fault));
        auto h = host->apdu(hex(c.apdu));
        EXPECT_EQ(h.has_value() && !h->empty(), c.hid_answers);
        // "*" cases only check over PC/SC that SW is not 9000; over HID, only that something
        // arrived.
        if (h && !h->empty() && std::string(c.answer) != "*") { EXPECT_EQ(to_hex(*h), c.answer); }
        sim.set_fault({});
        sim.unplug(0);
    }
}

TEST_F(Bus, KeyVanishingMidCommand) {
    sim.plug("full");
    auto cd = card();
    ASSERT_TRUE(cd);
    sim.set_fault(parse_fault("vanish"));
    long rc = -1;
    Bytes r = tx(*cd, "00A4040000", &rc);
    // Under vanish, the first transmit still succeeds with an empty answer; only the next one
    // reports the card removed.
    EXPECT_EQ(rc, qz::port::kPcscSuccess);  // an empty answer first
    EXPECT_TRUE(r.empty());
    tx(*cd, "00A4040000", &rc);
    EXPECT_EQ(rc, qz::port::kPcscRemovedCard);
    EXPECT_EQ(cd->reconnect(), qz::port::kPcscNoSmartcard);
    EXPECT_TRUE(readers().empty());
    EXPECT_TRUE(hid().empty());
    // The fault is cleared before replug so the returning key answers normally.
    sim.set_fault({});
    ASSERT_TRUE(sim.replug());  // the card returns
    auto again = card();
    ASSERT_TRUE(again);
    EXPECT_EQ(sw_of(tx(*again, "00A4040000")), 0x9000u);

    auto host = fido_host();
    ASSERT_TRUE(host);
    sim.set_fault(parse_fault("vanish"));
    EXPECT_FALSE(host->apdu(hex("00A4040000")));  // reads fail once the key is gone
    std::uint8_t rep[65] = {0};
    EXPECT_EQ(host->handle().write(rep, 65), -1);
}

TEST(SimClockTest, InstantModeAdvancesVirtualTime) {
    // Each sleep_ms adds exactly its argument to now_ms: 500 + 30 = 530.
    SimClock clock(true);
    const auto t0 = clock.now_ms();
    clock.sleep_ms(500);
    clock.sleep_ms(30);
    EXPECT_EQ(clock.now_ms() - t0, 530u);
}

}  // namespace
}  // namespace qz::sim

namespace qz::sim {
namespace {

// The FIDO2 library finds the plugged keys' FIDO interfaces and reaches the authenticator.
TEST_F(Bus, FidoLibraryBackendFollowsTheBus) {
    auto backend = sim.fido_backend();
    EXPECT_TRUE(backend->list_descriptors().empty());
    // The ccid key stays at bus index 0, so the "full" key plugged next is index 1, which is why
    // unplug(1) below removes it.
    sim.plug("ccid");  // no FIDO interface
    EXPECT_TRUE(backend->list_descriptors().empty());
    auto key = sim.plug("full");
    auto ds = backend->list_descriptors();
    ASSERT_EQ(ds.size(), 1u);
    EXPECT_EQ(ds[0].pid, key->profile().product_id);
    {
        qzfido2::hid::CtapHidDevice dev(ds[0], backend->open_connection(ds[0]));
        qzfido2::ctap2::Ctap2 ctap(dev);
        EXPECT_FALSE(ctap.info().versions.empty());
    }
    sim.unplug(1);
    EXPECT_TRUE(backend->list_descriptors().empty());
    // A path whose key is gone is no longer found and throws.
    EXPECT_THROW(backend->get_descriptor(ds[0].path), std::runtime_error);
}

}  // namespace
}  // namespace qz::sim
