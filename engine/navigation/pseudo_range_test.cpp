/*
 * Checks the range reconstruction against hand-worked numbers and against simulated satellites.
 * The local form is tested for the fold, the boundary distance of mode 1 and the compact list
 * order; the ECEF form for random clock offsets and flagged positions. Code phases are made by
 * reducing a known range modulo one millisecond, so the expected result follows from the same
 * geometry.
 */
#include "engine/navigation/pseudo_range.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

constexpr double kM = 299792.458;

// Taking the offset off leaves 20000357.542, a full millisecond below the prediction, so the fold
// adds 299792.458 and lands on 20300150. Adding the offset back gives the expected value.
TEST(PseudoRange, OneSatelliteWorkedExample)
{
    const double sat[1][3] = {{0.0, 0.0, 20300150.0}};
    const double user[3] = {0.0, 0.0, 0.0};
    TrackUtilEntry e[1] = {};
    e[0].range = 10.0f;
    double predicted[1] = {}, reconstructed[1] = {};
    const double clock[1] = {0.0};
    const double last = UpdateCBnPseudoRange(sat, user, e, predicted, reconstructed, clock, 1, nullptr, 0, 0);
    EXPECT_DOUBLE_EQ(predicted[0], 20300150.0);
    // 67 ms + 10 m = 20086104.686, residual -214045.314, offset 85747.144.
    EXPECT_NEAR(reconstructed[0], 20385897.144, 1e-3);
    EXPECT_EQ(last, reconstructed[0]);
}

TEST(PseudoRange, ModeOneAddsTheDistanceToTheNextMillisecond)
{
    const double sat[1][3] = {{0.0, 0.0, 20300150.0}};
    const double user[3] = {0.0, 0.0, 0.0};
    TrackUtilEntry e[1] = {};
    e[0].range = 10.0f;
    double predicted[1] = {}, reconstructed[1] = {};
    const double clock[1] = {1e-4};
    UpdateCBnPseudoRange(sat, user, e, predicted, reconstructed, clock, 1, nullptr, 1, 250000);
    // Prediction less 1e-4 s of light; fraction 0.00075 s of light folded to -74948.1145 m.
    EXPECT_NEAR(predicted[0], 20300150.0 - 29979.2458, 1e-6);
    const double fraction = 224844.3435 - kM;
    // All residuals equal: the reconstruction is the prediction plus the offset.
    double residual = std::fmod(10.0 - predicted[0], kM);
    if (residual > kM / 2) residual -= kM;
    if (residual < -kM / 2) residual += kM;
    // The boundary distance passes through a float number of seconds, which costs up to about a
    // centimetre, hence the wide tolerance.
    EXPECT_NEAR(reconstructed[0], predicted[0] + residual + fraction, 0.1);
}

TEST(PseudoRange, SkippedEntriesDoNotShiftTheCodePhaseList)
{
    // Local form: list entry k belongs to the k-th used satellite.
    const double sat[3][3] = {{0.0, 0.0, 2.1e7}, {0.0, 0.0, 2.2e7}, {0.0, 0.0, 2.3e7}};
    const double user[3] = {0.0, 0.0, 0.0};
    TrackUtilEntry e[3] = {};
    const int16_t flags[3] = {0, -1, 0};
    e[0].range = static_cast<float>(std::fmod(2.1e7 + 5.0, kM));
    // Entry 1 carries the code phase of the third satellite, because the flagged second one
    // consumes no list entry.
    e[1].range = static_cast<float>(std::fmod(2.3e7 + 5.0, kM));
    double predicted[3] = {}, reconstructed[3] = {};
    const double clock[3] = {};
    UpdateCBnPseudoRange(sat, user, e, predicted, reconstructed, clock, 3, flags, 0, 0);
    EXPECT_DOUBLE_EQ(predicted[1], 2.3e7);
    // Common offset 5 m (n counts the skipped entry but not the angle).
    EXPECT_NEAR(reconstructed[0], 2.1e7 + 5.0, 0.02);
    EXPECT_NEAR(reconstructed[1], 2.3e7 + 5.0, 0.02);
}

// Ranges with a random common offset (the clock bias, any number of
// milliseconds) and small per-satellite errors come back as the true range
// plus the offset modulo one millisecond, within half a millisecond of the
// prediction.
TEST(PseudoRangeEcef, RandomCommonOffsetsAreRecoveredOnTheMillisecondCircle)
{
    // The fixed seed makes each run draw the same geometry, so a failing trial number can be
    // reproduced.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> offsetMs(-3.0, 3.0), coord(-2.6e7, 2.6e7), err(-20.0, 20.0),
        prior(-5000.0, 5000.0);
    for (int trial = 0; trial < 200; ++trial) {
        const double user[3] = {4e6, 1e6, 4.8e6};
        // The position error is at most about 8.7 km, some 3 percent of a millisecond of light, so
        // the residuals stay clustered around the common offset.
        const double guess[3] = {user[0] + prior(rng), user[1] + prior(rng), user[2] + prior(rng)};
        const double offset = offsetMs(rng) * kM;
        double sats[8][3], truth[8];
        TrackUtilEntry e[8] = {};
        double clock[8];
        for (int i = 0; i < 8; ++i) {
            for (int k = 0; k < 3; ++k) sats[i][k] = coord(rng);
            clock[i] = err(rng) * 1e-6;
            const double range = std::sqrt(std::pow(sats[i][0] - user[0], 2) + std::pow(sats[i][1] - user[1], 2) +
                                           std::pow(sats[i][2] - user[2], 2)) -
                                 clock[i] * 299792458.0;
            truth[i] = range + err(rng) * 0.01;
            double code = std::fmod(truth[i] + offset, kM);
            // fmod keeps the sign of its first argument, and a negative offset could otherwise
            // give a code phase below zero.
            if (code < 0) code += kM;
            // Above 262144 m neighbouring floats are 0.03125 m apart, so storing the code phase
            // can move it by about 0.016 m; the 0.05 m limit below allows for that.
            e[i].range = static_cast<float>(code);
        }
        double predicted[8], reconstructed[8], common = 0.0;
        UpdateCBnPseudoRangeECEF(sats, guess, e, predicted, reconstructed, clock, 8, nullptr, &common);
        double wanted = std::fmod(offset, kM);
        for (int i = 0; i < 8; ++i) {
            EXPECT_LE(std::fabs(reconstructed[i] - predicted[i]), kM / 2);
            // reconstructed + common = truth + offset (mod 1 ms)
            double d = std::fmod(reconstructed[i] + common - truth[i] - wanted, kM);
            if (d > kM / 2) d -= kM;
            if (d < -kM / 2) d += kM;
            EXPECT_NEAR(d, 0.0, 0.05) << trial;
        }
    }
}

TEST(PseudoRangeEcef, FlaggedEntriesKeepTheirOutputs)
{
    const double sats[2][3] = {{0.0, 0.0, 2.1e7}, {0.0, 0.0, 2.2e7}};
    const double user[3] = {0.0, 0.0, 0.0};
    TrackUtilEntry e[2] = {};
    e[0].range = 100.0f;
    const int16_t flags[2] = {0, 1};
    // The -7 is a marker: it survives only if the flagged position gets no prediction. The
    // reconstruction at that position is not checked, because the final fold also runs over it.
    double predicted[2] = {0.0, -7.0}, reconstructed[2] = {0.0, 0.0};
    const double clock[2] = {};
    UpdateCBnPseudoRangeECEF(sats, user, e, predicted, reconstructed, clock, 2, flags, nullptr);
    EXPECT_EQ(predicted[1], -7.0);
    // With one used satellite the offset equals its residual, so the result returns to the
    // prediction.
    EXPECT_NEAR(reconstructed[0], 2.1e7, 0.5 * kM);
}

// The differences 3, 4 and 0 form a right triangle with a hypotenuse of 5.
TEST(PseudoRange, RangesAreEuclidean)
{
    const double a[3] = {1.0, 2.0, 3.0}, b[3] = {4.0, 6.0, 3.0};
    EXPECT_DOUBLE_EQ(CalcRangeENU(a, b), 5.0);
    EXPECT_DOUBLE_EQ(CalcRangeECEF(a, b), 5.0);
}

}  // namespace
