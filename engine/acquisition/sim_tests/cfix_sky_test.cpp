// The coherent fix on 512-ms captures of the simulated sky, with the HOW
// bits of the scenario's LNAV.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "engine/acquisition/cfix.h"
#include "engine/acquisition/sim_tests/cfix_sky.h"
#include "engine/acquisition/thresholds.h"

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
    p.cfix.minSnr = VLAGPS_DEFAULT_CFIX_MIN_SNR;
    p.cfix.reliableLevel = VLAGPS_DEFAULT_CFIX_RELIABLE_LEVEL;
    p.cfix.smearAboveNoise = VLAGPS_DEFAULT_CFIX_SMEARING_ABOVE_NOISE;
    p.cfix.smearBelowPeak = VLAGPS_DEFAULT_CFIX_SMEARING_BELOW_PEAK;
    return p;
}

struct SearchRun {
    int32_t status;
    RawResults results;
    int16_t reliable, detected;
    int16_t fullCount, halfCount;
    int sleeps;
};

SearchRun Search(const cfixtest::CFixSky& sky, const CFixRequest& req, int ms)
{
    auto ctx = std::make_unique<CFixContext>();
    SearchRun r{};
    NcfixProfile profile = Profile();
    int16_t codes[VL_RAW_RESULTS_MAX] = {};
    gSleeps = 0;
    VlCFixSleepHookSet(CountSleep);
    CFixInit(ctx.get(), 0);
    CFixInitSnap(ctx.get(), 0, &req, &r.results);
    r.status = CFix(0, ctx.get(), 0, reinterpret_cast<const uint16_t*>(sky.bytes.data()), &req, ms, &r.results,
                    &profile, codes, 0, nullptr);
    VlCFixSleepHookSet(nullptr);
    r.reliable = ctx->reliable;
    r.detected = ctx->detected;
    r.fullCount = ctx->fullCount;
    r.halfCount = ctx->halfCount;
    r.sleeps = gSleeps;
    return r;
}

// Code within 0.15 chip: at 30 dB-Hz the peak's SNR is about 22 dB, which
// leaves some 0.06 chip of noise per satellite, and the interpolation adds
// a few hundredths (see the closing note).
TEST(CFixSky, EightSatellitesAt30dBHzStopAtSixReliable)
{
    for (uint64_t seed : {11u, 12u, 13u}) {
        cfixtest::CFixSky sky;
        ASSERT_TRUE(cfixtest::MakeCFixSky(sky, 8, 30.0, 0.3, seed, 2));
        CFixRequest req;
        cfixtest::FillRequest(req, sky, 512, 2);
        ASSERT_EQ(req.aiding.count, 8);
        const SearchRun r = Search(sky, req, 512);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.reliable, 6) << seed;
        EXPECT_GE(r.results.count, 6);
        EXPECT_EQ(r.results.valid, 1);
        EXPECT_EQ(r.results.integrationMs, 512);
        EXPECT_NEAR(r.results.clockDrift, 0.3, 0.02);
        int lastPrn = 0;
        for (uint16_t i = 0; i < r.results.count; ++i) {
            const SVDataCoarse& m = r.results.measurements[i];
            const sim::SimSatTruth* t = cfixtest::Truth(sky, m.prn);
            ASSERT_NE(t, nullptr);
            EXPECT_GT(m.prn, lastPrn);  // ascending PRN order
            lastPrn = m.prn;
            EXPECT_LT(cfixtest::ChipDistance(m.codePhase, t->codePhase), 0.15) << int(m.prn) << " seed " << seed;
            EXPECT_LT(std::fabs(m.doppler - t->doppler), 1.0) << int(m.prn) << " seed " << seed;
            EXPECT_EQ(m.status, m.snr > VLAGPS_DEFAULT_CFIX_RELIABLE_LEVEL ? VL_MEASURE_FOUND : VL_MEASURE_WEAK);
        }
        // One yield before each satellite and one per group of four rows;
        // six to eight satellites searched before six were reliable.
        EXPECT_EQ(r.sleeps % (1 + 1024 / 4), 0);
        EXPECT_GE(r.sleeps / (1 + 1024 / 4), 6);
        EXPECT_LE(r.sleeps / (1 + 1024 / 4), 8);
    }
}

// With wrong bits the peak at the satellite's Doppler is gone: what is left
// is a side lobe of the mismatch pattern, several dB weaker and Hz away.
TEST(CFixSky, WrongBitsLoseTheDetection)
{
    cfixtest::CFixSky sky;
    ASSERT_TRUE(cfixtest::MakeCFixSky(sky, 8, 30.0, 0.3, 11, 2));
    CFixRequest req;
    cfixtest::FillRequest(req, sky, 512, 2);
    const SearchRun right = Search(sky, req, 512);
    // A fixed scramble of the bits (a regular pattern would only move the
    // energy to another Doppler bin).
    constexpr uint32_t kScramble = 0x2C9F35u;
    for (int i = 0; i < VL_CFIX_EXPECTED_BITS; ++i)
        if ((kScramble >> i) & 1u) req.expectedBits[i] = req.expectedBits[i] == 1 ? 255 : 1;
    const SearchRun wrong = Search(sky, req, 512);
    ASSERT_EQ(wrong.status, 0);
    int kept = 0;
    for (uint16_t i = 0; i < wrong.results.count; ++i) {
        const SVDataCoarse& m = wrong.results.measurements[i];
        const sim::SimSatTruth* t = cfixtest::Truth(sky, m.prn);
        ASSERT_NE(t, nullptr);
        if (std::fabs(m.doppler - t->doppler) < 2.0) ++kept;
        for (uint16_t j = 0; j < right.results.count; ++j)
            if (right.results.measurements[j].prn == m.prn) {
                EXPECT_LT(m.snr, right.results.measurements[j].snr - 4.0f) << int(m.prn);
            }
    }
    EXPECT_LE(kept, 1);
}

TEST(CFixSky, OneBitCapturesAreSearchedInGroupsOfEight)
{
    cfixtest::CFixSky sky;
    ASSERT_TRUE(cfixtest::MakeCFixSky(sky, 8, 33.0, -0.2, 21, 1));
    CFixRequest req;
    cfixtest::FillRequest(req, sky, 512, 1);
    const SearchRun r = Search(sky, req, 512);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.reliable, 6);
    EXPECT_NEAR(r.results.clockDrift, -0.2, 0.02);
    EXPECT_EQ(r.sleeps % (1 + 1024 / 8), 0);
}

// Half the bins once two satellites are reliable, or at once when the
// aiding asks for it (bit 1 of the entry's flags).
TEST(CFixSky, NarrowedSearchWidth)
{
    cfixtest::CFixSky sky;
    ASSERT_TRUE(cfixtest::MakeCFixSky(sky, 8, 32.0, 0.3, 41, 2));
    CFixRequest req;
    cfixtest::FillRequest(req, sky, 512, 2);
    SearchRun r = Search(sky, req, 512);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.reliable, 6);
    EXPECT_GE(r.fullCount, 2);
    EXPECT_EQ(r.fullCount + r.halfCount, r.sleeps / (1 + 1024 / 4));
    // Half a kilohertz wide: the drift must now be known to centre the window.
    for (uint16_t i = 0; i < req.aiding.count; ++i) req.aiding.entries[i].source |= 2u;
    req.clockDrift = 0.3f;
    r = Search(sky, req, 512);
    EXPECT_EQ(r.fullCount, 0);
    EXPECT_EQ(r.reliable, 6);
}

// Two searches at once on their own contexts give what one gives alone:
// no state outside the context.
TEST(CFixSky, TwoSearchesAtOnceAgreeWithOneAlone)
{
    cfixtest::CFixSky sky;
    ASSERT_TRUE(cfixtest::MakeCFixSky(sky, 6, 32.0, 0.1, 31, 2));
    CFixRequest req;
    cfixtest::FillRequest(req, sky, 512, 2);
    const SearchRun alone = Search(sky, req, 512);
    auto a = std::make_unique<CFixContext>(), b = std::make_unique<CFixContext>();
    RawResults ra{}, rb{};
    const NcfixProfile profile = Profile();
    auto run = [&](CFixContext* ctx, RawResults* res) {
        int16_t codes[VL_RAW_RESULTS_MAX];
        CFixInitSnap(ctx, 0, &req, res);
        CFix(0, ctx, 0, reinterpret_cast<const uint16_t*>(sky.bytes.data()), &req, 512, res, &profile, codes, 0,
             nullptr);
    };
    VlCFixSleepHookSet(CountSleep);
    std::thread ta(run, a.get(), &ra), tb(run, b.get(), &rb);
    ta.join();
    tb.join();
    VlCFixSleepHookSet(nullptr);
    for (const RawResults* r : {&ra, &rb}) {
        ASSERT_EQ(r->count, alone.results.count);
        for (uint16_t i = 0; i < r->count; ++i) {
            EXPECT_EQ(r->measurements[i].prn, alone.results.measurements[i].prn);
            EXPECT_EQ(r->measurements[i].codePhase, alone.results.measurements[i].codePhase);
            EXPECT_EQ(r->measurements[i].doppler, alone.results.measurements[i].doppler);
            EXPECT_EQ(r->measurements[i].snr, alone.results.measurements[i].snr);
        }
    }
}

}  // namespace
