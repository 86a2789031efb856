// Download captures of the autonomous start: capture lengths and block
// counts by target subframe, the block loop's stops, the channels of the
// tracking and subframe captures (hand-worked code windows and power words),
// the collecting strip slots block by block, the block wait's status and
// cut, the history guard, and the machines run over scripted captures.
#include "engine/modes/autonomous/download_captures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/mode_exits.h"
#include "engine/core/snap_service.h"
#include "engine/core/strip_slots.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/autonomous_verify.h"
#include "engine/modes/autonomous/find_how.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/runtime/history.h"
#include "engine/runtime/log.h"

namespace {

constexpr uint16_t kWeek = 2300;
constexpr uint32_t kSecond = 302400;
// The scripted detection reports this plus 10 Hz per PRN number, so a satellite's expected offset
// is ten times its PRN: 30 Hz for PRN 3.
constexpr float kProgrammedHz = 1000.0f;
// Kept apart from the PRNs that the scripts list or find, so a slot opened under it can only come
// from the noise channel.
constexpr uint8_t kNoisePrn = 31;

// One call of the strip cut hook. The measured flag is false when the cut got no measurement, as
// happens for a satellite that is collected but was not found in that block.
struct Cut {
    uint32_t slot;
    uint32_t channel;
    uint32_t block;
    bool measured;
};

// Script and record of one capture: the tests set what detection, waits and requests return, and
// the hooks log the calls they get. Assigning a fresh CaptureRig to the fixture's member resets
// both and keeps gRig valid, since the address stays the same.
struct CaptureRig {
    std::vector<uint8_t> finds;                      // PRNs measured in every block
    std::vector<std::vector<uint8_t>> findsByBlock;  // when set: per block
    int32_t detectRc = 0;
    std::vector<Cut> cuts;
    std::vector<uint32_t> waitBlocks;
    std::vector<uint32_t> waitTimeouts;
    std::vector<int32_t> waitResults;  // per block, 0 beyond
    int32_t cutAtBlock = -1;           // the capture-cancel request set while this block is awaited
    int32_t requestRc = 0;
    uint32_t requests = 0;
    // Starts at 9 so that the expected keep value 0 can only come from a real request.
    uint8_t requestKeep = 9;
    std::vector<std::string> status;
    std::vector<std::string> steps;
    uint32_t pauses = 0;
};
// Lets the captureless hooks reach the current fixture's rig; it is null outside a test, so a hook
// must not run then.
CaptureRig* gRig = nullptr;

// Time relative to the common capture start. Negative values are allowed and serve for sightings
// made before the capture.
AgpsTime At(double seconds)
{
    AgpsTime t{.week = kWeek, .seconds = kSecond, .nanoseconds = 0};
    VlTimeAdd(&t, seconds);
    return t;
}

VlHardwareTimeRef Ref(const AgpsTime& t)
{
    return VlHardwareTimeRef{.ticks = 7, .week = t.week, .seconds = t.seconds, .nanoseconds = t.nanoseconds};
}

int32_t RecordStatus(VlAgpsData*, const char* text)
{
    gRig->status.emplace_back(text);
    return 0;
}
int32_t NoNotification(VlAgpsData*, int32_t)
{
    return 0;
}
int32_t NoWake(VlAgpsData*)
{
    return 0;
}
// Status texts are the one output the tests check; the notification and the wake calls just report
// success.
constexpr FmServiceOutput kRecordingOutput = {.sendStatus = RecordStatus,
                                              .sendNotification = NoNotification,
                                              .wakeMaintenance = NoWake,
                                              .wakeFlowManager = NoWake};

const std::vector<uint8_t>& FindsOf(uint32_t block)
{
    // A per-block script takes precedence over the common list, and blocks past its end find
    // nothing. The empty list is static because the function returns a reference.
    if (!gRig->findsByBlock.empty()) {
        static const std::vector<uint8_t> none;
        return block < gRig->findsByBlock.size() ? gRig->findsByBlock[block] : none;
    }
    return gRig->finds;
}

class DownloadCapturesTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        // Must be set before any hook is called, as the hooks read their script through it.
        gRig = &crig_;
        VlAutonomousReset();
        VlAutonomousVerifyReset(data_);
        VlFindHowReset(data_);
        gFmServiceOutput = &kRecordingOutput;
        for (FmStripJobSlot& s : data_->strips.slots) {
            s.job.state = VL_JOB_STATE_FREE;
            // Cleared along with the state, because some tests search the slots by PRN whatever
            // their state.
            s.prn = 0;
        }
        // Starts from the table already in place, so hooks that are not replaced below keep their
        // behaviour.
        seams_ = *gVlModeSeams;
        seams_.stripBlockDetect = [](VlAgpsData* p, uint32_t block, uint16_t, uint8_t, RawResults* pSet) -> int32_t {
            pSet->count = 0;
            (void)p;
            for (uint8_t prn : FindsOf(block)) {
                SVDataCoarse& m = pSet->measurements[pSet->count++];
                m = SVDataCoarse{};
                m.prn = prn;
                m.snr = 30.0f;
                // Doppler depends on the PRN and code phase on the PRN and block, so a stored
                // value shows where it came from: PRN 7 in block 3 gives 1070 Hz and 110 chips.
                m.doppler = kProgrammedHz + 10.0f * prn;
                m.codePhase = 100.0f + prn + block;
            }
            return gRig->detectRc;
        };
        seams_.stripBlockCut = [](VlAgpsData*, uint32_t slot, uint32_t channel, uint32_t block,
                                  const SVDataCoarse* m) -> int32_t {
            // Only the call is logged and no samples are written, so these tests check which cuts
            // are asked for and not their content.
            gRig->cuts.push_back({slot, channel, block, m != nullptr});
            return 0;
        };
        seams_.waitSnapBlock = [](VlAgpsData* p, uint32_t timeoutMs, uint32_t block, const void** ppData) -> int32_t {
            static const uint8_t strip[16] = {};
            gRig->waitBlocks.push_back(block);
            gRig->waitTimeouts.push_back(timeoutMs);
            *ppData = strip;
            // The cancel request arrives during the wait while the wait itself may still succeed,
            // so the code under test has to look at the flag after waiting.
            if (gRig->cutAtBlock >= 0 && block == static_cast<uint32_t>(gRig->cutAtBlock)) p->snapCancel = 1;
            return block < gRig->waitResults.size() ? gRig->waitResults[block] : 0;
        };
        seams_.requestSnap = [](VlAgpsData* p, uint8_t keep, FmAidingHelper helper) -> int32_t {
            ++gRig->requests;
            gRig->requestKeep = keep;
            // A failing request returns before the helper runs, so no channels are filled for it.
            if (gRig->requestRc < 0) return gRig->requestRc;
            return helper != nullptr ? helper(p) : -1;
        };
        seams_.downloadSubFrameProcessJobs = [](void*, void*, int32_t prev) -> int32_t {
            gRig->steps.emplace_back("DownloadSubFrameProcessJobs");
            VlLogFlushResume();
            return prev;
        };
        seams_.sendInitialPositionJob = [](void*, void*, int32_t prev) -> int32_t {
            gRig->steps.emplace_back("SendInitialPositionJob");
            return prev;
        };
        seams_.handleHardwareRecovery = [](void*, void*, int32_t prev) -> int32_t {
            gRig->steps.emplace_back("HandleHardwareRecovery");
            return prev;
        };
        seams_.autonomousPause = [](VlAgpsData*, uint32_t) -> int32_t {
            ++gRig->pauses;
            return 0;
        };
        // Installed once every hook is in place; from here the code under test calls the scripted
        // versions.
        gVlModeSeams = &seams_;
        data_->snapCancel = 0;
        data_->multiSnapMask = 0;
        data_->satResults = FmSatResultsList{};
        data_->snrScaleCount = 0;
        // Without the first-position flag neither the position job nor the measurement history
        // takes part; tests that need them set it.
        data_->stateFlags = 0;
    }
    void TearDown() override
    {
        // The output table is global, so the default goes back before other tests run.
        gFmServiceOutput = &kFmServiceOutputDefault;
        VlAutonomousReset();
        VlAutonomousVerifyReset(data_);
        VlFindHowReset(data_);
        gRig = nullptr;
        VlModeTest::TearDown();
    }
    VlAutonomousRegion& Region() { return *VlAutonomousOf(data_); }
    // A download-list entry seen at the time (s from the capture start).
    void Listed(uint8_t prn, float codePhase, float doppler, float snr, double seenS)
    {
        FmDownloadList& d = Region().download;
        // Appends without a bound check, and the sighting time is stored at PRN - 1, so the PRN
        // must be at least 1.
        SVDataCoarse& m = d.list.measurements[d.list.count++];
        m = SVDataCoarse{};
        m.prn = prn;
        m.codePhase = codePhase;
        m.doppler = doppler;
        m.snr = snr;
        d.downloadLastSeenTime[prn - 1] = At(seenS);
    }
    // A subframe capture's channels (programmed 1000 Hz) and its noise channel.
    void Channels(std::initializer_list<uint8_t> prns, uint8_t subframe, uint32_t lengthMs)
    {
        // Writes the request directly instead of running the aiding helper, so there is no padding
        // to a channel group and a satellite's channel index is its place in the argument list.
        // The noise channel comes last.
        FmSnapRequest& r = data_->snapRequest;
        r.startStamp = Ref(At(0));
        r.snapLength = lengthMs;
        r.blockLength = FM_DLC_BLOCK_STEP_MS;
        r.channelCount = 0;
        for (uint8_t prn : prns) {
            FmSnapChannel& ch = r.channels[r.channelCount++];
            ch = FmSnapChannel{};
            ch.prn = prn;
            ch.doppler = kProgrammedHz;
        }
        r.noiseReferencePrn = kNoisePrn;
        r.channels[r.channelCount++].prn = kNoisePrn;
        Region().downloadTargetSubframe = subframe;
    }
    // Detection and slot saving of one block, as the block machine runs them.
    void Block(uint32_t b)
    {
        // The guard must run first: it stores the block index that the saving step reads, and it
        // confirms that the capture is long enough to have this block.
        ASSERT_EQ(DownloadBlockCond(nullptr, data_, static_cast<int32_t>(b), 0), 1);
        data_->currentResults = RawResults{};
        // Calls the scripted detection directly rather than DownloadBlockDetect, so the download
        // list and the last strip results stay as the test set them.
        seams_.stripBlockDetect(data_, b, FM_DLC_DETECTION_MS, 0, &data_->currentResults);
        ASSERT_EQ(DownloadBlockSaveCodePhase(nullptr, data_, 0), 0);
    }
    int32_t SlotOf(uint8_t prn) const
    {
        for (int32_t i = 0; i < FM_STRIP_SLOTS; ++i) {
            // State 1 is a slot still collecting. A slot already queued as a job is passed over
            // even when it carries the same PRN.
            if (data_->strips.slots[i].prn == prn && data_->strips.slots[i].job.state.load() == 1) return i;
        }
        return -1;
    }

    VlModeSeams seams_{};
    CaptureRig crig_;
};

// ---- Capture lengths and the block loop ----

TEST_F(DownloadCapturesTest, CaptureLengthAndBlocksFollowTheTargetSubframe)
{
    struct Case {
        const char* what;
        uint8_t subframe;
        uint32_t dueMask;  // for that subframe (subframes 1..3)
        uint32_t lengthMs;
        // For example 6220 / 512 = 12.1 gives 13 blocks and 5020 / 512 = 9.8 gives 10, the last
        // one partly filled, while 3072 / 512 is exactly 6.
        uint32_t blocks;  // hand-worked: ceil(length / 512)
    } const cases[] = {
        {"subframe 1", 0, 0x10, 6220, 13},
        {"subframe 2", 1, 0x10, 5020, 10},
        {"subframe 3", 2, 0x3, 5020, 10},
        {"subframe 2, nothing due", 1, 0, 3072, 6},
        {"subframe 1, nothing due", 0, 0, 3072, 6},
        {"subframe 4", 3, 0, 3072, 6},
        {"subframe 5", 4, 0, 3072, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VlAutonomousRegion& a = Region();
        for (uint32_t& m : a.subframeDueMask) m = 0;
        // The due masks cover indices 0 to 2; for the later subframes there is nothing to set.
        if (c.subframe <= 2) a.subframeDueMask[c.subframe] = c.dueMask;
        a.downloadTargetSubframe = c.subframe;
        // Cleared for each case so that the flag checked below must have been set by this
        // preparation.
        data_->stateFlags = 0;
        ASSERT_EQ(DownloadSubFramePrepareSnap(nullptr, data_, 0), 0);
        const FmSnapRequest& r = data_->snapRequest;
        EXPECT_EQ(r.snapLength, c.lengthMs);
        EXPECT_EQ(r.blockLength, 512u);
        EXPECT_EQ(r.snapKind, 1u);
        EXPECT_EQ(r.geometry.corr.timeSampleMs, 1);
        EXPECT_EQ(r.sampleSize, 1);
        EXPECT_EQ(r.gridPeriod, 60);
        EXPECT_EQ(r.normalisation, 0);
        EXPECT_NE(data_->stateFlags.load() & 0x20000u, 0u) << "the first-position job may cut it";
        uint32_t admitted = 0;
        while (DownloadBlockCond(nullptr, data_, static_cast<int32_t>(admitted), 0) == 1) {
            // Ends the test if the guard never refuses a block, instead of looping forever.
            ASSERT_LT(admitted, 100u);
            ++admitted;
        }
        EXPECT_EQ(admitted, c.blocks);
    }
}

TEST_F(DownloadCapturesTest, PreparationClearsLastStripResultsAndTakesTheScheduleRow)
{
    // A result left by an earlier capture; if it survived, an unmeasured block could be cut at an
    // outdated position.
    VlAutonomousVerifyOf(data_)->lastStripResult[5].prn = 5;
    Region().downloadTargetSubframe = 1;  // nothing due: a short capture
    // The schedule: kind 1 in row 0 at a start 2 s ahead with a 40-ms lead.
    data_->multiSnapMask = 0x2;
    // The requested kind and the schedule row's kind must agree for the row to be found; bit 1 of
    // the mask above stands for kind 1.
    data_->snapKind = 1;
    data_->service.scheduleCount = 1;
    data_->service.scheduleKinds[0] = 1;
    data_->service.scheduleStamps[0] = Ref(At(2));
    data_->service.scheduleLeadMs[0] = 40;
    uint32_t index = 99;
    // Checked on its own first, so that a later failure points to the preparation and not to the
    // way the schedule was set up.
    ASSERT_EQ(VlAgpsGetSnapTypeIndex(data_, 1, &index), 0) << "the core's schedule lookup finds the row";
    ASSERT_EQ(DownloadSubFramePrepareSnap(nullptr, data_, 0), 0);
    EXPECT_EQ(VlAutonomousVerifyOf(data_)->lastStripResult[5].prn, 0);
    EXPECT_EQ(data_->snapRequest.startStamp.seconds, kSecond + 2);
    EXPECT_EQ(data_->snapStartDelayMs, 40u);
    EXPECT_EQ(Region().lastShortCaptureStart.seconds, kSecond + 2) << "a 3072-ms capture";

    // A long capture leaves the last short start alone; a missing row fails.
    Region().subframeDueMask[0] = 0x1;
    Region().downloadTargetSubframe = 0;
    // The row now starts at 9 s, so a last short start still at 2 s shows that the 6220-ms capture
    // did not overwrite it.
    data_->service.scheduleStamps[0] = Ref(At(9));
    ASSERT_EQ(DownloadSubFramePrepareSnap(nullptr, data_, 0), 0);
    EXPECT_EQ(Region().lastShortCaptureStart.seconds, kSecond + 2);
    data_->snapKind = 2;
    EXPECT_LT(DownloadSubFramePrepareSnap(nullptr, data_, 0), 0) << "kind 2 is not scheduled";
    // The unscheduled kind is still set, yet the result must be the cancel code -22.
    data_->modeCancel = 1;
    EXPECT_EQ(DownloadSubFramePrepareSnap(nullptr, data_, 0), -22);
}

TEST_F(DownloadCapturesTest, BlockLoopStopsOnCaptureFaultsCancelCutAndEmptyLengths)
{
    // Results that concern a single block, such as -3 and -1, let the loop go on; results that
    // mean the capture itself has ended stop it. A step or length of 0 must also stop it, since
    // such a capture has no blocks to run through.
    struct Case {
        const char* what;
        int32_t previous;
        uint32_t step;
        uint32_t length;
        uint8_t cancel;
        int32_t admits;
    } const cases[] = {
        {"running", 0, 512, 6220, 0, 1},
        {"a block without satellites", -3, 512, 6220, 0, 1},
        {"a failed history save", -1, 512, 6220, 0, 1},
        {"hardware time invalid", -4107, 512, 6220, 0, 0},
        {"overrun", -4110, 512, 6220, 0, 0},
        {"failed wait", -4104, 512, 6220, 0, 0},
        {"capture cut", -104, 512, 6220, 0, 0},
        {"cancelled result", -22, 512, 6220, 0, 0},
        {"mode cancel byte", 0, 512, 6220, 1, 0},
        {"block step 0", 0, 0, 6220, 0, 0},
        {"length 0", 0, 512, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        data_->snapRequest.blockLength = c.step;
        data_->snapRequest.snapLength = c.length;
        data_->modeCancel = c.cancel;
        // Block 4 starts at 4 x 512 = 2048 ms, well inside 6220 ms, so a refusal there comes from
        // the condition in the case and not from the length.
        EXPECT_EQ(DownloadBlockCond(nullptr, data_, 4, c.previous), c.admits);
        // The index is stored even when the block is refused.
        EXPECT_EQ(data_->blockCounter, 4) << "the repetition count is the block index";
        EXPECT_EQ(VlFindHowOf(data_)->blockIndex.load(), 4u);
    }
}

// ---- Channels ----

TEST_F(DownloadCapturesTest, TrackingCaptureCarriesTheListAndOneOrTwoNoiseChannels)
{
    // The noise channels bring the total to an even number: 3 + 1 = 4 and 4 + 2 = 6. Their PRN is
    // the lowest one that is neither listed nor aided, so with 3, 8 and 12 listed and 1 and 2
    // aided it is 4.
    struct Case {
        std::vector<uint8_t> listed;
        std::vector<uint8_t> aided;
        uint16_t channels;
        uint8_t noisePrn;
    } const cases[] = {
        {{3, 8, 12, 20}, {}, 6, 1},
        {{3, 8, 12}, {1, 2}, 4, 4},  // 3 has a channel: not the noise reference
        {{}, {}, 2, 1},
        {{5}, {1, 2, 3, 4, 5}, 2, 6},
        {{1, 2}, {}, 4, 3},  // nothing aided
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed.size());
        Region().download = FmDownloadList{};
        for (uint8_t prn : c.listed) Listed(prn, 50.0f, 2000.0f, 40.0f, 0);
        // An index left from the longer capture would be taken for this capture's block and could
        // spoil its history entry.
        data_->blockCounter = 13;  // left by a 13-block subframe capture
        ASSERT_EQ(CSTrackSatellitesPrepareSnap(nullptr, data_, 0), 0);
        EXPECT_EQ(data_->blockCounter, 0) << "its history is block 0's";
        FmSnapRequest& r = data_->snapRequest;
        r.startStamp = Ref(At(0));
        r.aiding = AgpsAiding{};
        for (uint8_t prn : c.aided) r.aiding.entries[r.aiding.count++].prn = prn;
        ASSERT_EQ(TrackSatellitesAidingHelper(data_), 0);
        EXPECT_EQ(r.channelCount, c.channels);
        EXPECT_EQ(r.noiseReferencePrn, c.noisePrn);
        EXPECT_EQ(r.geometry.corr.rangeGates, 15);
        for (uint16_t i = 0; i < c.listed.size(); ++i) {
            EXPECT_EQ(r.channels[i].prn, c.listed[i]);
            EXPECT_EQ(r.channels[i].normalisation, 0) << "hardware normalisation";
        }
        // The channels after the listed satellites must all be noise channels, with the noise
        // power word instead of the hardware's normalisation.
        for (uint16_t i = static_cast<uint16_t>(c.listed.size()); i < r.channelCount; ++i) {
            EXPECT_EQ(r.channels[i].prn, c.noisePrn);
            EXPECT_EQ(r.channels[i].normalisation, 5);
        }
    }
}

TEST_F(DownloadCapturesTest, ChannelCodePhaseIsPropagatedFromTheLastSighting)
{
    // 100 chips at 1000 Hz seen 2 s before the start: 2 s x 1000 Hz x
    // 0.190294 m / 293.0523 m = 1.298702 chips earlier, 98.701298; the window
    // is the half chip below plus 2.5 chips: 101.0.
    Listed(9, 100.0f, 1000.0f, 30.0f, -2.0);
    FmSnapRequest& r = data_->snapRequest;
    r = FmSnapRequest{};
    r.startStamp = Ref(At(0));
    r.snapLength = 5020;
    ASSERT_EQ(DownloadSubFrameAidingHelper(data_), 0);
    EXPECT_DOUBLE_EQ(r.channels[0].codePhase, 101.0);
    EXPECT_NEAR(r.channels[0].referenceCodePhase, 98.701298, 1e-4);
    EXPECT_EQ(r.channels[0].doppler, 1000.0f);
    // Zeroed before the tracking helper runs over the same list, so that any write to it would
    // show.
    r.channels[0].referenceCodePhase = 0.0f;
    r.normalisation = 1;
    ASSERT_EQ(TrackSatellitesAidingHelper(data_), 0);
    EXPECT_DOUBLE_EQ(r.channels[0].codePhase, 101.0);
    EXPECT_EQ(r.channels[0].referenceCodePhase, 0.0f) << "only the subframe capture keeps it";
}

TEST_F(DownloadCapturesTest, SubframeCapturePowerWordsAndChannelGroups)
{
    // Power words (span byte 1) hand-worked from the table's rows: 40 dB row
    // 0 -> 1, 20 dB row 1 -> 2, 10 dB row 3 -> 4.
    struct Case {
        const char* what;
        uint8_t satellites;
        uint16_t channels;  // satellites + noise, then the chip's groups of 7, 10, 13
    } const cases[] = {
        {"4 + 2 noise -> 7", 4, 7},
        {"5 + 1 noise -> 7", 5, 7},
        {"8 + 2 noise -> 10", 8, 10},
        {"9 + 1 noise -> 10", 9, 10},
        {"12 + 2 noise -> 14, beyond the groups", 12, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Region().download = FmDownloadList{};
        data_->snrScaleCount = 0;
        // PRNs start at 2, which leaves PRN 1 free as the noise reference in each case.
        for (uint8_t i = 0; i < c.satellites; ++i) Listed(static_cast<uint8_t>(2 + i), 10.0f, 500.0f, 20.0f, 0);
        // The snap service measured PRN 2 at 40 dB and PRN 3 at 10 dB.
        data_->snrScale[data_->snrScaleCount++] = FmSnrEntry{.prn = 2, .snr = 40.0f};
        // The list gives each satellite 20 dB, so the words 1 and 4 can only come from the snap
        // service's values, and the word 2 of PRN 4 shows the fall-back to the list.
        data_->snrScale[data_->snrScaleCount++] = FmSnrEntry{.prn = 3, .snr = 10.0f};
        FmSnapRequest& r = data_->snapRequest;
        r = FmSnapRequest{};
        r.startStamp = Ref(At(0));
        r.geometry.corr.timeSampleMs = 1;
        r.snapLength = 5020;
        ASSERT_EQ(DownloadSubFrameAidingHelper(data_), 0);
        EXPECT_EQ(r.channelCount, c.channels);
        EXPECT_EQ(r.noiseReferencePrn, 1);
        EXPECT_EQ(r.channels[0].normalisation, 1) << "PRN 2 from the reference list";
        EXPECT_EQ(r.channels[1].normalisation, 4) << "PRN 3 from the reference list";
        EXPECT_EQ(r.channels[2].normalisation, 2) << "PRN 4 from its list entry";
        // Padding channels are noise channels too: with 4 satellites, channels 4, 5 and 6 all
        // carry PRN 1.
        for (uint16_t i = c.satellites; i < r.channelCount; ++i) {
            EXPECT_EQ(r.channels[i].prn, 1);
            EXPECT_EQ(r.channels[i].normalisation, 5);
        }
    }
}

// ---- Collecting slots ----

TEST_F(DownloadCapturesTest, FirstBlockOpensSlotsForDueAndUnsynchronisedSatellites)
{
    VlAutonomousRegion& a = Region();
    // Masks hold PRN n at bit n - 1, so bit 2 is PRN 3, bit 6 is PRN 7 and, in the bit-sync mask,
    // bit 11 is PRN 12.
    a.subframeDueMask[1] = (1u << 2) | (1u << 6);  // PRNs 3 and 7 due for subframe 2
    a.bitSyncRequiredMask = 1u << 11;              // PRN 12 wants its bit edge
    a.bitEdgeByPrn[2] = 7.5f;
    Listed(7, 0.0f, kProgrammedHz + 40.0f, 30.0f, 0);
    // PRN 9 has a channel and is found, but is in neither mask, which separates being measured
    // from being wanted.
    Channels({3, 7, 9, 12}, 1, 5020);
    crig_.finds = {3, 9};
    Block(0);
    struct Expect {
        uint8_t prn;
        float offsetHz;
        uint8_t firstFlag;
        uint8_t early;
    } const expected[] = {
        {3, 30.0f, 1, 1},  // measured: 1030 - 1000
        {7, 40.0f, 0, 0},  // from its list entry
        {12, 0.0f, 0, 0},  // neither measured nor listed
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(static_cast<int>(e.prn));
        const int32_t i = SlotOf(e.prn);
        ASSERT_GE(i, 0);
        const FmHowStripInfo& info = VlFindHowOf(data_)->strips[i];
        EXPECT_EQ(a.stripSubframe[i], 1);
        EXPECT_EQ(a.stripCaptureMs[i], 5020u);
        EXPECT_EQ(data_->strips.slots[i].startTime.seconds, kSecond);
        // The offset is taken from the block's measurement, else from the list entry, else it is
        // 0. For PRN 7 the list's 1040 Hz minus the programmed 1000 Hz gives 40 Hz.
        EXPECT_FLOAT_EQ(info.dopplerOffsetHz, e.offsetHz);
        EXPECT_FLOAT_EQ(data_->strips.slots[i].dopplerCorrection, e.offsetHz);
        EXPECT_EQ(info.firstBlockFlag, e.firstFlag);
        // The block count rises for an unmeasured satellite as well, because its samples are cut
        // anyway; the early count needs a measurement.
        EXPECT_EQ(info.blockCount, 1);
        EXPECT_EQ(info.earlyBlocks, e.early);
    }
    // The known bit edge moves from the per-PRN table, index 2 for PRN 3, to the slot, so that it
    // stays with the collected strip.
    EXPECT_EQ(a.stripBitEdge[SlotOf(3)], 7.5f);
    EXPECT_FLOAT_EQ(VlFindHowOf(data_)->strips[SlotOf(3)].codePhase, 103.0f);
    EXPECT_EQ(SlotOf(9), -1) << "measured but not due";
    EXPECT_EQ(SlotOf(kNoisePrn), -1);
    // Channels 0, 1 and 3 are cut; channel 2 is PRN 9, which is not wanted, and channel 4 is
    // noise.
    ASSERT_EQ(crig_.cuts.size(), 3u);
    EXPECT_EQ(crig_.cuts[0].channel, 0u);
    EXPECT_TRUE(crig_.cuts[0].measured);
    EXPECT_EQ(crig_.cuts[1].channel, 1u);
    EXPECT_FALSE(crig_.cuts[1].measured) << "cut at its last strip result";
    EXPECT_EQ(crig_.cuts[2].channel, 3u);
}

TEST_F(DownloadCapturesTest, LaterBlocksFillTheSameSlotAndCountEarlyBlocks)
{
    Region().subframeDueMask[0] = (1u << 2) | (1u << 6);
    Channels({3, 7}, 0, 6220);
    // PRN 3 in every block, PRN 7 first in block 3 and again in block 7.
    crig_.findsByBlock.assign(13, {3});
    crig_.findsByBlock[3] = {3, 7};
    crig_.findsByBlock[7] = {3, 7};
    // Blocks must run in ascending order from 0, as in a real capture.
    for (uint32_t b = 0; b < 13; ++b) Block(b);
    const int32_t s3 = SlotOf(3);
    const int32_t s7 = SlotOf(7);
    ASSERT_GE(s3, 0);
    ASSERT_GE(s7, 0);
    const FmHowStripInfo& i3 = VlFindHowOf(data_)->strips[s3];
    const FmHowStripInfo& i7 = VlFindHowOf(data_)->strips[s7];
    EXPECT_EQ(i3.blockCount, 13);
    EXPECT_EQ(i3.earlyBlocks, 6) << "blocks 0 to 5";
    EXPECT_EQ(i3.firstBlockTimeMs, 0u);
    // PRN 7 is measured in two blocks only, but all 13 are cut, so its strip has no gaps.
    EXPECT_EQ(i7.blockCount, 13);
    EXPECT_EQ(i7.earlyBlocks, 1) << "block 3 only; block 7 is late";
    EXPECT_EQ(i7.firstBlockFlag, 1);
    EXPECT_EQ(i7.firstBlockTimeMs, 3u * 512u);
    // The first measurement is kept: block 3 gives 110 chips, and the 114 chips of block 7 must
    // not replace it.
    EXPECT_FLOAT_EQ(i7.codePhase, 100.0f + 7 + 3);
    EXPECT_FLOAT_EQ(i7.doppler, kProgrammedHz + 70.0f);
    uint32_t open = 0;
    for (const FmStripJobSlot& s : data_->strips.slots) open += s.job.state.load() == 1 ? 1 : 0;
    EXPECT_EQ(open, 2u) << "one slot per satellite for the whole capture";
    // Every block of each satellite is cut into its slot at its own block.
    std::vector<uint32_t> blocks7;
    for (const Cut& c : crig_.cuts) {
        if (c.slot == static_cast<uint32_t>(s7)) blocks7.push_back(c.block);
    }
    ASSERT_EQ(blocks7.size(), 13u);
    for (uint32_t b = 0; b < 13; ++b) EXPECT_EQ(blocks7[b], b);
}

TEST_F(DownloadCapturesTest, SatelliteDueLaterTakesAFreeSlotAndOtherSubframesSlotsAreNotReused)
{
    VlAutonomousRegion& a = Region();
    // A slot of PRN 3 still collecting for subframe 1 from an earlier capture.
    const int32_t old = GetJobIndex(&data_->strips, 0, 0);
    ASSERT_GE(old, 0);
    data_->strips.slots[old].prn = 3;
    // Same PRN but subframe index 0, while the capture below aims at index 2; mixing the two would
    // put blocks of different subframes into one strip.
    a.stripSubframe[old] = 0;
    Channels({3, 5}, 2, 5020);
    a.subframeDueMask[2] = 1u << 2;
    crig_.finds = {3, 5};
    Block(0);
    Block(1);
    // SlotOf could return the older slot, since both are collecting for PRN 3, so the search
    // leaves that one out.
    const int32_t s3 = [&] {
        for (int32_t i = 0; i < FM_STRIP_SLOTS; ++i) {
            if (i != old && data_->strips.slots[i].prn == 3) return i;
        }
        return -1;
    }();
    ASSERT_GE(s3, 0) << "subframe 3 has a slot of its own";
    EXPECT_EQ(VlFindHowOf(data_)->strips[s3].blockCount, 2);
    EXPECT_EQ(SlotOf(5), -1);
    // PRN 5 becomes due (a bit edge is wanted) at block 2: a new slot then.
    a.bitSyncRequiredMask = 1u << 4;
    Block(2);
    const int32_t s5 = SlotOf(5);
    ASSERT_GE(s5, 0);
    // The count starts with the block in which the satellite joined, so blocks 0 and 1 are not
    // included.
    EXPECT_EQ(VlFindHowOf(data_)->strips[s5].blockCount, 1);
    EXPECT_EQ(a.stripSubframe[s5], 2);
    EXPECT_EQ(VlFindHowOf(data_)->strips[s5].earlyBlocks, 1);
}

TEST_F(DownloadCapturesTest, AllSlotsInUseLeaveANewlyDueSatelliteUncollected)
{
    VlAutonomousRegion& a = Region();
    // PRN 9 is due from the start but has no channel yet, so block 0 opens a slot for PRN 3 alone.
    a.subframeDueMask[1] = (1u << 2) | (1u << 8);
    Channels({3}, 1, 5020);
    crig_.finds = {3, 9};
    Block(0);
    const int32_t s3 = SlotOf(3);
    ASSERT_GE(s3, 0);
    // The other 17 slots are taken by jobs.
    for (int32_t i = 0; i < FM_STRIP_SLOTS; ++i) {
        // A queued slot belongs to a job, so collection must neither take it nor write into it.
        if (i != s3) data_->strips.slots[i].job.state = VL_JOB_STATE_QUEUED;
    }
    // PRN 9 joins the capture's channels: no slot for it, PRN 3 goes on.
    FmSnapRequest& r = data_->snapRequest;
    // PRN 9 replaces the noise entry, and a new noise entry is appended behind it so that noise
    // stays last.
    r.channels[r.channelCount - 1].prn = 9;
    r.channels[r.channelCount - 1].doppler = kProgrammedHz;
    r.channels[r.channelCount++].prn = kNoisePrn;
    crig_.cuts.clear();
    Block(1);
    EXPECT_EQ(SlotOf(9), -1);
    // Checks every slot whatever its state, so a PRN written into a slot that was never claimed
    // would show too.
    for (const FmStripJobSlot& s : data_->strips.slots) EXPECT_NE(s.prn, 9);
    ASSERT_EQ(crig_.cuts.size(), 1u);
    EXPECT_EQ(crig_.cuts[0].slot, static_cast<uint32_t>(s3));
    EXPECT_EQ(VlFindHowOf(data_)->strips[s3].blockCount, 2);
    // At block 0 of the next capture every slot is taken: nothing collected.
    crig_.cuts.clear();
    // The slot of PRN 3 is now a job as well, so starting over at block 0 must not reuse it
    // although the PRN matches.
    data_->strips.slots[s3].job.state = VL_JOB_STATE_QUEUED;
    Block(0);
    EXPECT_TRUE(crig_.cuts.empty());
}

// ---- Block wait ----

TEST_F(DownloadCapturesTest, BlockWaitSendsTheSubframeAtBlockZeroAndEndsACutCapture)
{
    VlAutonomousRegion& a = Region();
    a.downloadTargetSubframe = 2;
    // Marks the capture's first block as still to come; the wait clears it.
    a.downloadFirstBlock = 1;
    data_->snapRequest.startStamp = Ref(At(0));
    data_->snapRequest.blockLength = 512;
    data_->snapStartDelayMs = 40;
    struct Step {
        uint32_t block;
        int32_t waitRc;
        uint8_t cut;
        int32_t expected;
    } const steps[] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {3, -4104, 0, -4104}, {4, 0, 1, -104}, {5, -4104, 1, -104}};
    // A cut wins over a failed wait: at block 5 both happen and the result is -104, not -4104.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.block);
        data_->blockCounter = static_cast<uint16_t>(s.block);
        crig_.waitResults.assign(s.block + 1, 0);
        crig_.waitResults[s.block] = s.waitRc;
        data_->snapCancel = s.cut;
        // Zeroed before each wait, so a non-zero time proves that this wait set it.
        a.ephemerisReferenceTime = AgpsTime{};
        EXPECT_EQ(DownloadBlockSnapWait(nullptr, data_, 0), s.expected);
        // One block, the start delay and 300 ms of margin: 852 ms.
        EXPECT_EQ(crig_.waitTimeouts.back(), 512u + 40u + 300u);
        EXPECT_EQ(crig_.waitBlocks.back(), s.block);
        EXPECT_EQ(a.downloadFirstBlock, 0);
        if (s.expected == 0) {
            // The download's reference time is the block's start.
            AgpsTime t = At(0);
            // Block 1 starts 512 ms in, so the seconds stay at 302400 and the nanoseconds become
            // 512000000.
            VlTimeAddMs(&t, static_cast<int32_t>(512 * s.block));
            EXPECT_EQ(a.ephemerisReferenceTime.seconds, t.seconds);
            EXPECT_EQ(a.ephemerisReferenceTime.nanoseconds, t.nanoseconds);
            EXPECT_NE(VlFindHowOf(data_)->blockStrip, nullptr);
        } else {
            EXPECT_EQ(a.ephemerisReferenceTime.seconds, 0u) << "no block time after a failure or cut";
        }
    }
    // Five waits, but a single status text, which carries the target subframe's index 2.
    ASSERT_EQ(crig_.status.size(), 1u);
    EXPECT_EQ(crig_.status[0], "FN, 02");
}

TEST_F(DownloadCapturesTest, HistoryGuardTakesEvenBlocksWithThreeSatellites)
{
    // The guard needs a configured history, an even block and at least 3 measurements; the refused
    // cases each break one of these.
    struct Case {
        uint16_t block;
        uint16_t measurements;
        uint8_t configured;
        int32_t admits;
    } const cases[] = {
        {2, 3, 0, 0}, {2, 3, 8, 1}, {0, 5, 8, 1}, {3, 3, 8, 0}, {2, 2, 8, 0}, {7, 9, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        data_->blockCounter = c.block;
        data_->currentResults.count = c.measurements;
        data_->active.coldMaxMeasuresHistory = c.configured;
        // The repetition count passed is always 0, so the decision has to come from the stored
        // block counter.
        EXPECT_EQ(SaveMeasueHistoryCond(nullptr, data_, 0, 0), c.admits);
    }
}

TEST_F(DownloadCapturesTest, BlockWithoutSatellitesFailsButUpdatesTheResultsList)
{
    Channels({3}, 1, 5020);
    crig_.finds = {};
    data_->blockCounter = 2;
    // The block loop goes on after -3, so an empty block costs only itself.
    EXPECT_EQ(DownloadBlockDetect(nullptr, data_, 0), -3);
    EXPECT_EQ(data_->currentResults.processed, 1);
    EXPECT_EQ(Region().download.list.time.seconds, kSecond);
    crig_.finds = {3};
    Listed(3, 0.0f, 0.0f, 0.0f, -30.0);
    // A non-zero age and a sighting 30 s old, so the checks below show that finding the satellite
    // again refreshes both.
    Region().download.downloadAgeBase[2] = 12;
    EXPECT_EQ(DownloadBlockDetect(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->currentResults.integrationMs, 512);
    EXPECT_EQ(Region().download.downloadAgeBase[2], 0);
    EXPECT_EQ(Region().download.downloadLastSeenTime[2].seconds, kSecond);
    EXPECT_EQ(VlAutonomousVerifyOf(data_)->lastStripResult[3].prn, 3) << "kept for the cut of unmeasured blocks";
}

// ---- Machines ----

TEST_F(DownloadCapturesTest, SubframeCaptureRunsEveryBlockThenPostsTheJobs)
{
    VlAutonomousRegion& a = Region();
    a.subframeDueMask[0] = 1u << 2;
    a.downloadTargetSubframe = 0;
    Listed(3, 10.0f, kProgrammedHz, 30.0f, 0);
    data_->snapRequest.startStamp = Ref(At(0));
    // With this flag the position job follows the job posting; without it the machine ends after
    // the posting.
    data_->stateFlags = FM_AUTO_FIRST_POSITION_REQUIRED;
    crig_.finds = {3};
    VlStateMachineRun(&kVlDownloadSubFrameMachine, data_, 0, nullptr, nullptr);
    EXPECT_EQ(crig_.requests, 1u);
    // The rig starts this value at 9, so 0 proves what the machine passed on.
    EXPECT_EQ(crig_.requestKeep, 0);
    ASSERT_EQ(crig_.waitBlocks.size(), 13u) << "6220 ms in 512-ms blocks";
    for (uint32_t b = 0; b < 13; ++b) EXPECT_EQ(crig_.waitBlocks[b], b);
    EXPECT_EQ(a.captureSubframe, 0);
    const std::vector<std::string> steps = {"DownloadSubFrameProcessJobs", "SendInitialPositionJob"};
    EXPECT_EQ(crig_.steps, steps);
    const int32_t s3 = SlotOf(3);
    ASSERT_GE(s3, 0);
    EXPECT_EQ(VlFindHowOf(data_)->strips[s3].blockCount, 13);
    EXPECT_EQ(crig_.status, std::vector<std::string>{"FN, 00"});
}

TEST_F(DownloadCapturesTest, CutOrFailedCapturesEndTheLoopAndPostWhatWasCollected)
{
    // The cut block is awaited but not saved, so a cut at block 4 gives 5 waits and 4 saved
    // blocks, and a failure at block 2 gives 3 and 2. A failed request skips the posting as well,
    // as nothing was collected.
    struct Case {
        const char* what;
        int32_t requestRc;
        int32_t cutAt;
        std::vector<int32_t> waitResults;
        uint8_t firstPositionRequired;
        uint32_t waits;
        std::vector<std::string> steps;
        uint32_t emptyBlock;  // no satellite found in it (99: none)
        uint16_t saved;       // blocks saved into the slot
    } const cases[] = {
        {"cut at block 4", 0, 4, {}, 1, 5, {"DownloadSubFrameProcessJobs", "SendInitialPositionJob"}, 99, 4},
        {"wait fails at block 2", 0, -1, {0, 0, -4104}, 0, 3, {"DownloadSubFrameProcessJobs"}, 99, 2},
        {"request fails", -61, -1, {}, 1, 0, {}, 99, 0},
        {"nothing found in block 2", 0, -1, {}, 0, 10, {"DownloadSubFrameProcessJobs"}, 2, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        crig_ = CaptureRig{};
        for (FmStripJobSlot& s : data_->strips.slots) s.job.state = VL_JOB_STATE_FREE;
        // The case that cuts the capture leaves this at 1, which would cut the next case too.
        data_->snapCancel = 0;
        VlAutonomousRegion& a = Region();
        a.subframeDueMask[1] = 1u << 2;
        a.downloadTargetSubframe = 1;
        a.download = FmDownloadList{};
        Listed(3, 10.0f, kProgrammedHz, 30.0f, 0);
        data_->snapRequest.startStamp = Ref(At(0));
        data_->stateFlags = c.firstPositionRequired != 0 ? FM_AUTO_FIRST_POSITION_REQUIRED : 0;
        crig_.findsByBlock.assign(10, {3});
        if (c.emptyBlock < 10) crig_.findsByBlock[c.emptyBlock].clear();
        crig_.requestRc = c.requestRc;
        crig_.cutAtBlock = c.cutAt;
        crig_.waitResults = c.waitResults;
        VlStateMachineRun(&kVlDownloadSubFrameMachine, data_, 0, nullptr, nullptr);
        EXPECT_EQ(crig_.waitBlocks.size(), c.waits);
        EXPECT_EQ(crig_.steps, c.steps);
        // A failed request opens no slot, so there is no block count to look at.
        if (c.waits > 0) {
            const int32_t s3 = SlotOf(3);
            ASSERT_GE(s3, 0);
            // A failing block is not saved; one without satellites ends only itself.
            EXPECT_EQ(VlFindHowOf(data_)->strips[s3].blockCount, c.saved);
        }
    }
}

TEST_F(DownloadCapturesTest, EvenBlocksWithThreeSatellitesGoIntoTheFirstFixHistory)
{
    VlHistory* const saved = data_->measureHistory;
    data_->measureHistory = nullptr;
    // Sixteen entries leave room for the seven that a 13-block capture can add.
    ASSERT_EQ(VlHistoryCreate(&data_->measureHistory, sizeof(RawResults), 16), 0);
    data_->active.coldMaxMeasuresHistory = 8;
    // Thirteen blocks have the even indices 0 to 12, giving seven entries 1024 ms apart.
    struct Case {
        const char* what;
        std::vector<uint8_t> finds;
        uint32_t flags;
        std::vector<uint32_t> historyMs;  // entry times after the capture start
    } const cases[] = {
        {"first position missing", {3, 7, 9}, FM_AUTO_FIRST_POSITION_REQUIRED, {0, 1024, 2048, 3072, 4096, 5120, 6144}},
        {"first position known", {3, 7, 9}, 0, {}},
        {"two satellites", {3, 7}, FM_AUTO_FIRST_POSITION_REQUIRED, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        crig_ = CaptureRig{};
        VlHistoryClear(data_->measureHistory);
        for (FmStripJobSlot& slot : data_->strips.slots) slot.job.state = VL_JOB_STATE_FREE;
        VlAutonomousRegion& a = Region();
        // Only PRN 3 is due; PRNs 7 and 9 get no slot but still count towards the three
        // measurements that the history needs.
        a.subframeDueMask[0] = 1u << 2;
        a.downloadTargetSubframe = 0;
        a.download = FmDownloadList{};
        Listed(3, 10.0f, kProgrammedHz, 30.0f, 0);
        data_->snapRequest.startStamp = Ref(At(0));
        data_->stateFlags = c.flags;
        crig_.finds = c.finds;
        VlStateMachineRun(&kVlDownloadSubFrameMachine, data_, 0, nullptr, nullptr);
        ASSERT_EQ(crig_.waitBlocks.size(), 13u);
        uint32_t count = 0;
        VlHistoryCount(data_->measureHistory, &count);
        ASSERT_EQ(count, c.historyMs.size());
        std::vector<uint32_t> ms;
        for (uint32_t age = 0; age < count; ++age) {
            void* record = nullptr;
            ASSERT_EQ(VlHistoryGet(data_->measureHistory, -static_cast<int32_t>(age), &record), 0);
            const auto* set = static_cast<const RawResults*>(record);
            double d = 0;
            const AgpsTime start = At(0);
            VlTimeDiffDouble(&set->time, &start, &d);
            // Rounded to whole milliseconds, as the difference is a floating-point number of
            // seconds.
            ms.push_back(static_cast<uint32_t>(std::lround(d * 1000.0)));
        }
        // Sorted so that the comparison does not depend on the order in which the history hands
        // out its entries.
        std::sort(ms.begin(), ms.end());
        EXPECT_EQ(ms, c.historyMs);
    }
    // The test's own history is destroyed before the saved pointer goes back, so the fixture's
    // history is left untouched.
    VlHistoryDestroy(&data_->measureHistory);
    data_->measureHistory = saved;
}

TEST_F(DownloadCapturesTest, TrackingCaptureRunsItsStatesAndRecovery)
{
    for (uint8_t prn : {4, 9, 14, 22}) Listed(prn, 50.0f, 1500.0f, 35.0f, -1.0);
    Region().download.downloadAgeBase[3] = 5;
    data_->snapStartDelayMs = 0;
    // With no schedule and no start delay, the wait time is just 512 + 300 = 812 ms.
    data_->service.scheduleCount = 0;
    crig_.finds = {4, 9};
    VlStateMachineRun(&kVlCSTrackSatellitesMachine, data_, 0, nullptr, nullptr);
    EXPECT_EQ(crig_.requests, 1u);
    EXPECT_EQ(data_->snapRequest.channelCount, 6) << "4 satellites and two noise channels";
    ASSERT_EQ(crig_.waitTimeouts.size(), 1u);
    EXPECT_EQ(crig_.waitTimeouts[0], 512u + 300u);
    // The recovery state runs after a good capture too, not only after a failed one.
    EXPECT_EQ(crig_.steps, std::vector<std::string>{"HandleHardwareRecovery"});
    // Index 3 is PRN 4, which was found and so is no longer ageing.
    EXPECT_EQ(Region().download.downloadAgeBase[3], 0);
    EXPECT_EQ(VlAutonomousVerifyOf(data_)->lastStripResult[9].prn, 9);

    // A failed request goes straight to the recovery.
    crig_ = CaptureRig{};
    crig_.requestRc = -61;
    VlStateMachineRun(&kVlCSTrackSatellitesMachine, data_, 0, nullptr, nullptr);
    EXPECT_TRUE(crig_.waitBlocks.empty());
    EXPECT_EQ(crig_.steps, std::vector<std::string>{"HandleHardwareRecovery"});
    data_->modeCancel = 1;
    // The state is called directly with the user data its table entry holds, to show that a
    // cancelled mode gives -22.
    EXPECT_EQ(TrackSatellitesRequestSnap(reinterpret_cast<void*>(&TrackSatellitesAidingHelper), data_, 0), -22);
}

// The helpers travel as untyped user data and the jumps use state numbers, so the compiler would
// not notice a swapped helper or a moved state; these checks do.
TEST(DownloadCaptureTables, MachinesAndSeams)
{
    const VlStateMachine& t = kVlCSTrackSatellitesMachine;
    ASSERT_EQ(t.numStates, 6);
    EXPECT_EQ(t.pStates[1].userData, reinterpret_cast<void*>(&TrackSatellitesAidingHelper));
    EXPECT_EQ(t.pStates[4].action.pMachine, &kVlSaveSnapResultsMachine);
    const VlStateMachine& s = kVlDownloadSubFrameMachine;
    ASSERT_EQ(s.numStates, 6);
    EXPECT_EQ(s.pStates[1].userData, reinterpret_cast<void*>(&DownloadSubFrameAidingHelper));
    EXPECT_EQ(s.pStates[2].action.pMachine, &kVlDownloadBlockMachine);
    // Once the block guard refuses, the machine leaves the loop for state 3.
    EXPECT_EQ(s.pStates[2].pConditions[0].elseState, 3);
    EXPECT_STREQ(s.pStates[5].name, "DownloadSubFrameTermination");
    const VlStateMachine& b = kVlDownloadBlockMachine;
    ASSERT_EQ(b.numStates, 6);
    EXPECT_EQ(b.pStates[3].action.handler, &DetectSatellitesForFirstFixSolution);
    EXPECT_EQ(b.pStates[3].pConditions[0].cond, &SaveMeasueHistoryCond);
    // The history state has a guard of its own, so blocks are kept only while the first position
    // is still missing.
    EXPECT_EQ(b.pStates[4].pConditions[0].cond, &NotInitialPositionCond);
    // The default seams must name these machines, since the mode starts the captures through them.
    EXPECT_EQ(kVlModeSeamsDefault.csTrackSatellites, &kVlCSTrackSatellitesMachine);
    EXPECT_EQ(kVlModeSeamsDefault.downloadSubFrame, &kVlDownloadSubFrameMachine);
}

}  // namespace
