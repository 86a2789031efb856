// Fine time synchronisation capture: the request, the channels of the
// capture (the satellite budget under the chip's limit, noise channels, code
// starts, travel words, power levels), the cut of the three gates into the
// strip slots, the HOW job's posting rule and its cut of the capture on a
// synthetic strip, the block guard, the exits and a whole pass of the machine
// over recorded seams.
#include "engine/modes/unified_hot_start/fine_time_sync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/acquisition/bit_predict.h"
#include "engine/core/strip_slots.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/modes/tracking/tracking_aiming.h"
#include "engine/modes/unified_hot_start/fine_time_how.h"
#include "engine/modes/unified_hot_start/unified_hot_start.h"

namespace {

constexpr double kLight = 299792458.0;

// What the recorded fine-time seams saw and answer.
struct FtsRig {
    int32_t requests = 0;
    int32_t cancels = 0;
    int32_t blockWaits = 0;
    int32_t stcCalls = 0;
    int32_t copyCalls = 0;
    std::vector<uint8_t> strip;       // every block's strip
    RawResults blockSet{};            // what each block's correlation finds
    int32_t cutAtBlock = -1;          // the block during which the capture is cut by "the job"
    std::vector<std::string> fixes;   // fix states reached
};
FtsRig* gRig = nullptr;

const VlModeSeams* FtsSeams()
{
    static const VlModeSeams seams = [] {
        VlModeSeams s = *vl_mode_test::Seams();
        // The stage's own storage in place of the unified hot start's.
        s.ftsStageFields = VlFtsOwnStageFields;
        s.ftsRequestSnap = [](VlAgpsData* p, FmAidingHelper helper) -> int32_t {
            ++gRig->requests;
            return helper(p);
        };
        s.ftsSnapCancel = [](VlAgpsData*) -> int32_t {
            ++gRig->cancels;
            return 0;
        };
        s.ftsSingleBlockWait = [](void*, void* c, int32_t r) -> int32_t {
            VlAgpsData* p = static_cast<VlAgpsData*>(c);
            if (r == -22 || p->modeCancel == 1) return -22;
            ++gRig->blockWaits;
            VlFineTimeSyncOf(p)->own.blockSamples = gRig->strip.data();
            return 0;
        };
        s.ftsBlockStcNc = [](VlAgpsData* p, const uint8_t*, RawResults* pSet) -> int32_t {
            ++gRig->stcCalls;
            pSet->count = gRig->blockSet.count;
            for (uint16_t i = 0; i < pSet->count; ++i) pSet->measurements[i] = gRig->blockSet.measurements[i];
            if (gRig->cutAtBlock == static_cast<int32_t>(VlFineTimeSyncOf(p)->own.blockIndex)) {
                // The HOW job found its word while this block was handled.
                VlFineTimeSyncOf(p)->cutByJob = 1;
                VlFineTimeSyncOf(p)->own.snapCutShort = 1;
            }
            return 0;
        };
        s.ftsCopyResultsFromNcfix = [](VlAgpsData*) -> int32_t {
            ++gRig->copyCalls;
            return 0;
        };
        s.ftsInitialPositionCond = [](void*, void*, int32_t, int32_t) -> int32_t { return 0; };
        s.ftsRangeDopplerSolutionCond = [](void*, void*, int32_t, int32_t) -> int32_t { return 0; };
        return s;
    }();
    return &seams;
}

SVDataCoarse Measured(uint8_t prn, float codePhase, float doppler, float snr)
{
    SVDataCoarse m{};
    m.prn = prn;
    m.codePhase = codePhase;
    m.doppler = doppler;
    m.snr = snr;
    return m;
}

FmSnapChannel Channel(uint32_t prn, float doppler, double codePhase)
{
    FmSnapChannel ch{};
    ch.prn = prn;
    ch.doppler = doppler;
    ch.codePhase = codePhase;
    return ch;
}

AgpsAidingEntry Predicted(uint8_t prn, float range)
{
    AgpsAidingEntry e{};
    e.prn = prn;
    e.source = 0x15;
    e.pseudoRange = range;
    return e;
}

class FineTimeSyncTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        gRig = &fts_;
        gVlModeSeams = FtsSeams();
        VlFineTimeSyncReset(data_);
        VlFineTimeHowResetAll(data_);
        std::memset(static_cast<void*>(&data_->strips), 0, sizeof data_->strips);
        data_->currentResults = RawResults{};
        data_->snapRequest.aiding = AgpsAiding{};
        data_->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 1, .week = 2400, .seconds = 200002, .nanoseconds = 0};
        data_->satResults = FmSatResultsList{};
        data_->snrScaleCount = 0;
        pad_.assign(1 << 20, 0);
        // The engine's own pad comes back at the end.
        enginePad_ = data_->workPad;
        enginePadSize_ = data_->workPadSize;
        data_->workPad = pad_.data();
        data_->workPadSize = static_cast<uint32_t>(pad_.size());
    }
    void TearDown() override
    {
        if (data_->jobe != nullptr) {
            VlJobsExecutorStop(data_->jobe);
            VlJobsExecutorDestroy(&data_->jobe);
        }
        data_->workPad = enginePad_;
        data_->workPadSize = enginePadSize_;
        VlFineTimeSyncReset(data_);
        VlFineTimeHowResetAll(data_);
        gVlModeSeams = &kVlModeSeamsDefault;
        gRig = nullptr;
        VlModeTest::TearDown();
    }
    VlFtsOwnStage& Own() { return VlFineTimeSyncOf(data_)->own; }
    VlFineTimeSyncRegion& Region() { return *VlFineTimeSyncOf(data_); }
    // A JOBE that runs its jobs only when asked.
    void HeldJobe(uint32_t capacity)
    {
        ASSERT_EQ(VlJobsExecutorCreate(&data_->jobe, capacity, nullptr, nullptr), 0);
        ASSERT_EQ(VlJobsExecutorSetHandler(data_->jobe, FM_JOB_FTS_DETECT_HOW, HandleFtsDetectHowJob, data_,
                                           VlFtsDetectHowMemSize(), 0, 0, 0),
                  0);
        ASSERT_EQ(VlJobsExecutorStart(data_->jobe, 0, 1, "HELD", 0, 0), 0);
    }
    void Satellites(const std::vector<SVDataCoarse>& set)
    {
        data_->currentResults.count = static_cast<uint16_t>(set.size());
        for (size_t i = 0; i < set.size(); ++i) data_->currentResults.measurements[i] = set[i];
        data_->currentResults.time = AgpsTime{.week = 2400, .seconds = 200000, .nanoseconds = 0};
    }
    FtsRig fts_;
    std::vector<uint8_t> pad_;
    uint8_t* enginePad_ = nullptr;
    uint32_t enginePadSize_ = 0;
};

TEST_F(FineTimeSyncTest, PreparesTheFiveBlockStripCapture)
{
    ASSERT_EQ(FineTimeSyncPrepareSnap(nullptr, data_, 0), 0);
    const FmSnapRequest& r = data_->snapRequest;
    EXPECT_EQ(r.snapKind, 1);
    EXPECT_EQ(r.snapLength, 5120u);
    EXPECT_EQ(r.blockLength, 1024u);
    EXPECT_EQ(r.coherentIntegration, 1024);
    EXPECT_EQ(r.repetition, 60);
    // The snap service's grid: 6 s, so the start falls 1.66 s before a
    // subframe edge and the HOW lies inside the capture.
    EXPECT_EQ(r.gridPeriod, 60);
    EXPECT_FLOAT_EQ(r.phaseOffset, 2.34f);
    EXPECT_EQ(r.geometry.corr.rangeGates, 15);
    EXPECT_EQ(r.normalisation, 0);
    EXPECT_EQ(r.sampleSize, 1);
    EXPECT_EQ(data_->snapKind, 11u);
    EXPECT_EQ(Own().captureBlockCount.load(), 5u);
    data_->modeCancel = 1;
    EXPECT_EQ(FineTimeSyncPrepareSnap(nullptr, data_, 0), -22);
}

TEST_F(FineTimeSyncTest, InitializeSetsTheSatelliteGoalAndRebuildsAfterAFailedCoarseSync)
{
    struct Case {
        uint32_t refErrorM;
        uint8_t coarseFailures;
        uint8_t goal;
        int32_t copies;
    };
    const Case cases[] = {{125000, 0, 4, 0}, {125001, 0, 5, 0}, {1000, 1, 4, 1}, {300000, 2, 5, 1}};
    for (const Case& c : cases) {
        fts_.copyCalls = 0;
        Satellites({Measured(3, 10, 100, 30)});
        data_->aidingInfo.refLocationErrorM = c.refErrorM;
        Own().coarseSyncFailCount = c.coarseFailures;
        Own().blockIndex = 3;
        Region().howJobBlockCount = 2;
        data_->stateFlags = 0x2000000 | 0x1;
        ASSERT_EQ(FineTimeSyncInitialize(nullptr, data_, 0), 0);
        EXPECT_EQ(VlModeRecordOf(data_)->uhsMinSatsForSuccess, c.goal) << c.refErrorM;
        EXPECT_EQ(fts_.copyCalls, c.copies);
        EXPECT_EQ(data_->currentResults.count, c.copies != 0 ? 0 : 1);
        EXPECT_EQ(data_->stateFlags.load(), 0x1u);  // the detection stage ends
        EXPECT_EQ(Own().blockIndex, 0);
        EXPECT_EQ(Own().coarseSyncFailCount, 0);
        EXPECT_EQ(Region().howJobBlockCount.load(), 0);
    }
}

// The satellites the capture takes and its noise channels: 16 detected
// satellites must never overrun the request's 16 channels or the chip.
TEST_F(FineTimeSyncTest, ChannelsStayInsideTheRequestAndTheChip)
{
    struct Case {
        uint32_t detected;
        uint32_t chipLimit;
        uint32_t satellites;
        uint32_t total;
    };
    const Case cases[] = {
        {4, 14, 4, 6},     // two noise channels for an even count
        {5, 14, 5, 6},     // one for an odd count
        {1, 14, 1, 6},     // filled up with noise channels to six
        {13, 14, 13, 14},  // the chip's limit reached exactly
        {14, 14, 13, 14},  // one satellite gives way to the noise channel
        {16, 14, 13, 14},  // the capped case
        {16, 16, 15, 16},  // the request's own 16 channels
        {12, 13, 11, 12},  // 12 + 2 would not fit 13
        {16, 0, 15, 16},   // no chip answer: the request's channels bound it
    };
    for (const Case& c : cases) {
        rig_.maxSats = c.chipLimit;
        std::vector<SVDataCoarse> set;
        for (uint32_t i = 0; i < c.detected; ++i)
            set.push_back(Measured(static_cast<uint8_t>(i + 1), 100.0f, 500.0f, 30.0f));
        Satellites(set);
        rig_.satellites = AgpsAiding{};
        for (uint32_t i = 0; i < c.detected; ++i)
            rig_.satellites.entries[rig_.satellites.count++] = Predicted(static_cast<uint8_t>(i + 1), 2.2e7f);
        ASSERT_EQ(FineTimeSyncAidingHelper(data_), 0);
        const FmSnapRequest& r = data_->snapRequest;
        EXPECT_EQ(Region().satelliteChannels, c.satellites) << c.detected << "@" << c.chipLimit;
        EXPECT_EQ(r.channelCount, c.total) << c.detected << "@" << c.chipLimit;
        EXPECT_LE(r.channelCount, FM_SNAP_CHANNELS);
        for (uint32_t i = 0; i < c.satellites; ++i) EXPECT_EQ(r.channels[i].prn, i + 1);
        const uint8_t noise = static_cast<uint8_t>(c.detected + 1);  // the lowest PRN not predicted
        EXPECT_EQ(Region().noisePrn, noise);
        for (uint32_t i = c.satellites; i < c.total; ++i) {
            EXPECT_EQ(r.channels[i].prn, noise);
            EXPECT_EQ(r.channels[i].doppler, 0.0f);
            EXPECT_EQ(r.channels[i].codePhase, 0.0);
            EXPECT_EQ(r.channels[i].rangeMigration, 32767);
            EXPECT_EQ(r.channels[i].normalisation, 5);
            EXPECT_EQ(r.channels[i].codeNco, 0u);
        }
    }
}

TEST_F(FineTimeSyncTest, SatelliteChannelsCarryTheMovedCodeAndTheDerivedWords)
{
    rig_.maxSats = 14;
    ASSERT_EQ(FineTimeSyncPrepareSnap(nullptr, data_, 0), 0);  // 5120 ms: the code migrates
    // Set time 200000 s, capture at 200002 s: two seconds of code motion.
    Satellites({Measured(7, 100.3f, 1000.0f, 30.0f), Measured(9, 0.5f, 1000.0f, 30.0f),
                Measured(11, 500.0f, -2000.0f, 30.0f), Measured(12, 600.0f, 0.0f, 30.0f)});
    rig_.satellites = AgpsAiding{};
    rig_.satellites.entries[rig_.satellites.count++] = Predicted(7, 2.1e7f);
    rig_.satellites.entries[rig_.satellites.count++] = Predicted(9, 2.5e7f);
    rig_.satellites.entries[rig_.satellites.count++] = Predicted(11, 1.0e7f);  // 33 ms: outside the channel's word
    data_->snrScaleCount = 3;
    data_->snrScale[0] = FmSnrEntry{.prn = 7, .snr = 20.0f};   // q = -131.04: row 1
    data_->snrScale[1] = FmSnrEntry{.prn = 9, .snr = 40.0f};   // q = -111.04: row 0
    data_->snrScale[2] = FmSnrEntry{.prn = 12, .snr = -5.0f};  // q = -156.04: row 5
    data_->satResults.count = 1;
    data_->satResults.records[0].prn = 11;  // another list's SNR says nothing here
    data_->satResults.records[0].snr = -20.0f;
    ASSERT_EQ(FineTimeSyncAidingHelper(data_), 0);
    const FmSnapRequest& r = data_->snapRequest;
    EXPECT_EQ(r.geometry.corr.rangeGates, 15);
    EXPECT_EQ(r.geometry.corr.timeSampleMs, 2);
    ASSERT_EQ(rig_.predictionTimes.size(), 1u);
    EXPECT_EQ(rig_.predictionTimes[0].seconds, 200002u);
    struct Expect {
        double codeStart;
        int16_t travel;
        int16_t migration;
        int32_t power;
        uint32_t nco;
    };
    // Code moved by 2 s x Doppler x lambda / chip, on the 1023-chip circle,
    // then to the half chip and 2.5 chips ahead; PRN 9 wraps below zero.
    auto moved = [](double cp, double hz) {
        double c = cp - 2.0 * hz * (kLight / 1575.42e6) / (kLight / 1.023e6);
        c = std::fmod(c + 1023.0, 1023.0);
        return std::fmod(std::round(2.0 * c) / 2.0 + 2.5, 1023.0);
    };
    const Expect e[] = {
        {moved(100.3, 1000), -10, 770, gPowerManagmentTable[1][1], 16777215u - 16400u},
        {moved(0.5, 1000), 3, 770, gPowerManagmentTable[0][1], 16777215u - 16400u},
        {moved(500.0, -2000), 0, -385, gPowerManagmentTable[0][1], 32800u},
        {moved(600.0, 0), 0, 32767, gPowerManagmentTable[5][1], 0u},
    };
    EXPECT_DOUBLE_EQ(e[0].codeStart, 101.5);
    EXPECT_DOUBLE_EQ(e[1].codeStart, 1.5);  // 0.5 - 1.3 chips wraps to 1022.2, not to 1023.2
    for (int i = 0; i < 4; ++i) {
        const FmSnapChannel& ch = r.channels[i];
        EXPECT_NEAR(ch.codePhase, e[i].codeStart, 1e-9) << i;
        EXPECT_EQ(ch.bitEdgeOffset, e[i].travel) << i;
        EXPECT_EQ(ch.rangeMigration, e[i].migration) << i;
        EXPECT_EQ(ch.normalisation, e[i].power) << i;
        EXPECT_NEAR(static_cast<double>(ch.codeNco), e[i].nco, 1.0) << i;
        EXPECT_EQ(ch.expectedBitCount, 0) << i;
    }
    // With the AGC byte set the power byte is 0.
    data_->snapRequest.normalisation = 1;
    ASSERT_EQ(FineTimeSyncAidingHelper(data_), 0);
    EXPECT_EQ(r.channels[0].normalisation, 0);
}

TEST_F(FineTimeSyncTest, CutGateLiesInsideTheChannelsPartOfTheRow)
{
    struct Case {
        double start;
        double detected;
        int32_t channel;
        int32_t gate;
    };
    const Case cases[] = {
        {101.5, 99.0, 0, 4},     // the detected gate 5 with one either side
        {101.5, 99.0, 2, 34},    // channel 2's part begins at 30
        {101.5, 101.4, 0, -1},   // before the channel's first gate: no samples
        {101.5, 101.6, 1, -1},   // past the start: a whole code period away
        {101.5, 95.0, 0, 12},    // the last three gates
        {101.5, 94.5, 3, -1},    // would read into the next channel's gates
        {1.0, 1021.0, 0, 5},     // across the code's wrap: 3 chips
    };
    for (const Case& c : cases)
        EXPECT_EQ(VlFtsCutGate(c.start, c.detected, c.channel, 15), c.gate) << c.start << " " << c.detected;
}

// A strip whose every element names its time sample, channel and gate.
std::vector<uint8_t> LabelledStrip(int32_t channels, int32_t gates, int32_t samples)
{
    std::vector<uint8_t> s(static_cast<size_t>(2) * channels * gates * samples);
    for (int32_t t = 0; t < samples; ++t)
        for (int32_t e = 0; e < channels * gates; ++e) {
            const size_t k = 2 * (static_cast<size_t>(t) * channels * gates + e);
            s[k] = static_cast<uint8_t>(e);              // Q: the element
            s[k + 1] = static_cast<uint8_t>(t % 100);    // I: the time sample
        }
    return s;
}

TEST_F(FineTimeSyncTest, CutsThreeGatesPerTimeSampleIntoTheSatellitesSlot)
{
    ASSERT_EQ(FineTimeSyncPrepareSnap(nullptr, data_, 0), 0);
    FmSnapRequest& r = data_->snapRequest;
    r.channelCount = 6;
    r.channels[0] = Channel(5, 100.0f, 101.5);
    r.channels[1] = Channel(6, 200.0f, 50.0);
    r.channels[2] = Channel(8, 300.0f, 60.0);  // not detected
    for (int i = 3; i < 6; ++i) r.channels[i] = Channel(1, 0.0f, 0.0);
    Region().noisePrn = 1;
    r.aiding.count = 3;
    r.aiding.entries[0] = Predicted(5, 2.0e7f);
    r.aiding.entries[1] = Predicted(6, 2.1e7f);
    r.aiding.entries[2] = Predicted(8, 2.2e7f);
    Satellites({Measured(5, 99.0f, 101.0f, 35.0f), Measured(6, 49.9f, 201.0f, 25.0f)});
    std::vector<uint8_t> strip = LabelledStrip(6, 15, 512);
    const void* block = strip.data();
    Own().blockSamples = block;
    for (uint16_t b = 0; b < 2; ++b) {
        Own().blockIndex = b;
        ASSERT_EQ(CutStripFineTime(nullptr, data_, 0), 0);
    }
    const int32_t s5 = GetJobIndex(&data_->strips, 5, 1);
    const int32_t s6 = GetJobIndex(&data_->strips, 6, 1);
    const int32_t s8 = GetJobIndex(&data_->strips, 8, 1);
    ASSERT_GE(s5, 0);
    ASSERT_GE(s6, 0);
    ASSERT_GE(s8, 0);
    EXPECT_EQ(GetJobIndex(&data_->strips, 1, 1), -1);  // noise channels get no slot
    const FtsSlotInfo& i5 = Region().slotInfo[s5];
    EXPECT_EQ(i5.blockCount, 2);
    EXPECT_FLOAT_EQ(i5.predictedRange, 2.0e7f);
    EXPECT_FLOAT_EQ(i5.snr, 35.0f);
    EXPECT_FLOAT_EQ(i5.channelDoppler, 100.0f);
    EXPECT_FLOAT_EQ(i5.doppler, 101.0f);
    const FmStripJobSlot& slot = data_->strips.slots[s5];
    EXPECT_EQ(slot.startTime.seconds, 200004u);  // capture start plus 2.34 s
    EXPECT_EQ(slot.startTime.nanoseconds, 340000000u);
    const auto* cut = reinterpret_cast<const ComplexS8*>(&slot.blocks[0][0]);
    for (int32_t b = 0; b < 2; ++b)
        for (int32_t t : {0, 1, 311, 511})
            for (int32_t k = 0; k < 3; ++k) {
                const ComplexS8 v = cut[3 * (512 * b + t) + k];
                EXPECT_EQ(v.re, t % 100) << t;  // in-phase first
                EXPECT_EQ(v.im, 4 + k) << t;    // gates 4, 5, 6 of channel 0
            }
    // PRN 6: d = 0.1 chip lies before its first gate; PRN 8 was not detected.
    EXPECT_EQ(Region().slotInfo[s6].blockCount, 0);
    EXPECT_EQ(Region().slotInfo[s8].blockCount, 0);
    // A cut capture cuts nothing more.
    Own().snapCutShort = 1;
    Own().blockIndex = 2;
    ASSERT_EQ(CutStripFineTime(nullptr, data_, 0), 0);
    EXPECT_EQ(i5.blockCount, 2);
    Own().blockSamples = nullptr;
    EXPECT_EQ(CutStripFineTime(nullptr, data_, 0), -1);
}

TEST_F(FineTimeSyncTest, TheHowJobIsPostedAfterBlocksZeroToTwoOnly)
{
    ASSERT_EQ(FineTimeSyncPrepareSnap(nullptr, data_, 0), 0);
    struct Case {
        uint16_t block;
        uint8_t posted;
        uint8_t cut;
        int32_t admits;
    };
    const Case cases[] = {{0, 0, 0, 1}, {1, 0, 0, 1}, {2, 0, 0, 1}, {3, 0, 0, 0}, {4, 0, 0, 0},
                          {0, 1, 0, 0}, {1, 0, 1, 0}};
    for (const Case& c : cases) {
        Own().blockIndex = c.block;
        Region().howJobPosted = c.posted;
        Own().snapCutShort = c.cut;
        EXPECT_EQ(SendSearchHowJobCond(nullptr, data_, 0, 0), c.admits) << c.block;
        if (c.admits == 1) {
            EXPECT_EQ(Region().howJobPosted.load(), 1);
            EXPECT_EQ(SendSearchHowJobCond(nullptr, data_, 0, 0), 0);  // pending: no second one
        }
    }
}

// Prompt samples of one satellite in three gates (I first): the predicted
// HOW bits start at sample howAt, other bits are drawn; noise on all gates.
void WriteSignal(FmStripJobSlot& slot, int32_t samples, int32_t howAt, const uint8_t* how, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-12, 12);
    int sign = 1;
    auto* out = reinterpret_cast<ComplexS8*>(&slot.blocks[0][0]);
    for (int32_t t = 0; t < samples; ++t) {
        const int32_t bit = (t - howAt) / 10;
        if ((t - howAt) % 10 == 0 || t == 0) {
            if (t >= howAt && bit < 22) {
                sign = how[bit] == 255 ? -1 : 1;
            } else {
                sign = (rng() & 1) != 0 ? 1 : -1;
            }
        }
        for (int k = 0; k < 3; ++k) {
            const int a = k == 1 ? 40 : 20;
            out[3 * t + k].re = static_cast<int8_t>(sign * a * 0.8 + noise(rng));
            out[3 * t + k].im = static_cast<int8_t>(sign * a * 0.6 + noise(rng));
        }
    }
}

class FineTimeJobTest : public FineTimeSyncTest {
protected:
    // One detected satellite, PRN 5, its cut strip holding blocks of a HOW at
    // the sample given; the range puts the travel time at 70.05 ms.
    void Prepare(uint16_t blocks, int32_t howAt)
    {
        ASSERT_EQ(FineTimeSyncPrepareSnap(nullptr, data_, 0), 0);
        FmSnapRequest& r = data_->snapRequest;
        r.channelCount = 6;
        r.channels[0] = Channel(5, 100.0f, 101.5);
        r.aiding.count = 1;
        r.aiding.entries[0] = Predicted(5, static_cast<float>(kRange));
        Satellites({Measured(5, 99.0f, 100.0f, 40.0f)});
        const int32_t slot = GetJobIndex(&data_->strips, 5, 0);
        ASSERT_GE(slot, 0);
        data_->strips.slots[slot].prn = 5;
        FtsSlotInfo& info = Region().slotInfo[slot];
        info.channelDoppler = 100.0f;
        info.doppler = 100.0f;
        info.predictedRange = static_cast<float>(kRange);
        info.snr = 40.0f;
        info.blockCount = blocks;
        uint8_t bits[60];
        uint8_t valid = 0;
        DataBitsGenerator(200004, 1, 0, 0, nullptr, bits, &valid);
        WriteSignal(data_->strips.slots[slot], 512 * blocks, howAt, bits, 7);
        Own().blockIndex = static_cast<uint16_t>(blocks - 1);
        Own().captureBlockCount = 5;
    }
    static constexpr double kRange = 2.1e7;
};

TEST_F(FineTimeJobTest, AHowLaterThanSixtyMillisecondsCutsTheCapture)
{
    HeldJobe(4);
    Prepare(2, 250);  // the HOW at 500 ms: 430 ms after the travel time
    ASSERT_EQ(SendSearchHowJobCond(nullptr, data_, 0, 0), 1);
    ASSERT_EQ(SendSearchHowJob(nullptr, data_, 0), 0);
    uint32_t queued = 0;
    VlJobsExecutorGetNumJobInQ(data_->jobe, &queued);
    ASSERT_EQ(queued, 1u);
    // The job's own slot: a copy of the samples, the detection's values.
    const int32_t job = [&] {
        for (int32_t i = 0; i < FM_STRIP_SLOTS; ++i)
            if (data_->strips.slots[i].job.type == FM_JOB_FTS_DETECT_HOW) return i;
        return -1;
    }();
    ASSERT_GE(job, 0);
    EXPECT_EQ(data_->strips.slots[job].job.state.load(), VL_JOB_STATE_QUEUED);
    EXPECT_EQ(data_->strips.slots[job].job.priority, 3);
    EXPECT_EQ(data_->strips.slots[job].prn, 5);
    EXPECT_EQ(Region().slotInfo[job].blockCount, 2);
    ASSERT_EQ(VlJobsExecutorRunNextJob(data_->jobe), 1);
    EXPECT_EQ(Own().snapCutShort.load(), 1);
    EXPECT_EQ(fts_.cancels, 1);
    EXPECT_EQ(Region().howJobBlockCount.load(), 2);
    EXPECT_EQ(Region().howJobPosted.load(), 0);
    EXPECT_EQ(data_->strips.slots[job].job.state.load(), VL_JOB_STATE_FREE);
    // "_FM_" takes the block count at its next guard, which ends the loop.
    EXPECT_EQ(HandleFineTimeBlockCond(nullptr, data_, 2, 0), 0);
    EXPECT_EQ(Own().captureBlockCount.load(), 2u);
}

TEST_F(FineTimeJobTest, EarlyHowsAndShortStripsLeaveTheCaptureRunning)
{
    struct Case {
        uint16_t blocks;
        int32_t howAt;
    };
    // 40 ms after the travel time; a single block is too short to search.
    const Case cases[] = {{2, 55}, {1, 250}};
    for (const Case& c : cases) {
        if (data_->jobe != nullptr) {
            VlJobsExecutorStop(data_->jobe);
            VlJobsExecutorDestroy(&data_->jobe);
        }
        std::memset(static_cast<void*>(&data_->strips), 0, sizeof data_->strips);
        VlFineTimeSyncReset(data_);
        HeldJobe(4);
        Prepare(c.blocks, c.howAt);
        ASSERT_EQ(SendSearchHowJobCond(nullptr, data_, 0, 0), 1);
        ASSERT_EQ(SendSearchHowJob(nullptr, data_, 0), 0);
        ASSERT_EQ(VlJobsExecutorRunNextJob(data_->jobe), 1);
        EXPECT_EQ(Own().snapCutShort.load(), 0) << c.blocks;
        EXPECT_EQ(fts_.cancels, 0);
        EXPECT_EQ(Region().howJobBlockCount.load(), 0);
        EXPECT_EQ(Region().howJobPosted.load(), 0);  // a later block may post again
    }
}

TEST_F(FineTimeJobTest, AJobThatCannotBePostedDoesNotHoldTheFlag)
{
    HeldJobe(1);
    Prepare(2, 250);
    // The queue's one place is taken.
    VlJob other{};
    other.type = FM_JOB_FTS_DETECT_HOW;
    ASSERT_EQ(VlJobsExecutorAdd(data_->jobe, &other), 0);
    ASSERT_EQ(SendSearchHowJobCond(nullptr, data_, 0, 0), 1);
    EXPECT_EQ(SendSearchHowJob(nullptr, data_, 0), 0);
    EXPECT_EQ(Region().howJobPosted.load(), 0);
    for (const FmStripJobSlot& s : data_->strips.slots) {
        if (s.job.type == FM_JOB_FTS_DETECT_HOW) {
            EXPECT_EQ(s.job.state.load(), VL_JOB_STATE_FREE);
        }
    }
    VlJobsExecutorRemoveJobs(data_->jobe, VL_JOB_STATE_QUEUED);
    // A strongest satellite below 0.1 dB ends the block machine's block.
    data_->currentResults.measurements[0].snr = 0.05f;
    Region().howJobPosted = 1;
    EXPECT_EQ(SendSearchHowJob(nullptr, data_, 0), -3);
    EXPECT_EQ(Region().howJobPosted.load(), 0);
}

TEST_F(FineTimeSyncTest, BlockGuardStopsOnErrorsCancelAndTheCut)
{
    ASSERT_EQ(FineTimeSyncPrepareSnap(nullptr, data_, 0), 0);
    struct Case {
        int32_t previous;
        uint8_t cancel;
        uint8_t cut;
        int32_t jump;
        uint32_t snapMs;
        int32_t admits;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 5120, 1},     {0, 0, 0, 4, 5120, 1},     {0, 0, 0, 5, 5120, 0},
        {0, 0, 0, 5, 5500, 1},     // a partial sixth block is still a block
        {-22, 0, 0, 1, 5120, 0},   {0, 1, 0, 1, 5120, 0},     {-4104, 0, 0, 1, 5120, 0},
        {-4107, 0, 0, 1, 5120, 0}, {-4110, 0, 0, 1, 5120, 0}, {-4105, 0, 0, 1, 5120, 1},
        {0, 0, 1, 1, 5120, 0},     {0, 0, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        data_->modeCancel = c.cancel;
        Own().snapCutShort = c.cut;
        data_->snapRequest.snapLength = c.snapMs;
        EXPECT_EQ(HandleFineTimeBlockCond(nullptr, data_, c.jump, c.previous), c.admits)
            << c.previous << " " << c.jump;
    }
    data_->modeCancel = 0;
    Own().snapCutShort = 0;
    data_->snapRequest.snapLength = 5120;
    ASSERT_EQ(HandleFineTimeBlockCond(nullptr, data_, 3, 0), 1);
    EXPECT_EQ(Own().blockIndex, 3);
}

TEST_F(FineTimeSyncTest, ExitsForceTheNextStartToBeAutonomous)
{
    struct Case {
        const char* state;
        uint32_t flags;
        uint32_t suspect;
        int32_t previous;
        int32_t result;
        bool exits;
    };
    const Case cases[] = {
        {"hypo", 0x100, 0, -5, -19, true},   {"hypo", 0, 0, -5, -5, false},
        {"aiding", 0, 2, -5, -19, true},     {"aiding", 0x100, 1, 7, 7, false},
    };
    for (const Case& c : cases) {
        data_->aidingInfo.timeAccuracyClass = 1;
        data_->stateFlags = c.flags;
        Own().aidingSuspectCount = c.suspect;
        const bool hypo = std::string(c.state) == "hypo";
        const int32_t rc = hypo ? CheckVerifyHypo(nullptr, data_, c.previous) : CheckVerifyAiding(nullptr, data_, c.previous);
        EXPECT_EQ(rc, c.result) << c.state;
        EXPECT_EQ(data_->aidingInfo.timeAccuracyClass, c.exits ? 4u : 1u) << c.state;
        if (c.exits) {
            EXPECT_EQ(data_->stateFlags.load() & 0x100u, 0u);
            EXPECT_EQ(Own().aidingSuspectCount.load(), 0u);
        }
    }
    data_->modeCancel = 1;
    EXPECT_EQ(CheckVerifyAiding(nullptr, data_, 0), -22);
}

TEST_F(FineTimeSyncTest, TerminateJudgesTheBiasAndTheMismatches)
{
    struct Case {
        int32_t previous;
        uint8_t biasFound;
        uint32_t refErrorM;
        uint8_t mismatches;
        int32_t result;
        bool exits;
    };
    const Case cases[] = {
        {0, 1, 1000, 0, 0, false},          {0, 1, 200000, 0, -2054, false}, {0, 0, 1000, 0, -2054, false},
        {-19, 1, 1000, 0, -19, false},      {0, 1, 1000, 2, 0, true},        {0, 1, 1000, 1, 0, false},
    };
    for (const Case& c : cases) {
        data_->aidingInfo.timeAccuracyClass = 1;
        data_->aidingInfo.refLocationErrorM = c.refErrorM;
        VlFineTimeHowOf(data_)->biasFound = c.biasFound;
        VlFineTimeHowOf(data_)->biasMismatchCount = c.mismatches;
        data_->emptySnapReset = 0;
        Own().blockIndex = 5;
        Own().captureBlockCount = 5;
        EXPECT_EQ(FineTimeSyncTerminate(nullptr, data_, c.previous), c.result);
        EXPECT_EQ(data_->aidingInfo.timeAccuracyClass, c.exits ? 4u : 1u);
        if (c.exits) {
            EXPECT_EQ(VlFineTimeHowOf(data_)->biasMismatchCount, 0);
        }
        EXPECT_EQ(data_->emptySnapReset, 0);
    }
    // A failure with blocks still outstanding cuts the capture once.
    Own().blockIndex = 2;
    Own().snapCutShort = 0;
    EXPECT_EQ(FineTimeSyncTerminate(nullptr, data_, -3), -3);
    EXPECT_EQ(Own().snapCutShort.load(), 1);
    EXPECT_EQ(fts_.cancels, 1);
    EXPECT_EQ(FineTimeSyncTerminate(nullptr, data_, -3), -3);
    EXPECT_EQ(fts_.cancels, 1);
}

// A whole pass: five blocks published and cut, no consensus without
// satellites, the aiding check, the terminate state.
TEST_F(FineTimeSyncTest, APassHandlesEveryBlockThenJudges)
{
    rig_.maxSats = 14;
    fts_.strip = LabelledStrip(6, 15, 512);
    fts_.blockSet.count = 1;
    fts_.blockSet.measurements[0] = Measured(5, 99.0f, 100.0f, 30.0f);
    Satellites({Measured(5, 99.0f, 100.0f, 30.0f)});
    rig_.satellites = AgpsAiding{};
    rig_.satellites.entries[rig_.satellites.count++] = Predicted(5, 2.1e7f);
    data_->aidingInfo.refLocationErrorM = 1000;
    Own().snapCutShort = 1;  // the detection cut its own capture short
    EXPECT_EQ(VlStateMachineRun(&kVlFineTimeSyncMachine, data_, 0, nullptr, nullptr), -2054);
    EXPECT_EQ(fts_.requests, 1);
    EXPECT_EQ(fts_.blockWaits, 5);
    EXPECT_EQ(fts_.stcCalls, 5);
    EXPECT_EQ(Own().blockIndex, 5);
    const int32_t slot = GetJobIndex(&data_->strips, 5, 1);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(Region().slotInfo[slot].blockCount, 5);
    EXPECT_EQ(data_->snapRequest.channelCount, 6);
}

// Slots an earlier capture left claimed (here PRN 5 in the first slot) do
// not take this capture's later blocks; a slot a job holds is kept.
TEST_F(FineTimeSyncTest, EarlierCapturesSlotsDoNotTakeTheBlocks)
{
    rig_.maxSats = 14;
    fts_.strip = LabelledStrip(6, 15, 512);
    fts_.blockSet.count = 1;
    fts_.blockSet.measurements[0] = Measured(5, 99.0f, 100.0f, 30.0f);
    ASSERT_EQ(GetJobIndex(&data_->strips, 0, 0), 0);
    data_->strips.slots[0].prn = 5;
    ASSERT_EQ(GetJobIndex(&data_->strips, 0, 0), 1);
    data_->strips.slots[1].prn = 9;
    data_->strips.slots[1].job.state = VL_JOB_STATE_RUNNING;
    Satellites({Measured(5, 99.0f, 100.0f, 30.0f)});
    rig_.satellites = AgpsAiding{};
    rig_.satellites.entries[rig_.satellites.count++] = Predicted(5, 2.1e7f);
    data_->aidingInfo.refLocationErrorM = 1000;
    VlStateMachineRun(&kVlFineTimeSyncMachine, data_, 0, nullptr, nullptr);
    EXPECT_EQ(fts_.stcCalls, 5);
    const int32_t slot = GetJobIndex(&data_->strips, 5, 1);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(Region().slotInfo[slot].blockCount, 5);  // every block in the one slot
    EXPECT_EQ(data_->strips.slots[slot].startTime.seconds, 200004u);  // this capture's start plus 2.34 s
    EXPECT_EQ(data_->strips.slots[slot].startTime.nanoseconds, 340000000u);
    int32_t holding = 0;
    for (const FmStripJobSlot& s : data_->strips.slots)
        if (s.prn == 5 && s.job.state.load() != VL_JOB_STATE_FREE) ++holding;
    EXPECT_EQ(holding, 1);
    EXPECT_EQ(data_->strips.slots[1].prn, 9);
    EXPECT_EQ(data_->strips.slots[1].job.state.load(), VL_JOB_STATE_RUNNING);
    data_->strips.slots[1].job.state = VL_JOB_STATE_FREE;
}

TEST_F(FineTimeSyncTest, ACutCaptureStopsAfterTheBlockBeingHandled)
{
    rig_.maxSats = 14;
    fts_.strip = LabelledStrip(6, 15, 512);
    fts_.blockSet.count = 1;
    fts_.blockSet.measurements[0] = Measured(5, 99.0f, 100.0f, 30.0f);
    fts_.cutAtBlock = 1;
    Satellites({Measured(5, 99.0f, 100.0f, 30.0f)});
    rig_.satellites = AgpsAiding{};
    rig_.satellites.entries[rig_.satellites.count++] = Predicted(5, 2.1e7f);
    VlStateMachineRun(&kVlFineTimeSyncMachine, data_, 0, nullptr, nullptr);
    EXPECT_EQ(fts_.blockWaits, 2);
    EXPECT_EQ(fts_.stcCalls, 2);
    EXPECT_EQ(Own().captureBlockCount.load(), 2u);
    const int32_t slot = GetJobIndex(&data_->strips, 5, 1);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(Region().slotInfo[slot].blockCount, 1);  // the cut block is not cut into the slot
    EXPECT_EQ(fts_.cancels, 0);                          // "the job" cancelled it; no second cancel
}

// In the engine the stage works on the unified hot start's own counters,
// block counter and time correction, which that mode reads afterwards.
TEST_F(FineTimeSyncTest, TheEngineStageIsTheUnifiedHotStarts)
{
    gVlModeSeams = &kVlModeSeamsDefault;
    VlUnifiedHotStartRegion& u = *VlUnifiedHotStartOf(data_);
    u.captureBlockCount = 0;
    u.timeCorrectionNs = 0;
    u.aidingSuspectCount = 0;
    ASSERT_EQ(FineTimeSyncPrepareSnap(nullptr, data_, 0), 0);
    EXPECT_EQ(u.captureBlockCount.load(), 5u);
    EXPECT_EQ(Own().captureBlockCount.load(), 0u);
    data_->blockCounter = 0;
    EXPECT_EQ(HandleFineTimeBlockCond(nullptr, data_, 3, 0), 1);
    EXPECT_EQ(data_->blockCounter, 3);
    EXPECT_EQ(HandleFineTimeBlockSMTerminate(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->blockCounter, 4);
    ASSERT_EQ(VlFtsSetTimeCorrectionNs(data_, -1234), 0);
    EXPECT_EQ(u.timeCorrectionNs, -1234);
    u.aidingSuspectCount = 2;
    data_->aidingInfo.timeAccuracyClass = 1;
    EXPECT_EQ(CheckVerifyAiding(nullptr, data_, 0), -19);
    EXPECT_EQ(u.aidingSuspectCount.load(), 0u);
    EXPECT_EQ(data_->aidingInfo.timeAccuracyClass, 4u);
    u.captureBlockCount = 0;
    u.timeCorrectionNs = 0;
    data_->blockCounter = 0;
}

TEST_F(FineTimeSyncTest, ACancelledModeEndsThroughRecovery)
{
    data_->modeCancel = 1;
    EXPECT_EQ(VlStateMachineRun(&kVlFineTimeSyncMachine, data_, 0, nullptr, nullptr), -22);
    EXPECT_EQ(fts_.requests, 0);
    EXPECT_EQ(fts_.blockWaits, 0);
}

}  // namespace
