// The seed-file reader (see read_xml.hpp).
#include "seed/read_xml.hpp"

#include <cstring>
#include <stdexcept>

#include "qorvan/front/output.hpp"
#include "utils/codec/otpauth_codec.hpp"
#include "seed/header.hpp"
#include "utils/codec/hex.hpp"
#include "utils/platform/definition.hpp"

namespace seed {
namespace {

using qorvan::Map;
using qorvan::Record;
using qorvan::SW;

/// A failure that ends the import with "Read seed file error".
struct ReadError : std::runtime_error {
    ReadError() : std::runtime_error(READ_SEED_FILE_ERROR) {}
};

/// The printed text of the error record with `info`.
qorvan::SecretText error(const char* info) {
    return qorvan::record_text(
        Record{{qorvan::RES_SW, SW::to_text(SW::ERR_CUSTOMER)}, {qorvan::RES_INFO, info}});
}

/// The NUL-terminated text handed to the library, or null when absent. Throws ReadError
/// for a text with a NUL inside (it would be cut short).
const char* c_text(const std::optional<qorvan::SecretText>& s) {
    if (!s) return nullptr;
    if (s->view().find('\0') != std::string_view::npos) throw ReadError();
    return s->c_str();
}

/// The library context of one import: released however the import ends, after the record
/// buffer has been wiped.
class Import {
public:
    explicit Import(qz::port::SeedLibrary& lib) : lib_(lib), rec_(new StTokenData) {}
    ~Import() {
        qorvan::wipe(rec_.get(), sizeof(StTokenData));
        if (ctx_) lib_.uninit_pskc(ctx_);
    }
    Import(const Import&) = delete;
    Import& operator=(const Import&) = delete;

    void* ctx_ = nullptr;     ///< the library's context (out of init_pskc)
    std::uint32_t count = 0;  ///< records in the file (out of init_pskc)

    /// Adds the account of every record the library reads and decodes to `out`, in file
    /// order, each printed as soon as it is decoded.
    void accounts(qorvan::ListRecordText& out) {
        out.expect(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            qorvan::wipe(rec_.get(), sizeof(StTokenData));  // nothing carried over
            if (lib_.read_pskc_rec(ctx_, rec_.get(), i) != 0) continue;
            if (lib_.decode_pdata(rec_.get()) != 0) continue;
            if (auto acc = account(rec_->pdata)) out.add(*acc);
        }
    }

private:
    /// The account map of one record; nullopt for a hash or type the back end does not take.
    static std::optional<qorvan::Value> account(const otp_pdata& p) {
        const void* end = std::memchr(p.sn, 0, sizeof p.sn);
        if (!end) throw ReadError();  // no terminator within the field
        std::string name(p.sn, static_cast<const char*>(end));
        if (!qorvan::otpauth::valid_utf8(name)) throw ReadError();
        if (p.key_len > MAX_TOKENKEY_SIZE) throw ReadError();
        std::string key = qorvan::hex::encode({p.key, p.key_len});
        const char* hash = p.algid == 0 ? "SHA1" : p.algid == 1 ? "SHA256" : nullptr;
        const char* type = p.token_type == 0 ? "HOTP" : p.token_type == 1 ? "TOTP" : nullptr;
        if (!hash || !type) return std::nullopt;
        return Map{{"type", type},
                   {"hash", hash},
                   {"name", name},
                   {"key", key},
                   {"digits", std::to_string(p.otp_len)},
                   {"period", std::to_string(p.interval)}};
    }

    qz::port::SeedLibrary& lib_;        ///< the loaded library
    std::unique_ptr<StTokenData> rec_;  ///< the record buffer, zeroed per record
};

}  // namespace

Read_XML::Read_XML(qz::port::SeedPort* port) {
    if (port) lib_ = port->load();
}

Read_XML::~Read_XML() = default;

qorvan::SecretText Read_XML::get_data(const std::string& seed_file_name,
                                      const std::optional<std::string>& key_file_name,
                                      const std::optional<qorvan::SecretText>& password) {
    if (!lib_) return error(LOAD_LIBRARY_ERROR);
    try {
        // The paths handed to the library are kept like the password.
        const std::optional<qorvan::SecretText> seed(seed_file_name), key(key_file_name);
        Import import(*lib_);
        if (lib_->init_pskc(c_text(seed), c_text(key), c_text(password), &import.ctx_,
                            &import.count) != 0)
            return error(INIT_SEED_FILE_ERROR);
        qorvan::ListRecordText text(Record{{qorvan::RES_SW, SW::to_text(SW::OK)}},
                                    qorvan::RES_DATA);
        import.accounts(text);
        return text.finish();
    } catch (const ReadError&) { return error(READ_SEED_FILE_ERROR); }
}

}  // namespace seed
