// Context object, option helpers, the cross-process lock and BER-TLV values.
#include "qorvan/front/util.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qorvan {

// ------------------------------------------------------------------ context object

void QorvanContextObject::add_resolver(const std::string& key, Resolver f) {
    Slot slot = resolved_ ? Slot(f()) : Slot(std::move(f));
    for (auto& [k, v] : objects_)
        if (k == key) {
            v = std::move(slot);
            return;
        }
    objects_.emplace_back(key, std::move(slot));
}

void QorvanContextObject::resolve() {
    if (resolved_) return;
    resolved_ = true;
    std::vector<std::string> pending;
    for (const auto& [k, v] : objects_)
        if (std::holds_alternative<Resolver>(v)) pending.push_back(k);
    for (const auto& key : pending) {
        for (std::size_t i = 0; i < objects_.size(); ++i) {
            if (objects_[i].first != key || !std::holds_alternative<Resolver>(objects_[i].second))
                continue;
            Resolver f = std::get<Resolver>(objects_[i].second);
            std::any result = f();  // may add entries: look the key up again afterwards
            for (auto& [k, v] : objects_)
                if (k == key) v = std::move(result);
            break;
        }
    }
}

std::any& QorvanContextObject::operator[](const std::string& key) {
    resolve();
    for (auto& [k, v] : objects_)
        if (k == key) return std::get<std::any>(v);
    throw std::out_of_range(key);
}

void QorvanContextObject::set(const std::string& key, std::any value) {
    if (!resolved_) throw std::logic_error("BUG: Attempted to set item when unresolved.");
    for (auto& [k, v] : objects_)
        if (k == key) {
            v = std::move(value);
            return;
        }
    objects_.emplace_back(key, std::move(value));
}

bool QorvanContextObject::contains(const std::string& key) {
    resolve();
    for (auto& [k, v] : objects_)
        if (k == key) return std::get<std::any>(v).has_value();
    return false;
}

void QorvanContextObject::erase(const std::string& key) {
    auto it = std::find_if(objects_.begin(), objects_.end(),
                           [&](const auto& e) { return e.first == key; });
    if (it == objects_.end()) throw std::out_of_range(key);
    objects_.erase(it);
}

std::vector<std::string> QorvanContextObject::keys() const {
    std::vector<std::string> out;
    for (const auto& e : objects_) out.push_back(e.first);
    return out;
}

namespace {
KeyResolverFactory& resolver_factory_slot() {
    static KeyResolverFactory factory;
    return factory;
}
}  // namespace

void set_key_resolver_factory(KeyResolverFactory factory) {
    resolver_factory_slot() = std::move(factory);
}

const KeyResolverFactory& key_resolver_factory() { return resolver_factory_slot(); }

// ------------------------------------------------------------------ option helpers

cli::Callback click_postpone_execution(cli::Callback f) {
    static std::atomic<unsigned> counter{0};
    const std::string key = "postponed:" + std::to_string(counter++);
    return [f = std::move(f), key](cli::Context& ctx) {
        if (!ctx.obj) ctx.obj = std::make_shared<QorvanContextObject>();
        cli::Context* where = &ctx;
        ctx.obj->add_resolver(key, [f, where]() {
            f(*where);
            return std::any{};
        });
    };
}

namespace {

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

std::string join(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
    return out;
}

/// Choice among upper-case texts; subclasses map the chosen text to the value.
class UpperCaseChoiceType : public cli::ParamType {
public:
    explicit UpperCaseChoiceType(std::vector<std::string> choices) : choices_(std::move(choices)) {
        for (const auto& c : choices_)
            if (upper(c) != c) throw std::invalid_argument("Choice not all uppercase: " + c);
    }
    std::string metavar() const override { return "[" + join(choices_, "|") + "]"; }
    std::vector<std::string> choices() const override { return choices_; }
    std::any convert(const std::string& text) const override {
        const std::string up = upper(text);
        if (std::find(choices_.begin(), choices_.end(), up) == choices_.end())
            throw cli::BadParameter("invalid choice: " + text + ". (choose from " +
                                    join(choices_, ", ") + ")");
        return value_of(up);
    }

protected:
    virtual std::any value_of(const std::string& choice) const { return choice; }

private:
    std::vector<std::string> choices_;  ///< accepted upper-case texts
};

/// EnumChoice: member names ("_" shown as "-") to the member's integer value.
class EnumChoiceType : public UpperCaseChoiceType {
public:
    explicit EnumChoiceType(std::vector<std::pair<std::string, std::int64_t>> members)
        : UpperCaseChoiceType(names(members)), members_(std::move(members)) {}

protected:
    std::any value_of(const std::string& choice) const override {
        std::string name = choice;
        std::replace(name.begin(), name.end(), '-', '_');
        for (const auto& [n, v] : members_)
            if (n == name) return v;
        return std::any{};
    }

private:
    static std::vector<std::string>
    names(const std::vector<std::pair<std::string, std::int64_t>>& m) {
        std::vector<std::string> out;
        for (auto [n, v] : m) {
            std::replace(n.begin(), n.end(), '_', '-');
            out.push_back(n);
        }
        return out;
    }
    std::vector<std::pair<std::string, std::int64_t>> members_;  ///< name, value
};

}  // namespace

cli::ParamTypePtr UpperCaseChoice(std::vector<std::string> choices) {
    return std::make_shared<const UpperCaseChoiceType>(std::move(choices));
}

cli::ParamTypePtr EnumChoice(std::vector<std::pair<std::string, std::int64_t>> members) {
    return std::make_shared<const EnumChoiceType>(std::move(members));
}

cli::ValueCallback click_callback(cli::ValueCallback f, bool invoke_on_missing) {
    return [f = std::move(f), invoke_on_missing](cli::Context& ctx, const cli::Param& param,
                                                 const std::any& value) -> std::any {
        if (!param.required && !value.has_value() && !invoke_on_missing) return std::any{};
        try {
            return f(ctx, param, value);
        } catch (const cli::UsageError&) { throw; } catch (const cli::Exit&) {
            throw;
        } catch (const std::exception& e) {
            throw cli::UsageError("Invalid value for \"" + param.dest() + "\": " + e.what());
        }
    };
}

void prompt_for_touch() {}

// ------------------------------------------------------------------ QZ_LOCK

namespace {

/// Size of the shared object: one 64-bit word, the holder's process ID in the high half and
/// the number of its take in the low half (so that a late release by a holder whose flag
/// was broken never frees the new holder's flag, even when both are the same process).
constexpr off_t kFlagSize = sizeof(std::uint64_t);

std::atomic_ref<std::uint64_t> word(std::uint64_t* p) { return std::atomic_ref<std::uint64_t>(*p); }

std::int32_t pid_of(std::uint64_t value) { return static_cast<std::int32_t>(value >> 32); }

/// Counts the takes of this process (the low half of the flag).
std::atomic<std::uint32_t> g_takes{0};

/// This process's ID, read once (and again in a child after fork): taking the lock must
/// not cost a system call per command line.
std::uint32_t my_pid() {
    static std::atomic<std::uint32_t> pid = [] {
        ::pthread_atfork(nullptr, nullptr,
                         [] { pid.store(static_cast<std::uint32_t>(::getpid())); });
        return static_cast<std::uint32_t>(::getpid());
    }();
    return pid.load(std::memory_order_relaxed);
}

/// True unless the process `pid` is known to be gone.
bool alive(std::int32_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

/// `fd` when it is a regular file of the effective user, grown to hold the flag; else -1
/// (and `fd` closed). A negative `fd` is passed through.
int own_flag_file(int fd) {
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_size < kFlagSize && ::ftruncate(fd, kFlagSize) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// Opens the user's own shared-memory object `name`: creates it (0600) when it does not
/// exist; an existing one must be a regular object owned by the effective user. Returns
/// the descriptor or -1.
int open_own_shm(const std::string& name) {
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    return own_flag_file(fd);
}

/// True when `dir` is a folder (not a link) of the effective user that no one else may
/// write to.
bool own_private_dir(const std::string& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

/// The folder for the fallback lock file: `configured`, else $XDG_RUNTIME_DIR, else
/// /tmp/qorvan-<euid> (created 0700). Empty when none is the user's own.
std::string lock_dir(const std::string& configured) {
    if (!configured.empty()) return own_private_dir(configured) ? configured : std::string();
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/' && own_private_dir(xdg)) return xdg;
    const std::string dir = "/tmp/qorvan-" + std::to_string(::geteuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    return own_private_dir(dir) ? dir : std::string();
}

/// Opens (creating it 0600) the fallback lock file for the shared-memory name `name` in
/// the user's own folder; it must be a regular file of the effective user. Returns the
/// descriptor or -1; `path` receives the file's name.
int open_own_lock_file(const std::string& name, const std::string& configured_dir,
                       std::string& path) {
    const std::string dir = lock_dir(configured_dir);
    if (dir.empty()) return -1;
    std::string base =
        name.substr(name.find_first_not_of('/') == std::string::npos ? name.size()
                                                                     : name.find_first_not_of('/'));
    std::replace(base.begin(), base.end(), '/', '_');
    path = dir + "/" + base + ".lock";
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    return own_flag_file(fd);
}

/// The flag the SIGTERM handler frees (one lock per process installs it).
std::atomic<std::uint64_t*> g_sigterm_flag{nullptr};

void release_and_terminate(int) {
    if (std::uint64_t* flag = g_sigterm_flag.load()) {
        std::uint64_t seen = word(flag).load();
        if (pid_of(seen) == ::getpid()) word(flag).compare_exchange_strong(seen, 0);
    }
    ::signal(SIGTERM, SIG_DFL);
    ::raise(SIGTERM);  // delivered with the default action once the handler returns
}

}  // namespace

std::string default_lock_name() { return "/QZ_QUILLBENT." + std::to_string(::geteuid()); }

QZ_LOCK::QZ_LOCK(LockSettings settings) : settings_(std::move(settings)) {
    flag_ = &private_flag_;
    std::string file;
    int fd = open_own_shm(settings_.shm_name);
    // Another user's object (or none at all) must not turn the exclusion off.
    if (fd < 0) fd = open_own_lock_file(settings_.shm_name, settings_.file_dir, file);
    if (fd < 0) return;
    void* p = ::mmap(nullptr, kFlagSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return;
    flag_ = static_cast<std::uint64_t*>(p);
    shared_ = true;
    lock_file_ = std::move(file);
}

QZ_LOCK::~QZ_LOCK() {
    std::uint64_t* expected = flag_;
    g_sigterm_flag.compare_exchange_strong(expected, nullptr);
    if (shared_) ::munmap(flag_, kFlagSize);
}

QZ_LOCK::Taken QZ_LOCK::acquire() {
    order_.lock();
    if (depth_++ > 0) return Taken::NESTED;
    return take_flag();
}

QZ_LOCK::Taken QZ_LOCK::take_flag() {
    const std::uint64_t me = std::uint64_t{my_pid()} << 32 | g_takes.fetch_add(1);
    auto flag = word(flag_);
    for (;;) {
        std::uint64_t seen = 0;
        for (int poll = 0; poll < settings_.polls; ++poll) {
            seen = flag.load();
            if (seen == 0 || !alive(pid_of(seen))) {
                if (settings_.between_test_and_set) settings_.between_test_and_set();
                std::uint64_t expected = seen;
                if (flag.compare_exchange_strong(expected, me)) {
                    mine_ = me;
                    return seen == 0 ? Taken::FREE : Taken::ORPHANED;
                }
                --poll;  // another process took it first: look again at once
                continue;
            }
            std::this_thread::sleep_for(settings_.interval);
        }
        // A live holder kept it through every poll: break the flag and take it. When the
        // holder changed meanwhile, the new holder gets its full count of polls.
        if (flag.compare_exchange_strong(seen, me)) {
            mine_ = me;
            return Taken::BROKEN;
        }
    }
}

void QZ_LOCK::release() {
    // try_lock succeeds only when no other thread holds the lock; depth_ then tells
    // whether this thread holds it. A release without an acquire undoes nothing.
    if (!order_.try_lock()) return;
    const bool held = depth_ > 0;
    order_.unlock();
    if (!held) return;
    if (--depth_ == 0) {
        std::uint64_t mine = mine_;
        word(flag_).compare_exchange_strong(mine, 0);  // unless another process broke it
        mine_ = 0;
    }
    order_.unlock();
}

std::int32_t QZ_LOCK::holder() const { return pid_of(word(flag_).load()); }

void QZ_LOCK::release_on_sigterm() {
    g_sigterm_flag = flag_;
    struct sigaction sa {};
    sa.sa_handler = release_and_terminate;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
}

namespace {
std::mutex g_lock_mutex;       // guards the two below
LockSettings g_lock_settings;  // settings for the first m_lock() call
QZ_LOCK* g_lock = nullptr;     // never destroyed: threads may use it at exit
}  // namespace

bool set_m_lock_settings(LockSettings settings) {
    std::lock_guard<std::mutex> guard(g_lock_mutex);
    if (g_lock) return false;
    g_lock_settings = std::move(settings);
    return true;
}

QZ_LOCK& m_lock() {
    std::lock_guard<std::mutex> guard(g_lock_mutex);
    if (!g_lock) {
        g_lock = new QZ_LOCK(g_lock_settings);
        g_lock->release_on_sigterm();
    }
    return *g_lock;
}

// ------------------------------------------------------------------ bytes and TLV

std::uint64_t bytes2int(const Bytes& data) {
    if (data.empty()) throw std::invalid_argument("bytes2int needs at least one byte");
    std::uint64_t v = 0;
    for (std::uint8_t b : data) {
        if (v >> 56) throw std::overflow_error("bytes2int: value does not fit 64 bits");
        v = (v << 8) | b;
    }
    return v;
}

namespace {

void encode_tag(Bytes& out, std::uint32_t tag) {
    if (tag <= 0xFF) {
        out.push_back(static_cast<std::uint8_t>(tag));
    } else if (tag <= 0xFFFF && ((tag >> 8) & 0x1F) == 0x1F) {
        out.push_back(static_cast<std::uint8_t>(tag >> 8));
        out.push_back(static_cast<std::uint8_t>(tag));
    } else {
        throw std::invalid_argument("Unsupported tag value");
    }
}

void encode_length(Bytes& out, std::size_t n) {
    if (n <= 127) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 254) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xFFFF) {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        throw std::invalid_argument("Value too long for a TLV length");
    }
}

std::size_t tag_size(const Bytes& d) { return (d[0] & 0x1F) == 0x1F ? 2 : 1; }

/// Reads the length field at d[off]; returns (length, bytes used). Lengths are capped at
/// SIZE_MAX; a long form with no length bytes is an error.
std::pair<std::size_t, std::size_t> read_length(const Bytes& d, std::size_t off) {
    if (off >= d.size()) throw std::invalid_argument("TLV ends before its length");
    const std::uint8_t first = d[off];
    if (first <= 0x80) return {first, 1};
    const std::size_t n = first - 0x80u;
    const std::size_t avail = std::min(n, d.size() - off - 1);
    if (avail == 0) throw std::invalid_argument("TLV ends before its length");
    std::size_t len = 0;
    for (std::size_t k = 0; k < avail; ++k) {
        if (len > (SIZE_MAX >> 8)) return {SIZE_MAX, 1 + n};
        len = (len << 8) | d[off + 1 + k];
    }
    return {len, 1 + n};
}

}  // namespace

Tlv::Tlv(std::uint32_t tag) : Tlv(tag, Bytes{}) {}

Tlv::Tlv(std::uint32_t tag, const Bytes& value) {
    encode_tag(data_, tag);
    encode_length(data_, value.size());
    data_.insert(data_.end(), value.begin(), value.end());
}

Tlv::Tlv(const Bytes& data) : Tlv(parse_element(data).first) {}

std::pair<Tlv, std::size_t> Tlv::parse_element(const Bytes& data) {
    if (data.empty()) throw std::invalid_argument("TLV needs at least a tag");
    const std::size_t ts = tag_size(data);
    if (data.size() < ts) throw std::invalid_argument("TLV ends inside its tag");
    const std::uint32_t tag = ts == 1 ? data[0] : (std::uint32_t{data[0]} << 8) | data[1];
    const auto [len, used] = read_length(data, ts);
    const std::size_t start = std::min(data.size(), ts + used);
    const std::size_t take = std::min(len, data.size() - start);
    // The element as read may use a longer length form than its minimal re-encoding:
    // the caller moves on by what was read, not by the size of the re-encoded element.
    return {Tlv(tag, Bytes(data.begin() + static_cast<std::ptrdiff_t>(start),
                           data.begin() + static_cast<std::ptrdiff_t>(start + take))),
            start + take};
}

std::uint32_t Tlv::tag() const {
    return tag_size(data_) == 1 ? data_[0] : (std::uint32_t{data_[0]} << 8) | data_[1];
}

std::size_t Tlv::length() const { return read_length(data_, tag_size(data_)).first; }

Bytes Tlv::value() const {
    const std::size_t n = length();
    return Bytes(data_.end() - static_cast<std::ptrdiff_t>(n), data_.end());
}

std::string Tlv::str() const {
    char tag_hex[16];
    std::snprintf(tag_hex, sizeof tag_hex, "%02x", tag());
    std::string out = std::string("Tlv(tag=") + tag_hex + ", value=";
    static const char* digits = "0123456789abcdef";
    for (std::uint8_t b : value()) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out + ")";
}

std::pair<Tlv, Bytes> Tlv::parse_from(const Bytes& data) {
    auto [t, used] = parse_element(data);
    return {std::move(t), Bytes(data.begin() + static_cast<std::ptrdiff_t>(used), data.end())};
}

std::vector<Tlv> Tlv::parse_list(const Bytes& data) {
    std::vector<Tlv> out;
    Bytes rest = data;
    while (!rest.empty()) {
        auto [t, r] = parse_from(rest);
        out.push_back(std::move(t));
        rest = std::move(r);
    }
    return out;
}

std::map<std::uint32_t, Bytes> Tlv::parse_dict(const Bytes& data) {
    std::map<std::uint32_t, Bytes> out;
    for (const auto& t : parse_list(data)) out[t.tag()] = t.value();
    return out;
}

Bytes Tlv::unpack(std::uint32_t tag, const Bytes& data) {
    Tlv t(data);
    if (t.tag() != tag) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "Wrong tag, got %02x expected %02x", t.tag(), tag);
        throw std::invalid_argument(buf);
    }
    return t.value();
}

}  // namespace qorvan
