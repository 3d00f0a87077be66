// Linux hidraw backend: finds FIDO devices among the raw HID nodes and opens them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qzfido2/hid.hpp"

namespace qzfido2::hid::os_linux {

/// Environment variable holding the glob pattern of the nodes to look at.
inline constexpr const char* HIDRAW_GLOB_ENV = "QZFIDO2_HIDRAW_GLOB";
/// Pattern used when the variable is unset or empty.
inline constexpr const char* DEFAULT_HIDRAW_GLOB = "/dev/hidraw*";

/// The patterns of the nodes to look at: the variable's pattern when it is set, else
/// DEFAULT_HIDRAW_GLOB and the FIDO nodes of a running machine-wide virtual key (its run
/// folder is a build setting, QZ_VIRTUAL_KEY_RUN_DIR).
std::vector<std::string> node_patterns();

/// A hidraw node connection: every write is prefixed with report ID 0.
class LinuxCtapHidConnection : public FileCtapHidConnection {
public:
    explicit LinuxCtapHidConnection(const HidDescriptor& descriptor);
    /// Writes report ID 0 followed by the packet (report_size_out + 1 bytes) in one write.
    void write_packet(std::span<const uint8_t> packet) override;
};

/// Every FIDO device among the nodes matching the pattern, in directory order. Nodes that
/// are not FIDO devices or cannot be queried are left out.
std::vector<HidDescriptor> list_descriptors();
/// The descriptor of the node at `path`; throws std::system_error for OS failures and
/// std::runtime_error("Not a FIDO device") for other devices.
HidDescriptor get_descriptor(const std::string& path);
/// Opens `descriptor.path` for reading and writing.
std::unique_ptr<LinuxCtapHidConnection> open_connection(const HidDescriptor& descriptor);

/// The three operations above as a Backend.
class LinuxBackend : public Backend {
public:
    std::vector<HidDescriptor> list_descriptors() override { return os_linux::list_descriptors(); }
    HidDescriptor get_descriptor(const std::string& path) override {
        return os_linux::get_descriptor(path);
    }
    std::unique_ptr<CtapHidConnection> open_connection(const HidDescriptor& d) override {
        return os_linux::open_connection(d);
    }
};

}  // namespace qzfido2::hid::os_linux
