/*
 * Exercises the engine's wall clock, calendar conversion, markers and sleep against the real
 * machine clock. Each clock test sets, holds or steps the clock and then checks what the reads
 * return. The offset and the hold belong to the process, not to a test, so the fixture clears them
 * after each one. Readings of a running clock are compared with a tolerance, while held and
 * stepped ones are compared exactly.
 */
#include "engine/runtime/os/os_time.h"

#include <gtest/gtest.h>

#include "engine/runtime/status.h"

namespace {

class OsTime : public ::testing::Test {
protected:
    void TearDown() override { VlOsTimeOffsetReset(); }
};

TEST_F(OsTime, SettingTheClockMovesOnlyTheEnginesView)
{
    VlOsTimespec machine{};
    ASSERT_EQ(VlOsTimeGetMachineRealtime(&machine), VL_OK);
    // The nanoseconds are a quarter second, hence the 1230768000.25 expected below.
    const VlOsTimespec target = {.seconds = 1230768000, .nanoseconds = 250000000};  // 2009-01-01
    ASSERT_EQ(VlOsTimeSetRealtime(&target), VL_OK);
    VlOsTimespec now{};
    ASSERT_EQ(VlOsTimeGetRealtime(&now), VL_OK);
    const double engine = now.seconds + now.nanoseconds / 1e9;
    EXPECT_NEAR(engine, 1230768000.25, 0.5);
    VlOsTimespec machineAfter{};
    ASSERT_EQ(VlOsTimeGetMachineRealtime(&machineAfter), VL_OK);
    EXPECT_NEAR(static_cast<double>(machineAfter.seconds - machine.seconds), 0.0, 5.0);
    EXPECT_NE(VlOsTimeOffsetGetNs(), 0);
    VlOsTimeOffsetReset();
    EXPECT_EQ(VlOsTimeOffsetGetNs(), 0);
    ASSERT_EQ(VlOsTimeGetRealtime(&now), VL_OK);
    EXPECT_NEAR(static_cast<double>(now.seconds - machine.seconds), 0.0, 5.0);
}

TEST_F(OsTime, NanosecondsStayNormalisedUnderAnyOffset)
{
    // The offset comes from whatever sub-second part the machine's clock has at the set, so a
    // later sum can pass a full second. The values at both ends of the range and many reads give
    // the carry a chance to show.
    for (int32_t ns : {0, 1, 499999999, 999999999}) {
        const VlOsTimespec target = {.seconds = 2000000000, .nanoseconds = ns};
        ASSERT_EQ(VlOsTimeSetRealtime(&target), VL_OK);
        for (int i = 0; i < 100; i++) {
            VlOsTimespec now{};
            ASSERT_EQ(VlOsTimeGetRealtime(&now), VL_OK);
            ASSERT_GE(now.nanoseconds, 0);
            ASSERT_LT(now.nanoseconds, 1000000000);
        }
    }
    const VlOsTimespec bad = {.seconds = 1, .nanoseconds = 1000000000};
    EXPECT_EQ(VlOsTimeSetRealtime(&bad), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlOsTimeSetRealtime(nullptr), VL_ERR_ARGUMENT);
}

TEST_F(OsTime, AHeldClockMovesOnlyWhenTheTestMovesIt)
{
    // Only 1000 ns before the next second, so the advance by 2000 ns below must carry: 999999000 +
    // 2000 = 1000001000, read as one second more and 1000 ns.
    const VlOsTimespec start = {.seconds = 1230768000, .nanoseconds = 999999000};
    ASSERT_EQ(VlOsTimeHold(&start), VL_OK);
    const int64_t offset = VlOsTimeOffsetGetNs();
    VlOsTimespec a{};
    VlOsTimespec b{};
    ASSERT_EQ(VlOsTimeGetRealtime(&a), VL_OK);
    // Lets 2 ms of machine time pass; the held clock must not take it over.
    ASSERT_EQ(VlOsTimeSleep(2000), VL_OK);
    ASSERT_EQ(VlOsTimeGetRealtime(&b), VL_OK);
    EXPECT_EQ(b.seconds, start.seconds);
    EXPECT_EQ(b.nanoseconds, start.nanoseconds);
    // Moved on across the second; running on is no clock set.
    ASSERT_EQ(VlOsTimeAdvance(2000), VL_OK);
    ASSERT_EQ(VlOsTimeGetRealtime(&b), VL_OK);
    EXPECT_EQ(b.seconds, start.seconds + 1);
    EXPECT_EQ(b.nanoseconds, 1000);
    EXPECT_EQ(VlOsTimeOffsetGetNs(), offset);
    EXPECT_EQ(VlOsTimeAdvance(-1), VL_ERR_RANGE);
    // A set moves the held instant, and the offset a clock-change watcher sees.
    const VlOsTimespec later = {.seconds = 1230768600, .nanoseconds = 0};
    ASSERT_EQ(VlOsTimeSetRealtime(&later), VL_OK);
    ASSERT_EQ(VlOsTimeGetRealtime(&b), VL_OK);
    EXPECT_EQ(b.seconds, later.seconds);
    EXPECT_EQ(b.nanoseconds, 0);
    EXPECT_NE(VlOsTimeOffsetGetNs(), offset);
    // Released, it runs on from the set: the offset stays.
    VlOsTimeRelease();
    ASSERT_EQ(VlOsTimeGetRealtime(&b), VL_OK);
    EXPECT_NEAR(static_cast<double>(b.seconds - later.seconds), 0.0, 5.0);
    // Without a hold there is nothing to advance, so even a positive step is refused.
    EXPECT_EQ(VlOsTimeAdvance(1), VL_ERR_RANGE);
    // Stepping: each read moves the clock on first.
    ASSERT_EQ(VlOsTimeHoldStepping(&start, 600), VL_OK);
    ASSERT_EQ(VlOsTimeGetRealtime(&a), VL_OK);
    ASSERT_EQ(VlOsTimeGetRealtime(&b), VL_OK);
    EXPECT_EQ(a.nanoseconds, 999999600);
    EXPECT_EQ(b.seconds, start.seconds + 1);
    EXPECT_EQ(b.nanoseconds, 200);
    EXPECT_EQ(VlOsTimeHoldStepping(&start, -1), VL_ERR_ARGUMENT);
    const VlOsTimespec bad = {.seconds = 1, .nanoseconds = -1};
    EXPECT_EQ(VlOsTimeHold(&bad), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlOsTimeHold(nullptr), VL_ERR_ARGUMENT);
}

TEST_F(OsTime, CalendarIsUtcWhateverTheZone)
{
    // New York is four hours behind UTC in June, so a breakdown in local time would give hour 19
    // instead of 23.
    setenv("TZ", "America/New_York", 1);
    tzset();
    VlOsCalendar c{};
    ASSERT_EQ(VlOsTimeToCalendar(1341100799, &c), VL_OK);  // 2012-06-30 23:59:59 UTC
    EXPECT_EQ(c.year, 2012);
    EXPECT_EQ(c.month, 5);
    EXPECT_EQ(c.day, 30);
    EXPECT_EQ(c.hour, 23);
    EXPECT_EQ(c.minute, 59);
    EXPECT_EQ(c.second, 59);
    int64_t s = 0;
    ASSERT_EQ(VlOsTimeFromCalendar(&c, &s), VL_OK);
    EXPECT_EQ(s, 1341100799);
    const VlOsCalendar leapDay = {.year = 2016, .month = 1, .day = 29, .hour = 12, .minute = 0, .second = 0};
    ASSERT_EQ(VlOsTimeFromCalendar(&leapDay, &s), VL_OK);
    EXPECT_EQ(s, 1456747200);
    // The zone is process-wide too, and TearDown does not restore it.
    unsetenv("TZ");
    tzset();
}

TEST_F(OsTime, MarkersCountMillisecondsOfTheEngineClock)
{
    // 4294967 x 1000 + 295 = 4294967295, the last value before the wrap. A read one millisecond
    // later gives 0, so both ends of the range are accepted below.
    const VlOsTimespec target = {.seconds = 4294967, .nanoseconds = 295000000};  // marker 2^32 - 1 ms
    ASSERT_EQ(VlOsTimeSetRealtime(&target), VL_OK);
    uint32_t marker = 0;
    ASSERT_EQ(VlOsTimeGetMarker(&marker), VL_OK);
    EXPECT_TRUE(marker >= 0xFFFFFF00u || marker < 100u) << marker;
    uint32_t seconds = 0;
    // Standard output carries the STDIO channel's sentences only: the
    // marker's trace must not land between two of them.
    testing::internal::CaptureStdout();
    ASSERT_EQ(VlOsTimeGetMarkerSec(&seconds), VL_OK);
    // Pushes out buffered text, so that it would show in the capture.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NEAR(seconds, 4294967u, 2);
    EXPECT_EQ(VlOsTimeGetMarker(nullptr), VL_ERR_ARGUMENT);
}

TEST_F(OsTime, SleepsAtLeastTheTimeAsked)
{
    VlOsTimespec a{};
    VlOsTimespec b{};
    ASSERT_EQ(VlOsTimeGetMachineRealtime(&a), VL_OK);
    ASSERT_EQ(VlOsTimeSleep(20000), VL_OK);
    ASSERT_EQ(VlOsTimeGetMachineRealtime(&b), VL_OK);
    // The nanosecond difference may be negative: from 10.99 s to 11.01 s it is 1 - 0.98 = 0.02.
    const double elapsed = (b.seconds - a.seconds) + (b.nanoseconds - a.nanoseconds) / 1e9;
    EXPECT_GE(elapsed, 0.019);
}

}  // namespace
