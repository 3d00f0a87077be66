// The `qr` command group (see qr_code.hpp).
#include "qorvan/qr_code.hpp"

#include <string_view>

#include "qorvan/cli_parser.hpp"
#include "qorvan/groups.hpp"
#include "qorvan/otpauth_codec.hpp"
#include "qorvan/output.hpp"
#include "utils/apdu.hpp"
#include "utils/definition.hpp"
#include "utils/qz_zbar.hpp"

namespace qorvan::qr {
namespace {

// Flattens an account for output: the secret bytes become hex text, and the other fields are
// copied as given.
Map account_map(const otpauth::Account& acc) {
    return Map{
        {"type", acc.type},     {"header", acc.header},       {"secret", apdu::to_hex(acc.secret)},
        {"issuer", acc.issuer}, {"algorithm", acc.algorithm}, {"digits", acc.digits},
        {"period", acc.period}};
}

/// Wipes the barcode data (it holds secrets) when the scan ends, however it ends.
struct WipeSymbols {
    std::vector<Bytes>& symbols;  ///< the data to wipe
    // Each symbol is wiped in place. The guard holds only a reference, so the vector must outlive
    // it.
    ~WipeSymbols() {
        for (auto& s : symbols) otpauth::wipe(s);
    }
};

}  // namespace

// Every failed scan has the same status word and an empty data field; only the info text differs.
Record failure_record(const std::string& info) {
    return Record{{RES_SW, SW::to_text(SW::ERR_CUSTOMER)}, {RES_INFO, info}, {RES_DATA, ""}};
}

// Only exactly one otpauth account succeeds. Symbols that do not parse are skipped, so a screen
// with a web-link QR and one otpauth QR yields that account, while two otpauth QRs yield
// MULTIPLE_CODES.
Record scan_record(const std::vector<Bytes>& symbols) {
    Record rec = failure_record("");
    std::vector<otpauth::Account> accounts;
    for (const auto& s : symbols) {
        // Barcode payloads are raw bytes, viewed here as text without a copy, so `symbols` must
        // stay alive while parsing.
        const std::string_view text(reinterpret_cast<const char*>(s.data()), s.size());
        if (auto acc = otpauth::parse(text)) accounts.push_back(std::move(*acc));
    }
    if (accounts.size() > 1) {
        rec[RES_INFO] = MULTIPLE_CODES;
    } else if (accounts.empty()) {
        rec[RES_INFO] = NO_VALID_CODE;
    } else {
        rec[RES_SW] = SW::to_text(SW::OK);
        rec[RES_DATA] = account_map(accounts.front());
    }
    return rec;
}

Record scan(qz::port::ScreenPort* screen) {
    if (!screen) return failure_record("Screen capture failed: no screen to capture");
    qz::port::GreyImage image;
    std::string error;
    if (!screen->capture(image, error)) return failure_record("Screen capture failed: " + error);
    auto symbols = qz::barcode::decode_barcodes(image);
    // The captured pixels are dropped as soon as decoding ends, before any parsing.
    image.clear();
    if (!symbols) return failure_record("Barcode decoding failed on the screen image");
    // Set up only once decoding has produced data; it wipes that data after scan_record has built
    // the record, or when it throws.
    WipeSymbols wipe{*symbols};
    return scan_record(*symbols);
}

}  // namespace qorvan::qr

namespace qorvan {

void register_qr_commands(cli::Group& qr) {
    qr.help = "Read an otpauth QR code from the screen.";
    qr.command("scan", "Read the account of the otpauth QR code shown on the screen.",
               [](cli::Context&) { echo(qr::scan(qz::port::platform().screen)); });
}

}  // namespace qorvan
