// Aiding verification: the guard's arming and admission, the capture
// request and its aiding helper, the machine posting the whole capture to
// job 14 (and re-arming when it cannot), and the job's two searches with
// their exclusions and verdicts, over recorded searches.
#include "engine/modes/hot_start/aiding_verification.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/modes/selection/mode_test_rig.h"
#include "engine/runtime/event.h"

namespace {

// What the recorded searches saw and answer.
struct SearchCall {
    // A copy taken during the call, so what the job later does to its own request cannot change
    // what a test checks here.
    FmSnapRequest request;
    uint32_t sampleBytes;
    // Worked out by the real VlRawSearchableMs from the request and byte count of the call, so a
    // wrong byte count passed by the job shows up here as a wrong length.
    uint32_t searchableMs;
    std::vector<uint8_t> samples;
    std::vector<uint8_t> excluded;  // unaided: by PRN - 1
    uint16_t tableOpen;             // unaided: PRNs not excluded
    float driftLimit;
};
// One rig holds both the answers a test prepares and the calls it inspects afterwards. Assigning a
// fresh VerifyRig clears the two together, including the allocation counter.
struct VerifyRig {
    int32_t almanacRc = 0;
    uint8_t health[AGPS_AIDING_ENTRIES] = {};
    // Counted from 1 over the life of the rig. In a posted job 1 hits the aided search's scratch
    // block and 2 the unaided one's.
    int32_t failAllocation = 0;  // the Nth allocation fails (0 none)
    int32_t allocations = 0;
    std::vector<SearchCall> aided;
    std::vector<SearchCall> unaided;
    int32_t aidedRc = 0;
    std::vector<std::pair<uint8_t, float>> aidedFinds;  // PRN, SNR
    int32_t unaidedRc = 0;
    std::vector<std::pair<uint8_t, float>> unaidedFinds;
    float driftLimit = 2.5f;
    std::vector<AgpsTime> driftTimes;
    // Capture states.
    int32_t waitRc = 0;
    // When negative, the request returns before it calls the aiding helper, so helperResults stays
    // empty.
    int32_t requestRc = 0;
    std::vector<int32_t> helperResults;
    std::vector<int32_t> sourceFlags;
    std::vector<uint8_t> almanacOptions;
};
// The seams are captureless lambdas, since they must convert to plain function pointers, so they
// reach the running test's rig through this pointer. It is valid from SetUp to TearDown.
VerifyRig* gRig = nullptr;

// Writes the finds in the order given, so the first pair becomes measurement 0; tests list the
// strongest first. The whole set is zeroed beforehand, which makes an empty list a valid answer
// with count 0 and valid 0. The list must fit the measurements array.
void Fill(RawResults* pSet, const std::vector<std::pair<uint8_t, float>>& finds)
{
    std::memset(pSet, 0, sizeof *pSet);
    for (const auto& [prn, snr] : finds) {
        SVDataCoarse& m = pSet->measurements[pSet->count++];
        m.prn = prn;
        m.snr = snr;
    }
    pSet->valid = pSet->count != 0 ? 1 : 0;
}

// Reads all the bytes the caller claims, so the pointer must cover them. The samples are copied
// because the slot may be filled again before the test looks at the record.
SearchCall Record(const FmSnapRequest* pRequest, const void* pSamples, uint32_t bytes)
{
    SearchCall c{};
    c.request = *pRequest;
    c.sampleBytes = bytes;
    c.searchableMs = VlRawSearchableMs(*pRequest, bytes);
    const auto* b = static_cast<const uint8_t*>(pSamples);
    c.samples.assign(b, b + bytes);
    return c;
}

// The table is built once per process from the common test table, with the entries below replaced.
// That works across tests because the lambdas look up gRig at each call and keep nothing of their
// own.
const VlModeSeams* Seams()
{
    static const VlModeSeams seams = [] {
        VlModeSeams s = *vl_mode_test::Seams();
        // The health bytes are written even when the result is a failure. A job that ignored the
        // result would then exclude satellites it should not, which the test without an almanac
        // checks.
        s.almanacHealth = [](VlAgpsData*, uint8_t* pHealth) -> int32_t {
            std::memcpy(pHealth, gRig->health, sizeof gRig->health);
            return gRig->almanacRc;
        };
        s.jobScratchAllocate = [](void** pp, uint32_t bytes, const char* owner) -> int32_t {
            // The counter is raised before the comparison, so it is at least 1 here and a
            // failAllocation of 0 never matches. Other calls get a real block, which the job has
            // to free.
            if (++gRig->allocations == gRig->failAllocation) return -5;
            return VlJobScratchAllocate(pp, bytes, owner);
        };
        s.jobAidedSearch = [](VlAgpsData*, const FmSnapRequest* pRequest, const void* pSamples, uint32_t bytes, void*,
                              uint32_t, const volatile uint8_t*, RawResults* pSet, uint32_t) -> int32_t {
            gRig->aided.push_back(Record(pRequest, pSamples, bytes));
            // The finds are delivered whatever aidedRc says and whatever PRNs the request asked
            // for; matching the two is up to the test.
            Fill(pSet, gRig->aidedFinds);
            return gRig->aidedRc;
        };
        s.jobUnaidedSearch = [](VlAgpsData*, const FmSnapRequest* pRequest, const void* pSamples, uint32_t bytes,
                                const uint8_t* pExcluded, float limit, void*, uint32_t, const volatile uint8_t*,
                                RawResults* pSet) -> int32_t {
            SearchCall c = Record(pRequest, pSamples, bytes);
            c.excluded.assign(pExcluded, pExcluded + 32);
            c.driftLimit = limit;
            // Counted from the bytes handed to the search and not taken from the job's table, so
            // it checks what the search would really act on. Any nonzero byte counts as excluded.
            uint16_t open = 0;
            for (uint8_t e : c.excluded) open = static_cast<uint16_t>(open + (e == 0 ? 1 : 0));
            c.tableOpen = open;
            gRig->unaided.push_back(c);
            // Filled even for a negative unaidedRc, so a row with a failing search still carries
            // strong satellites and shows that the job does not count them.
            Fill(pSet, gRig->unaidedFinds);
            return gRig->unaidedRc;
        };
        s.driftErrLimit = [](VlAgpsData*, float* pLimit, AgpsTime time) -> int32_t {
            // Keeps the time asked for, which lets a test tell the capture's start stamp from any
            // other time.
            gRig->driftTimes.push_back(time);
            *pLimit = gRig->driftLimit;
            return 0;
        };
        s.requestNoneTrackingSnap = [](void* pUserData, void* pContext, int32_t) -> int32_t {
            gVlModeTestRig->Record("RequestNoneTrackingSnap");
            if (gRig->requestRc < 0) return gRig->requestRc;
            // The state's user data is the aiding helper itself, passed as a void pointer. It is
            // called on the spot with the engine record, and its result becomes the state's
            // result, so a failing helper fails the request.
            const auto helper = reinterpret_cast<FmAidingHelper>(pUserData);
            gRig->helperResults.push_back(helper(static_cast<VlAgpsData*>(pContext)));
            return gRig->helperResults.back();
        };
        s.serviceSnapWait = [](void*, void*, int32_t) -> int32_t {
            // Returns at once, since the capture already lies in sampleBuffer; a negative waitRc
            // plays a capture that never completed.
            gVlModeTestRig->Record("FmServiceSnapWait");
            return gRig->waitRc;
        };
        s.calcAidingBySource = [](VlTracking*, const AgpsTime* pTime, double mask, AgpsAiding* pList, int32_t flags,
                                  uint8_t option) -> int32_t {
            // The prediction is not computed: the call's arguments are recorded and the list set
            // through Satellites() is returned unchanged.
            gVlModeTestRig->predictionTimes.push_back(*pTime);
            gVlModeTestRig->predictionMasks.push_back(mask);
            gRig->sourceFlags.push_back(flags);
            gRig->almanacOptions.push_back(option);
            *pList = gVlModeTestRig->satellites;
            return 0;
        };
        return s;
    }();
    return &seams;
}

constexpr uint16_t kWeek = 2345;
// Far from the end of the 604800-second week, so the guard rows that add up to 61 seconds stay
// within kWeek.
constexpr uint32_t kSecond = 300000;

class VerifyConditionsTest : public VlModeTest {
protected:
    // The base class sets up first and this file's seams are installed after it. The setting of 1
    // enables the guard, which refuses at 0, and 9.0 is the SNR that an unaided find must exceed
    // in the verdict tests.
    void SetUp() override
    {
        VlModeTest::SetUp();
        gRig = &vrig_;
        gVlModeSeams = Seams();
        VlVerifyConditionsReset(data_);
        data_->active.coldAidedRetries = 1;
        data_->verifyAidingSnr = 9.0f;
    }
    void TearDown() override
    {
        // The executor goes first: it may still hold the slot's header, and the region may be
        // reset only when the job is neither queued nor running.
        if (data_->jobe != nullptr) {
            VlJobsExecutorStop(data_->jobe);
            VlJobsExecutorDestroy(&data_->jobe);
        }
        VlVerifyConditionsReset(data_);
        // The engine record points into samples_, which dies with the fixture, so the pointer and
        // size are cleared together.
        data_->sampleBuffer = nullptr;
        data_->sampleBufferSize = 0;
        gRig = nullptr;
        VlModeTest::TearDown();
    }
    void Reading(uint32_t second, uint32_t ns = 0)
    {
        // Also turns the hardware time back to success. A test that wants a failure has to set
        // hardwareRc after calling Reading.
        rig_.hardwareRc = 0;
        rig_.reading = VlHardwareTimeRef{.ticks = 9, .week = kWeek, .seconds = second, .nanoseconds = ns};
    }
    // An executor that runs nothing by itself: the job stays queued.
    void HeldJobe(uint32_t capacity = 4)
    {
        // The queue capacity is a parameter so that a test can fill the queue. Jobs run when the
        // test calls VlJobsExecutorRunNextJob, which leaves time to inspect the slot while its job
        // is still queued.
        ASSERT_EQ(VlJobsExecutorCreate(&data_->jobe, capacity, nullptr, nullptr), 0);
        ASSERT_EQ(VlJobsExecutorSetHandler(data_->jobe, FM_JOB_VERIFY_CONDITIONS, vlmodes::HandleVerifyConditions,
                                           data_, 64, 0, 0, 0),
                  0);
        ASSERT_EQ(VlJobsExecutorStart(data_->jobe, 0, 1, "HELD", 0, 0), 0);
    }
    void Capture(uint32_t bytes)
    {
        // The resize can move the vector's storage, so the engine's pointer is taken again
        // afterwards.
        samples_.resize(bytes);
        // Neighbouring bytes differ by about 16, so a copy shifted by a byte fails the comparison.
        // Byte 100, for example, is 13100 >> 3 = 1637, which is 101 in eight bits.
        for (uint32_t i = 0; i < bytes; ++i) samples_[i] = static_cast<uint8_t>((i * 131u) >> 3);
        data_->sampleBuffer = samples_.data();
        data_->sampleBufferSize = bytes;
    }
    // A posted job with the aiding list of the PRNs.
    VerifyConditionsJobSlot& Posted(std::initializer_list<std::pair<uint8_t, uint16_t>> prnElevation)
    {
        // Fills the slot by hand, without the machine or the executor. The header is left as it is
        // and the samples are not written, since the recorded searches do not interpret them;
        // sampleCount alone makes the capture count as 128 ms.
        VlVerifyConditionsRegion& r = *VlVerifyConditionsOf(data_);
        r.verifyState = FM_VERIFY_POSTED;
        r.job.request = FmSnapRequest{};
        r.job.request.snapLength = FM_VERIFY_CAPTURE_MS;
        r.job.request.blockLength = FM_VERIFY_CAPTURE_MS;
        r.job.request.sampleSize = 2;
        // Nonzero and distinct from the readings, so that the drift limit's time can be traced
        // back to this stamp.
        r.job.request.startStamp = VlHardwareTimeRef{.ticks = 5, .week = kWeek, .seconds = kSecond, .nanoseconds = 7};
        AgpsAiding& list = r.job.request.aiding;
        for (const auto& [prn, elevation] : prnElevation) {
            AgpsAidingEntry& e = list.entries[list.count++];
            e.prn = prn;
            e.source = AGPS_AIDING_SOURCE_EPHEMERIS;
            e.elevation = elevation;
        }
        r.job.sampleCount = FM_VERIFY_SAMPLE_BYTES;
        return r.job;
    }
    // Calls the handler directly on the test's thread, without a queue. The 64-byte pad is enough
    // because the recorded searches never touch it.
    int32_t RunJob() { return vlmodes::HandleVerifyConditions(data_, &VlVerifyConditionsOf(data_)->job.header, pad_, 64); }

    VerifyRig vrig_;
    std::vector<uint8_t> samples_;
    uint8_t pad_[64] = {};
};

// The wait is strict: at kSecond + 60 the guard still refuses, at kSecond + 61 it admits.
// Admission also moves the arm time to the reading, so the next wait counts from there. Result
// -61, the lost time base, admits without touching state or time, while -1 refuses.
TEST_F(VerifyConditionsTest, GuardArmsFirstAndAdmitsOnlyAfterSixtySeconds)
{
    struct Case {
        const char* what;
        uint8_t setting;
        uint8_t cancel;
        uint32_t state;
        uint32_t armSecond;
        int32_t hardwareRc;
        uint32_t readingSecond;
        int32_t admits;
        uint32_t stateAfter;
        uint32_t armAfter;
    };
    const Case cases[] = {
        {"setting off", 0, 0, FM_VERIFY_IDLE, 0, 0, kSecond, 0, FM_VERIFY_IDLE, 0},
        {"setting off, armed long ago", 0, 0, FM_VERIFY_ARMED, 1000, 0, kSecond, 0, FM_VERIFY_ARMED, 1000},
        {"cancelled", 1, 1, FM_VERIFY_ARMED, 1000, 0, kSecond, 0, FM_VERIFY_ARMED, 1000},
        {"first evaluation arms", 1, 0, FM_VERIFY_IDLE, 0, 0, kSecond, 0, FM_VERIFY_ARMED, kSecond},
        {"30 s armed", 1, 0, FM_VERIFY_ARMED, kSecond, 0, kSecond + 30, 0, FM_VERIFY_ARMED, kSecond},
        {"exactly 60 s", 1, 0, FM_VERIFY_ARMED, kSecond, 0, kSecond + 60, 0, FM_VERIFY_ARMED, kSecond},
        {"61 s admits", 1, 0, FM_VERIFY_ARMED, kSecond, 0, kSecond + 61, 1, FM_VERIFY_ADMITTED, kSecond + 61},
        {"arm time ahead counts as long past", 1, 0, FM_VERIFY_ARMED, kSecond + 10, 0, kSecond, 1,
         FM_VERIFY_ADMITTED, kSecond},
        {"capture under way", 1, 0, FM_VERIFY_ADMITTED, 1000, 0, kSecond, 0, FM_VERIFY_ADMITTED, 1000},
        {"job posted", 1, 0, FM_VERIFY_POSTED, 1000, 0, kSecond, 0, FM_VERIFY_POSTED, 1000},
        {"lost time base admits, state kept", 1, 0, FM_VERIFY_ARMED, kSecond, -61, kSecond, 1, FM_VERIFY_ARMED,
         kSecond},
        {"another hardware-time failure refuses", 1, 0, FM_VERIFY_IDLE, 0, -1, kSecond, 0, FM_VERIFY_IDLE, 0},
    };
    VlVerifyConditionsRegion& r = *VlVerifyConditionsOf(data_);
    for (const Case& c : cases) {
        data_->active.coldAidedRetries = c.setting;
        data_->modeCancel = c.cancel;
        // State and arm time are written anew for each row, so no row depends on what the one
        // before left behind.
        r.verifyState = c.state;
        r.verifyArmTime = AgpsTime{.week = kWeek, .seconds = c.armSecond, .nanoseconds = 0};
        Reading(c.readingSecond);
        // Has to follow Reading, which resets the result to 0.
        rig_.hardwareRc = c.hardwareRc;
        EXPECT_EQ(VerifiyConditionsSMCond(nullptr, data_, 0, 0), c.admits) << c.what;
        EXPECT_EQ(r.verifyState.load(), c.stateAfter) << c.what;
        EXPECT_EQ(r.verifyArmTime.seconds, c.armAfter) << c.what;
    }
}

// The request fields are preset to nonzero where the expected value is 0, so the test sees them
// written. Strip slots are emptied unless their job is queued, because the executor still holds
// such a slot and would later run over erased data.
TEST_F(VerifyConditionsTest, InitialisationAsksForOneRawCaptureAndKeepsQueuedStripJobs)
{
    FmStripJobSlot& idle = data_->strips.slots[0];
    FmStripJobSlot& queued = data_->strips.slots[1];
    idle.prn = 7;
    idle.blocks[3][5] = 0x5A;
    queued.prn = 9;
    queued.blocks[2][1] = 0xA5;
    // Marked by hand; no executor knows this job, which is why the test also sets it back to free
    // at the end.
    queued.job.state = VL_JOB_STATE_QUEUED;
    data_->snapRequest.snapKind = 1;
    data_->snapRequest.phaseOffset = 0.68f;
    EXPECT_EQ(VerifiyConditionsInitilize(nullptr, data_, 0), 0);
    const FmSnapRequest& q = data_->snapRequest;
    EXPECT_EQ(q.snapKind, 0);
    EXPECT_EQ(q.snapLength, 128u);
    EXPECT_EQ(q.blockLength, 128u);
    EXPECT_EQ(q.agcTimeMs, 0u);
    EXPECT_EQ(q.repetition, 10);
    EXPECT_EQ(q.phaseOffset, 0.0f);
    EXPECT_EQ(q.sampleSize, 2);
    EXPECT_EQ(q.geometry.samplesPerMs, 1024);
    // Both the PRN and a byte deep in the blocks are checked, so clearing the PRN alone would not
    // pass.
    EXPECT_EQ(idle.prn, 0);
    EXPECT_EQ(idle.blocks[3][5], 0);
    EXPECT_EQ(queued.prn, 9);
    EXPECT_EQ(queued.blocks[2][1], 0xA5);
    queued.job.state = VL_JOB_STATE_FREE;
}

TEST_F(VerifyConditionsTest, AidingHelperPredictsAtTheHardwareTime)
{
    Satellites({{3, AGPS_AIDING_SOURCE_EPHEMERIS}, {17, AGPS_AIDING_SOURCE_ALMANAC}});
    Reading(kSecond + 5, 250);
    // Preset to 1 so that the clearing is visible; further down the same is done for the failing
    // path, where the flag must be cleared as well.
    data_->snapRequest.dataBitAiding = 1;
    EXPECT_EQ(VerifiyConditionsAidingHelper(data_), 0);
    EXPECT_EQ(data_->snapRequest.dataBitAiding, 0);
    ASSERT_EQ(rig_.predictionTimes.size(), 1u);
    EXPECT_EQ(rig_.predictionTimes[0].seconds, kSecond + 5);
    EXPECT_EQ(rig_.predictionTimes[0].nanoseconds, 250u);
    EXPECT_EQ(rig_.predictionMasks[0], 0.0);
    EXPECT_EQ(vrig_.sourceFlags[0], 11);
    EXPECT_EQ(vrig_.almanacOptions[0], 1);
    EXPECT_EQ(data_->snapRequest.aiding.count, 2);
    // The helper also leaves the time it predicted for in the mode record.
    EXPECT_EQ(VlModeRecordOf(data_)->latestHardwareTime.seconds, kSecond + 5);

    // A lost time base ends the helper before any prediction.
    rig_.hardwareRc = -61;
    data_->snapRequest.dataBitAiding = 1;
    EXPECT_EQ(VerifiyConditionsAidingHelper(data_), -61);
    EXPECT_EQ(data_->snapRequest.dataBitAiding, 0);
    // Still the one prediction of the first call: the failing one returned before asking for
    // satellites.
    EXPECT_EQ(rig_.predictionTimes.size(), 1u);
}

// Runs the whole machine with the capture seams answering at once, then looks at the slot while
// the job waits, and lastly lets the job run to see that the byte count carries through to the
// search.
TEST_F(VerifyConditionsTest, MachinePostsTheWholeCaptureToJobFourteen)
{
    HeldJobe();
    Satellites({{5, AGPS_AIDING_SOURCE_EPHEMERIS}});
    Reading(kSecond);
    Capture(80000);  // the buffer holds more than the capture
    VlVerifyConditionsRegion& r = *VlVerifyConditionsOf(data_);
    // Set by hand in place of the guard, which would need an arm time more than 60 s back.
    r.verifyState = FM_VERIFY_ADMITTED;
    EXPECT_EQ(VlStateMachineRun(&kVlVerifyConditionsMachine, data_, 0, nullptr, nullptr), 0);
    EXPECT_EQ(r.verifyState.load(), FM_VERIFY_POSTED);
    const VerifyConditionsJobSlot& job = r.job;
    EXPECT_EQ(job.header.type, FM_JOB_VERIFY_CONDITIONS);
    EXPECT_EQ(job.header.priority, 3);
    EXPECT_EQ(job.header.state.load(), VL_JOB_STATE_QUEUED);
    // 128 ms of 2-bit samples: 1024 samples of 4 bits each millisecond.
    const uint32_t expected = 128u * 1024u * 4u / 8u;
    // That is 65536 bytes. The buffer's other 14464 must stay out, or the copy would run past the
    // slot's sample array.
    EXPECT_EQ(job.sampleCount, expected);
    EXPECT_EQ(std::memcmp(job.samples, samples_.data(), expected), 0);
    EXPECT_EQ(job.request.snapLength, 128u);
    EXPECT_EQ(job.request.aiding.count, 1);
    uint32_t queued = 0;
    VlJobsExecutorGetNumJobInQ(data_->jobe, &queued);
    EXPECT_EQ(queued, 1u);

    // The job later searches the whole 128 ms.
    vrig_.aidedFinds = {{5, 20.0f}};
    // Runs the job on this thread and returns 1 for a job run, so the records can be read right
    // after it.
    ASSERT_EQ(VlJobsExecutorRunNextJob(data_->jobe), 1);
    ASSERT_EQ(vrig_.aided.size(), 1u);
    EXPECT_EQ(vrig_.aided[0].searchableMs, 128u);
    EXPECT_EQ(vrig_.aided[0].sampleBytes, expected);
}

TEST_F(VerifyConditionsTest, ShortCaptureBufferIsCopiedAndSearchedOnlyAsFarAsItGoes)
{
    HeldJobe();
    Reading(kSecond);
    Capture(20000);
    VlVerifyConditionsOf(data_)->verifyState = FM_VERIFY_ADMITTED;
    EXPECT_EQ(VlStateMachineRun(&kVlVerifyConditionsMachine, data_, 0, nullptr, nullptr), 0);
    EXPECT_EQ(VlVerifyConditionsOf(data_)->job.sampleCount, 20000u);
    ASSERT_EQ(VlJobsExecutorRunNextJob(data_->jobe), 1);
    ASSERT_EQ(vrig_.aided.size(), 1u);
    // Whole milliseconds only: 39 of them take 19968 bytes, and the last 32 bytes are not
    // searched.
    EXPECT_EQ(vrig_.aided[0].searchableMs, 20000u / 512u);
}

// The machine hands back the code of the step that failed, and the state returns to armed, so the
// guard can admit another capture later. If it stayed admitted, the guard would refuse from then
// on.
TEST_F(VerifyConditionsTest, FailedStepsArmTheCheckAgain)
{
    struct Case {
        const char* what;
        int32_t requestRc;
        int32_t waitRc;
        // 0 marks the row with a full queue; it is not passed to the executor.
        uint32_t capacity;
        uint8_t cancelBeforePost;
        int32_t result;
        uint32_t stateAfter;
        uint32_t queued;
    };
    const Case cases[] = {
        {"capture request fails", -4104, 0, 4, 0, -4104, FM_VERIFY_ARMED, 0},
        {"capture wait fails", 0, -4110, 4, 0, -4110, FM_VERIFY_ARMED, 0},
        {"queue full", 0, 0, 0, 0, -34, FM_VERIFY_ARMED, 0},
        {"posted", 0, 0, 4, 0, 0, FM_VERIFY_POSTED, 1},
    };
    for (const Case& c : cases) {
        // Each row gets its own executor. The old one is stopped and destroyed before the reset,
        // which must not happen while the slot's job is held.
        if (data_->jobe != nullptr) {
            VlJobsExecutorStop(data_->jobe);
            VlJobsExecutorDestroy(&data_->jobe);
        }
        VlVerifyConditionsReset(data_);
        if (c.capacity != 0) {
            HeldJobe(c.capacity);
        } else {
            // A full queue: one place, already taken.
            HeldJobe(1);
            // Static because the queue keeps the job's address: this block ends before the machine
            // runs, and a plain local would be gone by then. It takes the single place, so posting
            // the slot's job gives -34.
            static VlJob other{};
            other.type = FM_JOB_VERIFY_CONDITIONS;
            other.state = VL_JOB_STATE_QUEUED;
            ASSERT_EQ(VlJobsExecutorAdd(data_->jobe, &other), 0);
        }
        Reading(kSecond);
        Capture(65536);
        vrig_.requestRc = c.requestRc;
        vrig_.waitRc = c.waitRc;
        VlVerifyConditionsRegion& r = *VlVerifyConditionsOf(data_);
        r.verifyState = FM_VERIFY_ADMITTED;
        EXPECT_EQ(VlStateMachineRun(&kVlVerifyConditionsMachine, data_, 0, nullptr, nullptr), c.result) << c.what;
        EXPECT_EQ(r.verifyState.load(), c.stateAfter) << c.what;
        uint32_t queued = 0;
        VlJobsExecutorGetNumJobInQ(data_->jobe, &queued);
        // In the full-queue row the one job counted is the other one, not the slot's.
        EXPECT_EQ(queued, c.capacity == 0 ? 1u : c.queued) << c.what;
        if (c.capacity != 0) {
            // After a failure the header must be free again, or the next admission would find the
            // slot taken and refuse to fill it.
            EXPECT_EQ(r.job.header.state.load(), c.queued == 1 ? VL_JOB_STATE_QUEUED : VL_JOB_STATE_FREE) << c.what;
        }
        // No row runs its job, so the queue is emptied here before the next row resets the region.
        VlJobsExecutorRemoveJobs(data_->jobe, VL_JOB_STATE_QUEUED);
    }
}

TEST_F(VerifyConditionsTest, QueuedJobIsNeverRefilled)
{
    HeldJobe();
    Reading(kSecond);
    Capture(65536);
    VlVerifyConditionsRegion& r = *VlVerifyConditionsOf(data_);
    r.verifyState = FM_VERIFY_ADMITTED;
    ASSERT_EQ(VlStateMachineRun(&kVlVerifyConditionsMachine, data_, 0, nullptr, nullptr), 0);
    // Byte 100 holds 101; after the inversion below the buffer has 154 there, so a refill could
    // not go unnoticed.
    const uint8_t first = r.job.samples[100];
    // A lost time base admits again while the job waits: the new capture is not posted over it.
    for (uint8_t& b : samples_) b = static_cast<uint8_t>(b ^ 0xFF);
    EXPECT_EQ(VerifyConditionsSendJobToProcess(nullptr, data_, 0), -3);
    EXPECT_EQ(r.job.samples[100], first);
    // The refusal leaves the state posted. Re-arming here would make the waiting job take itself
    // for not posted and skip its searches.
    EXPECT_EQ(r.verifyState.load(), FM_VERIFY_POSTED);
    data_->modeCancel = 1;
    // The slot is still queued, yet the answer is now -22 and no longer -3: the cancel is looked
    // at before the slot. An earlier step's result is likewise passed on ahead of the slot check,
    // as the last call shows.
    EXPECT_EQ(VerifyConditionsSendJobToProcess(nullptr, data_, 0), -22);
    data_->modeCancel = 0;
    EXPECT_EQ(VerifyConditionsSendJobToProcess(nullptr, data_, -22), -22);
}

// Drives the job through its branches. More than five aided finds end it before the second search;
// otherwise the first unaided SNR decides: with a threshold of 9.0, 9.0 itself leaves the aiding
// standing and 9.01 condemns it. A failed unaided search counts as nothing found and its -2049 is
// not returned, whereas a failed allocation is returned as -5.
TEST_F(VerifyConditionsTest, JobVerdicts)
{
    struct Case {
        const char* what;
        uint32_t state;
        std::vector<std::pair<uint8_t, float>> aided;
        int32_t unaidedRc;
        std::vector<std::pair<uint8_t, float>> unaided;
        int32_t failAllocation;
        int32_t result;
        uint32_t stateAfter;
        size_t unaidedSearches;
        bool leaves;  // for the autonomous start
    };
    // The two lists lie on either side of FM_VERIFY_CONFIRMED_SATS: five finds still call for the
    // unaided search, six do not.
    const std::vector<std::pair<uint8_t, float>> five = {{2, 30}, {4, 30}, {6, 30}, {8, 30}, {10, 30}};
    const std::vector<std::pair<uint8_t, float>> six = {{2, 30}, {4, 30}, {6, 30}, {8, 30}, {10, 30}, {12, 30}};
    const Case cases[] = {
        {"not posted: only re-arms", FM_VERIFY_ADMITTED, five, 0, {{20, 15.0f}}, 0, 0, FM_VERIFY_ARMED, 0, false},
        {"six with aiding confirm it", FM_VERIFY_POSTED, six, 0, {{20, 15.0f}}, 0, 0, FM_VERIFY_ARMED, 0, false},
        {"strong unaided satellites", FM_VERIFY_POSTED, five, 0, {{20, 15.0f}, {21, 8.0f}}, 0, -19, FM_VERIFY_IDLE,
         1, true},
        {"unaided first SNR at the threshold", FM_VERIFY_POSTED, five, 0, {{20, 9.0f}}, 0, 0, FM_VERIFY_ARMED, 1,
         false},
        {"unaided just above it", FM_VERIFY_POSTED, {}, 0, {{20, 9.01f}}, 0, -19, FM_VERIFY_IDLE, 1, true},
        {"nothing unaided", FM_VERIFY_POSTED, five, 0, {}, 0, 0, FM_VERIFY_ARMED, 1, false},
        {"unaided search fails", FM_VERIFY_POSTED, five, -2049, {{20, 15.0f}}, 0, 0, FM_VERIFY_ARMED, 1, false},
        {"no scratch for the aided search", FM_VERIFY_POSTED, five, 0, {{20, 15.0f}}, 1, -5, FM_VERIFY_ARMED, 0,
         false},
        {"no scratch for the unaided search", FM_VERIFY_POSTED, five, 0, {{20, 15.0f}}, 2, -5, FM_VERIFY_ARMED, 0,
         false},
    };
    for (const Case& c : cases) {
        // A fresh rig also restarts the allocation count, which failAllocation relies on.
        vrig_ = VerifyRig{};
        vrig_.aidedFinds = c.aided;
        vrig_.unaidedRc = c.unaidedRc;
        vrig_.unaidedFinds = c.unaided;
        vrig_.failAllocation = c.failAllocation;
        // The three values that a wrong-aiding verdict changes are put back, so that a row that
        // leaves does not colour the next.
        data_->modeCancel = 0;
        data_->aidingInfo.timeAccuracyClass = 0;
        VlModeRecordOf(data_)->autonomousFreshSearch = 0;
        Posted({{2, 100}, {4, 200}});
        // After Posted, which sets the state to posted itself.
        VlVerifyConditionsOf(data_)->verifyState = c.state;
        EXPECT_EQ(RunJob(), c.result) << c.what;
        EXPECT_EQ(VlVerifyConditionsOf(data_)->verifyState.load(), c.stateAfter) << c.what;
        EXPECT_EQ(vrig_.unaided.size(), c.unaidedSearches) << c.what;
        EXPECT_EQ(data_->modeCancel.load(), c.leaves ? 1 : 0) << c.what;
        EXPECT_EQ(VlModeRecordOf(data_)->autonomousFreshSearch, c.leaves ? 1 : 0) << c.what;
        EXPECT_EQ(data_->aidingInfo.timeAccuracyClass, c.leaves ? 4u : 0u) << c.what;
    }
}

TEST_F(VerifyConditionsTest, UnaidedSearchLeavesOutUnhealthyAndFoundSatellites)
{
    // Indexed by PRN, unlike the exclusion bytes, which start at PRN 1. Two different nonzero
    // values show that the job does not look for one particular health code.
    vrig_.health[13] = 1;
    vrig_.health[31] = 63;
    // Twelve aided satellites: the aided search takes the ten highest.
    Posted({{1, 900}, {2, 100}, {3, 800}, {4, 200}, {5, 700}, {6, 300}, {7, 600}, {8, 400}, {9, 500}, {10, 50},
            {11, 1000}, {12, 40}});
    // Three finds are too few to confirm the aiding, so the unaided search follows and must leave
    // these three out.
    vrig_.aidedFinds = {{1, 20}, {3, 20}, {11, 20}};
    vrig_.unaidedFinds = {{20, 12.0f}};
    vrig_.driftLimit = 1.75f;
    EXPECT_EQ(RunJob(), -19);
    ASSERT_EQ(vrig_.aided.size(), 1u);
    const AgpsAiding& searched = vrig_.aided[0].request.aiding;
    // PRNs 10 and 12, at elevations 50 and 40, are the lowest of the twelve and fall out of the
    // list.
    ASSERT_EQ(searched.count, 10);
    // Highest elevation first.
    const uint8_t order[10] = {11, 1, 3, 5, 7, 9, 8, 6, 4, 2};
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(searched.entries[i].prn, order[i]) << i;
    ASSERT_EQ(vrig_.unaided.size(), 1u);
    const SearchCall& u = vrig_.unaided[0];
    // Aided satellites that were searched but not found, such as PRN 2, stay open: the aiding may
    // have sent the first search to the wrong place.
    for (uint8_t prn = 1; prn <= 32; ++prn) {
        const bool unhealthy = prn == 13 || prn == 31;
        const bool foundAided = prn == 1 || prn == 3 || prn == 11;
        const bool droppedFromAided = prn == 10 || prn == 12;  // excluded before the sort
        EXPECT_EQ(u.excluded[prn - 1], unhealthy || foundAided || droppedFromAided ? 1 : 0) << int(prn);
    }
    // The seven are PRNs 13 and 31 for health, 1, 3 and 11 as found, and 10 and 12 as dropped,
    // which leaves 25 open.
    EXPECT_EQ(u.tableOpen, 32 - 7);
    EXPECT_EQ(u.request.aiding.count, 0);  // unaided
    EXPECT_EQ(u.driftLimit, 1.75f);
    ASSERT_EQ(vrig_.driftTimes.size(), 1u);
    // The drift limit is asked for at the capture's start stamp, as the job may run well after the
    // capture.
    EXPECT_EQ(vrig_.driftTimes[0].seconds, kSecond);
    EXPECT_EQ(u.searchableMs, 128u);
}

TEST_F(VerifyConditionsTest, WithoutAlmanacNoSatelliteCountsAsUnhealthy)
{
    vrig_.almanacRc = -1;
    vrig_.health[5] = 1;  // not to be read
    Posted({{2, 100}});
    RunJob();
    ASSERT_EQ(vrig_.unaided.size(), 1u);
    // Index 4 is PRN 5, which the unread health table marks as bad.
    EXPECT_EQ(vrig_.unaided[0].excluded[4], 0);
    EXPECT_EQ(vrig_.unaided[0].excluded[1], 0);  // aided, not found
}

TEST(VerifyExclusionTable, LaysOutPrnsAndExclusionsAsTheCandidateTable)
{
    VerifyExclusionTable t;
    // Filled with a nonzero pattern first, so a byte that the initialisation leaves out cannot
    // pass for a zero.
    std::memset(&t, 0xCC, sizeof t);
    VlVerifyExclusionInit(&t);
    EXPECT_EQ(sizeof t, 102u);
    EXPECT_EQ(t.count, 32);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(t.prns[i], i + 1);
    EXPECT_EQ(VlVerifyExclusionOpenCount(&t), 32);
    // Three valid PRNs and three out of range: the open count falls from 32 to 29, not to 26.
    for (uint8_t prn : {1, 17, 32, 0, 33, 200}) VlVerifyExclusionSet(&t, prn, 1);
    EXPECT_EQ(VlVerifyExclusionOpenCount(&t), 29);
    // The search reads exclusion i at tail[i + 2].
    EXPECT_EQ(t.tail[2], 1);
    EXPECT_EQ(t.tail[2 + 16], 1);
    EXPECT_EQ(t.tail[2 + 31], 1);
    // The bytes on both sides of the 32 exclusions. PRN 0 would land in tail[1] and PRN 33 in
    // tail[34] if the range check were missing; the bytes are unsigned, so a sum of 0 means four
    // zeros.
    EXPECT_EQ(t.tail[0] + t.tail[1] + t.tail[34] + t.tail[35], 0);
    EXPECT_EQ(VlVerifyExclusionOf(&t, 17), 1);
    VlVerifyExclusionSet(&t, 17, 0);
    EXPECT_EQ(VlVerifyExclusionOf(&t, 17), 0);
    // PRN 32 is still excluded, and the returned pointer must skip the two leading tail bytes to
    // show it at index 31.
    EXPECT_EQ(VlVerifyExclusionBytes(&t)[31], 1);
}

// The bytes are divided by the bytes per millisecond, rounded down, and capped at the request's
// length: 100000 / 512 gives 195, capped to 128, and 511 bytes do not fill one millisecond. The
// one-bit rows get twice the time from the same bytes.
TEST(RawSamples, SearchableLengthIsWhatTheBytesHold)
{
    struct Case {
        uint8_t sampleSize;
        uint32_t lengthMs;
        uint32_t bytes;
        uint32_t ms;
    };
    const Case cases[] = {
        {2, 128, 65536, 128},   // the whole verification capture
        {2, 128, 32768, 64},    // half of it holds 64 ms
        {2, 128, 100000, 128},  // never past the request's length
        {1, 256, 65536, 256},   // one-bit samples: 256 bytes a millisecond
        {1, 256, 32768, 128},
        {2, 512, 262144, 512},
        {2, 128, 511, 0},
        {2, 0, 65536, 0},
    };
    for (const Case& c : cases) {
        FmSnapRequest q{};
        q.sampleSize = c.sampleSize;
        q.snapLength = c.lengthMs;
        EXPECT_EQ(VlRawSearchableMs(q, c.bytes), c.ms) << c.lengthMs << " " << c.bytes;
    }
}

// Calls the real searches directly, not the recorded ones. Neither 0 nor 16 bytes fill a 512-byte
// millisecond, so there is nothing to integrate over.
TEST_F(VerifyConditionsTest, SearchesRefuseACopyWithoutSamples)
{
    FmSnapRequest q{};
    q.snapLength = 128;
    q.sampleSize = 2;
    RawResults set{};
    // A leftover count, set again before the second call: a refused search must empty the set, or
    // its caller could take old finds for new ones.
    set.count = 3;
    uint8_t samples[16] = {};
    uint8_t excluded[32] = {};
    std::vector<uint8_t> pad(4096);
    EXPECT_LT(VlJobAidedSearch(data_, &q, samples, 0, pad.data(), 4096, nullptr, &set, 3000), 0);
    EXPECT_EQ(set.count, 0);
    set.count = 3;
    EXPECT_LT(VlJobUnaidedSearch(data_, &q, samples, 16, excluded, 1.0f, pad.data(), 4096, nullptr, &set), 0);
    EXPECT_EQ(set.count, 0);
}

}  // namespace
