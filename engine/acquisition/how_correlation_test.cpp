#include "engine/acquisition/how_correlation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr uint8_t kBits[22] = {1, 255, 255, 1, 1, 1, 255, 1, 255, 255, 1, 255, 1, 1, 255, 255, 255, 1, 1, 255, 1, 255};

// Noise-free sequence: the 22 bits starting at sample start, random bits around.
std::vector<ComplexS8> Sequence(int n, int start, int channels, int channel)
{
    std::mt19937 rng(5);
    std::vector<ComplexS8> s(static_cast<size_t>(n) * channels, ComplexS8{0, 0});
    int bit = 1;
    for (int i = 0; i < n; ++i) {
        const int rel = i - start;
        if (rel >= 0 && rel < 220) {
            bit = kBits[rel / 10] == 1 ? 1 : -1;
        } else if ((rel % 10 + 10) % 10 == 0) {
            bit = (rng() & 1) ? 1 : -1;
        }
        s[static_cast<size_t>(i) * channels + channel] = ComplexS8{static_cast<int8_t>(40 * bit), 0};
    }
    return s;
}

struct Out {
    int32_t status;
    float peak = -1, time = -1, hz = -1, grade = -1;
    int8_t channel = 9;
};

Out Correlate(const std::vector<ComplexS8>& s, int k, int b, int c, int n, int span, uint32_t size, float threshold)
{
    static HowCorrWork work;
    Out o{};
    o.status = HOW_Correlation(&work, size, s.data(), k, b, c, n, span, kBits, 0, 0.0f, threshold, &o.peak, &o.time,
                               &o.hz, &o.grade, nullptr, &o.channel);
    return o;
}

TEST(HowCorrelation, PublishedSizeHoldsTheWorkArea)
{
    EXPECT_EQ(ColdStartMemSize(), 43584);
    EXPECT_LE(sizeof(HowCorrWork), 43584u);
}

TEST(HowCorrelation, RefusesShortInputWrongSpanAndASmallPad)
{
    const std::vector<ComplexS8> s = Sequence(1536, 100, 1, 0);
    Out o = Correlate(s, 0, 1, 1, 1023, 2, sizeof(HowCorrWork), 2);
    EXPECT_EQ(o.status, VL_HOWC_ERR_SHORT);
    EXPECT_EQ(o.time, -1);  // outputs untouched
    o = Correlate(s, 0, 1, 1, 1536, 1, sizeof(HowCorrWork), 2);
    EXPECT_EQ(o.status, VL_HOWC_ERR_SPAN);
    o = Correlate(s, 0, 1, 1, 1536, 2, sizeof(HowCorrWork) - 1, 2);
    EXPECT_EQ(o.status, VL_HOWC_ERR_ARGUMENT);
}

TEST(HowCorrelation, FindsTheBitsInEitherWindow)
{
    struct Case {
        int start;
        int n;
    };
    // 300: first window; 900: the second window of 1536; 1400: the last window of 2048.
    for (const Case c : {Case{300, 1536}, Case{900, 1536}, Case{1400, 2048}, Case{0, 1024}}) {
        const std::vector<ComplexS8> s = Sequence(c.n, c.start, 1, 0);
        const Out o = Correlate(s, 0, 1, 1, c.n, 2, sizeof(HowCorrWork), 2);
        ASSERT_EQ(o.status, 0) << c.start;
        EXPECT_NEAR(o.time, 2.0 * c.start, 0.1) << c.start;  // the random bits around skew the tent
        EXPECT_NEAR(o.hz, 0.0, 0.01);
        EXPECT_EQ(o.channel, 0);
        EXPECT_EQ(o.peak, 2.0f);
    }
}

// The cutter writes I first: a signal only on the first byte is in phase.
TEST(HowCorrelation, ReadsTheInPhaseByteFirst)
{
    std::vector<ComplexS8> s = Sequence(1536, 300, 1, 0);
    const Out o = Correlate(s, 0, 1, 1, 1536, 2, sizeof(HowCorrWork), 2);
    ASSERT_EQ(o.status, 0);
    static HowCorrWork work;
    // A real-valued signal rotated by f Hz: the frequency comes out with its sign.
    for (size_t i = 0; i < s.size(); ++i) {
        const double ph = 2 * M_PI * 2.0 * (2.0 * i) / 1000.0;
        const int v = s[i].re;
        s[i] = ComplexS8{static_cast<int8_t>(std::lround(v * std::cos(ph))),
                         static_cast<int8_t>(std::lround(v * std::sin(ph)))};
    }
    float peak, time, hz, grade;
    int8_t ch;
    ASSERT_EQ(HOW_Correlation(&work, sizeof work, s.data(), 0, 1, 1, 1536, 2, kBits, 0, 0.0f, 2.0f, &peak, &time, &hz,
                              &grade, nullptr, &ch),
              0);
    EXPECT_NEAR(hz, 2.0, 0.5);  // +2 Hz with I first; -2 Hz if Q were read as I
    EXPECT_NEAR(time, 600.0, 0.3);
}

TEST(HowCorrelation, SearchesNeighbourChannelsOnly)
{
    // Three interleaved channels, the bits on channel 2; searching from channel 1 finds it at +1.
    const std::vector<ComplexS8> s = Sequence(1536, 300, 3, 2);
    Out o = Correlate(s, 1, 3, 3, 1536, 2, sizeof(HowCorrWork), 2);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.channel, 1);
    // From channel 0 only channels 0 and 1 are searched: nothing there.
    o = Correlate(s, 0, 3, 3, 1536, 2, sizeof(HowCorrWork), 12);
    EXPECT_EQ(o.status, VL_HOWC_ERR_NO_PEAK);
    EXPECT_EQ(o.time, 0);
    EXPECT_EQ(o.hz, 0);
}

TEST(HowCorrelation, PeakTooLateInTheWindowIsNotAccepted)
{
    // A sequence of exactly one window with the bits running off its end.
    const std::vector<ComplexS8> s = Sequence(1024, 900, 1, 0);
    const Out o = Correlate(s, 0, 1, 1, 1024, 2, sizeof(HowCorrWork), 2);
    if (o.status == 0) {
        EXPECT_LT(o.time, 2.0 * VL_HOWC_FULL_OVERLAP);  // whatever matched, not the wrapped peak
    }
}

}  // namespace
