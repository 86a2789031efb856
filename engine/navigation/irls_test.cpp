/*
 * Checks the robust least-squares solvers against a separately written Gaussian elimination and
 * re-weighting loop, and against cases whose answer is known by hand. Helpers build rows as plain
 * vectors; Load copies them into a zeroed, laid-out RankRegressionSet, the solver under test runs
 * on that set, and the test reads x, W or the rank words back. The reference uses 0-based vectors
 * while the set's matrices are 1-based, hence the +1 on most indexes. The random cases use fixed
 * seeds, and no set is shared between tests.
 */
#include "engine/navigation/irls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using Vec = std::vector<double>;
using Rows = std::vector<Vec>;

// Weighted normal equations solved by Gaussian elimination (independent of
// the dsp solver).
Vec SolveWeighted(const Rows& H, const Vec& y, const Vec& w)
{
    // A is the normal matrix H^T W H with H^T W y appended as column p, so one elimination carries
    // the right-hand side along. H must have at least one row, since p is read from the first.
    const size_t p = H[0].size();
    Rows A(p, Vec(p + 1, 0.0));
    for (size_t r = 0; r < H.size(); ++r)
        for (size_t i = 0; i < p; ++i) {
            for (size_t j = 0; j < p; ++j) A[i][j] += H[r][i] * w[r] * H[r][j];
            A[i][p] += H[r][i] * w[r] * y[r];
        }
    // Gauss-Jordan elimination: clearing column c in the rows above as well as below leaves a
    // diagonal system, so no back substitution follows. The row swap brings the largest remaining
    // entry to the pivot; a singular system is not detected and would divide by zero, so callers
    // pass full-rank rows.
    for (size_t c = 0; c < p; ++c) {
        size_t piv = c;
        for (size_t r = c + 1; r < p; ++r)
            if (std::fabs(A[r][c]) > std::fabs(A[piv][c])) piv = r;
        std::swap(A[c], A[piv]);
        for (size_t r = 0; r < p; ++r) {
            if (r == c) continue;
            const double f = A[r][c] / A[c][c];
            for (size_t j = c; j <= p; ++j) A[r][j] -= f * A[c][j];
        }
    }
    Vec x(p);
    for (size_t i = 0; i < p; ++i) x[i] = A[i][p] / A[i][i];
    return x;
}

// The re-weighting written out plainly: w = 1/max(|r|, 1e-4) per pass
// until the largest change of |r| is below the threshold.
Vec ReferenceIrls(const Rows& H, const Vec& y, double threshold)
{
    // Unit weights make the first pass a plain least-squares fit. With prev at zero the first
    // change equals the largest residual, so the loop ends after one pass only when the rows
    // already fit within the threshold. If 50 passes do not settle, the last x is returned without
    // any sign of it.
    Vec w(H.size(), 1.0), prev(H.size(), 0.0), x;
    for (int pass = 0; pass < 50; ++pass) {
        x = SolveWeighted(H, y, w);
        double change = 0.0;
        Vec eps(H.size());
        for (size_t r = 0; r < H.size(); ++r) {
            double hx = 0.0;
            for (size_t j = 0; j < x.size(); ++j) hx += H[r][j] * x[j];
            double e = std::fabs(y[r] - hx);
            // The floor gives an exactly fitted row a weight of about 1e4 instead of a division by
            // zero. Larger residuals are rounded to single precision before they become weights.
            e = e < 1e-4 ? static_cast<double>(1e-4f) : static_cast<double>(static_cast<float>(e));
            eps[r] = e;
            change = std::max(change, std::fabs(e - prev[r]));
        }
        if (change < threshold) break;
        prev = eps;
        for (size_t r = 0; r < H.size(); ++r) w[r] = 1.0 / eps[r];
    }
    return x;
}

// Builds a set on the heap for a non-empty system. The zero fill must precede the layout, which
// sets up the row pointers that the copy below writes through; fields such as operatorMode
// therefore start at 0 and are changed after this call.
std::unique_ptr<RankRegressionSet> Load(const Rows& H, const Vec& y)
{
    auto s = std::make_unique<RankRegressionSet>();
    std::memset(s.get(), 0, sizeof *s);
    EXPECT_EQ(VlRankSetLayout(s.get(), static_cast<int32_t>(H.size()), static_cast<int32_t>(H[0].size())), 0);
    for (size_t r = 0; r < H.size(); ++r) {
        for (size_t j = 0; j < H[0].size(); ++j) s->H[r + 1][j + 1] = H[r][j];
        s->y[r + 1][1] = y[r];
    }
    return s;
}

// Velocity rows: unit lines of sight and a clock column, with noise and
// one gross outlier.
void VelocityCase(std::mt19937& rng, int n, Rows* pH, Vec* pY, const Vec& truth, int outlier)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.1);
    for (int i = 0; i < n; ++i) {
        // The third component is at least 0.2, so the length r cannot be zero.
        double e[3] = {u(rng), u(rng), std::fabs(u(rng)) + 0.2};
        const double r = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
        Vec row = {-e[0] / r, -e[1] / r, -e[2] / r, 1.0};
        double v = 0.0;
        for (int j = 0; j < 4; ++j) v += row[static_cast<size_t>(j)] * truth[static_cast<size_t>(j)];
        v += noise(rng);
        if (i == outlier) v += 25.0;
        pH->push_back(row);
        pY->push_back(v);
    }
}

}  // namespace

TEST(Irls, FirstFixVelocityMatchesIndependentReweighting)
{
    std::mt19937 rng(3);
    int compared = 0;
    // The outlier sits in row 0 to 4 according to the trial, so its position varies along with the
    // random geometry.
    for (int trial = 0; trial < 5; ++trial) {
        Rows H;
        Vec y;
        const Vec truth = {3.0, -2.0, 0.5, 120.0};
        VelocityCase(rng, 14, &H, &y, truth, trial % 14);
        auto s = Load(H, y);
        const int32_t rc = SolveFirstFixVelocityWLMS_dbl(s.get(), 14);
        if (rc == VL_ERR_NOT_SETTLED) continue;  // the reference would not settle either
        ASSERT_GE(rc, 0);
        // The tolerance of 1e-8 is far tighter than the 0.005 stopping threshold, so a solver that
        // stops on a different pass than the reference can fail here even though both fits are
        // good.
        const Vec want = ReferenceIrls(H, y, static_cast<double>(0.005f));
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(s->x[j + 1][1], want[static_cast<size_t>(j)], 1e-8) << trial;
        // The outlier barely moves the robust fit.
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(s->x[j + 1][1], truth[static_cast<size_t>(j)], 0.5);
        ++compared;
    }
    // At most two of the five trials may be skipped as not settled; without this check a solver
    // that never settles would pass.
    EXPECT_GE(compared, 3);
}

// With one parameter the re-weighted fit is the least-absolute-deviation
// fit: the median, whatever the outlier's size.
TEST(Irls, OneParameterFitTendsToTheMedian)
{
    // The unweighted first pass gives the mean, 1010 / 5 = 202, with residuals 201, 200, 199, 198
    // and 798. Re-weighting then has to pull the estimate from there down to 3.
    Rows H = {{1.0}, {1.0}, {1.0}, {1.0}, {1.0}};
    Vec y = {1.0, 2.0, 3.0, 4.0, 1000.0};
    auto s = Load(H, y);
    ASSERT_GE(SolveFirstFixVelocityWLMS_dbl(s.get(), 5), 0);
    EXPECT_NEAR(s->x[1][1], 3.0, 0.01);
    // The median row carries the largest weight, bounded by the eps floor.
    for (int i = 1; i <= 5; ++i) {
        // An eps at the floor gives the largest possible weight, about 10000. Row 3 holds the
        // median y = 3.
        EXPECT_LE(s->W[i][i], 1.0 / static_cast<double>(1e-4f));
        EXPECT_LE(s->W[i][i], s->W[3][3]);
    }
}

TEST(Irls, PlainAndWeightedSolvesAgreeWithNormalEquations)
{
    // A line with intercept and slope at 0, 1, 2 and 3. The plain fit has slope (4 * 34.1 - 6 *
    // 16) / 20 = 2.02 and intercept (16 - 12.12) / 4 = 0.97.
    Rows H = {{1, 0}, {1, 1}, {1, 2}, {1, 3}};
    Vec y = {1.0, 2.9, 5.1, 7.0};
    auto s = Load(H, y);
    ASSERT_GE(LMSInvert(s->H, s->Ht, s->scratch, s->y, s->M, s->HtWy, s->x, 4, 2), 0);
    const Vec want = SolveWeighted(H, y, {1, 1, 1, 1});
    EXPECT_NEAR(s->x[1][1], want[0], 1e-12);
    EXPECT_NEAR(s->x[2][1], want[1], 1e-12);
    // The weighted solve multiplies by the full W, so the off-diagonal entries must be zero before
    // the diagonal is filled.
    MzeroD(s->W, 4, 4);
    const Vec w = {1.0, 4.0, 0.25, 2.0};
    for (int i = 0; i < 4; ++i) s->W[i + 1][i + 1] = w[static_cast<size_t>(i)];
    ASSERT_GE(WeigthedLMSInvert(s->H, s->Ht, s->W, s->HtW, s->scratch, s->y, s->M, s->HtWy, s->x, 4, 2), 0);
    const Vec ww = SolveWeighted(H, y, w);
    EXPECT_NEAR(s->x[1][1], ww[0], 1e-12);
    EXPECT_NEAR(s->x[2][1], ww[1], 1e-12);
    // Singular: two identical columns.
    Rows Hs = {{1, 1}, {2, 2}, {3, 3}};
    auto t = Load(Hs, {1, 2, 3});
    // H^T H has 14 in all four places, so elimination leaves an exact zero pivot.
    EXPECT_EQ(LMSInvert(t->H, t->Ht, t->scratch, t->y, t->M, t->HtWy, t->x, 3, 2), -6);
}

TEST(Irls, StaticTestGivesNoMotionAndTheMeanDrift)
{
    // The limit is 0.5 from the mean. The first case has mean 10.1 and a largest distance of 0.2;
    // the second has mean 10.125, and 11.5 lies 1.375 away; a single value is its own mean.
    struct Case {
        Vec y;
        int16_t isStatic;
    } cases[] = {{{10.1, 10.2, 9.9, 10.0, 10.3}, 1}, {{10.0, 11.5, 9.0, 10.0}, 0}, {{7.0}, 1}};
    for (const auto& c : cases) {
        Rows H(c.y.size(), Vec(6, 1.0));
        auto s = Load(H, c.y);
        // The marker 99 shows whether the call wrote the solution: it must be replaced in the
        // static case and survive in the other.
        for (int j = 1; j <= 6; ++j) s->x[j][1] = 99.0;
        int16_t flag = -1;
        ASSERT_EQ(CheckStdDelVel(s.get(), &flag), 0);
        EXPECT_EQ(flag, c.isStatic);
        if (c.isStatic) {
            double mean = 0.0;
            for (double v : c.y) mean += v;
            mean /= static_cast<double>(c.y.size());
            EXPECT_DOUBLE_EQ(s->x[6][1], mean);
            EXPECT_EQ(s->x[1][1], 0.0);
            EXPECT_EQ(s->x[5][1], 0.0);
        } else {
            EXPECT_EQ(s->x[1][1], 99.0);
        }
    }
}

TEST(Irls, DopplerRankingMarksNewestThenOlderSlot)
{
    auto slots = std::make_unique<NavHistorySlot[]>(4);
    std::memset(slots.get(), 0, 4 * sizeof(NavHistorySlot));
    auto s = std::make_unique<RankRegressionSet>();
    std::memset(s.get(), 0, sizeof *s);
    ASSERT_EQ(VlRankSetLayout(s.get(), 10, 6), 0);
    // Rows 1..3 from the second slot (records 0..2), rows 4..7 from the newest (records 0..3).
    const double eps[7] = {2.6, 1.0, 2.7, 0.5, 3.5, 4.5, 1.0};
    // rowSlot and rowRecord lead from an eps row back to its record, so row 5 with eps 3.5 belongs
    // to record 1 of slot 0.
    for (int i = 0; i < 7; ++i) {
        s->eps[i + 1][1] = eps[i];
        s->rowSlot[i] = static_cast<int8_t>(i < 3 ? 1 : 0);
        s->rowRecord[i] = static_cast<int8_t>(i < 3 ? i : i - 3);
    }
    s->dataRows = 7;
    slots[0].regression.dopplerGoodCount = 4;
    slots[1].regression.dopplerGoodCount = 3;
    slots[1].results.measurements[2].rankWord1 = 125;  // already out: not re-ranked
    ASSERT_EQ(CalcRankfromEpsilonD(s.get(), slots.get()), 0);
    // In the newest slot eps 0.5 stays unranked, 3.5 becomes an outlier and 4.5 a strong one, so
    // the good count falls from 4 to 2. In the second slot 2.6 gets the older-slot code; record 2
    // was ranked beforehand and is not counted down again, so 3 becomes 2.
    EXPECT_EQ(slots[0].results.measurements[0].rankWord1, 0);
    EXPECT_EQ(slots[0].results.measurements[1].rankWord1, kRankOutlier);
    EXPECT_EQ(slots[0].results.measurements[2].rankWord1, kRankStrong);
    EXPECT_EQ(slots[0].regression.dopplerGoodCount, 2);
    EXPECT_EQ(slots[1].results.measurements[0].rankWord1, kRankOlder);
    EXPECT_EQ(slots[1].results.measurements[1].rankWord1, 0);
    EXPECT_EQ(slots[1].results.measurements[2].rankWord1, 125);
    EXPECT_EQ(slots[1].regression.dopplerGoodCount, 2);
}

// The fixed-point twin agrees with the double form, also where the
// weighted sums pass 32 bits (exact rows: weights 1e4 on rows scaled 1024).
TEST(Irls, FixedPointFormUsesWideSumsAndMatchesDouble)
{
    // No noise is added, so the residuals come from rounding alone and the weights grow large.
    // Unshifted, a clock-column product 1024 * 1024 * 1e4 is about 1.05e10, beyond the 2.1e9 that
    // 32 bits hold.
    const Vec truth = {1.5, -0.75, 0.25, 2.0};
    std::mt19937 rng(11);
    Rows H;
    Vec y;
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int i = 0; i < 12; ++i) {
        double e[3] = {u(rng), u(rng), std::fabs(u(rng)) + 0.2};
        const double r = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
        Vec row = {-e[0] / r, -e[1] / r, -e[2] / r, 1.0};
        double v = 0.0;
        for (int j = 0; j < 4; ++j) v += row[static_cast<size_t>(j)] * truth[static_cast<size_t>(j)];
        H.push_back(row);
        y.push_back(v);
    }
    auto s = std::make_unique<RankRegressionSetInt>();
    std::memset(s.get(), 0, sizeof *s);
    ASSERT_EQ(VlRankSetIntLayout(s.get(), 12, 4), 0);
    for (int i = 0; i < 12; ++i) {
        // Rounding to the nearest step keeps each entry within 0.5 / 1024, about 0.0005, of its
        // real value.
        for (int j = 0; j < 4; ++j)
            s->H[i + 1][j + 1] =
                static_cast<int32_t>(std::lround(H[static_cast<size_t>(i)][static_cast<size_t>(j)] * 1024));
        s->y[i + 1][1] = static_cast<int32_t>(std::lround(y[static_cast<size_t>(i)] * 1024));
    }
    ASSERT_GE(SolveFirstFixVelocityWLMS(s.get(), 1024, 12), 0);
    // Quantisation of H and y to 1/1024 and single precision: a few mm/s.
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(s->x[j + 1][1], truth[static_cast<size_t>(j)], 5e-3) << j;
    // Rows with a residual above 1 get weight 0 in the integer form.
    s->eps[1][1] = 1.5f;
    ASSERT_EQ(CreateSigmaMatrixIFF(s.get(), 12, 1, 1024), 0);
    EXPECT_EQ(s->W[1][1], 0);
}

// Two gross rows among ten with four parameters: the re-weighting keeps
// swapping between near-exact subsets and does not settle in 50 passes.
TEST(Irls, AFitThatDoesNotSettleIsAnErrorExceptInOperatorMode)
{
    Rows H;
    Vec y;
    for (int i = 0; i < 10; ++i) {
        // The azimuths are 36 degrees apart and the elevations run through five values from 0.3 to
        // 0.7 rad, which spreads the lines of sight. Without the two offsets of 30 the rows fit x
        // = (0, 10, 0, 0) exactly.
        const double az = 2 * 3.141592653589793 * i / 10 + 0.3, el = 0.3 + 0.5 * ((i * 7) % 5) / 5.0;
        const double e[3] = {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
        H.push_back({-e[1], -e[0], -e[2], 1.0});
        y.push_back(-e[0] * 10 + (i < 2 ? 30.0 : 0.0));
    }
    auto s = Load(H, y);
    EXPECT_EQ(SolveFirstFixVelocityWLMS_dbl(s.get(), 10), VL_ERR_NOT_SETTLED);
    auto k = Load(H, y);
    // Set after Load, whose zero fill would clear it.
    k->operatorMode = 1;
    EXPECT_GE(SolveFirstFixVelocityWLMS_dbl(k.get(), 10), 0);
}
