// PSKC container reading (see pskc.hpp): libxml2's streaming reader, one key package
// expanded at a time, and OpenSSL EVP for AES-CBC, HMAC and PBKDF2.
#include "pskc.hpp"

#include <libxml/xmlreader.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "utils/platform/openssl_ptr.hpp"

namespace qzauthng {
namespace {

constexpr const char* PSKC_NS = "urn:ietf:params:xml:ns:keyprov:pskc";

// ---------------------------------------------------------------- XML helpers

/// One element of a container part, copied out of the streaming reader (names without
/// namespace prefixes; only attributes without a namespace are kept).
struct Element {
    std::string name;                                        ///< local name
    std::vector<std::pair<std::string, std::string>> attrs;  ///< (name, value)
    std::string text;                                        ///< its own text and CDATA
    std::vector<std::unique_ptr<Element>> children;          ///< child elements in order
};

/// Local name of `n` ("" for null).
std::string_view local_name(const Element* n) { return n ? std::string_view(n->name) : ""; }

/// The first child element of `n` with local name `name` (any namespace), or null.
const Element* child(const Element* n, std::string_view name) {
    if (!n) return nullptr;
    for (const auto& c : n->children)
        if (c->name == name) return c.get();
    return nullptr;
}

/// Follows a path of local names from `n`.
const Element* path(const Element* n, std::initializer_list<std::string_view> names) {
    for (auto name : names) n = child(n, name);
    return n;
}

/// The text content of `n`, without surrounding blanks.
std::string text(const Element* n) {
    if (!n) return {};
    const std::string& t = n->text;
    auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
    std::size_t b = 0, e = t.size();
    while (b < e && blank(t[b])) ++b;
    while (e > b && blank(t[e - 1])) --e;
    return t.substr(b, e - b);
}

/// The attribute `name` (no namespace) of `n`, "" when absent.
std::string attr(const Element* n, const char* name) {
    if (!n) return {};
    for (const auto& [k, v] : n->attrs)
        if (k == name) return v;
    return {};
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
int read_encrypted(const Element* n, DataValue& v) {
    v.present = v.encrypted = true;
    v.key_bytes = cipher_key_bytes(attr(child(n, "EncryptionMethod"), "Algorithm"));
    if (v.key_bytes < 0) return ERR_UNSUPPORTED;
    if (v.key_bytes == 0) return ERR_UNSUPPORTED;
    if (!base64_decode(text(path(n, {"CipherData", "CipherValue"})), v.cipher)) return ERR_XML;
    return OK;
}

/// Reads one data element (Secret, TimeInterval, ...): PlainValue or EncryptedValue + ValueMAC.
int read_value(const Element* n, DataValue& v) {
    if (!n) return OK;
    v.present = true;
    if (const Element* p = child(n, "PlainValue")) {
        v.plain = text(p);
        return OK;
    }
    const Element* e = child(n, "EncryptedValue");
    if (!e) return ERR_RECORD;
    int rc = read_encrypted(e, v);
    if (rc != OK) return rc;
    if (const Element* m = child(n, "ValueMAC"))
        if (!base64_decode(text(m), v.mac)) return ERR_XML;
    return OK;
}

/// HMAC of `data` with `key`, compared in constant time with `mac`.
bool mac_matches(const std::string& digest, std::span<const std::uint8_t> key,
                 std::span<const std::uint8_t> data, std::span<const std::uint8_t> mac) {
    const EVP_MD* md = EVP_get_digestbyname(digest.c_str());
    if (!md || key.empty() || mac.size() != static_cast<std::size_t>(EVP_MD_get_size(md)))
        return false;
    SecretBytes out(EVP_MAX_MD_SIZE);
    unsigned int out_len = 0;
    if (!HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
              &out_len))
        return false;
    return out_len == mac.size() && CRYPTO_memcmp(out.data(), mac.data(), out_len) == 0;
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
int read_encryption_key(const Element* n, KeyInfo& k) {
    k.present = true;
    if (child(n, "X509Data")) return ERR_UNSUPPORTED;  // asymmetric key transport
    const Element* d = child(n, "DerivedKey");
    if (!d) return OK;  // pre-shared key (KeyName or nothing)
    const Element* m = child(d, "KeyDerivationMethod");
    if (uri_tail(attr(m, "Algorithm")) != "pbkdf2") return ERR_UNSUPPORTED;
    const Element* p = child(m, "PBKDF2-params");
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
    // An empty <PRF/> (RFC 6030 Figure 7) names no algorithm: the default, HMAC-SHA1, as
    // when the element is absent (RFC 8018 A.2).
    if (const std::string prf = attr(child(p, "PRF"), "Algorithm"); !prf.empty()) {
        k.prf = hmac_digest(prf);
        if (k.prf.empty()) return ERR_UNSUPPORTED;
    }
    return OK;
}

/// One key package as read, before it is stored compactly (store_package).
struct Package {
    bool ok = true;                 ///< false: read_pskc_rec fails for this record
    std::string serial;             ///< DeviceInfo/SerialNo
    std::uint32_t token_type = 99;  ///< 0 HOTP, 1 TOTP, 99 any other algorithm
    std::uint32_t algid = 0;        ///< 0 SHA1, 1 SHA256, 99 any other suite
    std::uint32_t digits = 6;       ///< ResponseFormat Length
    std::uint32_t interval = 0;     ///< TimeInterval (TOTP default 30)
    DataValue secret;               ///< Data/Secret
    /// Encrypted integer data (Counter, Time, TimeInterval, TimeDrift) waiting for the
    /// container key.
    std::vector<std::pair<std::string, DataValue>> integers;
};

/// Reads one KeyPackage (a fault of the package makes only that record fail).
int read_key_package(const Element* n, Package& r) {
    r.serial = text(path(n, {"DeviceInfo", "SerialNo"}));
    if (r.serial.size() > MAX_TOKENSN_LEN || r.serial.find('\0') != std::string::npos)
        r.ok = false;  // never cut: the record fails
    const Element* key = child(n, "Key");
    if (!key) {
        r.ok = false;
        return OK;
    }
    std::string algo = uri_tail(attr(key, "Algorithm"));
    r.token_type = algo == "hotp" ? 0 : algo == "totp" ? 1 : 99;
    const Element* params = child(key, "AlgorithmParameters");
    std::string suite = text(child(params, "Suite"));
    std::string s;
    for (char c : suite)
        if (c != '-') s += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (s.rfind("HMAC", 0) == 0) s = s.substr(4);
    r.algid = s.empty() || s == "SHA1" ? 0 : s == "SHA256" ? 1 : 99;
    if (const Element* fmt = child(params, "ResponseFormat")) {
        if (!to_u32(attr(fmt, "Length"), r.digits) || r.digits == 0 || r.digits > 10) r.ok = false;
    }
    const Element* data = child(key, "Data");
    int rc = read_value(child(data, "Secret"), r.secret);
    if (rc == ERR_UNSUPPORTED) return rc;  // key transport the whole container depends on
    if (rc != OK || !r.secret.present) r.ok = false;
    r.interval = r.token_type == 1 ? 30 : 0;
    // The integer data (RFC 6030 §4.3.3): a plain TimeInterval is read here; encrypted ones
    // are decrypted and checked once the container is open (open_integers).
    for (const char* name : {"Counter", "Time", "TimeInterval", "TimeDrift"}) {
        const Element* e = child(data, name);
        if (!e) continue;
        DataValue v;
        if (read_value(e, v) != OK)
            r.ok = false;
        else if (v.encrypted)
            r.integers.emplace_back(name, std::move(v));
        else if (std::string_view(name) == "TimeInterval" && !to_u32(v.plain, r.interval))
            r.ok = false;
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
    /// Encrypted integers of the records (record index, whether it is the TimeInterval,
    /// where its bytes lie), decrypted once the container is open (open_integers).
    struct Integer {
        std::size_t record;  ///< index in Container::records
        bool interval;       ///< TimeInterval (else Counter, Time or TimeDrift)
        CipherRef value;     ///< its ciphertext and MAC in Container::bytes
    };
    std::vector<Integer> integers;  ///< in file order
};

/// Appends an encrypted value to the container's byte arena.
CipherRef store_cipher(const DataValue& v, Container& out) {
    CipherRef ref;
    ref.offset = static_cast<std::uint32_t>(out.bytes.size());
    ref.length = static_cast<std::uint32_t>(v.cipher.size());
    ref.mac_length = static_cast<std::uint32_t>(v.mac.size());
    ref.key_bytes = static_cast<std::uint8_t>(v.key_bytes);
    out.bytes.insert(out.bytes.end(), v.cipher.begin(), v.cipher.end());
    out.bytes.insert(out.bytes.end(), v.mac.begin(), v.mac.end());
    return ref;
}

/// Stores a package read as one compact record: the serial in the record, a plain secret
/// decoded into the secret arena (a bad one fails its record), ciphertexts and MACs in the
/// byte arena.
void store_package(Package& p, Parts& parts, Container& out) {
    KeyRecord& r = out.records.emplace_back();
    r.ok = p.ok && p.serial.size() <= MAX_TOKENSN_LEN;
    r.serial_length =
        static_cast<std::uint8_t>(std::min<std::size_t>(p.serial.size(), MAX_TOKENSN_LEN));
    std::memcpy(r.serial_text, p.serial.data(), r.serial_length);
    // Out-of-range values only occur in records that fail.
    r.token_type = static_cast<std::uint8_t>(p.token_type);
    r.algid = static_cast<std::uint8_t>(p.algid);
    r.digits = static_cast<std::uint8_t>(std::min<std::uint32_t>(p.digits, 255));
    r.interval = p.interval;
    r.has_secret = p.secret.present;
    r.encrypted = p.secret.encrypted;
    if (p.secret.encrypted) {
        r.secret = store_cipher(p.secret, out);
    } else if (p.secret.present) {
        SecretBytes plain;
        if (!base64_decode(p.secret.plain, plain)) r.ok = false;
        r.secret.offset = static_cast<std::uint32_t>(out.secrets.size());
        r.secret.length = static_cast<std::uint32_t>(plain.size());
        out.secrets.insert(out.secrets.end(), plain.begin(), plain.end());
    }
    qorvan::wipe(p.secret.plain.data(), p.secret.plain.size());
    for (const auto& [name, value] : p.integers)
        parts.integers.push_back(
            {out.records.size() - 1, name == "TimeInterval", store_cipher(value, out)});
}

/// Handles one element directly below KeyContainer (EncryptionKey, MACMethod, KeyPackage).
int read_top(const Element* n, Parts& parts, Container& out) {
    std::string_view name = local_name(n);
    if (name == "EncryptionKey") return read_encryption_key(n, parts.key);
    if (name == "MACMethod") {
        parts.has_mac = true;
        parts.mac_uri = attr(n, "Algorithm");
        if (const Element* k = child(n, "MACKey")) {
            int rc = read_encrypted(k, parts.mac_key);
            if (rc != OK) return rc;
            parts.mac_key_ok = true;
        }
        return OK;
    }
    Package p;
    const int rc = read_key_package(n, p);
    if (rc == OK) store_package(p, parts, out);
    return rc;
}

/// Swallows parser messages: they quote document lines, which may hold secrets.
void quiet(void*, xmlErrorPtr) {}

using Reader = std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)>;

/// No DTD at all (so no entity is declared or expanded).
bool forbidden(int type) {
    return type == XML_READER_TYPE_DOCUMENT_TYPE || type == XML_READER_TYPE_ENTITY_REFERENCE;
}

/// Fills `e` with the name and the namespace-less attributes of the reader's element.
void start_element(xmlTextReader* r, Element& e, std::size_t& bytes) {
    const xmlChar* ln = xmlTextReaderConstLocalName(r);
    e.name = ln ? reinterpret_cast<const char*>(ln) : "";
    bytes += e.name.size();
    if (xmlTextReaderHasAttributes(r) != 1) return;
    while (xmlTextReaderMoveToNextAttribute(r) == 1) {
        if (xmlTextReaderConstNamespaceUri(r)) continue;  // prefixed names and xmlns
        const xmlChar* an = xmlTextReaderConstLocalName(r);
        const xmlChar* av = xmlTextReaderConstValue(r);
        e.attrs.emplace_back(an ? reinterpret_cast<const char*>(an) : "",
                             av ? reinterpret_cast<const char*>(av) : "");
        bytes += e.attrs.back().first.size() + e.attrs.back().second.size();
    }
    xmlTextReaderMoveToElement(r);
}

/// Copies the element the reader stands on (at `depth`) and its subtree into `root`,
/// reading node by node so that the reader frees what it has passed. Past MAX_PART_ELEMENTS
/// elements or MAX_PART_BYTES of names, attributes and text, nothing more is kept and the
/// rest of the subtree is only read through; `overflow` tells. Leaves the reader on the
/// subtree's last node. Returns OK, or ERR_XML for a fault of the document.
int copy_subtree(xmlTextReader* r, int depth, Element& root, bool& overflow) {
    std::size_t elements = 1, bytes = 0;
    overflow = false;
    start_element(r, root, bytes);
    if (xmlTextReaderIsEmptyElement(r) == 1) return OK;
    std::vector<Element*> open{&root};  // open[i]: the element at depth + i
    int ret;
    while ((ret = xmlTextReaderRead(r)) == 1) {
        const int type = xmlTextReaderNodeType(r);
        const int d = xmlTextReaderDepth(r);
        if (forbidden(type) || d < depth) return ERR_XML;
        if (type == XML_READER_TYPE_END_ELEMENT && d == depth) return OK;
        if (overflow) continue;
        const std::size_t level = static_cast<std::size_t>(d - depth);
        if (level == 0 || level > open.size()) return ERR_XML;
        Element* parent = open[level - 1];
        if (type == XML_READER_TYPE_ELEMENT) {
            open.resize(level);
            parent->children.push_back(std::make_unique<Element>());
            Element* e = parent->children.back().get();
            start_element(r, *e, bytes);
            if (xmlTextReaderIsEmptyElement(r) != 1) open.push_back(e);
            ++elements;
        } else if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA) {
            const xmlChar* v = xmlTextReaderConstValue(r);
            if (v) {
                const std::size_t n = std::strlen(reinterpret_cast<const char*>(v));
                parent->text.append(reinterpret_cast<const char*>(v), n);
                bytes += n;
            }
        }
        if (elements > MAX_PART_ELEMENTS || bytes > MAX_PART_BYTES) {
            overflow = true;
            root.children.clear();  // give the memory back now
            root.text.clear();
        }
    }
    return ERR_XML;  // the document ended (or broke) inside the element
}

/// Options of every reader: no network, no messages.
constexpr int READER_OPTIONS = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

/// The streaming pass over the document: each element below the root is read on its own,
/// the three kinds the container needs copied out (bounded), the others skipped unread.
int read_document(Reader reader, Parts& parts, Container& out) {
    if (!reader) return ERR_XML;
    xmlTextReaderSetStructuredErrorHandler(reader.get(), quiet, nullptr);
    xmlTextReader* r = reader.get();
    bool root_seen = false;
    int ret = xmlTextReaderRead(r);
    while (ret == 1) {
        const int type = xmlTextReaderNodeType(r);
        if (forbidden(type)) return ERR_XML;
        if (type == XML_READER_TYPE_ELEMENT && xmlTextReaderDepth(r) == 0) {
            const xmlChar* ns = xmlTextReaderConstNamespaceUri(r);
            const xmlChar* ln = xmlTextReaderConstLocalName(r);
            if (root_seen || !ns || !ln ||
                std::strcmp(reinterpret_cast<const char*>(ns), PSKC_NS) ||
                std::strcmp(reinterpret_cast<const char*>(ln), "KeyContainer"))
                return ERR_XML;
            root_seen = true;
        } else if (type == XML_READER_TYPE_ELEMENT && xmlTextReaderDepth(r) == 1) {
            const xmlChar* ln = xmlTextReaderConstLocalName(r);
            const std::string_view name = ln ? reinterpret_cast<const char*>(ln) : "";
            if (name != "EncryptionKey" && name != "MACMethod" && name != "KeyPackage") {
                ret = xmlTextReaderNext(r);  // Signature (not checked), extensions
                continue;
            }
            Element part;
            bool overflow = false;
            int rc = copy_subtree(r, 1, part, overflow);
            if (rc != OK) return rc;
            if (overflow && name != "KeyPackage") return ERR_XML;
            if (overflow) {
                out.records.emplace_back().ok = false;  // that record only
            } else if ((rc = read_top(&part, parts, out)) != OK) {
                return rc;
            }
        }
        ret = xmlTextReaderRead(r);
    }
    return ret == 0 && root_seen ? OK : ERR_XML;
}

/// The key that opens the container: the raw pre-shared key or PBKDF2 of the password.
int container_key(const Parts& parts, const SecretBytes* psk, const char* password,
                  SecretBytes& key) {
    if (parts.key.derived) {
        if (!password) return ERR_KEY;
        key.assign(parts.key.key_length, 0);
        const EVP_MD* md = EVP_get_digestbyname(parts.key.prf.c_str());
        if (!md || PKCS5_PBKDF2_HMAC(password, static_cast<int>(std::strlen(password)),
                                     parts.key.salt.data(), static_cast<int>(parts.key.salt.size()),
                                     static_cast<int>(parts.key.iterations), md,
                                     static_cast<int>(key.size()), key.data()) != 1)
            return ERR_KEY;
        return OK;
    }
    if (!psk) return ERR_KEY;
    key = *psk;
    return OK;
}

/// The first encrypted value of the container: a secret, else an integer.
const CipherRef* first_encrypted(const Parts& parts, const Container& c) {
    for (const auto& r : c.records)
        if (r.encrypted) return &r.secret;
    return parts.integers.empty() ? nullptr : &parts.integers.front().value;
}

/// The IV||ciphertext of `v`.
std::span<const std::uint8_t> cipher_of(const Container& c, const CipherRef& v) {
    return std::span<const std::uint8_t>(c.bytes).subspan(v.offset, v.length);
}

/// The ValueMAC of `v` (empty when absent).
std::span<const std::uint8_t> mac_of(const Container& c, const CipherRef& v) {
    return std::span<const std::uint8_t>(c.bytes).subspan(v.offset + v.length, v.mac_length);
}

/// Checks the key on the container: the MAC key decrypts with valid padding and the first
/// encrypted value's MAC verifies with it.
int open_container(const Parts& parts, const SecretBytes* psk, const char* password,
                   Container& out) {
    const CipherRef* first = first_encrypted(parts, out);
    if (!first) return OK;  // nothing encrypted: no key needed
    // CBC without integrity needs the MAC (RFC 6030 §6.1.1).
    if (!parts.has_mac || !parts.mac_key_ok) return ERR_UNSUPPORTED;
    out.mac_digest = hmac_digest(parts.mac_uri);
    if (out.mac_digest.empty()) return ERR_UNSUPPORTED;
    int rc = container_key(parts, psk, password, out.enc_key);
    if (rc != OK) return rc;
    if (out.enc_key.size() != static_cast<std::size_t>(parts.mac_key.key_bytes)) return ERR_KEY;
    if (!aes_cbc_decrypt(out.enc_key, parts.mac_key.cipher, out.mac_key) || out.mac_key.empty())
        return ERR_KEY;
    if (!mac_matches(out.mac_digest, out.mac_key, cipher_of(out, *first), mac_of(out, *first)))
        return ERR_KEY;
    return OK;
}

/// Decrypts one value of the opened container after checking its MAC.
bool decrypt_value(const Container& c, const CipherRef& v, SecretBytes& plain) {
    return !c.mac_key.empty() &&
           mac_matches(c.mac_digest, c.mac_key, cipher_of(c, v), mac_of(c, v)) &&
           static_cast<std::size_t>(v.key_bytes) == c.enc_key.size() &&
           aes_cbc_decrypt(c.enc_key, cipher_of(c, v), plain);
}

/// Decrypts each record's encrypted integers (big-endian unsigned, RFC 6030 §6.1); a value
/// that does not decrypt, or does not fit, fails its record only. TimeInterval sets the
/// record's interval.
void open_integers(const Parts& parts, Container& c) {
    for (const auto& [record, interval, value] : parts.integers) {
        KeyRecord& r = c.records[record];
        SecretBytes plain;
        std::uint64_t n = 0;
        const bool ok =
            decrypt_value(c, value, plain) && !plain.empty() && plain.size() <= sizeof n;
        for (std::size_t i = 0; ok && i < plain.size(); ++i) n = n << 8 | plain[i];
        if (!ok || (interval && n > UINT32_MAX))
            r.ok = false;
        else if (interval)
            r.interval = static_cast<std::uint32_t>(n);
    }
}

}  // namespace

namespace {

template <class Out>
bool base64_into(const std::string& text, Out& out) {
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

}  // namespace

bool base64_decode(const std::string& text, Bytes& out) { return base64_into(text, out); }
bool base64_decode(const std::string& text, SecretBytes& out) { return base64_into(text, out); }

bool aes_cbc_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv_and_ct,
                     SecretBytes& plain) {
    plain.clear();
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                               : key.size() == 24 ? EVP_aes_192_cbc()
                               : key.size() == 32 ? EVP_aes_256_cbc()
                                                  : nullptr;
    if (!cipher || iv_and_ct.size() < 32 || iv_and_ct.size() % 16) return false;
    qorvan::CipherCtx ctx(EVP_CIPHER_CTX_new());
    const std::size_t ct_len = iv_and_ct.size() - 16;
    plain.assign(ct_len, 0);
    int n1 = 0, n2 = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv_and_ct.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &n1, iv_and_ct.data() + 16,
                          static_cast<int>(ct_len)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + n1, &n2) != 1 ||
        static_cast<std::size_t>(n1 + n2) != ct_len) {
        plain.clear();
        return false;
    }
    const std::uint8_t pad = plain.back();
    if (pad == 0 || pad > 16) {
        plain.clear();
        return false;
    }
    plain.resize(ct_len - pad);  // the padding stays in the storage, wiped with it
    return true;
}

namespace {

/// Reads the document and opens the container; on a failure `out` is left empty.
int parse(Reader reader, const SecretBytes* psk, const char* password, Container& out) {
    Parts parts;
    int rc = read_document(std::move(reader), parts, out);
    if (rc == OK) rc = open_container(parts, psk, password, out);
    if (rc == OK) open_integers(parts, out);
    if (rc != OK) out = Container();
    return rc;
}

/// The file a streaming reader pulls from: at most `left` more bytes of `fd`.
struct FileSource {
    int fd;            ///< the open file
    std::size_t left;  ///< bytes still to read (a file that grows is read as it was)
};

/// xmlInputReadCallback over a FileSource: bytes read, 0 at the end, -1 on an error.
int read_source(void* context, char* buffer, int len) {
    auto* src = static_cast<FileSource*>(context);
    const std::size_t want = std::min(src->left, static_cast<std::size_t>(len < 0 ? 0 : len));
    if (want == 0) return 0;
    for (;;) {
        const ssize_t n = ::read(src->fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        src->left -= static_cast<std::size_t>(n);
        return static_cast<int>(n);
    }
}

}  // namespace

int parse_container(const char* xml, std::size_t len, const SecretBytes* psk, const char* password,
                    Container& out) {
    if (len > MAX_SEED_FILE || len > static_cast<std::size_t>(INT32_MAX)) return ERR_FILE;
    return parse(
        Reader(xmlReaderForMemory(xml, static_cast<int>(len), nullptr, nullptr, READER_OPTIONS),
               &xmlFreeTextReader),
        psk, password, out);
}

int parse_container_file(int fd, std::size_t size, const SecretBytes* psk, const char* password,
                         Container& out) {
    if (size > MAX_SEED_FILE) return ERR_FILE;
    FileSource src{fd, size};
    return parse(
        Reader(xmlReaderForIO(read_source, nullptr, &src, nullptr, nullptr, READER_OPTIONS),
               &xmlFreeTextReader),
        psk, password, out);
}

int decode_secret(const Container& c, const KeyRecord& rec, std::uint8_t (&key)[MAX_TOKENKEY_SIZE],
                  std::uint32_t& key_len) {
    if (!rec.ok || !rec.has_secret) return ERR_RECORD;
    SecretBytes decrypted;
    std::span<const std::uint8_t> plain;
    if (rec.encrypted) {
        if (!decrypt_value(c, rec.secret, decrypted)) return ERR_RECORD;
        plain = decrypted;
    } else {
        plain =
            std::span<const std::uint8_t>(c.secrets).subspan(rec.secret.offset, rec.secret.length);
    }
    if (plain.empty() || plain.size() > MAX_TOKENKEY_SIZE) return ERR_RECORD;
    std::memcpy(key, plain.data(), plain.size());
    key_len = static_cast<std::uint32_t>(plain.size());
    return OK;
}

}  // namespace qzauthng
