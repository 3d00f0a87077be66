// The simulated PIV application's key operations: GENERAL AUTHENTICATE (management key,
// signing, key agreement) with the PIN and fingerprint policies, key generation and
// import, the management-key change, and the maker's fingerprint extensions.
#include <algorithm>
#include <chrono>

#include "sim/card/piv_applet_parts.hpp"
#include "sim/card/status_words.hpp"

namespace qz::sim {

using namespace piv_parts;

// ---------------------------------------------------------------- authentication

Response PivApplet::general_authenticate(const Apdu& a, KeyServices& key) {
    // Every GENERAL AUTHENTICATE carries exactly one dynamic-authentication template 7C. Any other
    // shape, including an empty or unparsable body, is refused. It also drops a half-finished
    // management-key exchange, so that exchange must start over at step 1.
    const auto outer = parse_tlvs(a.data);
    if (!outer || outer->size() != 1 || (*outer)[0].tag != 0x7C) {
        pending_ = Pending::None;
        return {{}, sw::WRONG_DATA};
    }
    // The template's content must be TLVs with distinct one-byte tags. tag_map rejects repeats, so
    // a body with two 81 tags fails here rather than being half-read.
    const auto inner = parse_tlvs((*outer)[0].value);
    const auto t = inner ? tag_map(*inner) : std::nullopt;
    if (!t) {
        pending_ = Pending::None;
        return {{}, sw::WRONG_DATA};
    }
    // Reference 9B routes to the management-key exchange, which manages pending_ itself. Every
    // other reference ends any exchange in progress before the key operation.
    if (a.p2 == REF_ADMIN) return admin_authenticate(a, *t);
    pending_ = Pending::None;
    return key_operation(a, *t, key);
}

Response PivApplet::admin_authenticate(const Apdu& a, const std::map<std::uint8_t, Bytes>& t) {
    // The step in progress and its witness or challenge are taken and cleared before anything is
    // checked, so each value serves at most one reply. A failed, malformed or out-of-order step
    // leaves nothing pending, and the host must begin again with step 1.
    const Pending was = pending_;
    const Bytes expected = std::move(pending_value_);
    pending_ = Pending::None;
    pending_value_.clear();
    if (a.p1 != piv::algo::TDES && a.p1 != 0x00) return {{}, sw::INCORRECT_P1P2};
    // has(tag, len) is true when the tag is present with exactly len bytes; a length of 0 is an
    // empty tag asking the card for that item.
    auto has = [&](std::uint8_t tag, std::size_t len) {
        auto it = t.find(tag);
        return it != t.end() && it->second.size() == len;
    };
    const Bytes& key = state_.management_key;
    // Mutual step 1: starting any new exchange withdraws an earlier authentication. The card keeps
    // a random 8-byte witness and sends it encrypted under the management key; the host must
    // decrypt it and return it in step 2.
    if (t.size() == 1 && has(0x80, 0)) {  // mutual, step 1: the card's encrypted witness
        admin_ = false;
        pending_ = Pending::Witness;
        pending_value_ = piv::random_bytes(8);
        return {tlv(0x7C, tlv(0x80, piv::tdes_block(key, pending_value_, true))), sw::OK};
    }
    // External step 1: the challenge goes out in plain form, and the host must send back its 3DES
    // encryption.
    if (t.size() == 1 && has(0x81, 0)) {  // external, step 1: a challenge in the clear
        admin_ = false;
        pending_ = Pending::Challenge;
        pending_value_ = piv::random_bytes(8);
        return {tlv(0x7C, tlv(0x81, pending_value_)), sw::OK};
    }
    // Mutual step 2: tag 80 must be the decrypted witness, compared in constant time. Only then
    // does the card prove its own knowledge, by encrypting the host's 8-byte challenge from tag 81
    // and returning it in 82.
    if (t.size() == 2 && has(0x80, 8) && has(0x81, 8)) {  // mutual, step 2
        if (was != Pending::Witness || !piv::equal_ct(t.at(0x80), expected))
            return {{}, sw::SECURITY_NOT_SATISFIED};
        admin_ = true;
        return {tlv(0x7C, tlv(0x82, piv::tdes_block(key, t.at(0x81), true))), sw::OK};
    }
    // External step 2 recomputes the expected ciphertext from the kept challenge rather than
    // decrypting the host's answer.
    if (t.size() == 1 && has(0x82, 8)) {  // external, step 2: the encrypted challenge
        if (was != Pending::Challenge ||
            !piv::equal_ct(t.at(0x82), piv::tdes_block(key, expected, true)))
            return {{}, sw::SECURITY_NOT_SATISFIED};
        admin_ = true;
        return {{}, sw::OK};
    }
    // Any other combination of tags, such as an 80 with 7 bytes, is malformed; the exchange was
    // already cleared above.
    return {{}, sw::WRONG_DATA};
}

bool PivApplet::pin_policy_met(std::uint8_t slot, const PivState::Key& k) {
    std::uint8_t policy = k.pin_policy;
    // With the default policy, slot 9C behaves as PIN-always, 9E as PIN-never, and every other
    // slot (9A, 9D, the retired slots) as PIN-once.
    if (policy == POLICY_DEFAULT)  // SP 800-73-4: signature key PIN-always, card auth none
        policy = slot == 0x9C ? PIN_ALWAYS : slot == 0x9E ? PIN_NEVER : PIN_ONCE;
    if (policy == PIN_NEVER) return true;
    if (!pin_verified_) return false;
    if (policy != PIN_ALWAYS) return true;
    // Reading and clearing happen together. After one VERIFY, the first PIN-always operation
    // passes and a second fails until the PIN is verified again, while PIN-once keys keep working.
    const bool fresh = pin_fresh_;
    pin_fresh_ = false;  // one use per verification
    return fresh;
}

bool PivApplet::bio_policy_met(const PivState::Key& k, KeyServices& key) {
    // Without a fingerprint sensor in the settings, every fingerprint policy counts as met.
    if (!settings_.fingerprint) return true;
    if (k.bio_policy == BIO_ALWAYS) return key.wait_for_touch();
    if (k.bio_policy != BIO_CACHED) return true;
    const auto now = std::chrono::steady_clock::now();
    // CACHED: a match counts until bio_until_. For example, with cached_time 15 a touch at t=0
    // covers operations until t=15 s, and the next one after that asks for a touch again. With
    // cached_time 0 the window closes at once, so every operation needs a touch.
    if (now < bio_until_) return true;
    if (!key.wait_for_touch()) return false;
    // The window is measured from the time taken before the touch wait, not from when the touch
    // arrived.
    bio_until_ = now + std::chrono::seconds(state_.cached_time);
    return true;
}

Response PivApplet::key_operation(const Apdu& a, const std::map<std::uint8_t, Bytes>& t,
                                  KeyServices& key) {
    // P2 is the slot. P1 must equal the stored key's algorithm, so an RSA slot cannot be used with
    // an EC algorithm number.
    if (!key_slot(a.p2)) return {{}, sw::INCORRECT_P1P2};
    auto it = state_.keys.find(a.p2);
    if (it == state_.keys.end()) return {{}, sw::DATA_NOT_FOUND};
    const PivState::Key& k = it->second;
    if (a.p1 != k.key.algorithm()) return {{}, sw::INCORRECT_P1P2};
    const auto response = t.find(0x82);
    const auto challenge = t.find(0x81), exponent = t.find(0x85);
    // Exactly two tags are allowed: an empty 82 asking for the result, plus either 81 (input for
    // the private-key operation) or 85 (the peer's point for ECDH). Supplying both 81 and 85 makes
    // three tags and is refused.
    if (t.size() != 2 || response == t.end() || !response->second.empty() ||
        (challenge == t.end() && exponent == t.end()))
        return {{}, sw::WRONG_DATA};
    // The PIN policy is checked first; because of short-circuiting, the fingerprint is only asked
    // for once the PIN policy passes.
    if (!pin_policy_met(a.p2, k) || !bio_policy_met(k, key))
        return {{}, sw::SECURITY_NOT_SATISFIED};
    const auto out =
        challenge != t.end() ? k.key.sign(challenge->second) : k.key.ecdh(exponent->second);
    // An input the key rejects, such as a wrong-length RSA block or an invalid peer point, gives
    // WRONG_DATA.
    if (!out) return {{}, sw::WRONG_DATA};
    return {tlv(0x7C, tlv(0x82, *out)), sw::OK};
}

// ---------------------------------------------------------------- keys

Response PivApplet::generate(const Apdu& a, KeyServices& key) {
    if (a.p1 != 0x00 || !key_slot(a.p2)) return {{}, sw::INCORRECT_P1P2};
    // Generation needs management-key authentication earlier in this session; the body is one AC
    // template.
    if (!admin_) return {{}, sw::SECURITY_NOT_SATISFIED};
    const auto outer = parse_tlvs(a.data);
    if (!outer || outer->size() != 1 || (*outer)[0].tag != 0xAC) return {{}, sw::WRONG_DATA};
    const auto inner = parse_tlvs((*outer)[0].value);
    const auto t = inner ? tag_map(*inner) : std::nullopt;
    if (!t || !t->count(0x80) || t->at(0x80).size() != 1) return {{}, sw::WRONG_DATA};
    // Only tags 80 (algorithm), AA (PIN policy) and BC (fingerprint policy) are allowed. Each must
    // be one byte, and the two policies must be 0 to 3.
    for (const auto& [tag, v] : *t)
        if ((tag != 0x80 && tag != 0xAA && tag != 0xBC) || v.size() != 1 ||
            (tag != 0x80 && v[0] > 3))
            return {{}, sw::WRONG_DATA};
    const std::uint8_t algorithm = t->at(0x80)[0];
    if (!piv::is_asymmetric(algorithm)) return {{}, sw::FUNC_NOT_SUPPORTED};
    const std::uint8_t pin_policy = t->count(0xAA) ? t->at(0xAA)[0] : POLICY_DEFAULT;
    const std::uint8_t bio_policy = t->count(0xBC) ? t->at(0xBC)[0] : POLICY_DEFAULT;
    // Fingerprint policies ALWAYS and CACHED are refused when the settings have no sensor.
    if (bio_policy >= BIO_ALWAYS && !settings_.fingerprint) return {{}, sw::WRONG_DATA};
    auto made = piv::SlotKey::generate(algorithm);
    // The public template is encoded before made is moved into the slot. An existing key in the
    // slot is replaced, and the new state is saved at once.
    Bytes answer = tlv(0x7F49, made.public_template());
    state_.keys.insert_or_assign(a.p2, PivState::Key{std::move(made), pin_policy, bio_policy});
    key.save();
    return {std::move(answer), sw::OK};
}

Response PivApplet::import_key(const Apdu& a, KeyServices& key) {
    // For import, P1 carries the algorithm and P2 the slot; the body is a bare TLV list without a
    // template.
    if (!piv::is_asymmetric(a.p1) || !key_slot(a.p2)) return {{}, sw::INCORRECT_P1P2};
    if (!admin_) return {{}, sw::SECURITY_NOT_SATISFIED};
    const auto tlvs = parse_tlvs(a.data);
    const auto t = tlvs ? tag_map(*tlvs) : std::nullopt;
    if (!t) return {{}, sw::WRONG_DATA};
    const bool rsa = a.p1 == piv::algo::RSA1024 || a.p1 == piv::algo::RSA2048;
    // The width bounds each part. The RSA CRT parts 1..5 (p, q, dp, dq, qinv) are at most half the
    // modulus, e.g. 128 bytes each for RSA2048. The EC private scalar in tag 6 is at most the
    // field size, e.g. 32 bytes for P-256.
    const std::size_t width = rsa ? piv::key_bytes(a.p1) / 2 : piv::key_bytes(a.p1);
    const std::vector<std::uint8_t> parts =
        rsa ? std::vector<std::uint8_t>{1, 2, 3, 4, 5} : std::vector<std::uint8_t>{6};
    // Each tag must be a part of this algorithm within the width, or a valid one-byte policy.
    // Anything else, including tag 6 in an RSA import, is refused.
    for (const auto& [tag, v] : *t) {
        const bool part = std::find(parts.begin(), parts.end(), tag) != parts.end();
        const bool policy = (tag == 0xAA || tag == 0xBC) && v.size() == 1 && v[0] <= 3;
        if (!(part && v.size() <= width) && !policy) return {{}, sw::WRONG_DATA};
    }
    // Every key part must be present; the policies stay optional.
    for (auto p : parts)
        if (!t->count(p)) return {{}, sw::WRONG_DATA};
    const std::uint8_t pin_policy = t->count(0xAA) ? t->at(0xAA)[0] : POLICY_DEFAULT;
    const std::uint8_t bio_policy = t->count(0xBC) ? t->at(0xBC)[0] : POLICY_DEFAULT;
    if (bio_policy >= BIO_ALWAYS && !settings_.fingerprint) return {{}, sw::WRONG_DATA};
    auto made = rsa ? piv::SlotKey::from_crt(a.p1, t->at(1), t->at(2), t->at(3), t->at(4), t->at(5))
                    : piv::SlotKey::from_scalar(a.p1, t->at(6));
    if (!made) return {{}, sw::WRONG_DATA};  // parts that make no consistent key
    state_.keys.insert_or_assign(a.p2, PivState::Key{std::move(*made), pin_policy, bio_policy});
    key.save();
    return {{}, sw::OK};
}

Response PivApplet::set_management_key(const Apdu& a, KeyServices& key) {
    // P1 and P2 must both be FF. The data is 27 bytes: algorithm 3DES, reference 9B, length 24,
    // then the 24 key bytes.
    if (a.p1 != 0xFF || a.p2 != 0xFF) return {{}, sw::INCORRECT_P1P2};
    if (!admin_) return {{}, sw::SECURITY_NOT_SATISFIED};
    const Bytes& d = a.data;
    if (d.size() != 27 || d[0] != piv::algo::TDES || d[1] != REF_ADMIN || d[2] != 24)
        return {{}, sw::WRONG_DATA};
    // The new key applies from the next exchange on; admin_ stays set for this session.
    state_.management_key.assign(d.begin() + 3, d.end());
    key.save();
    return {{}, sw::OK};
}

// ---------------------------------------------------------------- fingerprint extensions

Response PivApplet::has_fingerprint(const Apdu& a) const {
    // The answer is one byte: 1 when the settings have a fingerprint sensor, else 0.
    if (a.p1 != 0x00 || a.p2 != 0x84) return {{}, sw::INCORRECT_P1P2};
    return {{static_cast<std::uint8_t>(settings_.fingerprint ? 1 : 0)}, sw::OK};
}

Response PivApplet::set_bio_policy(const Apdu& a, KeyServices& key) {
    if (a.p1 != 0x00 || !key_slot(a.p2)) return {{}, sw::INCORRECT_P1P2};
    if (!settings_.fingerprint) return {{}, sw::FUNC_NOT_SUPPORTED};
    // The data must be the TLV BC 01 followed by a policy from 0 to 3.
    if (a.data.size() != 3 || a.data[0] != 0xBC || a.data[1] != 1 || a.data[2] > 3)
        return {{}, sw::WRONG_DATA};
    auto it = state_.keys.find(a.p2);
    if (it == state_.keys.end()) return {{}, sw::DATA_NOT_FOUND};
    // The command carries no PIN or management key: the enrolled finger authorises it.
    if (!key.wait_for_touch()) return {{}, sw::SECURITY_NOT_SATISFIED};
    it->second.bio_policy = a.data[2];
    key.save();
    return {{}, sw::OK};
}

Response PivApplet::set_cached_time(const Apdu& a, KeyServices& key) {
    if (a.p1 != 0x00) return {{}, sw::INCORRECT_P1P2};
    if (!settings_.fingerprint) return {{}, sw::FUNC_NOT_SUPPORTED};
    if (!a.data.empty()) return {{}, sw::WRONG_DATA};
    if (!key.wait_for_touch()) return {{}, sw::SECURITY_NOT_SATISFIED};  // as for the policy
    // P2 is the new period in seconds, so it ranges from 0 to 255.
    state_.cached_time = a.p2;
    bio_until_ = {};  // a new period starts with the next match
    key.save();
    return {{}, sw::OK};
}

}  // namespace qz::sim
