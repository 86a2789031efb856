/*
 * Checks the grid search, the leave-one-out check and the warm-start choice against answers known
 * beforehand. The sky tests build eight satellites around a true position with a chosen time error
 * in seconds, then compare the position and time found with both. The hypothesis tests need no
 * sky: they fill sample rows from a known curve and pass a plain byte vector as the pad.
 */
#include "engine/navigation/coarse_time_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "engine/navigation/ff_prediction.h"
#include "engine/navigation/testing/coarse_time_sky.h"

namespace {

using Search = ctsky::CoarseTimeSky;

// At the antipode the dot product with each satellite in view changes sign, so all eight ratios
// are negative and the limit of three hidden ones is passed.
TEST_F(Search, LineOfSightOfATrialPoint)
{
    double p[3];
    t_->rows.count = 0;
    EXPECT_EQ(CT_LOS_calc(t_.get(), p, 0.3, 0.2, 0.0), 1);  // no satellites: admitted
    Build(8, 0.0);
    // The truth sees them all; the antipode sees none.
    EXPECT_EQ(CT_LOS_calc(t_.get(), p, 40.015 * std::numbers::pi / 180.0, -105.27 * std::numbers::pi / 180.0, 0.0), 1);
    // Also shows that the trial point itself is handed back in p.
    EXPECT_NEAR(ffsky::Distance(p, truth_), 0.0, 1e-3);
    EXPECT_EQ(CT_LOS_calc(t_.get(), p, -40.015 * std::numbers::pi / 180.0, 74.73 * std::numbers::pi / 180.0, 0.0), 0);
}

TEST_F(Search, InitialPositionFromNothing)
{
    // A southern receiver: the grid is searched from the south pole up.
    SetTruth(-62.0, 20.0);
    // At 62 degrees south the truth lies between grid rows 27 (-62.5) and 28 (-61.5) of 180, so
    // the sweep comes near it early. The offset of 1.2345 s falls half-way between two whole
    // milliseconds, the hardest case for the rounding.
    Build(8, 1.2345);
    // Whatever the reference, the search starts from the grid.
    t_->enuOriginEcef[0] = t_->enuOriginEcef[1] = t_->enuOriginEcef[2] = 0.0;
    double time = 0.0;
    ASSERT_GE(CoarseTimeInitialPosCalc(&engine_, &t_->kalmanCovariances, &t_->kalmanMatrices, &time), 0);
    EXPECT_LT(Error(t_->enuOriginEcef), 10.0);
    EXPECT_NEAR(time, 1.2345, 0.5e-3);
}

TEST_F(Search, InitialPositionStatePublishesTheSearchedFix)
{
    SetTruth(-62.0, 20.0);
    Build(8, -0.4);
    // Both fields start with values the action has to change, so the zeros checked at the end are
    // its own writes.
    t_->driftStoreBlock = 1;
    t_->clockBiasS = 3.0;
    // The 11 is an arbitrary previous result; getting it back means the action succeeded.
    ASSERT_EQ(CoarseTimeInitialPosition(nullptr, &engine_, 11), 11);
    EXPECT_EQ(fix_.status, NAV_FIX_STATUS_VALID);
    EXPECT_EQ(fix_.heading, 0.0);
    EXPECT_NEAR(fix_.clockBias, -0.4, 0.5e-3);
    const double p[3] = {fix_.ecefX, fix_.ecefY, fix_.ecefZ};
    EXPECT_LT(Error(p), 10.0);
    EXPECT_EQ(t_->driftStoreBlock, 0);
    EXPECT_EQ(t_->clockBiasS, 0.0);
}

TEST_F(Search, OneSatelliteThatMovesTheTimeIsFound)
{
    for (double blunder : {0.0, 3000.0}) {
        SCOPED_TRACE(blunder);
        Build(8, 0.7);
        // The remainder keeps the range within one millisecond of light travel, as a code phase
        // is. At range rates of some hundred metres per second, 3000 m is worth seconds of time.
        t_->rows.entries[3].range = static_cast<float>(std::fmod(t_->rows.entries[3].range + blunder, ctsky::kMsRange));
        int16_t exclude[TRACK_UTIL_MAX_ROWS];
        double p[3], bias = 0.0, spread = 0.0, time = 0.0, tq[2] = {};
        std::memcpy(p, t_->enuOriginEcef, sizeof p);
        // Starts at 2 so that the 0 expected in the first pass must have been written by the
        // check.
        fix_.status = 2;
        const int32_t rc = CheckCoarseTimeFixGroupQuality(t_.get(), &t_->kalmanMatrices, &t_->kalmanCovariances,
                                                          exclude, p, &bias, &spread, &time, tq);
        if (blunder == 0.0) {
            EXPECT_GE(rc, 0);
            EXPECT_EQ(fix_.status, 0u);
            EXPECT_NEAR(time, 0.7, 0.5e-3);
        } else {
            EXPECT_EQ(rc, -6);
            EXPECT_EQ(fix_.status, NAV_FIX_STATUS_GROUP_REFUSED);
        }
        // Holds in both passes, also when the loop stops early, because each mark is removed right
        // after its solve.
        for (int i = 0; i < 8; ++i) EXPECT_EQ(exclude[i], 0);
    }
}

TEST(WarmStartHypotheses, CubicMinimumPicksTheNearestHypothesis)
{
    // Targets follow f(x) = x^3 - 3x + 5: stationary points -1 (maximum)
    // and +1 (minimum); the minimum's grid neighbour is hypothesis 12.
    const int n = 13;
    std::vector<WarmStartHypothesis> hyp(n);
    std::vector<double> samples(n * kCtHypothesisSamples, 0.0);
    // A count of 1 makes the code read two values and use their sum undivided as the mean, which
    // is 0 here.
    std::vector<int16_t> counts(n, 1);
    for (int j = 0; j < n; ++j) {
        const double x = -1.2 + 0.2 * j;
        hyp[j].abscissa = x;
        const double f = x * x * x - 3.0 * x + 5.0;
        // Two values -d and +d (one sample plus one): sum 0, spread sqrt(2) d = f.
        samples[j * kCtHypothesisSamples] = -f / std::sqrt(2.0);
        samples[j * kCtHypothesisSamples + 1] = f / std::sqrt(2.0);
    }
    std::vector<uint8_t> pad(kFfPredictionPadBytes);
    int16_t best = -1;
    double abscissa = 0.0;
    ASSERT_GE(VlTrackingWarmStartCalcPosHypotesys(pad.data(), static_cast<uint32_t>(pad.size()), hyp.data(), n,
                                                  samples.data(), 0, counts.data(), &best, &abscissa),
              0);
    // Both roots are in range. The minimum looks up row 8, f(0.4) = 3.864, and the maximum row 0,
    // f(-1.2) = 6.872, so the minimum stays. From 1.0 the grid value 1.2 of row 12 is 0.2 away and
    // 0.6 is 0.4 away.
    EXPECT_NEAR(abscissa, 1.0, 1e-6);
    EXPECT_EQ(best, 12);
    // One byte short of the required pad is refused, whatever the data.
    EXPECT_EQ(VlTrackingWarmStartCalcPosHypotesys(pad.data(), kFfPredictionPadBytes - 1, hyp.data(), n, samples.data(),
                                                  0, counts.data(), &best, &abscissa),
              -6);
    // A single hypothesis is refused before any fit.
    EXPECT_EQ(VlTrackingWarmStartCalcPosHypotesys(pad.data(), static_cast<uint32_t>(pad.size()), hyp.data(), 1,
                                                  samples.data(), 0, counts.data(), &best, &abscissa),
              -6);
}

TEST(WarmStartHypotheses, SampleCountsNeverReadPastTheRow)
{
    // A count of 16 would read a seventeenth value; the row's own sixteen are used.
    const int n = 13;
    std::vector<WarmStartHypothesis> hyp(n);
    std::vector<double> samples(n * kCtHypothesisSamples + 1, 1.0);
    // Reading this value would give the last row a huge target. With sixteen ones the mean is 1
    // and the target 0, and the cubic coefficient of 0 ends in the refusal.
    samples.back() = 1e12;  // behind the last row
    std::vector<int16_t> counts(n, 16);
    for (int j = 0; j < n; ++j) hyp[j].abscissa = -1.2 + 0.2 * j;
    std::vector<uint8_t> pad(kFfPredictionPadBytes);
    int16_t best = -1;
    double abscissa = 0.0;
    // All targets 0: no cubic, no stationary point.
    EXPECT_EQ(VlTrackingWarmStartCalcPosHypotesys(pad.data(), static_cast<uint32_t>(pad.size()), hyp.data(), n,
                                                  samples.data(), 0, counts.data(), &best, &abscissa),
              -6);
}

}  // namespace
