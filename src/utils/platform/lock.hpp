// The cross-process lock: one flag shared by every back-end process of the user, so that
// two processes never talk to a key at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace qorvan {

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

}  // namespace qorvan
