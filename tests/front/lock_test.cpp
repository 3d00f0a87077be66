// The cross-process lock: taking, releasing, breaking a stale flag, and two processes
// contending through compare-and-swap.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "qorvan/util.hpp"

using namespace qorvan;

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
        return LockSettings{name_, polls, std::chrono::milliseconds(interval_ms)};
    }
    std::string name_; ///< private shm name of this test
};

TEST_F(LockTest, TakesAndReleasesSharedFlag) {
    QZ_LOCK a(settings(3, 1)), b(settings(3, 1));
    ASSERT_TRUE(a.shared());
    EXPECT_EQ(a.flag(), '\0');  // a fresh flag reads as a zero byte: free
    EXPECT_TRUE(a.acquire());
    EXPECT_EQ(b.flag(), '1');   // the second view sees the same byte
    a.release();
    EXPECT_EQ(b.flag(), '0');
    EXPECT_TRUE(b.acquire());
    b.release();
}

TEST_F(LockTest, BreaksStaleFlagAfterAllPolls) {
    QZ_LOCK holder(settings(5, 2)), waiter(settings(5, 2));
    ASSERT_TRUE(holder.acquire());  // never released: stale
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(waiter.acquire());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(10));
    EXPECT_EQ(waiter.flag(), '0');  // left free, as if released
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
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            QZ_LOCK lock(settings(100000, 1));
            for (int r = 0; r < kRounds; ++r) {
                lock.acquire();
                if (shared[0].fetch_add(1) != 0) shared[1].fetch_add(1);
                for (volatile int spin = 0; spin < 200; ++spin) {
                }
                shared[0].fetch_sub(1);
                lock.release();
            }
            ::_exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(shared[1].load(), 0);
    ::munmap(shared, 2 * sizeof(std::atomic<int>));
}

TEST_F(LockTest, FallsBackToPrivateFlagWhenShmUnusable) {
    QZ_LOCK lock(LockSettings{"/bad/name/with/slashes", 2, std::chrono::milliseconds(1)});
    EXPECT_FALSE(lock.shared());
    EXPECT_TRUE(lock.acquire());
    EXPECT_FALSE(lock.acquire());  // held by itself: broken after the polls
    lock.release();
}

} // namespace
