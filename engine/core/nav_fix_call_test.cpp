// These tests use the recording record of the chip's test rig, which the phone's build lacks.
#if defined(SKYTRACE_HAVE_VLBDRV)
#include "engine/core/nav_fix_call.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/drift_calibration.h"
#include "engine/core/snap_test_rig.h"
#include "engine/navigation/testing/tracking_sky.h"

namespace {

// What the navigation solution is made to answer, and what it was asked.
struct SolutionScript {
    uint32_t status = 0;
    uint32_t outputFlags = 0;
    uint16_t epochCount = 0;
    // Six lies above the two-satellite limit, so by default a scripted fix does not count as dead
    // reckoning.
    int16_t satsUsed = 6;
    uint8_t fixFlags = 0;
    float accuracy = 12.0f;
    double clockBias = 0.0;   // m
    double clockDrift = 0.0;  // m/s
    double latitude = 0.75;   // rad, the new fix
    // The call record exactly as it arrived, before the script writes its answers into it.
    FmNavCall seen{};
    // A full copy of the measurements: the pointer in seen leads to storage that the next call or
    // the test itself may change.
    RawResults setSeen{};
    int calls = 0;
};

// The solver is bound as a plain function, which has no object to carry test data, so the script
// lives in one static instance. It outlasts each test and has to be reset by the fixture.
SolutionScript& Script()
{
    static SolutionScript s;
    return s;
}

int32_t ScriptedSolution(VlAgpsData*, FmNavFixState*, FmNavCall* pCall)
{
    SolutionScript& s = Script();
    // Inputs are recorded first, because the lines below overwrite accuracy, epoch count and
    // output flags in the same record.
    s.seen = *pCall;
    s.setSeen = *pCall->pSet;
    ++s.calls;
    pCall->pFix->status = s.status;
    pCall->pFix->satsUsed = s.satsUsed;
    pCall->pFix->fixFlags = s.fixFlags;
    pCall->pFix->clockBias = s.clockBias;
    pCall->pFix->clockDrift = s.clockDrift;
    pCall->pFix->latitude = s.latitude;
    // Differs from the 500.0 the fixture stores as the previous fix, so a test can tell a restored
    // position from a new one. The PRN 9 below serves the same purpose for the used-satellite
    // list.
    pCall->pFix->ecefX = 1000.0;
    pCall->pFix->usedPrns[0] = 9;
    pCall->accuracy = s.accuracy;
    pCall->epochCount = s.epochCount;
    pCall->outputFlags = s.outputFlags;
    return 0;
}

// Runs the fix call against a scripted solver. The engine record comes from the base fixture,
// while the fix state is a separate object owned here, so data_->navFix is not what Call() works
// on.
class NavFixCall : public FmRecordTest {
protected:
    void SetUp() override
    {
        FmRecordTest::SetUp();
        // The script is static, so answers and the call count of an earlier test would otherwise
        // leak into this one.
        Script() = SolutionScript{};
        state_ = std::make_unique<FmNavFixState>();
        state_->solve = ScriptedSolution;
        data_->currentFix.latitude = 0.5;  // the previous fix
        data_->currentFix.ecefX = 500.0;
        // Read by the dead-reckoning limit; the fourth counted fix is the first one past it.
        data_->active.deadReckoningPoints = 3;
        data_->active.posDelayMs = 250;
    }
    int32_t Call() { return FmCallNavSolution(Data(), state_.get(), 0); }
    // A fresh fix state and recording for the next case of a table.
    void Reset()
    {
        // Restores the script, the recording, the fix state, the fix, the measurements and
        // navReset. Other engine fields such as firstFixPending or hdopResetState keep their
        // values, so a table that depends on them sets them for each case.
        Script() = SolutionScript{};
        FmRecorded() = FmServiceRecording{};
        state_ = std::make_unique<FmNavFixState>();
        state_->solve = ScriptedSolution;
        data_->currentFix = NavFixRecord{};
        data_->currentFix.latitude = 0.5;
        data_->currentFix.ecefX = 500.0;
        data_->currentResults = RawResults{};
        data_->navReset = 0;
    }

    std::unique_ptr<FmNavFixState> state_;
};

// Walks the status handling from solver answer to result, final status, reset state and failure
// counter. The rows pair the same status with different starting counters and reset states,
// because both the counter and the reset depend on what was there before.
TEST_F(NavFixCall, StatusesMapToResultsCountersAndResets)
{
    struct Case {
        uint32_t status;
        uint32_t outputFlags;
        uint8_t tracking;
        uint32_t navResetBefore;
        uint8_t failuresBefore;
        int32_t result;
        uint32_t statusAfter;
        uint32_t navResetAfter;
        uint8_t failuresAfter;
    };
    const Case cases[] = {
        {0, 0, 1, 0, 3, 0, 0, 0, 0},
        {5, 0, 1, 0, 0, 0, 5, 0, 0},
        {5, 0, 1, 0, 2, 0, 5, 0, 3},  // other statuses count only a running series
        {7, 0, 1, 0, 0, 0, 7, 0, 1},  // 7 always counts
        {8, 0, 1, 0, 0, 0, 8, 0, 0},
        {2, 0, 1, 0, 0, -1127, 2, 0, 0},
        {2, 0, 1, 0, 1, -1127, 2, 0, 2},
        {10, 0, 1, 0, 0, -1127, 9, 1, 0},  // lost by HDOP: reported as 9, reset requested
        {9, 0x20, 1, 0, 0, -1127, 9, 1, 0},
        {2, 0x20, 1, 0, 0, -1127, 2, 6, 0},  // any other status: reset done with the epoch count
        {9, 0x20, 1, 6, 0, -1127, 9, 6, 0},  // a reset done stays done
        {0, 0x1000, 0, 0, 0, 0, 11, 0, 0},   // outside tracking: the attempt failed
        {0, 0x1000, 1, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Reset();
        Script().status = c.status;
        Script().outputFlags = c.outputFlags;
        // A value that does not occur by default, so finding it in navResetEpochs proves it was
        // copied from the call.
        Script().epochCount = 17;
        state_->trackingMode = c.tracking;
        state_->failureCounter = c.failuresBefore;
        data_->navReset = c.navResetBefore;
        // Keeps the restore of the previous position out of these cases; that path has its own
        // test.
        data_->firstFixPending = 1;
        SCOPED_TRACE(testing::Message() << "status " << c.status << " flags " << c.outputFlags);
        EXPECT_EQ(Call(), c.result);
        EXPECT_EQ(data_->currentFix.status, c.statusAfter);
        EXPECT_EQ(data_->navReset, c.navResetAfter);
        EXPECT_EQ(state_->failureCounter, c.failuresAfter);
        // The epoch count is stored when the state changes to 6, not when it was 6 already, so the
        // row that starts at 6 is left out.
        if (c.navResetAfter == 6 && c.navResetBefore != 6) {
            EXPECT_EQ(state_->navResetEpochs, 17);
        }
        if (c.result == FM_NAV_FIX_REJECTED) {
            // Exactly one notification is expected, which works because Reset() empties the
            // recording before each row.
            EXPECT_EQ(FmRecorded().notifications, std::vector<int32_t>{-1127});
        } else {
            EXPECT_TRUE(FmRecorded().notifications.empty());
        }
    }
}

// Checks the mode word seen by the solver. For example, word 0x4 with HDOP state 2 gives restart
// 0x10, time fix 0x80 and HDOP reset 0x100, together 0x190. In the last row a refused snap removes
// 0x10 and leaves the two extra bits, 0xC00.
TEST_F(NavFixCall, ModeBitsFollowTheEngineState)
{
    struct Case {
        uint32_t navModeWord;
        uint8_t hdopState;
        uint8_t sensitivity;
        uint8_t weak;
        uint32_t snapLength;
        uint32_t navReset;
        bool snapGood;
        uint8_t extra800, extra400;
        uint32_t expected;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 512, 0, true, 0, 0, 0x10},    {0x1, 0, 0, 0, 512, 0, true, 0, 0, 0x12},
        {0x4, 2, 0, 0, 512, 0, true, 0, 0, 0x190}, {0, 0, 1, 0, 512, 0, true, 0, 0, 0x210},
        {0, 0, 1, 0, 1280, 0, true, 0, 0, 0x200},  // the ultra-high snap drops the restart
        {0, 0, 1, 1, 512, 0, true, 0, 0, 0x0},     // weak signal: no sensitivity bit, no restart
        {0, 0, 0, 0, 512, 1, true, 0, 0, 0x0},     {0, 0, 0, 0, 512, 0, false, 1, 1, 0xC00},
    };
    for (const Case& c : cases) {
        // Every input of the mode bits is written for each row, so the rows stay independent
        // although Reset() is not called between them.
        state_->navModeWord = c.navModeWord;
        data_->hdopResetState = c.hdopState;
        data_->sensitivity = c.sensitivity;
        state_->weakSignal = c.weak;
        data_->snapRequest.snapLength = c.snapLength;
        data_->navReset = c.navReset;
        state_->modeBit800 = c.extra800;
        state_->modeBit400 = c.extra400;
        // The lambda captures nothing and can therefore convert to the plain function pointer the
        // state holds.
        const FmSnapGoodForResetFn reject = [](VlAgpsData*, const RawResults*) -> int32_t { return 0; };
        state_->snapGoodForReset = c.snapGood ? nullptr : reject;
        Script().status = 2;  // keeps the state bytes as they were
        Call();
        EXPECT_EQ(Script().seen.modeBits, c.expected) << c.navModeWord << " " << c.snapLength;
    }
}

// With the modes' options word the restart is theirs to ask for, and the
// clock bits are read and written there, not in the state's own word.
TEST_F(NavFixCall, ModesOptionsWordStandsForTheModeWord)
{
    struct Case {
        uint32_t options;
        uint32_t expectedBits;
    };
    // Here 0x10 passes straight through as the restart, while 0x1 maps to 0x2 and 0x4 to 0x80. So
    // 0x5 gives 0x82 with no restart, unlike the state's own word, which starts from 0x10.
    const Case cases[] = {{0x10, 0x10}, {0x0, 0x0}, {0x11, 0x12}, {0x14, 0x90}, {0x5, 0x82}};
    for (const Case& c : cases) {
        Reset();
        uint32_t options = c.options;
        // The state keeps a pointer to this local, so the variable must live until the call is
        // over; the next Reset() replaces the state that holds it.
        state_->pNavCallOptions = &options;
        state_->navModeWord = 0x1;  // ignored while the modes' word is given
        Script().status = 2;
        Call();
        EXPECT_EQ(Script().seen.modeBits, c.expectedBits) << c.options;
    }
    Reset();
    // Bit 0x2 opens the clock step and bit 0x1 asks for the bias. The scripted non-zero bias then
    // clears 0x1, taking 0x13 to 0x12.
    uint32_t options = 0x13;
    state_->pNavCallOptions = &options;
    state_->navModeWord = 0x3;
    Script().clockBias = 299.792448;
    ASSERT_EQ(Call(), 0);
    EXPECT_EQ(options, 0x12u) << "the estimated bias clears the modes' clock-bias bit";
    // The own word started with the same two clock bits, so an unchanged 0x3 shows that the write
    // went to the modes' word alone.
    EXPECT_EQ(state_->navModeWord, 0x3u);
    EXPECT_EQ(state_->clockBiasNs, 1000);
}

// Covers both ways through the ephemeris choice and the position delay: handed on in the first
// call, zero in the second.
TEST_F(NavFixCall, EphemerisMaskAndDelayReachTheSolution)
{
    data_->saEphemerisAvailable = 1;
    state_->broadcastEphemerisMask = 0x8421;
    state_->trackingMode = 1;
    Call();
    EXPECT_EQ(Script().seen.ephemerisMask, 0x8421u);
    EXPECT_EQ(Script().seen.positionDelayMs, 250);
    // Setting the switch to 1 withholds the mask although ephemerides are still available, and it
    // also wipes the stored copy, checked below.
    state_->saEphemerisSwitch = 1;
    state_->trackingMode = 0;
    Call();
    EXPECT_EQ(Script().seen.ephemerisMask, 0u);
    EXPECT_EQ(state_->broadcastEphemerisMask, 0u);
    EXPECT_EQ(Script().seen.positionDelayMs, 0);
}

TEST_F(NavFixCall, TrackingHandsOnlyFoundEntriesToTheSolution)
{
    // Mixed on purpose: the kept entries sit at positions 0, 2 and 4, so the test shows both the
    // filtering and the closing of the gaps.
    const int16_t statuses[5] = {VL_MEASURE_FOUND, VL_MEASURE_NOT_FOUND, VL_MEASURE_WEAK, VL_MEASURE_DISCARDED,
                                 VL_MEASURE_FOUND};
    data_->currentResults.count = 5;
    for (int i = 0; i < 5; ++i) {
        data_->currentResults.measurements[i].prn = static_cast<uint8_t>(10 + i);
        data_->currentResults.measurements[i].status = statuses[i];
    }
    // Lies beyond the count of 5, so it must not reach the solver as a satellite; the loop over
    // the remaining slots expects PRN 0 there.
    data_->currentResults.measurements[20].prn = 31;  // stale, past the count
    state_->trackingMode = 1;
    Call();
    const RawResults& seen = Script().setSeen;
    ASSERT_EQ(seen.count, 3);
    EXPECT_EQ(seen.measurements[0].prn, 10);
    EXPECT_EQ(seen.measurements[1].prn, 12);
    EXPECT_EQ(seen.measurements[2].prn, 14);
    for (int i = 3; i < VL_RAW_RESULTS_MAX; ++i) EXPECT_EQ(seen.measurements[i].prn, 0) << i;
    EXPECT_EQ(data_->currentResults.count, 5) << "the engine's set stays whole";
    // Same measurements, now with the count left at 5, so the solver is also offered slots behind
    // the three kept ones.
    state_->weakSignal = 1;
    Call();
    EXPECT_EQ(Script().setSeen.count, 5) << "the weak-signal operation freezes the count";
    // The kept entries lead; behind them the copy keeps what the set held.
    EXPECT_EQ(Script().setSeen.measurements[2].prn, 14);
    // Slot 3 was not overwritten by the compaction, as three entries were kept in slots 0 to 2, so
    // it still holds the discarded PRN 13.
    EXPECT_EQ(Script().setSeen.measurements[3].prn, 13);
    // Slot 5 is the first one past the count, where the clearing of PRNs starts.
    EXPECT_EQ(Script().setSeen.measurements[5].prn, 0);
    // The weak-signal flag is still set here; it makes no difference because no copy is made
    // outside tracking.
    state_->trackingMode = 0;
    Call();
    EXPECT_EQ(Script().setSeen.measurements[1].prn, 11) << "outside tracking the set goes as it is";
}

// Follows the counter through one running state, so the order of the steps matters: each block
// relies on the count the previous one left.
TEST_F(NavFixCall, DeadReckoningCountsFixesOfTwoSatellites)
{
    state_->trackingMode = 1;
    // Two is the highest satellite number that still counts as dead reckoning.
    Script().satsUsed = 2;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(Call(), 0);
        EXPECT_EQ(state_->deadReckoningCounter, i) << "even with status 0";
    }
    // The counter goes from 3 to 4 and passes the configured 3, which is when the prediction flag
    // is taken off the fix.
    Script().fixFlags = NAV_FIX_FLAG_PREDICTION_ONLY;
    Call();
    EXPECT_EQ(state_->deadReckoningCounter, 4);
    EXPECT_EQ(data_->currentFix.fixFlags & NAV_FIX_FLAG_PREDICTION_ONLY, 0) << "past the configured points";
    EXPECT_EQ(state_->lastAccuracy, 12u);
    Script().satsUsed = 6;
    Script().fixFlags = 0;
    // With six satellites and no prediction flag the fix no longer counts up, yet weak-signal
    // operation also blocks the reset to 0, so the count holds at 4.
    state_->weakSignal = 1;
    Call();
    EXPECT_EQ(state_->deadReckoningCounter, 4) << "the weak-signal operation keeps it";
    state_->weakSignal = 0;
    // Status 2 neither adds to the count, since six satellites are used, nor clears it, since it
    // is not one of 0, 7 and 8.
    Script().status = 2;
    Call();
    EXPECT_EQ(state_->deadReckoningCounter, 4);
    Script().status = 8;
    Call();
    EXPECT_EQ(state_->deadReckoningCounter, 0);
}

TEST_F(NavFixCall, FailedFixKeepsThePreviousPositionUnlessTheFirstIsPending)
{
    Script().status = 2;
    // While the first fix is pending there is no earlier position worth keeping, so the failed
    // attempt's 0.75 stays in the record.
    data_->firstFixPending = 1;
    EXPECT_EQ(Call(), FM_NAV_FIX_REJECTED);
    EXPECT_EQ(data_->currentFix.latitude, 0.75) << "nothing to restore before the first fix";
    data_->firstFixPending = 0;
    // The call above left its own coordinates in the record, so the previous fix has to be planted
    // again before the restore can be seen.
    data_->currentFix.latitude = 0.5;
    data_->currentFix.ecefX = 500.0;
    EXPECT_EQ(Call(), FM_NAV_FIX_REJECTED);
    EXPECT_EQ(data_->currentFix.latitude, 0.5);
    EXPECT_EQ(data_->currentFix.ecefX, 500.0);
    // The restore covers coordinates only; the satellite list is still the one from the failed
    // attempt.
    EXPECT_EQ(data_->currentFix.usedPrns[0], 9);
    // With the regression flag the restored position must not claim satellites it did not use, so
    // both the number and the list are cleared.
    Script().fixFlags = NAV_FIX_FLAG_REGRESSION;
    Call();
    EXPECT_EQ(data_->currentFix.satsUsed, 0);
    EXPECT_EQ(data_->currentFix.usedPrns[0], 0);
    Script().fixFlags = NAV_FIX_FLAG_REGRESSION_SECOND;  // flags 0xC = 8: the solution marked it unusable
    Call();
    EXPECT_EQ(data_->currentFix.latitude, 0.75);
}

TEST_F(NavFixCall, ClockStateUsesTheEnginesSpeedOfLight)
{
    // 299.792448 m is exactly one microsecond at 299792448 m/s; at
    // 299792458 m/s it would truncate to 999 ns.
    state_->navModeWord = 0x3;
    // Chosen so that the result is a round 1000 ns and a slightly different speed of light would
    // show up as another integer.
    Script().clockBias = 299.792448;
    Script().clockDrift = 2.99792448;  // m/s: 0.01 ppm
    ASSERT_EQ(Call(), 0);
    EXPECT_EQ(state_->clockBiasNs, 1000);
    // Outside tracking the solver's set is the engine's own, so the mark the clock step writes is
    // visible in currentResults.
    EXPECT_EQ(data_->currentResults.valid, 2);
    EXPECT_FLOAT_EQ(data_->service.residualDrift, 0.01f);
    EXPECT_FLOAT_EQ(data_->service.residualDriftCopy, 0.01f);
    EXPECT_EQ(state_->navModeWord, 0x2u) << "a bias was estimated";
    // The first call cleared bit 0x1, so the word is set again to test the zero-bias case from the
    // same start.
    state_->navModeWord = 0x3;
    Script().clockBias = 0.0;
    Call();
    EXPECT_EQ(state_->navModeWord, 0x3u) << "a bias of exactly 0.0 leaves bit 0x1 set";
    Script().outputFlags = FM_NAV_OUT_FORCE_CLOCK;
    // Starting from 0 shows that both bits come from the solver's flag. The scripted bias is still
    // 0.0, so bit 0x1 is not cleared again in the same call.
    state_->navModeWord = 0;
    state_->biasDisableState = 4.5f;
    Call();
    EXPECT_EQ(state_->navModeWord & 0x3u, 0x3u);
    EXPECT_EQ(state_->biasDisableState, 0.0f);
}

TEST_F(NavFixCall, PublishedPositionBecomesTheReferenceInTheEnginesDegrees)
{
    // The angles are radians. A latitude of 1.0 makes the expected degrees equal to the conversion
    // constant itself, which allows an exact comparison.
    state_->published = FmNavPublished{
        .newPosition = 1, .time = AgpsTime{2400, 3600, 5}, .latitude = 1.0, .longitude = -0.5, .altitude = 321.5};
    Call();
    EXPECT_EQ(data_->positionSource, VLAGPS_POSITION_SOURCE_LAST);
    EXPECT_EQ(data_->initialLatitude, 57.29577957855229);
    // Guards the constant: it departs from 180 / pi in the eighth decimal place, and swapping in
    // the exact value would fail here.
    EXPECT_NE(data_->initialLatitude, 180.0 / M_PI);
    EXPECT_EQ(data_->initialLongitude, -0.5 * 57.29577957855229);
    EXPECT_EQ(data_->initialAltitude, 321.5);
    EXPECT_EQ(data_->initialPositionTime.seconds, 3600u);
}

TEST_F(NavFixCall, ValidFixClearsTheExtraBitsAndSavesTheHdopOnce)
{
    state_->modeBit800 = 1;
    state_->modeBit400 = 1;
    // State 3 is the one value a valid fix moves on, to 4. Once it is 4, further valid fixes leave
    // it alone.
    data_->hdopResetState = 3;
    ASSERT_EQ(Call(), 0);
    EXPECT_EQ(state_->modeBit800, 0);
    EXPECT_EQ(state_->modeBit400, 0);
    EXPECT_EQ(data_->hdopResetState, 4);
    int checks = 0;
    // A lambda without captures cannot name the local counter, but it can use a static pointer,
    // which is aimed at the counter on each run.
    static int* pChecks = nullptr;
    pChecks = &checks;
    state_->lteIntegrityCheck = [](VlAgpsData*) -> int32_t { return ++*pChecks; };
    // The check needs tracking mode 1, a valid status, available ephemerides and the switch at 0
    // all at once. The default script supplies the valid status.
    state_->trackingMode = 1;
    data_->saEphemerisAvailable = 1;
    Call();
    EXPECT_EQ(checks, 1);
    // Turning this one condition off is enough to stop the check, so the count stays at 1.
    state_->saEphemerisSwitch = 1;
    Call();
    EXPECT_EQ(checks, 1);
}

TEST_F(NavFixCall, NullRecordOrNoSolutionIsAnError)
{
    EXPECT_EQ(FmCallNavSolution(nullptr, state_.get(), 0), -1);
    // Taking the solver away makes the call return before it touches the record.
    state_->solve = nullptr;
    EXPECT_EQ(Call(), -1);
}

// The real tracking solution on a receiver of the shared broadcast sky: the
// accepted fix lands on the truth and its clock reaches the engine's words;
// a set the solution cannot fix is rejected and notified.
class NavFixCallOnTheSky : public NavFixCall {
protected:
    static constexpr uint16_t kWeek = 2190;
    // The ephemeris reference time in seconds of the week; the measurements are made 300 s after
    // it.
    static constexpr double kToe = 518400.0;
    static constexpr double kSow = kToe + 300.0;
    static constexpr double kBias = 1234.0;  // m
    static constexpr double kDrift = 50.0;   // m/s

    void SetUp() override
    {
        NavFixCall::SetUp();
        sky_ = std::make_unique<tracking_sky::Sky>();
        std::string error;
        ASSERT_TRUE(sky_->Open(kToe, kWeek, &error)) << error;
        const double still[3] = {0.0, 0.0, 0.0};
        sky_->SetReceiver(40.015, -105.27, 1655.0, still, kBias, kDrift);
        double origin[3];
        sky_->TruthAt(0.0, origin);
        // The engine starts 3 km off along the first axis, so landing within metres of the truth
        // cannot come from the starting point.
        origin[0] += 3000.0;  // a first fix has to find the position
        ASSERT_EQ(sky_->Create(origin), 0);
        // Replaces the scripted solver set by the base fixture, so these tests go through the real
        // adapter and need navEngine to be set as well.
        state_->solve = FmTrackingNavSolution;
        state_->navEngine = sky_->Engine();
        // These limits travel through FmTrackingNavSolution into the solver's output parameters.
        data_->active.gdopLimit = 1.0f;
        data_->active.hdopLimit = 2.0f;
        data_->active.vdopLimit = 4.0f;
        data_->altitudeAidingWord = FM_ALT_AIDING_NONE;
    }
    std::unique_ptr<tracking_sky::Sky> sky_;
};

TEST_F(NavFixCallOnTheSky, AcceptedFixIsOnTheTruthAndSetsTheClockWords)
{
    // Asks for the bias and opens the clock step. The word is not set again inside the loop, which
    // lets the test watch bit 0x1 disappear after the first epoch.
    state_->navModeWord = 0x3;
    for (int epoch = 0; epoch < 3; ++epoch) {
        data_->currentResults = sky_->MakeSet(kSow, epoch, tracking_sky::Noise{3.0, 0.05}, 11 + epoch);
        // Makes sure the sky supplied enough satellites, so that a rejected fix below points to
        // the solution and not to a thin set.
        ASSERT_GE(data_->currentResults.count, 8);
        ASSERT_EQ(Call(), 0) << "epoch " << epoch;
        const NavFixRecord& fix = data_->currentFix;
        EXPECT_EQ(fix.status, NAV_FIX_STATUS_VALID);
        double truth[3];
        sky_->TruthAt(epoch, truth);
        const double p[3] = {fix.ecefX, fix.ecefY, fix.ecefZ};
        // The limit is 15 m against a start 3000 m away, with measurement noise included.
        EXPECT_LT(tracking_sky::Distance(p, truth), 15.0) << "epoch " << epoch;
        // The engine's words follow the fix's clock through 299792448 m/s.
        EXPECT_EQ(state_->clockBiasNs, static_cast<int32_t>(fix.clockBias * 1e9 / 299792448.0));
        if (epoch == 0) {
            // A wider margin than an exact match, since the bias is estimated from noisy
            // measurements.
            EXPECT_NEAR(fix.clockBias, kBias, 30.0);
            EXPECT_EQ(state_->navModeWord, 0x2u) << "the bias is in: no more asked for";
        } else {
            EXPECT_EQ(fix.clockBias, 0.0) << "the solution reports the bias only when asked";
        }
        EXPECT_FLOAT_EQ(data_->service.residualDrift, static_cast<float>(fix.clockDrift * 1e6 / 299792448.0));
        EXPECT_EQ(state_->failureCounter, 0);
    }
    EXPECT_TRUE(FmRecorded().notifications.empty());
}

TEST_F(NavFixCallOnTheSky, TwoSatellitesAreRejectedAndNotified)
{
    data_->currentResults = sky_->MakeSet(kSow, 0.0, tracking_sky::Noise{3.0, 0.05}, 5, 0.0, 0, 0.0, 2);
    // Confirms that the set really holds two satellites before the rejection is checked.
    ASSERT_EQ(data_->currentResults.count, 2);
    EXPECT_EQ(Call(), FM_NAV_FIX_REJECTED);
    // Checks the record as well as the return value: the rejected fix must not be left marked
    // valid.
    EXPECT_NE(data_->currentFix.status, NAV_FIX_STATUS_VALID);
    EXPECT_EQ(FmRecorded().notifications, std::vector<int32_t>{-1127});
}

// A plain test without the fixture, as the function works on the set alone. The corrections for
// the three rows are 7.2, -0.9 and -17.1, so -50 becomes -32.9 in the last one.
TEST(NavFixHelpers, DopplersLoseTheDriftCorrection)
{
    struct Case {
        float drift;
        float before;
        float after;
    };
    // correction = drift x 8.1 - 0.9 Hz
    const Case cases[] = {{1.0f, 100.0f, 92.8f}, {0.0f, 100.0f, 100.9f}, {-2.0f, -50.0f, -32.9f}};
    for (const Case& c : cases) {
        RawResults set{};
        set.count = 2;
        set.measurements[0].doppler = c.before;
        set.measurements[1].doppler = c.before;
        // Beyond the count of 2, so it has to come through unchanged.
        set.measurements[2].doppler = 7.0f;
        ASSERT_EQ(AdjustRawResultsMeasurements(&set, c.drift), 0);
        EXPECT_NEAR(set.measurements[0].doppler, c.after, 1e-4);
        EXPECT_NEAR(set.measurements[1].doppler, c.after, 1e-4);
        EXPECT_EQ(set.measurements[2].doppler, 7.0f);
    }
    EXPECT_EQ(AdjustRawResultsMeasurements(nullptr, 1.0f), -1);
}

TEST_F(NavFixCall, HeadingIsHeldBelowThePlatformsSpeed)
{
    data_->headingMaxSpeed[0] = 200000;  // nav quality, m/h
    data_->headingMaxSpeed[1] = 3600;    // vehicle
    data_->headingMaxSpeed[2] = 3600;    // pedestrian
    struct Case {
        uint32_t platform;
        double kmh;
        bool setBefore;
        bool setAfter;
    };
    const Case cases[] = {
        {0, 2.0, false, true},   {0, 5.0, false, false}, {0, 199.0, true, true},
        {0, 201.0, true, false}, {2, 3.0, false, true},  {2, 4.0, false, false},
    };
    for (const Case& c : cases) {
        data_->active.navPlatformType = c.platform;
        // east and north halves of the speed: the check takes the horizontal norm
        const double v = c.kmh / 3.6 / std::sqrt(2.0);
        // Opposite signs show that direction does not matter: the squares add up to the wanted
        // speed, which the check turns back from m/s into km/h.
        data_->currentFix.velEast = v;
        data_->currentFix.velNorth = -v;
        data_->currentFix.fixFlags = c.setBefore ? NAV_FIX_FLAG_VELOCITY_UNRELIABLE : 0;
        ASSERT_EQ(HeadingReportDecision(Data(), state_.get()), 0);
        EXPECT_EQ((data_->currentFix.fixFlags & NAV_FIX_FLAG_VELOCITY_UNRELIABLE) != 0, c.setAfter) << c.kmh;
    }
}

TEST_F(NavFixCall, TraceKeepsFoundMeasurementsAndTheirDriftChanges)
{
    // Full length and zeroed, because saving scans FM_TRACE_RECORDS entries and skips those with
    // PRN 0.
    SVDataCoarse set[FM_TRACE_RECORDS] = {};
    set[0] = SVDataCoarse{.kind = 0,
                          .prn = 4,
                          .status = VL_MEASURE_FOUND,
                          .codePhase = 1.0f,
                          .doppler = 1200.0f,
                          .snr = 20.0f,
                          .rankWord1 = 0,
                          .rankWord2 = 0,
                          .integrationMs = 0};
    set[1] = set[0];
    set[1].prn = 6;
    set[1].status = VL_MEASURE_WEAK;
    set[2] = set[0];
    // A found entry that still has to be refused, since PRN - 1 would lie outside the trace array.
    set[2].prn = 40;  // no trace record
    const AgpsTime t{2400, 100, 0};
    ASSERT_EQ(VlAgpsSaveMasurmentTrace(state_.get(), set, 1, t), 0);
    // Records are addressed by PRN - 1, so PRN 4 sits at index 3 and PRN 6 would sit at index 5.
    EXPECT_EQ(state_->trace[3].measurement.prn, 4);
    EXPECT_EQ(state_->trace[3].time.seconds, 100u);
    EXPECT_EQ(state_->trace[5].measurement.prn, 0) << "a weak entry is not traced this time";
    // The caller's weak entry has been promoted, so saving the same set again would trace it.
    EXPECT_EQ(set[1].status, VL_MEASURE_FOUND);
    // 1 ppm of drift is 1575.42 Hz at L1.
    ASSERT_EQ(VlAgpsUpdateSavedDoppler(state_.get(), 1.0), 0);
    EXPECT_FLOAT_EQ(state_->trace[3].measurement.doppler, 1200.0f - 1575.42f);
    // Empty records are skipped by the shift; without that test this one would read -1575.42.
    EXPECT_EQ(state_->trace[5].measurement.doppler, 0.0f);
    ASSERT_EQ(VlAgpsMeasurementTraceClear(state_.get()), 0);
    EXPECT_EQ(state_->trace[3].measurement.prn, 0);
}

// The drift calibration's hook reaches the record's own trace.
TEST_F(NavFixCall, DriftCalibrationMovesTheRecordsSavedDopplers)
{
    // Written into data_->navFix, not state_, because the hook receives just the engine record and
    // has to find the trace from there.
    data_->navFix.trace[11].measurement.prn = 12;
    data_->navFix.trace[11].measurement.doppler = 2000.0f;
    data_->navFix.trace[12].measurement.doppler = 50.0f;  // no PRN: not in use
    ASSERT_NE(gFmUpdateSavedDoppler, nullptr);
    // A negative drift raises the Doppler: -0.5 ppm is -787.71 Hz, and subtracting it gives
    // 2787.71.
    ASSERT_EQ(gFmUpdateSavedDoppler(Data(), -0.5f), 0);
    EXPECT_FLOAT_EQ(data_->navFix.trace[11].measurement.doppler, 2000.0f + 787.71f);
    EXPECT_EQ(data_->navFix.trace[12].measurement.doppler, 50.0f);
}

TEST_F(NavFixCall, AidingTakesFreshTracedDopplersAndPutsThemFirst)
{
    // Multiplied by 1000 in the code and compared with an age in milliseconds, so the limit is
    // 10000 ms.
    data_->active.dopplerMaxAge = 10;           // s
    data_->snapRequest.additionalDrift = 0.5f;  // ppm: +787.71 Hz back into the Doppler
    state_->trace[6].measurement.prn = 7;
    state_->trace[6].measurement.doppler = -1000.0f;
    state_->trace[6].time = AgpsTime{2400, 100, 0};
    state_->trace[8].measurement.prn = 9;
    state_->trace[8].measurement.doppler = 500.0f;
    state_->trace[8].time = AgpsTime{2400, 80, 0};  // 20 s old
    AgpsAiding list{};
    list.count = 3;
    list.entries[0].prn = 9;
    list.entries[0].doppler = 1.0f;
    list.entries[1].prn = 3;
    list.entries[1].doppler = 2.0f;
    // PRN 3 has no trace record, so its mark can disappear only if marks are cleared before the
    // other checks.
    list.entries[1].source = 0x2;  // a stale mark is cleared
    list.entries[2].prn = 7;
    list.entries[2].doppler = 3.0f;
    // At second 109 the trace of PRN 7 is less than 10 s old and is used, while that of PRN 9
    // dates from second 80 and is refused.
    ASSERT_EQ(VlAgpsUpdateAiding(Data(), state_.get(), &list, AgpsTime{2400, 109, 500000000}), 0);
    // The refreshed entry moves from the last place to the first: 9, 3, 7 becomes 3, 7, 9 after
    // one pass and 7, 9, 3 after the second.
    EXPECT_EQ(list.entries[0].prn, 7);
    EXPECT_NEAR(list.entries[0].doppler, -1000.0 + 0.5 * 1575.42, 1e-3);
    EXPECT_EQ(list.entries[0].source & 0x2, 0x2);
    for (int i = 1; i < 3; ++i) EXPECT_EQ(list.entries[i].source & 0x2, 0) << i;
    // The sum of 1.0 and 2.0 is compared, not each value, so the test does not depend on the order
    // of the two unmarked entries.
    EXPECT_EQ(list.entries[1].doppler + list.entries[2].doppler, 3.0f) << "PRN 9 (too old) and 3 keep theirs";
    // Everything too old: nothing changes, not even the order.
    AgpsAiding old{};
    old.count = 2;
    old.entries[0].prn = 9;
    old.entries[1].prn = 7;
    // At second 200 the traces are 100 s and 120 s old. With nothing refreshed the function
    // returns before the reordering, which would have moved even unmarked entries.
    ASSERT_EQ(VlAgpsUpdateAiding(Data(), state_.get(), &old, AgpsTime{2400, 200, 0}), 0);
    EXPECT_EQ(old.entries[0].prn, 9);
    EXPECT_EQ(old.entries[1].prn, 7);
}

}  // namespace
#endif  // SKYTRACE_HAVE_VLBDRV
