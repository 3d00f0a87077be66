// The real WinApi: SetupAPI, Hid and Kernel32 calls with the system's own structures (so
// every Windows architecture, ARM64 included, gets the layout its headers declare).
#include "qzfido2/hid/windows.hpp"

#if defined(_WIN32)

#include <cstddef>
#include <cstring>
#include <vector>

// clang-format off
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <setupapi.h>
// clang-format on
// The Hid headers of some toolchains declare their functions without C linkage.
extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}

namespace qzfido2::hid::os_windows {

namespace {

// These asserts tie the portable constants used by windows.cpp to the SDK's values, so that code
// compiles without the Windows headers.
static_assert(WIN_DIGCF_PRESENT == DIGCF_PRESENT);
static_assert(WIN_DIGCF_DEVICEINTERFACE == DIGCF_DEVICEINTERFACE);
static_assert(WIN_GENERIC_READ == GENERIC_READ);
static_assert(WIN_GENERIC_WRITE == GENERIC_WRITE);
static_assert(WIN_FILE_SHARE_READ == FILE_SHARE_READ);
static_assert(WIN_FILE_SHARE_WRITE == FILE_SHARE_WRITE);
static_assert(WIN_OPEN_EXISTING == OPEN_EXISTING);
static_assert(WIN_HIDP_STATUS_SUCCESS == static_cast<uint32_t>(HIDP_STATUS_SUCCESS));
// InterfaceData::raw is opaque storage that must hold the system structure copied in and out with
// memcpy.
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) <= sizeof(InterfaceData::raw));
static_assert(sizeof(wchar_t) == sizeof(char16_t));
#if defined(_WIN64)
// cbSize must be this fixed size, which differs by architecture (8 on 64-bit, 5 on 32-bit x86),
// not the buffer size.
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8);
#elif defined(_M_IX86) || defined(__i386__)
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5);
#endif

// Handle carries the pointer value, and these casts convert it both ways.
HANDLE as_handle(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle as_value(HANDLE h) { return reinterpret_cast<Handle>(h); }

// The bytes are copied rather than cast, so raw needs no particular alignment.
SP_DEVICE_INTERFACE_DATA unpack(const InterfaceData& data) {
    SP_DEVICE_INTERFACE_DATA d;
    std::memcpy(&d, data.raw.data(), sizeof d);
    return d;
}

GUID hid_guid() {
    GUID guid;
    // The HID interface class GUID that filters both the device set and its enumeration.
    HidD_GetHidGuid(&guid);
    return guid;
}

// An event for one overlapped call, closed when it goes (keeping the caller's last error).
class Event {
public:
    // A manual-reset event, initially unsignalled; on failure the handle is null and callers check
    // get().
    Event() : h_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() {
        // Closing the handle could overwrite the last error, so it is saved and restored for the
        // caller's following get_last_error().
        const DWORD err = GetLastError();
        if (h_) CloseHandle(h_);
        SetLastError(err);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

// The system's own calls behind WinApi.
class SystemWinApi : public WinApi {
public:
    Handle setup_di_get_class_devs(uint32_t flags) override {
        const GUID guid = hid_guid();
        return as_value(SetupDiGetClassDevsA(&guid, nullptr, nullptr, flags));
    }
    bool setup_di_enum_device_interfaces(Handle set, uint32_t index, InterfaceData& data) override {
        const GUID guid = hid_guid();
        SP_DEVICE_INTERFACE_DATA d{};
        // The system requires cbSize set before the call; only on success is the structure copied
        // into raw.
        d.cbSize = sizeof d;
        if (!SetupDiEnumDeviceInterfaces(as_handle(set), nullptr, &guid, index, &d)) return false;
        std::memcpy(data.raw.data(), &d, sizeof d);
        return true;
    }
    bool setup_di_get_device_interface_detail_size(Handle set, const InterfaceData& data,
                                                   uint32_t& required) override {
        SP_DEVICE_INTERFACE_DATA d = unpack(data);
        DWORD size = 0;
        // With no buffer the call reports the needed size in size; its success flag is passed
        // through for the caller to judge.
        const BOOL ok =
            SetupDiGetDeviceInterfaceDetailA(as_handle(set), &d, nullptr, 0, &size, nullptr);
        required = size;
        return ok != FALSE;
    }
    bool setup_di_get_device_interface_detail(Handle set, const InterfaceData& data, uint32_t size,
                                              std::string& path) override {
        // A size smaller than the fixed header cannot hold the structure and is refused before
        // allocating.
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return false;
        SP_DEVICE_INTERFACE_DATA d = unpack(data);
        // DWORD-aligned storage for the variable-length structure.
        std::vector<DWORD> buf((size + sizeof(DWORD) - 1) / sizeof(DWORD) + 1, 0);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buf.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(as_handle(set), &d, detail, size, nullptr, nullptr))
            return false;
        // room is the byte count after DevicePath's offset, so strnlen cannot run past the buffer
        // if no terminator is present.
        const size_t room = size - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
        path.assign(detail->DevicePath, strnlen(detail->DevicePath, room));
        return true;
    }
    void setup_di_destroy_device_info_list(Handle set) override {
        SetupDiDestroyDeviceInfoList(as_handle(set));
    }
    Handle create_file(const std::string& path, uint32_t access, uint32_t share,
                       uint32_t disposition, bool overlapped) override {
        return as_value(CreateFileA(path.c_str(), access, share, nullptr, disposition,
                                    overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr));
    }
    void close_handle(Handle handle) override { CloseHandle(as_handle(handle)); }
    bool hidd_get_preparsed_data(Handle device, Handle& preparsed) override {
        PHIDP_PREPARSED_DATA p = nullptr;
        if (!HidD_GetPreparsedData(as_handle(device), &p)) return false;
        // The preparsed pointer travels as a Handle and is freed by hidd_free_preparsed_data.
        preparsed = reinterpret_cast<Handle>(p);
        return true;
    }
    void hidd_free_preparsed_data(Handle preparsed) override {
        HidD_FreePreparsedData(reinterpret_cast<PHIDP_PREPARSED_DATA>(preparsed));
    }
    // The status is returned even on failure; the caps then come from the zeroed structure, and
    // get_descriptor rejects them by the status.
    uint32_t hidp_get_caps(Handle preparsed, HidCaps& caps) override {
        HIDP_CAPS c{};
        const NTSTATUS st = HidP_GetCaps(reinterpret_cast<PHIDP_PREPARSED_DATA>(preparsed), &c);
        caps.usage = c.Usage;
        caps.usage_page = c.UsagePage;
        caps.input_report_byte_length = c.InputReportByteLength;
        caps.output_report_byte_length = c.OutputReportByteLength;
        return static_cast<uint32_t>(st);
    }
    bool hidd_get_attributes(Handle device, HidAttributes& attributes) override {
        HIDD_ATTRIBUTES a{};
        // The system requires Size set before the call.
        a.Size = sizeof a;
        if (!HidD_GetAttributes(as_handle(device), &a)) return false;
        attributes.vendor_id = a.VendorID;
        attributes.product_id = a.ProductID;
        return true;
    }
    bool hidd_get_product_string(Handle device, std::span<char16_t> buffer) override {
        // The length passed is in bytes, not characters, as buffer.size_bytes() gives it.
        return HidD_GetProductString(as_handle(device), buffer.data(),
                                     static_cast<ULONG>(buffer.size_bytes())) != FALSE;
    }
    bool hidd_get_serial_number_string(Handle device, std::span<char16_t> buffer) override {
        return HidD_GetSerialNumberString(as_handle(device), buffer.data(),
                                          static_cast<ULONG>(buffer.size_bytes())) != FALSE;
    }
    // A pending write is waited for without a time limit, and the bytes actually written are
    // reported.
    bool write_file(Handle device, std::span<const uint8_t> data, uint32_t& written) override {
        Event event;
        if (!event.get()) return false;
        OVERLAPPED ov{};
        ov.hEvent = event.get();
        DWORD n = 0;
        if (!WriteFile(as_handle(device), data.data(), static_cast<DWORD>(data.size()), &n, &ov)) {
            if (GetLastError() != ERROR_IO_PENDING) return false;
            if (!GetOverlappedResult(as_handle(device), &ov, &n, TRUE)) return false;
        }
        written = n;
        return true;
    }
    ReadOutcome read_file(Handle device, std::span<uint8_t> buffer,
                          std::chrono::milliseconds timeout, uint32_t& got) override {
        Event event;
        if (!event.get()) return ReadOutcome::FAILED;
        OVERLAPPED ov{};
        ov.hEvent = event.get();
        DWORD n = 0;
        // A read that completes at once needs no wait.
        if (ReadFile(as_handle(device), buffer.data(), static_cast<DWORD>(buffer.size()), &n,
                     &ov)) {
            got = n;
            return ReadOutcome::DONE;
        }
        if (GetLastError() != ERROR_IO_PENDING) return ReadOutcome::FAILED;
        // A negative timeout waits forever; otherwise it is clamped below INFINITE, so a very long
        // timeout stays finite: 5000 ms waits 5000 ms.
        const DWORD wait =
            timeout.count() < 0
                ? INFINITE
                : static_cast<DWORD>(std::min<int64_t>(timeout.count(), INFINITE - 1));
        const DWORD waited = WaitForSingleObject(ov.hEvent, wait);
        const bool timed_out = waited == WAIT_TIMEOUT;
        // Any outcome other than a signalled event (timeout or failed wait) cancels the pending
        // read.
        if (waited != WAIT_OBJECT_0) CancelIoEx(as_handle(device), &ov);
        // Waits for the read to end; a report that came in while cancelling is kept.
        if (!GetOverlappedResult(as_handle(device), &ov, &n, TRUE)) {
            // Only a read cancelled after a timeout counts as a timeout; a read that completed
            // during the cancel returns DONE, and any other failure is FAILED.
            if (timed_out && GetLastError() == ERROR_OPERATION_ABORTED)
                return ReadOutcome::TIMED_OUT;
            return ReadOutcome::FAILED;
        }
        got = n;
        return ReadOutcome::DONE;
    }
    uint32_t get_last_error() override { return GetLastError(); }
};

}  // namespace

WinApi& system_api() {
    // One shared instance, built on first use, serves every caller.
    static SystemWinApi api;
    return api;
}

}  // namespace qzfido2::hid::os_windows

#endif  // _WIN32
