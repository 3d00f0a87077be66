// qzfido2-verify: checks a WebAuthn attestation (attestation object and client data) from the
// command line and prints one line: "verified FORMAT TYPE N" or "refused KIND: MESSAGE".
// Exit status: 0 verified, 1 refused, 2 usage error.
#include <cctype>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "qzfido2/attestation.hpp"
#include "qzfido2/utils.hpp"

namespace {

namespace att = qzfido2::attestation;
using qzfido2::Bytes;

const char* const USAGE = "usage: qzfido2-verify --attestation-object B64URL "
                          "(--client-data-hash HEX | --client-data-json B64URL)\n";

const char* const HELP =
    "Checks a WebAuthn attestation: the attestation statement against the authenticator\n"
    "data and the client data, as its format (none, packed, fido-u2f, apple,\n"
    "android-safetynet, tpm) requires, and the signatures along the certificate path it\n"
    "carries.\n"
    "\n"
    "options:\n"
    "  --attestation-object B64URL  the attestation object (CBOR), URL-safe base64;\n"
    "                               @FILE reads the text from FILE\n"
    "  --client-data-hash HEX       SHA-256 of the client data JSON (64 hex digits)\n"
    "  --client-data-json B64URL    the client data JSON itself, URL-safe base64\n"
    "  -h, --help                   show this help and exit\n"
    "\n"
    "Prints \"verified FORMAT TYPE N\" (N: length of the certificate path to trust) or\n"
    "\"refused KIND: MESSAGE\". Exit status: 0 verified, 1 refused, 2 usage error.\n"
    "No network and no trust store are used: whether the certificate path ends at a root\n"
    "you trust is your decision. Certificate validity dates are not checked.\n";

/// Thrown for a bad command line.
struct UsageError {
    std::string message;  ///< what is wrong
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

/// The parsed command line.
struct Options {
    std::string attestation_object;  ///< URL-safe base64 text
    Bytes client_data_hash;          ///< 32 bytes
};

Options parse(int argc, char** argv) {
    std::optional<std::string> object, hash_hex, json_b64;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError{std::string(arg) + " needs a value"};
            return argv[++i];
        };
        if (arg == "--attestation-object" && !object)
            object = value();
        else if (arg == "--client-data-hash" && !hash_hex)
            hash_hex = value();
        else if (arg == "--client-data-json" && !json_b64)
            json_b64 = value();
        else
            throw UsageError{"unexpected argument " + std::string(arg)};
    }
    if (!object) throw UsageError{"--attestation-object is required"};
    if (hash_hex.has_value() == json_b64.has_value())
        throw UsageError{"give exactly one of --client-data-hash and --client-data-json"};
    Options o;
    o.attestation_object = text_of(*object);
    try {
        o.client_data_hash = hash_hex
                                 ? qzfido2::from_hex(text_of(*hash_hex))
                                 : qzfido2::sha256(qzfido2::websafe_decode(text_of(*json_b64)));
    } catch (const std::invalid_argument&) {
        throw UsageError{"the client data is not valid " +
                         std::string(hash_hex ? "hexadecimal" : "URL-safe base64")};
    }
    if (o.client_data_hash.size() != 32) throw UsageError{"the client data hash must be 32 bytes"};
    return o;
}

/// Verifies; returns the line to print and the exit status.
std::pair<std::string, int> run(const Options& o) {
    try {
        const auto obj =
            qzfido2::ctap2::AttestationObject::parse(qzfido2::websafe_decode(o.attestation_object));
        const auto result = att::Attestation::for_type(obj.fmt)->verify(
            obj.att_statement, obj.auth_data, o.client_data_hash);
        att::verify_x509_chain(result.trust_path);
        return {"verified " + obj.fmt + " " + att::to_string(result.attestation_type) + " " +
                    std::to_string(result.trust_path.size()),
                0};
    } catch (const att::InvalidAttestation& e) {
        return {std::string("refused ") + e.kind() + ": " + e.what(), 1};
    } catch (const att::NotImplemented& e) {
        return {std::string("refused NotImplemented: ") + e.what(), 1};
    } catch (const std::exception& e) {
        // The attestation object itself is malformed.
        return {std::string("refused InvalidData: ") + e.what(), 1};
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
            std::cout << "qzfido2-verify " << QZFIDO2_VERIFY_VERSION << "\n";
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
