// These tests drive the simulated chip, which the phone's build lacks.
#if defined(SKYTRACE_HAVE_VLBDRV)
#include "engine/core/hardware_init.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/core/snap_test_rig.h"
#include "engine/testing/log_capture.h"

namespace {

constexpr uint32_t kResetRequest = 5;

// Counts over the whole trace, so a test clears the trace just before the action it measures.
size_t CountRequests(uint32_t command)
{
    size_t n = 0;
    for (const VlbdrvRequest& r : VlbdrvTrace()) n += r.command == command ? 1 : 0;
    return n;
}

}  // namespace

using HardwareInit = FmChipTest;

// The simulated chip's name is not the one text that switches the AGC off;
// neither is any real chip's: users have the AGC on, and keep it.
TEST_F(HardwareInit, ChipNamesOtherThanTheOffTextTurnTheAgcOn)
{
    // Starts from the opposite value, so the 1 below can only come from the bring-up.
    data_->agcByte = 0;
    ASSERT_EQ(FmInitializeHardware(Data()), 0);
    EXPECT_EQ(data_->agcByte, 1);
}

TEST_F(HardwareInit, TestUnitIdentifierWritesTheDefaultsTwice)
{
    VlbdrvTraceClear();
    ASSERT_EQ(FmInitializeHardware(Data()), 0);
    const size_t plain = VlbdrvTrace().size();
    // The text behind the identifier shows that only the beginning is compared.
    std::strcpy(data_->systemId, "VL-000(MERIDOX-UUT) 7");
    VlbdrvTraceClear();
    ASSERT_EQ(FmInitializeHardware(Data()), 0);
    // The second bring-up differs only in the identifier, so the extra requests are those of the
    // second writing of the defaults. Comparing with the first run keeps the test independent of
    // how many requests a bring-up takes.
    EXPECT_GT(VlbdrvTrace().size(), plain);
}

// FmHardwareReset copies the calibration time into the engine time, so the ticks must be equal and
// both uncertainties 100 ms.
TEST_F(HardwareInit, ResetRestampsCalibrationAndEngineTime)
{
    AgpsTime before{};
    ASSERT_EQ(VlTimeSystemGet(&before), 0);
    ASSERT_EQ(FmHardwareReset(Data()), 0);
    uint32_t ms = 0;
    VlTimeOffsetGetMS(&data_->calibrationUncertainty, &ms);
    EXPECT_EQ(ms, 100u);
    EXPECT_EQ(data_->engineTimeUncertaintyMs, 100u);
    EXPECT_EQ(data_->engineTime.ticks, data_->calibrationTime.ticks);
    AgpsTime cal{data_->calibrationTime.week, data_->calibrationTime.seconds, data_->calibrationTime.nanoseconds};
    double d = 0;
    VlTimeDiffDouble(&cal, &before, &d);
    // The stamp must lie between the reading taken before the reset and 5 s later, which rejects a
    // zero or stale time yet leaves room for a slow run.
    EXPECT_GE(d, 0.0);
    EXPECT_LT(d, 5.0);
}

// Each fault the chip can show, through the capture and the recovery.
TEST_F(HardwareInit, RecoveryFollowsTheFaultTable)
{
    struct Row {
        const char* name;
        VlbdrvFault fault;
        int32_t waitResult;  // what the capture wait reports
        const char* status;  // first status text of the recovery
        bool reset;          // the recovery reset the chip (mode cancelled)
        int32_t result;      // of FmHardwareRecovery
    };
    // Neither error is -4107 and the hardware's own handling succeeds for both, so no reset
    // follows, the mode stays alive and the result is 0. The second row shows that -4104 is
    // reported as the watchdog.
    const Row rows[] = {
        {"overrun", VLBDRV_FAULT_SAMPLE_OVERRUN, -4110, "Handle Overrun !", false, 0},
        {"wait failed", VLBDRV_FAULT_WAIT_FAILED, -4104, "Handle WatchDog !", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Emptied for each row, so that statuses[0] is this row's first text and not one left by
        // the row before.
        FmRecorded() = FmServiceRecording{};
        data_->modeCancel = 0;
        RawRequest();
        ASSERT_EQ(FmRequestSnap(Data(), 1, nullptr), 0);
        // Set after the request has succeeded, so the fault shows up in the wait and not in the
        // request.
        VlbdrvFaultSet(row.fault, 1);
        uint32_t address = 0;
        const int32_t e = WaitCapture(&address);
        EXPECT_EQ(e, row.waitResult);
        EXPECT_EQ(FmHardwareRecovery(Data(), e), row.result);
        ASSERT_FALSE(FmRecorded().statuses.empty());
        EXPECT_EQ(FmRecorded().statuses[0], row.status);
        EXPECT_EQ(data_->modeCancel.load(), row.reset ? 1 : 0);
        EXPECT_EQ(data_->service.recoveryHappened, 1);
        EXPECT_EQ(data_->service.captureCancelled, 0);
        VlbdrvFaultSet(row.fault, 0);
    }
}

// Here the fault is set before the request, because the request itself has to fail on the counter.
// It is lifted before the recovery so that the reset can succeed.
TEST_F(HardwareInit, LostCounterMarksTimeInvalidAndTheRecoveryResets)
{
    RawRequest();
    VlbdrvFaultSet(VLBDRV_FAULT_COUNTER_ZERO, -1);
    const int32_t e = FmRequestSnap(Data(), 1, nullptr);
    VlbdrvFaultSet(VLBDRV_FAULT_COUNTER_ZERO, 0);
    ASSERT_EQ(e, FM_HW_TIME_INVALID);
    EXPECT_EQ(data_->hardwareTimeInvalid, 1);
    ASSERT_EQ(FmRecorded().notifications.size(), 1u);
    EXPECT_EQ(FmRecorded().notifications[0], FM_NOTIFY_SNAP_TIMING_FAILED);
    VlbdrvTraceClear();
    EXPECT_EQ(FmHardwareRecovery(Data(), e), FM_HW_RESET_CANCELS_MODE);
    EXPECT_EQ(FmRecorded().statuses.back(), "Handle WatchDog !");
    // The error alone forces the reset, even if the hardware's own handling succeeds. "At least
    // one" allows for further attempts.
    EXPECT_GE(CountRequests(kResetRequest), 1u);
    EXPECT_EQ(data_->modeCancel.load(), 1);
}

// A chip that now reports another version cannot be brought back: the
// resets fail and their result is the recovery's.
TEST_F(HardwareInit, ChangedChipVersionFailsTheResetsAndIsReported)
{
    // Stays on during the whole recovery, so all three attempts of FmHardwareReset fail and the
    // mapped code comes back.
    VlbdrvFaultSet(VLBDRV_FAULT_CHIP_VERSION, -1);
    EXPECT_EQ(FmHardwareRecovery(Data(), -4104), FM_HW_INIT_FAILED);
    VlbdrvFaultSet(VLBDRV_FAULT_CHIP_VERSION, 0);
    EXPECT_EQ(FmRecorded().statuses[0], "Handle WatchDog !");
    // Only a reset that succeeded cancels the mode, while recoveryHappened is set after a failed
    // one as well.
    EXPECT_EQ(data_->modeCancel.load(), 0);
    EXPECT_EQ(data_->service.recoveryHappened, 1);
    // the chip back as it was: the hardware's own recovery suffices
    FmRecorded() = FmServiceRecording{};
    EXPECT_EQ(FmHardwareRecovery(Data(), -4104), 0);
}

// The wait runs the wake-up handling itself, so when it returns the flags already show the
// finished recovery: the loss is cleared, the reset is requested and hwAbort is down again.
TEST_F(HardwareInit, LostTimeBaseRunsTheWakeUpHandling)
{
    RawRequest();
    ASSERT_EQ(FmRequestSnap(Data(), 1, nullptr), 0);
    VlbdrvFaultSet(VLBDRV_FAULT_TIME_BASE_LOST, 1);
    uint32_t address = 0;
    EXPECT_EQ(WaitCapture(&address), FM_HW_TIME_LOST);
    VlbdrvFaultSet(VLBDRV_FAULT_TIME_BASE_LOST, 0);
    ASSERT_FALSE(FmRecorded().statuses.empty());
    EXPECT_EQ(FmRecorded().statuses.back(), "SR");
    EXPECT_EQ(data_->modeCancel.load(), 1);
    EXPECT_EQ(data_->stateFlags.load() & FM_STATE_HW_TIME_LOST, 0u);
    EXPECT_NE(data_->requestFlags.load() & FM_REQUEST_HW_RESET, 0u);
    EXPECT_EQ(data_->calibrationRestart, 1);
    EXPECT_EQ(data_->service.hwAbort, 0);
    // Called with this code, the recovery runs the handling once more and still returns -61, so
    // the caller learns that its capture is gone.
    EXPECT_EQ(FmHardwareRecovery(Data(), FM_HW_TIME_LOST), FM_HW_TIME_LOST);
}

TEST_F(HardwareInit, TwentyFailedResetsAfterSuspendLeaveThreeSecondsUncertainty)
{
    VlbdrvFaultSet(VLBDRV_FAULT_RESET_REFUSED, -1);
    VlbdrvTraceClear();
    EXPECT_EQ(FmRecoveryAfterSuspend(Data()), 0);
    VlbdrvFaultSet(VLBDRV_FAULT_RESET_REFUSED, 0);
    uint32_t ms = 0;
    VlTimeOffsetGetMS(&data_->calibrationUncertainty, &ms);
    EXPECT_EQ(ms, 3000u);
    // 20 calls of FmHardwareReset with three attempts each make 60 reset requests, and none after
    // the limit is reached.
    EXPECT_EQ(CountRequests(kResetRequest), 20u * FM_HW_RESET_ATTEMPTS);
    EXPECT_NE(data_->requestFlags.load() & FM_REQUEST_HW_RESET, 0u);
}

TEST_F(HardwareInit, PowerOffAndOnForIdle)
{
    uint32_t flags = 0, filter = 0;
    uint8_t level = 0;
    // The log settings are process-wide, so they are saved here and put back at the end for the
    // tests that follow.
    VlLogFlagsGet(&flags);
    VlLogModuleFilterGet(&filter);
    VlLogLevelGet(&level);
    VlLogLevelSet(VLLOG_INFO);
    // Puts the level into each line; the search for INFO below depends on it.
    VlLogFlagsSet(flags | VLLOG_FLAG_LEVEL);
    VlLogModuleFilterSet(0xFFFFFFFFu);
    VlTestLogCapture log;
    ASSERT_TRUE(log.Installed());
    ASSERT_EQ(FmHardwarePowerOff(Data()), 0);
    EXPECT_FALSE(VlbdrvPoweredUp());
    ASSERT_EQ(FmRecorded().statuses.size(), 1u);
    // The function is called directly, without an idle command, so the commands stay 0 while the
    // executions become 1. Only the start is compared, because the time after it varies.
    EXPECT_EQ(FmRecorded().statuses[0].rfind("PWF extIdleOnCount=0. ExcuteIdleOn=1, time:", 0), 0u);
    data_->powerOnPending = 1;
    ASSERT_EQ(FmHardwarePowerOn(Data()), 0);
    EXPECT_TRUE(VlbdrvPoweredUp());
    EXPECT_EQ(FmRecorded().statuses[1].rfind("PWN extIdleOffCount=0. ExcuteIdleOff=1, time:", 0), 0u);
    EXPECT_EQ(data_->powerOnPending, 0);
    // The power-on clears the calibration time instead of stamping it as a reset does.
    EXPECT_EQ(data_->calibrationTime.week, 0);
    EXPECT_NE(data_->requestFlags.load() & FM_REQUEST_HW_RESET, 0u);
    // Powering off and on for idle is news, not an error: its lines say so.
    int idle = 0;
    for (const std::string& line : log.Lines()) {
        if (line.find("is enter") == std::string::npos) continue;
        ++idle;
        EXPECT_NE(line.find("INFO"), std::string::npos) << line;
    }
    // One line from the power-off and one from the power-on; without this count the loop would
    // also pass if nothing had been logged.
    EXPECT_EQ(idle, 2);
    VlLogFlagsSet(flags);
    VlLogModuleFilterSet(filter);
    VlLogLevelSet(level);
}
#endif  // SKYTRACE_HAVE_VLBDRV
