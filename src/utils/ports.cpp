// Real adapters of the platform ports: hidapi (hidraw build), libusb-1.0, pcsc-lite and
// the system clock. Each adapter is a thin shell over its library; nothing here knows
// about keys, and everything above reaches the machine through platform().
#include "utils/ports.hpp"
#include "utils/screen_x11.hpp"
#include "utils/seed_library.hpp"

#include <chrono>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <thread>

#include <hidapi.h>
#include <libusb.h>
#include <winscard.h>

namespace qz::port {
namespace {

// ---------------------------------------------------------------- hidapi

/// Converts a hidapi wide string to UTF-8 (empty for a null pointer).
std::string narrow(const wchar_t* w) {
    // Converts one wide character at a time with wcrtomb, so the result follows the process's
    // current C locale. A character it cannot represent becomes '?', and the conversion state is
    // reset so that later characters still convert.
    std::string out;
    if (!w) return out;
    std::mbstate_t st{};
    char buf[8];
    for (; *w; ++w) {
        std::size_t n = std::wcrtomb(buf, *w, &st);
        if (n == static_cast<std::size_t>(-1)) {
            out.push_back('?');
            st = {};
        } else {
            out.append(buf, n);
        }
    }
    return out;
}

/// Calls hid_init() once per process.
void hid_init_once() {
    static std::once_flag once;
    // With call_once, the first caller runs hid_init while any concurrent callers wait. This lets
    // enumerate and open_path be reached from several threads before either has run.
    std::call_once(once, [] { hid_init(); });
}

/// One opened hidraw interface.
class RealHidHandle final : public HidHandle {
public:
    explicit RealHidHandle(hid_device* d) : d_(d) {}
    // Destruction closes the hidapi device, so the unique_ptr returned by open_path decides how
    // long the hidraw node stays open.
    ~RealHidHandle() override { hid_close(d_); }
    int write(const std::uint8_t* data, std::size_t len) override {
        // The four I/O methods return hidapi's own result unchanged (a byte count, or -1 on
        // failure), and error() gives the device's last error text.
        return hid_write(d_, data, len);
    }
    int read_timeout(std::uint8_t* buf, std::size_t len, int timeout_ms) override {
        return hid_read_timeout(d_, buf, len, timeout_ms);
    }
    int send_feature_report(const std::uint8_t* data, std::size_t len) override {
        return hid_send_feature_report(d_, data, len);
    }
    int get_feature_report(std::uint8_t* buf, std::size_t len) override {
        return hid_get_feature_report(d_, buf, len);
    }
    std::string error() override { return narrow(hid_error(d_)); }

private:
    hid_device* d_;  ///< hidapi handle, owned
};

/// hidapi enumeration and opening.
class RealHidPort final : public HidPort {
public:
    std::vector<HidDeviceInfo> enumerate() override {
        hid_init_once();
        std::vector<HidDeviceInfo> out;
        // Vendor and product 0 ask hidapi for every HID device; any filtering for keys is left to
        // the callers.
        hid_device_info* head = hid_enumerate(0, 0);
        for (auto* d = head; d; d = d->next) out.push_back(convert(*d));
        // Each entry has been copied by convert before the list is freed, so no returned string
        // points into hidapi memory.
        hid_free_enumeration(head);
        return out;
    }
    std::unique_ptr<HidHandle> open_path(const std::string& path) override {
        hid_init_once();
        hid_device* d = hid_open_path(path.c_str());
        // A path that cannot be opened gives nullptr rather than an exception.
        if (!d) return nullptr;
        return std::make_unique<RealHidHandle>(d);
    }

private:
    static HidDeviceInfo convert(const hid_device_info& d) {
        HidDeviceInfo i;
        // A null path becomes an empty string; the wide strings go through narrow, which also maps
        // null to empty.
        i.path = d.path ? d.path : "";
        i.vendor_id = d.vendor_id;
        i.product_id = d.product_id;
        i.manufacturer = narrow(d.manufacturer_string);
        i.product = narrow(d.product_string);
        i.serial = narrow(d.serial_number);
        i.release = d.release_number;
        i.usage_page = d.usage_page;
        i.usage = d.usage;
        i.interface_number = d.interface_number;
        return i;
    }
};

// ---------------------------------------------------------------- libusb-1.0

/// An opened USB device handle (never claimed).
class RealUsbHandle final : public UsbHandle {
public:
    explicit RealUsbHandle(libusb_device_handle* h) : h_(h) {}
    ~RealUsbHandle() override { libusb_close(h_); }
    int control_transfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                         std::uint16_t index, std::uint8_t* data, std::uint16_t length,
                         unsigned timeout_ms) override {
        return libusb_control_transfer(h_, request_type, request, value, index, data, length,
                                       timeout_ms);
    }

private:
    libusb_device_handle* h_;  ///< libusb handle, owned
};

/// libusb-1.0 bus listing with one process-wide context.
class RealUsbPort final : public UsbPort {
public:
    ~RealUsbPort() override {
        // The context exists only after for_each has created it, so a port that never walked the
        // bus has nothing to release.
        if (ctx_) libusb_exit(ctx_);
    }
    std::vector<UsbDeviceId> list_devices() override {
        std::vector<UsbDeviceId> out;
        for_each([&](libusb_device*, const libusb_device_descriptor& d) {
            out.push_back({d.idVendor, d.idProduct});
            // Returning false keeps for_each going, so every device with a readable descriptor is
            // listed, including those of other vendors.
            return false;
        });
        return out;
    }
    std::unique_ptr<UsbHandle> open(std::uint16_t vid, std::uint16_t pid) override {
        std::unique_ptr<UsbHandle> found;
        for_each([&](libusb_device* dev, const libusb_device_descriptor& d) {
            if (d.idVendor != vid || d.idProduct != pid) return false;
            libusb_device_handle* h = nullptr;
            // When libusb_open fails, found stays null and the walk still stops, so a later device
            // with the same IDs is not tried.
            if (libusb_open(dev, &h) == 0 && h) found = std::make_unique<RealUsbHandle>(h);
            return true;  // the first device with these IDs decides
        });
        return found;
    }

private:
    /// Visits every readable device until `f` returns true.
    template <class F>
    void for_each(F&& f) {
        // The lock covers the whole walk, not only the context creation, so two listings or
        // openings never run at the same time.
        std::lock_guard<std::mutex> g(mu_);
        // A failed libusb_init leaves ctx_ null and visits nothing, so list_devices returns empty
        // and open returns null. The next call tries initialising again.
        if (!ctx_ && libusb_init(&ctx_) != 0) {
            ctx_ = nullptr;
            return;
        }
        libusb_device** list = nullptr;
        // A negative count (a libusb error) makes the loop run zero times.
        ssize_t n = libusb_get_device_list(ctx_, &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
            if (f(list[i], d)) break;
        }
        // The argument 1 drops the list's reference to each device; a handle opened inside `f`
        // holds its own reference.
        if (list) libusb_free_device_list(list, 1);
    }
    std::mutex mu_;                  ///< guards lazy creation of the context
    libusb_context* ctx_ = nullptr;  ///< process-wide libusb context
};

// ---------------------------------------------------------------- pcsc-lite

/// A shared-mode card connection with its own PC/SC context.
class RealPcscCard final : public PcscCard {
public:
    RealPcscCard(SCARDCONTEXT ctx, SCARDHANDLE card, DWORD proto, Bytes atr)
        : ctx_(ctx), card_(card), proto_(proto), atr_(std::move(atr)) {}
    ~RealPcscCard() override { disconnect(); }
    PcscResult transmit(const Bytes& command, Bytes& response) override {
        if (!connected_) return kPcscCommError;
        // The protocol chosen at connection picks the PCI header: T=0 gets SCARD_PCI_T0, and any
        // other value gets T=1.
        const SCARD_IO_REQUEST* pci = proto_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        // The buffer holds 65536 data bytes plus the two status bytes, the largest extended-length
        // answer.
        std::uint8_t buf[65536 + 2];
        DWORD len = sizeof buf;
        LONG rv = SCardTransmit(card_, pci, command.data(), command.size(), nullptr, buf, &len);
        // On failure, response is left as the caller passed it, and the PC/SC error code itself is
        // returned as the result.
        if (rv == SCARD_S_SUCCESS) response.assign(buf, buf + len);
        ::explicit_bzero(buf, len);  // an answer may hold key material
        return rv == SCARD_S_SUCCESS ? kPcscSuccess : rv;
    }
    Bytes atr() override { return atr_; }
    PcscResult reconnect() override {
        if (!connected_) return kPcscCommError;
        DWORD active = 0;
        // SCARD_RESET_CARD makes the reader reset the card while keeping the shared connection and
        // its protocol, which clears the card's PIN and authentication state.
        return SCardReconnect(card_, SCARD_SHARE_SHARED, proto_, SCARD_RESET_CARD, &active);
    }
    PcscResult begin_transaction() override {
        if (!connected_) return kPcscCommError;
        return SCardBeginTransaction(card_);
    }
    void end_transaction() override {
        if (connected_) SCardEndTransaction(card_, SCARD_LEAVE_CARD);
    }
    void disconnect() override {
        // connected_ makes disconnect idempotent: the destructor calls it again, and afterwards
        // the other methods answer kPcscCommError or do nothing.
        if (!connected_) return;
        connected_ = false;
        SCardDisconnect(card_, SCARD_LEAVE_CARD);
        // Each card object owns the context it was connected in, so the context is released
        // together with the card handle.
        SCardReleaseContext(ctx_);
    }

private:
    SCARDCONTEXT ctx_;       ///< the context the connection was made in, owned
    SCARDHANDLE card_;       ///< card handle, owned
    DWORD proto_;            ///< SCARD_PROTOCOL_T0 or _T1
    Bytes atr_;              ///< ATR read at connection time
    bool connected_ = true;  ///< false once disconnected
};

/// pcsc-lite: a fresh context per call, so a restarted service is picked up again.
class RealPcscPort final : public PcscPort {
public:
    PcscResult list_readers(std::vector<std::string>& readers) override {
        readers.clear();
        SCARDCONTEXT ctx = 0;
        // A new context for each listing lets a restarted PC/SC service be reached again.
        LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
        if (rv != SCARD_S_SUCCESS) return rv;
        DWORD len = 0;
        // The first call, with a null buffer, only asks for the needed size; the second call fills
        // the buffer.
        rv = SCardListReaders(ctx, nullptr, nullptr, &len);
        std::vector<char> buf;
        if (rv == SCARD_S_SUCCESS && len > 0) {
            buf.resize(len);
            rv = SCardListReaders(ctx, nullptr, buf.data(), &len);
        }
        SCardReleaseContext(ctx);
        // An error from either call, including the service's no-readers code, is returned with
        // readers left empty.
        if (rv != SCARD_S_SUCCESS) return rv;
        // The buffer holds NUL-terminated names ended by an empty name, so "A\0B\0\0" gives {"A",
        // "B"}. The loop stops at the first empty name or at the buffer's end.
        for (std::size_t i = 0; i < buf.size() && buf[i];) {
            std::string name(&buf[i]);
            i += name.size() + 1;
            readers.push_back(std::move(name));
        }
        return kPcscSuccess;
    }
    PcscResult connect(const std::string& reader, PcscProtocol protocol,
                       std::unique_ptr<PcscCard>& card) override {
        SCARDCONTEXT ctx = 0;
        LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
        if (rv != SCARD_S_SUCCESS) return rv;
        DWORD want = protocol == PcscProtocol::T0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
        SCARDHANDLE h = 0;
        DWORD active = 0;
        rv = SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, want, &h, &active);
        // A refused connection releases its context here, since no card object takes it over.
        if (rv != SCARD_S_SUCCESS) {
            SCardReleaseContext(ctx);
            return rv;
        }
        // On success, the context, the handle and the protocol actually chosen (active, not want)
        // pass to the card object, which releases them on disconnect.
        card = std::make_unique<RealPcscCard>(ctx, h, active, read_atr(h));
        return kPcscSuccess;
    }

private:
    static Bytes read_atr(SCARDHANDLE h) {
        std::uint8_t atr[MAX_ATR_SIZE];
        DWORD atr_len = sizeof atr, state = 0, proto = 0;
        char name[256];
        DWORD name_len = sizeof name;
        // An ATR that cannot be read yields empty bytes instead of failing the connection.
        if (SCardStatus(h, name, &name_len, &state, &proto, atr, &atr_len) != SCARD_S_SUCCESS)
            return {};
        return Bytes(atr, atr + atr_len);
    }
};

// ---------------------------------------------------------------- clock

/// Sleeps for real.
class RealClock final : public Clock {
public:
    void sleep_ms(unsigned ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

Platform& current() {
    // This object is built from real_platform on first use. set_platform assigns over this same
    // object, so every later platform() call sees the replacement.
    static Platform p = real_platform();
    return p;
}

}  // namespace

Platform& platform() { return current(); }

// Platform's members are pointers, so the objects a caller passes here must outlive their use
// through platform().
void set_platform(const Platform& p) { current() = p; }

Platform real_platform() {
    // These function-local statics are built once and live until the process ends, so the pointers
    // in every Platform returned here stay valid.
    static RealHidPort hid;
    static RealUsbPort usb;
    static RealPcscPort pcsc;
    static RealClock clock;
    return Platform{&hid, &usb, &pcsc, &clock, &x11_screen(), &real_seed_port()};
}

}  // namespace qz::port
