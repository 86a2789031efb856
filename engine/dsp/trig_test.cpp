/*
 * Checks the start-up tables against fixed integers, and the angle functions against both traced
 * results and the standard library. A global environment builds the tables once before the tests,
 * which the fixed-point cases rely on. The CORDIC cases pin exact integers, including the
 * residuals of short runs, so a change in rounding or step order shows up. The Q55 cases sweep
 * random arguments from fixed seeds with tolerances derived from the dropped series terms, and add
 * the edges where quadrant, turn or method changes.
 */
#include "engine/dsp/trig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "engine/dsp/math_init.h"

namespace {

class MathTables : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(VlMathInit(), 0); }
};
// Registered during static initialisation, so SetUp runs ahead of the tests without a custom main.
// GoogleTest takes ownership of the object and deletes it.
const auto* const kMathTables = ::testing::AddGlobalTestEnvironment(new MathTables);

TEST(TrigTables, StartUpSetsTheFlag)
{
    EXPECT_EQ(VlMathTrigIsInitialized(), 1);
    EXPECT_EQ(VlMathTrigInit(), 0);  // running it again rebuilds the same tables
    EXPECT_EQ(pValTable[63], 56593902016227584);
}

TEST(TrigTables, Q55TablesMatchKnownRows)
{
    EXPECT_EQ(pValTable[0], 0);
    // 64 units above 4 * atan(1) / 2 in Q55, the rounding drift of 63 additions. The sine and
    // angle loops share this drift, so a direct k * step would change the row.
    EXPECT_EQ(pValTable[63], 56593902016227584);  // accumulated, just past pi/2
    EXPECT_EQ(pSinTable[0], 0);
    EXPECT_EQ(pSinTable[63], int64_t{1} << 55);
    EXPECT_EQ(pAngleScaleTable[0], 0);
    // The largest table entry, close below the signed 64-bit maximum of about 9.223e18.
    EXPECT_EQ(pAngleScaleTable[40], 9055024322596410368);
    const int64_t halfPi = 56593902016227520;
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(pQuarterScaleTable[k], k * halfPi);
    }
    EXPECT_EQ(pAtanCordicTable[0], 28296951008113760);
    EXPECT_EQ(pAtanCordicTable[1], 16704665593018014);
    EXPECT_EQ(pAtanCordicTable[2], 8826286527774941);
    // For so small an angle atan(2^-j) equals 2^-j at this precision, so the entry is 2^(55 - 37)
    // = 262144.
    EXPECT_EQ(pAtanCordicTable[37], 262144);
    EXPECT_EQ(pAtanCordicTable[39], 65536);
    EXPECT_EQ(pAtanTaylorTable[0], 2863311530u);
    EXPECT_EQ(pAtanTaylorTable[1], 1717986918u);
    EXPECT_EQ(pAtanTaylorTable[2], 1227133513u);
    // The first rows cut to 12 fraction bits, the values Cordic32 adds at frac 12; the traced
    // angles in KnownAngles depend on them.
    const int32_t cordic12[8] = {3216, 1899, 1003, 509, 255, 127, 63, 31};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(static_cast<int32_t>(pAtanCordicTable[i] >> 43), cordic12[i]) << i;
    }
    for (int k = 1; k < 63; ++k) {
        const double theta = static_cast<double>(pValTable[k]) / 36028797018963968.0;
        EXPECT_NEAR(static_cast<double>(pSinTable[k]) / 36028797018963968.0, std::sin(theta), 1e-15) << k;
    }
}

TEST(TrigGuardedAtan2, TinyVectorsGiveZero)
{
    struct Case {
        double y, x, angle;
    };
    // The row with y = 1e-9 lies exactly on the threshold and must be evaluated, while those just
    // below it collapse to 0 whatever their direction.
    const Case cases[] = {{0, 0, 0},
                          {1e-10, -1e-10, 0},
                          {-9.99e-10, 9.99e-10, 0},
                          {1e-9, 0, std::numbers::pi / 2},
                          {0, -1, std::numbers::pi},
                          {-1, -1, -3 * std::numbers::pi / 4},
                          {3, 4, std::atan2(3.0, 4.0)}};
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(VlMathAtan2(c.y, c.x), c.angle) << c.y << "," << c.x;
    }
}

TEST(TrigCordic, KnownAngles)
{
    struct Case {
        int32_t x, y, n, frac, angle;
    };
    // The first row adds up as 3216 - 1899 - 1003 - 509 + 255 - 127 + 63 = -4: a vector on the
    // axis is still turned at every step.
    const Case atan[] = {{4096, 0, 7, 12, -4},       // residual of seven steps
                         {0, 4096, 7, 12, 6433},     // 6436 clamped to pi/2
                         {4096, 4096, 7, 12, 3158},  // against pi/4 = 3217
                         {4096, 0, 0, 12, 0},        // no steps
                         {0, -4096, 7, 12, -6433}};
    for (const Case& c : atan) {
        EXPECT_EQ(VlMathTrigFixedAtanCordic(c.x, c.y, c.n, c.frac), c.angle) << c.x << "," << c.y;
    }
    // The half plane x < 0 returns pi minus the unclamped residual, so the result can pass pi:
    // 12867 - (-4) = 12871. With no steps the residual is 0 and the bare 12867 remains.
    const Case atan2[] = {{-4096, 0, 7, 12, 12871},  // a few units past pi
                          {-4096, 1, 7, 12, 12871},    {-4096, -1, 7, 12, -12871},
                          {4096, -4096, 7, 12, -3274}, {-4096, 0, 0, 12, 12867},  // no steps: exactly pi
                          {-4096, -1, 0, 12, -12867}};
    for (const Case& c : atan2) {
        EXPECT_EQ(VlMathTrigFixedAtan2Cordic(c.x, c.y, c.n, c.frac), c.angle) << c.x << "," << c.y;
    }
}

TEST(TrigCordic, ConvergesInAllFourQuadrants)
{
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> angle(-std::numbers::pi, std::numbers::pi);
    for (int i = 0; i < 5000; ++i) {
        const double a = angle(rng);
        const double r = 1 << 24;  // leaves room for the CORDIC gain of 1.65
        const int32_t x = static_cast<int32_t>(r * std::cos(a));
        const int32_t y = static_cast<int32_t>(r * std::sin(a));
        // The reference below uses the truncated x and y, so the error of converting the vector to
        // integers is not counted against the function.
        const int32_t got = VlMathTrigFixedAtan2Cordic(x, y, 20, 16);
        // Each of the 20 table entries is truncated to Q16 (up to a unit each);
        // the residual atan(2^-19) is below one unit.
        ASSERT_NEAR(got / 65536.0, std::atan2(static_cast<double>(y), static_cast<double>(x)), 21.0 / 65536)
            << x << "," << y;
        if (x > 0) {
            ASSERT_NEAR(VlMathTrigFixedAtanCordic(x, y, 20, 16) / 65536.0, std::atan2(y, x), 21.0 / 65536);
        }
    }
}

TEST(TrigCordic, ExtremeInputsStayDefined)
{
    // The mirrored most negative x and vectors at full scale keep their angle.
    EXPECT_EQ(VlMathTrigFixedAtan2Cordic(INT32_MIN, 0, 7, 12), 12871);
    // Only the direction matters: both vectors lie on the same diagonal, 2^19 apart in length, and
    // must give the same integer.
    EXPECT_EQ(VlMathTrigFixedAtan2Cordic(INT32_MIN, INT32_MIN, 7, 12), VlMathTrigFixedAtan2Cordic(-4096, -4096, 7, 12));
    // Near-vertical vectors at full scale would overflow 32 bits through the CORDIC gain; the
    // 64-bit working values keep the angle near pi/2.
    EXPECT_NEAR(VlMathTrigFixedAtanCordic(1, INT32_MAX, 40, 12), 6433, 8);
    EXPECT_NEAR(VlMathTrigFixedAtanCordic(INT32_MAX, INT32_MAX, 7, 12), 3158, 1);
    EXPECT_EQ(VlMathTrigFixedAtanCordic(4096, 4096, 7, 30), 0);  // fraction outside 0..29
}

TEST(TrigQ55, KnownValues)
{
    EXPECT_EQ(VlMathTrigSin(0.0), 0.0);
    EXPECT_NEAR(VlMathTrigCos(std::numbers::pi), -1.0, 1e-15);
    EXPECT_NEAR(VlMathTrigCos(0.0), 1.0, 1e-15);
    EXPECT_NEAR(VlMathTrigSin(std::numbers::pi / 2), 1.0, 1e-15);
    // The tangent's slope at pi/4 is 2, so twice the sine tolerance of 5e-12 is allowed.
    EXPECT_NEAR(VlMathTrigTan(std::numbers::pi / 4), 1.0, 1e-11);
}

TEST(TrigQ55, SineCosineTangentOverTheTableRange)
{
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> u(-40 * 2 * std::numbers::pi, 40 * 2 * std::numbers::pi);
    for (int i = 0; i < 20000; ++i) {
        // The first ten arguments are multiples of pi/2, where the choice of quarter is most
        // sensitive to rounding; random values would hardly hit them.
        const double x = i < 10 ? i * std::numbers::pi / 2 : u(rng);
        // The sine remainder keeps two Taylor terms: u^5/120 at half a node step.
        ASSERT_NEAR(VlMathTrigSin(x), std::sin(x), 5e-12) << x;
        ASSERT_NEAR(VlMathTrigCos(x), std::cos(x), 5e-12) << x;
        const double t = std::tan(x);
        // Errors grow with the slope 1 + t^2, so the tolerance scales with it, and the
        // neighbourhood of the poles is left out.
        if (std::fabs(t) < 100) {
            ASSERT_NEAR(VlMathTrigTan(x), t, 5e-12 * (1 + t * t)) << x;
        }
    }
}

TEST(TrigQ55, AngleWrapAtWholeTurns)
{
    for (int j = 0; j <= 40; ++j) {
        const double x = j * 2 * std::numbers::pi;
        EXPECT_NEAR(VlMathTrigSin(x), 0.0, 1e-12) << j;
        EXPECT_NEAR(VlMathTrigCos(x), 1.0, 1e-12) << j;
        EXPECT_NEAR(VlMathTrigSin(-x), 0.0, 1e-12) << j;
        // The double just below a whole turn tests the other side of the boundary, where the
        // estimated multiple may need its one-step correction.
        EXPECT_NEAR(VlMathTrigSin(std::nextafter(x, 0.0)), std::sin(std::nextafter(x, 0.0)), 1e-12) << j;
    }
    // Forty turns are about 251.3 rad, so both this argument and -300 fall outside the table and
    // must give NaN.
    EXPECT_TRUE(std::isnan(VlMathTrigSin(40 * 2 * std::numbers::pi + 1)));
    EXPECT_TRUE(std::isnan(VlMathTrigCos(-300)));
    EXPECT_TRUE(std::isnan(VlMathTrigTan(NAN)));
}

TEST(TrigQ55, ArctangentPaths)
{
    // Series path: the terms are carried in Q38 (one unit is 3.6e-12).
    EXPECT_NEAR(VlMathTrigAtan(std::ldexp(1.0, -8)), std::atan(std::ldexp(1.0, -8)), 1e-11);
    EXPECT_NEAR(VlMathTrigAtan(1.0), std::numbers::pi / 4, 2e-11);
    EXPECT_NEAR(VlMathTrigAtan(-1.0), -std::numbers::pi / 4, 2e-11);
    // So large an argument leaves X at 0 in the CORDIC, and the steps must still settle at pi/2.
    EXPECT_NEAR(VlMathTrigAtan(1e300), std::numbers::pi / 2, 2e-11);
    EXPECT_EQ(VlMathTrigAtan(0.0), 0.0);
    EXPECT_TRUE(std::signbit(VlMathTrigAtan(-0.0)));
    std::mt19937 rng(6);
    std::uniform_real_distribution<double> e(-30, 30);
    for (int i = 0; i < 20000; ++i) {
        // The magnitudes run from about 1e-13 to 1e13, spread evenly in the logarithm, so both the
        // series below 2^-7 and the CORDIC above it are exercised, with alternating signs.
        const double x = std::ldexp(1.0, 0) * std::exp(e(rng)) * (i % 2 ? -1 : 1);
        ASSERT_NEAR(VlMathTrigAtan(x), std::atan(x), 2e-11) << x;
    }
}

TEST(TrigQ55, ArctangentOfTwoArguments)
{
    // Pins the convention that a zero x gives 0.0 for either sign of y, which differs from
    // std::atan2 and from VlMathAtan2.
    EXPECT_EQ(VlMathTrigAtan2(5.0, 0.0), 0.0);
    EXPECT_EQ(VlMathTrigAtan2(-5.0, 0.0), 0.0);
    EXPECT_NEAR(VlMathTrigAtan2(-1, -1), -3 * std::numbers::pi / 4, 2e-11);
    EXPECT_NEAR(VlMathTrigAtan2(0.0, -1.0), -std::numbers::pi, 2e-11);  // y <= 0 takes the lower branch
    std::mt19937 rng(10);
    std::uniform_real_distribution<double> u(-1000, 1000);
    for (int i = 0; i < 20000; ++i) {
        const double y = u(rng);
        const double x = u(rng);
        ASSERT_NEAR(VlMathTrigAtan2(y, x), std::atan2(y, x), 2e-11) << y << "," << x;
    }
}

}  // namespace
