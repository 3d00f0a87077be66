// PSKC container reading (see pskc.hpp): libxml2's streaming reader, one key package
// expanded at a time, and OpenSSL EVP for AES-CBC, HMAC and PBKDF2.
#include "pskc.hpp"

#include <libxml/xmlreader.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

namespace qzauthng {
namespace {

constexpr const char* PSKC_NS = "urn:ietf:params:xml:ns:keyprov:pskc";

// ---------------------------------------------------------------- XML helpers

/// Local name of an element ("" for other nodes).
std::string_view local_name(const xmlNode* n) {
    return n && n->type == XML_ELEMENT_NODE && n->name ? reinterpret_cast<const char*>(n->name)
                                                       : "";
}

/// The first child element of `n` with local name `name` (any namespace), or null.
const xmlNode* child(const xmlNode* n, std::string_view name) {
    if (!n) return nullptr;
    for (const xmlNode* c = n->children; c; c = c->next)
        if (local_name(c) == name) return c;
    return nullptr;
}

/// Follows a path of local names from `n`.
const xmlNode* path(const xmlNode* n, std::initializer_list<std::string_view> names) {
    for (auto name : names) n = child(n, name);
    return n;
}

/// The text content of `n`, without surrounding blanks.
std::string text(const xmlNode* n) {
    std::string out;
    if (!n) return out;
    for (const xmlNode* c = n->children; c; c = c->next)
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
            out += reinterpret_cast<const char*>(c->content);
    auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
    while (!out.empty() && blank(out.back())) out.pop_back();
    std::size_t i = 0;
    while (i < out.size() && blank(out[i])) ++i;
    return out.substr(i);
}

/// The attribute `name` (no namespace) of `n`, "" when absent.
std::string attr(const xmlNode* n, const char* name) {
    if (!n) return {};
    xmlChar* v = xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(name));
    if (!v) return {};
    std::string out(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return out;
}

/// The part of an algorithm URI after its last '#' or ':' ("aes128-cbc", "hotp"), lower-cased.
std::string uri_tail(const std::string& uri) {
    auto pos = uri.find_last_of("#:");
    std::string t = pos == std::string::npos ? uri : uri.substr(pos + 1);
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    return t;
}

/// A decimal unsigned 32-bit number; false for anything else.
bool to_u32(const std::string& s, std::uint32_t& v) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
}

// ---------------------------------------------------------------- crypto helpers

/// AES key size of an xmlenc EncryptionMethod URI; 0 when not AES-CBC; -1 for RSA transport.
int cipher_key_bytes(const std::string& uri) {
    std::string t = uri_tail(uri);
    if (t == "aes128-cbc") return 16;
    if (t == "aes192-cbc") return 24;
    if (t == "aes256-cbc") return 32;
    if (t.rfind("rsa-", 0) == 0) return -1;
    return 0;
}

/// OpenSSL digest name of an HMAC URI ("" when not supported).
std::string hmac_digest(const std::string& uri) {
    std::string t = uri_tail(uri);
    if (t == "hmac-sha1") return "SHA1";
    if (t == "hmac-sha224") return "SHA224";
    if (t == "hmac-sha256") return "SHA256";
    if (t == "hmac-sha384") return "SHA384";
    if (t == "hmac-sha512") return "SHA512";
    return {};
}

/// Reads an EncryptedValue-like element (EncryptionMethod + CipherData/CipherValue).
int read_encrypted(const xmlNode* n, DataValue& v) {
    v.present = v.encrypted = true;
    v.key_bytes = cipher_key_bytes(attr(child(n, "EncryptionMethod"), "Algorithm"));
    if (v.key_bytes < 0) return ERR_UNSUPPORTED;
    if (v.key_bytes == 0) return ERR_UNSUPPORTED;
    if (!base64_decode(text(path(n, {"CipherData", "CipherValue"})), v.cipher)) return ERR_XML;
    return OK;
}

/// Reads one data element (Secret, TimeInterval, ...): PlainValue or EncryptedValue + ValueMAC.
int read_value(const xmlNode* n, DataValue& v) {
    if (!n) return OK;
    v.present = true;
    if (const xmlNode* p = child(n, "PlainValue")) {
        v.plain = text(p);
        return OK;
    }
    const xmlNode* e = child(n, "EncryptedValue");
    if (!e) return ERR_RECORD;
    int rc = read_encrypted(e, v);
    if (rc != OK) return rc;
    if (const xmlNode* m = child(n, "ValueMAC"))
        if (!base64_decode(text(m), v.mac)) return ERR_XML;
    return OK;
}

/// HMAC of `data` with `key`, compared in constant time with `mac`.
bool mac_matches(const std::string& digest, const Bytes& key, const Bytes& data, const Bytes& mac) {
    const EVP_MD* md = EVP_get_digestbyname(digest.c_str());
    if (!md || key.empty() || mac.size() != static_cast<std::size_t>(EVP_MD_get_size(md)))
        return false;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int out_len = 0;
    if (!HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out,
              &out_len))
        return false;
    bool same = out_len == mac.size() && CRYPTO_memcmp(out, mac.data(), out_len) == 0;
    OPENSSL_cleanse(out, sizeof out);
    return same;
}

// ---------------------------------------------------------------- container parts

/// What the EncryptionKey element asks for.
struct KeyInfo {
    bool present = false;          ///< an EncryptionKey element exists
    bool derived = false;          ///< PBKDF2 from the password
    Bytes salt;                    ///< PBKDF2 salt
    std::uint32_t iterations = 0;  ///< PBKDF2 iteration count
    std::uint32_t key_length = 0;  ///< PBKDF2 key length (bytes)
    std::string prf = "SHA1";      ///< PBKDF2 PRF digest
};

/// Reads EncryptionKey (RFC 6030 §6.1 pre-shared key, §6.2 PBKDF2; §6.3 is refused).
int read_encryption_key(const xmlNode* n, KeyInfo& k) {
    k.present = true;
    if (child(n, "X509Data")) return ERR_UNSUPPORTED;  // asymmetric key transport
    const xmlNode* d = child(n, "DerivedKey");
    if (!d) return OK;  // pre-shared key (KeyName or nothing)
    const xmlNode* m = child(d, "KeyDerivationMethod");
    if (uri_tail(attr(m, "Algorithm")) != "pbkdf2") return ERR_UNSUPPORTED;
    const xmlNode* p = child(m, "PBKDF2-params");
    if (!p) return ERR_XML;
    k.derived = true;
    if (!base64_decode(text(path(p, {"Salt", "Specified"})), k.salt) || k.salt.empty() ||
        k.salt.size() > MAX_PBKDF2_SALT)
        return ERR_XML;
    if (!to_u32(text(child(p, "IterationCount")), k.iterations) || k.iterations == 0 ||
        k.iterations > MAX_PBKDF2_ITERATIONS)
        return ERR_UNSUPPORTED;
    if (!to_u32(text(child(p, "KeyLength")), k.key_length) ||
        (k.key_length != 16 && k.key_length != 24 && k.key_length != 32))
        return ERR_UNSUPPORTED;
    if (const xmlNode* prf = child(p, "PRF")) {
        k.prf = hmac_digest(attr(prf, "Algorithm"));
        if (k.prf.empty()) return ERR_UNSUPPORTED;
    }
    return OK;
}

/// Reads one KeyPackage into a record (a fault of the package makes only that record fail).
int read_key_package(const xmlNode* n, KeyRecord& r) {
    r.serial = text(path(n, {"DeviceInfo", "SerialNo"}));
    if (r.serial.size() > MAX_TOKENSN_LEN || r.serial.find('\0') != std::string::npos)
        r.ok = false;  // never cut: the record fails
    const xmlNode* key = child(n, "Key");
    if (!key) {
        r.ok = false;
        return OK;
    }
    std::string algo = uri_tail(attr(key, "Algorithm"));
    r.token_type = algo == "hotp" ? 0 : algo == "totp" ? 1 : 99;
    const xmlNode* params = child(key, "AlgorithmParameters");
    std::string suite = text(child(params, "Suite"));
    std::string s;
    for (char c : suite)
        if (c != '-') s += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (s.rfind("HMAC", 0) == 0) s = s.substr(4);
    r.algid = s.empty() || s == "SHA1" ? 0 : s == "SHA256" ? 1 : 99;
    if (const xmlNode* fmt = child(params, "ResponseFormat")) {
        if (!to_u32(attr(fmt, "Length"), r.digits) || r.digits == 0 || r.digits > 10) r.ok = false;
    }
    const xmlNode* data = child(key, "Data");
    int rc = read_value(child(data, "Secret"), r.secret);
    if (rc == ERR_UNSUPPORTED) return rc;  // key transport the whole container depends on
    if (rc != OK || !r.secret.present) r.ok = false;
    r.interval = r.token_type == 1 ? 30 : 0;
    if (const xmlNode* ti = child(data, "TimeInterval")) {
        DataValue v;
        if (read_value(ti, v) != OK || v.encrypted || !to_u32(v.plain, r.interval)) r.ok = false;
    }
    return OK;
}

/// The container's parts as the streaming pass collects them.
struct Parts {
    KeyInfo key;              ///< EncryptionKey
    bool has_mac = false;     ///< MACMethod present
    std::string mac_uri;      ///< MACMethod Algorithm
    DataValue mac_key;        ///< MACMethod/MACKey (encrypted)
    bool mac_key_ok = false;  ///< MACKey present and readable
};

/// Handles one element directly below KeyContainer.
int read_top(const xmlNode* n, Parts& parts, Container& out) {
    std::string_view name = local_name(n);
    if (name == "EncryptionKey") return read_encryption_key(n, parts.key);
    if (name == "MACMethod") {
        parts.has_mac = true;
        parts.mac_uri = attr(n, "Algorithm");
        if (const xmlNode* k = child(n, "MACKey")) {
            int rc = read_encrypted(k, parts.mac_key);
            if (rc != OK) return rc;
            parts.mac_key_ok = true;
        }
        return OK;
    }
    if (name == "KeyPackage") {
        out.records.emplace_back();
        return read_key_package(n, out.records.back());
    }
    return OK;  // Signature (not checked), extensions
}

/// Swallows parser messages: they quote document lines, which may hold secrets.
void quiet(void*, xmlErrorPtr) {}

/// The streaming pass over the document.
int read_document(const char* xml, std::size_t len, Parts& parts, Container& out) {
    if (len > MAX_SEED_FILE || len > static_cast<std::size_t>(INT32_MAX)) return ERR_FILE;
    std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)> reader(
        xmlReaderForMemory(xml, static_cast<int>(len), nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        &xmlFreeTextReader);
    if (!reader) return ERR_XML;
    xmlTextReaderSetStructuredErrorHandler(reader.get(), quiet, nullptr);
    bool root_seen = false;
    int ret = xmlTextReaderRead(reader.get());
    while (ret == 1) {
        int type = xmlTextReaderNodeType(reader.get());
        // No DTD at all (so no entity is declared or expanded), no network access.
        if (type == XML_READER_TYPE_DOCUMENT_TYPE || type == XML_READER_TYPE_ENTITY_REFERENCE)
            return ERR_XML;
        if (type == XML_READER_TYPE_ELEMENT && xmlTextReaderDepth(reader.get()) == 0) {
            const xmlChar* ns = xmlTextReaderConstNamespaceUri(reader.get());
            const xmlChar* ln = xmlTextReaderConstLocalName(reader.get());
            if (root_seen || !ns || !ln ||
                std::strcmp(reinterpret_cast<const char*>(ns), PSKC_NS) ||
                std::strcmp(reinterpret_cast<const char*>(ln), "KeyContainer"))
                return ERR_XML;
            root_seen = true;
        } else if (type == XML_READER_TYPE_ELEMENT && xmlTextReaderDepth(reader.get()) == 1) {
            const xmlNode* n = xmlTextReaderExpand(reader.get());
            if (!n) return ERR_XML;
            int rc = read_top(n, parts, out);
            if (rc != OK) return rc;
            ret = xmlTextReaderNext(reader.get());
            continue;
        }
        ret = xmlTextReaderRead(reader.get());
    }
    return ret == 0 && root_seen ? OK : ERR_XML;
}

/// The key that opens the container: the raw pre-shared key or PBKDF2 of the password.
int container_key(const Parts& parts, const Bytes* psk, const char* password, SecretBytes& key) {
    if (parts.key.derived) {
        if (!password) return ERR_KEY;
        key.bytes.assign(parts.key.key_length, 0);
        const EVP_MD* md = EVP_get_digestbyname(parts.key.prf.c_str());
        if (!md || PKCS5_PBKDF2_HMAC(password, static_cast<int>(std::strlen(password)),
                                     parts.key.salt.data(), static_cast<int>(parts.key.salt.size()),
                                     static_cast<int>(parts.key.iterations), md,
                                     static_cast<int>(key.bytes.size()), key.bytes.data()) != 1)
            return ERR_KEY;
        return OK;
    }
    if (!psk) return ERR_KEY;
    key.bytes = *psk;
    return OK;
}

/// Checks the key on the container: the MAC key decrypts with valid padding and the first
/// encrypted value's MAC verifies with it.
int open_container(const Parts& parts, const Bytes* psk, const char* password, Container& out) {
    const DataValue* first = nullptr;
    for (const auto& r : out.records)
        if (r.secret.encrypted) {
            first = &r.secret;
            break;
        }
    if (!first) return OK;  // nothing encrypted: no key needed
    // CBC without integrity needs the MAC (RFC 6030 §6.1.1).
    if (!parts.has_mac || !parts.mac_key_ok) return ERR_UNSUPPORTED;
    out.mac_digest = hmac_digest(parts.mac_uri);
    if (out.mac_digest.empty()) return ERR_UNSUPPORTED;
    int rc = container_key(parts, psk, password, out.enc_key);
    if (rc != OK) return rc;
    if (out.enc_key.bytes.size() != static_cast<std::size_t>(parts.mac_key.key_bytes))
        return ERR_KEY;
    if (!aes_cbc_decrypt(out.enc_key.bytes, parts.mac_key.cipher, out.mac_key) ||
        out.mac_key.bytes.empty())
        return ERR_KEY;
    if (!mac_matches(out.mac_digest, out.mac_key.bytes, first->cipher, first->mac)) return ERR_KEY;
    return OK;
}

}  // namespace

void SecretBytes::clear() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

bool base64_decode(const std::string& text, Bytes& out) {
    out.clear();
    std::uint32_t acc = 0;
    int bits = 0, pad = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=') {
            ++pad;
            continue;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        else
            return false;
        if (pad) return false;  // data after padding
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // Leftover bits must be zero padding of a well-formed quantum.
    return pad <= 2 && bits < 6 && acc == 0 && (bits == 0 ? pad == 0 : bits / 2 == pad);
}

bool aes_cbc_decrypt(const Bytes& key, const Bytes& iv_and_ct, SecretBytes& plain) {
    plain.clear();
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                               : key.size() == 24 ? EVP_aes_192_cbc()
                               : key.size() == 32 ? EVP_aes_256_cbc()
                                                  : nullptr;
    if (!cipher || iv_and_ct.size() < 32 || iv_and_ct.size() % 16) return false;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    const std::size_t ct_len = iv_and_ct.size() - 16;
    plain.bytes.assign(ct_len, 0);
    int n1 = 0, n2 = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv_and_ct.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.bytes.data(), &n1, iv_and_ct.data() + 16,
                          static_cast<int>(ct_len)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.bytes.data() + n1, &n2) != 1 ||
        static_cast<std::size_t>(n1 + n2) != ct_len) {
        plain.clear();
        return false;
    }
    const std::uint8_t pad = plain.bytes.back();
    if (pad == 0 || pad > 16) {
        plain.clear();
        return false;
    }
    OPENSSL_cleanse(plain.bytes.data() + ct_len - pad, pad);
    plain.bytes.resize(ct_len - pad);
    return true;
}

int parse_container(const char* xml, std::size_t len, const Bytes* psk, const char* password,
                    Container& out) {
    Parts parts;
    int rc = read_document(xml, len, parts, out);
    if (rc == OK) rc = open_container(parts, psk, password, out);
    if (rc != OK) {
        out.records.clear();
        out.mac_key.clear();
        out.enc_key.clear();
    }
    return rc;
}

int decode_secret(const Container& c, const KeyRecord& rec, std::uint8_t (&key)[MAX_TOKENKEY_SIZE],
                  std::uint32_t& key_len) {
    if (!rec.ok || !rec.secret.present) return ERR_RECORD;
    SecretBytes plain;
    if (rec.secret.encrypted) {
        if (c.mac_key.bytes.empty() ||
            !mac_matches(c.mac_digest, c.mac_key.bytes, rec.secret.cipher, rec.secret.mac) ||
            static_cast<std::size_t>(rec.secret.key_bytes) != c.enc_key.bytes.size() ||
            !aes_cbc_decrypt(c.enc_key.bytes, rec.secret.cipher, plain))
            return ERR_RECORD;
    } else if (!base64_decode(rec.secret.plain, plain.bytes)) {
        plain.clear();
        return ERR_RECORD;
    }
    if (plain.bytes.empty() || plain.bytes.size() > MAX_TOKENKEY_SIZE) return ERR_RECORD;
    std::memcpy(key, plain.bytes.data(), plain.bytes.size());
    key_len = static_cast<std::uint32_t>(plain.bytes.size());
    return OK;
}

}  // namespace qzauthng
