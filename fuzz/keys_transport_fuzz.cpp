// libFuzzer target: the key transports and the identification readers fed by a hostile
// key through scripted ports. The first byte picks the road; the rest is cut into
// chunks (one length byte, then that many bytes), each one answer of the key:
//   0  CTAPHID input reports read by QZ_HID::sendApdu (framing, 61xx/6Cxx chains)
//   1  APDU answers (data + status word) framed correctly, for QZ_HID::sendApdu chains
//   2  feature-report answers of the keyboard interface (hidapi and libusb roads)
//   3  PC/SC reader lists, then card answers through QZ_CCID (find, open, sendApdu)
//   4  identification (`monitor deviceinfo`): serial, COS version, CPLC, key index and
//      the application probes over HID and over the card, both answering from the chunks
// (the first byte modulo 5); bit 7 of the first byte makes the key answer CTAPHID INIT
// with the nonce followed by the next chunk (hostile INIT answers).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <span>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "qorvan/device/identify.hpp"
#include "qorvan/front/util.hpp"
#include "qzfido2/hid/framing.hpp"
#include "utils/platform/definition.hpp"
#include "qorvan/device/monitor.hpp"
#include "utils/platform/ports.hpp"
#include "utils/transport/qz_ccid.hpp"
#include "utils/transport/qz_hid.hpp"
#include "fuzz_support.hpp"

using namespace qz::port;
using qorvan::Bytes;

namespace {

/// The fuzz input as a queue of answers.
struct Script {
    std::deque<Bytes> chunks;
    Bytes next() {
        if (chunks.empty()) return {};
        Bytes c = std::move(chunks.front());
        chunks.pop_front();
        return c;
    }
};

Script split(std::span<const std::uint8_t> in) {
    Script s;
    while (!in.empty()) {
        const std::size_t n = std::min<std::size_t>(in[0], in.size() - 1);
        s.chunks.emplace_back(in.begin() + 1, in.begin() + 1 + static_cast<std::ptrdiff_t>(n));
        in = in.subspan(1 + n);
    }
    return s;
}

/// A FIDO interface: raw reports from the script, or (framed) the script's chunks as
/// whole APDU answers on the channel the request used; INIT is answered with the nonce and a
/// sound answer, or (hostile INIT, bit 7 of the first byte) with the script's next chunk.
class FuzzHid : public HidHandle {
public:
    FuzzHid(Script& s, bool framed, bool hostile_init)
        : s_(s), framed_(framed), hostile_init_(hostile_init) {}
    int write(const std::uint8_t* data, std::size_t len) override {
        if (len != 65) std::abort();  // every report is 65 bytes
        std::span<const std::uint8_t> packet(data + 1, len - 1);
        if (packet[4] & 0x80) {
            cmd_ = packet[4];
            cid_ = qzfido2::hid::framing::channel_of(packet);
            Bytes answer;
            if (cmd_ == 0x86) {
                answer.assign(packet.begin() + 7, packet.begin() + 15);
                if (hostile_init_) {  // the nonce echoed, then whatever the key says
                    const Bytes rest = s_.next();
                    answer.insert(answer.end(), rest.begin(), rest.end());
                } else {
                    answer.insert(answer.end(), {0x10, 0x20, 0x30, 0x40, 2, 1, 0, 0, 5});
                }
            } else if (framed_) {
                answer = s_.next();
            } else {
                return static_cast<int>(len);
            }
            Bytes report(64);
            qzfido2::hid::framing::encode(cid_, cmd_, answer, report,
                                          [&](std::span<const std::uint8_t> p) {
                                              reads_.emplace_back(p.begin(), p.end());
                                              return true;
                                          });
        }
        return static_cast<int>(len);
    }
    int read_timeout(std::uint8_t* buf, std::size_t len, int) override {
        Bytes r;
        if (!reads_.empty()) {
            r = std::move(reads_.front());
            reads_.pop_front();
        } else if (!framed_) {
            if (s_.chunks.empty()) return -1;  // the script ended: an I/O error ends the wait
            r = s_.next();
        }
        const std::size_t n = std::min(len, r.size());
        std::copy_n(r.begin(), n, buf);
        return static_cast<int>(n);
    }
    int send_feature_report(const std::uint8_t*, std::size_t len) override {
        return static_cast<int>(len);
    }
    int get_feature_report(std::uint8_t* buf, std::size_t len) override {
        const Bytes r = s_.next();
        const std::size_t n = std::min(len, r.size());
        std::copy_n(r.begin(), n, buf);
        return r.empty() ? -1 : static_cast<int>(n);
    }
    std::string error() override { return "fuzz"; }

private:
    Script& s_;
    bool framed_;
    bool hostile_init_;  ///< INIT answered with the nonce and the script's next chunk
    std::uint8_t cmd_ = 0;
    std::uint32_t cid_ = 0;
    std::deque<Bytes> reads_;
};

class FuzzUsbHandle : public UsbHandle {
public:
    explicit FuzzUsbHandle(Script& s) : s_(s) {}
    int control_transfer(std::uint8_t type, std::uint8_t, std::uint16_t, std::uint16_t,
                         std::uint8_t* data, std::uint16_t length, unsigned) override {
        if (!(type & 0x80)) return length;
        const Bytes r = s_.next();
        const std::size_t n = std::min<std::size_t>(length, r.size());
        std::copy_n(r.begin(), n, data);
        return r.empty() ? -1 : static_cast<int>(n);
    }

private:
    Script& s_;
};

class FuzzCard : public PcscCard {
public:
    explicit FuzzCard(Script& s) : s_(s) {}
    PcscResult transmit(const Bytes&, Bytes& response) override {
        if (s_.chunks.empty()) return kPcscRemovedCard;
        response = s_.next();
        return kPcscSuccess;
    }
    Bytes atr() override { return {0x3B, 0x85, 0x01, 0x51, 0x5A, 0x4B, 0x65, 0x79, 0xD8}; }
    PcscResult reconnect() override { return kPcscSuccess; }
    void disconnect() override {}

private:
    Script& s_;
};

/// The four ports over one script.
struct FuzzPlatform : HidPort, UsbPort, PcscPort, Clock {
    Script script;
    bool framed = true;
    bool hostile_init = false;
    bool reader_list_from_script = false;
    std::vector<HidDeviceInfo> enumerate() override {
        HidDeviceInfo fido;
        fido.path = "fido";
        fido.vendor_id = qorvan::QZ_VID;
        fido.product_id = 0x0A01;
        fido.manufacturer = "QZ";
        fido.product = "FIDO";
        fido.usage_page = 0xF1D0;
        fido.usage = 1;
        fido.release = 0x1205;
        return {fido};
    }
    std::unique_ptr<HidHandle> open_path(const std::string&) override {
        return std::make_unique<FuzzHid>(script, framed, hostile_init);
    }
    std::vector<UsbDeviceId> list_devices() override { return {}; }
    std::unique_ptr<UsbHandle> open(std::uint16_t, std::uint16_t) override {
        return std::make_unique<FuzzUsbHandle>(script);
    }
    PcscResult list_readers(std::vector<std::string>& readers) override {
        if (!reader_list_from_script) {
            readers = {"QZ Key FIDO CCID 00 00"};
            return kPcscSuccess;
        }
        // Reader names separated by NUL bytes, as the PC/SC service lists them.
        readers.clear();
        const Bytes c = script.next();
        std::string name;
        for (std::uint8_t b : c) {
            if (b == 0)
                readers.push_back(std::exchange(name, {}));
            else
                name.push_back(static_cast<char>(b));
        }
        if (!name.empty()) readers.push_back(name);
        return c.empty() ? kPcscNoReaders : kPcscSuccess;
    }
    PcscResult connect(const std::string&, PcscProtocol, std::unique_ptr<PcscCard>& card) override {
        card = std::make_unique<FuzzCard>(script);
        return kPcscSuccess;
    }
    void sleep_ms(unsigned) override {}
};

/// A status word is 16 bits (0xFFFF: no usable answer; bytes collected before a failing
/// GET RESPONSE round may come with it).
void check_answer(const std::pair<Bytes, std::uint32_t>& a) {
    if (a.second > 0xFFFF) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qz::fuzz::seed_random(data, size);
    static const bool once = [] {
        static const std::string lock_name = "/qz_keys_fuzz_lock_" + std::to_string(::getpid());
        qorvan::set_m_lock_settings(qorvan::LockSettings{.shm_name = lock_name});
        std::atexit([] { ::shm_unlink(lock_name.c_str()); });
        return true;
    }();
    (void)once;
    if (size < 1) return 0;
    FuzzPlatform fp;
    fp.script = split({data + 1, size - 1});
    fp.hostile_init = data[0] & 0x80;
    set_platform(Platform{&fp, &fp, &fp, &fp});
    qorvan::QZ_HID& hid = qorvan::m_hid_obj();
    qorvan::QZ_CCID& cc = qorvan::m_ccid_obj();
    hid.release();
    cc.release();
    switch (data[0] % 5) {
    case 0:
    case 1:
        fp.framed = data[0] % 5 == 1;
        hid.find();
        if (hid.open()) {
            check_answer(hid.sendApdu("00CA9F7F00"));
            check_answer(hid.sendApdu("80E3000003"));
        }
        break;
    case 2:
        hid.find();
        if (hid.open()) {
            check_answer(hid.ctrlTransfer("80E1FF000170"));
            hid.close();
        }
        if (hid.open(true)) check_answer(hid.ctrlTransfer_Mac("80E1FF000170"));
        break;
    case 3:
        fp.reader_list_from_script = true;
        if (cc.find().size() == 1 && cc.open()) {
            check_answer(cc.sendApdu("00A4040008A0000006472F0001"));
            check_answer(cc.sendApdu("00CA9F7F00"));
        }
        break;
    case 4:
        qorvan::current_monitor().init_value();
        (void)qorvan::identify_key(qorvan::current_monitor());
        break;
    }
    hid.release();
    cc.release();
    qorvan::current_monitor().init_value();
    return 0;
}
