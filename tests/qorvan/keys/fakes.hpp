// Scripted twins of the platform ports for exact wire checks and fault modes.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "utils/codec/hex.hpp"
#include "utils/platform/ports.hpp"

namespace keys_test {

using Bytes = std::vector<std::uint8_t>;
using namespace qz::port;

/// Counts the waits instead of sleeping.
struct FakeClock : Clock {
    void sleep_ms(unsigned ms) override {
        total_ms += ms;
        waits.push_back(ms);
    }
    unsigned long total_ms = 0;   ///< sum of all waits
    std::vector<unsigned> waits;  ///< each wait in order
};

/// `data` followed by the status word `sw`, as a card answers.
inline Bytes with_sw(Bytes data, std::uint16_t sw) {
    data.push_back(static_cast<std::uint8_t>(sw >> 8));
    data.push_back(static_cast<std::uint8_t>(sw));
    return data;
}

/// Frames `payload` as CTAPHID answer reports (64 bytes, no report ID).
inline std::vector<Bytes> frame_answer(std::uint32_t cid, std::uint8_t cmd, const Bytes& payload) {
    std::vector<Bytes> out;
    std::size_t off = 0;
    for (int seq = -1; seq < 0 || off < payload.size(); ++seq) {
        Bytes r(64, 0);
        for (int i = 0; i < 4; ++i) r[i] = static_cast<std::uint8_t>(cid >> (8 * i));
        std::size_t pos = 5;
        if (seq < 0) {
            r[4] = cmd;
            r[5] = static_cast<std::uint8_t>(payload.size() >> 8);
            r[6] = static_cast<std::uint8_t>(payload.size());
            pos = 7;
        } else {
            r[4] = static_cast<std::uint8_t>(seq);
        }
        std::size_t n = std::min<std::size_t>(64 - pos, payload.size() - off);
        std::copy_n(payload.begin() + static_cast<long>(off), n,
                    r.begin() + static_cast<long>(pos));
        off += n;
        out.push_back(r);
    }
    return out;
}

/// A scripted FIDO interface: reassembles written messages and answers them through
/// `respond` (payload with status word), or plays `reads` as they stand.
struct FakeHidHandle : HidHandle {
    /// Answer payload for a complete request (cmd is the CTAPHID command byte).
    std::function<Bytes(std::uint8_t cmd, const Bytes& request)> respond;
    std::vector<Bytes> writes;    ///< every report written (65 bytes each)
    std::vector<Bytes> requests;  ///< every complete request payload
    std::deque<Bytes> reads;      ///< reports waiting to be read
    int read_calls = 0;           ///< read_timeout calls
    bool fail_writes = false;     ///< write() reports an error
    Bytes feature_sent;           ///< last feature report sent
    Bytes feature_answer;         ///< what get_feature_report returns

    int write(const std::uint8_t* data, std::size_t len) override {
        if (fail_writes) return -1;
        Bytes rep(data, data + len);
        writes.push_back(rep);
        if (rep[5] & 0x80) {
            pending_cmd_ = rep[5];
            pending_len_ = static_cast<std::size_t>(rep[6] << 8 | rep[7]);
            pending_.assign(rep.begin() + 8, rep.end());
            cid_ = rep[1] | rep[2] << 8 | rep[3] << 16 | static_cast<std::uint32_t>(rep[4]) << 24;
        } else {
            pending_.insert(pending_.end(), rep.begin() + 6, rep.end());
        }
        if (pending_.size() >= pending_len_) {
            pending_.resize(pending_len_);
            requests.push_back(pending_);
            if (respond)
                for (auto& r : frame_answer(cid_, pending_cmd_, respond(pending_cmd_, pending_)))
                    reads.push_back(r);
        }
        return static_cast<int>(len);
    }
    int read_timeout(std::uint8_t* buf, std::size_t len, int) override {
        ++read_calls;
        if (reads.empty()) return 0;
        Bytes r = reads.front();
        reads.pop_front();
        std::size_t n = std::min(len, r.size());
        std::copy_n(r.begin(), n, buf);
        return static_cast<int>(n);
    }
    int send_feature_report(const std::uint8_t* data, std::size_t len) override {
        feature_sent.assign(data, data + len);
        return static_cast<int>(len);
    }
    int get_feature_report(std::uint8_t* buf, std::size_t len) override {
        std::size_t n = std::min(len, feature_answer.size());
        std::copy_n(feature_answer.begin(), n, buf);
        return static_cast<int>(n);
    }
    std::string error() override { return "fake error"; }

private:
    std::uint8_t pending_cmd_ = 0;
    std::size_t pending_len_ = 0;
    std::uint32_t cid_ = 0;
    Bytes pending_;
};

/// Answers CTAPHID INIT as a key would (nonce echoed, channel 0x11223344 assigned) and
/// passes MSG requests to `apdu` (which returns data and status word together).
inline std::function<Bytes(std::uint8_t, const Bytes&)>
ctaphid_key(std::function<Bytes(const Bytes&)> apdu) {
    return [apdu](std::uint8_t cmd, const Bytes& req) -> Bytes {
        if (cmd == 0x86) {
            Bytes a(req.begin(), req.begin() + 8);
            a.insert(a.end(), {0x44, 0x33, 0x22, 0x11, 2, 1, 0, 0, 0x05});
            return a;
        }
        return apdu(req);
    };
}

/// Scripted hidapi: a fixed interface list; open_path hands out `handle` (once).
struct FakeHidPort : HidPort {
    std::vector<HidDeviceInfo> devices;                    ///< what enumerate() lists
    std::unique_ptr<FakeHidHandle> next;                   ///< handed out by the next open_path
    FakeHidHandle* last = nullptr;                         ///< the handle handed out last
    std::function<std::unique_ptr<FakeHidHandle>()> make;  ///< makes handles when set
    int enumerations = 0;                                  ///< enumerate() calls
    int opens = 0;                                         ///< open_path() calls
    std::string only_path;  ///< when set, every other path fails to open

    std::vector<HidDeviceInfo> enumerate() override {
        ++enumerations;
        return devices;
    }
    std::unique_ptr<HidHandle> open_path(const std::string& path) override {
        ++opens;
        if (!only_path.empty() && path != only_path) return nullptr;
        std::unique_ptr<FakeHidHandle> h = make ? make() : std::move(next);
        last = h.get();
        return h;
    }
};

/// A scripted USB device for keyboard-interface control transfers.
struct FakeUsbHandle : UsbHandle {
    std::vector<Bytes> sent;            ///< data of every host-to-device transfer
    std::vector<Bytes>* log = nullptr;  ///< the same, kept by the port
    Bytes answer;                       ///< returned by a device-to-host transfer
    int control_transfer(std::uint8_t request_type, std::uint8_t, std::uint16_t, std::uint16_t,
                         std::uint8_t* data, std::uint16_t length, unsigned) override {
        if (!(request_type & 0x80)) {
            sent.emplace_back(data, data + length);
            if (log) log->push_back(sent.back());
            return length;
        }
        std::size_t n = std::min<std::size_t>(length, answer.size());
        std::copy_n(answer.begin(), n, data);
        return static_cast<int>(n);
    }
};

/// Scripted libusb: a device list; open() hands out `next`.
struct FakeUsbPort : UsbPort {
    std::vector<UsbDeviceId> devices;     ///< what list_devices() lists
    std::unique_ptr<FakeUsbHandle> next;  ///< handed out by open()
    std::vector<Bytes> sent;              ///< every host-to-device transfer of its handles
    int opens = 0;                        ///< open() calls
    std::vector<UsbDeviceId> list_devices() override { return devices; }
    std::unique_ptr<UsbHandle> open(std::uint16_t, std::uint16_t) override {
        ++opens;
        if (next) next->log = &sent;
        return std::move(next);
    }
};

/// A scripted card: `respond` maps a command to data + status word; empty: no answer.
struct FakeCard : PcscCard {
    std::function<Bytes(const Bytes&)> respond;  ///< the card's behaviour
    std::vector<Bytes>* log = nullptr;           ///< commands received (shared with the port)
    Bytes atr_bytes{0x3B, 0x80, 0x01, 0x81};     ///< ATR
    PcscResult transmit(const Bytes& command, Bytes& response) override {
        if (log) log->push_back(command);
        if (!respond) return kPcscRemovedCard;
        response = respond(command);
        return kPcscSuccess;
    }
    Bytes atr() override { return atr_bytes; }
    PcscResult reconnect() override {
        if (events) events->push_back("reset");
        return kPcscSuccess;
    }
    PcscResult begin_transaction() override {
        if (events) events->push_back("begin");
        return kPcscSuccess;
    }
    void end_transaction() override {
        if (events) events->push_back("end");
    }
    void disconnect() override {}
    std::vector<std::string>* events = nullptr;  ///< "begin", "reset", "end" (with the port)
};

/// Scripted pcsc-lite: readers, accepted protocols, one behaviour for every card.
struct FakePcscPort : PcscPort {
    std::vector<std::string> readers;       ///< listed readers
    PcscResult list_result = kPcscSuccess;  ///< result of list_readers()
    std::vector<PcscProtocol> accepted{PcscProtocol::T0,
                                       PcscProtocol::T1};  ///< protocols the card takes
    std::function<Bytes(const Bytes&)> respond;            ///< behaviour of connected cards
    std::vector<Bytes> commands;                           ///< every command transmitted
    std::vector<PcscProtocol> connects;                    ///< protocol of every connect call
    int listings = 0;                                      ///< list_readers() calls
    Bytes atr{0x3B, 0x80, 0x01, 0x81};                     ///< ATR of connected cards
    std::vector<std::string> events;  ///< transactions and resets of connected cards

    PcscResult list_readers(std::vector<std::string>& out) override {
        ++listings;
        out = readers;
        return list_result;
    }
    PcscResult connect(const std::string&, PcscProtocol p,
                       std::unique_ptr<PcscCard>& card) override {
        connects.push_back(p);
        if (std::find(accepted.begin(), accepted.end(), p) == accepted.end())
            return kPcscProtoMismatch;
        auto c = std::make_unique<FakeCard>();
        c->respond = respond;
        c->log = &commands;
        c->events = &events;
        c->atr_bytes = atr;
        card = std::move(c);
        return kPcscSuccess;
    }
};

/// All four fakes, installed as the process's platform for the lifetime of the object.
struct FakePlatform {
    FakeHidPort hid;
    FakeUsbPort usb;
    FakePcscPort pcsc;
    FakeClock clock;
    FakePlatform() { set_platform(Platform{&hid, &usb, &pcsc, &clock}); }
};

/// Hex helper for expectations.
inline std::string hex(const Bytes& b) { return qorvan::hex::encode(b); }

}  // namespace keys_test
