// The seams' stand-ins: a mode or helper that is not built fails clearly
// (-3) and, for a mode, only after the retry pause, so a selection loop over
// it cannot spin; the mode record starts with the initial aiding wait due.
#include "engine/modes/mode_seams.h"

#include <gtest/gtest.h>

#include "engine/core/core_test_fixture.h"

namespace {

// Every test starts from a freshly reset mode record with cancellation clear. The retry pause is
// cut to zero so the failing modes return at once. The pause setting outlives a test, so TearDown
// puts the saved value back before the base fixture goes down.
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

TEST_F(ModeSeams, MissingModesFailAfterThePauseOrEndWhenCancelled)
{
    const VlModeSeams& s = kVlModeSeamsDefault;
    for (const VlStateMachine* m :
         {s.signalTest, s.tracking, s.hotStart, s.unifiedHotStart, s.verifyConditions, s.autonomous}) {
        ASSERT_NE(m, nullptr);
        // The previous pass left the cancel flag set; without this reset the next mode would end
        // with -22 instead of its own failure.
        data_->modeCancel = 0;
        EXPECT_EQ(VlStateMachineRun(m, data_, 0, nullptr, nullptr), -3) << m->name;
        data_->modeCancel = 1;
        EXPECT_EQ(VlStateMachineRun(m, data_, 0, nullptr, nullptr), -22) << m->name;
    }
    EXPECT_EQ(s.verifyConditionsCond(nullptr, data_, 0, 0), 0);
}

TEST_F(ModeSeams, LeastRecoveryHandsTheResultOnUnlessCancelled)
{
    const VlModeSeams& s = kVlModeSeamsDefault;
    EXPECT_EQ(s.handleHardwareRecovery(nullptr, data_, -19), -19);
    EXPECT_EQ(s.handleHardwareRecovery(nullptr, data_, 4), 4);
    EXPECT_EQ(s.handleHardwareRecovery(nullptr, data_, -22), -22);
    // With the flag set, recovery replaces -19 by -22, while tempTermination below still hands on
    // -19 under the same flag.
    data_->modeCancel = 1;
    EXPECT_EQ(s.handleHardwareRecovery(nullptr, data_, -19), -22);
    EXPECT_EQ(s.tempTermination(nullptr, data_, -19), -19);
}

TEST_F(ModeSeams, MissingHelpersFailClearly)
{
    const VlModeSeams& s = kVlModeSeamsDefault;
    EXPECT_EQ(s.snapCancelImmediately(data_), -3);
    EXPECT_EQ(s.clearNavResults(data_), -3);
    EXPECT_EQ(s.waitForInitialUpdate(data_, 1000, 1), -3);
    EXPECT_EQ(s.seedPosition(data_), -3);
    EXPECT_EQ(s.clearSatellitesResults(data_), -3);
    AgpsAiding list{};
    // The count is preset to 5 so that the zero checked below proves the helper empties the list
    // even when it fails. CheckEphemerisAiding ignores the helper's result and relies on the count
    // alone.
    list.count = 5;
    const AgpsTime t{.week = 2200, .seconds = 0, .nanoseconds = 0};
    EXPECT_EQ(s.findSatsAboveHorizon(data_->tracking, &t, 0.0, &list, 11), -3);
    EXPECT_EQ(list.count, 0);
}

TEST_F(ModeSeams, RecordStartsWithTheInitialWaitDue)
{
    VlModeRecord* m = VlModeRecordOf(data_);
    EXPECT_EQ(m->initialWaitPending, 1);
    m->initialWaitPending = 0;
    m->visibleEphemerisSatMask = 5;
    *kVlModeSeamsDefault.fixValidSinceStandby(data_) = 1;
    // The seam returns the address of the record's own byte, so a write through it shows up here.
    EXPECT_EQ(m->fixValidSinceStandby, 1);
    VlModeRecordReset();
    EXPECT_EQ(m->initialWaitPending, 1);
    EXPECT_EQ(m->visibleEphemerisSatMask, 0u);
}

TEST_F(ModeSeams, RetryPauseEndsOnCancelOrStop)
{
    EXPECT_EQ(VlModeRetryWait(nullptr), -1);
    EXPECT_EQ(VlModeRetryWait(data_), 0);
    data_->stateFlags.fetch_or(FM_STATE_STOP);
    EXPECT_EQ(VlModeRetryWait(data_), -22);
    // The stop flag is cleared before cancellation is tried, so each cause is shown to end the
    // pause by itself.
    data_->stateFlags.fetch_and(~FM_STATE_STOP);
    data_->modeCancel = 1;
    EXPECT_EQ(VlModeRetryWait(data_), -22);
    // This checks the built-in constant, not the current setting, which SetUp has changed to zero.
    EXPECT_EQ(VL_MODE_RETRY_WAIT_US, 1000000u);
}

}  // namespace
