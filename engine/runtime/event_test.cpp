#include "engine/runtime/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "engine/runtime/os/os_thread.h"
#include "engine/runtime/os/os_time.h"
#include "engine/runtime/os/os_timing.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class Event : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(VlEventCreate(&event, "TestEvent"), VL_OK); }
    void TearDown() override
    {
        if (event != nullptr) {
            EXPECT_EQ(VlEventDestroy(&event), VL_OK);
        }
        VlOsWaitResetDefaults();
        VlOsTimeOffsetReset();
    }
    VlEventHandle event = nullptr;
};

TEST_F(Event, TimedWaitWithoutSignalTimesOutWithinBounds)
{
    const auto start = Clock::now();
    EXPECT_EQ(VlEventWait(event, 50000), VL_ERR_TIMEOUT);
    const int64_t ms = MsSince(start);
    EXPECT_GE(ms, 49);
    EXPECT_LT(ms, 2000);  // generous: sanitizer builds on a loaded machine
}

TEST_F(Event, ZeroWaitOnlyTests)
{
    const auto start = Clock::now();
    EXPECT_EQ(VlEventWait(event, 0), VL_ERR_TIMEOUT);
    EXPECT_LT(MsSince(start), 1000);
    ASSERT_EQ(VlEventSignal(event), VL_OK);
    EXPECT_EQ(VlEventWait(event, 0), VL_OK);
}

TEST_F(Event, SignalledWaitReturnsAtOnce)
{
    ASSERT_EQ(VlEventSignal(event), VL_OK);
    const auto start = Clock::now();
    EXPECT_EQ(VlEventWait(event, 30000000), VL_OK);
    EXPECT_LT(MsSince(start), 1000);
}

TEST_F(Event, SignalsGivenWhileNobodyWaitsAreKeptOnePerWait)
{
    ASSERT_EQ(VlEventSignal(event), VL_OK);
    ASSERT_EQ(VlEventSignal(event), VL_OK);
    EXPECT_EQ(VlEventWait(event, 0), VL_OK);
    EXPECT_EQ(VlEventWait(event, VL_EVENT_WAIT_FOREVER), VL_OK);
    EXPECT_EQ(VlEventWait(event, 0), VL_ERR_TIMEOUT);
}

TEST_F(Event, ResetClearsTheCount)
{
    for (int i = 0; i < 3; ++i) ASSERT_EQ(VlEventSignal(event), VL_OK);
    EXPECT_EQ(VlEventReset(event), VL_OK);
    EXPECT_EQ(VlEventWait(event, 0), VL_ERR_TIMEOUT);
    ASSERT_EQ(VlEventSignal(event), VL_OK);
    EXPECT_EQ(VlEventWait(event, 0), VL_OK);
}

// True once the kernel shows the thread asleep on a futex (a semaphore wait),
// looked up in procfs; false when it is not seen so within 10 s.
bool BlockedInWait(uint32_t tid)
{
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    const auto start = Clock::now();
    while (MsSince(start) < 10000) {
        std::ifstream stat(task + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        std::ifstream wchanFile(task + "/wchan");
        std::string wchan;
        wchanFile >> wchan;
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S' &&
            wchan.find("futex") != std::string::npos) {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

// The signal comes only once the other thread is inside its wait, so the
// wake-up itself is tested (a signal before the wait is kept and proves
// nothing about waking).
TEST_F(Event, SignalFromAnotherThreadEndsAWaitInProgress)
{
    for (const uint32_t limit : {VL_EVENT_WAIT_FOREVER, 30000000u}) {
        std::atomic<uint32_t> tid{0};
        std::atomic<int32_t> result{1};
        std::thread waiter([&] {
            tid.store(VlOsThreadGetTid());
            result.store(VlEventWait(event, limit));
        });
        while (tid.load() == 0) std::this_thread::yield();
        ASSERT_TRUE(BlockedInWait(tid.load())) << limit;
        EXPECT_EQ(result.load(), 1) << "the wait has not ended by itself";
        const auto start = Clock::now();
        ASSERT_EQ(VlEventSignal(event), VL_OK);
        waiter.join();
        EXPECT_EQ(result.load(), VL_OK) << limit;
        EXPECT_LT(MsSince(start), 10000) << limit;
        EXPECT_EQ(VlEventWait(event, 0), VL_ERR_TIMEOUT) << "one signal, one wait";
    }
}

// Waits measure against the engine's wall clock: setting that clock forward
// ends a pending wait early, as on the phone.
TEST_F(Event, SettingTheClockForwardEndsAPendingTimedWait)
{
    ASSERT_EQ(VlOsWaitSet(VL_OS_WAIT_CLOCK_RECHECK_US, 10000), VL_OK);
    std::atomic<int32_t> result{1};
    std::thread waiter([&] { result = VlEventWait(event, 60000000); });
    // The waiter takes its deadline at some moment after it starts: keep moving
    // the clock two minutes ahead until the wait has seen one move past it.
    const auto start = Clock::now();
    while (result.load() == 1 && MsSince(start) < 20000) {
        VlOsTimespec now{};
        ASSERT_EQ(VlOsTimeGetRealtime(&now), VL_OK);
        now.seconds += 120;
        ASSERT_EQ(VlOsTimeSetRealtime(&now), VL_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    waiter.join();
    EXPECT_EQ(result.load(), VL_ERR_TIMEOUT);
    EXPECT_LT(MsSince(start), 20000);
}

TEST(EventHandles, NullHandlesAreRefused)
{
    EXPECT_EQ(VlEventCreate(nullptr, "x"), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlEventWait(nullptr, 0), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlEventSignal(nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlEventReset(nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlEventDestroy(nullptr), VL_ERR_ARGUMENT);
    VlEventHandle none = nullptr;
    EXPECT_EQ(VlEventDestroy(&none), VL_ERR_NULL_HANDLE);
}

}  // namespace
