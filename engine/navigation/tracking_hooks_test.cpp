/*
 * Checks that the process-wide seam table is filled and that the HDOP ring behind one seam belongs
 * to the context passed in. One zeroed context is driven until its filter is dropped, while a
 * second one and the first after a clear both start afresh.
 */
#include "engine/navigation/tracking_hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

std::unique_ptr<VlTracking> Context()
{
    auto t = std::make_unique<VlTracking>();
    std::memset(t.get(), 0, sizeof(VlTracking));
    // With velHdop at 99 the calls below count as poor geometry.
    t->epochCount = 20;
    t->velHdop = 99.0;
    return t;
}

}  // namespace

TEST(TrackingHooks, EveryBuiltModuleIsWired)
{
    EXPECT_NE(gVlTrackingHooks.handleAltitudeAfter3SatsTrack, nullptr);
    EXPECT_NE(gVlTrackingHooks.updateDriveTrajAngle, nullptr);
    EXPECT_NE(gVlTrackingHooks.handleKVDeacceleration, nullptr);
    EXPECT_NE(gVlTrackingHooks.directionAbsorber, nullptr);
    EXPECT_NE(gVlTrackingHooks.calcStdAfter, nullptr);
    EXPECT_NE(gVlTrackingHooks.calcVBQualParamas, nullptr);
    EXPECT_NE(gVlTrackingHooks.updateTrackStatusByHdop, nullptr);
    EXPECT_NE(gVlTrackingHooks.smoothTrackDriveWP, nullptr);
    EXPECT_NE(gVlTrackingHooks.restartDriveTrack, nullptr);
    EXPECT_NE(gVlTrackingHooks.shiftDriveTrack, nullptr);
}

// The HDOP ring lives in each context: poor geometry drops one track only.
TEST(TrackingHooks, EachContextKeepsItsOwnBookkeeping)
{
    auto a = Context();
    auto b = Context();
    int32_t rc = 0;
    int calls = 0;
    // Calls 1 to 28 return 0 and call 29 returns -6; the cap of 40 ends the loop if the drop does
    // not come.
    while (rc == 0 && calls < 40) {
        rc = gVlTrackingHooks.updateTrackStatusByHdop(a.get(), 1);
        ++calls;
    }
    EXPECT_EQ(rc, -6);
    EXPECT_EQ(calls, 29);  // more than 28 poor entries
    EXPECT_EQ(a->filterState, -1);
    EXPECT_EQ(gVlTrackingHooks.updateTrackStatusByHdop(b.get(), 1), 0);
    EXPECT_EQ(b->filterState, 0);
    // A cleared context starts its ring again.
    std::memset(a->trackBookkeeping, 0, sizeof a->trackBookkeeping);
    // filterState lies outside the cleared storage, so it is reset by hand.
    a->filterState = 0;
    EXPECT_EQ(gVlTrackingHooks.updateTrackStatusByHdop(a.get(), 1), 0);
    EXPECT_EQ(gVlTrackingHooks.updateTrackStatusByHdop(nullptr, 1), -1);
}
