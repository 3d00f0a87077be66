// CTAP2 command layer and response structures (CTAP 2.1 §6, WebAuthn §6.1, §6.5).
#include "qzfido2/ctap2/base.hpp"

#include <cstdio>
#include <stdexcept>

#include "qzfido2/hid.hpp"
#include "qzfido2/utils.hpp"

namespace qzfido2::ctap2 {

using cbor::Value;

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// ---- typed readers: a hostile authenticator gets an error, never a crash -----------------

uint64_t read_uint(const Value& v, const std::string& what) {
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
    if (key.is_int() && !key.as_integer().negative) return key.as_integer().arg;
    return std::nullopt;
}

Bytes concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// ---- record notation (the printing of result records) --------------------------------

/// Decodes one UTF-8 sequence at `i`; returns the code point (or the byte for bad input).
uint32_t next_code_point(const std::string& s, size_t& i) {
    auto c = static_cast<uint8_t>(s[i++]);
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    uint32_t cp = extra == 3 ? c & 0x07 : extra == 2 ? c & 0x0F : extra == 1 ? c & 0x1F : c;
    for (int k = 0; k < extra && i < s.size(); ++k)
        cp = (cp << 6) | (static_cast<uint8_t>(s[i++]) & 0x3F);
    return cp;
}

/// Code points above 0x7F that print as escapes: controls, separators, format characters,
/// surrogates, private use and non-characters.
bool printable_above_ascii(uint32_t cp) {
    if (cp <= 0xA0 || cp == 0xAD) return false;
    if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
        (cp >= 0x205F && cp <= 0x206F))
        return false;
    if (cp == 0x1680 || cp == 0x3000 || cp == 0xFEFF || cp == 0x061C || cp == 0x180E) return false;
    if ((cp >= 0xD800 && cp <= 0xF8FF) || (cp >= 0xFFF0 && cp <= 0xFFFF) || cp >= 0xE0000)
        return false;
    return true;
}

std::string hex_escape(uint32_t cp) {
    char buf[16];
    if (cp <= 0xFF)
        std::snprintf(buf, sizeof buf, "\\x%02x", cp);
    else if (cp <= 0xFFFF)
        std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    else
        std::snprintf(buf, sizeof buf, "\\U%08x", cp);
    return buf;
}

/// The delimiter of a quoted text: double quotes only if it holds ' and no ".
char pick_quote(std::span<const uint8_t> s) {
    bool single = false, dbl = false;
    for (uint8_t c : s) {
        single |= c == '\'';
        dbl |= c == '"';
    }
    return single && !dbl ? '"' : '\'';
}

/// Escape of one ASCII character shared by texts and byte strings, or empty when it stands.
std::string ascii_escape(uint32_t c, char quote) {
    if (c == '\\') return "\\\\";
    if (c == static_cast<uint32_t>(quote)) return std::string("\\") + quote;
    if (c == '\t') return "\\t";
    if (c == '\n') return "\\n";
    if (c == '\r') return "\\r";
    if (c < 0x20 || c == 0x7F) return hex_escape(c);
    return {};
}

std::string quote_text(const std::string& s) {
    char q = pick_quote({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    std::string out(1, q);
    for (size_t i = 0; i < s.size();) {
        size_t start = i;
        uint32_t cp = next_code_point(s, i);
        if (cp < 0x80) {
            std::string esc = ascii_escape(cp, q);
            out += esc.empty() ? std::string(1, static_cast<char>(cp)) : esc;
        } else {
            out += printable_above_ascii(cp) ? s.substr(start, i - start) : hex_escape(cp);
        }
    }
    return out + q;
}

std::string quote_bytes(const Bytes& b) {
    char q = pick_quote(b);
    std::string out = std::string("b") + q;
    for (uint8_t c : b) {
        std::string esc = c < 0x80 ? ascii_escape(c, q) : hex_escape(c);
        out += esc.empty() ? std::string(1, static_cast<char>(c)) : esc;
    }
    return out + q;
}

using KeyPrinter = std::string (*)(const Value& key);

std::string record_text(const Value& v, KeyPrinter key_printer = nullptr) {
    switch (v.kind()) {
    case Value::Kind::Int:
        return v.as_integer().negative ? (v.as_integer().arg == UINT64_MAX
                                              ? "-18446744073709551616"
                                              : "-" + std::to_string(v.as_integer().arg + 1))
                                       : std::to_string(v.as_integer().arg);
    case Value::Kind::Bytes: return quote_bytes(v.as_bytes());
    case Value::Kind::Text: return quote_text(v.as_text());
    case Value::Kind::Bool: return v.as_bool() ? "True" : "False";
    case Value::Kind::Array: {
        std::string out = "[";
        for (size_t i = 0; i < v.as_array().size(); ++i)
            out += (i ? ", " : "") + record_text(v.as_array()[i]);
        return out + "]";
    }
    case Value::Kind::Map: {
        std::string out = "{";
        bool first = true;
        for (const auto& [k, val] : v.as_map()) {
            out += (first ? "" : ", ") + (key_printer ? key_printer(k) : record_text(k)) + ": " +
                   record_text(val);
            first = false;
        }
        return out + "}";
    }
    default: return "None";
    }
}

std::string info_key_text(const Value& key) {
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

std::map<std::string, bool> read_options(const Value& v) {
    std::map<std::string, bool> out;
    for (const auto& [k, val] : read_map(v, "Info options").as_map())
        out[read_text(k, "Info option name")] = read_bool(val, "Info option value");
    return out;
}

void read_info_field(Info& info, Info::KEY key, const Value& v) {
    const std::string what = std::string("Info ") + Info::key_name(static_cast<uint64_t>(key));
    switch (key) {
    case Info::KEY::VERSIONS: info.versions = read_texts(v, what); break;
    case Info::KEY::EXTENSIONS: info.extensions = read_texts(v, what); break;
    case Info::KEY::AAGUID:
        info.aaguid = read_bytes(v, what);
        if (info.aaguid.size() != 16) fail(what + " must be 16 bytes");
        break;
    case Info::KEY::OPTIONS: info.options = read_options(v); break;
    case Info::KEY::MAX_MSG_SIZE: info.max_msg_size = read_uint(v, what); break;
    case Info::KEY::PIN_UV_PROTOCOLS: info.pin_uv_protocols = read_uints(v, what); break;
    case Info::KEY::MAX_CREDS_IN_LIST: info.max_creds_in_list = read_uint(v, what); break;
    case Info::KEY::MAX_CRED_ID_LENGTH: info.max_cred_id_length = read_uint(v, what); break;
    case Info::KEY::TRANSPORTS: info.transports = read_texts(v, what); break;
    case Info::KEY::ALGORITHMS: info.algorithms = read_array(v, what); break;
    case Info::KEY::MAX_LARGE_BLOB: info.max_large_blob = read_uint(v, what); break;
    case Info::KEY::FORCE_PIN_CHANGE: info.force_pin_change = read_bool(v, what); break;
    case Info::KEY::MIN_PIN_LENGTH: info.min_pin_length = read_uint(v, what); break;
    case Info::KEY::FIRMWARE_VERSION: info.firmware_version = read_uint(v, what); break;
    case Info::KEY::MAX_CRED_BLOB_LENGTH: info.max_cred_blob_length = read_uint(v, what); break;
    case Info::KEY::MAX_RPIDS_FOR_MIN_PIN: info.max_rpids_for_min_pin = read_uint(v, what); break;
    case Info::KEY::PREFERRED_PLATFORM_UV_ATTEMPTS: break;  // kept in `data` only
    case Info::KEY::UV_MODALITY: info.uv_modality = read_uint(v, what); break;
    case Info::KEY::CERTIFICATIONS: info.certifications = read_map(v, what).as_map(); break;
    case Info::KEY::REMAINING_DISC_CREDS: info.remaining_disc_creds = read_uint(v, what); break;
    }
}

// ---- attestation object keys ----------------------------------------------------------

constexpr const char* ATT_TEXT_KEYS[] = {nullptr,   "fmt",   "authData",
                                         "attStmt", "epAtt", "largeBlobKey"};

/// The AttestationObject key of a map key given as integer or as text, or 0.
int att_key(const Value& key) {
    if (auto k = uint_key(key)) return *k >= 1 && *k <= 5 ? static_cast<int>(*k) : 0;
    if (key.is_text())
        for (int i = 1; i <= 5; ++i)
            if (key.as_text() == ATT_TEXT_KEYS[i]) return i;
    return 0;
}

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

std::string opt_text(const std::optional<Value>& v) { return v ? v->to_string() : "None"; }

// ---- the FIDO application selection sent before getInfo --------------------------------

const Bytes SELECT_FIDO = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00,
                           0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};
constexpr uint8_t CTAPHID_MSG = 0x03;
constexpr uint8_t CTAPHID_CBOR = 0x10;

/// A checked answer body and its decoded value.
struct Answer {
    Bytes body;
    Value value;
};

CtapDevice& require_cbor_capability(CtapDevice& device) {
    if (auto* hid = dynamic_cast<hid::CtapHidDevice*>(&device))
        if (!hid::supported(hid::CAPABILITY::CBOR, hid->capabilities()))
            fail("Device does not support CTAP2.");
    return device;
}

}  // namespace

// ---- helpers ---------------------------------------------------------------------------

Value args(std::initializer_list<Value> params) {
    cbor::Map out;
    int key = 1;
    for (const Value& p : params) {
        if (!p.is_undefined()) out.emplace_back(Value(key), p);
        ++key;
    }
    return Value(std::move(out));
}

std::string hexstr(std::span<const uint8_t> data) { return "h'" + to_hex(data) + "'"; }

// ---- Info -------------------------------------------------------------------------------

const char* Info::key_name(uint64_t key) {
    return key < std::size(INFO_KEY_NAMES) ? INFO_KEY_NAMES[key] : nullptr;
}

Info Info::parse(std::span<const uint8_t> raw) {
    return Info(Bytes(raw.begin(), raw.end()), cbor::decode(raw));
}

Info::Info(Bytes raw_bytes, Value decoded) : raw(std::move(raw_bytes)) {
    if (!decoded.is_map()) fail("Info must be a CBOR map");
    bool has_versions = false, has_aaguid = false;
    for (const auto& [k, v] : decoded.as_map()) {
        auto key = uint_key(k);
        if (!key || !key_name(*key)) continue;
        read_info_field(*this, static_cast<KEY>(*key), v);
        has_versions |= *key == 0x01;
        has_aaguid |= *key == 0x03;
    }
    if (!has_versions) fail("Info is missing required key 0x01 (versions)");
    if (!has_aaguid) fail("Info is missing required key 0x03 (aaguid)");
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
    Value map = args({texts(versions), texts(extensions), Value(std::move(aaguid)),
                      Value(std::move(opts)), opt(max_msg_size), Value(std::move(protocols)),
                      opt(max_creds_in_list), opt(max_cred_id_length), texts(transports),
                      algorithms ? Value(*algorithms) : Value()});
    Bytes raw = cbor::encode(map);
    return Info(std::move(raw), std::move(map));
}

bool Info::option(std::string_view name) const {
    auto it = options.find(std::string(name));
    return it != options.end() && it->second;
}

bool Info::has_version(std::string_view version) const {
    for (const auto& v : versions)
        if (v == version) return true;
    return false;
}

std::string Info::to_string() const { return record_text(data, info_key_text); }

// ---- AttestedCredentialData ----------------------------------------------------------

AttestedCredentialData::Unpacked
AttestedCredentialData::unpack_from(std::span<const uint8_t> data) {
    ByteBuffer buf(data);
    AttestedCredentialData out;
    out.aaguid = buf.read(16);
    uint16_t length = buf.unpack_u16();
    out.credential_id = buf.read(length);
    cbor::Decoded key = cbor::decode_from(data.subspan(18 + length));
    if (!key.value.is_map()) fail("Credential public key must be a CBOR map");
    out.public_key = cose::CoseKey::parse(key.value);
    out.raw.assign(data.begin(), data.end() - key.rest.size());
    return {std::move(out), key.rest};
}

AttestedCredentialData AttestedCredentialData::parse(std::span<const uint8_t> data) {
    Unpacked u = unpack_from(data);
    if (!u.rest.empty()) fail("Wrong length");
    return std::move(u.value);
}

AttestedCredentialData AttestedCredentialData::create(std::span<const uint8_t> aaguid,
                                                      std::span<const uint8_t> credential_id,
                                                      const Value& public_key) {
    if (aaguid.size() != 16) fail("AAGUID must be 16 bytes");
    if (credential_id.size() > 0xFFFF) fail("Credential ID too long");
    Bytes raw(aaguid.begin(), aaguid.end());
    raw.push_back(static_cast<uint8_t>(credential_id.size() >> 8));
    raw.push_back(static_cast<uint8_t>(credential_id.size()));
    raw.insert(raw.end(), credential_id.begin(), credential_id.end());
    cbor::encode_to(public_key, raw);
    return parse(raw);
}

AttestedCredentialData AttestedCredentialData::from_ctap1(std::span<const uint8_t> key_handle,
                                                          std::span<const uint8_t> public_key) {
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
    Bytes head = buf.read(32 + 1 + 4);
    AuthenticatorData out;
    out.rp_id_hash.assign(head.begin(), head.begin() + 32);
    out.flags = head[32];
    out.counter = static_cast<uint32_t>(head[33]) << 24 | static_cast<uint32_t>(head[34]) << 16 |
                  static_cast<uint32_t>(head[35]) << 8 | head[36];
    std::span<const uint8_t> rest = data.subspan(37);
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
    for (int shift = 24; shift >= 0; shift -= 8)
        raw.push_back(static_cast<uint8_t>(counter >> shift));
    if (credential_data)
        raw.insert(raw.end(), credential_data->raw.begin(), credential_data->raw.end());
    if (extensions) cbor::encode_to(*extensions, raw);
    return parse(raw);
}

std::string AuthenticatorData::to_string() const {
    char flag_text[8];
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
    bool seen[6] = {};
    for (const auto& [k, v] : decoded.as_map()) {
        int key = att_key(k);
        seen[key] = true;
        switch (key) {
        case 1: fmt = read_text(v, "fmt"); break;
        case 2: auth_data = AuthenticatorData::parse(read_bytes(v, "authData")); break;
        case 3: att_statement = read_map(v, "attStmt"); break;
        case 4: ep_att = read_bool(v, "epAtt"); break;
        case 5: large_blob_key = read_bytes(v, "largeBlobKey"); break;
        default: break;
        }
    }
    for (int key = 1; key <= 3; ++key)
        if (!seen[key]) fail(std::string("Attestation object is missing ") + ATT_TEXT_KEYS[key]);
    data = std::move(decoded);
}

AttestationObject AttestationObject::create(std::string fmt, const AuthenticatorData& auth_data,
                                            Value att_stmt) {
    return AttestationObject(
        args({Value(std::move(fmt)), Value(auth_data.raw), std::move(att_stmt)}));
}

AttestationObject AttestationObject::from_ctap1(std::span<const uint8_t> app_param,
                                                std::span<const uint8_t> key_handle,
                                                std::span<const uint8_t> public_key,
                                                std::span<const uint8_t> certificate,
                                                std::span<const uint8_t> signature) {
    auto auth = AuthenticatorData::create(
        app_param, AuthenticatorData::ATTESTED | AuthenticatorData::USER_PRESENT, 0,
        AttestedCredentialData::from_ctap1(key_handle, public_key));
    cbor::Map stmt{{Value("x5c"), Value(cbor::Array{Value(certificate)})},
                   {Value("sig"), Value(signature)}};
    return create("fido-u2f", auth, Value(std::move(stmt)));
}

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
    if (!has_auth_data) fail("Assertion response is missing authData");
    if (!has_signature) fail("Assertion response is missing signature");
    data = std::move(decoded);
}

AssertionResponse AssertionResponse::create(const Value& credential,
                                            const AuthenticatorData& auth_data,
                                            std::span<const uint8_t> signature, const Value& user,
                                            std::optional<uint64_t> n_creds) {
    return AssertionResponse(
        args({credential, Value(auth_data.raw), Value(signature), user, opt(n_creds)}));
}

AssertionResponse AssertionResponse::from_ctap1(std::span<const uint8_t> app_param,
                                                const Value& credential, uint8_t user_presence,
                                                uint32_t counter,
                                                std::span<const uint8_t> signature) {
    auto auth = AuthenticatorData::create(app_param,
                                          user_presence & AuthenticatorData::USER_PRESENT, counter);
    return create(credential, auth, signature);
}

void AssertionResponse::verify(std::span<const uint8_t> client_param,
                               const cose::CoseKey& public_key) const {
    public_key.verify(concat(auth_data.raw, client_param), signature);
}

std::string AssertionResponse::to_string() const {
    return "AssertionResponse(credential: " + opt_text(credential) +
           ", auth_data: " + auth_data.to_string() + ", signature: " + hexstr(signature) +
           ", user: " + opt_text(user) + ", number_of_credentials: " +
           (number_of_credentials ? std::to_string(*number_of_credentials) : "None") + ")";
}

// ---- Ctap2 ------------------------------------------------------------------------------

namespace {

/// Sends one command and checks status and canonical form; nullopt for a status-only answer.
std::optional<Answer> exchange(CtapDevice& device, bool strict, Ctap2::CMD cmd, const Value& data,
                               const Event* event, const KeepAliveCallback& on_keepalive) {
    Bytes request{static_cast<uint8_t>(cmd)};
    if (!data.is_undefined()) cbor::encode_to(data, request);
    Bytes answer = device.call(CTAPHID_CBOR, request, event, on_keepalive);
    if (answer.empty()) fail("Empty answer from authenticator");
    if (answer[0] != 0) throw CtapError(answer[0]);
    if (answer.size() == 1) return std::nullopt;
    Answer out{Bytes(answer.begin() + 1, answer.end()), {}};
    out.value = cbor::decode(out.body);
    if (strict) {
        Bytes expected = cbor::encode(out.value);
        if (expected != out.body)
            fail("Non-canonical CBOR from Authenticator.\nGot: " + to_hex(out.body) +
                 "\nExpected: " + to_hex(expected));
    }
    return out;
}

/// The credential management command: the final one when "credMgmt" is an option key,
/// else the preview one when "credentialMgmtPreview" is.
Ctap2::CMD credential_mgmt_command(const Info& info) {
    if (info.has_option("credMgmt")) return Ctap2::CMD::CREDENTIAL_MGMT;
    if (info.has_option("credentialMgmtPreview")) return Ctap2::CMD::CREDENTIAL_MGMT_PRE;
    fail("Credential Management not supported by this Authenticator");
}

/// The bio enrollment command: the final one when "bioEnroll" is an option key, else the
/// preview one when "userVerificationMgmtPreview" is.
Ctap2::CMD bio_enrollment_command(const Info& info) {
    if (info.has_option("bioEnroll")) return Ctap2::CMD::BIO_ENROLLMENT;
    if (info.has_option("userVerificationMgmtPreview")) return Ctap2::CMD::BIO_ENROLLMENT_PRE;
    fail("Authenticator does not support Bio Enroll");
}

Answer require_data(std::optional<Answer> answer) {
    if (!answer) fail("Authenticator returned no data");
    return std::move(*answer);
}

}  // namespace

Ctap2::Ctap2(CtapDevice& device, bool strict_cbor)
    : device_(require_cbor_capability(device)), strict_cbor_(strict_cbor), info_(get_info()) {}

std::optional<Value> Ctap2::send_cbor(CMD cmd, const Value& data, const Event* event,
                                      const KeepAliveCallback& on_keepalive) {
    auto answer = exchange(device_, strict_cbor_, cmd, data, event, on_keepalive);
    if (!answer) return std::nullopt;
    return std::move(answer->value);
}

/// True for a HID device whose INIT capabilities set NMSG: it answers MSG with an error.
static bool refuses_msg(CtapDevice& device) {
    auto* hid = dynamic_cast<hid::CtapHidDevice*>(&device);
    return hid && hid::supported(hid::CAPABILITY::NMSG, hid->capabilities());
}

Info Ctap2::get_info() {
    if (!refuses_msg(device_)) device_.call(CTAPHID_MSG, SELECT_FIDO);
    Answer a = require_data(exchange(device_, strict_cbor_, CMD::GET_INFO, {}, nullptr, {}));
    return Info(std::move(a.body), std::move(a.value));
}

void Ctap2::reset(const Event* event, const KeepAliveCallback& on_keepalive) {
    send_cbor(CMD::RESET, {}, event, on_keepalive);
}

std::optional<Value> Ctap2::client_pin(int pin_uv_protocol, int sub_cmd, const Value& key_agreement,
                                       const Value& pin_uv_param, const Value& new_pin_enc,
                                       const Value& pin_hash_enc, const Value& permissions,
                                       const Value& permissions_rpid, const Event* event,
                                       const KeepAliveCallback& on_keepalive) {
    // Keys 7 and 8 are not used by this command.
    return send_cbor(CMD::CLIENT_PIN,
                     args({pin_uv_protocol,
                           sub_cmd,
                           key_agreement,
                           pin_uv_param,
                           new_pin_enc,
                           pin_hash_enc,
                           {},
                           {},
                           permissions,
                           permissions_rpid}),
                     event, on_keepalive);
}

std::optional<Value> Ctap2::credential_mgmt(int sub_cmd, const Value& sub_cmd_params,
                                            const Value& pin_uv_protocol,
                                            const Value& pin_uv_param) {
    return send_cbor(credential_mgmt_command(info_),
                     args({sub_cmd, sub_cmd_params, pin_uv_protocol, pin_uv_param}));
}

std::optional<Value> Ctap2::bio_enrollment(const Value& modality, const Value& sub_cmd,
                                           const Value& sub_cmd_params,
                                           const Value& pin_uv_protocol, const Value& pin_uv_param,
                                           const Value& get_modality, const Event* event,
                                           const KeepAliveCallback& on_keepalive) {
    return send_cbor(
        bio_enrollment_command(info_),
        args({modality, sub_cmd, sub_cmd_params, pin_uv_protocol, pin_uv_param, get_modality}),
        event, on_keepalive);
}

AttestationObject Ctap2::make_credential(std::span<const uint8_t> client_data_hash, const Value& rp,
                                         const Value& user, const Value& key_params,
                                         const Value& exclude_list, const Value& extensions,
                                         const Value& options, const Value& pin_uv_param,
                                         const Value& pin_uv_protocol, const Event* event,
                                         const KeepAliveCallback& on_keepalive) {
    Value params = args({Value(client_data_hash), rp, user, key_params, exclude_list, extensions,
                         options, pin_uv_param, pin_uv_protocol});
    Answer a = require_data(
        exchange(device_, strict_cbor_, CMD::MAKE_CREDENTIAL, params, event, on_keepalive));
    return AttestationObject(std::move(a.value));
}

AssertionResponse Ctap2::get_assertion(std::string_view rp_id,
                                       std::span<const uint8_t> client_data_hash,
                                       const Value& allow_list, const Value& extensions,
                                       const Value& options, const Value& pin_uv_param,
                                       const Value& pin_uv_protocol, const Event* event,
                                       const KeepAliveCallback& on_keepalive) {
    Value params = args({Value(rp_id), Value(client_data_hash), allow_list, extensions, options,
                         pin_uv_param, pin_uv_protocol});
    Answer a = require_data(
        exchange(device_, strict_cbor_, CMD::GET_ASSERTION, params, event, on_keepalive));
    return AssertionResponse(std::move(a.value));
}

AssertionResponse Ctap2::get_next_assertion() {
    Answer a =
        require_data(exchange(device_, strict_cbor_, CMD::GET_NEXT_ASSERTION, {}, nullptr, {}));
    return AssertionResponse(std::move(a.value));
}

std::vector<AssertionResponse>
Ctap2::get_assertions(std::string_view rp_id, std::span<const uint8_t> client_data_hash,
                      const Value& allow_list, const Value& extensions, const Value& options,
                      const Value& pin_uv_param, const Value& pin_uv_protocol, const Event* event,
                      const KeepAliveCallback& on_keepalive) {
    std::vector<AssertionResponse> out;
    out.push_back(get_assertion(rp_id, client_data_hash, allow_list, extensions, options,
                                pin_uv_param, pin_uv_protocol, event, on_keepalive));
    // No reservation from the announced count: it comes from the authenticator.
    uint64_t count = out.front().number_of_credentials.value_or(1);
    for (uint64_t i = 1; i < count; ++i) out.push_back(get_next_assertion());
    return out;
}

void Ctap2::selection(const Event* event, const KeepAliveCallback& on_keepalive) {
    send_cbor(CMD::SELECTION, {}, event, on_keepalive);
}

std::optional<Value> Ctap2::large_blobs(uint64_t offset, const Value& get, const Value& set,
                                        const Value& length, const Value& pin_uv_param,
                                        const Value& pin_uv_protocol) {
    return send_cbor(CMD::LARGE_BLOBS,
                     args({get, set, offset, length, pin_uv_param, pin_uv_protocol}));
}

std::optional<Value> Ctap2::config(int sub_cmd, const Value& sub_cmd_params,
                                   const Value& pin_uv_protocol, const Value& pin_uv_param) {
    return send_cbor(CMD::CONFIG, args({sub_cmd, sub_cmd_params, pin_uv_protocol, pin_uv_param}));
}

}  // namespace qzfido2::ctap2
