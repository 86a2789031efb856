/*
 * Checks the transforms against fixed points on the polar axis and at the edges of the longitude
 * range, by round trips, and against GeographicLib set up with the same ellipsoid constants. Angle
 * errors are scaled to metres before they are compared, so most limits read as distances on the
 * ground. The local-frame tests share one reference point, which their fixture computes again
 * before each test. Twins that repeat the same arithmetic must agree exactly, while the two matrix
 * inversions are held to a tolerance.
 */
#include "engine/navigation/wgs84.h"

#include <gtest/gtest.h>
#include <GeographicLib/Geocentric.hpp>
#include <GeographicLib/LocalCartesian.hpp>

#include <cmath>

namespace {

constexpr double kDeg = kWgsPi / 180.0;

// GeographicLib on the ellipsoid as stored here (a and b from b^2).
const GeographicLib::Geocentric& Reference()
{
    // The constructor takes the flattening 1 - b/a, about 0.00335281 here. Taking b from the
    // stored b^2 keeps differences in the constants out of the comparison.
    static const GeographicLib::Geocentric earth(kWgsA, 1.0 - std::sqrt(kWgsB2) / kWgsA);
    return earth;
}

TEST(Wgs84Ecef2Lla, PolarAxisGivesZerosButTheTwinGivesThePole)
{
    // About 99.7 m above the pole (b is 6356752.3142 m), so the zero height expected below comes
    // from the axis rule and is not the real height.
    const double north[3] = {0.0, 0.0, 6356852.0};
    double lla[3] = {1.0, 1.0, 1.0};
    Ecef2LlaC(north, lla);
    EXPECT_EQ(lla[0], 0.0);
    EXPECT_EQ(lla[1], 0.0);
    EXPECT_EQ(lla[2], 0.0);

    NAV_ECEF2LLH(north, lla);
    EXPECT_NEAR(lla[0], kWgsPi / 2.0, 1e-12);
    // NaN compares unequal even to itself, so EXPECT_EQ could not test for it.
    EXPECT_TRUE(std::isnan(lla[1]));
    const double south[3] = {0.0, 0.0, -6356852.0};
    NAV_ECEF2LLH(south, lla);
    EXPECT_NEAR(lla[0], -kWgsPi / 2.0, 1e-12);
}

TEST(Wgs84Ecef2Lla, LongitudeQuadrantsAndTheAntimeridian)
{
    // Equal bounds demand an exact longitude. The 1 mm offsets at radius a turn the angle by about
    // 1.6e-10 rad, inside the 1e-9 margin, and show that the sign of y picks the side of the
    // antimeridian.
    const struct {
        double ecef[3];
        double lo;
        double hi;
    } cases[] = {
        {{-kWgsA, 0.0, 0.0}, kWgsPi, kWgsPi},             // x < 0, y = 0: +pi
        {{-4e6, -4e6, 1e6}, -kWgsPi, -kWgsPi / 2.0},      // third quadrant
        {{0.0, kWgsA, 0.0}, kWgsPi / 2.0, kWgsPi / 2.0},  // x = 0, y > 0
        {{-kWgsA, 1e-3, 0.0}, kWgsPi - 1e-9, kWgsPi},     // just east of 180
        {{-kWgsA, -1e-3, 0.0}, -kWgsPi, -kWgsPi + 1e-9},  // just west of 180
        {{kWgsA, 0.0, 0.0}, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        double lla[3] = {};
        Ecef2LlaC(c.ecef, lla);
        EXPECT_GE(lla[1], c.lo) << c.ecef[0] << " " << c.ecef[1];
        EXPECT_LE(lla[1], c.hi) << c.ecef[0] << " " << c.ecef[1];
    }
    // The equator point itself.
    const double equator[3] = {kWgsA, 0.0, 0.0};
    double lla[3] = {};
    Ecef2LlaC(equator, lla);
    EXPECT_NEAR(lla[0], 0.0, 1e-12);
    EXPECT_NEAR(lla[2], 0.0, 1e-6);
}

TEST(Wgs84RoundTrip, MillimetresFromBelowGroundToTwentyThousandKilometres)
{
    const double heights[] = {-1000.0, 0.0, 8848.0, 400e3, 20200e3, 20000e3};
    // The latitudes run from -89 to 87 and the longitudes from -179 to 154, so no point meets the
    // axis rule or wraps at 180 and plain differences are enough below.
    for (double lat = -89.0; lat <= 89.0; lat += 11.0) {
        for (double lon = -179.0; lon <= 180.0; lon += 37.0) {
            for (double h : heights) {
                const double lla[3] = {lat * kDeg, lon * kDeg, h};
                double ecef[3] = {};
                Lla2EcefC(lla, ecef);
                double back[3] = {};
                Ecef2LlaC(ecef, back);
                SCOPED_TRACE(testing::Message() << lat << " " << lon << " " << h);
                const double radius = kWgsA + h;
                EXPECT_NEAR((back[0] - lla[0]) * radius, 0.0, 1e-3);
                // Circles of latitude shrink with the cosine, so the same longitude error is a
                // shorter distance near the poles.
                EXPECT_NEAR((back[1] - lla[1]) * radius * std::cos(lla[0]), 0.0, 1e-3);
                EXPECT_NEAR(back[2], h, 1e-3);
                double twin[3] = {};
                NAV_LLH2ECEF(lla, twin);
                // Exact equality: the twin has to give the same doubles, not just close ones.
                for (int i = 0; i < 3; ++i) EXPECT_EQ(twin[i], ecef[i]);
                NAV_ECEF2LLH(ecef, twin);
                for (int i = 0; i < 3; ++i) EXPECT_EQ(twin[i], back[i]);
            }
        }
    }
}

TEST(Wgs84Reference, AgreesWithGeographicLibNearTheGround)
{
    const double heights[] = {-400.0, 0.0, 120.0, 3000.0, 9000.0};
    for (double lat = -89.75; lat <= 89.75; lat += 6.5) {
        for (double lon = -180.0; lon < 180.0; lon += 22.5) {
            for (double h : heights) {
                SCOPED_TRACE(testing::Message() << lat << " " << lon << " " << h);
                const double lla[3] = {lat * kDeg, lon * kDeg, h};
                double ecef[3] = {};
                Lla2EcefC(lla, ecef);
                double rx = 0, ry = 0, rz = 0;
                // GeographicLib takes degrees, while the transforms under test take radians.
                Reference().Forward(lat, lon, h, rx, ry, rz);
                EXPECT_NEAR(ecef[0], rx, 1e-4);
                EXPECT_NEAR(ecef[1], ry, 1e-4);
                EXPECT_NEAR(ecef[2], rz, 1e-4);

                double back[3] = {};
                Ecef2LlaC(ecef, back);
                double rlat = 0, rlon = 0, rh = 0;
                // Starts from the ECEF values under test, so an error of the forward step does not
                // count against the inverse.
                Reference().Reverse(ecef[0], ecef[1], ecef[2], rlat, rlon, rh);
                EXPECT_NEAR((back[0] - rlat * kDeg) * kWgsA, 0.0, 1e-4);
                // At the -180 start the two sides may choose opposite signs: pi against -pi
                // differs by 2 pi, which folds to 0.
                double dlon = back[1] - rlon * kDeg;
                if (dlon > kWgsPi) dlon -= 2.0 * kWgsPi;
                if (dlon < -kWgsPi) dlon += 2.0 * kWgsPi;
                EXPECT_NEAR(dlon * std::hypot(ecef[0], ecef[1]), 0.0, 1e-4);
                EXPECT_NEAR(back[2], rh, 1e-4);
                // The range is checked on the unfolded longitude, since the fold above would hide
                // a value outside it.
                EXPECT_GE(back[1], -kWgsPi);
                EXPECT_LE(back[1], kWgsPi);
            }
        }
    }
}

class Wgs84Local : public testing::Test {
protected:
    void SetUp() override
    {
        const double lla[3] = {52.3 * kDeg, 4.9 * kDeg, 10.0};
        Lla2EcefC(lla, reference_);
        // The geodetic form is derived back from the ECEF reference, the only form the local
        // transforms are given, so the axes built in the tests belong to the same point.
        Ecef2LlaC(reference_, refLla_);
    }
    double reference_[3] = {};
    double refLla_[3] = {};
};

TEST_F(Wgs84Local, NorthFirstAndBackAgain)
{
    // 100 m due north along the local meridian.
    const double lat = refLla_[0];
    const double lon = refLla_[1];
    // Unit vector of growing latitude; at latitude 0 and longitude 0 it is {0, 0, 1}.
    const double north[3] = {-std::sin(lat) * std::cos(lon), -std::sin(lat) * std::sin(lon), std::cos(lat)};
    const double point[3] = {reference_[0] + 100.0 * north[0], reference_[1] + 100.0 * north[1],
                             reference_[2] + 100.0 * north[2]};
    double local[3] = {};
    Ecef2EnuCoord(point, reference_, local);
    EXPECT_NEAR(local[0], 100.0, 1e-9);
    EXPECT_NEAR(local[1], 0.0, 1e-9);
    EXPECT_NEAR(local[2], 0.0, 1e-9);
    double twin[3] = {};
    ECEF2ENU_TRK(point, reference_, twin);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(twin[i], local[i]);

    EnuConversionWork work = {};
    double back[3] = {};
    ASSERT_EQ(Enu2EcefCoord(local, reference_, back, &work), 0);
    EXPECT_EQ(work.n, 3);
    EXPECT_EQ(work.m, 1);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], point[i], 1e-7);
    double heap[3] = {};
    // Returns no status: a failed allocation would leave the zeros in heap, and the comparison
    // below would fail.
    NAV_ENU2ECEF(local, reference_, heap);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(heap[i], point[i], 1e-7);

    double self[3] = {1, 1, 1};
    Ecef2EnuCoord(reference_, reference_, self);
    // The differences are exactly zero before the rotation, so no tolerance is needed.
    for (double v : self) EXPECT_EQ(v, 0.0);
}

TEST_F(Wgs84Local, AgreesWithGeographicLibLocalCartesian)
{
    const GeographicLib::LocalCartesian frame(refLla_[0] / kDeg, refLla_[1] / kDeg, refLla_[2], Reference());
    // These offsets lie along the ECEF axes, so each one mixes north, east and up.
    const double offsets[][3] = {{1234.5, -300.0, 20.0}, {-5e4, 7e4, -150.0}, {0.5, 0.25, 1e5}};
    for (const auto& o : offsets) {
        const double point[3] = {reference_[0] + o[0], reference_[1] + o[1], reference_[2] + o[2]};
        double local[3] = {};
        Ecef2EnuCoord(point, reference_, local);
        double lat = 0, lon = 0, h = 0;
        Reference().Reverse(point[0], point[1], point[2], lat, lon, h);
        double e = 0, n = 0, u = 0;
        frame.Forward(lat, lon, h, e, n, u);
        // The library returns east first and the local triple starts with north, hence the crossed
        // indices.
        EXPECT_NEAR(local[0], n, 1e-4);
        EXPECT_NEAR(local[1], e, 1e-4);
        EXPECT_NEAR(local[2], u, 1e-4);
        EnuConversionWork work = {};
        double back[3] = {};
        ASSERT_EQ(Enu2EcefCoord(local, reference_, back, &work), 0);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], point[i], 1e-6);
    }
}

}  // namespace
