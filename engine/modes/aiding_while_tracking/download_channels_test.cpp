/*
 * Drives the channel set-up of the three download captures and the NCFIX addition with scripted
 * predictions, then checks the channels left in the snap request. Each test fills the rig's
 * satellite list, and for some captures the due masks and detected strengths, calls one helper and
 * reads back PRNs, code phases and counts. The fixture replaces the prediction seam so the helper
 * receives exactly that list, and records the option byte it was asked with. The two tests that
 * call EphemerisAidingHelper directly must first put the prediction, gate count and existing
 * channels into the request themselves, since no capture helper has run.
 */
#include "engine/modes/aiding_while_tracking/download_channels.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "engine/modes/selection/mode_test_rig.h"

namespace {

// Equals FM_DL_CAPTURE_MODULUS_M, so a whole number of these periods drops out of the predicted
// code phase and leaves just the chips a test asked for.
constexpr double kPeriodM = 299792.4375;
constexpr double kChipM = 293.0522561;

// Lives at namespace scope because the seam lambda captures nothing and still has to report the
// option byte of each call.
std::vector<uint8_t> gLastOptions;

class DownloadChannelsTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        // No receiver drift: the channels then carry the predicted Doppler
        // itself (the drift's share is the aiming test's).
        data_->snapRequest.clockDrift = 0.0f;
        gLastOptions.clear();
        // Works on a copy of the rig's seam table, so replacing one entry leaves the shared table
        // as it was. The global pointer is then aimed at the copy, which lives as long as the
        // fixture.
        seams_ = *vl_mode_test::Seams();
        seams_.calcAidingBySource = [](VlTracking*, const AgpsTime*, double, AgpsAiding* pList, int32_t,
                                       uint8_t option) -> int32_t {
            gLastOptions.push_back(option);
            *pList = gVlModeTestRig->satellites;
            return 0;
        };
        gVlModeSeams = &seams_;
        VlDownloadChannelsReset(data_);
        FmSnapRequest& r = data_->snapRequest;
        r.snapLength = 512;
        // Second 100014: a subframe start of subframe 5 at 0 ms, so no bits are predicted.
        r.startStamp = VlHardwareTimeRef{.ticks = 1, .week = 2300, .seconds = 100014, .nanoseconds = 0};
        // One code window per satellite unless a test changes it; with 2, each satellite takes two
        // channels.
        VlModeRecordOf(data_)->track.halfRangesFactor = 1;
        data_->saEphemerisAvailable = 0;
    }
    VlDownloadChannelState& State() { return *VlDownloadChannelsOf(data_); }
    // Satellites at code phases (chips) on whole code periods.
    void Predict(std::initializer_list<std::pair<uint8_t, double>> prnChips, uint16_t source = 0x1)
    {
        rig_.satellites = AgpsAiding{};
        int k = 1;  // short ranges keep the float exact to a few cm
        for (const auto& [prn, chips] : prnChips) {
            AgpsAidingEntry& e = rig_.satellites.entries[rig_.satellites.count++];
            e.prn = prn;
            e.source = source;
            e.doppler = 100.0f * prn;
            e.pseudoRange = static_cast<float>(kPeriodM * (k++) + chips * kChipM);
        }
    }
    // Returns the channels in request order with the noise references at the end, which is why
    // several tests cut the result to the number of satellite places before comparing.
    std::vector<uint32_t> Prns() const
    {
        std::vector<uint32_t> out;
        const FmSnapRequest& r = data_->snapRequest;
        for (uint32_t i = 0; i < r.channelCount; ++i) out.push_back(r.channels[i].prn);
        return out;
    }
    // Replaces the whole current result set, so a satellite left out of the list counts as not
    // detected when the helper ranks by strength.
    void Detected(std::initializer_list<std::pair<uint8_t, float>> prnSnr)
    {
        RawResults& set = data_->currentResults;
        set = RawResults{};
        for (const auto& [prn, snr] : prnSnr) {
            set.measurements[set.count].prn = prn;
            set.measurements[set.count].snr = snr;
            ++set.count;
        }
    }

    VlModeSeams seams_{};
};

TEST_F(DownloadChannelsTest, WindowsAroundThePredictedCodePhase)
{
    // Satellite code phase 100.2 chips (rounded to 100.0), 15 gates.
    struct Case {
        uint16_t factor;
        double chips;
        std::vector<double> phases;
    };
    // With one window the phase is the rounded prediction plus 3.5 chips: 100.0 + 3.5 = 103.5.
    // With two, the windows sit 7 chips above and 0.5 below it, 7.5 chips apart, which is half a
    // chip for each of the 15 gates. In the last case 1023 + 3.5 = 1026.5 wraps by 1023 to 3.5.
    const Case cases[] = {
        {1, 100.2, {103.5}},
        {2, 100.2, {107.0, 99.5}},
        {2, 0.2, {7.0, -0.5}},  // a window before chip 0 keeps its negative phase
        {1, 1022.9, {3.5}},  // rounded up to 1023: the window wraps
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chips * 10 + c.factor);
        VlModeRecordOf(data_)->track.halfRangesFactor = c.factor;
        Predict({{5, c.chips}});
        ASSERT_EQ(AidingWhileTrackingAlmanacAidingHelper(data_), 0);
        const FmSnapRequest& r = data_->snapRequest;
        ASSERT_GE(r.channelCount, c.phases.size());
        for (size_t w = 0; w < c.phases.size(); ++w) {
            EXPECT_EQ(r.channels[w].prn, 5u);
            EXPECT_NEAR(r.channels[w].codePhase, c.phases[w], 1e-6) << w;
            EXPECT_FLOAT_EQ(r.channels[w].doppler, 500.0f);
        }
        // The reference keeps the prediction before rounding, 100.2 rather than 100.0. The
        // tolerance is wider here because the range passes through a float.
        EXPECT_NEAR(r.channels[c.phases.size() - 1].referenceCodePhase, c.chips, 1e-2);
        EXPECT_EQ(r.geometry.corr.rangeGates, 15);
        EXPECT_EQ(r.geometry.corr.timeSampleMs, 2);
    }
}

TEST_F(DownloadChannelsTest, NoiseChannelsKeepTheCountEven)
{
    struct Case {
        std::vector<uint8_t> prns;
        uint32_t noise;
        uint8_t noisePrn;
    };
    // An odd number of satellites takes one noise channel and an even number takes two, so there
    // is at least one and the total is even. The noise PRN is the lowest one absent from the
    // prediction: 4 after {1, 2, 3}, but 1 for {2, 3}.
    const Case cases[] = {
        {{1, 2, 3}, 1, 4},
        {{2, 3}, 2, 1},
        {{}, 2, 1},  // an empty prediction carries only the noise channels
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prns.size());
        rig_.satellites = AgpsAiding{};
        for (uint8_t prn : c.prns) {
            AgpsAidingEntry& e = rig_.satellites.entries[rig_.satellites.count++];
            e.prn = prn;
            e.source = 0x4;
            e.pseudoRange = 2.0e7f;
        }
        ASSERT_EQ(AidingWhileTrackingTlmAidingHelper(data_), 0);
        const FmSnapRequest& r = data_->snapRequest;
        EXPECT_EQ(r.channelCount, c.prns.size() + c.noise);
        EXPECT_EQ(r.channelCount % 2, 0);
        EXPECT_EQ(State().noiseChannelCount, c.noise);
        EXPECT_EQ(r.noiseReferencePrn, c.noisePrn);
        EXPECT_EQ(State().tlmNoisePrn, c.noisePrn);
        // Both noise channels, where there are two, carry the same PRN and the same neutral
        // settings, with no Doppler and no code phase.
        for (uint32_t i = static_cast<uint32_t>(c.prns.size()); i < r.channelCount; ++i) {
            const FmSnapChannel& ch = r.channels[i];
            EXPECT_EQ(ch.prn, c.noisePrn);
            EXPECT_EQ(ch.doppler, 0.0f);
            EXPECT_EQ(ch.codePhase, 0.0);
            EXPECT_EQ(ch.rangeMigration, 32767);
            EXPECT_EQ(ch.expectedBitCount, 0);
            EXPECT_EQ(ch.normalisation, 5);
            EXPECT_EQ(ch.codeNco, 0u);
        }
    }
}

TEST_F(DownloadChannelsTest, AlmanacNoisePrnOnlyFromOneToFifteen)
{
    rig_.satellites = AgpsAiding{};
    for (uint8_t prn = 1; prn <= 15; ++prn) {
        AgpsAidingEntry& e = rig_.satellites.entries[rig_.satellites.count++];
        e.prn = prn;
        // The other fourteen get source 0 and thus no channel, yet their PRNs still count as taken
        // when the noise PRN is chosen. That leaves 16, and one satellite plus one noise channel
        // gives the even count of 2.
        e.source = 0x10 * (prn == 1);  // only PRN 1 usable
        e.pseudoRange = 2.0e7f;
    }
    ASSERT_EQ(AidingWhileTrackingAlmanacAidingHelper(data_), 0);
    EXPECT_EQ(data_->snapRequest.noiseReferencePrn, 16);
    EXPECT_EQ(Prns(), (std::vector<uint32_t>{1, 16}));
    EXPECT_EQ(gLastOptions, (std::vector<uint8_t>{0}));
    // The ephemeris and TLM helpers search 1 to 32 (17 here).
    ASSERT_EQ(AidingWhileTrackingTlmAidingHelper(data_), 0);
    EXPECT_EQ(data_->snapRequest.noiseReferencePrn, 16);
}

TEST_F(DownloadChannelsTest, DueSatellitesAreNeverDroppedForStrongerOnes)
{
    // 13 usable satellites, 11 places (13 channels, one window each).
    Predict({{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}, {6, 60}, {7, 70}, {8, 80}, {9, 90}, {10, 100},
             {11, 110}, {12, 120}, {13, 130}});
    State().captureSubframeIndex = 2;
    // The two due satellites take the first places although they have no measured strength. Nine
    // places remain for the eleven others, so the two weakest, PRN 4 at 12 dB and PRN 13 at 11 dB,
    // fall out.
    State().subframeDue[2] = (1u << 0) | (1u << 1);  // PRN 1 and 2 due, not detected
    Detected({{3, 30}, {4, 12}, {5, 31}, {6, 32}, {7, 33}, {8, 34}, {9, 35}, {10, 36}, {11, 37}, {12, 38}, {13, 11}});
    ASSERT_EQ(AidingWhileTrackingAidingHelper(data_), 0);
    std::vector<uint32_t> prns = Prns();
    prns.resize(11);
    // Those kept stay in prediction order and are not sorted by strength: PRN 12 is the strongest
    // at 38 dB and still comes last.
    EXPECT_EQ(prns, (std::vector<uint32_t>{1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12}));  // 4 and 13 weakest
    EXPECT_EQ(State().predictedChannelCount, 11u);
    EXPECT_EQ(VlModeRecordOf(data_)->track.aidedValidCount, 11);
    EXPECT_EQ(gLastOptions, (std::vector<uint8_t>{1}));
}

TEST_F(DownloadChannelsTest, MoreDueThanPlacesDropsTheWeakest)
{
    // Two of the five channels are held back for noise references, which leaves three places for
    // five due satellites.
    rig_.maxSats = 5;  // 3 places
    Predict({{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}});
    State().captureSubframeIndex = 0;
    State().subframeDue[0] = 0x1F;
    // PRN 5 is not detected and ranks below every measured one, so it goes first, followed by PRN
    // 3 at 15 dB. PRN 1, 2 and 4 keep their places.
    Detected({{1, 20}, {2, 25}, {3, 15}, {4, 30}});
    ASSERT_EQ(AidingWhileTrackingAidingHelper(data_), 0);
    std::vector<uint32_t> prns = Prns();
    prns.resize(3);
    EXPECT_EQ(prns, (std::vector<uint32_t>{1, 2, 4}));
}

TEST_F(DownloadChannelsTest, SubframeIndexAboveFourRefused)
{
    State().captureSubframeIndex = 5;
    EXPECT_EQ(AidingWhileTrackingAidingHelper(data_), -8);
    // Index 4 is the last of the five due masks and must still be accepted; 5 would read past the
    // array.
    State().captureSubframeIndex = 4;
    EXPECT_EQ(AidingWhileTrackingAidingHelper(data_), 0);
}

TEST_F(DownloadChannelsTest, TlmDueFirstThenTheRest)
{
    rig_.maxSats = 6;  // 4 places
    Predict({{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}, {6, 60}}, 0x4);
    // Bit PRN-1 marks a satellite, so shifts of 4 and 5 mean PRN 5 and 6. They move to the front,
    // and the two places left go to the first others in prediction order.
    State().tlmDueMask = (1u << 4) | (1u << 5);  // PRN 5 and 6
    ASSERT_EQ(AidingWhileTrackingTlmAidingHelper(data_), 0);
    std::vector<uint32_t> prns = Prns();
    prns.resize(4);
    EXPECT_EQ(prns, (std::vector<uint32_t>{5, 6, 1, 2}));
    EXPECT_EQ(VlModeRecordOf(data_)->track.aidedValidCount, 6);  // the usable entries
}

TEST_F(DownloadChannelsTest, NcfixSatellitesAddedWithTheirOffsets)
{
    // 3 usable predicted satellites and PRN 9 predicted but not usable: only
    // the NCFIX list gives it a channel.
    Predict({{1, 10}, {2, 20}, {3, 30}});
    AgpsAidingEntry& e = rig_.satellites.entries[rig_.satellites.count++];
    e.prn = 9;
    e.source = 0x2;
    e.doppler = -300.0f;
    // Built on the modulus of EphemerisAidingHelper instead of kPeriodM, because that helper
    // computes this satellite's code phase.
    e.pseudoRange = static_cast<float>(299792.448 + 200.2 * kChipM);
    State().downloadCount = 1;
    State().download[0] = VlDownloadCandidate{.prn = 9, .snr = 20.0f, .codePhaseOffsetChips = 2.0f, .dopplerOffsetHz = 15.0f};
    ASSERT_EQ(AidingWhileTrackingAlmanacAidingHelper(data_), 0);
    const FmSnapRequest& r = data_->snapRequest;
    // PRN 9 brings the satellites to four, an even number, so two noise channels follow, with PRN
    // 4 as the lowest PRN that is not predicted.
    ASSERT_EQ(Prns(), (std::vector<uint32_t>{1, 2, 3, 9, 4, 4}));
    const FmSnapChannel& ch = r.channels[3];
    // The prediction of 200.2 chips is rounded to 200.0, shifted by the measured 2.0, reduced by
    // the 1.5 chip lead and raised by 3.5 to place the window: 204.0. The Doppler adds up
    // likewise, -300 + 15 = -285 Hz.
    EXPECT_NEAR(ch.codePhase, 200.0 + 2.0 - 1.5 + 3.5, 1e-3);
    EXPECT_FLOAT_EQ(ch.doppler, -285.0f);
    EXPECT_EQ(ch.expectedBitCount, 0);
    EXPECT_EQ(State().ncfixChannelCount, 1u);
    EXPECT_EQ(State().predictedChannelCount, 4u);  // the almanac helper counts the total
}

TEST_F(DownloadChannelsTest, EphemerisModeFreesPlacesForNcfix)
{
    struct Case {
        uint32_t mode;
        std::vector<uint8_t> candidates;
        uint16_t expectCount;
        std::vector<uint32_t> tail;  // PRNs from the freed places on
    };
    // The budget of 11 is already used up by PRN 1 to 11. In mode 1 the last channel gives way, so
    // PRN 20 replaces PRN 11 and the count stays 11.
    const Case cases[] = {
        {1, {20}, 11, {20}},          // one candidate: one place freed
        {1, {20, 21}, 11, {20}},      // several: one place, the first listed only
        {0, {20}, 11, {}},            // mode 0 frees nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode * 10 + c.candidates.size());
        rig_.satellites = AgpsAiding{};
        for (uint8_t prn = 1; prn <= 11; ++prn) {
            AgpsAidingEntry& e = rig_.satellites.entries[rig_.satellites.count++];
            e.prn = prn;
            e.source = 0x1;
            e.pseudoRange = 2.0e7f;
        }
        for (uint8_t prn : c.candidates) {
            AgpsAidingEntry& e = rig_.satellites.entries[rig_.satellites.count++];
            e.prn = prn;
            e.source = 0x2;
            e.pseudoRange = 2.1e7f;
        }
        data_->snapRequest.aiding = rig_.satellites;
        // Each case starts with an empty candidate list; the loop below appends at downloadCount
        // and would otherwise add to the previous case's candidates.
        VlDownloadChannelsReset(data_);
        for (uint8_t prn : c.candidates)
            State().download[State().downloadCount++] = VlDownloadCandidate{.prn = prn, .snr = 30.0f};
        FmSnapRequest& r = data_->snapRequest;
        r.geometry.corr.rangeGates = 15;
        for (uint16_t i = 0; i < 11; ++i) {
            r.channels[i] = FmSnapChannel{};
            r.channels[i].prn = i + 1u;
        }
        uint16_t count = 11;
        ASSERT_EQ(EphemerisAidingHelper(data_, 11, &count, c.mode), 0);
        EXPECT_EQ(count, c.expectCount);
        std::vector<uint32_t> tail;
        // Starts at the first freed place. With an empty expected tail it starts at 11, so a
        // channel added by mistake would show up here.
        for (uint16_t i = static_cast<uint16_t>(11 - c.tail.size()); i < count; ++i) tail.push_back(r.channels[i].prn);
        EXPECT_EQ(tail, c.tail);
    }
}

TEST_F(DownloadChannelsTest, NcfixCandidatesOrderedByNeedThenSnr)
{
    rig_.satellites = AgpsAiding{};
    for (uint8_t prn : {20, 21, 22, 23}) {
        AgpsAidingEntry& e = rig_.satellites.entries[rig_.satellites.count++];
        e.prn = prn;
        e.source = 0x2;
        e.pseudoRange = 2.0e7f;
    }
    data_->snapRequest.aiding = rig_.satellites;
    data_->snapRequest.geometry.corr.rangeGates = 15;
    State().download[0] = VlDownloadCandidate{.prn = 20, .snr = 40.0f};
    State().download[1] = VlDownloadCandidate{.prn = 21, .snr = 30.9f};
    State().download[2] = VlDownloadCandidate{.prn = 22, .snr = 30.1f};
    State().download[3] = VlDownloadCandidate{.prn = 23, .snr = 35.0f};
    State().downloadCount = 4;
    // Indexed by PRN-1. PRN 20 is the strongest candidate at 40 dB, but its lower need puts it
    // behind the three others, and only three places are free (11 less 8), so it gets none.
    State().ephNeeded[19] = 4;  // PRN 20 needs only subframe 3
    State().ephNeeded[20] = 1;
    State().ephNeeded[21] = 1;
    State().ephNeeded[22] = 1;
    uint16_t count = 8;
    for (uint16_t i = 0; i < 8; ++i) data_->snapRequest.channels[i].prn = i + 1u;
    ASSERT_EQ(EphemerisAidingHelper(data_, 11, &count, 0), 0);
    ASSERT_EQ(count, 11);
    // Need 1 first; among them 30.9 and 30.1 tie at 30 dB and keep list order.
    EXPECT_EQ(data_->snapRequest.channels[8].prn, 23u);
    EXPECT_EQ(data_->snapRequest.channels[9].prn, 21u);
    EXPECT_EQ(data_->snapRequest.channels[10].prn, 22u);
    EXPECT_EQ(State().ncfixChannelCount, 3u);
}

}  // namespace
