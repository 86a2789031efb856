// The output filter's engagement and hysteresis, the satellite-count
// statistics, the navigation-reset checks and the HDOP reset states, traced
// by hand from the filter's rules with the default windows and weights.
#include "engine/modes/tracking/tracking_output.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/modes/selection/mode_test_rig.h"

namespace {

// Fixture that drives the functions with hand-made measurement sets. Normal mode engages at a sum
// of 3 over six captures and releases at 3 in the newest one; ultra mode engages at 2 over six and
// releases at 6 over two, or at one capture of 4 within five.
class TrackingOutput : public VlModeTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first, since the lines below write through data_.
        VlModeTest::SetUp();
        FmSettings& s = data_->active;
        s.activateWindow1Length = 6;
        s.activateWindow1Weight = 3;
        s.activateWindow2Length = 6;
        s.activateWindow2Weight = 2;
        s.deactivateWindow1Length = 1;
        s.deactivateWindow1Weight = 3;
        s.deactivateWindow2Length = 2;
        s.deactivateWindow2Weight = 6;
        s.deactivateWindow3Length = 5;
        s.deactivateWindow3SingleWeight = 4;
        s.deactivateWindow3Count = 1;
        // With the 7 dB correction, a raw SNR of 15 dB just reaches this average.
        data_->hsMinAvrSnr = 22;
        data_->hdopLimit4Sats = 5.0f;
        data_->navReset = 0;
        data_->hdopResetState = 0;
        Track().outputFilterCountdown = 6;  // as the tracking start loads it
    }
    VlTrackingRegion& Track() { return VlModeRecordOf(data_)->track; }
    // A set of n satellites PRN 1..n at the raw SNR (dB) over 512 ms (+7 dB).
    void Measured(uint16_t n, float snr = 30.0f)
    {
        RawResults& set = data_->currentResults;
        // Starts from an empty set, so satellites of an earlier, larger set cannot linger behind
        // the new count.
        set = RawResults{};
        set.integrationMs = 512;
        set.count = n;
        for (uint16_t i = 0; i < n; ++i) {
            set.measurements[i].kind = 1;
            set.measurements[i].prn = static_cast<uint8_t>(i + 1);
            set.measurements[i].snr = snr;
        }
    }
    // One pass in the order the filter depends on: the sums take in the new set before the filter
    // reads them.
    void Capture(uint16_t n)
    {
        Measured(n);
        ASSERT_EQ(UpdateSatelliteCountStatistics(data_), 0);
        ASSERT_EQ(UpdateOutputFilter(data_), 0);
    }
};

TEST_F(TrackingOutput, OnlyTheFourthReleaseAfterAnEngagementStands)
{
    // Six empty captures: the countdown runs 6 -> 1, the sixth evaluates and
    // engages (sum 0 <= 3). Then 3 satellites each capture: the sum of the
    // newest 1 entry is 3 >= 3, so every evaluation releases; evaluations
    // come every 6th capture (countdown 6 -> 1); releases 1 to 3 re-engage.
    std::vector<int> active;
    for (int i = 0; i < 6; ++i) {
        Capture(0);
        active.push_back(Track().outputFilterActive);
    }
    for (int i = 0; i < 20; ++i) {
        Capture(3);
        active.push_back(Track().outputFilterActive);
    }
    std::vector<int> expected(26, 1);
    // Captures 1 to 5 only count down, so the filter is still off in the first five entries.
    for (int i = 0; i < 5; ++i) expected[i] = 0;
    expected[24] = 0;  // capture 25: the fourth release (captures 7, 13, 19, 25)
    expected[25] = 0;
    EXPECT_EQ(active, expected);
    // A standing release leaves the count at 3; the next engagement is what sets it back to 0.
    EXPECT_EQ(Track().outputFilterReengageCount, 3);
    // Capture 6 cleared the request on engaging, and the release at capture 7 raised it again
    // although it was absorbed.
    EXPECT_EQ(data_->navReset, 1u);
    EXPECT_NE(Track().navCallOptions & FM_NAV_CALL_RESTART, 0u);
}

TEST_F(TrackingOutput, EngagesWhenTheLastSixCapturesHoldAtMostThreeSatellites)
{
    struct Case {
        std::vector<uint16_t> counts;  // oldest first
        int engaged;
    };
    // The sums run against a weight of 3: three single satellites engage, four do not. In the
    // eight-capture case the two fives have dropped out of the six-entry window, leaving a sum of
    // 0.
    const Case cases[] = {
        {{0, 0, 0, 1, 1, 1}, 1}, {{0, 0, 1, 1, 1, 1}, 0},
        {{3, 0, 0, 0, 0, 0}, 1}, {{5, 5, 0, 0, 0, 0, 0, 0}, 1},  // the old captures left the window
        {{0, 0, 0, 0, 0, 4}, 0},
    };
    for (const Case& c : cases) {
        VlTrackingRegion& t = Track();
        // A fresh region empties history and sums, so no case inherits captures from the one
        // before.
        t = VlTrackingRegion{};
        // At 1 the single filter call below evaluates at once instead of counting down.
        t.outputFilterCountdown = 1;
        // A pending request shows that engaging clears it.
        data_->navReset = 6;
        for (uint16_t n : c.counts) {
            Measured(n);
            UpdateSatelliteCountStatistics(data_);
        }
        UpdateOutputFilter(data_);
        EXPECT_EQ(t.outputFilterActive, c.engaged) << c.counts.size();
        if (c.engaged == 1) {
            EXPECT_EQ(data_->navReset, 0u);
        }
    }
}

TEST_F(TrackingOutput, UltraHighReleasesOnOneStrongCaptureOfTheThirdWindow)
{
    VlModeRecordOf(data_)->ultraHighSensitivity = 1;
    VlTrackingRegion& t = Track();
    t.outputFilterActive = 1;
    t.outputFilterCountdown = 1;
    // Three re-engagements are already used up, so the first release stands.
    t.outputFilterReengageCount = 3;
    // Window 2 release needs the newest 2 to sum 6; one capture of 4 gives 4,
    // but 4 >= the single weight 4 within the newest 5 releases.
    Capture(0);
    // No satellites give a window 2 sum of 0 and no strong capture, so neither way out applies.
    EXPECT_EQ(t.outputFilterActive, 1);
    Capture(4);
    EXPECT_EQ(t.outputFilterActive, 0);
    // The new wait comes from the length of activation window 2, as ultra mode is on.
    EXPECT_EQ(t.outputFilterCountdown, 6);
}

TEST_F(TrackingOutput, StatisticsSlideTheirWindowsAndFreezeMasksWhileTheExitAccumulates)
{
    VlTrackingRegion& t = Track();
    for (uint16_t n = 1; n <= 8; ++n) {
        Measured(n);
        UpdateSatelliteCountStatistics(data_);
    }
    // Capture counts 1 and 2 have left the six-entry window, which gives 33; the release window of
    // one entry holds just the newest count.
    EXPECT_EQ(t.satCountSumEngage, 3 + 4 + 5 + 6 + 7 + 8);
    EXPECT_EQ(t.satCountSumRelease, 8);
    EXPECT_EQ(t.satCountHistory[0], 8);
    EXPECT_EQ(t.satCountHistory[7], 1);
    EXPECT_EQ(t.satMaskHistory[0], 0xFFu);
    EXPECT_EQ(t.satMaskHistory[1], 0x7Fu);
    // A nonzero accumulator stops the mask history, while the count history goes on.
    t.exitAccumulator = 70;
    Measured(2);
    UpdateSatelliteCountStatistics(data_);
    EXPECT_EQ(t.satMaskHistory[0], 0xFFu);
    EXPECT_EQ(t.satCountHistory[0], 2);
    t.exitAccumulator = 0;
    Measured(0);
    UpdateSatelliteCountStatistics(data_);
    EXPECT_EQ(t.satMaskHistory[0], 0u);
    // The set of two satellites measured during the freeze never entered the mask history, so the
    // mask of eight satellites sits directly behind the empty one.
    EXPECT_EQ(t.satMaskHistory[1], 0xFFu);
}

TEST_F(TrackingOutput, EmptyWindowsKeepTheirSumsAtZero)
{
    data_->active.activateWindow1Length = 0;
    data_->active.deactivateWindow1Length = 40;  // longer than the history: all 32 entries
    // Beyond 32 captures the update adds 2 and drops 2, so the release sum settles at 32 times 2,
    // or 64.
    for (int i = 0; i < 40; ++i) {
        Measured(2);
        UpdateSatelliteCountStatistics(data_);
    }
    EXPECT_EQ(Track().satCountSumEngage, 0);
    EXPECT_EQ(Track().satCountSumRelease, 64);
}

TEST_F(TrackingOutput, SnapGoodForNavResetTable)
{
    struct Case {
        uint32_t request;
        uint16_t satellites;
        float rawSnr;  // +7 dB for 512 ms
        int32_t good;
    };
    // Request 4 has no minimum count, so two satellites pass at 23 dB and fail at 21 dB. Request 0
    // needs three: two at 47 dB fail, three pass at exactly 22 dB and fail at 21.9 dB. Request 2
    // needs six, and request 7 passes with one.
    const Case
        cases[] =
            {
                {0, 2, 40.0f, 0}, {4, 2, 16.0f, 1}, {4, 2, 14.0f, 0}, {0, 3, 15.0f, 1},
                {0, 3, 14.9f, 0}, {1, 3, 20.0f, 1}, {6, 3, 20.0f, 1}, {2, 5, 30.0f, 0},
                {2, 6, 30.0f, 1}, {7, 1, 25.0f, 1}, {0, 4, 10.0f, 0},  // 17 dB counts for nothing
            };
    for (const Case& c : cases) {
        data_->navReset = c.request;
        Measured(c.satellites, c.rawSnr);
        EXPECT_EQ(isSnapGoodForNavReset(data_, &data_->currentResults), c.good)
            << c.request << " " << c.satellites << " " << c.rawSnr;
    }
}

TEST_F(TrackingOutput, SatellitesUnder18dBDoNotCountTowardsTheThree)
{
    Measured(3, 30.0f);
    data_->currentResults.measurements[2].snr = 10.0f;  // 17 dB corrected
    // The two remaining satellites average 37 dB, far above the 22 dB limit, so the refusal comes
    // from the count alone.
    EXPECT_EQ(isSnapGoodForNavReset(data_, &data_->currentResults), 0);
}

TEST_F(TrackingOutput, HdopResetWaitsForTheNavigationHistory)
{
    data_->navReset = 7;
    data_->hdopResetSatCount = 5;
    Measured(5);
    // The history has to exceed 4 entries, so exactly 4 still refuses although the five satellites
    // suffice.
    rig_.navHistoryEntries = 4;
    EXPECT_EQ(RequestNavReset(nullptr, data_, 0), 0);
    EXPECT_EQ(rig_.Find("FmCreateTracking"), nullptr);
    EXPECT_EQ(data_->navReset, 7u);
    // Now the history is long enough, but four satellites fall short of the five demanded.
    Measured(4);
    rig_.navHistoryEntries = 9;
    EXPECT_EQ(RequestNavReset(nullptr, data_, 0), 0);
    EXPECT_EQ(rig_.Find("FmCreateTracking"), nullptr);
    Measured(5);
    rig_.navHistoryEntries = 5;
    Track().trackCycleCount = 12;
    Track().outputFilterActive = 1;
    // A failing start shows that its code is passed on while the request, cycle count and filter
    // are reset all the same.
    rig_.createTrackingRc = -6;
    EXPECT_EQ(RequestNavReset(nullptr, data_, 0), -6);
    EXPECT_NE(rig_.Find("FmCreateTracking"), nullptr);
    EXPECT_EQ(data_->hdopResetState, 3);
    EXPECT_EQ(Track().hdopResetSats, 5);
    EXPECT_EQ(data_->navReset, 0u);
    EXPECT_EQ(data_->navigationState, 4);
    EXPECT_EQ(Track().trackCycleCount, 0u);
    EXPECT_EQ(Track().outputFilterActive, 0);
    // The option is set because the filter was active when the reset ran.
    EXPECT_NE(Track().navCallOptions & FM_NAV_CALL_RESTART, 0u);
}

TEST_F(TrackingOutput, NavResetSkipsBadSetsAndUltraHighSubframeStarts)
{
    data_->navReset = 1;
    // Request 1 needs three satellites, so two leave it pending.
    Measured(2);
    EXPECT_EQ(RequestNavReset(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->navReset, 1u);
    Measured(5);
    VlModeRecordOf(data_)->ultraHighSensitivity = 1;
    // 36 is a multiple of 6 and is refused in ultra mode; 37 leaves a remainder of 1 and goes
    // through.
    data_->snapRequest.startStamp.seconds = 36;
    EXPECT_EQ(RequestNavReset(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->navReset, 1u);
    data_->snapRequest.startStamp.seconds = 37;
    data_->navReset = 6;
    data_->maintenanceFlags = 0;
    // A refusal and a successful start both return 0, so the cleared navReset is what tells them
    // apart.
    EXPECT_EQ(RequestNavReset(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->navReset, 0u);
    EXPECT_EQ(data_->maintenanceFlags.load(), FM_MAINTENANCE_SAVE_LAST_POSITION);
    EXPECT_EQ(RequestNavResetCond(nullptr, data_, 0, 0), 0);
}

TEST_F(TrackingOutput, HdopResetStates)
{
    struct Case {
        uint8_t state;
        uint16_t minSats;
        uint16_t failingSats;
        double hdop;
        uint16_t measured;
        uint8_t stateAfter;
        uint16_t minSatsAfter;
        uint32_t requestAfter;
    };
    // State 1 stays with four of five satellites and files request 7 with five. State 4 moves to 1
    // just for four failing satellites above the limit of 5.0; an HDOP of exactly 5.0, or five
    // failing satellites, clears it. State 0 wipes a leftover minimum of 3, and state 3 keeps its
    // 6.
    const Case cases[] = {
        {1, 5, 0, 0.0, 4, 1, 5, 0}, {1, 5, 0, 0.0, 5, 2, 5, 7}, {4, 0, 4, 5.01, 4, 1, 5, 0}, {4, 3, 4, 5.0, 4, 0, 0, 0},
        {4, 3, 5, 9.0, 4, 0, 0, 0}, {0, 3, 4, 9.0, 4, 0, 0, 0}, {3, 6, 4, 9.0, 4, 3, 6, 0},
    };
    for (const Case& c : cases) {
        data_->hdopResetState = c.state;
        data_->hdopResetSatCount = c.minSats;
        Track().hdopResetSats = c.failingSats;
        Track().hdopResetHdop = c.hdop;
        // Cleared for each case, so a request of 7 can come only from the call under test.
        data_->navReset = 0;
        Measured(c.measured);
        EXPECT_EQ(CheckHDopResetReqCond(nullptr, data_, 0, 0), c.state != 0 ? 1 : 0);
        EXPECT_EQ(CheckHDopResetReq(nullptr, data_, 0), 0);
        EXPECT_EQ(data_->hdopResetState, c.stateAfter) << int(c.state) << " " << c.hdop;
        EXPECT_EQ(data_->hdopResetSatCount, c.minSatsAfter) << int(c.state);
        EXPECT_EQ(data_->navReset, c.requestAfter) << int(c.state);
    }
}

}  // namespace
