// Connection layer shared by the HID platform backends: the device descriptor, the
// packet connection seam, a connection over a device node, and the report-descriptor parser.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "qzfido2/cbor.hpp"  // Bytes

namespace qzfido2::hid {

/// HID usage page and usage of a FIDO authenticator's application collection.
inline constexpr uint32_t FIDO_USAGE_PAGE = 0xF1D0;
inline constexpr uint32_t FIDO_USAGE = 0x01;

/// Identity of one FIDO HID device, as found by a backend.
struct HidDescriptor {
    std::string path;             ///< device node (or any address the backend understands)
    uint16_t vid = 0;             ///< USB vendor ID
    uint16_t pid = 0;             ///< USB product ID
    size_t report_size_in = 64;   ///< input report size in bytes
    size_t report_size_out = 64;  ///< output report size in bytes
    std::optional<std::string> product_name;   ///< product string, absent when empty
    std::optional<std::string> serial_number;  ///< serial number string, absent when empty
    friend bool operator==(const HidDescriptor&, const HidDescriptor&) = default;
};

/// One packet pipe to a HID device. Implement it to put anything behind a CtapHidDevice
/// (a real node, an in-process authenticator, a scripted test peer).
class CtapHidConnection {
public:
    virtual ~CtapHidConnection() = default;
    /// Reads one input report (without report ID). Returns std::nullopt when nothing arrived
    /// within `timeout` (a negative timeout waits without limit).
    virtual std::optional<Bytes> read_packet(std::chrono::milliseconds timeout) = 0;
    /// Writes one output report (exactly report_size_out bytes, without report ID).
    virtual void write_packet(std::span<const uint8_t> packet) = 0;
    /// Releases the connection; later calls do nothing.
    virtual void close() = 0;
};

#if !defined(_WIN32)
/// A connection over a device node opened for reading and writing (POSIX systems).
class FileCtapHidConnection : public CtapHidConnection {
public:
    /// Opens descriptor.path read/write; throws std::system_error when that fails.
    explicit FileCtapHidConnection(const HidDescriptor& descriptor);
    ~FileCtapHidConnection() override;
    FileCtapHidConnection(const FileCtapHidConnection&) = delete;
    FileCtapHidConnection& operator=(const FileCtapHidConnection&) = delete;

    std::optional<Bytes> read_packet(std::chrono::milliseconds timeout) override;
    /// One write of the whole packet; throws "failed to write entire packet" on a short write.
    void write_packet(std::span<const uint8_t> packet) override;
    void close() override;

protected:
    /// Writes `buf` in one write() call, checking that all of it went out.
    void write_all_once(std::span<const uint8_t> buf);

    int fd_ = -1;            ///< the open node, -1 once closed
    size_t report_size_in_;  ///< bytes asked for by each read
};
#endif  // !_WIN32

/// Input and output report sizes of a FIDO HID device.
struct ReportSizes {
    size_t input = 0;   ///< input report size in bytes
    size_t output = 0;  ///< output report size in bytes
    friend bool operator==(const ReportSizes&, const ReportSizes&) = default;
};

/// Reads a HID report descriptor (HID 1.11 short items); throws std::runtime_error("Not a
/// FIDO device") unless it describes the FIDO usage page/usage with input and output reports.
ReportSizes parse_report_descriptor(std::span<const uint8_t> data);

}  // namespace qzfido2::hid
