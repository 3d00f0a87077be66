// FreeBSD HID backend: finds FIDO devices among the uhid nodes (identity from sysctl, report
// sizes from the report descriptor read with USB_GET_REPORT_DESC). Written against NodeApi.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qzfido2/hid.hpp"
#include "qzfido2/hid/node.hpp"

namespace qzfido2::hid::os_freebsd {

/// struct usb_gen_descriptor of FreeBSD's dev/usb/usb_ioctl.h.
struct UsbGenDescriptor {
    void* ugd_data = nullptr;      ///< buffer the kernel fills
    uint16_t ugd_lang_id = 0;      ///< string language
    uint16_t ugd_maxlen = 0;       ///< size of ugd_data
    uint16_t ugd_actlen = 0;       ///< bytes the kernel stored
    uint16_t ugd_offset = 0;       ///< offset into the descriptor
    uint8_t ugd_config_index = 0;  ///< configuration index
    uint8_t ugd_string_index = 0;  ///< string index
    uint8_t ugd_iface_index = 0;   ///< interface index
    uint8_t ugd_altif_index = 0;   ///< alternate setting index
    uint8_t ugd_endpt_index = 0;   ///< endpoint index
    uint8_t ugd_report_type = 0;   ///< report type
    uint8_t reserved[8] = {};      ///< reserved, zero
};

/// USB_GET_REPORT_DESC: _IOWR('U', 21, struct usb_gen_descriptor).
inline constexpr unsigned long USB_GET_REPORT_DESC =
    bsd_ioctl::iowr('U', 21, sizeof(UsbGenDescriptor));
/// Bytes asked for when reading a report descriptor.
inline constexpr size_t REPORT_DESC_BUFFER = 4096;
/// Bytes of the buffer for each sysctl value.
inline constexpr size_t SYSCTL_BUFFER = 1024;

/// Identity fields of a dev.uhid.N.%pnpinfo text.
struct PnpInfo {
    std::optional<uint16_t> vendor_id;         ///< "vendor=0x...."
    std::optional<uint16_t> product_id;        ///< "product=0x...."
    std::optional<std::string> serial_number;  ///< "sernum=\"...\"", absent when empty
};
/// Reads vendor, product and serial number from a pnpinfo text (each absent when missing).
PnpInfo parse_pnpinfo(std::string_view text);

/// The unit number of a /dev entry named "uhid" followed by digits only.
std::optional<unsigned> uhid_unit(std::string_view name);

/// One uhid node with what sysctl says about it.
struct UhidNode {
    unsigned unit = 0;                        ///< N of /dev/uhidN
    std::string path;                         ///< "/dev/uhid" + N
    PnpInfo pnp;                              ///< from dev.uhid.N.%pnpinfo
    std::optional<std::string> product_name;  ///< dev.uhid.N.%desc, absent when empty
};
/// The node of `unit`, or nothing when its pnpinfo cannot be read.
std::optional<UhidNode> enumerate_node(NodeApi& api, unsigned unit);
/// Every uhid node whose pnpinfo can be read.
std::vector<UhidNode> enumerate(NodeApi& api);
/// The report sizes of a node from its report descriptor; throws std::runtime_error("ioctl
/// failed"), std::runtime_error("Not a FIDO device") or std::system_error (open).
ReportSizes read_report_sizes(NodeApi& api, const std::string& path);

/// Every FIDO device among the uhid nodes.
std::vector<HidDescriptor> list_descriptors(NodeApi& api);
/// The descriptor of the uhid node at `path`; "Device not found" for any other path.
HidDescriptor get_descriptor(NodeApi& api, const std::string& path);
/// A node connection (no report-ID byte).
std::unique_ptr<NodeCtapHidConnection> open_connection(NodeApi& api, const HidDescriptor& d);

/// The three operations over one NodeApi.
class FreeBsdBackend : public Backend {
public:
    explicit FreeBsdBackend(NodeApi& api) : api_(api) {}
    std::vector<HidDescriptor> list_descriptors() override {
        return os_freebsd::list_descriptors(api_);
    }
    HidDescriptor get_descriptor(const std::string& path) override {
        return os_freebsd::get_descriptor(api_, path);
    }
    std::unique_ptr<CtapHidConnection> open_connection(const HidDescriptor& d) override {
        return os_freebsd::open_connection(api_, d);
    }

private:
    NodeApi& api_;  ///< the system calls
};

}  // namespace qzfido2::hid::os_freebsd
