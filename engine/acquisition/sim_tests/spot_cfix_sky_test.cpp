// The spot coherent fix on 512-ms captures of the simulated sky.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/acquisition/sim_tests/cfix_sky.h"
#include "engine/acquisition/spot_cfix.h"

namespace {

int32_t NoSleep(uint32_t)
{
    return 0;
}

NcfixProfile Profile()
{
    NcfixProfile p{};
    p.cfix = NcfixCfixThresholds{VLAGPS_DEFAULT_CFIX_MIN_SNR, VLAGPS_DEFAULT_CFIX_RELIABLE_LEVEL,
                                 VLAGPS_DEFAULT_CFIX_SMEARING_ABOVE_NOISE, VLAGPS_DEFAULT_CFIX_SMEARING_BELOW_PEAK};
    return p;
}

struct SpotRun {
    int32_t status;
    RawResults results;
    int16_t strong;
};

// Every satellite last measured ageS seconds before the capture; a pad of
// exactly the published size; the caller knows the receiver drift.
SpotRun Spot(const cfixtest::CFixSky& sky, const CFixRequest& req, uint32_t ageS)
{
    std::vector<uint8_t> storage(kSpotCfixMemSize + 8);
    SpotSatAge ages[33] = {};
    for (int p = 1; p <= 33; ++p) ages[p - 1] = SpotSatAge{2400, cfixtest::kTow - ageS};
    SpotRun r{};
    NcfixProfile profile = Profile();
    int16_t codes[VL_RAW_RESULTS_MAX];
    VlCFixSleepHookSet(NoSleep);
    r.status =
        SpotCFixMngr(0, storage.data() + 8, kSpotCfixMemSize, reinterpret_cast<const uint16_t*>(sky.bytes.data()), &req,
                     512, ages, 2400, cfixtest::kTow, 680000000, &r.results, &profile, codes,
                     static_cast<float>(sky.world.sc.clockDriftPpm), 0, &r.strong, nullptr, 0);
    VlCFixSleepHookSet(nullptr);
    return r;
}

void ExpectFound(const cfixtest::CFixSky& sky, const SpotRun& r, double drift)
{
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.strong, 6);
    EXPECT_NEAR(r.results.clockDrift, drift, 0.02);
    for (uint16_t i = 0; i < r.results.count; ++i) {
        const SVDataCoarse& m = r.results.measurements[i];
        const sim::SimSatTruth* t = cfixtest::Truth(sky, m.prn);
        ASSERT_NE(t, nullptr);
        EXPECT_LT(cfixtest::ChipDistance(m.codePhase, t->codePhase), 0.15) << int(m.prn);
        EXPECT_LT(std::fabs(m.doppler - t->doppler), 1.0) << int(m.prn);
    }
}

TEST(SpotCFixSky, FreshKnowledgeIsSearchedInsideItsScope)
{
    cfixtest::CFixSky sky;
    ASSERT_TRUE(cfixtest::MakeCFixSky(sky, 8, 30.0, 0.3, 11, 2));
    CFixRequest req;
    cfixtest::FillRequest(req, sky, 512, 2);
    for (uint32_t age : {5u, 20u, 100u}) {  // 128, 256 and 512 Doppler rows, 64 code samples
        const SpotRun r = Spot(sky, req, age);
        ExpectFound(sky, r, 0.3);
    }
}

// A prediction whose code lies outside the 64-sample scope is not found there.
TEST(SpotCFixSky, ScopeLimitsTheCodeSearch)
{
    cfixtest::CFixSky sky;
    ASSERT_TRUE(cfixtest::MakeCFixSky(sky, 8, 30.0, 0.3, 11, 2));
    CFixRequest req;
    cfixtest::FillRequest(req, sky, 512, 2);
    for (uint16_t i = 0; i < req.aiding.count; ++i) req.aiding.entries[i].pseudoRange += 200 * 293.05f;  // 200 chips
    const SpotRun r = Spot(sky, req, 5);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.strong, 0);
}

// Old knowledge opens the code scope: the whole coherent fix runs.
TEST(SpotCFixSky, OldKnowledgeRunsTheFullSearch)
{
    cfixtest::CFixSky sky;
    ASSERT_TRUE(cfixtest::MakeCFixSky(sky, 8, 30.0, 0.3, 12, 2));
    CFixRequest req;
    cfixtest::FillRequest(req, sky, 512, 2);
    for (uint16_t i = 0; i < req.aiding.count; ++i) req.aiding.entries[i].pseudoRange += 200 * 293.05f;
    const SpotRun r = Spot(sky, req, 600);
    ExpectFound(sky, r, 0.3);
}

}  // namespace
