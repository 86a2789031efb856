/*
 * Checks the time steps, snap-time shifting, counters and copies with small hand-computed cases.
 * Times are placed on both sides of a week change, where subtracting seconds of week alone would
 * be wrong by 604800. The context tests zero a heap-allocated VlTracking first, so each field they
 * don't set starts from a known value. The copy and reset tests also plant values that must
 * survive, to catch code that overwrites too much.
 */
#include "engine/navigation/snap_time.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "engine/navigation/irls.h"
#include "engine/navigation/nav_history_slot.h"

namespace {

TEST(SnapTime, StepAcrossTheWeekIsOneSecond)
{
    // The raw difference is 0.5 - 604799.5 = -604799, which folds to +1.
    const AgpsTime previous = {2190, 604799, 500000000};
    const AgpsTime current = {2191, 0, 500000000};
    double dt = 0.0;
    EXPECT_EQ(DeltaTimeLastSnapCalc(&current, &previous, &dt), 0);
    EXPECT_DOUBLE_EQ(dt, 1.0);
    // Swapping the arguments gives +604799, folded to -1: the sign still tells which time is
    // later.
    EXPECT_EQ(DeltaTimeLastSnapCalc(&previous, &current, &dt), 0);
    EXPECT_DOUBLE_EQ(dt, -1.0);
}

TEST(SnapTime, FirstEpochsPreviousTimeIsOneSecondBefore)
{
    AgpsTime current = {2190, 100, 7}, previous = {};
    const AgpsTime next = {2190, 0, 250};
    // Epoch count 0 replaces the previous time with one derived from next, so the old current time
    // of second 100 does not show up in it.
    SetCurrPrevSnapsTime(&current, &previous, &next, 0);
    EXPECT_EQ(current.seconds, 0u);
    EXPECT_EQ(previous.week, 2189);
    EXPECT_EQ(previous.seconds, 604799u);
    EXPECT_EQ(previous.nanoseconds, 250u);
    const AgpsTime later = {2190, 1, 0};
    // With a nonzero count the previous time is simply the old current one, including its 250 ns.
    SetCurrPrevSnapsTime(&current, &previous, &later, 5);
    EXPECT_EQ(previous.seconds, 0u);
    EXPECT_EQ(previous.nanoseconds, 250u);
    EXPECT_EQ(current.seconds, 1u);
}

TEST(SnapTime, RotatingPrnCyclesThroughAllSatellitesAndCountersStayBounded)
{
    auto t = std::make_unique<VlTracking>();
    std::memset(t.get(), 0, sizeof(VlTracking));
    t->rotatingPrn = 1;
    for (int i = 2; i <= 32; ++i) {
        AdvanceAccumNumSnapsAtTerminate(t.get());
        EXPECT_EQ(t->rotatingPrn, i);
    }
    AdvanceAccumNumSnapsAtTerminate(t.get());
    EXPECT_EQ(t->rotatingPrn, 1);
    // One counter is just over the limit and the other exactly on it; the comparison is strict, so
    // the second must stay.
    t->epochCount = 2140000001;
    t->goodFixCount = 2140000000;
    AdvanceAccumNumSnapsAtTerminate(t.get());
    EXPECT_EQ(t->epochCount, 2000);
    EXPECT_EQ(t->goodFixCount, 2140000000);
}

TEST(SnapTime, HistoryStepAndItsShortForms)
{
    RawResults copy[2] = {};
    double dt = 0.0;
    // A history that cannot be counted returns an error, yet the step is still set to its nominal
    // value.
    EXPECT_LT(DeltaTimeCalc(nullptr, copy, &dt), 0);
    EXPECT_EQ(dt, 0.999999941);
    VlHistory* h = nullptr;
    ASSERT_EQ(VlHistoryCreate(&h, sizeof(NavHistorySlot), NAV_HISTORY_DEPTH), 0);
    RawResults set = {};
    set.time = AgpsTime{2190, 604799, 750000000};
    VlHistoryPush(h, &set, sizeof set);
    // One slot is too few for a difference but is not an error, so the call returns 0 with the
    // other nominal value.
    EXPECT_EQ(DeltaTimeCalc(h, copy, &dt), 0);
    EXPECT_EQ(dt, 0.9999999819994);
    set.time = AgpsTime{2191, 0, 500000000};
    set.count = 0;
    VlHistoryPush(h, &set, sizeof set);
    EXPECT_EQ(DeltaTimeCalc(h, copy, &dt), 0);
    // 0.5 - 604799.75 = -604799.25, plus 604800 is 0.75. The tolerance allows for rounding in the
    // sum of seconds and scaled nanoseconds.
    EXPECT_NEAR(dt, 0.75, 1e-9);
    EXPECT_EQ(copy[0].time.week, 2191);
    EXPECT_EQ(copy[1].time.week, 2190);
    VlHistoryDestroy(&h);
}

TEST(SnapTime, CopyRawResultsKeepsTheDestinationsOwnFields)
{
    RawResults src = {}, dst = {};
    src.valid = 1;
    src.time = AgpsTime{2190, 5, 6};
    src.clockDrift = 0.5f;
    src.count = 2;
    src.integrationMs = 80;
    src.reserved2 = 9;
    // Fills three entries although the count is 2, so that copying one too many would show in the
    // third.
    for (int i = 0; i < 3; ++i) {
        src.measurements[i].prn = static_cast<uint8_t>(i + 1);
        src.measurements[i].snr = 40.0f;
        src.measurements[i].integrationMs = 20;
        src.measurements[i].rankWord1 = 7;
    }
    dst.reserved2 = 3;
    dst.measurements[0].integrationMs = 99;
    CopyRawResults(&src, &dst);
    EXPECT_EQ(dst.count, 2);
    EXPECT_EQ(dst.reserved2, 3);
    EXPECT_EQ(dst.measurements[0].integrationMs, 99);
    EXPECT_EQ(dst.measurements[1].prn, 2);
    EXPECT_EQ(dst.measurements[1].rankWord1, 7);
    EXPECT_EQ(dst.measurements[2].prn, 0);  // beyond the count
    // A count of zero still copies the header, here the time, but leaves the destination's entries
    // as they were.
    RawResults empty = {}, into = {};
    empty.time = AgpsTime{1, 2, 3};
    into.measurements[0].prn = 5;
    CopyRawResults(&empty, &into);
    EXPECT_EQ(into.time.seconds, 2u);
    EXPECT_EQ(into.measurements[0].prn, 5);
}

TEST(SnapTime, BadVelocityResetRestartsFromTheVelocity)
{
    auto t = std::make_unique<VlTracking>();
    std::memset(t.get(), 0, sizeof(VlTracking));
    t->copyRestart = 1;
    t->badVelocityCounter = 4;
    // Element 0 is not among the velocity and drift elements: it must survive in the stored
    // trajectory, while the same element of the output is cleared.
    t->lastGoodVelTraject.e[0] = 12.0;
    VlUserPosTraject out;
    out.e[0] = 5.0;
    EXPECT_EQ(ResetBadVelocitySituationResult(t.get(), &out, 1.0, 2.0, 3.0, 0.25), 0);
    EXPECT_EQ(out.e[0], 0.0);
    EXPECT_EQ(out.e[VL_TRAJECT_VEL_EAST], 2.0);
    EXPECT_EQ(out.e[VL_TRAJECT_DRIFT], 0.25);
    EXPECT_EQ(t->badVelocityCounter, 0);
    EXPECT_EQ(t->restartPending, 1);
    EXPECT_EQ(t->velQuality, 0.75);
    EXPECT_EQ(t->lastGoodVelTraject.e[0], 12.0);
    EXPECT_EQ(t->lastGoodVelTraject.e[VL_TRAJECT_VEL_UP], 3.0);
    EXPECT_EQ(t->velTrajectBefore.e[VL_TRAJECT_VEL_NORTH], 1.0);
    // The request flag has been used up, so another reset would leave the stored trajectories
    // alone.
    EXPECT_EQ(t->copyRestart, 0);
}

TEST(SnapTime, PublishedPadSizes)
{
    // At least the published 0x28c00 bytes, and all that the regressions carve.
    EXPECT_GE(TrackingMngrMemSize(), 0x28c00u);
    EXPECT_GE(TrackingMngrMemSize(), TrackingRankResults_MemSize());
    EXPECT_EQ(TrackingPredictionMemSize(), 149664u);
}

}  // namespace
