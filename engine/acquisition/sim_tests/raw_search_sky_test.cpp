// The raw searches on captures of the simulated sky, checked against the
// simulator's own truth: code phase, carrier frequency, and what is found.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

#include "engine/acquisition/raw_search.h"
#include "engine/acquisition/raw_search_aided.h"
#include "engine/acquisition/raw_search_auto.h"
#include "engine/acquisition/sim_tests/raw_sky.h"
#include "engine/runtime/event.h"

namespace {

using rawtest::RawSky;

std::atomic<int> gSleeps{0};
int32_t CountSleep(uint32_t)
{
    gSleeps.fetch_add(1);
    return 0;
}

class RawSearchSky : public ::testing::Test {
protected:
    void SetUp() override { VlRawSearchSleepHookSet(CountSleep); }
    void TearDown() override { VlRawSearchSleepHookSet(nullptr); }
};

const std::vector<int> kSixPrns = {3, 7, 12, 19, 24, 30};

struct AidedRun {
    int32_t status = 0;
    uint16_t count = 0;
    SVDataCoarse list[kNcfixMaxSats] = {};
};

AidedRun RunAided(const RawSky& sky, const std::vector<int>& prns, int ms, int bits, int width, float dopplerError,
                  uint8_t neverEarly)
{
    NcfixRequest req;
    rawtest::FillRequest(req, sky, ms, bits, 0.0f);
    req.dopplerWidthHz = width;
    for (int p : prns) {
        const auto* t = rawtest::Truth(sky, p);
        AgpsAidingEntry& e = req.aiding.entries[req.aiding.count++];
        e.prn = static_cast<uint8_t>(p);
        e.doppler = t != nullptr ? static_cast<float>(t->doppler) + dopplerError : 0.0f;
    }
    AidedRun run;
    float offset = 0.25f;
    run.status = rawtest::AidedSearch(req, 0, neverEarly, &offset, &run.count, run.list);
    EXPECT_EQ(offset, 0.25f) << "the frequency-offset word is put back";
    return run;
}

TEST_F(RawSearchSky, AidedFindsSixSatellitesIn128Ms)
{
    for (int bits : {2, 1}) {
        RawSky sky;
        ASSERT_TRUE(rawtest::MakeSky(sky, rawtest::SkyText(kSixPrns, 40.0, 0.0, 5, true), 128, bits, 5));
        const AidedRun run = RunAided(sky, kSixPrns, 128, bits, 0, 0.0f, 1);
        ASSERT_EQ(run.status, 0);
        EXPECT_EQ(run.count, 6) << bits << "-bit";
        for (int i = 0; i < run.count; ++i) {
            const auto& m = run.list[i];
            const auto* t = rawtest::Truth(sky, m.prn);
            ASSERT_NE(t, nullptr);
            std::printf("bits %d prn %d cp %.3f truth %.3f dop %.1f truth %.1f snr %.1f st %d\n", bits, m.prn,
                        m.codePhase, t->codePhase, m.doppler, t->doppler, m.snr, m.status);
            // A quarter chip: the interpolated peak of a 1024-sample grid.
            EXPECT_LT(rawtest::ChipDistance(m.codePhase, t->codePhase), 0.25) << "PRN " << int(m.prn);
            // 15 Hz: a quarter of a 62.5-Hz bin after interpolation.
            EXPECT_LT(std::fabs(m.doppler - t->doppler), 15.0) << "PRN " << int(m.prn);
            if (i > 0) {
                EXPECT_GE(run.list[i - 1].snr, m.snr) << "sorted strongest first";
            }
        }
    }
}

TEST_F(RawSearchSky, SidePassFindsSatelliteThousandHertzOffItsPrediction)
{
    for (int bits : {2, 1}) {
        RawSky sky;
        ASSERT_TRUE(rawtest::MakeSky(sky, rawtest::SkyText({7}, 42.0, 0.0, 9, true), 128, bits, 9));
        // Predicted 1000 Hz too low: only the +1000 Hz pass covers the signal.
        const AidedRun run = RunAided(sky, {7}, 128, bits, 3000, -1000.0f, 0);
        ASSERT_EQ(run.status, 0);
        ASSERT_EQ(run.count, 1) << bits << "-bit";
        const auto* t = rawtest::Truth(sky, 7);
        EXPECT_LT(rawtest::ChipDistance(run.list[0].codePhase, t->codePhase), 0.25);
        EXPECT_LT(std::fabs(run.list[0].doppler - t->doppler), 15.0);
    }
}

TEST_F(RawSearchSky, NoiseOnlyCapturesGiveNoDetection)
{
    // Each seed is an independent capture; the threshold's false-alarm rate
    // per satellite must keep 200 captures x 6 satellites clean.
    int detections = 0;
    for (uint64_t seed = 1; seed <= 200; ++seed) {
        RawSky sky;
        ASSERT_TRUE(rawtest::MakeSky(sky, rawtest::SkyText(kSixPrns, 40.0, 0.0, seed, false), 128,
                                     seed % 2 == 0 ? 2 : 1, seed));
        for (auto& t : sky.truth) t.doppler = 0.0;
        const AidedRun run = RunAided(sky, kSixPrns, 128, seed % 2 == 0 ? 2 : 1, 0, 0.0f, 1);
        ASSERT_EQ(run.status, 0);
        detections += run.count;
    }
    EXPECT_EQ(detections, 0);
}

struct AutoRun {
    int32_t status = 0;
    uint16_t count = 0;
    SVDataCoarse list[kNcfixAutoMaxResults] = {};
};

AutoRun RunAuto(const RawSky& sky, int ms, int bits, float driftPpm, uint8_t wanted, int8_t windows,
                const volatile uint8_t* abortByte, const std::vector<int>& ownAiding = {})
{
    NcfixRequest req;
    rawtest::FillRequest(req, sky, ms, bits, driftPpm);
    for (int p : ownAiding) {
        AgpsAidingEntry& e = req.aiding.entries[req.aiding.count++];
        e.prn = static_cast<uint8_t>(p);
        e.doppler = static_cast<float>(rawtest::Truth(sky, p)->doppler);
    }
    AutoRun run;
    run.status = rawtest::AutonomousSearch(req, wanted, windows, abortByte, &run.count, run.list);
    EXPECT_EQ(req.integrationMs, ms) << "request put back";
    EXPECT_EQ(req.aiding.count, ownAiding.size()) << "aiding list put back";
    return run;
}

TEST_F(RawSearchSky, AutonomousSweepFindsSatellitesAtElevenKilohertzWithDrift)
{
    constexpr double kDriftPpm = 0.8;
    for (double doppler : {11000.0, -11000.0}) {
        for (int bits : {2, 1}) {
            // The capture's carrier is the Doppler minus L1 x drift; the
            // mixer offset puts PRN 12 at the wanted Doppler.
            sim::SimScenario sc;
            std::string error;
            RawSky sky;
            ASSERT_TRUE(sim::SimScenarioParse(rawtest::SkyText({12}, 45.0, kDriftPpm, 3, true), "", sc, error));
            ASSERT_TRUE(sim::SimWorldMake(sc, sky.world, error));
            sim::SimRxTruth rx{};
            sky.truth = sim::SimTruthAt(sky.world, 1.0, &rx);
            const auto* t = rawtest::Truth(sky, 12);
            ASSERT_NE(t, nullptr);
            const double carrier = doppler - 1575.42 * kDriftPpm;
            sim::SimCaptureParams cp;
            cp.startRx = 1.0;
            cp.milliseconds = 128;
            cp.seed = 3;
            cp.carrierOffsetHz = t->doppler - carrier;
            ASSERT_TRUE(sim::SimRawCapture(sky.world, cp, bits, sky.bytes, nullptr));
            const int before = gSleeps.load();
            // Wanting every satellite sweeps all 25 windows; the weak
            // threshold-crossings of a whole-sky sweep come after the satellite.
            const AutoRun run = RunAuto(sky, 128, bits, static_cast<float>(kDriftPpm), 32, 0, nullptr);
            ASSERT_EQ(run.status, 0);
            ASSERT_GE(run.count, 1) << doppler << " Hz, " << bits << "-bit";
            for (int i = 0; i < run.count; ++i)
                std::printf("auto %d prn %d cp %.2f dop %.1f snr %.1f st %d (truth cp %.2f carrier %.1f)\n", bits,
                            run.list[i].prn, run.list[i].codePhase, run.list[i].doppler, run.list[i].snr,
                            run.list[i].status, t->codePhase, carrier);
            EXPECT_EQ(run.list[0].prn, 12);
            // The mixer offset moves the carrier but not the code, which keeps
            // the rate of the satellite's own Doppler (1540 carrier cycles per
            // chip), while the search follows the carrier's: over 128 ms the
            // peak smears by the difference, and lies within it.
            const double smear = std::fabs(carrier - t->doppler) / 1540.0 * 0.128;
            EXPECT_LT(rawtest::ChipDistance(run.list[0].codePhase, t->codePhase), 0.25 + smear / 2);
            EXPECT_LT(std::fabs(run.list[0].doppler - carrier), 15.0);
            EXPECT_GT(gSleeps.load(), before) << "the sweep yields between windows";
        }
    }
}

TEST_F(RawSearchSky, TwoBlockSweepOnNoiseReportsNoMoreThanThreeBlocks)
{
    // A whole-sky sweep of 32 PRNs over 25 windows on noise: two 16-ms blocks
    // must not report absent satellites more often than three do.
    int reports[2] = {0, 0};
    const int lengths[2] = {32, 48};
    for (int l = 0; l < 2; ++l) {
        for (uint64_t seed = 1; seed <= 20; ++seed) {
            RawSky sky;
            ASSERT_TRUE(rawtest::MakeSky(sky, rawtest::SkyText({7}, 0.0, 0.0, seed, false), lengths[l], 2, seed));
            const AutoRun run = RunAuto(sky, lengths[l], 2, 0.0f, 32, 0, nullptr);
            ASSERT_EQ(run.status, 0);
            reports[l] += run.count;
        }
    }
    EXPECT_LE(reports[0], reports[1]) << "32 ms against 48 ms over 20 captures";
    EXPECT_LE(reports[0], 2) << "of 640 absent-PRN searches";
}

// A sky of strong satellites: another PRN's search sees them as C/A
// cross-correlations on whole-kilohertz Doppler offsets, and each satellite's
// own search sees its 1-kHz shadows in the neighbouring Doppler windows.
const std::vector<int> kStrongSky = {2, 5, 7, 10, 13, 16, 19, 22, 25, 28};

bool Present(const RawSky& sky, int prn)
{
    return rawtest::Truth(sky, prn) != nullptr;
}

bool FoundNearTruth(const RawSky& sky, int prn, const SVDataCoarse* list, int count)
{
    const auto* t = rawtest::Truth(sky, prn);
    for (int i = 0; i < count; ++i)
        if (list[i].prn == prn && rawtest::ChipDistance(list[i].codePhase, t->codePhase) < 1.0 &&
            std::fabs(list[i].doppler - t->doppler) < 40.0)
            return true;
    return false;
}

TEST_F(RawSearchSky, StrongSkySweepConfirmsNoAbsentPrnAndKeepsEverySatellite)
{
    for (uint64_t seed = 900; seed < 905; ++seed) {
        SCOPED_TRACE(seed);
        RawSky sky;
        ASSERT_TRUE(rawtest::MakeSky(sky, rawtest::SkyText(kStrongSky, 45.0, 0.0, seed, true), 256, 2, seed,
                                     1.0 + 0.001 * static_cast<double>(seed % 1000)));
        const AutoRun run = RunAuto(sky, 256, 2, 0.0f, 32, 0, nullptr);
        ASSERT_EQ(run.status, 0);
        for (int i = 0; i < run.count; ++i) {
            if (Present(sky, run.list[i].prn)) continue;
            EXPECT_NE(run.list[i].status, VL_MEASURE_CONFIRMED)
                << "absent PRN " << int(run.list[i].prn) << " at " << run.list[i].doppler << " Hz, " << run.list[i].snr
                << " dB";
        }
        for (int p : kStrongSky) EXPECT_TRUE(FoundNearTruth(sky, p, run.list, run.count)) << "PRN " << p;
    }
}

TEST_F(RawSearchSky, AidedSearchBesideStrongSatellitesReportsNoAbsentPrn)
{
    // Five strong satellites and five absent PRNs in one list, the absent ones
    // aimed at a present satellite's Doppler, where the five's
    // cross-correlations lie. Noise alone lifts about one absent PRN in twenty
    // over the 1024-ms threshold, at most marginally: of 25 absent searches
    // none may come back found, and at most one marginal.
    const std::vector<int> present = {2, 5, 7, 10, 13};
    const std::vector<int> absent = {1, 3, 4, 6, 8};
    int marginal = 0;
    for (uint64_t seed = 900; seed < 905; ++seed) {
        SCOPED_TRACE(seed);
        RawSky sky;
        ASSERT_TRUE(rawtest::MakeSky(sky, rawtest::SkyText(present, 45.0, 0.0, seed, true), 1024, 2, seed,
                                     1.0 + 0.001 * static_cast<double>(seed % 1000)));
        std::vector<int> prns = present;
        prns.insert(prns.end(), absent.begin(), absent.end());
        const float aim = static_cast<float>(rawtest::Truth(sky, present[seed % 5])->doppler);
        NcfixRequest req;
        rawtest::FillRequest(req, sky, 1024, 2, 0.0f);
        req.dopplerWidthHz = 3000;
        for (int p : prns) {
            AgpsAidingEntry& e = req.aiding.entries[req.aiding.count++];
            e.prn = static_cast<uint8_t>(p);
            e.doppler = Present(sky, p) ? static_cast<float>(rawtest::Truth(sky, p)->doppler) : aim;
        }
        AidedRun run;
        float offset = 0.0f;
        ASSERT_EQ(rawtest::AidedSearch(req, 1, 1, &offset, &run.count, run.list), 0);
        for (int i = 0; i < run.count; ++i) {
            if (Present(sky, run.list[i].prn)) continue;
            EXPECT_EQ(run.list[i].status, VL_MEASURE_WEAK)
                << "absent PRN " << int(run.list[i].prn) << " at " << run.list[i].doppler << " Hz, " << run.list[i].snr
                << " dB";
            ++marginal;
        }
        for (int p : present) EXPECT_TRUE(FoundNearTruth(sky, p, run.list, run.count)) << "PRN " << p;
    }
    EXPECT_LE(marginal, 1);
}

TEST_F(RawSearchSky, AbortEndsTheSweepWithinOneWindow)
{
    RawSky sky;
    ASSERT_TRUE(rawtest::MakeSky(sky, rawtest::SkyText({5}, -50.0, 0.0, 4, false), 64, 2, 4));
    // Any non-zero value cancels, not only 1; the sleep hook sets it after
    // the first window's yield, so the next check ends the call.
    static volatile uint8_t abortByte = 0;
    static int yields = 0;
    abortByte = 0;
    yields = 0;
    VlRawSearchSleepHookSet([](uint32_t) -> int32_t {
        if (++yields == 2) abortByte = 7;
        return 0;
    });
    const AutoRun run = RunAuto(sky, 64, 2, 0.0f, 32, 0, &abortByte);
    EXPECT_EQ(run.status, VL_NCFIX_CANCELLED);
    // One window yields once before it and twice per group of seven (the
    // engine's and the one between groups): 32 PRNs make five groups.
    EXPECT_LE(yields, 1 + 2 * 5) << "ended at the next window's check";
}

TEST_F(RawSearchSky, AutonomousOverTheOnePassLimitReportsTheFailure)
{
    RawSky sky;
    ASSERT_TRUE(rawtest::MakeSky(sky, rawtest::SkyText({5}, 45.0, 0.0, 4, true), 272, 1, 4));
    const AutoRun run = RunAuto(sky, 272, 1, 0.0f, 4, 1, nullptr);
    EXPECT_LT(run.status, 0) << "a refused engine run is not a search that found nothing";
    EXPECT_EQ(run.count, 0);
}

struct WhileCapturing {
    int32_t status = 0;
    uint16_t count = 0;
    SVDataCoarse list[kNcfixMaxSats] = {};
    uint32_t progress = 0;
};

WhileCapturing RunWhileCapturing(const RawSky& sky, const std::vector<int>& prns, int ms, uint8_t controlMode,
                                 const volatile uint8_t* abortByte)
{
    NcfixRequest req;
    rawtest::FillRequest(req, sky, ms, 2, 0.0f);
    for (int p : prns) {
        AgpsAidingEntry& e = req.aiding.entries[req.aiding.count++];
        e.prn = static_cast<uint8_t>(p);
        e.doppler = static_cast<float>(rawtest::Truth(sky, p)->doppler);
    }
    NcfixProfile profile;
    VlDefaultsThresholds(&profile);
    const uint32_t size = NCFIX_MemSize(&profile);
    std::vector<uint8_t> pad(size);
    uint8_t* cursor = pad.data();
    WhileCapturing run;
    uint8_t found = 0;
    float offset = 0.0f;
    VlEventHandle event = nullptr;
    EXPECT_EQ(VlEventCreate(&event, "RawCapture"), 0);
    static volatile uint32_t captured = 0;
    captured = static_cast<uint32_t>(ms);  // the whole capture is in
    NcfixAidedParams params{.remaining = static_cast<int32_t>(size),
                            .profile = &profile,
                            .pCount = &run.count,
                            .list = run.list,
                            .pFound = &found,
                            .pOffset = &offset,
                            .controlMode = controlMode,
                            .abortByte = abortByte,
                            .resultLock = nullptr,
                            .captureEvent = event,
                            .capturedMs = &captured,
                            .minSatCount = static_cast<uint8_t>(prns.size()),
                            .copiedWord = 0,
                            .progressMs = &run.progress};
    run.status = NcfixManagerAided(nullptr, &req, sky.bytes.data(), &cursor, &params);
    VlEventDestroy(&event);
    return run;
}

TEST_F(RawSearchSky, SearchWhileCapturingStopsOnTheSatelliteCount)
{
    RawSky sky;
    ASSERT_TRUE(rawtest::MakeSky(sky, rawtest::SkyText(kSixPrns, 40.0, 0.0, 6, true), 256, 2, 6));
    static const uint8_t never = 0;
    const WhileCapturing run = RunWhileCapturing(sky, kSixPrns, 256, 1, &never);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.count, 6);
    // 40 dB-Hz satellites all pass at the first checkpoint (64 ms), which is
    // stamped into the entry at the stamp index (this mode does not advance it).
    int stamped = 0;
    for (int i = 0; i < run.count; ++i) stamped += run.list[i].integrationMs == 64 ? 1 : 0;
    EXPECT_EQ(stamped, 1);
    for (int i = 0; i < run.count; ++i) {
        const auto* t = rawtest::Truth(sky, run.list[i].prn);
        ASSERT_NE(t, nullptr);
        EXPECT_LT(rawtest::ChipDistance(run.list[i].codePhase, t->codePhase), 0.25);
        EXPECT_LT(std::fabs(run.list[i].doppler - t->doppler), 15.0);
    }
}

TEST_F(RawSearchSky, AbortEndsTheSearchWhileCapturingWithinOneBlock)
{
    RawSky sky;
    ASSERT_TRUE(rawtest::MakeSky(sky, rawtest::SkyText({3}, -50.0, 0.0, 6, false), 512, 2, 6));
    // The engine yields after every fourth block; the first yield raises the
    // abort byte, and the next block's check must end the search.
    static volatile uint8_t abortByte = 0;
    static int yields = 0;
    abortByte = 0;
    yields = 0;
    VlRawSearchSleepHookSet([](uint32_t) -> int32_t {
        ++yields;
        abortByte = 1;
        return 0;
    });
    const WhileCapturing run = RunWhileCapturing(sky, {3}, 512, 0, &abortByte);
    EXPECT_EQ(run.status, VL_NCFIX_CANCELLED);
    EXPECT_EQ(yields, 1) << "no block ran after the abort";
}

TEST_F(RawSearchSky, OwnAidingThatMeetsTheWantedCountReturnsOnlyWhatItCopies)
{
    RawSky sky;
    ASSERT_TRUE(rawtest::MakeSky(sky, rawtest::SkyText(kSixPrns, 42.0, 0.0, 8, true), 128, 2, 8));
    const int before = gSleeps.load();
    const AutoRun run = RunAuto(sky, 128, 2, 0.0f, 3, 0, nullptr, kSixPrns);
    ASSERT_EQ(run.status, 0);
    // Six found with their own aiding, three wanted: the count is the three
    // copied, each a real detection with status confirmed.
    ASSERT_EQ(run.count, 3);
    for (int i = 0; i < run.count; ++i) {
        const auto* t = rawtest::Truth(sky, run.list[i].prn);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(run.list[i].status, VL_MEASURE_CONFIRMED);
        EXPECT_LT(rawtest::ChipDistance(run.list[i].codePhase, t->codePhase), 0.25);
    }
    EXPECT_LE(gSleeps.load() - before, 2) << "no Doppler window was searched";
}

}  // namespace
