// The NCFIX search while tracking: the candidate list, the needs of
// satellites that set, the job's posting, and what the job's results do to
// the download list, the found masks and the downloading-satellite list.
#include "engine/modes/aiding_while_tracking/awt_ncfix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/core/engine_requests.h"
#include "engine/core/flow_manager.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/modes/tracking/tracking_mode.h"

namespace {

// The two ephemeris bits together make up FM_NCFIX_EPHEMERIS_SOURCES (0x1 | 0x10 = 0x11), so a
// satellite with either one is no candidate, while 0x8 lies outside that mask.
constexpr uint16_t kWeek = 2400;
constexpr uint16_t kEphemeris = 0x1;
constexpr uint16_t kSaEphemeris = 0x10;
constexpr uint16_t kAlmanac = 0x8;

// Works in both directions: a test fills found and rc before the job runs, and the replaced search
// records its arguments in the other fields for checking afterwards.
struct SearchScript {
    std::vector<SVDataCoarse> found;
    int32_t rc = 0;
    std::vector<uint8_t> excluded;  // what the search was given
    uint32_t sampleBytes = 0;
    uint8_t firstSample = 0;
    AgpsAiding aiding{};  // the prediction list the search was given
    int calls = 0;
};
// The seams are plain function pointers, so their lambdas can capture nothing and reach the
// fixture's script through this pointer. It is valid only between SetUp and TearDown.
SearchScript* gSearch = nullptr;

// Builds a detection with every other field zero, so a result can depend only on these four
// values.
SVDataCoarse Found(uint8_t prn, float codePhase, float doppler, float snr)
{
    SVDataCoarse m{};
    m.prn = prn;
    m.codePhase = codePhase;
    m.doppler = doppler;
    m.snr = snr;
    return m;
}

// Replaces prediction, drift limit and search with scripted seams, so candidate choice, job
// posting and result handling run as real code on known input. Tests that need an executor create
// it themselves, and TearDown destroys it.
class AwtNcfixTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        // The sub-mode state is static and outlives a test. Without these resets, found masks or a
        // job state left by one test would change the candidates of the next.
        VlAwtStateReset();
        VlNcfixJobReset(data_);
        VlAutonomousReset();
        for (auto& m : data_->subframeRequestMask) m = 0;
        data_->tlmRequestMask = 0;
        gSearch = &search_;
        // A copy of the seams already installed, so that only the entries assigned below differ
        // from what the base fixture set up.
        seams_ = *gVlModeSeams;
        seams_.calcAidingBySource = [](VlTracking*, const AgpsTime*, double, AgpsAiding* pList, int32_t,
                                       uint8_t almanac) -> int32_t {
            EXPECT_EQ(almanac, 1) << "candidates come from the almanac";
            *pList = gVlModeTestRig->satellites;
            return 0;
        };
        seams_.driftErrLimit = [](VlAgpsData*, float* pLimit, AgpsTime) -> int32_t {
            *pLimit = 0.5f;
            return 0;
        };
        seams_.jobCandidateSearch = [](VlAgpsData*, const FmSnapRequest* pRequest, const void* pSamples, uint32_t bytes,
                                       const uint8_t* pExcluded, float, void*, uint32_t, const volatile uint8_t*,
                                       RawResults* pSet) -> int32_t {
            SearchScript& s = *gSearch;
            ++s.calls;
            // The exclusion table has one byte per satellite at index PRN-1, hence 32 bytes. It is
            // copied because the script is examined after the call has returned.
            s.excluded.assign(pExcluded, pExcluded + 32);
            s.aiding = pRequest->aiding;
            s.sampleBytes = bytes;
            // One byte is enough to tell which buffer was searched: the tests give the job's copy
            // a known first sample.
            s.firstSample = static_cast<const uint8_t*>(pSamples)[0];
            *pSet = RawResults{};
            for (const SVDataCoarse& m : s.found) pSet->measurements[pSet->count++] = m;
            return s.rc;
        };
        gVlModeSeams = &seams_;
        // Gives the prediction a defined capture time, since the candidate list is built for the
        // start stamp of the request.
        data_->snapRequest.startStamp =
            VlHardwareTimeRef{.ticks = 3, .week = kWeek, .seconds = 200100, .nanoseconds = 250000000};
    }
    void TearDown() override
    {
        // The executor goes first because its queue may still refer to the job record, which is
        // zeroed two lines further down.
        if (data_->jenf != nullptr) VlJobsExecutorDestroy(&data_->jenf);
        gSearch = nullptr;
        VlNcfixJobReset(data_);
        VlAwtStateReset();
        VlAutonomousReset();
        VlModeTest::TearDown();
    }
    // Raises all three subframe needs, indexes 0 to 2. The TLM need is a separate mask and stays
    // as it was.
    void NeedsEphemeris(uint8_t prn)
    {
        for (uint32_t k = 0; k < 3; ++k) VlAgpsReqFlagForSatSet(data_, prn, k, 1);
    }
    // True while at least one subframe or TLM bit of the PRN is left, so a false answer proves
    // that all of them were cleared.
    bool Needs(uint8_t prn) const
    {
        const uint32_t bit = 1u << (prn - 1);
        bool any = (data_->tlmRequestMask.load() & bit) != 0;
        for (const auto& m : data_->subframeRequestMask) any = any || (m.load() & bit) != 0;
        return any;
    }
    // Reads the list back from the engine's live request, not from the job's copy, and keeps its
    // order so that tests can compare the order too.
    std::vector<uint8_t> Candidates() const
    {
        std::vector<uint8_t> prns;
        const AgpsAiding& a = data_->snapRequest.aiding;
        for (uint32_t i = 0; i < a.count; ++i) prns.push_back(a.entries[i].prn);
        return prns;
    }
    VlAwtState& Awt() { return *VlAwtStateOf(data_); }

    VlModeSeams seams_{};
    SearchScript search_;
};

// A candidate needs ephemeris, is not predicted from ephemeris, and was not
// found yet (or is to be searched again).
TEST_F(AwtNcfixTest, CandidatesAreTheUnpredictedSatellitesThatNeedEphemeris)
{
    // Each satellite tests one rule: 1 and 4 are predicted from ephemeris, 3 has no need, 5 is
    // already found, and 7 has both sources, where ephemeris decides. That leaves 2 and 6.
    Satellites({{1, kEphemeris},
                {2, kAlmanac},
                {3, kAlmanac},
                {4, kSaEphemeris},
                {5, kAlmanac},
                {6, kAlmanac},
                {7, kAlmanac | kEphemeris}});
    for (uint8_t prn : {1, 2, 4, 5, 6, 7}) NeedsEphemeris(prn);
    // Mask bits are PRN-1, so bits 4 and 5 are satellites 5 and 6. The recheck bit overrides the
    // found bit for 6 only.
    Awt().ncfixFoundMask = (1u << 4) | (1u << 5);  // 5 and 6 found
    Awt().ncfixRecheckMask = 1u << 5;              // 6 to be searched again
    // Index 1 is the list position of satellite 2, whereas the job record read back below is
    // indexed by the PRN itself.
    rig_.satellites.entries[1].pseudoRange = 20000000.0f;
    rig_.satellites.entries[1].doppler = -1234.5f;
    EXPECT_EQ(NCFixCreateReqSatsList(nullptr, data_, 0), 2);
    EXPECT_EQ(Candidates(), (std::vector<uint8_t>{2, 6}));
    // Every predicted satellite's prediction is kept for the job.
    EXPECT_FLOAT_EQ(VlNcfixJobOf(data_)->pseudoRange[2], 20000000.0f);
    EXPECT_FLOAT_EQ(VlNcfixJobOf(data_)->doppler[2], -1234.5f);
}

TEST_F(AwtNcfixTest, NoCandidateGivesMinus3)
{
    // Each satellite fails one condition: 1 has the need but also an ephemeris prediction, 2 has
    // only the almanac but no need.
    Satellites({{1, kEphemeris}, {2, kAlmanac}});
    NeedsEphemeris(1);  // predicted from ephemeris: never a candidate
    EXPECT_EQ(NCFixCreateReqSatsList(nullptr, data_, 0), -3);
    EXPECT_TRUE(Candidates().empty());
    // The list would still be empty here, so -22 instead of -3 shows that cancellation takes
    // precedence.
    data_->modeCancel = 1;
    EXPECT_EQ(NCFixCreateReqSatsList(nullptr, data_, 0), -22);
}

// A satellite that is no longer in the prediction (it set) loses every need.
TEST_F(AwtNcfixTest, SetSatellitesLoseTheirEphemerisAndTlmNeeds)
{
    // Satellite 20 is left out of the prediction on purpose. It gets the same needs as the other
    // two, so its absence is the only difference.
    Satellites({{2, kAlmanac}, {9, kEphemeris}});
    for (uint8_t prn : {2, 9, 20}) {
        NeedsEphemeris(prn);
        VlAgpsReqTlmFlagForSatSet(data_, prn, 1);
    }
    // The clearing is a side effect of building the list, so the return value does not matter
    // here.
    NCFixCreateReqSatsList(nullptr, data_, 0);
    EXPECT_TRUE(Needs(2));
    EXPECT_TRUE(Needs(9));
    EXPECT_FALSE(Needs(20));
}

TEST_F(AwtNcfixTest, PrepareSetsTheRawCaptureAndItsSchedule)
{
    // Bits 0 and 4 stand for the snap kinds tracking and NCFIX. The schedule below has an entry
    // for each, with the NCFIX one at index 1.
    data_->multiSnapMask = 0x11;
    data_->service.scheduleKinds[0] = 0;
    data_->service.scheduleKinds[1] = 4;
    data_->service.scheduleOrder[0] = 0;
    data_->service.scheduleOrder[1] = 4;
    data_->service.scheduleCount = 2;
    data_->service.scheduleStamps[1] =
        VlHardwareTimeRef{.ticks = 44, .week = kWeek, .seconds = 200101, .nanoseconds = 0};
    data_->service.scheduleLeadMs[1] = 300;
    ASSERT_GE(NCFixPrepareSnap(nullptr, data_, 0), 0);
    const FmSnapRequest& r = data_->snapRequest;
    // The capture itself is requested as kind 0 although its time comes from the schedule entry of
    // kind 4.
    EXPECT_EQ(r.snapKind, 0);
    EXPECT_EQ(r.snapLength, 512u);
    EXPECT_EQ(r.blockLength, 0u);
    EXPECT_EQ(r.geometry.samplesPerMs, 1024);
    EXPECT_EQ(r.sampleSize, 2);
    EXPECT_EQ(r.modeWords[0], 1000u);
    // 1024 samples a ms, 2 bits each of I and Q... 512 ms fill the copy exactly.
    EXPECT_EQ(1024u * 2u * 512u / 4u, FM_NCFIX_SAMPLE_BYTES);
    // Stamp and lead time must both come from index 1, the NCFIX entry. Taking them from different
    // entries would start the capture at the wrong time.
    EXPECT_EQ(r.startStamp.ticks, 44u);
    EXPECT_EQ(data_->snapStartDelayMs, 300u);
    // Mask and schedule are changed together, so neither still offers a kind 4 entry from which a
    // start time could be taken.
    data_->multiSnapMask = 0x1;  // kind 4 not scheduled
    data_->service.scheduleKinds[1] = FM_SNAP_KIND_SINGLE;
    data_->service.scheduleOrder[1] = FM_SNAP_KIND_SINGLE;
    data_->service.scheduleCount = 1;
    EXPECT_LT(NCFixPrepareSnap(nullptr, data_, 0), 0);
}

// The job's results: a new satellite appended, a listed one replaced in
// place, one at SNR 0 only marked found; rows hold the offsets from the
// prediction; the downloading list takes PRN and SNR + 3.
TEST_F(AwtNcfixTest, JobResultsGoToTheDownloadListAndTheFoundMasks)
{
    // Satellite 2 sits behind an unrelated entry, so a replacement at the wrong index or a second
    // entry for the same PRN would show.
    RawResults& list = VlAutonomousOf(data_)->download.list;
    list.count = 2;
    list.measurements[0] = Found(11, 1.0f, 1.0f, 20.0f);
    list.measurements[1] = Found(2, 2.0f, 2.0f, 21.0f);
    // Bits 1 and 20 are satellites 2 and 21. Only 2 is found below, so the other bit must survive.
    Awt().ncfixRecheckMask = (1u << 1) | (1u << 20);
    VlNcfixJobRecord& job = *VlNcfixJobOf(data_);
    job.request.startStamp = VlHardwareTimeRef{.ticks = 3, .week = kWeek, .seconds = 200100, .nanoseconds = 5};
    job.request.aiding.count = 3;
    job.request.aiding.entries[0].prn = 2;
    job.request.aiding.entries[1].prn = 5;
    job.request.aiding.entries[2].prn = 7;
    // 20000000 m less 66 code periods of 299792.458 m leaves 213697.77 m, and division by
    // 293.0522561 m per chip gives 729.2139. The find at 730 is therefore 0.7861 chips off.
    job.pseudoRange[2] = 20000000.0f;  // 729.2139 chips into the code
    job.doppler[2] = -1200.0f;
    job.pseudoRange[5] = 21000000.0f;  // 49.5746 chips
    job.doppler[5] = 300.0f;
    job.sampleBytes = FM_NCFIX_SAMPLE_BYTES;
    job.samples[0] = 0x5A;
    // Satellite 7 has SNR 0, the edge of the append rule: it is counted and marked found but gets
    // no place in the download list.
    search_.found = {Found(2, 730.0f, -1190.0f, 17.4f), Found(5, 50.0f, 310.0f, 12.0f), Found(7, 3.0f, 0.0f, 0.0f)};
    std::vector<uint8_t> pad(64);
    EXPECT_EQ(vlmodes::HandleNcfixProcess(data_, &job.job, pad.data(), 64), 3);
    // Only the candidates were searched, over the job's own copy.
    ASSERT_EQ(search_.excluded.size(), 32u);
    for (uint8_t prn = 1; prn <= 32; ++prn) {
        const bool candidate = prn == 2 || prn == 5 || prn == 7;
        // A byte of 0 lets the search try the satellite and 1 keeps it out, so everything but the
        // three candidates must be 1.
        EXPECT_EQ(search_.excluded[prn - 1], candidate ? 0 : 1) << static_cast<int>(prn);
    }
    EXPECT_EQ(search_.sampleBytes, FM_NCFIX_SAMPLE_BYTES);
    EXPECT_EQ(search_.firstSample, 0x5A);
    // With their predictions: the search looks where each is predicted.
    ASSERT_EQ(search_.aiding.count, 3);
    EXPECT_EQ(search_.aiding.entries[1].prn, 5);
    // Two entries were there, 2 was replaced and 5 appended, while 7 was held back by its SNR of
    // 0, which makes three.
    ASSERT_EQ(list.count, 3);
    EXPECT_EQ(list.measurements[0].prn, 11);
    EXPECT_EQ(list.measurements[1].prn, 2);
    EXPECT_FLOAT_EQ(list.measurements[1].snr, 17.4f) << "replaced in place";
    EXPECT_EQ(list.measurements[2].prn, 5);
    // Rows are indexed by PRN-1, so row 1 belongs to satellite 2. Its Doppler offset is -1190 -
    // (-1200) = 10 Hz.
    const FmNcfixFoundSat& r2 = Awt().ncfixFoundSats[1];
    EXPECT_NEAR(r2.codePhaseOffsetChips, 0.78612, 1e-4);
    EXPECT_NEAR(r2.dopplerOffsetHz, 10.0, 1e-3);
    EXPECT_EQ(r2.time.seconds, 200100u);
    EXPECT_EQ(r2.time.nanoseconds, 5u);
    EXPECT_FLOAT_EQ(r2.snr, 17.4f);
    EXPECT_NEAR(Awt().ncfixFoundSats[4].codePhaseOffsetChips, 0.42543, 1e-4);
    // Bits 1, 4 and 6 are satellites 2, 5 and 7. The last one shows that marking as found does not
    // depend on entering the list.
    EXPECT_EQ(Awt().ncfixFoundMask.load(), (1u << 1) | (1u << 4) | (1u << 6));
    EXPECT_EQ(Awt().ncfixRecheckMask.load(), 1u << 20) << "found again: no recheck";
    const FmStripState& s = data_->strips;
    ASSERT_EQ(s.downloadingCount, 3);
    EXPECT_EQ(s.downloading[0].prn, 2);
    // The bias is added before truncation: 17.4 + 3 = 20.4 gives 20. The other two come out as 12
    // + 3 = 15 and 0 + 3 = 3.
    EXPECT_EQ(s.downloading[0].snrClass, 20);  // 17.4 + 3, truncated
    EXPECT_EQ(s.downloading[1].snrClass, 15);
    EXPECT_EQ(s.downloading[2].snrClass, 3);
    // No executor took part in this call, so it is the handler itself that releases the sub-mode's
    // view of the record.
    EXPECT_EQ(Awt().ncfixJobState.load(), VL_JOB_STATE_FREE);
}

TEST_F(AwtNcfixTest, NothingFoundLeavesTheMasksAndEmptiesTheDownloadingList)
{
    // Bit 3 is satellite 4, the candidate of this search. An unsuccessful search must not withdraw
    // an earlier find.
    Awt().ncfixFoundMask = 1u << 3;
    data_->strips.downloadingCount = 2;
    // Entries of an earlier search, which must disappear even though the new search has nothing to
    // put in their place.
    data_->strips.downloading[0] = FmDownloadingSat{.prn = 4, .snrClass = 20};
    data_->strips.downloading[1] = FmDownloadingSat{.prn = 6, .snrClass = 21};
    VlNcfixJobRecord& job = *VlNcfixJobOf(data_);
    job.request.aiding.count = 1;
    job.request.aiding.entries[0].prn = 4;
    job.sampleBytes = FM_NCFIX_SAMPLE_BYTES;
    std::vector<uint8_t> pad(64);
    EXPECT_EQ(vlmodes::HandleNcfixProcess(data_, &job.job, pad.data(), 64), -3);
    EXPECT_EQ(Awt().ncfixFoundMask.load(), 1u << 3);
    EXPECT_EQ(data_->strips.downloadingCount, 0);
    EXPECT_EQ(VlAutonomousOf(data_)->download.list.count, 0);
    // A cancelled mode: the search's abort, nothing written.
    data_->modeCancel = 1;
    // The script now does offer a satellite, so the list staying empty proves that the cancelled
    // run dropped it, not that there was nothing to store.
    search_.found = {Found(4, 1.0f, 1.0f, 30.0f)};
    EXPECT_EQ(vlmodes::HandleNcfixProcess(data_, &job.job, pad.data(), 64), -22);
    EXPECT_EQ(VlAutonomousOf(data_)->download.list.count, 0);
}

// The job is posted with a copy of the samples and of the request; the mode
// does not touch the record until the job has ended.
TEST_F(AwtNcfixTest, SendPostsACopyAndTheRecordStaysTheJobsUntilItEnds)
{
    // The posted job stays queued until the test calls VlJobsExecutorRunNextJob, which gives the
    // checks in between a fixed state to look at.
    ASSERT_EQ(VlJobsExecutorCreate(&data_->jenf, 4, nullptr, nullptr), 0);
    ASSERT_EQ(VlJobsExecutorSetHandler(data_->jenf, FM_JOB_NCFIX, vlmodes::HandleNcfixProcess, data_, 64, 0, 0, 0), 0);
    ASSERT_EQ(VlJobsExecutorStart(data_->jenf, 0, 1, "JENF", 0, 0), 0);
    // The buffer is 100 bytes longer than the copy, so the amount copied has to follow from
    // FM_NCFIX_SAMPLE_BYTES and not from the buffer size.
    std::vector<uint8_t> capture(FM_NCFIX_SAMPLE_BYTES + 100);
    // The pattern starts with 1 and steps by 7 modulo 256, so a shifted copy would not match the
    // capture.
    for (size_t i = 0; i < capture.size(); ++i) capture[i] = static_cast<uint8_t>(i * 7 + 1);
    data_->sampleBuffer = capture.data();
    data_->sampleBufferSize = static_cast<uint32_t>(capture.size());
    Satellites({{2, kAlmanac}});
    NeedsEphemeris(2);
    // Has to run before the posting, since it fills the request's prediction list and the per-PRN
    // predictions that the job works with.
    ASSERT_EQ(NCFixCreateReqSatsList(nullptr, data_, 0), 1);
    ASSERT_EQ(SendNcfixJob(nullptr, data_, 1), 0);
    VlNcfixJobRecord& job = *VlNcfixJobOf(data_);
    EXPECT_EQ(job.job.type, FM_JOB_NCFIX);
    EXPECT_EQ(job.job.priority, 3);
    // The executor's state in the record and the sub-mode's own state byte are two separate words,
    // and both must show the job as pending.
    EXPECT_EQ(job.job.state.load(), VL_JOB_STATE_QUEUED);
    EXPECT_EQ(Awt().ncfixJobState.load(), VL_JOB_STATE_QUEUED);
    EXPECT_EQ(std::memcmp(job.samples, capture.data(), FM_NCFIX_SAMPLE_BYTES), 0);
    EXPECT_EQ(job.request.aiding.count, 1);
    // The capture buffer is free for the next capture; the record is not.
    capture[0] = 0;
    // The satellite still qualifies, so -3 can only come from the busy record. Filling it now
    // would overwrite the predictions the queued job is about to use.
    EXPECT_EQ(NCFixCreateReqSatsList(nullptr, data_, 0), -3);
    EXPECT_EQ(SendNcfixJob(nullptr, data_, 0), -3);
    // The refused calls must leave the posted request as it was.
    EXPECT_EQ(job.request.aiding.count, 1);
    search_.found = {Found(2, 10.0f, 0.0f, 14.0f)};
    ASSERT_EQ(VlJobsExecutorRunNextJob(data_->jenf), 1);
    EXPECT_EQ(search_.calls, 1);
    // The capture buffer now begins with 0, so reading 1 is possible only from the copy made at
    // posting.
    EXPECT_EQ(search_.firstSample, 1) << "the job searched its own copy";
    EXPECT_EQ(job.job.state.load(), VL_JOB_STATE_FREE);
    EXPECT_EQ(Awt().ncfixJobState.load(), VL_JOB_STATE_FREE);
    EXPECT_EQ(VlAutonomousOf(data_)->download.list.count, 1);
    EXPECT_EQ(Awt().ncfixFoundMask.load(), 1u << 1);
    // The record is free again at this point, so -22 is due to the cancellation and not to a job
    // still pending.
    data_->modeCancel = 1;
    EXPECT_EQ(SendNcfixJob(nullptr, data_, 0), -22);
}

// The engine's job table runs job 5 on "JENF" with this handler.
TEST_F(AwtNcfixTest, EngineJobTableRunsTheNcfixJobOnJenf)
{
    // Goes through the engine's own table instead of naming the handler, so a wrong or empty row
    // for this job type would be noticed.
    const FmJobTypeRow& row = gFmJobTypes[FM_JOB_NCFIX];
    EXPECT_EQ(row.onJenf, 1);
    VlNcfixJobRecord& job = *VlNcfixJobOf(data_);
    job.request.aiding.count = 1;
    job.request.aiding.entries[0].prn = 9;
    job.sampleBytes = FM_NCFIX_SAMPLE_BYTES;
    search_.found = {Found(9, 100.0f, 50.0f, 16.0f)};
    std::vector<uint8_t> pad(64);
    EXPECT_EQ(row.handler(data_, &job.job, pad.data(), 64), 1);
    EXPECT_EQ(Awt().ncfixFoundMask.load(), 1u << 8);
}

TEST_F(AwtNcfixTest, RefusedJobFreesTheRecord)
{
    // A capacity of one lets a single foreign job fill the queue and make the next posting fail.
    ASSERT_EQ(VlJobsExecutorCreate(&data_->jenf, 1, nullptr, nullptr), 0);
    ASSERT_EQ(VlJobsExecutorSetHandler(data_->jenf, FM_JOB_NCFIX, vlmodes::HandleNcfixProcess, data_, 64, 0, 0, 0), 0);
    ASSERT_EQ(VlJobsExecutorStart(data_->jenf, 0, 1, "JENF", 0, 0), 0);
    VlJob other{};
    other.type = 7;
    other.state = VL_JOB_STATE_QUEUED;
    ASSERT_EQ(VlJobsExecutorAdd(data_->jenf, &other), 0);  // the queue is full
    EXPECT_EQ(SendNcfixJob(nullptr, data_, 0), -34);
    // Posting takes the record before the executor can refuse it. Unless both states are released
    // on refusal, no later search could be posted.
    EXPECT_EQ(VlNcfixJobOf(data_)->job.state.load(), VL_JOB_STATE_FREE);
    EXPECT_EQ(Awt().ncfixJobState.load(), VL_JOB_STATE_FREE);
    // The other job lives on this test's stack, so it has to leave the queue before the function
    // returns.
    VlJobsExecutorRemoveJobs(data_->jenf, VL_JOB_STATE_QUEUED);
}

TEST_F(AwtNcfixTest, MachineRoutesFailuresToItsEnd)
{
    ASSERT_EQ(kVlAwtNcfixMachine.numStates, 9);
    const char* names[] = {"CreateReqSatsList",      "NCFixPrepareSnap",  "RequestNcfixSnap",
                           "DisableBiasNavSolution", "FmServiceSnapWait", "CheckSnapHoldupTime",
                           "NCFixCreateReqSatsList", "SendNcfixJob",      "TempTermination"};
    // Order matters as well as names: the request list is rebuilt after the capture wait and
    // directly before the job is sent.
    for (int i = 0; i < 9; ++i) EXPECT_STREQ(kVlAwtNcfixMachine.pStates[i].name, names[i]);
    EXPECT_EQ(kVlModeSeamsDefault.awtNcfix, &kVlAwtNcfixMachine);
    // A refused capture request ends the machine through TempTermination.
    seams_.requestSnap = [](VlAgpsData*, uint8_t, FmAidingHelper) -> int32_t { return -4107; };
    data_->multiSnapMask = 0;
    // The refusal code must come through unchanged even though the end state runs after the
    // failure.
    EXPECT_EQ(VlStateMachineRun(&kVlAwtNcfixMachine, data_, 1, nullptr, nullptr), -4107);
    EXPECT_NE(rig_.Find("TempTermination"), nullptr);
    // A failed capture must not lead to a search over old samples.
    EXPECT_EQ(search_.calls, 0);
}

}  // namespace
