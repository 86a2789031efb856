/*
 * Checks the atmospheric corrections against models written separately here and against small
 * cases whose answers can be worked out by hand. The ionosphere is compared with a second
 * Klobuchar implementation over a grid, the troposphere with a numerical integral along the ray
 * and with its zenith closed form. The cache tests change the geometry between calls, so that a
 * served value can be told from a recomputed one. The row builder test mixes kept, marked and
 * failed satellites to pin down which index each array uses.
 */
#include "engine/navigation/atmosphere.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace {

// Coefficients of the broadcast file brdc0010.22n (ION ALPHA / ION BETA).
IonosphereParams BroadcastIono()
{
    // At geomagnetic latitude 0 these give an amplitude of 12.11 ns, about 3.6 m, and a period of
    // 116700 s, above the 72000 s floor.
    IonosphereParams p = {};
    p.alpha0 = 0.1211e-07;
    p.alpha1 = -0.7451e-08;
    p.alpha2 = -0.5960e-07;
    p.alpha3 = 0.1192e-06;
    p.beta0 = 0.1167e+06;
    p.beta1 = -0.2458e+06;
    p.beta2 = -0.6554e+05;
    p.beta3 = 0.1114e+07;
    return p;
}

// IS-GPS-200 figure 20-4, written from the document: angles in semicircles
// (the azimuth converted from radians), delay in seconds times c.
double KlobucharReference(double latRad, double lonRad, double elRad, double azRad, double gpsTime,
                          const IonosphereParams& p)
{
    const double e = elRad / std::numbers::pi, a = azRad / std::numbers::pi, phiU = latRad / std::numbers::pi,
                 lamU = lonRad / std::numbers::pi;
    const double psi = 0.0137 / (e + 0.11) - 0.022;
    double phiI = phiU + psi * std::cos(a * std::numbers::pi);
    if (phiI > 0.416) phiI = 0.416;
    if (phiI < -0.416) phiI = -0.416;
    // The cosine is computed from the clamped latitude rather than taken from kIonoCosLimit, so
    // the comparison also covers that constant.
    const double lamI = lamU + psi * std::sin(a * std::numbers::pi) / std::cos(phiI * std::numbers::pi);
    const double phiM = phiI + 0.064 * std::cos((lamI - 1.617) * std::numbers::pi);
    // Repeated steps end only for finite times, so the infinite-time test must not call this
    // reference.
    double t = 4.32e4 * lamI + gpsTime;
    while (t >= 86400.0) t -= 86400.0;
    while (t < 0.0) t += 86400.0;
    const double f = 1.0 + 16.0 * std::pow(0.53 - e, 3.0);
    // Powers are written out instead of nested, to differ in form from the code under test.
    double amp = p.alpha0 + p.alpha1 * phiM + p.alpha2 * phiM * phiM + p.alpha3 * phiM * phiM * phiM;
    if (amp < 0.0) amp = 0.0;
    double per = p.beta0 + p.beta1 * phiM + p.beta2 * phiM * phiM + p.beta3 * phiM * phiM * phiM;
    if (per < 72000.0) per = 72000.0;
    const double x = 2.0 * std::numbers::pi * (t - 50400.0) / per;
    const double tIono =
        std::fabs(x) < 1.57 ? f * (5.0e-9 + amp * (1.0 - x * x / 2.0 + std::pow(x, 4.0) / 24.0)) : f * 5.0e-9;
    return tIono * 2.99792458e8;
}

TEST(Ionosphere, MatchesAnIndependentKlobucharOverAGrid)
{
    const IonosphereParams p = BroadcastIono();
    double worst = 0.0;
    int cases = 0;
    // The grid has 11 latitudes, 8 longitudes, 5 elevations, 5 azimuths and 5 times, 11000 cases.
    // The rows at 85 degrees, 0.472 semicircles, reach the latitude clamp.
    for (double latDeg = -85.0; latDeg <= 85.0; latDeg += 17.0) {
        for (double lonDeg = -180.0; lonDeg < 180.0; lonDeg += 45.0) {
            for (double elDeg : {2.0, 10.0, 30.0, 60.0, 89.0}) {
                for (double azDeg : {0.0, 70.0, 180.0, 250.0, 330.0}) {
                    for (double tow : {0.0, 30000.0, 50400.0, 200000.0, 604799.0}) {
                        const float el = static_cast<float>(elDeg * std::numbers::pi / 180.0);
                        const float az = static_cast<float>(azDeg * std::numbers::pi / 180.0);
                        const double lla[3] = {latDeg * std::numbers::pi / 180.0, lonDeg * std::numbers::pi / 180.0,
                                               300.0};
                        // Starts at an impossible value so that an output left unwritten shows up
                        // as an error.
                        float delay = -1.0f;
                        ASSERT_EQ(CalcIonoDel(lla, &p, el, az, tow, &delay), 0);
                        // The reference gets the angles already rounded to float, so both sides
                        // see the same input and the rounding does not count as a difference.
                        const double ref = KlobucharReference(lla[0], lla[1], el, az, tow, p);
                        worst = std::fmax(worst, std::fabs(delay - ref));
                        ++cases;
                    }
                }
            }
        }
    }
    // Guards against a loop bound that would let the test pass with hardly any cases.
    EXPECT_GT(cases, 5000);
    EXPECT_LT(worst, 1e-3) << "metres";  // the output is single precision (< 0.1 mm at 60 m)
}

TEST(Ionosphere, ClampedLatitudeProjectionUsesTheCosineOfTheLimit)
{
    // Near the pole looking north: the projection lies beyond 0.416 semicircles.
    const IonosphereParams p = BroadcastIono();
    // 80 degrees is 0.444 semicircles, and an elevation of 0.2 rad adds about 0.057 to the north,
    // giving 0.501, well past the limit.
    const double lla[3] = {80.0 * std::numbers::pi / 180.0, 0.3, 0.0};
    float delay = 0.0f;
    CalcIonoDel(lla, &p, 0.2f, 0.0f, 43200.0, &delay);
    EXPECT_NEAR(delay, KlobucharReference(lla[0], lla[1], 0.2f, 0.0f, 43200.0, p), 1e-4);
    // At azimuth 0 the longitude does not depend on the cosine, so the constant is checked here
    // directly.
    EXPECT_NEAR(kIonoCosLimit, std::cos(0.416 * std::numbers::pi), 1e-15);
}

TEST(Ionosphere, InfiniteTimeEndsWithAFiniteDelay)
{
    const IonosphereParams p = BroadcastIono();
    const double lla[3] = {0.8, 0.2, 0.0};
    float delay = -1.0f;
    // The local time becomes NaN, the daytime comparison is then false, and the night constant is
    // returned.
    EXPECT_EQ(CalcIonoDel(lla, &p, 0.5f, 1.0f, INFINITY, &delay), 0);
    EXPECT_TRUE(std::isfinite(delay));
}

TEST(Troposphere, InitTropoGivesThePublishedWetTerms)
{
    VlTropoParams t = {};
    const double hw = InitTropo(&t, 60.0f);
    EXPECT_NEAR(t.nw, 65.253726, 1e-5);
    EXPECT_NEAR(t.hw, 11.571616, 1e-5);
    // Exact equality: the return value is the stored field itself.
    EXPECT_EQ(hw, t.hw);
    EXPECT_NEAR(t.nd, 266.86954692007464, 1e-12);
    EXPECT_NEAR(t.hd, 43.21589005977533, 1e-12);
}

// The Hopfield quartic profile N(h) = N0 ((hl - h) / hl)^4 integrated
// numerically along the straight ray of a spherical Earth (Simpson's rule),
// independent of the closed series.
double HopfieldRayIntegral(const VlTropoParams& t, double heightM, double elevation)
{
    // The first pass integrates the dry layer, the second the wet one; the ray is not bent.
    const double re = 6378.137, h0 = heightM * 0.001;
    double total = 0.0;
    for (int layer = 0; layer < 2; ++layer) {
        const double n0 = layer == 0 ? t.nd : t.nw;
        const double hl = layer == 0 ? t.hd : t.hw;
        const double r0 = re + h0, rl = re + hl;
        const double sinE = std::sin(elevation), cosE = std::cos(elevation);
        const double len = std::sqrt(rl * rl - r0 * r0 * cosE * cosE) - r0 * sinE;
        // Simpson's rule needs an even number of steps.
        const int steps = 20000;
        double sum = 0.0;
        for (int i = 0; i <= steps; ++i) {
            const double s = len * i / steps;
            // Exact height over the sphere, where the series under test uses a second-order
            // approximation; that gap is what the tolerances of the slant test allow for.
            const double h = std::sqrt(r0 * r0 + s * s + 2.0 * s * r0 * sinE) - re;
            const double n = n0 * std::pow((hl - h) / hl, 4.0);
            // Weights run 1, 4, 2, 4, ..., 2, 4, 1.
            sum += n * (i == 0 || i == steps ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0));
        }
        total += sum * len / steps / 3.0 * 1e-3;  // N x 1e-6 x km x 1000
    }
    return total;
}

// A quartic falling to zero over a thickness T integrates to T / 5 times its value at the user.
// From sea level that is 2.3066 m dry plus 0.1510 m wet, 2.4576 m in all.
TEST(Troposphere, ZenithDelayIsTheClosedFormOfTheProfile)
{
    VlTropoParams t = {};
    InitTropo(&t, 60.0f);
    for (double h : {0.0, 500.0, 2500.0}) {
        const double lla[3] = {0.8, 0.2, h};
        float delay = 0.0f;
        ASSERT_EQ(CalcTropoDel(lla, &t, static_cast<float>(std::numbers::pi / 2.0), 0, &delay), 0);
        const double hk = h * 0.001;
        const double zenith = 1e-3 * (t.nd * std::pow((t.hd - hk) / t.hd, 4.0) * (t.hd - hk) / 5.0 +
                                      t.nw * std::pow((t.hw - hk) / t.hw, 4.0) * (t.hw - hk) / 5.0);
        // The relative tolerance is about 5 micrometres at sea level, wide enough for the float
        // result.
        EXPECT_NEAR(delay, zenith, 2e-6 * zenith) << h;
    }
}

TEST(Troposphere, SlantDelayFollowsTheRayIntegral)
{
    VlTropoParams t = {};
    InitTropo(&t, 60.0f);
    // Tolerances: the series keeps the ray's height to second order in the
    // path length, good to a few millimetres above 15 degrees, centimetres at 5.
    const struct {
        double elDeg, tolerance;
    } cases[] = {{90.0, 1e-4}, {60.0, 2e-3}, {30.0, 5e-3}, {15.0, 0.02}, {5.0, 0.25}};
    // The tolerance grows as the elevation falls, because the longer path makes the neglected
    // terms larger.
    for (const auto& c : cases) {
        const double lla[3] = {0.8, 0.2, 300.0};
        float delay = 0.0f;
        const double el = c.elDeg * std::numbers::pi / 180.0;
        CalcTropoDel(lla, &t, static_cast<float>(el), 0, &delay);
        EXPECT_NEAR(delay, HopfieldRayIntegral(t, 300.0, el), c.tolerance) << c.elDeg;
    }
}

TEST(Troposphere, NegativeElevationIsRefusedUnlessAllowed)
{
    VlTropoParams t = {};
    InitTropo(&t, 60.0f);
    const double lla[3] = {0.8, 0.2, 0.0};
    // A nonzero start shows that the delay is overwritten with 0 in both modes; the status is what
    // differs.
    float delay = 5.0f;
    EXPECT_EQ(CalcTropoDel(lla, &t, -0.01f, 0, &delay), -6);
    EXPECT_EQ(delay, 0.0f);
    delay = 5.0f;
    EXPECT_EQ(CalcTropoDel(lla, &t, -0.01f, 1, &delay), 0);
    EXPECT_EQ(delay, 0.0f);
}

TEST(Troposphere, AboveALayerThatLayerAddsNothing)
{
    VlTropoParams t = {};
    InitTropo(&t, 60.0f);
    // The height lands on the top of the wet layer, so its thickness is zero or a rounding
    // remainder, and either must give a finite result.
    const double atWetTop[3] = {0.8, 0.2, t.hw * 1000.0};
    float delay = -1.0f;
    CalcTropoDel(atWetTop, &t, 0.5f, 0, &delay);
    EXPECT_TRUE(std::isfinite(delay));
    EXPECT_GT(delay, 0.0f);  // the dry layer is still above
    // 50 km lies above both tops, 43.2 km and 11.6 km.
    const double above[3] = {0.8, 0.2, 50000.0};
    CalcTropoDel(above, &t, 0.5f, 0, &delay);
    EXPECT_EQ(delay, 0.0f);
}

TEST(DelayCache, ServesForPrnPlusHundredSecondsAndNeverAcrossABackwardStep)
{
    VlTropoParams tropo = {};
    InitTropo(&tropo, 60.0f);
    const IonosphereParams iono = BroadcastIono();
    VlDelayCacheEntry cache[VL_TRACKING_PRNS] = {};
    // North, east and up in metres, about 53 degrees of elevation. Lowering the up component to
    // 2e6 further down gives about 10 degrees and a clearly longer tropospheric path.
    double local[1][3] = {{10e6, 5e6, 15e6}};
    float i0 = 0.0f, t0 = 0.0f;
    const double t = 1000.0;
    GetIonoTropoDelay(local, 0.8, 0.2, 0.0, &iono, &tropo, t, cache, 0, 0, 5, &i0, &t0, 0);
    EXPECT_EQ(cache[5].time, t);
    // Another geometry: a served value is the cached one.
    local[0][2] = 2e6;
    float i1 = 0.0f, t1 = 0.0f;
    // The age equals 5 + 100 s, the last one still served.
    GetIonoTropoDelay(local, 0.8, 0.2, 0.0, &iono, &tropo, t + 105.0, cache, 0, 0, 5, &i1, &t1, 0);
    EXPECT_EQ(i1, i0);
    EXPECT_EQ(t1, t0);
    // One second more recomputes with the low geometry and restarts the slot's age.
    GetIonoTropoDelay(local, 0.8, 0.2, 0.0, &iono, &tropo, t + 106.0, cache, 0, 0, 5, &i1, &t1, 0);
    EXPECT_NE(t1, t0);
    EXPECT_EQ(cache[5].time, t + 106.0);
    // A time before the cached one (week roll-over) recomputes.
    local[0][2] = 15e6;
    // The age is -1096 s. With the first geometry restored the troposphere must match exactly; the
    // ionosphere depends on the time of day and is not compared.
    GetIonoTropoDelay(local, 0.8, 0.2, 0.0, &iono, &tropo, 10.0, cache, 0, 0, 5, &i1, &t1, 0);
    EXPECT_EQ(cache[5].time, 10.0);
    EXPECT_EQ(t1, t0);
}

TEST(HorizonScreen, ProxyIsTheScaledSineOfTheElevation)
{
    const double zenith[1][3] = {{0.0, 0.0, 2e7}};
    double proxy = 0.0;
    EXPECT_EQ(ExcludeLowElSats(1, zenith, &proxy, 0), 0);
    // At the zenith the sine is 1, so the proxy is the scale factor rounded to float.
    EXPECT_EQ(proxy, static_cast<double>(57.29577951308232f));
    EXPECT_NEAR(proxy, 57.29578018188477, 1e-13);
    // The sine is about -0.005 and the proxy about -0.29: refused by default, accepted when
    // negatives are allowed.
    const double low[1][3] = {{2e7, 0.0, -1e5}};
    EXPECT_EQ(ExcludeLowElSats(1, low, &proxy, 0), -6);
    EXPECT_EQ(ExcludeLowElSats(1, low, &proxy, 1), 0);
    EXPECT_LT(proxy, 0.0);
    // A zero or NaN vector has no direction, so allowing negative elevations does not help it.
    const double none[1][3] = {{0.0, 0.0, 0.0}};
    EXPECT_EQ(ExcludeLowElSats(1, none, &proxy, 1), -6);
    const double nan[1][3] = {{NAN, 0.0, 1.0}};
    EXPECT_EQ(ExcludeLowElSats(1, nan, &proxy, 1), -6);
}

// PRN 3 and PRN 12 survive as rows 0 and 1; PRN 7 fails its prediction and PRN 9 is marked.
TEST(RowBuilder, SkipsMarkedAndFailedSatellitesAndCorrectsTheRanges)
{
    RawResults set = {};
    set.time = AgpsTime{2190, 500000, 250000000};
    set.count = 4;
    const uint8_t prns[4] = {3, 7, 9, 12};
    for (int i = 0; i < 4; ++i) {
        set.measurements[i].prn = prns[i];
        set.measurements[i].kind = static_cast<uint8_t>(i == 2 ? 1 : 0);
        set.measurements[i].codePhase = 100.5f + i;
        // PRN 12, at i = 3, gets a code phase of 103.5 chips and a Doppler of +300 Hz, the numbers
        // expected below.
        set.measurements[i].doppler = -1200.0f + 500.0f * i;
        set.measurements[i].snr = 40.0f + i;
    }
    VlSatPosVel states[VL_TRACKING_PRNS] = {};
    for (uint8_t p : prns) {
        states[p].prn = p;
        states[p].velocity[0] = 100.0;
        states[p].velocity[1] = 200.0;
        states[p].velocity[2] = 300.0;
    }
    states[7].velocity[2] = 0.0;  // failed prediction
    TrackUtilData rows = {};
    // The mark is indexed by measurement, so slot 2 belongs to PRN 9.
    rows.excluded[2] = -1;  // PRN 9 marked by the screen
    double local[VL_TRACKING_ROWS][3] = {};
    // Local positions are indexed by row, so local[1] serves PRN 12 although it is the fourth
    // measurement.
    local[0][2] = 2e7;
    local[1][0] = 1e7;
    local[1][2] = 1.5e7;
    VlTropoParams tropo = {};
    InitTropo(&tropo, 60.0f);
    const IonosphereParams iono = BroadcastIono();
    VlDelayCacheEntry cache[VL_TRACKING_PRNS] = {};
    float ionoDelays[VL_TRACKING_ROWS] = {}, tropoDelays[VL_TRACKING_ROWS] = {};
    EXPECT_EQ(CalcTropoIonoCphDopTrackMngr(&set, &rows, states, 0.8, 0.2, 100.0, local, &iono, &tropo, cache,
                                           ionoDelays, tropoDelays, 0),
              0);
    ASSERT_EQ(rows.count, 2);
    EXPECT_EQ(rows.usedCount, 2);
    // The builder clears the mark it has acted on.
    EXPECT_EQ(rows.excluded[2], 0);
    EXPECT_EQ(rows.entries[0].prn, 3);
    EXPECT_EQ(rows.entries[1].prn, 12);
    // Delays sit at the measurement's own position (3 for PRN 12).
    EXPECT_GT(tropoDelays[3], 2.0f);
    // A skipped satellite's delay slot is left as it was.
    EXPECT_EQ(tropoDelays[1], 0.0f);
    // Subtracts in the builder's order and precision, since the ranges are compared exactly.
    const float expected = 103.5f * 293.05225f - ionoDelays[3] - tropoDelays[3];
    EXPECT_EQ(rows.entries[1].range, expected);
    // -lambda x Doppler: -0.19029367 m/s per Hz.
    EXPECT_NEAR(rows.entries[1].rangeRate, -0.19029367 * 300.0, 1e-4);
    // Pinned: the single-precision constants of the rows (299792448, not c).
    EXPECT_EQ(rows.entries[1].rangeRate, -(300.0f * 299792448.0f / 1575420032.0f));
    EXPECT_EQ(rows.entries[1].snr, 43.0f);
}

TEST(Direction, ElevationAndAzimuthOfAKnownLineOfSight)
{
    // User at latitude 0, longitude 0: north is ECEF z, east is y, up is x.
    const double user[3] = {0.0, 0.0, 0.0};
    const double los[3] = {1.0, 1.0, 0.0};  // 45 degrees up, due east
    VlDirectionCacheEntry cache[VL_TRACKING_PRNS] = {};
    const AgpsTime t = {2190, 1000, 0};
    double el = 0.0, az = 0.0;
    // For PRN 4 the direction is kept for 4 + 30 = 34 s.
    GetElevationAzimuth(los, user, &t, cache, std::sqrt(2.0), 0, 4, &el, &az);
    EXPECT_NEAR(el, std::numbers::pi / 4.0, 1e-12);
    EXPECT_NEAR(az, std::numbers::pi / 2.0, 1e-12);
    // Within PRN + 30 s the cache answers, whatever the new vector.
    const double other[3] = {1.0, 0.0, 1.0};
    // Age 34 s, the last one served. The looser tolerance on the azimuth allows for the float
    // stored in the cache.
    const AgpsTime later = {2190, 1034, 0};
    GetElevationAzimuth(other, user, &later, cache, std::sqrt(2.0), 0, 4, &el, &az);
    EXPECT_NEAR(az, std::numbers::pi / 2.0, 1e-6);
    // At 35 s the new vector counts: one unit up and one north, so the azimuth is 0.
    const AgpsTime stale = {2190, 1035, 0};
    GetElevationAzimuth(other, user, &stale, cache, std::sqrt(2.0), 0, 4, &el, &az);
    EXPECT_NEAR(az, 0.0, 1e-12);
}

}  // namespace
