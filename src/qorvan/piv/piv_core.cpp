// The PIV session (sending with chaining and GET RESPONSE, PIN verification, management
// key authentication, card signing) and the commands for PIN, PUK, management key, reset
// and the maker's fingerprint extensions.
#include <algorithm>
#include <stdexcept>

#include <openssl/crypto.h>

#include "qorvan/front/output.hpp"
#include "qorvan/piv/piv.hpp"
#include "utils/codec/hex.hpp"
#include "utils/transport/apdu.hpp"
#include "utils/platform/crypto.hpp"
#include "utils/platform/definition.hpp"

namespace qorvan::piv {
namespace {

// The status word 0x9000. Throughout this file, a command counts as successful only when the
// card's final status equals it.
constexpr std::uint32_t kOk = 0x9000;
constexpr const char* kAuthFailed = "Authenticate management key failed";

std::string build(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                  const std::optional<Bytes>& data) {
    return APDU::build(cla, ins, p1, p2, data);
}

/// Status record with another status word and message.
Record status_record(std::uint32_t sw, const std::string& info) {
    Record rec;
    rec[RES_SW] = SW::to_text(sw);
    rec[RES_INFO] = info;
    return rec;
}

/// 8 distinct decimal digits in random order.
std::string random_pin() {
    // Shuffles ten digits with a Fisher–Yates pass, using two random bytes per step, then keeps
    // the first eight, so no digit repeats. For example, at i = 9 a random value of 1000 gives j =
    // 1000 % 10 = 0.
    std::string digits = "1234567890";
    for (std::size_t i = digits.size() - 1; i > 0; --i) {
        const Bytes r = random_bytes(2);
        const std::size_t j = (std::size_t(r[0]) << 8 | r[1]) % (i + 1);
        std::swap(digits[i], digits[j]);
    }
    return digits.substr(0, 8);
}

/// A PIN or PUK from the option, else asked for (hidden).
std::string given_or_asked(Session& s, const std::optional<std::string>& value,
                           const std::string& prompt) {
    // An empty option counts as absent, so "" also leads to the prompt.
    if (value && !value->empty()) return *value;
    return s.ask(prompt);
}

/// The common body of change-pin and change-puk.
Record change_reference(Session& s, std::uint8_t ref, std::optional<std::string> cur,
                        std::optional<std::string> next, const std::string& what,
                        std::uint32_t length_sw) {
    // The current value is asked for before the new one. The new value is asked twice only when it
    // was not given, and a mismatch returns before any length check or card exchange.
    const std::string current = given_or_asked(s, cur, "Enter your current " + what);
    std::string fresh = next.value_or("");
    if (fresh.empty()) {
        fresh = s.ask("Enter your new " + what);
        if (s.ask("Repeat for confirmation") != fresh)
            return error_record("The two entered values do not match.");
    }
    // Both lengths are checked before anything reaches the card. The status word for this failure
    // comes from the caller: ERR_CUSTOMER for the PIN, WRONG_LENGTH for the PUK.
    if (!valid_pin_length(current))
        return status_record(length_sw,
                             "Current " + what + " must be between 6 and 8 characters long.");
    if (!valid_pin_length(fresh))
        return status_record(length_sw,
                             "New " + what + " must be between 6 and 8 characters long.");
    try {
        // The CHANGE REFERENCE data is the packed current value followed by the packed new one. It
        // goes through exchange_secret, so the APDU text is wiped after sending.
        SecretBytes data = pack_pin(current);
        const SecretBytes next_packed = pack_pin(fresh);
        data.insert(data.end(), next_packed.begin(), next_packed.end());
        return SW::get_info(s.exchange_secret(0x00, CHANGE_REFERENCE, 0x00, ref, data).sw);
    } catch (const std::exception& e) { return error_record(e.what()); }
}

}  // namespace

Record error_record(const std::string& info) { return status_record(SW::ERR_CUSTOMER, info); }

// ------------------------------------------------------------------ session

Session::Session(ApduChannel& d, Printer print, Asker ask)
    : dev(d), print_(std::move(print)), ask_(std::move(ask)) {
    // Empty callbacks fall back to printing with echo and asking with prompt.
    if (!print_) print_ = [](const Record& r) { echo(r); };
    if (!ask_) ask_ = [](const std::string& text) { return prompt(text, ""); };
}

Session::~Session() {
    // Destructors must not throw, so any failure of the reset or of ending the transaction is
    // swallowed here. A caller that needs to see such failures calls end() itself.
    try {
        end();
    } catch (...) {}
}

void Session::end() {
    // Only a session that has sent a security-touching APDU holds a transaction. The flag is
    // cleared before the reset, so a second call to end() does nothing even if this one throws.
    if (!touched_security_) return;
    touched_security_ = false;
    // Over PC/SC a card reset; elsewhere at least the PIN is logged out
    // (VERIFY with P1 FF, NIST SP 800-73-4 Part 2 §3.2.1). Only then may other clients
    // reach the card again.
    try {
        if (!dev.reset_card()) dev.sendApdu("0020FF80");
    } catch (...) {
        // If the reset or logout throws, the transaction is still ended before the exception
        // propagates.
        dev.end_transaction();
        throw;
    }
    dev.end_transaction();
}

Answer Session::exchange(const std::string& apdu_text) {
    // Anything that may leave a PIN verified or a key authenticated on the card: from the
    // first of them to the reset in end(), no other client may reach the card.
    if (apdu::touches_security_state(apdu_text) && !touched_security_) {
        // The transaction is opened once, at the first such APDU, and stays open until end().
        // Later APDUs of any kind run inside it.
        dev.begin_transaction();
        touched_security_ = true;
    }
    auto [data, sw] = dev.sendApdu(apdu_text);
    return {std::move(data), sw};
}

namespace {

/// APDU text of one piece (short Lc, no Le), in a string that never grows.
std::string piece_text(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                       std::span<const std::uint8_t> piece) {
    std::string text;
    // The reserve covers two hex characters for each of the five header bytes and each data byte,
    // so appending never reallocates and wipe covers every byte written. For example, a 16-byte
    // piece reserves 42 characters. Lc is the piece size cast to one byte, and transfer keeps
    // pieces at 255 or below.
    text.reserve(2 * (5 + piece.size()));
    const std::uint8_t head[] = {cla, ins, p1, p2, static_cast<std::uint8_t>(piece.size())};
    hex::append(text, head);
    hex::append(text, piece);
    return text;
}

}  // namespace

Answer Session::exchange_secret(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1,
                                std::uint8_t p2, std::span<const std::uint8_t> data) {
    // The hex text is wiped on both the normal and the exception path, after exchange has returned
    // or thrown.
    std::string text = piece_text(cla, ins, p1, p2, data);
    try {
        Answer a = exchange(text);
        wipe(text.data(), text.size());
        return a;
    } catch (...) {
        wipe(text.data(), text.size());
        throw;
    }
}

Answer Session::transfer(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                         std::span<const std::uint8_t> data) {
    Answer a;
    std::size_t pos = 0;
    for (;;) {
        // Every piece except the last is sent with CLA 0x10 (command chaining). For example, 600
        // bytes go out as 255 and 255 with CLA 0x10, then 90 with CLA 0x00. Empty data still sends
        // one piece with Lc 0.
        const bool last = data.size() - pos <= 255;
        const std::size_t n = last ? data.size() - pos : 255;
        a = exchange_secret(last ? 0x00 : 0x10, ins, p1, p2, data.subspan(pos, n));
        if (last) break;
        pos += n;
        // A refused piece ends the command: the card must not take what was sent so far
        // as a whole one.
        if (a.sw != kOk) return a;
    }
    // While SW1 is 0x61 the card holds more answer bytes. Each SEND_REMAINING result is appended,
    // and its status word replaces the previous one. After kMaxGetResponse rounds the answer
    // becomes status 0xFFFF with no data.
    for (int round = 0; (a.sw >> 8) == 0x61; ++round) {
        if (round >= kMaxGetResponse) return {{}, 0xFFFF};
        Answer more = exchange(build(0x00, SEND_REMAINING, 0x00, 0x00, Bytes{}));
        a.data.insert(a.data.end(), more.data.begin(), more.data.end());
        a.sw = more.sw;
    }
    return a;
}

Answer Session::send_cmd(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                         std::span<const std::uint8_t> data) {
    // Prints the decoded status of every command sent this way, failures included. transfer and
    // exchange themselves print nothing.
    Answer a = transfer(ins, p1, p2, data);
    print(SW::get_info(a.sw));
    return a;
}

bool Session::verify_pin(const std::optional<std::string>& pin) {
    // Returns false without contacting the card when no PIN is given and the prompt returns empty.
    // Otherwise it returns true only for status 0x9000.
    const std::string value = (pin && !pin->empty()) ? *pin : ask("Enter PIN");
    if (value.empty()) return false;
    return exchange_secret(0x00, VERIFY, 0x00, PIN, pack_pin(value)).sw == kOk;
}

bool Session::ensure_authenticated(const std::optional<std::string>& pin,
                                   const std::optional<SecretBytes>& key) {
    // Returns false only when PIN verification fails. Every later failure throws, including a
    // management key that is absent (size 0) or not 24 bytes long.
    if (!verify_pin(pin)) return false;
    const std::span<const std::uint8_t> k =
        key ? std::span<const std::uint8_t>(*key) : std::span<const std::uint8_t>();
    if (k.size() != kManagementKeyLength)
        throw BadFormat("Management key must be exactly 24 bytes long, was: " +
                            std::to_string(k.size()),
                        std::to_string(k.size()));
    // The card sends a witness, which is decrypted with the management key and sent back with a
    // fresh 8-byte host challenge. The card must then answer with that challenge encrypted under
    // the same key.
    const Answer w = exchange(build(0x00, AUTHENTICATE, TDES, CARD_MANAGEMENT, witness_request()));
    const auto witness = w.sw == kOk ? witness_of(w.data) : std::nullopt;
    if (!witness) throw std::runtime_error(kAuthFailed);
    const Bytes challenge = random_bytes(8);
    const Answer r = exchange(build(0x00, AUTHENTICATE, TDES, CARD_MANAGEMENT,
                                    challenge_request(tdes_ecb(k, *witness, false), challenge)));
    const auto response = r.sw == kOk ? challenge_response_of(r.data) : std::nullopt;
    const Bytes expected = tdes_ecb(k, challenge, true);
    // CRYPTO_memcmp compares the card's response with the locally encrypted challenge in constant
    // time.
    if (!response || CRYPTO_memcmp(response->data(), expected.data(), expected.size()) != 0)
        throw std::runtime_error(kAuthFailed);
    return true;
}

Bytes Session::sign(std::uint8_t slot, const std::optional<std::string>& pin, std::uint8_t algo,
                    const Bytes& message) {
    // The card receives the SHA-256 digest: for RSA wrapped in PKCS#1 v1.5 padding by
    // pkcs1_15_pad, for EC as the bare 32-byte hash.
    const Bytes hash = qorvan::sha256(message);
    if (is_rsa(algo)) return sign_raw(slot, pin, algo, pkcs1_15_pad(algo, hash));
    if (is_ec(algo)) return sign_raw(slot, pin, algo, hash);
    throw std::runtime_error("Unsupported algorithm: " + algo_name(algo));
}

Bytes Session::sign_raw(std::uint8_t slot, const std::optional<std::string>& pin, std::uint8_t algo,
                        const Bytes& input) {
    // The input length is checked against the algorithm before any PIN is sent.
    if (!sign_len_ok(algo, input.size()))
        throw BadFormat("Input has invalid length for algorithm ALGO." + algo_name(algo),
                        std::to_string(input.size()));
    verify_pin(pin);  // a refused PIN shows as the card refusing the signature
    const Answer a = send_cmd(AUTHENTICATE, algo, slot, sign_request(input));
    if (a.sw != kOk) throw std::runtime_error("The card refused to sign: " + SW::message(a.sw));
    return signature_of(a.data);
}

// ------------------------------------------------------------------ commands

void select(Session& s) {
    // Selects the PIV application by AID. It prints the answer data as a decimal list and the
    // status word as a decimal number, for example 36864 for 0x9000.
    const Answer a = s.exchange(build(0x00, 0xA4, 0x04, 0x00, Bytes{0xA0, 0x00, 0x00, 0x03, 0x08}));
    echo("result " + decimal_list(a.data) + ", sw..." + std::to_string(a.sw));
}

Record reset(Session& s) {
    try {
        // For the PIN and then the PUK, sends VERIFY with a fresh random 8-digit value up to five
        // times each. The loop for a reference stops early once the card answers
        // VERIFY_FAIL_NO_RETRY. Only after both loops is RESET sent, and its status is returned.
        for (std::uint8_t ref : {PIN, PUK}) {
            for (int i = 0; i < 5; ++i) {
                const Answer a = s.exchange_secret(0x00, VERIFY, 0x00, ref, pack_pin(random_pin()));
                if (a.sw == SW::VERIFY_FAIL_NO_RETRY) break;
            }
        }
        return SW::get_info(s.exchange(APDU::build(0x00, RESET, 0x00, 0x00)).sw);
    } catch (const std::exception& e) { return error_record(e.what()); }
}

Record change_pin(Session& s, std::optional<std::string> pin, std::optional<std::string> new_pin) {
    return change_reference(s, PIN, std::move(pin), std::move(new_pin), "PIN", SW::ERR_CUSTOMER);
}

Record change_puk(Session& s, std::optional<std::string> puk, std::optional<std::string> new_puk) {
    return change_reference(s, PUK, std::move(puk), std::move(new_puk), "PUK", SW::WRONG_LENGTH);
}

Record change_management_key(Session& s, const AuthOptions& auth,
                             const std::optional<SecretBytes>& new_key) {
    try {
        if (!s.ensure_authenticated(auth.pin, auth.management_key))
            return error_record(kAuthFailed);
        if (!new_key) return error_record("A new management key is required (-n).");
        // The new key's length is checked only after authentication has succeeded. SET_MGMKEY goes
        // out with P1 and P2 both 0xFF through exchange_secret, so its hex text is wiped.
        if (new_key->size() != kManagementKeyLength)
            return status_record(SW::WRONG_LENGTH,
                                 "Management key must be exactly 24 bytes long, was: " +
                                     std::to_string(new_key->size()));
        return SW::get_info(
            s.exchange_secret(0x00, SET_MGMKEY, 0xFF, 0xFF, set_management_key_data(*new_key)).sw);
    } catch (const std::exception& e) { return error_record(e.what()); }
}

Record has_fingerprint(Session& s) {
    try {
        const Answer sel =
            s.exchange(build(0x00, 0xA4, 0x04, 0x00, Bytes{0xA0, 0x00, 0x00, 0x03, 0x08}));
        // Selects the PIV application again first. A failure of either step returns that step's
        // status.
        if (sel.sw != kOk) return SW::get_info(sel.sw);
        const Answer q = s.exchange(APDU::build(0x00, 0xFD, 0x00, 0x84));
        if (q.sw != kOk) return SW::get_info(q.sw);
        if (q.data.empty())
            return error_record("The key answered without its fingerprint support byte.");
        // The first answer byte is reported as decimal text under status 0x9000. Any further bytes
        // are ignored.
        return status_record(kOk, std::to_string(q.data[0]));
    } catch (const std::exception& e) { return error_record(e.what()); }
}

Record set_biopolicy(Session& s, std::uint8_t slot, std::optional<std::int64_t> policy) {
    if (!policy) return error_record("A bio policy is required (--bio-policy).");
    try {
        // The cast keeps the low byte of the policy. It is wrapped in a TLV under BIO_POLICY_TAG
        // and sent with the slot as P2.
        const Bytes data = tlv(BIO_POLICY_TAG, {static_cast<std::uint8_t>(*policy)});
        return SW::get_info(s.exchange(build(0x00, SET_BIOPOLICY, 0x00, slot, data)).sw);
    } catch (const std::exception& e) { return error_record(e.what()); }
}

Record set_cachedtime(Session& s, std::optional<std::int64_t> time) {
    // The cached time travels as P2, so it must fit in one byte before any exchange happens.
    if (!time || *time < 0 || *time > 255)
        return error_record("Bio cached time must be between 0 and 255.");
    try {
        return SW::get_info(
            s.exchange(APDU::build(0x00, SET_CACHEDTIME, 0x00, static_cast<std::uint8_t>(*time)))
                .sw);
    } catch (const std::exception& e) { return error_record(e.what()); }
}

}  // namespace qorvan::piv
