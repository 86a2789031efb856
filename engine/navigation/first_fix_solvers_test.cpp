/*
 * Checks the spread, the measurement removal and the iterated position solve on synthetic data
 * whose answer is known in advance. Solve puts a receiver on the WGS-84 ellipsoid, places
 * satellites around it and derives ranges that share one clock bias. Run then starts the solver at
 * a chosen offset from that point, and Error tells how far the result still lies from it. The
 * failure cases look at what the solver leaves in the fix, the failure bits and the matrix slots.
 */
#include "engine/navigation/first_fix_solvers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

TEST(FirstFixSolvers, SampleStandardDeviation)
{
    const double one[] = {5.0};
    const double two[] = {1.0, 3.0};
    const double eight[] = {2, 4, 4, 4, 5, 5, 7, 9};
    EXPECT_EQ(STD_Double(one, 1), 0.0);
    // The count decides, not the array: with n = 0 the two values are not used.
    EXPECT_EQ(STD_Double(two, 0), 0.0);
    EXPECT_DOUBLE_EQ(STD_Double(two, 2), std::sqrt(2.0));
    // The mean is 5 and the squared deviations 9, 1, 1, 1, 0, 0, 4 and 16 add up to 32, which n -
    // 1 = 7 divides.
    EXPECT_DOUBLE_EQ(STD_Double(eight, 8), std::sqrt(32.0 / 7.0));
}

TEST(FirstFixSolvers, DummyMeasurementsAreReplacedByTheLast)
{
    RawResults meas = {};
    const struct {
        uint8_t prn;
        float snr;
    } in[] = {{1, 30.0f}, {2, 0.5f}, {3, 40.0f}, {4, 35.0f}, {5, 1.0f}};
    for (const auto& e : in) {
        meas.measurements[meas.count].prn = e.prn;
        meas.measurements[meas.count].snr = e.snr;
        // The code phase is tied to the PRN, so the checks below can tell a move of the whole
        // record from a move of the PRN alone.
        meas.measurements[meas.count].codePhase = e.prn * 10.0f;
        ++meas.count;
    }
    // PRN 2 is too weak, PRN 4 outside the mask: 5 moves over 2, then 3 over 4.
    EXPECT_EQ(DeleteDummySVs(&meas, 0xFFFFFFFFu & ~(1u << 3)), 0);
    ASSERT_EQ(meas.count, 3);
    EXPECT_EQ(meas.measurements[0].prn, 1);
    EXPECT_EQ(meas.measurements[1].prn, 5);
    EXPECT_EQ(meas.measurements[1].codePhase, 50.0f);
    EXPECT_EQ(meas.measurements[2].prn, 3);
    EXPECT_EQ(DeleteDummySVs(&meas, 0), 0);
    EXPECT_EQ(meas.count, 0);
}

// A receiver on the ellipsoid and static satellites in given directions
// (elevation, azimuth in degrees), 20000 km away.
struct Solve {
    // Indexed directly by PRN, hence 33 slots with slot 0 unused; ranges below follows the block's
    // record order instead.
    VlSatPosVel states[33] = {};
    RawResults meas = {};
    InitialFixMeasurementBlock block = {};
    double ranges[33] = {};
    double truth[3];
    FirstFixContext ctx = {};
    NavFixRecord fix = {};
    uint32_t failure = 0;
    int16_t count = 0;

    Solve(double latDeg, double lonDeg, const std::vector<std::pair<double, double>>& dirs, double biasM)
    {
        const double e2 = 0.00669437999014;
        const double lat = latDeg * std::numbers::pi / 180.0;
        const double lon = lonDeg * std::numbers::pi / 180.0;
        // Radius of curvature in the prime vertical. The point gets no height term, so the
        // solver's ellipsoid row agrees exactly with the true position.
        const double n = 6378137.0 / std::sqrt(1.0 - e2 * std::sin(lat) * std::sin(lat));
        truth[0] = n * std::cos(lat) * std::cos(lon);
        truth[1] = n * std::cos(lat) * std::sin(lon);
        truth[2] = n * (1.0 - e2) * std::sin(lat);
        const double east[3] = {-std::sin(lon), std::cos(lon), 0.0};
        const double north[3] = {-std::sin(lat) * std::cos(lon), -std::sin(lat) * std::sin(lon), std::cos(lat)};
        const double up[3] = {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
        uint8_t prn = 1;
        for (const auto& d : dirs) {
            const double el = d.first * std::numbers::pi / 180.0;
            const double az = d.second * std::numbers::pi / 180.0;
            VlSatPosVel& s = states[prn];
            double r2 = 0.0;
            for (int k = 0; k < 3; ++k) {
                // Unit vector towards the satellite: azimuth runs from north through east,
                // elevation lifts it towards up.
                const double u = std::cos(el) * std::sin(az) * east[k] + std::cos(el) * std::cos(az) * north[k] +
                                 std::sin(el) * up[k];
                s.position[k] = truth[k] + 2e7 * u;
                // The distance is summed from the stored coordinates rather than taken as 2e7, so
                // that range and position agree to rounding.
                r2 += (s.position[k] - truth[k]) * (s.position[k] - truth[k]);
            }
            s.usable = 1;
            meas.measurements[meas.count].prn = prn;
            meas.measurements[meas.count].snr = 40.0f;
            ++meas.count;
            block.records[block.prepared].prn = prn;
            block.records[block.prepared].inUse = 1;
            // The same bias goes into all ranges, so the solver has to return it as the clock bias
            // and keep it out of the position.
            ranges[block.prepared] = std::sqrt(r2) + biasM;
            ++block.prepared;
            ++prn;
        }
    }

    int32_t Run(double startOffset)
    {
        // The offset acts on all three axes, so 30000 starts about 51962 m from the truth (30000
        // times the square root of 3).
        fix.ecefX = truth[0] + startOffset;
        fix.ecefY = truth[1] - startOffset;
        fix.ecefZ = truth[2] + startOffset;
        const AgpsTime t = {2190, 1000, 5};
        return NAVFirstFix_by_Velcoity_and_Range_4_Autonomus_3Sats(&ctx, nullptr, states, &meas, &t, &fix, &failure,
                                                                   ranges, &block, &count);
    }
    double Error() const
    {
        const double d[3] = {fix.ecefX - truth[0], fix.ecefY - truth[1], fix.ecefZ - truth[2]};
        return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    }
};

TEST(FirstFixSolvers, RangesAndTheEllipsoidGiveThePosition)
{
    const struct {
        double lat, lon;
        std::vector<std::pair<double, double>> dirs;
    } cases[] = {
        {45.0, 10.0, {{70, 0}, {30, 120}, {30, 240}}},
        {-20.0, 150.0, {{60, 30}, {25, 100}, {35, 200}, {20, 300}}},
        {65.0, -40.0, {{80, 0}, {40, 50}, {30, 130}, {45, 190}, {20, 260}, {15, 330}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lat);
        Solve s(c.lat, c.lon, c.dirs, 12345.0);
        ASSERT_EQ(s.Run(30000.0), 0);
        EXPECT_EQ(s.count, static_cast<int16_t>(c.dirs.size()));
        EXPECT_EQ(s.fix.satsUsed, static_cast<int16_t>(c.dirs.size()));
        // Matches kFfSolveStop: the iteration ends once a squared correction is below 100 m^2,
        // that is 10 m.
        EXPECT_LT(s.Error(), 10.0);
        EXPECT_NEAR(s.fix.clockBias, 12345.0, 10.0);
        EXPECT_EQ(s.fix.time.seconds, 1000u);
        EXPECT_EQ(s.fix.usedPrns[0], 1);
        EXPECT_EQ(s.failure, 0u);
        for (VlRowMatrix m : s.ctx.matrices) EXPECT_EQ(m, nullptr);
    }
}

TEST(FirstFixSolvers, SatellitesInOneDirectionFailTheGeometry)
{
    // All four satellites lie within 0.2 degrees of the zenith, so the horizontal parts of their
    // unit vectors stay below 0.0035 and the rows are nearly equal. Starting at the truth leaves
    // the geometry as the reason to fail.
    Solve s(30.0, 30.0, {{89.9, 0}, {89.8, 90}, {89.9, 180}, {89.8, 270}}, 0.0);
    EXPECT_EQ(s.Run(0.0), -6);
    EXPECT_EQ(s.failure, 1u);
    for (VlRowMatrix m : s.ctx.matrices) EXPECT_EQ(m, nullptr);
}

TEST(FirstFixSolvers, FewerThanThreeUsableSatellitesMarkThePosition)
{
    Solve s(30.0, 30.0, {{60, 0}, {60, 120}, {60, 240}}, 0.0);
    // Two usable satellites remain, one below the minimum even with the ellipsoid row.
    s.states[2].usable = 0;
    EXPECT_EQ(s.Run(0.0), -2600);
    // The start point was the true position, so -1 shows that the solver overwrites the fix on
    // this failure.
    EXPECT_EQ(s.fix.ecefX, -1.0);
    EXPECT_EQ(s.fix.ecefZ, -1.0);
}

}  // namespace
