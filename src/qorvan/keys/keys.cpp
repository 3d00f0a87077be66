// The key resolver and the opening operation of the HID and smart-card interfaces.
#include "qorvan/keys/keys.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

#include "qorvan/front/util.hpp"
#include "utils/codec/hex.hpp"
#include "utils/transport/apdu.hpp"
#include "utils/platform/definition.hpp"
#include "utils/platform/ports.hpp"
#include "utils/transport/qz_ccid.hpp"
#include "utils/transport/qz_hid.hpp"

namespace qorvan {
namespace {

// These texts become the resolver's INFO when an attempt fails. resolve_key_object searches for
// kSelectFailed's wording to rewrite the message.
constexpr const char* kNoKey = "No security key found on external reader.";
constexpr const char* kSeveralKeys = "Multiple security keys on external readers detected.";
constexpr const char* kSelectFailed = "Select applet failed.";
// Five attempts, with a 300 ms sleep after every failed one including the last, so a complete
// failure waits 5 × 300 = 1500 ms.
constexpr int kAttempts = 5;
constexpr unsigned kRetryWaitMs = 300;

// A function-local static, so there is one opener per process; it stays empty until
// set_fido_opener assigns it.
FidoOpener& fido_opener() {
    static FidoOpener f;
    return f;
}

/// Opened transport with `aid` selected; a refused SELECT closes it and raises.
ApduChannel* select_or_raise(ApduChannel& ch, const std::string& aid) {
    // Any status other than exactly 0x9000 counts as a refusal. The transport is closed before
    // throwing, so a later attempt starts from a closed channel.
    if (select_aid(ch, aid) != 0x9000) {
        ch.close();
        throw std::runtime_error(kSelectFailed);
    }
    return &ch;
}

// The device count is checked before `aid`, so even a call without `aid` throws when find()
// returns nothing. Counts of one or two pass; three or more raise kSeveralKeys. Without `aid` the
// transport is returned unopened.
ApduChannel* open_hid(const std::optional<std::string>& aid) {
    QZ_HID& hid = m_hid_obj();
    const std::size_t n = hid.find().size();
    if (n == 0) throw std::runtime_error(kNoKey);
    if (n > 2) throw std::runtime_error(kSeveralKeys);
    if (!aid) return &hid;
    apdu::trace("HID", "open device ");
    // A false open() gives nullptr; apdu_opening turns that into an empty result with no message,
    // not an exception.
    if (!hid.open()) return nullptr;
    return select_or_raise(hid, *aid);
}

// Here the count is checked only when `aid` is given. Without `aid`, the transport is returned
// unopened even if find() found nothing; with `aid`, exactly one reader must be found.
ApduChannel* open_ccid(const std::optional<std::string>& aid) {
    QZ_CCID& cc = m_ccid_obj();
    const std::size_t n = cc.find().size();
    if (!aid) return &cc;
    if (n == 0) throw std::runtime_error(kNoKey);
    if (n > 1) throw std::runtime_error(kSeveralKeys);
    apdu::trace("CCID", [&] { return "open device " + cc.reader.value_or(""); });
    if (!cc.open()) return nullptr;
    return select_or_raise(cc, *aid);
}

/// One opening of a group's rule: the key, or nothing.
using Opening = std::function<std::optional<OpenedKey>()>;

// Captures interface and aid by value so the closure can run after the caller's strings are gone.
// The close action closes the same channel that becomes ctx.obj["dev"].
Opening apdu_opening(const std::string& interface, const std::string& aid) {
    return [interface, aid]() -> std::optional<OpenedKey> {
        ApduChannel* ch = device::open(interface, aid);
        if (!ch) return std::nullopt;
        return OpenedKey{std::any(ch), [ch] { ch->close(); }};
    };
}

/// The group's first opening and its fallback (empty when none).
std::pair<Opening, Opening> opening_rule(const std::string& group) {
    // `fido` defers to the installed opener and yields nothing when none is set. `otp` and `ndef`
    // try the smart-card interface first with HID as fallback; `u2f` and `piv` have no fallback.
    // Any other group yields nothing on every attempt, so it fails after five tries with an empty
    // message.
    if (group == "fido")
        return {[]() -> std::optional<OpenedKey> {
                    if (!fido_opener()) return std::nullopt;
                    return fido_opener()();
                },
                nullptr};
    if (group == "u2f") return {apdu_opening(TYPE_HID, AID_FIDO2), nullptr};
    if (group == "otp") return {apdu_opening(TYPE_CCID, AID_OTP), apdu_opening(TYPE_HID, AID_OTP)};
    if (group == "piv") return {apdu_opening(TYPE_CCID, AID_PIV), nullptr};
    if (group == "ndef")
        return {apdu_opening(TYPE_CCID, AID_NDEF), apdu_opening(TYPE_HID, AID_NDEF)};
    return {[]() -> std::optional<OpenedKey> { return std::nullopt; }, nullptr};
}

/// One attempt: the key, or the failure message in `message`.
std::optional<OpenedKey> attempt(const std::pair<Opening, Opening>& rule, std::string& message) {
    // The fallback runs only when the first opening throws. If the first opening merely returns
    // nothing, that empty result ends this attempt with an empty message. When a fallback exists,
    // the first exception's text is dropped and only the fallback's is kept.
    message.clear();
    try {
        return rule.first();
    } catch (const std::exception& e) {
        if (!rule.second) {
            message = e.what();
            return std::nullopt;
        }
    }
    try {
        return rule.second();
    } catch (const std::exception& e) { message = e.what(); }
    return std::nullopt;
}

std::string upper(std::string s) {
    // Passing the byte through unsigned char keeps std::toupper defined for byte values above 127.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

void set_fido_opener(FidoOpener opener) { fido_opener() = std::move(opener); }

namespace device {

// An interface other than TYPE_HID or TYPE_CCID yields nullptr without throwing.
ApduChannel* open(const std::string& interface, const std::optional<std::string>& aid) {
    if (interface == TYPE_HID) return open_hid(aid);
    if (interface == TYPE_CCID) return open_ccid(aid);
    return nullptr;
}

}  // namespace device

std::uint32_t select_aid(ApduChannel& ch, const std::string& aid_hex) {
    // The decoded aid is sent as data with CLA 00. Only the status word (.second) is returned; the
    // answer bytes are discarded.
    return ch.sendApdu(APDU::build(0x00, 0xA4, 0x04, 0x00, hex::decode(aid_hex))).second;
}

// `names` is taken by value, so the caller's vector is untouched. std::unique removes only
// adjacent duplicates, which is why the sort comes first. Example: {"b","a","b"} gives "a+b".
std::string join_names(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : "+") + n;
    return out;
}

std::optional<std::any> resolve_key_object(const std::string& group, cli::Context& ctx,
                                           std::string& message) {
    // The transports stay ours from here to the end of the invocation.
    auto hold = std::make_shared<std::unique_lock<std::recursive_mutex>>(transport_mutex());
    ctx.root().call_on_close([hold] { hold->unlock(); });
    const auto rule = opening_rule(group);
    for (int i = 0; i < kAttempts; ++i) {
        if (auto key = attempt(rule, message)) {
            // A key without a close action registers nothing here; its object is still returned.
            if (key->close) ctx.root().call_on_close(key->close);
            return key->object;
        }
        // The rewrite is applied after each failed attempt, so the returned message is already
        // rewritten. Example: group "piv" turns a select failure into "This key does not have PIV
        // function".
        if (message.find("Select applet failed") != std::string::npos)
            message = "This key does not have " + upper(group) + " function";
        qz::port::platform().clock->sleep_ms(kRetryWaitMs);
    }
    return std::nullopt;
}

}  // namespace qorvan
