// Divisions: the region, the mode machine's states, the detection capture and
// its block loop, job 15 and the merge of its results, the tables, the seams'
// defaults.
#include "engine/modes/unified_hot_start/unified_hot_start.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/acquisition/raw_search_aided.h"
#include "engine/core/aiding_adoption.h"
#include "engine/core/aiding_lists.h"
#include "engine/core/engine_messages.h"
#include "engine/core/mode_exits.h"
#include "engine/core/nav_fix_call.h"
#include "engine/core/nav_helpers.h"
#include "engine/core/priority_manager.h"
#include "engine/core/results_list.h"
#include "engine/core/snap_detection.h"
#include "engine/core/snap_service.h"
#include "engine/core/strip_slots.h"
#include "engine/hardware/snap.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/unified_hot_start/coarse_time_sync.h"
#include "engine/navigation/nav_manager.h"
#include "engine/runtime/event.h"
#include "engine/runtime/log.h"
#include "engine/runtime/os/os_log.h"

namespace {

// Returned by the states on cancellation and named by its own row in kBlkSendRows and
// kWfsWaitRows, so the value must stay the same in code and tables.
constexpr int32_t kCancelled = -22;
constexpr int32_t kTooFew = -3;
// The result of VlEventWait that WaitForNcfix takes as an expired wait rather than a fault.
constexpr int32_t kTimeout = -15;
// Slack on top of the block length and the start delay, so a block that comes slightly late does
// not fail the wait.
constexpr uint32_t kBlockWaitMarginMs = 300;
constexpr uint32_t kBytesPerKiB = 1024;
constexpr uint32_t kMsPerKiB = 2;  // 2-bit complex samples, 1024 per ms: 512 bytes a millisecond
constexpr double kDegToRad = 3.141592653589793 / 180.0;
// Source selectors handed to calcAidingTracking as its last argument;
// AidingHelperSatellitesDetectNCFix picks between the two.
constexpr int32_t kDetectionSources = 10;
constexpr int32_t kOtherSources = 11;
constexpr uint8_t kMinSatsAfterDetection = 3;  // more than 2 found
// Serves twice: HandleAidedNcfixJob verifies the aiding only up to this many assisted ephemerides,
// and SuspectCount stops suspecting above this many predicted satellites.
constexpr uint32_t kSuspectEphemerisLimit = 7;
constexpr uint32_t kManyPredicted = 5;
// Reference position errors up to and including this value take the first rule of SuspectCount;
// from 125000 on the other rules apply.
constexpr uint32_t kGoodReferenceM = 124999;
constexpr uint8_t kNoJobType = VL_JOB_TYPE_NONE;

// One instance for the whole process, whichever record a caller passes in. The mode machine and
// job 15 both work on it from their own threads, so a field that both touch needs an atomic access
// or aidedNcfixResultsLock.
VlUnifiedHotStartRegion gRegion;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

bool Cancelled(const VlAgpsData* p, int32_t previousResult)
{
    return VlFmIsCancelled(p, previousResult);
}

bool DetectionStage(const VlAgpsData* p)
{
    return (p->stateFlags.load() & FM_STATE_UHS_DETECTION) != 0;
}

// The measurement set is merged by job 15 as well: its count is read under the lock.
uint32_t SetCount(VlAgpsData* p)
{
    const VlAgpsLockScope guard(p->aidedNcfixResultsLock);
    // The clamp keeps a count larger than the array from reaching callers.
    return std::min<uint32_t>(p->currentResults.count, VL_RAW_RESULTS_MAX);
}

// 1024 or 2048 ms of integration: five satellites are enough.
// The search job writes its progress and reads the minimum while this runs.
void LowerMinSats(VlAgpsData* p)
{
    VlUnifiedHotStartRegion& r = gRegion;
    // The search writes its progress through a plain pointer to this field (progressMs), hence the
    // atomic_ref on a field that is not itself atomic.
    const uint32_t width = std::atomic_ref<uint32_t>(r.ncfixSearchWidth).load();
    const std::atomic_ref<uint8_t> minSats(VlModeRecordOf(p)->uhsMinSatsForSuccess);
    // The width must equal one of the two long steps. The minimum is only ever lowered: one
    // already at or below the long-search value stays as it is.
    if ((width == FM_UHS_LONG_SEARCH_1_MS || width == FM_UHS_LONG_SEARCH_2_MS) &&
        minSats.load() > FM_UHS_LONG_SEARCH_MIN_SATS)
        minSats.store(FM_UHS_LONG_SEARCH_MIN_SATS);
}

uint8_t MinSats(VlAgpsData* p)
{
    return std::atomic_ref<uint8_t>(VlModeRecordOf(p)->uhsMinSatsForSuccess).load();
}

void SetBlockIndex(VlAgpsData* p, uint32_t index)
{
    // The counter in the record belongs to the mode machine; blockIndexSeen is the copy job 15
    // reads to decide whether a capture is still running. Changing one without the other would
    // mislead the job.
    p->blockCounter = static_cast<uint16_t>(index);
    gRegion.blockIndexSeen = index;
}

// Cuts the running capture once, from either thread.
void CutCapture(VlAgpsData* p)
{
    VlUnifiedHotStartRegion& r = gRegion;
    // The exchange lets one caller through, whether CheckIfCanceled or job 15 gets here first; the
    // other returns without a second cancel. SatellitesDetectPrepareSnap arms it again for the
    // next capture.
    if (r.snapCutShort.exchange(1) != 0) return;
    uint32_t word = 0;
    gVlModeSeams->snapCancel(p, &word);
    // The hardware recovery after the block loop finishes the cut capture;
    // it runs only once job 15 has ended (WaitForNcfixCond).
    r.cancelBytes = word;
    p->snapCancelWaitMs = word;
}

// Leaving the detection's wait: job 15 is let finish first (cancelled with
// the mode), so the recovery and the time synchronisation that follow see
// its capture cut and its results, and nothing writes the set under them.
// It has its results, was stopped by CheckIfCanceled or is cancelled, so
// the wait ends.
void FinishJob(VlAgpsData* p)
{
    if (p->modeCancel.load() == 1) gRegion.job.header.cancel = 1;
    // With no job queued or running there is nothing to wait for, so calling this twice in one
    // detection does no harm.
    if (UhsNcfixJobActive(p) == 1) VlJobsExecutorWaitForJobs(p->jenf, FM_JOB_AIDED_NCFIX, kNoJobType);
}

void ClearStripSlots(VlAgpsData* p)
{
    for (FmStripJobSlot& s : p->strips.slots) {
        if (s.job.state.load() == VL_JOB_STATE_FREE) FmStripSlotClear(&s);  // else an executor still holds it
    }
}

void ClearJob(UhsNcfixJob& job)
{
    job.header.id = 0;
    job.header.type = 0;
    job.header.priority = 0;
    // Leaves the record reading as inactive in UhsNcfixJobActive. Callers that may run beside the
    // executor must check that first, as UnifieHotStartInitialize does, or a held job would lose
    // its state and request.
    job.header.state = VL_JOB_STATE_FREE;
    job.header.cancel = 0;
    job.request = FmSnapRequest{};
    job.samples = nullptr;
    job.searching = 0;
}

// The aiding-verification count after a search of n results with p
// predicted satellites with ephemeris of which f were found.
uint32_t SuspectCount(uint32_t previous, uint32_t referenceErrorM, uint32_t p, uint32_t f, uint32_t n)
{
    // With a good reference the history is ignored. For p = 4, f = 1, n = 4 the sum f + 1 = 2 is
    // below 4, so the count becomes 2; with n = 2, or with p = 6, it becomes 0.
    if (referenceErrorM <= kGoodReferenceM) return p > kManyPredicted || f + 1 >= n ? 0 : 2;
    // Poor reference and many predicted: only p = 6 or 7 can raise the count, by one for each
    // search in which at least two results lie outside the predicted ones. From p = 8 on the count
    // is 0.
    if (p > kManyPredicted) return p <= kSuspectEphemerisLimit && f + 1 < n ? previous + 1 : 0;
    // Poor reference and few predicted, for f = 2: n = 5 gives 2 at once, n = 4 adds one to the
    // previous count, and n = 3 or less clears it.
    if (f + 2 < n) return 2;
    return f + 1 < n ? previous + 1 : 0;
}

}  // namespace

// ---- The region ----

VlUnifiedHotStartRegion* VlUnifiedHotStartOf(VlAgpsData* /*pData*/)
{
    return &gRegion;
}

void VlUnifiedHotStartReset(VlAgpsData* pData)
{
    // Works without a record too: the region is cleared, and just the block counter kept in the
    // record is left alone.
    VlUnifiedHotStartRegion& r = gRegion;
    r.captureBlockCount = 0;
    r.blockIndexSeen = 0;
    r.blockSamples = nullptr;
    r.firstBlockSamples = nullptr;
    ClearJob(r.job);
    r.ncfixSamplesReadyMs = 0;
    {
        const VlAgpsLockScope guard(pData != nullptr ? pData->aidedNcfixResultsLock : nullptr);
        r.ncfixShared = RawResults{};
    }
    r.snapCutShort = 0;
    r.cancelBytes = 0;
    if (pData != nullptr) SetBlockIndex(pData, 0);
    r.ncfixSearchWidth = 0;
    r.aidingSuspectCount = 0;
    r.coarseSyncFailCount = 0;
    r.coarseTrackSnapCount = 0;
    r.timeCorrectionMs = 0;
    r.timeCorrectionNs = 0;
    r.workPadBound = 0;
}

uint32_t UhsDetectionLengthMs(uint32_t sampleBufferBytes)
{
    // The division drops a part KiB: 10000 bytes hold 9 whole KiB and give 18 ms. Below 1024 bytes
    // the result is 0, which SatellitesDetectPrepareSnap refuses.
    const uint64_t ms = static_cast<uint64_t>(sampleBufferBytes / kBytesPerKiB) * kMsPerKiB;
    return static_cast<uint32_t>(std::min<uint64_t>(ms, FM_UHS_MAX_DETECTION_MS));
}

int32_t UhsNcfixJobActive(VlAgpsData* /*pData*/)
{
    // The state is loaded once, so both comparisons judge the same value even if the executor
    // moves the job from queued to running in between.
    const uint8_t s = gRegion.job.header.state.load();
    return s == VL_JOB_STATE_QUEUED || s == VL_JOB_STATE_RUNNING ? 1 : 0;
}

// ---- The mode machine's states ----

int32_t UnifiedHotStartCleanJobs(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    uint8_t changed = 0;
    // Both executors are claimed for this mode before its first job. A refused claim does not fail
    // the state; it just skips the wait below.
    const int32_t a = VlJobsExecutorSetOwner(p->jobe, FM_UHS_JOB_OWNER, &changed);
    const int32_t b = VlJobsExecutorSetOwner(p->jenf, FM_UHS_JOB_OWNER, &changed);
    // A job 15 left from an earlier run still uses the region's record and result sets, so it has
    // to end before UnifieHotStartInitialize resets them.
    if (a >= 0 && b >= 0 && UhsNcfixJobActive(p) == 1)
        VlJobsExecutorWaitForJobs(p->jenf, FM_JOB_AIDED_NCFIX, FM_JOB_AIDED_NCFIX);
    return previousResult;
}

int32_t UnifieHotStartInitialize(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlAgpsSendStatus(p, "Unifie-HS");
    VlOsLogPrint(VL_OS_LOG_INFO, "***** ***** ***** ***** Starting Unifie Hot-Start ***** ***** ***** *****\n");
    // The result is kept until the end: the whole reset below runs even when the update fails, and
    // the failure then sends the machine to the hardware recovery.
    const int32_t rc = FmUpdateData(p);
    FmSetBasePriority(p, p->basePriority[0]);
    VlUnifiedHotStartRegion& r = gRegion;
    // Fields of the last run are put back here one by one. aidingSuspectCount is not among them,
    // so SuspectCount may build on a count from an earlier run.
    r.ncfixSearchWidth = 0;
    SetBlockIndex(p, 0);
    r.captureBlockCount = 0;
    gVlModeSeams->fineTimeSyncReset(p);
    r.timeCorrectionMs = 0;
    r.timeCorrectionNs = 0;
    r.coarseSyncFailCount = 0;
    r.coarseTrackSnapCount = 0;
    r.snapCutShort = 0;
    // A signal left over from the last run would otherwise wake the first wait of this one.
    VlEventReset(p->aidedNcfixEvent);
    VlEventReset(p->aidedNcfixEndEvent);
    {
        // Both sets are emptied in one hold of the lock, so a merge cannot copy old shared results
        // into the new set.
        const VlAgpsLockScope guard(p->aidedNcfixResultsLock);
        r.ncfixShared = RawResults{};
        p->currentResults = RawResults{};
    }
    // The record is left untouched while an executor still has it; SendNcfixToProcess then refuses
    // to queue a new job on it.
    if (UhsNcfixJobActive(p) == 0) ClearJob(r.job);
    r.ncfixSamplesReadyMs = 0;
    p->currentFix = NavFixRecord{};
    ClearStripSlots(p);
    std::memset(p->snapRequest.channels, 0, sizeof p->snapRequest.channels);
    p->snapRequest.channelCount = 0;
    p->snapRequest.aiding = AgpsAiding{};
    VlAgpsMeasurementTraceClear(&p->navFix);
    // The work pad is bound again only when the tracking object points at a different one, so a
    // run with an unchanged pad keeps its binding.
    if (p->tracking != nullptr && p->workPad != nullptr && p->tracking->workPad != p->workPad) {
        VlTrackingSetWorkPadParams(p->tracking, p->workPad, p->workPadSize,
                                   static_cast<VlPredictedSatInfo*>(p->predictedSatInfo), p->fixHistory,
                                   &p->runContext);
        r.workPadBound = 1;
    }
    p->altitudeAidingWord = FM_ALT_AIDING_NONE;
    // UnifiedHotStartTerminate judges the run by the start-solution flag, so one left from the
    // last run would pass for a success.
    p->stateFlags.fetch_and(~(FM_STATE_HYPOTHESIS_REPLACED | FM_STATE_START_SOLUTION));
    // From here DetectionStage holds. It selects the aiding sources, lets job 15 cut the capture,
    // and keeps the aiding verification and the handling of partial results on a timeout switched
    // off.
    p->stateFlags.fetch_or(FM_STATE_UHS_DETECTION);
    return rc;
}

// Decides between the coarse and the fine synchronisation: 1 runs CoarseTimeSync, 0 makes the
// table go on to FineTimeSync.
int32_t CoarseTimeSyncCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    const double position[3] = {p->initialLatitude, p->initialLongitude, p->initialAltitude};
    IsDatabaseLatitudeValid(p, position);
    if (Cancelled(p, previousResult)) return 0;
    VlAgpsHandleResults(p, &p->currentResults, nullptr, nullptr, 1);
    // Read after the latitude check and the handling of the results above, so a change either
    // makes to the flags counts in this decision.
    const bool heightMap = (p->stateFlags.load() & FM_STATE_HEIGHT_DATABASE) != 0;
    // With the height database flag one satellite fewer is enough: five measurements pass with it,
    // while without it five go to the fine synchronisation and six are needed.
    const uint32_t needed = heightMap ? 5 : 6;
    // A single recorded coarse failure rules the coarse way out for the rest of the run;
    // UnifieHotStartInitialize clears the count.
    return SetCount(p) >= needed && gRegion.coarseSyncFailCount == 0 ? 1 : 0;
}

int32_t UnifiedHotStartTerminate(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    const VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    // The flag decides, not the path taken: without a start solution even a run whose states all
    // succeeded ends as too few.
    return (p->stateFlags.load() & FM_STATE_START_SOLUTION) != 0 ? previousResult : kTooFew;
}

// ---- The detection capture and its block loop ----

int32_t SatellitesDetectPrepareSnap(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    const uint32_t length = UhsDetectionLengthMs(p->sampleBufferSize);
    if (length == 0) return -1;  // no buffer to capture into
    FmSnapRequest& q = p->snapRequest;
    q.snapKind = 0;
    q.snapLength = length;
    // The whole capture is integrated as one piece. Job 15 passes this value on to the search, so
    // it must follow snapLength, and the limit in UhsDetectionLengthMs has to fit 16 bits.
    q.coherentIntegration = static_cast<uint16_t>(length);
    q.blockLength = FM_UHS_BLOCK_MS;
    q.repetition = 1;
    q.gridPeriod = 1;
    q.phaseOffset = FM_UHS_START_OFFSET_S;
    q.geometry.samplesPerMs = FM_UHS_SAMPLES_PER_MS;
    q.sampleSize = 2;
    p->snapKind = FM_UHS_SNAP_KIND;
    VlUnifiedHotStartRegion& r = gRegion;
    // Rounds up, so a length one millisecond over a whole number of blocks gets one block more.
    // UpdateNcfixProcess caps what that last block reports.
    r.captureBlockCount = (length + FM_UHS_BLOCK_MS - 1) / FM_UHS_BLOCK_MS;
    r.snapCutShort = 0;
    return 0;
}

int32_t RequestSatellitesDetectNCFixSnap(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    // The helper is handed over as an untyped pointer and not called here, so the compiler cannot
    // check its signature: it must remain an int32_t function taking a VlAgpsData pointer.
    return gVlModeSeams->requestNoneTrackingSnap(reinterpret_cast<void*>(&AidingHelperSatellitesDetectNCFix), pContext,
                                                 previousResult);
}

int32_t AidingHelperSatellitesDetectNCFix(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    FmSnapRequest& q = pData->snapRequest;
    // The aiding is computed for the start time of the capture, so startStamp must be set in the
    // request before this runs.
    const AgpsTime at = VlModeGpsTime(q.startStamp);
    const double mask = pData->agpsElevationLimitDeg[0] * kDegToRad;
    // Outside the detection the choice depends on the assisted ephemerides: six or more select the
    // same sources as the detection, five or fewer the other set.
    const int32_t flags =
        DetectionStage(pData) || pData->aidingInfo.validEphemerisAssisted > 5 ? kDetectionSources : kOtherSources;
    gVlModeSeams->calcAidingTracking(pData->tracking, &at, mask, &q.aiding, flags);
    q.dataBitAiding = 0;
    return 0;
}

int32_t ProcessBlockCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    // Block indices start at 0, so the loop ends when the counter reaches the count: with 10
    // blocks, index 9 is the last one waited for.
    if (p->blockCounter >= gRegion.captureBlockCount.load()) return 0;
    // Done before the comparison, so a search that has just reached a long integration step can
    // end the loop with five satellites.
    LowerMinSats(p);
    return SetCount(p) < VlModeRecordOf(p)->uhsMinSatsForSuccess ? 1 : 0;
}

int32_t SingleBlockWait(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlUnifiedHotStartRegion& r = gRegion;
    // Counted from the call: the time to fill a block, the delay before the capture starts and the
    // margin. A 100 ms block with a 50 ms delay waits up to 450 ms.
    const uint32_t timeout = p->snapRequest.blockLength + p->snapStartDelayMs + kBlockWaitMarginMs;
    const void* data = nullptr;
    const int32_t rc = gVlModeSeams->waitSnapBlock(p, timeout, p->blockCounter, &data);
    // Published before the result is checked, so job 15 sees the current index even when this wait
    // failed.
    gRegion.blockIndexSeen = p->blockCounter;
    if (rc < 0) return rc;
    r.blockSamples = data;
    // blockSamples moves on with each block, while the search needs the beginning of the capture.
    // SendNcfixToProcess gives this pointer to the job.
    if (p->blockCounter == 0) r.firstBlockSamples = data;
    return rc;
}

// Queues job 15 after the first block, while the rest of the capture is still coming in. The
// search then follows the capture through ncfixSamplesReadyMs, which UpdateNcfixProcess raises
// block by block.
int32_t SendNcfixToProcess(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlUnifiedHotStartRegion& r = gRegion;
    UhsNcfixJob& job = r.job;
    if (UhsNcfixJobActive(p) == 1) return -3;  // the executor still holds the record
    const AgpsTime start = VlModeGpsTime(p->snapRequest.startStamp);
    {
        // Both sets get the same start time under the lock, since the merge copies measurements
        // but not the time.
        const VlAgpsLockScope guard(p->aidedNcfixResultsLock);
        p->currentResults.time = start;
        r.ncfixShared.time = start;
    }
    // Set before the job is queued, because the search reads it as the limit of the samples it may
    // use. At this point exactly one block has arrived.
    r.ncfixSamplesReadyMs = p->snapRequest.blockLength;
    job.header.type = FM_JOB_AIDED_NCFIX;
    job.header.priority = FM_UHS_JOB_PRIORITY;
    job.header.cancel = 0;
    // The job works on its own copy: it may sort and shorten the aiding list without touching the
    // request of the running capture. The merge and the length checks read this copy too.
    job.request = p->snapRequest;
    job.samples = r.firstBlockSamples;
    job.searching = 0;
    // Marked as queued before it is added, because an executor may take the job at once and a
    // later store would overwrite the state it has set.
    job.header.state = VL_JOB_STATE_QUEUED;
    const int32_t rc = VlJobsExecutorAdd(p->jenf, &job.header);
    // Nobody will run a job that was not accepted; left as queued, it would keep the wait states
    // going for a result that never comes.
    if (rc < 0) job.header.state = VL_JOB_STATE_FREE;
    return rc;
}

int32_t UpdateNcfixProcess(void* /*pUserData*/, void* pContext, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlUnifiedHotStartRegion& r = gRegion;
    const uint32_t total = r.job.request.snapLength;
    // The index starts at 0, hence the added one. With 100 ms blocks and a length of 250 ms,
    // indices 0, 1 and 2 give 100, 200 and 300, and the last is cut to 250 below.
    const uint64_t ready = static_cast<uint64_t>(p->blockCounter + 1u) * p->snapRequest.blockLength;
    // A last block that overhangs the length still completes the capture:
    // the search waits for the whole length.
    const uint32_t readyMs = static_cast<uint32_t>(std::min<uint64_t>(ready, total));
    // The value only grows during a capture, and the search is woken only when there are new
    // samples for it.
    if (readyMs > r.ncfixSamplesReadyMs.load()) {
        r.ncfixSamplesReadyMs = readyMs;
        // This can drop an end signal the job has just given. The waits allow for it: their
        // conditions test the state of the job first, and the wait itself has a time limit.
        VlEventReset(p->aidedNcfixEndEvent);
        VlEventSignal(p->aidedNcfixEvent);
    }
    return 0;
}

int32_t ProcessBlockSMTerminate(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    // Reached after a failed wait or a failed queueing as well, so the index moves on in either
    // case; the failure is passed on unchanged and ends the block loop.
    SetBlockIndex(p, p->blockCounter + 1u);
    return previousResult;
}

int32_t CheckIfCanceled(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlUnifiedHotStartRegion& r = gRegion;
    const bool cancel = p->modeCancel.load() == 1;
    const uint32_t blocks = r.captureBlockCount.load();
    // blockCounter is the number of blocks already passed. Of 10 blocks, a counter of 7 still
    // allows the cut (9 < 10) and 8 does not: with two blocks or fewer left the capture runs out
    // by itself.
    if ((cancel || SetCount(p) >= VlModeRecordOf(p)->uhsMinSatsForSuccess) && p->blockCounter + 2u < blocks &&
        r.snapCutShort.load() == 0) {
        // Lowered before the cut, so job 15, which compares blockIndexSeen with this count, no
        // longer takes the capture for a running one.
        r.captureBlockCount = p->blockCounter;
        CutCapture(p);
    }
    // A capture that ended early never delivers the samples a search still
    // short of satellites waits for: the job is stopped (queued or at any
    // step) and keeps what it found. A set already full came from a search
    // that has returned.
    if (UhsNcfixJobActive(p) == 1 && r.ncfixSamplesReadyMs.load() < r.job.request.snapLength &&
        SetCount(p) < VlModeRecordOf(p)->uhsMinSatsForSuccess)
        r.job.header.cancel = 1;
    // A cancelled mode overrides a good result of the block loop, so the states that follow see
    // the cancellation.
    return previousResult == kCancelled || cancel ? kCancelled : previousResult;
}

int32_t WaitForNcfixCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    // Keeps waiting while the job is active and the set is short. Enough satellites, an ended job
    // or a cancellation all leave through FinishJob, so the hardware recovery never starts beside
    // a running job.
    if (!Cancelled(p, previousResult) && UhsNcfixJobActive(p) == 1) {
        LowerMinSats(p);
        if (SetCount(p) < VlModeRecordOf(p)->uhsMinSatsForSuccess) return 1;
    }
    FinishJob(p);
    return 0;
}

int32_t WaitForNcfix(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    // The time limit lets the machine return to its condition regularly, so a cancellation or a
    // lowered minimum is noticed without a signal from the job.
    const int32_t rc = VlEventWait(p->aidedNcfixEndEvent, FM_UHS_NCFIX_WAIT_US);
    // Outside the detection an expired wait is used to handle the measurements found so far.
    if (rc == kTimeout && !DetectionStage(p)) VlAgpsHandleResults(p, &p->currentResults, nullptr, nullptr, 1);
    // The wait's own result is not returned: an expired wait must not end the loop as a failure.
    // The cancel flag is read again because it may have been set during the wait.
    return p->modeCancel.load() == 1 ? kCancelled : previousResult;
}

int32_t SatellitesDetectSMTerminate(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlUnifiedHotStartRegion& r = gRegion;
    if (p->modeCancel.load() == 1) r.job.header.cancel = 1;
    FinishJob(p);  // also when the detection ended before its wait
    // An earlier failure keeps its code. After a success, two satellites become kTooFew, which
    // sends the outer machine to recovery, and three let it go on to the time synchronisation.
    if (previousResult < 0 || SetCount(p) >= kMinSatsAfterDetection) return previousResult;
    return kTooFew;
}

int32_t UpdateSatellitesListCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t /*previous*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || p->modeCancel.load() == 1) return 0;
    const bool active = UhsNcfixJobActive(p) == 1;
    // During the detection the end of the job alone stops the updates; afterwards four
    // measurements are enough as well, even with the job still running.
    if (DetectionStage(p)) return active ? 1 : 0;
    return active && SetCount(p) < 4 ? 1 : 0;
}

int32_t UpdateSatellitesList(void* /*pUserData*/, void* pContext, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (p->modeCancel.load() == 1) return kCancelled;
    // Cleared before the copy: a signal given while the results are being copied then survives for
    // the following wait, where clearing it afterwards would lose it.
    VlEventReset(p->aidedNcfixEndEvent);
    return CopyResultsFromNcfixSharedBuffer(p);
}

int32_t Terminate(void* /*pUserData*/, void* /*pContext*/, int32_t previousResult)
{
    return previousResult;
}

// ---- Job 15 and the merge of its results ----

int32_t CopyResultsFromNcfixSharedBuffer(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    VlUnifiedHotStartRegion& r = gRegion;
    // HandleAidedNcfixJob calls this function while already holding the lock, so the lock has to
    // allow a second entry by the same thread.
    const VlAgpsLockScope guard(pData->aidedNcfixResultsLock);
    RawResults& set = pData->currentResults;
    const RawResults& shared = r.ncfixShared;
    const AgpsAiding& list = r.job.request.aiding;
    const uint32_t sharedCount = std::min<uint32_t>(shared.count, VL_RAW_RESULTS_MAX);
    const uint32_t listCount = std::min<uint32_t>(list.count, AGPS_AIDING_ENTRIES);
    // Adds only until the set is as long as the shared one: with 6 shared and 4 present at most 2
    // are added, and a set already that long stays as it is.
    for (uint32_t i = 0; i < sharedCount && set.count < sharedCount; ++i) {
        const SVDataCoarse& m = shared.measurements[i];
        // A satellite already in the set keeps its measurement; it is not replaced by a newer one.
        // With an empty aiding list nothing is merged.
        if (VlFmFindMeasure(set, m.prn) != nullptr || listCount == 0) continue;
        // Stands in for a satellite that is not in the list: its measurement is judged by the
        // source of the last entry.
        const AgpsAidingEntry* entry = &list.entries[listCount - 1];
        for (uint32_t k = 0; k < listCount; ++k) {
            if (list.entries[k].prn == m.prn) {
                entry = &list.entries[k];
                break;
            }
        }
        // Measurements whose entry has none of the aided source bits stay in the shared set and
        // are not passed on.
        if ((entry->source & FM_UHS_AIDED_SOURCES) == 0) continue;
        set.measurements[set.count++] = m;
    }
    if (set.count != 0) set.valid = 1;
    return 0;
}

// Runs on the executor's thread in four steps: the search, a first merge, the verification on a
// copy, and a second merge with the update of the results list. Cancellation is tested between
// them, and results already merged are kept.
int32_t HandleAidedNcfixJob(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || pJob == nullptr) return -1;
    VlUnifiedHotStartRegion& r = gRegion;
    UhsNcfixJob& job = r.job;
    // The samples, request and results all come from the region, so a different job record would
    // be answered with the wrong data.
    if (pJob != &job.header) return -1;
    auto cancelled = [&job] { return job.header.cancel.load() != 0; };
    if (cancelled()) return kCancelled;
    AgpsAiding& list = job.request.aiding;
    if (list.count > FM_UHS_JOB_MAX_AIDING) SortByEphemerisAndElavation(&list, FM_UHS_JOB_MAX_AIDING);
    NcfixProfile profile;
    FmNcfixProfileFromThresholds(&p->thresholds, &profile);
    NcfixRequest request;
    FmNcfixRequestFromSnap(&job.request, job.request.coherentIntegration, 0, job.samples, &request);
    uint8_t* cursor = static_cast<uint8_t*>(pWorkPad);
    float offset = 0.0f;
    uint8_t found = 0;
    // The search gets pointers into the region, so its count, measurements and progress are
    // visible to the mode machine while it runs, and it sees a cancel or new samples the same way.
    // The minimum is a plain value, so a later LowerMinSats does not change it here. The pad size
    // is capped so that the signed field cannot turn negative.
    const NcfixAidedParams params{
        .remaining = static_cast<int32_t>(std::min<uint32_t>(workPadSize, INT32_MAX)),
        .profile = &profile,
        .pCount = &r.ncfixShared.count,
        .list = r.ncfixShared.measurements,
        .pFound = &found,
        .pOffset = &offset,
        .controlMode = 0,
        .abortByte = reinterpret_cast<const volatile uint8_t*>(&job.header.cancel),
        .resultLock = p->aidedNcfixResultsLock,
        .captureEvent = p->aidedNcfixEvent,
        .capturedMs = reinterpret_cast<const volatile uint32_t*>(&r.ncfixSamplesReadyMs),
        .minSatCount = MinSats(p),
        .copiedWord = 0,
        .progressMs = &r.ncfixSearchWidth,
    };
    job.searching = 1;
    const int32_t searched = gVlModeSeams->aidedNcfixSearch(p, &request, job.samples, &cursor, &params);
    job.searching = 0;
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "aided NCFIX: %d, %u satellites\n", static_cast<int>(searched),
           static_cast<unsigned>(r.ncfixShared.count));
    int32_t rc = 0;
    {
        const VlAgpsLockScope guard(p->aidedNcfixResultsLock);
        // Emptied and filled again in one hold of the lock: the merge only appends, and another
        // thread must not see the set empty in between.
        p->currentResults.count = 0;
        rc = CopyResultsFromNcfixSharedBuffer(p);
    }
    RawResults shared{};
    {
        const VlAgpsLockScope guard(p->aidedNcfixResultsLock);
        shared = r.ncfixShared;
    }
    // With nothing found, or after a cancellation, the verification is skipped and the merged
    // results stay as the search left them.
    if (shared.count != 0 && !cancelled()) {
        // Verified on a copy: "_FM_" merges the shared results meanwhile.
        int16_t longest = 0;
        // The longest integration among the results is used for all of them: 20, 512 and 100 ms
        // give 512. Starting from 0 keeps a negative value from reaching the unsigned field.
        for (uint32_t i = 0; i < std::min<uint32_t>(shared.count, VL_RAW_RESULTS_MAX); ++i)
            longest = std::max(longest, shared.measurements[i].integrationMs);
        const FmHypoParams hypo{.pWorkPad = static_cast<uint8_t*>(pWorkPad),
                                .size = workPadSize,
                                .cancelByte = reinterpret_cast<const volatile uint8_t*>(&job.header.cancel),
                                .snapLength = job.request.snapLength,
                                .integrationMs = static_cast<uint16_t>(longest > 0 ? longest : 0),
                                .windowWord = 0};
        // Takes the place of the merge's result, so from here the job reports the outcome of the
        // verification.
        rc = gVlModeSeams->hypoVerification(p, job.samples, &shared, &hypo);
        const VlAgpsLockScope guard(p->aidedNcfixResultsLock);
        r.ncfixShared = shared;
    }
    // Only after the detection, and only with seven assisted ephemerides or fewer. The numbers
    // come from the local copy, so the shared set may change meanwhile.
    if (!DetectionStage(p) && p->aidingInfo.validEphemerisAssisted <= kSuspectEphemerisLimit) {
        uint16_t predicted = 0;
        uint16_t inResults = 0;
        VerifyAiding(p, &shared, &list, nullptr, 0, 0, 0, &predicted, &inResults);
        r.aidingSuspectCount = SuspectCount(r.aidingSuspectCount.load(), p->aidingInfo.refLocationErrorM, predicted,
                                            inResults, shared.count);
    }
    // The set is not emptied this time, so this merge only adds satellites. The lock is then taken
    // again so that the results list is built from an unchanging set.
    if (!cancelled()) {
        CopyResultsFromNcfixSharedBuffer(p);
        const VlAgpsLockScope guard(p->aidedNcfixResultsLock);
        VlSatellitesResultsListUpdate(p, &p->currentResults, 0, 0, FM_UHS_RESULTS_SNR_DB);
    }
    // Signalled after the last merge, so a waiter that wakes up finds the final measurements.
    VlEventSignal(p->aidedNcfixEndEvent);
    const uint32_t block = r.blockIndexSeen.load();
    // Enough satellites make the rest of the capture needless, so the job cuts it without waiting
    // for the mode machine. Of 10 blocks only indices 1 to 9 qualify: at 0 no block has been
    // passed yet, and at 10 the capture is over.
    if (DetectionStage(p) && !cancelled() && SetCount(p) >= MinSats(p) && block > 0 &&
        block < r.captureBlockCount.load())
        CutCapture(p);
    return rc;
}

// ---- Tables ----

namespace {

// The nested machines of other modules are reached through the seams when
// the state runs, so a test's table is honoured.
int32_t CoarseTimeSync(void*, void* pContext, int32_t /*previousResult*/)
{
    return VlStateMachineRun(&kVlCoarseTimeSyncMachine, pContext, 0, nullptr, nullptr);
}
int32_t FineTimeSync(void*, void* pContext, int32_t /*previousResult*/)
{
    return VlStateMachineRun(gVlModeSeams->fineTimeSync, pContext, 0, nullptr, nullptr);
}

// UnifiedHotStart.
constexpr int16_t kUhsFine = 4;
// These numbers are positions in kUhsStates, 4 for FineTimeSync and 5 for the recovery. Inserting
// or moving a state means changing them too.
constexpr int16_t kUhsRecovery = 5;
// A failed state goes to the recovery and not straight to the end, so the hardware is brought back
// before the result is judged.
constexpr VlStateAction kUhsFailToRecovery[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kUhsRecovery}};
// A coarse success skips the fine synchronisation; a coarse failure is not final and falls back to
// it.
constexpr VlStateAction kUhsCoarseRows[] = {{.result = VL_STATE_ANY_SUCCESS, .nextState = kUhsRecovery},
                                            {.result = VL_STATE_ANY_FAILURE, .nextState = kUhsFine}};
constexpr VlStateCondition kUhsCoarseCond[] = {{.cond = CoarseTimeSyncCond, .elseState = kUhsFine}};

const VlStateMachineState kUhsStates[] = {
    VlHandlerState(UnifiedHotStartCleanJobs, "UnifiedHotStartCleanJobs", 0, nullptr, 0, nullptr),
    VlHandlerState(UnifieHotStartInitialize, "UnifieHotStartInitialize", 0, nullptr, 1, kUhsFailToRecovery),
    VlMachineState(&kVlSatellitesDetectMachine, "SatellitesDetectSM", 0, nullptr, 1, kUhsFailToRecovery),
    VlHandlerState(CoarseTimeSync, "CoarseTimeSyncSM", 1, kUhsCoarseCond, 2, kUhsCoarseRows),
    VlHandlerState(FineTimeSync, "FineTimeSyncSM", 0, nullptr, 1, kUhsFailToRecovery),
    VlHandlerState(VlViaSeam<&VlModeSeams::handleHardwareRecovery>, "HandleHardwareRecovery", 0, nullptr, 0, nullptr),
    VlHandlerState(UnifiedHotStartTerminate, "UnifiedHotStartTerminate", 0, nullptr, 0, nullptr),
};

// SatellitesDetectSM.
constexpr int16_t kDetBlock = 2;
// Positions in kDetectStates: 2 the block loop, 3 the check after it, 4 the wait for the job, 5
// the recovery.
constexpr int16_t kDetCheck = 3;
constexpr int16_t kDetWait = 4;
constexpr int16_t kDetRecovery = 5;
constexpr VlStateAction kDetFailToRecovery[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kDetRecovery}};
// The state names itself as its successor, so ProcessBlockCond is asked before each further block;
// when it returns 0 the machine goes on to CheckIfCanceled.
constexpr VlStateAction kDetBlockAgain[] = {{.result = VL_STATE_ANY_SUCCESS, .nextState = kDetBlock}};
// Only a success repeats the wait; a cancellation matches no row here and leaves the loop.
constexpr VlStateAction kDetWaitAgain[] = {{.result = VL_STATE_ANY_SUCCESS, .nextState = kDetWait}};
constexpr VlStateCondition kDetBlockCond[] = {{.cond = ProcessBlockCond, .elseState = kDetCheck}};
constexpr VlStateCondition kDetWaitCond[] = {{.cond = WaitForNcfixCond, .elseState = kDetRecovery}};

const VlStateMachineState kDetectStates[] = {
    VlHandlerState(SatellitesDetectPrepareSnap, "SatellitesDetectPrepareSnap", 0, nullptr, 1, kDetFailToRecovery),
    VlHandlerState(RequestSatellitesDetectNCFixSnap, "RequestSatellitesDetectNCFixSnap", 0, nullptr, 1,
                   kDetFailToRecovery),
    VlMachineState(&kVlProcessBlockMachine, "ProcessBlockSM", 1, kDetBlockCond, 1, kDetBlockAgain),
    VlHandlerState(CheckIfCanceled, "CheckIfCanceled", 0, nullptr, 0, nullptr),
    VlHandlerState(WaitForNcfix, "WaitForNcfix", 1, kDetWaitCond, 1, kDetWaitAgain),
    VlHandlerState(VlViaSeam<&VlModeSeams::handleHardwareRecovery>, "HandleHardwareRecovery", 0, nullptr, 0, nullptr),
    VlHandlerState(SatellitesDetectSMTerminate, "SatellitesDetectSMTerminate", 0, nullptr, 0, nullptr),
};

// ProcessBlockSM.
constexpr int16_t kBlkUpdate = 2;
// Positions in kBlockStates; the failure, success and condition rows below rely on them.
constexpr int16_t kBlkTerminate = 3;
// After a failed wait no job is queued and no progress is reported, since the samples are missing,
// but the index is still advanced.
constexpr VlStateAction kBlkFailToTerminate[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kBlkTerminate}};
// Success also skips UpdateNcfixProcess, because SendNcfixToProcess has already recorded the first
// block as ready.
constexpr VlStateAction kBlkSendRows[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kBlkTerminate},
                                          {.result = VL_STATE_ANY_SUCCESS, .nextState = kBlkTerminate},
                                          {.result = kCancelled, .nextState = kBlkTerminate}};
// When the condition does not hold, the machine goes to UpdateNcfixProcess, which tells the search
// already queued about the new samples.
constexpr VlStateCondition kBlkFirstCond[] = {{.cond = FirstBlockCond, .elseState = kBlkUpdate}};

const VlStateMachineState kBlockStates[] = {
    VlHandlerState(SingleBlockWait, "SingleBlockWait", 0, nullptr, 1, kBlkFailToTerminate),
    VlHandlerState(SendNcfixToProcess, "SendNcfixToProcess", 1, kBlkFirstCond, 3, kBlkSendRows),
    VlHandlerState(UpdateNcfixProcess, "UpdateNcfixProcess", 0, nullptr, 0, nullptr),
    VlHandlerState(ProcessBlockSMTerminate, "ProcessBlockSMTerminate", 0, nullptr, 0, nullptr),
};

// WaitForSatellitesSM.
constexpr int16_t kWfsUpdate = 0;
constexpr int16_t kWfsTerminate = 2;
constexpr VlStateCondition kWfsUpdateCond[] = {{.cond = UpdateSatellitesListCond, .elseState = kWfsTerminate}};
// After each wait the condition on the first state is asked again, so the loop is wait, test,
// merge until the job ends or enough satellites are there. A cancellation goes directly to
// Terminate.
constexpr VlStateAction kWfsWaitRows[] = {{.result = VL_STATE_ANY_SUCCESS, .nextState = kWfsUpdate},
                                          {.result = kCancelled, .nextState = kWfsTerminate}};

const VlStateMachineState kWaitStates[] = {
    VlHandlerState(UpdateSatellitesList, "UpdateSatellitesList", 1, kWfsUpdateCond, 0, nullptr),
    VlHandlerState(WaitForNcfix, "WaitForNcfix", 0, nullptr, 2, kWfsWaitRows),
    VlHandlerState(Terminate, "Terminate", 0, nullptr, 0, nullptr),
};

}  // namespace

// numStates is written by hand here and in the machines below; it must follow the length of the
// state table.
const VlStateMachine kVlUnifiedHotStartMachine = {.name = "UnifiedHotStart", .pStates = kUhsStates, .numStates = 7};
const VlStateMachine kVlSatellitesDetectMachine = {
    .name = "SatellitesDetectSM", .pStates = kDetectStates, .numStates = 7};
const VlStateMachine kVlProcessBlockMachine = {.name = "ProcessBlockSM", .pStates = kBlockStates, .numStates = 4};
const VlStateMachine kVlWaitForSatellitesMachine = {
    .name = "WaitForSatellitesSM", .pStates = kWaitStates, .numStates = 3};

// ---- The seams' defaults ----

int32_t VlUhsWaitSnapBlock(VlAgpsData* pData, uint32_t timeoutMs, uint32_t blockIndex, const void** ppData)
{
    if (pData == nullptr || ppData == nullptr) return -1;
    // The wait is given the address of snapBufferVirtual, so the field is read for the data
    // pointer only after the call. On failure, or with no buffer address, the caller gets a null
    // pointer.
    const int32_t rc =
        FmWaitSnapCompletion(pData, timeoutMs, &pData->snapBufferVirtual, &pData->snapRequest, blockIndex);
    *ppData = rc >= 0 && pData->snapBufferVirtual != 0 ? VlHardwareDataPointer(pData->snapBufferVirtual) : nullptr;
    // A success can come with a null data pointer, so the result alone does not prove that there
    // are samples.
    return rc;
}

int32_t VlUhsSnapCancel(VlAgpsData* pData, uint32_t* pCancelWord)
{
    if (pData == nullptr) return -1;
    // The cancel is given the full length requested, not the part captured so far.
    return VlHardwareSnapCancel(pData->hardware, pData->snapRequest.snapLength, pCancelWord);
}

int32_t VlUhsAidedNcfixSearch(VlAgpsData* pData, NcfixRequest* pRequest, const void* pSamples, uint8_t** ppCursor,
                              const NcfixAidedParams* pParams)
{
    // Passes everything on unchecked, unlike the other defaults here, so null arguments reach the
    // search itself.
    return NcfixManagerAided(pData, pRequest, pSamples, ppCursor, pParams);
}

int32_t VlUhsHypoVerification(VlAgpsData* pData, const void* pSamples, RawResults* pEarlier,
                              const FmHypoParams* pParams)
{
    if (pData == nullptr) return -1;
    // The thresholds come from the record, the same ones HandleAidedNcfixJob builds the search
    // profile from.
    return HypoVerification(pData, &pData->thresholds, pSamples, pEarlier, pParams);
}

int32_t VlUhsOffboardNavigation(VlAgpsData* pData, const RawResults* pSet, NavFixRecord* pFix, float* pAccuracy,
                                int32_t altitudeMode, uint32_t modeWord)
{
    if (pData == nullptr) return -1;
    return VlOffboardNavigationPosition(&pData->navEngineFields, 0, pSet, pFix, pAccuracy, altitudeMode, modeWord, 0);
}
