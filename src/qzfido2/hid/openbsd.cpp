// OpenBSD HID backend logic: /dev/fido entries, USB_GET_DEVICEINFO, the opening pings.
#include "qzfido2/hid/openbsd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <stdexcept>
#include <system_error>

#include "qzfido2/utils.hpp"

namespace qzfido2::hid::os_openbsd {

// The structure and request number of the OpenBSD ABI.
static_assert(sizeof(int) == 4);
// The static_asserts fix the structure's field offsets and size and the ioctl request number, so a
// layout that differs from the kernel's fails the build instead of having the ioctl fill the wrong
// fields.
static_assert(offsetof(UsbDeviceInfo, udi_product) == 2);
static_assert(offsetof(UsbDeviceInfo, udi_release) == 256);
static_assert(offsetof(UsbDeviceInfo, udi_productNo) == 264);
static_assert(offsetof(UsbDeviceInfo, udi_class) == 270);
static_assert(offsetof(UsbDeviceInfo, udi_power) == 276);
static_assert(offsetof(UsbDeviceInfo, udi_devnames) == 284);
static_assert(offsetof(UsbDeviceInfo, udi_ports) == 348);
static_assert(offsetof(UsbDeviceInfo, udi_serial) == 412);
static_assert(sizeof(UsbDeviceInfo) == 540);
static_assert(USB_GET_DEVICEINFO == 0x421C5570);

// The packet is never shorter than 8 bytes, so the seven header bytes always fit; a
// report_size_out of 64 gives 64 bytes and one of 0 gives 8, with every byte past the header left
// zero.
Bytes open_ping_packet(size_t report_size_out) {
    Bytes packet(std::max<size_t>(report_size_out, 8), 0);
    packet[0] = packet[1] = packet[2] = packet[3] = 0xFF;  // broadcast channel
    packet[4] = 0x81;                                      // PING | TYPE_INIT
    packet[5] = 0x00;
    // Bytes 5 and 6 are the big-endian payload length, 1, and that single payload byte at index 7
    // stays zero from the vector's fill.
    packet[6] = 0x01;  // one data byte (zero)
    return packet;
}

OpenBsdCtapHidConnection::OpenBsdCtapHidConnection(NodeApi& api, const HidDescriptor& descriptor,
                                                   std::chrono::milliseconds ping_timeout)
    : NodeCtapHidConnection(api, descriptor) {
    // A constructor that throws never runs this class's destructor, so close() is called here
    // before rethrowing, so that a device that does not answer is not left open.
    try {
        ping_all(descriptor.report_size_out, ping_timeout);
    } catch (...) {
        close();
        throw;
    }
}

// Each of the OPEN_PINGS rounds writes one ping and needs one answer. A short first read is
// followed by a read for the rest of ping_timeout: with a first wait of 100 ms and a ping_timeout
// of 1000 ms, the second read waits 900 ms.
void OpenBsdCtapHidConnection::ping_all(size_t report_size_out,
                                        std::chrono::milliseconds ping_timeout) {
    const Bytes ping = open_ping_packet(report_size_out);
    const std::chrono::milliseconds first_wait{PING_WAIT_MS};
    for (int i = 0; i < OPEN_PINGS; ++i) {
        write_packet(ping);
        auto answer = read_packet(first_wait);
        // When ping_timeout is no longer than the first wait, only the first read is made.
        if (!answer && ping_timeout > first_wait) answer = read_packet(ping_timeout - first_wait);
        if (!answer)
            throw std::runtime_error("No answer from the device within " +
                                     std::to_string(ping_timeout.count()) + " ms");
    }
}

HidDescriptor get_descriptor(NodeApi& api, const std::string& path) {
    UsbDeviceInfo info{};
    {
        // The node stays open only inside this block, so it is closed before the descriptor is
        // built, and errno is read straight after the failing ioctl.
        const NodeHandle node(api, path);
        if (api.ioctl(node.fd(), USB_GET_DEVICEINFO, &info) != 0)
            throw std::system_error(errno, std::generic_category(), "USB_GET_DEVICEINFO");
    }
    HidDescriptor d;
    d.path = path;
    d.vid = info.udi_vendorNo;
    d.pid = info.udi_productNo;
    // Both report sizes are the fixed MAX_U2F_HIDLEN, since the device info carries no report
    // lengths.
    d.report_size_in = MAX_U2F_HIDLEN;
    d.report_size_out = MAX_U2F_HIDLEN;
    d.product_name = c_text(info.udi_product);
    d.serial_number = c_text(info.udi_serial);
    return d;
}

std::vector<HidDescriptor> list_descriptors(NodeApi& api) {
    std::vector<HidDescriptor> found;
    for (const auto& name : api.list_directory(FIDO_DIR)) {
        const std::string path = std::string(FIDO_DIR) + "/" + name;
        try {
            // A node that cannot be opened or queried is logged and skipped, so one bad entry does
            // not stop the listing.
            found.push_back(get_descriptor(api, path));
            log_debug("Found CTAP device: " + path);
        } catch (const std::exception&) { log_debug("Failed opening FIDO device"); }
    }
    return found;
}

std::unique_ptr<OpenBsdCtapHidConnection> open_connection(NodeApi& api, const HidDescriptor& d) {
    // The constructor gets its ping_timeout from its default argument.
    return std::make_unique<OpenBsdCtapHidConnection>(api, d);
}

}  // namespace qzfido2::hid::os_openbsd
