/*
 * Table-driven checks of the math wrappers: ordinary values, signed zeros, infinities, NaN and
 * null outputs. Each row runs through the wrappers in turn and the status is asserted before the
 * value is compared, so a refused call does not show up as a wrong number.
 */
#include "engine/runtime/os/os_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/runtime/status.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(OsMath, AbsFloorAndModAtTheirEdges)
{
    struct Case {
        double x;
        double y;
        double abs;
        double floor;
        double mod;
    };
    const Case cases[] = {
        {-2.5, 2.0, 2.5, -3.0, -0.5},  // fmod keeps the sign of x
        {7.5, 2.0, 7.5, 7.0, 1.5},    {7.5, -2.0, 7.5, 7.0, 1.5},
        {-0.0, 1.0, 0.0, -0.0, -0.0}, {-7.5, 2.0, 7.5, -8.0, -1.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        double r = 99;
        ASSERT_EQ(VlOsMathAbs(c.x, &r), VL_OK);
        EXPECT_EQ(r, c.abs);
        // -0.0 == 0.0 holds, so the comparison above would accept a negative zero; only the sign
        // bit shows that the absolute value of -0.0 is +0.0.
        EXPECT_FALSE(std::signbit(r));
        ASSERT_EQ(VlOsMathFloor(c.x, &r), VL_OK);
        EXPECT_EQ(r, c.floor);
        ASSERT_EQ(VlOsMathMod(c.x, c.y, &r), VL_OK);
        EXPECT_EQ(r, c.mod);
    }
    double r = 0;
    // A zero divisor is no argument error here: fmod yields NaN and the call still reports VL_OK.
    ASSERT_EQ(VlOsMathMod(1.0, 0.0, &r), VL_OK);
    EXPECT_TRUE(std::isnan(r));
}

TEST(OsMath, DoubleToS64TruncatesAndSaturates)
{
    struct Case {
        double x;
        int64_t expected;
    };
    const Case cases[] = {
        {-1.9, -1},
        {12345.9, 12345},
        {9007199254740993.0, 9007199254740992},  // the double nearest
        {9223372036854775808.0, INT64_MAX},
        {-9223372036854775808.0, INT64_MIN},
        {-1e30, INT64_MIN},
        {kInf, INT64_MAX},
        {-kInf, INT64_MIN},
        {kNaN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        // 7 is no row's expected value, so a conversion that left the output alone would fail.
        int64_t v = 7;
        ASSERT_EQ(VlOsMathDoubleToS64(c.x, &v), VL_OK);
        EXPECT_EQ(v, c.expected);
    }
}

TEST(OsMath, RefusesNullOutputs)
{
    EXPECT_EQ(VlOsMathAbs(1, nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlOsMathFloor(1, nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlOsMathMod(1, 2, nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlOsMathDoubleToS64(1, nullptr), VL_ERR_ARGUMENT);
}

}  // namespace
