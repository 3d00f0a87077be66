// Shared by the files of the simulated PIV application (piv_applet, piv_state,
// piv_key_ops, piv_objects): its constants, the TLV helpers over the one BER-TLV codec,
// and the PIN/PUK secret helpers. Not for use outside sim/card.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/card/piv_applet.hpp"
#include "utils/codec/tlv.hpp"

namespace qz::sim::piv_parts {

constexpr std::uint16_t SW_PIN_BLOCKED = 0x6983;
constexpr std::uint8_t REF_PIN = 0x80, REF_PUK = 0x81, REF_ADMIN = 0x9B;
constexpr std::uint8_t POLICY_DEFAULT = 0, PIN_NEVER = 1, PIN_ONCE = 2, PIN_ALWAYS = 3;
constexpr std::uint8_t BIO_ALWAYS = 2, BIO_CACHED = 3;
constexpr std::uint32_t OBJ_DISCOVERY = 0x7E, OBJ_BIT = 0x7F61;
constexpr std::size_t kMaxChain = 4096;     // largest command data a chain may assemble
constexpr std::size_t kMaxObject = 3072;    // largest content of one data object
constexpr std::size_t kMaxStorage = 65536;  // all data objects together

using Tlv = qorvan::TlvElement;

/// `d` as a sequence of BER-TLVs covering it exactly; nullopt when malformed.
inline std::optional<std::vector<Tlv>> parse_tlvs(const Bytes& d) {
    try {
        return qorvan::read_tlvs(d);
    } catch (const qorvan::TlvError&) { return std::nullopt; }
}

/// Tag-to-value map of a TLV list of one-byte tags; nullopt when a tag repeats or is longer.
inline std::optional<std::map<std::uint8_t, Bytes>> tag_map(const std::vector<Tlv>& tlvs) {
    std::map<std::uint8_t, Bytes> m;
    for (const auto& t : tlvs)
        if (t.tag > 0xFF || !m.emplace(static_cast<std::uint8_t>(t.tag), t.value).second)
            return std::nullopt;
    return m;
}

/// One encoded TLV (DER length).
inline Bytes tlv(std::uint32_t tag, const Bytes& value) { return qorvan::encode_tlv(tag, value); }

/// A PIN or PUK as it travels: 6 to 8 bytes, padded with FF to 8.
Bytes pad8(const std::string& s);
/// True for a well-formed new PIN/PUK: 6 to 8 bytes other than FF, then FF padding.
bool well_formed(const Bytes& v);
/// A fresh salted hash of a padded PIN/PUK with `max` tries.
PivState::Secret make_secret(const Bytes& padded, int max);
/// True when `padded` is the secret's value (constant-time comparison of the hashes).
bool matches(const PivState::Secret& s, const Bytes& padded);

/// True for a slot that holds a key pair.
inline bool key_slot(std::uint8_t s) {
    return s == 0x9A || s == 0x9C || s == 0x9D || s == 0x9E || (s >= 0x82 && s <= 0x95) ||
           s == 0xF9;
}

/// Data objects PUT DATA may write (SP 800-73-4 Part 1 Table 3, the retired-key
/// certificates, the attestation certificate and the maker's objects 5FFFxx).
inline bool known_object(std::uint32_t id) {
    return id == OBJ_DISCOVERY || id == OBJ_BIT || (id >= 0x5FC101 && id <= 0x5FC123) ||
           (id >= 0x5FFF00 && id <= 0x5FFF1F);
}

/// Objects SP 800-73-4 reads only after PIN verification (biometrics, printed information).
inline bool pin_protected(std::uint32_t id) {
    return id == 0x5FC103 || id == 0x5FC108 || id == 0x5FC109 || id == 0x5FC121;
}

/// The retry-counter status word 63Cx.
inline std::uint16_t tries_sw(int tries) {
    return static_cast<std::uint16_t>(0x63C0 | (tries & 0x0F));
}

/// An object identifier's bytes as a number.
inline std::uint32_t object_id(const Bytes& b) {
    std::uint32_t id = 0;
    for (auto v : b) id = id << 8 | v;
    return id;
}

}  // namespace qz::sim::piv_parts
