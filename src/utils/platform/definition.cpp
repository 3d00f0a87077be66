// The maker's USB vendor/product table.
#include "utils/platform/definition.hpp"

#include <algorithm>

namespace qorvan {

// Vendor ID to product IDs: one vendor with 13 products, the same 13 that the first row of
// DEVICE_INFOS lists. The monitor's bus poll counts only keys listed here, so a product added to a
// model row but not here is never counted.
const std::map<std::uint16_t, std::vector<std::uint16_t>> DICT_VID_PID = {
    {QZ_VID,
     {0x0A01, 0x0A02, 0x0A03, 0x0A04, 0x0B01, 0x0B02, 0x0B03, 0x0B04, 0x0B05, 0x0B06, 0x0B07,
      NATIVE_PID_1, NATIVE_PID_2}},
};

// Looks up the vendor first, so an unknown vendor is false without any search; the product is then
// found by a linear scan of at most 13 entries.
bool is_qz_key(std::uint16_t vendor_id, std::uint16_t product_id) {
    // find leaves end() for an unlisted vendor, which the && tests before it->second is read.
    const auto it = DICT_VID_PID.find(vendor_id);
    // Vendor 0x3A7C with product 0x0B03 is true, with 0x0C03 false; any other vendor is false
    // whatever the product.
    return it != DICT_VID_PID.end() &&
           std::find(it->second.begin(), it->second.end(), product_id) != it->second.end();
}

// The model table. Rows of one model differ by chip (CPLC) or card ATR; the first row
// names a key of which neither ATR nor CPLC is known.
const std::vector<DeviceInfo> DEVICE_INFOS = {
    {"VORNAKE Security FIDO",
     "",
     QZ_VID,
     {0x0A01, 0x0A02, 0x0A03, 0x0A04, 0x0B01, 0x0B02, 0x0B03, 0x0B04, 0x0B05, 0x0B06, 0x0B07,
      NATIVE_PID_1, NATIVE_PID_2},
     "",
     ""},
    {"QZ Key Pro", "XK1", QZ_VID, {0x0A01, 0x0A02}, "479051674751", "3B8501515A4B6579D8"},
    {"QZ Key Pro", "XK1", QZ_VID, {0x0A01, 0x0A02}, "409070714751", "3B8501515A4B6579D8"},
    {"QZ Key Pro", "XK1", QZ_VID, {0x0A01, 0x0A02}, "479051674751", "3B8601515A4B655031E2"},
    {"QZ Key Pro NFC", "XK2", QZ_VID, {0x0A03}, "479051674751", "3B8501515A4B6579D8"},
    {"QZ Key Pro NFC", "XK2", QZ_VID, {0x0A03}, "409070724751", "3B8601515A4B654E31F1"},
    {"QZ Key Card", "XC1", QZ_VID, {0x0A04}, "479051674751", "3B8501515A4B6579D8"},
    {"QZ Key Card", "XC1", QZ_VID, {0x0A04}, "409070734751", "3B8601515A4B654331FC"},
    {"Zeline FIDO", "XR3", QZ_VID, {0x0B01, 0x0B02}, "479051834751", "3B8501515A585233B6"},
    {"Zeline FIDO", "XR3", QZ_VID, {0x0B01, 0x0B02}, "409070834751", "3B8501515A585233B6"},
    {"Zeline FIDO", "XR3", QZ_VID, {0x0B01, 0x0B02}, "479051834751", "3B8601515A5852334E8F"},
    {"Zeline FIDO-C", "XR3", QZ_VID, {0x0B03}, "479051834751", "3B8501515A585233B6"},
    {"Zeline FIDO-C", "XR3", QZ_VID, {0x0B03}, "409070844751", "3B8601515A5852334380"},
    {"Zeline Bio", "XB1", QZ_VID, {0x0B04, 0x0B05}, "479051914751", "3B8501515A584231C7"},
    {"Zeline Bio", "XB1", QZ_VID, {0x0B04, 0x0B05}, "409070914751", "3B8601515A5842314EBE"},
    {"Morlink FIDO2", "XM1", QZ_VID, {0x0B06}, "479051A14751", "3B8501515A4D4C31CF"},
    {"Morlink FIDO2", "XM1", QZ_VID, {0x0B06}, "409070A14751", "3B8601515A4D4C314EB6"},
    {"Corvel FIDO", "XN1", QZ_VID, {0x0B07}, "479051B14751", ""},
    {"Corvel FIDO", "XN1", QZ_VID, {0x0B07}, "409070B14751", ""},
    {"QZ FIDO Native", "XF1", QZ_VID, {NATIVE_PID_1}, "479051674751", ""},
    {"QZ FIDO Native", "XF2", QZ_VID, {NATIVE_PID_2}, "479051674751", ""},
};

}  // namespace qorvan
