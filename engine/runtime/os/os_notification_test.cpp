/*
 * Exercises the notification object against the real clocks: a bare trigger, an engine clock set
 * seen by a waiting thread, and null arguments. The fixture builds a fresh object in
 * caller-provided storage for every test and puts the process-wide clock offset and wait table
 * back afterwards.
 */
#include "engine/runtime/os/os_notification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "engine/runtime/os/os_time.h"
#include "engine/runtime/os/os_timing.h"

namespace {

class OsNotification : public ::testing::Test {
protected:
    void SetUp() override
    {
        VlOsTimeOffsetReset();
        // Looks at the clocks every 5 ms, so the clock test ends soon after the set.
        VlOsWaitSet(VL_OS_WAIT_CLOCK_RECHECK_US, 5000);
        storage_ = std::make_unique<unsigned char[]>(VlOsSystemNotificationSize() + 16);
        // Rounds up to the 16-byte alignment the object's layout demands; at most 15 of the 16
        // spare bytes are skipped. An address ending in 8 gives 8 + 15 = 23, masked to 16.
        object_ = reinterpret_cast<VlOsSystemNotification*>((reinterpret_cast<uintptr_t>(storage_.get()) + 15) &
                                                            ~uintptr_t{15});
        ASSERT_EQ(VlOsSystemNotificationCreate(object_), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(VlOsSystemNotificationDestroy(object_), 0);
        VlOsWaitResetDefaults();
        VlOsTimeOffsetReset();
    }
    std::unique_ptr<unsigned char[]> storage_;
    VlOsSystemNotification* object_ = nullptr;
};

}  // namespace

TEST_F(OsNotification, TriggerWakesTheWaiterWithoutEvents)
{
    ASSERT_EQ(VlOsSystemNotificationSignal(object_), 0);
    uint32_t events = 99;
    ASSERT_EQ(VlOsSystemNotificationWait(object_, &events), 0);
    EXPECT_EQ(events, 0u);
}

TEST_F(OsNotification, ClockSetIsReportedAsTimeChange)
{
    std::atomic<uint32_t> seen{0};
    std::thread waiter([&] {
        uint32_t events = 0;
        EXPECT_EQ(VlOsSystemNotificationWait(object_, &events), 0);
        seen = events;
    });
    // No handshake with the thread is needed: the offset was recorded at creation, so a set that
    // lands before the wait begins still differs from it.
    VlOsTimespec now{};
    ASSERT_EQ(VlOsTimeGetRealtime(&now), 0);
    now.seconds += 3600;
    ASSERT_EQ(VlOsTimeSetRealtime(&now), 0);
    waiter.join();
    EXPECT_EQ(seen.load(), VL_OS_NOTIFY_TIME_CHANGE);
    // the machine's own clock was not set
    VlOsTimespec machine{};
    ASSERT_EQ(VlOsTimeGetMachineRealtime(&machine), 0);
    EXPECT_LT(machine.seconds, now.seconds - 3000);
}

TEST_F(OsNotification, ArgumentsAreChecked)
{
    uint32_t events = 0;
    EXPECT_EQ(VlOsSystemNotificationCreate(nullptr), -1);
    EXPECT_EQ(VlOsSystemNotificationWait(nullptr, &events), -1);
    EXPECT_EQ(VlOsSystemNotificationWait(object_, nullptr), -1);
    EXPECT_EQ(VlOsSystemNotificationSignal(nullptr), -1);
}
