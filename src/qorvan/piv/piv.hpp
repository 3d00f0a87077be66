// The `piv` command group: PIN, PUK and management key, on-card keys, certificates,
// requests and the maker's fingerprint extensions. Each command body is a plain function
// of a Session (the opened key plus where records go) and its option values; it prints
// the status records of its exchanges through the session and returns its final record.
// register_piv_commands (qorvan/front/groups.hpp) hangs them under the group.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "utils/codec/piv_codec.hpp"
#include "qorvan/front/record.hpp"
#include "qorvan/front/util.hpp"
#include "qorvan/piv/key_files.hpp"
#include "utils/transport/apdu_channel.hpp"

namespace qorvan::piv {

/// A card answer: data and status word (0xFFFF: no usable answer).
struct Answer {
    Bytes data;            ///< response data, GET RESPONSE pieces appended
    std::uint32_t sw = 0;  ///< last status word
};

/// One command's use of the PIV application. Tracks whether a PIN was verified or the
/// management key authenticated, and on end() resets the card so that this state does not
/// outlive the command (another PC/SC client would inherit it).
class Session {
public:
    /// Prints one record (status records of the exchanges).
    using Printer = std::function<void(const Record&)>;
    /// Asks a hidden question; returns the answer ("" when there is no input).
    using Asker = std::function<std::string(const std::string& prompt)>;

    explicit Session(ApduChannel& dev, Printer print = nullptr, Asker ask = nullptr);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// One APDU as it stands, nothing printed.
    Answer exchange(const std::string& apdu_text);
    /// One APDU with secret data (a PIN, key material; short Lc, no Le, at most 255
    /// bytes), nothing printed; its text is wiped once sent.
    Answer exchange_secret(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                           std::span<const std::uint8_t> data);
    /// Chained command (CLA 10 pieces of 255 bytes, stopping at the first piece not
    /// answered 9000) and at most kMaxGetResponse GET RESPONSE rounds; nothing printed.
    /// The APDU texts of the pieces are wiped once sent (the data may be key material).
    Answer transfer(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                    std::span<const std::uint8_t> data);
    /// transfer(), then prints the status record of the last status word.
    Answer send_cmd(std::uint8_t ins, std::uint8_t p1 = 0, std::uint8_t p2 = 0,
                    std::span<const std::uint8_t> data = {});

    /// VERIFY of the PIN; true for 9000. A missing or empty PIN is asked for ("Enter PIN")
    /// and, still empty, not sent (it would only cost a try).
    bool verify_pin(const std::optional<std::string>& pin);
    /// PIN verification, then 3DES mutual authentication with the management key. False
    /// when the PIN is refused; throws BadFormat for a key that is not 24 bytes and
    /// std::runtime_error "Authenticate management key failed" for a refused or unusable
    /// answer.
    bool ensure_authenticated(const std::optional<std::string>& pin,
                              const std::optional<SecretBytes>& key);

    /// The card's signature of `message` with the key in `slot` (PKCS#1 v1.5 SHA-256 for
    /// RSA; ECDSA over SHA-256 for EC, DER as the card gives it).
    Bytes sign(std::uint8_t slot, const std::optional<std::string>& pin, std::uint8_t algo,
               const Bytes& message);
    /// The card's raw operation on `input` (length checked for the algorithm).
    Bytes sign_raw(std::uint8_t slot, const std::optional<std::string>& pin, std::uint8_t algo,
                   const Bytes& input);

    /// Asks a question through the asker.
    std::string ask(const std::string& prompt) { return ask_(prompt); }
    /// Prints a record through the printer.
    void print(const Record& rec) { print_(rec); }
    /// Resets the card's security state when this command touched it (once).
    void end();

    ApduChannel& dev;  ///< the opened key, PIV application selected

private:
    Printer print_;                  ///< where status records go
    Asker ask_;                      ///< hidden prompts
    bool touched_security_ = false;  ///< a VERIFY or AUTHENTICATE went out
};

/// Largest key, certificate or public-key file read (real ones are a few kilobytes).
inline constexpr std::size_t kMaxInputFile = 1u << 20;

/// PIN and management key options of a command.
struct AuthOptions {
    std::optional<std::string> pin{};             ///< -p
    std::optional<SecretBytes> management_key{};  ///< -k (already decoded)
};

/// Option values of `piv generate-key`.
struct GenerateKeyOptions {
    std::uint8_t slot = AUTHENTICATION;     ///< SLOT
    std::string public_key_path;            ///< PUBLIC-KEY output file ("-": standard output)
    AuthOptions auth{};                     ///< -p, -k
    std::uint8_t algorithm = RSA2048;       ///< -a
    bool der = false;                       ///< -f DER
    std::uint8_t pin_policy = PIN_DEFAULT;  ///< --pin-policy
    std::uint8_t bio_policy = BIO_DEFAULT;  ///< --bio-policy
};

/// Option values of `piv import-key`.
struct ImportKeyOptions {
    std::uint8_t slot = AUTHENTICATION;     ///< SLOT
    SecretBytes key_file;                   ///< PRIVATE-KEY contents
    AuthOptions auth{};                     ///< -p, -k
    std::uint8_t pin_policy = PIN_DEFAULT;  ///< --pin-policy
    std::uint8_t bio_policy = BIO_DEFAULT;  ///< --bio-policy
    std::optional<std::string> password{};  ///< -w
};

/// Option values of `piv generate-certificate` and `piv generate-csr`.
struct SignedObjectOptions {
    std::uint8_t slot = AUTHENTICATION;  ///< SLOT
    SecretBytes public_key_file;         ///< PUBLIC-KEY contents (PEM)
    AuthOptions auth{};                  ///< -p, -k (-k unused by generate-csr)
    std::string subject;                 ///< -s: the common name
    std::int64_t valid_days = 365;       ///< -d (certificate only)
    std::string csr_path{};              ///< CSR output file (request only)
};

/// The error record (SW 80900000) with `info`.
Record error_record(const std::string& info);

/// `piv select`: prints "result [..], sw...N" and no record.
void select(Session& s);
Record reset(Session& s);
Record change_pin(Session& s, std::optional<std::string> pin, std::optional<std::string> new_pin);
Record change_puk(Session& s, std::optional<std::string> puk, std::optional<std::string> new_puk);
Record change_management_key(Session& s, const AuthOptions& auth,
                             const std::optional<SecretBytes>& new_key);
Record generate_key(Session& s, const GenerateKeyOptions& o);
Record import_key(Session& s, const ImportKeyOptions& o);
Record import_certificate(Session& s, std::uint8_t slot, std::span<const std::uint8_t> file,
                          const AuthOptions& auth, const std::optional<std::string>& password);
Record export_certificate(Session& s, std::uint8_t slot, const std::string& path, bool der);
Record delete_certificate(Session& s, std::uint8_t slot, const AuthOptions& auth);
Record generate_certificate(Session& s, const SignedObjectOptions& o);
Record generate_csr(Session& s, const SignedObjectOptions& o);
Record read_object(Session& s, std::uint8_t slot);
Record has_fingerprint(Session& s);
Record set_biopolicy(Session& s, std::uint8_t slot, std::optional<std::int64_t> policy);
Record set_cachedtime(Session& s, std::optional<std::int64_t> time);

// ------------------------------------------------------------------ host crypto

/// The algorithm of a public key: RSA 1024/2048, EC P-256/P-384; else std::runtime_error
/// "Unsupported key type: ...".
std::uint8_t algo_from_public_key(EVP_PKEY* key);
/// A software key for `algo` (RSA e=65537 or EC) to sign templates with, one per algorithm for
/// the whole process; "Unsupported algorithm: ..." else.
PKey dummy_key(std::uint8_t algo);
/// The public key a GENERATE ASYMMETRIC answer describes (EC point checked on the curve).
PKey public_key_from_parts(std::uint8_t algo, const PublicKeyParts& parts);
/// (algorithm, import data) of a private key; std::runtime_error for other types/sizes.
/// The import data is built in wiped storage.
std::pair<std::uint8_t, SecretBytes> key_import_data(EVP_PKEY* key, std::uint8_t pin_policy,
                                                     std::uint8_t bio_policy);
/// SubjectPublicKeyInfo in DER or PEM.
Bytes encode_public_key(EVP_PKEY* key, bool der);
/// The DER SubjectPublicKeyInfo of `key` (of algorithm `algo`), byte for byte what
/// encode_public_key gives: `file_der` (the DER the key was read from) when it already is
/// that encoding (named curve and uncompressed point; rsaEncryption), else the key encoded.
Bytes public_key_info(EVP_PKEY* key, std::uint8_t algo, const Bytes& file_der);
/// Whether `signature` is `key`'s SHA-256 signature of `data` (PKCS#1 v1.5 for RSA, DER
/// ECDSA for EC).
bool verify_sha256(EVP_PKEY* key, const Bytes& data, const Bytes& signature);
/// The to-be-signed part of generate-certificate's self-signed certificate, DER: serial
/// number = `random` (20 bytes) shifted right by one bit, SHA-256 signature algorithm of
/// `algo`, issuer = subject = the common name `cn`, valid from `now` for `days` days (UTCTime
/// through 2049, GeneralizedTime after), the key's SubjectPublicKeyInfo `public_key_info`.
/// std::runtime_error "Could not make the subject name" or "Could not build the certificate".
Bytes self_signed_info(const Bytes& public_key_info, std::uint8_t algo, const std::string& cn,
                       const Bytes& random, std::time_t now, std::int64_t days);
/// Three-key 3DES ECB of one or more whole blocks.
Bytes tdes_ecb(std::span<const std::uint8_t> key, const Bytes& data, bool encrypt);
/// `n` bytes from the system's cryptographic random source.
Bytes random_bytes(std::size_t n);

}  // namespace qorvan::piv
