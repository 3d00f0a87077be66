// In-process twins of hidapi, libusb-1.0 and pcsc-lite on the simulated bus.
#include "sim/serve/twins.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "sim/serve/simulator.hpp"

namespace qz::sim {
namespace {

using qz::port::Bytes;
using qz::port::PcscResult;

// These mirror the named library codes, so callers that compare results against those codes behave
// as they would with the real libraries.
constexpr int kLibusbErrorNoDevice = -4;                // LIBUSB_ERROR_NO_DEVICE
constexpr int kLibusbErrorPipe = -9;                    // LIBUSB_ERROR_PIPE
constexpr PcscResult kPcscUnknownReader = 0x80100009L;  // SCARD_E_UNKNOWN_READER

// Pending interface switches take effect before the bus is looked at again.
std::vector<std::shared_ptr<SimKey>> settled_keys(Simulator& sim) {
    sim.poll_control();
    auto keys = sim.keys();
    for (auto& k : keys) k->settle();
    return sim.keys();
}

// What a handle holds: the key and the generation it was opened in.
struct KeyRef {
    std::shared_ptr<SimKey> key;
    std::uint64_t generation = 0;
    // A handle is alive only while its key is plugged and still in the generation the handle was
    // opened in.
    bool alive() const { return key->plugged() && key->generation() == generation; }
};

// ------------------------------------------------------------------ HID

// The FIDO interface: 65-byte output reports (report ID 0) into the CTAPHID function,
// 64-byte input reports out of it.
class FidoHandle : public qz::port::HidHandle {
public:
    FidoHandle(Simulator& sim, KeyRef ref) : sim_(sim), ref_(std::move(ref)) {}
    // data[0] is the report ID and is stripped. At most 64 bytes follow into a zero-padded report;
    // a shorter write, such as 9 bytes, leaves the last 56 bytes zero. The full len is returned,
    // as a hidapi write counts the ID byte.
    int write(const std::uint8_t* data, std::size_t len) override {
        sim_.poll_control();
        ref_.key->settle();
        if (!ref_.alive() || len < 2) return -1;
        std::uint8_t report[64] = {};
        std::memcpy(report, data + 1, std::min<std::size_t>(len - 1, 64));
        ref_.key->hid_expect_answer();
        ref_.key->ctaphid().receive(report);
        return static_cast<int>(len);
    }
    int read_timeout(std::uint8_t* buf, std::size_t len, int timeout_ms) override {
        SimClock& clock = sim_.clock();
        // An instant clock waits only as long as an answer actually takes to compute.
        int real_budget =
            clock.instant() ? std::min(timeout_ms < 0 ? 20 : timeout_ms, 20) : timeout_ms;
        if (clock.instant() && ref_.key->hid_silent()) real_budget = 0;
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            if (!ref_.alive()) return -1;
            std::uint8_t report[64];
            int slice = 50;
            if (real_budget >= 0) {
                const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count();
                // The slice is whatever remains of the budget, capped at 50 ms and never below 0.
                slice =
                    static_cast<int>(std::min<long>(50, std::max<long>(0, real_budget - spent)));
            }
            if (ref_.key->ctaphid().next_report(report, slice)) {
                const std::size_t n = std::min<std::size_t>(len, 64);
                std::memcpy(buf, report, n);
                return static_cast<int>(n);
            }
            // Stopping only after a zero-length slice means one last poll without waiting is
            // always made before timing out.
            if (real_budget >= 0 && slice == 0) break;
        }
        // The read found nothing, so on an instant clock the whole timeout passes in virtual time.
        // For example, timeout 1000 waits at most 20 real ms and then advances the clock by 1000
        // ms.
        if (clock.instant() && timeout_ms > 0) clock.sleep_ms(static_cast<unsigned>(timeout_ms));
        // A timeout gives 0 as hidapi does, or -1 when the key has gone.
        return ref_.alive() ? 0 : -1;
    }
    // The FIDO interface has no feature reports.
    int send_feature_report(const std::uint8_t*, std::size_t) override { return -1; }
    int get_feature_report(std::uint8_t*, std::size_t) override { return -1; }
    std::string error() override { return ref_.alive() ? "" : "device disconnected"; }

private:
    Simulator& sim_;
    KeyRef ref_;
};

// Feature-report exchange shared by the keyboard interface's two routes: the command
// arrives as [length, bytes...], the answer leaves as [length, data..., SW1, SW2].
class KeyboardExchange {
public:
    bool put(SimKey& key, const std::uint8_t* report, std::size_t len) {
        // report[0] is the command length and must be from 1 to len - 1. For example, with len 5 a
        // length of 4 is taken and 5 is refused.
        if (len < 1 || report[0] == 0 || report[0] > len - 1) return false;
        answer_ = key.keyboard_command(Bytes(report + 1, report + 1 + report[0]));
        return true;
    }
    // Fills `out` (zero padded); returns false when the key gave no answer.
    bool get(std::uint8_t* out, std::size_t len) const {
        std::memset(out, 0, len);
        // An empty answer counts as no answer. A longer answer is cut to len - 1 bytes, but out[0]
        // still gives its full size.
        if (answer_.empty() || len < 1) return false;
        out[0] = static_cast<std::uint8_t>(answer_.size());
        std::memcpy(out + 1, answer_.data(), std::min(answer_.size(), len - 1));
        return true;
    }

private:
    Bytes answer_;
};

// The keyboard interface through hidapi: feature reports with report ID 0 first.
class KeyboardHandle : public qz::port::HidHandle {
public:
    KeyboardHandle(Simulator& sim, KeyRef ref) : sim_(sim), ref_(std::move(ref)) {}
    int write(const std::uint8_t*, std::size_t) override { return -1; }
    // The keyboard interface sends no input reports, so a read only lets the timeout pass on the
    // simulator's clock and returns 0.
    int read_timeout(std::uint8_t*, std::size_t, int timeout_ms) override {
        if (timeout_ms > 0) sim_.clock().sleep_ms(static_cast<unsigned>(timeout_ms));
        return ref_.alive() ? 0 : -1;
    }
    int send_feature_report(const std::uint8_t* data, std::size_t len) override {
        sim_.poll_control();
        ref_.key->settle();
        // data[0] must be report ID 0; the rest is the [length, bytes...] command.
        if (!ref_.alive() || len < 2 || data[0] != 0) return -1;
        return exchange_.put(*ref_.key, data + 1, len - 1) ? static_cast<int>(len) : -1;
    }
    int get_feature_report(std::uint8_t* buf, std::size_t len) override {
        // The caller puts report ID 0 in buf[0], and the answer is written after it.
        if (!ref_.alive() || len < 2 || buf[0] != 0) return -1;
        if (!exchange_.get(buf + 1, len - 1)) return -1;
        return static_cast<int>(len);
    }
    std::string error() override { return ref_.alive() ? "" : "device disconnected"; }

private:
    Simulator& sim_;
    KeyRef ref_;
    KeyboardExchange exchange_;
};

qz::port::HidDeviceInfo hid_info(const SimKey& key, const HidModel& m, const std::string& path) {
    const Profile& p = key.profile();
    qz::port::HidDeviceInfo d;
    d.path = path;
    d.vendor_id = p.vendor_id;
    d.product_id = p.product_id;
    d.manufacturer = m.manufacturer;
    d.product = m.product;
    d.serial = p.usb_serial;
    d.release = p.release;
    d.usage_page = m.usage_page;
    d.usage = m.usage;
    d.interface_number = m.interface_number;
    return d;
}

// Paths look like "sim:0:3:fido" (key number, generation, interface). open_path compares against
// the key's current generation, so a path listed in an earlier generation no longer opens.
std::string hid_path(Simulator& sim, const std::shared_ptr<SimKey>& key, const char* which) {
    return "sim:" + std::to_string(sim.key_number(key)) + ":" + std::to_string(key->generation()) +
           ":" + which;
}

class HidTwin : public qz::port::HidPort {
public:
    explicit HidTwin(Simulator& sim) : sim_(sim) {}
    // Keys appear in plug order, and within each key its interfaces are sorted by interface
    // number.
    std::vector<qz::port::HidDeviceInfo> enumerate() override {
        std::vector<qz::port::HidDeviceInfo> out;
        for (auto& key : settled_keys(sim_)) {
            const Profile& p = key->profile();
            const std::uint8_t shown = key->shown_interfaces();
            std::vector<qz::port::HidDeviceInfo> mine;
            if (shown & iface::FIDO)
                mine.push_back(hid_info(*key, p.fido, hid_path(sim_, key, "fido")));
            if (shown & iface::KB) mine.push_back(hid_info(*key, p.kb, hid_path(sim_, key, "kb")));
            std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) {
                return a.interface_number < b.interface_number;
            });
            out.insert(out.end(), mine.begin(), mine.end());
        }
        return out;
    }
    std::unique_ptr<qz::port::HidHandle> open_path(const std::string& path) override {
        for (auto& key : settled_keys(sim_)) {
            const std::uint8_t shown = key->shown_interfaces();
            KeyRef ref{key, key->generation()};
            // A path opens only while that interface is shown; otherwise the result is nullptr.
            if ((shown & iface::FIDO) && path == hid_path(sim_, key, "fido"))
                return std::make_unique<FidoHandle>(sim_, ref);
            if ((shown & iface::KB) && path == hid_path(sim_, key, "kb"))
                return std::make_unique<KeyboardHandle>(sim_, ref);
        }
        return nullptr;
    }

private:
    Simulator& sim_;
};

// ------------------------------------------------------------------ USB

// libusb control transfers to the keyboard interface (HID class SET_REPORT/GET_REPORT
// of feature report 0, no report-ID byte in the data stage).
class UsbHandleTwin : public qz::port::UsbHandle {
public:
    UsbHandleTwin(Simulator& sim, KeyRef ref) : sim_(sim), ref_(std::move(ref)) {}
    int control_transfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                         std::uint16_t, std::uint8_t* data, std::uint16_t length,
                         unsigned) override {
        sim_.poll_control();
        ref_.key->settle();
        if (!ref_.alive()) return kLibusbErrorNoDevice;
        // wValue 0x0300 is feature report ID 0. Any other report, or a hidden keyboard interface,
        // stalls the pipe.
        if (!(ref_.key->shown_interfaces() & iface::KB) || value != 0x0300) return kLibusbErrorPipe;
        if (request_type == 0x21 && request == 0x09) {  // SET_REPORT
            return exchange_.put(*ref_.key, data, length) ? length : kLibusbErrorPipe;
        }
        if (request_type == 0xA1 && request == 0x01) {  // GET_REPORT
            // With no answer waiting, GET_REPORT returns 0 bytes rather than an error.
            return exchange_.get(data, length) ? length : 0;
        }
        return kLibusbErrorPipe;
    }

private:
    Simulator& sim_;
    KeyRef ref_;
    KeyboardExchange exchange_;
};

class UsbTwin : public qz::port::UsbPort {
public:
    explicit UsbTwin(Simulator& sim) : sim_(sim) {}
    std::vector<qz::port::UsbDeviceId> list_devices() override {
        std::vector<qz::port::UsbDeviceId> out;
        // Each key that shows any interface is listed by vendor and product ID; two keys of the
        // same profile give the same entry twice.
        for (auto& key : settled_keys(sim_))
            if (key->shown_interfaces())
                out.push_back({key->profile().vendor_id, key->profile().product_id});
        return out;
    }
    std::unique_ptr<qz::port::UsbHandle> open(std::uint16_t vid, std::uint16_t pid) override {
        // The first key in plug order with matching IDs is opened.
        for (auto& key : settled_keys(sim_))
            if (key->shown_interfaces() && key->profile().vendor_id == vid &&
                key->profile().product_id == pid)
                return std::make_unique<UsbHandleTwin>(sim_, KeyRef{key, key->generation()});
        return nullptr;
    }

private:
    Simulator& sim_;
};

// ------------------------------------------------------------------ PC/SC

class CardTwin : public qz::port::PcscCard {
public:
    CardTwin(Simulator& sim, KeyRef ref) : sim_(sim), ref_(std::move(ref)) {}
    PcscResult transmit(const Bytes& command, Bytes& response) override {
        response.clear();
        sim_.poll_control();
        ref_.key->settle();
        // A key that is gone, or whose CCID interface is hidden, reads as a removed card.
        if (!ref_.alive() || !(ref_.key->shown_interfaces() & iface::CCID))
            return qz::port::kPcscRemovedCard;
        auto answer = ref_.key->transmit(Channel::Ccid, command);
        if (!answer) {
            // Gone mid-command: pcscd hands back an empty answer once; a card that is
            // there but silent makes the reader give up on the exchange.
            return ref_.alive() ? qz::port::kPcscNotTransacted : qz::port::kPcscSuccess;
        }
        response = std::move(*answer);
        return qz::port::kPcscSuccess;
    }
    // No liveness check is made before taking the ATR.
    Bytes atr() override { return ref_.key->atr(); }
    PcscResult reconnect() override {
        sim_.poll_control();
        ref_.key->settle();
        if (!ref_.alive()) return qz::port::kPcscNoSmartcard;
        // Reconnecting powers the CCID function on again.
        ref_.key->power_on_ccid();
        return qz::port::kPcscSuccess;
    }
    // Disconnecting has nothing to release.
    void disconnect() override {}

private:
    Simulator& sim_;
    KeyRef ref_;
};

class PcscTwin : public qz::port::PcscPort {
public:
    explicit PcscTwin(Simulator& sim) : sim_(sim) {}
    PcscResult list_readers(std::vector<std::string>& readers) override {
        readers.clear();
        for (auto& key : settled_keys(sim_))
            if (key->shown_interfaces() & iface::CCID) readers.push_back(sim_.reader_name(key));
        return readers.empty() ? qz::port::kPcscNoReaders : qz::port::kPcscSuccess;
    }
    PcscResult connect(const std::string& reader, qz::port::PcscProtocol protocol,
                       std::unique_ptr<qz::port::PcscCard>& card) override {
        card.reset();
        for (auto& key : settled_keys(sim_)) {
            if (!(key->shown_interfaces() & iface::CCID) || sim_.reader_name(key) != reader)
                continue;
            // The ATR offers T=1 only, as on the real chip.
            if (protocol != qz::port::PcscProtocol::T1) return qz::port::kPcscProtoMismatch;
            key->power_on_ccid();
            card = std::make_unique<CardTwin>(sim_, KeyRef{key, key->generation()});
            return qz::port::kPcscSuccess;
        }
        // No shown CCID key has that reader name.
        return kPcscUnknownReader;
    }

private:
    Simulator& sim_;
};

}  // namespace

// The factories only wrap the simulator; each twin keeps a reference to it.
std::unique_ptr<qz::port::HidPort> make_hid_twin(Simulator& sim) {
    return std::make_unique<HidTwin>(sim);
}
std::unique_ptr<qz::port::UsbPort> make_usb_twin(Simulator& sim) {
    return std::make_unique<UsbTwin>(sim);
}
std::unique_ptr<qz::port::PcscPort> make_pcsc_twin(Simulator& sim) {
    return std::make_unique<PcscTwin>(sim);
}

}  // namespace qz::sim
