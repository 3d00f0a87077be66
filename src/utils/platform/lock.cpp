// The cross-process lock QZ_LOCK.
#include "utils/platform/lock.hpp"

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

}  // namespace qorvan
