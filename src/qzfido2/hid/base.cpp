// Device-node connection (POSIX systems) and HID report-descriptor parsing (HID 1.11 §6.2.2).
#include "qzfido2/hid/base.hpp"

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace qzfido2::hid {

#if !defined(_WIN32)
namespace {
// errno is read at the throw, so this must be called right after the failing system call.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}
}  // namespace

FileCtapHidConnection::FileCtapHidConnection(const HidDescriptor& descriptor)
    : report_size_in_(descriptor.report_size_in) {
    // O_CLOEXEC keeps the descriptor from leaking into programs started through exec.
    fd_ = ::open(descriptor.path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw_errno(descriptor.path);
}

FileCtapHidConnection::~FileCtapHidConnection() { close(); }

void FileCtapHidConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting fd_ to -1 keeps a later close or the destructor from closing the descriptor twice.
    fd_ = -1;
}

std::optional<Bytes> FileCtapHidConnection::read_packet(std::chrono::milliseconds timeout) {
    if (fd_ < 0) throw std::runtime_error("Connection is closed");
    pollfd p{fd_, POLLIN, 0};
    // A negative timeout becomes -1, an indefinite poll; longer waits are clamped to INT32_MAX
    // milliseconds.
    const int ms =
        timeout.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout.count(), INT32_MAX));
    int rc;
    // A poll interrupted by a signal is retried with the full timeout again.
    do rc = ::poll(&p, 1, ms);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) throw_errno("poll");
    if (rc == 0) return std::nullopt;
    Bytes buf(report_size_in_);
    ssize_t n;
    do n = ::read(fd_, buf.data(), buf.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) throw_errno("read");
    // A short read is kept at its real length, so the caller can tell it is shorter than a report.
    buf.resize(static_cast<size_t>(n));
    return buf;
}

void FileCtapHidConnection::write_all_once(std::span<const uint8_t> buf) {
    if (fd_ < 0) throw std::runtime_error("Connection is closed");
    ssize_t n;
    do n = ::write(fd_, buf.data(), buf.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) throw_errno("write");
    // Each packet is written in one call; a partial write is an error, not retried.
    if (static_cast<size_t>(n) != buf.size())
        throw std::runtime_error("failed to write entire packet");
}

void FileCtapHidConnection::write_packet(std::span<const uint8_t> packet) {
    write_all_once(packet);
}
#endif  // !_WIN32

namespace {

// HID short-item keys (prefix & 0xFC).
constexpr uint8_t ITEM_USAGE_PAGE = 0x04;
constexpr uint8_t ITEM_USAGE = 0x08;
constexpr uint8_t ITEM_REPORT_SIZE = 0x74;
constexpr uint8_t ITEM_INPUT = 0x80;
constexpr uint8_t ITEM_OUTPUT = 0x90;
constexpr uint8_t ITEM_REPORT_COUNT = 0x94;

// Parser state: what has been found so far (0 counts as unset where HID allows it).
struct DescriptorState {
    // Zero counts as unset; remaining counts the four findings (usage page, usage, input size,
    // output size) and parsing stops once all are found.
    uint64_t usage_page = 0, usage = 0, report_count = 0, report_size = 0;
    bool page_taken = false, usage_taken = false;
    std::optional<uint64_t> input, output;
    int remaining = 4;
};

void take_report(DescriptorState& s, std::optional<uint64_t>& target) {
    // Bits to bytes: a report count of 64 with a size of 8 bits gives 64 bytes; count and size are
    // then reset for the next report.
    target = s.report_count * s.report_size / 8;
    s.report_count = s.report_size = 0;
    --s.remaining;
}

void apply_item(DescriptorState& s, uint8_t key, uint64_t value) {
    // An Input or Output item consumes the count and size seen before it, and only the first item
    // of each kind is taken.
    if (s.report_count && s.report_size) {
        if (key == ITEM_INPUT && !s.input)
            take_report(s, s.input);
        else if (key == ITEM_OUTPUT && !s.output)
            take_report(s, s.output);
    }
    switch (key) {
    case ITEM_USAGE_PAGE:
        if (!s.usage_page) {
            s.usage_page = value;
            s.page_taken = true;
            --s.remaining;
        }
        break;
    case ITEM_USAGE:
        if (!s.usage) {
            s.usage = value;
            s.usage_taken = true;
            --s.remaining;
        }
        break;
    case ITEM_REPORT_COUNT:
        if (!s.report_count) s.report_count = value;
        break;
    case ITEM_REPORT_SIZE:
        if (!s.report_size) s.report_size = value;
        break;
    default: break;
    }
}

}  // namespace

ReportSizes parse_report_descriptor(std::span<const uint8_t> data) {
    // The low two prefix bits give the data length: 0, 1, 2 or 4 bytes. Example: prefix 0x06 has
    // size code 2, so 2 bytes follow, and key 0x04 (usage page).
    static constexpr size_t data_size[4] = {0, 1, 2, 4};
    DescriptorState s;
    size_t pos = 0;
    while (pos < data.size() && s.remaining > 0) {
        const uint8_t prefix = data[pos++];
        size_t n = data_size[prefix & 3];
        if (n > data.size() - pos) n = data.size() - pos;  // a cut-off item keeps what is there
        uint64_t value = 0;
        // Item data is little-endian.
        for (size_t i = 0; i < n; ++i) value |= uint64_t{data[pos + i]} << (8 * i);
        pos += n;
        apply_item(s, prefix & 0xFC, value);
    }
    // Both the usage page and the usage must match, and both report sizes must have been found;
    // otherwise the device is rejected.
    if (s.page_taken && s.usage_taken && s.input && s.output && s.usage_page == FIDO_USAGE_PAGE &&
        s.usage == FIDO_USAGE)
        return ReportSizes{static_cast<size_t>(*s.input), static_cast<size_t>(*s.output)};
    throw std::runtime_error("Not a FIDO device");
}

}  // namespace qzfido2::hid
