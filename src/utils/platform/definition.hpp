// Constants shared by all command groups: application identifiers, interface types,
// record keys, and the maker's USB vendor/product table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qorvan {

inline const std::string AID_FIDO2 = "A0000006472F0001";  ///< FIDO application (+ vendor APDUs)
inline const std::string AID_U2F = "A0000006472F0001";    ///< the same application, second name
inline const std::string AID_PIV = "A000000308";          ///< PIV application
inline const std::string AID_OTP = "D15600013283260101";  ///< the maker's OTP application
inline const std::string AID_NDEF = "D2760000850101";     ///< NFC Forum NDEF application
inline const std::string AID_OPENPGP = "D276000124010200000B000000010000";  ///< OpenPGP

inline const std::string TYPE_NONE = "NONE";  ///< no interface
inline const std::string TYPE_HID = "HID";    ///< HID interface carrying APDUs
inline const std::string TYPE_CCID = "CCID";  ///< smart-card interface (PC/SC)
inline const std::string TYPE_FIDO = "FIDO";  ///< FIDO HID interface via the FIDO2 library

inline const std::string RES_SW = "SW";      ///< record key: status word
inline const std::string RES_INFO = "INFO";  ///< record key: message
inline const std::string RES_DATA = "DATA";  ///< record key: data

/// The maker's USB vendor ID.
inline constexpr std::uint16_t QZ_VID = 0x3A7C;
/// Models whose FIDO and OTP functions are reported by their USB interfaces themselves.
inline constexpr std::uint16_t NATIVE_PID_1 = 0x0C01;
inline constexpr std::uint16_t NATIVE_PID_2 = 0x0C02;

/// Vendor ID → the maker's product IDs (one vendor, 13 products).
extern const std::map<std::uint16_t, std::vector<std::uint16_t>> DICT_VID_PID;

/// True when (vid, pid) is one of the maker's keys according to DICT_VID_PID.
bool is_qz_key(std::uint16_t vendor_id, std::uint16_t product_id);

// DEVICE_INFOS (the model table) is declared below by the key-identification code.

/// One row of the model table: a model (with one chip) and how it is recognised.
struct DeviceInfo {
    std::string NAME;                ///< model name printed by the identification
    std::string MODULE;              ///< model code ("XR3"); empty in the first row
    std::uint16_t VID = 0;           ///< USB vendor ID
    std::vector<std::uint16_t> PID;  ///< USB product IDs the model uses
    std::string CPLC;                ///< first 6 CPLC bytes as 12 upper-case hex digits, or empty
    std::string ATR;                 ///< smart-card ATR as upper-case hex digits, or empty
};

/// The model table (21 rows); the identification takes the first row that matches.
extern const std::vector<DeviceInfo> DEVICE_INFOS;

}  // namespace qorvan
