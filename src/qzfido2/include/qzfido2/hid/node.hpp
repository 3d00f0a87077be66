// What the BSD HID backends share: NodeApi, the device-node system calls they make (the real
// one is built on FreeBSD and OpenBSD only, hid/node_system.cpp; tests use fakes), a packet
// connection over it, and the BSD ioctl request encoding (sys/ioccom.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

#include "qzfido2/hid/base.hpp"

namespace qzfido2::hid {

/// The node system calls of the BSD backends. Failing calls return -1 and set errno.
class NodeApi {
public:
    virtual ~NodeApi() = default;
    /// Names in directory `dir` ("." and ".." left out), in directory order; empty when it
    /// cannot be read.
    virtual std::vector<std::string> list_directory(const std::string& dir) = 0;
    /// open(path, O_RDONLY or O_RDWR, with O_CLOEXEC).
    virtual int open(const std::string& path, bool read_write) = 0;
    /// close(fd).
    virtual int close(int fd) = 0;
    /// ioctl(fd, request, arg).
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    /// poll for POLLIN on fd: >0 readable, 0 after `timeout_ms` (negative: no limit).
    virtual int poll_readable(int fd, int timeout_ms) = 0;
    /// read(fd, buf, size).
    virtual ssize_t read(int fd, std::span<uint8_t> buf) = 0;
    /// write(fd, buf, size).
    virtual ssize_t write(int fd, std::span<const uint8_t> buf) = 0;
    /// sysctlbyname(name, buf, &len, NULL, 0) (FreeBSD); `len` is in and out.
    virtual int sysctl_by_name(const std::string& name, char* buf, size_t& len) = 0;
};

/// The real node calls; defined in FreeBSD and OpenBSD builds only.
NodeApi& system_node_api();

/// A node opened read-only that closes itself (throws std::system_error when open fails).
class NodeHandle {
public:
    NodeHandle(NodeApi& api, const std::string& path);
    ~NodeHandle() { api_.close(fd_); }
    NodeHandle(const NodeHandle&) = delete;
    NodeHandle& operator=(const NodeHandle&) = delete;
    int fd() const { return fd_; }

private:
    NodeApi& api_;  ///< the system calls
    int fd_;        ///< the open node
};

/// A packet connection over a node opened read/write, without report-ID bytes: reads wait
/// with poll at most their time-out, each write must take the whole packet.
class NodeCtapHidConnection : public CtapHidConnection {
public:
    /// Opens descriptor.path; throws std::system_error when that fails.
    NodeCtapHidConnection(NodeApi& api, const HidDescriptor& descriptor);
    ~NodeCtapHidConnection() override;
    NodeCtapHidConnection(const NodeCtapHidConnection&) = delete;
    NodeCtapHidConnection& operator=(const NodeCtapHidConnection&) = delete;

    std::optional<Bytes> read_packet(std::chrono::milliseconds timeout) override;
    void write_packet(std::span<const uint8_t> packet) override;
    void close() override;

protected:
    NodeApi& api_;           ///< the system calls
    int fd_ = -1;            ///< the open node, -1 once closed
    size_t report_size_in_;  ///< bytes asked for by each read
};

/// BSD ioctl request numbers: direction bits, parameter length, group and number.
namespace bsd_ioctl {
inline constexpr uint32_t IOCPARM_MASK = 0x1FFF;
inline constexpr uint32_t IOC_OUT = 0x40000000;  ///< the kernel fills the parameter
inline constexpr uint32_t IOC_IN = 0x80000000;   ///< the kernel reads the parameter
/// _IOC(inout, group, num, len).
constexpr uint32_t ioc(uint32_t inout, char group, uint32_t num, size_t len) {
    return inout | ((static_cast<uint32_t>(len) & IOCPARM_MASK) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(group)) << 8) | num;
}
/// _IOR(group, num, type).
constexpr uint32_t ior(char group, uint32_t num, size_t len) {
    return ioc(IOC_OUT, group, num, len);
}
/// _IOWR(group, num, type).
constexpr uint32_t iowr(char group, uint32_t num, size_t len) {
    return ioc(IOC_IN | IOC_OUT, group, num, len);
}
}  // namespace bsd_ioctl

/// A fixed-size C text field up to its first zero byte; absent when empty or not UTF-8.
std::optional<std::string> c_text(std::span<const char> field);

}  // namespace qzfido2::hid
