// Platform ports: the only doors through which the back end reaches the machine.
//
// Each platform service the transports and the monitor use sits behind one narrow
// interface holding exactly the calls they make. The real adapters (ports.cpp) sit on
// hidapi (hidraw build), libusb-1.0 and pcsc-lite, the screen's on X11 (screen_x11.cpp);
// the simulated key (sim/) provides in-process twins of the same interfaces.
// `platform()` hands out the set in use, chosen once at start-up (`--simulate` selects
// the twins).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utils/codec/secret_bytes.hpp"

struct StTokenData;  // seed/header.hpp

namespace qz::port {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------- HID (hidapi)

/// One HID interface as hidapi's enumeration reports it (the fields the transports read).
struct HidDeviceInfo {
    std::string path;              ///< opaque path for open_path()
    std::uint16_t vendor_id = 0;   ///< USB idVendor
    std::uint16_t product_id = 0;  ///< USB idProduct
    std::string manufacturer;      ///< manufacturer string (UTF-8)
    std::string product;           ///< product string (UTF-8)
    std::string serial;            ///< serial number string (UTF-8), empty when none
    std::uint16_t release = 0;     ///< USB bcdDevice
    std::uint16_t usage_page = 0;  ///< top-level usage page of the report descriptor
    std::uint16_t usage = 0;       ///< top-level usage
    int interface_number = -1;     ///< USB interface number, -1 when unknown
};

/// An opened HID interface. Lengths include the leading report-ID byte where hidapi's do.
class HidHandle {
public:
    virtual ~HidHandle() = default;
    /// Writes one output report (report ID first). Returns bytes written, or -1 on error.
    virtual int write(const std::uint8_t* data, std::size_t len) = 0;
    /// Reads one input report, waiting at most `timeout_ms` (-1: forever).
    /// Returns bytes read, 0 on time-out, -1 on error.
    virtual int read_timeout(std::uint8_t* buf, std::size_t len, int timeout_ms) = 0;
    /// Sends a feature report (report ID first). Returns bytes sent, or -1 on error.
    virtual int send_feature_report(const std::uint8_t* data, std::size_t len) = 0;
    /// Gets a feature report; buf[0] holds the report ID on entry. Returns bytes, or -1.
    virtual int get_feature_report(std::uint8_t* buf, std::size_t len) = 0;
    /// Text of the last error, for traces.
    virtual std::string error() = 0;
};

/// hidapi: enumeration and opening by path.
class HidPort {
public:
    virtual ~HidPort() = default;
    /// Every HID interface currently attached (all vendors).
    virtual std::vector<HidDeviceInfo> enumerate() = 0;
    /// Opens an interface by its enumeration path; nullptr when it cannot be opened.
    virtual std::unique_ptr<HidHandle> open_path(const std::string& path) = 0;
};

// ---------------------------------------------------------------- USB (libusb-1.0)

/// A USB device seen on the bus.
struct UsbDeviceId {
    std::uint16_t vendor_id = 0;   ///< idVendor
    std::uint16_t product_id = 0;  ///< idProduct
};

/// An opened USB device (not claimed: control transfers go to endpoint 0).
class UsbHandle {
public:
    virtual ~UsbHandle() = default;
    /// libusb_control_transfer: returns bytes transferred or a negative libusb error.
    virtual int control_transfer(std::uint8_t request_type, std::uint8_t request,
                                 std::uint16_t value, std::uint16_t index, std::uint8_t* data,
                                 std::uint16_t length, unsigned timeout_ms) = 0;
};

/// libusb-1.0: bus listing and opening by IDs.
class UsbPort {
public:
    virtual ~UsbPort() = default;
    /// Devices on the bus, skipping those whose descriptor cannot be read.
    virtual std::vector<UsbDeviceId> list_devices() = 0;
    /// Opens the first device with these IDs; nullptr when none (or it cannot be opened).
    virtual std::unique_ptr<UsbHandle> open(std::uint16_t vendor_id, std::uint16_t product_id) = 0;
};

// ---------------------------------------------------------------- PC/SC (pcsc-lite)

/// PC/SC result codes are the pcsc-lite LONG values (SCARD_S_SUCCESS = 0, ...).
using PcscResult = long;
constexpr PcscResult kPcscSuccess = 0;
constexpr PcscResult kPcscNoService = 0x8010001DL;      ///< SCARD_E_NO_SERVICE
constexpr PcscResult kPcscNoReaders = 0x8010002EL;      ///< SCARD_E_NO_READERS_AVAILABLE
constexpr PcscResult kPcscNoSmartcard = 0x8010000CL;    ///< SCARD_E_NO_SMARTCARD
constexpr PcscResult kPcscProtoMismatch = 0x8010000FL;  ///< SCARD_E_PROTO_MISMATCH
constexpr PcscResult kPcscNotTransacted = 0x80100016L;  ///< SCARD_E_NOT_TRANSACTED
constexpr PcscResult kPcscRemovedCard = 0x80100069L;    ///< SCARD_W_REMOVED_CARD
constexpr PcscResult kPcscCommError = 0x80100013L;      ///< SCARD_F_COMM_ERROR

/// Transmission protocol of a card connection.
enum class PcscProtocol { T0 = 1, T1 = 2 };

/// A shared-mode connection to the card in one reader.
class PcscCard {
public:
    virtual ~PcscCard() = default;
    /// Sends one APDU; `response` receives data and the two status bytes.
    virtual PcscResult transmit(const Bytes& command, Bytes& response) = 0;
    /// The card's ATR as read at connection time.
    virtual Bytes atr() = 0;
    /// SCardReconnect with SCARD_RESET_CARD on the same protocol.
    virtual PcscResult reconnect() = 0;
    /// SCardBeginTransaction: until end_transaction() (or the disconnection) no other
    /// PC/SC client reaches the card. A card that only this process reaches needs none.
    virtual PcscResult begin_transaction() { return kPcscSuccess; }
    /// SCardEndTransaction(SCARD_LEAVE_CARD).
    virtual void end_transaction() {}
    /// SCardDisconnect(SCARD_LEAVE_CARD); the object is unusable afterwards.
    virtual void disconnect() = 0;
};

/// pcsc-lite: reader listing and connection.
class PcscPort {
public:
    virtual ~PcscPort() = default;
    /// Lists reader names. Returns kPcscSuccess, kPcscNoReaders, kPcscNoService, ...
    virtual PcscResult list_readers(std::vector<std::string>& readers) = 0;
    /// Connects in shared mode with exactly `protocol`.
    virtual PcscResult connect(const std::string& reader, PcscProtocol protocol,
                               std::unique_ptr<PcscCard>& card) = 0;
};

// ---------------------------------------------------------------- time

/// Time as the transports and the monitor wait on it. The real clock sleeps; a
/// simulated one may advance virtual time instead, so tests need not wait.
class Clock {
public:
    virtual ~Clock() = default;
    /// Waits `ms` milliseconds.
    virtual void sleep_ms(unsigned ms) = 0;
};

// ---------------------------------------------------------------- screen

/// One captured screen in 8-bit grey levels (0 black, 255 white), rows from the top,
/// `width` bytes each. A screen may show secrets (a QR code being enrolled): the pixels
/// are wiped when the image is wiped, reset, cleared or destroyed. An image kept between
/// captures reuses its memory (already faulted in) when the next screen fits. Move-only.
class GreyImage {
public:
    GreyImage() = default;
    GreyImage(const GreyImage&) = delete;
    GreyImage& operator=(const GreyImage&) = delete;
    GreyImage(GreyImage&& o) noexcept { *this = std::move(o); }
    GreyImage& operator=(GreyImage&& o) noexcept {
        if (this != &o) {
            clear();
            pixels_.swap(o.pixels_);
            width_ = std::exchange(o.width_, 0);
            height_ = std::exchange(o.height_, 0);
        }
        return *this;
    }
    ~GreyImage() { clear(); }

    /// Wipes the old pixels and makes room for `width` x `height` new ones (all 0), in
    /// the memory it has when they fit.
    void reset(unsigned width, unsigned height) {
        const std::size_t n = std::size_t(width) * height;
        if (n > pixels_.capacity()) {
            clear();
            pixels_.assign(n, 0);
        } else {
            wipe();
            pixels_.resize(n);  // what it drops was just wiped; what it adds is 0
        }
        width_ = width;
        height_ = height;
    }
    /// Overwrites every pixel with 0, keeping the size and the memory.
    void wipe() { qorvan::wipe(pixels_.data(), pixels_.size()); }
    /// Wipes the pixels and frees their memory.
    void clear() {
        qorvan::SecretBytes().swap(pixels_);
        width_ = height_ = 0;
    }
    unsigned width() const { return width_; }
    unsigned height() const { return height_; }
    /// Row `y` (width() bytes).
    std::uint8_t* row(unsigned y) { return pixels_.data() + std::size_t(y) * width_; }
    const std::uint8_t* row(unsigned y) const { return pixels_.data() + std::size_t(y) * width_; }
    const std::uint8_t* data() const { return pixels_.data(); }
    std::size_t size() const { return pixels_.size(); }

private:
    qorvan::SecretBytes pixels_;  ///< width_ * height_ grey levels (a QR code's secret)
    unsigned width_ = 0;          ///< pixels per row
    unsigned height_ = 0;         ///< rows
};

/// The screen, as `qr scan` looks at it.
class ScreenPort {
public:
    virtual ~ScreenPort() = default;
    /// Captures the primary screen into `image`. On failure returns false, leaves `image`
    /// empty and puts what failed into `error` (never pixel data).
    virtual bool capture(GreyImage& image, std::string& error) = 0;
};

// ---------------------------------------------------------------- seed library

/// One loaded copy of the seed library (libqzauthng): its four C functions, as in
/// seed/header.hpp. Destroying it releases the library.
class SeedLibrary {
public:
    virtual ~SeedLibrary() = default;
    /// Opens a seed file; on 0 `*ctx` is the reader's context and `*count` its records.
    virtual int init_pskc(const char* seed_file, const char* key_file, const char* password,
                          void** ctx, std::uint32_t* count) = 0;
    /// Reads record `index` into `rec` (secret not yet decoded).
    virtual int read_pskc_rec(void* ctx, StTokenData* rec, std::uint32_t index) = 0;
    /// Decodes the secret of the record in `rec` into `rec->pdata.key`.
    virtual int decode_pdata(StTokenData* rec) = 0;
    /// Releases the context of init_pskc.
    virtual int uninit_pskc(void* ctx) = 0;
};

/// Loads the seed library for one command.
class SeedPort {
public:
    virtual ~SeedPort() = default;
    /// A freshly loaded library, or nullptr when none can be loaded.
    virtual std::unique_ptr<SeedLibrary> load() = 0;
};

// ---------------------------------------------------------------- the set in use

/// The ports the process uses; chosen once at start-up, before the first command.
struct Platform {
    HidPort* hid = nullptr;        ///< HID interfaces
    UsbPort* usb = nullptr;        ///< USB bus and keyboard-interface control transfers
    PcscPort* pcsc = nullptr;      ///< smart-card readers
    Clock* clock = nullptr;        ///< waits
    ScreenPort* screen = nullptr;  ///< screen capture (nullptr: none)
    SeedPort* seed = nullptr;      ///< the seed library (nullptr: none)
};

/// The process-wide port set (the real adapters unless set_platform() chose others).
Platform& platform();
/// Replaces the process-wide port set (start-up and tests only).
void set_platform(const Platform& p);
/// The real adapters on hidapi, libusb-1.0, pcsc-lite, the system clock, X11 and the seed
/// library file (utils/platform/seed_library.cpp).
Platform real_platform();

}  // namespace qz::port
