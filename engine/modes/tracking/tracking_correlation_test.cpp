/*
 * Exercises the strip correlation of a tracking capture and the verification of predicted
 * ephemeris bits on a zero-filled sample buffer. The fixture swaps the non-coherent pass for a
 * scripted function that records the channels it is given and hands back chosen measurements.
 * Apart from the oversized-table case, the tests build a request with AddSat and AddNoise, set the
 * bit type or trust masks they need, run a state and check the recorded calls, the measurement set
 * and the masks. The DoStcNc test calls the function directly and so bypasses the script.
 */
#include "engine/modes/tracking/tracking_correlation.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/modes/selection/mode_test_rig.h"
#include "engine/modes/tracking/tracking_strips.h"

namespace {

// What the non-coherent pass saw.
struct NcCall {
    // PRNs in channel order, with 0 where a channel was masked out of the pass, so the position of
    // a value matters in the comparisons.
    std::vector<uint32_t> livePrns;
    uint16_t channelCount = 0;
    uint8_t gates = 0;
    uint16_t integrationMs = 0;
    std::vector<int32_t> levels2;  // second window's level word per channel
};
struct Script {
    std::vector<NcCall> calls;
    std::vector<SVDataCoarse> results;
    int32_t rc = 0;
};
// The seam lambda captures nothing, so it reaches the running test only through this global; SetUp
// points it at the fixture's script and TearDown clears it.
Script* gScript = nullptr;

class TrackingCorrelationTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        gScript = &script_;
        // A copy, so that replacing one entry leaves the rig's own table untouched and keeps its
        // other entries.
        seams_ = *vl_mode_test::Seams();
        seams_.doStcNc = [](VlAgpsData* p, SVDataCoarse* pResults, uint16_t* pCount) -> int32_t {
            NcCall c;
            const FmSnapRequest& r = p->snapRequest;
            // The channels are recorded during the call because the caller restores the masked
            // ones afterwards; reading the request later would show the full PRNs again.
            for (uint32_t i = 0; i < r.channelCount; ++i) {
                c.livePrns.push_back(r.channels[i].prn);
                c.levels2.push_back(r.channels[i].normalisation2);
            }
            c.channelCount = r.channelCount;
            c.gates = r.geometry.corr.rangeGates;
            c.integrationMs = VlModeRecordOf(p)->track.requestIntegrationMs;
            gScript->calls.push_back(c);
            *pCount = 0;
            // The scripted results are written whichever channels are live and whatever the return
            // code is, so a test can pair measurements with a failure.
            for (const SVDataCoarse& m : gScript->results) pResults[(*pCount)++] = m;
            return gScript->rc;
        };
        gVlModeSeams = &seams_;
        // Zero samples hold no signal, so the measurements a test finds come from its script or
        // its own setup, not from a real correlation.
        samples_.assign(1 << 20, 0);
        data_->sampleBuffer = samples_.data();
        data_->sampleBufferSize = static_cast<uint32_t>(samples_.size());
        FmSnapRequest& r = data_->snapRequest;
        r.snapLength = 512;
        r.geometry.corr.rangeGates = 15;
        r.geometry.corr.timeSampleMs = 2;
        r.startStamp = VlHardwareTimeRef{.ticks = 1, .week = 2300, .seconds = 100000, .nanoseconds = 680000000};
        Track().halfRangesFactor = 1;
        // All ones means that no PRN is verified yet. Bit n stands for PRN n + 1 and is cleared
        // once that satellite's bits are verified.
        Loop().ephBitsUnverifiedMask = 0xFFFFFFFFu;
        Loop().ephBitsSuspectMask = 0;
    }
    void TearDown() override
    {
        // The buffer belongs to the fixture's vector, so the record drops its pointer before the
        // vector is destroyed.
        data_->sampleBuffer = nullptr;
        gScript = nullptr;
        VlModeTest::TearDown();
    }
    VlTrackLoopRegion& Loop() { return VlModeRecordOf(data_)->loop; }
    VlTrackingRegion& Track() { return VlModeRecordOf(data_)->track; }
    // A satellite channel (non-zero NCO word) with bits expected bits.
    void AddSat(uint32_t prn, int32_t bits, int32_t level = 1)
    {
        FmSnapRequest& r = data_->snapRequest;
        FmSnapChannel& ch = r.channels[r.channelCount++];
        ch = FmSnapChannel{};
        ch.prn = prn;
        ch.codeNco = 1000 + prn;
        ch.rangeMigration = 32767;
        ch.expectedBitCount = bits;
        // A fixed pattern: 255 at bits 0, 3, 6 and so on, 1 between them. The loop stops at 60
        // even if the bit count given is larger.
        for (int32_t b = 0; b < bits && b < 60; ++b) ch.expectedBits[b] = (b % 3) == 0 ? 255 : 1;
        ch.normalisation = level;
    }
    // Leaves codeNco at zero, which is what sets a noise channel apart from the satellite channels
    // of AddSat.
    void AddNoise(uint32_t prn)
    {
        FmSnapRequest& r = data_->snapRequest;
        FmSnapChannel& ch = r.channels[r.channelCount++];
        ch = FmSnapChannel{};
        ch.prn = prn;
        ch.rangeMigration = 32767;
        ch.normalisation = 5;
    }
    static SVDataCoarse Found(uint8_t prn, float snr)
    {
        SVDataCoarse m{};
        m.prn = prn;
        m.status = VL_MEASURE_FOUND;
        m.snr = snr;
        m.integrationMs = 512;
        return m;
    }
    // Every satellite of the set listed as aided, so the ordering keeps them in front.
    void AidAll(std::initializer_list<uint8_t> prns)
    {
        AgpsAiding& a = data_->snapRequest.aiding;
        a = AgpsAiding{};
        for (uint8_t prn : prns) {
            a.entries[a.count].prn = prn;
            a.entries[a.count].source = 0x1;
            ++a.count;
        }
    }

    Script script_;
    VlModeSeams seams_{};
    std::vector<uint8_t> samples_;
};

// PRN 3 carries 60 bits, but with FM_DATA_BITS_NONE they do not count and it goes non-coherent
// like PRN 9. The filler, PRN 30, is correlated too, yet its scripted result must not reach the
// set, so 2 of the 3 measurements remain.
TEST_F(TrackingCorrelationTest, WithoutBitsEverySatelliteIsCorrelatedNonCoherently)
{
    Track().dataBitsType = FM_DATA_BITS_NONE;
    Track().alignmentFillerPrn = 30;
    AddSat(3, 60);
    AddSat(9, 0);
    AddNoise(31);
    AddNoise(30);  // alignment filler
    AidAll({3, 9});
    script_.results = {Found(3, 20.0f), Found(9, 15.0f), Found(30, 3.0f)};
    ASSERT_GE(SingleTrackSTC(nullptr, data_, 0), 0);
    ASSERT_EQ(script_.calls.size(), 1u);
    EXPECT_EQ(script_.calls[0].livePrns, (std::vector<uint32_t>{3, 9, 31, 30}));
    EXPECT_EQ(script_.calls[0].integrationMs, 512);
    const RawResults& set = data_->currentResults;
    ASSERT_EQ(set.count, 2);  // the filler's result is dropped
    EXPECT_EQ(set.measurements[0].prn, 3);
    EXPECT_EQ(set.measurements[1].prn, 9);
    EXPECT_EQ(set.valid, 1);
    EXPECT_EQ(set.integrationMs, 512);
    EXPECT_EQ(set.time.week, 2300);
    EXPECT_EQ(set.time.seconds, 100000u);
    EXPECT_EQ(set.time.nanoseconds, 680000000u);
    EXPECT_EQ(Track().satCountHistory[0], 2);  // the statistics saw the set
}

// Coherent correlation needs more than 10 bits, so PRN 5 stays non-coherent in both cases.
// Ephemeris bits must also be verified and not suspect, which leaves PRN 3 as the only coherent
// satellite and channel 0 as the only zero in the record. With TLM/HOW bits PRN 3, 7 and 8 all go
// coherent.
TEST_F(TrackingCorrelationTest, CoherentSplitByBitsAndTrust)
{
    // PRN 3: 11 bits, verified; PRN 5: exactly 10 bits; PRN 7: 11 bits but
    // unverified; PRN 8: 11 bits, suspect.
    struct Case {
        uint32_t type;
        std::vector<uint32_t> ncLive;  // PRNs live in the non-coherent pass
    };
    const Case cases[] = {
        {FM_DATA_BITS_EPHEMERIS, {0, 5, 7, 8, 31}},
        {FM_DATA_BITS_TLM_HOW, {0, 5, 0, 0, 31}},  // TLM/HOW bits need no trust
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        script_.calls.clear();
        data_->snapRequest.channelCount = 0;
        AddSat(3, 11);
        AddSat(5, 10);
        AddSat(7, 11);
        AddSat(8, 11);
        AddNoise(31);
        Track().dataBitsType = c.type;
        // Clears the unverified bit of PRN 3 alone, so PRN 8 is unverified as well as suspect.
        Loop().ephBitsUnverifiedMask = ~(1u << 2);
        Loop().ephBitsSuspectMask = 1u << 7;
        ASSERT_GE(SingleTrackSTC(nullptr, data_, 0), 0);
        ASSERT_EQ(script_.calls.size(), 1u);
        EXPECT_EQ(script_.calls[0].livePrns, c.ncLive);
        EXPECT_EQ(script_.calls[0].integrationMs, 512);  // the non-coherent pass takes the snap length
        // The channels are restored afterwards.
        const FmSnapRequest& r = data_->snapRequest;
        EXPECT_EQ(r.channels[0].prn, 3u);
        EXPECT_EQ(r.channels[1].prn, 5u);
        EXPECT_EQ(r.channels[2].prn, 7u);
        EXPECT_EQ(r.channels[3].prn, 8u);
        EXPECT_EQ(r.channels[4].prn, 31u);
    }
}

// The coherent length is one bit more than the expected bits, at 20 ms each, capped at the
// capture: 11 bits give 12 x 20 = 240, 24 give 500, 30 would give 620 and stop at 512, and 11 bits
// in a 128 ms capture stop at 128. The set still reports the capture's own length.
TEST_F(TrackingCorrelationTest, CoherentIntegrationLength)
{
    struct Case {
        uint32_t snapMs;
        int32_t bits;
        uint16_t expectMs;
    };
    const Case cases[] = {{512, 11, 240}, {512, 30, 512}, {128, 11, 128}, {512, 24, 500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        script_.calls.clear();
        data_->snapRequest.channelCount = 0;
        data_->snapRequest.snapLength = c.snapMs;
        AddSat(3, c.bits);
        AddSat(4, c.bits);
        AddNoise(31);
        Track().dataBitsType = FM_DATA_BITS_TLM_HOW;
        // Preset to 1 so that the zero checked later proves the coherent path cleared it.
        Loop().setNonCoherent = 1;
        ASSERT_GE(SingleTrackSTC(nullptr, data_, 0), 0);
        EXPECT_TRUE(script_.calls.empty());  // every satellite was coherent
        EXPECT_EQ(Track().requestIntegrationMs, c.expectMs);
        EXPECT_EQ(Loop().setNonCoherent, 0);
        EXPECT_EQ(data_->currentResults.integrationMs, c.snapMs);
    }
}

// Unverified bits may be used coherently only in a verification capture. No satellite is then left
// for the non-coherent pass, so an empty call list marks the case. Second 38 gives 38 / 6 = 6 and
// 6 mod 5 = 1, the second subframe; a 400 ms capture or a start at second 39, where 39 mod 6 = 3,
// does not qualify.
TEST_F(TrackingCorrelationTest, VerificationCaptureTriesUnverifiedBits)
{
    data_->active.bitsEnable = 0x4;
    struct Case {
        uint32_t second;
        uint32_t snapMs;
        bool verification;
    };
    // 38: subframe 2 and s mod 6 = 2.
    const Case cases[] = {{38, 512, true}, {38, 400, false}, {39, 512, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second * 1000 + c.snapMs);
        script_.calls.clear();
        data_->snapRequest.channelCount = 0;
        data_->snapRequest.snapLength = c.snapMs;
        data_->snapRequest.startStamp.seconds = c.second;
        AddSat(3, 11);
        AddNoise(31);
        Track().dataBitsType = FM_DATA_BITS_EPHEMERIS;
        Loop().ephBitsUnverifiedMask = 0xFFFFFFFFu;
        ASSERT_GE(SingleTrackSTC(nullptr, data_, 0), 0);
        EXPECT_EQ(script_.calls.empty(), c.verification);
    }
}

// Adjacent channels of one PRN fold into one: 12 channels become 6 and 15 gates become 30. The
// second window's level moves to normalisation2, so PRN 3 ends with levels 3 and 13, and the noise
// pair has 5 in both.
TEST_F(TrackingCorrelationTest, TwoWindowsPerSatelliteBecomeOneChannel)
{
    Track().halfRangesFactor = 2;
    Track().dataBitsType = FM_DATA_BITS_NONE;
    for (uint32_t prn = 1; prn <= 5; ++prn) {
        AddSat(prn, 0, static_cast<int32_t>(prn));
        AddSat(prn, 0, static_cast<int32_t>(prn + 10));
    }
    AddNoise(31);
    AddNoise(31);
    ASSERT_EQ(data_->snapRequest.channelCount, 12);
    ASSERT_GE(SingleTrackSTC(nullptr, data_, 0), 0);
    ASSERT_EQ(script_.calls.size(), 1u);
    const NcCall& c = script_.calls[0];
    EXPECT_EQ(c.channelCount, 6);
    EXPECT_EQ(c.gates, 30);
    EXPECT_EQ(c.livePrns, (std::vector<uint32_t>{1, 2, 3, 4, 5, 31}));
    EXPECT_EQ(c.levels2, (std::vector<int32_t>{11, 12, 13, 14, 15, 5}));
    EXPECT_EQ(data_->snapRequest.channels[2].normalisation, 3);
}

// The count alone must cause the refusal, so no channels are filled in.
TEST_F(TrackingCorrelationTest, MergeBeyondTheChannelTableFails)
{
    Track().halfRangesFactor = 4;
    data_->snapRequest.channelCount = 20;  // more than the table holds
    EXPECT_EQ(SingleTrackSTC(nullptr, data_, 0), -8);
}

// The failing pass still delivers a measurement, which must stay out of the set and out of the
// satellite statistics. A cancelled previous result and modeCancel both give -22 before the
// correlator is reached, so the call count stays at 1.
TEST_F(TrackingCorrelationTest, FailuresAndCancellation)
{
    AddSat(3, 0);
    AddNoise(31);
    Track().dataBitsType = FM_DATA_BITS_NONE;
    script_.rc = -5;
    script_.results = {Found(3, 20.0f)};
    EXPECT_EQ(SingleTrackSTC(nullptr, data_, 0), -5);
    EXPECT_EQ(data_->currentResults.count, 0);
    EXPECT_EQ(data_->currentResults.valid, 0);
    EXPECT_EQ(Track().satCountHistory[0], 0);
    script_.rc = 0;
    EXPECT_EQ(SingleTrackSTC(nullptr, data_, -22), -22);
    data_->modeCancel = 1;
    EXPECT_EQ(SingleTrackSTC(nullptr, data_, 0), -22);
    EXPECT_EQ(script_.calls.size(), 1u);
}

TEST_F(TrackingCorrelationTest, DoStcNcOverAnEmptyStrip)
{
    AddSat(3, 0);
    AddNoise(31);
    Track().requestIntegrationMs = 256;
    Loop().setNonCoherent = 0;
    SVDataCoarse results[VL_RAW_RESULTS_MAX]{};
    // Starts at 7 so that the zero checked below proves the function wrote the count although
    // nothing was found.
    uint16_t count = 7;
    EXPECT_EQ(DoStcNc(data_, results, &count), 0);
    EXPECT_EQ(count, 0);  // silence holds no satellite
    EXPECT_EQ(Loop().setNonCoherent, 1);
    data_->sampleBuffer = nullptr;
    Loop().setNonCoherent = 0;
    EXPECT_LT(DoStcNc(data_, results, &count), 0);
    EXPECT_EQ(Loop().setNonCoherent, 1);  // set whatever the result
    EXPECT_EQ(DoStcNc(nullptr, results, &count), -1);
}

// The coherent SNRs in the set are compared with the scripted non-coherent ones: PRN 3 gains 25 -
// 16 = 9 dB, PRN 4 only 18 - 17 = 1 dB. The appended PRN 6 is counted into the set, 2 + 1 = 3.
TEST_F(TrackingCorrelationTest, VerificationOnTheOwnCapture)
{
    // PRN 3 gained 9 dB coherently (verified), PRN 4 did not (suspect), PRN 6
    // measured without a verification result (trusted), PRN 5 too few bits.
    AddSat(3, 11);
    AddSat(4, 12);
    AddSat(5, 10);
    AddNoise(31);
    RawResults& set = data_->currentResults;
    set = RawResults{};
    set.measurements[0] = Found(3, 25.0f);
    set.measurements[1] = Found(4, 18.0f);
    set.count = 2;
    set.measurements[2] = Found(6, 20.0f);
    set.appendedCount = 1;
    // The state shortens this length for its own correlation and must put the 512 back.
    Track().requestIntegrationMs = 512;
    Loop().ephBitsUnverifiedMask = 0xFFFFFFFFu;
    Loop().ephBitsSuspectMask = 0;
    script_.results = {Found(3, 16.0f), Found(4, 17.0f)};
    ASSERT_EQ(EphemerisBitsVerification(nullptr, data_, 0), 0);
    ASSERT_EQ(script_.calls.size(), 1u);
    EXPECT_EQ(script_.calls[0].livePrns, (std::vector<uint32_t>{3, 4, 0, 0}));
    EXPECT_EQ(script_.calls[0].integrationMs, 260);  // 12 bits x 20 + 20
    const uint32_t verified = ~Loop().ephBitsUnverifiedMask;
    // Bits 2 and 5 are PRN 3 and PRN 6; 0x3F limits the check to PRNs 1 to 6.
    EXPECT_EQ(verified & 0x3F, (1u << 2) | (1u << 5));
    EXPECT_EQ(Loop().ephBitsSuspectMask, 1u << 3);
    EXPECT_EQ(set.count, 3);
    EXPECT_FLOAT_EQ(set.measurements[1].snr, 17.0f);  // the failed satellite's entry replaced
    EXPECT_EQ(Track().requestIntegrationMs, 512);     // restored
    EXPECT_EQ(data_->snapRequest.channels[2].prn, 5u);
}

// Ten bits are one too few, so no correlation runs and the mask keeps its value. A previous result
// of -22 is passed on unchanged.
TEST_F(TrackingCorrelationTest, VerificationWithoutQualifyingChannelDoesNothing)
{
    AddSat(3, 10);
    AddNoise(31);
    Loop().ephBitsUnverifiedMask = 0xFFFFFFFFu;
    EXPECT_EQ(EphemerisBitsVerification(nullptr, data_, 0), 0);
    EXPECT_TRUE(script_.calls.empty());
    EXPECT_EQ(Loop().ephBitsUnverifiedMask, 0xFFFFFFFFu);
    EXPECT_EQ(EphemerisBitsVerification(nullptr, data_, -22), -22);
}

}  // namespace
