/*
 * Runs the fusion and the prediction on a hand-filled tracking context and checks what they write
 * back into it. Each test builds a Bench, sets the few fields its case depends on, calls
 * RunFusionKalmanDegen or TrackPredict, and reads the noise matrices, trajectories, origin or
 * geodetic records. A run can move the local origin, so the position tests copy the origin first
 * and measure the move as a local offset from that copy. The standing release test keeps one Bench
 * for three epochs, because the contradictions are counted from run to run.
 */
#include "engine/navigation/filter_fusion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "engine/navigation/tracking_hooks.h"
#include "engine/navigation/tracking_kalman.h"
#include "engine/navigation/wgs84.h"

namespace {

// A context at a known origin with both filters' trajectories and sets laid.
struct Bench {
    std::unique_ptr<VlTracking> t = std::make_unique<VlTracking>();
    Bench()
    {
        // Fields that a test leaves alone must read as zero: no standing level, no pending start,
        // equal time stamps and a filter that is not dropped. The known origin and the matrix sets
        // are laid over this afterwards.
        std::memset(t.get(), 0, sizeof(VlTracking));
        const double lla[3] = {0.7, 0.2, 300.0};
        Lla2EcefC(lla, t->enuOriginEcef);
        // The fused position starts equal to the origin. The altitude smoothing works from this
        // earlier record, so its 300 m is the base of the expected 302 m further down.
        std::memcpy(t->fusedLla, lla, sizeof lla);
        EXPECT_EQ(VlTrackingLayoutCovariances(&t->kalmanCovariances, 8), 0);
        // For eight rows the pass matrices take 2 * 8 + 1 = 17, the same sizes the set-up's Layout
        // forms from the row count.
        EXPECT_EQ(VlTrackingLayoutPass(&t->kalmanMatrices, 17, 8), 0);
        MzeroD(t->kalmanCovariances.Qv, KAL_STATES, KAL_STATES);
        MzeroD(t->kalmanCovariances.Qrv, KAL_STATES, KAL_STATES);
        // With a step of one second a velocity in m/s is also the metres moved, and each noise
        // term that scales with the step equals its coefficient.
        t->deltaTimeS = 1.0;
        t->rows.count = 8;
    }
    // The matrices are indexed from one, so i matches the (3,3) and (12,12) notation used in the
    // case table.
    double Qv(int i) const { return t->kalmanCovariances.Qv[i][i]; }
    double Qrv(int i) const { return t->kalmanCovariances.Qrv[i][i]; }
};

}  // namespace

// Epoch 14 is the last with start-up noise and epoch 15 the first without, so the same standing
// input gives a Doppler weight of 32 and then 8. The later rows sit on the speed steps and show
// that a limit belongs to the faster class: 1.2 already gives 4, 2.0 gives 2 and 5.0 gives 1.
TEST(Fusion, NoiseAndDopplerWeightFollowTheSituation)
{
    struct Case {
        const char* what;
        int32_t k;           // filter epochs
        double speed;        // smoothed, m/s
        double standing;     // standing level
        double factor;       // Doppler weight of the next epoch
        double qrvAccel;     // Q(RV)(3,3) = 0.01 aRV dt
        double qrvDrift;     // Q(RV)(12,12) = 0.1 dRV dt
        double qvDriftRate;  // Q(V)(12,12)
        double qvAccel;      // Q(V)(3,3)
    } cases[] = {
        {"start-up standing", 14, 0.0, 3.0, 32.0, 1.0, 0.1, 0.1, 0.1},
        {"start-up moving", 14, 9.0, 0.0, 32.0, 1.0, 0.1, 0.01, 0.1},
        {"standing", 15, 0.0, 3.0, 8.0, 0.00001, 0.1, 0.1, 0.1},
        {"crawling", 15, 1.0, 0.0, 8.0, 0.0001, 0.001, 0.01, 0.1},
        {"at 1.2", 15, 1.2, 0.0, 4.0, 0.0001, 0.001, 0.01, 0.1},
        {"at 2.0", 15, 2.0, 0.0, 2.0, 0.01, 0.001, 0.01, 0.1},
        {"at 5.0", 15, 5.0, 0.0, 1.0, 0.01, 0.001, 0.001, 0.3},
        {"at 10.0", 15, 10.0, 0.0, 1.0, 0.01, 0.001, 0.001, 0.6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new context per case, so that no noise or weight written for one row of the table can
        // satisfy the next.
        Bench b;
        b.t->filterEpochCount = c.k;
        b.t->smoothedSpeed = c.speed;
        b.t->standingFlag = c.standing;
        b.t->platformType = 1;
        b.t->velQuality = 0.5;
        RunFusionKalmanDegen(b.t.get(), 0);
        EXPECT_DOUBLE_EQ(b.t->dopplerFactor, c.factor);
        EXPECT_NEAR(b.Qrv(3), c.qrvAccel, 1e-12);
        EXPECT_NEAR(b.Qrv(12), c.qrvDrift, 1e-12);
        EXPECT_NEAR(b.Qv(12), c.qvDriftRate, 1e-12);
        EXPECT_NEAR(b.Qv(3), c.qvAccel, 1e-12);
        // Always: the combined filter's velocity and drift noise.
        EXPECT_NEAR(b.Qrv(2), 0.001, 1e-12);
        EXPECT_NEAR(b.Qrv(11), 0.01, 1e-12);
    }
}

TEST(Fusion, StandingDampsTheCombinedFiltersMotionOnlyAfterStartUp)
{
    for (int32_t k : {14, 15}) {
        SCOPED_TRACE(k);
        Bench b;
        b.t->filterEpochCount = k;
        b.t->standingFlag = 3.0;
        b.t->smoothedSpeed = 0.1;
        b.t->platformType = 1;
        // A reference into the context: the fusion scales these entries in place and leaves them
        // there after moving the origin, which is what the checks read. For example 2.0 m north
        // times 0.3 leaves 0.6.
        VlUserPosTraject& rv = b.t->rangeVelTraject;
        rv.e[VL_TRAJECT_NORTH] = 2.0;
        rv.e[VL_TRAJECT_VEL_EAST] = 1.0;
        rv.e[VL_TRAJECT_UP] = 4.0;
        RunFusionKalmanDegen(b.t.get(), 0);
        // Start-up past epoch 6 zeroes the horizontal motion; the standing branch damps it by 0.3.
        EXPECT_DOUBLE_EQ(rv.e[VL_TRAJECT_NORTH], k == 14 ? 0.0 : 0.6);
        EXPECT_DOUBLE_EQ(rv.e[VL_TRAJECT_VEL_EAST], k == 14 ? 0.0 : 0.3);
        EXPECT_DOUBLE_EQ(rv.e[VL_TRAJECT_UP], 4.0);  // eight satellites keep the vertical
        EXPECT_DOUBLE_EQ(b.t->dopplerFactor, k == 14 ? 32.0 : 8.0);
    }
}

// Five m/s over one second explains 5 m of the 20 m north offset. At quality 0.5 the offset is cut
// to 10.5 m, thus reduced but not forced down to 5 m; at quality 3.0 the velocity is too poor to
// limit anything and the 20 m stand.
TEST(Fusion, TheJumpLimiterHoldsThePositionToWhatTheVelocityExplains)
{
    struct Case {
        double quality;
        double north;  // fused north offset, m
    } cases[] = {{0.5, 10.5}, {3.0, 20.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quality);
        Bench b;
        b.t->filterEpochCount = 20;
        b.t->smoothedSpeed = 5.0;
        b.t->velQuality = c.quality;
        b.t->rangeVelTraject.e[VL_TRAJECT_NORTH] = 20.0;
        b.t->rangeVelTraject.e[VL_TRAJECT_VEL_NORTH] = 5.0;
        b.t->rangeVelTraject.e[VL_TRAJECT_EAST] = -2.0;
        b.t->rangeVelTraject.e[VL_TRAJECT_UP] = 7.0;
        double origin[3];
        // The run overwrites the origin, and the old one is needed twice: as the base of the local
        // offset and for the byte comparison with prevOriginEcef.
        std::memcpy(origin, b.t->enuOriginEcef, sizeof origin);
        ASSERT_EQ(RunFusionKalmanDegen(b.t.get(), 0), 0);
        // The new origin is the fused position: its local offset from the old one.
        double local[3];
        // The conversion's output order is north, east, up, although its name suggests east first.
        Ecef2EnuCoord(b.t->enuOriginEcef, origin, local);
        EXPECT_NEAR(local[0], c.north, 1e-6);
        EXPECT_NEAR(local[1], -2.0, 1e-6);  // within 3 m of no motion
        EXPECT_NEAR(local[2], 7.0, 1e-6);   // never limited
        EXPECT_EQ(std::memcmp(b.t->prevOriginEcef, origin, sizeof origin), 0);
        // Without the drive smoothing both geodetic records are the fused position's.
        double lla[3];
        Ecef2LlaC(b.t->enuOriginEcef, lla);
        EXPECT_NEAR(b.t->fusedLla[0], lla[0], 1e-12);
        EXPECT_NEAR(b.t->enuOriginLla[2], lla[2], 1e-6);
        EXPECT_EQ(std::memcmp(b.t->prevFusedLla, b.t->fusedLla, sizeof lla), 0);
    }
}

TEST(Fusion, AFilterDroppedSmoothsTheAltitude)
{
    Bench b;
    b.t->filterEpochCount = 20;
    b.t->filterState = -1;
    b.t->rangeVelTraject.e[VL_TRAJECT_UP] = 10.0;
    RunFusionKalmanDegen(b.t.get(), 0);
    double lla[3];
    Ecef2LlaC(b.t->enuOriginEcef, lla);
    // The origin is the unsmoothed fused position; the reported altitude moves by a fifth.
    EXPECT_NEAR(lla[2], 310.0, 1e-3);
    EXPECT_NEAR(b.t->fusedLla[2], 302.0, 1e-3);
}

// The offsets after one second are the velocities the prediction really used. 100 m/s is capped at
// 80, a climb of 6 m/s at 3, a standing level of 2 stops the motion, and the wide mode scales by
// 0.95, so 10 m/s becomes 9.5.
TEST(Fusion, ThePredictionKeepsMovingOnTheLastVelocityWithinLimits)
{
    struct Case {
        const char* what;
        double east, up;  // velocity filter's, m/s
        double standing;
        uint8_t wide;
        double expectEast, expectUp;  // offsets after 1 s
    } cases[] = {
        {"fast", 100.0, 10.0, 0.0, 0, 80.0, 0.0},
        {"climb limited", 9.0, 6.0, 0.0, 0, 9.0, 3.0},
        {"standing", 9.0, 1.0, 2.0, 0, 0.0, 0.0},
        {"wide", 10.0, 1.0, 0.0, 1, 9.5, 0.95},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        b.t->filterEpochCount = 20;
        b.t->epochCount = 5;
        b.t->velQuality = 0.5;
        b.t->standingFlag = c.standing;
        b.t->wideGateMode = c.wide;
        b.t->velTraject.e[VL_TRAJECT_VEL_EAST] = c.east;
        b.t->velTraject.e[VL_TRAJECT_VEL_UP] = c.up;
        // The combined filter last saw the same motion (the jump limiter's reference).
        b.t->rangeVelTraject.e[VL_TRAJECT_VEL_EAST] = c.east;
        b.t->smoothedSpeed = 20.0;
        b.t->epochTime = {2200, 1001, 0};
        b.t->prevEpochTime = {2200, 1000, 0};
        b.t->clockBiasCopy = 50.0;
        b.t->clockDriftD = 2.0;
        double origin[3];
        std::memcpy(origin, b.t->enuOriginEcef, sizeof origin);
        // Zero is also the answer when time has not advanced, so this alone does not show that the
        // state moved. The clock bias below does: 50 m plus 2 m/s over one second is 52, even in
        // the standing case where the position stays.
        ASSERT_GE(TrackPredict(b.t.get(), 0), 0);
        EXPECT_DOUBLE_EQ(b.t->rangeVelTraject.e[VL_TRAJECT_CLOCK_BIAS], 52.0);
        double local[3];
        Ecef2EnuCoord(b.t->enuOriginEcef, origin, local);
        EXPECT_NEAR(local[1], c.expectEast, 1e-6);
        EXPECT_NEAR(local[2], c.expectUp, 1e-6);
    }
}

TEST(Fusion, ThePredictionRefusesAPendingStartAndWaitsForTime)
{
    Bench b;
    b.t->filterInitPending = 1;
    // Both time stamps are still zero here, so the pending start is refused although no time has
    // passed. The refusal also drops the filter and records its cause.
    EXPECT_EQ(TrackPredict(b.t.get(), 0), -6);
    EXPECT_EQ(b.t->filterState, -1);
    EXPECT_EQ(b.t->filterStateCause, -2);
    Bench c;
    c.t->epochTime = {2200, 1000, 0};
    c.t->prevEpochTime = {2200, 1000, 0};
    double origin[3];
    std::memcpy(origin, c.t->enuOriginEcef, sizeof origin);
    EXPECT_EQ(TrackPredict(c.t.get(), 0), 0);
    EXPECT_EQ(std::memcmp(c.t->enuOriginEcef, origin, sizeof origin), 0);
}

// Release needs a standing receiver, the end of the start-up and three contradicting epochs in a
// row. An excess of 2.0 counts and 0.9 does not, so 5.0, 0.5, 9.0 breaks the run in the middle and
// the position stays held.
TEST(Fusion, AStandingPositionTheRangesContradictInARowTakesTheirMean)
{
    struct Case {
        const char* what;
        int32_t k;
        double speed;           // smoothed, m/s
        double excess[3];       // the ranges' verdict in three epochs
        bool released;
    } cases[] = {
        {"standing, three in a row", 20, 0.1, {5.0, 2.0, 9.0}, true},
        {"standing, the run broken", 20, 0.1, {5.0, 0.5, 9.0}, false},
        {"standing, within the noise", 20, 0.1, {0.9, 0.9, 0.9}, false},
        {"moving", 20, 3.0, {5.0, 5.0, 5.0}, false},
        {"start-up", 10, 0.1, {5.0, 5.0, 5.0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        b.t->filterEpochCount = c.k;
        b.t->smoothedSpeed = c.speed;
        b.t->standingFlag = c.speed < 0.7 ? 2.0 : 0.0;
        b.t->velQuality = 0.5;
        double start[3];
        std::memcpy(start, b.t->enuOriginEcef, sizeof start);
        // The ranges put the receiver 1.2 m east, 0.6 m south and 0.3 m up
        // of the held position, with 10 cm of scatter from epoch to epoch.
        const double place[3][3] = {{1.3, -0.6, 0.2}, {1.1, -0.5, 0.4}, {1.2, -0.7, 0.3}};
        for (int32_t epoch = 0; epoch < 3; ++epoch) {
            double world[3], local[3];  // north, east, up for the conversions
            // The table lists east, north, up and the conversion wants north, east, up, hence the
            // swapped first two entries.
            const double enu[3] = {place[epoch][1], place[epoch][0], place[epoch][2]};
            ASSERT_EQ(Enu2EcefCoord(enu, start, world, &b.t->enuConversion), 0);
            // The offset is taken from the current origin, not from the start, since an earlier
            // epoch may have moved it. rangeOffset is stored east first, so the entries are
            // swapped back.
            Ecef2EnuCoord(world, b.t->enuOriginEcef, local);
            b.t->rangeOffset[0] = local[1];
            b.t->rangeOffset[1] = local[0];
            b.t->rangeOffset[2] = local[2];
            b.t->rangeOffsetExcess = c.excess[epoch];
            std::memset(&b.t->rangeVelTraject, 0, sizeof b.t->rangeVelTraject);  // the filter moves nothing
            b.t->epochTime.seconds = 1000 + epoch;
            ASSERT_EQ(RunFusionKalmanDegen(b.t.get(), 0), 0);
            EXPECT_EQ(b.t->rangeOffsetExcess, 0.0) << "a verdict counts in its own epoch only";
        }
        double moved[3];
        Ecef2EnuCoord(b.t->enuOriginEcef, start, moved);
        if (c.released) {
            // The mean of the three epochs' positions.
            EXPECT_NEAR(moved[1], 1.2, 1e-6);
            EXPECT_NEAR(moved[0], -0.6, 1e-6);
            EXPECT_NEAR(moved[2], 0.3, 1e-6);
        } else {
            EXPECT_NEAR(std::hypot(moved[0], moved[1], moved[2]), 0.0, 1e-6);
        }
    }
}
