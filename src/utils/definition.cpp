// The maker's USB vendor/product table.
#include "utils/definition.hpp"

#include <algorithm>

namespace qorvan {

// Vendor ID to product IDs: one vendor with 13 products.
const std::map<std::uint16_t, std::vector<std::uint16_t>> DICT_VID_PID = {
    {QZ_VID,
     {0x0A01, 0x0A02, 0x0A03, 0x0A04, 0x0B01, 0x0B02, 0x0B03, 0x0B04, 0x0B05, 0x0B06, 0x0B07,
      NATIVE_PID_1, NATIVE_PID_2}},
};

// True only when the vendor is listed and the product is in its list; a product missing from that
// list is false.
bool is_qz_key(std::uint16_t vendor_id, std::uint16_t product_id) {
    const auto it = DICT_VID_PID.find(vendor_id);
    return it != DICT_VID_PID.end() &&
           std::find(it->second.begin(), it->second.end(), product_id) != it->second.end();
}

} // namespace qorvan
