// The spot coherent fix on 512-ms captures of the simulated sky.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/acquisition/sim_tests/cfix_sky.h"
#include "engine/acquisition/spot_cfix.h"

namespace {

std::atomic<int> gSleeps{0};
int32_t CountSleep(uint32_t)
{
    ++gSleeps;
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
    int sleeps;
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
    gSleeps = 0;
    VlCFixSleepHookSet(CountSleep);
    r.status =
        SpotCFixMngr(0, storage.data() + 8, kSpotCfixMemSize, reinterpret_cast<const uint16_t*>(sky.bytes.data()), &req,
                     512, ages, 2400, cfixtest::kTow, 680000000, &r.results, &profile, codes,
                     static_cast<float>(sky.world.sc.clockDriftPpm), 0, &r.strong, nullptr, 0);
    VlCFixSleepHookSet(nullptr);
    r.sleeps = gSleeps;
    return r;
}

void ExpectFound(const cfixtest::CFixSky& sky, const SpotRun& r, double drift, double chips = 0.15, double hz = 1.0)
{
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.strong, 6);
    EXPECT_NEAR(r.results.clockDrift, drift, 0.02);
    EXPECT_GE(r.results.count, 6);
    for (uint16_t i = 0; i < r.results.count; ++i) {
        const SVDataCoarse& m = r.results.measurements[i];
        const sim::SimSatTruth* t = cfixtest::Truth(sky, m.prn);
        ASSERT_NE(t, nullptr);
        EXPECT_LT(cfixtest::ChipDistance(m.codePhase, t->codePhase), chips) << int(m.prn);
        EXPECT_LT(std::fabs(m.doppler - t->doppler), hz) << int(m.prn);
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
        // The narrow path: one yield per group of four rows of the capture
        // and one per satellite, where the full search yields for its rows
        // again with every satellite.
        EXPECT_GE(r.sleeps, 1024 / 4 + 6);
        EXPECT_LE(r.sleeps, 1024 / 4 + 8);
    }
}

// One-bit captures: rows unpacked in groups of eight, one yield per group.
TEST(SpotCFixSky, OneBitCaptures)
{
    cfixtest::CFixSky sky;
    ASSERT_TRUE(cfixtest::MakeCFixSky(sky, 8, 33.0, -0.2, 21, 1));
    CFixRequest req;
    cfixtest::FillRequest(req, sky, 512, 1);
    const SpotRun r = Spot(sky, req, 20);
    ExpectFound(sky, r, -0.2);
    EXPECT_GE(r.sleeps, 1024 / 8 + 6);
    EXPECT_LE(r.sleeps, 1024 / 8 + 8);
}

// Strong signals: the cut values of a 45-dB-Hz satellite would overflow the
// wipe-off's 16 bits at the full shift; the peaks must keep their SNR.
TEST(SpotCFixSky, StrongSatellitesKeepTheirPeaks)
{
    cfixtest::CFixSky sky;
    ASSERT_TRUE(cfixtest::MakeCFixSky(sky, 8, 45.0, 0.3, 13, 2));
    CFixRequest req;
    cfixtest::FillRequest(req, sky, 512, 2);
    const SpotRun r = Spot(sky, req, 20);
    ExpectFound(sky, r, 0.3, 0.1, 0.5);
    for (uint16_t i = 0; i < r.results.count; ++i) EXPECT_GT(r.results.measurements[i].snr, 30.0f);
}

// Wrong bits are wiped off the cut rows as well: at 26 dB-Hz the
// satellites are lost at their Doppler, as in the full search.
TEST(SpotCFixSky, WrongBitsLoseWeakSatellites)
{
    cfixtest::CFixSky sky;
    ASSERT_TRUE(cfixtest::MakeCFixSky(sky, 8, 26.0, 0.3, 11, 2));
    CFixRequest req;
    cfixtest::FillRequest(req, sky, 512, 2);
    const SpotRun right = Spot(sky, req, 20);
    ASSERT_EQ(right.status, 0);
    EXPECT_GE(right.results.count, 5);
    constexpr uint32_t kScramble = 0x2C9F35u;
    for (int i = 0; i < VL_CFIX_EXPECTED_BITS; ++i)
        if ((kScramble >> i) & 1u) req.expectedBits[i] = req.expectedBits[i] == 1 ? 255 : 1;
    const SpotRun wrong = Spot(sky, req, 20);
    ASSERT_EQ(wrong.status, 0);
    // What is left are side peaks of the mismatch some 6 to 15 Hz away,
    // about 6 dB down: at most a few just above the detection level, none
    // at the satellite's Doppler.
    EXPECT_LE(wrong.results.count, 3);
    EXPECT_LE(wrong.strong, 1);
    for (uint16_t i = 0; i < wrong.results.count; ++i) {
        const SVDataCoarse& m = wrong.results.measurements[i];
        const sim::SimSatTruth* t = cfixtest::Truth(sky, m.prn);
        ASSERT_NE(t, nullptr);
        EXPECT_GT(std::fabs(m.doppler - t->doppler), 2.0) << int(m.prn);
        EXPECT_LT(m.snr, 16.0f) << int(m.prn);
    }
}

// As in the full search: six satellites tried without one detected end the
// spot search; a detection among them, or a sky with satellites, and every
// entry is searched.
TEST(SpotCFixSky, AnEmptySkyStopsAfterSixSatellites)
{
    cfixtest::ForEachEarlyStopCase(
        [](const cfixtest::CFixSky& sky, const CFixRequest& req, const cfixtest::EarlyStopCase& c) {
            const SpotRun r = Spot(sky, req, 20);
            ASSERT_EQ(r.status, 0);
            // One yield per group of four rows, one per satellite searched.
            EXPECT_EQ(r.sleeps, 1024 / 4 + c.searched);
            EXPECT_EQ(r.results.count, c.found);
            EXPECT_EQ(cfixtest::Strangers(sky, r.results), 0);
        });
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
