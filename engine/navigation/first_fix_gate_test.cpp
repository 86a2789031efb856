/*
 * Tests the first-fix gate, the quality parameters and the DOPs against values that can be worked
 * out by hand. The gate tests write quality slot 0 directly, so each limit is tried without a
 * solved position. The DOP tests use DopSky, which keeps measurements, prepared records and
 * satellite states in step for a receiver on the equator. DOP outputs start at 100, so a value
 * that was never written can be recognised.
 */
#include "engine/navigation/first_fix_gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

struct GateCase {
    int16_t sats;
    uint32_t listMode;
    double mean;    // m/s
    double spread;  // m/s
    double distance;
    double rangeSpread;
    int32_t rc;
};

// In each refused row a single quantity is out of bounds, so a failure points at one limit. The
// pairs around a limit, such as 155000 and 155001 m, fix which side the boundary belongs to.
TEST(FirstFixGate, RejectsOnEachLimit)
{
    const GateCase cases[] = {
        {4, 0, 100.0, 10.0, 0.0, 4000.0, -2603},  // at most 4 satellites: 3000 m
        {5, 0, 100.0, 10.0, 0.0, 4000.0, 0},      // 5 and no list mode: 5000 m
        {5, 1, 100.0, 10.0, 0.0, 4000.0, -2603},  // list mode: 1000 m
        {5, 1, 100.0, 10.0, 0.0, 999.0, 0},
        {3, 0, 100.0, 10.0, 155001.0, 10.0, -2603},
        {3, 0, 100.0, 10.0, 155000.0, 10.0, 0},
        {3, 0, 100.0, 80.5, 0.0, 10.0, -2603},
        {3, 0, 4000.5, 10.0, 0.0, 10.0, -2603},
        {3, 0, -5000.0, 10.0, 0.0, 10.0, -2603},  // a drift of either sign is bounded
        {3, 0, -3000.0, 10.0, 0.0, 10.0, 0},
        {6, 0, 0.0, 0.0, 0.0, NAN, -2603},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sats << " " << c.listMode << " " << c.mean << " " << c.rangeSpread);
        FirstFixContext ctx = {};
        ctx.count = c.sats;
        FirstFixQualitySlot& q = ctx.quality[0];
        q.meanVelocity = c.mean;
        q.velocitySpread = c.spread;
        q.distance = c.distance;
        q.rangeSpread = c.rangeSpread;
        q.position[0] = 1.0;
        q.position[1] = 2.0;
        q.position[2] = 3.0;
        NavFixRecord fix = {};
        fix.satsUsed = c.sats;
        fix.clockBias = 299792458.0;
        // A status that is neither verdict, so both outcomes have to write it.
        fix.status = 9;
        EXPECT_EQ(ReportInitialPosNavResult(&ctx, &fix, 0, c.listMode), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(fix.status, NAV_FIX_STATUS_VALID);
            EXPECT_EQ(q.valid, 1);
            EXPECT_NEAR(fix.clockBias, 0.98, 1e-9);  // one second of range less the 20 ms
            // The drift is the mean velocity in Hz at L1: 100 m/s becomes about 525.5 Hz.
            EXPECT_NEAR(fix.clockDrift, c.mean * 1.57542e9 / 299792458.0, 0.1);
            EXPECT_EQ(fix.reserved, c.rangeSpread);
            EXPECT_EQ(fix.ecefY, 2.0);
        } else {
            EXPECT_EQ(fix.status, NAV_FIX_STATUS_NO_FIX);
            EXPECT_EQ(q.valid, 0);
            EXPECT_EQ(fix.clockBias, 0.0);
        }
    }
}

TEST(FirstFixGate, ForcedInvalidPassIsReported)
{
    FirstFixContext ctx = {};
    ctx.count = 4;
    NavFixRecord fix = {};
    fix.satsUsed = 4;
    // The zeroed quality slot passes every limit, so the -6 can come only from the forced flag and
    // not from a refusal.
    EXPECT_EQ(ReportInitialPosNavResult(&ctx, &fix, 1, 0), -6);
}

TEST(FirstFixGate, QualityParametersOfAStaticReceiver)
{
    // Two satellites whose Dopplers both say the receiver stands still
    // with a 300 m/s clock drift term.
    FirstFixContext ctx = {};
    ctx.count = 2;
    const double p[3] = {6378137.0, 0.0, 0.0};
    const double lambda = 299792458.0 / 1.57542e9;
    // Both satellites are 20000 km away, one along x and one along y, so the line of sight picks
    // out a single velocity component: -100 m/s for the first and 800 m/s for the second. The
    // other components are perpendicular and must have no effect.
    const double sats[2][3] = {{26378137.0, 0.0, 0.0}, {6378137.0, 20000000.0, 0.0}};
    const double vels[2][3] = {{-100.0, 3000.0, 0.0}, {0.0, 800.0, 2500.0}};
    const double rangeRate[2] = {-100.0, 800.0};  // along the lines of sight
    for (int i = 0; i < 2; ++i) {
        FirstFixSatEntry& e = ctx.entries[i];
        std::memcpy(e.position, sats[i], sizeof sats[i]);
        std::memcpy(e.velocity, vels[i], sizeof vels[i]);
        // Solves the implied-velocity formula backwards for the Doppler, so that the two
        // satellites yield 301 and 299 m/s.
        e.doppler = static_cast<float>((300.0 + (i == 0 ? 1.0 : -1.0) - rangeRate[i]) / lambda);
    }
    // The reference is offset by 3000 m and 4000 m on two axes, which makes the distance 5000 m.
    ASSERT_EQ(CalcParametersForPositionQuality(&ctx, 0, p[0], p[1], p[2], p[0], p[1] + 3000.0, p[2] + 4000.0, 12.5, 0),
              0);
    const FirstFixQualitySlot& q = ctx.quality[0];
    EXPECT_NEAR(q.meanVelocity, 300.0, 1e-3);
    // Dividing by n gives 1.0; dividing by n - 1 would give about 1.41.
    EXPECT_NEAR(q.velocitySpread, 1.0, 1e-3);  // population spread of 301 and 299
    EXPECT_NEAR(q.distance, 5000.0, 1e-9);
    EXPECT_EQ(q.rangeSpread, 12.5);
    EXPECT_EQ(q.satCount, 2);
    EXPECT_NEAR(q.height, 0.0, 1e-3);
    EXPECT_NEAR(ctx.entries[0].impliedVelocity, 301.0, 1e-3);
}

// A receiver on the equator at longitude 0 (up = x, east = y, north = z),
// satellites at zenith and at one elevation on four azimuths.
struct DopSky {
    RawResults meas = {};
    InitialFixMeasurementBlock block = {};
    VlSatPosVel states[33] = {};
    FirstFixContext ctx = {};
    double point[3] = {6378137.0, 0.0, 0.0};

    // The stored elevation is independent of the one used for the position, so a test can push a
    // satellite below the mask without changing the geometry.
    void Add(uint8_t prn, double elDeg, double azDeg, double stateElevation)
    {
        const double el = elDeg * 3.141592653589793 / 180.0;
        const double az = azDeg * 3.141592653589793 / 180.0;
        VlSatPosVel& s = states[prn];
        s.position[0] = point[0] + 2e7 * std::sin(el);
        s.position[1] = 2e7 * std::cos(el) * std::sin(az);
        s.position[2] = 2e7 * std::cos(el) * std::cos(az);
        s.elevation = stateElevation;
        s.usable = 1;
        meas.measurements[meas.count].prn = prn;
        ++meas.count;
        block.records[block.prepared].prn = prn;
        block.records[block.prepared].inUse = 1;
        ++block.prepared;
    }
};

TEST(FirstFixGate, DopsOfAKnownGeometry)
{
    const double e = 30.0 * 3.141592653589793 / 180.0;
    DopSky sky;
    sky.Add(1, 90.0, 0.0, 1.5);
    // Azimuths 0, 90, 180 and 270 degrees cancel the cross terms between the horizontal axes and
    // the rest, which is what allows the closed formulas below.
    for (int k = 0; k < 4; ++k) sky.Add(static_cast<uint8_t>(2 + k), 30.0, 90.0 * k, 0.5);
    sky.Add(9, 30.0, 45.0, -0.2);  // below the mask: no row, no mask bit
    double pdop[2] = {100, 100}, hdop[2] = {100, 100}, vdop[2] = {100, 100};
    uint32_t used = 0, mask = 0;
    ASSERT_EQ(CalcInitialFix_HDOP(&sky.ctx, &sky.meas, &sky.block, sky.states, 5, sky.point, pdop, hdop, vdop, 0, 0.1,
                                  &used, &mask, 0),
              0);
    EXPECT_EQ(used, 5u);
    EXPECT_EQ(mask, 0x1Fu);
    // East and north decouple: each has 2 cos^2 e of information.
    const double c2 = std::cos(e) * std::cos(e);
    // With e at 30 degrees, cos^2 e is 0.75. Each horizontal axis has variance 1 / 1.5, together
    // 1.333, so the HDOP is about 1.155.
    EXPECT_NEAR(hdop[0], std::sqrt(1.0 / c2), 1e-9);
    // Up and clock: rows (-1, 1) once and (-sin e, 1) four times.
    const double s = std::sin(e);
    // The numbers are suu = 2, suc = -3 and scc = 5, so the up variance is 5 / (10 - 9) = 5 and
    // the VDOP about 2.236. One more unit of up information lowers the variance to 5 / (15 - 9) =
    // 0.833.
    const double suu = 1 + 4 * s * s, suc = -(1 + 4 * s), scc = 5;
    const double vv = scc / (suu * scc - suc * suc);
    EXPECT_NEAR(vdop[0], std::sqrt(vv), 1e-9);
    EXPECT_NEAR(pdop[0], std::sqrt(1.0 / c2 + vv), 1e-9);
    // With the height row (0, 0, 1, 0) added to the up information.
    const double vh = scc / ((suu + 1) * scc - suc * suc);
    EXPECT_NEAR(vdop[1], std::sqrt(vh), 1e-9);
    EXPECT_NEAR(hdop[1], hdop[0], 1e-9);
    // Null pointers show that the matrices were released before the return.
    for (VlRowMatrix m : sky.ctx.matrices) EXPECT_EQ(m, nullptr);
}

TEST(FirstFixGate, ThreeSatellitesTakeTheHeightRowInBothPlaces)
{
    DopSky sky;
    sky.Add(1, 90.0, 0.0, 1.5);
    sky.Add(2, 30.0, 0.0, 0.5);
    sky.Add(3, 30.0, 120.0, 0.5);
    double pdop[2] = {100, 100}, hdop[2] = {100, 100}, vdop[2] = {100, 100};
    uint32_t used = 0, mask = 0;
    ASSERT_EQ(CalcInitialFix_HDOP(&sky.ctx, &sky.meas, &sky.block, sky.states, 3, sky.point, pdop, hdop, vdop, 0, 0.1,
                                  &used, &mask, 0),
              0);
    EXPECT_EQ(used, 3u);
    EXPECT_LT(pdop[0], 100.0);
    // Exact equality is intended: both indices are filled from one solution.
    EXPECT_EQ(pdop[0], pdop[1]);
    EXPECT_EQ(hdop[0], hdop[1]);
    EXPECT_EQ(vdop[0], vdop[1]);
    // Fewer than three satellites: nothing computed.
    double untouched[2] = {100, 100};
    // The sky still holds three satellites; the count argument alone causes the refusal, before
    // any output is written.
    EXPECT_EQ(CalcInitialFix_HDOP(&sky.ctx, &sky.meas, &sky.block, sky.states, 2, sky.point, untouched, untouched,
                                  untouched, 0, 0.1, &used, &mask, 0),
              -6);
    EXPECT_EQ(untouched[0], 100.0);
}

TEST(FirstFixGate, NegativeStatesResultSkipsTheElevationTest)
{
    DopSky sky;
    // The stored elevation of -1.0 would fail the 0.1 mask, so four rows prove that the test was
    // skipped. All four satellites share one true elevation, which makes the up and clock columns
    // proportional, so the DOPs without the height row mean nothing here and are not checked.
    for (int k = 0; k < 4; ++k) sky.Add(static_cast<uint8_t>(1 + k), 40.0, 90.0 * k, -1.0);
    double pdop[2] = {100, 100}, hdop[2] = {100, 100}, vdop[2] = {100, 100};
    // The mask starts at 7 so that the expected zero shows it was written.
    uint32_t used = 0, mask = 7;
    ASSERT_EQ(CalcInitialFix_HDOP(&sky.ctx, &sky.meas, &sky.block, sky.states, 4, sky.point, pdop, hdop, vdop, 0, 0.1,
                                  &used, &mask, -6),
              0);
    EXPECT_EQ(used, 4u);
    EXPECT_EQ(mask, 0u);
}

}  // namespace
