#include "engine/dsp/math_init.h"

#include <gtest/gtest.h>

#include "engine/dsp/fixed_point.h"
#include "engine/dsp/trig.h"

namespace {

// The only test of its executable: the tables are seen before the start-up.
TEST(MathInit, BuildsTrigonometryAndFixedPointTables)
{
    EXPECT_EQ(VlMathTrigIsInitialized(), 0);
    EXPECT_EQ(pExponentTable[0].re, 0);
    EXPECT_EQ(pDivTable[10], 107374182);  // a compile-time table, ready before start
    ASSERT_EQ(VlMathInit(), 0);
    EXPECT_EQ(VlMathTrigIsInitialized(), 1);
    EXPECT_EQ(pAtanCordicTable[0], 28296951008113760);
    EXPECT_EQ(pExponentTable[64].im, 32768);
    EXPECT_EQ(ComplexExponenLookUpTable.angleToIndex, 20861);
    // A second start-up rebuilds the same read-only values.
    ASSERT_EQ(VlMathInit(), 0);
    EXPECT_EQ(pExponentTable[1].re, 32758);
    EXPECT_EQ(pSinTable[63], int64_t{1} << 55);
}

}  // namespace
