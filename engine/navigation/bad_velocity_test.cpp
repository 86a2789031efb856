/*
 * Checks the bad-velocity functions on hand-made contexts, with expected numbers small enough to
 * work out on paper. Each test zeroes a tracking context, sets just the fields its function reads,
 * calls it and compares outputs and context fields. Some tests call the same function again on the
 * same context, so counters, residuals and in/out flags carry over between the calls, and the
 * order of the lines matters.
 */
#include "engine/navigation/bad_velocity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/navigation/irls.h"
#include "engine/navigation/nav_history_slot.h"

namespace {

// The context keeps a raw pointer into the caller's vector, so the vector must outlive the context
// and must not be resized afterwards. Each test therefore declares the pad first.
std::unique_ptr<VlTracking> Context(std::vector<uint8_t>* pPad)
{
    auto t = std::make_unique<VlTracking>();
    std::memset(t.get(), 0, sizeof *t);
    pPad->assign(kTrackingRankResultsMemSize, 0);
    t->workPad = pPad->data();
    t->workPadSize = static_cast<uint32_t>(pPad->size());
    return t;
}

}  // namespace

TEST(BadVelocity, GoodStatusWithoutHistoryChangesNothing)
{
    std::vector<uint8_t> pad;
    auto t = Context(&pad);
    VlUserPosTraject vel{}, saved{};
    vel.e[VL_TRAJECT_VEL_NORTH] = 3.0;
    saved.e[VL_TRAJECT_VEL_NORTH] = 1.0;
    t->fixAccuracy = 20.0f;
    ASSERT_EQ(HandleBadVelocitySituationREG(t.get(), &vel, &saved, 1), 0);
    EXPECT_EQ(vel.e[VL_TRAJECT_VEL_NORTH], 3.0);
    EXPECT_EQ(t->fixAccuracy, 20.0f);
    EXPECT_EQ(t->badVelocityCounter, 0);
}

TEST(BadVelocity, FailedFilterFallsBackToTheSavedTrajectory)
{
    std::vector<uint8_t> pad;
    auto t = Context(&pad);
    VlHistory* h = nullptr;
    // An empty but valid history: the regression finds nothing to work on, which leaves the
    // fall-back as the outcome to be checked.
    ASSERT_EQ(VlHistoryCreate(&h, sizeof(NavHistorySlot), NAV_HISTORY_DEPTH), 0);
    t->navHistory = h;
    t->rows.count = 6;
    VlUserPosTraject vel{}, saved{};
    saved.e[VL_TRAJECT_VEL_NORTH] = 1.0;
    saved.e[VL_TRAJECT_ACC_NORTH] = 0.5;
    // The negative result comes from the regression. The fall-back has been applied by then:
    // velocity copied from the saved trajectory, acceleration zeroed, and the accuracy and quality
    // fields overwritten.
    ASSERT_LT(HandleBadVelocitySituationREG(t.get(), &vel, &saved, -1), 0);  // no history to regress
    EXPECT_EQ(t->badVelocityCounter, 4);
    EXPECT_EQ(vel.e[VL_TRAJECT_VEL_NORTH], 1.0);
    EXPECT_EQ(vel.e[VL_TRAJECT_ACC_NORTH], 0.0);
    EXPECT_EQ(t->fixAccuracy, 1000.0f);
    EXPECT_EQ(t->velQuality, 1.5);
    EXPECT_EQ(t->velStatusWord, 1);
    // Counter rules: status 0 adds one; a positive status shrinks a counter of 3 or less.
    t->badVelocityCounter = 2;
    HandleBadVelocitySituationREG(t.get(), &vel, &saved, 0);
    EXPECT_EQ(t->badVelocityCounter, 3);
    HandleBadVelocitySituationREG(t.get(), &vel, &saved, 1);
    EXPECT_EQ(t->badVelocityCounter, 2);
    // Above 3 even a positive status adds one here, as the regression still fails: 5 becomes 6,
    // where 3 shrank to 2.
    t->badVelocityCounter = 5;
    HandleBadVelocitySituationREG(t.get(), &vel, &saved, 1);
    EXPECT_EQ(t->badVelocityCounter, 6);
    VlHistoryDestroy(&h);
}

TEST(BadVelocity, RegressionStatisticsAtOneMetrePerSecond)
{
    std::vector<uint8_t> pad;
    auto t = Context(&pad);
    // 10 data rows, the newest 4 from row 6; residuals 0.5 except two above 1.1.
    const double res[10] = {0.5, 0.5, 2.0, 0.5, 0.5, 0.5, 1.5, 0.5, 0.5, 0.5};
    std::copy(res, res + 10, t->dopplerResiduals);
    // Rows 6 to 9 form the newest epoch. Of all ten residuals 2.0 and 1.5 are high, giving 2/10;
    // of the newest four only 1.5 is, giving 1/4.
    t->regressionBoundaries[1] = 6;
    t->regressionBoundaries[2] = 10;
    const double v[3] = {1.0, 0.0, 0.7};
    VlRegressionStats s{};
    s.sigmaOk = 1;
    ASSERT_EQ(HandleVelocitySituationUtilREG(t.get(), 1.05, v, &s), 0);
    EXPECT_EQ(s.sigmaOk, 0);  // limit 1.0
    EXPECT_DOUBLE_EQ(s.firstShare, 0.2);
    EXPECT_DOUBLE_EQ(s.secondShare, 0.25);
    EXPECT_DOUBLE_EQ(s.horizontalSpeed, 2.5);
    EXPECT_DOUBLE_EQ(s.verticalRatio, 0.2);  // 0.7 / 3.5
    EXPECT_DOUBLE_EQ(s.secondShareLimit, 0.4);
    EXPECT_DOUBLE_EQ(s.trimmedMean, 0.5);
    // The flag is in/out: a sigma over the limit clears it and a passing one leaves it alone, so
    // it must be set to 1 again before the call.
    s.sigmaOk = 1;
    HandleVelocitySituationUtilREG(t.get(), 0.95, v, &s);
    EXPECT_EQ(s.sigmaOk, 1);
    // A clean fit of good geometry: deviation = DOP 0.8 x the mean residual
    // 0.75 = 0.6. Its trimmed mean (0.5) must pass the mean limit, or no
    // regression could ever end a bad-velocity run.
    s = VlRegressionStats{};
    s.sigmaOk = 1;
    HandleVelocitySituationUtilREG(t.get(), 0.8 * 0.75, v, &s);
    EXPECT_LT(s.trimmedMean, s.meanLimit);
    // Residuals far above what the deviation stands for still fail it.
    const double wide[10] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
    std::copy(wide, wide + 10, t->dopplerResiduals);
    HandleVelocitySituationUtilREG(t.get(), 0.2, v, &s);
    EXPECT_GT(s.trimmedMean, s.meanLimit);
}

TEST(BadVelocity, ClassificationTable)
{
    std::vector<uint8_t> pad;
    auto t = Context(&pad);
    struct Case {
        uint32_t flags;
        int32_t rows, rejected;
        double value;
        int16_t want;
    } cases[] = {{0, 3, 3, 100, 1},        {1u << 11, 6, 1, 10, 1},  {1u << 11, 5, 1, 10, 0},
                 {1u << 11, 10, 4, 10, 0}, {1u << 11, 10, 3, 10, 1}, {1u << 11, 8, 0, 71, 0}};
    for (const auto& c : cases) {
        t->navModeFlags = c.flags;
        // Starts at a value that no case expects, so a class left unwritten fails the comparison.
        int16_t cls = -1;
        ASSERT_EQ(VelocitySolutionClassify(c.rows, c.rejected, t.get(), c.value, &cls), 0);
        EXPECT_EQ(cls, c.want) << c.rows << " " << c.rejected;
    }
}

TEST(BadVelocity, FirstFixResidualCounts)
{
    std::vector<uint8_t> pad;
    auto t = Context(&pad);
    t->rows.count = 5;
    const double r[5] = {0.9, 0.2, 1.5, 0.4, 0.6};
    std::copy(r, r + 5, t->velResiduals);
    VlUserPosTraject v{};
    v.e[VL_TRAJECT_VEL_NORTH] = 3.0;
    v.e[VL_TRAJECT_VEL_UP] = 2.0;
    double ratio = 0;
    // The fast flag starts at 1 to show that it is cleared for a slow solution. Of the five
    // residuals, 0.2 and 0.4 count as low, and all but 1.5 count as high.
    int16_t low = 0, high = 0, fast = 1;
    ASSERT_EQ(HandleVelocitySituationUtil(t.get(), &ratio, &low, &high, &v, &fast), 0);
    EXPECT_EQ(low, 2);
    EXPECT_EQ(high, 4);
    EXPECT_DOUBLE_EQ(ratio, 0.5);
    EXPECT_EQ(fast, 0);
}
