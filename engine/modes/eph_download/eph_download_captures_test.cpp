// Captures and channels of the ephemeris-download handlers: the download
// list's channels against hand-worked code phases (the C/A period wrap
// included), range migration, power words from the snap service's SNR and
// the noise channels of both helpers; the subframe capture's request, its
// choice within 1500 ms and the block loop; the pre-sync capture; the block
// wait's recovery cut.
#include "engine/modes/eph_download/eph_download_captures.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/core/aiding_lists.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/aiding_while_tracking/download_channels.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/autonomous_verify.h"
#include "engine/modes/autonomous/download_captures.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/runtime/log.h"

namespace {

constexpr uint16_t kWeek = 2400;
constexpr uint32_t kFrameSecond = 300000;  // 10000 frames of 30 s: subframe 1 starts here

// Ticks are the same in each stamp, so the stamps of these tests differ only in their seconds and
// nanoseconds.
VlHardwareTimeRef Ref(uint32_t seconds, uint32_t ns = 0)
{
    return VlHardwareTimeRef{.ticks = 5, .week = kWeek, .seconds = seconds, .nanoseconds = ns};
}

// Runs the handlers on the rig's data record with two seams replaced by recorders. What the
// handlers ask of the snap service lands in requests and waits, and requestRc and waitRc set what
// they are told back. The helpers List, Predict and Schedule append rows, so a test that loops
// over cases has to empty the lists between them.
class EphDownloadCapturesTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        VlAutonomousReset();
        VlAwtStateReset();
        VlDownloadChannelsReset(data_);
        gSelf = this;
        // A copy of the rig's seams is changed rather than the rig's own table. gVlModeSeams then
        // points into this fixture, so the pointer is good only while the fixture lives.
        seams_ = *vl_mode_test::Seams();
        // The lambda captures nothing and reaches the fixture through gSelf, which is set above
        // before a handler can run.
        seams_.requestSnap = [](VlAgpsData*, uint8_t keep, FmAidingHelper helper) -> int32_t {
            gSelf->requests.push_back({keep, helper});
            return gSelf->requestRc;
        };
        // No block data is handed out: the caller's pointer is set to null, and only the timeout,
        // the block number and the result count.
        seams_.waitSnapBlock = [](VlAgpsData*, uint32_t timeoutMs, uint32_t block, const void** ppData) -> int32_t {
            gSelf->waits.push_back({timeoutMs, block});
            if (ppData != nullptr) *ppData = nullptr;
            return gSelf->waitRc;
        };
        gVlModeSeams = &seams_;
        // The request starts at the frame's start with a length of 6220 ms. Tests that expect an
        // untouched start stamp compare against this one.
        FmSnapRequest& r = data_->snapRequest;
        r.startStamp = Ref(kFrameSecond);
        r.geometry.corr.timeSampleMs = 2;
        r.snapLength = 6220;
    }
    void TearDown() override
    {
        // The flag is read while the state still stands; a flush left on hold by a handler would
        // otherwise stay held for the tests that follow.
        if (VlAwtStateOf(data_)->logFlushHeld != 0) VlLogFlushResume();
        VlAwtStateReset();
        VlAutonomousReset();
        gSelf = nullptr;
        VlModeTest::TearDown();
    }
    VlAutonomousRegion& A() { return *VlAutonomousOf(data_); }
    // Adds one satellite as the search would have left it, last seen secondsBeforeStart before
    // kFrameSecond. That age times the Doppler is what the helper must move the code phase by. The
    // PRN has to be 1 or more, as the time table is indexed by PRN - 1.
    void List(uint8_t prn, float codePhase, float doppler, double secondsBeforeStart, float snr = 40.0f)
    {
        AgpsTime seen{.week = kWeek, .seconds = kFrameSecond, .nanoseconds = 0};
        VlTimeAdd(&seen, -secondsBeforeStart);
        FmDownloadList& d = A().download;
        d.downloadLastSeenTime[prn - 1] = seen;
        d.list.measurements[d.list.count++] = SVDataCoarse{.kind = 0,
                                                           .prn = prn,
                                                           .status = 4,
                                                           .codePhase = codePhase,
                                                           .doppler = doppler,
                                                           .snr = snr,
                                                           .rankWord1 = 0,
                                                           .rankWord2 = 0,
                                                           .integrationMs = 0};
    }
    // Fills in nothing but the PRN, which is enough for the choice of a noise PRN that must not be
    // a predicted one.
    void Predict(std::initializer_list<uint8_t> prns)
    {
        AgpsAiding& l = data_->snapRequest.aiding;
        for (uint8_t prn : prns) l.entries[l.count++].prn = prn;
    }
    // One schedule row is spread over four parallel arrays and held together only by its index.
    // The bit of the row's kind in multiSnapMask is not set here: the test does that, as with 0x10
    // for kind 4.
    void Schedule(uint8_t kind, uint32_t second, uint32_t leadMs)
    {
        FmServiceState& s = data_->service;
        const uint32_t row = s.scheduleCount++;
        s.scheduleKinds[row] = kind;
        s.scheduleStamps[row] = Ref(second);
        s.scheduleOffsets[row] = 0.0;
        s.scheduleLeadMs[row] = leadMs;
    }
    const FmSnapChannel& Ch(uint32_t i) { return data_->snapRequest.channels[i]; }

    struct Request {
        uint8_t keep;
        FmAidingHelper helper;
    };
    struct Wait {
        uint32_t timeoutMs;
        uint32_t block;
    };
    // Static because the seam lambdas have no other way to the running test; cleared again in
    // TearDown.
    static inline EphDownloadCapturesTest* gSelf = nullptr;
    VlModeSeams seams_{};
    std::vector<Request> requests;
    std::vector<Wait> waits;
    // Result the next snap request gets; a negative one plays a request that the snap service
    // refused.
    int32_t requestRc = 0;
    int32_t waitRc = 0;
};

// ---- Channels ----

TEST_F(EphDownloadCapturesTest, ChannelCodePhaseIsMovedToTheCaptureStartAndWrapsOnTheCodePeriod)
{
    // Shift over 2 s at 1000 Hz: 2 x 1000 x 0.190293673 m / 293.0522561 m = 1.2987013 chips.
    struct Case {
        const char* what;
        float codePhase;
        float doppler;
        double ageS;
        double channelChips;    // rounded to the half chip, + 2.5
        double referenceChips;  // unrounded, at the start
    };
    // A positive Doppler lowers the code phase and a negative one raises it. Plain case: 100 -
    // 1.2987 = 98.7013, to the half chip 98.5, and + 2.5 gives 101.0. At age 0 nothing is shifted:
    // 511.3 goes to 511.5 and then 514.0.
    const Case cases[] = {
        {"plain", 100.0f, 1000.0f, 2.0, 101.0, 98.7012987},
        // 0.5 - 1.2987 = -0.7987 -> 1022.2013 -> 1022.0 + 2.5 = 1024.5 -> 1.5
        // (the +1024 form would give 0.2013 -> 2.5).
        {"below zero wraps by 1023", 0.5f, 1000.0f, 2.0, 1.5, 1022.2012987},
        // 1022 + 1.2987 = 1023.2987 -> 0.2987 -> 0.5 + 2.5 = 3.0
        {"above the period wraps", 1022.0f, -2000.0f, 1.0, 3.0, 0.2987013},
        {"seen at the start", 511.3f, 1500.0f, 0.0, 514.0, 511.3},
    };
    for (const Case& c : cases) {
        // The reset empties the download list and the next line the channels, so the one satellite
        // of each case is channel 0.
        VlAutonomousReset();
        data_->snapRequest.channelCount = 0;
        List(7, c.codePhase, c.doppler, c.ageS);
        ASSERT_EQ(EphDownloadSFAidingHelper(data_), 0) << c.what;
        EXPECT_EQ(Ch(0).prn, 7u) << c.what;
        EXPECT_FLOAT_EQ(Ch(0).doppler, c.doppler) << c.what;
        // Half chips are exact in binary, which allows 1e-9 here; the unrounded reference starts
        // from a float phase and gets 1e-4.
        EXPECT_NEAR(Ch(0).codePhase, c.channelChips, 1e-9) << c.what;
        EXPECT_NEAR(Ch(0).referenceCodePhase, c.referenceChips, 1e-4) << c.what;
    }
}

TEST_F(EphDownloadCapturesTest, RangeMigrationOnlyForCapturesOverHalfASecond)
{
    // Half a chip of code drift at 1000 Hz: 1 / (2 x 1000 x 1023 / 1.57542e9) = 770 ms.
    List(7, 100.0f, 1000.0f, 0.0);
    // Both runs use the same satellite and Doppler, so only the capture's length can change the
    // result: 6220 ms gives the computed 770 ms, 512 ms gives 32767, the largest signed 16-bit
    // value.
    data_->snapRequest.snapLength = 6220;
    ASSERT_EQ(EphDownloadSFAidingHelper(data_), 0);
    EXPECT_EQ(Ch(0).rangeMigration, 770);
    // The list keeps its satellite, but the channels must be emptied for the second run to fill
    // channel 0 again.
    data_->snapRequest.channelCount = 0;
    data_->snapRequest.snapLength = 512;
    ASSERT_EQ(EphDownloadSFAidingHelper(data_), 0);
    EXPECT_EQ(Ch(0).rangeMigration, 32767);
}

TEST_F(EphDownloadCapturesTest, PowerWordComesFromTheSnapServiceSnr)
{
    List(7, 100.0f, 1000.0f, 0.0, 40.0f);
    List(8, 200.0f, 1000.0f, 0.0, 40.0f);
    // Both satellites are listed with 40, and only PRN 8 has an entry of its own with 10. PRN 7
    // therefore shows the fallback and PRN 8 the precedence of the service's value.
    data_->snrScaleCount = 1;
    data_->snrScale[0] = FmSnrEntry{.prn = 8, .snr = 10.0f};
    // Were the two words equal, the checks below would pass whichever SNR the helper took. The 2
    // is the timeSampleMs set in SetUp.
    ASSERT_NE(FmStripPowerWord(10.0f, 2), FmStripPowerWord(40.0f, 2)) << "the case must tell the SNRs apart";
    ASSERT_EQ(EphDownloadSFAidingHelper(data_), 0);
    EXPECT_EQ(Ch(0).normalisation, FmStripPowerWord(40.0f, 2)) << "no snap service SNR: the listed one";
    EXPECT_EQ(Ch(1).normalisation, FmStripPowerWord(10.0f, 2));
}

TEST_F(EphDownloadCapturesTest, NoiseChannelsOfBothHelpers)
{
    struct Case {
        uint32_t satellites;
        uint32_t subframeChannels;  // one or two noise channels, at least 6 in all
        uint32_t preSyncChannels;   // exactly one noise channel
    };
    // The subframe counts fit satellites + 1 rounded up to an even number, with 6 as the least: 6
    // satellites give 7 and so 8 channels, 7 give 8, and a single satellite leaves 5 noise
    // channels. The pre-sync helper stays at satellites + 1 throughout.
    const Case cases[] = {{1, 6, 2}, {2, 6, 3}, {4, 6, 5}, {5, 6, 6}, {6, 8, 7}, {7, 8, 8}};
    for (const Case& c : cases) {
        for (int helper = 0; helper < 2; ++helper) {
            VlAutonomousReset();
            // Predict appends, so without this PRNs 1 and 2 would pile up in the aiding list with
            // each round.
            data_->snapRequest.aiding = AgpsAiding{};
            data_->snapRequest.channelCount = 0;
            Predict({1, 2});
            // Listed PRNs begin at 10 and 1 and 2 are predicted, which leaves 3 as the lowest free
            // PRN for the noise channels.
            for (uint32_t i = 0; i < c.satellites; ++i) List(static_cast<uint8_t>(10 + i), 50.0f, 0.0f, 0.0);
            const int32_t rc = helper == 0 ? EphDownloadSFAidingHelper(data_) : PreSyncAidingHelper(data_);
            ASSERT_EQ(rc, 0) << c.satellites;
            const FmSnapRequest& r = data_->snapRequest;
            EXPECT_EQ(r.channelCount, helper == 0 ? c.subframeChannels : c.preSyncChannels)
                << c.satellites << " satellites, helper " << helper;
            EXPECT_EQ(r.noiseReferencePrn, 3) << "first PRN neither predicted nor listed";
            for (uint32_t i = 0; i < r.channelCount; ++i) {
                // The satellites come first in list order and the noise channels fill the rest,
                // all with the same PRN.
                const bool noise = i >= c.satellites;
                EXPECT_EQ(r.channels[i].prn, noise ? 3u : 10u + i) << c.satellites << " channel " << i;
                if (noise) {
                    // Noise channels carry a fixed power word instead of one made from an SNR.
                    EXPECT_EQ(r.channels[i].normalisation, FM_NOISE_POWER_WORD);
                }
            }
        }
    }
    EXPECT_EQ(EphDownloadSFAidingHelper(nullptr), -1);
    EXPECT_EQ(PreSyncAidingHelper(nullptr), -1);
}

// ---- The subframe capture ----

TEST_F(EphDownloadCapturesTest, SubframeChoiceSetsTheCaptureAndItsLength)
{
    // A guard of 0 means that the capture is taken, 1 that it is passed over. In due, entry k
    // stands for subframe k + 1.
    struct Case {
        const char* what;
        uint8_t kind;
        uint32_t second;  // scheduled start
        uint32_t leadMs;
        uint32_t due[3];
        int32_t guard;
        uint8_t subframeIndex;
        uint32_t lengthMs;
    };
    const uint32_t s0 = kFrameSecond;
    // Kind 2 goes with subframe 1 and 6220 ms, kind 1 with subframe 2 or 3 and 5020 ms. Subframes
    // are 6 s apart, so s0 + 12 is subframe 3. A lead of 1500 ms is still admitted and 1501 is
    // not, and subframe 4 is refused even with all three masks set.
    const Case cases[] = {
        {"kind 2 at subframe 1 in 1500 ms", 2, s0, 1500, {1, 0, 0}, 0, 0, 6220},
        {"kind 2 in 1501 ms", 2, s0, 1501, {1, 0, 0}, 1, 9, 0},
        {"kind 2 but subframe 1 not due", 2, s0, 900, {0, 1, 1}, 1, 9, 0},
        {"kind 1 at subframe 2", 1, s0 + 6, 900, {0, 1, 0}, 0, 1, 5020},
        {"kind 1 at subframe 3", 1, s0 + 12, 1400, {0, 0, 1}, 0, 2, 5020},
        {"kind 1 at subframe 4", 1, s0 + 18, 900, {1, 1, 1}, 1, 9, 0},
    };
    for (const Case& c : cases) {
        VlAutonomousReset();
        data_->service.scheduleCount = 0;
        data_->multiSnapMask = 0x7;
        // Starts on a kind that no case schedules, so the later check on snapKind shows that the
        // guard itself took over the row's kind.
        data_->snapKind = 11;
        Schedule(c.kind, c.second, c.leadMs);
        // One satellite's bit is enough to make a subframe due.
        for (uint32_t k = 0; k < 3; ++k) A().subframeDueMask[k] = c.due[k] != 0 ? 1u : 0u;
        // No subframe has index 9. Finding it afterwards proves that a refusal left the index
        // alone.
        VlDownloadChannelsOf(data_)->captureSubframeIndex = 9;
        EXPECT_EQ(NotDownloadFrameCond(nullptr, data_, 0, 0), c.guard) << c.what;
        EXPECT_EQ(VlDownloadChannelsOf(data_)->captureSubframeIndex, c.subframeIndex) << c.what;
        // A refused case has chosen no subframe, so there is nothing to prepare.
        if (c.guard != 0) continue;
        EXPECT_EQ(data_->snapKind, c.kind) << c.what;
        // The preparation works from the kind and subframe index the guard has just stored, which
        // is why the guard has to run first.
        ASSERT_EQ(SubFramePrepareSnap(nullptr, data_, 0), 0) << c.what;
        const FmSnapRequest& r = data_->snapRequest;
        EXPECT_EQ(r.snapLength, c.lengthMs) << c.what;
        EXPECT_EQ(r.blockLength, 512u) << c.what;
        EXPECT_EQ(r.gridPeriod, 60) << c.what;
        EXPECT_EQ(r.geometry.corr.timeSampleMs, 2) << c.what;
        EXPECT_EQ(r.startStamp.seconds, c.second) << c.what << ": the schedule row's start";
        EXPECT_EQ(data_->snapStartDelayMs, c.leadMs) << c.what;
    }
}

// With all three subframes due, the start's place in the frame alone decides: the long capture
// takes offset 0, the short one offsets 6 and 12, and neither takes 18 or 24.
TEST_F(EphDownloadCapturesTest, LongAndShortChecksKeepToTheirSubframes)
{
    struct Case {
        uint32_t offsetS;  // from the frame's start
        int32_t longRc;
        int32_t shortRc;
    };
    const Case cases[] = {{0, 0, -3}, {6, -3, 0}, {12, -3, 0}, {18, -3, -3}, {24, -3, -3}};
    for (uint32_t k = 0; k < 3; ++k) A().subframeDueMask[k] = 1;
    for (const Case& c : cases) {
        const VlHardwareTimeRef start = Ref(kFrameSecond + c.offsetS);
        // Any negative result is folded into -3 and any other into 0, so the test fixes acceptance
        // and refusal but not the exact code.
        EXPECT_EQ(CheckIfLongSubFrameRequired(data_, 0, &start, 0.0) < 0 ? -3 : 0, c.longRc) << c.offsetS;
        EXPECT_EQ(CheckIfShortSubFrameRequired(data_, 0, &start, 0.0) < 0 ? -3 : 0, c.shortRc) << c.offsetS;
    }
}

TEST_F(EphDownloadCapturesTest, PrepareClearsTheLastDetectionsAndHonoursTheCancel)
{
    VlAwtState& a = *VlAwtStateOf(data_);
    // Entry 4 belongs to PRN 5; a detection left from the last capture must not be taken for one
    // of the new capture.
    a.lastDetection[4].prn = 5;
    data_->multiSnapMask = 0;
    VlDownloadChannelsOf(data_)->captureSubframeIndex = 0;
    ASSERT_EQ(SubFramePrepareSnap(nullptr, data_, 0), 0);
    EXPECT_EQ(a.lastDetection[4].prn, 0);
    EXPECT_EQ(data_->snapRequest.snapLength, 6220u);
    // An earlier cancel is passed on through the previous result, while modeCancel below must stop
    // the chain even when that result is 0.
    EXPECT_EQ(SubFramePrepareSnap(nullptr, data_, -22), -22);
    data_->modeCancel = 1;
    EXPECT_EQ(SubFramePrepareSnap(nullptr, data_, 0), -22);
    EXPECT_EQ(PreparePreSyncTrackSatsSnap(nullptr, data_, 0), -22);
    EXPECT_EQ(SubFrameRequestSnap(nullptr, data_, 0), -22);
    // The cancel has to be seen before the seam is called, otherwise a capture would start that
    // nobody waits for.
    EXPECT_TRUE(requests.empty());
}

TEST_F(EphDownloadCapturesTest, RequestKeepsNoTrackingAndRemembersTheSubframe)
{
    VlDownloadChannelsOf(data_)->captureSubframeIndex = 2;
    // The state's user data carries the aiding helper as a plain pointer, and the request step
    // must turn it back into the same function.
    void* helper = reinterpret_cast<void*>(&EphDownloadSFAidingHelper);
    requestRc = -4;
    EXPECT_EQ(SubFrameRequestSnap(helper, data_, 0), -4);
    EXPECT_EQ(VlAwtStateOf(data_)->lastCaptureSubframe, 0) << "a failed request took no capture";
    requestRc = 0;
    EXPECT_EQ(SubFrameRequestSnap(helper, data_, 0), 0);
    // The refused request reached the seam as well, hence two entries; the accepted one is the
    // second.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].keep, 0);
    EXPECT_EQ(requests[1].helper, &EphDownloadSFAidingHelper);
    EXPECT_EQ(VlAwtStateOf(data_)->lastCaptureSubframe, 2);
}

TEST_F(EphDownloadCapturesTest, PreSyncCaptureIsOneSecondTimedByTheSnapService)
{
    data_->service.scheduleCount = 0;
    // This row is a decoy 30 s later with its mask bit set. The start stamp must still be the one
    // from SetUp.
    Schedule(0, kFrameSecond + 30, 700);
    data_->multiSnapMask = 0x1;
    ASSERT_EQ(PreparePreSyncTrackSatsSnap(nullptr, data_, 0), 0);
    const FmSnapRequest& r = data_->snapRequest;
    EXPECT_EQ(data_->snapKind, 11u);
    EXPECT_EQ(r.snapLength, 1024u);
    // Block length 0 makes it one capture without a block loop.
    EXPECT_EQ(r.blockLength, 0u);
    EXPECT_FLOAT_EQ(r.phaseOffset, 0.68f);
    EXPECT_EQ(r.gridPeriod, 1);
    EXPECT_EQ(r.startStamp.seconds, kFrameSecond) << "no schedule row for the snap service's own capture";
}

TEST_F(EphDownloadCapturesTest, NcfixCaptureIsRawOfKindFourWithTheLengthsKept)
{
    FmSnapRequest& r = data_->snapRequest;
    // Odd values such as 77 and 99 are planted here so that the checks at the end can tell a kept
    // field from one written again.
    r.snapKind = 1;
    r.snapLength = 6220;
    r.coherentIntegration = 77;
    VlModeRecordOf(data_)->track.requestIntegrationMs = 99;
    data_->service.scheduleCount = 0;
    // Unlike the pre-sync capture, this one takes its start and its lead from the row, found by
    // kind 4 and bit 4 of the mask.
    Schedule(4, kFrameSecond + 8, 650);
    data_->multiSnapMask = 0x10;
    ASSERT_EQ(EphNCFixPrepareSnap(nullptr, data_, 0), 0);
    // The request's own snapKind is a different field from the schedule kind: it goes from 1 to 0
    // although the row is of kind 4.
    EXPECT_EQ(r.snapKind, 0);
    EXPECT_EQ(r.geometry.samplesPerMs, 1024);
    EXPECT_EQ(r.sampleSize, 2);
    EXPECT_EQ(r.gridPeriod, 10);
    EXPECT_EQ(r.blockLength, 0u);
    EXPECT_EQ(r.startStamp.seconds, kFrameSecond + 8);
    EXPECT_EQ(data_->snapStartDelayMs, 650u);
    EXPECT_EQ(r.snapLength, 6220u);
    EXPECT_EQ(r.coherentIntegration, 77);
    EXPECT_EQ(VlModeRecordOf(data_)->track.requestIntegrationMs, 99);
    EXPECT_EQ(EphNCFixPrepareSnap(nullptr, data_, -22), -22);
}

// ---- Blocks ----

TEST_F(EphDownloadCapturesTest, BlockLoopRunsCeilOfLengthOverBlock)
{
    struct Case {
        uint32_t lengthMs;
        uint32_t blockMs;
        int32_t jump;
        int32_t admits;
    };
    // The jump count is the block's index from 0, so 10 blocks admit 0 to 9. 1024 over 512 gives
    // exactly 2 with no empty third block, and a block length of 0 admits none instead of dividing
    // by it.
    const Case cases[] = {
        {5020, 512, 9, 1},  {5020, 512, 10, 0},  // 9.8 -> 10 blocks
        {6220, 512, 12, 1}, {6220, 512, 13, 0},  // 12.1 -> 13 blocks
        {1024, 512, 1, 1},  {1024, 512, 2, 0},   // exactly 2
        {512, 512, 0, 1},   {512, 512, 1, 0},   {1024, 0, 0, 0},
    };
    for (const Case& c : cases) {
        data_->snapRequest.snapLength = c.lengthMs;
        data_->snapRequest.blockLength = c.blockMs;
        EXPECT_EQ(DownloadSingleBlockCond(nullptr, data_, c.jump, 0), c.admits) << c.lengthMs << " " << c.jump;
        // Both counters follow the jump count even when the block is refused.
        EXPECT_EQ(VlAwtStateOf(data_)->blockIndex, c.jump);
        EXPECT_EQ(data_->blockCounter, c.jump);
    }
}

TEST_F(EphDownloadCapturesTest, BlockWaitCutsTheCaptureWhenRecoveryIsNeeded)
{
    VlAwtStateOf(data_)->blockIndex = 3;
    data_->snapRequest.blockLength = 512;
    data_->snapStartDelayMs = 200;
    A().downloadFirstBlock = 1;
    EXPECT_EQ(HandleBlocksSnapWait(nullptr, data_, 0), 0);
    ASSERT_EQ(waits.size(), 1u);
    // The wait covers the block, the delay until the capture starts and 300 ms of margin: 1012 ms
    // in all.
    EXPECT_EQ(waits[0].timeoutMs, 512u + 200u + 300u);
    EXPECT_EQ(waits[0].block, 3u);
    EXPECT_EQ(A().downloadFirstBlock, 0);
    data_->service.hwAbort = 1;
    EXPECT_EQ(HandleBlocksSnapWait(nullptr, data_, 0), -104);
    // With the abort flag down again, the next negative result can only be the wait's own, which
    // must come back unchanged.
    data_->service.hwAbort = 0;
    waitRc = -4104;
    EXPECT_EQ(HandleBlocksSnapWait(nullptr, data_, 0), -4104);
}

}  // namespace
