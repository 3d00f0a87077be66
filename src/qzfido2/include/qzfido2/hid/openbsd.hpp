// OpenBSD HID backend: every entry of /dev/fido is a FIDO device (identity from
// USB_GET_DEVICEINFO, fixed 64-byte reports); opening one sends four broadcast pings.
// Written against NodeApi.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qzfido2/hid.hpp"
#include "qzfido2/hid/node.hpp"

namespace qzfido2::hid::os_openbsd {

inline constexpr size_t USB_MAX_DEVNAMES = 4;
inline constexpr size_t USB_MAX_DEVNAMELEN = 16;
inline constexpr size_t USB_MAX_STRING_LEN = 127;
inline constexpr size_t USB_MAX_PORTS = 16;
/// Report size of every /dev/fido device (MAX_U2F_HIDLEN).
inline constexpr size_t MAX_U2F_HIDLEN = 64;
/// Where the fido(4) nodes live.
inline constexpr const char* FIDO_DIR = "/dev/fido";
/// Pings sent when a connection opens, and how long each waits for its answer.
inline constexpr int OPEN_PINGS = 4;
inline constexpr int PING_WAIT_MS = 100;

/// struct usb_device_info of OpenBSD's dev/usb/usb.h.
struct UsbDeviceInfo {
    uint8_t udi_bus;                                          ///< bus number
    uint8_t udi_addr;                                         ///< device address
    char udi_product[USB_MAX_STRING_LEN];                     ///< product name
    char udi_vendor[USB_MAX_STRING_LEN];                      ///< vendor name
    char udi_release[8];                                      ///< release text
    uint16_t udi_productNo;                                   ///< USB product ID
    uint16_t udi_vendorNo;                                    ///< USB vendor ID
    uint16_t udi_releaseNo;                                   ///< release number (BCD)
    uint8_t udi_class;                                        ///< device class
    uint8_t udi_subclass;                                     ///< device subclass
    uint8_t udi_protocol;                                     ///< device protocol
    uint8_t udi_config;                                       ///< configuration number
    uint8_t udi_speed;                                        ///< bus speed
    int udi_power;                                            ///< power consumption (mA)
    int udi_nports;                                           ///< ports of a hub
    char udi_devnames[USB_MAX_DEVNAMES][USB_MAX_DEVNAMELEN];  ///< attached driver names
    uint32_t udi_ports[USB_MAX_PORTS];                        ///< hub port states
    char udi_serial[USB_MAX_STRING_LEN];                      ///< serial number
};

/// USB_GET_DEVICEINFO: _IOR('U', 112, struct usb_device_info).
inline constexpr unsigned long USB_GET_DEVICEINFO = bsd_ioctl::ior('U', 112, sizeof(UsbDeviceInfo));

/// The packet each opening ping sends: a CTAPHID PING on the broadcast channel with one
/// zero data byte, zero-padded to `report_size_out`.
Bytes open_ping_packet(size_t report_size_out);

/// A node connection that syncs with the fido(4) driver when opened: four times a ping is
/// written and its answer read. Each answer is first awaited PING_WAIT_MS, then for the rest
/// of `ping_timeout` (no read blocks without limit on a silent node); an unanswered ping, like
/// any other failure, closes the node and fails the open.
class OpenBsdCtapHidConnection : public NodeCtapHidConnection {
public:
    OpenBsdCtapHidConnection(
        NodeApi& api, const HidDescriptor& descriptor,
        std::chrono::milliseconds ping_timeout = CtapHidDevice::DEFAULT_RESPONSE_TIMEOUT);

private:
    void ping_all(size_t report_size_out, std::chrono::milliseconds ping_timeout);
};

/// Every entry of /dev/fido that answers USB_GET_DEVICEINFO.
std::vector<HidDescriptor> list_descriptors(NodeApi& api);
/// The descriptor of the node at `path`; throws std::system_error when open or ioctl fails.
HidDescriptor get_descriptor(NodeApi& api, const std::string& path);
/// Opens the node and pings it.
std::unique_ptr<OpenBsdCtapHidConnection> open_connection(NodeApi& api, const HidDescriptor& d);

/// The three operations over one NodeApi.
class OpenBsdBackend : public Backend {
public:
    explicit OpenBsdBackend(NodeApi& api) : api_(api) {}
    std::vector<HidDescriptor> list_descriptors() override {
        return os_openbsd::list_descriptors(api_);
    }
    HidDescriptor get_descriptor(const std::string& path) override {
        return os_openbsd::get_descriptor(api_, path);
    }
    std::unique_ptr<CtapHidConnection> open_connection(const HidDescriptor& d) override {
        return os_openbsd::open_connection(api_, d);
    }

private:
    NodeApi& api_;  ///< the system calls
};

}  // namespace qzfido2::hid::os_openbsd
