/*
 * Drives the request table, the measuring step, the idle hold-offs and the duty-cycle slots by
 * calling them directly, with no thread started. FmDpmStart and FmDpmStop fill and free rows and
 * elect dpm.currentRequest; the measuring and slot steps then act on that row's currentLevel. Time
 * and processor use are plain numbers passed in. State carried from call to call (the cpu total,
 * VlDpmIdleState, dpmSlotToggle) decides each result, so the calls within a test must keep their
 * order.
 */
#include "engine/core/priority_manager.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/core/core_test_fixture.h"
#include "engine/runtime/thread.h"

namespace {

// Records stand in for threads: the table only keeps their addresses and
// moves their levels through the runtime, which records them.
class PriorityTest : public VlCoreEngineTest {
protected:
    void SetUp() override
    {
        VlCoreEngineTest::SetUp();
        ASSERT_EQ(initResult_, 0);
        // The table functions work under this lock, so it has to exist before the first
        // FmDpmStart.
        ASSERT_EQ(VlLockCreate(&data_->dpmLock, "DpmLock"), 0);
    }
    void TearDown() override
    {
        // The lock is reached through data_, so it goes before the base class tears down.
        VlLockDestroy(&data_->dpmLock);
        VlCoreEngineTest::TearDown();
    }
    VlThreadRecord threads_[7]{};
};

TEST_F(PriorityTest, TheSixthRequestIsRefusedAndChangesNothing)
{
    for (int i = 0; i < 5; ++i) EXPECT_EQ(FmDpmStart(data_, &threads_[i], 3, 0, 1), 0);
    VlDpmThreadEntry before[VLAGPS_DPM_ROWS];
    std::memcpy(before, data_->dpmRows, sizeof(before));
    // Importance 9 outranks all five rows, so the refusal comes from the full table and not from
    // the ranking.
    EXPECT_EQ(FmDpmStart(data_, &threads_[5], 3, 0, 9), -3);
    EXPECT_EQ(std::memcmp(before, data_->dpmRows, sizeof(before)), 0);
    // Among equal importances the first row stays current.
    EXPECT_EQ(data_->dpm.currentRequest, 0u);
}

TEST_F(PriorityTest, AMoreImportantRequestTakesOverAndTheEndElectsTheNext)
{
    EXPECT_EQ(FmDpmStart(data_, &threads_[0], 3, 0, 2), 0);
    EXPECT_EQ(data_->dpm.currentRequest, 0u);
    EXPECT_EQ(FmDpmStart(data_, &threads_[1], 4, 0, 5), 0);
    EXPECT_EQ(data_->dpm.currentRequest, 1u);
    EXPECT_EQ(FmDpmStart(data_, &threads_[2], 4, 0, 4), 0);
    EXPECT_EQ(data_->dpm.currentRequest, 1u);  // less important: no change
    // The current row ends, so the remaining rows 0 (importance 2) and 2 (importance 4) are
    // compared again.
    FmDpmStop(data_, &threads_[1]);
    EXPECT_EQ(data_->dpm.currentRequest, 2u);  // importance 4 beats 2
    FmDpmStop(data_, &threads_[2]);
    FmDpmStop(data_, &threads_[0]);
    EXPECT_EQ(data_->dpm.currentRequest, VLAGPS_DPM_NONE);
}

TEST_F(PriorityTest, AThreadResumesAtItsLearnedLevelUnlessTracking)
{
    EXPECT_EQ(FmDpmStart(data_, &threads_[0], 3, 0, 2), 0);
    // Plays the part of the measurer having raised the row from 3 to 6.
    data_->dpmRows[0].currentLevel = 6;
    FmDpmStop(data_, &threads_[0]);
    EXPECT_EQ(FmDpmStart(data_, &threads_[0], 3, 0, 2), 0);
    EXPECT_EQ(data_->dpmRows[0].currentLevel, 6u);
    FmDpmStop(data_, &threads_[0]);
    // Forgets the learned 6, so the next request starts at the level it asks for, 3.
    FmDpmClearDecisions(data_, 0);
    EXPECT_EQ(FmDpmStart(data_, &threads_[0], 3, 0, 2), 0);
    EXPECT_EQ(data_->dpmRows[0].currentLevel, 3u);
}

// Usage below the minimum for a learning period raises the level by one;
// usage above the maximum steps it back; a clock that stood still measures
// nothing.
TEST_F(PriorityTest, MeasurementsStepTheLevelWithinTheBand)
{
    EXPECT_EQ(FmDpmStart(data_, &threads_[0], 3, 0, 2), 0);
    data_->dpmChanged = 0;
    VlDpmMeasureState state{0, data_->dpm.learningPeriod};
    uint32_t wait = 0;
    // A running total: each step works on the growth since the step before, not on the value
    // itself.
    uint32_t cpu = 0;
    // Configuration 1: {30, 70, 6}; 10 units of CPU per 1000 ms is 1 %.
    for (uint32_t i = 0; i < data_->dpm.learningPeriod - 1; ++i) {
        // One measurement short of the learning period: usage is below 30 % each time, yet the
        // level must hold.
        cpu += 10;
        FmDpmMeasureStep(data_, &state, true, cpu, 1000, &wait);
        EXPECT_EQ(data_->dpmRows[0].currentLevel, 3u);
    }
    cpu += 10;
    // The last low measurement completes the period: the level goes from 3 to 4, "DPMS" is to be
    // woken and the learning period shrinks to 1.
    EXPECT_TRUE(FmDpmMeasureStep(data_, &state, true, cpu, 1000, &wait));
    EXPECT_EQ(data_->dpmRows[0].currentLevel, 4u);
    EXPECT_EQ(data_->dpm.learningPeriod, 1u);
    EXPECT_EQ(wait, VLAGPS_DPM_MEASURE_WAIT_MS);
    cpu += 900;  // 90 %
    // Too much usage needs no learning period: one measurement above 70 % takes the level from 4
    // back to 3.
    FmDpmMeasureStep(data_, &state, true, cpu, 1000, &wait);
    EXPECT_EQ(data_->dpmRows[0].currentLevel, 3u);
    EXPECT_EQ(data_->dpm.learningPeriod, VLAGPS_DEFAULT_DPM_LEARNING_PERIOD_SEC);
    // Zero and negative wall-clock differences: no decision, no division.
    for (int64_t elapsed : {int64_t{0}, int64_t{-500}}) {
        cpu += 1;
        FmDpmMeasureStep(data_, &state, true, cpu, elapsed, &wait);
        EXPECT_EQ(data_->dpmRows[0].currentLevel, 3u);
    }
}

TEST_F(PriorityTest, WithoutARequestTheMeasurerWaitsTenSecondsOrForeverWhenIdle)
{
    VlDpmMeasureState state{};
    uint32_t wait = 0;
    FmDpmMeasureStep(data_, &state, true, 0, 1000, &wait);
    EXPECT_EQ(wait, VLAGPS_DPM_NO_REQUEST_WAIT_MS);
    data_->idleRequested = 1;
    FmDpmMeasureStep(data_, &state, true, 0, 1000, &wait);
    EXPECT_EQ(wait, VLAGPS_DPM_WAIT_FOREVER);
}

// Idle hold-offs on a fake clock (ms).
TEST_F(PriorityTest, IdleOnAfterTwoSecondsAndOffWithinThemNeverSwitches)
{
    VlDpmIdleState s{};
    uint32_t timeout = 0;
    data_->idleRequested = 1;
    FmDpmIdleStep(data_, &s, 10000, false, &timeout);
    EXPECT_EQ(timeout, 2000u);
    // 1500 of the 2000 ms have passed, so the step asks for the remaining 500.
    FmDpmIdleStep(data_, &s, 11500, true, &timeout);
    EXPECT_EQ(timeout, 500u);
    EXPECT_EQ(data_->idleOn.load(), 0);
    data_->idleRequested = 0;  // released within the 2 s
    FmDpmIdleStep(data_, &s, 11800, false, &timeout);
    EXPECT_EQ(data_->idleOn.load(), 0);
    EXPECT_EQ(timeout, VLAGPS_DPM_WAIT_FOREVER);

    data_->idleRequested = 1;
    // The hold-off starts afresh at 20000; had the first request's start survived, this step would
    // already switch idle on.
    FmDpmIdleStep(data_, &s, 20000, false, &timeout);
    FmDpmIdleStep(data_, &s, 22000, true, &timeout);
    EXPECT_EQ(data_->idleOn.load(), 1);
}

TEST_F(PriorityTest, PriorityIdleOffTakesTwelveSecondsStandbyNone)
{
    VlDpmIdleState s{};
    uint32_t timeout = 0;
    data_->idleMode = 0;
    data_->idleOn = 1;
    data_->idleRequested = 0;
    FmDpmIdleStep(data_, &s, 1000, false, &timeout);
    EXPECT_EQ(timeout, 12000u);
    // 11999 ms after the release is still too early; the switch comes at exactly 12000.
    FmDpmIdleStep(data_, &s, 12999, true, &timeout);
    EXPECT_EQ(data_->idleOn.load(), 1);
    FmDpmIdleStep(data_, &s, 13000, true, &timeout);
    EXPECT_EQ(data_->idleOn.load(), 0);

    data_->idleMode = 1;
    data_->idleOn = 1;
    data_->idleRequested = 0;
    VlDpmIdleState t{};
    // With idleMode 1 the first step that sees the release switches idle off.
    FmDpmIdleStep(data_, &t, 0, false, &timeout);
    EXPECT_EQ(data_->idleOn.load(), 0);
}

TEST_F(PriorityTest, SlotsAlternateRaisedAndBaseLevelsWithTheirPeriods)
{
    EXPECT_EQ(FmDpmStart(data_, &threads_[0], 3, 0, 2), 0);
    data_->dpmRows[0].currentLevel = 5;
    data_->dpm.highSlotPeriod[5] = 70;
    data_->dpm.lowSlotPeriod[5] = 30;
    // With the toggle at 1 the raised half comes first; each step then flips it.
    data_->dpmSlotToggle = 1;
    uint32_t timeout = VLAGPS_DPM_WAIT_FOREVER;
    FmDpmSlotStep(data_, &timeout);
    EXPECT_EQ(threads_[0].priorityLevel.load(), 5u);
    EXPECT_EQ(timeout, 70u);
    timeout = VLAGPS_DPM_WAIT_FOREVER;
    FmDpmSlotStep(data_, &timeout);
    EXPECT_EQ(threads_[0].priorityLevel.load(), 3u);
    EXPECT_EQ(timeout, 30u);
    timeout = 10;  // a shorter idle time-out wins
    // This is a raised half again with a period of 70, but the step only ever shortens the
    // time-out it is given.
    FmDpmSlotStep(data_, &timeout);
    EXPECT_EQ(timeout, 10u);
}

}  // namespace
