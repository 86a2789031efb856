/*
 * Checks whether the aiding can be believed by capturing a snap and searching it twice: first for
 * the predicted satellites and, if too few turn up, for others without aiding. Strong satellites
 * found only the second way mean the aiding is wrong, and the engine is sent to autonomous mode. A
 * small state machine on "_FM_" times the check, takes the capture and copies it into a job slot,
 * and the handler on "JOBE" runs the searches. Both sides share one region, whose verifyState and
 * job state decide who may act on it. The seam defaults near the end set up the actual search
 * calls.
 */
#include "engine/modes/hot_start/aiding_verification.h"

#include <algorithm>
#include <cstring>

#include "engine/aiding/adm.h"
#include "engine/core/aiding_lists.h"
#include "engine/core/drift_calibration.h"
#include "engine/core/mode_exits.h"
#include "engine/core/snap_detection.h"
#include "engine/core/strip_slots.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/selection/mode_selection.h"
#include "engine/runtime/log.h"
#include "engine/runtime/memory.h"

namespace {

constexpr int32_t kCancelled = -22;
constexpr int32_t kSlotBusy = -3;
constexpr int32_t kTimeLost = -61;
constexpr uint8_t kPredictionSelector = 11;
constexpr uint8_t kPredictionAlmanacOption = 1;
constexpr uint32_t kAlmanacType = 1;
constexpr uint8_t kAllCandidates = 32;
constexpr const char* kScratchTag = "VERIFY-COND";

// The single region shared by the state machine and the job. The accessor ignores its argument, so
// there is one verification at a time whichever record is passed.
VlVerifyConditionsRegion gRegion;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

AgpsTime CaptureTime(const FmSnapRequest& request)
{
    return VlModeGpsTime(request.startStamp);
}

// The aided search's block and the unaided search's block of job 14.
struct AidedScratch {
    RawResults results;
    // Lives in the scratch block and is handed on to the unaided search, so the block may be freed
    // only after that search has returned.
    VerifyExclusionTable table;
};
struct UnaidedScratch {
    RawResults results;
    AgpsAiding satellites;
};

// A match on the PRN alone is enough, the SNR is not looked at. The count is clamped to the array
// size so that an oversized one cannot read past the entries.
bool Found(const RawResults& set, uint8_t prn)
{
    const uint32_t n = std::min<uint32_t>(set.count, VL_RAW_RESULTS_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        if (set.measurements[i].prn == prn) return true;
    }
    return false;
}

void ClearFreeStripSlots(FmStripState& strips)
{
    for (FmStripJobSlot& slot : strips.slots) {
        // A queued or running decoding job still owns its record.
        if (slot.job.state.load() == VL_JOB_STATE_FREE) FmStripSlotClear(&slot);
    }
}

}  // namespace

// ---- Exclusion table ----

void VlVerifyExclusionInit(VerifyExclusionTable* pTable)
{
    if (pTable == nullptr) return;
    // Zeroed flags mean that no satellite is excluded. The flag of a PRN sits at tail[prn + 1], so
    // PRN 1 uses tail[2], and the first two bytes of the tail are not flags. The helpers below
    // keep to this layout.
    std::memset(pTable, 0, sizeof *pTable);
    for (int32_t i = 0; i < kNcfixCandidates; ++i) pTable->prns[i] = static_cast<int16_t>(i + 1);
    pTable->count = kNcfixCandidates;
}

// Any non-zero value is stored as 1. A PRN outside the candidate range is ignored, which lets
// callers pass list entries unchecked.
void VlVerifyExclusionSet(VerifyExclusionTable* pTable, uint8_t prn, uint8_t exclude)
{
    if (pTable == nullptr || prn < 1 || prn > kNcfixCandidates) return;
    pTable->tail[prn - 1 + 2] = exclude != 0 ? 1 : 0;
}

// A missing table or a PRN out of range reads as 0, the same answer as for a satellite that is not
// excluded.
uint8_t VlVerifyExclusionOf(const VerifyExclusionTable* pTable, uint8_t prn)
{
    if (pTable == nullptr || prn < 1 || prn > kNcfixCandidates) return 0;
    return pTable->tail[prn - 1 + 2];
}

uint16_t VlVerifyExclusionOpenCount(const VerifyExclusionTable* pTable)
{
    if (pTable == nullptr) return 0;
    uint16_t open = 0;
    for (int32_t i = 0; i < kNcfixCandidates; ++i) {
        if (pTable->tail[i + 2] == 0) ++open;
    }
    return open;
}

// The returned pointer is indexed by PRN minus 1 and points into the table, so it is valid only as
// long as the table is.
const uint8_t* VlVerifyExclusionBytes(const VerifyExclusionTable* pTable)
{
    return pTable == nullptr ? nullptr : pTable->tail + 2;
}

uint32_t VlRawBytesPerMs(const FmSnapRequest& request)
{
    // Any sample size other than 1 is counted at the 2-bit rate.
    return request.sampleSize == 1 ? FM_RAW_BYTES_PER_MS_1BIT : FM_RAW_BYTES_PER_MS_2BIT;
}

uint32_t VlRawSearchableMs(const FmSnapRequest& request, uint32_t bytes)
{
    // The division drops a started millisecond: bytes for 79.5 ms allow 79 ms at most, and fewer
    // if the snap itself is shorter. Zero bytes give 0, which the searches refuse.
    return std::min(request.snapLength, bytes / VlRawBytesPerMs(request));
}

// ---- Region ----

VlVerifyConditionsRegion* VlVerifyConditionsOf(VlAgpsData* /*pData*/)
{
    return &gRegion;
}

// Forces the job to free and wipes its samples, so it must not run while the executor still holds
// the slot.
void VlVerifyConditionsReset(VlAgpsData* pData)
{
    VlVerifyConditionsRegion& r = *VlVerifyConditionsOf(pData);
    r.job.header.id = 0;
    r.job.header.type = 0;
    r.job.header.priority = 0;
    r.job.header.state = VL_JOB_STATE_FREE;
    r.job.header.cancel = 0;
    r.job.request = FmSnapRequest{};
    r.job.sampleCount = 0;
    std::memset(r.job.samples, 0, sizeof r.job.samples);
    r.verifyState = FM_VERIFY_IDLE;
    r.verifyArmTime = AgpsTime{};
}

// ---- The machine's states on "_FM_" ----

int32_t VerifiyConditionsSMCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || FmModeIsCancelled(p, previousResult)) return 0;
    // The check is considered at exactly one cold aided retry. With any other count the region is
    // left as it is.
    if (p->active.coldAidedRetries != 1) return 0;
    VlVerifyConditionsRegion& r = *VlVerifyConditionsOf(p);
    VlHardwareTimeRef reading{};
    // A lost time base admits: the capture that follows meets it and recovers.
    const int32_t rc = gVlModeSeams->getHardwareTime(p, &p->calibrationTime, &reading);
    if (rc == kTimeLost) return 1;
    if (rc < 0) return 0;  // no reading to arm or time with
    const AgpsTime now = VlModeGpsTime(reading);
    VlModeRecordOf(p)->latestHardwareTime = now;
    const uint32_t state = r.verifyState.load();
    // The first call only starts the clock. A later one admits the check once more than
    // FM_VERIFY_ARM_S seconds have passed; exactly that many are not enough.
    if (state == FM_VERIFY_IDLE) {
        r.verifyArmTime = now;
        r.verifyState = FM_VERIFY_ARMED;
        return 0;
    }
    // Admitted or posted means that a check is already under way, so no second one is started on
    // the shared slot.
    if (state != FM_VERIFY_ARMED) return 0;
    int32_t seconds = 0;
    VlTimeDiffSec(&now, &r.verifyArmTime, &seconds);
    // Unsigned: an arm time in the future counts as long past.
    if (static_cast<uint32_t>(seconds) <= FM_VERIFY_ARM_S) return 0;
    // The next waiting period is counted from this admission. The job and the termination go back
    // to armed without touching the time, so a stale value here would admit the next check too
    // early.
    r.verifyArmTime = now;
    r.verifyState = FM_VERIFY_ADMITTED;
    return 1;
}

int32_t VerifiyConditionsInitilize(void* /*pUserData*/, void* pContext, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    // Slots that are free are emptied before the capture settings change; those with a decoding
    // job pending are left alone.
    ClearFreeStripSlots(p->strips);
    FmSnapRequest& q = p->snapRequest;
    q.snapKind = 0;
    q.snapLength = FM_VERIFY_CAPTURE_MS;
    q.agcTimeMs = 0;
    // The block is as long as the snap, so the capture consists of a single block.
    q.blockLength = FM_VERIFY_CAPTURE_MS;
    q.repetition = FM_VERIFY_REPETITIONS;
    q.phaseOffset = 0.0f;
    // Has to agree with the byte count used when the samples are copied: a size of 2 selects the
    // 2-bit rate in VlRawBytesPerMs.
    q.sampleSize = 2;
    q.geometry.samplesPerMs = 1024;
    return 0;
}

// Handed to the snap request state as its user data. It refreshes the prediction list for the
// present time, and its result tells the requester whether the time base was lost.
int32_t VerifiyConditionsAidingHelper(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    pData->snapRequest.dataBitAiding = 0;
    VlHardwareTimeRef reading{};
    const int32_t rc = gVlModeSeams->getHardwareTime(pData, &pData->calibrationTime, &reading);
    // Returns before the recorded time is touched, since a lost time base gives no usable reading.
    if (rc == kTimeLost) return rc;
    const AgpsTime now = VlModeGpsTime(reading);
    VlModeRecordOf(pData)->latestHardwareTime = now;
    if (rc >= 0) {
        gVlModeSeams->calcAidingBySource(pData->tracking, &now, 0.0, &pData->snapRequest.aiding, kPredictionSelector,
                                         kPredictionAlmanacOption);
    }
    return rc;
}

int32_t VerifyConditionsSendJobToProcess(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (FmModeIsCancelled(p, previousResult)) return kCancelled;
    VlVerifyConditionsRegion& r = *VlVerifyConditionsOf(p);
    VerifyConditionsJobSlot& slot = r.job;
    // The executor still holds the last job's record: it is not refilled.
    if (slot.header.state.load() != VL_JOB_STATE_FREE) return kSlotBusy;
    slot.header.type = FM_JOB_VERIFY_CONDITIONS;
    slot.header.priority = FM_VERIFY_JOB_PRIORITY;
    slot.header.cancel = 0;
    slot.request = p->snapRequest;
    // Multiplied in 64 bits so that a large snap length cannot wrap to a small size before it is
    // clamped to the slot.
    const uint64_t wanted = static_cast<uint64_t>(slot.request.snapLength) * VlRawBytesPerMs(slot.request);
    uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(wanted, sizeof slot.samples));
    // The copy is limited by three sizes: what the request wants, what the slot holds and what the
    // sample buffer has. Without a buffer the job is still posted with 0 bytes, and the searches
    // then refuse it for having nothing to search.
    bytes = p->sampleBuffer == nullptr ? 0 : std::min(bytes, p->sampleBufferSize);
    // The job works on its own copy, so a later capture can refill the shared buffer while the
    // searches run.
    if (bytes != 0) std::memcpy(slot.samples, p->sampleBuffer, bytes);
    slot.sampleCount = bytes;
    // Both states are set before the job is added because the executor may start it at once. The
    // handler only searches when it sees the posted state, so setting that afterwards could make
    // it skip the work.
    slot.header.state = VL_JOB_STATE_QUEUED;
    r.verifyState = FM_VERIFY_POSTED;
    const int32_t rc = VlJobsExecutorAdd(p->jobe, &slot.header);
    if (rc < 0) {
        // Not posted: the termination arms the check again.
        slot.header.state = VL_JOB_STATE_FREE;
        r.verifyState = FM_VERIFY_ADMITTED;
    }
    return rc;
}

int32_t VerifyConditionsTerminate(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return previousResult;
    VlVerifyConditionsRegion& r = *VlVerifyConditionsOf(p);
    uint32_t admitted = FM_VERIFY_ADMITTED;
    // The exchange succeeds only from admitted, that is when the machine ended before a job was
    // posted. A posted check stays with its handler, and an idle or armed state is not overwritten
    // if the job has already finished.
    r.verifyState.compare_exchange_strong(admitted, FM_VERIFY_ARMED);
    return previousResult;
}

// ---- Job 14 on "JOBE" ----

int32_t verifyConditions(VlAgpsData* pData, VerifyConditionsJobSlot* pJob, void* pWorkPad, uint32_t workPadSize,
                         VerifyExclusionTable* pTable, uint16_t* pFound)
{
    if (pData == nullptr || pJob == nullptr || pTable == nullptr || pFound == nullptr) return -1;
    *pFound = 0;
    UnaidedScratch* s = nullptr;
    int32_t rc = gVlModeSeams->jobScratchAllocate(reinterpret_cast<void**>(&s), sizeof(UnaidedScratch), kScratchTag);
    // An allocation that reports success without giving a block is turned into -5, so the caller
    // sees a failure in both cases.
    if (rc < 0 || s == nullptr) return rc < 0 ? rc : -5;
    // Without predictions the search cannot be steered by the very aiding that is being checked.
    // The aided search must be finished by now, as this clears the list in the job's own request.
    pJob->request.aiding = AgpsAiding{};
    const AgpsTime captured = CaptureTime(pJob->request);
    float limit = 0.0f;
    // The drift limit is taken for the moment of the capture, not for now, because the job may run
    // some time after the samples were taken.
    gVlModeSeams->driftErrLimit(pData, &limit, captured);
    pTable->count = VlVerifyExclusionOpenCount(pTable);
    const auto* cancel = reinterpret_cast<const volatile uint8_t*>(&pJob->header.cancel);
    rc = gVlModeSeams->jobUnaidedSearch(pData, &pJob->request, pJob->samples, pJob->sampleCount,
                                        VlVerifyExclusionBytes(pTable), limit, pWorkPad, workPadSize, cancel,
                                        &s->results);
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "verification: unaided search %d found %d", static_cast<int>(rc),
           static_cast<int>(s->results.count));
    // Only the first entry is held against the threshold, and it must exceed it. If it does, the
    // whole count is reported; if not, the set counts as nothing found however many entries it
    // has.
    if (rc >= 0 && s->results.count != 0 && s->results.measurements[0].snr > pData->verifyAidingSnr)
        *pFound = s->results.count;
    // The result is that of the release. A failed search shows up to the caller as zero satellites
    // found.
    return VlMemoryFreeEx(reinterpret_cast<void**>(&s), __FILE__, __LINE__);
}

namespace vlmodes {

int32_t HandleVerifyConditions(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || pJob == nullptr) return -1;
    VlVerifyConditionsRegion& r = *VlVerifyConditionsOf(p);
    // Results and states live in the region, so a job record other than the region's own slot is
    // refused.
    if (pJob != &r.job.header) return -1;
    VerifyConditionsJobSlot& job = r.job;
    uint8_t health[AGPS_AIDING_ENTRIES] = {};
    const int32_t almanac = gVlModeSeams->almanacHealth(p, health);
    // Nothing was posted by the machine, so no search is made. The check is armed again and the
    // almanac read's result is returned.
    if (r.verifyState.load() != FM_VERIFY_POSTED) {
        r.verifyState = FM_VERIFY_ARMED;
        return almanac;
    }
    AidedScratch* s = nullptr;
    int32_t rc = gVlModeSeams->jobScratchAllocate(reinterpret_cast<void**>(&s), sizeof(AidedScratch), kScratchTag);
    if (rc < 0 || s == nullptr) {
        r.verifyState = FM_VERIFY_ARMED;
        return rc < 0 ? rc : -5;
    }
    VerifyExclusionTable* table = &s->table;
    VlVerifyExclusionInit(table);
    // If the almanac cannot be read, no satellite is excluded for its health and the check goes
    // on.
    if (almanac >= 0) {
        for (uint8_t prn = 1; prn <= kNcfixCandidates; ++prn) {
            if (health[prn] != 0) VlVerifyExclusionSet(table, prn, 1);
        }
    }
    AgpsAiding& list = job.request.aiding;
    // Predicted satellites are marked before the list is sorted and limited. One that drops out of
    // the list there keeps its mark, because the loop after the search only visits the entries
    // that remain.
    for (uint32_t i = 0; i < VlFmListCount(list); ++i) VlVerifyExclusionSet(table, list.entries[i].prn, 1);
    if (VlFmListCount(list) > FM_VERIFY_AIDED_SATS) SortByEphemerisAndElavation(&list, FM_VERIFY_AIDED_SATS);
    const auto* cancel = reinterpret_cast<const volatile uint8_t*>(&job.header.cancel);
    rc = gVlModeSeams->jobAidedSearch(p, &job.request, job.samples, job.sampleCount, pWorkPad, workPadSize, cancel,
                                      &s->results, p->word3000);
    // A satellite the aided search found stays excluded, while one it missed is opened for the
    // unaided search. With 3, 8 and 17 predicted and only 8 found, 3 and 17 are searched again
    // without aiding.
    for (uint32_t i = 0; i < VlFmListCount(list); ++i) {
        const uint8_t prn = list.entries[i].prn;
        VlVerifyExclusionSet(table, prn, Found(s->results, prn) ? 1 : 0);
    }
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "verification: aided search %d found %d of %d", static_cast<int>(rc),
           static_cast<int>(s->results.count), static_cast<int>(VlFmListCount(list)));
    // Enough predicted satellites were where the aiding put them, so it is confirmed and the
    // unaided search is skipped. The search result is not tested here: the default search empties
    // its set on failure, which leads on to the unaided search.
    if (s->results.count > FM_VERIFY_CONFIRMED_SATS) {
        rc = VlMemoryFreeEx(reinterpret_cast<void**>(&s), __FILE__, __LINE__);
        r.verifyState = FM_VERIFY_ARMED;
        return rc;
    }
    uint16_t found = 0;
    rc = verifyConditions(p, &job, pWorkPad, workPadSize, table, &found);
    // Freed only now because the exclusion table just used lies in this block.
    const int32_t freed = VlMemoryFreeEx(reinterpret_cast<void**>(&s), __FILE__, __LINE__);
    if (rc < 0) {
        r.verifyState = FM_VERIFY_ARMED;
        return rc;
    }
    // The unaided search found nothing convincing either, which points to poor reception and not
    // to wrong aiding. The check is simply armed again.
    if (found == 0) {
        r.verifyState = FM_VERIFY_ARMED;
        return freed;
    }
    VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, "verification: %d satellites found without aiding, aiding is wrong",
           static_cast<int>(found));
    VlModeRecordOf(p)->autonomousFreshSearch = 1;
    // Idle and not armed: the next check first has to set a new arm time and wait the full period
    // again.
    r.verifyState = FM_VERIFY_IDLE;
    ExitToAutonomous(p);
    p->modeCancel = 1;
    return FM_VERIFY_AIDING_WRONG;
}

}  // namespace vlmodes

// ---- The searches and engine reads the jobs make, as the seams' defaults ----

int32_t VlJobAlmanacHealth(VlAgpsData* pData, uint8_t* pHealth)
{
    if (pData == nullptr || pHealth == nullptr || pData->adm == nullptr) return -1;
    // "MANT" may replace the almanac meanwhile: read it under the manager's lock.
    VlAgpsLockScope lock(pData->admLock);
    // Points into the manager's data, so it may be used only while the lock above is held. The
    // health bytes are copied out for that reason.
    void* data = nullptr;
    const int32_t rc = AdmGetDataPtr(pData->adm, kAlmanacType, &data);
    if (rc < 0 || data == nullptr) return rc < 0 ? rc : -1;
    const auto* almanac = static_cast<const VlAgpsAlmanacCollection*>(data);
    for (uint32_t prn = 1; prn < AGPS_AIDING_ENTRIES; ++prn) {
        const AlmanacData& a = almanac->records[prn];
        // A record whose PRN does not match its index is not that satellite's almanac, so it
        // counts as healthy. The array is indexed by the PRN itself and entry 0 is not written.
        pHealth[prn] = a.prn == prn ? a.health : 0;
    }
    return 0;
}

int32_t VlJobScratchAllocate(void** ppBlock, uint32_t bytes, const char* owner)
{
    return VlMemoryAllocateEx(ppBlock, bytes, owner, owner, __FILE__, __LINE__);
}

int32_t VlJobAidedSearch(VlAgpsData* pData, const FmSnapRequest* pRequest, const void* pSamples, uint32_t sampleBytes,
                         void* pWorkPad, uint32_t workPadSize, const volatile uint8_t* pCancel, RawResults* pSet,
                         uint32_t windowWord)
{
    if (pData == nullptr || pRequest == nullptr || pSamples == nullptr || pSet == nullptr || pWorkPad == nullptr)
        return -1;
    // Cleared before the length check, so a refused request leaves an empty set and not the last
    // one's results.
    std::memset(pSet, 0, sizeof *pSet);
    // Only what the slot holds is searched.
    const uint32_t ms = VlRawSearchableMs(*pRequest, sampleBytes);
    if (ms == 0) return VL_NCFIX_INVALID;
    std::memset(pWorkPad, 0, workPadSize);
    NcfixProfile profile;
    FmNcfixProfileFromThresholds(&pData->thresholds, &profile);
    NcfixRequest request;
    FmNcfixRequestFromSnap(pRequest, static_cast<uint16_t>(ms), windowWord, pSamples, &request);
    // The snap length is cut to what the samples cover. With the original length the search could
    // read past the end of the copied samples.
    request.snapLength = ms;
    uint8_t* cursor = static_cast<uint8_t*>(pWorkPad);
    // The search gets this field by pointer, so it is preset with the request's drift as the
    // starting value.
    pSet->clockDrift = request.clockDrift;
    // The count, the list and the offset point straight into the caller's set, so finds are
    // written there while the search runs. The abort byte is the job's cancel flag, which another
    // thread can raise meanwhile.
    const NcfixParams params{.remaining = static_cast<int32_t>(workPadSize),
                             .profile = &profile,
                             .pCount = &pSet->count,
                             .list = pSet->measurements,
                             .pFound = &pSet->valid,
                             .pOffset = &pSet->clockDrift,
                             .mergeMode = 0,
                             .neverEarly = 1,
                             .abortByte = pCancel};
    const int32_t rc = NCFIX_Mngr(pData, &request, pSamples, &cursor, &params);
    pSet->time = request.time;
    pSet->integrationMs = static_cast<uint16_t>(ms);
    // Finds written before a failure or a cancel are dropped by zeroing the count. The valid flag
    // is then derived from the count, so the two cannot disagree.
    if (rc < 0) pSet->count = 0;
    pSet->valid = pSet->count != 0 ? 1 : 0;
    return rc;
}

namespace {

// AutonomousNCFix_Mngr over the PRNs not excluded; with keepAiding the
// request's prediction list goes with it, so its satellites are searched
// where they are predicted before any blind Doppler window.
int32_t JobAutonomousSearch(VlAgpsData* pData, const FmSnapRequest* pRequest, const void* pSamples,
                            uint32_t sampleBytes, const uint8_t* pExcluded, float driftLimitPpm, void* pWorkPad,
                            uint32_t workPadSize, const volatile uint8_t* pCancel, RawResults* pSet, bool keepAiding)
{
    if (pData == nullptr || pRequest == nullptr || pSamples == nullptr || pExcluded == nullptr || pSet == nullptr ||
        pWorkPad == nullptr)
        return -1;
    std::memset(pSet, 0, sizeof *pSet);
    NcfixProfile profile;
    FmNcfixProfileFromThresholds(&pData->thresholds, &profile);
    // The unaided search integrates in one pass, which refuses more than the
    // profile's one-pass length: a longer capture is searched over its start.
    uint32_t ms = VlRawSearchableMs(*pRequest, sampleBytes);
    // A limit of 0 or less means that the profile sets none. With a limit of 80 ms, for example, a
    // 200 ms capture is searched over its first 80 ms.
    if (profile.maxOnePassMs > 0) ms = std::min<uint32_t>(ms, static_cast<uint32_t>(profile.maxOnePassMs));
    if (ms == 0) return VL_NCFIX_AUTO_INVALID;
    NcfixRequest request;
    FmNcfixRequestFromSnap(pRequest, static_cast<uint16_t>(ms), pData->word3000, pSamples, &request);
    request.snapLength = ms;
    if (!keepAiding) request.aiding = AgpsAiding{};
    NcfixCandidateTable candidates;
    VlVerifyExclusionInit(&candidates);
    // The caller's flags are bytes indexed by PRN minus 1. Setting them through the helper puts
    // them into the table's own layout.
    for (uint8_t prn = 1; prn <= kNcfixCandidates; ++prn) VlVerifyExclusionSet(&candidates, prn, pExcluded[prn - 1]);
    // The search walks the PRN list up to the count and skips the excluded
    // entries itself: the list stays whole, so the count is its length (the
    // open count would cut off the high PRNs).
    candidates.count = kNcfixCandidates;
    uint8_t wanted = kAllCandidates;
    uint8_t* cursor = static_cast<uint8_t*>(pWorkPad);
    pSet->clockDrift = request.clockDrift;
    // The candidate table, the wanted count and the cursor are locals passed by pointer, so the
    // search has to be done with them when it returns.
    const NcfixAutoParams params{.ppCursor = &cursor,
                                 .remaining = static_cast<int32_t>(workPadSize),
                                 .profile = &profile,
                                 .driftLimitPpm = driftLimitPpm,
                                 .pCount = &pSet->count,
                                 .results = pSet->measurements,
                                 .pFound = &pSet->valid,
                                 .pOffset = &pSet->clockDrift,
                                 .pWanted = &wanted,
                                 .aiding = &request.aiding,
                                 .candidates = &candidates,
                                 .abortByte = pCancel,
                                 .windowCount = 0,
                                 .mergeMode = 0,
                                 .selection = 0};
    const int32_t rc = AutonomousNCFix_Mngr(pData, &request, pSamples, &params);
    pSet->time = request.time;
    pSet->integrationMs = static_cast<uint16_t>(ms);
    // As in the aided search, a failure leaves no finds behind, and the valid flag follows the
    // count.
    if (rc < 0) pSet->count = 0;
    pSet->valid = pSet->count != 0 ? 1 : 0;
    return rc;
}

}  // namespace

int32_t VlJobUnaidedSearch(VlAgpsData* pData, const FmSnapRequest* pRequest, const void* pSamples, uint32_t sampleBytes,
                           const uint8_t* pExcluded, float driftLimitPpm, void* pWorkPad, uint32_t workPadSize,
                           const volatile uint8_t* pCancel, RawResults* pSet)
{
    return JobAutonomousSearch(pData, pRequest, pSamples, sampleBytes, pExcluded, driftLimitPpm, pWorkPad, workPadSize,
                               pCancel, pSet, false);
}

// Differs from the unaided search only in keeping the request's predictions. The excluded
// satellites are left out here too.
int32_t VlJobCandidateSearch(VlAgpsData* pData, const FmSnapRequest* pRequest, const void* pSamples,
                             uint32_t sampleBytes, const uint8_t* pExcluded, float driftLimitPpm, void* pWorkPad,
                             uint32_t workPadSize, const volatile uint8_t* pCancel, RawResults* pSet)
{
    return JobAutonomousSearch(pData, pRequest, pSamples, sampleBytes, pExcluded, driftLimitPpm, pWorkPad, workPadSize,
                               pCancel, pSet, true);
}

int32_t VlJobDriftErrLimit(VlAgpsData* pData, float* pLimitPpm, AgpsTime time)
{
    return VlApiGpsDriftErrLimitGet(pData, pLimitPpm, time);
}

// ---- The machine ----

namespace {

// Index of the last state in the table below, where every earlier state goes on failure.
constexpr int16_t kTerminate = 4;
constexpr VlStateAction kFailToTerminate[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kTerminate}};

// The states follow in order: prepare the request, capture, wait, post the job, terminate. The
// first four jump to the termination on any failure, so an admitted check is armed again whichever
// step fails. The aiding helper travels as the user data of the snap request.
const VlStateMachineState kVerifyStates[] = {
    VlHandlerState(VerifiyConditionsInitilize, "VerifiyConditionsInitilize", 0, nullptr, 1, kFailToTerminate),
    VlHandlerState(VlViaSeam<&VlModeSeams::requestNoneTrackingSnap>, "RequestNoneTrackingSnap", 0, nullptr, 1,
                   kFailToTerminate, reinterpret_cast<void*>(&VerifiyConditionsAidingHelper)),
    VlHandlerState(VlViaSeam<&VlModeSeams::serviceSnapWait>, "FmServiceSnapWait", 0, nullptr, 1, kFailToTerminate),
    VlHandlerState(VerifyConditionsSendJobToProcess, "VerifyConditionsSendJobToProcess", 0, nullptr, 1,
                   kFailToTerminate),
    VlHandlerState(VerifyConditionsTerminate, "VerifyConditionsTerminate", 0, nullptr, 0, nullptr),
};
// Adding or removing a state without adjusting kTerminate would send failures to the wrong
// handler, so the build stops here instead.
static_assert(sizeof kVerifyStates / sizeof kVerifyStates[0] == kTerminate + 1);

}  // namespace

const VlStateMachine kVlVerifyConditionsMachine = {
    .name = "VerifiyConditions", .pStates = kVerifyStates, .numStates = kTerminate + 1};
