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
#include "engine/testing/held_clock.h"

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

// Waits are timed on the engine's clock, held still here: a wait can end by
// its limit only when the test moves the clock, never by what the machine took.
TEST_F(Event, ZeroWaitOnlyTests)
{
    const VlTestHeldClock clock;
    EXPECT_EQ(VlEventWait(event, 0), VL_ERR_TIMEOUT);
    ASSERT_EQ(VlEventSignal(event), VL_OK);
    EXPECT_EQ(VlEventWait(event, 0), VL_OK);
}

TEST_F(Event, SignalledWaitReturnsAtOnce)
{
    const VlTestHeldClock clock;
    ASSERT_EQ(VlEventSignal(event), VL_OK);
    EXPECT_EQ(VlEventWait(event, 30000000), VL_OK);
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

// A thread inside VlEventWait, seen asleep in it before the test goes on;
// result stays 1 until the wait ends.
struct Waiter {
    Waiter(VlEventHandle event, uint32_t limit)
        : thread([this, event, limit] {
              tid.store(VlOsThreadGetTid());
              result.store(VlEventWait(event, limit));
          })
    {
        while (tid.load() == 0) std::this_thread::yield();
        blocked = BlockedInWait(tid.load());
    }
    std::atomic<uint32_t> tid{0};
    std::atomic<int32_t> result{1};
    std::thread thread;
    bool blocked = false;
};

TEST_F(Event, TimedWaitWithoutSignalEndsWhenTheClockReachesItsLimit)
{
    const VlTestHeldClock clock;
    ASSERT_EQ(VlOsWaitSet(VL_OS_WAIT_CLOCK_RECHECK_US, 2000), VL_OK);
    constexpr uint32_t kLimitUs = 60000000;  // far longer than the test: only the clock ends it
    Waiter waiter(event, kLimitUs);
    EXPECT_TRUE(waiter.blocked);
    // 1 ms short of the limit: the waiter looks at the clock a few times and
    // waits on.
    VlTestHeldClock::AdvanceUs(kLimitUs - 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(waiter.result.load(), 1) << "ended before its limit";
    VlTestHeldClock::AdvanceUs(1000);
    const auto start = Clock::now();
    while (waiter.result.load() == 1 && MsSince(start) < 20000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(waiter.result.load(), VL_ERR_TIMEOUT) << "the clock passed the limit";
    if (waiter.result.load() == 1) VlEventSignal(event);  // end it all the same
    waiter.thread.join();
}

// The signal comes only once the other thread is inside its wait, so the
// wake-up itself is tested (a signal before the wait is kept and proves
// nothing about waking).
TEST_F(Event, SignalFromAnotherThreadEndsAWaitInProgress)
{
    // Held still, the clock never reaches the limit: only the signal ends it.
    const VlTestHeldClock clock;
    for (const uint32_t limit : {VL_EVENT_WAIT_FOREVER, 30000000u}) {
        Waiter waiter(event, limit);
        ASSERT_TRUE(waiter.blocked) << limit;
        EXPECT_EQ(waiter.result.load(), 1) << "the wait has not ended by itself";
        ASSERT_EQ(VlEventSignal(event), VL_OK);
        waiter.thread.join();
        EXPECT_EQ(waiter.result.load(), VL_OK) << limit;
        EXPECT_EQ(VlEventWait(event, 0), VL_ERR_TIMEOUT) << "one signal, one wait";
    }
}

// Waits measure against the engine's wall clock: setting that clock forward
// ends a pending wait early, as on the phone.
TEST_F(Event, SettingTheClockForwardEndsAPendingTimedWait)
{
    // Held still, the clock moves only by the sets below.
    const VlTestHeldClock clock;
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
    if (result.load() == 1) VlEventSignal(event);  // never seen: end it, and fail below
    waiter.join();
    EXPECT_EQ(result.load(), VL_ERR_TIMEOUT);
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
