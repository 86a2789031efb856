#include "engine/navigation/drive_smoothing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

namespace {

constexpr double kLat0 = 40.0, kLon0 = -105.0, kAlt0 = 1600.0;  // degrees, m

// WGS-84 geodetic (degrees, m) to ECEF, the textbook formula.
void GeodeticToEcef(double latDeg, double lonDeg, double h, double* out)
{
    const double a = 6378137.0, f = 1.0 / 298.257223563, e2 = f * (2.0 - f);
    const double lat = latDeg * std::numbers::pi / 180.0, lon = lonDeg * std::numbers::pi / 180.0;
    const double n = a / std::sqrt(1.0 - e2 * std::sin(lat) * std::sin(lat));
    out[0] = (n + h) * std::cos(lat) * std::cos(lon);
    out[1] = (n + h) * std::cos(lat) * std::sin(lon);
    out[2] = (n * (1.0 - e2) + h) * std::sin(lat);
}

TEST(DriveHelpers, SmoothingGain)
{
    struct Case {
        double a, gain;
    } cases[] = {{0.0, 0.1},  {3.0, 0.9},
                 {-3.0, 0.9}, {1.0, 1.0 / 1.7 - 0.11},
                 {0.1, 0.1},  {2.0, std::exp(0.6 * std::log(2.0)) / 1.7 - 0.11}};
    for (const Case& c : cases) {
        double g = -1.0;
        EXPECT_EQ(CalcSmoothAlfa(c.a, &g), 0);
        EXPECT_NEAR(g, c.gain, 1e-12) << c.a;
    }
}

TEST(DriveHelpers, SpeedFilterBySpeedClass)
{
    struct Case {
        uint8_t speedClass;
        double expect;
    } cases[] = {{0, 10.0}, {1, 0.1 * 8 + 0.9 * 10}, {2, 9.5}, {3, 0.35 * 8 + 0.65 * 10}, {4, 10.0}};
    for (const Case& c : cases) {
        VlDriveSmoothing r = {};
        r.speedClass = c.speedClass;
        double out = 0.0;
        EXPECT_EQ(FilterSpeedForNavOutput(&r, 10.0, 8.0, &out), 0);
        EXPECT_NEAR(out, c.expect, 1e-12) << int(c.speedClass);
    }
}

TEST(DriveHelpers, ModuloIntoThePeriod)
{
    struct Case {
        double x, period, expect;
    } cases[] = {{0.5, std::numbers::pi, 0.5},
                 {std::numbers::pi, std::numbers::pi, 0.0},
                 {4.0, std::numbers::pi, 4.0 - std::numbers::pi},
                 {-0.5, std::numbers::pi, std::numbers::pi - 0.5},
                 {10.0, 3.0, 1.0},
                 {-7.0, 3.0, 2.0}};
    for (const Case& c : cases) {
        const double r = Modulu_Double(c.x, c.period);
        EXPECT_NEAR(r, c.expect, 1e-12) << c.x;
        EXPECT_GE(r, 0.0);
        EXPECT_LT(r, c.period);
    }
    // Nothing to reduce: a non-finite value or a period that is not positive.
    EXPECT_TRUE(std::isnan(Modulu_Double(std::nan(""), std::numbers::pi)));
    EXPECT_EQ(Modulu_Double(5.0, 0.0), 5.0);
}

TEST(DriveHelpers, AngleFilterLimitsTheStepAndWraps)
{
    struct Case {
        double next, previous, gain, maxDeg, expect;
    } cases[] = {
        {0.5, 0.0, 0.5, 45.0, 0.25},
        {1.5, 0.0, 1.0, 45.0, std::numbers::pi / 4},    // limited to 45 degrees
        {-1.5, 0.0, 0.5, 45.0, -std::numbers::pi / 8},  // limited, then half
        {-3.0, 3.0, 1.0, 45.0, -3.0},                   // 0.283 rad across the cut
        {-3.0, 3.0, 0.5, 45.0, 3.0 + (2 * std::numbers::pi - 6.0) / 2 - 2 * std::numbers::pi},
        {0.2, 0.1, 0.0, 45.0, 0.1},
    };
    for (const Case& c : cases) {
        double out = 99.0;
        EXPECT_EQ(FilterAngle(c.next, c.previous, c.gain, c.maxDeg, &out), 0);
        // Compare directions.
        EXPECT_NEAR(std::remainder(out - c.expect, 2 * std::numbers::pi), 0.0, 1e-12) << c.next << " " << c.previous;
        EXPECT_LE(std::fabs(out), std::numbers::pi + 1e-12);
    }
}

TEST(DriveHelpers, HoldEndsAfterTwentySecondsOrThirtyMetres)
{
    struct Case {
        const char* name;
        double standstill, anchorTime, t, smoothedNorth;
        int32_t expect;
    } cases[] = {
        {"young hold", 0.0, 100.0, 115.0, 0.0, 0},
        {"twenty seconds without a standstill", 0.0, 100.0, 120.5, 0.0, 1},
        {"standing recently", 110.0, 100.0, 125.0, 0.0, 0},
        {"standstill long ago", 110.0, 100.0, 131.0, 0.0, 1},
        {"moved away", 0.0, 100.0, 101.0, 30.5, 1},
        {"within thirty metres", 0.0, 100.0, 101.0, 29.5, 0},
    };
    for (const Case& c : cases) {
        VlDriveSmoothing r = {};
        r.standstillTime = c.standstill;
        r.holdAnchor = {c.anchorTime, 0.0, 0.0};
        r.smoothed.north = c.smoothedNorth;
        EXPECT_EQ(ExitFixedAzimuthCondition(&r, c.t), c.expect) << c.name;
    }
}

TEST(DriveHelpers, StraightLineFitOverTheRing)
{
    VlDriveSmoothing r = {};
    // 15 points at 1 s: north = 100 + 3 t, east = -50 - 2 t; the newest at t = 604795 + 14
    // crosses the week (times of week wrap to small values).
    for (int i = 1; i <= 15; ++i) {
        const double t = 604795.0 + i;
        r.pointCount = i;
        const double tow = t >= 604800.0 ? t - 604800.0 : t;
        r.ring[i % 13] = {tow, -50.0 - 2.0 * t, 100.0 + 3.0 * t};
    }
    double slope = 0.0, offset = 0.0;
    ASSERT_EQ(SmoothTrackDriveCalcPolFitDel(&r, 6, &slope, &offset, 1, 0), 0);
    EXPECT_NEAR(slope, 3.0, 1e-6);
    EXPECT_NEAR(offset, 100.0 + 3.0 * 604810.0, 1e-5);
    ASSERT_EQ(SmoothTrackDriveCalcPolFitDel(&r, 20, &slope, &offset, 0, 0), 0);  // at most 12 points
    EXPECT_NEAR(slope, -2.0, 1e-6);
    EXPECT_NEAR(offset, -50.0 - 2.0 * 604810.0, 1e-5);
    for (double v : r.fitTimes) EXPECT_LE(v, 0.0);
    EXPECT_NEAR(r.fitTimes[0], -11.0, 1e-9);

    // Wide gates drop points more than 8 s old: a single point cannot be fitted.
    r.ring[15 % 13].time += 20.0;
    ASSERT_EQ(SmoothTrackDriveCalcPolFitDel(&r, 6, &slope, &offset, 1, 1), -6);
    EXPECT_EQ(slope, 0.0);
    EXPECT_EQ(offset, 0.0);
    EXPECT_EQ(SmoothTrackDriveCalcPolFitDel(&r, 6, &slope, &offset, 1, 0), 0);
}

TEST(DriveHelpers, SmoothedHorizontalVelocity)
{
    auto t = std::make_unique<VlTracking>();
    std::memset(t.get(), 0, sizeof(VlTracking));
    VlDriveSmoothing r = {};
    t->velTraject.e[VL_TRAJECT_VEL_NORTH] = 4.0;
    t->velTraject.e[VL_TRAJECT_VEL_EAST] = -8.0;
    ASSERT_EQ(UpdateDriveTrajAngle(t.get(), &r), 0);
    EXPECT_NEAR(t->smoothedSpeed, std::sqrt(4.0 + 16.0), 1e-12);
    ASSERT_EQ(UpdateDriveTrajAngle(t.get(), &r), 0);
    EXPECT_NEAR(t->smoothedSpeed, std::sqrt(9.0 + 36.0), 1e-12);
}

// A receiver in the local plane of the track: north and east offsets (m)
// from the start point, through the geodetic form into ECEF.
class Drive : public testing::Test {
protected:
    void SetUp() override
    {
        t_ = std::make_unique<VlTracking>();
        std::memset(t_.get(), 0, sizeof(VlTracking));
    }
    void Ecef(double north, double east, double up, double* ecef) const
    {
        const double c = std::cos(kLat0 * std::numbers::pi / 180.0);
        const double lat = kLat0 + north / kDrivePlaneRadius * 180.0 / std::numbers::pi;
        const double lon = kLon0 + east / (kDrivePlaneRadius * c) * 180.0 / std::numbers::pi;
        GeodeticToEcef(lat, lon, kAlt0 + up, ecef);
    }
    // Offsets of an output from the start point.
    void Offsets(const double* lla, double* pNorth, double* pEast) const
    {
        const double c = std::cos(kLat0 * std::numbers::pi / 180.0);
        *pNorth = (lla[0] - kLat0 * std::numbers::pi / 180.0) * kDrivePlaneRadius;
        *pEast = (lla[1] - kLon0 * std::numbers::pi / 180.0) * kDrivePlaneRadius * c;
    }
    int32_t Step(double t, double north, double east, double vN, double vE, double standing = 0.0, double q = 0.3,
                 double up = 0.0)
    {
        double ecef[3];
        Ecef(north, east, up, ecef);
        VlUserPosTraject v = {};
        v.e[VL_TRAJECT_VEL_NORTH] = vN;
        v.e[VL_TRAJECT_VEL_EAST] = vE;
        const AgpsTime time = {2190, static_cast<uint32_t>(t),
                               static_cast<uint32_t>(std::round((t - std::floor(t)) * 1e9))};
        ++epoch_;
        return SmoothTrackDriveWP(t_.get(), &r_, &time, ecef, &v, standing, q, epoch_, origin_, fused_, &hold_, 0.0);
    }

    std::unique_ptr<VlTracking> t_;
    VlDriveSmoothing r_ = {};
    int32_t epoch_ = 0;
    double origin_[3] = {}, fused_[3] = {}, hold_ = -1.0;
};

TEST_F(Drive, StraightDriveFollowsTheTrackWithItsHeadingAndSpeed)
{
    // 15 m/s towards north-east (45 degrees counter-clockwise from east).
    const double v = 15.0, h = std::numbers::pi / 4;
    const double vN = v * std::sin(h), vE = v * std::cos(h);
    for (int i = 0; i < 40; ++i) {
        const int32_t rc = Step(1000.0 + i, vN * i, vE * i, vN, vE);
        EXPECT_EQ(rc, 0) << i;
        double n = 0.0, e = 0.0;
        Offsets(origin_, &n, &e);
        if (i >= 20) {
            EXPECT_NEAR(n, vN * i, 0.5) << i;
            EXPECT_NEAR(e, vE * i, 0.5) << i;
            EXPECT_NEAR(origin_[2], kAlt0, 0.05) << i;
        }
    }
    EXPECT_NEAR(r_.driveHeading, h, 1e-3);
    EXPECT_NEAR(r_.outputSpeed, v, 1e-6);
    EXPECT_EQ(t_->driveTrackStarts, 1);
    EXPECT_EQ(r_.pointCount, 40);
    // The outputs are also in the context.
    EXPECT_EQ(t_->enuOriginLla[0], origin_[0]);
    EXPECT_EQ(t_->fusedLla[1], fused_[1]);
}

TEST_F(Drive, RepeatedTimeGivesTheUnsmoothedPosition)
{
    for (int i = 0; i < 15; ++i) Step(100.0 + i, 0.0, 10.0 * i, 0.0, 10.0);
    // The same time again, 3 m off the track: the measured point comes back.
    EXPECT_EQ(Step(114.0, 3.0, 140.0, 0.0, 10.0), 0);
    double n = 0.0, e = 0.0;
    Offsets(origin_, &n, &e);
    EXPECT_NEAR(n, 3.0, 1e-3);
    EXPECT_NEAR(e, 140.0, 1e-3);
    EXPECT_EQ(r_.pointCount, 15);
}

TEST_F(Drive, TimeGoingBackwardsIsRefusedAndALongGapIsSmoothed)
{
    for (int i = 0; i < 15; ++i) Step(100.0 + i, 0.0, 10.0 * i, 0.0, 10.0);
    const double angle = r_.driveAngle;
    EXPECT_EQ(Step(110.0, 5.0, 100.0, 0.0, 10.0), -6);
    double n = 0.0, e = 0.0;
    Offsets(origin_, &n, &e);
    EXPECT_NEAR(n, 5.0, 1e-3);
    EXPECT_NEAR(e, 100.0, 1e-3);
    EXPECT_EQ(r_.driveAngle, angle);
    // 60 s later and 600 m on: smoothed normally (a fit result, not a refusal).
    EXPECT_EQ(Step(170.0, 0.0, 740.0, 0.0, 10.0), 0);
}

TEST_F(Drive, FitSizesGrowTowardsTheGainsTarget)
{
    // No acceleration: both gains 0.1, target 11; from point 13 the sizes
    // grow by a half per epoch and the fits use 5, 6, 6, 7, 7 ... points.
    const double expect[] = {5.5, 6.0, 6.5, 7.0, 7.5, 8.0, 8.5, 9.0, 9.5, 10.0, 10.5, 11.0, 11.0};
    for (int i = 0; i < 12; ++i) Step(100.0 + i, 0.0, 10.0 * i, 0.0, 10.0);
    EXPECT_EQ(r_.northFitSize, 5.0);
    for (int k = 0; k < 13; ++k) {
        Step(112.0 + k, 0.0, 10.0 * (12 + k), 0.0, 10.0);
        EXPECT_EQ(r_.northFitSize, expect[k]) << k;
        EXPECT_EQ(r_.eastFitSize, expect[k]) << k;
    }
    // A poor quality uses 7 points and leaves the stored sizes alone.
    Step(125.0, 0.0, 250.0, 0.0, 10.0, 0.0, 1.5);
    EXPECT_EQ(r_.northFitSize, 11.0);
}

TEST_F(Drive, StandingVehicleFreezesThenReleasesNearItsStandstill)
{
    t_->platformType = 2;
    t_->platformTypeCopy = 2;
    int i = 0;
    for (; i < 20; ++i) Step(100.0 + i, 0.0, 10.0 * i, 0.0, 10.0);
    const double stopEast = 10.0 * (i - 1);
    const double frozen[3] = {origin_[0], origin_[1], origin_[2]};
    // Standing for 10 epochs, the measurements wander by a metre.
    for (int k = 0; k < 10; ++k, ++i) {
        EXPECT_EQ(Step(100.0 + i, 0.8 * (k % 2), stopEast + 0.5, 0.0, 0.0, 1.0), 0);
        EXPECT_EQ(origin_[0], frozen[0]);
        EXPECT_EQ(origin_[1], frozen[1]);
    }
    EXPECT_EQ(r_.standstillCountdown, 20);
    EXPECT_EQ(r_.altitudeCountdown, 15);
    // Moving off slowly: the output stays at the standstill point while the
    // smoothed point is within 1.5 m, for at most 19 epochs.
    int heldEpochs = 0;
    for (int k = 0; k < 25; ++k, ++i) {
        Step(100.0 + i, 0.0, stopEast + 0.02 * k, 0.0, 0.02);
        if (origin_[0] == frozen[0] && origin_[1] == frozen[1]) ++heldEpochs;
    }
    EXPECT_EQ(heldEpochs, 19);
    EXPECT_EQ(r_.standstillCountdown, 0);
    EXPECT_EQ(r_.altitudeCountdown, 9);  // 25 - 19 updates at 0.8/0.2 so far
}

TEST_F(Drive, AnEmptyStandstillCountdownNeverHoldsTheOutput)
{
    // A creeping vehicle that never stood: its smoothed point stays within
    // 1.5 m of the track's start point for a long time. The countdown is 0
    // and must stay 0 (a wrapped countdown would freeze the output there).
    t_->platformType = 2;
    double lastNorth = -1.0;
    for (int i = 0; i < 30; ++i) {
        Step(100.0 + i, 0.03 * i, 0.0, 0.03, 0.0);
        EXPECT_EQ(r_.standstillCountdown, 0) << i;
        double n = 0.0, e = 0.0;
        Offsets(origin_, &n, &e);
        if (i > 14) {
            EXPECT_GT(n, lastNorth) << i;
        }
        lastNorth = n;
    }
}

TEST_F(Drive, SharpTurnsSetTheDirectionChangeCounter)
{
    // East at 10 m/s with recorded headings, then the velocity swings to 45
    // and on to 135 degrees. The first swing filters to 36 degrees (0.8 of
    // the 45): a spread above 20 degrees, three counts. The second filters
    // to about 77 degrees against the recorded 0: above 50, the counter is 6.
    const double d45 = std::numbers::pi / 4;
    for (int i = 0; i < 15; ++i) Step(100.0 + i, 0.0, 10.0 * i, 0.0, 10.0);
    EXPECT_EQ(r_.directionChangeCounter, 0);
    Step(115.0, 7.0, 147.0, 10.0 * std::sin(d45), 10.0 * std::cos(d45));
    EXPECT_EQ(r_.directionChangeCounter, 3);
    EXPECT_EQ(r_.holdFlag, 0.0);
    Step(116.0, 14.0, 140.0, 10.0 * std::sin(3 * d45), 10.0 * std::cos(3 * d45));
    EXPECT_EQ(r_.directionChangeCounter, 6);
    // While the recorded headings still differ by more than 50 degrees it is 6 again.
    Step(117.0, 21.0, 133.0, 10.0 * std::sin(3 * d45), 10.0 * std::cos(3 * d45));
    EXPECT_EQ(r_.directionChangeCounter, 6);
}

TEST_F(Drive, SlowingDownStartsADirectionHold)
{
    t_->platformType = 0;
    int i = 0;
    for (; i < 15; ++i) Step(100.0 + i, 0.0, 10.0 * i, 0.0, 10.0);
    const double heading = r_.driveHeading;
    // Below 2 m/s after faster epochs: the hold starts and the heading stays.
    Step(100.0 + i, 0.0, 10.0 * (i - 1) + 1.5, 0.3, 1.5);
    EXPECT_EQ(r_.holdFlag, 1.0);
    EXPECT_EQ(hold_, 1.0);
    EXPECT_EQ(r_.holdCredit, 8.0);
    EXPECT_NEAR(r_.driveHeading, heading, 1e-12);
    ++i;
    // Creeping sideways does not turn the held direction.
    Step(100.0 + i, 0.5, 10.0 * (i - 2) + 2.0, 1.0, 0.1);
    EXPECT_EQ(r_.holdFlag, 1.0);
    EXPECT_NEAR(r_.driveHeading, heading, 1e-12);
}

TEST_F(Drive, PoorVelocityTakesTheDirectionFromTheTrackFit)
{
    // The filter's velocity is trusted little (quality 1.5) and points east;
    // the positions go north-east at 10 m/s. From 13 points the heading
    // follows the straight-line fits of the track (25 degrees per epoch at
    // most, a third of the way), and the speed is mostly the fit's.
    const double v = 10.0, h = std::numbers::pi / 4;
    for (int i = 0; i < 40; ++i) Step(100.0 + i, v * std::sin(h) * i, v * std::cos(h) * i, 0.0, v, 0.0, 1.5);
    EXPECT_NEAR(r_.driveHeading, h, 1e-3);
    EXPECT_NEAR(r_.outputSpeed, v, 1e-3);
    // Standing: the heading stays where it was.
    const double before = r_.driveHeading;
    Step(140.0, v * std::sin(h) * 39, v * std::cos(h) * 39, 0.0, 0.0, 1.0, 1.5);
    EXPECT_EQ(r_.driveHeading, before);
}

}  // namespace

TEST_F(Drive, ATrackShiftedWithTheReleasedPositionTakesTheJumpForNoMotion)
{
    for (bool shift : {true, false}) {
        SCOPED_TRACE(shift);
        SetUp();
        r_ = {};
        epoch_ = 0;
        for (int i = 0; i < 20; ++i) Step(100.0 + i, 0.0, 0.0, 0.0, 0.0, 2.0);
        const double heading = r_.driveHeading;
        // The fused position jumps 0.6 m south, 1.2 m east and 0.3 m up and stays.
        double from[3], to[3];
        Ecef(0.0, 0.0, 0.0, from);
        Ecef(-0.6, 1.2, 0.3, to);
        if (shift) {
            ASSERT_EQ(ShiftDriveTrack(&r_, from, to), 0);
        }
        double first = 0.0;
        for (int i = 20; i < 30; ++i) {
            Step(100.0 + i, -0.6, 1.2, 0.0, 0.0, 2.0, 0.3, 0.3);
            double n = 0.0, e = 0.0;
            Offsets(origin_, &n, &e);
            const double off = std::hypot(n + 0.6, e - 1.2, origin_[2] - kAlt0 - 0.3);
            if (i == 20) first = off;
            if (shift) {
                EXPECT_LT(off, 0.01) << i;
            }
        }
        if (shift) {
            EXPECT_EQ(r_.driveHeading, heading);
        } else {
            EXPECT_GT(first, 0.3);  // the fits took the jump for motion, or lag it
        }
    }
    EXPECT_EQ(ShiftDriveTrack(nullptr, nullptr, nullptr), -1);
}
