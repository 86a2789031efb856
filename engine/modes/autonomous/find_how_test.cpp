// Finding the hand-over word: where the HOW capture ends once the HOW is
// known (blocks, last detection length), the block loop's guard and the HOW
// job's guard, the capture set-up and its channels, the cut of a capture
// whose block shows no satellite, the strips saved block by block with the
// time-synchronisation slots, and the job posted with a copy of the strip.
// The HOW found on the simulated sky is in sim_tests/find_how_sky_test.cpp.
#include "engine/modes/autonomous/find_how.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/snap_detection.h"
#include "engine/core/strip_slots.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/autonomous_verify.h"
#include "engine/modes/autonomous/time_from_bits.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/runtime/history.h"

namespace {

// What a test and the replaced seams share: the test sets finds and detectRc before a call, and
// the seams append to cancels and cuts, which the test reads afterwards.
struct HowRig {
    std::vector<uint8_t> finds;  // PRNs the block detection finds (SNR 40 - PRN)
    int32_t detectRc = 0;
    std::vector<uint32_t> cancels;  // ms of each snapCancelAt
    // One call of the strip cut. measured keeps only whether a measurement came with the call, so
    // a satellite that was cut without being found in that block shows up as false.
    struct Cut {
        uint32_t slot;
        uint32_t channel;
        uint32_t block;
        bool measured;
    };
    std::vector<Cut> cuts;
};
// The seams are plain function pointers, so their lambdas cannot capture the fixture and reach its
// rig through this pointer. SetUp sets it and TearDown clears it, so the seams may be called only
// between the two.
HowRig* gRig = nullptr;

// The end is bitIndex x 20 ms plus a span that depends on the frame and the ephemeris state, and
// blocksTotal counts the block in which the end falls. 8320 ms is 8 x 1024 + 128, which makes nine
// blocks with 128 ms left for the last one.
TEST(HowCaptureEnd, BlocksAndLastDetectionFollowTheHow)
{
    struct Case {
        const char* what;
        int16_t bitIndex;
        uint8_t frame;
        uint32_t ephemerisState;
        uint32_t endMs;
        // Detection length in the last block. The rows ending 800 or 976 ms into it keep 512 ms;
        // those ending 200 ms in or earlier get 128 ms, and an end closer than that to the
        // boundary is moved out to make room.
        uint16_t lastMs;
        uint16_t blocks;
    } const cases[] = {
        // 100 x 20 + 6220 = 8220, 28 ms into its block: raised to 128 past it.
        {"frame 1, early in a block", 100, 1, FM_AUTO_EPH_UNKNOWN, 8320, 128, 9},
        // 40 x 20 + 3072 = 3872, 800 ms into its block.
        {"frame 4, late in a block", 40, 4, FM_AUTO_EPH_UNKNOWN, 3872, 512, 4},
        // 52 x 20 + 3072 = 4112, 16 ms into its block.
        {"frame 3, just past a boundary", 52, 3, FM_AUTO_EPH_UNKNOWN, 4224, 128, 5},
        // 10 x 20 + 3072 = 3272, 200 ms in: short last detection, end kept.
        {"frame 3, first half of a block", 10, 3, FM_AUTO_EPH_UNKNOWN, 3272, 128, 4},
        // With the ephemeris of three satellites only the time is still wanted.
        {"frame 2, ephemeris known", 100, 2, FM_AUTO_EPH_THREE_WITH_EPHEMERIS, 5072, 512, 5},
        {"frame 2, ephemeris wanted", 100, 2, FM_AUTO_EPH_FIRST_POSITION_DONE, 8320, 128, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FmHowCaptureEnd e = FmHowCaptureEndFor(c.bitIndex, c.frame, c.ephemerisState);
        EXPECT_EQ(e.endMs, c.endMs);
        EXPECT_EQ(e.lastDetectionMs, c.lastMs);
        EXPECT_EQ(e.blocksTotal, c.blocks);
    }
}

// Runs the real capture, strip and job functions with block detection, strip cutting and capture
// cancelling replaced, so the satellites found in a block are whatever the test puts into the rig.
class FindHowTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        gRig = &hrig_;
        VlAutonomousReset();
        VlAutonomousVerifyReset(data_);
        VlFindHowReset(data_);
        VlTimeCalculationReset(data_);
        VlAutonomousRegion& a = *VlAutonomousOf(data_);
        a.howBlocksTotal = FM_AUTO_HOW_BLOCKS;
        a.howBlocksNeeded = FM_AUTO_HOW_BLOCKS;
        // No HOW bit is known yet. The test of late jobs reads this value back to show that such a
        // job records nothing.
        a.firstHowBitIndex = -1;
        for (TimeSyncSatSlot& t : a.timeSync) t = TimeSyncSatSlot{};
        // Every strip slot starts free and without a satellite, so a slot that a test later finds
        // by PRN or by job type was filled by that test.
        for (FmStripJobSlot& s : data_->strips.slots) {
            s.job.state = VL_JOB_STATE_FREE;
            s.prn = 0;
        }
        seams_ = *gVlModeSeams;
        // SNR falls as the PRN rises, so the lowest PRN is the strongest: PRN 6 gets 34 and PRN 9
        // gets 31. The measurements keep the order of finds, which need not be the channel order.
        seams_.stripBlockDetect = [](VlAgpsData*, uint32_t, uint16_t, uint8_t, RawResults* pSet) -> int32_t {
            pSet->count = 0;
            for (uint8_t prn : gRig->finds) {
                SVDataCoarse& m = pSet->measurements[pSet->count++];
                m = SVDataCoarse{};
                m.prn = prn;
                m.snr = 40.0f - prn;
                // With channels programmed at 1000 Hz by Capture, the measured offset equals the
                // PRN, so PRN 5 must show 5 Hz and a mix-up of satellites is visible in the
                // number.
                m.doppler = 1000.0f + prn;
            }
            return gRig->detectRc;
        };
        // Only the call is recorded and no strip bytes are written. A test that looks at strip
        // contents has to fill them itself.
        seams_.stripBlockCut = [](VlAgpsData*, uint32_t slot, uint32_t channel, uint32_t block,
                                  const SVDataCoarse* m) -> int32_t {
            gRig->cuts.push_back({slot, channel, block, m != nullptr});
            return 0;
        };
        seams_.snapCancelAt = [](VlAgpsData*, uint32_t ms) -> int32_t {
            gRig->cancels.push_back(ms);
            return 0;
        };
        // The engine gets a pointer to the member, not a copy, so a test can still replace single
        // seams in its body and the change takes effect at once.
        gVlModeSeams = &seams_;
        data_->snapCancel = 0;
        data_->satResults = FmSatResultsList{};
    }
    void TearDown() override
    {
        // Only some tests create an executor. It goes first, before the state its queued jobs
        // refer to is reset.
        if (data_->jobe != nullptr) VlJobsExecutorDestroy(&data_->jobe);
        VlAutonomousReset();
        VlFindHowReset(data_);
        gRig = nullptr;
        VlModeTest::TearDown();
    }
    // The record's place follows from the PRN, not from the order of calls, while the count grows
    // with each call; enter a PRN only once or the count exceeds the records filled. The Doppler
    // is -300 Hz x PRN, so PRN 3 gets -900 Hz.
    void Found(uint8_t prn, float snr)
    {
        FmSatResult& e = data_->satResults.records[prn - 1];
        e = FmSatResult{.prn = prn, .codePhase = 200.0f + prn, .doppler = -300.0f * prn, .snr = snr, .time = {}};
        ++data_->satResults.count;
    }
    // A HOW capture of the satellites (programmed Doppler 1000 Hz) with noise.
    void Capture(std::initializer_list<uint8_t> prns)
    {
        FmSnapRequest& r = data_->snapRequest;
        r.channelCount = 0;
        for (uint8_t prn : prns) {
            FmSnapChannel& ch = r.channels[r.channelCount++];
            ch = FmSnapChannel{};
            ch.prn = prn;
            ch.doppler = 1000.0f;
        }
        r.noiseReferencePrn = 31;
        // The noise channel comes last and is included in channelCount, so a capture of two
        // satellites has three channels. Code walking the channels tells it apart by
        // noiseReferencePrn.
        r.channels[r.channelCount++].prn = 31;
        r.blockLength = FM_HOW_BLOCK_STEP_MS;
        r.snapLength = FM_HOW_CAPTURE_MS;
    }

    VlModeSeams seams_{};
    HowRig hrig_;
};

// The condition gets the result of the block before. An ordinary failure such as -3 costs only
// that block, while the capture faults and -22 end the loop. Blocks count from 0, so with five in
// total index 4 still runs and index 5 stops.
TEST_F(FindHowTest, BlockLoopStopsOnCaptureFaultsCutsAndItsLastBlock)
{
    struct Case {
        const char* what;
        int32_t block;
        int32_t previous;
        uint8_t snapCancel;
        uint16_t total;
        int32_t expected;
    } const cases[] = {
        {"first block", 0, 0, 0, 13, 1},
        {"a failed block goes on", 3, -3, 0, 13, 1},
        {"overrun", 3, -4110, 0, 13, 0},
        {"capture wait failed", 3, -4104, 0, 13, 0},
        {"hardware time invalid", 3, -4107, 0, 13, 0},
        {"cut", 3, 0, 1, 13, 0},
        {"cancelled", 3, -22, 0, 13, 0},
        {"last block processed", 5, 0, 0, 5, 0},
        {"before the last", 4, 0, 0, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        data_->snapCancel = c.snapCancel;
        VlAutonomousOf(data_)->howBlocksTotal = c.total;
        EXPECT_EQ(FindHowBlockDataSMCond(nullptr, data_, c.block, c.previous), c.expected);
        // The index is stored even in the rows where the loop stops, so it may equal the total
        // after the last block.
        EXPECT_EQ(VlFindHowOf(data_)->blockIndex.load(), static_cast<uint32_t>(c.block));
    }
}

// Each block's measurements go into the first fix's history stamped at that
// block, not all at the capture's start: an epoch stamped 5 s early puts its
// fix about 2 km off.
TEST_F(FindHowTest, HistoryEntriesAreStampedAtTheirBlock)
{
    VlHistory* saved = data_->measureHistory;
    VlHistory* history = nullptr;
    ASSERT_EQ(VlHistoryCreate(&history, sizeof(RawResults), 4), 0);
    data_->measureHistory = history;
    data_->snapRequest.blockLength = 1024;
    VlAutonomousOf(data_)->howBlocksTotal = 13;
    const AgpsTime start{.week = 2400, .seconds = 522000, .nanoseconds = 600000000};
    for (int32_t block : {0, 5}) {
        // SaveMeasureHistory is given no block number. The index this condition call stores is
        // what separates the two entries, so the call has to come before the save.
        ASSERT_EQ(FindHowBlockDataSMCond(nullptr, data_, block, 0), 1);
        data_->currentResults = RawResults{};
        data_->currentResults.count = 3;
        // Both passes hand in the capture's start time; the shift to the block is left to the
        // save.
        data_->currentResults.time = start;
        ASSERT_EQ(SaveMeasureHistory(data_, &data_->search), 0);
    }
    void* entry = nullptr;
    // Index 0 is the newest entry, here the one of block 5: 522000.6 s + 5.12 s = 522005.72 s.
    ASSERT_EQ(VlHistoryGet(history, 0, &entry), 0);
    const AgpsTime& t = static_cast<const RawResults*>(entry)->time;
    EXPECT_EQ(t.seconds, 522005u);  // 0.6 s + 5 x 1.024 s
    EXPECT_EQ(t.nanoseconds, 720000000u);
    // The fixture's own history goes back in before the local one is destroyed, so the data does
    // not keep a pointer to freed memory.
    data_->measureHistory = saved;
    VlHistoryDestroy(&history);
}

// The full capture has 13 blocks, numbered 0 to 12. The rows pin both edges, with no job after the
// first or the last block, and show that a found HOW stops the jobs even at an index that
// otherwise allows them.
TEST_F(FindHowTest, HowJobsFollowBlocksOneToElevenUntilTheHowIsFound)
{
    struct Case {
        uint32_t block;
        uint8_t howFound;
        int32_t expected;
    } const cases[] = {{0, 0, 0}, {1, 0, 1}, {11, 0, 1}, {12, 0, 0}, {255, 0, 0}, {5, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        VlFindHowOf(data_)->blockIndex = c.block;
        VlAutonomousOf(data_)->howFound = c.howFound;
        EXPECT_EQ(SendDetectHowJobCond(nullptr, data_, 0, 0), c.expected);
    }
}

TEST_F(FindHowTest, CaptureIsSetUpOnTheFoundSatellitesStrongestFirst)
{
    // Entered in neither PRN nor SNR order, so the two orders expected below can only come from
    // sorting: 14, 9, 3 by strength for the measurements and PRN 3 first for the aiding.
    Found(3, 20.0f);
    Found(14, 35.0f);
    Found(9, 28.0f);
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    for (auto& m : a.subframeCandidateMask) m = 0;
    VlFindHowOf(data_)->captureCancelTime = 4000;  // what a previous capture left
    FmSnapRequest& r = data_->snapRequest;
    r.startStamp = VlHardwareTimeRef{.ticks = 1, .week = 2300, .seconds = 1000, .nanoseconds = 0};
    ASSERT_EQ(FindHowPrepareSnapNew(nullptr, data_, 0), 0);
    const RawResults& set = data_->currentResults;
    ASSERT_EQ(set.count, 3);
    EXPECT_EQ(set.measurements[0].prn, 14);
    EXPECT_EQ(set.measurements[1].prn, 9);
    EXPECT_EQ(set.measurements[2].prn, 3);
    ASSERT_EQ(r.aiding.count, 3);
    EXPECT_EQ(r.aiding.entries[0].prn, 3) << "aiding in PRN order";
    EXPECT_EQ(r.aiding.entries[0].doppler, -900.0f);
    // Each mask holds bit PRN - 1 for the three satellites, 4 + 256 + 8192 = 8452. The masks were
    // zeroed before the call, so the bits come from the set-up.
    for (auto& m : a.subframeCandidateMask) EXPECT_EQ(m.load(), (1u << 2) | (1u << 8) | (1u << 13));
    EXPECT_EQ(r.snapKind, 1u);
    // 13 blocks of 1024 ms.
    EXPECT_EQ(r.snapLength, 13312u);
    EXPECT_EQ(r.blockLength, 1024u);
    EXPECT_EQ(r.geometry.corr.rangeGates, 15);
    EXPECT_EQ(r.normalisation, 0u);
    EXPECT_EQ(VlFindHowOf(data_)->lastBlockDetectionLength.load(), 512);
    EXPECT_EQ(VlFindHowOf(data_)->captureCancelTime.load(), 0u) << "a new capture is not being cut";

    // Channels in the sorted order, power words from the SNR, one noise channel.
    ASSERT_EQ(FindHowSnapAidingHelper(data_), 0);
    // Three satellites and the noise channel. The helper works on the set sorted by the
    // preparation, which therefore has to run first.
    EXPECT_EQ(r.channelCount, 4);
    EXPECT_EQ(r.channels[0].prn, 14u);
    EXPECT_EQ(r.channels[2].prn, 3u);
    EXPECT_EQ(r.channels[0].normalisation, FmStripPowerWord(35.0f, 1));
    EXPECT_EQ(r.channels[2].normalisation, FmStripPowerWord(20.0f, 1));
    EXPECT_NE(r.channels[0].rangeMigration, 0x7fff) << "a 13-s capture migrates";
    // The noise channel takes PRN 1, which is none of the satellites found.
    EXPECT_EQ(r.channels[3].prn, 1u);
    EXPECT_EQ(r.noiseReferencePrn, 1);
}

// A cut leaves its mark in captureCancelTime and snapCancel. The second empty block still returns
// -3 but finds the capture already being cut, so the hardware is asked only once.
TEST_F(FindHowTest, BlockWithoutSatellitesCutsTheCaptureOnce)
{
    Capture({4, 7});
    hrig_.finds = {};
    VlFindHowOf(data_)->blockIndex = 2;
    EXPECT_EQ(FindHowDetectSatellites(nullptr, data_, 0), -3);
    EXPECT_EQ(FindHowDetectSatellites(nullptr, data_, 0), -3);
    ASSERT_EQ(hrig_.cancels.size(), 1u);
    EXPECT_EQ(hrig_.cancels[0], 0u) << "at once";
    EXPECT_EQ(data_->snapCancel, 1);

    // Once the HOW is known an empty block cuts nothing.
    hrig_.cancels.clear();
    // Both marks of the first cut are cleared; otherwise the missing cancel below could be due to
    // them and would not prove that howFound prevents it.
    VlFindHowOf(data_)->captureCancelTime = 0;
    data_->snapCancel = 0;
    VlAutonomousOf(data_)->howFound = 1;
    EXPECT_EQ(FindHowDetectSatellites(nullptr, data_, 0), 0);
    EXPECT_TRUE(hrig_.cancels.empty());

    hrig_.finds = {7};
    EXPECT_EQ(FindHowDetectSatellites(nullptr, data_, 0), 0);
    // A block with at least one satellite marks the current results valid.
    EXPECT_EQ(data_->currentResults.valid, 1);
}

TEST_F(FindHowTest, StripsAreSavedPerBlockAndTheFirstFourMeasuredGetTimeSlots)
{
    Capture({2, 5, 8, 11, 20});
    // Block 0: all but PRN 20 measured.
    hrig_.finds = {2, 5, 8, 11};
    // The loop condition normally stores the index; here the test does it. Detection must precede
    // the save, which takes its measurements from the current results.
    VlFindHowOf(data_)->blockIndex = 0;
    ASSERT_EQ(FindHowDetectSatellites(nullptr, data_, 0), 0);
    ASSERT_EQ(SaveCodePhaseFromBlock(nullptr, data_, 0), 0);
    EXPECT_EQ(hrig_.cuts.size(), 5u) << "every satellite channel, not the noise one";
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    EXPECT_EQ(a.timeSync[0].prn, 2);
    EXPECT_EQ(a.timeSync[3].prn, 11);
    // PRN 5 is measured at 1005 Hz against 1000 Hz programmed. The slots were handed out in
    // channel order, which puts PRN 5 at index 1.
    EXPECT_EQ(a.timeSync[1].dopplerOffsetHz, 5.0f) << "measured minus programmed";
    for (const TimeSyncSatSlot& t : a.timeSync) EXPECT_EQ(t.blockCount, 1);

    // Block 1: PRN 20 shows up; every time slot is taken, so it gets none.
    hrig_.finds = {20, 2};
    hrig_.cuts.clear();
    VlFindHowOf(data_)->blockIndex = 1;
    ASSERT_EQ(FindHowDetectSatellites(nullptr, data_, 0), 0);
    ASSERT_EQ(SaveCodePhaseFromBlock(nullptr, data_, 0), 0);
    // Satellites missing from this block are cut as well, so that each strip stays continuous. The
    // cuts follow the channel order, not the order of finds: index 0 is PRN 2 and index 1 is PRN
    // 5.
    ASSERT_EQ(hrig_.cuts.size(), 5u);
    for (const HowRig::Cut& c : hrig_.cuts) EXPECT_EQ(c.block, 1u);
    EXPECT_TRUE(hrig_.cuts[0].measured);
    EXPECT_FALSE(hrig_.cuts[1].measured) << "PRN 5 is cut at its last strip result";
    EXPECT_EQ(a.timeSync[0].blockCount, 2);
    const int32_t slot20 = GetJobIndex(&data_->strips, 20, 1);
    ASSERT_GE(slot20, 0);
    // PRN 20 was first measured in block 1, so its first block starts at 1 x 1024 ms. Its strip
    // still counts two blocks, because block 0 was cut without a measurement.
    EXPECT_EQ(VlFindHowOf(data_)->strips[slot20].firstBlockFlag, 1);
    EXPECT_EQ(VlFindHowOf(data_)->strips[slot20].firstBlockTimeMs, 1024u);
    EXPECT_EQ(VlFindHowOf(data_)->strips[slot20].blockCount, 2);
}

TEST_F(FindHowTest, HowJobCarriesACopyOfTheStrongestSatellitesStrip)
{
    ASSERT_EQ(VlJobsExecutorCreate(&data_->jobe, 4, nullptr, nullptr), 0);
    Capture({6, 9});
    hrig_.finds = {6, 9};
    // Three blocks give the strip 3 x 1024 x 2 = 6144 bytes, the length the job has to copy.
    for (uint32_t block = 0; block < 3; ++block) {
        VlFindHowOf(data_)->blockIndex = block;
        ASSERT_EQ(FindHowDetectSatellites(nullptr, data_, 0), 0);
        ASSERT_EQ(SaveCodePhaseFromBlock(nullptr, data_, 0), 0);
    }
    const int32_t from = GetJobIndex(&data_->strips, 6, 1);
    ASSERT_GE(from, 0);
    uint8_t* strip = &data_->strips.slots[from].blocks[0][0];
    // The multiplier is odd, so the bytes run through 256 different values before they repeat, and
    // a copy starting a few bytes off would not compare equal.
    for (uint32_t i = 0; i < 3 * 1024 * 2; ++i) strip[i] = static_cast<uint8_t>(i * 7 + 1);
    strip[3 * 1024 * 2] = 0x5A;  // beyond what was collected
    ASSERT_EQ(SendDetectHowJob(nullptr, data_, 0), 0);
    int32_t job = -1;
    // The copy goes into a strip slot of its own, so it is searched by job type; PRN 6 also owns
    // the slot that is still collecting.
    for (int32_t i = 0; i < FM_STRIP_SLOTS; ++i) {
        if (data_->strips.slots[i].job.type == FM_JOB_DETECT_HOW) job = i;
    }
    ASSERT_GE(job, 0);
    const FmStripJobSlot& j = data_->strips.slots[job];
    EXPECT_EQ(j.prn, 6);
    EXPECT_EQ(j.job.state.load(), VL_JOB_STATE_QUEUED);
    // PRN 6 is the stronger of the two at SNR 34 against 31, and was measured at 1006 Hz on a
    // channel programmed at 1000 Hz.
    EXPECT_EQ(j.dopplerCorrection, 6.0f) << "the collecting slot's Doppler offset";
    EXPECT_EQ(VlFindHowOf(data_)->strips[job].blockCount, 3);
    EXPECT_EQ(std::memcmp(&j.blocks[0][0], strip, 3 * 1024 * 2), 0);
    EXPECT_EQ((&j.blocks[0][0])[3 * 1024 * 2], 0) << "only the collected strip is copied";
}

TEST_F(FindHowTest, CancelledOrLateHowJobsDoNothing)
{
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    FmStripJobSlot& slot = data_->strips.slots[5];
    slot.job.state = VL_JOB_STATE_RUNNING;
    // First the cancelled job, then, with the flag cleared further down, one that runs after
    // another job has found the HOW. Both return 0, since being too late is not an error.
    slot.job.cancel = 1;
    std::vector<uint8_t> pad(FmDetectHowMemSize());
    EXPECT_EQ(vlmodes::HandleDetectHow(data_, &slot.job, pad.data(), static_cast<uint32_t>(pad.size())), 0);
    EXPECT_EQ(slot.job.state.load(), VL_JOB_STATE_RUNNING) << "the executor frees it afterwards";
    EXPECT_EQ(a.timeCalculationPending.load(), 1) << "the job offers the calculation";
    EXPECT_TRUE(hrig_.cancels.empty());

    slot.job.cancel = 0;
    a.howFound = 1;
    EXPECT_EQ(vlmodes::HandleDetectHow(data_, &slot.job, pad.data(), static_cast<uint32_t>(pad.size())), 0);
    EXPECT_EQ(a.firstHowBitIndex, -1);
    EXPECT_TRUE(hrig_.cancels.empty());
}

TEST_F(FindHowTest, CaptureEndsAfterTheBlocksTheHowLeaves)
{
    // A HOW at bit 100 of subframe 1, found by the job of block 3 while block 4
    // is detected: 9 blocks, the last one detected over 128 ms.
    static std::vector<std::pair<uint32_t, uint16_t>> detections;
    static std::vector<uint32_t> waits;
    detections.clear();
    waits.clear();
    // Calls the aiding helper on the spot, as a snap request would, so the channels exist before
    // the first block is processed.
    seams_.requestNoneTrackingSnap = [](void* helper, void* context, int32_t) -> int32_t {
        return reinterpret_cast<FmAidingHelper>(helper)(static_cast<VlAgpsData*>(context));
    };
    seams_.waitSnapBlock = [](VlAgpsData*, uint32_t, uint32_t block, const void** ppData) -> int32_t {
        static const uint8_t block0[16] = {};
        waits.push_back(block);
        *ppData = block0;
        return 0;
    };
    seams_.stripBlockDetect = [](VlAgpsData* p, uint32_t block, uint16_t ms, uint8_t navigation,
                                 RawResults* pSet) -> int32_t {
        pSet->count = 0;
        // Detections asked for with the navigation argument set find nothing and are not recorded,
        // which leaves one entry per block in the list.
        if (navigation != 0) return 0;
        detections.emplace_back(block, ms);
        SVDataCoarse& m = pSet->measurements[pSet->count++];
        m = SVDataCoarse{};
        m.prn = 5;
        m.snr = 30.0f;
        // Plays the part of the job that finds the HOW: the new block total and last detection
        // length arrive while the loop is running, and the loop must pick them up without a
        // restart.
        if (block == 4) {
            const FmHowCaptureEnd end = FmHowCaptureEndFor(100, 1, FM_AUTO_EPH_UNKNOWN);
            VlAutonomousOf(p)->howFound = 1;
            VlAutonomousOf(p)->howBlocksTotal = end.blocksTotal;
            VlFindHowOf(p)->lastBlockDetectionLength = end.lastDetectionMs;
        }
        return 0;
    };
    ASSERT_EQ(VlJobsExecutorCreate(&data_->jobe, 16, nullptr, nullptr), 0);
    Found(5, 30.0f);
    data_->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 1, .week = 2300, .seconds = 1000, .nanoseconds = 0};
    VlStateMachineRun(&kVlFindHowMachine, data_, 0, nullptr, nullptr);
    ASSERT_EQ(detections.size(), 9u);
    for (uint32_t b = 0; b < 9; ++b) {
        EXPECT_EQ(detections[b].first, b);
        // The short length reaches the engine during block 4, yet blocks 5 to 7 still use 512 ms;
        // it applies to the last block alone.
        EXPECT_EQ(detections[b].second, b == 8 ? 128 : 512) << "block " << b;
    }
    EXPECT_EQ(waits.size(), 9u);
    uint32_t jobs = 0;
    for (const FmStripJobSlot& slot : data_->strips.slots) {
        // The posted jobs stay queued in this test, so counting queued slots counts the posts.
        // Block 4 posts none, because howFound was set during its detection.
        if (slot.job.type == FM_JOB_DETECT_HOW && slot.job.state.load() == VL_JOB_STATE_QUEUED) ++jobs;
    }
    EXPECT_EQ(jobs, 3u) << "after blocks 1 to 3; none once the HOW is known";
    EXPECT_EQ(VlAutonomousOf(data_)->timeSync[0].blockCount, 9);
}

// The other tests swap seams for replacements, so a wrong entry in the default table would pass
// them unnoticed. This compares the addresses directly.
TEST(FindHowTables, DefaultSeamsAreTheseMachines)
{
    const VlModeSeams& s = kVlModeSeamsDefault;
    EXPECT_EQ(s.findHow, &kVlFindHowMachine);
    EXPECT_EQ(s.calculateTime, &kVlCalculateTimeMachine);
    EXPECT_EQ(s.satellitesVerification, &kVlSatellitesVerificationMachine);
    EXPECT_EQ(s.refreshSatellitesMachine, &kVlRefreshSatellitesMachine);
    EXPECT_EQ(s.sendTimeSyncNcfix, &kVlSendTimeSyncNcfixMachine);
    EXPECT_EQ(s.refreshSatellites, &RefreshSatellites);
    EXPECT_EQ(s.refreshSatellitesCond, &RefreshSatellitesCond);
    EXPECT_EQ(s.stripBlockDetect, &FmStripBlockDetect);
    EXPECT_EQ(s.stripBlockCut, &FmStripBlockCut);
    EXPECT_EQ(s.clearAdditionSearchJob, &VlAdditionSearchJobClear);
}

TEST(FindHowTables, StatesInOrder)
{
    const VlStateMachine& m = kVlFindHowMachine;
    ASSERT_EQ(m.numStates, 5);
    EXPECT_STREQ(m.pStates[0].name, "FindHowPrepareSnapNew");
    // The second state carries the aiding helper as its user data, which reaches the snap request
    // as an untyped pointer and is cast back there.
    EXPECT_EQ(m.pStates[1].userData, reinterpret_cast<void*>(&FindHowSnapAidingHelper));
    EXPECT_EQ(m.pStates[2].pConditions[0].cond, &FindHowBlockDataSMCond);
    // When the block loop's condition says stop, the machine goes on to state 3; a result of -15
    // skips that state and goes straight to 4.
    EXPECT_EQ(m.pStates[2].pConditions[0].elseState, 3);
    EXPECT_EQ(m.pStates[2].pActions[0].result, -15);
    EXPECT_EQ(m.pStates[2].pActions[0].nextState, 4);
    const VlStateMachine& b = kVlFindHowBlockDataMachine;
    ASSERT_EQ(b.numStates, 8);
    EXPECT_EQ(b.pStates[3].pConditions[0].cond, &SendDetectHowJobCond);
    // Without a HOW job to post, the block machine passes over state 3 and carries on with 4.
    EXPECT_EQ(b.pStates[3].pConditions[0].elseState, 4);
    // The last state's handler hands back the result it is given, so a block's error code is not
    // lost at the end of the block machine.
    EXPECT_EQ(b.pStates[7].action.handler(nullptr, nullptr, -4), -4);
}

}  // namespace
