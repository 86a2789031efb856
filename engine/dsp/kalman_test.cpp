/*
 * Checks the single-precision Kalman steps against a plain double-precision reference built from
 * the small matrix helpers below. Random inputs are rounded to float values before the reference
 * uses them, so differences come mainly from the kernels' arithmetic and not from the inputs.
 * Fixed seeds make each run repeat the same sequence of generator values. Small hand-made cases
 * cover exact results, singular matrices, aliasing and pads that are one byte short. Output arrays
 * are often filled with marker values first, to show whether a call wrote to them.
 */
#include "engine/dsp/kalman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/dsp/float_math.h"
#include "engine/runtime/status.h"

namespace {

// An 8-byte-aligned pad of a given size that ASan guards at its end.
struct PadBuffer {
    std::vector<uint64_t> words;
    uint32_t bytes;
    // Rounds up to whole 8-byte words and adds one more, so data() is not null even for size 0.
    // Tests pass bytes as the remaining size, so the extra room is never offered to the code under
    // test.
    explicit PadBuffer(uint32_t size) : words((size + 7) / 8 + 1), bytes(size) {}
    uint8_t* data() { return reinterpret_cast<uint8_t*>(words.data()); }
};

using Mat = std::vector<double>;

// Multiplies a (r x k) by b (k x c), both row-major. The sums build up directly in the output,
// which therefore has to start at zero.
Mat Mul(const Mat& a, const Mat& b, int r, int k, int c)
{
    Mat out(static_cast<size_t>(r * c), 0.0);
    for (int i = 0; i < r; ++i)
        for (int j = 0; j < c; ++j)
            for (int t = 0; t < k; ++t) out[i * c + j] += a[i * k + t] * b[t * c + j];
    return out;
}

Mat Transpose(const Mat& a, int r, int c)
{
    Mat out(static_cast<size_t>(r * c));
    for (int i = 0; i < r; ++i)
        for (int j = 0; j < c; ++j) out[j * r + i] = a[i * c + j];
    return out;
}

// Double-precision inverse by Gauss-Jordan with partial pivoting.
Mat Inverse(Mat a, int n)
{
    // The same row operations are applied to a and to an identity matrix; once a has been reduced
    // to the identity, inv holds the inverse. The input must be invertible, since each pivot is
    // used as a divisor.
    Mat inv(static_cast<size_t>(n * n), 0.0);
    for (int i = 0; i < n; ++i) inv[i * n + i] = 1.0;
    for (int c = 0; c < n; ++c) {
        int p = c;
        // Picks the row with the largest absolute value in this column, which limits rounding
        // error and avoids a zero pivot when a lower row has a usable one. If p stays at c, the
        // swaps below change nothing.
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(a[r * n + c]) > std::fabs(a[p * n + c])) p = r;
        for (int k = 0; k < n; ++k) {
            std::swap(a[c * n + k], a[p * n + k]);
            std::swap(inv[c * n + k], inv[p * n + k]);
        }
        // Copied first because the loop overwrites this very element with 1 when k reaches c, and
        // the remaining columns still need the old divisor.
        const double piv = a[c * n + c];
        for (int k = 0; k < n; ++k) {
            a[c * n + k] /= piv;
            inv[c * n + k] /= piv;
        }
        for (int r = 0; r < n; ++r) {
            if (r == c) continue;
            // Copied for the same reason as the pivot: the element becomes 0 at k = c while later
            // columns still need the factor.
            const double f = a[r * n + c];
            for (int k = 0; k < n; ++k) {
                a[r * n + k] -= f * a[c * n + k];
                inv[r * n + k] -= f * inv[c * n + k];
            }
        }
    }
    return inv;
}

std::vector<float> ToFloat(const Mat& m)
{
    return std::vector<float>(m.begin(), m.end());
}

// A random symmetric positive definite n x n matrix (A A' + n I), as float values.
Mat RandomSpd(std::mt19937& rng, int n)
{
    std::uniform_real_distribution<double> u(-1, 1);
    Mat a(static_cast<size_t>(n * n));
    for (double& v : a) v = static_cast<float>(u(rng));
    Mat s = Mul(a, Transpose(a, n, n), n, n, n);
    // A A' has no negative eigenvalues, so adding n to the diagonal lifts them all to at least n.
    // That keeps the matrix well away from singular before rounding to float.
    for (int i = 0; i < n; ++i) s[i * n + i] += n;
    for (double& v : s) v = static_cast<float>(v);
    return s;
}

Mat RandomMat(std::mt19937& rng, int r, int c)
{
    std::uniform_real_distribution<double> u(-1, 1);
    Mat a(static_cast<size_t>(r * c));
    for (double& v : a) v = static_cast<float>(u(rng));
    return a;
}

TEST(KalmanGain, ScalarCase)
{
    const float P[4] = {1, 0, 0, 1};
    const float H[2] = {1, 0};
    const float R[1] = {1};
    // Starting from -1 makes the expected 0 in K[1] prove that the element was written. Here S = 1
    // + 1 = 2, so K = [1 0]' / 2.
    float K[2] = {-1, -1};
    PadBuffer pad(VlKalmanGain_MEMSIZE(2, 1));
    ASSERT_EQ(VlKalmanGain(K, P, H, R, {.n = 2, .m = 1, .padCursor = pad.data(), .padRemaining = pad.bytes}), 0);
    EXPECT_FLOAT_EQ(K[0], 0.5f);
    EXPECT_FLOAT_EQ(K[1], 0.0f);
}

TEST(KalmanGain, SingularInnovationLeavesGainUntouched)
{
    const float P[4] = {2, 0, 0, 3};
    const float H[2] = {1, 0};
    // H picks out P[0] = 2, so S = 2 - 2 is exactly zero in float and the solver has no usable
    // pivot.
    const float R[1] = {-2};  // S = H P H' + R = 0
    float K[2] = {7, 7};
    PadBuffer pad(VlKalmanGain_MEMSIZE(2, 1));
    EXPECT_EQ(VlKalmanGain(K, P, H, R, {.n = 2, .m = 1, .padCursor = pad.data(), .padRemaining = pad.bytes}),
              VL_ERR_SINGULAR_FLOAT_MATRIX);
    EXPECT_EQ(K[0], 7.0f);
    EXPECT_EQ(K[1], 7.0f);
}

TEST(KalmanGain, MatchesDoubleReference)
{
    std::mt19937 rng(41);
    for (int trial = 0; trial < 100; ++trial) {
        const int n = 1 + trial % 12;
        // Trial 1 gives n = 2 and m = 8, trial 6 gives n = 7 and m = 3, so either dimension gets
        // to set the size of the shared scratch blocks.
        const int m = 1 + (trial * 7) % 10;  // both m < n and m > n
        const Mat P = RandomSpd(rng, n);
        const Mat H = RandomMat(rng, m, n);
        // A positive definite R keeps S = H P H' + R invertible even when m > n, where H P H'
        // alone has rank n at most.
        const Mat R = RandomSpd(rng, m);
        const Mat PHt = Mul(P, Transpose(H, m, n), n, n, m);
        Mat S = Mul(H, PHt, m, n, m);
        for (int i = 0; i < m * m; ++i) S[i] += R[i];
        const Mat want = Mul(PHt, Inverse(S, m), n, m, m);

        std::vector<float> K(static_cast<size_t>(n * m));
        PadBuffer pad(VlKalmanGain_MEMSIZE(n, m));
        const auto fP = ToFloat(P), fH = ToFloat(H), fR = ToFloat(R);
        ASSERT_EQ(
            VlKalmanGain(K.data(), fP.data(), fH.data(), fR.data(),
                         {.n = static_cast<uint32_t>(n), .m = m, .padCursor = pad.data(), .padRemaining = pad.bytes}),
            0);
        for (int i = 0; i < n * m; ++i) {
            // The bound is relative for large entries and absolute for those near zero, where a
            // purely relative one would be too strict.
            ASSERT_NEAR(K[i], want[i], 2e-5 * (1 + std::fabs(want[i]))) << trial << " " << i;
        }
    }
}

TEST(KalmanGain, PadOneByteShortFails)
{
    const float P[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const float H[6] = {1, 0, 0, 0, 1, 0};
    const float R[4] = {1, 0, 0, 1};
    EXPECT_EQ(VlKalmanGain_MEMSIZE(3, 2), 104u);
    PadBuffer pad(104);
    float K[6] = {5, 5, 5, 5, 5, 5};
    // The blocks take 40, 24 and 40 bytes. With 103 bytes the last one finds 39 left and fails,
    // although its 36 bytes of data would fit: the rounding counts for the final block too.
    EXPECT_EQ(VlKalmanGain(K, P, H, R, {.n = 3, .m = 2, .padCursor = pad.data(), .padRemaining = 103}), VL_ERR_FAILED);
    EXPECT_EQ(K[0], 5.0f);
    ASSERT_EQ(VlKalmanGain(K, P, H, R, {.n = 3, .m = 2, .padCursor = pad.data(), .padRemaining = 104}), 0);
    // H P H' + R is twice the identity, so K is H' / 2 and its first element is 0.5.
    EXPECT_FLOAT_EQ(K[0], 0.5f);
    EXPECT_EQ(VlKalmanGain(K, P, H, R, {.n = 3, .m = 2, .padCursor = nullptr, .padRemaining = 104}), VL_ERR_ARGUMENT);
}

TEST(KalmanCovariance, UpdateMatchesReference)
{
    std::mt19937 rng(42);
    for (int trial = 0; trial < 60; ++trial) {
        const int n = 1 + trial % 12;
        // 12 and 5 have no common factor, so the 60 trials meet each pair of n from 1 to 12 and m
        // from 1 to 5 exactly once.
        const int m = 1 + trial % 5;
        const Mat P = RandomSpd(rng, n);
        // K need not be a real Kalman gain, because the update is plain algebra that holds for any
        // K.
        const Mat K = RandomMat(rng, n, m);
        const Mat H = RandomMat(rng, m, n);
        const Mat KHP = Mul(Mul(K, H, n, m, n), P, n, n, n);
        auto fP = ToFloat(P);
        const auto fK = ToFloat(K), fH = ToFloat(H);
        PadBuffer pad(VlKalmanCovarianceUpdate_MEMSIZE(n));
        ASSERT_EQ(VlKalmanCovarianceUpdate(fP.data(), fK.data(), fH.data(), n,
                                           {.m = m, .padCursor = pad.data(), .padRemaining = pad.bytes}),
                  0);
        for (int i = 0; i < n * n; ++i) {
            // Both operands enter the bound because their difference can be much smaller than
            // either, while its rounding error still scales with them.
            ASSERT_NEAR(fP[i], P[i] - KHP[i], 1e-5 * (1 + std::fabs(P[i]) + std::fabs(KHP[i]))) << trial;
        }
    }
}

TEST(KalmanCovariance, ZeroGainKeepsCovariance)
{
    float P[4] = {4, 1, 1, 3};
    // A zero gain makes K H P exactly zero, so the values of P can be compared without a
    // tolerance.
    const float K[4] = {};
    const float H[4] = {1, 2, 3, 4};
    // Three states need 36 bytes a block, rounded to 40; two states need 16, which is already a
    // multiple of 8.
    EXPECT_EQ(VlKalmanCovarianceUpdate_MEMSIZE(3), 80u);
    EXPECT_EQ(VlKalmanCovarianceUpdate_MEMSIZE(2), 32u);
    PadBuffer pad(32);
    ASSERT_EQ(VlKalmanCovarianceUpdate(P, K, H, 2, {.m = 2, .padCursor = pad.data(), .padRemaining = 32}), 0);
    EXPECT_EQ(P[0], 4.0f);
    EXPECT_EQ(P[1], 1.0f);
    EXPECT_EQ(P[3], 3.0f);
    EXPECT_EQ(VlKalmanCovarianceUpdate(P, K, H, 2, {.m = 2, .padCursor = pad.data(), .padRemaining = 31}),
              VL_ERR_FAILED);
}

TEST(KalmanPrediction, CovarianceAndState)
{
    std::mt19937 rng(43);
    for (int trial = 0; trial < 40; ++trial) {
        const int n = 1 + trial % 12;
        const Mat P = RandomSpd(rng, n);
        const Mat F = RandomMat(rng, n, n);
        const Mat Q = RandomSpd(rng, n);
        Mat want = Mul(Mul(F, P, n, n, n), Transpose(F, n, n), n, n, n);
        for (int i = 0; i < n * n; ++i) want[i] += Q[i];
        auto fP = ToFloat(P);
        const auto fF = ToFloat(F), fQ = ToFloat(Q);
        // The prediction has no size function of its own here; it takes the same two n x n blocks
        // as the covariance update.
        PadBuffer pad(VlKalmanCovarianceUpdate_MEMSIZE(n));
        // Pout may be P itself.
        ASSERT_EQ(VlKalmanPredicitonCovariance(fP.data(), fP.data(), fF.data(), fQ.data(),
                                               {.n = n, .padCursor = pad.data(), .padRemaining = pad.bytes}),
                  0);
        for (int i = 0; i < n * n; ++i) ASSERT_NEAR(fP[i], want[i], 1e-5 * (1 + std::fabs(want[i]))) << trial;

        const Mat x = RandomMat(rng, n, 1);
        const Mat wantX = Mul(F, x, n, n, 1);
        const auto fx = ToFloat(x);
        std::vector<float> xout(n);
        ASSERT_EQ(VlKalmanPredicitonState(xout.data(), fF.data(), fx.data(), n), 0);
        for (int i = 0; i < n; ++i) ASSERT_NEAR(xout[i], wantX[i], 1e-5) << trial;
    }
    // P is deliberately not symmetric: with F as identity and Q zero the result must equal P
    // exactly, and a transposed result would show up as 2 and 3 swapped.
    float P[4] = {1, 2, 3, 4};
    const float I[4] = {1, 0, 0, 1};
    const float Z[4] = {};
    float out[4] = {};
    PadBuffer pad(32);
    ASSERT_EQ(VlKalmanPredicitonCovariance(out, P, I, Z, {.n = 2, .padCursor = pad.data(), .padRemaining = 32}), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], P[i]);
    EXPECT_EQ(VlKalmanPredicitonCovariance(out, P, I, Z, {.n = 2, .padCursor = pad.data(), .padRemaining = 31}),
              VL_ERR_FAILED);
    EXPECT_EQ(VlKalmanPredicitonState(P, I, P, 2), VL_ERR_ARGUMENT);  // in place is not allowed
}

TEST(KalmanInvProduct, NormalMatrixInverse)
{
    std::mt19937 rng(44);
    for (int trial = 0; trial < 40; ++trial) {
        const int n = 1 + trial % 6;
        // m is never below n, since H' H cannot be inverted when H has fewer rows than columns.
        const int m = n + trial % 5;
        Mat H = RandomMat(rng, m, n);
        // Raising the diagonal of the top square makes nearly dependent columns unlikely, which
        // keeps the inverse accurate enough for the tolerance below.
        for (int i = 0; i < n; ++i) H[i * n + i] += 2.0f;
        const Mat want = Inverse(Mul(Transpose(H, m, n), H, n, m, n), n);
        const auto fH = ToFloat(H);
        const uint32_t big = static_cast<uint32_t>(std::max(n, m));
        // Three blocks of big * big floats, each rounded up to 8 bytes by hand: for big = 3 that
        // is 3 * 40 = 120. One byte less must fail, as checked at the end of the trial.
        PadBuffer pad(3 * ((4 * big * big + 7) / 8 * 8));
        std::vector<float> out(static_cast<size_t>(n * n));
        ASSERT_EQ(VlInvProduct(out.data(), fH.data(), n, m, {.padCursor = pad.data(), .padRemaining = pad.bytes}), 0);
        for (int i = 0; i < n * n; ++i) ASSERT_NEAR(out[i], want[i], 1e-4 * (1 + std::fabs(want[i]))) << trial;
        EXPECT_EQ(VlInvProduct(out.data(), fH.data(), n, m, {.padCursor = pad.data(), .padRemaining = pad.bytes - 1}),
                  VL_ERR_FAILED);
    }
    const float rankOne[4] = {1, 1, 1, 1};  // two equal rows of [1 1]
    float out[4] = {9, 9, 9, 9};
    // The call needs only 3 * 16 = 48 bytes, so the error comes from the solver and not from the
    // pad. H' H is [2 2; 2 2], whose determinant is 4 - 4 = 0, and out must keep its 9s.
    PadBuffer pad(64);
    EXPECT_EQ(VlInvProduct(out, rankOne, 2, 2, {.padCursor = pad.data(), .padRemaining = 64}),
              VL_ERR_SINGULAR_FLOAT_MATRIX);
    EXPECT_EQ(out[0], 9.0f);
}

}  // namespace
