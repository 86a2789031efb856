/*
 * Runs the coarse-time fix on a simulated sky whose position and time error are known. Build sets
 * the satellite count, the time offset in seconds and, where given, the range noise and its seed;
 * the tests then call the five-quantity solve, the complete fix or the state action and compare
 * the outcome with the truth. Rounding, altitude verdict and heading are tested without the sky.
 */
#include "engine/navigation/coarse_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/navigation/testing/coarse_time_sky.h"

namespace {

using CoarseTime = ctsky::CoarseTimeSky;

// A time wrong by 1 ms moves a range by 0.8 m at a range rate of 800 m/s, so the 2 m position
// limit also depends on the right millisecond.
TEST_F(CoarseTime, SecondsOffTimeIsFoundToTheMillisecond)
{
    for (double off : {-2.0, -1.2345, 0.3, 2.0}) {
        SCOPED_TRACE(off);
        // Built anew for each offset, because the fix before it wrote its result into
        // enuOriginEcef.
        Build(8, off);
        double time = 0.0, heading = 0.0;
        ASSERT_GE(FindCoarseTimeFFix(&engine_, &t_->kalmanCovariances, &t_->kalmanMatrices, &time, &heading), 0);
        EXPECT_NEAR(time, off, 0.5e-3);
        EXPECT_LT(Error(t_->enuOriginEcef), 2.0);
        ReportOffBoardResult(t_.get(), &fix_, time, heading);
        EXPECT_EQ(fix_.status, NAV_FIX_STATUS_VALID);
        EXPECT_EQ(fix_.clockBias, time);
        EXPECT_EQ(fix_.satsUsed, 8);
        EXPECT_NEAR(fix_.altitude, 0.0, 5.0);
    }
}

// The seeds make the noise repeatable. At 300 m/s an error of 5 m is worth about 17 ms, so the
// time is held to 50 ms here and no longer to half a millisecond.
TEST_F(CoarseTime, NoisyRangesOfEightSatellites)
{
    for (uint32_t seed : {1u, 2u, 3u}) {
        Build(8, 1.7, 5.0, seed);
        double time = 0.0, heading = 0.0;
        ASSERT_GE(FindCoarseTimeFFix(&engine_, &t_->kalmanCovariances, &t_->kalmanMatrices, &time, &heading), 0);
        EXPECT_LT(Error(t_->enuOriginEcef), 50.0) << seed;
        // 5 m over range rates of a few hundred m/s: tens of milliseconds.
        EXPECT_NEAR(time, 1.7, 0.05) << seed;
    }
}

// Five quantities are solved, so four ranges cannot determine them and five just can.
TEST_F(CoarseTime, FourSatellitesAreRefused)
{
    Build(4, 1.0);
    double p[3];
    std::memcpy(p, t_->enuOriginEcef, sizeof p);
    double bias = 0.0, spread = 0.0, time = 0.0, tq[2] = {};
    EXPECT_EQ(SolveFirstFixCoarseTime(t_.get(), &t_->kalmanMatrices, &t_->kalmanCovariances, nullptr, 0, p, &bias,
                                      &spread, &time, tq),
              -6);
    double heading = 0.0;
    EXPECT_EQ(FindCoarseTimeFFix(&engine_, &t_->kalmanCovariances, &t_->kalmanMatrices, &time, &heading), -6);
    // Five are solved.
    Build(5, 1.0);
    // p is loaded again, since the refused solve was free to change it.
    std::memcpy(p, t_->enuOriginEcef, sizeof p);
    EXPECT_GE(SolveFirstFixCoarseTime(t_.get(), &t_->kalmanMatrices, &t_->kalmanCovariances, nullptr, 0, p, &bias,
                                      &spread, &time, tq),
              0);
    EXPECT_NEAR(VlCoarseTimeWholeMs(time), 1.0, 0.002);
}

// 40 s lies beyond kCtMaxStep. The solve's return value is not checked here; the untouched time
// and the recorded step show what happened, and the complete fix must then refuse.
TEST_F(CoarseTime, FortySecondsOffDoesNotConverge)
{
    Build(8, 40.0);
    double p[3];
    std::memcpy(p, t_->enuOriginEcef, sizeof p);
    double bias = 0.0, spread = 0.0, time = 0.0, tq[2] = {};
    SolveFirstFixCoarseTime(t_.get(), &t_->kalmanMatrices, &t_->kalmanCovariances, nullptr, 0, p, &bias, &spread, &time,
                            tq);
    // No time step was taken; the last step tried lies beyond the 30-s limit.
    EXPECT_EQ(time, 0.0);
    EXPECT_GT(std::fabs(tq[1]), 30.0);
    double heading = 0.0;
    // The sky is rebuilt so that the complete fix does not start from what the solve left behind.
    Build(8, 40.0);
    EXPECT_EQ(FindCoarseTimeFFix(&engine_, &t_->kalmanCovariances, &t_->kalmanMatrices, &time, &heading), -6);
}

// The five-quantity solve leaves its own error estimate in the fix record:
// tiny residuals without noise, and a position block no narrower than that
// of the four-quantity fix at the corrected time (an extra unknown never
// shrinks the variances).
TEST_F(CoarseTime, FiveQuantitySolveReportsItsErrorEstimate)
{
    for (double noise : {0.0, 5.0}) {
        SCOPED_TRACE(noise);
        Build(8, 1.3, noise, 5);
        // Cleared so that the estimates read below come from this solve.
        fix_ = {};
        double p[3];
        std::memcpy(p, t_->enuOriginEcef, sizeof p);
        double bias = 0.0, spread = 0.0, time = 0.0, tq[2] = {};
        ASSERT_GE(SolveFirstFixCoarseTime(t_.get(), &t_->kalmanMatrices, &t_->kalmanCovariances, nullptr, 0, p, &bias,
                                          &spread, &time, tq),
                  0);
        // Copied out, because the complete fix further down writes its own estimates into the same
        // record.
        const float horizontal = fix_.accuracyHorizontal, vertical = fix_.accuracyVertical;
        EXPECT_GT(horizontal, 0.0f);
        EXPECT_GT(vertical, 0.0f);
        EXPECT_GT(fix_.errorEllipseMajor, 0.0);
        if (noise == 0.0) {
            EXPECT_LT(fix_.lsqMeanSquareResidual, 0.01);
        } else {
            // The band from 0.01 to 100 is wide on purpose of the random draw: it tells noisy
            // ranges from clean ones and is no measure of the noise.
            EXPECT_GT(fix_.lsqMeanSquareResidual, 0.01);
            EXPECT_LT(fix_.lsqMeanSquareResidual, 100.0);
        }
        // The same seed gives the same noise, so both fixes are judged on equal ranges.
        Build(8, 1.3, noise, 5);
        double heading = 0.0;
        ASSERT_GE(FindCoarseTimeFFix(&engine_, &t_->kalmanCovariances, &t_->kalmanMatrices, &time, &heading), 0);
        // The factor 0.99 leaves one percent for the slightly different points at which the two
        // fixes end.
        EXPECT_GE(horizontal, 0.99f * fix_.accuracyHorizontal);
        EXPECT_GE(vertical, 0.99f * fix_.accuracyVertical);
    }
}

TEST(CoarseTimeRounding, WholeMillisecondsHalvesAwayFromZero)
{
    // 1.2345 s is 1234.5 ms and becomes 1235, its negative -1235; -0.0006 s is -0.6 ms and becomes
    // -1.
    const struct {
        double in, out;
    } cases[] = {{1.2345, 1.235}, {-1.2345, -1.235}, {0.0004, 0.0}, {-0.0006, -0.001}, {2.0, 2.0}};
    for (const auto& c : cases) EXPECT_NEAR(VlCoarseTimeWholeMs(c.in), c.out, 1e-12) << c.in;
}

// Modes 1 and 4 need six satellites and mode 2 needs five; modes 0 and 3 give 0 even with twelve.
TEST(CoarseTimeAltitude, VerdictByAidingMode)
{
    VlTracking* t = new VlTracking();
    const double p[3] = {6378137.0, 0.0, 0.0};
    const struct {
        int32_t mode, sats;
        uint8_t verdict;
    } cases[] = {{1, 5, 0}, {1, 6, 1}, {2, 4, 0}, {2, 5, 1}, {4, 5, 0}, {4, 6, 1}, {0, 12, 0}, {3, 12, 0}};
    for (const auto& c : cases) {
        // Starts at 9, which no case expects, so a verdict left unwritten fails.
        uint8_t v = 9;
        CoarseTimeAltSatDecision(t, c.sats, c.mode, p, &v);
        EXPECT_EQ(v, c.verdict) << c.mode << " " << c.sats;
    }
    delete t;
}

TEST(CoarseTimeReport, HeadingIsBroughtIntoOneTurn)
{
    auto t = std::make_unique<VlTracking>();
    std::memset(t.get(), 0, sizeof(VlTracking));
    // A point on the equator at height 0; the zeroed origin would be the Earth's centre, which has
    // no defined latitude.
    t->enuOriginEcef[0] = 6378137.0;
    NavFixRecord fix = {};
    for (const auto& c :
         {std::pair{-30.0, 330.0}, std::pair{0.0, 0.0}, std::pair{90.0, 90.0}, std::pair{370.0, 10.0}}) {
        // One turn is added or taken off as needed: -30 becomes 330 and 370 becomes 10.
        ReportOffBoardResult(t.get(), &fix, 0.25, c.first);
        EXPECT_DOUBLE_EQ(fix.heading, c.second);
        EXPECT_EQ(fix.clockBias, 0.25);
    }
}

}  // namespace

namespace {

// Three calls in a row: one blocked by filterState, one that fails and sets the block itself, and
// one that succeeds after the block is cleared.
TEST_F(CoarseTime, StateActionBlocksAndPublishes)
{
    Build(8, 1.0);
    t_->filterState = -1;
    // Set to 0 so that the no-fix status must come from the blocked call.
    fix_.status = 0;
    EXPECT_EQ(CoarseTimeFFixSolution(nullptr, &engine_, 7), -6);
    EXPECT_EQ(fix_.status, NAV_FIX_STATUS_NO_FIX);

    Build(4, 1.0);
    t_->filterState = 0;
    EXPECT_EQ(CoarseTimeFFixSolution(nullptr, &engine_, 7), -6);
    EXPECT_EQ(t_->filterState, -1);  // blocks until the entry clears it

    Build(8, 1.0);
    // Cleared by hand, as the failed call above left -1 here and that value alone stops the
    // action, even with eight good satellites.
    t_->filterState = 0;
    // A stale bias that a successful action has to reset to 0.
    t_->clockBiasM = 55.0;
    EXPECT_EQ(CoarseTimeFFixSolution(nullptr, &engine_, 7), 7);
    EXPECT_EQ(fix_.status, NAV_FIX_STATUS_VALID);
    EXPECT_NEAR(fix_.clockBias, 1.0, 0.5e-3);  // the time found, in seconds
    EXPECT_EQ(t_->clockBiasM, 0.0);
    const double p[3] = {fix_.ecefX, fix_.ecefY, fix_.ecefZ};
    EXPECT_LT(Error(p), 2.0);
}

}  // namespace
