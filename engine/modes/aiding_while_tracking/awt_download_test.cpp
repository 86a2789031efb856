// The download captures' machines: block counts and lengths, timing of the
// capture against the subframe it is aimed at, the per-block fix at the
// tracking rate, the posting of the filled strip slots (also when "JOBE"
// refuses) and the block time prediction.
#include "engine/modes/aiding_while_tracking/awt_download.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/acquisition/strip_cut.h"
#include "engine/acquisition/strip_nc.h"
#include "engine/core/strip_slots.h"
#include "engine/hardware/hardware.h"
#include "engine/modes/aiding_while_tracking/awt_block_detect.h"
#include "engine/modes/aiding_while_tracking/awt_download_fix.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/aiding_while_tracking/download_channels.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/modes/tracking/tracking_mode.h"
#include "engine/runtime/jobs_executor.h"

namespace {

// The strip slots emptied (the record holds atomics: no assignment).
inline void ClearStrips(FmStripState& s)
{
    // Each slot goes back to unclaimed by hand, field by field, so a slot left over from an
    // earlier test cannot be taken for one that the current test filled.
    for (FmStripJobSlot& slot : s.slots) {
        slot.job.state = 0;
        slot.job.cancel = 0;
        slot.job.type = 0;
        slot.prn = 0;
        slot.startTime = AgpsTime{};
        slot.dopplerCorrection = 0.0f;
        std::memset(slot.blocks, 0, sizeof slot.blocks);
    }
    s.downloadingCount = 0;
    for (FmDownloadingSat& d : s.downloading) d = FmDownloadingSat{};
}

struct Wait {
    uint32_t block;
    uint32_t timeoutMs;
    AgpsTime start;  // the request's start when the block was waited for
};

// What the seams saw and what they shall answer. A test sets waitRc and requestRc before it runs a
// machine and reads the lists afterwards; a test that runs several cases must clear the lists
// itself.
struct Recorder {
    std::vector<Wait> waits;
    std::vector<uint32_t> fixBlocks;  // blocks whose fix ran
    std::vector<int32_t> waitRc;      // per block; 0 beyond
    int32_t requestRc = 0;
    // Counted before the answer is given, so a refused request counts too.
    uint32_t requests = 0;
    std::vector<uint8_t> strip;
};
// The seams are captureless lambdas and reach the fixture's recorder through this pointer. It is
// set in SetUp and null again after TearDown, so the seams may be called only while a test is
// running.
Recorder* gRec = nullptr;

// Starts from the rig's seams and replaces four of them. The table is static because gVlModeSeams
// keeps its address beyond this call; it is built once and holds no state of a test, which lives
// in the recorder.
const VlModeSeams* Seams()
{
    static const VlModeSeams seams = [] {
        VlModeSeams s = *vl_mode_test::Seams();
        s.requestSnap = [](VlAgpsData*, uint8_t, FmAidingHelper) -> int32_t {
            ++gRec->requests;
            return gRec->requestRc;
        };
        s.waitSnapBlock = [](VlAgpsData* p, uint32_t timeoutMs, uint32_t block, const void** ppData) -> int32_t {
            // The start stamp is copied at the moment of the wait. The machine moves it on for the
            // next block, so reading it after the run would show the last value alone.
            gRec->waits.push_back({block, timeoutMs, VlModeGpsTime(p->snapRequest.startStamp)});
            *ppData = gRec->strip.data();
            // An empty waitRc makes each wait succeed. The strip pointer is handed out even with a
            // failure code, which lets a test see that the caller drops it.
            return block < gRec->waitRc.size() ? gRec->waitRc[block] : 0;
        };
        // The fix machine asks this guard once per fix: it tells which blocks got one.
        s.filterByElevationCond = [](void*, void* ctx, int32_t, int32_t) -> int32_t {
            gRec->fixBlocks.push_back(VlAwtStateOf(static_cast<VlAgpsData*>(ctx))->blockIndex);
            return 0;
        };
        s.checkAndSaveInitialParams = [](VlAgpsData*, uint32_t) -> int32_t { return 0; };
        return s;
    }();
    return &seams;
}

// Runs the capture machines and their single states on the rig's engine record, with the snapshot
// source replaced by the recorder and a private work pad. A test without Schedule runs
// unscheduled, and one without Executor has no job queue of its own.
class AwtDownload : public VlModeTest {
protected:
    void SetUp() override
    {
        // The base comes first, since the lines below write into data_ and put this fixture's
        // seams in force over whatever the rig installed.
        VlModeTest::SetUp();
        gRec = &rec_;
        gVlModeSeams = Seams();
        VlAwtStateReset();
        VlDownloadChannelsReset(data_);
        ClearStrips(data_->strips);
        // 512 ms is one block, and a period of 10 is one second in units of 100 ms. With these
        // defaults a fix is due on every second block.
        data_->active.snapDuration = 512;
        data_->active.trackPeriod = 10;
        // No kind is scheduled, so the preparation does not look for a start stamp; tests about
        // timing call Schedule.
        data_->multiSnapMask = 0;
        data_->service.hwAbort = 0;
        data_->snapHoldupRef = VlHardwareTimeRef{};
        data_->engineTime = VlHardwareTimeRef{.ticks = 5, .week = 2300, .seconds = 100000, .nanoseconds = 0};
        data_->snapRequest.channelCount = 0;
        rec_.strip.assign(256 * 2 * 15 * 2, 0);
        // The pad must hold the larger of the two strip cutters' memories, with 4096 bytes to
        // spare.
        pad_.assign(std::max(STCNC_MemSize(), CutStripMngr_MemSize()) + 4096, 0);
        savedPad_ = data_->workPad;  // the engine's own pad, given back at the end
        savedPadSize_ = data_->workPadSize;
        savedPadRemaining_ = data_->workPadRemaining;
        data_->workPad = pad_.data();
        data_->workPadSize = static_cast<uint32_t>(pad_.size());
        data_->workPadRemaining = data_->workPadSize;
    }
    void TearDown() override
    {
        // The pad in use belongs to the fixture and dies with it, so the engine's own pointer and
        // both sizes must be back before the base is torn down.
        data_->workPad = static_cast<decltype(data_->workPad)>(savedPad_);
        data_->workPadSize = savedPadSize_;
        data_->workPadRemaining = savedPadRemaining_;
        // Null in the tests that never called Executor.
        if (executor_ != nullptr) VlJobsExecutorDestroy(&executor_);
        data_->jobe = nullptr;
        gRec = nullptr;
        VlAwtStateReset();
        VlModeTest::TearDown();
    }
    // A kind scheduled to start at the GPS time (second of week, ns).
    void Schedule(uint32_t kind, uint32_t second, uint32_t ns, uint32_t leadMs)
    {
        FmServiceState& s = data_->service;
        // The table has this one row, so looking up another kind finds nothing.
        s.scheduleCount = 1;
        s.scheduleKinds[0] = static_cast<uint8_t>(kind);
        s.scheduleLeadMs[0] = leadMs;
        s.scheduleStamps[0] = VlHardwareTimeRef{.ticks = 9, .week = 2300, .seconds = second, .nanoseconds = ns};
        // The mask has one bit per kind: kind 10 gives 1 << 10, that is 0x400. The field is cast
        // to 16 bits, so a kind above 15 would vanish from it.
        data_->multiSnapMask = static_cast<uint16_t>(1u << kind);
    }
    void Executor(uint32_t capacity)
    {
        // ASSERT_EQ leaves this helper and not the test that called it, so after a failed creation
        // the test goes on with jobe unset.
        ASSERT_EQ(VlJobsExecutorCreate(&executor_, capacity, nullptr, nullptr), 0);
        data_->jobe = executor_;
    }
    // A slot filled by a capture: claimed, with its subframe index and blocks.
    int32_t FillSlot(uint8_t prn, uint8_t subframe, uint16_t blocks)
    {
        // GetJobIndex claims the slot as well as finding it, so calling it again yields another
        // slot. With none left the negative result goes back to the test and nothing is written.
        const int32_t s = GetJobIndex(&data_->strips, prn, 0);
        if (s < 0) return s;
        data_->strips.slots[s].prn = prn;
        VlAwtStateOf(data_)->slotHeaders[s].subframeIndex = subframe;
        VlAwtStateOf(data_)->slotHeaders[s].blockCounter = blocks;
        return s;
    }
    int32_t Run(const VlStateMachine* m) { return VlStateMachineRun(m, data_, 0, nullptr, nullptr); }

    Recorder rec_;
    std::vector<uint8_t> pad_;
    void* savedPad_ = nullptr;
    uint32_t savedPadSize_ = 0;
    uint32_t savedPadRemaining_ = 0;
    VlJobsExecutor* executor_ = nullptr;
};

// The week is dropped, so two times can be compared only within one week. At 100000 s a double
// still resolves about 1.5e-11 s, well below the tolerance of 1e-9 used here.
double Seconds(const AgpsTime& t)
{
    return static_cast<double>(t.seconds) + t.nanoseconds * 1e-9;
}

// ---- Captures: blocks, lengths and timing ----

TEST_F(AwtDownload, SubframeCaptureIsElevenBlocksTheLastOf200Ms)
{
    // Nothing is scheduled, so this value is used as it stands in each block's timeout: 512 + 40 +
    // 300 = 852 ms.
    data_->snapStartDelayMs = 40;
    // Small negative results pass this check, so it is the count of waits below that shows the
    // capture ran through to its last block.
    ASSERT_EQ(Run(&kVlAwtHandleEphSFMachine) < -100, false);
    ASSERT_EQ(rec_.waits.size(), 11u);
    for (uint32_t b = 0; b < 11; ++b) {
        EXPECT_EQ(rec_.waits[b].block, b);
        EXPECT_EQ(rec_.waits[b].timeoutMs, 512u + 40u + 300u);
    }
    // Ten full blocks and a short one: 10 * 512 + 200 = 5320 ms.
    EXPECT_EQ(data_->snapRequest.snapLength, 5320u);
    EXPECT_EQ(data_->snapRequest.blockLength, 512u);
    EXPECT_EQ(data_->snapRequest.geometry.corr.timeSampleMs, 2);
    EXPECT_EQ(data_->snapRequest.snapKind, 1);
    // Integration of each block: what the capture still holds, at most 512 ms.
    const uint32_t expected[11] = {512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 200};
    // The index is set by hand after the run, because the function works from blockIndex and the
    // capture length alone. For block 10 there remain 5320 - 5120 = 200 ms.
    for (uint32_t b = 0; b < 11; ++b) {
        VlAwtStateOf(data_)->blockIndex = static_cast<uint16_t>(b);
        EXPECT_EQ(vlawt::VlAwtBlockIntegrationMs(data_), expected[b]) << b;
    }
}

TEST_F(AwtDownload, TlmCaptureIsThreeBlocksTheLastOf320Ms)
{
    ASSERT_GE(Run(&kVlAwtDownloadTlmMachine), -100);
    ASSERT_EQ(rec_.waits.size(), 3u);
    for (uint32_t b = 0; b < 3; ++b) EXPECT_EQ(rec_.waits[b].block, b);
    // Two full blocks and a short one: 2 * 512 + 320 = 1344 ms.
    EXPECT_EQ(data_->snapRequest.snapLength, 1344u);
    EXPECT_EQ(VlDownloadChannelsOf(data_)->captureSubframeIndex, FM_AWT_TLM_CAPTURE_INDEX);
    const uint32_t expected[3] = {512, 512, 320};
    for (uint32_t b = 0; b < 3; ++b) {
        VlAwtStateOf(data_)->blockIndex = static_cast<uint16_t>(b);
        EXPECT_EQ(vlawt::VlAwtBlockIntegrationMs(data_), expected[b]) << b;
    }
}

TEST_F(AwtDownload, ShortIntegrationLengthBoundsEveryBlock)
{
    data_->active.snapDuration = 300;  // CONFIG/TRACKING/SNAP-DURATION below a block
    vlawt::PrepareSnap(nullptr, data_, 0);
    EXPECT_EQ(VlModeRecordOf(data_)->track.requestIntegrationMs, 300);
    VlAwtStateOf(data_)->blockIndex = 10;
    // The smaller bound wins: the last block has 200 ms left, which is less than the 300 ms
    // configured.
    EXPECT_EQ(vlawt::VlAwtBlockIntegrationMs(data_), 200u);
    // A configured length above one block is cut to the block, so 2000 becomes 512.
    data_->active.snapDuration = 2000;
    vlawt::PrepareSnap(nullptr, data_, 0);
    EXPECT_EQ(VlModeRecordOf(data_)->track.requestIntegrationMs, 512);
}

// Start rows of the schedule (6n + 0.80 for subframes, 6n - 0.34 for TLM):
// the capture covers the aimed subframe's data, worked by hand.
TEST_F(AwtDownload, CapturesCoverTheirSubframe)
{
    struct Case {
        const VlStateMachine* machine;
        uint32_t kind;
        uint32_t second;
        uint32_t ns;
        double subframeStart;  // s of week
        double endAfterStart;  // s after the subframe start where the capture ends
        size_t blocks;
    };
    // Worked ends: 100002.80 + 5.320 = 100008.120, which is 6.12 s after 100002, and the almanac
    // row is the same six seconds later. For TLM 100001.66 + 1.344 = 100003.004, which is 1.004 s
    // after 100002.
    const Case cases[] = {
        {&kVlAwtHandleEphSFMachine, FM_AWT_KIND_SUBFRAME, 100002, 800000000, 100002.0, 6.12, 11},
        {&kVlAwtHandleAlmanacSFMachine, FM_AWT_KIND_SUBFRAME, 100008, 800000000, 100008.0, 6.12, 11},
        {&kVlAwtDownloadTlmMachine, FM_AWT_KIND_TLM, 100001, 660000000, 100002.0, 1.004, 3},
    };
    for (const Case& c : cases) {
        // The recorder lives through the whole test, and waits[0] below must be the first wait of
        // this case.
        rec_.waits.clear();
        // The lead of 250 ms replaces the start delay, so the timeout expected below is 512 + 250
        // + 300 = 1062 ms.
        Schedule(c.kind, c.second, c.ns, 250);
        ASSERT_GE(Run(c.machine), -100);
        ASSERT_EQ(rec_.waits.size(), c.blocks);
        const double start = Seconds(rec_.waits[0].start);
        // The first wait's stamp is still the capture's start, as no block has moved it yet;
        // adding the whole length gives the end.
        EXPECT_NEAR(start + data_->snapRequest.snapLength / 1000.0 - c.subframeStart, c.endAfterStart, 1e-9);
        EXPECT_EQ(rec_.waits[0].timeoutMs, 512u + 250u + 300u);
        // Each block's start moves on by a block (the per-block fixes found no bias here).
        for (size_t b = 1; b < c.blocks; ++b)
            EXPECT_NEAR(Seconds(rec_.waits[b].start) - start, 0.512 * static_cast<double>(b), 1e-9) << b;
    }
}

TEST_F(AwtDownload, UnscheduledKindFailsThePreparation)
{
    Schedule(FM_AWT_KIND_TLM, 100001, 660000000, 250);
    EXPECT_LT(vlawt::PrepareSnap(nullptr, data_, 0), 0);  // kind 10 is not in the schedule
    // The failure in the preparation ends the machine before it asks for a snapshot, so neither a
    // request nor a wait may be recorded.
    EXPECT_EQ(Run(&kVlAwtHandleEphSFMachine), -3);
    EXPECT_EQ(rec_.requests, 0u);
    EXPECT_TRUE(rec_.waits.empty());
}

TEST_F(AwtDownload, FailedWaitEndsTheCaptureAndLeavesSlotsFilled)
{
    // Blocks 0 and 1 arrive and block 2 fails. The machine must return that very code and must not
    // wait for block 3.
    rec_.waitRc = {0, 0, -61};
    const int32_t s = FillSlot(7, 0, 2);
    EXPECT_EQ(Run(&kVlAwtHandleEphSFMachine), -61);
    EXPECT_EQ(rec_.waits.size(), 3u);
    // The failure path does not reach the posting, so the slot is neither queued nor freed and
    // still counts as taken.
    EXPECT_EQ(data_->strips.slots[s].job.state.load(), FM_STRIP_SLOT_CLAIMED);
}

TEST_F(AwtDownload, HardwareRecoveryEndsTheBlocksButPostsTheJobs)
{
    Executor(18);
    // Two blocks are far from a full subframe, yet the slot is expected to be queued: this posting
    // does not ask for a minimum, unlike the TLM one.
    const int32_t s = FillSlot(7, 2, 2);
    rec_.waitRc = {0, 0, 0};
    // The recovery starts while block 2 is processed.
    VlModeSeams seams = *Seams();
    seams.waitSnapBlock = [](VlAgpsData* p, uint32_t, uint32_t block, const void** ppData) -> int32_t {
        gRec->waits.push_back({block, 0, {}});
        *ppData = gRec->strip.data();
        // Raised inside the wait, so block 2 is already under way. The guard in front of block 3
        // reads the flag and ends the loop, which gives three waits and a result of 0.
        if (block == 2) p->service.hwAbort = 1;
        return 0;
    };
    // This table is a local of the test, so the shared one has to be back in place before the
    // function returns.
    gVlModeSeams = &seams;
    EXPECT_EQ(Run(&kVlAwtHandleEphSFMachine), 0);
    gVlModeSeams = Seams();
    EXPECT_EQ(rec_.waits.size(), 3u);
    EXPECT_EQ(data_->strips.slots[s].job.state.load(), VL_JOB_STATE_QUEUED);
    // The job type is taken from the slot's subframe index, here 2.
    EXPECT_EQ(data_->strips.slots[s].job.type, 2);
}

TEST_F(AwtDownload, StatusTextNamesTheCapturedSubframe)
{
    VlDownloadChannelsOf(data_)->captureSubframeIndex = 3;
    VlAwtStateOf(data_)->blockIndex = 0;
    EXPECT_EQ(vlawt::SnapWait(nullptr, data_, 0), 0);
    // The text is formatted on block 0 only; the block pointer is kept.
    EXPECT_EQ(VlAwtStateOf(data_)->blockStrip, rec_.strip.data());
    // The seam stores a valid pointer together with this failure, so the null expected below
    // proves that SnapWait itself clears it and no later step can read an old strip.
    rec_.waitRc = {-3};
    EXPECT_EQ(vlawt::SnapWait(nullptr, data_, 0), -3);
    EXPECT_EQ(VlAwtStateOf(data_)->blockStrip, nullptr);
}

// ---- The fix at the tracking rate ----

TEST_F(AwtDownload, FixRunsOnTheBlocksOfTheTrackingPeriod)
{
    struct Case {
        uint16_t period;  // CONFIG/TRACKING/PERIOD, 100 ms
        std::vector<uint32_t> blocks;
    };
    // The expected rows follow a step of two blocks for each whole second of the period. 10 gives
    // 2, 20 gives 4 and 30 gives 6, while 15 is cut to one second and gives 2 again.
    const Case cases[] = {
        {10, {0, 2, 4, 6, 8, 10}},
        {20, {0, 4, 8}},
        {15, {0, 2, 4, 6, 8, 10}},
        {30, {0, 6}},
        // Below one second the divisor would be 0: every block gets its fix.
        {5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const Case& c : cases) {
        // The seam appends, so fixes left from the previous period would spoil the comparison.
        rec_.fixBlocks.clear();
        rec_.waits.clear();
        data_->active.trackPeriod = c.period;
        ASSERT_GE(Run(&kVlAwtHandleEphSFMachine), -100) << c.period;
        EXPECT_EQ(rec_.waits.size(), 11u);
        EXPECT_EQ(rec_.fixBlocks, c.blocks) << c.period;
    }
}

TEST_F(AwtDownload, TlmAndAlmanacCapturesFixAtTheRateToo)
{
    data_->active.trackPeriod = 10;
    ASSERT_GE(Run(&kVlAwtDownloadTlmMachine), -100);
    // The capture has blocks 0 to 2, and a step of two picks the first and the last.
    EXPECT_EQ(rec_.fixBlocks, (std::vector<uint32_t>{0, 2}));
    // Without this the almanac run would add its blocks behind the two from the TLM run.
    rec_.fixBlocks.clear();
    ASSERT_GE(Run(&kVlAwtHandleAlmanacSFMachine), -100);
    EXPECT_EQ(rec_.fixBlocks, (std::vector<uint32_t>{0, 2, 4, 6, 8, 10}));
}

TEST_F(AwtDownload, PeriodConditionTable)
{
    struct Case {
        uint16_t period;
        uint16_t block;
        int32_t expected;
    };
    // Period 40 is four seconds and so eight blocks: block 8 is due and block 4 is not. Periods 9,
    // 1 and 0 hold no whole second, and there odd blocks are due as well.
    const Case cases[] = {{10, 0, 1}, {10, 1, 0}, {10, 10, 1}, {20, 2, 0}, {20, 4, 1},
                          {9, 3, 1},  {1, 7, 1},  {0, 5, 1},   {40, 8, 1}, {40, 4, 0}};
    for (const Case& c : cases) {
        data_->active.trackPeriod = c.period;
        VlAwtStateOf(data_)->blockIndex = c.block;
        EXPECT_EQ(vlawt::ProcessEveryTrackingPeriodCond(nullptr, data_, 0, 0), c.expected)
            << c.period << " " << c.block;
    }
}

TEST_F(AwtDownload, BlockGuards)
{
    // The third argument is the block number and the fourth the previous result. An accepted block
    // is stored in the mode's state and in the engine record, and the steps inside the block rely
    // on that.
    EXPECT_EQ(vlawt::ProcessBlockSMCond(nullptr, data_, 10, 0), 1);
    EXPECT_EQ(VlAwtStateOf(data_)->blockIndex, 10);
    EXPECT_EQ(data_->blockCounter, 10);
    // A subframe has blocks 0 to 10, so 11 is the first number refused.
    EXPECT_EQ(vlawt::ProcessBlockSMCond(nullptr, data_, 11, 0), 0);
    // A block within range is refused as well once the previous step returned the cancel code.
    EXPECT_EQ(vlawt::ProcessBlockSMCond(nullptr, data_, 3, -22), 0);
    data_->service.hwAbort = 1;
    EXPECT_EQ(vlawt::ProcessBlockSMCond(nullptr, data_, 3, 0), 0);
    // Each stop flag is taken back before the next one is set, so each refusal has a single cause.
    data_->service.hwAbort = 0;
    data_->modeCancel = 1;
    EXPECT_EQ(vlawt::ProcessBlockSMCond(nullptr, data_, 3, 0), 0);
    data_->modeCancel = 0;
    // The TLM guard has its own bound, with blocks 0 to 2.
    EXPECT_EQ(vlawt::ProcessTlmBlocksCond(nullptr, data_, 2, 0), 1);
    EXPECT_EQ(vlawt::ProcessTlmBlocksCond(nullptr, data_, 3, 0), 0);
}

TEST_F(AwtDownload, DeferredFixGuard)
{
    struct Case {
        uint8_t done;
        bool stepFailed;
        int32_t expected;
        uint8_t skipAfter;
    };
    // The guard passes only when the early fix was done and no step failed. The skip mark follows
    // the done flag alone, so the third row refuses and still sets it.
    const Case cases[] = {{1, false, 1, 1}, {0, false, 0, 0}, {1, true, 0, 1}, {0, true, 0, 0}};
    for (const Case& c : cases) {
        VlTrackLoopRegion& l = VlModeRecordOf(data_)->loop;
        l.preSnapFixDone = c.done;
        l.skipPreSnapFixOnce = 0;
        data_->stateFlags = c.stepFailed ? FM_STATE_STEP_FAILED : 0u;
        EXPECT_EQ(vlawt::AWTPreSnapProcessCond(nullptr, data_, 0, 0), c.expected);
        EXPECT_EQ(l.skipPreSnapFixOnce, c.skipAfter);
        // The guard uses up the failure flag, whichever way it decides, so one failed step cannot
        // affect a later capture.
        EXPECT_EQ(data_->stateFlags.load() & FM_STATE_STEP_FAILED, 0u);
    }
}

TEST_F(AwtDownload, RequestMarksTheDownloadTaken)
{
    VlDownloadChannelsOf(data_)->captureSubframeIndex = 2;
    data_->snapKind = FM_AWT_KIND_SUBFRAME;
    EXPECT_EQ(vlawt::RequestSnap(nullptr, data_, 0), 0);
    EXPECT_EQ(VlAwtStateOf(data_)->downloadSnapTaken, 1);
    EXPECT_EQ(VlAwtStateOf(data_)->lastCaptureSubframe, 2);
    EXPECT_EQ(VlModeRecordOf(data_)->loop.skipPreSnapFixOnce, 1);
    EXPECT_EQ(VlAwtStateOf(data_)->logFlushHeld, 1);
    EXPECT_EQ(vlawt::ProcessJobs(nullptr, data_, 0), 0);  // the log flushes again
    EXPECT_EQ(VlAwtStateOf(data_)->logFlushHeld, 0);
    // Clears the marks of the successful request above; otherwise downloadSnapTaken would still be
    // 1 and the refused request could not be judged.
    VlAwtStateReset();
    rec_.requestRc = -5;
    EXPECT_EQ(vlawt::RequestSnap(nullptr, data_, 0), -5);
    EXPECT_EQ(VlAwtStateOf(data_)->downloadSnapTaken, 0);
    // The TLM capture marks it whatever the request gave.
    EXPECT_EQ(vlawt::RequestSnapOnHow(nullptr, data_, 0), -5);
    EXPECT_EQ(VlAwtStateOf(data_)->downloadSnapTaken, 1);
}

TEST_F(AwtDownload, CancelledCaptureDoesNotKeepTheLogHeld)
{
    data_->snapKind = FM_AWT_KIND_SUBFRAME;
    ASSERT_EQ(vlawt::RequestSnap(nullptr, data_, 0), 0);
    ASSERT_EQ(VlAwtStateOf(data_)->logFlushHeld, 1);
    data_->modeCancel = 1;
    // The cancel is reported and nothing is posted, but the hold on the log is lifted all the
    // same. Returning before that would leave the log held after a cancelled capture.
    EXPECT_EQ(vlawt::ProcessJobs(nullptr, data_, 0), -22);
    EXPECT_EQ(VlAwtStateOf(data_)->logFlushHeld, 0);
    data_->modeCancel = 0;
    // A capture that failed before its jobs: the next capture's preparation lets the log go.
    ASSERT_EQ(vlawt::RequestSnap(nullptr, data_, 0), 0);
    EXPECT_EQ(vlawt::DownloadTlmPrepareSnap(nullptr, data_, 0), 0);
    EXPECT_EQ(VlAwtStateOf(data_)->logFlushHeld, 0);
}

TEST_F(AwtDownload, NextBlockTime)
{
    struct Case {
        uint32_t seconds;
        uint32_t ns;
        uint32_t expectSeconds;
        uint32_t expectNs;
    };
    // Adding 512000000 ns to 487999999 gives 999999999 and stays within the second. One nanosecond
    // more makes exactly one second and must carry, leaving 0; 800000000 carries and leaves
    // 312000000.
    const Case cases[] = {
        {100, 100000000, 100, 612000000},
        {100, 487999999, 100, 999999999},
        {100, 488000000, 101, 0},
        {100, 800000000, 101, 312000000},
    };
    for (const Case& c : cases) {
        data_->snapRequest.blockLength = 512;
        data_->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 1, .week = 2300, .seconds = c.seconds, .nanoseconds = c.ns};
        EXPECT_GE(vlawt::PredictNextBlockSnapTime(nullptr, data_, 0), 0);
        // Seconds are compared exactly, so a sum that rounded to just below the full second would
        // fail here in spite of the tolerance on the nanoseconds.
        EXPECT_EQ(data_->snapRequest.startStamp.seconds, c.expectSeconds) << c.ns;
        EXPECT_NEAR(static_cast<double>(data_->snapRequest.startStamp.nanoseconds), c.expectNs, 2.0) << c.ns;
    }
}

// A block's fix re-stamps the calibration from the request's stamp: its ticks
// must move with its GPS time (512 ms of a 16.368-MHz TCXO running 0.5 ppm
// fast), or every block would put the calibration another block off.
TEST_F(AwtDownload, NextBlockStampKeepsTicksAndTimeTogether)
{
    ASSERT_NE(data_->hardware, nullptr);
    // At this rate 512 ms are 16368 * 512 = 8380416 ticks. The drift of 0.5 ppm adds about 4.2
    // more, which is above the tolerance of one tick, so leaving the drift out would be noticed.
    data_->hardware->tcxoFrequency = 16368000;
    data_->snapRequest.blockLength = 512;
    data_->snapRequest.clockDrift = 0.5f;
    data_->snapRequest.additionalDrift = 0.0f;
    data_->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 1000, .week = 2300, .seconds = 100, .nanoseconds = 0};
    EXPECT_GE(vlawt::PredictNextBlockSnapTime(nullptr, data_, 0), 0);
    EXPECT_NEAR(static_cast<double>(data_->snapRequest.startStamp.ticks), 1000.0 + 8380416.0 * (1 + 0.5e-6), 1.0);
    EXPECT_EQ(data_->snapRequest.startStamp.nanoseconds, 512000000u);
}

TEST_F(AwtDownload, BiasOfTheBlockFixesMovesTheEngineTime)
{
    VlAwtStateOf(data_)->captureBiasNs = 1500000;  // 1.5 ms
    EXPECT_EQ(vlawt::UpdateBias(nullptr, data_, 0), 0);
    const double moved = Seconds(VlModeGpsTime(data_->engineTime)) - 100000.0;
    // The size of the move is checked and not its direction.
    EXPECT_NEAR(std::abs(moved), 0.0015, 1e-9);
    // The bias is used up by the update; kept, it would be applied a second time by the next call.
    EXPECT_EQ(VlAwtStateOf(data_)->captureBiasNs, 0);
}

// ---- Posting the slots ----

TEST_F(AwtDownload, EachFilledSlotIsPostedWithItsSubframeJob)
{
    Executor(18);
    // Elements of a braced list are evaluated from left to right, so the slots are claimed in this
    // order and s[i] belongs to subframe index i.
    const int32_t s[5] = {FillSlot(1, 0, 11), FillSlot(2, 1, 11), FillSlot(3, 2, 11), FillSlot(4, 3, 11),
                          FillSlot(5, 4, 11)};
    EXPECT_EQ(vlawt::ProcessJobs(nullptr, data_, 0), 0);
    for (uint8_t i = 0; i < 5; ++i) {
        const FmStripJobSlot& slot = data_->strips.slots[s[i]];
        EXPECT_EQ(slot.job.state.load(), VL_JOB_STATE_QUEUED);
        EXPECT_EQ(slot.job.type, i);
        EXPECT_EQ(slot.job.priority, 3);
    }
    EXPECT_EQ(executor_->count, 5u);
    // A previous cancel comes back unchanged.
    EXPECT_EQ(vlawt::ProcessJobs(nullptr, data_, -22), -22);
}

TEST_F(AwtDownload, SlotAboveSubframeFiveStaysUnpostedAndIsReported)
{
    Executor(18);
    const int32_t bad = FillSlot(1, 7, 11);
    // The good slot is claimed after the bad one, so a loop that returned its last outcome would
    // report success.
    const int32_t good = FillSlot(2, 0, 11);
    // The last slot's outcome alone (0) would hide the unposted slot.
    EXPECT_EQ(vlawt::ProcessJobs(nullptr, data_, 0), -8);
    // The slot has no job for its index and is left claimed, not freed, while the other slot is
    // posted normally.
    EXPECT_EQ(data_->strips.slots[bad].job.state.load(), FM_STRIP_SLOT_CLAIMED);
    EXPECT_EQ(data_->strips.slots[good].job.state.load(), VL_JOB_STATE_QUEUED);
}

TEST_F(AwtDownload, RefusedSlotIsFreedAndTheFirstFailureReported)
{
    Executor(2);
    std::vector<int32_t> slots;
    // Claims 18 slots for a queue that holds two, so sixteen additions are refused in one pass.
    for (uint8_t prn = 1; prn <= 18; ++prn) slots.push_back(FillSlot(prn, 1, 11));
    const int32_t rc = vlawt::ProcessJobs(nullptr, data_, 0);
    EXPECT_LT(rc, 0);  // the queue held two: the third addition failed
    uint32_t queued = 0;
    // Which two slots were accepted is left open; what counts is that each one ends queued or free
    // and none stays claimed.
    for (int32_t s : slots) {
        const uint8_t state = data_->strips.slots[s].job.state.load();
        EXPECT_TRUE(state == VL_JOB_STATE_QUEUED || state == VL_JOB_STATE_FREE) << int(state);
        if (state == VL_JOB_STATE_QUEUED) ++queued;
    }
    EXPECT_EQ(queued, 2u);
    // The refused slots are free for the next capture: none is lost.
    uint32_t claimable = 0;
    while (GetJobIndex(&data_->strips, 9, 0) >= 0) ++claimable;
    // 18 slots less the two that are queued.
    EXPECT_EQ(claimable, 16u);
}

TEST_F(AwtDownload, FailureOfAnEarlySlotIsNotHiddenByTheLast)
{
    // Room for a single job, which the unrelated one below takes, so the very first slot is
    // already refused.
    Executor(1);
    VlJob other{};
    other.state = VL_JOB_STATE_QUEUED;
    ASSERT_EQ(VlJobsExecutorAdd(executor_, &other), 0);  // "JOBE" is full
    const int32_t s = FillSlot(4, 0, 11);
    EXPECT_LT(vlawt::ProcessJobs(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->strips.slots[s].job.state.load(), VL_JOB_STATE_FREE);
    // A fresh slot is needed, because the refused one was freed and is no longer offered for
    // posting.
    const int32_t next = FillSlot(5, 0, 11);
    EXPECT_LT(Run(&kVlAwtHandleEphSFMachine), 0);  // the machine sees the refusal
    EXPECT_EQ(data_->strips.slots[next].job.state.load(), VL_JOB_STATE_FREE);
}

TEST_F(AwtDownload, TlmSlotsNeedThreeBlocks)
{
    Executor(18);
    const int32_t two = FillSlot(3, 0, 2);
    const int32_t three = FillSlot(4, 0, 3);
    // A slot with too few blocks is dropped and does not count as a failure, so the result is
    // still 0.
    EXPECT_EQ(vlawt::ProcessTlmJob(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->strips.slots[two].job.state.load(), VL_JOB_STATE_FREE);
    EXPECT_EQ(data_->strips.slots[three].job.state.load(), VL_JOB_STATE_QUEUED);
    EXPECT_EQ(data_->strips.slots[three].job.type, FM_AWT_JOB_TLM);
    EXPECT_EQ(executor_->count, 1u);
}

TEST_F(AwtDownload, RefusedTlmSlotIsFreed)
{
    // The first slot takes the only place. The second is complete too but finds the queue full, so
    // it must be freed and the result must be negative.
    Executor(1);
    const int32_t a = FillSlot(3, 0, 3);
    const int32_t b = FillSlot(4, 0, 3);
    EXPECT_LT(vlawt::ProcessTlmJob(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->strips.slots[a].job.state.load(), VL_JOB_STATE_QUEUED);
    EXPECT_EQ(data_->strips.slots[b].job.state.load(), VL_JOB_STATE_FREE);
}

}  // namespace
