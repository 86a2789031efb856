// Pass start-up, standby and initialisation: the order in which the start-up
// serves the request bits (seen from the helpers it calls and the bits still
// set at each call), the clock-bias step worked by hand, the almanac file
// rebuilt from the backup or the built-in almanac, the standby's wake and
// power-up, the calibration seed and the initial aiding wait.
#include "engine/modes/selection/pass_startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "engine/aiding/almanac.h"
#include "engine/aiding/almanac_builtin.h"
#include "engine/core/agps_init.h"
#include "engine/core/commands.h"
#include "engine/core/hardware_init.h"
#include "engine/modes/selection/mode_selection.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/navigation/tracking.h"
#include "engine/runtime/files.h"

namespace {

// Keeps the almanac file out of tests about request bits, so the helpers they see come from the
// requests alone.
class PassStartup : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        // The almanac check has nothing to do: the idle-off state skips it.
        data_->modeState = 5;
    }
    uint32_t Requests() const { return data_->requestFlags.load(); }
};

// The position seed is the current position; the navigation context is
// built at it (Munich in ECEF), not at the last valid position's record.
TEST_F(PassStartup, TheNavigationContextIsBuiltAtTheSeededPosition)
{
    const double munich[3] = {4177973.0, 855760.0, 4727457.0};
    std::memset(data_->service.positionSeedEcef, 0, sizeof data_->service.positionSeedEcef);
    // Both vectors are cleared because the engine's start may have filled them, and the first call
    // needs the no-position case.
    std::memset(data_->service.lastPositionEcef, 0, sizeof data_->service.lastPositionEcef);
    // The refusal must leave the destination alone, which the zero in the next check shows.
    EXPECT_EQ(SeedPosition(data_), -3);  // no current position: the seed stays empty
    EXPECT_EQ(data_->service.positionSeedEcef[0], 0.0);
    std::memcpy(data_->service.lastPositionEcef, munich, sizeof munich);
    ASSERT_EQ(SeedPosition(data_), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(data_->service.positionSeedEcef[i], munich[i]);
    // Latitude and longitude zero lie on the equator, thousands of kilometres from Munich, so an
    // origin taken from this record would miss the check below by far.
    data_->lastValidLatitude = 0.0;  // a record the seed wins over
    data_->lastValidLongitude = 0.0;
    ASSERT_NE(data_->tracking, nullptr);
    // Calls the real function, not the seam, to prove that the seed is what it reads.
    ASSERT_GE(FmCreateTracking(data_), 0);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(data_->tracking->enuOriginEcef[i], munich[i], 1e-6) << i;
}

// Every request bit at once: at each helper the start-up calls, the bits
// served before it are clear and those served after it still set.
TEST_F(PassStartup, RequestBitsAreServedInTheirOrder)
{
    // Leaves out 0x10000, because it shares a row with 0x8000 and would remain set after the pass.
    constexpr uint32_t kAll = 0x40000 | 0x2 | 0x80 | 0x100 | 0x4 | 0x8 | 0x400000 | 0x10 | 0x20 | 0x40 | 0x100000 |
                              0x200 | 0x2000 | 0x4000 | 0x80000 | 0x400 | 0x8000 | 0x200000;
    // The two extra bits are not in the start-up's table. They are there to show that it leaves
    // foreign requests alone.
    data_->requestFlags = kAll | FM_REQ_STANDBY | FM_REQ_SIGNAL_TEST;
    EXPECT_EQ(AutomaticSMStartup(nullptr, data_, 0), 0);
    // Each row pairs a recorded helper with the bits that must be gone by then, its own included,
    // since a bit is taken before it is served.
    struct Step {
        const char* helper;
        uint32_t servedBefore;  // bits clear when the helper runs
    };
    const Step steps[] = {
        {"VlFmSnapCancelImmediately", 0x40000},
        {"ClearNavResults", 0x40000 | 0x2 | 0x80},
        {"seedPosition", 0x40000 | 0x2 | 0x80 | 0x100},
        {"clearSatellitesResults", 0x40000 | 0x2 | 0x80 | 0x100 | 0x4 | 0x8 | 0x400000 | 0x10 | 0x20 | 0x40 | 0x100000 |
                                       0x200 | 0x2000 | 0x4000 | 0x80000},
    };
    // Only recorders in the mode seams appear here. The resets and the tracking creation of bit
    // 0x100 go through other calls and leave no entry.
    ASSERT_EQ(rig_.CallNames(), (std::vector<std::string>{"VlFmSnapCancelImmediately", "ClearNavResults",
                                                          "seedPosition", "clearSatellitesResults"}));
    for (uint32_t i = 0; i < 4; ++i) {
        // Masks off the foreign bits, so the comparison covers just the start-up's own. At
        // ClearNavResults, for example, kAll without 0x40082 is expected.
        const uint32_t seen = rig_.calls[i].requestFlags & kAll;
        EXPECT_EQ(seen, kAll & ~steps[i].servedBefore) << steps[i].helper;
    }
    // The step up ran, the ultra-high sensitivity (served after the high one)
    // holds, and only the backward step and the guards' bits stay.
    EXPECT_EQ(Requests(), FM_REQ_STANDBY | FM_REQ_SIGNAL_TEST);
    EXPECT_EQ(VlModeRecordOf(data_)->ultraHighSensitivity, 1);
    EXPECT_EQ(data_->active.aidingDisable, FM_UHS_AIDING_DISABLE);
    // Set because 0x2 was among the requests, whether or not a valid almanac file was found to
    // back up.
    EXPECT_EQ(VlModeRecordOf(data_)->deleteAiding, 1);
    EXPECT_EQ(VlModeRecordOf(data_)->resultsCleared, 1);
}

TEST_F(PassStartup, SensitivityRequestsSetTheTrackingSettings)
{
    struct Case {
        uint32_t bit;
        uint8_t ultraHigh;
        uint32_t aidingDisable;
    };
    // Differs from both 7 and 1031, so the result shows whether the configured mask, the
    // high-sensitivity mask or neither was copied.
    data_->configured.aidingDisable = 0x40;
    // 1031 is 1024 + 4 + 2 + 1, the four aiding types that the initial wait asks for.
    const Case cases[] = {{0x2000, 0, 0x40}, {0x4000, 1, 1031}};
    for (const Case& c : cases) {
        // A value that neither case expects, so an untouched field fails the check.
        data_->active.aidingDisable = 7;
        data_->requestFlags = c.bit;
        AutomaticSMStartup(nullptr, data_, 0);
        EXPECT_EQ(VlModeRecordOf(data_)->ultraHighSensitivity, c.ultraHigh);
        EXPECT_EQ(VlModeRecordOf(data_)->trackingSensitivity, 10);
        EXPECT_EQ(data_->active.aidingDisable, c.aidingDisable);
        EXPECT_EQ(Requests(), 0u);
    }
}

TEST_F(PassStartup, ClearingTheEphemerisAlsoClearsThePositionTimeInTheSamePass)
{
    // Non-zero in each part, so the zero check cannot pass by accident.
    data_->initialPositionTime = AgpsTime{.week = 2200, .seconds = 5, .nanoseconds = 6};
    // Only the ephemeris bit is set. The bit for the position time is raised inside the pass, and
    // the final check shows that it was served there as well.
    data_->requestFlags = 0x8;
    AutomaticSMStartup(nullptr, data_, 0);
    EXPECT_EQ(VlTimeIsZERO(&data_->initialPositionTime), 1);
    EXPECT_EQ(Requests(), 0u);
}

TEST_F(PassStartup, TimeOffsetRequestTakesTheCommandedOffset)
{
    // 10,000,000 ns are 10 ms, the value expected back in place of the 3000 ms set next.
    VlTimeSet(&data_->commandedUncertainty, 0, 0, 10000000);
    VlTimeOffsetSetMS(3000, &data_->calibrationUncertainty);
    data_->requestFlags = 0x400;
    AutomaticSMStartup(nullptr, data_, 0);
    uint32_t ms = 0;
    VlTimeOffsetGetMS(&data_->calibrationUncertainty, &ms);
    EXPECT_EQ(ms, 10u);
}

// Runs both directions, the shared row and a refused step against one start time, and checks the
// engine clock, the system clock, the offset and the remaining bits.
TEST_F(PassStartup, ClockBiasStepsMoveTheEngineTimeByTheStepLessTheOffset)
{
    struct Case {
        uint32_t requests;
        AgpsTime step;
        AgpsTime offset;
        double engineMoveS;     // by hand: step - offset, signed by the direction
        uint32_t offsetAfterS;  // the offset ends at the step
        uint32_t left;          // request bits left
    };
    // The third row is 7.5 - 2 = 5.5 s and ends with a whole-second offset of 7. The fourth cannot
    // subtract a week from 5 s, so the offset stays at 604800 s while the bit is still used up.
    const Case cases[] = {
        {0x8000, {0, 5, 0}, {0, 2, 0}, 3.0, 5, 0},
        {0x10000, {0, 5, 0}, {0, 2, 0}, -3.0, 5, 0},
        {0x18000, {0, 7, 500000000}, {0, 2, 0}, 5.5, 7, 0x10000},  // only the step up
        {0x8000, {0, 5, 0}, {1, 0, 0}, 0.0, 604800, 0},            // a smaller week: nothing but the bit
    };
    for (const Case& c : cases) {
        data_->engineTime = VlHardwareTimeRef{.ticks = 9, .week = 2200, .seconds = 1000, .nanoseconds = 0};
        data_->clockBiasOffset = c.step;
        data_->calibrationUncertainty = c.offset;
        // Keeps the step from going on to VlTimeSystemUpdate, so just the engine's own system time
        // moves.
        data_->updateSystemTime = 0;
        // Read right before the pass, so the difference afterwards holds the step and the run time
        // only.
        AgpsTime before{};
        VlTimeSystemGet(&before);
        data_->requestFlags = c.requests;
        AutomaticSMStartup(nullptr, data_, 0);
        AgpsTime after{};
        VlTimeSystemGet(&after);
        const AgpsTime engine{.week = data_->engineTime.week,
                              .seconds = data_->engineTime.seconds,
                              .nanoseconds = data_->engineTime.nanoseconds};
        const AgpsTime start{.week = 2200, .seconds = 1000, .nanoseconds = 0};
        double moved = 0.0;
        // Signed as engine minus start, which is why the step down is expected as -3.
        VlTimeDiffDouble(&engine, &start, &moved);
        EXPECT_NEAR(moved, c.engineMoveS, 1e-9) << c.requests;
        double systemMoved = 0.0;
        VlTimeDiffDouble(&after, &before, &systemMoved);
        // The system clock moved by the step too (plus the little time the pass took).
        EXPECT_NEAR(systemMoved, c.engineMoveS, 0.5) << c.requests;
        // Folds weeks into seconds so that one number covers the refused case too. Nanoseconds are
        // not compared.
        EXPECT_EQ(data_->calibrationUncertainty.week * 604800u + data_->calibrationUncertainty.seconds, c.offsetAfterS);
        EXPECT_EQ(Requests(), c.left);
        // The steps have moved the system time, which outlives a case; resetting it gives the next
        // one a clean clock.
        VlTimeResetState();
    }
}

TEST_F(PassStartup, ReportsTheLastCommandAndCleansTheHeightMapInTestMode)
{
    // The value 1 is what lets the start-up drop the height-database flag. Any non-zero test mode
    // also suppresses the command report.
    data_->testMode = 1;
    data_->stateFlags.fetch_or(FM_STATE_HEIGHT_DATABASE);
    AutomaticSMStartup(nullptr, data_, 0);
    EXPECT_EQ(data_->stateFlags.load() & FM_STATE_HEIGHT_DATABASE, 0u);
}

// ---- The almanac file ----

class AlmanacFile : public PassStartup {
protected:
    void SetUp() override
    {
        PassStartup::SetUp();
        // Undoes the idle state set by the base fixture, so that the almanac check runs.
        data_->modeState = 0;
        data_->previousModeState = 0;
        // Asks the same function as the start-up, so the tests look at the file that the engine
        // would check.
        ASSERT_EQ(VlAgpsAlmanacFilePath(data_, path_, sizeof path_), 0);
        VlFileMkDir(path_);
        // Each test begins without a file, and finding one afterwards proves that the pass wrote
        // it.
        VlFileDelete(path_);  // the engine's start wrote one
    }
    const char* AlmanacPath() const { return path_; }
    char path_[VLFILE_PATH_SIZE] = {};
    // A backup that differs from the built-in almanac in every used record.
    void ValidBackup()
    {
        // Works on the mode record directly, which is where the start-up looks for its backup.
        VlAgpsAlmanacCollection& b = VlModeRecordOf(data_)->almanacBackup;
        std::memcpy(b.records, VlAlmDefined, sizeof b.records);
        for (AlmanacData& r : b.records) {
            // The shift of 12345 tells backup and built-in values apart later. Records with PRN 0
            // are unused and stay as they are.
            if (r.prn != 0) r.m0 += 12345;
        }
        b.count = 32;
    }
    VlAgpsAlmanacCollection LoadFile() const
    {
        VlAgpsAlmanacCollection c{};
        // EXPECT is used because ASSERT returns without a value and so cannot stand in a function
        // that returns one.
        EXPECT_GE(VlAidingAlmanacLoadVlBinary(&c, AlmanacPath()), 0);
        return c;
    }
};

TEST_F(AlmanacFile, MissingFileIsRewrittenFromAValidBackup)
{
    ValidBackup();
    // Confirms the precondition: with a valid file present the check would leave the backup
    // unused.
    EXPECT_EQ(VlFileIsExists(AlmanacPath()), 0);
    AutomaticSMStartup(nullptr, data_, 0);
    ASSERT_NE(VlFileIsExists(AlmanacPath()), 0);
    const VlAgpsAlmanacCollection c = LoadFile();
    EXPECT_EQ(c.records[5].prn, 5);
    // The shifted value can only come from the backup; the built-in almanac has the plain one.
    EXPECT_EQ(c.records[5].m0, VlAlmDefined[5].m0 + 12345);
}

TEST_F(AlmanacFile, MissingFileWithoutBackupIsRewrittenFromTheBuiltInAlmanac)
{
    // The mode record was reset and its backup is empty, so validation fails and the built-in
    // branch is taken.
    AutomaticSMStartup(nullptr, data_, 0);
    ASSERT_NE(VlFileIsExists(AlmanacPath()), 0);
    const VlAgpsAlmanacCollection c = LoadFile();
    // Records are indexed by PRN, so the comparison starts at 1 and leaves out index 0.
    for (uint32_t prn = 1; prn <= 32; ++prn) {
        EXPECT_EQ(c.records[prn].m0, VlAlmDefined[prn].m0) << prn;
        EXPECT_EQ(c.records[prn].sqrtA, VlAlmDefined[prn].sqrtA) << prn;
    }
}

TEST_F(AlmanacFile, TheCheckedFileLiesUnderTheConfiguredDataPath)
{
    // A configured data path moves the almanac host's file with it; the check
    // must write the file that host will serve, not a fixed one beside it.
    std::strcpy(data_->dataPath, "/data/custom/");
    // Runs after the path change; the path is worked out again in each pass, so the new directory
    // takes effect at once.
    AutomaticSMStartup(nullptr, data_, 0);
    VlAgpsAlmanacCollection c{};
    // Loads from a path written out in full, so a wrong directory cannot be hidden by the helper
    // that builds it.
    ASSERT_GE(VlAidingAlmanacLoadVlBinary(&c, "/data/custom/online/Almanac.vl"), 0);
    EXPECT_EQ(c.records[9].sqrtA, VlAlmDefined[9].sqrtA);
}

TEST_F(AlmanacFile, IdleTransitionsSkipTheCheck)
{
    struct Case {
        uint32_t current;
        uint32_t previous;
        uint8_t deleteAiding;
        bool checked;
    };
    // In state 5 the check is skipped whatever came before. State 6 skips it after 4, or after 5
    // with the mark set; without the mark it is checked. The last row shows that a previous state
    // of 4 is not enough by itself.
    const Case cases[] = {
        {5, 0, 0, false}, {5, 4, 0, false}, {6, 4, 0, false}, {6, 5, 1, false},
        {6, 5, 0, true},  {0, 0, 0, true},  {3, 4, 0, true},
    };
    for (const Case& c : cases) {
        // The previous row may have written the file, and it must be gone for its existence to
        // mean anything.
        VlFileDelete(AlmanacPath());
        data_->modeState = c.current;
        data_->previousModeState = c.previous;
        VlModeRecordOf(data_)->deleteAiding = c.deleteAiding;
        AutomaticSMStartup(nullptr, data_, 0);
        EXPECT_EQ(VlFileIsExists(AlmanacPath()) != 0, c.checked) << c.current << " " << c.previous;
        // Holds for the row from 5 to 6 with the mark, and checks that skipping used the mark up.
        if (c.deleteAiding == 1 && !c.checked) {
            EXPECT_EQ(VlModeRecordOf(data_)->deleteAiding, 0);
        }
    }
}

TEST_F(AlmanacFile, ClearingTheAlmanacBacksUpAValidFile)
{
    ValidBackup();
    // Writes a file with shifted values, so that the backup taken later can be recognised.
    ASSERT_EQ(SaveAndSetAlmanac(data_, 1, AlmanacPath()), 0);
    // Emptied so that the values checked below must have been read back from the file.
    VlModeRecordOf(data_)->almanacBackup = VlAgpsAlmanacCollection{};
    data_->requestFlags = 0x2;
    AutomaticSMStartup(nullptr, data_, 0);
    EXPECT_EQ(Requests(), 0u);
    EXPECT_EQ(VlModeRecordOf(data_)->deleteAiding, 1);
    // The backup was taken before the reset: it holds the shifted anomaly and not the built-in
    // one.
    EXPECT_EQ(VlModeRecordOf(data_)->almanacBackup.records[7].m0, VlAlmDefined[7].m0 + 12345);
    // Either null argument is refused with the same code, before a file is written.
    EXPECT_EQ(SaveAndSetAlmanac(nullptr, 0, AlmanacPath()), -3);
    EXPECT_EQ(SaveAndSetAlmanac(data_, 0, nullptr), -3);
}

// ---- Standby ----

class Standby : public VlModeTest {
protected:
    // Wakes the standby once it waits, as a command does.
    void WakeWhenParked()
    {
        // Waits for the standby flag, which goes up after the event is reset. A signal sent
        // earlier could be wiped out by that reset and the standby would sleep on.
        waker_ = std::thread([this] {
            while ((data_->stateFlags.load() & FM_STATE_STANDBY) == 0) std::this_thread::yield();
            VlEventSignal(data_->modeSwitchEvent);
        });
    }
    void TearDown() override
    {
        // Joined before the base fixture destroys the event that the thread signals. Destroying a
        // thread object that is still joinable would end the process.
        if (waker_.joinable()) waker_.join();
        VlModeTest::TearDown();
    }
    std::thread waker_;
};

TEST_F(Standby, ParksUntilWokenAndClearsItsFields)
{
    *gVlModeSeams->fixValidSinceStandby(data_) = 1;
    data_->hotStartRepeat[0] = 2;
    data_->hotStartRepeat[1] = 5;
    data_->coarseSyncByte = 1;
    data_->initialPositionWord = 9;
    // Bit 0x40 is a request the standby does not own and must still be set afterwards.
    data_->requestFlags = FM_REQ_STANDBY | 0x40;
    // The scripted week shows up later in standbyGps, proving that the reading was stored rather
    // than the system time.
    rig_.reading = VlHardwareTimeRef{.ticks = 3, .week = 2201, .seconds = 77, .nanoseconds = 0};
    WakeWhenParked();
    EXPECT_EQ(GoToStandby(nullptr, data_, 0), 0);
    waker_.join();
    EXPECT_EQ(*gVlModeSeams->fixValidSinceStandby(data_), 0);
    EXPECT_EQ(data_->hotStartRepeat[0], 0);
    EXPECT_EQ(data_->hotStartRepeat[1], 0);
    EXPECT_EQ(data_->coarseSyncByte, 0);
    EXPECT_EQ(data_->initialPositionWord, 0u);
    EXPECT_EQ(data_->requestFlags.load(), 0x40u);
    EXPECT_EQ(data_->stateFlags.load() & FM_STATE_STANDBY, 0u);
    EXPECT_EQ(VlModeRecordOf(data_)->standbyGps.week, 2201);
    // A zero here would make the calibration seed ignore the standby pair.
    EXPECT_NE(VlModeRecordOf(data_)->standbyRtc.seconds, 0u);
    // The idle bit was not set, so the hardware stays powered during this standby.
    EXPECT_EQ(rig_.Find("FmHardwarePowerOff"), nullptr);
    // No waker runs now: a cancelled pass has to return at once, since otherwise nothing would
    // signal the event.
    EXPECT_EQ(GoToStandby(nullptr, data_, -22), -22);
}

TEST_F(Standby, PowerOffStandbyPowersUpAndForcesTheColdStartWithoutValidDrift)
{
    struct Case {
        uint8_t driftPresent;
        bool autonomous;
    };
    // The drift file alone decides here, as driftInvalid is zero in both rows. Without it the time
    // class, the time validity and the initial time are dropped and a fresh search is marked.
    const Case cases[] = {{1, false}, {0, true}};
    for (const Case& c : cases) {
        // Each row checks the exact list of power calls, so those of the row before must go.
        rig_.calls.clear();
        data_->driftFilePresent = c.driftPresent;
        data_->driftInvalid = 0;
        data_->aidingInfo.timeAccuracyClass = 0;
        data_->timeValid = 1;
        data_->initialTime = AgpsTime{.week = 2200, .seconds = 1, .nanoseconds = 0};
        VlModeRecordOf(data_)->autonomousFreshSearch = 0;
        // The lost-time flag is raised only to show that the power-up clears it together with the
        // idle flag.
        data_->stateFlags.fetch_or(FM_STATE_STANDBY_IDLE | FM_STATE_HW_TIME_LOST);
        WakeWhenParked();
        EXPECT_EQ(GoToStandby(nullptr, data_, 0), 0);
        waker_.join();
        // Off comes before parking and on after waking, once each, whether or not the cold start
        // is forced.
        EXPECT_EQ(rig_.CallNames(), (std::vector<std::string>{"FmHardwarePowerOff", "FmHardwarePowerOn"}));
        EXPECT_EQ(data_->aidingInfo.timeAccuracyClass, c.autonomous ? 4u : 0u);
        EXPECT_EQ(data_->timeValid, c.autonomous ? 0 : 1);
        EXPECT_EQ(VlTimeIsZERO(&data_->initialTime), c.autonomous ? 1 : 0);
        EXPECT_EQ(VlModeRecordOf(data_)->autonomousFreshSearch, c.autonomous ? 1 : 0);
        EXPECT_EQ(
            data_->stateFlags.load() & (FM_STATE_STANDBY_IDLE | FM_STATE_FORCE_AUTONOMOUS | FM_STATE_HW_TIME_LOST), 0u);
    }
}

// The event is not signalled in this test. The stop bit is already set, so the loop ends before
// its first wait.
TEST_F(Standby, AStopSetWithoutTheEventStillEndsTheWait)
{
    data_->stateFlags.fetch_or(FM_STATE_STOP | FM_STATE_STANDBY_IDLE);
    EXPECT_EQ(GoToStandby(nullptr, data_, 0), -22);
    // Stopping: no power-up.
    EXPECT_EQ(rig_.Find("FmHardwarePowerOn"), nullptr);
}

// ---- Initialisation ----

class Init : public VlModeTest {};

TEST_F(Init, CalibrationSeedTable)
{
    // Multiplied by 1.5 and truncated to a whole number, this is the drift the error calculation
    // gets.
    data_->active.rtcPpm = 20;  // drift word 30
    struct Case {
        bool calibrated;
        uint8_t restart;
        int32_t initialAgeS;  // 0: no initial time
        int32_t rc;
        uint32_t uncertaintyMs;  // by hand: |s| x 30 / 1e5 + 1, truncated; 3000 without a history
        bool updated;
    };
    // A restart overrides an existing calibration. Rows without an initial time get the 3000 ms
    // default; the others grow with age, as in 400000 x 30 / 1e5 = 120, plus 1.
    const Case cases[] = {
        {true, 0, 3600, 0, 0, false},  // a calibration and no re-seed: nothing to do
        {true, 1, 0, 0, 3000, true},      {false, 0, 0, 0, 3000, true}, {false, 0, 3600, 0, 2, true},  // 1.08 + 1
        {false, 0, 100000, 0, 31, true},                                                               // 30 + 1
        {false, 0, 400000, 0, 121, true},                                                              // 120 + 1
    };
    for (const Case& c : cases) {
        rig_.calibrationUncertainties.clear();
        data_->calibrationTime =
            VlHardwareTimeRef{.ticks = c.calibrated ? 7u : 0u, .week = 2200, .seconds = 5, .nanoseconds = 0};
        data_->calibrationRestart = c.restart;
        // Time and marker are taken together, so the marker's age is close to zero and the restart
        // row seeds with about the present time.
        VlTimeSystemGet(&data_->lastPowerOn);
        VlTimeGetMarker(&data_->lastPowerOnMarker);
        AgpsTime now{};
        VlTimeSystemGet(&now);
        data_->initialTime = AgpsTime{};
        if (c.initialAgeS != 0) {
            data_->initialTime = now;
            // A negative number of seconds puts the initial time into the past by the age under
            // test.
            VlTimeAddSec(&data_->initialTime, -c.initialAgeS);
        }
        EXPECT_EQ(InitCalibrationTime(data_), c.rc);
        // The update must run once or not at all; a second entry would mean that the default was
        // tried after a failure.
        ASSERT_EQ(rig_.calibrationUncertainties.size(), c.updated ? 1u : 0u) << c.initialAgeS;
        if (c.updated) {
            EXPECT_EQ(rig_.calibrationUncertainties[0], c.uncertaintyMs) << c.initialAgeS;
            EXPECT_EQ(data_->calibrationRestart, 0);
            // The recorder stamps ticks 1, whereas the row started with 7 or 0, so the reference
            // is the new calibration.
            EXPECT_EQ(VlModeRecordOf(data_)->referenceCalibration.ticks, 1u);
        }
    }
}

TEST_F(Init, AFailedUpdateFallsBackToTheDefaultSeed)
{
    data_->active.rtcPpm = 20;
    data_->calibrationTime = VlHardwareTimeRef{};
    AgpsTime now{};
    VlTimeSystemGet(&now);
    data_->initialTime = now;
    VlTimeAddSec(&data_->initialTime, -3600);
    // Refuses the first attempt and the default alike, so the error of the last one is what comes
    // back.
    rig_.calibrationRc = -4107;
    EXPECT_EQ(InitCalibrationTime(data_), -4107);
    // 2 is the computed error for 3600 s and 3000 the default tried after it.
    EXPECT_EQ(rig_.calibrationUncertainties, (std::vector<uint32_t>{2, 3000}));
}

TEST_F(Init, AfterStandbyTheRtcCarriesTheStandbyTime)
{
    data_->active.rtcPpm = 20;
    data_->calibrationTime = VlHardwareTimeRef{};
    // Needed only to get past the test for a missing initial time. Its great age must not enter
    // the error, because the standby pair takes over.
    data_->initialTime = AgpsTime{.week = 2100, .seconds = 0, .nanoseconds = 0};
    VlModeRecord* m = VlModeRecordOf(data_);
    // Set together with the RTC reading below, as GoToStandby does; with either one at zero the
    // branch would not be taken.
    m->standbyGps = AgpsTime{.week = 2201, .seconds = 1000, .nanoseconds = 0};
    VlRtcTimeGet(&m->standbyRtc);
    EXPECT_EQ(InitCalibrationTime(data_), 0);
    ASSERT_EQ(rig_.calibrationTimes.size(), 1u);
    // The standby's GPS time plus the little RTC time since; the error from that span only.
    EXPECT_EQ(rig_.calibrationTimes[0].week, 2201);
    EXPECT_GE(rig_.calibrationTimes[0].seconds, 1000u);
    EXPECT_LE(rig_.calibrationTimes[0].seconds, 1002u);
    // Up to two seconds at a drift of 30 add less than 0.001, so only the added 1 is left after
    // truncation.
    EXPECT_EQ(rig_.calibrationUncertainties[0], 1u);
}

TEST_F(Init, ACommandsPassKeepsTheSummary)
{
    // Any value other than 39 marks the pass as a command's.
    data_->lastCommand = 5;
    data_->aidingInfo = FmAidingInfo{
        .timeAccuracyClass = 0, .refLocationErrorM = 10, .validEphemerisNow = 8, .validEphemerisAssisted = 8};
    EXPECT_EQ(AutomaticSMInit(nullptr, data_, 0), 0);
    // Back to the idle value, so the next pass counts as an ordinary one unless a new command
    // arrives.
    EXPECT_EQ(data_->lastCommand.load(), 39u);
    EXPECT_EQ(data_->aidingInfo.validEphemerisNow, 8);
    EXPECT_TRUE(rig_.waitTypes.empty());
    // The wait is not used up by a command's pass; the next ordinary pass still does it.
    EXPECT_EQ(VlModeRecordOf(data_)->initialWaitPending, 1);
}

TEST_F(Init, OtherPassesResetTheSummaryAndWaitOnceForTheFirstAiding)
{
    data_->lastCommand = 39;
    // Starts with values unlike the reset ones, so each check below shows a real change.
    data_->aidingInfo = FmAidingInfo{
        .timeAccuracyClass = 0, .refLocationErrorM = 10, .validEphemerisNow = 8, .validEphemerisAssisted = 8};
    EXPECT_EQ(AutomaticSMInit(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->aidingInfo.timeAccuracyClass, 4u);
    EXPECT_EQ(data_->aidingInfo.refLocationErrorM, 0xFFFFFFFFu);
    EXPECT_EQ(data_->aidingInfo.validEphemerisNow, 0);
    EXPECT_EQ(data_->aidingInfo.validEphemerisAssisted, 0);
    // Almanac, ephemeris, TLM and ionosphere, in that order. No answers are scripted, so each wait
    // succeeds and the next type follows.
    EXPECT_EQ(rig_.waitTypes, (std::vector<uint32_t>{1, 2, 1024, 4}));
    EXPECT_EQ(AutomaticSMInit(nullptr, data_, 0), 0);
    EXPECT_EQ(rig_.waitTypes.size(), 4u);  // once only
}

TEST_F(Init, InitialWaitStopsAtAFailureAndEndsOnCancel)
{
    struct Case {
        int32_t answer;  // for the ephemeris wait
        int32_t rc;
        std::vector<uint32_t> waited;
    };
    // The almanac wait succeeds by default and the ephemeris wait gives the answer, so two types
    // are listed in both rows. A plain failure still lets the pass go on with 0; a cancel ends it.
    const Case cases[] = {
        {-3, 0, {1, 2}},
        {-22, -22, {1, 2}},
    };
    for (const Case& c : cases) {
        // The row before used up the mark, and without it no wait would take place.
        VlModeRecordOf(data_)->initialWaitPending = 1;
        rig_.waitTypes.clear();
        rig_.waitAnswers = {{2, c.answer}};
        data_->lastCommand = 39;
        EXPECT_EQ(AutomaticSMInit(nullptr, data_, 0), c.rc);
        EXPECT_EQ(rig_.waitTypes, c.waited);
    }
}

}  // namespace
