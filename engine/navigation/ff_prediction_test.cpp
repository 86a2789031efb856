#include "engine/navigation/ff_prediction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Samples at t = -(n-1) .. 0 s: velocity north = v0 + a t + c t^2 (east and
// up zero), position X = x0 + s t (so that its fit model follows the speed).
std::vector<FixRegressionSample> Track(int n, double v0, double a, double c, double speedX, double curve = 0.3)
{
    std::vector<FixRegressionSample> out(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double t = i - (n - 1);
        FixRegressionSample& s = out[static_cast<size_t>(i)];
        s.time = t;
        s.velNorth = v0 + a * t + c * t * t;
        s.ecef[0] = 4e6 + speedX * t + curve * t * t;
        s.ecef[1] = 1e6;
        s.ecef[2] = 4.8e6;
        s.clockBias = 1000.0 + 2.0 * t;
        s.drift = 50.0 + 0.5 * t;
        s.hdop = 1.0 + 0.1 * i;
    }
    return out;
}

// Least squares through the normal equations of [t^p .. 1], independent of the solver.
std::vector<double> PolyFit(const std::vector<double>& t, const std::vector<double>& y, int k)
{
    std::vector<std::vector<double>> A(static_cast<size_t>(k), std::vector<double>(static_cast<size_t>(k + 1), 0.0));
    for (size_t r = 0; r < t.size(); ++r) {
        std::vector<double> row(static_cast<size_t>(k));
        for (int j = 0; j < k; ++j) row[static_cast<size_t>(j)] = std::pow(t[r], k - 1 - j);
        for (int i = 0; i < k; ++i) {
            for (int j = 0; j < k; ++j)
                A[static_cast<size_t>(i)][static_cast<size_t>(j)] +=
                    row[static_cast<size_t>(i)] * row[static_cast<size_t>(j)];
            A[static_cast<size_t>(i)][static_cast<size_t>(k)] += row[static_cast<size_t>(i)] * y[r];
        }
    }
    for (int c = 0; c < k; ++c)
        for (int r = 0; r < k; ++r) {
            if (r == c) continue;
            const double f =
                A[static_cast<size_t>(r)][static_cast<size_t>(c)] / A[static_cast<size_t>(c)][static_cast<size_t>(c)];
            for (int j = c; j <= k; ++j)
                A[static_cast<size_t>(r)][static_cast<size_t>(j)] -=
                    f * A[static_cast<size_t>(c)][static_cast<size_t>(j)];
        }
    std::vector<double> x(static_cast<size_t>(k));
    for (int i = 0; i < k; ++i)
        x[static_cast<size_t>(i)] =
            A[static_cast<size_t>(i)][static_cast<size_t>(k)] / A[static_cast<size_t>(i)][static_cast<size_t>(i)];
    return x;
}

std::vector<uint8_t> g_pad(kFfPredictionPadBytes);

}  // namespace

TEST(FirstFixPrediction, RegressionStepMatchesIndependentPolynomial)
{
    auto s = std::make_unique<RankRegressionSet>();
    std::vector<double> t, y;
    for (int i = 0; i < 9; ++i) {
        t.push_back(i - 4.0);
        y.push_back(3.0 - 0.5 * t.back() + 0.25 * t.back() * t.back());
    }
    VlRankSetLayout(s.get(), 9, 3);
    for (int i = 0; i < 9; ++i) {
        s->H[i + 1][1] = t[static_cast<size_t>(i)] * t[static_cast<size_t>(i)];
        s->H[i + 1][2] = t[static_cast<size_t>(i)];
        s->H[i + 1][3] = 1.0;
        s->y[i + 1][1] = y[static_cast<size_t>(i)];
    }
    double c[4] = {};
    ASSERT_GE(CalcParamEstimateLinearRegression(s.get(), 9, &c[0], &c[1], &c[2], &c[3]), 0);
    const auto want = PolyFit(t, y, 3);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(c[j], want[static_cast<size_t>(j)], 1e-6);
}

TEST(FirstFixPrediction, VelocityFitsAreLinearUpToSevenSamples)
{
    for (int n : {7, 8}) {
        auto samples = Track(n, 4.0, 0.5, 0.1, 0.0);
        FirstFixPrediction r{};
        ASSERT_GE(VlTrackingPredictFFPos(g_pad.data(), static_cast<uint32_t>(g_pad.size()), samples.data(), n, &r), 0);
        if (n == 8) {
            EXPECT_NEAR(r.velNorth, 4.0, 1e-5);     // quadratic: exact at t = 0
            EXPECT_NEAR(r.velCoef[0], -0.1, 1e-5);  // y = newest - v: t^2 coefficient
        } else {
            // A line through a parabola: the independent least-squares line at t = 0.
            std::vector<double> t, v;
            for (const auto& s : samples) {
                t.push_back(s.time);
                v.push_back(samples.back().velNorth - s.velNorth);
            }
            const auto line = PolyFit(t, v, 2);
            EXPECT_NEAR(r.velNorth, samples.back().velNorth - line[1], 0.05);
        }
    }
}

TEST(FirstFixPrediction, PositionModelFollowsTheSpeed)
{
    // Each track lies exactly in the model its speed selects, and a lower
    // model would miss it: a mean misses a line, a line misses a parabola.
    struct Case {
        double speed;
        int n;
        double curve;
        bool mean;
    } cases[] = {{0.5, 9, 0.0, true}, {3.0, 9, 0.0, false}, {7.0, 20, 0.3, false}, {12.0, 20, 0.3, false}};
    for (const auto& c : cases) {
        auto samples = Track(c.n, c.speed, 0.0, 0.0, 1.0, c.curve);
        FirstFixPrediction r{};
        ASSERT_GE(VlTrackingPredictFFPos(g_pad.data(), static_cast<uint32_t>(g_pad.size()), samples.data(), c.n, &r),
                  0);
        // The mean of a symmetric line is its middle value (also the robust fit's).
        const double want = c.mean ? 4e6 - (c.n - 1) / 2.0 : 4e6;
        EXPECT_NEAR(r.ecef[0], want, 1e-3) << c.speed;
        EXPECT_NEAR(r.ecef[1], 1e6, 1e-6);
    }
}

TEST(FirstFixPrediction, ClockBiasAndDrift)
{
    auto samples = Track(6, 0.0, 0.0, 0.0, 0.0);
    FirstFixPrediction r{};
    ASSERT_GE(VlTrackingPredictFFPos(g_pad.data(), static_cast<uint32_t>(g_pad.size()), samples.data(), 6, &r), 0);
    EXPECT_NEAR(r.clockBias, 1000.0, 1e-6);
    EXPECT_NEAR(r.clockBiasCoef, -2.0, 1e-6);  // differenced: newest - bias
    EXPECT_NEAR(r.driftIntercept, 50.0, 1e-6);
    EXPECT_NEAR(r.driftSlope, 0.5, 1e-6);
    EXPECT_NEAR(r.meanHdop, 1.25, 1e-12);
    for (auto& s : samples) s.clockBias += 200000.0;
    ASSERT_GE(VlTrackingPredictFFPos(g_pad.data(), static_cast<uint32_t>(g_pad.size()), samples.data(), 6, &r), 0);
    EXPECT_EQ(r.clockBias, samples.back().clockBias);
    EXPECT_EQ(r.clockBiasCoef, 0.0);
}

TEST(FirstFixPrediction, PadAndSampleChecksAndTheMeanFallback)
{
    auto samples = Track(4, 1.0, 1.0, 0.0, 0.0);
    FirstFixPrediction r{};
    EXPECT_EQ(VlTrackingPredictFFPos(g_pad.data(), kFfPredictionPadBytes - 1, samples.data(), 4, &r), -6);
    EXPECT_EQ(VlTrackingPredictFFPos(g_pad.data(), kFfPredictionPadBytes, samples.data(), 1, &r), -6);
    // All samples at one time: every fit is singular and falls back to the mean.
    for (auto& s : samples) s.time = 0.0;
    VlTrackingPredictFFPos(g_pad.data(), kFfPredictionPadBytes, samples.data(), 4, &r);
    double m = 0.0;
    for (const auto& s : samples) m += samples.back().velNorth - s.velNorth;
    EXPECT_NEAR(r.velNorth, samples.back().velNorth - m / 4.0, 1e-12);
}

TEST(FirstFixPrediction, OperatorModeKeepsThePositionAndOnlyCounts)
{
    auto t = std::make_unique<VlTracking>();
    std::memset(t.get(), 0, sizeof *t);
    t->kvraMode = 1;
    const float limits[4] = {5.0f, 5.0f, 5.0f, 10.0f};  // m/s
    std::copy(limits, limits + 4, t->regressionDopLimits);
    t->enuOriginEcef[0] = 4e6;
    t->velTraject.e[VL_TRAJECT_VEL_NORTH] = 0.0;
    t->velTraject.e[VL_TRAJECT_VEL_EAST] = 2.0;
    ASSERT_EQ(CalcPosRegressionFFix(t.get(), 1, 1, 0.0), 0);
    EXPECT_EQ(t->regressionEcef[0], 4e6);
    EXPECT_EQ(t->regressionPositionCounter, 1);
    EXPECT_EQ(t->regressionResultFlag, 0);
    EXPECT_DOUBLE_EQ(t->regressionHeading, 90.0);  // moving east
    EXPECT_EQ(t->regressionVelocity[1], 2.0);
    // Without the mode and without history the regression fails: current position kept.
    t->kvraMode = 0;
    t->velTraject.e[VL_TRAJECT_CLOCK_BIAS] = 55.0;
    EXPECT_LT(CalcPosRegressionFFix(t.get(), 1, 1, 0.0), 0);
    EXPECT_EQ(t->regressionBias, 55.0);
    EXPECT_EQ(t->regressionResultFlag, 1);
    EXPECT_EQ(t->regressionEcef[0], 4e6);
    // Faster than the fourth limit: no regression at all.
    t->velTraject.e[VL_TRAJECT_VEL_EAST] = 11.0;
    t->regressionResultFlag = 0;
    EXPECT_EQ(CalcPosRegressionFFix(t.get(), 1, 1, 0.0), 0);
    EXPECT_EQ(t->regressionResultFlag, 0);
    EXPECT_EQ(t->regressionPositionCounter, 2);
}
