// The coherent fix on 512-ms captures of the simulated sky, with the HOW
// bits of the scenario's LNAV.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "engine/acquisition/cfix.h"
#include "engine/acquisition/sim_tests/cfix_sky.h"
#include "engine/acquisition/thresholds.h"
#include "sim/ca_code.h"
#include "sim/signal.h"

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

// At 30 dB-Hz the three-point peak refinement has about 0.03 chip of noise
// alone (0.44 s coherent); the code moving up to 0.9 chip during the
// capture at 3 kHz and the interpolation's ripple add up to 0.04 chip. So
// the RMS over all satellites is held under 0.055 chip, their mean near 0,
// and none may be off by more than 0.13 (four of the noise's deviations).
TEST(CFixSky, EightSatellitesAt30dBHzStopAtSixReliable)
{
    double squares = 0, signedSum = 0;
    int measured = 0;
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
            const double err = cfixtest::ChipDistance(m.codePhase, t->codePhase);
            EXPECT_LT(err, 0.13) << int(m.prn) << " seed " << seed;
            squares += err * err;
            signedSum += std::remainder(m.codePhase - t->codePhase, 1023.0);
            ++measured;
            EXPECT_LT(std::fabs(m.doppler - t->doppler), 1.0) << int(m.prn) << " seed " << seed;
            EXPECT_EQ(m.status, m.snr > VLAGPS_DEFAULT_CFIX_RELIABLE_LEVEL ? VL_MEASURE_FOUND : VL_MEASURE_WEAK);
        }
        // One yield before each satellite and one per group of four rows;
        // six to eight satellites searched before six were reliable.
        EXPECT_EQ(r.sleeps % (1 + 1024 / 4), 0);
        EXPECT_GE(r.sleeps / (1 + 1024 / 4), 6);
        EXPECT_LE(r.sleeps / (1 + 1024 / 4), 8);
    }
    ASSERT_GE(measured, 18);
    EXPECT_LT(std::sqrt(squares / measured), 0.055);
    EXPECT_LT(std::fabs(signedSum / measured), 0.025);  // no common bias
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

// Wrong bits cost the coherent peak 6 to 7 dB and move it (the mismatch
// spreads the energy over some 25 Hz); the smear test looks along the code,
// not along the Doppler, so what is left still counts when it stays above
// MIN-SNR. At 26 dB-Hz the right bits give about 18 dB and the wrong ones
// fall under the 14-dB detection level: the satellites are lost.
TEST(CFixSky, WrongBitsLoseWeakSatellites)
{
    cfixtest::CFixSky sky;
    ASSERT_TRUE(cfixtest::MakeCFixSky(sky, 8, 26.0, 0.3, 11, 2));
    CFixRequest req;
    cfixtest::FillRequest(req, sky, 512, 2);
    auto onTruth = [&](const SearchRun& r) {
        int n = 0;
        for (uint16_t i = 0; i < r.results.count; ++i) {
            const SVDataCoarse& m = r.results.measurements[i];
            const sim::SimSatTruth* t = cfixtest::Truth(sky, m.prn);
            if (t != nullptr && std::fabs(m.doppler - t->doppler) < 2.0 &&
                cfixtest::ChipDistance(m.codePhase, t->codePhase) < 0.5)
                ++n;
        }
        return n;
    };
    const SearchRun right = Search(sky, req, 512);
    ASSERT_EQ(right.status, 0);
    EXPECT_GE(onTruth(right), 5);
    constexpr uint32_t kScramble = 0x2C9F35u;
    for (int i = 0; i < VL_CFIX_EXPECTED_BITS; ++i)
        if ((kScramble >> i) & 1u) req.expectedBits[i] = req.expectedBits[i] == 1 ? 255 : 1;
    const SearchRun wrong = Search(sky, req, 512);
    ASSERT_EQ(wrong.status, 0);
    EXPECT_EQ(onTruth(wrong), 0);
    EXPECT_LE(wrong.results.count, 1);
    EXPECT_EQ(wrong.reliable, 0);
}

// Six satellites tried without one detected: the rest of the list is not
// searched. One detected among the first six, or a sky with satellites,
// and every entry is searched.
TEST(CFixSky, AnEmptySkyStopsAfterSixSatellites)
{
    cfixtest::ForEachEarlyStopCase(
        [](const cfixtest::CFixSky& sky, const CFixRequest& req, const cfixtest::EarlyStopCase& c) {
            const SearchRun r = Search(sky, req, 512);
            ASSERT_EQ(r.status, 0);
            EXPECT_EQ(r.fullCount + r.halfCount, c.searched);
            EXPECT_EQ(r.sleeps, c.searched * (1 + 1024 / 4));
            EXPECT_EQ(r.results.count, c.found);
            EXPECT_EQ(cfixtest::Strangers(sky, r.results), 0);
        });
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

// One satellite synthesised here (point-sampled chips, the code drifting with
// the Doppler, the carrier, unit noise): the measured code phase against the
// phase written, over the sub-sample positions. The mean must be unbiased
// (the resampled code's grid and the range-rate term both move it) and no
// position may be off by much more than the peak interpolation's ripple.
TEST(CFixSky, CodePhaseUnbiasedOverTheSamplePosition)
{
    constexpr int kPrn = 7, kMs = 512, kN = 1024;
    std::array<int8_t, sim::kCaChips> chips{};
    ASSERT_TRUE(sim::SimCaCode(kPrn, chips));
    const double amp = std::sqrt(2.0 * std::pow(10.0, 4.0) / 1.024e6);  // 40 dB-Hz
    for (double dop : {0.0, 10.3, -3100.0, 1234.5}) {
        std::mt19937_64 rng(5);
        std::normal_distribution<double> gauss;
        double sum = 0, worst = 0;
        int n = 0;
        for (double f = 0; f < 0.99; f += 0.1) {
            const double phase0 = 300.0 + f;  // chips at the capture start
            std::vector<std::complex<float>> x(kMs * kN);
            for (int i = 0; i < kMs * kN; ++i) {
                const double t = i / 1.024e6;
                const double chip = std::fmod(t * 1.023e6 * (1 + dop / 1575.42e6) - phase0 + 1023.0 * 1000, 1023.0);
                const double v = amp * chips[static_cast<int>(chip)], ph = 2 * M_PI * dop * t;
                x[i] = {static_cast<float>(v * std::cos(ph) + gauss(rng)),
                        static_cast<float>(v * std::sin(ph) + gauss(rng))};
            }
            cfixtest::CFixSky sky;
            sky.bytes.resize(kMs * kN / 2);
            sim::SimPack2Bit(x.data(), kMs * kN, 1.0f, sky.bytes.data());
            CFixRequest req{};
            req.coherentMs = kMs;
            req.sampleBits = 2;
            memset(req.expectedBits, 1, sizeof req.expectedBits);
            req.aiding.count = 1;
            req.aiding.entries[0] = AgpsAidingEntry{};
            req.aiding.entries[0].prn = kPrn;
            req.aiding.entries[0].doppler = static_cast<float>(dop);
            req.aiding.entries[0].pseudoRange = 0.07f * 299792458.0f;
            const SearchRun r = Search(sky, req, kMs);
            ASSERT_EQ(r.results.count, 1) << dop << " " << f;
            const double err = std::remainder(r.results.measurements[0].codePhase - phase0, 1023.0);
            EXPECT_NEAR(r.results.measurements[0].doppler, dop, 0.6) << dop << " " << f;
            sum += err;
            worst = std::max(worst, std::fabs(err));
            ++n;
        }
        EXPECT_LT(std::fabs(sum / n), 0.015) << dop;
        EXPECT_LT(worst, 0.05) << dop;
    }
}

}  // namespace
