/*
 * Looks for satellites whose ephemeris is still wanted in a raw snapshot taken during tracking.
 * The state machine at the end takes the snapshot, picks the candidates, copies samples and
 * request into one job record and queues it; the job handler then searches that copy and books
 * what it found. The record's state decides who may touch it: the machine refills it only when it
 * is free. Found satellites are marked in a mask that keeps them out of later candidate lists
 * until a recheck is asked for.
 */
#include "engine/modes/aiding_while_tracking/awt_ncfix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/aiding_lists.h"
#include "engine/core/engine_requests.h"
#include "engine/core/mode_exits.h"
#include "engine/core/snap_service.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/tracking_fix.h"
#include "engine/modes/tracking/tracking_mode.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/log.h"

namespace {

constexpr int32_t kCancelled = -22;
// Stands for an empty candidate list, but also for a busy job record and for a schedule index
// outside the table, so a caller cannot tell these apart.
constexpr int32_t kNothing = -3;
constexpr uint32_t kNcfixKind = 4;

// The one record for all contexts: the accessors below ignore their argument. It holds its own
// copy of the samples, so the job does not read the snapshot buffer.
VlNcfixJobRecord gRecord;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// A cancel can arrive as the previous state's result or as the engine's flag; checking both stops
// a state even if the flag was raised after the last state ended.
bool Cancelled(const VlAgpsData* p, int32_t prev)
{
    return prev == kCancelled || p->modeCancel == 1;
}

// True when at least one of the request masks has the satellite's bit, which is bit prn - 1.
bool EphemerisNeeded(const VlAgpsData* p, uint32_t bit)
{
    for (const auto& mask : p->subframeRequestMask) {
        if ((mask.load() & bit) != 0) return true;
    }
    return false;
}

bool Listed(const AgpsAiding& list, uint32_t prn)
{
    const uint32_t n = VlFmListCount(list);
    for (uint32_t i = 0; i < n; ++i) {
        if (list.entries[i].prn == prn) return true;
    }
    return false;
}

// Holds "SatList" for a scope (nothing without the lock).
struct SatListScope {
    VlLockHandle lock;
    int32_t rc = 0;
    explicit SatListScope(VlAgpsData* p) : lock(p->satListLock)
    {
        // A constructor cannot return the outcome of taking the lock, so it is kept here for the
        // owner of the scope.
        if (lock != nullptr) rc = VlLock(lock);
    }
    ~SatListScope()
    {
        if (lock != nullptr) VlLockRelease(lock);
    }
    // A copy would release the same lock twice.
    SatListScope(const SatListScope&) = delete;
    SatListScope& operator=(const SatListScope&) = delete;
};

// The job's state is left alone on purpose, since it tells who owns the record; the caller decides
// when to change it.
void ClearRecord(VlNcfixJobRecord& r)
{
    r.job.id = 0;
    r.job.type = 0;
    r.job.priority = 0;
    r.job.cancel = 0;
    r.request = FmSnapRequest{};
    std::memset(r.samples, 0, sizeof r.samples);
    r.sampleBytes = 0;
    std::memset(r.pseudoRange, 0, sizeof r.pseudoRange);
    std::memset(r.doppler, 0, sizeof r.doppler);
}

}  // namespace

VlNcfixJobRecord* VlNcfixJobOf(VlAgpsData* /*pData*/)
{
    return &gRecord;
}

void VlNcfixJobReset(VlAgpsData* /*pData*/)
{
    ClearRecord(gRecord);
    // Set last, so the record is offered as free only after its contents have been cleared.
    gRecord.job.state = VL_JOB_STATE_FREE;
}

// ---- The machine's states ----

int32_t NCFixPrepareSnap(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    FmSnapRequest& r = p->snapRequest;
    r.snapKind = 0;  // raw samples
    r.snapLength = FM_NCFIX_SNAP_MS;
    r.coherentIntegration = FM_NCFIX_SNAP_MS;
    VlModeRecordOf(p)->track.requestIntegrationMs = FM_NCFIX_SNAP_MS;
    r.blockLength = 0;
    r.gridPeriod = FM_NCFIX_REPETITION;
    VlModeRecordOf(p)->track.requestRepetition = FM_NCFIX_REPETITION;
    r.phaseOffset = 0.0f;
    r.geometry.samplesPerMs = FM_NCFIX_SAMPLES_PER_MS;
    r.sampleSize = FM_NCFIX_SAMPLE_SIZE;
    r.modeWords[0] = FM_NCFIX_THRESHOLD_WORD;
    VlAwtStateOf(p)->blockIndex = 0;
    // Without a schedule the start stamp and the lead time stay as they were.
    if (p->multiSnapMask == 0) return 0;
    uint32_t index = 0;
    const int32_t rc = VlAgpsGetSnapTypeIndex(p, kNcfixKind, &index);
    // The index is checked before it is used on the schedule arrays. A successful lookup with an
    // index beyond them still ends as a failure.
    if (rc < 0 || index >= kFmScheduledKinds) return rc < 0 ? rc : kNothing;
    r.startStamp = p->service.scheduleStamps[index];
    p->snapStartDelayMs = p->service.scheduleLeadMs[index];
    return rc;
}

int32_t RequestNcfixSnap(void* pUserData, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    auto helper = reinterpret_cast<FmAidingHelper>(pUserData);
    // The state table passes the helper as user data; a direct call with null gets the same
    // helper.
    return gVlModeSeams->requestSnap(p, 1, helper != nullptr ? helper : NCFixAidingHelper);
}

int32_t CleanEphRequireFlags(VlAgpsData* pData, const AgpsAiding* pList)
{
    if (pData == nullptr || pList == nullptr) return -1;
    for (uint8_t prn = 1; prn <= 32; ++prn) {
        // A satellite in the list keeps its flags. For the others the TLM flag and the three
        // request flags are dropped, so nothing goes on waiting for a satellite that is not
        // predicted.
        if (Listed(*pList, prn)) continue;
        VlAgpsReqTlmFlagForSatSet(pData, prn, 0);
        for (uint32_t k = 0; k < 3; ++k) VlAgpsReqFlagForSatSet(pData, prn, k, 0);
    }
    return 0;
}

int32_t NCFixCreateReqSatsList(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlNcfixJobRecord& job = gRecord;
    // The job still owns its record: nothing is rebuilt under it.
    if (job.job.state.load() != VL_JOB_STATE_FREE) return kNothing;
    ClearRecord(job);
    FmSnapRequest& r = p->snapRequest;
    r.aiding = AgpsAiding{};
    p->aidingSatCount = 0;
    AgpsAiding local{};
    // The predictions are made for the start of the snapshot, because they are later compared with
    // code phases measured in those samples.
    const AgpsTime at = VlModeGpsTime(r.startStamp);
    gVlModeSeams->calcAidingBySource(p->tracking, &at, 0.0, &local, FM_NCFIX_PREDICTION_SOURCES, 1);
    if (p->saEphemerisAvailable != 0 && p->active.saEphemerisCollection != 0) {
        uint32_t maskA = 0;
        uint32_t maskB = 0;
        AidingCheckValidity(&local, p->active.ephemerisMinCount, &maskA, &maskB, &p->aidingSatCount);
    }
    p->driftInvalid = 0;  // the byte the search's Doppler limit reads
    const VlAwtState& a = *VlAwtStateOf(p);
    const uint32_t found = a.ncfixFoundMask.load();
    const uint32_t recheck = a.ncfixRecheckMask.load();
    uint16_t candidates = 0;
    const uint32_t n = VlFmListCount(local);
    for (uint32_t i = 0; i < n; ++i) {
        const AgpsAidingEntry& e = local.entries[i];
        // Keeps the shift below and the arrays indexed by PRN within range.
        if (e.prn < 1 || e.prn > 32) continue;
        // Stored for each listed satellite, before the filters, and indexed by the PRN itself.
        job.pseudoRange[e.prn] = e.pseudoRange;
        job.doppler[e.prn] = e.doppler;
        const uint32_t bit = 1u << (e.prn - 1);
        // Satellites whose prediction already comes from an ephemeris source, and those nobody
        // requests, are not searched.
        if ((e.source & FM_NCFIX_EPHEMERIS_SOURCES) != 0 || !EphemerisNeeded(p, bit)) continue;
        // A satellite found earlier is left out unless its recheck bit is set. PRN 5 has bit 0x10:
        // with found 0x10 and recheck 0 it is skipped, with both set it is searched again.
        if ((found & bit) != 0 && (recheck & bit) == 0) continue;
        r.aiding.entries[candidates++] = e;
    }
    r.aiding.count = candidates;
    // Given the full prediction list and not the candidates, so a satellite filtered out above
    // keeps its request flags.
    CleanEphRequireFlags(p, &local);
    // An empty list becomes a negative result, which takes the machine to its last state without
    // sending a job.
    return candidates == 0 ? kNothing : candidates;
}

int32_t SendNcfixJob(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlNcfixJobRecord& job = gRecord;
    if (job.job.state.load() != VL_JOB_STATE_FREE) return kNothing;
    job.job.type = FM_JOB_NCFIX;
    job.job.priority = FM_NCFIX_JOB_PRIORITY;
    job.job.cancel = 0;
    // Bounded by the record's array and by the buffer's real size; a missing buffer gives a job
    // with no samples.
    uint32_t bytes = p->sampleBuffer == nullptr ? 0 : std::min(FM_NCFIX_SAMPLE_BYTES, p->sampleBufferSize);
    if (bytes != 0) std::memcpy(job.samples, p->sampleBuffer, bytes);
    job.sampleBytes = bytes;
    // Copied after the candidates were entered, so the job has its own list and start stamp and
    // later changes to the engine's request do not reach it.
    job.request = p->snapRequest;
    VlAwtState& a = *VlAwtStateOf(p);
    a.ncfixJobState = VL_JOB_STATE_QUEUED;
    // Marked queued before the record is handed over, because a worker may take it at once and a
    // later store would overwrite the worker's state. A refused job is set free again below;
    // otherwise the record would look busy to each following snapshot.
    job.job.state = VL_JOB_STATE_QUEUED;
    const int32_t rc = VlJobsExecutorAdd(p->jenf, &job.job);
    if (rc < 0) {
        job.job.state = VL_JOB_STATE_FREE;
        a.ncfixJobState = VL_JOB_STATE_FREE;
    }
    return rc;
}

// ---- Job 5 ----

int32_t NCFixProcess(VlAgpsData* pData, const uint8_t* pSamples, uint32_t sampleBytes, void* pWorkPad,
                     uint32_t workPadSize, RawResults* pResults, const FmSnapRequest* pRequest)
{
    if (pData == nullptr || pSamples == nullptr || pResults == nullptr || pRequest == nullptr) return -1;
    *pResults = RawResults{};
    float limit = 0.0f;
    gVlModeSeams->driftErrLimit(pData, &limit, VlModeGpsTime(pRequest->startStamp));
    // Only the candidates of the request are searched.
    uint8_t excluded[32];
    // Index prn - 1; 1 keeps a satellite out of the search.
    for (uint8_t prn = 1; prn <= 32; ++prn) excluded[prn - 1] = Listed(pRequest->aiding, prn) ? 0 : 1;
    // The search gets the address of the flag and not its value, so a cancel raised while it runs
    // can still be noticed.
    const auto* abort = reinterpret_cast<const volatile uint8_t*>(&pData->modeCancel);
    // The candidates go with their almanac predictions: searched blind, a
    // noise peak in the first Doppler window would stand for a satellite.
    int32_t rc = gVlModeSeams->jobCandidateSearch(pData, pRequest, pSamples, sampleBytes, excluded, limit, pWorkPad,
                                                  workPadSize, abort, pResults);
    // A cancel goes before the search's own result and leaves the downloading list as it was.
    if (pData->modeCancel.load() == 1) return kCancelled;
    // Measurements of a failed search are not used, and the count of 0 makes the block below empty
    // the downloading list.
    if (rc < 0) pResults->count = 0;
    const uint32_t n = VlFmSetCount(*pResults);
    {
        SatListScope guard(pData);
        FmStripState& s = pData->strips;
        uint16_t count = 0;
        for (uint32_t i = 0; i < n && count < FM_DOWNLOADING_MAX; ++i) {
            const SVDataCoarse& m = pResults->measurements[i];
            // Clamped before the conversion, since a float outside 0 to 255 has no defined value
            // as an 8-bit integer. A sum of 300 becomes 255.
            const float snr = std::clamp(m.snr + FM_NCFIX_SNR_CLASS_BIAS, 0.0f, 255.0f);
            s.downloading[count++] = FmDownloadingSat{.prn = m.prn, .snrClass = static_cast<uint8_t>(snr)};
        }
        // Clears the rows behind the new ones, so no satellite of an earlier search remains in the
        // table.
        for (uint16_t i = count; i < FM_DOWNLOADING_MAX; ++i) s.downloading[i] = FmDownloadingSat{};
        s.downloadingCount = count;
        if (n > 0) {
            pResults->valid = 1;
            return guard.rc;
        }
    }
    pResults->valid = 0;
    // The search's own error is passed on; a search that ran well and found nothing gives -3.
    return rc < 0 ? rc : kNothing;
}

int32_t InsertSatelliteToDownload(VlAgpsData* pData, const SVDataCoarse* pResult)
{
    if (pData == nullptr || pResult == nullptr) return -1;
    SatListScope guard(pData);
    RawResults& list = VlAutonomousOf(pData)->download.list;
    const uint32_t n = VlFmSetCount(list);
    for (uint32_t i = 0; i < n; ++i) {
        // A satellite already listed is replaced by the newer measurement, whatever its strength.
        // The checks on strength and room below apply to new entries.
        if (list.measurements[i].prn == pResult->prn) {
            list.measurements[i] = *pResult;
            return 1;
        }
    }
    // Written as a negated comparison so that a NaN strength is refused as well.
    if (!(pResult->snr > 0.0f) || n >= FM_DOWNLOAD_LIST_MAX || n >= static_cast<uint32_t>(VL_RAW_RESULTS_MAX)) return 0;
    list.measurements[n] = *pResult;
    list.count = static_cast<uint16_t>(n + 1);
    return 1;
}

int32_t ProcessResults(VlAgpsData* pData, const RawResults* pResults, const FmSnapRequest* pRequest,
                       const float* pPseudoRange, const float* pDoppler)
{
    if (pData == nullptr || pResults == nullptr || pRequest == nullptr || pPseudoRange == nullptr ||
        pDoppler == nullptr)
        return -1;
    VlAwtState& a = *VlAwtStateOf(pData);
    const AgpsTime captured = VlModeGpsTime(pRequest->startStamp);
    const uint32_t n = VlFmSetCount(*pResults);
    for (uint32_t i = 0; i < n; ++i) {
        const SVDataCoarse& m = pResults->measurements[i];
        if (m.prn < 1 || m.prn > 32) continue;
        // Takes the list lock itself, so it is called before the scope below opens. Its result is
        // not used: a satellite that finds no room is still booked as found.
        InsertSatelliteToDownload(pData, &m);
        // The pseudorange is reduced to the part within one code period and then expressed in
        // chips, the unit of the measured code phase.
        const double predicted =
            std::fmod(static_cast<double>(pPseudoRange[m.prn]), FM_NCFIX_CODE_PERIOD_M) / FM_NCFIX_CHIP_M;
        FmNcfixFoundSat row{};
        row.codePhaseOffsetChips = static_cast<float>(m.codePhase - predicted);
        row.dopplerOffsetHz = m.doppler - pDoppler[m.prn];
        row.time = captured;
        row.snr = m.snr;
        {
            SatListScope guard(pData);
            a.ncfixFoundSats[m.prn - 1] = row;
        }
        const uint32_t bit = 1u << (m.prn - 1);
        // Set after the row is written, so whoever sees the bit finds the row filled. Clearing the
        // recheck bit then keeps the satellite out of the next candidate list.
        a.ncfixFoundMask.fetch_or(bit);
        a.ncfixRecheckMask.fetch_and(~bit);
    }
    return 0;
}

namespace vlmodes {

int32_t HandleNcfixProcess(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || pJob == nullptr) return -1;
    // The queue hands back the address of the record's job member, so that member must stay the
    // first one in the record.
    auto* job = reinterpret_cast<VlNcfixJobRecord*>(pJob);
    int32_t rc = kCancelled;
    // A job cancelled while it was queued returns -22 without a search.
    if (pJob->cancel.load() == 0) {
        RawResults results{};
        rc = NCFixProcess(p, job->samples, job->sampleBytes, pWorkPad, workPadSize, &results, &job->request);
        if (rc >= 0) {
            ProcessResults(p, &results, &job->request, job->pseudoRange, job->doppler);
            // On success the result is the number of satellites found instead of a plain 0.
            rc = static_cast<int32_t>(VlFmSetCount(results));
        }
    }
    // Reached after a cancel, a failure and a success alike, so the mode does not go on seeing a
    // job in progress.
    VlAwtStateOf(p)->ncfixJobState = VL_JOB_STATE_FREE;
    return rc;
}

}  // namespace vlmodes

// ---- The machine ----

namespace {

constexpr int16_t kTemp = 8;
constexpr VlStateAction kToTemp[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kTemp}};
// State numbers are positions in the table below. When the guard refuses, the state is skipped and
// the machine goes on at 4, the wait for the snapshot.
constexpr VlStateCondition kPreSnap[] = {{.cond = VlGuardViaSeam<&VlModeSeams::awtPreSnapProcessCond>, .elseState = 4}};
// When the guard refuses, the hold-up check is skipped and the machine goes on at 6, the candidate
// list.
constexpr VlStateCondition kFirstBlock[] = {{.cond = FirstBlockCond, .elseState = 6}};

// The candidate list is built after the snapshot has arrived, and sending comes last because the
// job copies both samples and list. Sending has no failure branch, since the closing state follows
// it anyway.
const VlStateMachineState kNcfixStates[] = {
    VlHandlerState(CreateReqSatsList, "CreateReqSatsList", 0, nullptr, 1, kToTemp),
    VlHandlerState(NCFixPrepareSnap, "NCFixPrepareSnap", 0, nullptr, 1, kToTemp),
    VlHandlerState(RequestNcfixSnap, "RequestNcfixSnap", 0, nullptr, 1, kToTemp,
                   reinterpret_cast<void*>(&NCFixAidingHelper)),
    VlHandlerState(DisableBiasNavSolution, "DisableBiasNavSolution", 1, kPreSnap, 0, nullptr),
    VlHandlerState(VlViaSeam<&VlModeSeams::serviceSnapWait>, "FmServiceSnapWait", 0, nullptr, 1, kToTemp),
    VlHandlerState(CheckSnapHoldupTime, "CheckSnapHoldupTime", 1, kFirstBlock, 1, kToTemp),
    VlHandlerState(NCFixCreateReqSatsList, "NCFixCreateReqSatsList", 0, nullptr, 1, kToTemp),
    VlHandlerState(SendNcfixJob, "SendNcfixJob", 0, nullptr, 0, nullptr),
    VlHandlerState(VlViaSeam<&VlModeSeams::tempTermination>, "TempTermination", 0, nullptr, 0, nullptr),
};
// Ties kTemp to the last row. It does not cover the targets 4 and 6 above, which have to be
// adjusted by hand when a state is added or removed.
static_assert(sizeof kNcfixStates / sizeof kNcfixStates[0] == kTemp + 1);

}  // namespace

const VlStateMachine kVlAwtNcfixMachine = {
    .name = "Ncfix", .pStates = kNcfixStates, .numStates = sizeof kNcfixStates / sizeof kNcfixStates[0]};
