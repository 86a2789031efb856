// Capture aiming against its tables, worked by hand: the channel budget per
// code-window count, the window code phases on the 1023-chip circle, range
// migration, bit-edge offset, code NCO words and power levels of a channel,
// the data-bit kind by capture time, the satellite order and the widening
// of the windows.
#include "engine/modes/tracking/tracking_aiming.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/acquisition/bit_predict.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/navigation/tracking.h"

namespace {

constexpr double kPeriodM = 299792.4375;  // range of one code period
// 1023 of these chips make 299792.458 m, about 0.02 m more than kPeriodM. Over the 70 periods used
// by Predicted() the gap grows to 1.4 m, or 0.005 chip.
constexpr double kChipM = 293.0522561;

// Each test starts from the same request: a 512 ms capture, 15 gates, 2 ms time samples, one code
// window and a start at second 37. Since 37 mod 6 is 1, that capture does not begin at a subframe
// start; tests that need one set the second to 36.
class TrackingAiming : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        data_->active.ephemerisMinCount = 3;
        data_->snapRequest.clockDrift = 0.0f;  // channels carry the predicted Doppler itself
        FmSnapRequest& r = data_->snapRequest;
        r.snapLength = 512;
        r.geometry.corr.rangeGates = 15;
        r.geometry.corr.timeSampleMs = 2;
        r.startStamp = VlHardwareTimeRef{.ticks = 1, .week = 2300, .seconds = 37, .nanoseconds = 680000000};
        Track().halfRangesFactor = 1;
    }
    VlTrackingRegion& Track() { return VlModeRecordOf(data_)->track; }
    // PRNs 1..n aided by ephemeris, 70 code periods plus the chips away.
    void Predicted(uint16_t n, double chips = 100.3)
    {
        // Starting from an empty list keeps entries of an earlier, longer prediction from staying
        // behind the new count.
        rig_.satellites = AgpsAiding{};
        rig_.satellites.count = n;
        for (uint16_t i = 0; i < n; ++i) {
            AgpsAidingEntry& e = rig_.satellites.entries[i];
            e.prn = static_cast<uint8_t>(i + 1);
            e.source = 1;
            // The Doppler grows with the PRN, so ordering by smallest Doppler leaves the
            // satellites in PRN order and the tests can foretell which channel holds which
            // satellite.
            e.doppler = 100.0f * static_cast<float>(i + 1);
            // A float near 21 million metres has a step of 2 m, so the chips come back with up to
            // 1 m, or 0.0034 chip, of error.
            e.pseudoRange = static_cast<float>(70.0 * kPeriodM + chips * kChipM);
        }
    }
    const FmSnapRequest& Request() const { return data_->snapRequest; }
};

// Runs the whole aiding step for each row, then takes the channel list apart: satellite windows
// first, noise channels next, fillers last. The totals in the table are 7, 10, 13 and 14, and a
// sum between two of them is filled up to the next. The ephemeris helper is not asked once 12
// satellite windows are programmed; with 5, 6 or 9 it is.
TEST_F(TrackingAiming, ChannelBudgetPerWindowCount)
{
    struct Case {
        uint16_t windows;
        uint16_t aided;
        uint32_t bitsType;
        uint8_t ultra;
        uint32_t second;
        uint16_t satelliteChannels;  // windows programmed
        int32_t ephemerisBudget;     // -1: not asked
        uint16_t total;
        uint8_t fillerPrn;
    };
    const Case cases[] = {
        {1, 14, 0, 0, 37, 12, -1, 13, 0},  // 12 windows, a noise channel, 13 aligned
        {2, 14, 0, 0, 37, 12, -1, 14, 0},  // 6 satellites x 2, two noise, 14 aligned
        {1, 5, 0, 0, 37, 5, 11, 7, 6},     // 5 + noise = 6, one filler to 7
        {2, 3, 0, 0, 37, 6, 12, 10, 4},    // 6 + 2 noise = 8, two fillers to 10
        {3, 14, 0, 0, 37, 9, 12, 14, 15},  // 3 satellites x 3, 3 noise = 12, two fillers to 14
        {1, 5, 1, 0, 37, 5, 11, 7, 6},     // TLM bits: no noise channel, two fillers
        {2, 14, 0, 1, 36, 12, -1, 13, 0},  // ULTRA-HIGH at a subframe start: one window
        {2, 14, 0, 1, 37, 12, -1, 14, 0},
    };
    for (const Case& c : cases) {
        Predicted(c.aided);
        // The rig's lists grow from case to case; without clearing them the check for exactly one
        // call would count the earlier rows too.
        rig_.ephemerisBudgets.clear();
        rig_.ephemerisCounts.clear();
        Track().halfRangesFactor = c.windows;
        Track().dataBitsType = c.bitsType;
        // In the seventh row second 36 is a subframe start (36 mod 6 = 0) and the two windows
        // asked for shrink to one: 12 satellites in 12 channels and one noise channel make 13. At
        // second 37 the same setup keeps two windows, so 6 satellites fill the 12 channels and two
        // noise channels make 14.
        VlModeRecordOf(data_)->ultraHighSensitivity = c.ultra;
        data_->snapRequest.startStamp.seconds = c.second;
        ASSERT_EQ(SingleTrackAidingHelper(data_), 0);
        const FmSnapRequest& r = Request();
        EXPECT_EQ(r.channelCount, c.total) << c.windows << " " << c.aided;
        if (c.ephemerisBudget < 0) {
            EXPECT_TRUE(rig_.ephemerisBudgets.empty()) << c.windows << " " << c.aided;
        } else {
            ASSERT_EQ(rig_.ephemerisBudgets.size(), 1u);
            EXPECT_EQ(rig_.ephemerisBudgets[0], static_cast<uint32_t>(c.ephemerisBudget));
            EXPECT_EQ(rig_.ephemerisCounts[0], c.satelliteChannels);
        }
        uint16_t programmed = 0;
        for (uint16_t i = 0; i < r.channelCount; ++i) {
            // Noise and filler channels carry PRN aided + 1, so this comparison keeps them out of
            // the sum.
            if (r.channels[i].prn <= c.aided) programmed++;
        }
        EXPECT_EQ(programmed, c.satelliteChannels) << c.windows << " " << c.aided;
        EXPECT_EQ(Track().alignmentFillerPrn, c.fillerPrn) << c.windows << " " << c.aided;
        EXPECT_EQ(Track().aidedValidCount, c.aided);
        if (c.bitsType != 1) {
            // Noise references sit on the lowest PRN not predicted.
            EXPECT_EQ(Track().noiseReferencePrn, c.aided + 1);
            // The first noise channel follows directly after the last satellite window. Its code
            // NCO word of 0 matters later, because SatelliteChannel() in the correlation uses it
            // to tell such a channel from a satellite.
            const FmSnapChannel& noise = r.channels[c.satelliteChannels];
            EXPECT_EQ(noise.prn, c.aided + 1u);
            EXPECT_EQ(noise.rangeMigration, 0x7FFF);
            EXPECT_EQ(noise.normalisation, 5);
            EXPECT_EQ(noise.codeNco, 0u);
            EXPECT_EQ(noise.doppler, 0.0f);
        }
    }
}

TEST_F(TrackingAiming, WindowCodePhasesWrapOnTheCodeCircle)
{
    struct Case {
        double chips;  // c of the pseudo-range
        uint16_t windows;
        std::vector<double> phases;  // by hand: v = nearest half chip, G = 15
    };
    const Case cases[] = {
        {100.3, 1, {104.0}},     {100.3, 2, {107.5, 100.0}},    {100.3, 3, {111.5, 104.0, 96.5}},
        {0.2, 2, {7.0, 1022.5}}, {0.2, 3, {11.0, 3.5, 1019.0}}, {1022.9, 1, {3.5}},
    };
    for (const Case& c : cases) {
        Predicted(3, c.chips);
        Track().halfRangesFactor = c.windows;
        ASSERT_EQ(SingleTrackAidingHelper(data_), 0);
        const FmSnapRequest& r = Request();
        for (size_t w = 0; w < c.phases.size(); ++w) {
            EXPECT_EQ(r.channels[w].prn, 1u);
            EXPECT_NEAR(r.channels[w].codePhase, c.phases[w], 1e-9) << c.chips << " window " << w;
        }
        // The reference phase keeps the predicted chips unrounded, unlike the window phase. The
        // allowance of 0.01 chip is 2.9 m, enough for the float step of the pseudo-range and the
        // 1.4 m between the two period lengths.
        EXPECT_NEAR(r.channels[c.phases.size() - 1].referenceCodePhase, c.chips, 0.01);
        // The windows of one satellite must be adjacent, with the next satellite directly behind
        // them; MergeWindows() in the correlation relies on this layout.
        EXPECT_EQ(r.channels[c.phases.size()].prn, 2u);
    }
}

TEST_F(TrackingAiming, ChannelMigrationBitEdgeAndNcoWord)
{
    struct Case {
        float doppler;  // Hz
        uint32_t snapMs;
        float pseudoRange;  // m
        // The code Doppler is the carrier Doppler divided by 1540: 2000 Hz moves the code 1.2987
        // chips per second, so half a chip takes 385 ms. 0x7FFF stands for no migration, which the
        // same 2000 Hz gives in a 512 ms capture.
        int16_t migration;  // ms per half chip
        // Counted against the 20 code periods of a data bit: 21.0e6 m is 70.05 periods, 10 past a
        // whole number of bits, and gives -10. 24.0e6 m is 80.06 periods, four whole bits, and
        // gives 0.
        int16_t bitEdge;    // ms
        // Full scale is 16777215, which is 2^24 - 1. For -1023 Hz the word is a thousandth of it,
        // 16777; for +1023 Hz that thousandth is taken off full scale, leaving 16760437.8. Zero
        // Doppler gives 0 and not full scale.
        double nco;         // by hand, single-precision rounding within 1
    };
    const Case cases[] = {
        {2000.0f, 1280, 21.0e6f, 385, -10, 16777215.0 - 2000.0 / 1023.0 / 1000.0 * 16777215.0},
        {2000.0f, 512, 24.0e6f, 0x7FFF, 0, 16744415.7},
        {0.0f, 1280, 18.3e6f, 0x7FFF, -19, 0.0},
        {-1023.0f, 512, 29.7e6f, 0x7FFF, 19, 16777.0},
        {1023.0f, 512, 18.0e6f, 0x7FFF, 0, 16760437.785},
        {1.0f, 1280, 29.9e6f, 0x7FFF, 0, 16777198.6},  // a half chip every 770 s: none in a capture
    };
    for (const Case& c : cases) {
        AgpsAidingEntry selection[1] = {};
        selection[0].prn = 9;
        selection[0].source = 1;
        selection[0].doppler = c.doppler;
        selection[0].pseudoRange = c.pseudoRange;
        data_->snapRequest.snapLength = c.snapMs;
        Track().dataBitsType = 0;
        // The channel number goes in and out: the call fills channel 4 and leaves 5 as the next
        // free one.
        uint16_t channel = 4;
        EXPECT_EQ(SetSatelliteParams(data_, selection, 0, 0.0f, 1, 0, &channel), 0);
        EXPECT_EQ(channel, 5);
        const FmSnapChannel& ch = Request().channels[4];
        EXPECT_EQ(ch.prn, 9u);
        EXPECT_EQ(ch.rangeMigration, c.migration) << c.doppler << " " << c.snapMs;
        EXPECT_EQ(ch.bitEdgeOffset, c.bitEdge) << c.pseudoRange;
        EXPECT_NEAR(static_cast<double>(ch.codeNco), c.nco, 1.0) << c.doppler;
        EXPECT_LT(ch.codeNco, 1u << 24);
        // The call does ask for bits (fifth argument 1), but a capture of kind 0 has none to give.
        EXPECT_EQ(ch.expectedBitCount, 0);
    }
    AgpsAidingEntry selection[1] = {};
    selection[0].doppler = -500.0f;
    uint16_t channel = 0;
    // The fourth argument is an offset added to the satellite's Doppler: -500 - 20 = -520 Hz.
    EXPECT_EQ(SetSatelliteParams(data_, selection, 0, -20.0f, 1, 0, &channel), 0);
    EXPECT_EQ(Request().channels[0].doppler, -520.0f);
    // Channel 16 and satellite index 16 are both refused with -8, and a refused call must not
    // advance the channel number. The index has to be checked before the entry is read, because
    // this selection holds a single entry.
    channel = 16;
    EXPECT_EQ(SetSatelliteParams(data_, selection, 0, 0.0f, 1, 0, &channel), -8);
    EXPECT_EQ(channel, 16);
    channel = 0;
    EXPECT_EQ(SetSatelliteParams(data_, selection, 16, 0.0f, 1, 0, &channel), -8);
    EXPECT_EQ(channel, 0);
}

// The receiver drift stays in the captured samples: a channel removes the
// request's drift with the Doppler. The navigation works on the captures'
// time, so its own drift estimate (what the request left over) is the
// prediction's business, never taken out twice. 1575.42 Hz per ppm.
TEST_F(TrackingAiming, ChannelsTakeTheReceiverDriftOutWithTheDoppler)
{
    // At 1575.42 Hz per ppm, 0.3 ppm is 472.626 Hz and 2000 - 472.626 = 1527.374; -0.5 ppm adds
    // 787.71 Hz. The third row sets 14.989623 m/s, which is 0.05 ppm of the speed of light, and
    // must change nothing.
    struct Case {
        float requestPpm;
        double navMps;
        float doppler;  // Hz, of the channel
    };
    const Case cases[] = {
        {0.0f, 0.0, 2000.0f},         // no drift known
        {0.3f, 0.0, 1527.374f},       // the request's drift
        {0.3f, 14.989623, 1527.374f}, // 0.05 ppm left over: already in the prediction
        {-0.5f, 0.0, 2787.71f},
    };
    auto tracking = std::make_unique<VlTracking>();
    // The fixture's pointer is put back at the end, before the local tracking object it was
    // replaced by is freed.
    VlTracking* saved = data_->tracking;
    data_->tracking = tracking.get();
    for (const Case& c : cases) {
        AgpsAidingEntry selection[1] = {};
        selection[0].prn = 5;
        selection[0].doppler = 2000.0f;
        selection[0].pseudoRange = 22.0e6f;
        data_->snapRequest.clockDrift = c.requestPpm;
        tracking->clockDriftD = c.navMps;
        uint16_t channel = 0;
        ASSERT_EQ(SetSatelliteParams(data_, selection, 0, 0.0f, 0, 0, &channel), 0);
        EXPECT_NEAR(Request().channels[0].doppler, c.doppler, 0.01) << c.requestPpm << " " << c.navMps;
    }
    data_->tracking = saved;
}

// Listed satellites at 30, 20, 10 and 0 dB step through the levels 1, 2, 3 and 4, so a weaker
// signal gets a higher number, and -10 dB stays at 4. A satellite without a result gets level 1,
// as does mode 7 even at 20 dB. Mode 13 also sets the marker at 10 dB but not at 0 dB. A request
// normalisation of 1 gives level 0.
TEST_F(TrackingAiming, PowerLevelsFromTheNcfixResults)
{
    struct Case {
        uint32_t powerMode;
        int listed;
        float snr;  // dB of the NCFIX result
        uint8_t agc;
        int32_t level;  // table row by P = SNR - 153.0412 + offset, 2 ms column
        uint8_t marker;
    };
    const Case cases[] = {
        {0, 0, 0.0f, 0, 1, 0},   {0, 1, 30.0f, 0, 1, 0}, {0, 1, 20.0f, 0, 2, 0},  {0, 1, 0.0f, 0, 4, 0},
        {0, 1, -10.0f, 0, 4, 0}, {1, 1, 20.0f, 0, 2, 0}, {11, 1, 10.0f, 0, 3, 0}, {2, 0, 20.0f, 0, 1, 0},
        {13, 1, 10.0f, 0, 3, 1}, {13, 1, 0.0f, 0, 4, 0}, {13, 0, 10.0f, 0, 1, 0}, {7, 1, 20.0f, 0, 1, 0},
        {0, 1, 20.0f, 1, 0, 0},
    };
    for (const Case& c : cases) {
        VlTrackingRegion& t = Track();
        t.ncfixMarkerCount = 0;
        t.ncfixFoundCount = 2;
        t.ncfixFound[0] = FmNcfixFound{.prn = 3, .snr = 40.0f};
        // The result for PRN 9 stands second, behind one of 40 dB for PRN 3, so the level must
        // come from a search by PRN. An unlisted case puts PRN 4 here instead.
        t.ncfixFound[1] = FmNcfixFound{.prn = static_cast<uint8_t>(c.listed != 0 ? 9 : 4), .snr = c.snr};
        data_->snapRequest.normalisation = c.agc;
        AgpsAidingEntry selection[1] = {};
        selection[0].prn = 9;
        uint16_t channel = 0;
        // A cleared channel keeps the level and marker of the previous row from passing for this
        // one's.
        data_->snapRequest.channels[0] = FmSnapChannel{};
        SetSatelliteParams(data_, selection, 0, 0.0f, 0, c.powerMode, &channel);
        EXPECT_EQ(Request().channels[0].normalisation, c.level) << c.powerMode << " " << c.listed << " " << c.snr;
        EXPECT_EQ(Request().channels[0].windowByte, c.marker) << c.powerMode << " " << c.snr;
        EXPECT_EQ(t.ncfixMarkerCount, c.marker);
    }
}

// Kind 1 needs a start 678 to 900 ms after a subframe start, both ends included. Kind 4 begins at
// 1281 ms: second 37 is 1 s into the subframe that began at 36, so 280 ms gives none and 281 ms
// gives 4. An 80 ms capture or a running start solution gets no bits. In ultra-high sensitivity,
// repetition 60 gives kind 2 where 59 still gives 4.
TEST_F(TrackingAiming, DataBitsKindByCaptureTime)
{
    struct Case {
        uint32_t second;
        uint32_t ms;
        uint32_t snapMs;
        uint8_t ultra;
        uint8_t repetition;
        uint32_t flags;
        int32_t type;
    };
    const Case cases[] = {
        {36, 700, 512, 0, 0, 0, 1},  // 700 ms into a subframe start
        {36, 678, 512, 0, 0, 0, 1},
        {36, 900, 512, 0, 0, 0, 1},
        {36, 901, 512, 0, 0, 0, 0},
        {36, 677, 512, 0, 0, 0, 0},
        {43, 680, 512, 0, 0, 0, 4},  // s mod 30 = 13: subframe 3
        {49, 680, 512, 0, 0, 0, 0},  // s mod 30 = 19: subframe 4
        {37, 280, 512, 0, 0, 0, 0},
        {37, 281, 512, 0, 0, 0, 4},
        {38, 100, 512, 0, 0, 0, 4},
        {36, 700, 80, 0, 0, 0, 0},
        {36, 700, 512, 0, 0, FM_STATE_START_SOLUTION, 0},
        {36, 680, 1280, 1, 60, 0, 2},
        {37, 680, 1280, 1, 60, 0, 2},
        {37, 680, 1280, 1, 59, 0, 4},
    };
    for (const Case& c : cases) {
        data_->snapRequest.snapLength = c.snapMs;
        VlModeRecordOf(data_)->ultraHighSensitivity = c.ultra;
        Track().requestRepetition = c.repetition;
        data_->stateFlags = c.flags;
        EXPECT_EQ(DataBitsType(data_, 2300, c.second, c.ms * 1000000u), c.type) << c.second << " " << c.ms;
        EXPECT_EQ(Track().dataBitsType, static_cast<uint32_t>(c.type));
    }
}

// The window is half open and 4 ms wide: 678000000 ns is in, 682000000 ns is out. It counts only
// in seconds divisible by 6, second 0 included, so second 37 fails although its 680 ms would fit.
TEST_F(TrackingAiming, DataBitsWindowAfterASubframeStart)
{
    struct Case {
        uint32_t second;
        uint32_t ns;
        int32_t have;
    };
    const Case cases[] = {
        {36, 681000000, 1}, {36, 681999999, 1}, {36, 682000000, 0}, {36, 678000000, 1},
        {36, 677999999, 0}, {37, 680000000, 0}, {0, 679000000, 1},
    };
    for (const Case& c : cases) {
        const AgpsTime t{.week = 2300, .seconds = c.second, .nanoseconds = c.ns};
        EXPECT_EQ(isHaveDataBits(&t), c.have) << c.second << " " << c.ns;
    }
}

TEST_F(TrackingAiming, TlmAndHowBitsReachAChannelOfATlmCapture)
{
    Predicted(3);
    data_->snapRequest.startStamp.seconds = 36;
    data_->snapRequest.startStamp.nanoseconds = 700000000;
    // Stores the kind in the tracking region, so it must run before the aiding step, which picks
    // the channels' bits by it.
    DataBitsType(data_, 2300, 36, 700000000);
    ASSERT_EQ(Track().dataBitsType, 1u);
    ASSERT_EQ(SingleTrackAidingHelper(data_), 0);
    uint8_t bits[60] = {};
    uint8_t valid = 0;
    int32_t count = 0;
    ASSERT_GE(
        HowDataBitsGenerator1(2300, 36, 700000000, static_cast<uint8_t>(data_->active.spoofBit), bits, &valid, &count),
        0);
    // Without this check a count of 0 would let the comparison of the bits below pass on nothing.
    ASSERT_GT(count, 0);
    EXPECT_EQ(Request().channels[0].expectedBitCount, count);
    EXPECT_EQ(0, std::memcmp(Request().channels[0].expectedBits, bits, static_cast<size_t>(count)));
}

TEST_F(TrackingAiming, MissingTlmOrBitsAidingLeavesChannelsWithoutBits)
{
    struct Case {
        uint32_t type;
        uint32_t bitsEnable;
    };
    const Case cases[] = {{FM_DATA_BITS_ULTRA_TLM, 4}, {FM_DATA_BITS_EPHEMERIS, 4}, {FM_DATA_BITS_EPHEMERIS, 0}};
    for (const Case& c : cases) {
        data_->active.bitsEnable = c.bitsEnable;
        AgpsAidingEntry selection[1] = {};
        selection[0].prn = 12;
        // A leftover count of 7 shows that the call clears the field itself when it has no bits to
        // deliver.
        data_->snapRequest.channels[0].expectedBitCount = 7;
        Track().dataBitsType = c.type;
        uint16_t channel = 0;
        EXPECT_GE(SetSatelliteParams(data_, selection, 0, 0.0f, 1, 0, &channel), 0);
        EXPECT_EQ(Request().channels[0].expectedBitCount, 0) << c.type << " " << c.bitsEnable;
    }
    // Without asking for bits a TLM capture's channel carries none either.
    Track().dataBitsType = FM_DATA_BITS_TLM_HOW;
    AgpsAidingEntry selection[1] = {};
    uint16_t channel = 0;
    EXPECT_EQ(SetSatelliteParams(data_, selection, 0, 0.0f, 0, 0, &channel), 0);
    EXPECT_EQ(Request().channels[0].expectedBitCount, 0);
}

TEST_F(TrackingAiming, RecentlyMeasuredSatellitesFirstThenBySmallestDoppler)
{
    Track().halfRangesFactor = 2;
    // Satellite n has bit n - 1 in a history mask. PRN 5 and PRN 9 are marked in different
    // entries, and both count as recently measured.
    Track().satMaskHistory[3] = 1u << (5 - 1);
    Track().satMaskHistory[9] = 1u << (9 - 1);
    rig_.satellites = AgpsAiding{};
    const std::pair<uint8_t, float> list[] = {{3, 100.0f}, {5, -800.0f}, {7, -50.0f}, {9, 300.0f}};
    for (const auto& [prn, doppler] : list) {
        AgpsAidingEntry& e = rig_.satellites.entries[rig_.satellites.count++];
        e.prn = prn;
        e.source = 1;
        e.doppler = doppler;
        e.pseudoRange = 2.1e7f;
    }
    ASSERT_EQ(SingleTrackAidingHelper(data_), 0);
    const AgpsAiding& sorted = Request().aiding;
    std::vector<int> order;
    for (uint16_t i = 0; i < sorted.count; ++i) order.push_back(sorted.entries[i].prn);
    // The measured pair comes first, 9 before 5 because 300 Hz is less than 800 Hz in magnitude;
    // then 7 before 3, with 50 Hz against 100 Hz.
    EXPECT_EQ(order, (std::vector<int>{9, 5, 7, 3}));
    EXPECT_EQ(GetNextBestSatIndex(data_, 4, 0), -1);
    // One window keeps the prediction's order.
    Track().halfRangesFactor = 1;
    ASSERT_EQ(SingleTrackAidingHelper(data_), 0);
    EXPECT_EQ(Request().aiding.entries[0].prn, 3);
}

// The steps build on each other, since the factor and the flag live on in the tracking region.
// Three aided satellites widen to 2 for snap kind 0 but not for kind 4, a further drop to two
// satellites does not widen again, and four bring the factor back to 1.
TEST_F(TrackingAiming, FewAidedSatellitesWidenTheWindowsUntilMoreAreAided)
{
    struct Step {
        uint16_t aided;
        uint32_t kind;
        uint16_t factor;
        uint8_t few;
    };
    const Step steps[] = {{4, 0, 1, 0}, {3, 4, 1, 0}, {3, 0, 2, 1}, {2, 0, 2, 1}, {4, 0, 1, 0}};
    for (const Step& s : steps) {
        Predicted(s.aided);
        // UpdateHalfRangesFactor() is called directly here, so the request's aiding list has to be
        // filled by hand.
        data_->snapRequest.aiding = rig_.satellites;
        data_->snapKind = s.kind;
        EXPECT_EQ(UpdateHalfRangesFactor(data_), 0);
        EXPECT_EQ(Track().halfRangesFactor, s.factor) << s.aided << " " << s.kind;
        EXPECT_EQ(Track().fewSatsWideWindows, s.few);
    }
    // Windows raised by the exit table stay when few satellites are aided.
    Track().halfRangesFactor = 3;
    Predicted(2);
    data_->snapRequest.aiding = rig_.satellites;
    UpdateHalfRangesFactor(data_);
    EXPECT_EQ(Track().halfRangesFactor, 3);
}

TEST_F(TrackingAiming, TooFewAidedSatellitesCancelTheCapture)
{
    Predicted(2);
    // The value -22 is the one the correlation steps take as cancelled, so they skip their work
    // when it arrives as the previous result.
    EXPECT_EQ(SingleTrackAidingHelper(data_), -22);
    rig_.maxSats = 16;  // limited to 13
    Predicted(16);
    ASSERT_EQ(SingleTrackAidingHelper(data_), 0);
    EXPECT_EQ(Request().channelCount, 13);
}

TEST_F(TrackingAiming, NoWindowFactorStillProgramsOneWindowPerSatellite)
{
    Track().halfRangesFactor = 0;
    Predicted(5);
    ASSERT_EQ(SingleTrackAidingHelper(data_), 0);
    // Budget 12: the ephemeris helper is asked; no noise channel (n = 0).
    ASSERT_EQ(rig_.ephemerisBudgets.size(), 1u);
    EXPECT_EQ(rig_.ephemerisBudgets[0], 12u);
    EXPECT_EQ(Request().channels[4].prn, 5u);
    EXPECT_EQ(Request().channels[5].prn, 6u);  // filler to 7
    EXPECT_EQ(Request().channelCount, 7);
}

TEST(AimWrapChips, StaysOnTheCodeCircle)
{
    const double cases[][2] = {{-0.5, 1022.5}, {1023.0, 0.0},  {1026.5, 3.5},
                               {0.0, 0.0},     {-1023.0, 0.0}, {511.25, 511.25}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(VlAimWrapChips(c[0]), c[1]) << c[0];
}

}  // namespace
