/*
 * Exercises the range ambiguity and clock bias step and the filling of the entries on small
 * hand-made contexts. The bias tests set satellite positions and measurements directly, so no
 * prediction runs, and compare with offsets put in beforehand or worked out independently. The
 * filling test spoils one condition per satellite, then repairs one satellite and runs again on
 * the same context, which also shows that a second call starts its count afresh.
 */
#include "engine/navigation/first_fix_states.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

constexpr double kSpan600 = 299792.458 * 600.0;  // m

// A trial point and three satellites about 20000 km away.
struct Geometry {
    // The first satellite lies on the same axis, so its distance is exactly 20000000 m.
    double p[3] = {6378137.0, 0.0, 0.0};
    double sats[3][3] = {
        {26378137.0, 0.0, 0.0}, {20000000.0, 15000000.0, 5000000.0}, {21000000.0, -9000000.0, 12000000.0}};
};

double Dist(const double* a, const double* b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

TEST(FirstFixStates, CommonClockBiasAndPseudoRangesOverSixHundredMilliseconds)
{
    const Geometry g;
    FirstFixContext ctx = {};
    ctx.count = 3;
    const double offsets[3] = {10.0, 20.0, 30.0};
    for (int i = 0; i < 3; ++i) {
        FirstFixSatEntry& e = ctx.entries[i];
        std::memcpy(e.position, g.sats[i], sizeof e.position);
        // Gives -10, 0 and 10 microseconds, shifting the ranges by about +2998, 0 and -2998 m. A
        // wrong sign in the code would swamp offsets of 10 to 30 m.
        e.clockCorrection = 1e-5 * (i - 1);
        const double rho = Dist(g.sats[i], g.p) - e.clockCorrection * 299792458.0;
        e.noAmbigRange = std::fmod(rho + offsets[i], kSpan600);
    }
    UpdateClockBias_and_PseudoRange(&ctx, 0, g.p, 600);
    // Mean of three small phases: the bias is their mean to well under a millimetre.
    EXPECT_NEAR(ctx.clockBias, 20.0, 1e-3);
    for (int i = 0; i < 3; ++i) {
        const FirstFixSatEntry& e = ctx.entries[i];
        EXPECT_NEAR(e.geometricRange, Dist(g.sats[i], g.p) - e.clockCorrection * 299792458.0, 1e-6);
        // With the common 20 m taken out, -10, 0 and 10 m remain.
        EXPECT_NEAR(e.pseudoRange - e.geometricRange, offsets[i] - 20.0, 1e-3);
        EXPECT_LE(std::fabs(e.pseudoRange - e.geometricRange), kSpan600 / 2.0);
    }
}

TEST(FirstFixStates, OneMillisecondPeriodUsesTheCodePhase)
{
    const Geometry g;
    FirstFixContext ctx = {};
    ctx.count = 1;
    std::memcpy(ctx.entries[0].position, g.sats[0], sizeof g.sats[0]);
    ctx.entries[0].codePhase = 100.0f;
    UpdateClockBias_and_PseudoRange(&ctx, 0, g.p, 7);  // anything but 20 and 600 means 1 ms
    const double rho = Dist(g.sats[0], g.p);
    // 20000000 m holds 66 whole milliseconds, 19786302.228 m. Adding 100 chips, 29305.226 m, gives
    // 19815607.454 m, which is 184392.546 m short of the true range.
    const double whole = std::floor(rho / 299792.458) * 299792.458;
    const double pr = whole + 100.0 * 293.0522561094819;
    // Ten added periods keep the argument positive, as fmod takes the sign of its dividend. Here
    // the phase becomes 115399.912 m, below half a period, so it is the bias as it stands.
    const double phase = std::fmod(pr - rho + 10 * 299792.458, 299792.458);
    double bias = phase > 299792.458 / 2.0 ? phase - 299792.458 : phase;
    EXPECT_NEAR(ctx.clockBias, bias, 1e-3);
    // Taking off the bias leaves the pseudo-range a full period too short, so this also covers the
    // final shift by one span.
    EXPECT_NEAR(ctx.entries[0].pseudoRange, rho, 1e-3);  // one satellite: all of it is bias
}

TEST(FirstFixStates, PhasesThatCancelGiveNoBias)
{
    const Geometry g;
    FirstFixContext ctx = {};
    ctx.count = 2;
    for (int i = 0; i < 2; ++i) {
        std::memcpy(ctx.entries[i].position, g.sats[i], sizeof g.sats[i]);
        // Half a period apart: the phase sums are zero.
        ctx.entries[i].noAmbigRange = Dist(g.sats[i], g.p) + i * kSpan600 / 2.0 + kSpan600 / 4.0;
    }
    UpdateClockBias_and_PseudoRange(&ctx, 0, g.p, 600);
    EXPECT_NEAR(ctx.clockBias, 0.0, 1e-3);
}

// Entry filling: states out of the sanity band, unusable ones, missing
// records and missing clock corrections are dropped.
TEST(FirstFixStates, EntryFillingDropsUnusableSatellites)
{
    RawResults meas = {};
    InitialFixMeasurementBlock block = {};
    VlSatPosVel states[33] = {};
    double ranges[33] = {};
    const uint8_t prns[] = {2, 5, 8, 11, 14, 17};
    for (int i = 0; i < 6; ++i) {
        meas.measurements[meas.count].prn = prns[i];
        meas.measurements[meas.count].snr = 40.0f + i;
        meas.measurements[meas.count].doppler = 100.0f * i;
        ++meas.count;
        VlSatPosVel& s = states[prns[i]];
        s.position[0] = 2e7;
        s.position[1] = 1e6 * i;
        s.velocity[2] = 3000.0;
        s.usable = 1;
        s.clockCorrection = 1e-4;
        // The gap makes the two orders differ: PRN 14 is measurement 4 but record 3.
        if (i != 3) {  // PRN 11 has no prepared record
            InitialFixFrameRecord& r = block.records[block.prepared++];
            r.prn = prns[i];
            r.inUse = 1;
            ranges[block.prepared - 1] = 1e5 * (i + 1);
        }
    }
    states[5] = VlSatPosVel{};  // never predicted
    // Usable is set so that the zero component sum alone has to reject this state.
    states[5].usable = 1;
    states[14].usable = 0;                 // unusable
    states[17].clockCorrection = 10000.0;  // no correction
    FirstFixContext ctx = {};
    // PRN 2 and PRN 8 survive, one too few, yet both entries are written and checked below.
    ASSERT_EQ(Calculate_SV_clock_dt_Update_DB_3Sats(&ctx, nullptr, states, ranges, &meas, &block), -2600);
    ASSERT_EQ(ctx.count, 2);
    EXPECT_EQ(ctx.entries[0].prn, 2);
    EXPECT_EQ(ctx.entries[1].prn, 8);
    EXPECT_EQ(ctx.entries[1].noAmbigRange, ranges[2]);  // the record's own range
    EXPECT_EQ(ctx.entries[1].doppler, 200.0f);
    EXPECT_EQ(ctx.entries[1].velocity[2], 3000.0);
    // PRN 14 brings the count to exactly three, the smallest that succeeds.
    states[14].usable = 1;
    ASSERT_EQ(Calculate_SV_clock_dt_Update_DB_3Sats(&ctx, nullptr, states, ranges, &meas, &block), 0);
    EXPECT_EQ(ctx.count, 3);
    EXPECT_EQ(ctx.entries[2].prn, 14);
}

TEST(FirstFixStates, RangeIsTheEuclideanDistance)
{
    const double a[3] = {1.0, 2.0, 3.0};
    const double b[3] = {4.0, 6.0, 15.0};
    // The differences are 3, 4 and 12, and 9 + 16 + 144 = 169.
    EXPECT_DOUBLE_EQ(CalcRange(a, b), 13.0);
}

}  // namespace
