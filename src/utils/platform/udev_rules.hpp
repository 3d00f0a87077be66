// udev rules for the maker's keys, made from the one vendor/product table (DICT_VID_PID),
// so that the logged-in user reaches an attached key without root (TAG+="uaccess"), on
// its hidraw nodes (FIDO and keyboard interfaces) and its USB device (libusb, PC/SC).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qorvan {

/// The rules file text: one hidraw and one usb rule per product of `table`
/// (vendor ID -> product IDs), IDs as four lower-case hex digits, as udev compares them.
std::string make_udev_rules(const std::map<std::uint16_t, std::vector<std::uint16_t>>& table);

}  // namespace qorvan
