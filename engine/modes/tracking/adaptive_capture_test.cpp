// The adaptive capture length against its tables, each case worked by hand
// from the threshold rows (512/256/128/80/64 ms; coherent 17/23/28/36/37 dB,
// non-coherent 22/28/31/39/40 dB) and the satellite-count rows of the
// defaults: shortening, lengthening, the kind switch, the floors and resets.
#include "engine/modes/tracking/adaptive_capture.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/modes/selection/mode_test_rig.h"

namespace {

// OK and UP rows for 3..16 aided satellites.
constexpr uint8_t kOk[14] = {3, 4, 5, 6, 7, 7, 8, 8, 9, 9, 9, 10, 10, 10};
constexpr uint8_t kUp[14] = {20, 20, 20, 5, 6, 6, 7, 7, 7, 7, 7, 8, 8, 9};

class AdaptiveCapture : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        for (int k = 3; k <= 16; ++k) {
            data_->adaptiveOk[k] = kOk[k - 3];
            data_->adaptiveUp[k] = kUp[k - 3];
        }
        data_->adaptiveBufferLength = 5;
        data_->snapRequest.snapLength = 512;
        VlTrackingRegion& t = Track();
        t.trackCycleCount = 3;
        t.aidedValidCount = 8;
        t.coherentIntegrationLength = 512;
        t.nonCoherentIntegrationLength = 512;
        t.lastFixAccuracy = 3.0f;
        t.requestIntegrationMs = 512;
        data_->trackingSnrCount = 7;
        for (float& v : t.snrHistory) v = 100.0f;
    }
    VlTrackingRegion& Track() { return VlModeRecordOf(data_)->track; }
    void History(std::vector<float> values)
    {
        VlTrackingRegion& t = Track();
        for (size_t i = 0; i < values.size(); ++i) t.snrHistory[i] = values[i];
        t.snrHistoryCount = static_cast<uint32_t>(values.size());
    }
    uint16_t Adjust()
    {
        EXPECT_EQ(AdaptiveSnapAdjustLength(nullptr, data_, 0), 0);
        return static_cast<uint16_t>(data_->snapRequest.snapLength);
    }
};

TEST_F(AdaptiveCapture, StrongSeventhSatelliteHalvesANonCoherentCapture)
{
    History({30.0f, 31.0f, 35.0f, 30.5f, 40.0f});
    EXPECT_EQ(Adjust(), 256);
    EXPECT_EQ(Track().nonCoherentIntegrationLength, 256);
    EXPECT_EQ(Track().coherentIntegrationLength, 512);
    EXPECT_EQ(Track().requestIntegrationMs, 256);
}

TEST_F(AdaptiveCapture, LengthTable)
{
    struct Case {
        uint32_t bitsType;
        uint32_t lastFlag;
        uint16_t coherent;  // current lengths
        uint16_t nonCoherent;
        std::vector<float> history;
        float accuracy;
        uint8_t snrCount;  // m
        uint16_t expected;
    };
    const Case cases[] = {
        // Smallest value exactly at the 256 row's 28 dB: stays.
        {0, 0, 512, 512, {28.0f, 30.0f, 30.0f, 30.0f, 30.0f}, 3.0f, 7, 512},
        // Fewer than five values collected: no change.
        {0, 0, 512, 512, {40.0f, 40.0f, 40.0f, 40.0f}, 3.0f, 7, 512},
        // 128 -> 80 at 45 dB (80 row asks 39); 80 never goes below 80.
        {0, 0, 512, 128, {45.0f, 45.0f, 45.0f, 45.0f, 45.0f}, 3.0f, 7, 80},
        {0, 0, 512, 80, {50.0f, 50.0f, 50.0f, 50.0f, 50.0f}, 3.0f, 7, 80},
        // Coherent: 512 -> 256 above 23 dB; 128 is its floor.
        {1, 1, 512, 512, {24.0f, 24.0f, 24.0f, 24.0f, 24.0f}, 3.0f, 7, 256},
        {1, 1, 128, 512, {50.0f, 50.0f, 50.0f, 50.0f, 50.0f}, 3.0f, 7, 128},
        // Weak: 256 at or below its own 28 dB goes back to 512.
        {0, 0, 512, 256, {25.0f, 30.0f, 30.0f, 30.0f, 30.0f}, 3.0f, 7, 512},
        // Kind switch: coherent from a non-coherent 256 (28 dB): the first
        // coherent row asking 28 dB or more is 128.
        {1, 0, 512, 256, {30.0f, 30.0f, 30.0f, 30.0f, 30.0f}, 3.0f, 7, 128},
        // Non-coherent from a coherent 128 (28 dB): the 256 row.
        {0, 1, 128, 512, {30.0f, 30.0f, 30.0f, 30.0f, 30.0f}, 3.0f, 7, 256},
        // Ephemeris bits (4) never equal the flag; equal lengths keep the kind.
        {4, 1, 512, 512, {24.0f, 24.0f, 24.0f, 24.0f, 24.0f}, 3.0f, 7, 256},
        // No usable fix: one step longer and the history cleared.
        {0, 0, 512, 128, {45.0f, 45.0f, 45.0f, 45.0f, 45.0f}, 700.0f, 2, 256},
        // Many satellites measured (UP for 8 is 6) with a poor fix: longer.
        {0, 0, 512, 80, {45.0f, 45.0f, 45.0f, 45.0f, 45.0f}, 9.0f, 6, 128},
        // Accuracy 1000 with few satellites: back to 512.
        {0, 0, 256, 128, {45.0f, 45.0f, 45.0f, 45.0f, 45.0f}, 1000.0f, 2, 512},
    };
    for (const Case& c : cases) {
        VlTrackingRegion& t = Track();
        for (float& v : t.snrHistory) v = 100.0f;
        History(c.history);
        t.dataBitsType = c.bitsType;
        t.lastCoherenceFlag = c.lastFlag;
        t.coherentIntegrationLength = c.coherent;
        t.nonCoherentIntegrationLength = c.nonCoherent;
        t.lastFixAccuracy = c.accuracy;
        data_->trackingSnrCount = c.snrCount;
        data_->snapRequest.snapLength = c.bitsType != 0 ? c.coherent : c.nonCoherent;
        EXPECT_EQ(Adjust(), c.expected) << c.bitsType << " " << c.coherent << "/" << c.nonCoherent << " " << c.accuracy
                                        << " " << c.history[0];
    }
}

TEST_F(AdaptiveCapture, AccuracyOf1000ResetsBothLengthsAndTheHistory)
{
    History({45.0f, 45.0f, 45.0f, 45.0f, 45.0f});
    Track().coherentIntegrationLength = 256;
    Track().nonCoherentIntegrationLength = 128;
    Track().lastFixAccuracy = 1000.0f;
    data_->trackingSnrCount = 5;  // below UP = 6
    EXPECT_EQ(Adjust(), 512);
    EXPECT_EQ(Track().coherentIntegrationLength, 512);
    EXPECT_EQ(Track().nonCoherentIntegrationLength, 512);
    EXPECT_EQ(Track().snrHistoryCount, 0u);
    EXPECT_EQ(Track().snrHistory[0], 100.0f);
    // A poor fix at full length changes nothing.
    Track().lastFixAccuracy = 9.0f;
    data_->snapRequest.snapLength = 300;
    EXPECT_EQ(Adjust(), 300);
}

TEST_F(AdaptiveCapture, FirstCaptureAfterAFailedCycleResetsTheLengthsNotTheRequest)
{
    Track().trackCycleCount = 0;
    Track().coherentIntegrationLength = 128;
    Track().nonCoherentIntegrationLength = 80;
    Track().dataBitsType = 1;
    History({45.0f, 45.0f, 45.0f, 45.0f, 45.0f});
    data_->snapRequest.snapLength = 80;
    EXPECT_EQ(Adjust(), 80);
    EXPECT_EQ(Track().coherentIntegrationLength, 512);
    EXPECT_EQ(Track().nonCoherentIntegrationLength, 512);
    EXPECT_EQ(Track().lastCoherenceFlag, 1u);
    EXPECT_EQ(Track().snrHistoryCount, 0u);
}

TEST_F(AdaptiveCapture, ThresholdLookupTable)
{
    struct Case {
        uint16_t length;
        uint32_t coherent;
        uint32_t which;
        float threshold;
    };
    const Case cases[] = {
        {512, 1, 0, 17.0f}, {512, 1, 1, 17.0f}, {512, 1, 2, 23.0f}, {128, 0, 0, 28.0f}, {128, 0, 1, 31.0f},
        {128, 0, 2, 39.0f}, {64, 0, 2, 40.0f},  {64, 1, 0, 36.0f},  {100, 0, 1, 0.0f},
    };
    for (const Case& c : cases) {
        Track().coherentIntegrationLength = c.length;
        Track().nonCoherentIntegrationLength = c.length;
        EXPECT_EQ(AdaptiveSnapSNRByIntegrationGet(data_, c.coherent, c.which), c.threshold)
            << c.length << " " << c.coherent << " " << c.which;
    }
}

TEST_F(AdaptiveCapture, GetDataKeepsTheOkThStrongestSnr)
{
    VlTrackingRegion& t = Track();
    data_->trackingByte = 1;
    // k = 8 aided: OK = 7; the seventh strongest of these eight is 21.
    const float snrs[8] = {25.0f, 40.0f, 21.0f, 33.0f, 19.0f, 28.0f, 30.0f, 22.0f};
    data_->trackingSnrCount = 8;
    for (int i = 0; i < 8; ++i) data_->trackingSnr[i] = FmSnrEntry{.prn = static_cast<uint8_t>(i + 1), .snr = snrs[i]};
    EXPECT_EQ(AdaptiveSnapGetData(nullptr, data_, 0), 0);
    EXPECT_EQ(t.snrHistory[0], 21.0f);
    EXPECT_EQ(t.snrHistoryIndex, 1);
    EXPECT_EQ(t.snrHistoryCount, 1u);
    for (int i = 0; i < 4; ++i) AdaptiveSnapGetData(nullptr, data_, 0);
    EXPECT_EQ(t.snrHistoryIndex, 0);  // wrapped at the buffer length
    EXPECT_EQ(t.snrHistoryCount, 5u);
    // Six measured, fewer than OK: history cleared.
    data_->trackingSnrCount = 6;
    EXPECT_EQ(AdaptiveSnapGetData(nullptr, data_, 0), 0);
    EXPECT_EQ(t.snrHistoryCount, 0u);
    EXPECT_EQ(t.snrHistory[0], 100.0f);
    // Two aided satellites: -8.
    t.aidedValidCount = 2;
    EXPECT_EQ(AdaptiveSnapGetData(nullptr, data_, 0), -8);
    // Cancelled, and the states it ignores.
    EXPECT_EQ(AdaptiveSnapGetData(nullptr, data_, -22), -22);
    data_->trackingByte = 0;
    EXPECT_EQ(AdaptiveSnapGetData(nullptr, data_, 0), 0);
    EXPECT_EQ(AdaptiveSnapGetData(nullptr, nullptr, 0), -1);
}

TEST_F(AdaptiveCapture, AnEmptyBufferCollectsNothing)
{
    data_->adaptiveBufferLength = 0;
    data_->trackingByte = 1;
    data_->trackingSnrCount = 8;
    for (int i = 0; i < 8; ++i) data_->trackingSnr[i] = FmSnrEntry{.prn = static_cast<uint8_t>(i + 1), .snr = 40.0f};
    EXPECT_EQ(AdaptiveSnapGetData(nullptr, data_, 0), 0);
    EXPECT_EQ(Track().snrHistoryCount, 0u);
    EXPECT_EQ(Adjust(), 512);
}

TEST_F(AdaptiveCapture, ConditionAdmitsOnlyOrdinaryFineTimeCaptures)
{
    struct Case {
        uint32_t kind;
        uint32_t length;
        uint32_t second;  // 38: a verification capture when bits are enabled
        uint32_t bitsEnable;
        uint32_t flags;
        int32_t admitted;
    };
    const Case cases[] = {
        {0, 512, 37, 4, 0, 1}, {5, 512, 37, 4, 0, 0}, {0, 1280, 37, 4, 0, 0},
        {0, 512, 38, 4, 0, 0}, {0, 512, 38, 0, 0, 1}, {0, 512, 37, 4, FM_STATE_START_SOLUTION, 0},
    };
    for (const Case& c : cases) {
        data_->snapKind = c.kind;
        data_->snapRequest.snapLength = c.length;
        data_->snapRequest.startStamp.seconds = c.second;
        data_->active.bitsEnable = c.bitsEnable;
        data_->stateFlags = c.flags;
        EXPECT_EQ(AdaptiveSnapLengthCond(nullptr, data_, 0, 0), c.admitted) << c.kind << " " << c.second;
    }
}

}  // namespace
