// The seams' table points at the real machines and helpers, the retry pause
// ends on a cancel or the stop, and the mode record starts with the initial
// aiding wait due.
#include "engine/modes/selection/mode_seams.h"

#include <gtest/gtest.h>

#include "engine/core/core_test_fixture.h"
#include "engine/core/mode_exits.h"
#include "engine/core/nav_helpers.h"
#include "engine/modes/hot_start/aiding_verification.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/aiding_while_tracking/download_channels.h"
#include "engine/modes/hot_start/hot_start.h"
#include "engine/modes/hot_start/hot_start_jobs.h"
#include "engine/modes/hot_start/hot_start_solution.h"
#include "engine/modes/selection/mode_selection.h"
#include "engine/modes/signal_test/signal_test_mode.h"
#include "engine/modes/tracking/tracking_correlation.h"
#include "engine/modes/signal_test/time_sync_handlers.h"
#include "engine/modes/tracking/tracking_mode.h"
#include "engine/modes/unified_hot_start/unified_hot_start.h"
#include "engine/modes/tracking/weak_search_tracking.h"
#include "engine/navigation/aiding_predictions.h"

namespace {

class ModeSeams : public VlCoreEngineTest {
protected:
    void SetUp() override
    {
        VlCoreEngineTest::SetUp();
        ASSERT_NE(data_, nullptr);
        VlModeRecordReset();
        saved_ = VlModeRetryWaitGet();
        VlModeRetryWaitSet(0);
        data_->modeCancel = 0;
    }
    void TearDown() override
    {
        VlModeRetryWaitSet(saved_);
        VlCoreEngineTest::TearDown();
    }
    uint32_t saved_ = 0;
};

// The signal test with the engine core's detection, its block detection
// and the bit-edge search of the bit alignment run for real.
TEST_F(ModeSeams, SignalTestAndItsDetectionRunForReal)
{
    const VlModeSeams& s = kVlModeSeamsDefault;
    EXPECT_EQ(s.signalTest, &kVlSignalTestMachine);
    EXPECT_EQ(s.detectAutonomousSatellites, &kVlDetectAutonomousSatellitesMachine);
    EXPECT_EQ(s.detectBlockSatellites, &DetectBlockSatellites);
    EXPECT_EQ(s.bitEdgeOffset, &BitEdgeOfFirstStrip);
    // Cancelled before it starts, the test ends at once.
    data_->modeCancel = 1;
    EXPECT_EQ(VlStateMachineRun(s.detectAutonomousSatellites, data_, 0, nullptr, nullptr), -22);
}

// The unified hot start and the merge its fixes after the fine time
// synchronisation share run for real.
TEST_F(ModeSeams, UnifiedHotStartRunsForReal)
{
    const VlModeSeams& s = kVlModeSeamsDefault;
    EXPECT_EQ(s.unifiedHotStart, &kVlUnifiedHotStartMachine);
    EXPECT_EQ(s.updateSatellitesList, &UpdateSatellitesList);
}

// The autonomous start's machine and the download list it shares with the
// signal test run for real.
TEST_F(ModeSeams, AutonomousStartRunsForReal)
{
    const VlModeSeams& s = kVlModeSeamsDefault;
    EXPECT_EQ(s.autonomous, &kVlAutonomousNewMachine);
    EXPECT_EQ(s.updateDownloadList, &UpdateDownloadList);
}

// The hot start, its jobs' exit criteria, its solution and the aiding
// verification run for real; with the setting off the verification never runs.
TEST_F(ModeSeams, HotStartAndTheAidingVerificationRunForReal)
{
    const VlModeSeams& s = kVlModeSeamsDefault;
    EXPECT_EQ(s.hotStart, &kVlHotStartMachine);
    EXPECT_EQ(s.hotStartSolution, &kVlHotStartSolutionMachine);
    EXPECT_EQ(s.lowQualitySolution, &kVlHandleLowQualitySolutionMachine);
    EXPECT_EQ(s.hotStartInternalSolution, &HotStartInternalSolution);
    EXPECT_EQ(s.handleLowQualitySolutionCond, &HandleLowQualitySolutionSMCond);
    EXPECT_EQ(s.hotStartSolutionCond, &HotStartSolutionSMCond);
    EXPECT_EQ(s.checkExitToColdStartCriteria, &CheckExitToColdStartCriteria);
    EXPECT_EQ(s.useNavSolutionForSync, &UseNavSolutionForSync);
    EXPECT_EQ(s.verifyConditions, &kVlVerifyConditionsMachine);
    EXPECT_EQ(s.minus160Cond, &Minus160Cond);
    EXPECT_EQ(s.minus160, &Minus160);
    // The weak-signal search reads the maps the tracking correlation leaves.
    EXPECT_EQ(s.weakSearchArea(data_), VlTrackingStcDiagnostic(data_));
    data_->active.coldAidedRetries = 0;
    EXPECT_EQ(s.verifyConditionsCond(nullptr, data_, 0, 0), 0);
    EXPECT_EQ(VlVerifyConditionsOf(data_)->verifyState.load(), FM_VERIFY_IDLE);
}

TEST_F(ModeSeams, LeastRecoveryHandsTheResultOnUnlessCancelled)
{
    const VlModeSeams& s = kVlModeSeamsDefault;
    EXPECT_EQ(s.handleHardwareRecovery(nullptr, data_, -19), -19);
    EXPECT_EQ(s.handleHardwareRecovery(nullptr, data_, 4), 4);
    EXPECT_EQ(s.handleHardwareRecovery(nullptr, data_, -22), -22);
    data_->modeCancel = 1;
    EXPECT_EQ(s.handleHardwareRecovery(nullptr, data_, -19), -22);
    EXPECT_EQ(s.tempTermination(nullptr, data_, -19), -19);
}

TEST_F(ModeSeams, MissingHelpersFailClearly)
{
    const VlModeSeams& s = kVlModeSeamsDefault;
    EXPECT_EQ(s.seedPosition(data_), -3);
}

// The tracking loop's exit to the unified cold start reads the fix call's
// own count of fixes rejected in a row.
TEST_F(ModeSeams, RejectedFixCountIsTheFixCallsFailureCounter)
{
    const VlModeSeams& s = kVlModeSeamsDefault;
    data_->navFix.failureCounter = 10;
    uint32_t rejected = 0;
    EXPECT_EQ(s.navRejectedFixCount(data_, &rejected), 0);
    EXPECT_EQ(rejected, 10u);
    EXPECT_EQ(s.navRejectedFixCount(nullptr, &rejected), -1);
}

// The tracking mode and the helpers it calls run for real.
TEST_F(ModeSeams, TrackingRunsTheEngineHelpers)
{
    const VlModeSeams& s = kVlModeSeamsDefault;
    EXPECT_EQ(s.tracking, &kVlTrackingMachine);
    EXPECT_EQ(s.snapCancelImmediately, &VlFmSnapCancelImmediately);
    EXPECT_EQ(s.clearNavResults, &ClearNavResults);
    EXPECT_EQ(s.waitForInitialUpdate, &WaitForInitialUpdate);
    EXPECT_EQ(s.findSatsAboveHorizon, &FindSatsAboveHorizon);
    EXPECT_EQ(s.ephemerisAidingHelper, &EphemerisAidingHelper);
    EXPECT_EQ(s.doStcNc, &DoStcNc);
    EXPECT_EQ(s.singleTrackStc, &SingleTrackSTC);
    EXPECT_EQ(s.verifyCorrelate, &VlEphBitsCorrelate);
    // The results list is emptied.
    data_->satResults.count = 2;
    data_->satResults.records[4].prn = 5;
    data_->satResults.records[4].snr = 30.0f;
    EXPECT_EQ(s.clearSatellitesResults(data_), 0);
    EXPECT_EQ(data_->satResults.count, 0);
    EXPECT_EQ(data_->satResults.records[4].prn, 0);
    EXPECT_EQ(s.clearSatellitesResults(nullptr), -1);
}

TEST_F(ModeSeams, RecordStartsWithTheInitialWaitDue)
{
    VlModeRecord* m = VlModeRecordOf(data_);
    EXPECT_EQ(m->initialWaitPending, 1);
    m->initialWaitPending = 0;
    m->visibleEphemerisSatMask = 5;
    VlModeRecordReset();
    EXPECT_EQ(m->initialWaitPending, 1);
    EXPECT_EQ(m->visibleEphemerisSatMask, 0u);
}

// The guards see the navigation's own byte: a valid fix sets it there, and
// a copy in the mode record would leave the hot start unreachable.
TEST_F(ModeSeams, FixValidSinceStandbyIsTheNavigationsByte)
{
    data_->navEngineFields.fixValidSinceStandby = 0;
    EXPECT_EQ(*kVlModeSeamsDefault.fixValidSinceStandby(data_), 0);
    data_->navEngineFields.fixValidSinceStandby = 1;
    EXPECT_EQ(*kVlModeSeamsDefault.fixValidSinceStandby(data_), 1);
    *kVlModeSeamsDefault.fixValidSinceStandby(data_) = 0;  // as standby clears it
    EXPECT_EQ(data_->navEngineFields.fixValidSinceStandby, 0);
}

// The flow manager runs the modes' jobs and machine only through the table
// the modes install: a row per job type at its own index, each with a handler
// and a work pad.
TEST_F(ModeSeams, TheModesFillTheFlowManagersJobTableAndMachine)
{
    const FmModeTable* saved = gFmModeTable;
    gFmModeTable = nullptr;
    VlModesInstall();
    EXPECT_EQ(gFmModeTable, &kVlFmModeTable);
    gFmModeTable = saved;
    EXPECT_EQ(kVlFmModeTable.automaticMode, &vlmodes::AutomaticModeSM);
    EXPECT_EQ(gFmJobTypes, kVlFmModeTable.jobTypes);
    for (uint32_t k = 0; k < FM_JOB_TYPES; ++k) {
        const FmJobTypeRow& row = kVlFmModeTable.jobTypes[k];
        EXPECT_EQ(row.job, k);
        EXPECT_NE(row.handler, nullptr) << k;
        ASSERT_NE(row.workSize, nullptr) << k;
        EXPECT_GT(row.workSize(data_), 0u) << k;
    }
}

TEST_F(ModeSeams, RetryPauseEndsOnCancelOrStop)
{
    EXPECT_EQ(VlModeRetryWait(nullptr), -1);
    EXPECT_EQ(VlModeRetryWait(data_), 0);
    data_->stateFlags.fetch_or(FM_STATE_STOP);
    EXPECT_EQ(VlModeRetryWait(data_), -22);
    data_->stateFlags.fetch_and(~FM_STATE_STOP);
    data_->modeCancel = 1;
    EXPECT_EQ(VlModeRetryWait(data_), -22);
    EXPECT_EQ(VL_MODE_RETRY_WAIT_US, 1000000u);
}

}  // namespace
