// qzfido2-verify: checks a new WebAuthn credential as a relying party does (the attestation
// statement against the authenticator data and the client data, the RP ID hash, the user
// presence and verification flags), from an attestation object or from fido2-cred's output,
// and prints one line: "verified FORMAT TYPE N" or "refused KIND: MESSAGE".
// Exit status: 0 verified, 1 refused, 2 usage error.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "qzfido2/attestation.hpp"
#include "qzfido2/utils.hpp"

#ifndef QZFIDO2_VERSION_TEXT
#define QZFIDO2_VERSION_TEXT "unknown"
#endif

namespace {

namespace att = qzfido2::attestation;
namespace cbor = qzfido2::cbor;
using qzfido2::Bytes;

const char* const USAGE =
    "usage: qzfido2-verify --attestation-object B64 (--client-data-hash HEX | "
    "--client-data-json B64)\n"
    "                      [--rp-id RP-ID] [--require-up] [--require-uv]\n"
    "       qzfido2-verify --fido2-cred [--rp-id RP-ID] [--require-up] [--require-uv] < FILE\n"
    "       qzfido2-verify --help | --version\n";

const char* const HELP =
    "Checks a new WebAuthn credential as a relying party does: the attestation statement\n"
    "against the authenticator data and the client data, as its format (none, packed,\n"
    "fido-u2f, apple, android-safetynet, tpm) requires, the signatures along the certificate\n"
    "path it carries, the RP ID hash, and the user presence and verification flags asked for.\n"
    "\n"
    "options:\n"
    "  --attestation-object B64  the attestation object (CBOR) in base64, standard or\n"
    "                            URL-safe; @FILE reads the text from FILE\n"
    "  --client-data-hash HEX    SHA-256 of the client data JSON (64 hex digits)\n"
    "  --client-data-json B64    the client data JSON itself, base64 (standard or URL-safe)\n"
    "  --fido2-cred              read the credential from standard input in the format\n"
    "                            fido2-cred -M writes (client data hash, RP ID, format,\n"
    "                            authenticator data, credential ID, signature, certificate);\n"
    "                            the RP ID hash is checked against its RP ID\n"
    "  --rp-id RP-ID             the RP ID hash must be SHA-256 of RP-ID\n"
    "  --require-up              the user-present flag must be set\n"
    "  --require-uv              the user-verified flag must be set\n"
    "  -h, --help                show this help and exit\n"
    "  --version                 show the version and exit\n"
    "\n"
    "Prints \"verified FORMAT TYPE N\" (N: length of the certificate path to trust) or\n"
    "\"refused KIND: MESSAGE\". Exit status: 0 verified, 1 refused, 2 usage error.\n"
    "No network and no trust store are used: whether the certificate path ends at a root\n"
    "you trust is your decision. Certificate validity dates are not checked.\n";

/// Thrown for a bad command line.
struct UsageError {
    std::string message;  ///< what is wrong
};

/// Thrown for input that cannot be a credential (refused as InvalidData).
struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string trimmed(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
}

/// The option's text, read from a file for "@FILE".
std::string text_of(const std::string& value) {
    if (value.empty() || value[0] != '@') return value;
    std::ifstream in(value.substr(1), std::ios::binary);
    if (!in) throw UsageError{"cannot read " + value.substr(1)};
    std::ostringstream s;
    s << in.rdbuf();
    return trimmed(s.str());
}

/// Base64 in either alphabet (RFC 4648 §4 or §5), with or without padding.
Bytes decode_b64(std::string_view text) {
    if (text.find_first_of("+/") != std::string_view::npos) return qzfido2::base64_decode(text);
    return qzfido2::websafe_decode(text);
}

/// What to check.
struct Options {
    std::optional<std::string> attestation_object;  ///< base64 text (attestation-object mode)
    Bytes client_data_hash;                         ///< 32 bytes (attestation-object mode)
    bool fido2_cred = false;                        ///< read fido2-cred's format on stdin
    std::optional<std::string> rp_id;               ///< --rp-id
    bool require_up = false;                        ///< --require-up
    bool require_uv = false;                        ///< --require-uv
};

Options parse(int argc, char** argv) {
    std::optional<std::string> hash_hex, json_b64;
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError{std::string(arg) + " needs a value"};
            return argv[++i];
        };
        if (arg == "--attestation-object" && !o.attestation_object)
            o.attestation_object = value();
        else if (arg == "--client-data-hash" && !hash_hex)
            hash_hex = value();
        else if (arg == "--client-data-json" && !json_b64)
            json_b64 = value();
        else if (arg == "--fido2-cred" && !o.fido2_cred)
            o.fido2_cred = true;
        else if (arg == "--rp-id" && !o.rp_id)
            o.rp_id = value();
        else if (arg == "--require-up" && !o.require_up)
            o.require_up = true;
        else if (arg == "--require-uv" && !o.require_uv)
            o.require_uv = true;
        else
            throw UsageError{"unexpected argument " + std::string(arg)};
    }
    if (o.fido2_cred) {
        if (o.attestation_object || hash_hex || json_b64)
            throw UsageError{"--fido2-cred reads everything from standard input: give no "
                             "--attestation-object or client data"};
        return o;
    }
    if (!o.attestation_object) throw UsageError{"--attestation-object or --fido2-cred is required"};
    if (hash_hex.has_value() == json_b64.has_value())
        throw UsageError{"give exactly one of --client-data-hash and --client-data-json"};
    o.attestation_object = text_of(*o.attestation_object);
    try {
        o.client_data_hash = hash_hex ? qzfido2::from_hex(text_of(*hash_hex))
                                      : qzfido2::sha256(decode_b64(text_of(*json_b64)));
    } catch (const std::invalid_argument&) {
        throw UsageError{"the client data is not valid " +
                         std::string(hash_hex ? "hexadecimal" : "base64")};
    }
    if (o.client_data_hash.size() != 32) throw UsageError{"the client data hash must be 32 bytes"};
    return o;
}

/// A credential to check, whichever way it came.
struct Candidate {
    std::string fmt;                              ///< attestation statement format
    qzfido2::ctap2::AuthenticatorData auth_data;  ///< authenticator data
    cbor::Value statement;                        ///< attestation statement map
    Bytes client_data_hash;                       ///< 32 bytes
    std::optional<std::string> rp_id;             ///< RP ID the input names (fido2-cred's line 2)
};

/// COSE algorithm of the key in a DER certificate (what a packed statement's "alg" is then).
int64_t certificate_algorithm(const Bytes& der) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) throw BadInput("the attestation certificate is not DER X.509");
    EVP_PKEY* key = X509_get0_pubkey(cert);
    const int type = key ? EVP_PKEY_get_base_id(key) : 0;
    X509_free(cert);
    if (type == EVP_PKEY_EC) return -7;
    if (type == EVP_PKEY_RSA) return -257;
    if (type == EVP_PKEY_ED25519) return -8;
    throw BadInput("the attestation certificate has a key of an unsupported type");
}

/// Reads fido2-cred -M's output: client data hash, RP ID, format, authenticator data (a CBOR
/// byte string), credential ID, signature, then optionally the attestation certificate and
/// the largeBlobKey, one per line, blobs in base64.
Candidate read_fido2_cred(std::istream& in) {
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        line = trimmed(line);
        if (!line.empty()) lines.push_back(line);
    }
    if (lines.size() < 6 || lines.size() > 8)
        throw BadInput("fido2-cred input has " + std::to_string(lines.size()) +
                       " lines; expected 6 to 8");
    auto blob = [&](size_t i, const char* what) {
        try {
            return decode_b64(lines[i]);
        } catch (const std::invalid_argument&) {
            throw BadInput(std::string("the ") + what + " (line " + std::to_string(i + 1) +
                           ") is not valid base64");
        }
    };
    Candidate c;
    c.client_data_hash = blob(0, "client data hash");
    if (c.client_data_hash.size() != 32) throw BadInput("the client data hash must be 32 bytes");
    c.rp_id = lines[1];
    c.fmt = lines[2];
    Bytes auth_data = blob(3, "authenticator data");
    // fido2-cred writes the authenticator data as a CBOR byte string; raw data is taken too.
    try {
        const cbor::Value v = cbor::decode(auth_data);
        if (v.is_bytes()) auth_data = v.as_bytes();
    } catch (const cbor::CborError&) {}
    c.auth_data = qzfido2::ctap2::AuthenticatorData::parse(auth_data);
    const Bytes credential_id = blob(4, "credential ID");
    if (!c.auth_data.credential_data || c.auth_data.credential_data->credential_id != credential_id)
        throw BadInput("the credential ID is not the one in the authenticator data");
    const Bytes signature = blob(5, "signature");
    std::optional<Bytes> certificate;
    // Line 7 is the certificate when it is a DER sequence; a 32-byte largeBlobKey is not.
    if (lines.size() >= 7) {
        Bytes b = blob(6, "attestation certificate");
        if (b.size() > 32 && b[0] == 0x30)
            certificate = std::move(b);
        else if (lines.size() == 8)
            throw BadInput("line 7 is not an attestation certificate");
    }
    cbor::Map stmt;
    if (c.fmt == "none") {
    } else if (c.fmt == "fido-u2f") {
        stmt = {{"sig", signature}};
        if (certificate) stmt.emplace_back("x5c", cbor::Array{*certificate});
    } else if (c.fmt == "packed") {
        const int64_t alg = certificate ? certificate_algorithm(*certificate)
                                        : c.auth_data.credential_data->public_key->at(3).as_int();
        stmt = {{"alg", alg}, {"sig", signature}};
        if (certificate) stmt.emplace_back("x5c", cbor::Array{*certificate});
    } else {
        throw BadInput("fido2-cred's format cannot carry a \"" + c.fmt +
                       "\" attestation statement");
    }
    c.statement = std::move(stmt);
    return c;
}

Candidate from_object(const Options& o) {
    Bytes raw;
    try {
        raw = decode_b64(*o.attestation_object);
    } catch (const std::invalid_argument&) {
        throw BadInput("the attestation object is not valid base64");
    }
    const auto obj = qzfido2::ctap2::AttestationObject::parse(raw);
    return {obj.fmt, obj.auth_data, obj.att_statement, o.client_data_hash, std::nullopt};
}

/// The relying party's own checks on the authenticator data.
void check_flags(const Candidate& c, const Options& o) {
    for (const auto& rp : {o.rp_id, c.rp_id}) {
        if (!rp) continue;
        if (c.auth_data.rp_id_hash != qzfido2::sha256(Bytes(rp->begin(), rp->end())))
            throw att::InvalidData("the RP ID hash is not that of \"" + *rp + "\"");
    }
    if (o.require_up && !c.auth_data.is_user_present())
        throw att::InvalidData("the user-present flag is not set");
    if (o.require_uv && !c.auth_data.is_user_verified())
        throw att::InvalidData("the user-verified flag is not set");
}

/// The message of a refusal; never empty (the library's refusals carry one; this only guards
/// the line's shape).
std::string message_of(const std::exception& e, const char* kind) {
    const std::string m = e.what();
    return m.empty() ? std::string("the check failed (") + kind + ")" : m;
}

/// Verifies; returns the line to print and the exit status.
std::pair<std::string, int> run(const Options& o) {
    try {
        const Candidate c = o.fido2_cred ? read_fido2_cred(std::cin) : from_object(o);
        check_flags(c, o);
        const auto result =
            att::Attestation::for_type(c.fmt)->verify(c.statement, c.auth_data, c.client_data_hash);
        att::verify_x509_chain(result.trust_path);
        return {"verified " + c.fmt + " " + att::to_string(result.attestation_type) + " " +
                    std::to_string(result.trust_path.size()),
                0};
    } catch (const att::InvalidAttestation& e) {
        return {std::string("refused ") + e.kind() + ": " + message_of(e, e.kind()), 1};
    } catch (const att::NotImplemented& e) {
        return {"refused NotImplemented: " + message_of(e, "NotImplemented"), 1};
    } catch (const std::exception& e) {
        // The input itself is malformed.
        return {"refused InvalidData: " + message_of(e, "InvalidData"), 1};
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "-h" || a == "--help") {
            std::cout << USAGE << "\n" << HELP;
            return 0;
        }
        if (a == "--version") {
            std::cout << "qzfido2-verify " << QZFIDO2_VERSION_TEXT << "\n";
            return 0;
        }
    }
    try {
        const auto [line, status] = run(parse(argc, argv));
        std::cout << line << "\n";
        return status;
    } catch (const UsageError& e) {
        std::cerr << USAGE << "qzfido2-verify: error: " << e.message << "\n";
        return 2;
    }
}
