#include "engine/modes/signal_test/signal_test_mode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "engine/core/engine_messages.h"
#include "engine/modes/selection/mode_test_rig.h"

namespace {

struct Sent {
    uint16_t count;
    uint8_t prn;
    float level;
};

struct Script {
    std::vector<Sent> sent;
    std::vector<std::string> states;
    // Per find: the satellites (PRN, SNR) the detection puts in the set.
    std::deque<std::vector<std::pair<uint8_t, float>>> finds;
    // Per tracking block: the PRN/SNR found (empty: none); exhausted: cancel.
    std::deque<std::vector<std::pair<uint8_t, float>>> blocks;
    std::vector<FmSnapRequest> findRequests;
    std::vector<FmSnapRequest> trackRequests;
    std::vector<uint32_t> blockIndexes;
    std::vector<uint32_t> flagsDuringBlocks;
};
Script* gScript = nullptr;

void Fill(VlAgpsData* p, RawResults* pSet, const std::vector<std::pair<uint8_t, float>>& sats)
{
    (void)p;
    pSet->count = 0;
    for (const auto& [prn, snr] : sats) {
        SVDataCoarse& m = pSet->measurements[pSet->count++];
        m = SVDataCoarse{};
        m.prn = prn;
        m.snr = snr;
    }
    pSet->valid = pSet->count > 0 ? 1 : 0;
}

int32_t ScriptedFind(void*, void* context, int32_t)
{
    VlAgpsData* p = static_cast<VlAgpsData*>(context);
    gScript->states.push_back("DetectAutonomousSatellitesSM");
    gScript->findRequests.push_back(p->snapRequest);
    if (gScript->finds.empty()) {
        p->modeCancel = 1;
        return -22;
    }
    Fill(p, &p->currentResults, gScript->finds.front());
    gScript->finds.pop_front();
    return 0;
}
constexpr VlStateMachineState kFindStates[] = {{.kind = VL_STATE_KIND_HANDLER,
                                                .action = {.handler = ScriptedFind},
                                                .numConditions = 0,
                                                .pConditions = nullptr,
                                                .numActions = 0,
                                                .pActions = nullptr,
                                                .userData = nullptr,
                                                .name = "ScriptedFind"}};
constexpr VlStateMachine kScriptedFind = {.name = "ScriptedFind", .pStates = kFindStates, .numStates = 1};

const VlModeSeams* TestSeams()
{
    static const VlModeSeams seams = [] {
        VlModeSeams s = *vl_mode_test::Seams();
        s.detectAutonomousSatellites = &kScriptedFind;
        s.semiReset = [](VlAgpsData*) -> int32_t { return 0; };
        s.hardwareReset = [](VlAgpsData*) -> int32_t {
            gScript->states.push_back("FmHardwareReset");
            return 0;
        };
        s.sendSatInfo = [](VlAgpsData*, const SatInfoResult* r) -> int32_t {
            gScript->sent.push_back(
                {r->count, r->count > 0 ? r->satellites[0].prn : uint8_t{0}, r->count > 0 ? r->satellites[0].snr : 0});
            return 0;
        };
        s.requestNoneTrackingSnap = [](void* ud, void* context, int32_t) -> int32_t {
            VlAgpsData* p = static_cast<VlAgpsData*>(context);
            gScript->states.push_back("RequestNoneTrackingSnap");
            EXPECT_EQ(ud, reinterpret_cast<void*>(&FindHowAidingHelper));
            gScript->trackRequests.push_back(p->snapRequest);
            return 0;
        };
        s.serviceSnapWait = [](void*, void*, int32_t) -> int32_t {
            gScript->states.push_back("FmServiceSnapWait");
            return 0;
        };
        s.detectBlockSatellites = [](VlAgpsData* p, uint32_t block, uint8_t, RawResults* pSet) -> int32_t {
            gScript->blockIndexes.push_back(block);
            gScript->flagsDuringBlocks.push_back(p->stateFlags.load());
            if (gScript->blocks.empty()) {
                p->modeCancel = 1;
                pSet->count = 0;
                return -22;
            }
            Fill(p, pSet, gScript->blocks.front());
            gScript->blocks.pop_front();
            return 0;
        };
        return s;
    }();
    return &seams;
}

class SignalTestModeTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        VlSignalTestStateReset();
        gScript = &script_;
        gVlModeSeams = TestSeams();
        data_->testMode = 0;
        // Results are published into the output thread's history.
        ASSERT_EQ(data_->navOutput, nullptr);
        ASSERT_EQ(VlLockCreate(&data_->sharedResultsLock, "SharedResults"), 0);
        ASSERT_EQ(VlAgpsResultHistoryCreate(data_), 0);
        ownHistory_ = true;
    }
    void TearDown() override
    {
        if (ownHistory_) {
            VlAgpsResultHistoryDestroy(data_);
            VlLockDestroy(&data_->sharedResultsLock);
        }
        gScript = nullptr;
        VlSignalTestStateReset();
        VlModeTest::TearDown();
    }
    std::string Route() const
    {
        std::string r;
        for (const std::string& s : script_.states) r += s + " ";
        for (const VlModeTestCall& c : rig_.calls) r += "[" + c.name + "] ";
        return r;
    }
    Script script_;
    bool ownHistory_ = false;
};

// Readings (dB, offset included) and the level reported, worked out by hand:
// the level holds while a reading stays within 3 dB of it and jumps to the
// two-point running average of the readings otherwise.
TEST(SignalTestLevel, HoldsWithinThreeDecibelsAndJumpsToTheRunningAverage)
{
    struct Case {
        float reading;
        float reported;
        float average;
    };
    const Case cases[] = {
        {40.0f, 40.0f, 40.0f},            // first reading taken as it is
        {41.5f, 40.0f, 40.75f},           // 1.5 dB off: held
        {42.5f, 40.0f, 41.625f},          // 2.5 dB off: held
        {43.0f, 42.3125f, 42.3125f},      // exactly 3 dB: the average
        {39.5f, 42.3125f, 40.90625f},     // 2.8125 dB below: held
        {36.0f, 38.453125f, 38.453125f},  // far below: the average
    };
    VlSignalTestState s{};
    s.satSnr = FM_SIGNAL_TEST_NO_LEVEL;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reading);
        EXPECT_FLOAT_EQ(SignalTestLevel(&s, c.reading), c.reported);
        EXPECT_FLOAT_EQ(s.satSnr, c.reported);
        EXPECT_FLOAT_EQ(s.avgSnr, c.average);
    }
}

TEST_F(SignalTestModeTest, ReportsOnlyTheFirstSatelliteWithTheOffsetLevel)
{
    std::vector<std::pair<uint8_t, float>> three = {{7, 21.0f}, {12, 30.0f}, {3, 18.0f}};
    Fill(data_, &data_->currentResults, three);
    ASSERT_EQ(SendOutputMsg(data_), 0);
    ASSERT_EQ(script_.sent.size(), 1u);
    EXPECT_EQ(script_.sent[0].count, 1);
    EXPECT_EQ(script_.sent[0].prn, 7);
    EXPECT_FLOAT_EQ(script_.sent[0].level, 41.0f);
    EXPECT_EQ(data_->currentResults.count, 1);
    EXPECT_EQ(data_->currentFix.satsUsed, 1);
    EXPECT_EQ(data_->currentFix.usedPrns[0], 7);
}

TEST_F(SignalTestModeTest, EmptyMessageCarriesNoSatellite)
{
    Fill(data_, &data_->currentResults, {{4, 20.0f}, {9, 22.0f}});
    ASSERT_EQ(SendEmptyOutputMsg(data_), 0);
    ASSERT_EQ(script_.sent.size(), 1u);
    EXPECT_EQ(script_.sent[0].count, 0);
    EXPECT_EQ(data_->currentResults.count, 1);  // cut to one, as the fix count
    EXPECT_EQ(data_->currentFix.satsUsed, 1);
}

TEST_F(SignalTestModeTest, TestModeMeasuresButSendsNothing)
{
    data_->testMode = 1;
    Fill(data_, &data_->currentResults, {{5, 25.0f}});
    EXPECT_EQ(SendOutputMsg(data_), 0);
    EXPECT_EQ(SendEmptyOutputMsg(data_), 0);
    EXPECT_TRUE(script_.sent.empty());
    EXPECT_FLOAT_EQ(VlSignalTestStateOf(data_)->satSnr, 45.0f);
}

// Find once, track capture after capture; a capture without the satellite
// sends the empty message, runs the recovery and finds again from scratch;
// the cancel ends the test through its terminate state.
TEST_F(SignalTestModeTest, TracksReportsLosesAndFindsAgainUntilCancelled)
{
    script_.finds = {{{5, 25.0f}}, {{5, 31.0f}}};
    script_.blocks = {{{5, 25.0f}}, {{5, 26.5f}}, {{5, 28.0f}}, {}, {{5, 30.0f}}};
    const int32_t rc = VlStateMachineRun(&kVlSignalTestMachine, data_, 0, nullptr, nullptr);
    EXPECT_EQ(rc, -22);
    SCOPED_TRACE(Route());

    // Levels: 45 first; 46.5 held (1.5 dB); 48 is 3 dB off: (48 + 45.75) / 2;
    // lost; after the re-find the smoothing starts again at 50.
    const std::vector<std::pair<uint16_t, float>> expected = {
        {0, 0.0f},                                                   // start
        {1, 45.0f}, {1, 45.0f}, {1, 46.875f}, {0, 0.0f}, {0, 0.0f},  // lost capture: the report and the empty message
        {0, 0.0f},                                                   // start again after the recovery
        {1, 50.0f}, {0, 0.0f},  {0, 0.0f},                           // the cancelled capture
    };
    ASSERT_EQ(script_.sent.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(script_.sent[i].count, expected[i].first);
        if (expected[i].first == 1) {
            EXPECT_EQ(script_.sent[i].prn, 5);
            EXPECT_FLOAT_EQ(script_.sent[i].level, expected[i].second);
        }
    }
    EXPECT_EQ(script_.findRequests.size(), 2u);                  // found again after the loss
    EXPECT_EQ(VlSignalTestStateOf(data_)->noSatelliteCount, 1);  // the loss after the second start: cleared at start
    EXPECT_EQ(data_->stateFlags.load() & FM_STATE_TEST_SETUP, 0u);
    for (uint32_t flags : script_.flagsDuringBlocks) EXPECT_NE(flags & FM_STATE_TEST_SETUP, 0u);
    for (uint32_t block : script_.blockIndexes) EXPECT_EQ(block, 0u);  // one block per capture
    EXPECT_EQ(script_.states.back(), "FmHardwareReset");               // the terminate state's reset
}

// The test computes no position: every fix record it publishes with its
// measurements says so, even when the mode before it left a valid fix.
TEST_F(SignalTestModeTest, PublishedFixRecordsNeverClaimAFix)
{
    data_->currentFix.status = NAV_FIX_STATUS_VALID;
    data_->currentFix.latitude = 0.84;
    data_->currentFix.satsUsed = 6;
    script_.finds = {{{5, 25.0f}}};
    script_.blocks = {{{5, 25.0f}}, {}};
    VlStateMachineRun(&kVlSignalTestMachine, data_, 0, nullptr, nullptr);
    ASSERT_NE(data_->navOutput, nullptr);
    const VlNavOutput& o = *data_->navOutput;
    ASSERT_GE(o.fillIndex, 3);  // the find and the two captures
    for (int32_t i = 0; i < o.fillIndex; ++i) {
        SCOPED_TRACE(i);
        const NavFixRecord& f = o.history[i].fix;
        EXPECT_EQ(f.status, NAV_FIX_STATUS_NO_FIX);
        EXPECT_EQ(f.latitude, 0.0);
        EXPECT_LE(f.satsUsed, 1);
    }
}

TEST_F(SignalTestModeTest, CaptureSettingsOfTheFindAndTheTracking)
{
    script_.finds = {{{5, 25.0f}}};
    script_.blocks = {};
    VlStateMachineRun(&kVlSignalTestMachine, data_, 0, nullptr, nullptr);
    ASSERT_EQ(script_.findRequests.size(), 1u);
    const FmSnapRequest& f = script_.findRequests[0];
    EXPECT_EQ(f.snapKind, 0);
    EXPECT_EQ(f.snapLength, 64u);
    EXPECT_EQ(f.blockLength, 16u);
    EXPECT_EQ(f.repetition, 1);
    EXPECT_FLOAT_EQ(f.phaseOffset, 0.68f);
    EXPECT_EQ(f.geometry.samplesPerMs, 1024);
    EXPECT_EQ(f.sampleSize, 2);
    ASSERT_EQ(script_.trackRequests.size(), 1u);
    const FmSnapRequest& t = script_.trackRequests[0];
    EXPECT_EQ(t.snapKind, 1);
    EXPECT_EQ(t.snapLength, 512u);
    EXPECT_EQ(t.blockLength, 512u);
    EXPECT_EQ(t.repetition, 10);
    EXPECT_FLOAT_EQ(t.phaseOffset, 0.0f);
    EXPECT_EQ(t.geometry.corr.timeSampleMs, 2);
    // The verification capture of the find came last before tracking.
    EXPECT_EQ(VlSignalTestStateOf(data_)->verification, 1);
    EXPECT_EQ(VlSignalTestStateOf(data_)->thresholdWord, 1000);
}

TEST_F(SignalTestModeTest, NothingFoundSendsEmptyAndRecovers)
{
    script_.finds = {{}};
    const int32_t rc = VlStateMachineRun(&kVlSignalTestMachine, data_, 0, nullptr, nullptr);
    EXPECT_EQ(rc, -22);
    EXPECT_TRUE(script_.trackRequests.empty());
    // Start, nothing found, start after the recovery (the second find cancels).
    ASSERT_EQ(script_.sent.size(), 3u);
    for (const Sent& s : script_.sent) EXPECT_EQ(s.count, 0);
    EXPECT_EQ(rig_.Find("HandleHardwareRecovery") != nullptr, true);
}

// Two satellites at the request time: channel pairs on adjacent code
// stretches, one noise PRN (the smallest not measured) and the alignment
// filler up to seven channels.
TEST_F(SignalTestModeTest, ChannelPairsCoverAdjacentCodeStretches)
{
    RawResults& set = data_->currentResults;
    Fill(data_, &set, {{1, 20.0f}, {3, 20.0f}});
    set.measurements[0].codePhase = 1022.9f;
    set.measurements[1].codePhase = 100.2f;
    set.measurements[1].doppler = 1540.0f;  // 1 chip of code per second
    set.time = AgpsTime{.week = 2000, .seconds = 100, .nanoseconds = 0};
    data_->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 1, .week = 2000, .seconds = 101, .nanoseconds = 0};
    ASSERT_EQ(FindHowAidingHelper(data_), 0);
    const FmSnapRequest& r = data_->snapRequest;
    EXPECT_EQ(r.geometry.corr.rangeGates, 15);
    ASSERT_EQ(r.channelCount, 7);
    // PRN 1: 2 x 1022.9 rounds to 2046 half chips: 1023 + 7 wraps to 7; 7 - 7.5 wraps to 1022.5.
    EXPECT_EQ(r.channels[0].prn, 1u);
    EXPECT_NEAR(r.channels[0].codePhase, 7.0, 1e-9);
    EXPECT_NEAR(r.channels[1].codePhase, 1022.5, 1e-9);
    // PRN 3 approaches: its code start moves 1 chip earlier in the second,
    // 100.2 - 1 = 99.2: 198 half chips, 99 + 7 = 106, then 98.5.
    EXPECT_EQ(r.channels[2].prn, 3u);
    EXPECT_NEAR(r.channels[2].codePhase, 106.0, 1e-9);
    EXPECT_NEAR(r.channels[3].codePhase, 98.5, 1e-9);
    EXPECT_FLOAT_EQ(r.channels[2].doppler, 1540.0f);
    // Both windows of a satellite carry its power level and code NCO word:
    // 20 dB is level row 1 (20 - 153.04 + 2 = -131.04), 2-ms samples column
    // 1, level 2; 1540 Hz gives 2^24 - 1 less 1540 / 1023 / 1000 of it.
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(r.channels[c].normalisation, 2) << c;
    EXPECT_EQ(r.channels[2].codeNco, 16751959u);
    EXPECT_EQ(r.channels[3].codeNco, 16751959u);
    EXPECT_EQ(r.channels[0].codeNco, 0u);  // no Doppler
    for (uint32_t c = 4; c < 7; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(r.channels[c].prn, 2u);
        EXPECT_EQ(r.channels[c].doppler, 0.0f);
        EXPECT_EQ(r.channels[c].codePhase, 0.0);
    }
}

TEST_F(SignalTestModeTest, AtMostFourSatellitesGetChannels)
{
    Fill(data_, &data_->currentResults, {{1, 20.0f}, {2, 20.0f}, {3, 20.0f}, {4, 20.0f}, {6, 20.0f}});
    data_->currentResults.time = VlModeGpsTime(data_->snapRequest.startStamp);
    ASSERT_EQ(FindHowAidingHelper(data_), 0);
    EXPECT_EQ(data_->currentResults.count, 4);
    const FmSnapRequest& r = data_->snapRequest;
    ASSERT_EQ(r.channelCount, 10);  // 8 + 2 noise already a group size
    EXPECT_EQ(r.channels[8].prn, 5u);
    EXPECT_EQ(r.channels[9].prn, 5u);
}

}  // namespace
