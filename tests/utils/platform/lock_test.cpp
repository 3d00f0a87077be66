// The cross-process lock: taking and releasing, the holder's process ID, taking over from
// a holder that is gone, breaking a live holder's flag and keeping it, SIGTERM, the
// in-process ordering of threads, the owner of the shared object, and processes and
// threads contending through compare-and-swap.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "utils/platform/lock.hpp"

using namespace qorvan;
using Taken = QZ_LOCK::Taken;

namespace {

/// A lock on a private shared-memory name, removed afterwards.
class LockTest : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = "/qz_lock_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ::shm_unlink(name_.c_str());
    }
    void TearDown() override { ::shm_unlink(name_.c_str()); }
    LockSettings settings(int polls, int interval_ms) const {
        return LockSettings{name_, polls, std::chrono::milliseconds(interval_ms), {}, {}};
    }
    /// Forks a child that runs `body` and then ends with _exit(0).
    template <class F>
    static pid_t child(F body) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            body();
            ::_exit(0);
        }
        return pid;
    }
    static int wait_status(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }
    std::string name_;  ///< private shm name of this test
};

TEST_F(LockTest, TakesReleasesAndRecordsTheHolder) {
    QZ_LOCK a(settings(3, 1)), b(settings(3, 1));
    ASSERT_TRUE(a.shared());
    EXPECT_EQ(a.holder(), 0);  // a fresh flag is free
    EXPECT_EQ(a.acquire(), Taken::FREE);
    EXPECT_EQ(b.holder(), ::getpid());      // the second view sees the same word
    EXPECT_EQ(a.acquire(), Taken::NESTED);  // the holding thread may take it again
    a.release();
    EXPECT_EQ(b.holder(), ::getpid());  // still held by the outer acquire
    a.release();
    EXPECT_EQ(b.holder(), 0);
    a.release();  // a release without an acquire undoes nothing
    EXPECT_EQ(b.acquire(), Taken::FREE);
    b.release();
    struct stat st {};
    const int fd = ::shm_open(name_.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(default_lock_name(), "/QZ_QUILLBENT." + std::to_string(::geteuid()));
}

// A live holder that keeps the flag through every poll loses it to the waiter, which then
// holds it: a third comer waits for the breaker instead of running alongside.
TEST_F(LockTest, BreakerTakesTheFlag) {
    QZ_LOCK holder(settings(3, 1)), breaker(settings(3, 1)), third(settings(3, 1));
    ASSERT_EQ(holder.acquire(), Taken::FREE);  // kept through every poll of the breaker
    EXPECT_EQ(breaker.acquire(), Taken::BROKEN);
    EXPECT_EQ(third.holder(), ::getpid());
    EXPECT_EQ(third.acquire(), Taken::BROKEN);  // not FREE: the breaker held it
    holder.release();  // the broken holder's late release leaves the new holder alone
    EXPECT_EQ(third.holder(), ::getpid());
    third.release();
    EXPECT_EQ(third.holder(), 0);
    breaker.release();  // its late release leaves the flag alone too
    EXPECT_EQ(third.holder(), 0);
}

// A holder that died (SIGKILL: no chance to clean up) is taken over at the first poll.
TEST_F(LockTest, TakesOverFromAHolderThatIsGone) {
    QZ_LOCK lock(settings(3, 1));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = child([&] {
        QZ_LOCK mine(settings(3, 1));
        mine.acquire();
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        ::pause();
    });
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(lock.holder(), pid);
    ::kill(pid, SIGKILL);
    EXPECT_EQ(WTERMSIG(wait_status(pid)), SIGKILL);
    EXPECT_EQ(lock.acquire(), Taken::ORPHANED);
    EXPECT_EQ(lock.holder(), ::getpid());
    lock.release();
    ::close(ready[0]);
    ::close(ready[1]);
}

// SIGTERM frees the flag of a holder and still ends it as SIGTERM does.
TEST_F(LockTest, SigtermReleasesTheFlag) {
    QZ_LOCK lock(settings(3, 1));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = child([&] {
        QZ_LOCK mine(settings(3, 1));
        mine.release_on_sigterm();
        mine.acquire();
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        for (;;) ::pause();
    });
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(lock.holder(), pid);
    ::kill(pid, SIGTERM);
    const int status = wait_status(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(lock.holder(), 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

// Threads of one process (the command loop and the monitor thread) wait for each other
// however long a command runs: the polls never break the process's own lock.
TEST_F(LockTest, ThreadsOfTheProcessWaitWithoutBreaking) {
    QZ_LOCK lock(settings(1, 1));
    ASSERT_EQ(lock.acquire(), Taken::FREE);
    std::atomic<bool> got{false};
    Taken how{};
    std::thread monitor([&] {
        how = lock.acquire();
        got = true;
        lock.release();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // 100 times the polls
    EXPECT_FALSE(got.load());
    lock.release();
    monitor.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(how, Taken::FREE);
    EXPECT_EQ(lock.holder(), 0);
}

// Two contenders read the free flag at the same moment (the hook holds both between test
// and set): only one may take it; the other waits until it is released.
TEST_F(LockTest, TestAndSetIsOneStep) {
    std::latch both_read(2);
    std::atomic<int> hook_calls{0};
    LockSettings s = settings(100000, 1);
    s.between_test_and_set = [&] {
        if (hook_calls.fetch_add(1) < 2) both_read.arrive_and_wait();
    };
    QZ_LOCK a(s), b(s);
    std::atomic<int> holders{0}, overlaps{0};
    auto contend = [&](QZ_LOCK& lock) {
        lock.acquire();
        if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        holders.fetch_sub(1);
        lock.release();
    };
    std::thread ta(contend, std::ref(a)), tb(contend, std::ref(b));
    ta.join();
    tb.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GE(hook_calls.load(), 3);  // the loser looked again after the winner let go
    EXPECT_EQ(a.holder(), 0);
}

// Several processes hammer the lock; a shared counter of holders must never exceed one.
TEST_F(LockTest, ProcessesNeverHoldItTogether) {
    auto* shared = static_cast<std::atomic<int>*>(::mmap(nullptr, 2 * sizeof(std::atomic<int>),
                                                         PROT_READ | PROT_WRITE,
                                                         MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    new (&shared[0]) std::atomic<int>(0);  // holders now
    new (&shared[1]) std::atomic<int>(0);  // overlaps seen
    constexpr int kProcs = 4, kRounds = 200;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        const pid_t pid = child([&] {
            QZ_LOCK lock(settings(100000, 1));
            for (int r = 0; r < kRounds; ++r) {
                lock.acquire();
                if (shared[0].fetch_add(1) != 0) shared[1].fetch_add(1);
                for (int spin = 0; spin < 200; ++spin) {
                    std::atomic_signal_fence(std::memory_order_seq_cst);
                }
                shared[0].fetch_sub(1);
                lock.release();
            }
        });
        ASSERT_GE(pid, 0);
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        const int status = wait_status(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(shared[1].load(), 0);
    ::munmap(shared, 2 * sizeof(std::atomic<int>));
}

// An object that another user made under our name is not used (its owner could turn the
// lock off or hold it for ever): the flag moves to a lock file in the user's own folder,
// and two processes still exclude each other. A folder that others may write to, or that
// is not the user's, is not used either; the flag then stays private.
TEST_F(LockTest, ForeignObjectFallsBackToALockFile) {
    char tmpl[] = "/tmp/qz_lock_dir_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    LockSettings s = settings(100000, 1);
    s.file_dir = dir;
    {
        QZ_LOCK bad(LockSettings{.shm_name = "/bad/name/with/slashes", .file_dir = dir});
        EXPECT_TRUE(bad.shared());  // a name that cannot be a shared-memory object
        EXPECT_EQ(bad.lock_file(), dir + "/bad_name_with_slashes.lock");
    }
    ::unlink((dir + "/bad_name_with_slashes.lock").c_str());
    if (::geteuid() != 0) {
        ::rmdir(dir.c_str());
        GTEST_SKIP() << "only root can hand an object to another user";
    }
    const int fd = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 8), 0);
    ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
    ::close(fd);

    QZ_LOCK probe(s);
    ASSERT_TRUE(probe.shared());
    ASSERT_FALSE(probe.lock_file().empty());
    struct stat st {};
    ASSERT_EQ(::stat(probe.lock_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto* shared = static_cast<std::atomic<int>*>(::mmap(nullptr, 2 * sizeof(std::atomic<int>),
                                                         PROT_READ | PROT_WRITE,
                                                         MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    new (&shared[0]) std::atomic<int>(0);  // holders now
    new (&shared[1]) std::atomic<int>(0);  // overlaps seen
    std::vector<pid_t> kids;
    for (int p = 0; p < 2; ++p) {
        kids.push_back(child([&] {
            QZ_LOCK lock(s);
            for (int r = 0; r < 200; ++r) {
                lock.acquire();
                if (shared[0].fetch_add(1) != 0) shared[1].fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                shared[0].fetch_sub(1);
                lock.release();
            }
        }));
    }
    for (pid_t pid : kids) {
        const int status = wait_status(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(shared[1].load(), 0) << "two back ends held the lock together";
    ::munmap(shared, 2 * sizeof(std::atomic<int>));
    ::unlink(probe.lock_file().c_str());

    for (auto [mode, owner] : {std::pair{0777u, ::geteuid()}, std::pair{0700u, 65534u}}) {
        ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
        ASSERT_EQ(::chown(dir.c_str(), owner, static_cast<gid_t>(-1)), 0);
        QZ_LOCK refused(s);
        EXPECT_FALSE(refused.shared()) << std::oct << mode << " owner " << owner;
        EXPECT_EQ(refused.acquire(), Taken::FREE);  // still orders the process's own threads
        refused.release();
    }
    ::rmdir(dir.c_str());
}

}  // namespace
