// The vector inverse transform against the plain form of the column kernels,
// bit for bit, on random, full-scale and extreme inputs.
#include "engine/acquisition/raw_search_vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/dsp/fft_vector.h"

namespace {

// Feeds the same input to the plain and the dispatched inverse transform and demands equal
// outputs, then checks one impulse against its known phasor, since two equal results could still
// both be wrong. A mismatch ends this helper at the first differing point, while the calling test
// goes on to its next input.
void ExpectSame(const std::vector<ComplexS16>& x, const char* what)
{
    std::vector<ComplexS16> plain(1024), vec(1024);
    VlFftVectorIfftPlain(x.data(), plain.data());
    AcqIfft1024(x.data(), vec.data());
    for (int i = 0; i < 1024; ++i) {
        ASSERT_EQ(vec[i].re, plain[i].re) << what << " at " << i;
        ASSERT_EQ(vec[i].im, plain[i].im) << what << " at " << i;
    }
}

TEST(RawSearchVector, InverseTransformMatchesThePlainFormBitForBit)
{
    // The fixed seed makes a failing input repeatable.
    std::mt19937 rng(7);
    for (int32_t range : {100, 8000, 32767}) {
        std::uniform_int_distribution<int> d(-range, range);
        for (int trial = 0; trial < 50; ++trial) {
            std::vector<ComplexS16> x(1024);
            for (auto& v : x) v = {static_cast<int16_t>(d(rng)), static_cast<int16_t>(d(rng))};
            ExpectSame(x, "random");
        }
    }
    std::uniform_int_distribution<int> pick(0, 3);
    // The random ranges stop at -32767, so -32768, whose negation does not fit in 16 bits, is
    // covered here.
    const int16_t extremes[4] = {-32768, 32767, -32767, 0};
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<ComplexS16> x(1024);
        for (auto& v : x) v = {extremes[pick(rng)], extremes[pick(rng)]};
        ExpectSame(x, "extremes");
    }
    ExpectSame(std::vector<ComplexS16>(1024, ComplexS16{-32768, -32768}), "all -32768");
    ExpectSame(std::vector<ComplexS16>(1024, ComplexS16{32767, -32768}), "full scale");
    std::vector<ComplexS16> impulse(1024, ComplexS16{0, 0});
    impulse[1] = {8192, 0};
    ExpectSame(impulse, "impulse");
}

TEST(RawSearchVector, ImpulseGivesTheExpectedPhasor)
{
    // src[1] = 8192 -> dst[m] = 8 e^(+2 pi i m/1024), within the rounding.
    std::vector<ComplexS16> x(1024, ComplexS16{0, 0}), y(1024);
    x[1] = {8192, 0};
    AcqIfft1024(x.data(), y.data());
    for (int m = 0; m < 1024; m += 64) {
        // The tolerance of 6 still tells the direction: at m = 256 the imaginary part should be 8,
        // and a forward transform would give -8.
        EXPECT_NEAR(y[m].re, 8.0 * std::cos(2.0 * M_PI * m / 1024.0), 6.0) << m;
        EXPECT_NEAR(y[m].im, 8.0 * std::sin(2.0 * M_PI * m / 1024.0), 6.0) << m;
    }
}

}  // namespace
