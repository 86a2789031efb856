/*
 * These GoogleTest cases pin down the numeric behaviour of the float helpers: values worked out by
 * hand for edge cases, and random inputs compared with double-precision results. Exact comparison
 * is used where the expected value is computed without rounding or in the same order and
 * precision; elsewhere a tolerance states the accepted error. RandomMatrix and ReferenceSolve feed
 * the solver checks, while Q21, Bits and FromBits translate between ordinary numbers and the raw
 * integer forms. Each test seeds its own generator and shares no state with the others, but calls
 * inside a test often reuse buffers left by earlier ones, so their order matters.
 */
#include "engine/dsp/float_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/runtime/status.h"

namespace {

// ---- Double fields and conversions ------------------------------------------

TEST(DoubleFields, MantissaAndExponent)
{
    struct Case {
        double x;
        uint64_t mantissa;
        int32_t exponent;
    };
    // The last two rows show that the implicit 1 is added even where IEEE-754 has none. 2^-1040 is
    // subnormal, stored as 2^34 units of 2^-1074, so bit 34 appears beside bit 52; its exponent
    // field is 0, which reads as 0 - 1023 = -1023, the same as for zero.
    const Case cases[] = {{1.0, uint64_t{1} << 52, 0},
                          {1.5, (uint64_t{1} << 52) | (uint64_t{1} << 51), 0},
                          {-2.0, uint64_t{1} << 52, 1},
                          {0.5, uint64_t{1} << 52, -1},
                          {0.0, uint64_t{1} << 52, -1023},  // no test for zero
                          {std::ldexp(1.0, -1040), uint64_t{1} << 52 | uint64_t{1} << 34, -1023}};
    for (const Case& c : cases) {
        EXPECT_EQ(VlMathDoubleMantissaGet(c.x), c.mantissa) << c.x;
        EXPECT_EQ(VlMathDoubleExponentGet(c.x), c.exponent) << c.x;
    }
    double t = -1.0;
    VlMathDoubleMantissaSet(&t, (uint64_t{1} << 52) | (uint64_t{1} << 51));  // implicit bit ignored
    EXPECT_EQ(t, -1.5);
    // Only the exponent field changes: -1.5 keeps its sign and fraction, and the biased value 1026
    // means 2^3, giving -1.5 * 8 = -12.
    ASSERT_EQ(VlMathDoubleExponentSet(&t, 1023 + 3), 0);
    EXPECT_EQ(t, -12.0);
    EXPECT_EQ(VlMathDoubleExponentSet(nullptr, 1), VL_ERR_ARGUMENT);
    // -0.0 == 0.0 compares equal, so only the sign bit can show that zero was negated.
    EXPECT_TRUE(std::signbit(VlMathDoubleNegate(0.0)));
    EXPECT_EQ(VlMathDoubleNegate(-3.25), 3.25);
    EXPECT_EQ(VlMathDoubleRound(2.5), 3.0);
    // Ties go upwards, not away from zero: floor(-2.5 + 0.5) = -2, where std::round would give -3.
    EXPECT_EQ(VlMathDoubleRound(-2.5), -2.0);
    EXPECT_EQ(VlMathDoubleRound(-2.6), -3.0);
}

TEST(DoubleFixed, ConversionTruncatesWithoutSaturating)
{
    struct Case {
        double x;
        int32_t frac;
        int64_t v;
    };
    // The 3 * 2^-56 rows scale to 1.5 and -1.5, which become 1 and -1; a floor would give -2 for
    // the second. 2^63 leaves just the top bit set, which reads as INT64_MIN in two's complement.
    const Case cases[] = {{-1.5, 1, -3},
                          {0.75, 0, 0},
                          {-0.75, 0, 0},
                          {std::ldexp(1.0, 63), 0, INT64_MIN},  // wraps
                          {0.0, 55, 0},
                          {-0.0, 55, 0},
                          {1.0, 55, int64_t{1} << 55},
                          {std::ldexp(1.0, -60), 55, 0},
                          {std::ldexp(3.0, -56), 55, 1},
                          {-std::ldexp(3.0, -56), 55, -1},
                          {std::ldexp(1.0, 64), 0, 0}};  // every bit shifted out
    for (const Case& c : cases) {
        EXPECT_EQ(VlMathDouble2Fixed(c.x, c.frac, 64), c.v) << c.x << " f" << c.frac;
    }
    std::mt19937_64 rng(12);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int i = 0; i < 10000; ++i) {
        // The scale runs from 2^-20 to 2^39 and frac from 0 to 39, so the scaled value may
        // approach 2^78, far beyond int64.
        const double x = std::ldexp(u(rng), static_cast<int>(rng() % 60) - 20);
        const int32_t frac = static_cast<int32_t>(rng() % 40);
        const double scaled = std::trunc(std::ldexp(x, frac));
        // Casting a double outside the int64 range is undefined, so such draws are skipped; 9.2e18
        // lies just under 2^63, about 9.223e18.
        if (std::fabs(scaled) >= 9.2e18) {
            continue;
        }
        ASSERT_EQ(VlMathDouble2Fixed(x, frac), static_cast<int64_t>(scaled)) << x << " f" << frac;
    }
    const double in[3] = {1.5, -2.25, std::ldexp(1.0, 40)};
    int32_t out[3] = {};
    ASSERT_EQ(VlMathDouble2FixedArray(out, in, 3, 2), 0);
    EXPECT_EQ(out[0], 6);
    EXPECT_EQ(out[1], -9);
    EXPECT_EQ(out[2], 0);  // low 32 bits of 2^42
    EXPECT_EQ(VlMathDouble2FixedArray(nullptr, in, 3, 2), VL_ERR_ARGUMENT);
}

TEST(DoubleFixed, BackConversionTruncatesTheSignificand)
{
    EXPECT_EQ(VlMathFixed2Double(3, 1), 1.5);
    EXPECT_EQ(VlMathFixed2Double(0, 30), 0.0);
    EXPECT_EQ(VlMathFixed2Double(INT64_MIN, 0), -9.223372036854775808e18);
    EXPECT_EQ(VlMathFixed2Double((int64_t{1} << 53) + 1, 0), std::ldexp(1.0, 53));
    // INT64_MAX is 63 one bits. Keeping the top 53 drops the low ten, which leaves 2^63 - 1024;
    // rounding to nearest would give 2^63.
    EXPECT_EQ(VlMathFixed2Double(INT64_MAX, 0), std::ldexp(1.0, 63) - 1024.0);  // truncated, not rounded up
    EXPECT_EQ(VlMathFixed2Double(-1, 55), -std::ldexp(1.0, -55));
    std::mt19937_64 rng(13);
    for (int i = 0; i < 10000; ++i) {
        // A shift of at least 11 keeps the magnitude within 2^52, so the cast to double below is
        // exact and the results can be compared for equality.
        const int64_t v = static_cast<int64_t>(rng()) >> (11 + rng() % 50);
        const int32_t frac = static_cast<int32_t>(rng() % 64);
        ASSERT_EQ(VlMathFixed2Double(v, frac), std::ldexp(static_cast<double>(v), -frac)) << v;
    }
}

TEST(DoubleHelpers, LogarithmsAndRoot)
{
    EXPECT_NEAR(VlMathFloatLog2(8.0), 3.0, 1e-12);
    EXPECT_EQ(VlMathDoubleLog10(1000.0), 3.0);
    EXPECT_EQ(VlMathDoubleSqrt(0.0), 0.0);
    EXPECT_TRUE(std::isnan(VlMathDoubleSqrt(-1.0)));
    EXPECT_TRUE(std::isinf(VlMathDoubleSqrt(INFINITY)));
    EXPECT_NEAR(VlMathDoubleSqrt(4.0), 2.0, 2.0 * 1e-6);
    EXPECT_NEAR(VlMathDoubleSqrt(2.0), std::sqrt(2.0), 1e-6);
    std::mt19937_64 rng(14);
    std::uniform_real_distribution<double> e(-300, 300);
    for (int i = 0; i < 10000; ++i) {
        const double x = std::exp2(e(rng));
        // Four iterations from a 1/d seed leave up to about 5e-7 for d near 2.
        ASSERT_NEAR(VlMathDoubleSqrt(x) / std::sqrt(x), 1.0, 1e-6) << x;
    }
}

// ---- Flat float kernels -----------------------------------------------------

std::vector<float> RandomMatrix(std::mt19937& rng, int rows, int cols)
{
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> m(static_cast<size_t>(rows * cols));
    for (float& v : m) v = u(rng);
    return m;
}

TEST(FloatKernels, ProductTransposeSumAndDiagonal)
{
    std::mt19937 rng(15);
    const auto A = RandomMatrix(rng, 3, 4);
    const auto B = RandomMatrix(rng, 4, 2);
    // The 99 filler would show up in the sums if the product added to C instead of overwriting it.
    std::vector<float> C(6, 99.0f);
    VlMathMMul_F(C.data(), A.data(), B.data(), 3, 4, 2);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 2; ++j) {
            float want = 0.0f;
            for (int k = 0; k < 4; ++k) want += A[i * 4 + k] * B[k * 2 + j];
            EXPECT_EQ(C[i * 2 + j], want);  // same order, same single precision
        }
    }
    // With an inner size of 0 each element is an empty sum, so the earlier product in C must be
    // replaced by zeros.
    VlMathMMul_F(C.data(), A.data(), B.data(), 3, 0, 2);
    for (float v : C) EXPECT_EQ(v, 0.0f);

    std::vector<float> T(12);
    VlMathFloatMatrixTranspose(T.data(), A.data(), 3, 4);
    EXPECT_EQ(T[1 * 3 + 2], A[2 * 4 + 1]);
    std::vector<float> S = A;
    // The destination is also the first operand, so this checks that the sum can be formed in
    // place; the subtraction below does the same and returns to A.
    VlMathFloatMatrixAdd(S.data(), S.data(), A.data(), 3, 4);
    EXPECT_EQ(S[5], 2 * A[5]);
    VlMathFloatMatrixSub(S.data(), S.data(), A.data(), 3, 4);
    EXPECT_EQ(S[5], A[5]);
    const float d[4] = {1.0f, -2.0f, 0.5f, 0.0f};
    std::vector<float> D(12);
    VlMathMdiagMulR_F(D.data(), A.data(), 3, 4, d);
    // Index 4 + 1 is row 1, column 1: d[j] scales column j, as expected of a diagonal matrix
    // multiplied from the right.
    EXPECT_EQ(D[4 + 1], A[4 + 1] * -2.0f);
    EXPECT_EQ(D[8 + 3], 0.0f);
}

// Double-precision reference: Gaussian elimination with partial pivoting.
std::vector<double> ReferenceSolve(std::vector<double> a, std::vector<double> b, int n, int m)
{
    for (int c = 0; c < n; ++c) {
        int p = c;
        for (int r = c + 1; r < n; ++r) {
            if (std::fabs(a[r * n + c]) > std::fabs(a[p * n + c])) p = r;
        }
        for (int k = 0; k < n; ++k) std::swap(a[c * n + k], a[p * n + k]);
        for (int k = 0; k < m; ++k) std::swap(b[c * m + k], b[p * m + k]);
        // Rows above the pivot are cleared as well as those below, so a ends up diagonal and one
        // division per row replaces back-substitution.
        for (int r = 0; r < n; ++r) {
            if (r == c) continue;
            // The factor must be saved before the loop below, which overwrites a[r * n + c] with
            // its eliminated value.
            const double f = a[r * n + c] / a[c * n + c];
            for (int k = 0; k < n; ++k) a[r * n + k] -= f * a[c * n + k];
            for (int k = 0; k < m; ++k) b[r * m + k] -= f * b[c * m + k];
        }
    }
    for (int r = 0; r < n; ++r) {
        for (int k = 0; k < m; ++k) b[r * m + k] /= a[r * n + r];
    }
    return b;
}

TEST(FloatGaussJordan, PivotsOnTheLargestMagnitude)
{
    // Both diagonal elements are 0, so elimination without an exchange would divide by zero. The
    // equations are 2 * x1 = 2 and 3 * x0 = 3.
    float a[4] = {0, 2, 3, 0};
    float b[2] = {2, 3};
    ASSERT_EQ(VlMathGaussJ_F(a, 2, b, 1), 0);
    EXPECT_FLOAT_EQ(b[0], 1.0f);
    EXPECT_FLOAT_EQ(b[1], 1.0f);
    // A negative element is the largest magnitude: the column exchange is undone.
    float c[4] = {1, -4, 2, 1};
    float d[2] = {-7, 4};  // x = (1, 2)
    ASSERT_EQ(VlMathGaussJ_F(c, 2, d, 1), 0);
    EXPECT_FLOAT_EQ(d[0], 1.0f);
    EXPECT_FLOAT_EQ(d[1], 2.0f);
    // An empty system counts as solved, not as an argument error.
    EXPECT_EQ(VlMathGaussJ_F(c, 0, d, 1), 0);
}

TEST(FloatGaussJordan, SmallPivotIsSingular)
{
    float a[4] = {0.0001f, 0, 0, 0.0001f};
    float b[2] = {1, 1};
    // The pivot 0.0001 is below 0.00012207. This entry point reports that as an argument error,
    // while VlMathFloatGaussJ below has a code of its own for the same condition.
    EXPECT_EQ(VlMathGaussJ_F(a, 2, b, 1), VL_ERR_ARGUMENT);
    // The matrix is set up afresh because the solver destroys its input.
    float c[4] = {0.0001f, 0, 0, 0.0001f};
    EXPECT_EQ(VlMathFloatGaussJ(c, 2, b, 1), VL_ERR_SINGULAR_FLOAT_MATRIX);
    float z[9] = {};
    float r[3] = {1, 2, 3};
    EXPECT_EQ(VlMathFloatGaussJ(z, 3, r, 1), VL_ERR_SINGULAR_FLOAT_MATRIX);
    float ok[4] = {0.00013f, 0, 0, 1};
    float rb[2] = {0.00013f, 1};
    EXPECT_EQ(VlMathFloatGaussJ(ok, 2, rb, 1), 0);  // just above the limit
    // The arrays hold only a 2 x 2 system, so this call relies on the size being refused before
    // any element is touched.
    EXPECT_EQ(VlMathGaussJ_F(ok, kVlGaussJMaxSize + 1, rb, 1), VL_ERR_ARGUMENT);
}

TEST(FloatGaussJordan, MatchesDoubleReferenceOnRandomSystems)
{
    std::mt19937 rng(16);
    for (int trial = 0; trial < 300; ++trial) {
        // Since 2 and 3 both divide 12, n also fixes m and the sign of the diagonal shift: trials
        // 4 and 16 both give n = 5, m = 2 and -3. Each of the 12 combinations gets 25 random
        // systems.
        const int n = 1 + trial % 12;
        const int m = 1 + trial % 3;
        auto a = RandomMatrix(rng, n, n);
        for (int i = 0; i < n; ++i) a[i * n + i] += (trial % 2 ? 3.0f : -3.0f);  // well conditioned
        const auto b = RandomMatrix(rng, n, m);
        const auto want =
            ReferenceSolve(std::vector<double>(a.begin(), a.end()), std::vector<double>(b.begin(), b.end()), n, m);
        auto fa = a;
        auto fb = b;
        ASSERT_EQ(VlMathFloatGaussJ(fa.data(), n, fb.data(), m), 0);
        for (int i = 0; i < n * m; ++i) {
            // The limit is about 1e-5 absolute for small solutions and grows in proportion for
            // large ones.
            ASSERT_NEAR(fb[i], want[i], 1e-5 * (1 + std::fabs(want[i]))) << trial << " " << i;
        }
    }
}

TEST(FloatLeastSquares, WeightedLineFit)
{
    // z = 2 + 0.5 t with one outlier that carries no weight.
    const int m = 5;
    const float t[m] = {0, 1, 2, 3, 4};
    float H[m * 2];
    float z[m];
    float w[m] = {1, 2, 1, 0, 3};
    for (int i = 0; i < m; ++i) {
        // Each row of H is (1, t), so x[0] is the intercept and x[1] the slope.
        H[i * 2] = 1.0f;
        H[i * 2 + 1] = t[i];
        z[i] = 2.0f + 0.5f * t[i];
    }
    // w[3] is 0, so this value must leave the fit at 2 and 0.5.
    z[3] = 100.0f;
    alignas(8) uint8_t pad[256];
    float x[2] = {};
    ASSERT_EQ(VlMathFloatWLMS(x, H, m, 2, nullptr, w, z, pad, sizeof(pad)), 0);
    EXPECT_NEAR(x[0], 2.0f, 1e-5);
    EXPECT_NEAR(x[1], 0.5f, 1e-5);
    float HT[2 * m];
    VlMathFloatMatrixTranspose(HT, H, m, 2);
    float y[2] = {};
    // Blocks: H' 40 bytes (only when not given), W H' 40, normal matrix 16, right side 8.
    ASSERT_EQ(VlMathFloatWLMS(y, H, m, 2, HT, w, z, pad, 64), 0);
    // Exact equality holds only if the supplied transpose and the one built in the pad lead to the
    // same arithmetic.
    EXPECT_EQ(y[0], x[0]);
    EXPECT_EQ(VlMathFloatWLMS(y, H, m, 2, HT, w, z, pad, 63), VL_ERR_FAILED);
    // Without HT the pad needs 40 + 40 + 16 + 8 = 104 bytes; with it the first 40 fall away,
    // leaving 64. The calls with 103 and 63 are one byte short.
    EXPECT_EQ(VlMathFloatWLMS(y, H, m, 2, nullptr, w, z, pad, 104), 0);
    EXPECT_EQ(VlMathFloatWLMS(y, H, m, 2, nullptr, w, z, pad, 103), VL_ERR_FAILED);
    EXPECT_EQ(VlMathFloatWLMS(y, H, 0, 2, nullptr, w, z, pad, 256), VL_ERR_FAILED);
    EXPECT_EQ(VlMathFloatWLMS(y, H, m, 2, nullptr, w, z, nullptr, 256), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlMathFloatWLMS(nullptr, H, m, 2, nullptr, w, z, pad, 256), VL_ERR_ARGUMENT);
    const float zeroW[m] = {};
    // Zero weights make the normal matrix zero, so no pivot reaches the limit; the caller sees the
    // general failure code, not the solver's -106.
    EXPECT_EQ(VlMathFloatWLMS(y, H, m, 2, nullptr, zeroW, z, pad, 256), VL_ERR_FAILED);  // singular
}

TEST(FloatMeans, MeanAndWeightedMean)
{
    const float v[4] = {1, 2, 3, 5};
    const float w[4] = {1, 1, 1, 5};
    float out = -1.0f;
    ASSERT_EQ(VlMathFloatMean(&out, v, 4), 0);
    EXPECT_FLOAT_EQ(out, 2.75f);
    ASSERT_EQ(VlMathFloatWeightedMean(&out, v, 4, w), 0);
    // The weighted sum is 1 + 2 + 3 + 25 = 31 and the weights add up to 8.
    EXPECT_FLOAT_EQ(out, 31.0f / 8.0f);
    // The marker value shows that the refused calls below leave the output untouched.
    out = -1.0f;
    EXPECT_EQ(VlMathFloatMean(&out, v, 0), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlMathFloatMean(&out, nullptr, 4), VL_ERR_ARGUMENT);
    EXPECT_EQ(out, -1.0f);
    const float zero[4] = {1, -1, 0, 0};
    // The status is still success, so callers must check the weights themselves: here the result
    // is (1 - 2) / 0.
    ASSERT_EQ(VlMathFloatWeightedMean(&out, v, 4, zero), 0);
    EXPECT_FALSE(std::isfinite(out));  // weights summing to 0 divide by zero
}

// ---- Q21 and bit-level kernels ----------------------------------------------

constexpr int32_t Q21(double v)
{
    return static_cast<int32_t>(v * 2097152.0);
}

TEST(Q21Kernels, ProductAndDiagonal)
{
    const int32_t I[4] = {Q21(1), 0, 0, Q21(1)};
    const int32_t A[4] = {Q21(1.5), Q21(-2), Q21(0.25), Q21(3)};
    int32_t C[4] = {};
    VlMathMMul_Q(C, I, A, 2, 2, 2);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(C[i], A[i]);
    const int32_t d[2] = {Q21(2), Q21(-0.5)};
    VlMathMdiagMulR_Q(C, A, 2, 2, d);
    EXPECT_EQ(C[0], Q21(3));
    EXPECT_EQ(C[3], Q21(-1.5));
    int32_t mx = 0, row = -1, col = -1;
    const int32_t M[6] = {1, -9, 3, 9, 4, -10};
    VlMathFindMaxM(&mx, &row, &col, M, 2, 3, 0, 0);
    EXPECT_EQ(mx, 10);
    EXPECT_EQ(row, 1);
    EXPECT_EQ(col, 2);
    // The search starts at column 1, yet the column found is still 2: positions count from the
    // matrix edge, not from the start of the search.
    VlMathFindMaxM(&mx, &row, &col, M, 2, 3, 0, 1);
    EXPECT_EQ(col, 2);
    const int32_t equal[2] = {9, -9};
    VlMathFindMaxM(&mx, &row, &col, equal, 1, 2, 0, 0);  // the first of equal maxima
    EXPECT_EQ(mx, 9);
    EXPECT_EQ(col, 0);
}

TEST(Q21Kernels, DivisionAndSolve)
{
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> u(-100, 100);
    for (int i = 0; i < 5000; ++i) {
        const double a = u(rng);
        double b = u(rng);
        // Inputs are truncated to steps of 2^-21, about 4.8e-7. For a divisor of 0.01 that is
        // already 4.8e-5 of its value, so smaller ones would use up the tolerance.
        if (std::fabs(b) < 0.01) b = 0.5;
        // Keeps the quotient clear of the Q21 limit of 1024.
        if (std::fabs(a / b) > 900) continue;
        int32_t q = 0;
        VlMathDiv_Q(&q, Q21(a), Q21(b));
        ASSERT_NEAR(q / 2097152.0, a / b, 1e-4 * std::fabs(a / b) + 2e-5) << a << "/" << b;
    }
    // A nonzero start shows that division by zero writes 0 and does not merely leave q alone.
    int32_t q = 5;
    VlMathDiv_Q(&q, Q21(1), 0);  // zero divisor
    EXPECT_EQ(q, 0);
    VlMathDiv_Q(&q, Q21(3), Q21(-1.5));
    EXPECT_NEAR(q / 2097152.0, -2.0, 1e-5);
    int32_t a[9] = {Q21(4), Q21(1), Q21(0), Q21(1), Q21(-3), Q21(1), Q21(0), Q21(2), Q21(5)};
    int32_t b[3] = {Q21(1), Q21(2), Q21(3)};
    const auto want = ReferenceSolve({4, 1, 0, 1, -3, 1, 0, 2, 5}, {1, 2, 3}, 3, 1);
    // The solution replaces b in place, and the returned pointer is b itself.
    EXPECT_EQ(VlMathGaussJ_Q(a, 3, b, 1), b);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(b[i] / 2097152.0, want[i], 1e-4) << i;
}

TEST(Q21Kernels, NormalisationShifts)
{
    int32_t v[3] = {0x100, -0x80, 3};
    // The target is the number of leading zeros wanted in the largest magnitude: 23 - 8 = 15, and
    // 0x100 << 15 = 2^23 has exactly 8.
    VlMathNormQ(v, 3, 8);  // clz(0x100) = 23, shift left by 15
    EXPECT_EQ(v[0], 0x100 << 15);
    EXPECT_EQ(v[1], -(0x80 << 15));
    int32_t s[2] = {-16, 16};
    ShiftArray(s, 2, -2);
    // A negative count shifts right and keeps the sign, so -16 becomes -4.
    EXPECT_EQ(s[0], -4);
    EXPECT_EQ(s[1], 4);
    ShiftArray(s, 2, 0);  // 0 counts as a right shift by 0
    EXPECT_EQ(s[1], 4);
    int32_t a[4] = {1 << 24, 0, 0, 1 << 24};
    int32_t b[2] = {1 << 10, -(1 << 10)};
    // The -4 means a right shift by 4, taking 2^24 to 2^20. The right-hand side moves by the same
    // amount, 2^10 to 2^6, so the solution is unchanged.
    VlMathNormLE_Q(a, 2, b, 2);  // clz(2^24) - 11 = -4
    EXPECT_EQ(a[0], 1 << 20);
    EXPECT_EQ(b[1], -(1 << 6));
}

// Copying the bytes avoids the undefined behaviour of reading a float through an integer pointer.
uint32_t Bits(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

float FromBits(uint32_t b)
{
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

TEST(BitLevelFloat, MultiplyAndDivideTruncate)
{
    uint32_t out = 1;
    VlMathMul_F(&out, Bits(3.0f), 0);
    EXPECT_EQ(out, 0u);
    VlMathMul_F(&out, Bits(1.5f), Bits(-2.5f));
    EXPECT_EQ(FromBits(out), -3.75f);
    std::mt19937 rng(18);
    std::uniform_real_distribution<float> u(-1000.0f, 1000.0f);
    for (int i = 0; i < 10000; ++i) {
        const float a = u(rng);
        const float b = u(rng);
        VlMathMul_F(&out, Bits(a), Bits(b));
        // Two 24-bit significands give at most 48 bits, so the double product is exact and can
        // expose the truncation.
        const double exact = static_cast<double>(a) * b;
        ASSERT_LE(std::fabs(FromBits(out)), std::fabs(exact) * (1 + 1e-12)) << a << "*" << b;  // truncated
        ASSERT_NEAR(FromBits(out), exact, std::fabs(exact) * 2.4e-7) << a << "*" << b;
        float q = 0.0f;
        VlMathDiv_F(&q, a, b);
        ASSERT_NEAR(q, static_cast<double>(a) / b, std::fabs(a / b) * 3e-7) << a << "/" << b;
    }
    float q = 0.0f;
    VlMathDiv_F(&q, 1.0f, 3.0f);
    EXPECT_NEAR(q, 1.0f / 3.0f, 1e-7f);
    VlMathDiv_F(&q, 0.0f, 3.0f);
    EXPECT_EQ(q, 0.0f);
    VlMathDiv_F(&q, -2.0f, 0.0f);  // zero divisor: the IEEE infinity
    EXPECT_TRUE(std::isinf(q) && q < 0);
    float s = 0.0f;
    VlMathFloatAdd(&s, 1.25f, 2.0f);
    EXPECT_EQ(s, 3.25f);
}

TEST(FloatElementHelpers, DiagonalsRootsSquaresAndDeviation)
{
    float m[9] = {};
    // Period 0 selects the whole diagonal, unlike period 2 below.
    VlMathFloatDiagScale(m, 3, 3, 0, 2.0f);
    EXPECT_EQ(m[0], 2.0f);
    EXPECT_EQ(m[8], 2.0f);
    float p[9] = {};
    VlMathFloatDiagScale(p, 3, 3, 2, 7.0f);  // i mod 2 == 1 only
    EXPECT_EQ(p[0], 0.0f);
    EXPECT_EQ(p[4], 7.0f);
    EXPECT_EQ(p[8], 0.0f);
    float v[3] = {};
    VlMathFloatDiagExtract(m, 3, 3, 0, v);
    EXPECT_EQ(v[2], 2.0f);
    float w[3] = {4, 9, 16};
    // A nonzero flag reverses the copy: 4, 9, 16 go into the diagonal, the root turns them into 2,
    // 3, 4, and squaring restores them.
    VlMathFloatDiagExtract(m, 3, 3, 1, w);
    VlMathFloatMatrixSqrt(m, 3, 3);
    EXPECT_EQ(m[4], 3.0f);
    VlMathFloatMatrixSQuare(m, 3, 3);
    EXPECT_EQ(m[8], 16.0f);
    const float x[8] = {2, 4, 4, 4, 5, 5, 7, 9};
    float sd = 0, mean = 0;
    // The mean is 40 / 8 = 5 and the squared deviations add up to 32; dividing by 7, not 8, makes
    // this the sample deviation.
    EXPECT_FLOAT_EQ(VlMathFloatVecSTD(x, 8, &sd, &mean), std::sqrt(32.0f / 7.0f));
    EXPECT_EQ(mean, 5.0f);
    VlMathFloatVecSTD(x, 0, &sd, &mean);
    EXPECT_EQ(mean, 0.0f);
}

}  // namespace
