/*
 * Checks the velocity quality, its status and counter, and the HDOP watch against hand-evaluated
 * numbers. A fixture builds a zeroed tracking context with just the matrices these functions
 * touch, and its rows observe the drift state alone, so each post-fit residual is known in
 * advance. Most cases take a new fixture because the smoothed quality and the counter carry over
 * between calls; the counter, median and HDOP tests reuse one on purpose.
 */
#include "engine/navigation/track_status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>

namespace {

// Owns the context on the heap; mat, cov and the matrix pointers refer into it and stay valid as
// long as t does.
struct Fixture {
    std::unique_ptr<VlTracking> t = std::make_unique<VlTracking>();
    TrackKalmanMatrices* mat;
    TrackKalmanCovariances* cov;
    VlTrackStatusState state = {};
    Fixture()
    {
        // Must come before the matrix setup: clearing the context afterwards would wipe the row
        // pointers stored in it.
        std::memset(t.get(), 0, sizeof(VlTracking));
        mat = &t->kalmanMatrices;
        cov = &t->kalmanCovariances;
        mat->H = dmatrix2(KAL_MAX_MEAS, KAL_STATES, mat->storageH.bytes);
        mat->X = dmatrix2(KAL_STATES, 1, mat->storageX.bytes);
        mat->Xp = dmatrix2(KAL_STATES, 1, mat->storageXp.bytes);
        mat->Z = dmatrix2(KAL_MAX_MEAS, 1, mat->storageZ.bytes);
        mat->nu = dmatrix2(KAL_MAX_MEAS, 1, mat->storageNu.bytes);
        cov->Rv = dmatrix2(KAL_MAX_ROWS + 1, KAL_MAX_ROWS + 1, cov->storageRv.bytes);
        MzeroD(mat->H, KAL_MAX_MEAS, KAL_STATES);
        MzeroD(mat->X, KAL_STATES, 1);
        MzeroD(mat->Xp, KAL_STATES, 1);
        MzeroD(mat->Z, KAL_MAX_MEAS, 1);
        MzeroD(cov->Rv, KAL_MAX_ROWS + 1, KAL_MAX_ROWS + 1);
        // A non-zero previous quality makes the smoothing visible: it adds 0.5 * 0.3 = 0.15 to the
        // first result of each fixture.
        t->velQualitySmoothed = 0.3;
    }
    // Rows that measure only the drift state X11 (Z = X11 + residual).
    void DriftRows(int m, const double* residual, double drift)
    {
        // The other columns of H are zero, so H X is the drift and the post-fit innovation equals
        // the residual. Rows count from 1 but residual from 0, and it must hold at least m values.
        mat->X[11][1] = drift;
        for (int i = 1; i <= m; ++i) {
            mat->H[i][11] = 1.0;
            mat->Z[i][1] = drift + residual[i - 1];
            cov->Rv[i][i] = 1.0;
        }
    }
    int32_t Quality(int m, int r1, int r2, double deviation, double gate, double stdZ, double speedAfter,
                    double speedBefore, double meanZ = 0.0, int16_t median = 0, int32_t epoch = 5)
    {
        // The deviation is both input and output, so it is set anew for each call. The quality,
        // status and large-residual count are kept from the call before; the count is refreshed
        // only when deviation is -1.
        dev = deviation;
        return CalcV_BQualParamas(t.get(), &state, mat, cov, m, r1, r2, &q, &dev, &status, gate, meanZ, stdZ, median,
                                  speedAfter, speedBefore, &large, epoch);
    }
    // Neither -1 can result from an update that was graded, so a value still at -1 shows that
    // nothing was written.
    double q = -1.0, dev = 0.0;
    int16_t status = -1, large = 0;
};

TEST(CalcStdAfter, WeightedDeviationAgainstADirectSum)
{
    // The fixed seed repeats the same draws on each run with a given library.
    std::mt19937 rng(7);
    std::normal_distribution<double> n(0.0, 1.5);
    std::uniform_real_distribution<double> var(0.05, 4.0);
    Fixture f;
    const int rows = 9;
    double num = 0.0, den = 0.0;
    int16_t expectLarge = 0;
    for (int i = 1; i <= rows; ++i) {
        const double v = n(rng), r = var(rng);
        f.mat->nu[i][1] = v;
        f.cov->Rv[i][i] = r;
        // Weighted mean of v^2 with weights w_i = (1/r_i) / sum(1/r).
        num += v * v * (1.0 / r);
        den += 1.0 / r;
        if (v > 2.1 || v < -2.1) ++expectLarge;
    }
    double dev = 0.0;
    int16_t count = -1;
    ASSERT_EQ(CalcStdAfter(f.mat, f.cov, rows, &dev, &count), 0);
    EXPECT_NEAR(dev * dev, num / den, 1e-12);
    EXPECT_EQ(count, expectLarge);

    // A variance at or below 1e-9 weighs as 1e-9: that row dominates.
    f.cov->Rv[1][1] = 0.0;
    // Row 1 now weighs 1e9, while the other eight together weigh at most 8 / 0.05 = 160, so the
    // deviation closes in on its own residual.
    ASSERT_EQ(CalcStdAfter(f.mat, f.cov, rows, &dev, &count), 0);
    EXPECT_NEAR(dev, std::fabs(f.mat->nu[1][1]), 1e-4);
}

TEST(VelocityQuality, PublishedSixRowExample)
{
    Fixture f;
    const double res[6] = {0.1, -0.1, 0.2, -0.2, 0.05, 0.0};
    f.DriftRows(6, res, 10.0);
    // The base is 0.075 and six rows give 0.13, so q = 0.5 * 0.205 + 0.15 = 0.2525. A gate factor
    // of 1, a spread of 1 and speeds of 5 keep the other rules out.
    ASSERT_EQ(f.Quality(6, 0, 0, 0.2, 1.0, 1.0, 5.0, 5.0, 10.0), 0);
    EXPECT_NEAR(f.q, 0.2525, 1e-12);
    EXPECT_NEAR(f.t->velQualitySmoothed, 0.2525, 1e-12);
    EXPECT_EQ(f.status, 1);
    // The post-fit innovations were recomputed as Z - H X.
    for (int i = 1; i <= 6; ++i) EXPECT_NEAR(f.mat->nu[i][1], res[i - 1], 1e-12);
}

TEST(VelocityQuality, TableByRowsLeftAndRejectedShare)
{
    // q = 0.5 (base + table + 0.3 f) + 0.5 * 0.3 with hand-evaluated terms.
    struct Case {
        int m, r1, r2;
        double dev, expect;
    } cases[] = {
        {3, 0, 0, 0.1, 0.5 * (0.075 + 0.25) + 0.15},       {4, 1, 1, 0.1, 0.5 * (0.075 + 0.4 + 0.15) + 0.15},
        {20, 1, 0, 1.0, 0.5 * (0.3 + 0.1 + 0.015) + 0.15}, {9, 0, 0, 0.26, 0.5 * (0.078 + 0.1) + 0.15},
        {8, 0, 0, 0.25, 0.5 * (0.075 + 0.11) + 0.15},      {1, 0, 0, 0.0, 0.5 * (0.075 + 1.0) + 0.15},
    };
    // The cases reach the edges of the formula: 19 rows left use the last table entry, a deviation
    // of 0.25 stays on the 0.075 base while 0.26 gives 0.078, and two rows left of four add 0.3 *
    // 0.5 = 0.15.
    for (const Case& c : cases) {
        Fixture f;
        double res[20] = {};
        f.DriftRows(c.m, res, 0.0);
        ASSERT_EQ(f.Quality(c.m, c.r1, c.r2, c.dev, 1.0, 1.0, 5.0, 5.0), 0);
        EXPECT_NEAR(f.q, c.expect, 1e-12) << c.m << " " << c.r1 << " " << c.r2;
    }
}

TEST(VelocityQuality, NoRowsAndNoRowsLeft)
{
    Fixture f;
    // No rows at all is an error, but rows that were all removed are not: the call succeeds and
    // leaves the outputs and the smoothed quality as they were.
    EXPECT_EQ(f.Quality(0, 0, 0, 0.2, 1.0, 1.0, 5.0, 5.0), -6);
    EXPECT_EQ(f.Quality(4, 2, 2, 0.2, 1.0, 1.0, 5.0, 5.0), 0);
    EXPECT_EQ(f.q, -1.0);
    EXPECT_EQ(f.status, -1);
    EXPECT_EQ(f.t->velQualitySmoothed, 0.3);
}

TEST(VelocityQuality, BadVelocityCounterAndLowSpeedFlag)
{
    Fixture f;
    double res[8] = {};
    f.DriftRows(8, res, 0.0);
    const float expected[] = {0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.5f};
    // The gate factor of exactly 2.5 is enough for a step, and with nothing rejected and a small
    // deviation each step is 0.5. The flag therefore starts at the third call (1.5) and the status
    // falls at the seventh (3.5); 1.0 and 3.0 themselves do not count.
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(f.Quality(8, 0, 0, 0.2, 2.5, 1.0, 5.0, 2.0), 0);
        EXPECT_FLOAT_EQ(f.state.badVelocityCounter, expected[i]) << i;
        EXPECT_EQ(f.t->lowSpeedFlag, expected[i] > 1.0f ? 1 : 0) << i;
        EXPECT_EQ(f.status, expected[i] > 3.0f ? 0 : 1) << i;
    }
    // A calm epoch takes one off; the flag is cleared with every call.
    ASSERT_EQ(f.Quality(8, 0, 0, 0.2, 1.0, 1.0, 5.0, 2.0), 0);
    EXPECT_FLOAT_EQ(f.state.badVelocityCounter, 2.5f);
    EXPECT_EQ(f.t->lowSpeedFlag, 0);
    // Faster than 2.5 m/s before the update: no low-speed flag.
    ASSERT_EQ(f.Quality(8, 0, 0, 0.2, 2.5, 1.0, 5.0, 3.0), 0);
    // The counter is back at 3.0 here, well above 1, so the speed alone keeps the flag at 0.
    EXPECT_EQ(f.t->lowSpeedFlag, 0);
}

TEST(VelocityQuality, CounterSteps)
{
    struct Case {
        int m, r1, r2;
        double dev, gate;
        float start, expect;
    } cases[] = {
        {6, 3, 0, 0.2, 1.0, 0.0f, 2.0f},  // half rejected with more than four rows
        {4, 2, 0, 0.2, 1.0, 0.0f, 1.0f},  // half rejected, four rows: the 0.4 step
        {5, 2, 0, 0.2, 1.0, 0.0f, 1.0f},  // 0.4
        {6, 2, 0, 0.2, 1.0, 0.0f, 0.5f},  // one third
        {6, 1, 0, 2.5, 2.5, 0.0f, 2.0f},  // large deviation
        {6, 1, 0, 0.2, 1.0, 0.5f, 0.0f},  // calm: never below 0
    };
    // In the cases with a gate factor of 1, the rejected share alone decides whether the counter
    // rises; the large-deviation case needs the 2.5, as its share is just 1/6.
    for (const Case& c : cases) {
        Fixture f;
        double res[8] = {};
        f.DriftRows(c.m, res, 0.0);
        f.state.badVelocityCounter = c.start;
        ASSERT_EQ(f.Quality(c.m, c.r1, c.r2, c.dev, c.gate, 1.0, 5.0, 5.0), 0);
        EXPECT_FLOAT_EQ(f.state.badVelocityCounter, c.expect) << c.m << " " << c.r1;
    }
}

// Each case breaks or just keeps one rule. The gate factor of 1 and a share of at most 1/7 hold
// the counter at 0, so a status of 0 must come from the residual or the standing rule. A spread of
// 1.0 switches the standing rule off.
TEST(VelocityQuality, StatusRules)
{
    struct Case {
        const char* name;
        int m, r2;
        double stdZ, speedAfter, drift, meanZ;
        double residual;  // every row
        int16_t status;
    } cases[] = {
        {"standing, drift far from the mean", 6, 0, 0.1, 0.0, 4.0, 0.0, 0.0, 0},
        {"standing, drift near the mean", 6, 0, 0.1, 0.0, 2.0, 0.0, 0.0, 1},
        {"flat Doppler but fast", 6, 0, 0.1, 3.5, 0.0, 0.0, 0.0, 0},
        {"slow with many large residuals", 7, 1, 1.0, 2.0, 0.0, 0.0, 2.5, 0},
        {"slow, large residuals, no second-gate removal", 7, 0, 1.0, 2.0, 0.0, 0.0, 2.5, 1},
        {"fast with large residuals", 7, 1, 1.0, 3.5, 0.0, 0.0, 2.5, 1},
    };
    for (const Case& c : cases) {
        Fixture f;
        double res[8];
        // A residual of 2.5 is above the 2.1 m/s limit, so all seven rows count as large, far over
        // the 2/7 share.
        for (double& r : res) r = c.residual;
        f.DriftRows(c.m, res, c.drift);
        // Deviation computed here, so the large-residual count is refreshed.
        ASSERT_EQ(f.Quality(c.m, 0, c.r2, -1.0, 1.0, c.stdZ, c.speedAfter, c.speedAfter, c.meanZ), 0);
        EXPECT_EQ(f.status, c.status) << c.name;
    }
}

TEST(VelocityQuality, MedianRemovedAfterTenEpochs)
{
    Fixture f;
    double res[6] = {};
    f.DriftRows(6, res, 0.0);
    // The same fixture serves both calls. Had the 3.0 entered the smoothing, the second quality
    // would be above 1.5; it is 0.5 * 0.205 + 0.5 * 0.2525, about 0.229.
    ASSERT_EQ(f.Quality(6, 0, 0, 0.2, 1.0, 1.0, 5.0, 5.0, 0.0, 1, 11), 0);
    EXPECT_EQ(f.q, 3.0);
    ASSERT_EQ(f.Quality(6, 0, 0, 0.2, 1.0, 1.0, 5.0, 5.0, 0.0, 1, 10), 0);
    EXPECT_LT(f.q, 1.0);
}

TEST(HdopWatch, DropsTheFilterAfterMostlyPoorGeometry)
{
    Fixture f;
    // Non-zero entries in the prediction make its transfer into the zeroed trajectory visible.
    for (int i = 1; i <= 12; ++i) f.mat->Xp[i][1] = i;
    // 11 good epochs, then poor ones: the 29th poor entry (epoch 39) drops it.
    int dropped = -1;
    // Forty epochs fill the ring once without wrapping. Epochs 11 to 38 leave 28 poor entries,
    // which is still allowed.
    for (int e = 0; e < 40; ++e) {
        f.t->epochCount = e;
        f.t->hdopNoAlt = e < 11 ? 1.5 : 60.0;
        const int32_t r = UpdateTrackStatusByHdop(f.t.get(), &f.state, 0);
        if (r == -6) {
            dropped = e;
            break;
        }
        EXPECT_EQ(r, 0);
    }
    EXPECT_EQ(dropped, 39);
    EXPECT_EQ(f.t->filterState, -1);
    EXPECT_EQ(f.t->trackLostByHdop, 1);
    // The predicted state (east-first 12-vector) with its accelerations zeroed.
    EXPECT_EQ(f.t->rangeVelTraject.e[VL_TRAJECT_ACC_NORTH], 0.0);
    EXPECT_EQ(f.t->rangeVelTraject.e[VL_TRAJECT_ACC_EAST], 0.0);
    EXPECT_EQ(f.t->rangeVelTraject.e[VL_TRAJECT_ACC_UP], 0.0);
    // The trajectory started at zero, so this velocity can only have come from the prediction.
    EXPECT_NE(f.t->rangeVelTraject.e[VL_TRAJECT_VEL_NORTH], 0.0);
}

TEST(HdopWatch, CountsEntriesLeftFromEarlierEpochs)
{
    Fixture f;
    // Slots 0 to 28 are poor, and the call writes its good value to slot 30, so all 29 survive and
    // the filter drops despite the good epoch.
    for (int i = 0; i < 29; ++i) f.state.hdopRing[i] = 80.0f;
    f.state.hdopIndex = 30;
    f.t->epochCount = 20;
    f.t->hdopNoAlt = 1.0;
    EXPECT_EQ(UpdateTrackStatusByHdop(f.t.get(), &f.state, 0), -6);
    // One poor entry fewer leaves 28, which is not above the limit.
    f.state.hdopRing[0] = 1.0f;
    f.t->filterState = 0;
    EXPECT_EQ(UpdateTrackStatusByHdop(f.t.get(), &f.state, 0), 0);
    EXPECT_EQ(f.t->filterState, 0);
}

TEST(HdopWatch, WaitsForTheSixteenthEpochAndSetsTheAccuracy)
{
    Fixture f;
    for (int e = 0; e < 16; ++e) {
        f.t->epochCount = e;
        // The HDOP without the altitude row stays 0 here, so the 1000 also shows that altitudeRow
        // 1 selects the velocity filter's value.
        f.t->velHdop = 70.0;
        EXPECT_EQ(UpdateTrackStatusByHdop(f.t.get(), &f.state, 1), 0) << e;
        EXPECT_EQ(f.t->fixAccuracy, 1000.0f);
    }
    // Sixteen poor entries in the ring are not more than 28.
    f.t->epochCount = 16;
    // Reset before each call, so that an untouched accuracy can be told from one set again.
    f.t->fixAccuracy = 10.0f;
    f.t->velHdop = 7.0;
    EXPECT_EQ(UpdateTrackStatusByHdop(f.t.get(), &f.state, 1), 0);
    EXPECT_EQ(f.t->fixAccuracy, 500.0f);
    f.t->fixAccuracy = 10.0f;
    f.t->velHdop = 6.0;
    EXPECT_EQ(UpdateTrackStatusByHdop(f.t.get(), &f.state, 1), 0);
    EXPECT_EQ(f.t->fixAccuracy, 10.0f);
    // Each of the 16 + 2 calls took one slot, those before the watch began included.
    EXPECT_EQ(f.state.hdopIndex, 18);
}

}  // namespace
