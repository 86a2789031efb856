// The HOW verification's capture geometry, channels, strip cutting, job
// posting and the coarse-time bias check, on the mode rig (no chip). The HOW
// correlation itself is exercised on the simulated sky (verify_how_sky_test).
#include "engine/modes/tracking/verify_how.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/acquisition/how_correlation.h"
#include "engine/acquisition/strip_nc.h"
#include "engine/core/flow_manager.h"
#include "engine/core/strip_slots.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/modes/tracking/tracking_mode.h"
#if defined(SKYTRACE_HAVE_VLBDRV)
#include "platform/vlbdrv/chip_decode.h"
#endif

namespace {

constexpr uint16_t kWeek = 2400;
constexpr uint32_t kCoarse = 0x800000;

VlAgpsData* gData = nullptr;
int gPosted = 0;

class VerifyHowTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        VlVerifyHowReset(data_);
        VlAwtStateReset();
        FreeSlots();
        seams_ = *gVlModeSeams;
        seams_.powerDownUp = [](VlAgpsData*, float, uint8_t) -> int32_t { return 0; };
        seams_.calcAidingBySource = [](VlTracking*, const AgpsTime*, double, AgpsAiding* pList, int32_t,
                                       uint8_t) -> int32_t {
            *pList = gVlModeTestRig->satellites;
            return 0;
        };
        gVlModeSeams = &seams_;
        gData = data_;
        gPosted = 0;
        data_->stateFlags.fetch_and(~kCoarse);
        data_->kvraMode = 0;
    }
    void TearDown() override
    {
        VlVerifyHowSetPoster(nullptr);
        VlVerifyHowReset(data_);
        gData = nullptr;
        VlModeTest::TearDown();
    }
    VlTrackLoopRegion& Loop() { return VlModeRecordOf(data_)->loop; }
    // A measurement set whose entries have these integration lengths.
    void SetLengths(std::initializer_list<int16_t> lengths)
    {
        RawResults& set = data_->currentResults;
        set = RawResults{};
        for (int16_t l : lengths) {
            SVDataCoarse& m = set.measurements[set.count++];
            m.prn = static_cast<uint8_t>(set.count);
            m.integrationMs = l;
        }
    }
    // A slot claimed for the PRN whose satellite was measured at the SNR.
    int32_t Claimed(uint8_t prn, float snr)
    {
        const int32_t j = GetJobIndex(&data_->strips, prn, 0);
        data_->strips.slots[j].prn = prn;
        RawResults& set = data_->currentResults;
        SVDataCoarse& m = set.measurements[set.count++];
        m.prn = prn;
        m.snr = snr;
        return j;
    }
    uint32_t State() const { return VlModeRecordOf(data_)->loop.howVerifyState; }
    void FreeSlots()
    {
        for (FmStripJobSlot& slot : data_->strips.slots) {
            slot.job.state = VL_JOB_STATE_FREE;
            slot.prn = 0;
        }
    }

    VlModeSeams seams_{};
};

// The block length follows the third-smallest integration length; the last
// 512-ms block of eight runs past the 3840 ms.
TEST_F(VerifyHowTest, BlockLengthAndCountFollowTheIntegrationLength)
{
    struct Case {
        std::initializer_list<int16_t> lengths;
        uint32_t block;
        uint32_t blocks;
    };
    const Case cases[] = {
        {{640, 64, 128, 2048}, 1024, 4},  // third smallest 640
        {{300, 100, 1280, 90}, 512, 8},   // third smallest 300
        {{512, 512, 512}, 512, 8},        // at the limit
        {{1024, 2048, 1024, 1024}, 1024, 4},
        {{1280, 2048, 4096}, 2048, 2},  // above 1024
        {{2048, 64}, 2048, 2},          // two entries: the larger
    };
    for (const Case& c : cases) {
        SetLengths(c.lengths);
        ASSERT_EQ(VerifyHowPrepareSnap(nullptr, data_, 0), 0);
        const FmSnapRequest& r = data_->snapRequest;
        EXPECT_EQ(r.blockLength, c.block);
        EXPECT_EQ(r.coherentIntegration, c.block);
        EXPECT_EQ(VlVerifyHowOf(data_)->howBlockCount, c.blocks);
        EXPECT_GE(c.blocks * c.block, FM_VH_SNAP_MS);
        EXPECT_LT((c.blocks - 1) * c.block, FM_VH_SNAP_MS);
    }
}

TEST_F(VerifyHowTest, PrepareSetsTheLongStripCaptureAndStartsTheVerification)
{
    SetLengths({512, 512, 512});
    Loop().howVerifyState = 1;
    Loop().lastFixResult = -3;
    VlVerifyHowRegion& h = *VlVerifyHowOf(data_);
    h.howDetectCount = 5;
    h.howStrongSatCount = 4;
    // A slot left claimed by an earlier capture is released; a queued job keeps its slot.
    const int32_t left = GetJobIndex(&data_->strips, 7, 0);
    const int32_t queued = GetJobIndex(&data_->strips, 9, 0);
    data_->strips.slots[left].prn = 7;
    data_->strips.slots[queued].prn = 9;
    data_->strips.slots[queued].job.state = VL_JOB_STATE_QUEUED;
    // Kind 9 scheduled in row 1 of the plan.
    data_->multiSnapMask = 0x201;
    data_->service.scheduleKinds[0] = 0;
    data_->service.scheduleKinds[1] = FM_SNAP_KIND_HOW;
    data_->service.scheduleOrder[0] = 0;
    data_->service.scheduleOrder[1] = FM_SNAP_KIND_HOW;
    data_->service.scheduleCount = 2;
    data_->service.scheduleStamps[1] =
        VlHardwareTimeRef{.ticks = 77, .week = kWeek, .seconds = 200003, .nanoseconds = 680000000};
    data_->service.scheduleLeadMs[1] = 850;
    ASSERT_EQ(VerifyHowPrepareSnap(nullptr, data_, 0), 0);
    const FmSnapRequest& r = data_->snapRequest;
    EXPECT_EQ(r.snapKind, 1);
    EXPECT_EQ(r.snapLength, 3840u);
    EXPECT_EQ(r.geometry.corr.rangeGates, 15);
    EXPECT_EQ(r.geometry.corr.timeSampleMs, 2);
    EXPECT_FLOAT_EQ(r.phaseOffset, 1.0f);
    EXPECT_EQ(r.gridPeriod, 10);
    EXPECT_EQ(r.normalisation, 0);
    EXPECT_EQ(State(), 2u);
    EXPECT_EQ(Loop().lastFixResult, 0);
    EXPECT_EQ(h.howDetectCount.load(), 0);
    EXPECT_EQ(h.howStrongSatCount.load(), 0u);
    EXPECT_EQ(r.startStamp.ticks, 77u);
    EXPECT_EQ(r.startStamp.seconds, 200003u);
    EXPECT_EQ(data_->snapStartDelayMs, 850u);
    EXPECT_EQ(data_->strips.slots[left].job.state.load(), VL_JOB_STATE_FREE);
    EXPECT_EQ(data_->strips.slots[queued].job.state.load(), VL_JOB_STATE_QUEUED);
    EXPECT_EQ(data_->strips.slots[queued].prn, 9);
    // Cancelled: nothing changes and the machine goes on to its end.
    Loop().howVerifyState = 1;
    data_->modeCancel = 1;
    EXPECT_EQ(VerifyHowPrepareSnap(nullptr, data_, 0), 0);
    EXPECT_EQ(State(), 1u);
}

// Windows: one per satellite at v + 3.5 chips, or two at v + 7 and v - 0.5,
// with v the nearest half chip of the code phase; noise channels make the
// count even, on the lowest PRN not in the list.
TEST_F(VerifyHowTest, AidingHelperAimsWindowsAndEvensTheChannels)
{
    struct Case {
        uint16_t factor;
        uint32_t satelliteChannels;
        std::vector<double> phases;  // of the first satellite
        uint32_t budget;             // handed to the ephemeris helper
    };
    // 20,000 km: 729.2139 chips, nearest half chip 729.0.
    const Case cases[] = {{1, 2, {732.5}, 11}, {2, 4, {736.0, 728.5}, 12}};
    for (const Case& c : cases) {
        rig_.ephemerisBudgets.clear();
        VlModeRecordOf(data_)->track.halfRangesFactor = c.factor;
        Satellites({{1, 0x1}, {2, 0x8}, {4, 0x10}});
        rig_.satellites.entries[0].pseudoRange = 20000000.0f;
        rig_.satellites.entries[1].pseudoRange = 23000000.0f;
        rig_.satellites.entries[2].pseudoRange = 21000000.0f;
        ASSERT_EQ(VerifyHowAidingHelper(data_), 0);
        const FmSnapRequest& r = data_->snapRequest;
        const uint32_t noise = c.satelliteChannels % 2 == 1 ? 1 : 2;
        ASSERT_EQ(r.channelCount, c.satelliteChannels + noise);
        EXPECT_EQ(r.channels[0].prn, 1u);
        for (size_t w = 0; w < c.phases.size(); ++w) EXPECT_NEAR(r.channels[w].codePhase, c.phases[w], 1e-9);
        EXPECT_EQ(r.channels[c.phases.size()].prn, 4u) << "the almanac-only satellite gets no window";
        EXPECT_NEAR(VlVerifyHowOf(data_)->pseudoRanges[2], 23000000.0, 1.0) << "every entry's range is kept";
        EXPECT_NEAR(VlVerifyHowOf(data_)->pseudoRanges[1], 20000000.0, 1.0);
        EXPECT_EQ(VlVerifyHowOf(data_)->howSatCount, 2u);
        EXPECT_EQ(r.noiseReferencePrn, 3);
        for (uint32_t k = c.satelliteChannels; k < r.channelCount; ++k) {
            EXPECT_EQ(r.channels[k].prn, 3u);
            EXPECT_EQ(r.channels[k].rangeMigration, 0x7FFF);
        }
        ASSERT_EQ(rig_.ephemerisBudgets.size(), 1u);
        EXPECT_EQ(rig_.ephemerisBudgets[0], c.budget);
    }
}

// The three gates around the measured code phase of every sample of a block
// go to the block's place in the slot's strip; the short last block is read
// only as far as the capture goes.
TEST_F(VerifyHowTest, SaveCodePhaseCutsThreeGatesPerSampleAtTheBlocksPlace)
{
    FmSnapRequest& r = data_->snapRequest;
    r = FmSnapRequest{};
    r.snapLength = 3840;
    r.blockLength = 512;
    r.phaseOffset = 1.0f;
    r.geometry.corr.rangeGates = 15;
    r.geometry.corr.timeSampleMs = 2;
    r.channelCount = 3;
    r.channels[0].prn = 5;
    r.channels[0].codePhase = 100.0;
    r.channels[0].doppler = 1200.0f;
    r.channels[1].prn = 6;
    r.channels[1].codePhase = 200.0;
    r.channels[1].doppler = -300.0f;
    r.channels[2].prn = 30;  // noise
    r.noiseReferencePrn = 30;
    r.startStamp = VlHardwareTimeRef{.ticks = 1, .week = kWeek, .seconds = 200003, .nanoseconds = 680000000};
    r.aiding.count = 2;
    r.aiding.entries[0].prn = 5;
    r.aiding.entries[0].pseudoRange = 21000000.0f;
    r.aiding.entries[1].prn = 6;
    r.aiding.entries[1].pseudoRange = 22000000.0f;
    RawResults& set = data_->currentResults;
    set = RawResults{};
    set.count = 2;
    // 3 chips before the window start: 6 half chips, gates 5 to 7; 1 chip: gates 1 to 3.
    set.measurements[0].prn = 5;
    set.measurements[0].codePhase = 97.0f;
    set.measurements[0].snr = 8.0f;
    set.measurements[0].doppler = 1274.0f;  // a moving receiver: 74 Hz above the channel's carrier
    set.measurements[1].prn = 6;
    set.measurements[1].codePhase = 199.0f;
    set.measurements[1].snr = 4.0f;
    set.measurements[1].doppler = -331.0f;
    VlVerifyHowRegion& h = *VlVerifyHowOf(data_);
    h.howBlockCount = 8;
    const int rowBytes = 2 * 3 * 15;
    struct Block {
        uint16_t index;
        int rows;  // in the strip the capture delivers
    };
    for (const Block b : {Block{0, 256}, Block{7, 128}}) {
        // Exactly the rows the capture holds: a longer read is caught by the sanitizer.
        std::vector<uint8_t> strip(static_cast<size_t>(b.rows) * rowBytes);
        for (int t = 0; t < b.rows; ++t)
            for (int e = 0; e < 45; ++e) {
                strip[static_cast<size_t>(t) * rowBytes + 2 * e] = static_cast<uint8_t>(e);            // quadrature
                strip[static_cast<size_t>(t) * rowBytes + 2 * e + 1] = static_cast<uint8_t>(t % 100);  // in-phase
            }
        h.blockSamples = strip.data();
        VlAwtStateOf(data_)->blockIndex = b.index;
        ASSERT_EQ(VHSaveCodePhase(nullptr, data_, 0), 0);
        h.blockSamples = nullptr;
    }
    const int32_t j5 = GetJobIndex(&data_->strips, 5, 1);
    const int32_t j6 = GetJobIndex(&data_->strips, 6, 1);
    ASSERT_GE(j5, 0);
    ASSERT_GE(j6, 0);
    const FmStripJobSlot& s5 = data_->strips.slots[j5];
    const auto* v = reinterpret_cast<const ComplexS8*>(&s5.blocks[0][0]);
    // Block 0, sample 10: gates 5, 6, 7 of channel 0.
    EXPECT_EQ(v[3 * 10 + 0].im, 5);
    EXPECT_EQ(v[3 * 10 + 2].im, 7);
    EXPECT_EQ(v[3 * 10 + 1].re, 10);
    // Block 7 starts at sample 7 x 256; its 128 rows only.
    const int first = 3 * 256 * 7;
    EXPECT_EQ(v[first + 3 * 127 + 1].re, 27);
    EXPECT_EQ(v[first + 3 * 127 + 1].im, 6);
    EXPECT_EQ(v[first + 3 * 128 + 1].re, 0);
    EXPECT_EQ(v[first + 3 * 128 + 1].im, 0);
    // Channel 1 (PRN 6): gates 16, 17, 18 of the row.
    const auto* w = reinterpret_cast<const ComplexS8*>(&data_->strips.slots[j6].blocks[0][0]);
    EXPECT_EQ(w[0].im, 16);
    EXPECT_EQ(w[2].im, 18);
    // The slot's time is the capture start plus the start offset; its SNR and strong blocks.
    EXPECT_EQ(s5.startTime.seconds, 200004u);
    EXPECT_EQ(s5.startTime.nanoseconds, 680000000u);
    EXPECT_EQ(h.slots[j5].strongBlocks, 2);
    EXPECT_EQ(h.slots[j6].strongBlocks, 0);
    EXPECT_FLOAT_EQ(h.slots[j5].pseudoRange, 21000000.0f);
    // What each block's detection found of the carrier beside the channel's, for the HOW job.
    EXPECT_EQ(h.slots[j5].dopplerBlocks, 2);
    EXPECT_FLOAT_EQ(h.slots[j5].dopplerOffsetSumHz / h.slots[j5].dopplerBlocks, 74.0f);
    EXPECT_FLOAT_EQ(h.slots[j6].dopplerOffsetSumHz / h.slots[j6].dopplerBlocks, -31.0f);
    EXPECT_EQ(GetJobIndex(&data_->strips, 30, 1), -1) << "the noise reference gets no slot";
}

// A satellite with two windows (two channels) keeps one slot for its strip.
TEST_F(VerifyHowTest, TwoWindowsOfOneSatelliteShareOneSlot)
{
    FmSnapRequest& r = data_->snapRequest;
    r = FmSnapRequest{};
    r.snapLength = 3840;
    r.blockLength = 1024;
    r.geometry.corr.rangeGates = 15;
    r.geometry.corr.timeSampleMs = 2;
    r.channelCount = 3;
    r.channels[0].prn = 5;
    r.channels[0].codePhase = 104.0;
    r.channels[1].prn = 5;
    r.channels[1].codePhase = 96.5;
    r.channels[2].prn = 31;
    r.noiseReferencePrn = 31;
    std::vector<uint8_t> strip(512 * 2 * 3 * 15, 1);
    VlVerifyHowOf(data_)->blockSamples = strip.data();
    ASSERT_EQ(VHSaveCodePhase(nullptr, data_, 0), 0);
    int slots = 0;
    for (const FmStripJobSlot& s : data_->strips.slots) slots += s.prn == 5 ? 1 : 0;
    EXPECT_EQ(slots, 1);
}

TEST_F(VerifyHowTest, SaveCodePhaseRefusesWithoutABlock)
{
    data_->snapRequest.channelCount = 3;
    EXPECT_EQ(VHSaveCodePhase(nullptr, data_, 0), -1);
    std::vector<uint8_t> strip(16);
    VlVerifyHowOf(data_)->blockSamples = strip.data();
    data_->snapRequest.channelCount = 1;
    EXPECT_EQ(VHSaveCodePhase(nullptr, data_, 0), 0);
}

// Strong satellites (6 dB or more) become HOW jobs; the others' slots are
// freed; without a job the verification is due again.
TEST_F(VerifyHowTest, SendJobsPostsStrongSatellitesOnly)
{
    VlVerifyHowSetPoster([](VlJobsExecutor*, VlJob* pJob) -> int32_t {
        EXPECT_EQ(pJob->type, FM_JOB_HOW);
        EXPECT_EQ(pJob->priority, 3);
        EXPECT_EQ(pJob->state.load(), VL_JOB_STATE_QUEUED);
        ++gPosted;
        return 0;
    });
    data_->currentResults = RawResults{};
    data_->snapRequest.noiseReferencePrn = 30;
    Loop().howVerifyState = 2;
    const int32_t strong = Claimed(3, 6.0f);
    const int32_t weak = Claimed(4, 5.9f);
    const int32_t noise = Claimed(30, 20.0f);
    const int32_t unmeasured = GetJobIndex(&data_->strips, 0, 0);
    data_->strips.slots[unmeasured].prn = 8;
    ASSERT_EQ(VerifyHowSendJobs(nullptr, data_, 0), 0);
    EXPECT_EQ(gPosted, 1);
    EXPECT_EQ(data_->strips.slots[strong].job.state.load(), VL_JOB_STATE_QUEUED);
    for (int32_t j : {weak, noise, unmeasured}) {
        EXPECT_EQ(data_->strips.slots[j].job.state.load(), VL_JOB_STATE_FREE) << j;
        EXPECT_EQ(data_->strips.slots[j].prn, 0) << j;
    }
    EXPECT_EQ(State(), 2u) << "the job gives the verdict";
    EXPECT_EQ(VlVerifyHowOf(data_)->jobsPending.load(), 1);
}

TEST_F(VerifyHowTest, NoJobPostedMakesTheVerificationDueAgain)
{
    struct Case {
        float snr;
        int32_t postResult;
    };
    for (const Case c : {Case{5.0f, 0}, Case{9.0f, -34}}) {
        FreeSlots();
        data_->currentResults = RawResults{};
        static int32_t s_result;
        s_result = c.postResult;
        VlVerifyHowSetPoster([](VlJobsExecutor*, VlJob*) -> int32_t { return s_result; });
        Loop().howVerifyState = 2;
        const uint32_t fails = Loop().howVerifyFailCount;
        const int32_t j = Claimed(3, c.snr);
        ASSERT_EQ(VerifyHowSendJobs(nullptr, data_, 0), 0);
        EXPECT_EQ(State(), 1u);
        EXPECT_EQ(Loop().howVerifyFailCount, fails);
        EXPECT_EQ(data_->strips.slots[j].job.state.load(), VL_JOB_STATE_FREE) << "a refused job's slot is freed";
    }
}

// Jobs that all end before the posting does (here each runs inside its own
// posting) still give the verdict: the verification never stays running.
TEST_F(VerifyHowTest, VerdictGivenWhenEveryJobEndsBeforeThePosterReturns)
{
    struct Case {
        bool coarse;
        uint32_t stateAfter;
        uint32_t failsAfter;  // from 1
    };
    // No HOW in the (empty) strips: fine time due again, failures unchanged
    // with fewer than 3 strong satellites; coarse time due again, one more failure.
    const Case cases[] = {{false, 1, 1}, {true, 1, 2}};
    static uint8_t s_pad[43584];
    for (const Case& c : cases) {
        FreeSlots();
        data_->currentResults = RawResults{};
        VlVerifyHowReset(data_);
        VlVerifyHowOf(data_)->howBlockCount = 4;
        if (c.coarse) {
            data_->stateFlags.fetch_or(kCoarse);
        } else {
            data_->stateFlags.fetch_and(~kCoarse);
        }
        Loop().howVerifyState = 2;
        Loop().howVerifyFailCount = 1;
        gPosted = 0;
        VlVerifyHowSetPoster([](VlJobsExecutor*, VlJob* pJob) -> int32_t {
            pJob->state = VL_JOB_STATE_RUNNING;
            vlmodes::HandleVerifyHow(gData, pJob, s_pad, sizeof s_pad);
            pJob->state = VL_JOB_STATE_FREE;
            ++gPosted;
            return 0;
        });
        for (uint8_t prn : {3, 4, 5}) {
            const int32_t j = Claimed(prn, 12.0f);
            data_->strips.slots[j].startTime = AgpsTime{.week = kWeek, .seconds = 200004, .nanoseconds = 680000000};
        }
        ASSERT_EQ(VerifyHowSendJobs(nullptr, data_, 0), 0);
        EXPECT_EQ(gPosted, 3);
        EXPECT_EQ(State(), c.stateAfter) << c.coarse;
        EXPECT_EQ(Loop().howVerifyFailCount, c.failsAfter) << c.coarse;
        EXPECT_EQ(VlVerifyHowOf(data_)->jobsPending.load(), 0);
    }
}

TEST_F(VerifyHowTest, SendJobsCancelledAndItsGuard)
{
    data_->modeCancel = 1;
    EXPECT_EQ(VerifyHowSendJobs(nullptr, data_, 0), -22);
    EXPECT_EQ(VerifyHowSendJobsCond(nullptr, data_, 0, 0), 0);
    data_->modeCancel = 0;
    VlVerifyHowOf(data_)->howBlockCount = 4;
    VlAwtStateOf(data_)->blockIndex = 3;
    EXPECT_EQ(VerifyHowSendJobsCond(nullptr, data_, 0, 0), 0);
    VlAwtStateOf(data_)->blockIndex = 4;
    EXPECT_EQ(VerifyHowSendJobsCond(nullptr, data_, 0, 0), 1);
}

TEST_F(VerifyHowTest, BlockGuardStepsThroughTheBlocks)
{
    VlVerifyHowOf(data_)->howBlockCount = 2;
    EXPECT_EQ(ProcessVHBlockSMCond(nullptr, data_, 0, 0), 1);
    EXPECT_EQ(VlAwtStateOf(data_)->blockIndex, 0);
    EXPECT_EQ(ProcessVHBlockSMCond(nullptr, data_, 1, 0), 1);
    EXPECT_EQ(ProcessVHBlockSMCond(nullptr, data_, 2, 0), 0);
    EXPECT_EQ(VlAwtStateOf(data_)->blockIndex, 2);
    EXPECT_EQ(ProcessVHBlockSMCond(nullptr, data_, 0, -22), 0);
}

TEST_F(VerifyHowTest, TerminateMakesAnInterruptedVerificationDueAgain)
{
    VlVerifyHowOf(data_)->howBlockCount = 4;
    Loop().howVerifyState = 2;
    VlAwtStateOf(data_)->blockIndex = 2;
    EXPECT_EQ(VerifyHowSMTerminate(nullptr, data_, -4104), -4104);
    EXPECT_EQ(State(), 1u);
    Loop().howVerifyState = 2;
    VlAwtStateOf(data_)->blockIndex = 4;
    EXPECT_EQ(VerifyHowSMTerminate(nullptr, data_, 0), 0);
    EXPECT_EQ(State(), 2u) << "all blocks done: the jobs decide";
    Loop().howVerifyState = 0;
    VlAwtStateOf(data_)->blockIndex = 1;
    EXPECT_EQ(VerifyHowSMTerminate(nullptr, data_, 0), 0);
    EXPECT_EQ(State(), 0u);
}

TEST_F(VerifyHowTest, PreSnapGuardComputesTheDeferredFixAndSkipsTheNextOne)
{
    Loop().preSnapFixDone = 0;
    Loop().skipPreSnapFixOnce = 0;
    EXPECT_EQ(VerifyHowPreSnapProcessCond(nullptr, data_, 0, 0), 0);
    EXPECT_EQ(Loop().skipPreSnapFixOnce, 0);
    Loop().preSnapFixDone = 1;
    EXPECT_EQ(VerifyHowPreSnapProcessCond(nullptr, data_, 0, 0), 1);
    EXPECT_EQ(Loop().skipPreSnapFixOnce, 1);
}

// Bias samples near 923.4 ms: the engine's time is 3.4 ms ahead, so it is
// moved by round(920 - 923.4) = -3 ms, coarse-time tracking ends and a new
// verification is due (none in KVRA mode). A coarse fix that leaves the
// clock 32 ms behind puts the HOW 32 ms early, near 888 ms; 34 ms behind
// with the HOW measured a little late (886.04 ms) is still 34 ms, not the
// 33 a truncation would take. The calibration and the engine time (which
// each tracking fix restates the calibration from) move by the same step and
// keep their ticks.
TEST_F(VerifyHowTest, BiasCheckCorrectsTheTimeAndClearsTheCoarseTimeBit)
{
    struct Case {
        std::vector<float> positions;
        uint8_t kvra;
        int32_t result;
        int32_t stepMs;  // expected move of the time reference
        bool coarseAfter;
        uint32_t stateAfter;
        uint32_t failsAfter;  // from 2
    };
    const Case cases[] = {
        {{923.3f, 923.5f, 923.4f}, 0, 1, -3, false, 1, 0},
        {{918.2f, 918.3f}, 1, 1, 2, false, 0, 0},             // 1.75 ms behind: +2
        {{923.4f, 923.5f, 940.0f}, 0, 1, -3, false, 1, 0},    // the largest group wins
        {{887.9f, 888.0f, 887.95f}, 0, 1, 32, false, 1, 0},   // 32 ms behind, as a coarse fix left it
        {{886.1f, 885.98f, 886.04f}, 0, 1, 34, false, 1, 0},  // 34 ms behind, measured late
        {{}, 0, 0, 0, true, 1, 3},                            // nothing collected: a failure
    };
    for (const Case& c : cases) {
        data_->stateFlags.fetch_or(kCoarse);
        data_->kvraMode = c.kvra;
        data_->navReset = 0;
        data_->hotStartRepeat[0] = 3;
        Loop().howVerifyState = 0;
        Loop().howVerifyFailCount = 2;
        data_->calibrationTime =
            VlHardwareTimeRef{.ticks = 5, .week = kWeek, .seconds = 200010, .nanoseconds = 500000000};
        data_->engineTime = VlHardwareTimeRef{.ticks = 9, .week = kWeek, .seconds = 200011, .nanoseconds = 999000000};
        VlVerifyHowRegion& h = *VlVerifyHowOf(data_);
        h.biasSampleCount = 0;
        for (float p : c.positions) {
            VlHowBiasSample& s = h.biasSamples[h.biasSampleCount++];
            s = VlHowBiasSample{.positionMs = p, .quality = 8.0f, .prn = 3, .correlation = {}};
        }
        EXPECT_EQ(VlVerifyHowBiasCheck(data_), c.result);
        AgpsTime expected{.week = kWeek, .seconds = 200010, .nanoseconds = 500000000};
        VlTimeAddMs(&expected, c.stepMs);
        EXPECT_EQ(data_->calibrationTime.seconds, expected.seconds);
        EXPECT_EQ(data_->calibrationTime.nanoseconds, expected.nanoseconds);
        EXPECT_EQ(data_->calibrationTime.ticks, 5u);
        AgpsTime engine{.week = kWeek, .seconds = 200011, .nanoseconds = 999000000};
        VlTimeAddMs(&engine, c.stepMs);
        EXPECT_EQ(data_->engineTime.week, engine.week);
        EXPECT_EQ(data_->engineTime.seconds, engine.seconds);
        EXPECT_EQ(data_->engineTime.nanoseconds, engine.nanoseconds);
        EXPECT_EQ(data_->engineTime.ticks, 9u);
        EXPECT_EQ((data_->stateFlags.load() & kCoarse) != 0, c.coarseAfter);
        EXPECT_EQ(State(), c.stateAfter);
        EXPECT_EQ(Loop().howVerifyFailCount, c.failsAfter);
        EXPECT_EQ(h.biasSampleCount, 0) << "the samples are consumed";
        if (c.result == 1) {
            EXPECT_EQ(data_->navReset, 1u);
            EXPECT_EQ(data_->hotStartRepeat[0], 0);
            EXPECT_EQ(VlModeRecordOf(data_)->track.sensitivitySwitchAllowed, 1);
        }
    }
}

TEST_F(VerifyHowTest, BiasCheckWaitsForTheVerificationAndForCoarseTime)
{
    data_->stateFlags.fetch_or(kCoarse);
    Loop().howVerifyState = 2;
    EXPECT_EQ(VlVerifyHowBiasCheck(data_), -3);
    data_->stateFlags.fetch_and(~kCoarse);
    Loop().howVerifyState = 0;
    EXPECT_EQ(VlVerifyHowBiasCheck(data_), -3);
}

// The engine's job table runs job 13 on "JOBE" with a pad the HOW correlation fits in.
TEST_F(VerifyHowTest, EngineJobTableRunsTheHowJobOnJobe)
{
    const FmJobTypeRow& row = gFmJobTypes[FM_JOB_HOW];
    EXPECT_EQ(row.onJenf, 0);
    EXPECT_GE(row.workSize(data_), static_cast<uint32_t>(ColdStartMemSize()));
    EXPECT_GE(static_cast<uint32_t>(ColdStartMemSize()), sizeof(HowCorrWork));
    // A cancelled job ends without a verdict but is counted as ended.
    const int32_t j = Claimed(3, 10.0f);
    FmStripJobSlot& slot = data_->strips.slots[j];
    slot.job.cancel = 1;
    Loop().howVerifyState = 2;
    VlVerifyHowOf(data_)->jobsPending = 1;
    std::vector<uint8_t> pad(VlVerifyHowMemSize());
    EXPECT_EQ(row.handler(data_, &slot.job, pad.data(), static_cast<uint32_t>(pad.size())), 0);
    EXPECT_EQ(VlVerifyHowOf(data_)->jobsPending.load(), 0);
    EXPECT_EQ(State(), 2u);
}

TEST_F(VerifyHowTest, MachinesAreLaidOutAsTheirStates)
{
    const char* how[] = {"VerifyHowPrepareSnap", "VerifyHowRequestSnap", "DisableBiasNavSolution", "DummyState",
                         "ProcessVHBlockSM",     "VerifyHowSendJobs",    "VerifyHowSMTerminate"};
    ASSERT_EQ(kVlVerifyHowMachine.numStates, 7);
    for (int i = 0; i < 7; ++i) EXPECT_STREQ(kVlVerifyHowMachine.pStates[i].name, how[i]);
    ASSERT_EQ(kVlProcessVHBlockMachine.numStates, 7);
    EXPECT_STREQ(kVlProcessVHBlockMachine.pStates[4].name, "VHProcessAndNavSolution");
    ASSERT_EQ(kVlVHProcessAndNavSolutionMachine.numStates, 6);
    EXPECT_STREQ(kVlVHProcessAndNavSolutionMachine.pStates[0].name, "DetectSatellitesForNavSolution");
    EXPECT_EQ(kVlModeSeamsDefault.verifyHow, &kVlVerifyHowMachine);
}

// The whole capture: every block waited for in turn with its own time-out,
// and with nothing detected no job and the verification due again; the log
// flushing held for the capture is given back.
std::vector<uint32_t>* gWaits = nullptr;
std::vector<uint32_t>* gTimeouts = nullptr;

TEST_F(VerifyHowTest, MachineWaitsForEveryBlockAndEndsDueAgainWithoutSatellites)
{
    struct Case {
        std::initializer_list<int16_t> lengths;
        uint32_t blocks;
        uint32_t timeoutMs;  // block length + start delay 40 + 300
    };
    const Case cases[] = {{{512, 512, 512}, 8, 852}, {{1024, 1024, 1024}, 4, 1364}, {{2048, 2048, 2048}, 2, 2388}};
    std::vector<uint8_t> pad(STCNC_MemSize());
    std::vector<uint8_t> strip(2048 / 2 * 2 * 16 * 15);
    uint8_t* const ownPad = data_->workPad;
    const uint32_t ownPadSize = data_->workPadSize;
    for (const Case& c : cases) {
        std::vector<uint32_t> waits;
        std::vector<uint32_t> timeouts;
        gWaits = &waits;
        gTimeouts = &timeouts;
        static const uint8_t* s_strip;
        s_strip = strip.data();
        seams_.requestSnap = [](VlAgpsData* p, uint8_t, FmAidingHelper helper) -> int32_t {
            p->snapStartDelayMs = 40;
            return helper(p);
        };
        seams_.waitSnapBlock = [](VlAgpsData*, uint32_t timeoutMs, uint32_t block, const void** ppData) -> int32_t {
            gWaits->push_back(block);
            gTimeouts->push_back(timeoutMs);
            *ppData = s_strip;
            return 0;
        };
        seams_.processEveryTrackingPeriodCond = [](void*, void*, int32_t, int32_t) -> int32_t { return 0; };
        seams_.predictNextBlockSnapTime = [](void*, void*, int32_t prev) -> int32_t { return prev; };
        data_->workPad = pad.data();
        data_->workPadSize = static_cast<uint32_t>(pad.size());
        Satellites({{1, 0x1}, {2, 0x1}});
        SetLengths(c.lengths);
        data_->snapKind = FM_SNAP_KIND_HOW;
        Loop().howVerifyState = 1;
        EXPECT_GE(VlStateMachineRun(&kVlVerifyHowMachine, data_, 0, nullptr, nullptr), 0);
        ASSERT_EQ(waits.size(), c.blocks);
        for (uint32_t b = 0; b < c.blocks; ++b) {
            EXPECT_EQ(waits[b], b);
            EXPECT_EQ(timeouts[b], c.timeoutMs);
        }
        EXPECT_EQ(data_->snapRequest.channelCount, 4) << "two satellites and two noise channels";
        EXPECT_EQ(State(), 1u);
        EXPECT_EQ(VlVerifyHowOf(data_)->logFlushHeld, 0);
    }
    data_->workPad = ownPad;
    data_->workPadSize = ownPadSize;
    gWaits = nullptr;
    gTimeouts = nullptr;
}

// Each block of the capture is timed a block length after the one before
// it: the block loop moves the request's start on through the engine's own
// seams (a block's fix is stamped with its own time, not the capture's).
std::vector<VlHardwareTimeRef>* gStamps = nullptr;

TEST_F(VerifyHowTest, EachBlockIsTimedABlockLengthAfterThePrevious)
{
    struct Case {
        int16_t length;  // ms, of the block and of every integration
        uint32_t blocks;
    };
    const Case cases[] = {{512, 8}, {1024, 4}, {2048, 2}};
    std::vector<uint8_t> pad(STCNC_MemSize());
    static std::vector<uint8_t> strip(2048 / 2 * 2 * 16 * 15);
    uint8_t* const ownPad = data_->workPad;
    const uint32_t ownPadSize = data_->workPadSize;
    for (const Case& c : cases) {
        std::vector<VlHardwareTimeRef> stamps;
        gStamps = &stamps;
        seams_.requestSnap = [](VlAgpsData* p, uint8_t, FmAidingHelper helper) -> int32_t {
            p->snapStartDelayMs = 40;
            const int32_t rc = helper(p);
            p->snapRequest.startStamp.week = 2300;
            p->snapRequest.startStamp.seconds = 604798;
            p->snapRequest.startStamp.nanoseconds = 900000000;
            return rc;
        };
        seams_.waitSnapBlock = [](VlAgpsData* p, uint32_t, uint32_t, const void** ppData) -> int32_t {
            gStamps->push_back(p->snapRequest.startStamp);
            *ppData = strip.data();
            return 0;
        };
        seams_.processEveryTrackingPeriodCond = [](void*, void*, int32_t, int32_t) -> int32_t { return 0; };
        data_->workPad = pad.data();
        data_->workPadSize = static_cast<uint32_t>(pad.size());
        Satellites({{1, 0x1}, {2, 0x1}});
        SetLengths({c.length, c.length, c.length});
        data_->snapKind = FM_SNAP_KIND_HOW;
        Loop().howVerifyState = 1;
        EXPECT_GE(VlStateMachineRun(&kVlVerifyHowMachine, data_, 0, nullptr, nullptr), 0);
        ASSERT_EQ(stamps.size(), c.blocks);
        for (size_t b = 0; b < stamps.size(); ++b) {
            // 604,798.9 s of week 2300 and a block length a block, across the week's end.
            const int64_t wantMs = int64_t{2300} * 604800000 + 604798900 + static_cast<int64_t>(b) * c.length;
            const int64_t gotMs = int64_t{stamps[b].week} * 604800000 + int64_t{stamps[b].seconds} * 1000 +
                                  std::llround(stamps[b].nanoseconds / 1e6);
            EXPECT_EQ(gotMs, wantMs) << c.length << " ms, block " << b;
            EXPECT_LT(stamps[b].seconds, 604800u) << c.length << " ms, block " << b;
        }
    }
    data_->workPad = ownPad;
    data_->workPadSize = ownPadSize;
    gStamps = nullptr;
}

#if defined(SKYTRACE_HAVE_VLBDRV)
// A block's fix takes the code phases the block's detection measured in the
// block's own window, moved to where the chip's model says that window
// stands: the moves of the earlier blocks count. Without them a satellite
// 4.5 kHz off is 3 chips (900 m) off by the second block.
TEST_F(VerifyHowTest, TheBlocksFixMeasuresFromTheWindowTheEarlierBlocksMoved)
{
    struct Case {
        int16_t period;  // the channel's range migration, ms (32767: none)
        uint16_t block;
        float measured;  // chips, in the block's window
        float drift;     // ppm programmed into the chip's millisecond
    };
    const Case cases[] = {
        {171, 0, 500.25f, 0.0f},    // the first block: nothing moved yet
        {171, 1, 500.25f, 0.0f},    // 5 moves earlier
        {-171, 3, 1022.75f, 0.0f},  // later each time, across the code's end
        {1540, 2, 0.5f, 0.0f},      // one move, back across the code's start
        {32767, 3, 300.0f, 0.0f},   // no migration
        // The replicas run on through the drift's part of each millisecond:
        // 1.57 chips (460 m) a block at 1.5 ppm.
        {171, 1, 500.25f, 1.5f},
        {32767, 3, 300.0f, 1.5f},
        {-171, 2, 0.25f, -2.0f},
    };
    static const uint8_t strip[4] = {};
    FmSnapRequest& r = data_->snapRequest;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.period << " ms, block " << c.block << ", " << c.drift << " ppm");
        r = FmSnapRequest{};
        r.blockLength = 1024;
        r.agcTimeMs = 0;
        r.channelCount = 2;
        r.channels[0].prn = 7;
        r.channels[0].codePhase = 400.0;
        r.channels[0].rangeMigration = c.period;
        r.channels[1].prn = 31;  // noise
        r.clockDrift = c.drift;
        VlAwtStateOf(data_)->blockIndex = c.block;
        VlVerifyHowOf(data_)->blockSamples = strip;
        RawResults& set = data_->currentResults;
        set = RawResults{};
        set.count = 1;
        set.valid = 1;
        set.measurements[0].prn = 7;
        set.measurements[0].codePhase = c.measured;
        ASSERT_EQ(DetectSatellitesForVHNavSolution(nullptr, data_, 0), 0);
        const double start = r.channels[0].codePhase;
        const double ticksPerMs = 16368.0 * (1.0 + c.drift * 1e-6);
        const double moved = VlbdrvBlockReplicaChips(start, c.period, 0, c.block * 1024, ticksPerMs) - start;
        double want = std::fmod(c.measured + moved + 2046.0, 1023.0);
        EXPECT_NEAR(set.measurements[0].codePhase, want, 1e-3);
    }
    // The noise reference's channel is no satellite; with nothing else, no fix.
    data_->currentResults.measurements[0].prn = 31;
    r.noiseReferencePrn = 31;
    EXPECT_EQ(DetectSatellitesForVHNavSolution(nullptr, data_, 0), -1);
    EXPECT_EQ(data_->currentResults.count, 0);
    // No block, no detection, or a cancel: no fix from this block.
    VlVerifyHowOf(data_)->blockSamples = nullptr;
    EXPECT_EQ(DetectSatellitesForVHNavSolution(nullptr, data_, 0), -1);
    VlVerifyHowOf(data_)->blockSamples = strip;
    data_->currentResults.count = 0;
    EXPECT_EQ(DetectSatellitesForVHNavSolution(nullptr, data_, 0), -1);
    EXPECT_EQ(DetectSatellitesForVHNavSolution(nullptr, data_, -22), -22);
    VlVerifyHowOf(data_)->blockSamples = nullptr;
}
#endif

// A failed request ends the machine at once, the verification due again.
TEST_F(VerifyHowTest, FailedRequestEndsTheMachineDueAgain)
{
    SetLengths({512, 512, 512});
    seams_.requestSnap = [](VlAgpsData*, uint8_t, FmAidingHelper) -> int32_t { return -4107; };
    Loop().howVerifyState = 1;
    EXPECT_EQ(VlStateMachineRun(&kVlVerifyHowMachine, data_, 0, nullptr, nullptr), -4107);
    EXPECT_EQ(State(), 1u);
}

}  // namespace
