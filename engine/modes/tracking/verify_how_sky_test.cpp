// The HOW verification on the simulated sky: the capture's start on the
// simulated chip's schedule, and HOW jobs over strips that carry the sky's
// LNAV bits of a capture taken 6n - 0.32 s by a receiver clock set off on
// purpose. A clock on time puts the HOW at 920 ms; a clock 3.4 ms ahead puts
// it at 923.4 ms and the bias check moves the time back by 3 ms.
#if defined(SKYTRACE_HAVE_VLBDRV)
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/acquisition/decode_sim_tests/prompt_sky.h"
#include "engine/core/snap_service.h"
#include "engine/core/snap_test_rig.h"
#include "engine/core/strip_slots.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/modes/tracking/tracking_mode.h"
#include "engine/modes/tracking/verify_how.h"
#include "sim/scenario.h"

namespace {

constexpr uint16_t kWeek = 2400;
constexpr uint32_t kSubframeSecond = 200004;  // 6n: the subframe whose HOW the capture holds
constexpr double kTravelMs = 72.0;            // the satellites' signal travel time
constexpr double kLightMps = 299792458.0;
constexpr uint32_t kCoarse = 0x800000;

// ---- The capture's start on the chip's schedule ----

class VerifyHowChipTest : public FmChipTest {
protected:
    void SetUp() override
    {
        FmChipTest::SetUp();
        seams_ = kVlModeSeamsDefault;
        seams_.powerDownUp = [](VlAgpsData*, float, uint8_t) -> int32_t { return 0; };
        gVlModeSeams = &seams_;
        VlModeRecordReset();
        VlVerifyHowReset(Data());
    }
    void TearDown() override
    {
        gVlModeSeams = &kVlModeSeamsDefault;
        VlModeRecordReset();
        FmChipTest::TearDown();
    }
    VlModeSeams seams_{};
};

// Kind 9 is scheduled 1.0 s before 0.68 s past a subframe start: the
// 3840-ms capture starts at 6n - 0.32 s.
TEST_F(VerifyHowChipTest, HowCaptureStartsAtSixNMinus032)
{
    data_->multiSnapMask = 0x201;
    data_->agcByte = 0;
    ASSERT_EQ(FmMultiCallClock(Data()), 0);
    ASSERT_EQ(VerifyHowPrepareSnap(nullptr, Data(), 0), 0);
    const FmSnapRequest& r = data_->snapRequest;
    EXPECT_EQ(r.snapLength, 3840u);
    const double start = r.startStamp.seconds + r.startStamp.nanoseconds * 1e-9;
    const double intoSubframe = std::fmod(start + 0.32, 6.0);
    EXPECT_LT(std::min(intoSubframe, 6.0 - intoSubframe), 1e-6) << start;
    EXPECT_GT(data_->snapStartDelayMs, 0u);
    EXPECT_EQ(VlModeRecordOf(Data())->loop.howVerifyState, 2u);
}

// ---- HOW jobs on the sky's bits ----

sim::SimWorld& World()
{
    static sim::SimWorld w = [] {
        sim::SimScenario sc;
        sim::SimWorld world;
        std::string error;
        EXPECT_TRUE(
            sim::SimScenarioParse("start = 2400 200000\nposition = 35 139 50\nelevation_mask = -90\n", "", sc, error));
        EXPECT_TRUE(sim::SimWorldMake(sc, world, error)) << error;
        return world;
    }();
    return w;
}

class VerifyHowSkyTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        ResetCase();
    }
    void ResetCase()
    {
        VlVerifyHowReset(data_);
        for (FmStripJobSlot& s : data_->strips.slots) {
            s.job.state = VL_JOB_STATE_FREE;
            s.prn = 0;
        }
        pad_.assign(VlVerifyHowMemSize(), 0);
        data_->stateFlags.fetch_and(~kCoarse);
        data_->kvraMode = 0;
        VlVerifyHowOf(data_)->howBlockCount = 8;
        Loop().howVerifyState = 2;
        Loop().howVerifyFailCount = 0;
    }
    void TearDown() override
    {
        VlVerifyHowReset(data_);
        VlModeTest::TearDown();
    }
    VlTrackLoopRegion& Loop() { return VlModeRecordOf(data_)->loop; }

    // The strip a capture started at 6n - 0.32 s (receiver clock) cuts for
    // a satellite whose HOW the clock offset moves by offsetMs: the prompt
    // in the centre gate, half of it beside.
    // residualHz: the carrier the channel left in the strip; measuredHz: what
    // the blocks' detections found of it (NAN: no block measured it).
    int32_t SkySlot(size_t satellite, double offsetMs, uint32_t seed, double residualHz = 0.0,
                    double measuredHz = NAN)
    {
        const sim::SimWorld& w = World();
        const int prn = w.satellites[satellite % w.satellites.size()].prn;
        const int32_t j = GetJobIndex(&data_->strips, static_cast<uint8_t>(prn), 0);
        EXPECT_GE(j, 0);
        FmStripJobSlot& slot = data_->strips.slots[j];
        slot.prn = static_cast<uint8_t>(prn);
        slot.startTime = AgpsTime{.week = kWeek, .seconds = kSubframeSecond, .nanoseconds = 680000000};
        const double howMs = 920.0 + kTravelMs + offsetMs;  // first HOW bit, from the strip start
        PromptSpec s;
        s.cn0 = 48.0;
        s.spanMs = 2;
        s.lengthMs = 3840;
        s.amplitude = 12.0;
        s.prn = prn;
        s.residualHz = residualHz;
        s.edgeMs = std::fmod(howMs, 20.0);
        const int64_t howBit = static_cast<int64_t>(std::llround((howMs - s.edgeMs) / 20.0)) + 1;
        const int64_t subframe = static_cast<int64_t>(kWeek) * 100800 + kSubframeSecond / 6;
        s.firstBit = subframe * 300 + 30 - howBit;
        std::mt19937 rng(seed);
        const std::vector<ComplexS8> prompt = MakePrompt(s, w.lnav, rng);
        auto* v = reinterpret_cast<ComplexS8*>(&slot.blocks[0][0]);
        for (size_t t = 0; t < prompt.size(); ++t) {
            const ComplexS8 half{.re = static_cast<int8_t>(prompt[t].re / 2),
                                 .im = static_cast<int8_t>(prompt[t].im / 2)};
            v[3 * t] = half;
            v[3 * t + 1] = prompt[t];
            v[3 * t + 2] = half;
        }
        VlHowSlotInfo& info = VlVerifyHowOf(data_)->slots[j];
        info = VlHowSlotInfo{};
        info.pseudoRange = static_cast<float>(kTravelMs * 1e-3 * kLightMps);
        info.snr = 5.0f;
        info.strongBlocks = 8;
        if (!std::isnan(measuredHz)) {
            info.dopplerBlocks = 8;
            info.dopplerOffsetSumHz = static_cast<float>(8 * measuredHz);
        }
        slot.job.state = VL_JOB_STATE_RUNNING;
        return j;
    }
    // Runs the slots' jobs in order, the last one ending the capture.
    void RunJobs(const std::vector<int32_t>& slots)
    {
        VlVerifyHowOf(data_)->jobsPending = static_cast<int32_t>(slots.size());
        for (int32_t j : slots) {
            EXPECT_GE(vlmodes::HandleVerifyHow(data_, &data_->strips.slots[j].job, pad_.data(),
                                               static_cast<uint32_t>(pad_.size())),
                      0);
        }
    }

    std::vector<uint8_t> pad_;
};

// In fine time HOWs within 1.5 ms of 920 count: 919.2 and 920.9 verify the
// time; HOWs 2.4 ms and more late do not count (the correlation measures
// these strips within 0.3 ms, so the cases keep that far from the limit).
TEST_F(VerifyHowSkyTest, FineTimeCountsHowsWithinOneAndAHalfMillisecondsOf920)
{
    struct Case {
        std::vector<double> offsetsMs;
        uint32_t stateAfter;
        int16_t minDetections;
        int16_t maxDetections;
        uint32_t failsAfter;  // from 2: a detection clears them, none with few strong satellites keeps them
    };
    const Case cases[] = {
        {{-0.8, 0.9}, 0, 2, 3, 0}, {{2.4}, 1, 0, 0, 2},
        {{2.4, 3.0}, 1, 0, 0, 2},  {{2.4, 3.0, 3.5}, 1, 0, 0, 3},  // three strong satellites and no HOW: a failure
        {{-0.8, 2.4}, 1, 1, 1, 0},  // one alone (its decode not confirming) is not enough
    };
    uint32_t seed = 11;
    for (const Case& c : cases) {
        ResetCase();
        std::vector<int32_t> slots;
        for (size_t i = 0; i < c.offsetsMs.size(); ++i) slots.push_back(SkySlot(i, c.offsetsMs[i], seed++));
        Loop().howVerifyFailCount = 2;
        RunJobs(slots);
        EXPECT_EQ(Loop().howVerifyState, c.stateAfter) << c.offsetsMs[0];
        const int16_t d = VlVerifyHowOf(data_)->howDetectCount.load();
        EXPECT_GE(d, c.minDetections);
        EXPECT_LE(d, c.maxDetections);
        EXPECT_EQ(Loop().howVerifyFailCount, c.failsAfter);
    }
}

// In coarse time the HOW positions become bias samples: a receiver clock
// 3.4 ms ahead gives samples near 923.4 ms, and the bias check at the end of
// the cycle moves the time by round(920 - 923.4) = -3 ms and ends
// coarse-time tracking. A coarse fix leaves the clock whole milliseconds
// off (18 to 34 ms behind): the HOW comes that much early and the check
// moves calibration and engine time back onto the truth, to within the
// 0.4 ms of the fractional offset, whichever side of the whole
// milliseconds the measured HOW falls.
TEST_F(VerifyHowSkyTest, CoarseTimeBiasFromAClockOffsetOnPurpose)
{
    const double clockAheadMs[] = {3.4, -32.0, -18.0, -34.0, -23.0};
    uint32_t seed = 100;
    for (const double ahead : clockAheadMs) {
        SCOPED_TRACE(ahead);
        ResetCase();
        data_->stateFlags.fetch_or(kCoarse);
        std::vector<int32_t> slots;
        for (size_t i = 0; i < 3; ++i) slots.push_back(SkySlot(i, ahead, seed++));
        RunJobs(slots);
        VlVerifyHowRegion& h = *VlVerifyHowOf(data_);
        ASSERT_GE(h.biasSampleCount, 3);
        for (int16_t i = 0; i < h.biasSampleCount; ++i) {
            EXPECT_NEAR(h.biasSamples[i].positionMs, 920.0 + ahead, 0.3) << i;
            EXPECT_GT(h.biasSamples[i].quality, 0.0f);
        }
        EXPECT_EQ(Loop().howVerifyState, 0u) << "enough samples: the check may run";
        // The truth at the calibration's tick and at the engine time's.
        const AgpsTime calibrationTruth{.week = kWeek, .seconds = 200010, .nanoseconds = 0};
        const AgpsTime engineTruth{.week = kWeek, .seconds = 200011, .nanoseconds = 250000000};
        AgpsTime c = calibrationTruth, e = engineTruth;
        VlTimeAdd(&c, ahead * 1e-3);
        VlTimeAdd(&e, ahead * 1e-3);
        data_->calibrationTime =
            VlHardwareTimeRef{.ticks = 8, .week = c.week, .seconds = c.seconds, .nanoseconds = c.nanoseconds};
        data_->engineTime =
            VlHardwareTimeRef{.ticks = 12, .week = e.week, .seconds = e.seconds, .nanoseconds = e.nanoseconds};
        ASSERT_EQ(VlVerifyHowBiasCheck(data_), 1);
        auto off = [](const VlHardwareTimeRef& r, const AgpsTime& truth) {
            return (static_cast<double>(r.seconds) - truth.seconds) +
                   (static_cast<double>(r.nanoseconds) - truth.nanoseconds) * 1e-9;
        };
        EXPECT_LT(std::fabs(off(data_->calibrationTime, calibrationTruth)), 0.45e-3);
        EXPECT_LT(std::fabs(off(data_->engineTime, engineTruth)), 0.45e-3);
        EXPECT_EQ(data_->calibrationTime.ticks, 8u);
        EXPECT_EQ(data_->engineTime.ticks, 12u);
        EXPECT_EQ(data_->stateFlags.load() & kCoarse, 0u);
        EXPECT_EQ(Loop().howVerifyFailCount, 0u);
        EXPECT_EQ(Loop().howVerifyState, 1u);
    }
}

// A receiver that moves, or a clock that drifts, leaves each satellite's
// carrier tens of hertz off the channel's (the drive's HOW captures: -120 to
// +190 Hz). The correlation searches about 16 Hz around the offset it is
// given: the blocks' detected Doppler puts the HOW back at 920 ms; without it
// a carrier 60 Hz off is not found at all.
TEST_F(VerifyHowSkyTest, TheHowOfACarrierOffTheChannelsIsFoundAtTheDetectedDoppler)
{
    struct Case {
        double residualHz;
        double measuredHz;  // NAN: no block measured it
        bool found;
    };
    const Case cases[] = {
        {0.0, 0.0, true}, {60.0, 59.3, true}, {-110.0, -111.6, true}, {185.0, 184.0, true}, {60.0, NAN, false}};
    uint32_t seed = 41;
    for (const Case& c : cases) {
        ResetCase();
        std::vector<int32_t> slots;
        for (size_t i = 0; i < 2; ++i) slots.push_back(SkySlot(i, 0.0, seed++, c.residualHz, c.measuredHz));
        RunJobs(slots);
        const int16_t detections = VlVerifyHowOf(data_)->howDetectCount.load();
        if (c.found) {
            EXPECT_GE(detections, 2) << c.residualHz << " Hz";
        } else {
            EXPECT_EQ(detections, 0) << c.residualHz << " Hz";
        }
        EXPECT_EQ(Loop().howVerifyState, c.found ? 0u : 1u) << c.residualHz << " Hz";
    }
}

// More jobs than the 16 samples hold: the area is never written past, and
// the extra samples are counted as dropped.
TEST_F(VerifyHowSkyTest, BiasSamplesStayWithinTheirSixteenEntries)
{
    data_->stateFlags.fetch_or(kCoarse);
    std::vector<int32_t> slots;
    for (size_t i = 0; i < 18; ++i) slots.push_back(SkySlot(i, 1.0, 300 + static_cast<uint32_t>(i)));
    VlVerifyHowRegion& h = *VlVerifyHowOf(data_);
    h.howMeasurementTable[0].snr = 77.0f;  // the field behind the samples' area
    RunJobs(slots);
    EXPECT_EQ(h.biasSampleCount, FM_VH_BIAS_SAMPLES);
    EXPECT_GE(h.biasSamplesDropped, 2u);
    EXPECT_EQ(h.howDetectCount.load(), FM_VH_BIAS_SAMPLES);
    EXPECT_FLOAT_EQ(h.howMeasurementTable[0].snr, 77.0f);
    for (int16_t i = 0; i < h.biasSampleCount; ++i) EXPECT_NEAR(h.biasSamples[i].positionMs, 921.0, 0.3) << i;
}

}  // namespace
#endif
