// CTAP2 response structures (CTAP 2.1 §6.1, §6.2, §6.4, WebAuthn §6.1, §6.5): the
// authenticatorGetInfo answer, attested credential data, authenticator data, attestation
// objects and assertions, each parsed with typed reads of its fields.
#include "qzfido2/ctap2/base.hpp"

#include <cstdio>
#include <stdexcept>

#include "qzfido2/utils.hpp"
#include "record_text.hpp"

namespace qzfido2::ctap2 {

using cbor::Value;

namespace {

// Every parse error in this file is a std::runtime_error carrying the message.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// ---- typed readers: a hostile authenticator gets an error, never a crash -----------------

uint64_t read_uint(const Value& v, const std::string& what) {
    // Negative integers are refused, so the result is the plain CBOR argument.
    if (!v.is_int() || v.as_integer().negative) fail(what + " must be an unsigned integer");
    return v.as_integer().arg;
}

bool read_bool(const Value& v, const std::string& what) {
    if (!v.is_bool()) fail(what + " must be a boolean");
    return v.as_bool();
}

const Bytes& read_bytes(const Value& v, const std::string& what) {
    if (!v.is_bytes()) fail(what + " must be a byte string");
    return v.as_bytes();
}

const std::string& read_text(const Value& v, const std::string& what) {
    if (!v.is_text()) fail(what + " must be a text string");
    return v.as_text();
}

// Returns the Value itself rather than its map, so callers can store it whole or call as_map() on
// it.
const Value& read_map(const Value& v, const std::string& what) {
    if (!v.is_map()) fail(what + " must be a map");
    return v;
}

const cbor::Array& read_array(const Value& v, const std::string& what) {
    if (!v.is_array()) fail(what + " must be an array");
    return v.as_array();
}

std::vector<std::string> read_texts(const Value& v, const std::string& what) {
    std::vector<std::string> out;
    // Each element is checked on its own, and one bad element fails the whole list, for example
    // with "Info VERSIONS item must be a text string".
    for (const Value& item : read_array(v, what)) out.push_back(read_text(item, what + " item"));
    return out;
}

std::vector<uint64_t> read_uints(const Value& v, const std::string& what) {
    std::vector<uint64_t> out;
    for (const Value& item : read_array(v, what)) out.push_back(read_uint(item, what + " item"));
    return out;
}

/// The unsigned integer key of a map entry, or nullopt for any other key.
std::optional<uint64_t> uint_key(const Value& key) {
    // Negative and non-integer keys give nullopt, which callers treat as unknown keys.
    if (key.is_int() && !key.as_integer().negative) return key.as_integer().arg;
    return std::nullopt;
}

Bytes concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// ---- Info keys in record notation -----------------------------------------------------

std::string info_key_text(const Value& key) {
    // Known Info keys print by name and hex, so key 4 shows as <OPTIONS: 0x04>; unknown or
    // non-integer keys fall back to plain record notation.
    if (auto k = uint_key(key); k && Info::key_name(*k)) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned>(*k));
        return std::string("<") + Info::key_name(*k) + ": " + buf + ">";
    }
    return record_text(key);
}

// ---- Info field table -------------------------------------------------------------------

constexpr const char* INFO_KEY_NAMES[] = {
    nullptr,
    "VERSIONS",
    "EXTENSIONS",
    "AAGUID",
    "OPTIONS",
    "MAX_MSG_SIZE",
    "PIN_UV_PROTOCOLS",
    "MAX_CREDS_IN_LIST",
    "MAX_CRED_ID_LENGTH",
    "TRANSPORTS",
    "ALGORITHMS",
    "MAX_LARGE_BLOB",
    "FORCE_PIN_CHANGE",
    "MIN_PIN_LENGTH",
    "FIRMWARE_VERSION",
    "MAX_CRED_BLOB_LENGTH",
    "MAX_RPIDS_FOR_MIN_PIN",
    "PREFERRED_PLATFORM_UV_ATTEMPTS",
    "UV_MODALITY",
    "CERTIFICATIONS",
    "REMAINING_DISC_CREDS",
};

// Option names must be text and their values booleans; if a name repeats, the last value is kept.
std::map<std::string, bool> read_options(const Value& v) {
    std::map<std::string, bool> out;
    for (const auto& [k, val] : read_map(v, "Info options").as_map())
        out[read_text(k, "Info option name")] = read_bool(val, "Info option value");
    return out;
}

void read_info_field(Info& info, Info::KEY key, const Value& v) {
    // key_name is non-null here because the constructor passes only keys found in INFO_KEY_NAMES.
    const std::string what = std::string("Info ") + Info::key_name(static_cast<uint64_t>(key));
    switch (key) {
    case Info::KEY::VERSIONS: info.versions = read_texts(v, what); break;
    case Info::KEY::EXTENSIONS: info.extensions = read_texts(v, what); break;
    case Info::KEY::AAGUID:
        info.aaguid = read_bytes(v, what);
        // The AAGUID is assigned first and its length checked after; a wrong length throws and the
        // Info under construction is abandoned.
        if (info.aaguid.size() != 16) fail(what + " must be 16 bytes");
        break;
    case Info::KEY::OPTIONS: info.options = read_options(v); break;
    case Info::KEY::MAX_MSG_SIZE: info.max_msg_size = read_uint(v, what); break;
    case Info::KEY::PIN_UV_PROTOCOLS: info.pin_uv_protocols = read_uints(v, what); break;
    case Info::KEY::MAX_CREDS_IN_LIST: info.max_creds_in_list = read_uint(v, what); break;
    case Info::KEY::MAX_CRED_ID_LENGTH: info.max_cred_id_length = read_uint(v, what); break;
    case Info::KEY::TRANSPORTS: info.transports = read_texts(v, what); break;
    // Algorithm entries are kept as raw CBOR values, with no check on each entry.
    case Info::KEY::ALGORITHMS: info.algorithms = read_array(v, what); break;
    case Info::KEY::MAX_LARGE_BLOB: info.max_large_blob = read_uint(v, what); break;
    case Info::KEY::FORCE_PIN_CHANGE: info.force_pin_change = read_bool(v, what); break;
    case Info::KEY::MIN_PIN_LENGTH: info.min_pin_length = read_uint(v, what); break;
    case Info::KEY::FIRMWARE_VERSION: info.firmware_version = read_uint(v, what); break;
    case Info::KEY::MAX_CRED_BLOB_LENGTH: info.max_cred_blob_length = read_uint(v, what); break;
    case Info::KEY::MAX_RPIDS_FOR_MIN_PIN: info.max_rpids_for_min_pin = read_uint(v, what); break;
    case Info::KEY::PREFERRED_PLATFORM_UV_ATTEMPTS: break;  // kept in `data` only
    case Info::KEY::UV_MODALITY: info.uv_modality = read_uint(v, what); break;
    // Certifications must be a map; its entries are stored without type checks.
    case Info::KEY::CERTIFICATIONS: info.certifications = read_map(v, what).as_map(); break;
    case Info::KEY::REMAINING_DISC_CREDS: info.remaining_disc_creds = read_uint(v, what); break;
    }
}

// ---- attestation object keys ----------------------------------------------------------

constexpr const char* ATT_TEXT_KEYS[] = {nullptr,   "fmt",   "authData",
                                         "attStmt", "epAtt", "largeBlobKey"};

/// The AttestationObject key of a map key given as integer or as text, or 0.
int att_key(const Value& key) {
    // Integer keys 1 to 5 map to themselves and any other integer to 0; text keys match the
    // ATT_TEXT_KEYS names, so "attStmt" gives 3.
    if (auto k = uint_key(key)) return *k >= 1 && *k <= 5 ? static_cast<int>(*k) : 0;
    if (key.is_text())
        for (int i = 1; i <= 5; ++i)
            if (key.as_text() == ATT_TEXT_KEYS[i]) return i;
    return 0;
}

// Re-encodes the decoded map with the five known keys all as integers or all as text, in the
// original entry order; entries with unknown keys are copied unchanged.
Bytes rekey_attestation(const Value& data, bool int_keys) {
    cbor::Map out;
    for (const auto& [k, v] : data.as_map()) {
        int key = att_key(k);
        if (key == 0)
            out.emplace_back(k, v);
        else if (int_keys)
            out.emplace_back(Value(key), v);
        else
            out.emplace_back(Value(ATT_TEXT_KEYS[key]), v);
    }
    return cbor::encode(Value(std::move(out)));
}

// An absent value prints as None, as in the record notation.
std::string opt_text(const std::optional<Value>& v) { return v ? v->to_string() : "None"; }

}  // namespace

// ---- Info -------------------------------------------------------------------------------

const char* Info::key_name(uint64_t key) {
    // Null for 0, the table's empty slot, and for any key past the table; this is how unknown keys
    // are recognised.
    return key < std::size(INFO_KEY_NAMES) ? INFO_KEY_NAMES[key] : nullptr;
}

Info Info::parse(std::span<const uint8_t> raw) {
    // The raw bytes are stored next to the decoded map, so the exact wire form is kept.
    return Info(Bytes(raw.begin(), raw.end()), cbor::decode(raw));
}

Info::Info(Bytes raw_bytes, Value decoded) : raw(std::move(raw_bytes)) {
    if (!decoded.is_map()) fail("Info must be a CBOR map");
    bool has_versions = false, has_aaguid = false;
    for (const auto& [k, v] : decoded.as_map()) {
        auto key = uint_key(k);
        // Unknown keys and keys that are not unsigned integers are skipped, so answers with fields
        // the table lacks still parse.
        if (!key || !key_name(*key)) continue;
        read_info_field(*this, static_cast<KEY>(*key), v);
        // Presence is recorded only after read_info_field has accepted that entry.
        has_versions |= *key == 0x01;
        has_aaguid |= *key == 0x03;
    }
    // Only versions and aaguid are required; every other field keeps its default when absent.
    if (!has_versions) fail("Info is missing required key 0x01 (versions)");
    if (!has_aaguid) fail("Info is missing required key 0x03 (aaguid)");
    // The decoded map is stored only after all checks pass.
    data = std::move(decoded);
}

Info Info::create(std::vector<std::string> versions, std::vector<std::string> extensions,
                  Bytes aaguid, std::map<std::string, bool> options,
                  std::optional<uint64_t> max_msg_size, std::vector<uint64_t> pin_uv_protocols,
                  std::optional<uint64_t> max_creds_in_list,
                  std::optional<uint64_t> max_cred_id_length, std::vector<std::string> transports,
                  std::optional<cbor::Array> algorithms) {
    auto texts = [](const std::vector<std::string>& v) {
        cbor::Array a(v.begin(), v.end());
        return Value(std::move(a));
    };
    cbor::Map opts;
    for (const auto& [k, v] : options) opts.emplace_back(Value(k), Value(v));
    cbor::Array protocols(pin_uv_protocols.begin(), pin_uv_protocols.end());
    // The values follow the order of the table's names from VERSIONS to ALGORITHMS; an absent
    // algorithms list becomes an undefined Value.
    Value map = args({texts(versions), texts(extensions), Value(std::move(aaguid)),
                      Value(std::move(opts)), opt(max_msg_size), Value(std::move(protocols)),
                      opt(max_creds_in_list), opt(max_cred_id_length), texts(transports),
                      algorithms ? Value(*algorithms) : Value()});
    Bytes raw = cbor::encode(map);
    // The built map goes through the same constructor as parsed answers, so create applies the
    // same type and presence checks.
    return Info(std::move(raw), std::move(map));
}

bool Info::option(std::string_view name) const {
    auto it = options.find(std::string(name));
    // An absent option and an option set to false both read as false.
    return it != options.end() && it->second;
}

bool Info::has_version(std::string_view version) const {
    // Exact string match against the versions list.
    for (const auto& v : versions)
        if (v == version) return true;
    return false;
}

// Prints the whole decoded map, including keys the parser skips, with the known top-level keys
// named.
std::string Info::to_string() const { return record_text(data, info_key_text); }

// ---- AttestedCredentialData ----------------------------------------------------------

AttestedCredentialData::Unpacked
AttestedCredentialData::unpack_from(std::span<const uint8_t> data) {
    // Layout: a 16-byte AAGUID, a 2-byte credential ID length, the ID, then one CBOR public key;
    // any bytes after it go back to the caller.
    ByteBuffer buf(data);
    AttestedCredentialData out;
    out.aaguid = buf.read(16);
    uint16_t length = buf.unpack_u16();
    out.credential_id = buf.read(length);
    // The key starts at 16 + 2 + length; for example, a 64-byte ID puts it at offset 82.
    cbor::Decoded key = cbor::decode_from(data.subspan(18 + length));
    if (!key.value.is_map()) fail("Credential public key must be a CBOR map");
    out.public_key = cose::CoseKey::parse(key.value);
    // raw covers exactly the bytes consumed, so it leaves out whatever follows the public key,
    // such as extension data in authenticator data.
    out.raw.assign(data.begin(), data.end() - key.rest.size());
    return {std::move(out), key.rest};
}

AttestedCredentialData AttestedCredentialData::parse(std::span<const uint8_t> data) {
    Unpacked u = unpack_from(data);
    // Standalone attested credential data must end with its public key, so trailing bytes fail.
    if (!u.rest.empty()) fail("Wrong length");
    return std::move(u.value);
}

AttestedCredentialData AttestedCredentialData::create(std::span<const uint8_t> aaguid,
                                                      std::span<const uint8_t> credential_id,
                                                      const Value& public_key) {
    if (aaguid.size() != 16) fail("AAGUID must be 16 bytes");
    if (credential_id.size() > 0xFFFF) fail("Credential ID too long");
    Bytes raw(aaguid.begin(), aaguid.end());
    // The credential ID length is written as two bytes, high byte first.
    raw.push_back(static_cast<uint8_t>(credential_id.size() >> 8));
    raw.push_back(static_cast<uint8_t>(credential_id.size()));
    raw.insert(raw.end(), credential_id.begin(), credential_id.end());
    cbor::encode_to(public_key, raw);
    // Parses its own encoding, so the fields come through the same path as received data and the
    // key is checked as a COSE key.
    return parse(raw);
}

AttestedCredentialData AttestedCredentialData::from_ctap1(std::span<const uint8_t> key_handle,
                                                          std::span<const uint8_t> public_key) {
    // CTAP1 credentials get an all-zero 16-byte AAGUID, and their raw public key is converted
    // through ES256 into COSE form.
    return create(Bytes(16, 0), key_handle, cose::ES256::from_ctap1(public_key)->to_cbor());
}

std::string AttestedCredentialData::to_string() const {
    return "AttestedCredentialData(aaguid: " + hexstr(aaguid) +
           ", credential_id: " + hexstr(credential_id) +
           ", public_key: " + (public_key ? public_key->to_cbor().to_string() : "None") + ")";
}

// ---- AuthenticatorData ----------------------------------------------------------------

AuthenticatorData AuthenticatorData::parse(std::span<const uint8_t> data) {
    ByteBuffer buf(data);
    // The fixed 37-byte head: a 32-byte rpIdHash, one flag byte and a 4-byte counter.
    Bytes head = buf.read(32 + 1 + 4);
    AuthenticatorData out;
    out.rp_id_hash.assign(head.begin(), head.begin() + 32);
    out.flags = head[32];
    // The counter is big-endian; for example, bytes 00 00 01 02 give 258.
    out.counter = static_cast<uint32_t>(head[33]) << 24 | static_cast<uint32_t>(head[34]) << 16 |
                  static_cast<uint32_t>(head[35]) << 8 | head[36];
    std::span<const uint8_t> rest = data.subspan(37);
    // The flags decide what follows: attested credential data first, then extension data, each
    // taking its bytes from rest in that order.
    if (out.flags & ATTESTED) {
        auto u = AttestedCredentialData::unpack_from(rest);
        out.credential_data = std::move(u.value);
        rest = u.rest;
    }
    if (out.flags & EXTENSION_DATA) {
        cbor::Decoded ext = cbor::decode_from(rest);
        if (!ext.value.is_map()) fail("Extension data must be a CBOR map");
        out.extensions = std::move(ext.value);
        rest = ext.rest;
    }
    // Any bytes left after the flagged sections make the whole structure invalid.
    if (!rest.empty()) fail("Wrong length");
    out.raw.assign(data.begin(), data.end());
    return out;
}

AuthenticatorData
AuthenticatorData::create(std::span<const uint8_t> rp_id_hash, uint8_t flags, uint32_t counter,
                          const std::optional<AttestedCredentialData>& credential_data,
                          const std::optional<Value>& extensions) {
    Bytes raw(rp_id_hash.begin(), rp_id_hash.end());
    raw.push_back(flags);
    // Writes the counter big-endian, mirroring parse.
    for (int shift = 24; shift >= 0; shift -= 8)
        raw.push_back(static_cast<uint8_t>(counter >> shift));
    if (credential_data)
        raw.insert(raw.end(), credential_data->raw.begin(), credential_data->raw.end());
    // Sections are appended only because they are present; flags must agree with them, otherwise
    // parse below rejects the result.
    if (extensions) cbor::encode_to(*extensions, raw);
    return parse(raw);
}

std::string AuthenticatorData::to_string() const {
    char flag_text[8];
    // Flags print as two lowercase hex digits, for example 0x41.
    std::snprintf(flag_text, sizeof flag_text, "0x%02x", flags);
    return "AuthenticatorData(rp_id_hash: " + hexstr(rp_id_hash) + ", flags: " + flag_text +
           ", counter: " + std::to_string(counter) +
           ", credential_data: " + (credential_data ? credential_data->to_string() : "None") +
           ", extensions: " + opt_text(extensions) + ")";
}

// ---- AttestationObject ----------------------------------------------------------------

const char* AttestationObject::text_key(KEY key) { return ATT_TEXT_KEYS[static_cast<int>(key)]; }

AttestationObject AttestationObject::parse(std::span<const uint8_t> raw) {
    return AttestationObject(cbor::decode(raw));
}

AttestationObject::AttestationObject(Value decoded) {
    if (!decoded.is_map()) fail("Attestation object must be a CBOR map");
    // Indexed by the att_key result; slot 0 gathers every unknown key and is never checked.
    bool seen[6] = {};
    for (const auto& [k, v] : decoded.as_map()) {
        int key = att_key(k);
        // A repeated key overwrites the earlier field.
        seen[key] = true;
        switch (key) {
        case 1: fmt = read_text(v, "fmt"); break;
        // The authData bytes are parsed in full here, so malformed authenticator data fails the
        // whole attestation object.
        case 2: auth_data = AuthenticatorData::parse(read_bytes(v, "authData")); break;
        case 3: att_statement = read_map(v, "attStmt"); break;
        case 4: ep_att = read_bool(v, "epAtt"); break;
        case 5: large_blob_key = read_bytes(v, "largeBlobKey"); break;
        default: break;
        }
    }
    // fmt, authData and attStmt are required; epAtt and largeBlobKey stay empty when absent.
    for (int key = 1; key <= 3; ++key)
        if (!seen[key]) fail(std::string("Attestation object is missing ") + ATT_TEXT_KEYS[key]);
    data = std::move(decoded);
}

AttestationObject AttestationObject::create(std::string fmt, const AuthenticatorData& auth_data,
                                            Value att_stmt) {
    // The values pass through the constructor, so created objects meet the same checks as parsed
    // ones.
    return AttestationObject(
        args({Value(std::move(fmt)), Value(auth_data.raw), std::move(att_stmt)}));
}

AttestationObject AttestationObject::from_ctap1(std::span<const uint8_t> app_param,
                                                std::span<const uint8_t> key_handle,
                                                std::span<const uint8_t> public_key,
                                                std::span<const uint8_t> certificate,
                                                std::span<const uint8_t> signature) {
    // A CTAP1 registration: the app parameter serves as rpIdHash, the counter is 0, and the flags
    // are ATTESTED plus USER_PRESENT.
    auto auth = AuthenticatorData::create(
        app_param, AuthenticatorData::ATTESTED | AuthenticatorData::USER_PRESENT, 0,
        AttestedCredentialData::from_ctap1(key_handle, public_key));
    // The attestation statement holds the single certificate in an x5c array and the signature
    // under sig.
    cbor::Map stmt{{Value("x5c"), Value(cbor::Array{Value(certificate)})},
                   {Value("sig"), Value(signature)}};
    return create("fido-u2f", auth, Value(std::move(stmt)));
}

// Both re-encode the stored decoded map, not the received bytes.
Bytes AttestationObject::with_int_keys() const { return rekey_attestation(data, true); }
Bytes AttestationObject::with_string_keys() const { return rekey_attestation(data, false); }

std::string AttestationObject::to_string() const {
    return "AttestationObject(fmt: '" + fmt + "', auth_data: " + auth_data.to_string() +
           ", att_statement: " + att_statement.to_string() + ")";
}

// ---- AssertionResponse ------------------------------------------------------------------

AssertionResponse AssertionResponse::parse(std::span<const uint8_t> raw) {
    return AssertionResponse(cbor::decode(raw));
}

AssertionResponse::AssertionResponse(Value decoded) {
    if (!decoded.is_map()) fail("Assertion response must be a CBOR map");
    bool has_auth_data = false, has_signature = false;
    for (const auto& [k, v] : decoded.as_map()) {
        auto key = uint_key(k);
        // Unlike Info, any key outside 1 to 7, or any key that is not an unsigned integer, fails
        // the whole response.
        if (!key || *key < 1 || *key > 7)
            fail("Unexpected key in assertion response: " + k.to_string());
        switch (static_cast<KEY>(*key)) {
        case KEY::CREDENTIAL: credential = read_map(v, "credential"); break;
        case KEY::AUTH_DATA:
            auth_data = AuthenticatorData::parse(read_bytes(v, "authData"));
            has_auth_data = true;
            break;
        case KEY::SIGNATURE:
            signature = read_bytes(v, "signature");
            has_signature = true;
            break;
        case KEY::USER: user = read_map(v, "user"); break;
        case KEY::N_CREDS: number_of_credentials = read_uint(v, "numberOfCredentials"); break;
        case KEY::USER_SELECTED: user_selected = read_bool(v, "userSelected"); break;
        case KEY::LARGE_BLOB_KEY: large_blob_key = read_bytes(v, "largeBlobKey"); break;
        }
    }
    // authData and signature are required; the other fields stay empty when absent.
    if (!has_auth_data) fail("Assertion response is missing authData");
    if (!has_signature) fail("Assertion response is missing signature");
    data = std::move(decoded);
}

AssertionResponse AssertionResponse::create(const Value& credential,
                                            const AuthenticatorData& auth_data,
                                            std::span<const uint8_t> signature, const Value& user,
                                            std::optional<uint64_t> n_creds) {
    // Created responses pass through the constructor and so obey the same key and type rules as
    // parsed ones.
    return AssertionResponse(
        args({credential, Value(auth_data.raw), Value(signature), user, opt(n_creds)}));
}

AssertionResponse AssertionResponse::from_ctap1(std::span<const uint8_t> app_param,
                                                const Value& credential, uint8_t user_presence,
                                                uint32_t counter,
                                                std::span<const uint8_t> signature) {
    // Only the USER_PRESENT bit of the CTAP1 presence byte reaches the flags; no attested data or
    // extensions are added.
    auto auth = AuthenticatorData::create(app_param,
                                          user_presence & AuthenticatorData::USER_PRESENT, counter);
    return create(credential, auth, signature);
}

void AssertionResponse::verify(std::span<const uint8_t> client_param,
                               const cose::CoseKey& public_key) const {
    // The signed message is the raw authenticator data followed by client_param.
    public_key.verify(concat(auth_data.raw, client_param), signature);
}

std::string AssertionResponse::to_string() const {
    return "AssertionResponse(credential: " + opt_text(credential) +
           ", auth_data: " + auth_data.to_string() + ", signature: " + hexstr(signature) +
           ", user: " + opt_text(user) + ", number_of_credentials: " +
           (number_of_credentials ? std::to_string(*number_of_credentials) : "None") + ")";
}

}  // namespace qzfido2::ctap2
