// The frame jobs' postings and bookkeeping: which strip slots become job 12
// once the time is known and which are released for a new bit sync, job 8
// for complete download slots, the four first-position job blocks, the HOW
// correlation window of the candidate list, the candidate list itself, the
// HOW validation over good and weak bits, and jobs that are cancelled or get
// no bit buffers. The decoding of the simulated sky is in
// frame_jobs_sky_test.cpp.
#include "engine/modes/autonomous/frame_jobs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/acquisition/bit_detect.h"
#include "engine/hardware/hardware.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/find_how.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/runtime/os/os_fault.h"

namespace {

// The bit edge and the offset are added, and the sum must lie strictly between 660 and 760 ms for
// an index to be given. The index is the number of whole 20 ms bits in that sum less 31: 700 ms is
// bit 35 and gives 4, 661 ms is 33.05 bits and gives 2, 759 ms is 37.95 bits and gives 6.
TEST(FrameHowCorrelation, OnlyAHowInsideTheWindowGivesAnIndex)
{
    struct Case {
        const char* what;
        float edge;
        float offset;
        bool given;
        int16_t index;
    } const cases[] = {
        {"700 ms", 0.0f, 700.0f, true, 4},
        {"660 ms is outside", 0.0f, 660.0f, false, 0},
        {"760 ms is outside", 0.0f, 760.0f, false, 0},
        {"just inside the low end", 0.0f, 661.0f, true, 2},   // 33 bits - 31
        {"just inside the high end", 0.0f, 759.0f, true, 6},  // 37 bits - 31
        {"the edge counts with the offset", 15.0f, 690.0f, true, 4},
        {"a bit start a little early stays in its bit", 7.0f, 699.2f, true, 4},
        {"an edge pushes it out", 30.0f, 735.0f, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int16_t index = -99;
        EXPECT_EQ(FmHowCorrelationIndex(c.edge, c.offset, &index), c.given);
        if (c.given) {
            EXPECT_EQ(index, c.index);
        }
    }
}

class FrameJobsTest : public VlModeTest {
protected:
    // The base fixture comes first because the resets work on its data_. Freeing the slots leaves
    // a test with just those it marks as collecting, so a claimed slot from elsewhere is not
    // posted or released along with them.
    void SetUp() override
    {
        VlModeTest::SetUp();
        VlAutonomousReset();
        VlFindHowReset(data_);
        VlFrameJobsReset(data_);
        for (FmStripJobSlot& s : data_->strips.slots) {
            s.job.state = VL_JOB_STATE_FREE;
            s.prn = 0;
        }
    }
    // The executor goes first, since the jobs added to it live in the strip slots and the
    // autonomous region that the later steps reset. Disarming the allocation fault keeps a test
    // that stopped at an ASSERT from passing a failing allocation on to the next one.
    void TearDown() override
    {
        if (data_->jobe != nullptr) VlJobsExecutorDestroy(&data_->jobe);
        VlOsFaultDisarmAll();
        VlFrameJobsReset(data_);
        VlAutonomousReset();
        VlFindHowReset(data_);
        VlModeTest::TearDown();
    }
    // Puts a slot in the state the posting functions look for: claimed, with a PRN, and not yet
    // queued. The job type is left alone, since setting it is up to the function that posts the
    // slot.
    FmStripJobSlot& Collecting(int32_t index, uint8_t prn)
    {
        FmStripJobSlot& s = data_->strips.slots[index];
        s.prn = prn;
        s.job.state = FM_STRIP_SLOT_CLAIMED;
        return s;
    }
};

// One posting round meets four slots: 0 and 1 hold satellites and must be queued, 2 holds the
// noise PRN and must be freed, and 5 is a HOW job already in the queue that must be cancelled.
// Frame number 2 has to turn up as the subframe of both posted strips.
TEST_F(FrameJobsTest, TimeSyncPostsTheHowStripsAsJob12AndReleasesTheRest)
{
    ASSERT_EQ(VlJobsExecutorCreate(&data_->jobe, 8, nullptr, nullptr), 0);
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.howFrameReady = 1;
    a.timeSynchronized = 1;
    a.frameNumber = 2;
    data_->snapRequest.noiseReferencePrn = 31;
    // The HOW capture as the engine clock stamped it, and the same capture's
    // start as the time synchronisation re-timed it in GPS time.
    data_->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 10, .week = 0, .seconds = 66, .nanoseconds = 0};
    // This has the same tick as the stamp above but another GPS time, 1000 s of week 2400 against
    // 66 s of week 0. The start times checked below therefore tell which of the two references a
    // strip was given.
    data_->service.captureStart.first = VlHardwareTimeRef{.ticks = 10, .week = 2400, .seconds = 1000, .nanoseconds = 0};
    Collecting(0, 5);
    Collecting(1, 9);
    Collecting(2, 31);  // the noise channel
    // Seven blocks of 1024 ms make the expected capture length of 7168 ms. Both values belong to
    // the HOW search's strip record, so the later checks show that posting carries them over to
    // the frame job's bookkeeping.
    VlFindHowOf(data_)->strips[0].blockCount = 7;
    VlFindHowOf(data_)->strips[0].earlyBlocks = 4;
    // A HOW job still queued.
    FmStripJobSlot& how = data_->strips.slots[5];
    how.prn = 9;
    how.job.type = FM_JOB_DETECT_HOW;
    how.job.state = VL_JOB_STATE_QUEUED;
    ASSERT_EQ(VlJobsExecutorAdd(data_->jobe, &how.job), 0);
    // What an earlier run learnt of the frames.
    VlFrameJobsState& frames = *VlFrameJobsOf(data_);
    frames.tlmWordByPrn[4] = 0x22C00012;
    frames.howValidationMask = 1u << 4;
    frames.howValidationCount = 3;

    EXPECT_GE(SubFrameSendJobs(nullptr, data_, 0), 0);
    EXPECT_EQ(frames.tlmWordByPrn[4].load(), 0u);
    EXPECT_EQ(frames.howValidationMask.load(), 0u);
    EXPECT_EQ(frames.howValidationCount.load(), 0u);
    for (int32_t i : {0, 1}) {
        const FmStripJobSlot& s = data_->strips.slots[i];
        EXPECT_EQ(s.job.state.load(), VL_JOB_STATE_QUEUED) << i;
        EXPECT_EQ(s.job.type, FM_JOB_FRAME_IN_TIME_SYNC) << i;
        EXPECT_EQ(a.stripSubframe[i], 2) << i;
        EXPECT_EQ(s.startTime.seconds, 1000u) << "the strip keeps the synchronised reference";
        EXPECT_EQ(s.startTime.week, 2400u) << i;
    }
    EXPECT_EQ(a.stripCaptureMs[0], 7u * 1024u);
    EXPECT_EQ(FmFrameSlotInfoOf(data_, 0).earlyBlocks, 4);
    EXPECT_EQ(data_->strips.slots[2].job.state.load(), VL_JOB_STATE_FREE) << "the noise channel is released";
    // PRN 31 sits at bit 30, so releasing the noise slot also asks for a new bit sync there. The
    // equality covers the other bits too: neither posted satellite may ask for one.
    EXPECT_EQ(a.bitSyncRequiredMask.load(), 1u << 30);
    EXPECT_EQ(how.job.cancel.load(), 1) << "the HOW job is not needed any more";
    EXPECT_EQ(VlFrameJobsOf(data_)->queuedJobs[0], 3u);
    EXPECT_EQ(data_->snapRequest.blockLength, FM_FRAME_DOWNLOAD_BLOCK_MS);
    EXPECT_EQ(data_->snapRequest.gridPeriod, FM_FRAME_DOWNLOAD_ALIGNMENT);
}

// After the time synchronisation the download captures start on the grid
// 6n - 0.04 s: the first such start after the HOW capture's becomes the
// snap service's reference, and each HOW strip is read from the one of
// those starts that lies before the TLM the time synchronisation decoded
// (its whole ms; the rest moves the bit edge), so that it holds that
// subframe as a download capture would.
TEST_F(FrameJobsTest, HowStripsAreReadFromTheDownloadGridBeforeTheirDecodedTlm)
{
    struct Case {
        uint32_t startMs;   // of the HOW capture, ms after GPS second 522000
        int16_t tlmIndex;   // TLM position the time synchronisation decoded
        double gridS;       // the first grid start after the capture's, s after 522000
        double readFromMs;  // where the strip is read from, with the rest
    };
    // At 20 ms a bit, index 272 puts the TLM 5440 ms into a capture that began at 0.604 s, near
    // 6.04 s. The grid start before it is 5.96 s, so reading begins 5.96 - 0.604 s in, at 5356 ms.
    // In the last case the TLM falls near 5.9 + 6.16 = 12.06 s, so the strip is read from the
    // start at 11.96 s, 6060 ms in, while the service's reference is still 5.96 s.
    const Case cases[] = {
        {604, 272, 5.96, 5356.0},  // the TLM of 522006 about 5.5 s in
        {3100, 147, 5.96, 2860.0},
        {5900, 308, 5.96, 6060.0},  // the decoded subframe is the second in the strip
    };
    ASSERT_NE(data_->hardware, nullptr);
    // The tick count of the reference has to move with its GPS time. In the first case that is
    // 5.356 s, or 87667008 ticks at this frequency, on top of the initial 1000.
    data_->hardware->tcxoFrequency = 16368000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.startMs);
        ASSERT_EQ(VlJobsExecutorCreate(&data_->jobe, 8, nullptr, nullptr), 0);
        VlAutonomousRegion& a = *VlAutonomousOf(data_);
        a.howFrameReady = 1;
        a.timeSynchronized = 1;
        a.frameNumber = 1;
        a.firstHowBitIndex = c.tlmIndex;
        a.timeSync[0] = TimeSyncSatSlot{};
        a.timeSync[0].prn = 5;
        a.timeSync[0].firstBitDeltaMs = 0.4f;
        a.timeSync[0].howBitIndex = c.tlmIndex;
        data_->snapRequest.agcTimeMs = 0;
        data_->service.captureStart.first = VlHardwareTimeRef{.ticks = 1000,
                                                              .week = 2400,
                                                              .seconds = 522000 + c.startMs / 1000,
                                                              .nanoseconds = c.startMs % 1000 * 1000000};
        Collecting(0, 5);
        EXPECT_GE(SubFrameSendJobs(nullptr, data_, 0), 0);
        const VlHardwareTimeRef& ref = data_->service.captureStart.first;
        EXPECT_NEAR(ref.seconds - 522000.0 + ref.nanoseconds * 1e-9, c.gridS, 1e-6);
        EXPECT_NEAR(static_cast<double>(ref.ticks), 1000 + (c.gridS - c.startMs / 1000.0) * 16368000, 2.0);
        const FmFrameSlotInfo info = FmFrameSlotInfoOf(data_, 0);
        EXPECT_NEAR(info.timing.sampleOffset + info.timing.restMs, c.readFromMs, 1e-3);
        // The strip time is that of the grid start it is read from.
        const AgpsTime& t = data_->strips.slots[0].startTime;
        EXPECT_NEAR(t.seconds - 522000.0 + t.nanoseconds * 1e-9, (c.startMs + info.timing.sampleOffset) / 1000.0, 1e-6);
        // The job posted in this pass lives in slot 0, so the executor is destroyed before that
        // slot is freed and the next case creates a new one.
        VlJobsExecutorDestroy(&data_->jobe);
        data_->strips.slots[0].job.state = VL_JOB_STATE_FREE;
    }
}

// A HOW frame is ready but the time is not known, so no subframe can be assigned to the strips.
// Both slots are freed and the bits of PRN 7 and 12, which are 6 and 11, are raised. The empty
// queue shows that nothing was posted on the way.
TEST_F(FrameJobsTest, WithoutTheTimeEveryCollectingSlotAsksForANewBitSync)
{
    ASSERT_EQ(VlJobsExecutorCreate(&data_->jobe, 8, nullptr, nullptr), 0);
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.howFrameReady = 1;
    a.timeSynchronized = 0;
    Collecting(3, 7);
    Collecting(4, 12);
    EXPECT_EQ(SubFrameSendJobs(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->strips.slots[3].job.state.load(), VL_JOB_STATE_FREE);
    EXPECT_EQ(data_->strips.slots[4].job.state.load(), VL_JOB_STATE_FREE);
    EXPECT_EQ(a.bitSyncRequiredMask.load(), (1u << 6) | (1u << 11));
    uint32_t queued = 99;
    ASSERT_GE(VlJobsExecutorGetNumJobInQ(data_->jobe, &queued), 0);
    EXPECT_EQ(queued, 0u);
    data_->modeCancel = 1;
    EXPECT_EQ(SubFrameSendJobs(nullptr, data_, 0), -22);
}

TEST_F(FrameJobsTest, CompleteDownloadSlotsBecomeJob8)
{
    // There is room for two jobs, which slots 0 and 2 use up. Slot 3 then meets a full executor
    // and must be freed, or it would stay claimed without a job. The expected states depend on the
    // slots being visited in ascending order.
    ASSERT_EQ(VlJobsExecutorCreate(&data_->jobe, 2, nullptr, nullptr), 0);
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    Collecting(0, 3);
    // Subframe indexes 0 and 4 are accepted here and 5 is not. A slot with 5 keeps its claimed
    // state and is neither queued nor freed.
    a.stripSubframe[0] = 0;
    Collecting(1, 4);
    a.stripSubframe[1] = 5;  // no subframe: not posted
    Collecting(2, 6);
    a.stripSubframe[2] = 4;
    Collecting(3, 8);  // the executor is full by then
    a.stripSubframe[3] = 1;
    // This slot has a valid subframe as well, but it is running and not claimed. Posting it again
    // would give one strip to two jobs.
    data_->strips.slots[6].job.state = VL_JOB_STATE_RUNNING;  // already a job's
    a.stripSubframe[6] = 1;
    EXPECT_EQ(DownloadSubFrameProcessJobs(nullptr, data_, 7), 7) << "the previous result goes on";
    EXPECT_EQ(data_->strips.slots[0].job.state.load(), VL_JOB_STATE_QUEUED);
    EXPECT_EQ(data_->strips.slots[0].job.type, FM_JOB_FRAME);
    EXPECT_EQ(data_->strips.slots[1].job.state.load(), FM_STRIP_SLOT_CLAIMED);
    EXPECT_EQ(data_->strips.slots[2].job.state.load(), VL_JOB_STATE_QUEUED);
    EXPECT_EQ(data_->strips.slots[3].job.state.load(), VL_JOB_STATE_FREE) << "a failed add frees the slot";
    EXPECT_EQ(data_->strips.slots[6].job.state.load(), VL_JOB_STATE_RUNNING);
    EXPECT_EQ(DownloadSubFrameProcessJobs(nullptr, data_, -22), -22);
}

TEST_F(FrameJobsTest, FourInitialPositionBlocksCarryTheBestSnap)
{
    ASSERT_EQ(VlJobsExecutorCreate(&data_->jobe, 8, nullptr, nullptr), 0);
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    data_->search.bestResults.count = 2;
    data_->search.bestResults.measurements[1].prn = 17;
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(SendInitialPositionJob(nullptr, data_, 5), 5);
        EXPECT_EQ(a.initialPositionJobs[i].state.load(), VL_JOB_STATE_QUEUED) << i;
        EXPECT_EQ(a.initialPositionJobs[i].type, FM_JOB_INITIAL_POSITION);
        EXPECT_EQ(a.initialPositionJobSets[i].count, 2);
        EXPECT_EQ(a.initialPositionJobSets[i].measurements[1].prn, 17);
    }
    // With the four blocks queued the lookup returns -1, and the send still passes on its previous
    // result. Running out of blocks is therefore no failure for the caller.
    EXPECT_EQ(GetInitialPositinJobIndex(data_), -1);
    EXPECT_EQ(SendInitialPositionJob(nullptr, data_, 5), 5);
    uint32_t queued = 0;
    ASSERT_GE(VlJobsExecutorGetNumJobInQ(data_->jobe, &queued), 0);
    EXPECT_EQ(queued, 4u) << "no fifth job without a free block";
    a.initialPositionJobs[2].state = VL_JOB_STATE_FREE;
    // The stale count makes it visible that looking up an index also clears the block's set, so
    // the call is more than a query.
    a.initialPositionJobSets[2].count = 9;
    EXPECT_EQ(GetInitialPositinJobIndex(data_), 2);
    EXPECT_EQ(a.initialPositionJobSets[2].count, 0) << "the block is handed out cleared";
    EXPECT_EQ(SendInitialPositionJob(nullptr, data_, -22), -22);
}

TEST_F(FrameJobsTest, CandidateListTakesOnlyUsableHowIndexes)
{
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.bitSyncRequiredMask = 0xFFFFFFFFu;
    a.initialPosCandidateMask = 0xFFFFFFFFu;
    FmStripJobSlot& s = Collecting(0, 11);
    s.startTime = AgpsTime{.week = 2400, .seconds = 5000, .nanoseconds = 0};
    s.resultTimes[0] = AgpsTime{.week = 2400, .seconds = 4990, .nanoseconds = 0};
    s.resultTimes[1] = AgpsTime{.week = 2400, .seconds = 4995, .nanoseconds = 0};
    EXPECT_EQ(InitialPositionBitSyncUpdate(data_, &s, 7.5f, 0, 0), 0) << "index 0 is no HOW";
    EXPECT_EQ(a.initialPosList.count, 0);
    EXPECT_EQ(InitialPositionBitSyncUpdate(data_, &s, 0.0f, 4, 0), 0) << "no bit edge";
    EXPECT_EQ(InitialPositionBitSyncUpdate(data_, &s, 7.5f, 4, 123), 1);
    ASSERT_EQ(a.initialPosList.count, 1);
    const InitialPosListEntry& e = a.initialPosList.entries[0];
    EXPECT_EQ(e.prn, 11);
    EXPECT_EQ(e.valid, 1);
    EXPECT_EQ(e.periods, 4);
    EXPECT_EQ(e.frames[0].seconds, 4990u);
    EXPECT_EQ(e.frames[2].seconds, 5000u);
    EXPECT_FLOAT_EQ(e.frames[1].timeSync, 7.5f);
    EXPECT_EQ(a.bitSyncRequiredMask.load() & (1u << 10), 0u);
    EXPECT_EQ(a.initialPosCandidateMask & (1u << 10), 0u);
    EXPECT_EQ(a.bitSyncRequiredMask.load() | (1u << 10), 0xFFFFFFFFu) << "only its own bit";
    // The same PRN keeps its entry; a full list takes no new one.
    EXPECT_EQ(InitialPositionBitSyncUpdate(data_, &s, 8.0f, 5, 0), 1);
    EXPECT_EQ(a.initialPosList.count, 1);
    EXPECT_EQ(a.initialPosList.entries[0].periods, 5);
    // PRN 11 holds one entry, so this fills the remaining ones with PRNs from 12 up. PRN 30 below
    // is a newcomer as long as FM_INITIAL_POS_ENTRIES is at most 19; with 20 the loop would reach
    // it and the refusal would go untested. The plus in +prn prints a number instead of a
    // character.
    for (uint8_t prn = 12; prn < 12 + FM_INITIAL_POS_ENTRIES - 1; ++prn) {
        s.prn = prn;
        EXPECT_EQ(InitialPositionBitSyncUpdate(data_, &s, 8.0f, 5, 0), 1) << +prn;
    }
    EXPECT_EQ(a.initialPosList.count, FM_INITIAL_POS_ENTRIES);
    s.prn = 30;
    // The mask is filled again because accepted satellites clear their bits. A refused one must
    // leave its request for a bit sync standing.
    a.bitSyncRequiredMask = 0xFFFFFFFFu;
    EXPECT_EQ(InitialPositionBitSyncUpdate(data_, &s, 8.0f, 5, 0), 0);
    EXPECT_EQ(a.bitSyncRequiredMask.load(), 0xFFFFFFFFu);
}

// Bits of good quality that carry no HOW make a satellite join the
// validation mask, once; weak bits do not.
TEST_F(FrameJobsTest, HowValidationMarksOnlyGoodBitsWithoutAHow)
{
    struct Case {
        const char* what;
        uint8_t confidence;
        uint8_t known;
        bool marked;
    } const cases[] = {
        {"good bits, HOW searched", 120, 0, true},
        {"good bits, HOW known", 120, 1, true},
        {"weak bits", 20, 0, false},
    };
    std::vector<uint8_t> pad(sizeof(SvDataWorkArea) + 64);
    const AgpsTime t{.week = 2400, .seconds = 3000, .nanoseconds = 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VlFrameJobsReset(data_);
        ASSERT_EQ(HandleFrameMemoryAllocate(data_, FM_FRAME_BITS), 0);
        VlFrameJobsState& s = *VlFrameJobsOf(data_);
        // Zero bits hold no HOW, and one confidence value fills the whole second buffer: 120
        // counts as good and 20 as weak. PRN 6 is therefore marked, at bit 5, in the first two
        // cases and not in the third.
        std::memset(s.diffBits, 0, s.bitBufferBytes);
        std::memset(s.dataBits, c.confidence, s.bitBufferBytes);
        EXPECT_EQ(HowValidation(data_, pad.data(), static_cast<uint32_t>(pad.size()), 6, &t, 4, c.known, 300), 0);
        EXPECT_EQ((s.howValidationMask.load() >> 5) & 1u, c.marked ? 1u : 0u);
        EXPECT_EQ(s.howValidationCount.load(), c.marked ? 1u : 0u);
        HowValidation(data_, pad.data(), static_cast<uint32_t>(pad.size()), 6, &t, 4, c.known, 300);
        EXPECT_EQ(s.howValidationCount.load(), c.marked ? 1u : 0u) << "a marked satellite is not tried again";
        HandleFrameMemoryFree(data_);
    }
}

TEST_F(FrameJobsTest, BitBuffersAreRoundedAndAFailedAllocationKeepsNone)
{
    VlFrameJobsState& s = *VlFrameJobsOf(data_);
    ASSERT_EQ(HandleFrameMemoryAllocate(data_, FM_FRAME_SYNC_BITS), 0);
    EXPECT_EQ(s.bitBufferBytes, 312u);
    ASSERT_NE(s.diffBits, nullptr);
    ASSERT_NE(s.dataBits, nullptr);
    HandleFrameMemoryFree(data_);
    EXPECT_EQ(s.diffBits, nullptr);
    // The first allocation succeeds and the second fails, which is where a buffer could leak.
    // Limiting the fault to this thread keeps allocations made elsewhere from using up the count.
    ASSERT_EQ(VlOsFaultArm(VL_OS_FAULT_ALLOC, 2, VL_OS_FAULT_THIS_THREAD), 0);
    EXPECT_EQ(HandleFrameMemoryAllocate(data_, FM_FRAME_BITS), -1) << "the second buffer fails";
    EXPECT_EQ(s.diffBits, nullptr) << "the first one is given back";
    EXPECT_EQ(s.dataBits, nullptr);
    EXPECT_EQ(s.bitBufferBytes, 0u);
}

// A job whose bit buffers cannot be had detects nothing and changes no
// subframe; a cancelled job leaves every mask as it was.
TEST_F(FrameJobsTest, JobsWithoutBuffersOrCancelledLeaveTheMasks)
{
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    const uint32_t done[3] = {0x11, 0x22, 0x44};
    std::vector<uint8_t> pad(static_cast<size_t>(BitDetectMngMemSize()));
    struct Case {
        const char* what;
        bool cancel;
        bool failAlloc;
        uint8_t type;
    } const cases[] = {
        {"job 8 cancelled", true, false, FM_JOB_FRAME},
        {"job 12 cancelled", true, false, FM_JOB_FRAME_IN_TIME_SYNC},
        {"job 8 without buffers", false, true, FM_JOB_FRAME},
        {"job 12 without buffers", false, true, FM_JOB_FRAME_IN_TIME_SYNC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int32_t i = 0; i < 3; ++i) a.subframeDoneMask[i] = done[i];
        // PRN 5 is given a full synchronisation: bit edge, HOW index, subframe and capture length.
        // That leaves the cancel flag or the failed allocation as the reason for the job to do
        // nothing.
        a.bitSynchronisedMask = 1u << 4;  // PRN 5
        a.howKnownMask = 1u << 4;
        a.howIndexByPrn[4] = 4;
        a.bitEdgeByPrn[4] = 7.0f;
        a.bitSyncRequiredMask = 0x100;
        a.ephemerisDecodedMask = 0;
        FmStripJobSlot& s = Collecting(0, 5);
        s.job.type = c.type;
        s.job.state = VL_JOB_STATE_RUNNING;
        s.job.cancel = c.cancel ? 1 : 0;
        a.stripSubframe[0] = 1;
        a.stripCaptureMs[0] = 6000;
        VlFindHowOf(data_)->strips[0].earlyBlocks = 0;
        data_->strips.bitJob.state.count = -7;  // no detection leaves it
        if (c.failAlloc) {
            ASSERT_EQ(VlOsFaultArm(VL_OS_FAULT_ALLOC, 1, VL_OS_FAULT_THIS_THREAD), 0);
        }
        const int32_t rc =
            c.type == FM_JOB_FRAME
                ? vlmodes::HandleFrame(data_, &s.job, pad.data(), static_cast<uint32_t>(pad.size()))
                : vlmodes::HandleFrameInTimeSync(data_, &s.job, pad.data(), static_cast<uint32_t>(pad.size()));
        // The hits are read before disarming, so the number does not depend on what disarming does
        // to it. One hit proves that the job got as far as its allocation and did not stop
        // earlier.
        const uint32_t failed = VlOsFaultHits(VL_OS_FAULT_ALLOC);
        VlOsFaultDisarmAll();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(failed, c.failAlloc ? 1u : 0u);
        EXPECT_EQ(data_->strips.bitJob.state.count, -7) << "no bits were detected";
        for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(a.subframeDoneMask[i].load(), done[i]) << i;
        EXPECT_EQ(a.bitSynchronisedMask, 1u << 4);
        EXPECT_EQ(a.howKnownMask, 1u << 4);
        EXPECT_EQ(a.howIndexByPrn[4], 4);
        EXPECT_EQ(a.bitSyncRequiredMask.load(), 0x100u);
        EXPECT_EQ(a.ephemerisDecodedMask.load(), 0u);
        EXPECT_EQ(VlFrameJobsOf(data_)->diffBits, nullptr) << "nothing stays allocated";
        for (const EphemerisData& e : data_->strips.extracted) EXPECT_EQ(e.prn, 0);
    }
}

TEST_F(FrameJobsTest, ASlotOutsideTheStripTableIsNoJob)
{
    std::vector<uint8_t> pad(static_cast<size_t>(BitDetectMngMemSize()));
    // This job is not part of a strip slot, so there is no strip to read and both handlers refuse
    // it with -1. A real slot with PRN 0 is refused too, as no satellite belongs to it.
    VlJob stray{};
    EXPECT_EQ(vlmodes::HandleFrame(data_, &stray, pad.data(), static_cast<uint32_t>(pad.size())), -1);
    EXPECT_EQ(vlmodes::HandleFrameInTimeSync(data_, &stray, pad.data(), static_cast<uint32_t>(pad.size())), -1);
    FmStripJobSlot& s = Collecting(1, 0);  // no PRN
    EXPECT_EQ(vlmodes::HandleFrame(data_, &s.job, pad.data(), static_cast<uint32_t>(pad.size())), -1);
}

}  // namespace
