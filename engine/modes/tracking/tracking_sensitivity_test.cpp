// Sensitivity switching against its counting rules with the default
// thresholds: when a HIGH capture is bad, when an ULTRA-HIGH capture is
// good, what a switch changes, and the re-correlation of the last long
// capture when tracking returns to HIGH.
#include "engine/modes/tracking/tracking_sensitivity.h"

#include <gtest/gtest.h>

#include "engine/modes/selection/mode_test_rig.h"

namespace {

// The guard only tests user data for null, so any non-null pointer permits the switch.
void* const kMaySwitch = reinterpret_cast<void*>(1);

// Runs the guards and the switch on the rig's engine record. The thresholds let a single bad or
// good capture decide, so each case can be judged from one call; tests that need a longer run
// raise the limit themselves.
class TrackingSensitivity : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        data_->hsMinSatsInUse = 4;
        data_->hsMinSatsWithTlm = 3;
        data_->hsMinAvrSnr = 22;
        data_->hsMaxBadSnaps = 1;
        data_->uhsMaxSatsInUse = 2;
        data_->uhsMinSnr = 24;
        data_->uhsMinGoodSnaps = 1;
        data_->active.activateWindow1Length = 6;
        data_->active.activateWindow2Length = 4;
        data_->active.trackPeriod = 60;
        // The active and the saved value are both 0x20, so a restored setting can be told apart
        // from the 0x407 that ULTRA-HIGH writes.
        data_->active.aidingDisable = 0x20;
        Track().savedAidingDisable = 0x20;
        Track().halfRangesFactor = 1;
        Track().sensitivitySwitchAllowed = 1;
    }
    VlTrackingRegion& Track() { return VlModeRecordOf(data_)->track; }
    VlModeRecord* Mode() { return VlModeRecordOf(data_); }
    // n satellites PRN 1..n at the raw SNR over the integration length.
    void Measured(uint16_t n, float snr, uint16_t integrationMs)
    {
        RawResults& set = data_->currentResults;
        // Emptied first, so that a case with fewer satellites does not inherit entries from a
        // larger one before it.
        set = RawResults{};
        set.integrationMs = integrationMs;
        set.count = n;
        for (uint16_t i = 0; i < n; ++i) {
            set.measurements[i].kind = 1;
            set.measurements[i].prn = static_cast<uint8_t>(i + 1);
            set.measurements[i].snr = snr;
        }
    }
    // Aided satellites PRN 1..n, the first withTlm with a valid TLM record.
    void Aided(uint16_t n, uint16_t withTlm)
    {
        AgpsAiding& list = data_->snapRequest.aiding;
        list = AgpsAiding{};
        list.count = n;
        for (uint16_t i = 0; i < n; ++i) {
            list.entries[i].prn = static_cast<uint8_t>(i + 1);
            // Source 0x1 is one of the bits the guard accepts as aided, so only the TLM records
            // decide how many satellites count.
            list.entries[i].source = 1;
        }
        // The whole table is cleared because a valid record left by an earlier case would raise
        // the TLM count.
        for (TlmData& r : data_->service.tlm) r = TlmData{};
        for (uint16_t i = 0; i < withTlm; ++i) {
            data_->service.tlm[i].prn = static_cast<uint8_t>(i + 1);
            data_->service.tlm[i].state = 1;
        }
    }
};

// Each row changes one condition around the limit: 14.9 dB raw plus 7 dB is 21.9, just under the
// required 22, and 15.0 reaches it exactly, which is enough. The rows with a fourth satellite, a
// second window or too little TLM must clear the count however weak the signal is.
TEST_F(TrackingSensitivity, HighCaptureIsBadBelowTheAverageSnr)
{
    struct Case {
        uint16_t measured;
        float rawSnr;  // +7 dB at 512 ms
        uint16_t windows;
        uint16_t withTlm;
        int32_t maySwitch;
        int32_t switches;
        uint32_t badAfter;
    };
    const Case cases[] = {
        {3, 14.9f, 1, 3, 1, 1, 1},  // 21.9 dB average
        {3, 15.0f, 1, 3, 1, 0, 0},  // 22.0 dB
        {3, 14.9f, 1, 3, 0, 0, 1},  // counted, the block fix never switches
        {4, 5.0f, 1, 3, 1, 0, 0},   // enough satellites measured
        {3, 14.9f, 2, 3, 1, 0, 0},  // two windows per satellite
        {3, 14.9f, 1, 2, 1, 0, 0},  // too few satellites with TLM
        {2, 5.0f, 1, 3, 1, 1, 1},   // nothing at 18 dB: average 0
    };
    for (const Case& c : cases) {
        // The count is carried between calls, so it is reset to make badAfter the outcome of this
        // row alone.
        Track().badSnapCount = 0;
        Track().halfRangesFactor = c.windows;
        Measured(c.measured, c.rawSnr, 512);
        Aided(3, c.withTlm);
        EXPECT_EQ(SwitchSensitivityCond(c.maySwitch != 0 ? kMaySwitch : nullptr, data_, 0, 0), c.switches)
            << c.measured << " " << c.rawSnr;
        EXPECT_EQ(Track().badSnapCount, c.badAfter) << c.measured << " " << c.rawSnr;
    }
}

// With a limit of 2, null user data lets the guard count but not switch. The decision guard, which
// only reads the count, therefore answers 0 after the first capture and 1 after the second.
TEST_F(TrackingSensitivity, CountedBlockCapturesSwitchAtTheEndOfTheDownload)
{
    data_->hsMaxBadSnaps = 2;
    // 10.0 dB raw is 17 dB after the 7 dB for 512 ms, well below the 22 dB limit, so both captures
    // are bad.
    Measured(3, 10.0f, 512);
    Aided(3, 3);
    EXPECT_EQ(SwitchSensitivityCond(nullptr, data_, 0, 0), 0);
    EXPECT_EQ(SwitchSensitivityCheckDecision(nullptr, data_, 0, 0), 0);
    EXPECT_EQ(SwitchSensitivityCond(nullptr, data_, 0, 0), 0);
    EXPECT_EQ(SwitchSensitivityCheckDecision(nullptr, data_, 0, 0), 1);
    // The count still stands at 2, which shows that the permission flag alone closes both guards.
    Track().sensitivitySwitchAllowed = 0;
    EXPECT_EQ(SwitchSensitivityCheckDecision(nullptr, data_, 0, 0), 0);
    EXPECT_EQ(SwitchSensitivityCond(kMaySwitch, data_, 0, 0), 0);
}

// A good capture needs more than 2 satellites above 24 dB. Three at 24.5 dB pass; five measured
// with two strong do not, and two measured are rejected before their SNR is looked at. The last
// row asks for the switch through its two code windows alone, so its good count stays 0.
TEST_F(TrackingSensitivity, UltraHighCaptureIsGoodWithThreeStrongSatellites)
{
    Mode()->ultraHighSensitivity = 1;
    struct Case {
        uint16_t measured;
        uint16_t strong;  // at 17.5 dB raw: 24.5 over 1280 ms; the rest at 16.0 (23.0)
        uint16_t windows;
        int32_t switches;
        uint32_t goodAfter;
    };
    const Case cases[] = {
        {3, 3, 1, 1, 1}, {5, 2, 1, 0, 0}, {2, 2, 1, 0, 0}, {4, 0, 1, 0, 0}, {1, 0, 2, 1, 0},
    };
    for (const Case& c : cases) {
        Track().goodSnapCount = 0;
        Track().halfRangesFactor = c.windows;
        Measured(c.measured, 16.0f, 1280);
        // The first satellites are raised over the limit after the whole set was filled at the
        // weaker level.
        for (uint16_t i = 0; i < c.strong; ++i) data_->currentResults.measurements[i].snr = 17.5f;
        EXPECT_EQ(SwitchSensitivityCond(kMaySwitch, data_, 0, 0), c.switches) << c.measured << " " << c.strong;
        EXPECT_EQ(Track().goodSnapCount, c.goodAfter) << c.measured << " " << c.strong;
    }
    EXPECT_EQ(UltraHighCond(nullptr, data_, 0, 0), 1);
}

// The counters, history and snapshot start non-zero so that their reset is visible. The second
// half switches back on the same record and checks that the saved aiding setting returns.
TEST_F(TrackingSensitivity, SwitchToUltraHighStopsDownloadsAndReloadsTheFilter)
{
    Track().badSnapCount = 1;
    Track().satCountSumEngage = 9;
    Track().satCountHistory[0] = 3;
    Track().ultraFixSnapshot.satsUsed = 5;
    Track().minus160Counters[0] = 2;
    EXPECT_EQ(SwitchSensitivity(kMaySwitch, data_, 0), 0);
    EXPECT_EQ(Mode()->ultraHighSensitivity, 1);
    EXPECT_EQ(data_->sensitivity, 1);
    EXPECT_EQ(data_->active.trackPeriod, 10);
    EXPECT_EQ(data_->active.aidingDisable, 0x407u);
    EXPECT_EQ(Track().badSnapCount, 0u);
    EXPECT_EQ(Track().satCountSumEngage, 0);
    EXPECT_EQ(Track().satCountHistory[0], 0);
    EXPECT_EQ(Track().ultraFixSnapshot.satsUsed, 0);
    EXPECT_EQ(Track().minus160Counters[0], 0u);
    EXPECT_EQ(Track().outputFilterCountdown, 4);  // window 2 length
    EXPECT_EQ(UltraHighCond(nullptr, data_, 0, 0), 1);
    // Back to HIGH with the filter engaged: no countdown is loaded.
    Track().outputFilterActive = 1;
    EXPECT_EQ(SwitchSensitivity(kMaySwitch, data_, 0), 0);
    EXPECT_EQ(Mode()->ultraHighSensitivity, 0);
    EXPECT_EQ(data_->sensitivity, 0);
    EXPECT_EQ(data_->active.aidingDisable, 0x20u);
    EXPECT_EQ(Track().outputFilterCountdown, 0);
    // This test prepares no long capture, so the return to HIGH must not reach the correlation.
    EXPECT_EQ(rig_.Find("DoStcNc"), nullptr);
}

// Checks the integration length chosen from the channel migrations: 385 is the smallest magnitude
// in the first row and becomes 380, -219 counts as 219 and becomes 200, and 0x7FFF is capped at
// 512 and becomes 500. An empty channel list takes the fixed 500, and 19 ms holds no whole bit, so
// it gives 0.
TEST_F(TrackingSensitivity, LeavingUltraHighRecorrelatesTheLongCaptureOverWholeBits)
{
    struct Case {
        std::vector<int16_t> migrations;  // ms, per channel
        uint16_t integrationMs;           // smallest |migration|, at most 512, whole 20 ms
    };
    const Case cases[] = {
        {{400, 385, -390}, 380}, {{-219, 700}, 200}, {{0x7FFF, 0x7FFF}, 500}, {{}, 500}, {{19}, 0},
    };
    for (const Case& c : cases) {
        // Each switch leaves the mode in HIGH, so every row has to enter ULTRA-HIGH again before
        // it can leave it.
        Mode()->ultraHighSensitivity = 1;
        data_->snapKind = 5;
        data_->snapRequest.snapLength = 1280;
        data_->snapRequest.channelCount = static_cast<uint16_t>(c.migrations.size());
        for (size_t i = 0; i < c.migrations.size(); ++i)
            data_->snapRequest.channels[i].rangeMigration = c.migrations[i];
        // Two old measurements against one new result: the empty second entry afterwards proves
        // that the set was cleared and not just overwritten at the front.
        Measured(2, 20.0f, 1280);
        SVDataCoarse found{};
        found.kind = 1;
        found.prn = 7;
        found.snr = 25.0f;
        rig_.stcNcResults = {found};
        rig_.stcNcIntegrationMs.clear();
        EXPECT_EQ(SwitchSensitivity(kMaySwitch, data_, 0), 0);
        ASSERT_EQ(rig_.stcNcIntegrationMs.size(), 1u);
        EXPECT_EQ(rig_.stcNcIntegrationMs[0], c.integrationMs);
        EXPECT_EQ(data_->currentResults.count, 1);
        EXPECT_EQ(data_->currentResults.measurements[0].prn, 7);
        EXPECT_EQ(data_->currentResults.measurements[1].prn, 0);
    }
    // A 512 ms capture is not correlated again.
    Mode()->ultraHighSensitivity = 1;
    // The scheduled kind is still 5 from the loop, so the length alone must prevent the
    // correlation.
    data_->snapRequest.snapLength = 512;
    rig_.stcNcIntegrationMs.clear();
    SwitchSensitivity(kMaySwitch, data_, 0);
    EXPECT_TRUE(rig_.stcNcIntegrationMs.empty());
}

}  // namespace
