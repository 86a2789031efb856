// These tests drive the simulated chip, which the phone's build lacks.
#if defined(SKYTRACE_HAVE_VLBDRV)
#include "engine/core/engine_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>
#include <utility>

#include "engine/comm/comm_messages.h"
#include "engine/core/aiding_adoption.h"
#include "engine/core/drift_calibration.h"
#include "engine/core/snap_test_rig.h"
#include "engine/runtime/os/os_time.h"
#include "engine/runtime/os/os_timing.h"
#include "engine/runtime/system.h"

namespace {

// Reads a stored time offset back as whole milliseconds, so the tests can compare uncertainties as
// integers. The status of the conversion is ignored, and ms starts at 0 so that the result is
// defined in any case.
uint32_t OffsetMs(const AgpsTime& t)
{
    uint32_t ms = 0;
    VlTimeOffsetGetMS(&t, &ms);
    return ms;
}

// Hands one time record straight to the engine's handler as a complete message. The kind tells the
// handler how to read pRecord, so the two must match: these tests pass an FmTimeWithAccuracy with
// kind 4 and an FmPendingTime with kind 1. The record must stay alive until the call returns.
int32_t SendTime(VlAgpsData* p, uint8_t kind, const void* pRecord)
{
    const VlCommDataMsg msg{.complete = 1, .kind = kind, .pData = pRecord};
    return VlApgsHandleNewTime(p, 0, 0, &msg);
}

}  // namespace

using EngineTime = FmChipTest;
using EngineTimeRecord = FmRecordTest;

// The uncertainty a kind-4 time gets from the age of the last known time
// (RTC-PPM 20, RTC-RESOLUTION 8).
TEST_F(EngineTime, AccuracyTimeUncertaintyGrowsWithTheAgeOfTheLastKnownTime)
{
    struct Case {
        const char* name;
        double ageSeconds;  // < 0: no last known time
        double messageUncertainty;
        uint32_t engineUncertaintyMs;
        bool adopted;
        uint32_t expectedMs;
    };
    // The expected value is the age times 20 ppm, cut to whole milliseconds, plus the resolution
    // of 8. An age of 10 s gives 0.2 ms, cut to 0, and 1000 s gives 20 ms. At 60000 s the product
    // is 60000000 ms * 20 = 1.2e9, above 2^30, and must still yield 1200. Without a last known
    // time, 3000 ms takes the place of the growth. The first case is refused because 500 ms is
    // worse than the engine's 100 ms.
    const Case cases[] = {
        {"less accurate than the engine", 10, 0.5, 100, false, 0},
        {"10 s: growth truncates to 0", 10, 0.01, 100, true, 0 + 8},
        {"1000 s: 20 ms", 1000, 0.01, 100, true, 20 + 8},
        {"60000 s: the product passes 2^30", 60000, 0.01, 100, true, 1200 + 8},
        {"no last known time", -1, 0.01, 100, true, 3000 + 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgpsTime now{};
        ASSERT_EQ(VlTimeSystemGet(&now), 0);
        // A zeroed time stands for "not known". Clearing it on each pass keeps the age of the
        // previous case from leaking into this one.
        data_->service.lastKnownTime = AgpsTime{};
        if (c.ageSeconds >= 0) {
            data_->service.lastKnownTime = now;
            VlTimeAdd(&data_->service.lastKnownTime, -c.ageSeconds);
        }
        data_->engineTimeUncertaintyMs = c.engineUncertaintyMs;
        // 77 is a marker value that no case produces, so finding it afterwards proves that a
        // refused message wrote nothing here.
        VlTimeOffsetSetMS(77, &data_->calibrationUncertainty);
        data_->timeValid = 0;
        const FmTimeWithAccuracy msg{.time = {2200, 5000, 0}, .uncertainty = c.messageUncertainty};
        // The recording is emptied for each case, which is why the wake count below is 1 and not a
        // running total.
        FmRecorded() = FmServiceRecording{};
        EXPECT_EQ(SendTime(Data(), 4, &msg), 0);
        if (!c.adopted) {
            EXPECT_EQ(OffsetMs(data_->calibrationUncertainty), 77u);
            EXPECT_EQ(data_->timeValid, 0);
            continue;
        }
        EXPECT_EQ(OffsetMs(data_->calibrationUncertainty), c.expectedMs);
        EXPECT_EQ(data_->aidingInfo.timeAccuracyClass, c.expectedMs);
        EXPECT_EQ(data_->calibrationTime.week, 2200);
        EXPECT_EQ(data_->calibrationTime.seconds, 5000u);
        EXPECT_EQ(data_->service.timeChange.t0, data_->calibrationTime.ticks);
        EXPECT_EQ(data_->timeValid, 1);
        // Adoption changes the calibration's uncertainty but leaves the engine's own figure as it
        // was.
        EXPECT_EQ(data_->engineTimeUncertaintyMs, c.engineUncertaintyMs);
        EXPECT_EQ(FmRecorded().maintenanceWakes, 1);
    }
}

// The engine time record a kind-4 time leaves is a pair: the chip's ticks
// latched with the system time. Timed from ticks of zero, a capture would
// start a whole counter value (the chip starts at 2^30 ticks, 65.6 s) late.
TEST_F(EngineTime, AccuracyTimeLeavesTheEngineTimeOnTheChipsTicks)
{
    // Both references start from zero ticks, so a non-zero tick count found later must have been
    // latched while the message was handled.
    data_->engineTime = VlHardwareTimeRef{};
    data_->service.rtcRef = VlHardwareTimeRef{};
    data_->engineTimeUncertaintyMs = 100;
    uint64_t before = 0;
    // The counter is read before and after the message. The latched ticks must fall between the
    // two readings, which holds however long the call takes.
    ASSERT_GE(VlHardwareTimeHwGet(data_->hardware, &before), 0);
    AgpsTime now{};
    ASSERT_EQ(VlTimeSystemGet(&now), 0);
    // An uncertainty of 0.01 s is 10 ms, better than the engine's 100 ms set above, so the message
    // is adopted.
    const FmTimeWithAccuracy msg{.time = now, .uncertainty = 0.01};
    ASSERT_EQ(SendTime(Data(), 4, &msg), 0);
    uint64_t after = 0;
    ASSERT_GE(VlHardwareTimeHwGet(data_->hardware, &after), 0);
    EXPECT_GE(data_->engineTime.ticks, before);
    EXPECT_LE(data_->engineTime.ticks, after);
    // Its GPS time is the system time read with those ticks.
    double apart = 0;
    AgpsTime engine{};
    // The difference function takes an AgpsTime, so the calendar fields are copied over and the
    // ticks are left out.
    engine.week = data_->engineTime.week;
    engine.seconds = data_->engineTime.seconds;
    engine.nanoseconds = data_->engineTime.nanoseconds;
    VlTimeDiffDouble(&engine, &now, &apart);
    EXPECT_NEAR(apart, 0.0, 1.0);  // read within the same call
}

// A kind-1 record takes effect in two stages. Its week and seconds reach the engine and
// calibration times at once, while the record itself is kept as pending. The uncertainties, the
// accuracy class and the valid flag follow when FmAdoptCalibrationTime is called.
TEST_F(EngineTime, WholeTimeRecordWaitsForAdoption)
{
    FmDriftResetForTest();
    data_->requestFlags = 0;
    const uint64_t ticks = data_->engineTime.ticks;
    // The marker is sent as 0, so the non-zero one checked below must come from the handler, which
    // stamps the pending copy on receipt.
    const FmPendingTime record{.time = {2201, 700, 5}, .uncertainty = 1.5, .receiveMarker = 0};
    EXPECT_EQ(SendTime(Data(), 1, &record), 0);
    EXPECT_EQ(data_->service.pendingTimeSet, 1);
    EXPECT_NE(data_->service.pendingTime.receiveMarker, 0u);
    EXPECT_EQ(data_->engineTime.week, 2201);
    EXPECT_EQ(data_->engineTime.ticks, ticks);  // ticks and uncertainties untouched
    EXPECT_EQ(data_->calibrationTime.seconds, 700u);
    EXPECT_EQ(data_->requestFlags.load() & FM_REQUEST_DRIFT_CHECKED, FM_REQUEST_DRIFT_CHECKED);
    // The same record sent as kind 3 is refused with -2.
    EXPECT_EQ(SendTime(Data(), 3, &record), -2);
    EXPECT_EQ(FmHandleNewTimeReport(Data(), 1, &record.time, 1.5), 0);  // the seam's form

    FmPendingTime pending = data_->service.pendingTime;
    // Adoption works on a local copy with its marker cleared. The given 1.5 s must then come out
    // as exactly 1500 ms in both uncertainties.
    pending.receiveMarker = 0;
    EXPECT_EQ(FmAdoptCalibrationTime(Data(), &pending), 0);
    EXPECT_EQ(OffsetMs(data_->calibrationUncertainty), 1500u);
    EXPECT_EQ(data_->engineTimeUncertaintyMs, 1500u);
    EXPECT_EQ(data_->aidingInfo.timeAccuracyClass, FM_TIME_ACCURACY_ONE_SECOND);
    EXPECT_EQ(data_->timeValid, 1);
    AgpsTime system{};
    VlTimeSystemGet(&system);
    double d = 0;
    VlTimeDiffDouble(&system, &record.time, &d);
    EXPECT_NEAR(d, 0.0, 1.0);  // the engine's clock now runs from the given time
}

// The bias changes by the GPS time elapsed minus the hardware time elapsed. From second 604000 of
// week 1599 to second 100 of week 1600 is 800 + 100 = 900 s, so 900 s of ticks change nothing. In
// the last case 100 s against 100.5 s gives -0.5.
TEST_F(EngineTime, RtcBiasCountsTheWeekStep)
{
    struct Case {
        uint16_t week0;
        uint32_t second0;
        uint16_t week1;
        uint32_t second1;
        double hardwareSeconds;
        double expectedDelta;
    };
    const Case cases[] = {
        {1599, 604000, 1600, 100, 900.0, 0.0},
        {1599, 604000, 1600, 101, 900.0, 1.0},
        {1600, 100, 1600, 200, 100.5, -0.5},
    };
    for (const Case& c : cases) {
        uint32_t rate = 0;
        ASSERT_EQ(VlHardwareTicksPerSecondGet(data_->hardware, &rate), 0);
        // Starting at 2^32 puts the tick counts beyond 32 bits, so a narrowed tick value would
        // show up as a wrong bias.
        const uint64_t t0 = uint64_t{1} << 32;
        data_->service.rtcRef = VlHardwareTimeRef{t0, c.week0, c.second0, 0};
        // The bias carries over from one case to the next, so the test compares the change and not
        // the value itself.
        double before = 0, after = 0;
        VlTimeRtcBiasGet(&before);
        const uint64_t t1 = t0 + static_cast<uint64_t>(std::llround(c.hardwareSeconds * rate));
        ASSERT_EQ(UpdateRtcBias(Data(), c.week1, c.second1, 0, t1), 0);
        VlTimeRtcBiasGet(&after);
        EXPECT_NEAR(after - before, c.expectedDelta, 1e-6);
        // The reference moves to the new point, so a following call measures from there.
        EXPECT_EQ(data_->service.rtcRef.ticks, t1);
        EXPECT_EQ(data_->service.rtcRef.week, c.week1);
    }
}

TEST(EngineTimeWeeks, RolloverTakesTheReferenceWeekOrTheOneBefore)
{
    struct Case {
        uint32_t second;
        uint32_t referenceSecond;
        uint16_t expectedWeek;
    };
    // The time may lie up to 900 s ahead of the reference and keep its week. Against second 100,
    // second 1000 is exactly 900 s ahead and stays in 1600, while 1001 is taken as belonging to
    // 1599.
    const Case cases[] = {{600000, 100, 1599}, {100, 600000, 1600}, {1000, 100, 1600}, {1001, 100, 1599}};
    for (const Case& c : cases) {
        // Week 7 is a deliberately wrong start value: the result must come from the reference
        // alone.
        AgpsTime t{7, c.second, 0};
        const AgpsTime ref{1600, c.referenceSecond, 0};
        ASSERT_EQ(AutonomousWeekUpdateRolloverBack(&t, &ref), 0);
        EXPECT_EQ(t.week, c.expectedWeek) << c.second;
    }
    // 604799 s plus 2.5 s is 604801.5 s, which carries one week of 604800 s and leaves 1.5 s.
    AgpsTime t{1600, 604799, 0};
    ASSERT_EQ(UpdateTimeSyncDeltaTime(&t, 2, 500000000), 0);
    EXPECT_EQ(t.week, 1601);
    EXPECT_EQ(t.seconds, 1u);
    EXPECT_EQ(t.nanoseconds, 500000000u);
}

// A time after its reference, across the week's end, belongs to the next
// week; one before it, across the week's start, to the previous: the result
// lies within half a week of the reference either way.
TEST(EngineTimeWeeks, RolloverTakesTheNearestWeekEitherWay)
{
    struct Case {
        uint16_t referenceWeek;
        uint32_t referenceSecond;
        uint32_t second;
        double expectedAhead;  // s from the reference
    };
    // The week is chosen so that the distance stays within 302400 s. In the last row the same week
    // would put the time 304000 s ahead, so the previous week is taken, which gives -300800 s.
    const Case cases[] = {
        {2400, 604700, 100, 200.0},     // past the week's end
        {2400, 604700, 604799, 99.0},   // before it, still later
        {2400, 604700, 590000, -14700.0},
        {2401, 100, 604000, -900.0},    // back across the week's start
        {2401, 100, 7300, 7200.0},      // hours later, same week
        {2401, 300000, 10, -299990.0},  // under half a week either way
        {2401, 300000, 604000, 304000.0 - 604800.0},
    };
    for (const Case& c : cases) {
        AgpsTime t{1, c.second, 0};
        const AgpsTime ref{c.referenceWeek, c.referenceSecond, 0};
        ASSERT_EQ(AutonomousWeekUpdateRollover(&t, &ref), 0);
        // The fields are converted to double before subtracting, because unsigned seconds would
        // wrap when the time lies before its reference.
        const double ahead = (static_cast<double>(t.week) - ref.week) * 604800.0 + static_cast<double>(t.seconds) -
                             static_cast<double>(ref.seconds);
        EXPECT_DOUBLE_EQ(ahead, c.expectedAhead) << c.referenceSecond << " " << c.second;
    }
}

// Setting the engine's time with the OS update moves the OS layer's offset;
// the machine's own clock stays where it was.
TEST_F(EngineTime, SettingTheSystemTimeLeavesTheMachineClockAlone)
{
    // The offset belongs to the process, not to the fixture, so it is cleared here and again at
    // the end to keep other tests unaffected.
    VlOsTimeOffsetReset();
    AgpsTime ahead{};
    ASSERT_EQ(VlTimeSystemGet(&ahead), 0);
    VlTimeAdd(&ahead, 3600.0);
    // This switch makes VlAgpsSetTime pass the new time on to the OS layer as well.
    data_->updateSystemTime = 1;
    ASSERT_EQ(VlAgpsSetTime(Data(), ahead.week, ahead.seconds, ahead.nanoseconds, 50), 0);
    EXPECT_NEAR(static_cast<double>(VlOsTimeOffsetGetNs()) * 1e-9, 3600.0, 2.0);
    VlOsTimespec machine{};
    ASSERT_EQ(VlOsTimeGetMachineRealtime(&machine), 0);
    // The host clock is read through the standard library, bypassing the OS layer under test.
    const auto host =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(static_cast<double>(machine.seconds), static_cast<double>(host), 2.0);
    AgpsTime engine{};
    ASSERT_EQ(VlTimeSystemGet(&engine), 0);
    double d = 0;
    VlTimeDiffDouble(&engine, &ahead, &d);
    EXPECT_NEAR(d, 0.0, 2.0);
    EXPECT_EQ(data_->engineTime.week, ahead.week);
    EXPECT_EQ(data_->engineTimeUncertaintyMs, 50u);
    VlOsTimeOffsetReset();
}

// The handler works out the clock bias as the calibrated true time minus the device clock. With
// the truth placed 42 s ahead, the bias must come out near 42.
TEST_F(EngineTimeRecord, TimeChangeRederivesTheClockBiasFromTheCalibration)
{
    AgpsTime device{};
    ASSERT_EQ(VlTimeDeviceGet(&device), 0);
    AgpsTime truth = device;
    VlTimeAdd(&truth, 42.0);  // the engine learnt the clock is 42 s behind
    data_->timeValid = 1;
    data_->service.timeChange.g0 = truth;
    // The marker is taken right after the true time is stored, so the two describe nearly the same
    // instant and the handler has almost no elapsed time to add.
    VlTimeGetMarker(&data_->service.timeChange.m);
    data_->service.timeChange.tickRate = 0.0;
    data_->stateFlags = FM_STATE_STANDBY_IDLE;
    ASSERT_EQ(FmTimeChangeNotifHandler(Data()), 0);
    double bias = 0;
    VlTimeClockBiasGet(&bias);
    EXPECT_NEAR(bias, 42.0, 0.5);
    EXPECT_EQ(data_->service.lastKnownTime.week, truth.week);
    EXPECT_NE(data_->maintenanceFlags.load() & FM_MAINTENANCE_SAVE_TIMESTAMP, 0u);
    EXPECT_EQ(FmRecorded().maintenanceWakes, 1);
    EXPECT_NE(data_->stateFlags.load() & FM_STATE_TIME_CHANGED, 0u);
    EXPECT_EQ(RTCIsValid(Data()), 1);
    // while the hardware time is lost the bias is left alone
    data_->stateFlags = FM_STATE_HW_TIME_LOST;
    // The bias is forced to 0 first. A handler that recomputed it would give about 42 again, so
    // the exact comparison with 0.0 shows that it was left alone.
    double zero = 0;
    VlTimeClockBiasSet(&zero);
    FmTimeChangeNotifHandler(Data());
    VlTimeClockBiasGet(&bias);
    EXPECT_EQ(bias, 0.0);
}

// Network times and the flow manager's own time sets write the same records
// from two threads; each record is written whole.
TEST_F(EngineTime, TimeRecordsWrittenFromTwoThreadsStayWhole)
{
    std::thread network([&] {
        for (uint32_t i = 0; i < 200; ++i) {
            // Week and seconds carry the same number, 3000 here and 2000 in the other thread. A
            // record mixed from two writers would therefore show two different values.
            const FmPendingTime record{.time = {3000, 3000, 0}, .uncertainty = 1.0, .receiveMarker = 0};
            SendTime(Data(), 1, &record);
        }
    });
    for (uint32_t i = 0; i < 200; ++i) VlAgpsSetTime(Data(), 2000, 2000, 0, 10);
    // The writer must have ended before the record is read, because the copy below takes no lock.
    network.join();
    const VlHardwareTimeRef e = data_->engineTime;
    EXPECT_EQ(e.week, e.seconds);
    EXPECT_TRUE(e.week == 2000 || e.week == 3000);
}

// The reset stores a fixed time, second 15 of week 1404 with an uncertainty of 750 ms, and clears
// the valid flag so that it does not count as known.
TEST_F(EngineTime, ResetTimeSetsTheFixedOldTimeAndMarksItInvalid)
{
    data_->timeValid = 1;
    ASSERT_EQ(ResetTime(Data()), 0);
    EXPECT_EQ(data_->timeValid, 0);
    EXPECT_EQ(data_->engineTime.week, 1404);
    EXPECT_EQ(data_->engineTime.seconds, 15u);
    EXPECT_EQ(data_->engineTimeUncertaintyMs, 750u);
}

namespace {
// Points to the promise of the waiting test, or is null when no test waits. The wake callback
// below fulfils it.
std::promise<void>* gTimeChangeSeen = nullptr;
}  // namespace

// A clock set reaches the time-change handler through the runtime's
// notification monitor ("VLNOTMON"), and the machine's clock stays.
TEST_F(EngineTimeRecord, ClockSetReachesTheHandlerThroughTheMonitor)
{
    VlOsTimeOffsetReset();
    // A recheck every 5000 us lets the monitor notice the clock change well within the five
    // seconds waited for below.
    VlOsWaitSet(VL_OS_WAIT_CLOCK_RECHECK_US, 5000);
    // The table is static because gFmServiceOutput keeps its address beyond the end of this block.
    static const FmServiceOutput output = {
        .sendStatus = [](VlAgpsData*, const char*) -> int32_t { return 0; },
        .sendNotification = [](VlAgpsData*, int32_t) -> int32_t { return 0; },
        .wakeMaintenance = [](VlAgpsData*) -> int32_t {
            // The pointer is cleared before the promise is set, since fulfilling a promise twice
            // throws. A second wake then finds null and does nothing.
            if (gTimeChangeSeen != nullptr) std::exchange(gTimeChangeSeen, nullptr)->set_value();
            return 0;
        },
        .wakeFlowManager = [](VlAgpsData*) -> int32_t { return 0; },
    };
    gFmServiceOutput = &output;
    std::promise<void> seen;
    std::future<void> done = seen.get_future();
    gTimeChangeSeen = &seen;
    VlSystemNotificationMonitor* monitor = nullptr;
    ASSERT_EQ(VlSystemNotificationMonitorCreate(&monitor), 0);
    ASSERT_EQ(VlSystemNotificationMonitorRegister(monitor, FM_NOTIFY_TIME_CHANGE, FmTimeChangeNotifCallback, Data()),
              0);
    VlOsTimespec now{};
    ASSERT_EQ(VlOsTimeGetRealtime(&now), 0);
    now.seconds += 600;
    ASSERT_EQ(VlOsTimeSetRealtime(&now), 0);
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The promise is a local of this test, so the pointer must not outlive it. This matters when
    // the wait timed out and the callback did not clear it.
    gTimeChangeSeen = nullptr;
    EXPECT_NE(data_->maintenanceFlags.load() & FM_MAINTENANCE_SAVE_TIMESTAMP, 0u);
    EXPECT_EQ(VlSystemNotificationMonitorDestroy(&monitor), 0);
    VlOsTimespec machine{};
    ASSERT_EQ(VlOsTimeGetMachineRealtime(&machine), 0);
    // The set time lies 600 s ahead, so an untouched machine clock is still about 600 s behind it.
    // The margin of 100 s covers the test's own running time.
    EXPECT_LT(machine.seconds, now.seconds - 500);
    VlOsWaitResetDefaults();
    VlOsTimeOffsetReset();
}
#endif  // SKYTRACE_HAVE_VLBDRV
