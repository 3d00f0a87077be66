// Windows HID backend logic: the SetupAPI listing loop, descriptors from HID capabilities and
// attributes, UTF-16 strings, and the report-ID-0 connection. System calls go through WinApi.
#include "qzfido2/hid/windows.hpp"

#include <stdexcept>
#include <system_error>

#include "qzfido2/utils.hpp"

namespace qzfido2::hid::os_windows {

namespace {

[[noreturn]] void throw_last_error(WinApi& api, const std::string& what) {
    // The error code is read before anything else can change it, and system_category gives the
    // Windows message for it.
    throw std::system_error(static_cast<int>(api.get_last_error()), std::system_category(), what);
}

// Closes a handle (or frees preparsed data, or destroys a device set) when it goes.
template <void (WinApi::*Release)(Handle)>
class Owned {
public:
    // The value is taken as given and released unconditionally in the destructor, so callers wrap
    // a handle only after checking it is valid. Copying is deleted so each handle is released
    // exactly once.
    Owned(WinApi& api, Handle h) : api_(api), h_(h) {}
    ~Owned() { (api_.*Release)(h_); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Handle get() const { return h_; }

private:
    WinApi& api_;
    Handle h_;
};

using OwnedHandle = Owned<&WinApi::close_handle>;
using OwnedPreparsed = Owned<&WinApi::hidd_free_preparsed_data>;
using OwnedDeviceSet = Owned<&WinApi::setup_di_destroy_device_info_list>;

// Encodes one code point in 1 to 4 UTF-8 bytes by its range; U+00E9 becomes 0xC3 0xA9 (0xE9 >> 6 =
// 3, 0xE9 & 0x3F = 0x29).
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A product or serial string: absent when the call fails or gives nothing usable.
template <bool (WinApi::*Get)(Handle, std::span<char16_t>)>
std::optional<std::string> device_string(WinApi& api, Handle device) {
    // The zero-filled buffer makes a string shorter than the buffer end at its first NUL, which
    // utf16_to_utf8 cuts at.
    std::array<char16_t, STRING_CHARS> buf{};
    if (!(api.*Get)(device, buf)) return std::nullopt;
    return utf16_to_utf8(std::u16string_view(buf.data(), buf.size()));
}

// A report length from the capabilities without its report-ID byte.
size_t without_report_id(uint16_t length) { return length ? length - 1u : 0u; }

}  // namespace

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
    // Text is cut at the first NUL. A lone low surrogate, or a high surrogate with no low
    // surrogate after it, makes the whole string absent rather than half-decoded.
    if (const auto end = text.find(u'\0'); end != std::u16string_view::npos)
        text = text.substr(0, end);
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return std::nullopt;
            // A pair combines into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600, and i skips past the low half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00u);
        }
        append_utf8(out, cp);
    }
    // A string that decodes to nothing is treated as absent, like a failed call.
    if (out.empty()) return std::nullopt;
    return out;
}

HidDescriptor get_descriptor(WinApi& api, const std::string& path) {
    // Access 0 opens the device for queries only, without read or write rights, and without
    // overlapped I/O.
    const Handle h = api.create_file(path, 0, WIN_FILE_SHARE_READ | WIN_FILE_SHARE_WRITE,
                                     WIN_OPEN_EXISTING, false);
    if (h == INVALID_HANDLE) throw_last_error(api, "CreateFileA");
    // The handle is wrapped only after the invalid-handle check, so close_handle is never given
    // INVALID_HANDLE.
    const OwnedHandle device(api, h);
    Handle pre = 0;
    if (!api.hidd_get_preparsed_data(device.get(), pre))
        throw_last_error(api, "HidD_GetPreparsedData");
    const OwnedPreparsed preparsed(api, pre);
    HidCaps caps;
    if (api.hidp_get_caps(preparsed.get(), caps) != WIN_HIDP_STATUS_SUCCESS)
        throw std::runtime_error("HidP_GetCaps failed");
    // Non-FIDO HID devices are refused before their attributes are read; list_descriptors drops
    // this exception without logging.
    if (caps.usage_page != FIDO_USAGE_PAGE || caps.usage != FIDO_USAGE) throw NotCtapDevice();
    HidAttributes attributes;
    if (!api.hidd_get_attributes(device.get(), attributes))
        throw_last_error(api, "HidD_GetAttributes");
    HidDescriptor d;
    d.path = path;
    d.vid = attributes.vendor_id;
    d.pid = attributes.product_id;
    // The capability lengths include the report-ID byte, so 65 becomes 64 and 0 stays 0 rather
    // than wrapping.
    d.report_size_in = without_report_id(caps.input_report_byte_length);
    d.report_size_out = without_report_id(caps.output_report_byte_length);
    d.product_name = device_string<&WinApi::hidd_get_product_string>(api, device.get());
    d.serial_number = device_string<&WinApi::hidd_get_serial_number_string>(api, device.get());
    return d;
}

std::vector<HidDescriptor> list_descriptors(WinApi& api) {
    const Handle h = api.setup_di_get_class_devs(WIN_DIGCF_DEVICEINTERFACE | WIN_DIGCF_PRESENT);
    if (h == INVALID_HANDLE) throw_last_error(api, "SetupDiGetClassDevsA");
    const OwnedDeviceSet set(api, h);
    std::vector<HidDescriptor> found;
    InterfaceData iface;
    // Enumeration stops at the first index the call refuses, whether that is the end of the set or
    // an error.
    for (uint32_t index = 0; api.setup_di_enum_device_interfaces(set.get(), index, iface);
         ++index) {
        uint32_t size = 0;
        // Without a buffer the call must fail, telling the size it needs.
        if (api.setup_di_get_device_interface_detail_size(set.get(), iface, size))
            throw_last_error(api, "SetupDiGetDeviceInterfaceDetailA");
        // An interface with no detail to read is skipped.
        if (size == 0) continue;
        std::string path;
        if (!api.setup_di_get_device_interface_detail(set.get(), iface, size, path)) {
            log_debug("Failed reading HID descriptor: SetupDiGetDeviceInterfaceDetailA error " +
                      std::to_string(api.get_last_error()));
            continue;
        }
        // Non-CTAP devices are skipped silently, and other failures are logged, so one device
        // cannot abort the listing.
        try {
            found.push_back(get_descriptor(api, path));
            log_debug("Found CTAP device: " + path);
        } catch (const NotCtapDevice&) {
        } catch (const std::exception& e) {
            log_debug(std::string("Failed reading HID descriptor: ") + e.what());
        }
    }
    return found;
}

WinCtapHidConnection::WinCtapHidConnection(WinApi& api, const HidDescriptor& descriptor)
    : api_(api), report_size_in_(descriptor.report_size_in) {
    // Opened overlapped so read_packet can wait with a timeout.
    handle_ = api_.create_file(descriptor.path, WIN_GENERIC_READ | WIN_GENERIC_WRITE,
                               WIN_FILE_SHARE_READ | WIN_FILE_SHARE_WRITE, WIN_OPEN_EXISTING, true);
    if (handle_ == INVALID_HANDLE) throw_last_error(api_, "CreateFileA");
}

WinCtapHidConnection::~WinCtapHidConnection() { close(); }

// Safe to call again: the handle is reset, so the destructor after an explicit close does nothing.
void WinCtapHidConnection::close() {
    if (handle_ != INVALID_HANDLE) api_.close_handle(handle_);
    handle_ = INVALID_HANDLE;
}

void WinCtapHidConnection::write_packet(std::span<const uint8_t> packet) {
    if (handle_ == INVALID_HANDLE) throw std::runtime_error("Connection is closed");
    // A leading report ID of 0 is prepended, so a 64-byte packet is written as 65 bytes.
    Bytes report(packet.size() + 1, 0);
    std::copy(packet.begin(), packet.end(), report.begin() + 1);
    uint32_t written = 0;
    if (!api_.write_file(handle_, report, written)) throw_last_error(api_, "WriteFile");
    if (written != report.size())
        throw std::runtime_error("Failed to write complete packet.  Expected " +
                                 std::to_string(report.size()) + ", but got " +
                                 std::to_string(written));
}

std::optional<Bytes> WinCtapHidConnection::read_packet(std::chrono::milliseconds timeout) {
    if (handle_ == INVALID_HANDLE) throw std::runtime_error("Connection is closed");
    // One extra byte holds the report ID, which is stripped from the result; anything short of a
    // full report is an error.
    Bytes report(report_size_in_ + 1);
    uint32_t got = 0;
    switch (api_.read_file(handle_, report, timeout, got)) {
    case ReadOutcome::TIMED_OUT: return std::nullopt;
    // throw_last_error never returns, so this case does not fall through.
    case ReadOutcome::FAILED: throw_last_error(api_, "ReadFile");
    case ReadOutcome::DONE: break;
    }
    if (got != report.size())
        throw std::runtime_error("Failed to read full length report from device.");
    return Bytes(report.begin() + 1, report.end());
}

std::unique_ptr<WinCtapHidConnection> open_connection(WinApi& api, const HidDescriptor& d) {
    return std::make_unique<WinCtapHidConnection>(api, d);
}

}  // namespace qzfido2::hid::os_windows
