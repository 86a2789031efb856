/*
 * Runs one hot start pass as a table of states: plan a capture, wait for an earlier result or take
 * the capture, queue it for a worker, then turn a finished result into a solution. Captures go
 * into four job slots, two coherent then two non-coherent, and finished results come back as bits
 * in resultMask with the same numbering. The slots, results and verification state live in one
 * static region that outlasts a single pass, so a job queued in one pass can be picked up in a
 * later one. Cancellation travels as a result code from step to step and ends in the terminate
 * step.
 */
#include "engine/modes/hot_start/hot_start.h"

#include <algorithm>
#include <cstring>

#include "engine/core/aiding_adoption.h"
#include "engine/core/aiding_lists.h"
#include "engine/core/engine_messages.h"
#include "engine/core/mode_exits.h"
#include "engine/core/priority_manager.h"
#include "engine/core/results_list.h"
#include "engine/core/snap_service.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/tracking_aiming.h"
#include "engine/modes/tracking/tracking_mode.h"
#include "engine/runtime/event.h"
#include "engine/runtime/os/os_timing.h"

namespace {

constexpr int32_t kCancelled = -22;
constexpr int32_t kNoSlot = -3;
constexpr int32_t kNoTimeToWait = -3;
constexpr uint32_t kBytesPerBlock = 1024;
constexpr int32_t kTimeLost = -61;
constexpr int32_t kTimeInvalid = -4107;
constexpr uint32_t kClockRetrySleepUs = 10000;
// One bit per snap kind, so a single clock call schedules both kinds and the planner can compare
// their lead times.
constexpr uint16_t kMultiKinds6And7 = (1u << FM_SNAP_KIND_HOT_COHERENT) | (1u << FM_SNAP_KIND_HOT_NONCOHERENT);
constexpr uint8_t kCoherentRepetitions = 60;
constexpr uint8_t kNonCoherentRepetitions = 10;
constexpr uint32_t kVerifyCaptureMs = 128;
constexpr uint32_t kNonCoherentCaptureMs = 256;
constexpr uint16_t kSamplesPerMs = 1024;

VlHotStartRegion gRegion;
uint8_t gCoherentSamples[2][FM_HOT_START_COHERENT_BYTES];
uint8_t gNonCoherentSamples[2][FM_HOT_START_NONCOHERENT_BYTES];

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// Checks the code handed over by the previous step as well as the flag, so a cancel seen earlier
// in the pass still counts in the next step that asks.
bool Cancelled(const VlAgpsData* p, int32_t prev)
{
    return prev == kCancelled || p->modeCancel == 1;
}

// The tag of a slot equals 1 shifted by its index: for i = 1, jobs[1] gets 2 and jobs[3] gets 8.
// HotStartNavSolution relies on this when it uses bit k of resultMask to pick results[k] and
// jobs[k], so the order of the slots and the tags must change together.
void AttachBuffers(VlHotStartRegion& r)
{
    for (uint32_t i = 0; i < 2; ++i) {
        r.jobs[i].samples = gCoherentSamples[i];
        r.jobs[i].sampleBytes = FM_HOT_START_COHERENT_BYTES;
        r.jobs[i].tag = 1u << i;
        r.jobs[2 + i].samples = gNonCoherentSamples[i];
        r.jobs[2 + i].sampleBytes = FM_HOT_START_NONCOHERENT_BYTES;
        r.jobs[2 + i].tag = 4u << i;
    }
}

// A slot whose job is neither queued nor running is given back.
void FreeIfIdle(HotStartJobSlot& slot)
{
    // Checking the state first keeps a slot reserved while its job is still queued or running, so
    // a new capture isn't copied over its samples.
    if (slot.header.state.load() == VL_JOB_STATE_FREE) slot.inUse = 0;
}

void FreeIdleSlots(VlHotStartRegion& r)
{
    for (HotStartJobSlot& slot : r.jobs) FreeIfIdle(slot);
}

}  // namespace

// Every caller gets the same static region, whatever pData it passes. The buffers are attached on
// the first call; after that jobs[0].samples is non-null and the attachment is skipped.
VlHotStartRegion* VlHotStartOf(VlAgpsData* /*pData*/)
{
    if (gRegion.jobs[0].samples == nullptr) AttachBuffers(gRegion);
    return &gRegion;
}

void VlHotStartReset(VlAgpsData* pData)
{
    VlHotStartRegion& r = *VlHotStartOf(pData);
    // Clears the per-job fields but leaves samples, sampleBytes and tag alone, since VlHotStartOf
    // won't attach them again once they are set. Jobs are not removed or cancelled here, so none
    // should be queued or running when this is called.
    for (HotStartJobSlot& slot : r.jobs) {
        slot.header.id = 0;
        slot.header.type = 0;
        slot.header.priority = 0;
        slot.header.state = VL_JOB_STATE_FREE;
        slot.header.cancel = 0;
        slot.request = FmSnapRequest{};
        slot.inUse = 0;
        slot.sampleCount = 0;
    }
    for (HotStartResultSlot& slot : r.results) slot = HotStartResultSlot{};
    r.resultMask = 0;
    r.solutionReady = 0;
    r.solutionTaken = 0;
    r.solutionCoherent = 0;
    r.fixMade = 0;
    r.exitToColdStart = 0;
    r.highHdopSeen = 0;
    r.spotRotationIndex = 0;
    r.lastNonCoherentSnapTime = AgpsTime{};
    r.exitCriteriaCount = 0;
    r.verifyState = FM_HS_VERIFY_IDLE;
    r.verifyWindowStart = AgpsTime{};
    r.verifyFailures = 0;
    r.referenceTime = VlHardwareTimeRef{};
    r.solutionCopy = RawResults{};
    std::memset(gCoherentSamples, 0, sizeof gCoherentSamples);
    std::memset(gNonCoherentSamples, 0, sizeof gNonCoherentSamples);
}

// Converts a capture length in ms to bytes in whole 1024-byte blocks, limited to the slot. With
// sampleSize 2 a block covers 2 ms, so 256 ms needs 128 blocks or 131072 bytes; with sampleSize 1
// it covers 4 ms and the same length needs 65536. A remainder shorter than a block is dropped.
uint32_t HotStartSampleBytes(const FmSnapRequest& request, uint32_t slotBytes)
{
    const uint32_t msPerBlock = request.sampleSize == 1 ? 4 : 2;
    // In 64 bits: a configured length must not wrap past the clamp.
    const uint64_t bytes = static_cast<uint64_t>(request.snapLength / msPerBlock) * kBytesPerBlock;
    return static_cast<uint32_t>(std::min<uint64_t>(bytes, slotBytes));
}

// Picks which slot of a pair takes the next capture. A free slot wins, the first one before the
// second; if both are taken, a job still waiting in the queue is pulled out and its slot reused,
// so fresh samples replace ones not yet started. The index is written only when the result is not
// negative.
int32_t GetHotStartJobIndex(VlJobsExecutor* pExecutor, HotStartJobSlot* pPair, uint32_t* pIndex)
{
    if (pExecutor == nullptr || pPair == nullptr || pIndex == nullptr) return -1;
    if (pPair[0].inUse.load() == 0) {
        *pIndex = 0;
        return 0;
    }
    if (pPair[1].inUse.load() == 0) {
        *pIndex = 1;
        return 0;
    }
    int32_t removed = -1;
    const int32_t rc = VlJobsExecutorSearchAndRemove(pExecutor, VL_JOB_STATE_QUEUED, &removed);
    if (rc < 0) return rc;
    // Nothing was waiting in the queue, so neither slot can be given up and the caller has to skip
    // this capture.
    if (removed == -1) return kNoSlot;
    if (removed == pPair[0].header.id) {
        *pIndex = 0;
    } else if (removed == pPair[1].header.id) {
        *pIndex = 1;
    } else {
        return kNoSlot;
    }
    return rc;
}

int32_t HotStartForceNcfixSnap(VlAgpsData* pData, const AgpsTime* pPlanned)
{
    if (pData == nullptr || pPlanned == nullptr) return 0;
    VlHotStartRegion& r = *VlHotStartOf(pData);
    // The first planned time only starts the interval, so a non-coherent capture can't be forced
    // until a later call finds more than FM_HOT_START_FORCE_NC_S seconds between the two.
    if (VlTimeIsZERO(&r.lastNonCoherentSnapTime) == 1) {
        r.lastNonCoherentSnapTime = *pPlanned;
        return 0;
    }
    float seconds = 0.0f;
    VlTimeDiff(pPlanned, &r.lastNonCoherentSnapTime, &seconds);
    return seconds > FM_HOT_START_FORCE_NC_S ? 1 : 0;
}

void VlHotStartPublishResult(VlAgpsData* pData, uint32_t tag)
{
    VlHotStartRegion& r = *VlHotStartOf(pData);
    // The release order pairs with the acquire loads of resultMask: a reader that sees the bit
    // also sees the result written before it. The result slot must therefore be complete before
    // this call.
    r.resultMask.fetch_or(tag, std::memory_order_release);
    // Once a solution has been taken in this pass the wake-up is skipped; the bit stays set, and
    // HotStartInitilize clears solutionTaken for the next pass.
    if (r.solutionTaken.load() == 0) VlEventSignal(pData->hotStartEvent);
}

int32_t VlHotStartResultPending(VlAgpsData* pData, uint32_t tag)
{
    return (VlHotStartOf(pData)->resultMask.load(std::memory_order_acquire) & tag) != 0 ? 1 : 0;
}

// Claims both executors for the hot start before any later step queues work. It leaves the slots
// and resultMask untouched, and hands the previous result on unchanged.
int32_t HotStartCleanJobs(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    uint8_t changed = 0;
    VlJobsExecutorSetOwner(p->jobe, FM_HOT_START_JOB_OWNER, &changed);
    VlJobsExecutorSetOwner(p->jenf, FM_HOT_START_JOB_OWNER, &changed);
    return previousResult;
}

int32_t HotStartInitilize(void* /*pUserData*/, void* pContext, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlHotStartRegion& r = *VlHotStartOf(p);
    FmSetBasePriority(p, p->basePriority[0]);
    VlAgpsSendStatus(p, "HS");
    // The per-pass flags are cleared, but resultMask is not: results published by jobs of an
    // earlier pass must stay visible to the wait and solution steps.
    r.solutionReady = 0;
    r.solutionTaken = 0;
    r.solutionCoherent = 0;
    r.fixMade = 0;
    // The captures' aiding helper predicts HOW bits for the capture times
    // that carry them; without bits the coherent search finds nothing.
    p->navFix.haveDataBits = isHaveDataBits;
    p->currentResults = RawResults{};
    VlHardwareTimeRef reading{};
    if (gVlModeSeams->getHardwareTime(p, &p->calibrationTime, &reading) < 0) return kTimeLost;
    const AgpsTime now = VlModeGpsTime(reading);
    VlModeRecordOf(p)->latestHardwareTime = now;
    // Verification moves from IDLE to WINDOW here, and to DUE on a later pass once more than
    // verifyAidingPeriod seconds have gone by. HotStartSendJobToProcess then moves DUE to POSTED
    // when it handles a non-coherent capture.
    const uint32_t state = r.verifyState.load();
    if (state == FM_HS_VERIFY_WINDOW) {
        float seconds = 0.0f;
        VlTimeDiff(&now, &r.verifyWindowStart, &seconds);
        // Unsigned: a window start in the future counts as long past.
        const auto elapsed = static_cast<uint32_t>(static_cast<int64_t>(seconds));
        if (elapsed > p->verifyAidingPeriod) r.verifyState = FM_HS_VERIFY_DUE;
    } else if (state == FM_HS_VERIFY_IDLE) {
        r.verifyWindowStart = now;
        r.exitToColdStart = 0;
        r.verifyState = FM_HS_VERIFY_WINDOW;
        p->snapRequest.additionalDrift = 0.0f;
    }
    const int32_t rc = gVlModeSeams->powerDownUp(p, p->snapRequest.clockDrift, 0);
    // Runs even if the power cycle failed; rc is kept and returned afterwards, so the state table
    // still sees the failure.
    VlAgpsHandleResults(p, &p->currentResults, nullptr, nullptr, 1);
    return rc;
}

// Chooses the kind and start time of the next capture from the schedule and fills in the request.
// The table runs it twice: first to learn how long the wait may last, then again after the wait,
// because the first plan may be out of date by then.
int32_t HotStartPrepareMultipuleSnap(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlHotStartRegion& r = *VlHotStartOf(p);
    p->multiSnapMask = kMultiKinds6And7;
    int32_t rc = gVlModeSeams->multiCallClock(p);
    if (rc == kTimeInvalid) {
        // Pauses before reporting the failure, so repeated passes with an invalid time don't spin.
        VlTimeSleep(kClockRetrySleepUs);
        return rc;
    }
    if (rc < 0) return rc;
    uint32_t coherent = 0;
    uint32_t nonCoherent = 0;
    rc = VlAgpsGetSnapTypeIndex(p, FM_SNAP_KIND_HOT_COHERENT, &coherent);
    if (rc >= 0) rc = VlAgpsGetSnapTypeIndex(p, FM_SNAP_KIND_HOT_NONCOHERENT, &nonCoherent);
    if (rc < 0 || coherent >= FM_SCHEDULE_SLOTS || nonCoherent >= FM_SCHEDULE_SLOTS) return rc < 0 ? rc : -1;
    const FmServiceState& s = p->service;
    uint32_t chosen = coherent;
    p->snapKind = FM_SNAP_KIND_HOT_COHERENT;
    // The kind that can start sooner wins, and a tie goes to the coherent one. With leads of 900
    // and 700 ms the non-coherent capture is chosen; with 700 and 700 the coherent one is, unless
    // the interval check forces a change of kind.
    if (s.scheduleLeadMs[coherent] > s.scheduleLeadMs[nonCoherent]) {
        chosen = nonCoherent;
        p->snapKind = FM_SNAP_KIND_HOT_NONCOHERENT;
    } else {
        const AgpsTime planned = VlModeGpsTime(s.scheduleStamps[coherent]);
        // The coherent capture keeps its planned start when forced over.
        if (HotStartForceNcfixSnap(p, &planned) == 1) p->snapKind = FM_SNAP_KIND_HOT_NONCOHERENT;
    }
    p->snapRequest.startStamp = s.scheduleStamps[chosen];
    p->snapStartDelayMs = s.scheduleLeadMs[chosen];
    FmSnapRequest& q = p->snapRequest;
    q.snapKind = 0;
    q.agcTimeMs = 0;
    q.sampleSize = 1;
    q.geometry.samplesPerMs = kSamplesPerMs;
    if (p->snapKind == FM_SNAP_KIND_HOT_COHERENT) {
        q.snapLength = p->active.hotIntegrationLength;
        q.blockLength = p->active.hotIntegrationLength;
        q.repetition = kCoherentRepetitions;
        // Overrides the default of 1 set above, which doubles the bytes per ms that
        // HotStartSampleBytes computes for the coherent slot.
        q.sampleSize = 2;
    } else {
        // A verification that is due uses a capture half the usual length, 128 ms instead of 256.
        const uint32_t ms = r.verifyState.load() == FM_HS_VERIFY_DUE ? kVerifyCaptureMs : kNonCoherentCaptureMs;
        q.snapLength = ms;
        q.blockLength = ms;
        q.repetition = kNonCoherentRepetitions;
    }
    return rc;
}

// Success means there may be a result to use, and the table jumps to the solution step. A failure,
// including too little time to wait, has no entry in the table's action list, so the pass goes on
// to plan and take a capture.
int32_t HotStartWaitForSolution(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlHotStartRegion& r = *VlHotStartOf(p);
    if (r.resultMask.load(std::memory_order_acquire) != 0) return 0;
    if (p->snapStartDelayMs <= FM_HOT_START_NO_WAIT_MS) return kNoTimeToWait;
    // Wake 500 ms before the planned start, in time to take the capture.
    const uint64_t us = static_cast<uint64_t>(p->snapStartDelayMs) * 1000u - FM_HOT_START_NO_WAIT_MS * 1000u;
    return VlEventWait(p->hotStartEvent, static_cast<uint32_t>(std::min<uint64_t>(us, UINT32_MAX)));
}

// Copies the finished capture into a job slot and queues it on the executor for its kind. The copy
// frees the shared capture buffer for the next snap while the worker is still busy with this one.
int32_t HotStartSendJobToProcess(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlHotStartRegion& r = *VlHotStartOf(p);
    const bool coherent = p->snapKind == FM_SNAP_KIND_HOT_COHERENT;
    if (!coherent && p->snapKind != FM_SNAP_KIND_HOT_NONCOHERENT) return -1;
    VlJobsExecutor* executor = coherent ? p->jobe : p->jenf;
    HotStartJobSlot* pair = coherent ? &r.jobs[0] : &r.jobs[2];
    uint32_t index = 0;
    int32_t rc = GetHotStartJobIndex(executor, pair, &index);
    if (rc < 0) return rc;
    HotStartJobSlot& slot = pair[index];
    if (!coherent && r.verifyState.load() == FM_HS_VERIFY_DUE) r.verifyState = FM_HS_VERIFY_POSTED;
    slot.header.type = coherent ? FM_JOB_HOT_START_COHERENT : FM_JOB_HOT_START_NONCOHERENT;
    slot.header.priority = FM_HOT_START_JOB_PRIORITY;
    slot.header.cancel = 0;
    slot.inUse = 1;
    slot.request = p->snapRequest;
    slot.threshold = coherent ? 0 : FM_HOT_START_NC_THRESHOLD;
    uint32_t bytes = 0;
    if (coherent) {
        bytes = HotStartSampleBytes(slot.request, slot.sampleBytes);
    } else {
        // Non-coherent requests use sampleSize 1, so a block is 4 ms: 256 ms gives 65536 bytes and
        // a 128 ms verification gives 32768, before the limits.
        const uint64_t wanted = static_cast<uint64_t>(slot.request.snapLength / 4) * kBytesPerBlock;
        bytes = static_cast<uint32_t>(std::min<uint64_t>(wanted, slot.sampleBytes));
    }
    // Never past what the capture buffer holds either.
    bytes = p->sampleBuffer == nullptr ? 0 : std::min(bytes, p->sampleBufferSize);
    if (bytes != 0) std::memcpy(slot.samples, p->sampleBuffer, bytes);
    slot.sampleCount = bytes;
    // The state is set before the job is added, after all other fields are filled, because a
    // worker may pick the job up as soon as the executor has it. If adding fails, both the state
    // and inUse are rolled back so the slot isn't lost.
    slot.header.state = VL_JOB_STATE_QUEUED;
    rc = VlJobsExecutorAdd(executor, &slot.header);
    if (rc < 0) {
        slot.header.state = VL_JOB_STATE_FREE;
        slot.inUse = 0;
        return rc;
    }
    // Updated only after the job was accepted, so a failed attempt doesn't push back the next
    // forced non-coherent capture.
    if (!coherent) r.lastNonCoherentSnapTime = VlModeGpsTime(p->snapRequest.startStamp);
    return rc;
}

int32_t HotStartNavSolutionCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    return VlHotStartOf(p)->resultMask.load(std::memory_order_acquire) != 0 ? 1 : 0;
}

int32_t HotStartCallTBDCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    // Bits 0 and 1 belong to the coherent slots, so a pending non-coherent result alone gives 0.
    return (VlHotStartOf(p)->resultMask.load(std::memory_order_acquire) & 0x3u) != 0 ? 1 : 0;
}

// Takes the first usable pending result, scanning from slot 0, so coherent results go before
// non-coherent ones. Returns 0 even if none was usable; solutionReady tells whether one was taken.
int32_t HotStartNavSolution(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlHotStartRegion& r = *VlHotStartOf(p);
    const uint32_t mask = r.resultMask.load(std::memory_order_acquire);
    for (uint32_t k = 0; k < FM_HOT_START_SLOTS; ++k) {
        if ((mask & (1u << k)) == 0) continue;
        HotStartResultSlot& result = r.results[k];
        p->currentResults = result.results;
        p->snapRequest.aiding = result.aiding;
        // A zero week marks a result without a valid time. Its data has already been copied to
        // currentResults, but solutionReady stays unset and the scan moves on.
        if (result.startTime.week == 0) {
            // Not usable: the job may refill the slot once its bit is clear.
            if (k >= 2) p->snapRequest.startStamp = r.referenceTime;
            r.resultMask.fetch_and(~(1u << k), std::memory_order_acq_rel);
            FreeIfIdle(r.jobs[k]);
            if (r.solutionTaken.load() == 1) break;
            continue;
        }
        r.referenceTime = result.startTime;
        r.jobs[k].inUse = 0;
        p->snapRequest.startStamp = result.startTime;
        p->currentResults.time = VlModeGpsTime(result.startTime);
        r.solutionCopy = p->currentResults;
        r.solutionReady = 1;
        r.highHdopSeen = 0;
        r.solutionCoherent = k < 2 ? 1 : 0;
        FmUpdateData(p);
        r.solutionTaken = 1;
        // The other pending results are dropped with this one, and their
        // slots with them: a dropped result is never taken, so nothing else
        // would give its slot back while the hot start goes on.
        const uint32_t dropped = r.resultMask.exchange(0, std::memory_order_acq_rel) & ~(1u << k);
        for (uint32_t d = 0; d < FM_HOT_START_SLOTS; ++d) {
            if ((dropped & (1u << d)) != 0) FreeIfIdle(r.jobs[d]);
        }
        break;
    }
    return 0;
}

int32_t HotStartSMTerminate(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlHotStartRegion& r = *VlHotStartOf(p);
    // Leaving for a cold start happens only if this pass made no fix. Verification then starts
    // over, and setting modeCancel makes later steps stop; the job cleanup below runs for this
    // case and for an outside cancel alike.
    if (r.exitToColdStart.load() == 1 && r.fixMade == 0) {
        r.verifyState = FM_HS_VERIFY_IDLE;
        r.verifyFailures = 0;
        r.exitCriteriaCount = 0;
        r.lastNonCoherentSnapTime = AgpsTime{};
        ExitToAutonomous(p);
        p->modeCancel = 1;
    } else if (p->modeCancel.load() != 1) {
        return previousResult;  // the jobs go on for the next run
    }
    // Waiting jobs are removed before running ones are cancelled, so a worker that stops early
    // doesn't find another hot start job to begin. Slots whose job hasn't reached the free state
    // yet stay reserved.
    VlJobsExecutorRemoveJobs(p->jobe, VL_JOB_STATE_QUEUED);
    VlJobsExecutorRemoveJobs(p->jenf, VL_JOB_STATE_QUEUED);
    VlJobsExecutorCancelJobs(p->jobe, FM_JOB_HOT_START_COHERENT);
    VlJobsExecutorCancelJobs(p->jenf, FM_JOB_HOT_START_NONCOHERENT);
    FreeIdleSlots(r);
    return previousResult;
}

int32_t HotStartRequestMultipuleSnap(void* pUserData, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    // pUserData carries a function pointer, not data: the state's table entry has to supply an
    // aiding helper of exactly this type.
    return FmRequestSnap(p, 0, reinterpret_cast<FmAidingHelper>(pUserData));
}

namespace {

// Steps the engine core and the solution provide, reached through the seams.
int32_t Solution(void* /*pUserData*/, void* pContext, int32_t /*previousResult*/)
{
    // Runs a nested state machine on the same context; its final result becomes the result of this
    // one state.
    return VlStateMachineRun(gVlModeSeams->hotStartSolution, pContext, 0, nullptr, nullptr);
}

// These are positions in kHotStartStates, counted from 0: HotStartNavSolution is entry 8 and the
// hardware recovery is entry 12. Adding, removing or moving a state means updating them.
constexpr int16_t kNavSolution = 8;
constexpr int16_t kRecovery = 12;

// A failed start still goes to the solution step, since an earlier pass may have left a result;
// without one, that step's condition leads on to recovery.
constexpr VlStateAction kFailToNav[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kNavSolution}};
constexpr VlStateAction kFailToRecovery[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kRecovery}};
constexpr VlStateAction kReadyToNav[] = {{.result = VL_STATE_ANY_SUCCESS, .nextState = kNavSolution}};
constexpr VlStateCondition kNavCond[] = {{.cond = HotStartNavSolutionCond, .elseState = kRecovery}};
constexpr VlStateCondition kLowQualityCond[] = {
    {.cond = VlGuardViaSeam<&VlModeSeams::handleLowQualitySolutionCond>, .elseState = kRecovery}};
constexpr VlStateCondition kSolutionCond[] = {
    {.cond = VlGuardViaSeam<&VlModeSeams::hotStartSolutionCond>, .elseState = kRecovery}};

// Order matters, because a state without a matching action continues with the next entry. Failures
// and unmet conditions lead to entry 12 rather than straight out, so recovery and
// HotStartSMTerminate still run.
const VlStateMachineState kHotStartStates[] = {
    VlHandlerState(HotStartCleanJobs, "HotStartCleanJobs", 0, nullptr, 0, nullptr),
    VlHandlerState(HotStartInitilize, "HotStartInitilize", 0, nullptr, 1, kFailToNav),
    VlHandlerState(HotStartPrepareMultipuleSnap, "HotStartPrepareMultipuleSnap", 0, nullptr, 1, kFailToRecovery),
    VlHandlerState(HotStartWaitForSolution, "HotStartWaitForSolution", 0, nullptr, 1, kReadyToNav),
    VlHandlerState(HotStartPrepareMultipuleSnap, "HotStartPrepareMultipuleSnap", 0, nullptr, 1, kFailToRecovery),
    VlHandlerState(VlViaSeam<&VlModeSeams::requestNoneTrackingSnap>, "RequestNoneTrackingSnap", 0, nullptr, 1,
                   kFailToRecovery, reinterpret_cast<void*>(&SingleCFixAidingHelper)),
    VlHandlerState(VlViaSeam<&VlModeSeams::serviceSnapWait>, "FmServiceSnapWait", 0, nullptr, 1, kFailToRecovery),
    VlHandlerState(HotStartSendJobToProcess, "HotStartSendJobToProcess", 0, nullptr, 1, kFailToRecovery),
    VlHandlerState(HotStartNavSolution, "HotStartNavSolution", 1, kNavCond, 0, nullptr),
    VlHandlerState(EnableRegression, "EnableRegression", 0, nullptr, 0, nullptr),
    VlHandlerState(VlViaSeam<&VlModeSeams::hotStartInternalSolution>, "HotStartInternalSolution", 1, kLowQualityCond, 0,
                   nullptr),
    VlHandlerState(Solution, "HotStartSolutionSM", 1, kSolutionCond, 0, nullptr),
    VlHandlerState(VlViaSeam<&VlModeSeams::handleHardwareRecovery>, "HandleHardwareRecovery", 0, nullptr, 0, nullptr),
    VlHandlerState(HotStartSMTerminate, "HotStartSMTerminate", 0, nullptr, 0, nullptr),
};

}  // namespace

// numStates must match the number of entries in kHotStartStates, the last being
// HotStartSMTerminate at index 13.
const VlStateMachine kVlHotStartMachine = {.name = "HotStartSM", .pStates = kHotStartStates, .numStates = 14};
