// The `qr` command group (see qr_code.hpp).
#include "qorvan/otp/qr_code.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "qorvan/front/cli_parser.hpp"
#include "qorvan/front/groups.hpp"
#include "utils/codec/otp_codec.hpp"
#include "qorvan/front/output.hpp"
#include "utils/codec/hex.hpp"
#include "utils/platform/definition.hpp"
#include "utils/platform/qz_zbar.hpp"

namespace qorvan::qr {
namespace {

// Every field is passed through as parsed text except the secret, which becomes hexadecimal;
// digits and period stay strings, so `otp put` receives them as the QR code wrote them.
Map account_map(const otpauth::Account& acc) {
    return Map{
        {"type", acc.type},     {"header", acc.header},       {"secret", hex::encode(acc.secret)},
        {"issuer", acc.issuer}, {"algorithm", acc.algorithm}, {"digits", acc.digits},
        {"period", acc.period}};
}

}  // namespace

bool storable(const otpauth::Account& account) {
    if (account.secret.empty() || account.secret.size() > otp::MAX_SECRET) return false;
    if (!otp::hash_code(account.algorithm)) return false;
    // Digits are compared as exact text against each allowed count, so "06" or " 6" are refused
    // even though they read as six.
    const bool digits_ok = std::any_of(std::begin(otp::OTP_DIGITS), std::end(otp::OTP_DIGITS),
                                       [&](int d) { return account.digits == std::to_string(d); });
    if (!digits_ok) return false;
    if (account.type != "TOTP") return true;  // only TOTP codes depend on the period
    const std::string& p = account.period;
    std::int32_t period = 0;
    // from_chars must consume the whole string and fit 32 bits: "30" gives 30, while "30s", "" or
    // "2147483648" fail, and "0" fails the positive check.
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), period);
    return ec == std::errc{} && end == p.data() + p.size() && period > 0;
}

Record failure_record(const std::string& info) {
    return Record{{RES_SW, SW::to_text(SW::ERR_CUSTOMER)}, {RES_INFO, info}, {RES_DATA, ""}};
}

Record scan_record(const std::vector<SecretBytes>& symbols) {
    // Starts as a failure with empty INFO; each branch below overwrites INFO, or SW and DATA, so a
    // success keeps INFO empty.
    Record rec = failure_record("");
    std::vector<otpauth::Account> accounts;
    for (const auto& s : symbols) {
        const std::string_view text(reinterpret_cast<const char*>(s.data()), s.size());
        if (auto acc = otpauth::parse(text); acc && storable(*acc))
            accounts.push_back(std::move(*acc));
    }
    // Barcodes that fail to parse or store are skipped, so one valid code among junk succeeds,
    // while two valid codes fail even if they describe the same account.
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

Record scan(qz::port::ScreenPort* screen, qz::port::GreyImage& kept) {
    if (!screen) return failure_record("Screen capture failed: no screen to capture");
    std::string error;
    if (!screen->capture(kept, error)) return failure_record("Screen capture failed: " + error);
    auto symbols = qz::barcode::decode_barcodes(kept);
    // Pixels are wiped right after decoding and before the result is checked, so a failed decode
    // leaves no image data behind either.
    kept.wipe();
    if (!symbols) return failure_record("Barcode decoding failed on the screen image");
    return scan_record(*symbols);
}

Record scan(qz::port::ScreenPort* screen) {
    // Kept between scans: its pages are faulted in by the first scan only.
    static std::mutex mutex;
    static qz::port::GreyImage kept;
    // The lock keeps concurrent scans from sharing the one static image.
    const std::lock_guard<std::mutex> lock(mutex);
    return scan(screen, kept);
}

}  // namespace qorvan::qr

namespace qorvan {

void register_qr_commands(cli::Group& qr) {
    qr.help = "Read an otpauth QR code from the screen.";
    // The platform may report no screen; scan turns a null pointer into a failure record.
    qr.command("scan", "Read the account of the otpauth QR code shown on the screen.",
               [](cli::Context&) { echo(qr::scan(qz::port::platform().screen)); });
}

}  // namespace qorvan
