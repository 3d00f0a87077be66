// Node handle and node connection of the BSD backends, over NodeApi.
#include "qzfido2/hid/node.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "qzfido2/utils.hpp"

namespace qzfido2::hid {

namespace {
// errno is captured when this is called, so it must follow the failing call directly.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}
}  // namespace

NodeHandle::NodeHandle(NodeApi& api, const std::string& path) : api_(api) {
    // Read-only access serves descriptor queries; the constructor throws rather than keeping a
    // negative fd.
    fd_ = api_.open(path, false);
    if (fd_ < 0) throw_errno(path);
}

NodeCtapHidConnection::NodeCtapHidConnection(NodeApi& api, const HidDescriptor& descriptor)
    : api_(api), report_size_in_(descriptor.report_size_in) {
    // Connections open read-write because they both read and write packets.
    fd_ = api_.open(descriptor.path, true);
    if (fd_ < 0) throw_errno(descriptor.path);
}

NodeCtapHidConnection::~NodeCtapHidConnection() { close(); }

void NodeCtapHidConnection::close() {
    // Setting fd_ to -1 makes close idempotent, so the destructor after an explicit close does
    // nothing.
    if (fd_ >= 0) api_.close(fd_);
    fd_ = -1;
}

std::optional<Bytes> NodeCtapHidConnection::read_packet(std::chrono::milliseconds timeout) {
    if (fd_ < 0) throw std::runtime_error("Connection is closed");
    // A negative time-out becomes -1, which makes poll wait without limit. Large values are
    // clamped to INT_MAX, and 5000 ms passes through unchanged.
    const int ms =
        timeout.count() < 0
            ? -1
            : static_cast<int>(std::min<int64_t>(timeout.count(), std::numeric_limits<int>::max()));
    int rc;
    // An interrupted poll is retried with the full time-out again.
    do rc = api_.poll_readable(fd_, ms);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) throw_errno("poll");
    if (rc == 0) return std::nullopt;
    // Each read gets a buffer of one input report, shrunk to the bytes actually read; a read of 0
    // bytes returns empty Bytes.
    Bytes buf(report_size_in_);
    ssize_t n;
    do n = api_.read(fd_, buf);
    while (n < 0 && errno == EINTR);
    if (n < 0) throw_errno("read");
    buf.resize(static_cast<size_t>(n));
    return buf;
}

void NodeCtapHidConnection::write_packet(std::span<const uint8_t> packet) {
    if (fd_ < 0) throw std::runtime_error("Connection is closed");
    ssize_t n;
    do n = api_.write(fd_, packet);
    while (n < 0 && errno == EINTR);
    if (n < 0) throw_errno("write");
    // A partial write is not retried; it throws.
    if (static_cast<size_t>(n) != packet.size())
        throw std::runtime_error("failed to write entire packet");
}

std::optional<std::string> c_text(std::span<const char> field) {
    // strnlen stops at the first zero byte or the end of the field, so a field with no terminator
    // is still bounded.
    const std::string s(field.data(), ::strnlen(field.data(), field.size()));
    if (s.empty() || !is_valid_utf8(s)) return std::nullopt;
    return s;
}

}  // namespace qzfido2::hid
