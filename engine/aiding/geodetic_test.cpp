/*
 * Checks the coordinate helpers in three ways: against points whose answers are known by hand,
 * against GeographicLib on the same ellipsoid, and by sending values out and back. Lla2Ecef takes
 * degrees while Ecef2Lla returns radians, so kDeg stands between them wherever a result of one
 * feeds the other or is compared. Most positions are built with Lla2Ecef, so a fault there shows
 * up in the tests of Ecef2Lla, the degree records and the elevation too. The file helpers run
 * last, on a fixture that supplies a device root.
 */
#include "engine/aiding/geodetic.h"

#include <gtest/gtest.h>
#include <GeographicLib/Geocentric.hpp>

#include <cmath>

#include "engine/runtime/files.h"
#include "engine/runtime/status.h"
#include "engine/testing/device_root.h"

namespace {

// Radians per degree: multiply to get radians, divide to get degrees.
constexpr double kDeg = kGeoPi / 180.0;

// GeographicLib on the same ellipsoid (a and b as the engine stores them).
const GeographicLib::Geocentric& Reference()
{
    // The constructor wants the flattening (a - b) / a, written here as 1 - b / a, about 1 /
    // 298.257. The static is built on the first call and then shared, so the returned reference
    // stays valid.
    static const GeographicLib::Geocentric earth(kGeoSemiMajorA, 1.0 - kGeoSemiMinorB / kGeoSemiMajorA);
    return earth;
}

// One added turn is enough for inputs from -pi up: -90 degrees becomes 270.
double WrapTwoPi(double lon)
{
    return lon < 0.0 ? lon + 2.0 * kGeoPi : lon;
}

// An ECEF position in metres with the LLA expected for it; name labels the case in a failure
// message.
struct KnownPoint {
    const char* name;
    double ecef[3];
    double lat;  // rad
    double lon;  // rad, [0, 2 pi)
    double height;
};

// The four equator points have z = 0 and skip the iteration, and between them reach each longitude
// branch. The two pole points have p = 0, where the longitude must come out as 0 and the foot
// point must stay at b or -b. Both lie 100 m outside, so the height is positive in the south as
// well.
TEST(GeodeticEcef2Lla, KnownPointsOnTheAxesAndTheAntimeridian)
{
    const double b = kGeoSemiMinorB;
    const double a = kGeoSemiMajorA;
    const KnownPoint cases[] = {
        {"prime meridian", {a, 0.0, 0.0}, 0.0, 0.0, 0.0},
        {"east", {0.0, a + 10.0, 0.0}, 0.0, kGeoPi / 2.0, 10.0},
        {"antimeridian", {-a, 0.0, 0.0}, 0.0, kGeoPi, 0.0},
        {"west", {0.0, -a, 0.0}, 0.0, 1.5 * kGeoPi, 0.0},
        {"north pole", {0.0, 0.0, b + 100.0}, kGeoPi / 2.0, 0.0, 100.0},
        {"south pole", {0.0, 0.0, -b - 100.0}, -kGeoPi / 2.0, 0.0, 100.0},
    };
    for (const KnownPoint& c : cases) {
        SCOPED_TRACE(c.name);
        double lla[3] = {};
        ASSERT_EQ(Ecef2Lla(c.ecef, lla), VL_OK);
        EXPECT_NEAR(lla[0], c.lat, 1e-12);
        EXPECT_NEAR(lla[1], c.lon, 1e-12);
        EXPECT_NEAR(lla[2], c.height, 1e-6);
    }
}

TEST(GeodeticEcef2Lla, LongitudeStaysInZeroToTwoPiAcrossTheAntimeridian)
{
    // Just either side of 180 degrees east.
    const double r = kGeoSemiMajorA;
    // About 0.64 m on the ground at the equator radius.
    const double eps = 1e-7;  // rad
    const double east[3] = {r * std::cos(kGeoPi - eps), r * std::sin(kGeoPi - eps), 0.0};
    const double west[3] = {r * std::cos(kGeoPi + eps), r * std::sin(kGeoPi + eps), 0.0};
    double lla[3] = {};
    ASSERT_EQ(Ecef2Lla(east, lla), VL_OK);
    EXPECT_NEAR(lla[1], kGeoPi - eps, 1e-12);
    ASSERT_EQ(Ecef2Lla(west, lla), VL_OK);
    // Here x and y are both negative: the arcsine is about -1e-7 and pi minus it lands just above
    // pi, with no full turn added.
    EXPECT_NEAR(lla[1], kGeoPi + eps, 1e-12);
    EXPECT_LT(lla[1], 2.0 * kGeoPi);
    // X < 0, Y > 0: second quadrant.
    const double q2[3] = {-1000e3, 6000e3, 1000e3};
    // The arcsine gives about 1.406 and pi minus it about 1.736, between pi/2 and pi as the checks
    // ask.
    ASSERT_EQ(Ecef2Lla(q2, lla), VL_OK);
    EXPECT_GT(lla[1], kGeoPi / 2.0);
    EXPECT_LT(lla[1], kGeoPi);
}

TEST(GeodeticEcef2Lla, EquatorialBandGivesLatitudeExactlyZero)
{
    // z is just under the 0.1 m band limit, so u is never moved from 0 and the latitude can be
    // compared for equality.
    const double p[3] = {3000e3, 5000e3, 0.09};
    double lla[3] = {};
    ASSERT_EQ(Ecef2Lla(p, lla), VL_OK);
    EXPECT_EQ(lla[0], 0.0);
    // Signed distance to the equator circle of radius a (z is below 0.1 m).
    const double radius = std::hypot(p[0], p[1]);
    // The point is about 5830952 m from the axis, less than a, so the expected height is negative,
    // near -547185 m.
    EXPECT_NEAR(lla[2], std::hypot(radius - kGeoSemiMajorA, p[2]) * (radius > kGeoSemiMajorA ? 1 : -1), 1e-9);
}

// Covers the sign of the height: the distance to the foot point is always positive, and only the
// comparison of distances from the centre makes it -2500.
TEST(GeodeticEcef2Lla, PointInsideTheEllipsoidHasNegativeHeight)
{
    double ecef[3] = {};
    const double lla_deg[3] = {40.0, 20.0, -2500.0};
    Lla2Ecef(lla_deg, ecef);
    double lla[3] = {};
    ASSERT_EQ(Ecef2Lla(ecef, lla), VL_OK);
    EXPECT_NEAR(lla[2], -2500.0, 1e-4);
}

// Both directions against GeographicLib, 0.1 mm near the ground (the
// foot-point iteration stops on a 0.1 m step; quadratic convergence leaves
// far less than that).
TEST(GeodeticReference, AgreesWithGeographicLibNearTheGround)
{
    const double heights[] = {-400.0, 0.0, 35.0, 1500.0, 9000.0};
    const double longitudes[] = {0.0, 1.0, 45.0, 90.0, 135.5, 179.999999, 180.0, 200.0, 270.0, 359.5};
    int32_t checked = 0;
    // Gives 25 latitudes from -89.5 to 84.5. None falls on a pole or inside the equator band, so
    // each point goes through the iteration.
    for (double lat = -89.5; lat <= 89.5; lat += 7.25) {
        for (double lon : longitudes) {
            for (double h : heights) {
                SCOPED_TRACE(testing::Message() << lat << " " << lon << " " << h);
                const double lla_deg[3] = {lat, lon, h};
                double ecef[3] = {};
                ASSERT_EQ(Lla2Ecef(lla_deg, ecef), VL_OK);
                double rx = 0, ry = 0, rz = 0;
                Reference().Forward(lat, lon, h, rx, ry, rz);
                EXPECT_NEAR(ecef[0], rx, 1e-4);
                EXPECT_NEAR(ecef[1], ry, 1e-4);
                EXPECT_NEAR(ecef[2], rz, 1e-4);

                double lla[3] = {};
                ASSERT_EQ(Ecef2Lla(ecef, lla), VL_OK);
                double rlat = 0, rlon = 0, rh = 0;
                // Fed with the engine's own ECEF, so both inverse conversions start from identical
                // input.
                Reference().Reverse(ecef[0], ecef[1], ecef[2], rlat, rlon, rh);
                // Angles as metres on the ground.
                EXPECT_NEAR((lla[0] - rlat * kDeg) * kGeoSemiMajorA, 0.0, 1e-4);
                // The reference longitude may be negative and is first brought to the engine's
                // range. The two values can still sit on either side of the 0 / 2 pi seam, so a
                // difference near a full turn is folded back to near 0.
                double dlon = lla[1] - WrapTwoPi(rlon * kDeg);
                if (dlon > kGeoPi) dlon -= 2.0 * kGeoPi;
                if (dlon < -kGeoPi) dlon += 2.0 * kGeoPi;
                // Multiplied by the distance from the axis, since a given longitude error covers
                // less ground near the poles.
                EXPECT_NEAR(dlon * std::hypot(ecef[0], ecef[1]), 0.0, 1e-4);
                EXPECT_NEAR(lla[2], rh, 1e-4);
                EXPECT_GE(lla[1], 0.0);
                EXPECT_LT(lla[1], 2.0 * kGeoPi);
                ++checked;
            }
        }
    }
    // 25 latitudes, 10 longitudes and 5 heights make 1250 points. The check catches a loop that
    // ends early or never runs.
    EXPECT_GT(checked, 1000);
}

TEST(GeodeticReference, RoundTripNeedsDegreesBetween)
{
    // Lla2Ecef takes degrees, Ecef2Lla gives radians.
    const double start[3] = {-33.856, 151.215, 58.0};
    double ecef[3] = {};
    Lla2Ecef(start, ecef);
    double lla[3] = {};
    ASSERT_EQ(Ecef2Lla(ecef, lla), VL_OK);
    // Lla2Ecef would read the radians of lla as degrees, so both angles are converted and the
    // height is passed on as it is.
    const double back_deg[3] = {lla[0] / kDeg, lla[1] / kDeg, lla[2]};
    double again[3] = {};
    Lla2Ecef(back_deg, again);
    // Compared as ECEF, so that one tolerance in metres serves all three values.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(again[i], ecef[i], 1e-4);
}

// The tangent of the rounded pi/2 is huge but finite, so the geocentric sine rounds to 1 and the
// cosine to 0. The longitude of 33 then has no visible effect.
TEST(GeodeticLla2Ecef, PoleGivesTheAxisAtBPlusHeight)
{
    const double pole[3] = {90.0, 33.0, 12.0};
    double ecef[3] = {};
    ASSERT_EQ(Lla2Ecef(pole, ecef), VL_OK);
    EXPECT_NEAR(ecef[0], 0.0, 1e-6);
    EXPECT_NEAR(ecef[1], 0.0, 1e-6);
    EXPECT_NEAR(ecef[2], kGeoSemiMinorB + 12.0, 1e-6);
}

// An angle in degrees and the record fields expected from it.
struct DegreeCase {
    double degrees;
    uint8_t sign;
    int16_t whole;
    uint8_t minutes;
    uint8_t seconds;
    uint16_t hundredths;
};

// Zero must give sign 255, because only values above 0 count as positive, and -0.5 must keep its
// sign although its whole degrees are 0.
TEST(GeodeticDegrees, SplitsWithoutCarryingUp)
{
    const DegreeCase cases[] = {
        {0.0, 255, 0, 0, 0, 0},
        {-0.5, 255, 0, 30, 0, 0},
        {32.0 + 15.0 / 60.0 + 30.25 / 3600.0, 1, 32, 15, 30, 24},  // 30.25 s lies a hair below in binary
        {-179.75, 255, 179, 45, 0, 0},
    };
    for (const DegreeCase& c : cases) {
        SCOPED_TRACE(c.degrees);
        VlDegreeRecord r = {};
        Coordinate2Degree(c.degrees * kDeg, &r);
        EXPECT_EQ(r.sign, c.sign);
        EXPECT_EQ(r.degrees, c.whole);
        EXPECT_EQ(r.minutes, c.minutes);
        EXPECT_EQ(r.seconds, c.seconds);
        // Converting to radians and back can move the value by a rounding error, and truncation
        // may turn that into one whole hundredth. The operands promote to int, so the difference
        // can go negative before abs.
        EXPECT_LE(std::abs(r.hundredths - c.hundredths), 1);
        EXPECT_LT(r.minutes, 60);
        EXPECT_LT(r.seconds, 60);
        EXPECT_LT(r.hundredths, 100);
    }
}

TEST(GeodeticDegrees, EcefThroughDegreeRecordAndBack)
{
    const double start[3] = {48.5, 2.25, 120.0};
    double ecef[3] = {};
    Lla2Ecef(start, ecef);
    VlDegreeLla d = {};
    ASSERT_EQ(Ecef2DegreeLla(ecef, &d), VL_OK);
    // Truncation at each step: within one hundredth of an arc second below.
    const auto value_of = [](const VlDegreeRecord& r) {
        // One degree holds 3600 * 100 hundredths of an arc second. The sign is not part of the sum
        // and is checked by itself.
        return r.degrees + r.minutes / 60.0 + r.seconds / 3600.0 + r.hundredths / 360000.0;
    };
    EXPECT_EQ(d.latitude.sign, 1);
    EXPECT_NEAR(value_of(d.latitude), 48.5, 0.01 / 3600.0);
    // Truncation can only lower the value; the 1e-12 leaves room for rounding in the sum.
    EXPECT_LE(value_of(d.latitude), 48.5 + 1e-12);
    EXPECT_NEAR(value_of(d.longitude), 2.25, 0.01 / 3600.0);
    EXPECT_NEAR(d.height, 120.0, 1e-4);
    double value = 0.0;
    ASSERT_EQ(Degree2Coordinate(&value, 48, 30, 1500), VL_OK);
    EXPECT_DOUBLE_EQ(value, 48.5 + 1.5 / 3600.0);
}

// The limit itself counts as valid, since the comparison is strict, and the sign of the range
// plays no part.
TEST(GeodeticRange, ZeroRangeBelowTenMicrometres)
{
    const struct {
        double range;
        int32_t expected;
    } cases[] = {{1e-5, VL_OK}, {9.9e-6, VL_ERR_RANGE}, {-9.9e-6, VL_ERR_RANGE}, {0.0, VL_ERR_RANGE}, {20000e3, VL_OK}};
    for (const auto& c : cases) EXPECT_EQ(VlRangeIsValid(c.range), c.expected) << c.range;
}

// At latitude and longitude 0 the sines vanish and the axes line up: Z is north, Y is east and X
// is up.
TEST(GeodeticLocalFrame, AxesAtTheEquatorAndPrimeMeridian)
{
    const double lla[3] = {0.0, 0.0, 0.0};
    double local[3] = {};
    const double north[3] = {0.0, 0.0, 5.0};
    NavEcefVectorToGeo(north, lla, local);
    EXPECT_NEAR(local[0], 5.0, 1e-12);
    EXPECT_NEAR(local[1], 0.0, 1e-12);
    EXPECT_NEAR(local[2], 0.0, 1e-12);
    const double east[3] = {0.0, 3.0, 0.0};
    NavEcefVectorToGeo(east, lla, local);
    EXPECT_NEAR(local[1], -3.0, 1e-12);  // west is minus east
    const double up[3] = {2.0, 0.0, 0.0};
    NavEcefVectorToGeo(up, lla, local);
    EXPECT_NEAR(local[2], 2.0, 1e-12);
}

TEST(GeodeticElevation, OverheadEastAndZeroRange)
{
    const double userDeg[3] = {45.0, 10.0, 0.0};
    double user[3] = {};
    Lla2Ecef(userDeg, user);
    double userLla[3] = {};
    ASSERT_EQ(Ecef2Lla(user, userLla), VL_OK);

    // Straight up along the ellipsoid normal.
    const double n[3] = {std::cos(userLla[0]) * std::cos(userLla[1]), std::cos(userLla[0]) * std::sin(userLla[1]),
                         std::sin(userLla[0])};
    const double overhead[3] = {user[0] + 2e7 * n[0], user[1] + 2e7 * n[1], user[2] + 2e7 * n[2]};
    // Neither expected result is -1, so an output that was not written fails the checks.
    double el = -1.0, az = -1.0;
    VlTrackingCalcSatElevation(overhead, user, userLla, &el, &az);
    EXPECT_NEAR(el, kGeoPi / 2.0, 1e-9);
    EXPECT_EQ(az, 0.0);

    // On the horizon due east.
    const double e[3] = {-std::sin(userLla[1]), std::cos(userLla[1]), 0.0};
    const double eastward[3] = {user[0] + 1e6 * e[0], user[1] + 1e6 * e[1], user[2] + 1e6 * e[2]};
    VlTrackingCalcSatElevation(eastward, user, userLla, &el, &az);
    EXPECT_NEAR(el, 0.0, 1e-12);
    EXPECT_NEAR(az, kGeoPi / 2.0, 1e-12);

    // A zero range keeps the previous elevation.
    el = 0.25;
    // The same point as satellite and user makes all differences 0: the elevation is skipped, but
    // the azimuth is still written.
    VlTrackingCalcSatElevation(user, user, userLla, &el, &az);
    EXPECT_EQ(el, 0.25);
    EXPECT_EQ(az, 0.0);
}

class GeodeticFiles : public VlDeviceRootTest {};

TEST_F(GeodeticFiles, CoordinatesRoundTripAndNullArguments)
{
    ASSERT_TRUE(DeviceRoot().MakeDirs("/data/vl/"));
    // All three values are exact in binary, and the checks after reading ask for equality.
    const double triple[3] = {1.5, -2.25, 6378137.125};
    VlAgpsHeader header = {};
    header.littleEndian = 1;
    VlFileHandle f = nullptr;
    ASSERT_EQ(VlFileOpen("/data/vl/coords.bin", &f, VLFILE_TYPE_BINARY, VLFILE_ACCESS_WRITE), VL_OK);
    EXPECT_EQ(CoordinatesWriteToFile(f, triple), 24);
    EXPECT_EQ(CoordinatesWriteToFileEx(f, triple, &header), 24);
    // Null arguments return before the file is touched, so it still holds just the two triples, 48
    // bytes.
    EXPECT_EQ(CoordinatesWriteToFile(f, nullptr), 0);
    EXPECT_EQ(CoordinatesWriteToFileEx(f, triple, nullptr), 0);
    ASSERT_EQ(VlFileClose(&f), VL_OK);

    ASSERT_EQ(VlFileOpen("/data/vl/coords.bin", &f, VLFILE_TYPE_BINARY, VLFILE_ACCESS_READ), VL_OK);
    double a[3] = {}, b[3] = {};
    // Read in the order written: the plain form first, then the Ex form.
    EXPECT_EQ(CoordinatesReadFromFile(f, a), 24);
    EXPECT_EQ(CoordinatesReadFromFileEx(f, b, &header), 24);
    EXPECT_EQ(CoordinatesReadFromFile(f, a), 0);  // end of file: a short read shows as the count
    ASSERT_EQ(VlFileClose(&f), VL_OK);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a[i], triple[i]);
        EXPECT_EQ(b[i], triple[i]);
    }
    EXPECT_EQ(CoordinatesReadFromFile(nullptr, a), 0);
}

}  // namespace
