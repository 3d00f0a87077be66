// udev rules text from the vendor/product table.
#include "utils/platform/udev_rules.hpp"

#include <cstdio>

namespace qorvan {

namespace {

/// Four lower-case hex digits, the form of the idVendor/idProduct sysfs attributes.
std::string hex4(std::uint16_t v) {
    // Five bytes: four digits and the terminator. A 16-bit value never needs more than four
    // digits, and 0x1a2 becomes "01a2".
    char buf[5];
    std::snprintf(buf, sizeof buf, "%04x", v);
    return buf;
}

}  // namespace

// Every remove event jumps to the closing label, so only the other actions reach the rules. Each
// product adds two lines: one for its hidraw nodes and one for the USB device. An empty table
// yields just the header and the label.
std::string make_udev_rules(const std::map<std::uint16_t, std::vector<std::uint16_t>>& table) {
    std::string out =
        "# udev rules for the maker's security keys: the user at the seat may use them\n"
        "# (hidraw nodes of the FIDO and keyboard interfaces, the USB device).\n"
        "# Debian's own rules (60-fido-id.rules) already tag the FIDO hidraw node of every\n"
        "# security key. These rules also open the keyboard interface's hidraw node, which\n"
        "# carries the OTP application's vendor commands in HID feature reports, and the raw\n"
        "# USB device, through which (libusb) the interface switch reaches a key that has only\n"
        "# its keyboard interface left, as a HID class control transfer.\n"
        "# Generated at build time from the back end's vendor/product table.\n"
        "ACTION==\"remove\", GOTO=\"qorvan_keys_end\"\n";
    // std::map yields vendors in ascending order, and products keep their vector order. A repeated
    // product id is written again.
    for (const auto& [vid, pids] : table) {
        for (std::uint16_t pid : pids) {
            const std::string ids =
                "ATTRS{idVendor}==\"" + hex4(vid) + "\", ATTRS{idProduct}==\"" + hex4(pid) + "\"";
            out += "KERNEL==\"hidraw*\", SUBSYSTEM==\"hidraw\", " + ids + ", TAG+=\"uaccess\"\n";
            out +=
                "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", " + ids + ", TAG+=\"uaccess\"\n";
        }
    }
    // The GOTO target must come after every rule it skips.
    out += "LABEL=\"qorvan_keys_end\"\n";
    return out;
}

}  // namespace qorvan
