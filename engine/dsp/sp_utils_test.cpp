// Measurement helpers, the lifetime exponent table and compressor support.
#include "engine/dsp/sp_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/dsp/ca_code.h"

TEST(SpNoise, SumsOutsideTheWindowWithWrap)
{
    // On the ramp p[i] = i, moving the summed window by one sample changes the total by 81 and so
    // the quotient by one, which exposes an off-by-one in the bounds.
    std::vector<int32_t> p(100);
    for (int i = 0; i < 100; ++i) p[i] = i;
    int32_t out = -1;
    // Peak 5 with a = 80 leaves out samples 96 to 99 and 0 to 14, 19 in all. The 81 kept samples
    // add up to 4455 but are divided by 80, giving 55 after truncation.
    ASSERT_EQ(SpNoiseCalc(&out, p.data(), 100, 5, 80), 0);  // p[15..95]
    int64_t want = 0;
    for (int i = 15; i <= 95; ++i) want += i;
    EXPECT_EQ(out, want / 80);
    // Here the kept run crosses the end of the array: 3180 from the tail plus 820 from the head
    // make 4000, and 4000 / 80 = 50.
    ASSERT_EQ(SpNoiseCalc(&out, p.data(), 100, 50, 80), 0);  // p[60..99] and p[0..40]
    want = 0;
    for (int i = 60; i <= 99; ++i) want += i;
    for (int i = 0; i <= 40; ++i) want += i;
    EXPECT_EQ(out, want / 80);
    // a must stay below count, so a equal to count is already refused.
    EXPECT_EQ(SpNoiseCalc(&out, p.data(), 100, 5, 100), -1);
    EXPECT_EQ(SpNoiseCalc(&out, p.data(), 100, 5, 0), -1);  // no division by zero
    EXPECT_EQ(SpNoiseCalc(nullptr, p.data(), 100, 5, 80), -1);
    // A negative total has its own code, -3, which keeps it apart from the -1 of bad arguments.
    std::vector<int32_t> neg(100, -1);
    EXPECT_EQ(SpNoiseCalc(&out, neg.data(), 100, 5, 80), -3);
}

TEST(SpMedian, OddEvenAndEmpty)
{
    float out = -1;
    // The input is deliberately unsorted. The first three values 3, 1, 2 have the median 2, while
    // all four average the middle pair 2 and 3.
    const float v[4] = {3, 1, 2, 4};
    EXPECT_FLOAT_EQ(median(v, 4, &out), 2.5f);
    EXPECT_FLOAT_EQ(out, 2.5f);
    EXPECT_FLOAT_EQ(median(v, 3, &out), 2.0f);
    EXPECT_FLOAT_EQ(median(v, 0, &out), 0.0f);
}

TEST(SpMigration, ChipsPerMillisecondOfDoppler)
{
    float r = 0;
    // The sign is part of the contract: a positive Doppler gives a negative rate, here about
    // -6.49e-4 chips per ms.
    ASSERT_EQ(RangeMigrationRateCalculate(&r, 1000.0f), 0);
    // -(1000 Hz * c / L1) = -190.29 m/s; * 0.00341 chips/m / 1000
    EXPECT_NEAR(r, -190.29367f * 0.00341f / 1000.0f, 1e-7);
    EXPECT_EQ(RangeMigrationRateCalculate(nullptr, 1.0f), -1);
}

TEST(SpShift, ShiftsAndRefusals)
{
    // dst starts filled with 9 so that the zeros expected in the vacated bytes must have been
    // written by the shift.
    std::vector<uint8_t> src{1, 2, 3, 4, 5}, dst(5, 9);
    ASSERT_EQ(ShiftArrayLeft(dst.data(), src.data(), 5, 2), 0);
    EXPECT_EQ(dst, (std::vector<uint8_t>{3, 4, 5, 0, 0}));
    // An offset equal to the length is still valid and clears everything; only one beyond it, such
    // as 6 for 5 bytes, is refused.
    ASSERT_EQ(ShiftArrayLeft(dst.data(), src.data(), 5, 5), 0);
    EXPECT_EQ(dst, (std::vector<uint8_t>{0, 0, 0, 0, 0}));
    ASSERT_EQ(ShiftArrayRight(dst.data(), src.data(), 5, 2), 0);
    EXPECT_EQ(dst, (std::vector<uint8_t>{0, 0, 1, 2, 3}));
    EXPECT_EQ(ShiftArrayLeft(src.data(), src.data(), 5, 1), -1);
    EXPECT_EQ(ShiftArrayRight(dst.data(), src.data(), 5, 6), -1);
}

TEST(SpTranspose, InPlaceThroughTheWorkPadAndShortPad)
{
    std::vector<int16_t> m{1, 2, 3, 4, 5, 6};  // 2 x 3 source
    alignas(8) uint8_t pad[64];
    uint8_t* cursor = pad;
    uint32_t remaining = sizeof pad;
    ASSERT_EQ(SpTranspose(m.data(), m.data(), 3, 2, 2, &cursor, &remaining), 0);
    EXPECT_EQ(m, (std::vector<int16_t>{1, 4, 2, 5, 3, 6}));
    // The copy of the source needs 6 * 2 = 12 bytes, yet 16 leave the pad, so the space taken is
    // rounded up.
    EXPECT_EQ(remaining, 64u - 16u);
    uint32_t tiny = 4;
    cursor = pad;
    EXPECT_EQ(SpTranspose(m.data(), m.data(), 3, 2, 2, &cursor, &tiny), -3);
    EXPECT_EQ(SpTranspose(m.data(), m.data(), 3, 2, 2, nullptr, nullptr), -1);
}

TEST(SpExponent, CreateFillsQ13TableOnceAndDestroyFrees)
{
    ASSERT_EQ(VlSpCreate(), 0);
    const uint16_t* t = VlSpExponentTable();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0], 8192);
    EXPECT_EQ(t[1], 0);
    EXPECT_EQ(t[2 * 25], 0);  // cos(pi) negative: stored as 0
    EXPECT_EQ(t[2 * 5 + 1], static_cast<uint16_t>(std::floor(8192 * std::sin(2 * 3.14159265358979 * 5 / 50))));
    EXPECT_EQ(VlSpCreate(), 0);
    EXPECT_EQ(VlSpExponentTable(), t);  // not rebuilt
    const ComplexS16 in[3] = {{100, 0}, {100, 0}, {100, 0}};
    ComplexS16 out[3];
    // A frequency of -125 advances 125 / 10 = 12 pairs per sample, so the second sample reads
    // entries 24 and 25. The first reads pair 0, where 8192 >> 13 leaves the input unchanged.
    ASSERT_EQ(SpExponetMult(out, in, 3, -125, 13), 0);  // 12 pairs per sample
    EXPECT_EQ(out[0].re, 100);
    EXPECT_EQ(out[0].im, 0);
    EXPECT_EQ(out[1].re, (100 * t[24]) >> 13);
    // The table value is promoted to int before the minus, so the product is negative and the
    // shift rounds down: 100 * -8175 >> 13 is -100, not -99.
    EXPECT_EQ(out[1].im, (100 * -t[25]) >> 13);
    EXPECT_EQ(VlSpDestroy(), 0);
    EXPECT_EQ(VlSpExponentTable(), nullptr);
    EXPECT_EQ(SpExponetMult(out, in, 3, 10, 13), -1);
    // Destroying twice is harmless and still returns 0.
    EXPECT_EQ(VlSpDestroy(), 0);
}

TEST(SpResample, ConstantCodeGivesTapSumAndQuarterShiftsMove)
{
    std::vector<int16_t> ones(1023, 1), out(1024);
    ASSERT_EQ(Interpolate1023_to_1024_1_4Range(ones.data(), 1024, 0, out.data()), 1);
    // With all chips at 1 each output is the bare tap sum, 16386 >> 10 = 16, at both ends of the
    // code as well.
    for (int16_t v : out) ASSERT_EQ(v, kResampleTapSum >> 10);
    std::vector<int16_t> code(1023), q0(1024), q2(1024);
    Generate_Cacode1023(1, code.data());
    ASSERT_EQ(Interpolate1023_to_1024_1_4Range(code.data(), 1024, 0, q0.data()), 1);
    ASSERT_EQ(Interpolate1023_to_1024_1_4Range(code.data(), 1024, 2, q2.data()), 1);
    // replica q0 follows the code: strongly correlated with the chips on the grid
    int corr = 0;
    // The index i * 1023 / 1024 maps the 1024 grid samples to chips 0 to 1022, so the last sample
    // stays inside the code.
    for (int i = 0; i < 1024; ++i) corr += q0[i] * code[(i * 1023) / 1024];
    EXPECT_GT(corr, 1024 * 10);
    EXPECT_NE(q0, q2);
}

TEST(SpGates, CorrelationMatrixWalksBackFromTheStart)
{
    int32_t out[6];
    Correlation_Matrix(1023, 1, 0, 3, out);
    EXPECT_EQ(out[4], 1023);
    EXPECT_EQ(out[5], 1);
    EXPECT_EQ(out[2], 0);  // quarter -1 -> 3, chip 1024 wraps to 0
    EXPECT_EQ(out[3], 3);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 1);
    EXPECT_FLOAT_EQ(Modulu(-250.0f, 1000.0f), 750.0f);
    EXPECT_FLOAT_EQ(Modulu(2250.0f, 1000.0f), 250.0f);
}

TEST(SpQuantize, ShiftRuleAndSaturation)
{
    int32_t x[4] = {127, -127, 3, 0};
    int8_t out[4];
    EXPECT_EQ(Quantize_8bit(x, out, 2), 0);
    EXPECT_EQ(out[1], -127);
    int32_t y[2] = {255, -256};  // m = 256: trunc(1.011 + 0.9) = 1
    EXPECT_EQ(Quantize_8bit(y, out, 1), 1);
    EXPECT_EQ(out[0], 127);
    EXPECT_EQ(out[1], -128);
    int32_t z[2] = {524288, 1000};  // shift 12 leaves 128: saturated, not wrapped
    EXPECT_EQ(Quantize_8bit(z, out, 1), 12);
    EXPECT_EQ(out[0], 127);
    // Zero magnitude has no finite logarithm, and the lower bound of 0 on the shift covers it.
    int32_t zero[2] = {0, 0};
    EXPECT_EQ(Quantize_8bit(zero, out, 1), 0);
    EXPECT_EQ(Quantize_8bit(zero, out, 0), 0);
}

TEST(SpMultiply, ThirtyTwoBitPairsTimesBytes)
{
    // The second product, (3 - 2i)(2 + 5i) = 16 + 11i, catches an in-place update that overwrites
    // the real part before the imaginary part has used it.
    int32_t x[4] = {100, 0, 3, -2};
    const ComplexS8 c[2] = {{0, 1}, {2, 5}};
    MultVec_S32xS8_n(x, c, 2);
    EXPECT_EQ(x[0], 0);
    EXPECT_EQ(x[1], 100);
    EXPECT_EQ(x[2], 3 * 2 - (-2) * 5);
    EXPECT_EQ(x[3], 3 * 5 + (-2) * 2);
}

TEST(SpSmall, GrayCodeDiffBitsAndPadding)
{
    uint8_t g[4];
    SpGrayCode(g, 4, 5);  // 5 -> 0111
    EXPECT_EQ(g[0], 0);
    EXPECT_EQ(g[1], 1);
    EXPECT_EQ(g[3], 1);
    const uint8_t diff[3] = {1, 0, 1};
    // Three differences give four bits, each the XOR of the bit before it and the next difference;
    // starting from 0 they run 0, 1, 1, 0.
    uint8_t bits[4];
    SpDiff2NormalBits(bits, diff, 3);
    EXPECT_EQ(bits[1], 1);
    EXPECT_EQ(bits[2], 1);
    EXPECT_EQ(bits[3], 0);
    EXPECT_FLOAT_EQ(SpParabolicInterpolate(1, 2, 1), 0.0f);
    int16_t d[4];
    const int16_t s[2] = {7, 8};
    EXPECT_EQ(SpZeroPadding(d, 4, s, 2), 0);
    EXPECT_EQ(d[3], 0);
    EXPECT_EQ(SpZeroPadding(d, 1, s, 2), -1);
}
