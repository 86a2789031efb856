/*
 * Drives the terminating state with hand-set contexts and checks the record, the context and the
 * returned code it leaves. A Bench supplies a healthy epoch that ends in a valid fix; each test
 * changes the few fields that steer one decision and calls Run with the result of the step before,
 * 0 for success or -6 for no solution. Covered are the order of the status decisions, the
 * clock-bias hand-over, the restart after failures, heading and velocity, and the pure prediction.
 */
#include "engine/navigation/fix_output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "engine/navigation/wgs84.h"

namespace {

// The zeroed context gets what the normal path needs: an origin, a fused position and six rows.
// epochCount 5 is past the 2 of the clock-bias test and below the 13 from which the smoother's
// speed is used, so velocity components pass through unchanged. The context holds the address of
// fix, so a Bench has to stay where it was built.
struct Bench {
    std::unique_ptr<VlTracking> t = std::make_unique<VlTracking>();
    NavFixRecord fix{};
    VlNavEngineFields e{};
    Bench()
    {
        std::memset(t.get(), 0, sizeof *t);
        t->fixRecord = &fix;
        e.pTracking = t.get();
        const double lla[3] = {0.7, 0.3, 80.0};
        Lla2EcefC(lla, t->enuOriginEcef);
        std::memcpy(t->enuOriginLla, lla, sizeof lla);
        std::memcpy(t->fusedLla, lla, sizeof lla);
        t->rows.count = 6;
        t->epochCount = 5;
    }
    int32_t Run(int32_t prev) { return TrackingNavSolutionManagerTerminate(nullptr, &e, prev); }
};

}  // namespace

TEST(FixOutput, StatusTable)
{
    enum Setup {
        kPlain,
        kOriginZero,
        kLostByHdop,
        kFirstFixFailed,
        kFirstFixFailedMark,
        kFallback,
        kFallbackStartA,
        kFallbackMark,
        kReadyBNoCount,
        kFilterDropped
    };
    // Statuses and results are plain numbers here, which pins the values behind the named
    // constants.
    struct Case {
        Setup setup;
        uint32_t status;
        int32_t result;
        uint8_t flags;  // bits that must be set
    } cases[] = {
        {kPlain, 0, 0, 0},
        {kOriginZero, 2, -6, 0},
        {kLostByHdop, 10, -6, 0},
        {kFirstFixFailed, 2, -6, 0},
        {kFirstFixFailedMark, 9, -6, 0},
        {kFallback, 2, -6, NAV_FIX_FLAG_REGRESSION},
        {kFallbackStartA, 7, 0, NAV_FIX_FLAG_REGRESSION},
        {kFallbackMark, 9, -6, 0},
        {kReadyBNoCount, 7, 0, NAV_FIX_FLAG_REGRESSION_SECOND},
        {kFilterDropped, 2, -6, NAV_FIX_FLAG_PREDICTION_ONLY},
    };
    for (const auto& c : cases) {
        Bench b;
        switch (c.setup) {
            case kPlain:
                break;
            case kOriginZero:
                // Clearing the ECEF origin is enough by itself; the geodetic one stays good.
                std::memset(b.t->enuOriginEcef, 0, sizeof b.t->enuOriginEcef);
                break;
            case kLostByHdop:
                // With an origin, a run without error would come out valid despite
                // trackLostByHdop. The zero origin leads it to NoFix, where the mark selects
                // status 10.
                std::memset(b.t->enuOriginEcef, 0, sizeof b.t->enuOriginEcef);
                b.t->trackLostByHdop = 1;
                break;
            case kFirstFixFailed:
                b.t->firstFixFailed = 1;
                break;
            case kFirstFixFailedMark:
                b.t->firstFixFailed = 1;
                b.t->regressionRestartMark = 1;
                break;
            case kFallback:
                b.t->regressionFallback = 1;
                break;
            case kFallbackStartA:
                b.t->regressionFallback = 1;
                // regReadyA stays 0, so the regression position is shown with result 0 but not
                // taken over.
                b.t->regressionStartA = 1;
                break;
            case kFallbackMark:
                b.t->regressionFallback = 1;
                b.t->regressionRestartMark = 1;
                break;
            case kReadyBNoCount:
                // regCountA is 0, so the regression is published with status 7 and not handed to
                // the filters.
                b.t->regReadyB = 1;
                break;
            case kFilterDropped:
                // Run gets 0 below, so no epoch has failed and the prediction keeps its no-fix
                // status.
                b.t->filterState = -1;
                break;
        }
        EXPECT_EQ(b.Run(0), c.result) << c.setup;
        EXPECT_EQ(b.fix.status, c.status) << c.setup;
        // Only the required bits are compared; a case does not fail on additional ones.
        EXPECT_EQ(b.fix.fixFlags & c.flags, c.flags) << c.setup;
        if (c.result < 0) {
            EXPECT_EQ(b.t->fixAccuracy, NAV_FIX_ACCURACY_FAILED) << c.setup;
        }
        EXPECT_EQ(b.e.fixValidSinceStandby, c.status == 0 ? 1 : 0) << c.setup;
        if (c.status == 9) {
            EXPECT_EQ(b.t->status9Request, 1);
        }
    }
}

TEST(FixOutput, ClockBiasHandOver)
{
    Bench b;
    b.t->rangeVelTraject.e[VL_TRAJECT_CLOCK_BIAS] = 10000.0;
    b.t->epochCount = 5;
    b.t->fixAccuracy = 12.0f;
    ASSERT_EQ(b.Run(0), 0);
    EXPECT_EQ(b.t->largeClockBias, 0);  // exactly 10000 m is not large
    EXPECT_EQ(b.t->clockBiasM, 10000.0);
    EXPECT_EQ(b.fix.clockBias, 0.0);

    Bench r;
    r.t->rangeVelTraject.e[VL_TRAJECT_CLOCK_BIAS] = 2500.0;
    // The two biases differ to show which one is published: the combined trajectory's 2500, not
    // this 2400. Both must be zero afterwards.
    r.t->velTraject.e[VL_TRAJECT_CLOCK_BIAS] = 2400.0;
    r.t->reportClockBias = 1;
    ASSERT_EQ(r.Run(0), 0);
    EXPECT_EQ(r.fix.clockBias, 2500.0);
    EXPECT_EQ(r.t->rangeVelTraject.e[VL_TRAJECT_CLOCK_BIAS], 0.0);
    EXPECT_EQ(r.t->velTraject.e[VL_TRAJECT_CLOCK_BIAS], 0.0);
    EXPECT_NEAR(r.t->clockBiasS, 2500.0 * 3.33564095198e-9, 1e-18);
    EXPECT_EQ(r.t->clockBiasM, 0.0);
    EXPECT_EQ(r.fix.fixFlags & NAV_FIX_FLAG_VELOCITY_UNRELIABLE, 0);
}

TEST(FixOutput, RepeatedFailuresRequestARestart)
{
    Bench b;
    b.t->resetAllowed = 1;
    b.t->emptyEpochs = 3;
    // failedEpochs goes through 1, 2 and 3, and only the third run passes the test for more than
    // two. emptyEpochs is preset to 3 to meet the other half of the condition.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(b.Run(-6), -6);
    EXPECT_EQ(b.t->failedEpochs, 3);
    EXPECT_EQ(b.t->filterInitPending, 1);
    EXPECT_EQ(b.t->fixAccuracy, NAV_FIX_ACCURACY_FAILED);
    EXPECT_EQ(b.fix.status, NAV_FIX_STATUS_NO_FIX);  // a failed run never publishes status 0
}

TEST(FixOutput, HeadingAndStandingVelocity)
{
    Bench b;
    // A pending start makes the heading come from the velocity and not from driveHeading, and the
    // velQuality of 0.5 selects velTraject. atan2(3, -3) is 135 degrees, 90 - 135 is -45, and the
    // wrap gives 315.
    b.t->filterInitPending = 1;
    b.t->failedEpochs = 1;
    b.t->velQuality = 0.5;
    b.t->velTraject.e[VL_TRAJECT_VEL_NORTH] = 3.0;
    b.t->velTraject.e[VL_TRAJECT_VEL_EAST] = -3.0;
    ASSERT_EQ(b.Run(0), 0);
    EXPECT_NEAR(b.fix.heading, 315.0, 1e-9);  // north-west
    EXPECT_EQ(b.fix.velNorth, 3.0);
    Bench s;
    // 1.5 passes both limits: above 0 the angle becomes 90, which is heading 0, and above 1 the
    // velocity of 0.3 is replaced by zero.
    s.t->standingFlag = 1.5;
    s.t->velTraject.e[VL_TRAJECT_VEL_NORTH] = 0.3;
    ASSERT_EQ(s.Run(0), 0);
    EXPECT_EQ(s.fix.velNorth, 0.0);
    EXPECT_EQ(s.fix.heading, 0.0);
}

TEST(FixOutput, ADroppedFilterPublishesAPrediction)
{
    struct Case {
        const char* what;
        int32_t prev;
        int16_t lostByHdop;
        int32_t result;
        uint32_t status;
    } cases[] = {
        // The set-up failed with the filter dropped: the prediction is the fix.
        {"prediction", -6, 0, 0, NAV_FIX_STATUS_VALID},
        {"lost track", -6, 1, -6, NAV_FIX_STATUS_LOST_BY_HDOP},
        // Nothing failed, so the prediction keeps the no-fix status and says so.
        {"no failure", 0, 0, -6, NAV_FIX_STATUS_NO_FIX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        b.t->filterState = -1;
        b.t->trackLostByHdop = c.lostByHdop;
        b.t->epochTime = {2200, 1001, 0};
        b.t->prevEpochTime = {2200, 1000, 0};
        // Both trajectories carry the same 5 m/s, so the expected step does not depend on which of
        // them the prediction uses.
        b.t->velTraject.e[VL_TRAJECT_VEL_EAST] = 5.0;
        b.t->rangeVelTraject.e[VL_TRAJECT_VEL_EAST] = 5.0;
        b.t->smoothedSpeed = 5.0;
        b.t->velQuality = 0.5;
        // The prediction moves enuOriginEcef in place, so the starting point is saved to measure
        // the step from.
        double origin[3];
        std::memcpy(origin, b.t->enuOriginEcef, sizeof origin);
        EXPECT_EQ(b.Run(c.prev), c.result);
        EXPECT_EQ(b.fix.status, c.status);
        EXPECT_NE(b.fix.fixFlags & NAV_FIX_FLAG_PREDICTION_ONLY, 0);
        // The bench still has six rows; the prediction must not claim them.
        EXPECT_EQ(b.fix.satsUsed, 0);
        EXPECT_EQ(b.t->fixAccuracy, NAV_FIX_ACCURACY_FAILED);
        // One second east at 5 m/s.
        double local[3];
        // local runs north, east, up, so index 1 is the east step.
        Ecef2EnuCoord(b.t->enuOriginEcef, origin, local);
        EXPECT_NEAR(local[1], 5.0, 1e-6);
        EXPECT_EQ(b.e.fixValidSinceStandby, c.status == NAV_FIX_STATUS_VALID ? 1 : 0);
    }
}

TEST(FixOutput, ThePoorVelocityFiltersFixTakesTheCombinedVelocityWithoutBigRangeErrors)
{
    for (const int16_t marker : {int16_t{0}, int16_t{1}}) {
        SCOPED_TRACE(marker);
        Bench b;
        // 5 is above the limit of 4, so the marker alone decides: 0 gives the combined 2.0, and 1
        // falls back to the velocity filter's 1.0.
        b.t->velQuality = 5.0;
        b.t->bigRangeEpochMarker = marker;
        b.t->velTraject.e[VL_TRAJECT_VEL_NORTH] = 1.0;
        b.t->rangeVelTraject.e[VL_TRAJECT_VEL_NORTH] = 2.0;
        ASSERT_EQ(b.Run(0), 0);
        EXPECT_EQ(b.fix.velNorth, marker == 0 ? 2.0 : 1.0);
    }
}

TEST(FixOutput, AFilterEpochWithTooFewSatellitesIsNoFix)
{
    struct Case {
        int16_t rows;
        int32_t result;
        uint32_t status;
    } cases[] = {
        {0, -6, NAV_FIX_STATUS_NO_FIX},
        {1, -6, NAV_FIX_STATUS_NO_FIX},
        {2, -6, NAV_FIX_STATUS_NO_FIX},
        {3, 0, NAV_FIX_STATUS_VALID},  // the filters hold the altitude with three
        {4, 0, NAV_FIX_STATUS_VALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        Bench b;
        b.t->rows.count = c.rows;
        // A usable accuracy beforehand, so that the failed value expected below must come from
        // this run.
        b.t->fixAccuracy = 12.0f;
        EXPECT_EQ(b.Run(0), c.result);
        EXPECT_EQ(b.fix.status, c.status);
        // The row count is reported even when the epoch is no fix.
        EXPECT_EQ(b.fix.satsUsed, c.rows);
        EXPECT_EQ(b.e.fixValidSinceStandby, c.status == NAV_FIX_STATUS_VALID ? 1 : 0);
        if (c.result < 0) {
            EXPECT_EQ(b.t->fixAccuracy, NAV_FIX_ACCURACY_FAILED);
        }
    }
}

TEST(FixOutput, AVehicleReportsTheFiltersVelocityFromItsStartEpochOn)
{
    // 15 m/s at 39.1 degrees east of north, the velocity filter's vector.
    constexpr double kNorth = 11.647;
    constexpr double kEast = 9.463;
    struct Case {
        const char* what;
        int16_t initPending;
        int16_t trackStarts;
        double smootherSpeed;  // m/s
        double velocityScale;  // of the vector above
        bool moving;
    } cases[] = {
        // The smoother has not taken a point yet: its zero speed says nothing.
        {"start epoch", 1, 0, 0.0, 1.0, true},
        {"start epoch, former track's speed", 1, 1, 0.0, 1.0, true},
        {"no track yet", 0, 0, 0.0, 1.0, true},
        {"start epoch, creeping", 1, 0, 0.0, 0.02, false},
        // A running track keeps the smoother's judgement.
        {"track standing", 0, 1, 0.3, 1.0, false},
        {"track moving", 0, 1, 15.0, 1.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        // Types 1 and 2 are the ones whose speed is judged against 0.7 m/s. The vector is 15.0 m/s
        // long, so the creeping case, scaled by 0.02, has 0.30 m/s and is reported as zero. A
        // running track whose smoother says 0.3 is zeroed in spite of the full vector.
        b.t->platformType = 2;
        b.t->epochCount = 1;
        b.t->filterInitPending = c.initPending;
        b.t->failedEpochs = 1;
        b.t->driveTrackStarts = c.trackStarts;
        b.t->driveOutputSpeed = c.smootherSpeed;
        b.t->velQuality = 0.5;
        b.t->velTraject.e[VL_TRAJECT_VEL_NORTH] = kNorth * c.velocityScale;
        b.t->velTraject.e[VL_TRAJECT_VEL_EAST] = kEast * c.velocityScale;
        // Equal trajectories keep the choice between the filters out of this test.
        b.t->rangeVelTraject = b.t->velTraject;
        ASSERT_EQ(b.Run(0), 0);
        const double speed = std::sqrt(b.fix.velNorth * b.fix.velNorth + b.fix.velEast * b.fix.velEast);
        if (c.moving) {
            // Exact equality holds because at epochCount 1 the components are copied and not
            // rebuilt from speed and angle.
            EXPECT_EQ(b.fix.velNorth, kNorth * c.velocityScale);
            EXPECT_EQ(b.fix.velEast, kEast * c.velocityScale);
            // 1 knot is 1852 m per hour.
            EXPECT_NEAR(speed * 3600.0 / 1852.0, 29.17, 0.005);
        } else {
            EXPECT_EQ(speed, 0.0);
        }
    }
}
