// Helpers every command group uses: the per-command context object, option value types
// and wrappers, the key-resolver hook, the cross-process lock, BER-TLV values and
// bit-flag enumerations. (Records and `SW` live in qorvan/front/record.hpp, included here.)
#pragma once

#include <any>
#include <span>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "qorvan/front/cli_parser.hpp"
#include "qorvan/front/record.hpp"
#include "utils/codec/secret_bytes.hpp"

namespace qorvan {

// ------------------------------------------------------------------ context object

/// The context object of one command invocation (`ctx.obj`): entries are first stored as
/// resolvers and replaced by what they produce when the object is first read.
class QorvanContextObject {
public:
    /// An operation without arguments that produces an entry's object.
    using Resolver = std::function<std::any()>;

    /// Stores `f` under `key`; once resolved, calls `f` at once and stores its result.
    void add_resolver(const std::string& key, Resolver f);
    /// First call only: marks resolved, then runs every stored resolver in insertion order.
    void resolve();
    /// Reads an entry (resolves first). Throws std::out_of_range for an unknown key.
    std::any& operator[](const std::string& key);
    std::any& get(const std::string& key) { return (*this)[key]; }
    /// Writes an entry; before resolution throws std::logic_error
    /// "BUG: Attempted to set item when unresolved.".
    void set(const std::string& key, std::any value);
    /// True when `key` is present and its object is not empty (resolves first).
    bool contains(const std::string& key);
    /// Removes an entry; throws std::out_of_range for an unknown key.
    void erase(const std::string& key);
    /// Number of entries.
    std::size_t size() const { return objects_.size(); }
    /// Keys in insertion order.
    std::vector<std::string> keys() const;
    bool resolved() const { return resolved_; }

private:
    using Slot = std::variant<Resolver, std::any>;
    std::vector<std::pair<std::string, Slot>> objects_;  ///< `_objects`, insertion order
    bool resolved_ = false;                              ///< `_resolved`
};

/// Opens the key of a command group: called by the `dev` resolver with the group's name
/// and the invocation's root context. Returns the opened key (for HID/CCID groups a
/// `qorvan::ApduChannel*`), or throws cli::Exit after printing an error record.
using KeyResolverFactory = std::function<std::any(const std::string& group, cli::Context& ctx)>;
/// Installs the key resolver (done once at start-up by the key transports).
void set_key_resolver_factory(KeyResolverFactory factory);
/// The installed key resolver (an empty function until one is installed).
const KeyResolverFactory& key_resolver_factory();

// ------------------------------------------------------------------ option helpers

/// Wraps a group callback: instead of running, it is registered as a resolver of the
/// current context object and runs when the command body first reads ctx.obj.
cli::Callback click_postpone_execution(cli::Callback f);

/// Choice among upper-case texts; the value is upper-cased before the check.
/// Throws std::invalid_argument "Choice not all uppercase: X" for a bad choice list.
cli::ParamTypePtr UpperCaseChoice(std::vector<std::string> choices);

/// Choice among the member names of an integer enumeration ("_" shown as "-"); the
/// value is the member's integer (std::int64_t).
cli::ParamTypePtr EnumChoice(std::vector<std::pair<std::string, std::int64_t>> members);

/// Wraps a value parser f(ctx, param, value). When the option is not required, no value
/// was given and `invoke_on_missing` is false, f is not called and the value is absent.
/// An exception from f becomes the usage error 'Invalid value for "<name>": <text>'.
cli::ValueCallback click_callback(cli::ValueCallback f, bool invoke_on_missing = false);

/// Touch hook handed to operations that wait for a touch: does nothing, prints nothing.
void prompt_for_touch();

// ------------------------------------------------------------------ cross-process lock

/// The shared-memory name of the lock of the current user: "/QZ_QUILLBENT.<euid>".
std::string default_lock_name();

/// Settings of QZ_LOCK (injectable for tests).
struct LockSettings {
    std::string shm_name = default_lock_name();  ///< POSIX shared-memory object name
    int polls = 30;                              ///< polls before breaking the flag
    std::chrono::milliseconds interval{200};     ///< wait between polls
    /// Test hook: runs after a free (or orphaned) flag was read and before it is taken,
    /// to widen the window in which another process may take it too.
    std::function<void()> between_test_and_set{};
    /// Folder of the lock file used instead when the shared-memory object cannot be used
    /// (another user made it): empty means $XDG_RUNTIME_DIR, else /tmp/qorvan-<euid>.
    std::string file_dir{};
};

/// Lock shared by every back-end process of the user, over a flag in named shared memory
/// (created 0600; an object owned by another user is refused). When that object cannot be
/// used, the flag lives in a lock file (0600, mapped the same way) in a folder only the
/// user can write: $XDG_RUNTIME_DIR, else /tmp/qorvan-<euid> (created 0700 and checked);
/// only when neither can be used is the flag private to the process. The flag holds the process
/// ID of its holder (with the number of the take), 0 while free, and is taken by
/// compare-and-swap:
/// - a flag whose holder no longer exists is taken over at once;
/// - a flag still held by a live process after `polls` polls is broken and taken.
/// Inside the process a mutex orders the threads (the command loop and the monitor
/// thread): the flag is taken once per process, by the outermost acquire, and a thread
/// that holds the lock may acquire it again.
class QZ_LOCK {
public:
    /// How acquire() got the lock.
    enum class Taken {
        FREE,      ///< the flag was free
        NESTED,    ///< this thread held it already
        ORPHANED,  ///< taken over from a holder that no longer exists
        BROKEN,    ///< broken after all polls (the holder is alive but held it too long)
    };

    explicit QZ_LOCK(LockSettings settings = {});
    ~QZ_LOCK();
    QZ_LOCK(const QZ_LOCK&) = delete;
    QZ_LOCK& operator=(const QZ_LOCK&) = delete;

    /// Takes the lock: waits for the other threads of the process, then for the flag
    /// (breaking it after all polls). Always ends holding the lock.
    Taken acquire();
    /// Undoes one acquire() of the calling thread; the outermost one frees the flag when
    /// it still holds this process's ID.
    void release();
    /// The process ID in the flag (0: free).
    std::int32_t holder() const;
    /// True when other processes see the flag (shared memory or the lock file; false: a
    /// private word).
    bool shared() const { return shared_; }
    /// The lock file in use, empty when the flag is in shared memory or private.
    const std::string& lock_file() const { return lock_file_; }
    /// Installs a SIGTERM handler that frees the flag when this process holds it and then
    /// ends the process as SIGTERM does.
    void release_on_sigterm();

private:
    Taken take_flag();

    LockSettings settings_;           ///< poll count, interval, shm name, test hook
    std::recursive_mutex order_;      ///< orders the threads of this process
    int depth_ = 0;                   ///< nesting of acquire() in the thread holding order_
    std::uint64_t private_flag_ = 0;  ///< fallback when shared memory is unavailable
    std::uint64_t* flag_ = nullptr;   ///< the mapped word (or &private_flag_)
    std::uint64_t mine_ = 0;          ///< the value this process wrote when it took the flag
    bool shared_ = false;             ///< flag_ points into a mapping other processes see
    std::string lock_file_;           ///< the fallback lock file in use, or empty
};

/// The process-wide lock `m_lock`, created on first use (with the SIGTERM release).
QZ_LOCK& m_lock();
/// Settings `m_lock()` is created with (before its first use; fuzzers and tests use a
/// private shared-memory name). Returns false when the lock already exists.
bool set_m_lock_settings(LockSettings settings);

// ------------------------------------------------------------------ bytes and TLV

/// `data` read as one big-endian unsigned integer. Throws std::invalid_argument for an
/// empty input; std::overflow_error for more than 8 significant bytes.
std::uint64_t bytes2int(const Bytes& data);

/// One BER-TLV element (ISO 7816-4), held in its minimal encoding.
class Tlv {
public:
    /// Parses the first element of `data` (trailing bytes ignored; a short value is
    /// taken as far as it goes). Throws std::invalid_argument for truncated tag/length.
    explicit Tlv(const Bytes& data);
    /// The element with `tag` and an empty value.
    explicit Tlv(std::uint32_t tag);
    /// The element with `tag` and `value`. Throws std::invalid_argument
    /// "Unsupported tag value" for an unencodable tag.
    Tlv(std::uint32_t tag, const Bytes& value);

    std::uint32_t tag() const;
    std::size_t length() const;
    Bytes value() const;
    /// The whole encoded element.
    const Bytes& bytes() const { return data_; }
    /// "Tlv(tag=5c, value=5fc105)".
    std::string str() const;
    bool operator==(const Tlv& other) const { return data_ == other.data_; }

    /// (first element, the rest of `data` after the bytes the element took as read).
    static std::pair<Tlv, Bytes> parse_from(const Bytes& data);
    /// All elements of `data`, one after the other.
    static std::vector<Tlv> parse_list(const Bytes& data);
    /// Tag → value for the elements of `data`; a later equal tag replaces the value.
    static std::map<std::uint32_t, Bytes> parse_dict(const Bytes& data);
    /// Value of the first element, which must carry `tag`; else std::invalid_argument
    /// "Wrong tag, got 7d expected 7c".
    static Bytes unpack(std::uint32_t tag, const Bytes& data);

private:
    /// The first element of `data` and the number of input bytes it took (its own length
    /// form, which may be longer than the minimal one it is re-encoded with).
    static std::pair<Tlv, std::size_t> parse_element(const Bytes& data);

    Bytes data_;  ///< the encoded element
};

/// Base of an integer enumeration whose members are single bits. `Derived` lists its
/// members in declaration order as `static constexpr E members[]`.
template <class Derived, class E>
struct BitflagEnum {
    /// Members whose bits are set in `flags`, in declaration order.
    static std::vector<E> split(std::uint32_t flags) {
        std::vector<E> out;
        for (E m : Derived::members)
            if (flags & static_cast<std::uint32_t>(m)) out.push_back(m);
        return out;
    }
    /// True when every bit of `check` is set in `flags`.
    static bool has(std::uint32_t flags, std::uint32_t check) { return (flags & check) == check; }
};

namespace util {
/// The USB interfaces a command group may need (qorvan::device has its own TRANSPORT
/// with the one-byte codes sent to the key).
struct TRANSPORT : BitflagEnum<TRANSPORT, std::uint32_t> {
    static constexpr std::uint32_t OTP = 1;                        ///< keyboard interface
    static constexpr std::uint32_t FIDO = 2;                       ///< FIDO HID interface
    static constexpr std::uint32_t CCID = 4;                       ///< smart-card interface
    static constexpr std::uint32_t members[] = {OTP, FIDO, CCID};  ///< declaration order
    /// OTP | FIDO | CCID.
    static constexpr std::uint32_t usb_transports() { return OTP | FIDO | CCID; }
};
}  // namespace util

// ------------------------------------------------------------------ key and certificate files

/// Frees an OpenSSL object with its free function.
template <auto Free>
struct OpensslFree {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
/// An owned private or public key.
using PKey = std::unique_ptr<EVP_PKEY, OpensslFree<EVP_PKEY_free>>;
/// An owned X.509 certificate.
using Cert = std::unique_ptr<X509, OpensslFree<X509_free>>;

/// The contents of a key, certificate or public-key file. Only a regular file (checked on
/// the opened descriptor; opening never blocks on a FIFO) of at most `max_size` bytes is
/// read, into wiped storage sized from fstat and without stdio buffers, so that a key's
/// text does not stay behind in freed memory. Throws std::runtime_error: "Could not open
/// file: ...", "Not a regular file: ...", "File too large (more than N bytes): ...",
/// "Could not read file: ...".
SecretBytes read_key_file(const std::string& path, std::size_t max_size);

/// Most key-derivation work one key or certificate file may ask for: PBKDF2 or PKCS#12
/// iterations summed over the file (scrypt counts N*r*p), as the seed reader bounds its
/// PBKDF2 count. Real files use thousands to a few hundred thousand.
inline constexpr std::uint64_t kMaxKdfIterations = 10'000'000;

/// A file whose key derivation asks for more than kMaxKdfIterations.
class KdfTooCostly : public std::runtime_error {
public:
    KdfTooCostly()
        : std::runtime_error("Key derivation of the file asks for too many iterations (more than " +
                             std::to_string(kMaxKdfIterations) + ").") {}
};

/// A private key from a key file: PEM (PKCS#8, encrypted PKCS#8, traditional RSA/EC, also
/// encrypted), PKCS#12 or DER (PKCS#8, encrypted PKCS#8, traditional). Throws
/// std::runtime_error ("No password provided for encrypted key.", "Could not parse
/// private key." or the PKCS#12 failure). A password given for a key that has none is
/// refused. OpenSSL never prompts: every reader gets a password callback.
/// Throws KdfTooCostly for a key whose derivation asks for more than kMaxKdfIterations.
PKey parse_private_key(std::span<const std::uint8_t> data, const std::optional<Bytes>& password);

/// The certificates of a file: every PEM certificate in file order (other PEM blocks
/// skipped), else the main certificate of a PKCS#12 container, else one DER certificate.
/// Throws std::runtime_error ("Could not parse certificate." or the PKCS#12 failure).
/// KdfTooCostly as parse_private_key.
std::vector<Cert> parse_certificates(std::span<const std::uint8_t> data,
                                     const std::optional<Bytes>& password);

/// The certificates whose subject common names are no certificate's issuer common names,
/// in input order (borrowed from `certificates`).
std::vector<X509*> get_leaf_certificates(const std::vector<Cert>& certificates);

/// A PEM public key (SubjectPublicKeyInfo, or PKCS#1 for RSA). Throws std::runtime_error
/// for anything else (DER included).
PKey parse_pem_public_key(std::span<const std::uint8_t> data);

}  // namespace qorvan
