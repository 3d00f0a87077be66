// The `qr` command group: `qr scan` reads an otpauth QR code from the screen and prints
// the account it describes (the secret as hexadecimal text) for the controlling
// application to write to a key with `otp put`.
#pragma once

#include <string>
#include <vector>

#include "utils/codec/otpauth_codec.hpp"
#include "qorvan/front/record.hpp"
#include "utils/platform/ports.hpp"

namespace qorvan::qr {

/// INFO when more than one barcode holds a valid account.
inline const char* const MULTIPLE_CODES = "Scan to multiple valid QR codes";
/// INFO when no barcode holds a valid account.
inline const char* const NO_VALID_CODE = "No valid QR code scanned";

/// True when a key could hold the account and give its codes, by the rules `otp put`
/// applies to what it stores and `otp calc` to the period: a secret of 1 to MAX_SECRET
/// bytes, an algorithm the key has (SHA1, SHA256), digits "6" or "8", and for TOTP a
/// period of whole seconds from 1 to 2147483647.
bool storable(const otpauth::Account& account);

/// The record of one scan from the data of the barcodes found, in the order found:
/// SW 9000 and the account map as DATA for exactly one valid otpauth URI (one that
/// parses and is storable), else SW 80900000 with the INFO above and DATA ''.
Record scan_record(const std::vector<SecretBytes>& symbols);

/// The record of a scan that could not look at the screen or decode its image: SW
/// 80900000, INFO = `info`, DATA ''.
Record failure_record(const std::string& info);

/// Captures the screen through `screen` (nullptr: none) into `kept`, decodes its barcodes
/// and builds the record. The image keeps its memory for the next scan; its pixels and the
/// barcode data are wiped afterwards.
Record scan(qz::port::ScreenPort* screen, qz::port::GreyImage& kept);

/// scan() with the process-wide kept image (one scan at a time).
Record scan(qz::port::ScreenPort* screen);

}  // namespace qorvan::qr
