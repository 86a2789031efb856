// The old routines of the autonomous start, each on its own: what it clears,
// re-bases, copies or computes (hand-worked values), and its refusals.
#include "engine/modes/autonomous/autonomous_unreferenced.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/acquisition/bit_detect.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/runtime/history.h"

namespace {

constexpr uint16_t kWeek = 2300;
constexpr uint32_t kSecond = 400000;

// Times are given relative to the scripted hardware time, so At(-10.0) lies ten seconds before the
// rig's now.
AgpsTime At(double seconds)
{
    AgpsTime t{.week = kWeek, .seconds = kSecond, .nanoseconds = 0};
    VlTimeAdd(&t, seconds);
    return t;
}

struct Posts {
    uint32_t initialPosition = 0;
};
// The seam lambdas capture nothing, because they have to convert to plain function pointers. They
// reach the fixture's counter through this pointer.
Posts* gPosts = nullptr;

class AutonomousOldTest : public VlModeTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first, because the seam table copied below is the one in force
        // after it.
        VlModeTest::SetUp();
        VlAutonomousReset();
        VlAutonomousOldReset();
        gPosts = &posts_;
        seams_ = *gVlModeSeams;
        // Counts the posts in place of running the job, and passes the previous result through.
        seams_.sendInitialPositionJob = [](void*, void*, int32_t prev) -> int32_t {
            ++gPosts->initialPosition;
            return prev;
        };
        seams_.clearAdditionSearchJob = [](VlAgpsData*) -> int32_t { return 0; };
        gVlModeSeams = &seams_;
        // The rig's reading equals At(0.0), which makes the ages and elapsed times in the tests
        // exact.
        rig_.reading = VlHardwareTimeRef{.ticks = 4, .week = kWeek, .seconds = kSecond, .nanoseconds = 0};
    }
    void TearDown() override
    {
        // The module state is static and outlives a fixture, so it is cleared here as well as in
        // the set-up.
        VlAutonomousOldReset();
        VlAutonomousReset();
        gPosts = nullptr;
        VlModeTest::TearDown();
    }
    VlModeSeams seams_{};
    Posts posts_;
};

TEST_F(AutonomousOldTest, InitilizeClearsTheRegionsAndSetsTheStartWords)
{
    // The words get non-default values first, so that the zeros expected below prove a clearing.
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.subframeDoneMask[1] = 5;
    a.bitSyncRequiredMask = 3;
    a.download.list.count = 4;
    a.timeSyncSlotIndex = 2;
    a.timeSync[1].prn = 9;
    a.timeResultCount = 3;
    a.searchAttemptCount = 8;
    a.firstFixTimeRef.seconds = 77;
    a.weekRolloverState = 0;
    data_->strips.slots[3].prn = 12;
    data_->strips.slots[3].job.state = 2;
    data_->active.elevationLimit = 0.2;
    // Both coordinates at zero stand for no stored position, which has to raise the fresh-search
    // word.
    data_->lastValidLatitude = data_->lastValidLongitude = 0.0;
    // Two runs, one for each value of the height flag. The second starts from regions that the
    // first has already cleared.
    for (const bool heightMap : {false, true}) {
        data_->stateFlags = heightMap ? FM_STATE_HEIGHT_DATABASE : 0u;
        EXPECT_EQ(AutonomousInitilize(nullptr, data_, 0), 0);
        EXPECT_EQ(data_->altitudeAidingWord, heightMap ? FM_ALT_AIDING_TERRAIN : FM_ALT_AIDING_NONE);
    }
    EXPECT_EQ(a.subframeDoneMask[1].load(), 0u);
    EXPECT_EQ(a.bitSyncRequiredMask.load(), 0u);
    EXPECT_EQ(a.download.list.count, 0);
    EXPECT_EQ(a.timeSyncSlotIndex, 0u);
    EXPECT_EQ(a.timeSync[1].prn, 0);
    EXPECT_EQ(a.timeResultCount, 0u);
    EXPECT_EQ(a.searchAttemptCount, 0u);
    EXPECT_EQ(a.firstFixTimeRef.seconds, 0u);
    EXPECT_EQ(a.weekRolloverState, 1);
    EXPECT_EQ(data_->strips.slots[3].prn, 0);
    EXPECT_EQ(data_->strips.slots[3].job.state.load(), VL_JOB_STATE_FREE);
    EXPECT_DOUBLE_EQ(a.workingElevationMask, 0.2);
    EXPECT_EQ(VlModeRecordOf(data_)->autonomousFreshSearch, 1);  // no last position
    // The previous result stays 0, so the -22 can come only from the mode's cancel flag.
    data_->modeCancel = 1;
    EXPECT_EQ(AutonomousInitilize(nullptr, data_, 0), -22);
}

TEST_F(AutonomousOldTest, EphDownloadInisilizeRebasesTheListByTheSyncDelta)
{
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.timeSyncDeltaSeconds = 2;
    a.timeSyncDeltaNanoseconds = 500000000;  // 2.5 s
    a.download.list.time = At(-10.0);
    a.download.list.count = 2;
    a.download.list.measurements[0].prn = 4;
    a.download.list.measurements[0].snr = 30.0f;
    a.download.list.measurements[1].prn = 6;  // SNR 0: not a candidate
    // Index 3 belongs to PRN 4, the first satellite of the list.
    a.download.downloadLastSeenTime[3] = At(-20.0);
    a.downloadRestart = 1;
    a.workingSatLimit = 9;
    EXPECT_EQ(EphDownloadInisilize(nullptr, data_, 0), 0);
    // -10 s moved by 2.5 s is -7.5 s, stored as whole second -8 plus 500000000 ns.
    EXPECT_EQ(a.download.list.time.seconds, kSecond - 8);
    EXPECT_EQ(a.download.list.time.nanoseconds, 500000000u);
    // -20 s moved by 2.5 s is -17.5 s, so the whole second is -18.
    EXPECT_EQ(a.download.downloadLastSeenTime[3].seconds, kSecond - 18);
    // PRN 4 sets bit 3. PRN 6 is listed too, but without an SNR its bit 5 has to stay clear.
    for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(a.subframeCandidateMask[k].load(), 1u << 3) << k;
    EXPECT_EQ(a.downloadStartTime.seconds, kSecond);
    EXPECT_EQ(a.downloadRestart, 0);
    EXPECT_EQ(a.workingSatLimit, 0u);
    EXPECT_EQ(a.downloadActive, 1);
    // A lost time base must come back unchanged as the state's own result.
    rig_.hardwareRc = -61;
    EXPECT_EQ(EphDownloadInisilize(nullptr, data_, 0), -61);
}

TEST_F(AutonomousOldTest, UpdateColdStartListTakesResultsAtMost44SecondsOld)
{
    struct Entry {
        uint8_t prn;
        double ageS;
        bool listed;
    };
    // The ages sit on both sides of the limit: exactly 44.0 s is still listed, 44.5 s is not.
    const Entry entries[] = {{3, 10.0, true}, {8, 44.0, true}, {11, 44.5, false}, {20, 0.0, true}};
    data_->satResults = FmSatResultsList{};
    for (const Entry& e : entries) {
        // The result list is indexed by PRN - 1. Code phase and Doppler are multiples of the PRN,
        // so a mixed-up copy would show.
        data_->satResults.records[e.prn - 1] =
            FmSatResult{.prn = e.prn, .codePhase = 1.5f * e.prn, .doppler = -20.0f * e.prn, .snr = 30.0f,
                        .time = At(-e.ageS)};
    }
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.download.downloadAgeBase[2] = 5;
    EXPECT_EQ(UpdateColdStartList(nullptr, data_, 0), 0);
    std::vector<uint8_t> listed;
    for (uint32_t i = 0; i < a.download.list.count; ++i) {
        const SVDataCoarse& m = a.download.list.measurements[i];
        listed.push_back(m.prn);
        EXPECT_FLOAT_EQ(m.codePhase, 1.5f * m.prn);
        EXPECT_FLOAT_EQ(m.doppler, -20.0f * m.prn);
    }
    // The order is that of the records, by ascending PRN, with PRN 11 left out for its age.
    EXPECT_EQ(listed, (std::vector<uint8_t>{3, 8, 20}));
    // PRN 3 had an age base of 5, and listing it again must set that back to zero.
    EXPECT_EQ(a.download.downloadAgeBase[2], 0);
    // Index 7 is PRN 8, whose last-seen time is the time of its result and not the time of the
    // call.
    EXPECT_EQ(a.download.downloadLastSeenTime[7].seconds, kSecond - 44);
    rig_.hardwareRc = -4107;
    EXPECT_EQ(UpdateColdStartList(nullptr, data_, 0), -4107);
}

TEST_F(AutonomousOldTest, TheTwoGuards)
{
    EXPECT_EQ(SearchInProcessCond(nullptr, data_, 0, 0), 0);
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.howFound = 0;
    EXPECT_EQ(CopyStripFromBlockCond(nullptr, data_, 0, 0), 1);
    a.howFound = 1;
    EXPECT_EQ(CopyStripFromBlockCond(nullptr, data_, 0, 0), 0);
    a.howFound = 0;
    // A cancelled previous state closes the guard even though no HOW is found.
    EXPECT_EQ(CopyStripFromBlockCond(nullptr, data_, 0, -22), 0);
}

TEST_F(AutonomousOldTest, RemoveDeltaForFirstBitStartsTheBitsAtTheEdge)
{
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.timeSyncSlotIndex = 1;
    a.timeSync[1].prn = 14;
    // 7.6 rather than a whole number shows that the offset is rounded and not cut off: the
    // expected start is sample 8.
    a.timeSync[1].firstBitDeltaMs = 7.6f;
    FmBitJobContext& job = data_->strips.bitJob;
    job = FmBitJobContext{};
    EXPECT_EQ(RemoveDeltaForFirstBit(nullptr, data_, 0), 0);  // no strip slot: nothing set
    EXPECT_EQ(job.pSamples, nullptr);
    FmStripJobSlot& slot = data_->strips.slots[5];
    slot.prn = 14;
    // The sync entry sits at index 1 and the strip at slot 5, so the two are matched by PRN and
    // not by position.
    slot.job.state = FM_STRIP_SLOT_CLAIMED;
    EXPECT_EQ(RemoveDeltaForFirstBit(nullptr, data_, 0), 0);
    EXPECT_EQ(job.pSamples, reinterpret_cast<const ComplexS8*>(&slot.blocks[0][0]) + 8);
    EXPECT_EQ(job.count, 1600);
    EXPECT_EQ(job.samplesPerBit, 20);
}

TEST_F(AutonomousOldTest, DetectingTheBitsWantsTheTimeCalculationsShareOfThePad)
{
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.timeSync[0].prn = 14;
    FmStripJobSlot& slot = data_->strips.slots[0];
    slot.prn = 14;
    slot.job.state = FM_STRIP_SLOT_CLAIMED;
    // With a HOW found, the length comes from the blocks: 2 * 1024 = 2048 samples with an edge of
    // 0.
    a.howFound = 1;
    a.howBlocksNeeded = 2;
    uint8_t* const savedPad = data_->workPad;
    const uint32_t savedSize = data_->workPadSize;
    // A pad of exactly the reserved size leaves nothing for the detector and must be refused.
    std::vector<uint8_t> small(FM_OLD_TIME_PAD_RESERVED);
    data_->workPad = small.data();
    data_->workPadSize = FM_OLD_TIME_PAD_RESERVED;
    EXPECT_EQ(DetectingTheBits(nullptr, data_, 0), -5);
    // With room behind the share the detector runs on the strip (all zero
    // samples: its own answer, never the pad check's).
    std::vector<uint8_t> big(FM_OLD_TIME_PAD_RESERVED + static_cast<uint32_t>(BitDetectMngMemSize()));
    data_->workPad = big.data();
    data_->workPadSize = static_cast<uint32_t>(big.size());
    EXPECT_NE(DetectingTheBits(nullptr, data_, 0), -5);
    // The record gets its own pad back before the local vectors are destroyed.
    data_->workPad = savedPad;
    data_->workPadSize = savedSize;
}

TEST_F(AutonomousOldTest, PrepareAndSendListsTimedStripsAndPostsFromThree)
{
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.firstHowBitIndex = 10;
    const uint8_t prns[] = {3, 9, 17};
    for (int i = 0; i < 3; ++i) {
        FmStripJobSlot& slot = data_->strips.slots[i];
        slot.prn = prns[i];
        slot.job.state = FM_STRIP_SLOT_CLAIMED;
        slot.dopplerCorrection = 100.0f * i;
        slot.codePhaseReference = 200u + i;
    }
    // Only the first two satellites get a time sync. PRN 17 has a claimed strip but no HOW, so it
    // must be passed over.
    for (int i = 0; i < 2; ++i) {
        a.timeSync[i].prn = prns[i];
        a.timeSync[i].howBitIndex = static_cast<int16_t>(12 + i);
        a.timeSync[i].firstBitDeltaMs = 3.5f;
    }
    const AgpsTime t = At(0.0);
    const AgpsTime extra{.week = 0, .seconds = 1, .nanoseconds = 250000000};
    EXPECT_EQ(InitialPositionPrepareAndSend(data_, &t, &extra), 2);
    EXPECT_EQ(posts_.initialPosition, 0u);  // two listed: no job
    const InitialPosListEntry& e = a.initialPosList.entries[1];
    EXPECT_EQ(e.prn, 9);
    // HOW bit 13 less the first HOW bit 10, plus the offset of 4, makes 7.
    EXPECT_EQ(e.periods, 13 - 10 + 4);
    // The extra 1.25 s is added to the given time: one whole second here and 250000000 ns on the
    // next line.
    EXPECT_EQ(e.frames[0].seconds, kSecond + 1);
    EXPECT_EQ(e.frames[0].nanoseconds, 250000000u);
    EXPECT_FLOAT_EQ(e.frames[2].timeSync, 3.5f);
    EXPECT_FLOAT_EQ(e.frames[2].doppler, 100.0f);
    EXPECT_FLOAT_EQ(e.frames[2].codePhase, 201.0f);
    a.timeSync[2].prn = 17;
    a.timeSync[2].howBitIndex = 11;
    // The routine appends, so the list is emptied before the second call. Otherwise the two old
    // entries would count towards the three.
    a.initialPosList = InitialPosList{};
    EXPECT_EQ(InitialPositionPrepareAndSend(data_, &t, &extra), 3);
    EXPECT_EQ(posts_.initialPosition, 1u);
}

TEST_F(AutonomousOldTest, AdjustFirstFixClockBiasCarriesTheDriftToNow)
{
    struct Case {
        double driftPpm;
        double sinceS;  // from the given time to the hardware's now
        double expectM;
    };
    // 1 ppm over 10 s: 10 us of light, 2997.92458 m.
    const Case cases[] = {{1.0, 10.0, 2997.92458}, {-0.5, 4.0, -599.584916}, {2.0, 0.0, 0.0}};
    for (const Case& c : cases) {
        // The time is set back from the rig's now, which makes the elapsed time equal to sinceS.
        const AgpsTime t = At(-c.sinceS);
        double bias = 100.0;
        VlHardwareTimeRef out{};
        EXPECT_EQ(AdjustFirstFixClockBias(data_, &t, c.driftPpm, &bias, &out), 0);
        // The bias starts at 100 m, so the check also shows that the drift is added and does not
        // replace it.
        EXPECT_NEAR(bias, 100.0 + c.expectM, 1e-6);
        EXPECT_EQ(out.ticks, 4u);
    }
    const AgpsTime t = At(0.0);
    double bias = 1.0;
    VlHardwareTimeRef out{};
    rig_.hardwareRc = -61;
    EXPECT_EQ(AdjustFirstFixClockBias(data_, &t, 1.0, &bias, &out), -61);
    rig_.hardwareRc = -4107;
    // Any other reading error is returned unchanged too. The two checks below show that a failed
    // call leaves the bias and the output reading alone.
    EXPECT_EQ(AdjustFirstFixClockBias(data_, &t, 1.0, &bias, &out), -4107);
    EXPECT_DOUBLE_EQ(bias, 1.0);
    EXPECT_EQ(out.ticks, 0u);
}

}  // namespace
