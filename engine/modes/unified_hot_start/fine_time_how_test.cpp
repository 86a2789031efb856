// HOW correlation of the fine time synchronisation: the rounding of the
// consensus into the time correction, the HOW sample index, the satellite
// clock, the guards, the consensus check with its outliers, the mismatch
// bookkeeping across starts, the verification's verdicts, the applied
// correction, and the whole correlation over synthetic strips that carry a
// real TLM and HOW at known times.
#include "engine/modes/unified_hot_start/fine_time_how.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/acquisition/bit_predict.h"
#include "engine/core/strip_slots.h"
#include "engine/dsp/math_init.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/modes/unified_hot_start/fine_time_fixes.h"
#include "engine/modes/unified_hot_start/fine_time_sync.h"

namespace {

constexpr double kLight = 299792458.0;

TEST(FineTimeHowMath, ConsensusBecomesTheNearestMillisecondEightyLater)
{
    struct Case {
        double consensusMs;
        int32_t correction;
    };
    const Case cases[] = {{73.6, 154}, {73.4, 153}, {0.0, 80},   {329.95, 410}, {-0.3, 80},
                          {-0.7, 79},  {-5.2, 75},  {-80.2, 0},  {12.999, 93},  {1.51, 82}};
    for (const Case& c : cases) {
        const double whole = std::trunc(c.consensusMs);
        const auto fraction = static_cast<int32_t>(std::lround((c.consensusMs - whole) * 1e6));
        EXPECT_EQ(VlFtsCorrectionMs(static_cast<int32_t>(whole), fraction), c.correction) << c.consensusMs;
        // The same as rounding the shifted consensus (no case sits on a half).
        EXPECT_EQ(c.correction, static_cast<int32_t>(std::lround(c.consensusMs + 80.0))) << c.consensusMs;
    }
}

TEST(FineTimeHowMath, HowSampleIndexFromTheOffsetAndTheRange)
{
    int32_t index = 7;
    EXPECT_EQ(SatelliteHowBiasCalc(nullptr, 1.0f, 2e7f, 2.0f), -1);
    EXPECT_EQ(SatelliteHowBiasCalc(&index, 1.0f, 0.0f, 2.0f), -3);
    EXPECT_EQ(SatelliteHowBiasCalc(&index, 1.0f, -5.0f, 2.0f), -3);
    EXPECT_EQ(SatelliteHowBiasCalc(&index, 1.0f, 2e7f, 0.0f), -3);
    EXPECT_EQ(index, 7);
    struct Case {
        float offsetMs;
        float rangeM;
        int32_t index;
    };
    const Case cases[] = {
        {329.95f, 2.1e7f, 200},  // 329.95 + 70.05 ms = 400 ms
        {330.9f, 2.1e7f, 200},   // 400.95 ms: 200.47 samples
        {331.1f, 2.1e7f, 201},   // 401.15 ms: 200.57 samples
        {60.5f, 3.0e7f, 80},     // 60.5 + 100.07 ms
    };
    for (const Case& c : cases) {
        ASSERT_EQ(SatelliteHowBiasCalc(&index, c.offsetMs, c.rangeM, 2.0f), 0);
        EXPECT_EQ(index, c.index) << c.offsetMs;
        const double t = c.offsetMs + c.rangeM / 299792448.0 * 1000.0;
        EXPECT_EQ(index, static_cast<int32_t>(std::floor(t / 2.0 + 0.5))) << c.offsetMs;
    }
}

TEST(FineTimeHowMath, SatelliteClockFromTheBroadcastWords)
{
    struct Case {
        int32_t af0;
        int16_t af1;
        int8_t af2;
        int8_t tgd;
        uint16_t toc;
        uint32_t second;
    };
    const Case cases[] = {{1073742, 0, 0, 0, 12500, 200000},   {-2147483, 1200, 3, -9, 12500, 201000},
                          {5000, -32000, -100, 20, 12600, 199000}, {0, 0, 0, 127, 0, 0}};
    for (const Case& c : cases) {
        EphemerisData e{};
        e.af0 = c.af0;
        e.af1 = c.af1;
        e.af2 = c.af2;
        e.tgd = c.tgd;
        e.toc = c.toc;
        const double dt = static_cast<double>(c.second) - 16.0 * c.toc;
        const double expect = c.af0 * std::ldexp(1.0, -31) + c.af1 * std::ldexp(1.0, -43) * dt +
                              c.af2 * std::ldexp(1.0, -55) * dt * dt - c.tgd * std::ldexp(1.0, -31);
        EXPECT_NEAR(VlFtsSatelliteClock(e, c.second), expect, 1e-9 + std::fabs(expect) * 1e-6) << c.af0;
    }
}

// The start offset less the correction moves a time exactly, into the
// neighbouring seconds and weeks; before week 0 the time stays.
TEST(FineTimeHowMath, TheCorrectionShiftsTimesToTheNanosecond)
{
    EXPECT_EQ(VlFtsCorrectionShiftNs(2.34, 410, 0), 1930000000);
    EXPECT_EQ(VlFtsCorrectionShiftNs(2.34, 410, 250), 1929999750);
    EXPECT_EQ(VlFtsCorrectionShiftNs(0.0, 5120, -7), -5119999993);
    struct Case {
        AgpsTime before;
        int64_t shiftNs;
        int32_t result;
        AgpsTime after;
    };
    const Case cases[] = {
        {{2400, 200002, 0}, 1930000000, 0, {2400, 200003, 930000000}},
        {{2400, 200000, 500000000}, 1930000000, 0, {2400, 200002, 430000000}},
        {{2400, 200000, 100}, -101, 0, {2400, 199999, 999999999}},
        {{2400, 604799, 900000000}, 1930000000, 0, {2401, 1, 830000000}},
        {{2400, 0, 200000000}, -410000000, 0, {2399, 604799, 790000000}},
        {{0, 0, 0}, -1, -3, {0, 0, 0}},
        {{65535, 604799, 0}, 1000000000, -3, {65535, 604799, 0}},
    };
    for (const Case& c : cases) {
        AgpsTime t = c.before;
        EXPECT_EQ(VlFtsShiftTime(&t, c.shiftNs), c.result) << c.before.seconds << " " << c.shiftNs;
        EXPECT_EQ(t.week, c.after.week) << c.before.seconds << " " << c.shiftNs;
        EXPECT_EQ(t.seconds, c.after.seconds) << c.before.seconds << " " << c.shiftNs;
        EXPECT_EQ(t.nanoseconds, c.after.nanoseconds) << c.before.seconds << " " << c.shiftNs;
    }
    EXPECT_EQ(VlFtsShiftTime(nullptr, 1), -1);
}

SVDataCoarse Measured(uint8_t prn, float snr)
{
    SVDataCoarse m{};
    m.prn = prn;
    m.snr = snr;
    m.codePhase = 99.0f;
    return m;
}

// The rig's seams with the stage's own storage in place of the unified hot
// start's.
const VlModeSeams* HowSeams()
{
    static const VlModeSeams seams = [] {
        VlModeSeams s = *vl_mode_test::Seams();
        s.ftsStageFields = VlFtsOwnStageFields;
        return s;
    }();
    return &seams;
}

class FineTimeHowTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        gVlModeSeams = HowSeams();
        VlFineTimeSyncReset(data_);
        VlFineTimeHowResetAll(data_);
        std::memset(static_cast<void*>(&data_->strips), 0, sizeof data_->strips);
        data_->currentResults = RawResults{};
        data_->snapRequest.aiding = AgpsAiding{};
        data_->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 1, .week = 2400, .seconds = 200002, .nanoseconds = 0};
        data_->snapRequest.snapLength = 5120;
        data_->snapRequest.blockLength = 1024;
        data_->snapRequest.phaseOffset = 2.34f;
        data_->service.ephemerisCount = 0;
        data_->aidingInfo.refLocationErrorM = 1000;
        pad_.assign(1 << 20, 0);
        // The engine's own pad comes back at the end.
        enginePad_ = data_->workPad;
        enginePadSize_ = data_->workPadSize;
        data_->workPad = pad_.data();
        data_->workPadSize = static_cast<uint32_t>(pad_.size());
    }
    void TearDown() override
    {
        data_->workPad = enginePad_;
        data_->workPadSize = enginePadSize_;
        VlFineTimeSyncReset(data_);
        VlFineTimeHowResetAll(data_);
        VlModeTest::TearDown();
    }
    VlFineTimeHowRegion& How() { return *VlFineTimeHowOf(data_); }
    VlFtsOwnStage& Own() { return VlFineTimeSyncOf(data_)->own; }
    void Set(std::initializer_list<SVDataCoarse> list)
    {
        data_->currentResults.count = 0;
        for (const SVDataCoarse& m : list) data_->currentResults.measurements[data_->currentResults.count++] = m;
    }
    std::vector<uint8_t> pad_;
    uint8_t* enginePad_ = nullptr;
    uint32_t enginePadSize_ = 0;
};

TEST_F(FineTimeHowTest, CorrelationNeedsThreeSatellitesWhenTheReferenceIsFar)
{
    struct Case {
        uint16_t satellites;
        uint32_t refErrorM;
        int32_t admits;
    };
    const Case cases[] = {{1, 1000, 0}, {2, 1000, 1}, {2, 125000, 1}, {2, 125001, 0}, {3, 200000, 1}, {0, 1000, 0}};
    for (const Case& c : cases) {
        data_->currentResults.count = c.satellites;
        data_->aidingInfo.refLocationErrorM = c.refErrorM;
        EXPECT_EQ(FindCorrelationSMCond(nullptr, data_, 0, 0), c.admits) << c.satellites << " " << c.refErrorM;
    }
    data_->currentResults.count = 5;
    data_->modeCancel = 1;
    EXPECT_EQ(FindCorrelationSMCond(nullptr, data_, 0, 0), 0);
}

TEST_F(FineTimeHowTest, SatelliteLoopEndsOnceTwoAgree)
{
    data_->currentResults.count = 4;
    struct Case {
        int32_t jump;
        uint8_t biasFound;
        int32_t agree;
        int32_t admits;
    };
    const Case cases[] = {{0, 0, 0, 1}, {3, 0, 0, 1}, {4, 0, 0, 0}, {2, 1, 1, 1}, {2, 1, 2, 0}, {2, 0, 5, 1}};
    for (const Case& c : cases) {
        How().biasFound = c.biasFound;
        How().howAgreeCount = c.agree;
        EXPECT_EQ(CorrelateHowSMCond(nullptr, data_, c.jump, 0), c.admits) << c.jump;
        EXPECT_EQ(How().howSatIndex, c.jump);
    }
}

TEST_F(FineTimeHowTest, ConsensusCheckGroupsTheOffsetsAndMarksTheOutliers)
{
    struct Rec {
        uint8_t prn;
        float offset;
        float snr;
    };
    struct Case {
        std::vector<Rec> records;
        uint32_t refErrorM;
        int32_t result;
        int32_t agree;
        int32_t correction;
        std::vector<uint32_t> status;  // after the check (all start verified: 4)
    };
    const Case cases[] = {
        // Two agree, one far off: the outlier loses its status.
        {{{3, 330.2f, 30}, {5, 330.6f, 30}, {7, 345.0f, 30}}, 1000, 0, 2, 410, {4, 4, 0}},
        // 1.8 ms apart: one group only with the wider tolerance of a far reference.
        {{{3, 330.0f, 30}, {5, 331.8f, 30}}, 1000, -2054, 0, 0, {4, 4}},
        {{{3, 330.0f, 30}, {5, 331.8f, 10}}, 200000, 0, 2, 410, {4, 4}},
        // Records without a PRN are not collected.
        {{{0, 100.0f, 30}, {9, 500.0f, 30}}, 1000, -2054, 0, 0, {4, 4}},
        // A correction beyond the capture's 5120 ms is none.
        {{{3, 5100.0f, 30}, {5, 5100.2f, 30}}, 1000, -2054, 2, 0, {4, 4}},
    };
    for (const Case& c : cases) {
        VlFineTimeHowReset(data_);
        Own().correctionMs = 0;
        data_->aidingInfo.refLocationErrorM = c.refErrorM;
        for (size_t i = 0; i < c.records.size(); ++i) {
            How().records[i].prn = c.records[i].prn;
            How().records[i].howOffsetMs = c.records[i].offset;
            How().records[i].snr = c.records[i].snr;
            How().records[i].status = FM_HOW_EXTRACTED;
        }
        How().howSatIndex = static_cast<uint16_t>(c.records.size() - 1);
        EXPECT_EQ(CheckHowCorrelation(nullptr, data_, 0), c.result);
        if (c.result == 0) {
            EXPECT_EQ(How().howAgreeCount, c.agree);
            EXPECT_EQ(How().biasFound, 1);
            EXPECT_EQ(Own().correctionMs, c.correction);
            EXPECT_EQ(Own().correctionNs, 0);
        } else {
            EXPECT_EQ(How().biasFound, 0);  // nothing to apply
            EXPECT_EQ(Own().correctionMs, 0);
        }
        for (size_t i = 0; i < c.status.size(); ++i) EXPECT_EQ(How().records[i].status, c.status[i]) << i;
    }
}

TEST_F(FineTimeHowTest, MismatchesAcrossStartsAreCounted)
{
    struct Case {
        uint8_t biasFound;
        int32_t current;
        uint8_t lastSet;
        int32_t last;
        int32_t agree;
        float remembered;
        uint16_t strongSatellites;
        uint8_t before;
        uint8_t after;
        uint8_t lastSetAfter;
    };
    const Case cases[] = {
        {1, 410, 1, 412, 2, 0, 0, 1, 1, 1},   // within 2 ms: agreeing
        {1, 410, 1, 413, 2, 0, 0, 1, 2, 1},   // 3 ms apart
        {1, 410, 0, 0, 2, 0, 0, 3, 0, 1},     // the first correction
        {0, 0, 1, 400, 1, 6.0f, 5, 2, 0, 1},  // one strong satellite alone: no mismatch
        {0, 0, 1, 400, 0, 0, 3, 1, 1, 1},     // too few strong satellites to judge
        {0, 0, 1, 400, 0, 0, 4, 1, 2, 0},     // four strong satellites and no consensus
    };
    for (const Case& c : cases) {
        How().biasFound = c.biasFound;
        Own().correctionMs = c.current;
        How().lastCorrectionSet = c.lastSet;
        How().lastCorrectionMs = c.last;
        How().howAgreeCount = c.agree;
        How().rememberedSnr = c.remembered;
        How().biasMismatchCount = c.before;
        How().correctionsAgreed = 0;
        data_->currentResults.count = c.strongSatellites;
        for (uint16_t i = 0; i < c.strongSatellites; ++i) data_->currentResults.measurements[i] = Measured(1, 8.0f);
        ASSERT_EQ(UpdateCorrelationFlags(nullptr, data_, 0), 0);
        EXPECT_EQ(How().biasMismatchCount, c.after) << c.current << " " << c.last;
        EXPECT_EQ(How().lastCorrectionSet, c.lastSetAfter);
        if (c.biasFound != 0) {
            EXPECT_EQ(How().lastCorrectionMs, c.current);
        }
    }
    EXPECT_EQ(How().correctionsAgreed, 0);
    How().biasFound = 1;
    How().lastCorrectionSet = 1;
    How().lastCorrectionMs = 409;
    Own().correctionMs = 410;
    ASSERT_EQ(UpdateCorrelationFlags(nullptr, data_, 0), 0);
    EXPECT_EQ(How().correctionsAgreed, 1);
}

TEST_F(FineTimeHowTest, VerificationAcceptsOneConfirmedHowAndRejectsContradictions)
{
    struct Rec {
        uint32_t status;
        uint8_t quality;
    };
    struct Case {
        std::vector<Rec> records;
        int32_t result;
    };
    const Case cases[] = {
        {{{4, 0}, {3, 0}, {3, 0}}, 0},    // a confirmed HOW first ends the scan
        {{{0, 0}, {3, 0}}, -19},          // the HOW contradicts the time
        {{{2, 36}}, -19},                 // a clear but wrong word
        {{{2, 30}, {2, 26}}, -19},        // two doubtful ones
        {{{2, 30}, {0, 0}}, 0},           // one doubtful one
        {{{2, 25}, {2, 10}}, 0},          // poor detections say nothing
        {{{3, 0}, {4, 0}}, 0},            // accepted before the end of the scan
        {{}, 0},
    };
    for (const Case& c : cases) {
        VlFineTimeHowReset(data_);
        data_->aidingInfo.timeAccuracyClass = 1;
        for (size_t i = 0; i < c.records.size(); ++i) {
            How().records[i].status = c.records[i].status;
            How().records[i].quality = c.records[i].quality;
        }
        How().howSatIndex = static_cast<uint16_t>(c.records.size());
        EXPECT_EQ(HowVerification(nullptr, data_, 0), c.result);
        EXPECT_EQ(data_->aidingInfo.timeAccuracyClass, c.result == -19 ? 4u : 1u);
    }
    data_->modeCancel = 1;
    EXPECT_EQ(HowVerification(nullptr, data_, 0), -22);
}

TEST_F(FineTimeHowTest, TheCorrectionMovesTheCalibrationAndTheSet)
{
    data_->calibrationTime = VlHardwareTimeRef{.ticks = 10, .week = 2400, .seconds = 200000, .nanoseconds = 500000000};
    // The engine's time record, from which the snap service times the fixes' captures.
    data_->engineTime = VlHardwareTimeRef{.ticks = 15, .week = 2400, .seconds = 200001, .nanoseconds = 0};
    data_->currentResults.time = AgpsTime{.week = 2400, .seconds = 200002, .nanoseconds = 0};
    Own().correctionMs = 410;
    Own().correctionNs = 0;
    How().biasFound = 1;
    data_->stateFlags = 0x800000 | 0x1;
    rig_.reading = VlHardwareTimeRef{.ticks = 20, .week = 2400, .seconds = 200010, .nanoseconds = 123000000};
    ASSERT_EQ(AidedUpdateBias(nullptr, data_, 0), 0);
    // + 2.34 s - 410 ms.
    EXPECT_EQ(data_->currentResults.time.seconds, 200003u);
    EXPECT_EQ(data_->currentResults.time.nanoseconds, 930000000u);
    EXPECT_EQ(data_->engineTime.seconds, 200002u);
    EXPECT_EQ(data_->engineTime.nanoseconds, 930000000u);
    EXPECT_EQ(data_->engineTime.ticks, 15u);
    ASSERT_EQ(rig_.calibrationTimes.size(), 1u);
    EXPECT_EQ(rig_.calibrationTimes[0].seconds, 200010u);
    EXPECT_EQ(rig_.calibrationTimes[0].nanoseconds, 123000000u);
    EXPECT_EQ(VlModeRecordOf(data_)->latestHardwareTime.seconds, 200010u);
    EXPECT_EQ(Own().correctionMs, 0);
    EXPECT_EQ(data_->stateFlags.load(), 0x1u);
    // A lost time base stops it before the calibration is re-stated.
    rig_.hardwareRc = -61;
    Own().correctionMs = 410;
    EXPECT_EQ(AidedUpdateBias(nullptr, data_, 0), -61);
    EXPECT_EQ(rig_.calibrationTimes.size(), 1u);
}

// ---- The correlation on synthetic strips ----

// The transmitted bits (0/1) of a TLM and the HOW of the subframe that starts
// at tow (s), with their parity.
std::vector<uint8_t> TlmAndHow(uint32_t tow)
{
    uint8_t how[60];
    uint8_t valid = 0;
    HowDataBitsGenerator(tow, 1, how, &valid);
    uint32_t howData = 0;
    for (int i = 0; i < 22; ++i) howData = (howData << 1) | (how[i] == 1 ? 1u : 0u);
    const uint32_t tlm = VlBitPredictEncodeWord(0x8Bu << 16 | 0x1234u << 2, 0, false);
    const uint32_t word = VlBitPredictEncodeWord(howData << 2, tlm & 3u, true);
    std::vector<uint8_t> bits;
    for (int b = 29; b >= 0; --b) bits.push_back(static_cast<uint8_t>((tlm >> b) & 1u));
    for (int b = 29; b >= 0; --b) bits.push_back(static_cast<uint8_t>((word >> b) & 1u));
    return bits;
}

// Three gates of prompt samples (I first), 2 ms each: the HOW's first bit at
// sample howAt, the TLM before it, drawn bits elsewhere; noise on all gates.
void WriteSky(FmStripJobSlot& slot, int32_t samples, int32_t howAt, const std::vector<uint8_t>& frame, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-10, 10);
    const int32_t first = howAt - 300;  // the TLM's first bit
    auto* out = reinterpret_cast<ComplexS8*>(&slot.blocks[0][0]);
    int sign = 1;
    for (int32_t t = 0; t < samples; ++t) {
        if ((t - first) % 10 == 0 || t == 0) {
            const int32_t bit = (t - first) / 10;
            if (t >= first && bit < static_cast<int32_t>(frame.size())) {
                sign = frame[bit] != 0 ? 1 : -1;
            } else {
                sign = (rng() & 1) != 0 ? 1 : -1;
            }
        }
        for (int k = 0; k < 3; ++k) {
            const int a = k == 1 ? 50 : 25;
            out[3 * t + k].re = static_cast<int8_t>(sign * a * 0.6 + noise(rng));
            out[3 * t + k].im = static_cast<int8_t>(-sign * a * 0.8 + noise(rng));
        }
    }
}

class FineTimeHowSkyTest : public FineTimeHowTest {
protected:
    void SetUp() override
    {
        FineTimeHowTest::SetUp();
        // The engine sets its trigonometric and fixed-point tables up at its
        // start; the bit detection needs them.
        ASSERT_EQ(VlMathInit(), 0);
    }
    // Satellite i: its HOW at sample howAt, its range such that the HOW's
    // time after the travel time is offsetMs (before its clock).
    void AddSatellite(uint8_t prn, int32_t howAt, double offsetMs, uint16_t blocks)
    {
        const double travelMs = 2.0 * howAt - offsetMs;
        const double range = travelMs * kLight / 1000.0;
        RawResults& set = data_->currentResults;
        set.measurements[set.count++] = Measured(prn, 40.0f);
        FmSnapRequest& r = data_->snapRequest;
        r.aiding.entries[r.aiding.count].prn = prn;
        r.aiding.entries[r.aiding.count].pseudoRange = static_cast<float>(range);
        ++r.aiding.count;
        r.channels[r.channelCount].prn = prn;
        ++r.channelCount;
        const int32_t slot = GetJobIndex(&data_->strips, 0, 0);
        ASSERT_GE(slot, 0);
        data_->strips.slots[slot].prn = prn;
        FtsSlotInfo& info = VlFineTimeSyncOf(data_)->slotInfo[slot];
        info.snr = 40.0f;
        info.predictedRange = static_cast<float>(range);
        info.blockCount = blocks;
        WriteSky(data_->strips.slots[slot], 512 * blocks, howAt, TlmAndHow(200004), prn);
    }
};

TEST_F(FineTimeHowSkyTest, TheTimeIsCorrectedWithinAMillisecond)
{
    // The capture's HOW lies 330.3 ms after each satellite's travel time;
    // PRN 12's clock runs 0.5 ms ahead, which its ephemeris says.
    constexpr double kTrueMs = 330.3;
    data_->service.ephemerisCount = 1;
    data_->service.ephemeris[0] = EphemerisData{};
    data_->service.ephemeris[0].prn = 12;
    data_->service.ephemeris[0].af0 = 1073742;  // 0.5 ms in 2^-31 s
    data_->service.ephemeris[0].toc = 12500;
    AddSatellite(12, 230, kTrueMs + 0.5, 3);
    AddSatellite(14, 250, kTrueMs, 3);
    AddSatellite(17, 270, kTrueMs, 3);
    data_->calibrationTime = VlHardwareTimeRef{.ticks = 10, .week = 2400, .seconds = 200000, .nanoseconds = 0};
    data_->currentResults.time = AgpsTime{.week = 2400, .seconds = 200002, .nanoseconds = 0};
    rig_.reading = VlHardwareTimeRef{.ticks = 20, .week = 2400, .seconds = 200005, .nanoseconds = 0};
    ASSERT_EQ(FindCorrelationSMCond(nullptr, data_, 0, 0), 1);
    EXPECT_EQ(VlStateMachineRun(&kVlFindCorrelationMachine, data_, 0, nullptr, nullptr), 0);
    VlFineTimeHowRegion& h = How();
    ASSERT_EQ(h.biasFound, 1);
    EXPECT_EQ(h.howAgreeCount, 2);
    EXPECT_EQ(h.howSatIndex, 2);  // the third satellite was not needed
    EXPECT_NEAR(h.records[0].howOffsetMs, kTrueMs, 0.3);  // after PRN 12's clock
    EXPECT_NEAR(h.records[1].howOffsetMs, kTrueMs, 0.3);
    EXPECT_EQ(h.records[2].prn, 0);
    // The correction: the HOW's time plus 80 ms, to the millisecond.
    const int32_t applied = static_cast<int32_t>(std::lround(kTrueMs + 80.0));
    EXPECT_LT(std::fabs(applied - (kTrueMs + 80.0)), 1.0);
    // The set moved by 2.34 s less the correction.
    const double moved = (data_->currentResults.time.seconds - 200002.0) +
                         data_->currentResults.time.nanoseconds * 1e-9;
    EXPECT_NEAR(moved, 2.34 - applied / 1000.0, 1e-6);
    ASSERT_EQ(rig_.calibrationTimes.size(), 1u);
    // Both HOWs were found again by the bit detection and decoded.
    EXPECT_EQ(h.records[0].status, FM_HOW_EXTRACTED);
    EXPECT_EQ(h.records[1].status, FM_HOW_EXTRACTED);
    EXPECT_EQ(h.bitDetectBlock, nullptr);  // freed after each satellite
    EXPECT_EQ(HowVerification(nullptr, data_, 0), 0);
    // What the fixes read afterwards: the two satellites handled.
    VlFineTimeSyncOutcome o{};
    ASSERT_EQ(VlFineTimeSyncOutcomeGet(data_, &o), 0);
    EXPECT_EQ(o.biasFound, 1);
    EXPECT_EQ(o.howAgreeCount, 2u);
    ASSERT_EQ(o.recordCount, 2);
    EXPECT_EQ(o.records[0].prn, 12);
    EXPECT_EQ(o.records[1].prn, 14);
    EXPECT_EQ(o.records[1].status, FM_HOW_EXTRACTED);
    EXPECT_NEAR(o.records[1].howOffsetMs, kTrueMs, 0.3);
    // The HOW's time from the offset and the range is the sample it was put at.
    EXPECT_NEAR(o.records[1].howOffsetMs + o.records[1].predictedPseudoRangeM / kLight * 1000.0, 2.0 * 250, 0.3);
    EXPECT_FLOAT_EQ(o.records[1].codePhase, 99.0f);
}

TEST_F(FineTimeHowTest, NoOutcomeBeforeTheCorrelation)
{
    VlFineTimeSyncOutcome o{};
    o.recordCount = 7;
    EXPECT_EQ(VlFineTimeSyncOutcomeGet(data_, &o), -3);
    EXPECT_EQ(o.recordCount, 7);  // untouched
    EXPECT_EQ(VlFineTimeSyncOutcomeGet(data_, nullptr), -1);
    ASSERT_EQ(FindCorrelationSMInitialize(nullptr, data_, 0), 0);
    EXPECT_EQ(VlFineTimeSyncOutcomeGet(data_, &o), 0);
    EXPECT_EQ(o.recordCount, 0);
    EXPECT_EQ(o.biasFound, 0);
    // A new start forgets it.
    VlFineTimeSyncStartReset(data_);
    EXPECT_EQ(VlFineTimeSyncOutcomeGet(data_, &o), -3);
}

TEST_F(FineTimeHowSkyTest, HowsWithinSixtyMillisecondsAreNotTaken)
{
    // 59.5 ms and 60.5 ms after the travel time.
    AddSatellite(3, 200, 59.5, 3);
    AddSatellite(5, 220, 60.5, 3);
    How().howSatIndex = 0;
    FindCorrelationSMInitialize(nullptr, data_, 0);
    How().howSatIndex = 0;
    EXPECT_EQ(SingleSatellitesHowCorrelation(nullptr, data_, 0), 0);
    EXPECT_EQ(How().records[0].prn, 0);
    EXPECT_EQ(How().howFoundFlag, 0);
    EXPECT_NEAR(How().records[0].howOffsetMs, 59.5, 0.3);
    How().howSatIndex = 1;
    EXPECT_EQ(SingleSatellitesHowCorrelation(nullptr, data_, 0), 0);
    EXPECT_EQ(How().records[1].prn, 5);
    EXPECT_EQ(How().howFoundFlag, 1);
}

TEST_F(FineTimeHowSkyTest, NoConsensusLeavesTheTimeAlone)
{
    AddSatellite(3, 230, 330.3, 3);
    AddSatellite(5, 250, 345.0, 3);  // 15 ms away: no group of two
    data_->currentResults.time = AgpsTime{.week = 2400, .seconds = 200002, .nanoseconds = 0};
    EXPECT_EQ(VlStateMachineRun(&kVlFindCorrelationMachine, data_, 0, nullptr, nullptr), -2054);
    EXPECT_EQ(How().biasFound, 0);
    EXPECT_EQ(data_->currentResults.time.seconds, 200002u);
    EXPECT_EQ(data_->currentResults.time.nanoseconds, 0u);
    EXPECT_TRUE(rig_.calibrationTimes.empty());
}

TEST_F(FineTimeHowSkyTest, CorrelationRefusesSatellitesItCannotUse)
{
    AddSatellite(3, 230, 330.3, 3);
    FindCorrelationSMInitialize(nullptr, data_, 0);
    struct Case {
        const char* what;
        int32_t result;
    };
    // Not among the channels: -3.
    data_->snapRequest.channels[0].prn = 9;
    How().howSatIndex = 0;
    EXPECT_EQ(SingleSatellitesHowCorrelation(nullptr, data_, 0), -3);
    data_->snapRequest.channels[0].prn = 3;
    // Not predicted: -6; an empty prediction list: -6.
    data_->snapRequest.aiding.entries[0].prn = 9;
    EXPECT_EQ(SingleSatellitesHowCorrelation(nullptr, data_, 0), -6);
    data_->snapRequest.aiding.entries[0].prn = 3;
    data_->snapRequest.aiding.count = 0;
    EXPECT_EQ(SingleSatellitesHowCorrelation(nullptr, data_, 0), -6);
    data_->snapRequest.aiding.count = 1;
    // A weak strip: -3.
    const int32_t slot = GetJobIndex(&data_->strips, 3, 1);
    VlFineTimeSyncOf(data_)->slotInfo[slot].snr = 0.05f;
    EXPECT_EQ(SingleSatellitesHowCorrelation(nullptr, data_, 0), -3);
    // No slot: -6.
    data_->strips.slots[slot].prn = 8;
    EXPECT_EQ(SingleSatellitesHowCorrelation(nullptr, data_, 0), -6);
}

TEST_F(FineTimeHowSkyTest, TheBitWindowMustLieInsideTheCutSamples)
{
    AddSatellite(3, 230, 330.3, 1);  // the HOW at sample 230 of 512
    How().howSatIndex = 0;
    FtsHowRecord& rec = How().records[0];
    rec.prn = 3;
    rec.predictedRange = VlFineTimeSyncOf(data_)->slotInfo[GetJobIndex(&data_->strips, 3, 1)].predictedRange;
    rec.bestGate = 1;
    struct Case {
        float offsetMs;
        int32_t result;
    };
    // Sample 230: the window 200..530 runs past the 512 cut samples; sample
    // 100 fits; sample 20 would start before the strip.
    const double travel = rec.predictedRange / 299792448.0 * 1000.0;
    const Case cases[] = {{static_cast<float>(460.0 - travel), -8},
                          {static_cast<float>(200.0 - travel), 0},
                          {static_cast<float>(40.0 - travel), -8},
                          {55.0f, -8}};  // not a found HOW
    for (const Case& c : cases) {
        rec.howOffsetMs = c.offsetMs;
        EXPECT_EQ(FtsCopyTheBits(nullptr, data_, 0), c.result) << c.offsetMs;
    }
    EXPECT_EQ(How().window.count, 330);
    EXPECT_EQ(How().window.start, 70);
}

}  // namespace
