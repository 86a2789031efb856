// The first fix on the simulated sky: a measurement history of a standing
// receiver observed by the simulator, solved epoch by epoch by the engine's
// own navigation (started near the first position, as the fine sync leaves
// it) and combined; the fix is checked against the simulator's truth.
#if defined(SKYTRACE_HAVE_VLBDRV)
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/position_sync.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/navigation/sim_tests/first_fix_places.h"
#include "engine/navigation/sim_tests/nav_sky.h"
#include "engine/runtime/history.h"

namespace {

class PositionSyncSkyTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        VlAutonomousReset();
        VlPositionSyncReset();
        savedHistory_ = data_->measureHistory;
        savedEngine_ = data_->navFix.navEngine;
        ASSERT_EQ(VlHistoryCreate(&history_, sizeof(RawResults), 16), 0);
        data_->measureHistory = history_;
        sky_ = ffplaces::OpenAt({40.015, -105.27, 2300, 345600.0, 1e-4, 0.5});
        ASSERT_NE(sky_, nullptr);
    }
    void TearDown() override
    {
        data_->measureHistory = savedHistory_;
        data_->navFix.navEngine = savedEngine_;
        VlHistoryDestroy(&history_);
        VlPositionSyncReset();
        VlAutonomousReset();
        VlModeTest::TearDown();
    }

    VlHistory* history_ = nullptr;
    VlHistory* savedHistory_ = nullptr;
    VlNavEngineFields* savedEngine_ = nullptr;
    std::unique_ptr<navsky::Sky> sky_;
    navsky::Runner runner_;
};

TEST_F(PositionSyncSkyTest, HistoryOfTheSkyGivesTheFirstFixNearTheTruth)
{
    const navsky::Truth truth = sky_->TruthAt(60.0);
    // The navigation starts 2 km off, where a first position would put it.
    const double origin[3] = {truth.ecef[0] + 1200.0, truth.ecef[1] - 1000.0, truth.ecef[2] + 1100.0};
    ASSERT_EQ(runner_.Start(sky_->Prediction(), origin, 0.0), 0);
    data_->navFix.navEngine = runner_.Engine();
    std::mt19937_64 rng(17);
    uint32_t decoded = 0;
    for (int k = 0; k < 6; ++k) {
        const double t = 50.0 + 2.0 * k;
        RawResults set{};
        sky_->Measure(t, sky_->Observe(t), navsky::NoiseModel{2.0, 0.1}, &rng, &set);
        for (uint32_t i = 0; i < set.count; ++i) decoded |= 1u << (set.measurements[i].prn - 1);
        ASSERT_EQ(VlHistoryPush(history_, &set, sizeof set), 0);
    }
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.ephemerisDecodedMask = decoded;
    a.satsWithEphemerisCount = 6;
    a.firstFixTimeRef = VlHardwareTimeRef{.ticks = 3, .week = 2300, .seconds = 345660, .nanoseconds = 0};
    VlPositionSyncOf(data_)->bestSetEphemerisCount = 6;
    data_->altitudeAidingWord = FM_ALT_AIDING_NONE;
    EXPECT_EQ(CalculateFirstPosition(nullptr, data_, 0), 0);
    EXPECT_GE(VlPositionSyncOf(data_)->acceptedEpochs, 3u);
    ASSERT_EQ(a.positionSourceState, 2);
    EXPECT_EQ(data_->aidingInfo.refLocationErrorM, 500u);
    const double d[3] = {data_->currentFix.ecefX - truth.ecef[0], data_->currentFix.ecefY - truth.ecef[1],
                         data_->currentFix.ecefZ - truth.ecef[2]};
    EXPECT_LT(navsky::Norm(d), 100.0);
}

}  // namespace
#endif  // SKYTRACE_HAVE_VLBDRV
