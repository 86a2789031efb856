/*
 * End-to-end tests of the autonomous first fix, followed by direct checks of its lookup tables and
 * grid cost functions. A scenario places a receiver with Truth, picks satellites with Visible,
 * turns simulated ranges and Dopplers into a handover with Build, and compares the outcome of Run
 * with the known receiver. The solver edits the measurements it is given, so scenarios that change
 * the input start from a handover of their own. The table and grid tests need no sky: they use
 * closed formulas and an empty context.
 */
#include "engine/navigation/first_fix_autonomous.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "engine/navigation/testing/first_fix_handover.h"
#include "engine/navigation/testing/first_fix_sky.h"

namespace {

using ffsky::kC;

using ffhand::Handover;
using ffhand::Outcome;

// Splits the time into whole seconds and rounded nanoseconds, so 100.25 becomes 100 s and
// 250000000 ns. The unsigned cast truncates, so the argument must not be negative.
AgpsTime At(double seconds)
{
    const uint32_t s = static_cast<uint32_t>(seconds);
    return AgpsTime{ffsky::kWeek, s, static_cast<uint32_t>(std::llround((seconds - s) * 1e9))};
}

class FirstFixAutonomous : public ffsky::Sky {
protected:
    static constexpr double kTRef = ffsky::kToe + 60.0;

    // Three sync frames 0.1 s apart ending at kTRef, for each PRN.
    void Build(const std::vector<uint8_t>& prns, const ffsky::Receiver& rx, Handover* h)
    {
        // The lambdas hold rx by reference, so the view must not outlive this call.
        const ffhand::SkyView view = {
            [&](uint8_t prn, double t) { return PseudoRange(prn, rx, t); },
            [&](uint8_t prn, double t) { return Doppler(prn, rx, t); },
            [](double t) { return At(t); },
        };
        ffhand::Build(prns, view, kTRef, h);
    }

    Outcome Run(Handover* h, uint32_t padBytes)
    {
        return ffhand::Run(h, &info_, padBytes, 5.0 * std::numbers::pi / 180.0);
    }

    // A receiver at height zero, because a three-satellite fix takes its height from the
    // ellipsoid. The bias of 123.456 microseconds is about 37 km of range and the drift about 150
    // m/s of implied velocity, well inside the gate's 4000 m/s.
    ffsky::Receiver Truth(double latDeg, double lonDeg)
    {
        ffsky::Receiver rx = {};
        ffsky::GeodeticToEcef(latDeg, lonDeg, 0.0, rx.ecef);
        rx.clockBias = 1.23456e-4;
        rx.drift = 0.5e-6;
        rx.t0 = kTRef;
        return rx;
    }
};

struct FixCase {
    double lat, lon;
    std::vector<size_t> pick;  // indices into the visible PRNs, highest first
    double maxError;           // m
};

// Errors come from the satellite states, which the first fix predicts from
// the Earth's centre (tens of metres), spread over the geometry; with three
// satellites the ellipsoid row carries the height.
TEST_F(FirstFixAutonomous, FixesOnTheEllipsoidFromThreeFourAndSixSatellites)
{
    // The three-satellite cases skip index 2 on purpose: at the first place the three highest
    // satellites lead to the mirror solution, which has its own test below. The error bound
    // tightens as satellites are added, from 1000 m with three to 100 m with six.
    const FixCase cases[] = {
        {40.015, -105.27, {0, 1, 3}, 1000.0},
        {40.015, -105.27, {0, 1, 2, 3}, 500.0},
        {40.015, -105.27, {0, 1, 2, 3, 4, 5}, 100.0},
        {-33.9, 18.4, {0, 1, 3}, 1000.0},
        {-33.9, 18.4, {0, 1, 2, 3, 4, 5}, 100.0},
        {88.0, 30.0, {0, 1, 2, 3, 4, 5}, 100.0},  // best cell in the northern row
    };
    for (const FixCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lat << " " << c.lon << " " << c.pick.size());
        const ffsky::Receiver rx = Truth(c.lat, c.lon);
        const std::vector<uint8_t> visible = Visible(rx.ecef, kTRef, 15.0 * std::numbers::pi / 180.0);
        std::vector<uint8_t> prns;
        for (size_t i : c.pick) {
            // A sky with too few visible satellites must stop the test here, before the index is
            // used.
            ASSERT_LT(i, visible.size());
            prns.push_back(visible[i]);
        }
        Handover h;
        Build(prns, rx, &h);
        const Outcome o = Run(&h, NavFirstFixAutonomous_MemSize());
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.fix.status, NAV_FIX_STATUS_VALID);
        EXPECT_EQ(o.fix.satsUsed, static_cast<int16_t>(prns.size()));
        EXPECT_EQ(o.failureBits, 0u);
        EXPECT_EQ(o.failureMask, 0u);
        const double p[3] = {o.fix.ecefX, o.fix.ecefY, o.fix.ecefZ};
        EXPECT_LT(ffsky::Distance(p, rx.ecef), c.maxError);
        // Published clock bias: the receiver's, less the 20-ms convention.
        EXPECT_NEAR(o.fix.clockBias, rx.clockBias - 0.02, c.maxError / kC * 2.0);
        // Drift in Hz: the receiver's frequency error at L1, sign of the Doppler.
        EXPECT_NEAR(o.fix.clockDrift, -rx.drift * ffsky::kL1, 5.0);
        EXPECT_EQ(o.used, prns.size());
        // Index 1 of the DOPs includes the height row; index 0 includes it only when there are
        // three or fewer satellite rows.
        EXPECT_LT(o.hdop[1], 100.0);
        EXPECT_LT(o.pdop[0], 100.0);
        for (size_t i = 0; i < prns.size(); ++i) EXPECT_EQ(o.fix.usedPrns[i], prns[i]);
    }
}

// Three ranges and the ellipsoid also meet at a mirror point; there the
// Dopplers disagree and the gate refuses the fix instead of reporting it.
TEST_F(FirstFixAutonomous, MirrorSolutionOfThreeSatellitesIsRefused)
{
    const ffsky::Receiver rx = Truth(40.015, -105.27);
    std::vector<uint8_t> prns = Visible(rx.ecef, kTRef, 15.0 * std::numbers::pi / 180.0);
    ASSERT_GE(prns.size(), 3u);
    // Keeps indices 0, 1 and 2, where the passing case at this same place uses 0, 1 and 3.
    prns.resize(3);
    Handover h;
    Build(prns, rx, &h);
    const Outcome o = Run(&h, NavFirstFixAutonomous_MemSize());
    EXPECT_EQ(o.rc, -2603);
    EXPECT_EQ(o.fix.status, NAV_FIX_STATUS_NO_FIX);
    // The gate clears the bias on refusal, so the metres the solver left there cannot be read as
    // seconds.
    EXPECT_EQ(o.fix.clockBias, 0.0);
    // The DOPs are still computed, without the above-mask states of a second pass.
    EXPECT_LT(o.pdop[0], 100.0);
    EXPECT_EQ(o.above, 0u);
}

TEST_F(FirstFixAutonomous, ThreeSatelliteFixStaysOnTheEllipsoid)
{
    // The ellipsoid row takes the radius at the geodetic latitude, so an
    // exactly determined fix at 45 degrees has no height bias (the
    // geocentric latitude would leave about -70 m).
    const ffsky::Receiver rx = Truth(45.0, 10.0);
    std::vector<uint8_t> prns = Visible(rx.ecef, kTRef, 15.0 * std::numbers::pi / 180.0);
    ASSERT_GE(prns.size(), 3u);
    prns.resize(3);
    Handover h;
    Build(prns, rx, &h);
    const Outcome o = Run(&h, NavFirstFixAutonomous_MemSize());
    ASSERT_EQ(o.rc, 0);
    const double p[3] = {o.fix.ecefX, o.fix.ecefY, o.fix.ecefZ};
    // Three ranges and the ellipsoid row determine the four unknowns exactly, with no redundancy
    // to average out a wrong radius. The 10 m bound is therefore tight enough to expose the 70 m
    // bias.
    EXPECT_NEAR(ffsky::EllipsoidHeight(p), 0.0, 10.0);
}

TEST_F(FirstFixAutonomous, StaleMeasurementsAndTooFewSatellitesAreRejected)
{
    const ffsky::Receiver rx = Truth(40.015, -105.27);
    const std::vector<uint8_t> visible = Visible(rx.ecef, kTRef, 15.0 * std::numbers::pi / 180.0);
    ASSERT_GE(visible.size(), 4u);
    // The same choice of satellites as in a passing case, so the rejections below come from the
    // changed input and not from the geometry.
    const std::vector<uint8_t> prns = {visible[0], visible[1], visible[3]};
    for (double offset : {901.0, -901.0}) {
        Handover h;
        Build(prns, rx, &h);
        // Measurement times are indexed by PRN minus one, not by position in the list. Ageing one
        // satellite of three past 900 s, in either direction, leaves two, which is too few.
        h.measTimes[prns[1] - 1] = At(kTRef - offset);
        const Outcome o = Run(&h, NavFirstFixAutonomous_MemSize());
        EXPECT_EQ(o.rc, -6);
        EXPECT_EQ(o.failureBits, kFfFailStates);
        // The stale satellite is dropped by zeroing its signal strength in the caller's own
        // measurements.
        EXPECT_EQ(h.meas.measurements[1].snr, 0.0f);
    }
    {
        // 899 s is still inside the window.
        Handover h;
        Build(prns, rx, &h);
        h.measTimes[prns[1] - 1] = At(kTRef - 899.0);
        EXPECT_EQ(Run(&h, NavFirstFixAutonomous_MemSize()).rc, 0);
    }
    {
        std::vector<uint8_t> two(prns.begin(), prns.begin() + 2);
        Handover h;
        Build(two, rx, &h);
        const Outcome o = Run(&h, NavFirstFixAutonomous_MemSize());
        EXPECT_EQ(o.rc, -6);
        EXPECT_EQ(o.failureBits, kFfFailStates);
    }
    {
        // The satellite mask removes one of three before anything else.
        Handover h;
        Build(prns, rx, &h);
        Outcome o = {};
        // The solver is called directly here to pass a satellite mask with one bit cleared. The
        // pad is made of 64-bit words for alignment, and the extra word covers the remainder of
        // the division by 8.
        std::vector<uint64_t> pad(NavFirstFixAutonomous_MemSize() / 8 + 1);
        o.rc = NavFirstFixAutonomous3Sat(pad.data(), NavFirstFixAutonomous_MemSize(), &info_, h.timeSyncRef,
                                         h.measTimes, &h.meas, &h.time, &h.list, &o.fix,
                                         0xFFFFFFFFu & ~(1u << (prns[0] - 1)), &o.failureMask, &o.failureBits, o.pdop,
                                         o.hdop, o.vdop, 0.0f, 0.1, &o.used, &o.above);
        EXPECT_EQ(o.rc, -6);
        // The masked satellite is removed from the caller's measurement list itself, so the count
        // falls from 3 to 2.
        EXPECT_EQ(h.meas.count, 2);
    }
}

TEST_F(FirstFixAutonomous, PadOfThePublishedSizeWorksAndAShortOneIsRefused)
{
    const uint32_t size = NavFirstFixAutonomous_MemSize();
    // The four blocks: reserved, 33 satellite states, the measurement block and
    // the context.
    EXPECT_GE(size, 396u + 33u * sizeof(VlSatPosVel) + sizeof(InitialFixMeasurementBlock) + sizeof(FirstFixContext));
    EXPECT_GT(size, 14000u);
    const ffsky::Receiver rx = Truth(40.015, -105.27);
    std::vector<uint8_t> prns = Visible(rx.ecef, kTRef, 15.0 * std::numbers::pi / 180.0);
    prns.resize(4);
    Handover h;
    Build(prns, rx, &h);
    NavFixRecord before = {};
    before.ecefX = 7.0;
    // The buffer really has the full size; only the size passed in is short. One missing byte must
    // already be refused, and the marker 7.0 shows that the fix record is not touched on that
    // path.
    for (uint32_t shortBy : {1u, 8u, 600u}) {
        Outcome o = {};
        o.fix = before;
        std::vector<uint64_t> pad(size / 8 + 1);
        o.rc = NavFirstFixAutonomous3Sat(pad.data(), size - shortBy, &info_, h.timeSyncRef, h.measTimes, &h.meas,
                                         &h.time, &h.list, &o.fix, 0xFFFFFFFFu, &o.failureMask, &o.failureBits, o.pdop,
                                         o.hdop, o.vdop, 0.0f, 0.1, &o.used, &o.above);
        EXPECT_EQ(o.rc, -3) << shortBy;
        EXPECT_EQ(o.fix.ecefX, 7.0);
    }
    // The same handover is used again, which also shows that the refused calls left its input
    // usable.
    EXPECT_EQ(Run(&h, size).rc, 0);
}

TEST(FirstFixTables, PhaseAndRadiusTablesHoldTheirFormulas)
{
    for (int32_t j = 0; j < kFfPhaseTableSize; ++j) {
        const double v = std::sin((2.5 * j - 90.0) * std::numbers::pi / 180.0);
        // Five significant digits mean an error of up to 5e-6 for values above 0.1 and a tenth of
        // that below. Two bands are enough, since the smallest non-zero magnitude is sin 2.5
        // degrees, about 0.044.
        EXPECT_NEAR(phase_table[j], v, 5e-6 * (std::fabs(v) > 0.1 ? 1.0 : 0.1) + 1e-9) << j;
    }
    // The cardinal points must be exact, not merely close. Thirty-six entries are 90 degrees, so
    // entry j + 36 is the cosine of the angle whose sine is entry j.
    EXPECT_EQ(phase_table[0], -1.0f);
    EXPECT_EQ(phase_table[36], 0.0f);
    EXPECT_EQ(phase_table[72], 1.0f);
    const double a = 6378137.0;
    const double b = 6356752.3142;
    for (int32_t d = 0; d < kFfEarthRadTableSize; ++d) {
        const double c = std::cos(d * std::numbers::pi / 180.0);
        const double s = std::sin(d * std::numbers::pi / 180.0);
        // At latitude 0 the formula reduces to a and at 90 to b, the two ends of the table.
        const double r =
            std::sqrt((std::pow(a * a * c, 2) + std::pow(b * b * s, 2)) / (std::pow(a * c, 2) + std::pow(b * s, 2)));
        EXPECT_NEAR(earth_rad_by_el[d], r, 1e-6) << d;
    }
    EXPECT_EQ(earth_rad_by_el[45], 6367489.54384106);
}

TEST(FirstFixGridCost, CellPointLiesOnTheEllipsoidRadiusAtTheCellCentre)
{
    FirstFixContext ctx = {};
    double residuals[kFirstFixMaxSats];
    const struct {
        int32_t row, col;
        double latDeg, lonDeg;
    } cells[] = {{0, 0, -87.5, 0.0}, {35, 71, 87.5, 355.0}, {17, -1, -2.5, 355.0}, {26, 9, 42.5, 45.0}};
    // The context has no satellites, so cost and flag must come back as zero; they start at 1 and
    // 5 to prove that they are written. Row 17 gives -87.5 + 5 x 17 = -2.5 degrees, and column -1
    // wraps to 355 degrees.
    for (const auto& c : cells) {
        double cost = 1.0;
        float mean = 1.0f;
        double point[3];
        int16_t flag = 5;
        ASSERT_EQ(CalcStdVelocity3Sats(&ctx, 6400000.0, 0.0f, static_cast<float>(c.latDeg * std::numbers::pi / 180.0),
                                       c.row, c.col, &cost, &mean, residuals, point, &flag),
                  0);
        const double lat = c.latDeg * std::numbers::pi / 180.0;
        const double lon = c.lonDeg * std::numbers::pi / 180.0;
        // The radius index rounds halves up, so 42.5 degrees reads entry 43. The 40 m tolerances
        // below allow for the sine table: an error of 5e-6 over 6.4 million metres is 32 m.
        const double r = earth_rad_by_el[static_cast<int32_t>(std::fabs(c.latDeg) + 0.5)];
        EXPECT_NEAR(point[0], r * std::cos(lat) * std::cos(lon), 40.0);
        EXPECT_NEAR(point[1], r * std::cos(lat) * std::sin(lon), 40.0);
        EXPECT_NEAR(point[2], r * std::sin(lat), 40.0);
        EXPECT_EQ(flag, 0);
        EXPECT_EQ(cost, 0.0);
    }
    double point[3];
    double cost = 0.0;
    float mean = 0.0f;
    int16_t flag = 0;
    // Row 36 and column 72 are one past the grid and are refused, unlike column -1 above.
    EXPECT_EQ(CalcStdVelocity3Sats(&ctx, 6400000.0, 0.0f, 0.0f, 36, 0, &cost, &mean, residuals, point, &flag), -6);
    EXPECT_EQ(CalcStdVelocity3Sats(&ctx, 6400000.0, 0.0f, 0.0f, 0, 72, &cost, &mean, residuals, point, &flag), -6);
}

// The latitude index of the radius table stays inside it whatever point is
// asked.
TEST(FirstFixGridCost, FloatPointBeyondThePoleKeepsTheRadiusTable)
{
    FirstFixContext ctx = {};
    float spread = 0.0f;
    float mean = 0.0f;
    double point[3];
    CalcStdVelocityFloat(&ctx, 6400000.0, 0.0f, static_cast<float>(93.0 * std::numbers::pi / 180.0), &spread, &mean,
                         point);
    // The length of the vector gives back the radius used, whatever the direction. At 93 degrees
    // it must be the last entry, the polar radius; entry 89 is more than 6 m larger, so the 1 m
    // bound tells them apart.
    const double r = std::sqrt(point[0] * point[0] + point[1] * point[1] + point[2] * point[2]);
    EXPECT_NEAR(r, 6356752.3142, 1.0);
}

}  // namespace
