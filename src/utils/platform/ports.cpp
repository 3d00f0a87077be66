// Real adapters of the platform ports: hidapi (hidraw build), libusb-1.0, pcsc-lite and
// the system clock. Each adapter is a thin shell over its library; nothing here knows
// about keys, and everything above reaches the machine through platform(). The three
// device libraries are opened at their first use (utils/platform/lazy_library.hpp), not by the
// dynamic loader at start-up; a library that cannot be opened finds nothing (hidapi,
// libusb) or reports the PC/SC service missing.
#include "utils/platform/ports.hpp"
#include "utils/platform/lazy_library.hpp"
#include "utils/platform/screen_x11.hpp"
#include "utils/platform/seed_library.hpp"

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

/// Looks up `name` in `lib` as a function of type F (null when missing); true when found.
template <class F>
bool bind(LazyLibrary& lib, F& f, const char* name) {
    f = lib.get<F>(name);
    return f != nullptr;
}

// ---------------------------------------------------------------- hidapi

/// The hidapi functions the adapter calls, from libhidapi-hidraw opened at first use.
struct HidApi {
    decltype(&::hid_init) init = nullptr;                                ///< hidapi
    decltype(&::hid_enumerate) enumerate = nullptr;                      ///< hidapi
    decltype(&::hid_free_enumeration) free_enumeration = nullptr;        ///< hidapi
    decltype(&::hid_open_path) open_path = nullptr;                      ///< hidapi
    decltype(&::hid_close) close = nullptr;                              ///< hidapi
    decltype(&::hid_write) write = nullptr;                              ///< hidapi
    decltype(&::hid_read_timeout) read_timeout = nullptr;                ///< hidapi
    decltype(&::hid_send_feature_report) send_feature_report = nullptr;  ///< hidapi
    decltype(&::hid_get_feature_report) get_feature_report = nullptr;    ///< hidapi
    decltype(&::hid_error) error = nullptr;                              ///< hidapi
    bool ok = false;  ///< every function was found
};

/// hidapi, opened and initialised (hid_init) once per process.
const HidApi& hidapi() {
    static const HidApi api = [] {
        static LazyLibrary lib("libhidapi-hidraw.so.0");
        HidApi a;
        a.ok = bind(lib, a.init, "hid_init") & bind(lib, a.enumerate, "hid_enumerate") &
               bind(lib, a.free_enumeration, "hid_free_enumeration") &
               bind(lib, a.open_path, "hid_open_path") & bind(lib, a.close, "hid_close") &
               bind(lib, a.write, "hid_write") & bind(lib, a.read_timeout, "hid_read_timeout") &
               bind(lib, a.send_feature_report, "hid_send_feature_report") &
               bind(lib, a.get_feature_report, "hid_get_feature_report") &
               bind(lib, a.error, "hid_error");
        if (a.ok) a.init();
        return a;
    }();
    return api;
}

/// Converts a hidapi wide string to UTF-8 (empty for a null pointer).
std::string narrow(const wchar_t* w) {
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

/// One opened hidraw interface.
class RealHidHandle final : public HidHandle {
public:
    explicit RealHidHandle(hid_device* d) : d_(d) {}
    ~RealHidHandle() override { hidapi().close(d_); }
    int write(const std::uint8_t* data, std::size_t len) override {
        return hidapi().write(d_, data, len);
    }
    int read_timeout(std::uint8_t* buf, std::size_t len, int timeout_ms) override {
        return hidapi().read_timeout(d_, buf, len, timeout_ms);
    }
    int send_feature_report(const std::uint8_t* data, std::size_t len) override {
        return hidapi().send_feature_report(d_, data, len);
    }
    int get_feature_report(std::uint8_t* buf, std::size_t len) override {
        return hidapi().get_feature_report(d_, buf, len);
    }
    std::string error() override { return narrow(hidapi().error(d_)); }

private:
    hid_device* d_;  ///< hidapi handle, owned
};

/// hidapi enumeration and opening.
class RealHidPort final : public HidPort {
public:
    std::vector<HidDeviceInfo> enumerate() override {
        std::vector<HidDeviceInfo> out;
        if (!hidapi().ok) return out;
        hid_device_info* head = hidapi().enumerate(0, 0);
        for (auto* d = head; d; d = d->next) out.push_back(convert(*d));
        hidapi().free_enumeration(head);
        return out;
    }
    std::unique_ptr<HidHandle> open_path(const std::string& path) override {
        if (!hidapi().ok) return nullptr;
        hid_device* d = hidapi().open_path(path.c_str());
        if (!d) return nullptr;
        return std::make_unique<RealHidHandle>(d);
    }

private:
    static HidDeviceInfo convert(const hid_device_info& d) {
        HidDeviceInfo i;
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

/// The libusb-1.0 functions the adapter calls, from the library opened at first use.
struct UsbApi {
    decltype(&::libusb_init) init = nullptr;                                    ///< libusb
    decltype(&::libusb_exit) exit = nullptr;                                    ///< libusb
    decltype(&::libusb_get_device_list) get_device_list = nullptr;              ///< libusb
    decltype(&::libusb_free_device_list) free_device_list = nullptr;            ///< libusb
    decltype(&::libusb_get_device_descriptor) get_device_descriptor = nullptr;  ///< libusb
    decltype(&::libusb_open) open = nullptr;                                    ///< libusb
    decltype(&::libusb_close) close = nullptr;                                  ///< libusb
    decltype(&::libusb_control_transfer) control_transfer = nullptr;            ///< libusb
    bool ok = false;  ///< every function was found
};

const UsbApi& libusb() {
    static const UsbApi api = [] {
        static LazyLibrary lib("libusb-1.0.so.0");
        UsbApi a;
        a.ok = bind(lib, a.init, "libusb_init") & bind(lib, a.exit, "libusb_exit") &
               bind(lib, a.get_device_list, "libusb_get_device_list") &
               bind(lib, a.free_device_list, "libusb_free_device_list") &
               bind(lib, a.get_device_descriptor, "libusb_get_device_descriptor") &
               bind(lib, a.open, "libusb_open") & bind(lib, a.close, "libusb_close") &
               bind(lib, a.control_transfer, "libusb_control_transfer");
        return a;
    }();
    return api;
}

/// An opened USB device handle (never claimed).
class RealUsbHandle final : public UsbHandle {
public:
    explicit RealUsbHandle(libusb_device_handle* h) : h_(h) {}
    ~RealUsbHandle() override { libusb().close(h_); }
    int control_transfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                         std::uint16_t index, std::uint8_t* data, std::uint16_t length,
                         unsigned timeout_ms) override {
        return libusb().control_transfer(h_, request_type, request, value, index, data, length,
                                         timeout_ms);
    }

private:
    libusb_device_handle* h_;  ///< libusb handle, owned
};

/// libusb-1.0 bus listing with one process-wide context.
class RealUsbPort final : public UsbPort {
public:
    ~RealUsbPort() override {
        if (ctx_) libusb().exit(ctx_);
    }
    std::vector<UsbDeviceId> list_devices() override {
        std::vector<UsbDeviceId> out;
        for_each([&](libusb_device*, const libusb_device_descriptor& d) {
            out.push_back({d.idVendor, d.idProduct});
            return false;
        });
        return out;
    }
    std::unique_ptr<UsbHandle> open(std::uint16_t vid, std::uint16_t pid) override {
        std::unique_ptr<UsbHandle> found;
        for_each([&](libusb_device* dev, const libusb_device_descriptor& d) {
            if (d.idVendor != vid || d.idProduct != pid) return false;
            libusb_device_handle* h = nullptr;
            if (libusb().open(dev, &h) == 0 && h) found = std::make_unique<RealUsbHandle>(h);
            return true;  // the first device with these IDs decides
        });
        return found;
    }

private:
    /// Visits every readable device until `f` returns true.
    template <class F>
    void for_each(F&& f) {
        std::lock_guard<std::mutex> g(mu_);
        if (!libusb().ok) return;
        if (!ctx_ && libusb().init(&ctx_) != 0) {
            ctx_ = nullptr;
            return;
        }
        libusb_device** list = nullptr;
        ssize_t n = libusb().get_device_list(ctx_, &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            if (libusb().get_device_descriptor(list[i], &d) != 0) continue;
            if (f(list[i], d)) break;
        }
        if (list) libusb().free_device_list(list, 1);
    }
    std::mutex mu_;                  ///< guards lazy creation of the context
    libusb_context* ctx_ = nullptr;  ///< process-wide libusb context
};

// ---------------------------------------------------------------- pcsc-lite

/// The pcsc-lite functions the adapter calls, from libpcsclite opened at first use.
struct PcscApi {
    decltype(&::SCardEstablishContext) EstablishContext = nullptr;  ///< pcsc-lite
    decltype(&::SCardReleaseContext) ReleaseContext = nullptr;      ///< pcsc-lite
    decltype(&::SCardListReaders) ListReaders = nullptr;            ///< pcsc-lite
    decltype(&::SCardConnect) Connect = nullptr;                    ///< pcsc-lite
    decltype(&::SCardReconnect) Reconnect = nullptr;                ///< pcsc-lite
    decltype(&::SCardDisconnect) Disconnect = nullptr;              ///< pcsc-lite
    decltype(&::SCardTransmit) Transmit = nullptr;                  ///< pcsc-lite
    decltype(&::SCardStatus) Status = nullptr;                      ///< pcsc-lite
    decltype(&::SCardBeginTransaction) BeginTransaction = nullptr;  ///< pcsc-lite
    decltype(&::SCardEndTransaction) EndTransaction = nullptr;      ///< pcsc-lite
    bool ok = false;                                                ///< every function was found
};

const PcscApi& pcsclite() {
    static const PcscApi api = [] {
        static LazyLibrary lib("libpcsclite.so.1");
        PcscApi a;
        a.ok = bind(lib, a.EstablishContext, "SCardEstablishContext") &
               bind(lib, a.ReleaseContext, "SCardReleaseContext") &
               bind(lib, a.ListReaders, "SCardListReaders") & bind(lib, a.Connect, "SCardConnect") &
               bind(lib, a.Reconnect, "SCardReconnect") &
               bind(lib, a.Disconnect, "SCardDisconnect") & bind(lib, a.Transmit, "SCardTransmit") &
               bind(lib, a.Status, "SCardStatus") &
               bind(lib, a.BeginTransaction, "SCardBeginTransaction") &
               bind(lib, a.EndTransaction, "SCardEndTransaction");
        return a;
    }();
    return api;
}

/// Protocol control information for SCardTransmit: the protocol and the structure's size
/// (what the library's own SCARD_PCI_T0/T1 hold).
const SCARD_IO_REQUEST kPciT0{SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST kPciT1{SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};

/// A context for one listing or connection; false (with `rv` set) when there is none.
bool establish(SCARDCONTEXT& ctx, LONG& rv) {
    if (!pcsclite().ok) {
        rv = SCARD_E_NO_SERVICE;
        return false;
    }
    rv = pcsclite().EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
    return rv == SCARD_S_SUCCESS;
}

/// A shared-mode card connection with its own PC/SC context.
class RealPcscCard final : public PcscCard {
public:
    RealPcscCard(SCARDCONTEXT ctx, SCARDHANDLE card, DWORD proto, Bytes atr)
        : ctx_(ctx), card_(card), proto_(proto), atr_(std::move(atr)) {}
    ~RealPcscCard() override { disconnect(); }
    PcscResult transmit(const Bytes& command, Bytes& response) override {
        if (!connected_) return kPcscCommError;
        const SCARD_IO_REQUEST* pci = proto_ == SCARD_PROTOCOL_T0 ? &kPciT0 : &kPciT1;
        std::uint8_t buf[65536 + 2];
        DWORD len = sizeof buf;
        LONG rv =
            pcsclite().Transmit(card_, pci, command.data(), command.size(), nullptr, buf, &len);
        if (rv == SCARD_S_SUCCESS) response.assign(buf, buf + len);
        qorvan::wipe(buf, len);  // an answer may hold key material
        return rv == SCARD_S_SUCCESS ? kPcscSuccess : rv;
    }
    Bytes atr() override { return atr_; }
    PcscResult reconnect() override {
        if (!connected_) return kPcscCommError;
        DWORD active = 0;
        return pcsclite().Reconnect(card_, SCARD_SHARE_SHARED, proto_, SCARD_RESET_CARD, &active);
    }
    PcscResult begin_transaction() override {
        if (!connected_) return kPcscCommError;
        return pcsclite().BeginTransaction(card_);
    }
    void end_transaction() override {
        if (connected_) pcsclite().EndTransaction(card_, SCARD_LEAVE_CARD);
    }
    void disconnect() override {
        if (!connected_) return;
        connected_ = false;
        pcsclite().Disconnect(card_, SCARD_LEAVE_CARD);
        pcsclite().ReleaseContext(ctx_);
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
        LONG rv = 0;
        if (!establish(ctx, rv)) return rv;
        DWORD len = 0;
        rv = pcsclite().ListReaders(ctx, nullptr, nullptr, &len);
        std::vector<char> buf;
        if (rv == SCARD_S_SUCCESS && len > 0) {
            buf.resize(len);
            rv = pcsclite().ListReaders(ctx, nullptr, buf.data(), &len);
        }
        pcsclite().ReleaseContext(ctx);
        if (rv != SCARD_S_SUCCESS) return rv;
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
        LONG rv = 0;
        if (!establish(ctx, rv)) return rv;
        DWORD want = protocol == PcscProtocol::T0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
        SCARDHANDLE h = 0;
        DWORD active = 0;
        rv = pcsclite().Connect(ctx, reader.c_str(), SCARD_SHARE_SHARED, want, &h, &active);
        if (rv != SCARD_S_SUCCESS) {
            pcsclite().ReleaseContext(ctx);
            return rv;
        }
        card = std::make_unique<RealPcscCard>(ctx, h, active, read_atr(h));
        return kPcscSuccess;
    }

private:
    static Bytes read_atr(SCARDHANDLE h) {
        std::uint8_t atr[MAX_ATR_SIZE];
        DWORD atr_len = sizeof atr, state = 0, proto = 0;
        char name[256];
        DWORD name_len = sizeof name;
        if (pcsclite().Status(h, name, &name_len, &state, &proto, atr, &atr_len) != SCARD_S_SUCCESS)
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
    static Platform p = real_platform();
    return p;
}

}  // namespace

Platform& platform() { return current(); }

void set_platform(const Platform& p) { current() = p; }

Platform real_platform() {
    static RealHidPort hid;
    static RealUsbPort usb;
    static RealPcscPort pcsc;
    static RealClock clock;
    return Platform{&hid, &usb, &pcsc, &clock, &x11_screen(), &real_seed_port()};
}

}  // namespace qz::port
