// Hot-start pipeline: the no-wait rule, the forced non-coherent capture,
// slot choice and replacement on a real executor, the clamp of the sample
// copies, the order results are taken in, and the result mask between a job
// thread and the machine.
#include "engine/modes/hot_start/hot_start.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/core/aiding_lists.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/runtime/event.h"

namespace {

class HotStartTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        VlHotStartReset(data_);
        ASSERT_EQ(VlEventCreate(&data_->hotStartEvent, "HotStartEvent"), 0);
    }
    void TearDown() override
    {
        for (VlJobsExecutor** e : {&data_->jobe, &data_->jenf}) {
            if (*e != nullptr) {
                VlJobsExecutorStop(*e);
                VlJobsExecutorDestroy(e);
            }
        }
        VlEventDestroy(&data_->hotStartEvent);
        VlHotStartReset(data_);
        data_->sampleBuffer = nullptr;
        data_->sampleBufferSize = 0;
        VlModeTest::TearDown();
    }
    // Executors that run nothing by themselves: queued jobs stay queued.
    void HeldExecutors()
    {
        for (auto [e, type] : {std::pair{&data_->jobe, FM_JOB_HOT_START_COHERENT},
                               std::pair{&data_->jenf, FM_JOB_HOT_START_NONCOHERENT}}) {
            ASSERT_EQ(VlJobsExecutorCreate(e, 8, nullptr, nullptr), 0);
            ASSERT_EQ(VlJobsExecutorSetHandler(
                          *e, type, [](void*, VlJob*, void*, uint32_t) -> int32_t { return 0; }, data_, 64, 0, 0, 0),
                      0);
            ASSERT_EQ(VlJobsExecutorStart(*e, 0, 1, "HELD", 0, 0), 0);
        }
    }
    void Capture(uint32_t lengthMs, uint8_t geometry, uint32_t bufferBytes)
    {
        samples_.assign(bufferBytes, 0);
        for (uint32_t i = 0; i < bufferBytes; ++i) samples_[i] = static_cast<uint8_t>(i * 7 + 3);
        data_->sampleBuffer = samples_.data();
        data_->sampleBufferSize = bufferBytes;
        data_->snapRequest.snapLength = lengthMs;
        data_->snapRequest.blockLength = lengthMs;
        data_->snapRequest.sampleSize = static_cast<uint8_t>(geometry);
    }
    std::vector<uint8_t> samples_;
};

TEST_F(HotStartTest, CapturesCloserThanHalfASecondAreNotWaitedFor)
{
    // The event is signalled beforehand: a wait would consume it and return 0.
    struct Case {
        uint32_t delayMs;
        uint32_t mask;
        int32_t result;
        bool eventLeft;  // still signalled after the call: nobody waited
    };
    const Case cases[] = {
        {0, 0, -3, true},     // the capture is due now
        {500, 0, -3, true},   // exactly the limit: no time to wait
        {501, 0, 0, false},   // 1 ms to wait: woken by the event
        {3000, 0, 0, false},  // woken long before 2.5 s pass
        {200, 0x4, 0, true},  // a result is there: taken at once
        {9000, 0x1, 0, true},
    };
    for (const Case& c : cases) {
        VlEventReset(data_->hotStartEvent);
        ASSERT_EQ(VlEventSignal(data_->hotStartEvent), 0);
        data_->snapStartDelayMs = c.delayMs;
        VlHotStartOf(data_)->resultMask = c.mask;
        EXPECT_EQ(HotStartWaitForSolution(nullptr, data_, 0), c.result) << c.delayMs;
        EXPECT_EQ(VlEventWait(data_->hotStartEvent, 0) == 0, c.eventLeft) << c.delayMs;
    }
    data_->modeCancel = 1;
    EXPECT_EQ(HotStartWaitForSolution(nullptr, data_, 0), -22);
}

TEST_F(HotStartTest, NonCoherentCaptureForcedAfterTwelveSeconds)
{
    VlHotStartRegion& r = *VlHotStartOf(data_);
    struct Case {
        AgpsTime last;
        AgpsTime planned;
        int32_t forced;
        AgpsTime lastAfter;
    };
    const Case cases[] = {
        // None recorded: not forced, the planned start becomes the last one.
        {{0, 0, 0}, {2300, 1000, 5}, 0, {2300, 1000, 5}},
        {{2300, 1000, 0}, {2300, 1011, 0}, 0, {2300, 1000, 0}},          // 11 s
        {{2300, 1000, 0}, {2300, 1012, 0}, 0, {2300, 1000, 0}},          // exactly 12 s
        {{2300, 1000, 0}, {2300, 1012, 250000000}, 1, {2300, 1000, 0}},  // 12.25 s
        {{2300, 604795, 0}, {2301, 8, 0}, 1, {2300, 604795, 0}},         // 13 s over the week change
        {{2300, 604795, 0}, {2301, 6, 0}, 0, {2300, 604795, 0}},         // 11 s over it
    };
    for (const Case& c : cases) {
        r.lastNonCoherentSnapTime = c.last;
        EXPECT_EQ(HotStartForceNcfixSnap(data_, &c.planned), c.forced) << c.planned.seconds;
        EXPECT_EQ(r.lastNonCoherentSnapTime.week, c.lastAfter.week);
        EXPECT_EQ(r.lastNonCoherentSnapTime.seconds, c.lastAfter.seconds);
        EXPECT_EQ(r.lastNonCoherentSnapTime.nanoseconds, c.lastAfter.nanoseconds);
    }
}

// The capture clock answers from a plan the test writes.
struct Plan {
    int32_t rc;
    uint32_t coherentLeadMs;
    uint32_t nonCoherentLeadMs;
};
Plan gPlan;
int32_t PlannedClock(VlAgpsData* p)
{
    if (gPlan.rc < 0) return gPlan.rc;
    FmServiceState& s = p->service;
    s.scheduleCount = 2;
    s.scheduleKinds[0] = FM_SNAP_KIND_HOT_NONCOHERENT;
    s.scheduleLeadMs[0] = gPlan.nonCoherentLeadMs;
    s.scheduleStamps[0] = VlHardwareTimeRef{.ticks = 70, .week = 2300, .seconds = 5000, .nanoseconds = 0};
    s.scheduleKinds[1] = FM_SNAP_KIND_HOT_COHERENT;
    s.scheduleLeadMs[1] = gPlan.coherentLeadMs;
    s.scheduleStamps[1] = VlHardwareTimeRef{.ticks = 60, .week = 2300, .seconds = 4000, .nanoseconds = 0};
    return 0;
}

TEST_F(HotStartTest, PlannedKindAndCaptureShape)
{
    VlModeSeams seams = *gVlModeSeams;
    seams.multiCallClock = PlannedClock;
    gVlModeSeams = &seams;
    data_->active.hotIntegrationLength = 512;
    VlHotStartRegion& r = *VlHotStartOf(data_);
    struct Case {
        Plan plan;
        AgpsTime lastNonCoherent;
        uint32_t verifyState;
        int32_t result;
        uint32_t kind;
        uint64_t startTicks;  // the planned start taken
        uint32_t delayMs;
        uint32_t lengthMs;
        uint8_t repetitions;
        uint8_t geometry;
    };
    const Case cases[] = {
        // Coherent first and no non-coherent capture yet.
        {{0, 800, 3000}, {0, 0, 0}, 1, 0, 6, 60, 800, 512, 60, 2},
        // The non-coherent start comes first.
        {{0, 3000, 800}, {0, 0, 0}, 1, 0, 7, 70, 800, 256, 10, 1},
        {{0, 3000, 800}, {0, 0, 0}, 2, 0, 7, 70, 800, 128, 10, 1},
        // Coherent first, the last non-coherent 13 s before its start: forced.
        {{0, 800, 3000}, {2300, 3987, 0}, 1, 0, 7, 60, 800, 256, 10, 1},
        {{0, 800, 3000}, {2300, 3987, 0}, 2, 0, 7, 60, 800, 128, 10, 1},
        // 12 s before: not yet.
        {{0, 800, 3000}, {2300, 3988, 0}, 1, 0, 6, 60, 800, 512, 60, 2},
        // Equal delays keep the coherent capture.
        {{0, 900, 900}, {2300, 3995, 0}, 1, 0, 6, 60, 900, 512, 60, 2},
    };
    for (const Case& c : cases) {
        gPlan = c.plan;
        r.lastNonCoherentSnapTime = c.lastNonCoherent;
        r.verifyState = c.verifyState;
        data_->snapRequest = FmSnapRequest{};
        EXPECT_EQ(HotStartPrepareMultipuleSnap(nullptr, data_, 0), c.result);
        EXPECT_EQ(data_->snapKind, c.kind) << c.plan.coherentLeadMs << "/" << c.plan.nonCoherentLeadMs;
        EXPECT_EQ(data_->snapRequest.startStamp.ticks, c.startTicks);
        EXPECT_EQ(data_->snapStartDelayMs, c.delayMs);
        EXPECT_EQ(data_->snapRequest.snapLength, c.lengthMs);
        EXPECT_EQ(data_->snapRequest.blockLength, c.lengthMs);
        EXPECT_EQ(data_->snapRequest.repetition, c.repetitions);
        EXPECT_EQ(data_->snapRequest.sampleSize, c.geometry);
        EXPECT_EQ(data_->snapRequest.geometry.samplesPerMs, 1024);
        EXPECT_EQ(data_->snapRequest.snapKind, 0);
    }
    // The first coherent plan records its start as the last non-coherent one.
    gPlan = {0, 800, 3000};
    r.lastNonCoherentSnapTime = AgpsTime{};
    ASSERT_EQ(HotStartPrepareMultipuleSnap(nullptr, data_, 0), 0);
    EXPECT_EQ(r.lastNonCoherentSnapTime.seconds, 4000u);
    // Planning errors go back to the machine; a kind not planned is -3.
    gPlan = {-4107, 0, 0};
    EXPECT_EQ(HotStartPrepareMultipuleSnap(nullptr, data_, 0), -4107);
    gPlan = {0, 0, 800};
    EXPECT_EQ(HotStartPrepareMultipuleSnap(nullptr, data_, 0), -3);
    data_->modeCancel = 1;
    EXPECT_EQ(HotStartPrepareMultipuleSnap(nullptr, data_, 0), -22);
    gVlModeSeams = vl_mode_test::Seams();
}

TEST_F(HotStartTest, VerificationWindowOfTheInitialisation)
{
    // The rig's hardware reads rig_.reading; the power step answers 5.
    VlModeSeams seams = *gVlModeSeams;
    seams.powerDownUp = [](VlAgpsData*, float, uint8_t) -> int32_t { return 5; };
    gVlModeSeams = &seams;
    VlHotStartRegion& r = *VlHotStartOf(data_);
    data_->verifyAidingPeriod = 300;
    struct Case {
        uint32_t stateBefore;
        AgpsTime windowStart;
        uint32_t readingSeconds;
        uint32_t stateAfter;
        uint32_t windowAfter;
    };
    const Case cases[] = {
        {0, {0, 0, 0}, 10000, 1, 10000},         // idle: the window opens now
        {1, {2300, 10000, 0}, 10300, 1, 10000},  // exactly the period: not yet
        {1, {2300, 10000, 0}, 10301, 2, 10000},  // past it: due
        {1, {2300, 10000, 0}, 9990, 2, 10000},   // start ahead of the clock: unsigned, due
        {2, {2300, 10000, 0}, 99999, 2, 10000},  // due stays due
        {4, {2300, 10000, 0}, 99999, 4, 10000},
    };
    for (const Case& c : cases) {
        r.verifyState = c.stateBefore;
        r.verifyWindowStart = c.windowStart;
        r.exitToColdStart = 1;
        rig_.reading = VlHardwareTimeRef{.ticks = 5, .week = 2300, .seconds = c.readingSeconds, .nanoseconds = 0};
        EXPECT_EQ(HotStartInitilize(nullptr, data_, 0), 5);
        EXPECT_EQ(r.verifyState.load(), c.stateAfter) << c.stateBefore << " at " << c.readingSeconds;
        EXPECT_EQ(r.verifyWindowStart.seconds, c.windowAfter);
        EXPECT_EQ(r.exitToColdStart.load(), c.stateBefore == 0 ? 0 : 1);
        EXPECT_EQ(r.solutionTaken.load(), 0);
    }
    rig_.hardwareRc = -61;
    EXPECT_EQ(HotStartInitilize(nullptr, data_, 0), -61);
    gVlModeSeams = vl_mode_test::Seams();
}

// The captures' aiding helper asks the navigation context whether a capture
// time carries predictable HOW bits: the hot start hands it the modes' test,
// which admits the coherent capture at a subframe start + 0.68 s only.
TEST_F(HotStartTest, InitialisationLetsTheCapturesPredictHowBits)
{
    data_->navFix.haveDataBits = nullptr;
    HotStartInitilize(nullptr, data_, 0);
    ASSERT_NE(data_->navFix.haveDataBits, nullptr);
    const AgpsTime subframe{2400, 522096, 680000000};
    const AgpsTime between{2400, 522093, 680000000};
    EXPECT_EQ(data_->navFix.haveDataBits(&subframe), 1);
    EXPECT_EQ(data_->navFix.haveDataBits(&between), 0);
}

TEST_F(HotStartTest, SampleCopyIsClampedToTheSlot)
{
    FmSnapRequest q{};
    struct Case {
        uint32_t lengthMs;
        uint8_t geometry;
        uint32_t slot;
        uint32_t bytes;
    };
    // 1024 bytes per 4 ms (geometry 1) or per 2 ms.
    const Case cases[] = {
        {512, 2, FM_HOT_START_COHERENT_BYTES, 262144},   {512, 1, FM_HOT_START_COHERENT_BYTES, 131072},
        {256, 2, FM_HOT_START_COHERENT_BYTES, 131072},   {1024, 2, FM_HOT_START_COHERENT_BYTES, 262144},
        {65535, 2, FM_HOT_START_COHERENT_BYTES, 262144}, {0xFFFFFFFF, 2, FM_HOT_START_COHERENT_BYTES, 262144},
        {3, 2, FM_HOT_START_COHERENT_BYTES, 1024},       {1, 2, FM_HOT_START_COHERENT_BYTES, 0},
        {256, 1, FM_HOT_START_NONCOHERENT_BYTES, 65536}, {512, 1, FM_HOT_START_NONCOHERENT_BYTES, 65536},
    };
    for (const Case& c : cases) {
        q.snapLength = c.lengthMs;
        q.sampleSize = static_cast<uint8_t>(c.geometry);
        EXPECT_EQ(HotStartSampleBytes(q, c.slot), c.bytes) << c.lengthMs << " ms, geometry " << c.geometry;
    }
}

TEST_F(HotStartTest, LongCoherentCaptureFillsOnlyItsSlot)
{
    HeldExecutors();
    VlHotStartRegion& r = *VlHotStartOf(data_);
    // 2048 ms configured: 1 MiB of capture, the slot keeps its 262144 bytes.
    Capture(2048, 2, 1u << 20);
    data_->snapKind = FM_SNAP_KIND_HOT_COHERENT;
    ASSERT_EQ(HotStartSendJobToProcess(nullptr, data_, 0), 0);
    const HotStartJobSlot& slot = r.jobs[0];
    EXPECT_EQ(slot.sampleCount, 262144u);
    EXPECT_EQ(slot.header.type, FM_JOB_HOT_START_COHERENT);
    EXPECT_EQ(slot.header.state.load(), VL_JOB_STATE_QUEUED);
    EXPECT_EQ(slot.inUse.load(), 1);
    EXPECT_EQ(slot.tag, 1u);
    EXPECT_EQ(slot.samples[262143], static_cast<uint8_t>(262143u * 7 + 3));
    // A capture smaller than the slot: only what it holds.
    Capture(512, 2, 4096);
    ASSERT_EQ(HotStartSendJobToProcess(nullptr, data_, 0), 0);
    EXPECT_EQ(r.jobs[1].sampleCount, 4096u);
}

TEST_F(HotStartTest, NonCoherentPostingServesTheDueVerification)
{
    HeldExecutors();
    VlHotStartRegion& r = *VlHotStartOf(data_);
    Capture(128, 1, 1u << 16);
    data_->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 9, .week = 2300, .seconds = 4000, .nanoseconds = 7};
    data_->snapKind = FM_SNAP_KIND_HOT_NONCOHERENT;
    r.verifyState = FM_HS_VERIFY_DUE;
    ASSERT_EQ(HotStartSendJobToProcess(nullptr, data_, 0), 0);
    EXPECT_EQ(r.verifyState.load(), FM_HS_VERIFY_POSTED);
    EXPECT_EQ(r.jobs[2].sampleCount, 128u / 4 * 1024);
    EXPECT_EQ(r.jobs[2].threshold, 1000);
    EXPECT_EQ(r.jobs[2].tag, 4u);
    EXPECT_EQ(r.jobs[2].header.type, FM_JOB_HOT_START_NONCOHERENT);
    EXPECT_EQ(r.lastNonCoherentSnapTime.seconds, 4000u);
    EXPECT_EQ(r.lastNonCoherentSnapTime.week, 2300);
    // A posting that is not the verification leaves the cycle alone.
    r.verifyState = FM_HS_VERIFY_WINDOW;
    ASSERT_EQ(HotStartSendJobToProcess(nullptr, data_, 0), 0);
    EXPECT_EQ(r.verifyState.load(), FM_HS_VERIFY_WINDOW);
    EXPECT_EQ(r.jobs[3].tag, 8u);
}

TEST_F(HotStartTest, ThirdCaptureReplacesTheQueuedJobOrIsDropped)
{
    HeldExecutors();
    VlHotStartRegion& r = *VlHotStartOf(data_);
    Capture(512, 2, 1024);
    data_->snapKind = FM_SNAP_KIND_HOT_COHERENT;
    // Worked out by hand: ids 1 and 2 go to slots 0 and 1; the third posting
    // removes the newest queued job (id 2) and reuses slot 1 as id 3.
    ASSERT_EQ(HotStartSendJobToProcess(nullptr, data_, 0), 0);
    ASSERT_EQ(HotStartSendJobToProcess(nullptr, data_, 0), 0);
    EXPECT_EQ(r.jobs[0].header.id, 1);
    EXPECT_EQ(r.jobs[1].header.id, 2);
    ASSERT_EQ(HotStartSendJobToProcess(nullptr, data_, 0), 0);
    EXPECT_EQ(r.jobs[0].header.id, 1);
    EXPECT_EQ(r.jobs[1].header.id, 3);
    uint32_t queued = 0;
    ASSERT_EQ(VlJobsExecutorGetNumJobInQ(data_->jobe, &queued), 0);
    EXPECT_EQ(queued, 2u);

    // Both jobs gone from the queue (running) while their slots are busy:
    // dropped.
    ASSERT_EQ(VlJobsExecutorRemoveJobs(data_->jobe, VL_JOB_STATE_QUEUED), 0);
    uint32_t index = 9;
    EXPECT_EQ(GetHotStartJobIndex(data_->jobe, &r.jobs[0], &index), -3);
    EXPECT_EQ(HotStartSendJobToProcess(nullptr, data_, 0), -3);
    // The newest queued job belongs to someone else: no slot either.
    VlJob other{};
    other.type = FM_JOB_HOT_START_COHERENT;
    other.state = VL_JOB_STATE_QUEUED;
    ASSERT_EQ(VlJobsExecutorAdd(data_->jobe, &other), 0);
    EXPECT_EQ(GetHotStartJobIndex(data_->jobe, &r.jobs[0], &index), -3);
    // A slot freed by its job is chosen first, lowest index first.
    r.jobs[1].inUse = 0;
    EXPECT_EQ(GetHotStartJobIndex(data_->jobe, &r.jobs[0], &index), 0);
    EXPECT_EQ(index, 1u);
    r.jobs[0].inUse = 0;
    EXPECT_EQ(GetHotStartJobIndex(data_->jobe, &r.jobs[0], &index), 0);
    EXPECT_EQ(index, 0u);
}

TEST_F(HotStartTest, FirstUsableResultIsTakenAndTheRestDropped)
{
    struct Case {
        uint32_t mask;
        uint16_t weeks[4];  // of each slot's time record; 0 = unusable
        int32_t taken;      // slot taken, -1 none
        uint32_t maskAfter;
    };
    const Case cases[] = {
        {0x0, {2300, 2300, 2300, 2300}, -1, 0x0},
        {0xF, {2300, 2300, 2300, 2300}, 0, 0x0},
        {0xE, {2300, 2300, 2300, 2300}, 1, 0x0},
        {0x5, {0, 2300, 2300, 2300}, 2, 0x0},  // slot 0 unusable, slot 2 taken
        {0x9, {0, 2300, 0, 2300}, 3, 0x0},
        {0x3, {0, 0, 2300, 2300}, -1, 0x0},  // both unusable: nothing
        {0x8, {2300, 2300, 2300, 0}, -1, 0x0},
    };
    VlHotStartRegion& r = *VlHotStartOf(data_);
    for (const Case& c : cases) {
        VlHotStartReset(data_);
        for (uint32_t k = 0; k < 4; ++k) {
            r.results[k].startTime =
                VlHardwareTimeRef{.ticks = k, .week = c.weeks[k], .seconds = 100 + k, .nanoseconds = 0};
            r.results[k].results.count = static_cast<uint16_t>(10 + k);
            r.results[k].aiding.count = static_cast<uint8_t>(20 + k);
            r.jobs[k].inUse = (c.mask >> k) & 1;
        }
        r.resultMask = c.mask;
        data_->currentResults = RawResults{};
        EXPECT_EQ(HotStartNavSolutionCond(nullptr, data_, 0, 0), c.mask != 0 ? 1 : 0);
        EXPECT_EQ(HotStartNavSolution(nullptr, data_, 0), 0);
        EXPECT_EQ(r.resultMask.load(), c.maskAfter) << c.mask;
        EXPECT_EQ(r.solutionTaken.load(), c.taken >= 0 ? 1 : 0) << c.mask;
        EXPECT_EQ(r.solutionReady, c.taken >= 0 ? 1 : 0) << c.mask;
        // Taken, unusable or dropped: the slot is free for the next capture.
        for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(r.jobs[k].inUse.load(), 0) << c.mask << " slot " << k;
        if (c.taken < 0) continue;
        const uint32_t k = static_cast<uint32_t>(c.taken);
        EXPECT_EQ(data_->currentResults.count, 10 + k) << c.mask;
        EXPECT_EQ(data_->currentResults.time.seconds, 100 + k);
        EXPECT_EQ(data_->snapRequest.aiding.count, 20 + k);
        EXPECT_EQ(data_->snapRequest.startStamp.ticks, k);
        EXPECT_EQ(r.solutionCopy.count, 10 + k);
        EXPECT_EQ(r.solutionCoherent, k < 2 ? 1 : 0);
        EXPECT_EQ(r.jobs[k].inUse.load(), 0);
    }
}

// Dropped results used to keep their slots: with both slots of a kind held,
// every later capture of that kind was refused.
TEST_F(HotStartTest, DroppedResultsGiveTheirSlotsBackOnceTheirJobsAreGone)
{
    HeldExecutors();
    VlHotStartRegion& r = *VlHotStartOf(data_);
    VlHotStartReset(data_);
    for (uint32_t k = 0; k < 4; ++k) {
        r.results[k].startTime = VlHardwareTimeRef{.ticks = k, .week = 2300, .seconds = 100 + k, .nanoseconds = 0};
        r.jobs[k].inUse = 1;
    }
    // Slot 3's job has published but is still finishing on its executor.
    r.jobs[3].header.state = VL_JOB_STATE_RUNNING;
    r.resultMask = 0xE;
    EXPECT_EQ(HotStartNavSolution(nullptr, data_, 0), 0);
    EXPECT_EQ(r.solutionCoherent, 1) << "slot 1 taken";
    EXPECT_EQ(r.jobs[0].inUse.load(), 1) << "no result of its own: still posted";
    EXPECT_EQ(r.jobs[1].inUse.load(), 0);
    EXPECT_EQ(r.jobs[2].inUse.load(), 0);
    EXPECT_EQ(r.jobs[3].inUse.load(), 1) << "its executor still holds the record";
    r.jobs[3].header.state = VL_JOB_STATE_FREE;
    // With one slot of each pair free, the next captures find a place.
    uint32_t index = 9;
    EXPECT_EQ(GetHotStartJobIndex(data_->jenf, &r.jobs[2], &index), 0);
    EXPECT_EQ(index, 0u);
    VlHotStartReset(data_);
}

TEST_F(HotStartTest, PublishedResultIsSeenWhole)
{
    // A job thread fills its slot and publishes; the machine takes the slot
    // only after its bit is seen (run under TSan: no race on the slot).
    VlHotStartRegion& r = *VlHotStartOf(data_);
    for (uint32_t round = 0; round < 200; ++round) {
        r.solutionTaken = 0;
        const uint32_t k = round % 4;
        std::thread job([&, k, round] {
            HotStartResultSlot& slot = r.results[k];
            slot.results.count = static_cast<uint16_t>(round % VL_RAW_RESULTS_MAX + 1);
            for (uint16_t i = 0; i < slot.results.count; ++i) slot.results.measurements[i].prn = round % 32 + 1;
            slot.startTime = VlHardwareTimeRef{.ticks = round, .week = 2300, .seconds = round, .nanoseconds = 0};
            VlHotStartPublishResult(data_, 1u << k);
        });
        uint64_t spins = 0;
        while (VlHotStartResultPending(data_, 1u << k) == 0 && spins < 2000000000ull) {
            ++spins;
            std::this_thread::yield();
        }
        ASSERT_EQ(HotStartNavSolution(nullptr, data_, 0), 0);
        job.join();
        ASSERT_EQ(data_->currentResults.count, round % VL_RAW_RESULTS_MAX + 1);
        EXPECT_EQ(data_->currentResults.measurements[0].prn, round % 32 + 1);
        EXPECT_EQ(data_->currentResults.time.seconds, round);
        EXPECT_EQ(r.resultMask.load(), 0u);
    }
}

TEST_F(HotStartTest, TerminationLeavesForTheColdStartOrKeepsTheJobs)
{
    HeldExecutors();
    VlHotStartRegion& r = *VlHotStartOf(data_);
    Capture(512, 2, 1024);
    data_->snapKind = FM_SNAP_KIND_HOT_COHERENT;
    ASSERT_EQ(HotStartSendJobToProcess(nullptr, data_, 0), 0);
    // Neither an exit nor a cancel: the job stays for the next run.
    EXPECT_EQ(HotStartSMTerminate(nullptr, data_, 7), 7);
    uint32_t queued = 0;
    ASSERT_EQ(VlJobsExecutorGetNumJobInQ(data_->jobe, &queued), 0);
    EXPECT_EQ(queued, 1u);
    EXPECT_EQ(r.jobs[0].inUse.load(), 1);
    // A fix made: the exit is not taken.
    r.exitToColdStart = 1;
    r.fixMade = 1;
    EXPECT_EQ(HotStartSMTerminate(nullptr, data_, 7), 7);
    EXPECT_EQ(data_->modeCancel.load(), 0);
    // No fix: the verification cycle is reset and the jobs are dropped.
    r.fixMade = 0;
    r.verifyState = FM_HS_VERIFY_WINDOW;
    r.verifyFailures = 3;
    r.exitCriteriaCount = 2;
    r.lastNonCoherentSnapTime = AgpsTime{2300, 5, 0};
    EXPECT_EQ(HotStartSMTerminate(nullptr, data_, 7), 7);
    EXPECT_EQ(data_->modeCancel.load(), 1);
    EXPECT_EQ(r.verifyState.load(), FM_HS_VERIFY_IDLE);
    EXPECT_EQ(r.verifyFailures, 0u);
    EXPECT_EQ(r.exitCriteriaCount, 0);
    EXPECT_EQ(VlTimeIsZERO(&r.lastNonCoherentSnapTime), 1);
    ASSERT_EQ(VlJobsExecutorGetNumJobInQ(data_->jobe, &queued), 0);
    EXPECT_EQ(queued, 0u);
    EXPECT_EQ(r.jobs[0].inUse.load(), 0);
}

std::vector<std::string> gSteps;

TEST_F(HotStartTest, MachinePostsACaptureThenTakesItsResultOnTheNextRun)
{
    HeldExecutors();
    VlModeSeams seams = *gVlModeSeams;
    seams.multiCallClock = PlannedClock;
    seams.powerDownUp = [](VlAgpsData*, float, uint8_t) -> int32_t { return 0; };
    seams.requestNoneTrackingSnap = [](void* ud, void*, int32_t) -> int32_t {
        gSteps.push_back(ud == reinterpret_cast<void*>(&SingleCFixAidingHelper) ? "capture(cfix helper)" : "capture");
        return 0;
    };
    seams.serviceSnapWait = [](void*, void*, int32_t) -> int32_t {
        gSteps.push_back("snap wait");
        return 0;
    };
    seams.hotStartInternalSolution = [](void*, void*, int32_t) -> int32_t {
        gSteps.push_back("internal solution");
        return 0;
    };
    seams.handleLowQualitySolutionCond = [](void*, void*, int32_t, int32_t) -> int32_t { return 1; };
    seams.hotStartSolutionCond = [](void*, void*, int32_t, int32_t) -> int32_t {
        gSteps.push_back("solution refused");
        return 0;
    };
    seams.handleHardwareRecovery = [](void*, void*, int32_t prev) -> int32_t {
        gSteps.push_back("recovery " + std::to_string(prev));
        return prev;
    };
    gVlModeSeams = &seams;
    gSteps.clear();
    data_->active.hotIntegrationLength = 512;
    rig_.reading = VlHardwareTimeRef{.ticks = 5, .week = 2300, .seconds = 3999, .nanoseconds = 0};
    Capture(512, 2, 1u << 18);
    // The coherent capture is 400 ms away: no wait, the capture is taken and
    // posted; no result yet, so the run ends through the recovery.
    gPlan = {0, 400, 3000};
    VlHotStartRegion& r = *VlHotStartOf(data_);
    EXPECT_EQ(VlStateMachineRun(&kVlHotStartMachine, data_, 0, nullptr, nullptr), 0);
    EXPECT_EQ(gSteps, (std::vector<std::string>{"capture(cfix helper)", "snap wait", "recovery 0"}));
    EXPECT_EQ(r.jobs[0].inUse.load(), 1);
    EXPECT_EQ(r.jobs[0].header.state.load(), VL_JOB_STATE_QUEUED);
    EXPECT_EQ(r.jobs[0].sampleCount, 262144u);
    EXPECT_EQ(r.verifyState.load(), FM_HS_VERIFY_WINDOW);

    // The job publishes three measurements; the next run takes them without a capture.
    r.results[0].startTime = VlHardwareTimeRef{.ticks = 60, .week = 2300, .seconds = 4000, .nanoseconds = 0};
    r.results[0].results.count = 3;
    VlHotStartPublishResult(data_, 1);
    gSteps.clear();
    gPlan = {0, 2000, 3000};
    VlStateMachineRun(&kVlHotStartMachine, data_, 0, nullptr, nullptr);
    EXPECT_EQ(gSteps, (std::vector<std::string>{"internal solution", "solution refused", "recovery 0"}));
    EXPECT_EQ(r.solutionTaken.load(), 1);
    EXPECT_EQ(r.solutionCoherent, 1);
    EXPECT_EQ(r.resultMask.load(), 0u);
    EXPECT_EQ(r.jobs[0].inUse.load(), 0);
    EXPECT_EQ(data_->currentResults.time.seconds, 4000u);
    gVlModeSeams = vl_mode_test::Seams();
}

}  // namespace
