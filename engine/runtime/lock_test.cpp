/*
 * Checks that the runtime lock is recursive, excludes other threads and survives a destroy while
 * it is held. The fixture makes a fresh lock for each of its tests and destroys it afterwards, so
 * every test has to leave it released. Events order the threads where one must hold the lock
 * before another acts.
 */
#include "engine/runtime/lock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "engine/runtime/event.h"
#include "engine/runtime/os/os_thread.h"
#include "engine/runtime/os/os_timing.h"

namespace {

class Lock : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(VlLockCreate(&lock, "TestLock"), VL_OK); }
    void TearDown() override
    {
        if (lock != nullptr) {
            EXPECT_EQ(VlLockDestroy(&lock), VL_OK);
        }
        VlOsWaitResetDefaults();
    }
    VlLockHandle lock = nullptr;
};

TEST_F(Lock, IsRecursiveOnItsOwner)
{
    ASSERT_EQ(VlLock(lock), VL_OK);
    ASSERT_EQ(VlLock(lock), VL_OK);
    EXPECT_EQ(VlLockRelease(lock), VL_OK);
    EXPECT_EQ(VlLockRelease(lock), VL_OK);
}

TEST_F(Lock, ExcludesOtherThreads)
{
    uint64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                VlLockGuardable guardable{lock};
                std::lock_guard guard(guardable);
                // A plain integer: only the lock keeps the four threads from losing updates, so a
                // total below 40000 would mean that two were inside at once.
                counter += 1;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 40000u);
}

// Freeing a lock while another thread holds it would pull the mutex from
// under that thread: the destroy gives up and keeps the lock.
TEST_F(Lock, DestroyKeepsALockAnotherThreadHolds)
{
    // Three tries with a 1 ms sleep after each, so the destroy gives up after some 3 ms.
    ASSERT_EQ(VlOsWaitSet(VL_OS_WAIT_LOCK_DESTROY_TRIES, 3), VL_OK);
    ASSERT_EQ(VlOsWaitSet(VL_OS_WAIT_LOCK_DESTROY_STEP_US, 1000), VL_OK);
    VlEventHandle held = nullptr;
    VlEventHandle release = nullptr;
    ASSERT_EQ(VlEventCreate(&held, nullptr), VL_OK);
    ASSERT_EQ(VlEventCreate(&release, nullptr), VL_OK);
    std::thread holder([&] {
        VlLock(lock);
        VlEventSignal(held);
        VlEventWait(release, VL_EVENT_WAIT_FOREVER);
        VlLockRelease(lock);
    });
    // The destroy must not start before the holder has the lock, or it would succeed.
    ASSERT_EQ(VlEventWait(held, 10000000), VL_OK);
    VlLockHandle kept = lock;
    EXPECT_EQ(VlLockDestroy(&lock), VL_ERR_TIMEOUT);
    EXPECT_EQ(lock, kept);
    VlEventSignal(release);
    holder.join();
    EXPECT_EQ(VlLockDestroy(&lock), VL_OK);
    EXPECT_EQ(lock, nullptr);
    VlEventDestroy(&held);
    VlEventDestroy(&release);
}

TEST_F(Lock, DestroyByItsOwnHolderKeepsTheLock)
{
    ASSERT_EQ(VlLock(lock), VL_OK);
    // The destroy's own take succeeds by recursion and raises the depth to 2, which tells it that
    // the caller was already inside. It undoes that take, so one release below is enough.
    EXPECT_EQ(VlLockDestroy(&lock), VL_ERR_FAILED);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(VlLockRelease(lock), VL_OK);
}

TEST(LockHandles, NullHandlesAreRefused)
{
    EXPECT_EQ(VlLockCreate(nullptr, "x"), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlLock(nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlLockRelease(nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlLockDestroy(nullptr), VL_ERR_ARGUMENT);
    VlLockHandle none = nullptr;
    // A valid address holding a null handle gives a different error from a null address.
    EXPECT_EQ(VlLockDestroy(&none), VL_ERR_NULL_HANDLE);
}

}  // namespace
