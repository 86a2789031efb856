/*
 * Tests how predicted ephemeris bits are verified: the choice of coherent integration, the verdict
 * on each satellite, the channel plan, and the job that runs it all. The fixture swaps two seams
 * for lambdas that record their arguments in a Script and play back its answers, so no real
 * correlation runs. Satellite masks hold PRN n at bit n - 1. A typical test fills the masks and
 * the coherent set, calls the function, then reads back the masks, the set and the Script.
 */
#include "engine/modes/tracking/tracking_strips.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/modes/selection/mode_test_rig.h"

namespace {

// The tests write invalidateRc and correlated as the answers to play back; the other fields are
// filled by the seams as a record of what they were called with.
struct Script {
    int32_t invalidateRc = 0;
    std::vector<uint32_t> invalidated;
    std::vector<SVDataCoarse> correlated;  // what the verification correlation finds
    std::vector<uint32_t> integrations;
    // One inner list per correlation call, in channel order, with 0 standing where a channel was
    // blanked.
    std::vector<std::vector<uint32_t>> livePrns;
    uint8_t firstSample = 0;
};
// The seam lambdas capture nothing, so this pointer is how they reach the running test's script.
Script* gScript = nullptr;

class TrackingStripsTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        gScript = &script_;
        // Starts from a copy of the rig's table, so every seam not replaced below keeps the rig's
        // behaviour.
        seams_ = *vl_mode_test::Seams();
        seams_.invalidateBits = [](VlAgpsData*, uint32_t mask) -> int32_t {
            gScript->invalidated.push_back(mask);
            return gScript->invalidateRc;
        };
        // Records the integration, the channels' PRNs and the first sample byte, then hands the
        // scripted satellites back as if they had been correlated.
        seams_.verifyCorrelate = [](VlAgpsData*, FmSnapRequest* pRequest, const void* pSamples, uint32_t ms,
                                    SVDataCoarse* pResults, uint16_t* pCount, void*, uint32_t) -> int32_t {
            gScript->integrations.push_back(ms);
            std::vector<uint32_t> live;
            for (uint32_t i = 0; i < pRequest->channelCount; ++i) live.push_back(pRequest->channels[i].prn);
            gScript->livePrns.push_back(live);
            gScript->firstSample = static_cast<const uint8_t*>(pSamples)[0];
            *pCount = 0;
            for (const SVDataCoarse& r : gScript->correlated) pResults[(*pCount)++] = r;
            return 0;
        };
        gVlModeSeams = &seams_;
        VlEphBitsJobClear(data_);
    }
    void TearDown() override
    {
        // The script is a member of the fixture, so the global pointer must not outlive it.
        gScript = nullptr;
        VlModeTest::TearDown();
    }
    VlTrackLoopRegion& Loop() { return VlModeRecordOf(data_)->loop; }
    // Fields other than PRN and SNR stay zero; the verdicts tested here turn on these two.
    static SVDataCoarse Sat(uint8_t prn, float snr)
    {
        SVDataCoarse m{};
        m.prn = prn;
        m.snr = snr;
        return m;
    }

    // The globals gScript and gVlModeSeams point at these two members while a test runs.
    Script script_;
    VlModeSeams seams_{};
};

// Coherent integration needs more than 10 expected bits and, for ephemeris bits, a satellite whose
// bit is clear in both masks. PRN 3 is bit 2, so 0xFFFFFFFB leaves it verified and a suspect mask
// of 0x4 rules it out again.
TEST_F(TrackingStripsTest, CoherentChannels)
{
    struct Case {
        int32_t bits;
        uint32_t type;
        uint32_t prn;
        uint32_t suspect, unverified;
        int32_t coherent;
    };
    const Case cases[] = {
        {10, FM_DATA_BITS_TLM_HOW, 3, 0, 0, 0},               // exactly 10 bits: non-coherent
        {11, FM_DATA_BITS_TLM_HOW, 3, 0, 0xFFFFFFFF, 1},      // TLM/HOW bits are used at once
        {11, FM_DATA_BITS_EPHEMERIS, 3, 0, 0xFFFFFFFF, 0},    // tracking start: all unverified
        {11, FM_DATA_BITS_EPHEMERIS, 3, 0, 0xFFFFFFFB, 1},    // PRN 3 verified
        {11, FM_DATA_BITS_EPHEMERIS, 3, 0x4, 0xFFFFFFFB, 0},  // PRN 3 suspect
        {11, FM_DATA_BITS_EPHEMERIS, 32, 0, 0x7FFFFFFF, 1},   // PRN 32 is the top bit
        {60, FM_DATA_BITS_EPHEMERIS, 32, 0, 0x80000000, 0},
        {0, FM_DATA_BITS_NONE, 3, 0, 0, 0},
    };
    for (const Case& c : cases) {
        FmSnapChannel ch{};
        ch.expectedBitCount = c.bits;
        ch.prn = c.prn;
        // The kind of bits is read from the track record, not passed in, so it has to be set
        // before each call.
        VlModeRecordOf(data_)->track.dataBitsType = c.type;
        EXPECT_EQ(isCoherentIntegration(data_, &ch, c.suspect, c.unverified), c.coherent)
            << c.bits << " " << c.type << " " << c.prn;
    }
}

TEST_F(TrackingStripsTest, VerificationVerdicts)
{
    // Coherent set: PRN 1 at 40 dB, 2 at 38, 5 at 30, 7 at 35.
    RawResults set{};
    for (const SVDataCoarse& m : {Sat(1, 40.0f), Sat(2, 38.0f), Sat(5, 30.0f), Sat(7, 35.0f)}) {
        set.measurements[set.count++] = m;
    }
    Loop().ephBitsUnverifiedMask = 0xFFFFFFFF;
    Loop().ephBitsSuspectMask = 1u << 4;  // PRN 5 missed once before
    // Non-coherent results without the bits: PRN 1 gained exactly 7 dB,
    // PRN 2 only 6.9, PRN 5 a second miss, PRN 9 not in the coherent set.
    const SVDataCoarse results[] = {Sat(1, 33.0f), Sat(2, 31.1f), Sat(5, 29.0f), Sat(9, 25.0f)};
    // With the last argument 0, PRN 7, which has no result, simply stays unverified.
    EXPECT_EQ(VlEphBitsApplyVerification(data_, results, 4, &set, 0), 0);
    // PRN 1 verified; 2 and 9 suspect; 5 invalidated and no longer suspect.
    EXPECT_EQ(Loop().ephBitsUnverifiedMask, 0xFFFFFFFFu & ~1u);
    EXPECT_EQ(Loop().ephBitsSuspectMask, (1u << 1) | (1u << 8));
    // One call with PRN 5's bit alone: first misses must not reach the invalidation.
    EXPECT_EQ(script_.invalidated, (std::vector<uint32_t>{1u << 4}));
    EXPECT_EQ(Loop().requiredFlagsUpdate & FM_REQ_UPDATE_EPHEMERIS, FM_REQ_UPDATE_EPHEMERIS);
    // PRN 1 keeps its coherent measurement; 2 and 5 take the verification's; 9 appended.
    ASSERT_EQ(set.count, 5);
    EXPECT_FLOAT_EQ(set.measurements[0].snr, 40.0f);
    EXPECT_FLOAT_EQ(set.measurements[1].snr, 31.1f);
    EXPECT_FLOAT_EQ(set.measurements[2].snr, 29.0f);
    EXPECT_FLOAT_EQ(set.measurements[3].snr, 35.0f);
    EXPECT_EQ(set.measurements[4].prn, 9);
}

TEST_F(TrackingStripsTest, UnmatchedMeasuredSatellitesAreTrusted)
{
    RawResults set{};
    set.measurements[set.count++] = Sat(4, 40.0f);
    set.measurements[set.count++] = Sat(6, 40.0f);
    // These bits stand for PRNs 4, 6 and 11; PRN 11 is deliberately left out of the measured set.
    Loop().ephBitsUnverifiedMask = (1u << 3) | (1u << 5) | (1u << 10);
    Loop().ephBitsSuspectMask = 1u << 5;
    const SVDataCoarse results[] = {Sat(4, 39.0f)};
    // The last argument of 1 makes measured satellites without a result count as verified, which
    // also lifts PRN 6's suspicion. PRN 4 gains only 40 - 39 = 1 dB.
    EXPECT_EQ(VlEphBitsApplyVerification(data_, results, 1, &set, 1), 0);
    // PRN 4 missed (first time), PRN 6 had no result and is trusted, 11 untouched.
    EXPECT_EQ(Loop().ephBitsSuspectMask, 1u << 3);
    EXPECT_EQ(Loop().ephBitsUnverifiedMask, (1u << 3) | (1u << 10));
}

// PRN 3 is already suspect, so this miss triggers the invalidation. Its error code is returned,
// yet the suspect bit is still cleared and the result still appended to the set.
TEST_F(TrackingStripsTest, MissingBitsAidingIsReported)
{
    RawResults set{};
    Loop().ephBitsSuspectMask = 1u << 2;
    script_.invalidateRc = -9;
    const SVDataCoarse results[] = {Sat(3, 20.0f)};
    EXPECT_EQ(VlEphBitsApplyVerification(data_, results, 1, &set, 0), -9);
    EXPECT_EQ(Loop().ephBitsSuspectMask, 0u);
    EXPECT_EQ(set.count, 1);
}

// The job thread and "_FM_" change the masks at the same time: no update is lost.
TEST_F(TrackingStripsTest, ConcurrentMaskUpdatesAreNotLost)
{
    Loop().ephBitsUnverifiedMask = 0xFFFFFFFF;
    Loop().ephBitsSuspectMask = 0;
    // Each call gains 45 - 30 = 15 dB and clears one bit. The two threads cover PRNs 1 to 16 and
    // 17 to 32, so a single lost update would leave a bit set at the end.
    auto verifyRange = [this](uint8_t first) {
        for (uint8_t prn = first; prn < first + 16; ++prn) {
            RawResults set{};
            set.measurements[set.count++] = Sat(prn, 45.0f);
            const SVDataCoarse r = Sat(prn, 30.0f);
            VlEphBitsApplyVerification(data_, &r, 1, &set, 0);
        }
    };
    std::thread job(verifyRange, 1);
    verifyRange(17);
    job.join();
    EXPECT_EQ(Loop().ephBitsUnverifiedMask, 0u);
}

// Channels with 10 bits or fewer get PRN 0 but keep their place. The integration is bits x 20 + 20
// ms, capped at the snap length: 60 bits give 1220 ms, cut to 512 in a 512 ms snap. With no
// channel left it is 0.
TEST_F(TrackingStripsTest, VerificationChannels)
{
    struct Case {
        uint32_t snapMs;
        std::vector<std::pair<uint32_t, int32_t>> channels;  // PRN, expected bits
        uint32_t integration;
        std::vector<uint32_t> live;
    };
    const std::vector<Case> cases = {
        // Last qualifying channel 11 bits: 11 x 20 + 20 = 240 ms.
        {512, {{3, 10}, {5, 60}, {7, 11}, {0, 0}}, 240, {0, 5, 7, 0}},
        {512, {{3, 60}}, 512, {3}},
        {1280, {{3, 60}}, 1220, {3}},
        {512, {{3, 10}, {4, 0}}, 0, {0, 0}},
    };
    for (const Case& c : cases) {
        FmSnapRequest r{};
        r.snapLength = c.snapMs;
        for (const auto& [prn, bits] : c.channels) {
            r.channels[r.channelCount].prn = prn;
            r.channels[r.channelCount++].expectedBitCount = bits;
        }
        EXPECT_EQ(VlEphBitsPrepareChannels(&r), c.integration);
        std::vector<uint32_t> live;
        for (uint32_t i = 0; i < r.channelCount; ++i) live.push_back(r.channels[i].prn);
        EXPECT_EQ(live, c.live);
    }
}

// Runs the verification through a real executor, to show that the job works on copies of the
// request, samples and results rather than on the engine's own.
TEST_F(TrackingStripsTest, VerificationJobWorksOnItsCopies)
{
    VlJobsExecutor* jobe = nullptr;
    ASSERT_EQ(VlJobsExecutorCreate(&jobe, 4, nullptr, nullptr), 0);
    ASSERT_EQ(VlJobsExecutorSetHandler(jobe, 19, HandleVerifyEphBitsJob, data_, 64, 0, 0, 0), 0);
    ASSERT_EQ(VlJobsExecutorStart(jobe, 0, 0, "JOBE", 0, 0), 0);
    data_->jobe = jobe;
    // The fill value shows up in firstSample if the job was really handed this buffer's contents.
    std::vector<uint8_t> samples(FM_EPH_BITS_SAMPLE_COPY * 2, 0x5A);
    data_->sampleBuffer = samples.data();
    data_->sampleBufferSize = static_cast<uint32_t>(samples.size());
    FmSnapRequest& r = data_->snapRequest;
    r = FmSnapRequest{};
    r.snapLength = 512;
    r.channelCount = 2;
    r.channels[0].prn = 4;
    r.channels[0].expectedBitCount = 20;
    r.channels[1].prn = 6;
    r.channels[1].expectedBitCount = 5;
    data_->currentResults = RawResults{};
    data_->currentResults.measurements[data_->currentResults.count++] = Sat(4, 42.0f);
    Loop().ephBitsUnverifiedMask = 0xFFFFFFFF;
    script_.correlated = {Sat(4, 34.0f)};
    EXPECT_EQ(SendVerifyEphBitsJob(nullptr, data_, 0), 0);
    // Waiting for the job comes first, since the script and the masks are written by its handler.
    EXPECT_EQ(VlJobsExecutorWaitForJobs(jobe, 19, VL_JOB_TYPE_NONE), 0);
    // 20 bits: min(512, 420); PRN 6 blanked in the copy only; 8 dB gained.
    EXPECT_EQ(script_.integrations, (std::vector<uint32_t>{420}));
    EXPECT_EQ(script_.livePrns, (std::vector<std::vector<uint32_t>>{{4, 0}}));
    EXPECT_EQ(script_.firstSample, 0x5A);
    EXPECT_EQ(r.channels[1].prn, 6u);
    EXPECT_EQ(Loop().ephBitsUnverifiedMask, 0xFFFFFFFFu & ~(1u << 3));
    // A miss: the job's copy of the set takes the entry, the engine's does not.
    script_.correlated = {Sat(4, 40.0f)};
    EXPECT_EQ(SendVerifyEphBitsJob(nullptr, data_, 0), 0);
    EXPECT_EQ(VlJobsExecutorWaitForJobs(jobe, 19, VL_JOB_TYPE_NONE), 0);
    // The satellite was verified by the first run, and a later miss still makes it suspect: 42 -
    // 40 = 2 dB.
    EXPECT_EQ(Loop().ephBitsSuspectMask, 1u << 3);
    EXPECT_FLOAT_EQ(VlEphBitsJobOf(data_)->results.measurements[0].snr, 40.0f);
    EXPECT_FLOAT_EQ(data_->currentResults.measurements[0].snr, 42.0f);
    // The sample buffer is a local of this test, so the context must let go of it before it is
    // destroyed.
    data_->jobe = nullptr;
    data_->sampleBuffer = nullptr;
    EXPECT_EQ(VlJobsExecutorDestroy(&jobe), 0);
}

TEST_F(TrackingStripsTest, BusyOrCancelledVerification)
{
    VlEphBitsJob& job = *VlEphBitsJobOf(data_);
    // A job still queued keeps its copies: nothing is posted over it.
    job.header.state = VL_JOB_STATE_QUEUED;
    // The count of 3 is a marker: copying the empty current set over the job would turn it into 0.
    job.results.count = 3;
    data_->currentResults = RawResults{};
    EXPECT_EQ(SendVerifyEphBitsJob(nullptr, data_, 0), 0);
    EXPECT_EQ(job.results.count, 3);
    // Freed first, so that the -22 below can only come from the cancel and not from a busy job.
    job.header.state = VL_JOB_STATE_FREE;
    data_->modeCancel = 1;
    EXPECT_EQ(SendVerifyEphBitsJob(nullptr, data_, 0), -22);
    data_->modeCancel = 0;
    // A cancelled job or one without channels correlates nothing.
    job.request.channelCount = 1;
    // A channel with 30 bits would qualify, which leaves the cancel flag as the reason nothing is
    // correlated.
    job.request.channels[0].prn = 2;
    job.request.channels[0].expectedBitCount = 30;
    job.header.cancel = 1;
    EXPECT_EQ(HandleVerifyEphBitsJob(data_, &job.header, nullptr, 0), 0);
    job.header.cancel = 0;
    job.request.channelCount = 0;
    EXPECT_EQ(HandleVerifyEphBitsJob(data_, &job.header, nullptr, 0), 0);
    EXPECT_TRUE(script_.integrations.empty());
}

}  // namespace
