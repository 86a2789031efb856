// Bit synchronisation's edge cases: the interpolation of the histogram peak
// (parallel flanks, a peak at position 0 giving a negative offset), a span
// of 0, and flat input, whose result must stay a number.
#include "engine/acquisition/bit_sync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/dsp/fixed_point.h"

namespace {

TEST(BitSyncPeak, LinesThroughTheFlanksMeetAtTheTrueEdge)
{
    // A triangle of slope 10 peaking at 3.4: the two flank lines meet there.
    std::vector<int32_t> h(20);
    for (int i = 0; i < 20; ++i) h[i] = static_cast<int32_t>(std::lround(1000 - 100 * std::fabs(i - 3.4)));
    EXPECT_NEAR(BitSyncInterpolateMaxPeakHighRes(h.data(), 20, 3, nullptr, nullptr), 3.4, 0.01);
}

TEST(BitSyncPeak, PeakAtZeroWithTheLargerNeighbourAtTheEndIsNegative)
{
    std::vector<int32_t> h(10, 100);
    h[0] = 1000;
    h[9] = 900;  // larger than h[1]: positions -2..1
    h[1] = 500;
    h[8] = 400;
    const double x = BitSyncInterpolateMaxPeakHighRes(h.data(), 10, 0, nullptr, nullptr);
    EXPECT_LT(x, 0.0);
    EXPECT_GT(x, -1.0);
}

TEST(BitSyncPeak, ParallelFlanksKeepTheIntegerPeak)
{
    std::vector<int32_t> flat(20, 777);
    const double x = BitSyncInterpolateMaxPeakHighRes(flat.data(), 20, 0, nullptr, nullptr);
    EXPECT_TRUE(std::isfinite(x));
    EXPECT_EQ(x, 0.0);
}

TEST(BitSync, FlatInputGivesAFiniteOffsetAndSpanZeroDoesNothing)
{
    ASSERT_EQ(VlMathFixedInit(), 0);
    std::vector<uint8_t> work(BitSync_MemSize());
    std::vector<ComplexS8> samples(1024, ComplexS8{5, -3});
    int16_t quality = 7;
    const float offset = BitSync(samples.data(), 0, 0, 0.0f, 1024, 1, work.data(), &quality);
    EXPECT_TRUE(std::isfinite(offset));
    EXPECT_GE(offset, 0.0f);
    EXPECT_LT(offset, 20.0f);
    EXPECT_TRUE(quality == 0 || quality == 1);
    quality = 7;
    EXPECT_EQ(BitSync(samples.data(), 0, 0, 0.0f, 1024, 0, work.data(), &quality), 0.0f);
    EXPECT_EQ(quality, 7);
    EXPECT_EQ(BitSync_MemSize(), 18960);
}

TEST(BitSync, SequenceShorterThanThreeSecondsUsesOneSecond)
{
    ASSERT_EQ(VlMathFixedInit(), 0);
    std::vector<uint8_t> work(BitSync_MemSize());
    // Only 1024 samples exist: a length of 3071 ms must not read beyond them
    // (the sanitizer build watches).
    std::vector<ComplexS8> samples(1024);
    for (int i = 0; i < 1024; ++i) samples[i] = ComplexS8{static_cast<int8_t>(((i + 6) / 20) % 2 ? 20 : -20), 0};
    int16_t quality = 0;
    const float offset = BitSync(samples.data(), 0, 0, 0.0f, 3071, 1, work.data(), &quality);
    EXPECT_NEAR(offset, 14.0f, 0.5f);
}

TEST(BitSyncVotes, MajorityOfThreeEstimates)
{
    struct Case {
        float a, b, c, expected;
    };
    const Case cases[] = {
        {5.0f, 5.2f, 5.4f, 5.2f},                             // all agree: their mean
        {5.0f, 5.5f, 9.0f, 5.25f},                            // one pair
        {9.0f, 5.0f, 5.5f, 5.25f}, {1.0f, 5.0f, 9.0f, 1.0f},  // none: the first
        {5.0f, 5.5f, 6.0f, 5.0f},                             // two pairs but not three: the first
    };
    for (const Case& c : cases) EXPECT_NEAR(FindMajorBitSync(c.a, c.b, c.c), c.expected, 1e-5) << c.a << c.b << c.c;
}

TEST(BitSyncVotes, UnwrapOfEstimatesAcrossTheBitEdge)
{
    struct Case {
        float a, b, c, expected;
    };
    const Case cases[] = {
        {19.5f, 19.7f, 0.4f, (19.5f + 19.7f + 19.6f) / 3.0f},  // one across the wrap: 20 - 0.4
        {3.0f, 4.0f, 5.0f, 4.0f},                              // none far: the mean
        {0.5f, 19.0f, 19.4f, (19.5f + 19.0f + 19.4f) / 3.0f},
        {0.1f, 18.5f, 8.0f, 0.1f},  // one far pair only: the first
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(UnwrapAmbiguityBitSync(c.a, c.b, c.c), c.expected, 1e-4) << c.a << " " << c.b << " " << c.c;
    }
}

}  // namespace
